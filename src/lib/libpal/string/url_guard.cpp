/* Secret masking, control-byte refusal and log escaping of client URLs. The
 * query is walked with the tokeniser the option readers use (str_kv_scan over
 * url_query_text) and the password is found by the URL parser's own slicing,
 * so the mask cannot disagree with what the block layer reads. */
#include "libpal/string/url_guard.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/string/str_conv.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

using sv = std::string_view;

constexpr char kMask[] = "***";
constexpr char kCut[] = "...";

struct span {
  size_t b, e;
};

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

sv trimmed(sv v)
{
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v;
}

int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(sv text);

/* A key that names a secret as written or as a web server reads it: a key
 * with a letter percent-encoded ("pass%77ord") reaches the server decoded. */
bool secret_key_as_read(sv k)
{
  if (url_secret_key(k.data(), k.size())) return true;
  if (k.find('%') == sv::npos) return false;
  const std::string dec = percent_decoded(k);
  return url_secret_key(dec.data(), dec.size());
}

struct query_walk {
  const char *base;
  std::vector<span> *out;
};

/* Every token is looked at, also those after one without "=" (where the
 * readers stop): masking more than is read is harmless. */
int collect_secret(void *arg, const char *key, size_t klen, const char *val, size_t vlen)
{
  auto *w = static_cast<query_walk *>(arg);
  if (val == nullptr) return 0;
  if (!secret_key_as_read(trimmed(sv(key, klen)))) return 0;
  const size_t b = static_cast<size_t>(val - w->base);
  w->out->push_back({b, b + vlen});
  return 0;
}

/* The byte spans of url that hold secrets, each as its reader takes it:
 * the password and a query value may overlap (a URL without "?" is its own
 * query), and each is a secret of its own. */
std::vector<span> secret_values(const char *url)
{
  std::vector<span> out;
  size_t b = 0, e = 0;
  if (url_passwd_span(url, &b, &e) || url_lone_user_span(url, &b, &e)) out.push_back({b, e});
  query_walk w{url, &out};
  str_kv_scan(url_query_text(url), "&", '=', collect_secret, &w);
  return out;
}

/* The same spans sorted and joined where they overlap, for masking. */
std::vector<span> secret_spans(const char *url)
{
  std::vector<span> out = secret_values(url);
  std::sort(out.begin(), out.end(), [](const span &x, const span &y) { return x.b < y.b; });
  std::vector<span> merged;
  for (const span &s : out) {
    if (!merged.empty() && s.b < merged.back().e) {
      merged.back().e = std::max(merged.back().e, s.e);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

std::string percent_decoded(sv text)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void copy_out(const std::string &text, char *out, size_t size)
{
  if (out == nullptr || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

/* A query value as the option readers give it to the drivers
 * (str_unescape_url_args): unlike percent_decoded, a '%' not followed by two
 * hex digits is dropped with what follows it, so the value a driver reads
 * may be neither the value as written nor its plain decoding. */
std::string reader_decoded(sv value)
{
  const std::string in(value);
  std::string out(in.size() + 1, '\0');
  if (str_unescape_url_args(in.c_str(), out.data(), out.size()) != 0) return percent_decoded(value);
  out.resize(strlen(out.c_str()));
  return out;
}

/* The first control byte of text, percent-encoded ones included; -1 when none. */
int first_ctl(sv text)
{
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_ctl(c)) return c;
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      const int v = hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]);
      if (is_ctl(static_cast<unsigned char>(v))) return v;
    }
  }
  return -1;
}

struct ctl_walk {
  int byte = -1;
  std::string key;
};

int check_option(void *arg, const char *key, size_t klen, const char *val, size_t vlen)
{
  auto *w = static_cast<ctl_walk *>(arg);
  /* Keys are looked at with the whole text afterwards. */
  if (val == nullptr) return 0;
  const sv k = trimmed(sv(key, klen));
  int c = first_ctl(sv(val, vlen));
  if (c < 0 && k.size() == 9 && strncasecmp(k.data(), "proxy_url", 9) == 0) {
    /* The proxy URL rides base64-encoded: its own text is checked too. */
    const std::string raw = percent_decoded(trimmed(sv(val, vlen)));
    std::string dec(raw.size() + 4, '\0');
    const int64_t n = str_base64_decode(raw.c_str(), dec.data(), dec.size() - 1);
    if (n > 0) c = first_ctl(sv(dec.data(), static_cast<size_t>(n)));
  }
  if (c < 0) return 0;
  w->byte = c;
  w->key.assign(k.data(), k.size());
  return 1;
}

