/* The log boundary's cleaning: keyword masking, the registry of secret values
 * (found in a message by automata that cost a bounded number of steps per
 * byte whatever is registered), and in-place escaping of control bytes.
 * Nothing here logs: the logger calls it before it takes its own lock. */
#include "libpal/string/log_guard.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

/* The ids of the entries one hold keeps, what they cost it, and the owner
 * (a peer address, or none) they are charged to. */
struct log_secret_hold {
  std::vector<uint64_t> ids;
  size_t bytes = 0;
  std::string owner;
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

/* The password of "scheme://user:password@host", or the user of
 * "http://user@host", at i (the "://"). */
bool userinfo_at(const char *t, size_t len, size_t i, KeyHit *hit)
{
  if (len - i < 3 || memcmp(t + i, "://", 3) != 0) return false;
  size_t end = i + 3;
  while (end < len && !value_end(t[end]) && t[end] != '/' && t[end] != '?') end++;
  size_t at = end;
  while (at > i + 3 && t[at - 1] != '@') at--;
  if (at == i + 3) return false;
  at--; /* the '@' */
  /* A user given without a password to a web server ("https://TOKEN@host")
   * is a token. */
  const void *colon = memchr(t + i + 3, ':', at - (i + 3));
  if (colon == nullptr && !(i >= 4 && strncasecmp(t + i - 4, "http", 4) == 0) &&
      !(i >= 5 && strncasecmp(t + i - 5, "https", 5) == 0))
    return false;
  hit->keep = colon == nullptr ? 3 : static_cast<size_t>(static_cast<const char *>(colon) - t) + 1 - i;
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

/* ---- the automaton ---- */

/* Every spelling of a set found in one pass over a text (Aho-Corasick): the
 * trie's nodes with their edges sorted by byte, each node's failure link
 * (the node of its longest proper suffix in the trie) and the length of the
 * longest spelling that ends there. A pass costs a bounded number of steps
 * per byte of text however many spellings the set holds. Immutable once
 * built, so readers share it without a lock. */
class Automaton {
 public:
  explicit Automaton(std::vector<sv> words)
  {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    /* The trie in depth-first order: siblings come in byte order. Plain
     * arrays sized for the worst case (no two words share a prefix). */
    size_t most = 1;
    for (sv w : words) most += w.size();
    std::vector<uint32_t> parent_v(most), term_v(most), path_v(1);
    std::vector<uint8_t> byte_v(most);
    uint32_t *parent = parent_v.data(), *term = term_v.data();
    uint8_t *byte = byte_v.data();
    size_t n = 1;
    sv prev;
    for (sv w : words) {
      size_t l = 0;
      while (l < prev.size() && l < w.size() && prev[l] == w[l]) l++;
      path_v.resize(w.size() + 1);
      uint32_t *path = path_v.data();
      for (size_t d = l; d < w.size(); d++, n++) {
        parent[n] = path[d];
        byte[n] = static_cast<uint8_t>(w[d]);
        path[d + 1] = static_cast<uint32_t>(n);
      }
      term[path[w.size()]] = static_cast<uint32_t>(w.size());
      prev = w;
    }
    first_.assign(n + 1, 0);
    uint32_t *first = first_.data();
    for (size_t v = 1; v < n; v++) first[parent[v] + 1]++;
    for (size_t v = 0; v < n; v++) first[v + 1] += first[v];
    label_.resize(n - 1);
    child_.resize(n - 1);
    uint8_t *label = label_.data();
    uint32_t *child = child_.data();
    std::vector<uint32_t> at_v(first_.begin(), first_.end() - 1);
    uint32_t *at = at_v.data();
    for (size_t v = 1; v < n; v++) {
      const uint32_t e = at[parent[v]]++;
      label[e] = byte[v];
      child[e] = static_cast<uint32_t>(v);
    }
    root_.fill(0);
    for (uint32_t e = first[0]; e < first[1]; e++) root_[label[e]] = child[e];
    /* Failure links breadth first: a node's link is shallower than it. */
    fail_.assign(n, 0);
    out_.assign(n, 0);
    uint32_t *fail = fail_.data(), *out = out_.data();
    std::vector<uint32_t> queue_v(n);
    uint32_t *queue = queue_v.data();
    size_t tail = 1;
    for (size_t qi = 0; qi < tail; qi++) {
      const uint32_t u = queue[qi];
      for (uint32_t e = first[u]; e < first[u + 1]; e++) {
        const uint32_t v = child[e];
        fail[v] = u == 0 ? 0 : next(fail[u], label[e]);
        out[v] = term[v] != 0 ? term[v] : out[fail[v]];
        queue[tail++] = v;
      }
    }
  }

  /* Calls hit(end, n) at every end of text where a spelling ends, with the
   * length of the longest one that ends there. */
  template <class Hit>
  void scan(const char *t, size_t len, Hit hit) const
  {
    const uint32_t *out = out_.data();
    uint32_t s = 0;
    for (size_t i = 0; i < len; i++) {
      s = next(s, static_cast<uint8_t>(t[i]));
      if (out[s] != 0) hit(i + 1, out[s]);
    }
  }

 private:
  uint32_t edge(uint32_t s, uint8_t c) const
  {
    const uint32_t b = first_.data()[s], e = first_.data()[s + 1];
    const uint8_t *label = label_.data();
    if (e - b <= 8) {
      for (uint32_t k = b; k < e; k++)
        if (label[k] == c) return child_.data()[k];
      return 0;
    }
    const uint8_t *it = std::lower_bound(label + b, label + e, c);
    return it != label + e && *it == c ? child_.data()[it - label] : 0;
  }

  uint32_t next(uint32_t s, uint8_t c) const
  {
    for (;;) {
      if (s == 0) return root_[c];
      if (const uint32_t x = edge(s, c); x != 0) return x;
      s = fail_.data()[s];
    }
  }

  std::vector<uint32_t> first_; /* edges of node v: [first_[v], first_[v + 1]) */
  std::vector<uint8_t> label_;
  std::vector<uint32_t> child_;
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> out_;
  std::array<uint32_t, 256> root_{};
};

/* What masking reads: the automata of the registry's levels at one moment. */
struct Snapshot {
  std::vector<std::shared_ptr<const Automaton>> levels;
};

/* ---- the registry ---- */

using Spellings = std::vector<std::string>;

struct Entry {
  std::string value; /* decoded: what identifies it */
  std::shared_ptr<const Spellings> spellings;
  size_t bytes = 0;
  uint64_t id = 0;    /* what holds name it by: a value registered anew gets a new one */
  uint32_t holds = 0; /* open devices that keep it */
  bool pinned = false;
};

using EntryList = std::list<Entry>;

/* One list's entries and their bytes, oldest first. */
struct Pool {
  EntryList items;
  size_t bytes = 0;
};

/* What one owner (a peer address) holds through all its holds. */
struct Share {
  size_t values = 0;
  size_t bytes = 0;
};

/* The smallest level's bytes; each level above holds eight times more. */
constexpr size_t kLevelBase = 16 * 1024;
constexpr size_t kLevelGrowth = 8;
constexpr size_t kLevels = 6;

class Registry {
 public:
  std::mutex mu; /* the entries and levels: writers only */

  /* Registers every value of a list with one rebuild of the automata. */
  void add(const std::vector<sv> &raws, bool pinned)
  {
    std::vector<Entry> made;
    for (sv raw : raws) {
      if (raw.size() < LOG_SECRET_MIN_LEN || raw.size() > LOG_SECRET_MAX_LEN) continue;
      Entry e = make_entry(raw);
      if (!e.spellings->empty()) made.push_back(std::move(e));
    }
    if (made.empty()) return;
    std::lock_guard<std::mutex> lock(mu);
    for (Entry &e : made) add_locked(std::move(e), pinned);
    trim();
    flush();
  }

  /* A client's value held for h; 0, or a LOG_SECRET_REFUSED_* code with
   * nothing changed. */
  int hold(sv raw, log_secret_hold *h)
  {
    if (raw.size() < LOG_SECRET_MIN_LEN || raw.size() > LOG_SECRET_MAX_LEN) return 0;
    Entry e = make_entry(raw);
    if (e.spellings->empty()) return 0;
    std::lock_guard<std::mutex> lock(mu);
    const auto found = by_value_.find(e.value);
    Entry *cur = found != by_value_.end() ? &*found->second : nullptr;
    if (cur != nullptr && cur->pinned) return 0;
    if (cur != nullptr && std::find(h->ids.begin(), h->ids.end(), cur->id) != h->ids.end()) return 0;
    /* Refused before anything changes: the open's share, the owner's, and
     * what all the holds together may keep. Every hold pays for what it
     * holds, also for a value another hold keeps already. */
    const size_t bytes = cur != nullptr ? cur->bytes : e.bytes;
    if (h->ids.size() + 1 > LOG_SECRET_MAX_OPEN_HELD || h->bytes + bytes > LOG_SECRET_MAX_OPEN_HELD_BYTES)
      return LOG_SECRET_REFUSED_OPEN;
    Share *share = nullptr;
    if (!h->owner.empty()) {
      share = &shares_[h->owner];
      if (share->values + 1 > LOG_SECRET_MAX_OWNER_HELD || share->bytes + bytes > LOG_SECRET_MAX_OWNER_HELD_BYTES) {
        if (share->values == 0) shares_.erase(h->owner);
        return LOG_SECRET_REFUSED_OWNER;
      }
    }
    if ((cur == nullptr || cur->holds == 0) &&
        (held_.items.size() >= LOG_SECRET_MAX_HELD || held_.bytes + bytes > LOG_SECRET_MAX_HELD_BYTES)) {
      if (share != nullptr && share->values == 0) shares_.erase(h->owner);
      return LOG_SECRET_REFUSED_ALL;
    }
    if (cur == nullptr) {
      e.holds = 1;
      cur = insert(held_, std::move(e));
    } else if (cur->holds++ == 0) {
      loose_.bytes -= cur->bytes;
      held_.bytes += cur->bytes;
      held_.items.splice(held_.items.end(), loose_.items, found->second);
    }
    h->ids.push_back(cur->id);
    h->bytes += bytes;
    if (share != nullptr) {
      share->values++;
      share->bytes += bytes;
    }
    flush();
    return 0;
  }

  void release(log_secret_hold *h)
  {
    std::lock_guard<std::mutex> lock(mu);
    for (uint64_t id : h->ids) {
      const auto it = by_id_.find(id);
      if (it == by_id_.end()) continue;
      Entry &e = *it->second;
      if (e.pinned || e.holds == 0 || --e.holds != 0) continue;
      /* Let go, a value becomes the newest of those without a hold: what the
       * closing device logs next still has it masked. */
      held_.bytes -= e.bytes;
      loose_.bytes += e.bytes;
      loose_.items.splice(loose_.items.end(), held_.items, it->second);
    }
    if (!h->owner.empty()) {
      const auto s = shares_.find(h->owner);
      if (s != shares_.end()) {
        s->second.values -= std::min(s->second.values, h->ids.size());
        s->second.bytes -= std::min(s->second.bytes, h->bytes);
        if (s->second.values == 0) shares_.erase(s);
      }
    }
    trim();
    flush();
  }

  void clear()
  {
    std::lock_guard<std::mutex> lock(mu);
    for (Pool *p : {&pinned_, &held_, &loose_}) {
      p->items.clear();
      p->bytes = 0;
    }
    by_value_.clear();
    by_id_.clear();
    shares_.clear();
    for (Level &l : levels_) l = Level{};
    dirty_.fill(false);
    leveled_bytes_ = 0;
    publish();
  }

  void stats(size_t *values, size_t *bytes, size_t *pinned)
  {
    std::lock_guard<std::mutex> lock(mu);
    if (values != nullptr) *values = by_id_.size();
    if (bytes != nullptr) *bytes = pinned_.bytes + held_.bytes + loose_.bytes;
    if (pinned != nullptr) *pinned = pinned_.items.size();
  }

  /* What masking reads now; null when nothing is registered. */
  std::shared_ptr<const Snapshot> snapshot()
  {
    std::lock_guard<std::mutex> lock(snap_mu_);
    return snap_;
  }

 private:
  /* Spellings are added to the smallest level, whose automaton is rebuilt;
   * a level past its bytes moves into the next, which is rebuilt with it.
   * So an add rebuilds a small automaton, each spelling is built into a
   * larger one a bounded number of times, and masking scans one automaton
   * per level. Values dropped stay in their level's automaton until it is
   * rebuilt (masking a value let go is harmless); once those pass what is
   * live, every level is rebuilt from the live entries. */
  struct Level {
    std::vector<std::pair<uint64_t, std::shared_ptr<const Spellings>>> items;
    size_t bytes = 0;
    std::shared_ptr<const Automaton> automaton;
  };

  Pool pinned_, held_, loose_;
  std::unordered_map<std::string, EntryList::iterator> by_value_;
  std::unordered_map<uint64_t, EntryList::iterator> by_id_;
  std::unordered_map<std::string, Share> shares_;
  uint64_t next_id_ = 0;
  std::array<Level, kLevels> levels_;
  std::array<bool, kLevels> dirty_{}; /* levels changed since their automaton was built */
  size_t leveled_bytes_ = 0; /* bytes of every level, dropped values included */
  std::mutex snap_mu_;       /* only to copy snap_ */
  std::shared_ptr<const Snapshot> snap_;

  void add_locked(Entry e, bool pinned)
  {
    const auto found = by_value_.find(e.value);
    if (found == by_value_.end()) {
      e.pinned = pinned;
      insert(pinned ? pinned_ : loose_, std::move(e));
      return;
    }
    Entry &cur = *found->second;
    if (pinned && !cur.pinned) {
      /* The process's own value now: no hold needs to keep it. */
      if (cur.holds != 0) {
        held_.bytes -= cur.bytes;
        cur.holds = 0;
        pinned_.items.splice(pinned_.items.end(), held_.items, found->second);
      } else {
        loose_.bytes -= cur.bytes;
        pinned_.items.splice(pinned_.items.end(), loose_.items, found->second);
      }
      cur.pinned = true;
      pinned_.bytes += cur.bytes;
    } else if (cur.pinned && pinned) {
      pinned_.items.splice(pinned_.items.end(), pinned_.items, found->second);
    } else if (!cur.pinned && cur.holds == 0) {
      loose_.items.splice(loose_.items.end(), loose_.items, found->second);
    }
  }

  static size_t level_cap(size_t i)
  {
    size_t cap = kLevelBase;
    for (size_t k = 0; k < i; k++) cap *= kLevelGrowth;
    return cap;
  }

  Entry *insert(Pool &pool, Entry e)
  {
    e.id = ++next_id_;
    pool.bytes += e.bytes;
    pool.items.push_back(std::move(e));
    const auto it = std::prev(pool.items.end());
    by_value_.emplace(it->value, it);
    by_id_.emplace(it->id, it);
    level_add(it->id, it->spellings, it->bytes);
    return &*it;
  }

  void drop(Pool &pool, EntryList::iterator it)
  {
    pool.bytes -= it->bytes;
    by_value_.erase(it->value);
    by_id_.erase(it->id);
    pool.items.erase(it);
  }

  /* The values without a hold, and the pinned ones, within their bounds:
   * the oldest go first. Held values are bounded by the holds' caps. */
  void trim()
  {
    while (!loose_.items.empty() && (loose_.items.size() > LOG_SECRET_MAX_ENTRIES || loose_.bytes > LOG_SECRET_MAX_BYTES))
      drop(loose_, loose_.items.begin());
    while (!pinned_.items.empty() &&
           (pinned_.items.size() > LOG_SECRET_MAX_PINNED || pinned_.bytes > LOG_SECRET_MAX_PINNED_BYTES))
      drop(pinned_, pinned_.items.begin());
    const size_t live = pinned_.bytes + held_.bytes + loose_.bytes;
    if (leveled_bytes_ > 2 * live + kLevelBase) compact();
  }

  void level_add(uint64_t id, const std::shared_ptr<const Spellings> &s, size_t bytes)
  {
    levels_[0].items.emplace_back(id, s);
    levels_[0].bytes += bytes;
    leveled_bytes_ += bytes;
    size_t i = 0;
    while (i + 1 < kLevels && levels_[i].bytes > level_cap(i)) {
      Level &from = levels_[i], &to = levels_[i + 1];
      for (auto &item : from.items) to.items.push_back(std::move(item));
      to.bytes += from.bytes;
      from = Level{};
      dirty_[i] = false;
      i++;
    }
    dirty_[i] = true;
  }

  /* The changed levels rebuilt, and the automata published for readers. */
  void flush()
  {
    for (size_t i = 0; i < kLevels; i++) {
      if (!dirty_[i]) continue;
      rebuild(levels_[i]);
      dirty_[i] = false;
    }
    publish();
  }

  /* Every level from the live entries alone, in the smallest level that
   * takes them all. */
  void compact()
  {
    for (Level &l : levels_) l = Level{};
    dirty_.fill(false);
    size_t top = 0, bytes = pinned_.bytes + held_.bytes + loose_.bytes;
    while (top + 1 < kLevels && bytes > level_cap(top)) top++;
    for (const Pool *p : {&pinned_, &held_, &loose_})
      for (const Entry &e : p->items) levels_[top].items.emplace_back(e.id, e.spellings);
    levels_[top].bytes = bytes;
    leveled_bytes_ = bytes;
    rebuild(levels_[top]);
  }

  /* A level's automaton from its live entries; dropped ones leave it. */
  void rebuild(Level &l)
  {
    std::vector<sv> words;
    size_t kept = 0;
    auto out = l.items.begin();
    for (auto &item : l.items) {
      const auto found = by_id_.find(item.first);
      if (found == by_id_.end()) continue;
      for (const std::string &s : *item.second) words.emplace_back(s);
      kept += found->second->bytes;
      *out++ = std::move(item);
    }
    l.items.erase(out, l.items.end());
    leveled_bytes_ -= l.bytes - kept;
    l.bytes = kept;
    l.automaton = words.empty() ? nullptr : std::make_shared<const Automaton>(std::move(words));
  }

  void publish()
  {
    std::shared_ptr<Snapshot> s;
    for (const Level &l : levels_) {
      if (!l.automaton) continue;
      if (!s) s = std::make_shared<Snapshot>();
      s->levels.push_back(l.automaton);
    }
    std::shared_ptr<const Snapshot> old;
    {
      std::lock_guard<std::mutex> lock(snap_mu_);
      old = std::move(snap_);
      snap_ = std::move(s);
    }
    /* old is freed here, outside the readers' lock. */
  }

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
    auto spellings = std::make_shared<Spellings>();
    for (std::string &s : all) {
      if (s.size() < LOG_SECRET_MIN_LEN) continue;
      if (std::find(spellings->begin(), spellings->end(), s) != spellings->end()) continue;
      e.bytes += s.size() + kSpellingCost;
      spellings->push_back(std::move(s));
    }
    e.spellings = std::move(spellings);
    return e;
  }
};

/* Never destroyed: other threads may log while the process exits. */
Registry &registry()
{
  static Registry *r = new Registry;
  return *r;
}

/* The byte spans of text that registered spellings cover, joined where they
 * overlap, in order; empty (and nothing allocated) when there is none. */
std::vector<std::pair<size_t, size_t>> registered_spans(const Snapshot *snap, const char *t, size_t len)
{
  std::vector<std::pair<size_t, size_t>> spans;
  if (snap == nullptr) return spans;
  for (const auto &a : snap->levels)
    a->scan(t, len, [&](size_t end, size_t n) { spans.emplace_back(end - n, end); });
  if (spans.empty()) return spans;
  std::sort(spans.begin(), spans.end());
  size_t w = 0;
  for (size_t r = 1; r < spans.size(); r++) {
    if (spans[r].first < spans[w].second)
      spans[w].second = std::max(spans[w].second, spans[r].second);
    else
      spans[++w] = spans[r];
  }
  spans.resize(w + 1);
  return spans;
}

/* Every span becomes "***" (a spelling is never shorter than 4 bytes, so
 * the text only shrinks). */
size_t mask_spans(char *t, size_t len, const std::vector<std::pair<size_t, size_t>> &spans)
{
  size_t w = 0, r = 0;
  for (const auto &[b, e] : spans) {
    memmove(t + w, t + r, b - r);
    w += b - r;
    memcpy(t + w, kMask, kMaskLen);
    w += kMaskLen;
    r = e;
  }
  memmove(t + w, t + r, len - r);
  return w + len - r;
}

/* Whether any byte asks for work: a control byte other than a final line
 * feed, or a keyword. */
bool needs_work(const char *t, size_t len)
{
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (is_ctl(c) && !(c == '\n' && i + 1 == len)) return true;
    KeyHit hit;
    if (key_start(c) && keyword_at(t, len, i, &hit)) return true;
  }
  return false;
}

