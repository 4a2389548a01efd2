/* The log boundary's cleaning: keyword masking, the registry of secret values
 * with a two-byte prefix filter (a message with no registered secret in it
 * costs one look-up in a bit table per byte), and in-place escaping of
 * control bytes. Nothing here logs: the logger calls it under its own lock. */
#include "libpal/string/log_guard.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/* The ids of the entries one hold keeps. */
struct log_secret_hold {
  std::vector<uint64_t> ids;
};

namespace {

using sv = std::string_view;

constexpr char kMask[] = "***";
constexpr size_t kMaskLen = sizeof kMask - 1;
constexpr char kCut[] = "...";
constexpr size_t kCutLen = sizeof kCut - 1;
/* What one stored spelling costs beside its bytes. */
constexpr size_t kSpellingCost = 32;

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r' || c == '\0'; }

int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* ---- escaping ---- */

size_t esc_len(unsigned char c)
{
  if (!is_ctl(c)) return 1;
  return (c == '\n' || c == '\r' || c == '\t') ? 2 : 4;
}

/* Writes the escape of c ending just before end; returns its start. */
char *put_esc_back(char *end, unsigned char c)
{
  static constexpr char kHex[] = "0123456789abcdef";
  if (!is_ctl(c)) {
    *--end = static_cast<char>(c);
    return end;
  }
  if (c == '\n' || c == '\r' || c == '\t') {
    *--end = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    *--end = '\\';
    return end;
  }
  *--end = kHex[c & 15];
  *--end = kHex[c >> 4];
  *--end = 'x';
  *--end = '\\';
  return end;
}

/* Escapes text[0, len) in place into at most room bytes (room >= len is not
 * needed: what does not fit is cut, with "..." when there is room for it).
 * The escape of a byte is never split. Returns the new length. */
size_t escape_in_place(char *text, size_t len, size_t room)
{
  size_t out = 0, i = 0;
  for (; i < len; ++i) {
    const size_t e = esc_len(static_cast<unsigned char>(text[i]));
    if (out + e > room) break;
    out += e;
  }
  const bool cut = i < len;
  if (cut) {
    while (i > 0 && out + kCutLen > room) out -= esc_len(static_cast<unsigned char>(text[--i]));
  }
  /* Back to front: the escaped end of every prefix lies at or after the
   * prefix's own end, so nothing is overwritten before it is read. */
  char *w = text + out;
  for (size_t k = i; k-- > 0;) w = put_esc_back(w, static_cast<unsigned char>(text[k]));
  if (cut && out + kCutLen <= room) {
    memcpy(text + out, kCut, kCutLen);
    out += kCutLen;
  }
  return out;
}

/* ---- keyword masking ---- */

/* Keys whose value is a secret, longest first where one begins another. */
constexpr sv kValueKeys[] = {"password", "passwd", "signature", "secret", "cookie",
                             "token",    "pass",   "pwd",       "sig",    "key"};
/* Headers whose whole value is a secret. */
constexpr sv kHeaders[] = {"authorization:", "cookie:"};
constexpr sv kFtpPass = "pass ";

/* Bytes that may start a keyword or a URL's "://": every other byte is
 * passed over at once. */
bool key_start(unsigned char c)
{
  switch (c | 0x20) {
    case 'a':
    case 'c':
    case 'k':
    case 'p':
    case 's':
    case 't':
      return true;
    default:
      return c == ':';
  }
}

bool has_ci(const char *text, size_t len, size_t i, sv key)
{
  return len - i >= key.size() && strncasecmp(text + i, key.data(), key.size()) == 0;
}

char closer_of(char c)
{
  switch (c) {
    case '"':
      return '"';
    case '\'':
      return '\'';
    case '`':
      return '`';
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case '<':
      return '>';
    default:
      return 0;
  }
}

bool value_end(char c) { return is_blank(c) || is_line_end(c) || strchr("&\"'`<>[](){};,\\#", c) != nullptr; }

/* Where a keyword's secret runs: to the value's end (a blank, a separator,
 * or the closer of a quote or bracket it begins with), to the end of the
 * line, or up to a place found with it (a URL's '@'). */
enum class Reach { kValue, kLine, kUntil };

struct KeyHit {
  size_t keep = 0; /* bytes from i that stay: the key and its separator */
  Reach reach = Reach::kValue;
  size_t until = 0; /* for kUntil */
};

/* The password of "scheme://user:password@host" at i (the "://"). */
bool userinfo_at(const char *t, size_t len, size_t i, KeyHit *hit)
{
  if (len - i < 3 || memcmp(t + i, "://", 3) != 0) return false;
  size_t end = i + 3;
  while (end < len && !value_end(t[end]) && t[end] != '/' && t[end] != '?') end++;
  size_t at = end;
  while (at > i + 3 && t[at - 1] != '@') at--;
  if (at == i + 3) return false;
  at--; /* the '@' */
  const void *colon = memchr(t + i + 3, ':', at - (i + 3));
  if (colon == nullptr) return false;
  hit->keep = static_cast<size_t>(static_cast<const char *>(colon) - t) + 1 - i;
  hit->reach = Reach::kUntil;
  hit->until = at;
  return true;
}

/* A keyword at i, or false. */
bool keyword_at(const char *t, size_t len, size_t i, KeyHit *hit)
{
  const auto c = static_cast<unsigned char>(t[i]);
  if (!key_start(c)) return false;
  if (c == ':') return userinfo_at(t, len, i, hit);
  for (sv h : kHeaders) {
    if (!has_ci(t, len, i, h)) continue;
    size_t j = i + h.size();
    while (j < len && is_blank(t[j])) j++;
    *hit = {j - i, Reach::kLine, 0};
    return true;
  }
  /* FTP's command, in any case; in lower or mixed case only where a word
   * starts, so "bypass" is no command. */
  if (has_ci(t, len, i, kFtpPass) && len > i + kFtpPass.size() && !is_blank(t[i + kFtpPass.size()]) &&
      !is_line_end(t[i + kFtpPass.size()]) &&
      (memcmp(t + i, "PASS", 4) == 0 || i == 0 || !isalpha(static_cast<unsigned char>(t[i - 1])))) {
    *hit = {kFtpPass.size(), Reach::kLine, 0};
    return true;
  }
  for (sv k : kValueKeys) {
    if (!has_ci(t, len, i, k)) continue;
    size_t j = i + k.size();
    /* "key=", "key: ", "key = ", and a quoted key's "\"key\": ". */
    if (j < len && (t[j] == '"' || t[j] == '\'')) j++;
    while (j < len && is_blank(t[j])) j++;
    if (j >= len || (t[j] != '=' && t[j] != ':')) return false;
    j++;
    while (j < len && is_blank(t[j])) j++;
    *hit = {j - i, Reach::kValue, 0};
    return true;
  }
  return false;
}

/* The end of the secret of a keyword hit whose value begins at v (past the
 * key, its separator and the quote or bracket close opens, if any). */
size_t value_stop(const char *t, size_t len, size_t v, const KeyHit &hit, char close)
{
  if (hit.reach == Reach::kUntil) return hit.until;
  size_t r = v;
  if (hit.reach == Reach::kLine || close != 0) {
    while (r < len && !is_line_end(t[r]) && t[r] != close) r++;
  } else {
    while (r < len && !value_end(t[r])) r++;
  }
  return r;
}

/* The end of the secrets of keywords found inside a value that ends at r:
 * the bytes up to r are classed once by the stops they are, so a line of
 * keywords, each running into the next, is masked in linear time. */
class StopMarks {
 public:
  StopMarks(const char *t, size_t from) : t_(t), next_(from) { last_.fill(kNone); }