std::string masked_text(const char *url)
{
  const sv u = url != nullptr ? url : "";
  std::string masked;
  masked.reserve(u.size());
  size_t pos = 0;
  if (url != nullptr) {
    for (const span &s : secret_spans(url)) {
      masked.append(u.substr(pos, s.b - pos));
      masked.append(kMask);
      pos = s.e;
    }
  }
  masked.append(u.substr(pos));
  return masked;
}

/* The "username" values of a web server's URL that gives no password: the
 * user goes alone, as a token. */
std::vector<span> lone_user_keys(const char *url)
{
  std::vector<span> out;
  if (str_url_type(url) != STR_URL_TYPE_HTTP) return out;
  char pw[STR_URL_BUF_SIZE];
  size_t b = 0, e = 0;
  const bool alone = url_query_find(url_query_text(url), "password", pw, sizeof pw) == 0 ? pw[0] == '\0'
                                                                                         : !url_passwd_span(url, &b, &e);
  explicit_bzero(pw, sizeof pw);
  if (!alone) return out;
  query_walk w{url, &out};
  str_kv_scan(
      url_query_text(url), "&", '=',
      [](void *arg, const char *key, size_t klen, const char *val, size_t vlen) {
        auto *walk = static_cast<query_walk *>(arg);
        if (val != nullptr && vlen != 0 && trimmed(sv(key, klen)) == "username") {
          const size_t at = static_cast<size_t>(val - walk->base);
          walk->out->push_back({at, at + vlen});
        }
        return 0;
      },
      &w);
  return out;
}

/* Calls take on every secret value url holds; stops at the first nonzero. */
template <class Take>
int each_secret(const char *url, Take take)
{
  if (url == nullptr) return 0;
  const sv u = url;
  for (const span &s : secret_values(url)) {
    const sv raw = trimmed(u.substr(s.b, s.e - s.b));
    if (const int rc = take(raw); rc != 0) return rc;
    /* The registry takes the plain decoding with the value; what a reader
     * decodes otherwise is a value of its own. */
    const std::string read = reader_decoded(raw);
    if (read != percent_decoded(raw)) {
      if (const int rc = take(read); rc != 0) return rc;
    }
  }
  /* A web server takes a user given alone as a credential (Basic "TOKEN:"),
   * from the "username" key as from the URL itself; the driver's "password"
   * key, when given, wins over the URL's own. */
  for (const span &s : lone_user_keys(url)) {
    const sv raw = trimmed(u.substr(s.b, s.e - s.b));
    if (const int rc = take(raw); rc != 0) return rc;
    const std::string read = reader_decoded(raw);
    if (read != percent_decoded(raw)) {
      if (const int rc = take(read); rc != 0) return rc;
    }
  }
  /* The proxy URL rides base64-encoded; its own password is a secret too. */
  int rc = 0;
  char val[STR_URL_BUF_SIZE];
  if (url_query_find(url_query_text(url), "proxy_url", val, sizeof val) == 0) {
    std::string dec(strlen(val) + 4, '\0');
    const int64_t n = str_base64_decode(val, dec.data(), dec.size() - 1);
    dec.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t b = 0, e = 0;
    if (url_passwd_span(dec.c_str(), &b, &e) || url_lone_user_span(dec.c_str(), &b, &e))
      rc = take(sv(dec.data() + b, e - b));
    explicit_bzero(dec.data(), dec.size());
  }
  explicit_bzero(val, sizeof val);
  return rc;
}

}  // namespace