thread_local const char *t_owner = nullptr;

}  // namespace

extern "C" {

void log_secret_add(const char *value, size_t len, unsigned flags)
{
  if (value == nullptr) return;
  registry().add({sv(value, len)}, (flags & LOG_SECRET_PINNED) != 0);
}

int log_secret_hold_add(log_secret_hold **hold, const char *value, size_t len)
{
  if (hold == nullptr || value == nullptr) return 0;
  std::unique_ptr<log_secret_hold> made;
  if (*hold == nullptr) {
    made = std::make_unique<log_secret_hold>();
    if (t_owner != nullptr) made->owner = t_owner;
  }
  if (const int rc = registry().hold(sv(value, len), made ? made.get() : *hold); rc != 0) return rc;
  if (made && !made->ids.empty()) *hold = made.release();
  return 0;
}

const char *log_secret_owner_set(const char *owner)
{
  const char *prev = t_owner;
  t_owner = owner != nullptr && owner[0] != '\0' ? owner : nullptr;
  return prev;
}

const char *log_secret_owner(void) { return t_owner; }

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
  static constexpr sv kWords[] = {"key",    "pwd",    "passwd", "password",  "pass",       "token",
                                  "secret", "cookie", "sig",    "signature", "credential", "auth"};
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
  /* The automata of this moment: no lock is held while the text is
   * scanned, so no other thread waits on this one's masking. */
  const std::shared_ptr<const Snapshot> snap = registry().snapshot();
  const auto spans = registered_spans(snap.get(), text, len);
  if (len <= max && spans.empty() && !needs_work(text, len)) {
    text[len] = '\0';
    return len;
  }
  /* Registered values first: a keyword's value stops at a blank or a ';',
   * and masking it first would leave the rest of a secret that holds one. */
  if (!spans.empty()) len = mask_spans(text, len, spans);
  len = str_mask_log_secrets(text, len);
  /* The line feed that ends a message is the record's own end. */
  const bool final_lf = max >= 1 && len > 0 && text[len - 1] == '\n';
  size_t n = escape_in_place(text, final_lf ? len - 1 : len, max - (final_lf ? 1 : 0));
  if (final_lf) text[n++] = '\n';
  text[n] = '\0';
  return n;
}

}  // extern "C"

std::string str_secret_words_masked(std::string_view text, bool *named)
{
  auto word_char = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; };
  if (named != nullptr) *named = false;
  for (size_t i = 0; i < text.size();) {
    if (!word_char(text[i])) {
      i++;
      continue;
    }
    size_t end = i;
    while (end < text.size() && word_char(text[end])) end++;
    if (str_secret_name(text.data() + i, end - i)) {
      if (named != nullptr) *named = true;
      const sv rest = text.substr(end);
      const bool value =
          std::any_of(rest.begin(), rest.end(), [](char c) { return !isspace(static_cast<unsigned char>(c)); });
      return value ? std::string(text.substr(0, end)) + " ***" : std::string(text);
    }
    i = end;
  }
  return std::string(text);
}

void log_secret_add_all(const std::vector<std::string_view> &values, unsigned flags)
{
  registry().add(values, (flags & LOG_SECRET_PINNED) != 0);
}

std::string log_text_cleaned(std::string_view text)
{
  std::string out(text.size() * 4 + 2, '\0');
  memcpy(out.data(), text.data(), text.size());
  out.resize(log_text_clean(out.data(), text.size(), out.size()));
  return out;
}