  /* max(r, value_stop(t, len, v, hit, close)) for a value that begins at
   * or after the first byte of this one. */
  size_t reach(size_t len, size_t r, size_t v, const KeyHit &hit, char close)
  {
    if (hit.reach == Reach::kUntil) return std::max(r, hit.until);
    if (v > r) return value_stop(t_, len, v, hit, close);
    if (r >= len) return r;
    mark_to(r);
    /* A byte in [v, r] that the value stops at: it ends by r; else it runs
     * on past r. */
    const size_t k = kind_of(hit, close);
    if (last_[k] != kNone && last_[k] >= v) return r;
    return value_stop(t_, len, r + 1, hit, close);
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr char kClosers[] = "\"'`)]}>";
  /* 0: a bare value's end; 1: a line end; 2 on: a line end or a closer. */
  static constexpr size_t kKinds = 2 + sizeof kClosers - 1;

  static size_t kind_of(const KeyHit &hit, char close)
  {
    if (hit.reach == Reach::kValue && close == 0) return 0;
    if (close == 0) return 1;
    return 2 + static_cast<size_t>(strchr(kClosers, close) - kClosers);
  }

  void mark_to(size_t r)
  {
    for (; next_ <= r; next_++) {
      const char c = t_[next_];
      if (value_end(c)) last_[0] = next_;
      if (is_line_end(c)) {
        for (size_t k = 1; k < kKinds; k++) last_[k] = next_;
      } else if (const char *q = strchr(kClosers, c); q != nullptr && c != '\0') {
        last_[2 + static_cast<size_t>(q - kClosers)] = next_;
      }
    }
  }

  const char *t_;
  size_t next_;
  std::array<size_t, kKinds> last_;
};

/* ---- the registry ---- */

bool unreserved(unsigned char c) { return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string percent_encoded(sv v, bool upper, bool plus)
{
  const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(v.size() * 3);
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percent_decoded(sv v)
{
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(v[i + 1]) << 4 | hex_value(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

std::string backslash_quoted(sv v)
{
  std::string out;
  for (char c : v) {
    if (c == '"' || c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct Entry {
  std::string value; /* decoded: what identifies it */
  std::vector<std::string> spellings;
  size_t bytes = 0;
  uint64_t id = 0;    /* what holds name it by: a value registered anew gets a new one */
  uint32_t holds = 0; /* open devices that keep it */
};

struct Pool {
  std::deque<Entry> items;
  size_t bytes = 0;
  size_t max_items;
  size_t max_bytes;
  size_t held_items = 0; /* entries with holds, and their bytes: never dropped */
  size_t held_bytes = 0;

  /* Drops the oldest entries without a hold until those left within the
   * bounds; held ones are bounded by the holds' own caps. */
  void trim()
  {
    for (auto it = items.begin(); it != items.end() && over();) {
      if (it->holds != 0) {
        ++it;
        continue;
      }
      bytes -= it->bytes;
      it = items.erase(it);
    }
  }
  bool over() const { return items.size() - held_items > max_items || bytes - held_bytes > max_bytes; }
  Entry *find(const std::string &value)
  {
    auto it = std::find_if(items.begin(), items.end(), [&](const Entry &e) { return e.value == value; });
    return it == items.end() ? nullptr : &*it;
  }
  /* Takes out the entry of value; false when there is none. */
  bool take(const std::string &value, Entry *out)
  {
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (it->value != value) continue;
      count(*it, -1);
      if (out != nullptr) *out = std::move(*it);
      items.erase(it);
      return true;
    }
    return false;
  }
  bool has(const std::string &value) const
  {
    return std::any_of(items.begin(), items.end(), [&](const Entry &e) { return e.value == value; });
  }
  void add(Entry e)
  {
    count(e, +1);
    items.push_back(std::move(e));
    trim();
  }
  /* An entry joining (+1) or leaving (-1) the counts. */
  void count(const Entry &e, int dir)
  {
    bytes = dir > 0 ? bytes + e.bytes : bytes - e.bytes;
    if (e.holds == 0) return;
    held_items = dir > 0 ? held_items + 1 : held_items - 1;
    held_bytes = dir > 0 ? held_bytes + e.bytes : held_bytes - e.bytes;
  }
};

uint16_t bigram(const char *p) { return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1])); }

class Registry {
 public:
  std::mutex mu;
  std::atomic<size_t> count{0};

  void add(sv raw, bool pinned)
  {
    if (raw.size() < LOG_SECRET_MIN_LEN || raw.size() > LOG_SECRET_MAX_LEN) return;
    Entry e = make_entry(raw);
    if (e.spellings.empty()) return;
    std::lock_guard<std::mutex> lock(mu);
    if (pinned) {
      transient_.take(e.value, nullptr);
      Entry old;
      if (pinned_.take(e.value, &old)) e = std::move(old);
      pinned_.add(std::move(e));
    } else if (pinned_.has(e.value)) {
      return;
    } else {
      Entry old;
      if (transient_.take(e.value, &old))
        e = std::move(old);
      else
        e.id = ++next_id_;
      transient_.add(std::move(e));
    }
    rebuild();
  }

  /* A client's value held for h; 0, or -1 with nothing changed. */
  int hold(sv raw, log_secret_hold *h)
  {
    if (raw.size() < LOG_SECRET_MIN_LEN || raw.size() > LOG_SECRET_MAX_LEN) return 0;
    Entry e = make_entry(raw);
    if (e.spellings.empty()) return 0;
    std::lock_guard<std::mutex> lock(mu);
    if (pinned_.has(e.value)) return 0;
    const Entry *cur = transient_.find(e.value);
    if (cur != nullptr && std::find(h->ids.begin(), h->ids.end(), cur->id) != h->ids.end()) return 0;
    /* Refused before anything changes. */
    if ((cur == nullptr || cur->holds == 0) &&
        (transient_.held_items >= LOG_SECRET_MAX_HELD ||
         transient_.held_bytes + (cur != nullptr ? cur->bytes : e.bytes) > LOG_SECRET_MAX_HELD_BYTES))
      return -1;
    const uint64_t id = cur != nullptr ? cur->id : ++next_id_;
    h->ids.push_back(id);
    if (cur != nullptr) transient_.take(e.value, &e);
    e.id = id;
    e.holds++;
    transient_.add(std::move(e));
    rebuild();
    return 0;
  }

  void release(log_secret_hold *h)
  {
    std::lock_guard<std::mutex> lock(mu);
    auto in_hold = [&](const Entry &e) { return std::find(h->ids.begin(), h->ids.end(), e.id) != h->ids.end(); };
    bool freed_any = false;
    for (Entry &e : transient_.items) {
      if (e.holds == 0 || !in_hold(e)) continue;
      if (--e.holds != 0) continue;
      transient_.held_items--;
      transient_.held_bytes -= e.bytes;
      freed_any = true;
    }
    /* The values let go become the newest of those without a hold: what the
     * closing device logs next still has them masked. */
    if (freed_any)
      std::stable_partition(transient_.items.begin(), transient_.items.end(),
                            [&](const Entry &e) { return e.holds != 0 || !in_hold(e); });
    transient_.trim();
    rebuild();
  }

  void clear()
  {
    std::lock_guard<std::mutex> lock(mu);
    for (Pool *p : {&pinned_, &transient_}) {
      p->items.clear();
      p->bytes = p->held_items = p->held_bytes = 0;
    }
    rebuild();
  }

  void stats(size_t *values, size_t *bytes, size_t *pinned)
  {
    std::lock_guard<std::mutex> lock(mu);
    if (values != nullptr) *values = pinned_.items.size() + transient_.items.size();
    if (bytes != nullptr) *bytes = pinned_.bytes + transient_.bytes;
    if (pinned != nullptr) *pinned = pinned_.items.size();
  }

  /* Under mu: the longest registered spelling that starts at t[i], or 0. */
  size_t match_at(const char *t, size_t len, size_t i) const
  {
    if (len - i < LOG_SECRET_MIN_LEN) return 0;
    const uint16_t b = bigram(t + i);
    if ((bits_[b >> 6] & (uint64_t{1} << (b & 63))) == 0) return 0;
    auto lo = std::lower_bound(index_.begin(), index_.end(), b,
                               [](const Slot &s, uint16_t key) { return s.bigram < key; });
    for (; lo != index_.end() && lo->bigram == b; ++lo) {
      const std::string &s = *lo->text;
      if (s.size() <= len - i && memcmp(t + i, s.data(), s.size()) == 0) return s.size();
    }
    return 0;
  }

 private:
  struct Slot {
    uint16_t bigram;
    const std::string *text;
  };

  Pool pinned_{{}, 0, LOG_SECRET_MAX_PINNED, LOG_SECRET_MAX_PINNED_BYTES};
  Pool transient_{{}, 0, LOG_SECRET_MAX_ENTRIES, LOG_SECRET_MAX_BYTES};
  std::vector<Slot> index_; /* by bigram, longest first within one */
  uint64_t next_id_ = 0;
  uint64_t bits_[65536 / 64] = {};

  static Entry make_entry(sv raw)
  {
    Entry e;
    e.value = percent_decoded(raw);
    std::vector<std::string> all = {std::string(raw), e.value};
    for (bool upper : {true, false}) {
      all.push_back(percent_encoded(e.value, upper, false));
      /* Encoded twice, as a URL quoted in another URL's query is. */
      if (all.back() != e.value) all.push_back(percent_encoded(all.back(), upper, false));
      if (e.value.find(' ') != std::string::npos) all.push_back(percent_encoded(e.value, upper, true));
    }
    if (e.value.find_first_of("\"'\\") != std::string::npos) all.push_back(backslash_quoted(e.value));
    /* A message may quote the value already escaped for a log line. */
    if (std::any_of(e.value.begin(), e.value.end(), [](char c) { return is_ctl(static_cast<unsigned char>(c)); })) {
      std::string esc(e.value.size() * 4, '\0');
      memcpy(esc.data(), e.value.data(), e.value.size());
      esc.resize(escape_in_place(esc.data(), e.value.size(), esc.size()));
      all.push_back(std::move(esc));
    }
    for (std::string &s : all) {
      if (s.size() < LOG_SECRET_MIN_LEN) continue;
      if (std::find(e.spellings.begin(), e.spellings.end(), s) != e.spellings.end()) continue;
      e.bytes += s.size() + kSpellingCost;
      e.spellings.push_back(std::move(s));
    }
    return e;
  }

  void rebuild()
  {
    index_.clear();
    std::fill(std::begin(bits_), std::end(bits_), 0);
    for (const Pool *p : {&pinned_, &transient_}) {
      for (const Entry &e : p->items) {
        for (const std::string &s : e.spellings) {
          const uint16_t b = bigram(s.data());
          index_.push_back({b, &s});
          bits_[b >> 6] |= uint64_t{1} << (b & 63);
        }
      }
    }
    std::sort(index_.begin(), index_.end(), [](const Slot &x, const Slot &y) {
      return x.bigram != y.bigram ? x.bigram < y.bigram : x.text->size() > y.text->size();
    });
    count.store(pinned_.items.size() + transient_.items.size());
  }
};

/* Never destroyed: other threads may log while the process exits. */
Registry &registry()
{
  static Registry *r = new Registry;
  return *r;
}

/* Under the registry's lock: every registered spelling in text becomes
 * "***" (a spelling is never shorter than 4 bytes, so the text only shrinks). */
size_t mask_registered(const Registry &reg, char *t, size_t len)
{
  size_t w = 0;
  for (size_t r = 0; r < len;) {
    const size_t n = reg.match_at(t, len, r);
    if (n == 0) {
      t[w++] = t[r++];
      continue;
    }
    memcpy(t + w, kMask, kMaskLen);
    w += kMaskLen;
    r += n;
  }
  return w;
}

/* Whether any byte asks for work: a control byte other than a final line
 * feed, a keyword, a registered secret. */
bool needs_work(const Registry *reg, const char *t, size_t len)
{
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (is_ctl(c) && !(c == '\n' && i + 1 == len)) return true;
    KeyHit hit;
    if (key_start(c) && keyword_at(t, len, i, &hit)) return true;
    if (reg != nullptr && reg->match_at(t, len, i) != 0) return true;
  }
  return false;
}

}  // namespace

extern "C" {

void log_secret_add(const char *value, size_t len, unsigned flags)
{
  if (value == nullptr) return;
  registry().add(sv(value, len), (flags & LOG_SECRET_PINNED) != 0);
}

int log_secret_hold_add(log_secret_hold **hold, const char *value, size_t len)
{
  if (hold == nullptr || value == nullptr) return 0;
  std::unique_ptr<log_secret_hold> made;
  if (*hold == nullptr) made = std::make_unique<log_secret_hold>();
  if (registry().hold(sv(value, len), made ? made.get() : *hold) != 0) return -1;
  if (made && !made->ids.empty()) *hold = made.release();
  return 0;
}

void log_secret_release(log_secret_hold *hold)
{
  if (hold == nullptr) return;
  registry().release(hold);
  delete hold;
}

void log_secret_stats(size_t *values, size_t *bytes, size_t *pinned) { registry().stats(values, bytes, pinned); }

void log_secret_clear(void) { registry().clear(); }

bool str_secret_name(const char *name, size_t len)
{
  static constexpr sv kWords[] = {"key",    "pwd",    "passwd", "password", "pass",
                                  "token",  "secret", "cookie", "sig",      "signature"};
  if (name == nullptr) return false;
  /* The last word: back from the end over letters and digits, stopping
   * where a lower-case letter follows an upper-case one ("apiKey"). */
  size_t e = len;
  while (e > 0 && !isalnum(static_cast<unsigned char>(name[e - 1]))) e--;
  size_t b = e;
  while (b > 0 && isalnum(static_cast<unsigned char>(name[b - 1]))) {
    b--;
    if (b > 0 && isupper(static_cast<unsigned char>(name[b])) && islower(static_cast<unsigned char>(name[b - 1])))
      break;
  }
  const sv word(name + b, e - b);
  for (sv k : kWords)
    if (word.size() == k.size() && strncasecmp(word.data(), k.data(), k.size()) == 0) return true;
  return false;
}

size_t str_mask_log_secrets(char *text, size_t len)
{
  if (text == nullptr || len == 0) return len;
  size_t w = 0;
  for (size_t r = 0; r < len;) {
    KeyHit hit;
    if (!keyword_at(text, len, r, &hit)) {
      text[w++] = text[r++];
      continue;
    }
    memmove(text + w, text + r, hit.keep);
    w += hit.keep;
    r += hit.keep;
    char close = 0;
    if (hit.reach == Reach::kValue && r < len && (close = closer_of(text[r])) != 0) text[w++] = text[r++];
    const size_t start = r;
    r = value_stop(text, len, start, hit, close);
    /* A value that runs into another keyword ("pwd=x,password: y"): the
     * secret of that one is masked with it, wherever it ends. */
    StopMarks marks(text, start);
    for (size_t p = start; p < r; p++) {
      KeyHit inner;
      if (!keyword_at(text, len, p, &inner)) continue;
      size_t v = p + inner.keep;
      const char c = inner.reach == Reach::kValue && v < len ? closer_of(text[v]) : 0;
      if (c != 0) v++;
      r = marks.reach(len, r, v, inner, c);
    }
    /* "***" is never longer than what it replaces once that has 3 bytes;
     * a shorter value is masked by as many stars. */
    const size_t n = std::min(kMaskLen, r - start);
    memcpy(text + w, kMask, n);
    w += n;
  }
  if (w < len) text[w] = '\0';
  return w;
}

void str_log_escape(const char *text, size_t len, char *out, size_t size)
{
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (text == nullptr) return;
  /* Every byte takes at least one place: a copy of one byte more than fits
   * shows the cut, and a huge text costs no more than out. */
  const size_t n = std::min(len, size);
  std::string work(std::max(n, size), '\0');
  memcpy(work.data(), text, n);
  const size_t got = escape_in_place(work.data(), n, size - 1);
  memcpy(out, work.data(), got);
  out[got] = '\0';
}

size_t log_text_clean(char *text, size_t len, size_t size)
{
  if (text == nullptr || size == 0) return 0;
  return log_text_clean_cut(text, std::min(len, size - 1), size, size - 1);
}

size_t log_text_clean_cut(char *text, size_t len, size_t size, size_t max)
{
  if (text == nullptr || size == 0) return 0;
  if (len > size - 1) len = size - 1;
  max = std::min(max, size - 1);
  Registry &reg = registry();
  std::unique_lock<std::mutex> lock(reg.mu, std::defer_lock);
  const bool registered = reg.count.load(std::memory_order_relaxed) != 0;
  if (registered) lock.lock();
  if (len <= max && !needs_work(registered ? &reg : nullptr, text, len)) {
    text[len] = '\0';
    return len;
  }
  /* Registered values first: a keyword's value stops at a blank or a ';',
   * and masking it first would leave the rest of a secret that holds one. */
  if (registered) {
    len = mask_registered(reg, text, len);
    lock.unlock();
  }
  len = str_mask_log_secrets(text, len);
  /* The line feed that ends a message is the record's own end. */
  const bool final_lf = max >= 1 && len > 0 && text[len - 1] == '\n';
  size_t n = escape_in_place(text, final_lf ? len - 1 : len, max - (final_lf ? 1 : 0));
  if (final_lf) text[n++] = '\n';
  text[n] = '\0';
  return n;
}

}  // extern "C"

std::string log_text_cleaned(std::string_view text)
{
  std::string out(text.size() * 4 + 2, '\0');
  memcpy(out.data(), text.data(), text.size());
  out.resize(log_text_clean(out.data(), text.size(), out.size()));
  return out;
}