extern "C" {

bool url_secret_key(const char *key, size_t len)
{
  if (key == nullptr) return false;
  constexpr sv kProxyUrl = "proxy_url";
  if (len == kProxyUrl.size() && strncasecmp(key, kProxyUrl.data(), len) == 0) return true;
  return str_secret_name(key, len);
}

void url_register_secrets(const char *url)
{
  /* Gathered first: a name's values are registered with one rebuild. */
  std::vector<std::string> values;
  each_secret(url, [&](sv v) {
    values.emplace_back(v);
    return 0;
  });
  log_secret_add_all(std::vector<sv>(values.begin(), values.end()), 0);
  for (std::string &v : values) explicit_bzero(v.data(), v.size());
}

int url_hold_secrets(const char *url, log_secret_hold **hold)
{
  return each_secret(url, [hold](sv v) { return log_secret_hold_add(hold, v.data(), v.size()); });
}

int url_hold_basic_credential(const char *user, const char *passwd, log_secret_hold **hold)
{
  if (user == nullptr || user[0] == '\0') return 0;
  std::string pair = std::string(user) + ":" + (passwd != nullptr ? passwd : "");
  std::string b64(PL_BASE64_ENCODE_LEN(pair.size()), '\0');
  const int64_t n = str_base64_encode(pair.data(), pair.size(), b64.data(), b64.size());
  int rc = 0;
  if (n > 0) {
    /* Also without its padding, as a server may echo it. */
    size_t bare = static_cast<size_t>(n);
    while (bare > 0 && b64[bare - 1] == '=') bare--;
    rc = log_secret_hold_add(hold, b64.data(), static_cast<size_t>(n));
    if (rc == 0 && bare < static_cast<size_t>(n)) rc = log_secret_hold_add(hold, b64.data(), bare);
    /* Masked while a refusal is logged. */
    if (rc != 0) log_secret_add_all({sv(b64.data(), static_cast<size_t>(n)), sv(b64.data(), bare)}, 0);
  }
  explicit_bzero(pair.data(), pair.size());
  explicit_bzero(b64.data(), b64.size());
  return rc;
}

void url_mask_secrets(const char *url, char *out, size_t size) { copy_out(masked_text(url), out, size); }

void url_scrub_secrets(const char *url, char *text, size_t size)
{
  if (url == nullptr || text == nullptr || size == 0) return;
  const sv u = url;
  std::vector<std::string> values;
  for (const span &s : secret_values(url)) {
    const sv raw = u.substr(s.b, s.e - s.b);
    values.emplace_back(raw);
    values.emplace_back(trimmed(raw));
    values.push_back(percent_decoded(trimmed(raw)));
    values.push_back(reader_decoded(trimmed(raw)));
  }
  /* Longest first, so a value that holds another is replaced whole. */
  std::sort(values.begin(), values.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  /* One pass over the text as it was: a value made of mask characters ("*")
   * would otherwise be found again in the masks already written, for ever. */
  const sv t = text;
  std::string out;
  out.reserve(t.size());
  bool changed = false;
  for (size_t at = 0; at < t.size();) {
    const std::string *hit = nullptr;
    for (const std::string &v : values) {
      if (!v.empty() && t.compare(at, v.size(), v) == 0) {
        hit = &v;
        break;
      }
    }
    if (hit == nullptr) {
      out.push_back(t[at++]);
      continue;
    }
    out.append(kMask);
    at += hit->size();
    changed = true;
  }
  if (changed) copy_out(out, text, size);
}

void url_log_form(const char *url, char *out, size_t size)
{
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (url == nullptr) return;
  const std::string masked = masked_text(url);
  str_log_escape(masked.data(), masked.size(), out, size);
}

int url_check_ctl(const char *url, char *msg, size_t size)
{
  if (msg != nullptr && size > 0) msg[0] = '\0';
  if (url == nullptr) return 0;
  ctl_walk w;
  str_kv_scan(url_query_text(url), "&", '=', check_option, &w);
  if (w.byte < 0) {
    w.byte = first_ctl(url);
    w.key = "URL";
  }
  if (w.byte < 0) return 0;
  if (msg != nullptr && size > 0) {
    char key[64];
    str_log_escape(w.key.data(), w.key.size(), key, sizeof key);
    str_sprintf_s(msg, size, "control byte 0x%02x in \"%s\" refused", static_cast<unsigned>(w.byte), key);
  }
  return -1;
}

}  // extern "C"
