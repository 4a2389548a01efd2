/* URL parsing into one caller buffer, rebuilding, scheme classes and the
 * query option readers and writers. The parser reads the cleaned text once
 * into slices and writes each field once, so its cost is linear in the text. */
#include "libpal/string/url.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_guard.h"

namespace {

using sv = std::string_view;
constexpr size_t kUrlSize = STR_URL_BUF_SIZE;
constexpr size_t npos = sv::npos;
/* What a log line shows of a URL at most. */
constexpr size_t kLogUrlMax = 512;

/* Absent parts of a local path point here; callers only read them. */
constexpr char kEmpty[] = "";
constexpr char kFile[] = "file";
char *const_text(const char *text) { return const_cast<char *>(text); }
const char *or_empty(const char *text) { return text ? text : ""; }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ends_host(char c) { return is_space(c) || c == '&' || c == '/' || c == ':' || c == '?' || c == '\\'; }

/* The fields of a "://" or "///" text, as slices of the cleaned work text. */
struct url_slices {
  sv scheme, user, passwd, host, path, query, fragment;
  bool has_userinfo = false; /* an "@" was found: user and passwd get slots of their own */
  uint16_t port = 0;
};

uint16_t parse_port(sv rest, size_t &i)
{
  /* At most 12 digits: enough for any overflow to be seen by str_atoi. */
  char digits[13];
  size_t k = 0;
  while (i < rest.size() && k < 12 && is_digit(rest[i])) digits[k++] = rest[i++];
  digits[k] = '\0';
  return static_cast<uint16_t>(static_cast<uint32_t>(str_atoi(digits)));
}

void slice_url(sv rest, url_slices &f)
{
  /* The user part ends at an "@" inside the authority only: an "@" in the
   * path or the query ("?password=p@ss") must not take the host away. */
  size_t auth_end = rest.find_first_of("/?");
  size_t at = rest.substr(0, auth_end).find('@');
  size_t i = 0;
  if (at != npos) {
    size_t colon = rest.find(':');
    if (colon < at) {
      f.user = rest.substr(0, colon);
      f.passwd = rest.substr(colon + 1, at - colon - 1);
    } else {
      f.user = rest.substr(0, at);
    }
    f.has_userinfo = true;
    i = at + 1;
  }

  bool port_follows = false;
  if (i < rest.size() && rest[i] == '[') {
    size_t close = rest.find(']', i + 1);
    if (close == npos) {
      f.host = rest.substr(i + 1);
      i = rest.size();
    } else {
      f.host = rest.substr(i + 1, close - i - 1);
      i = close + 1;
      port_follows = i < rest.size() && rest[i] == ':';
    }
  } else {
    size_t j = i;
    while (j < rest.size() && !ends_host(rest[j])) ++j;
    f.host = rest.substr(i, j - i);
    i = j;
    port_follows = i < rest.size() && rest[i] == ':';
  }
  if (port_follows) {
    ++i;
    f.port = parse_port(rest, i);
  }

  while (i < rest.size() && is_space(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && rest[j] != '?' && rest[j] != '#') ++j;
  f.path = rest.substr(i, j - i);
  if (f.path.empty()) f.path = "/";

  /* A "#" before the query is passed over: a fragment only follows a query. */
  size_t q = rest.find('?', j);
  if (q == npos) return;
  i = q;
  while (i < rest.size() && (rest[i] == '?' || is_space(rest[i]))) ++i;
  size_t hash = rest.find('#', i);
  if (hash == npos) {
    f.query = rest.substr(i);
  } else {
    f.query = rest.substr(i, hash - i);
    f.fragment = rest.substr(hash + 1);
  }
}

/* Writes texts one after the other; the caller has checked that they fit. */
struct field_writer {
  char *pos;
  char *put(sv text)
  {
    char *start = pos;
    if (!text.empty()) memcpy(pos, text.data(), text.size());
    pos[text.size()] = '\0';
    pos += text.size() + 1;
    return start;
  }
};

int parse_local(str_url_info *info, sv text, size_t cap)
{
  info->user = info->passwd = info->host = info->query = info->fragment = const_text(kEmpty);
  info->port = 0;
  size_t qpos = text.find('?');
  sv path = text.substr(0, qpos);
  size_t query_slot = qpos != npos ? 1 : 0;
  if (cap < sizeof kFile + 1 + query_slot) {
    /* Not even the scheme and two empty texts fit: nothing is written. */
    info->scheme = const_text(kFile);
    info->path = const_text(kEmpty);
    return 0;
  }
  char *w = info->buf;
  memcpy(w, kFile, sizeof kFile);
  info->scheme = w;
  w += sizeof kFile;
  /* Strict copies: a part that does not fit is left empty, with the record. */
  info->path = w;
  str_safecopy_imp(w, cap - sizeof kFile - query_slot, path.data(), path.size(), 1);
  w += strlen(w) + 1;
  if (query_slot) {
    info->query = w;
    str_safecopy_imp(w, cap - static_cast<size_t>(w - info->buf), text.data() + qpos + 1, STR_SAFE_ALL, 1);
  }
  return 0;
}

int parse_url(str_url_info *info, const char *text, sv scheme, sv rest, size_t cap)
{
  url_slices f;
  f.scheme = scheme;
  slice_url(rest, f);

  size_t need =
      f.scheme.size() + 1 + f.host.size() + 1 + f.path.size() + 1 + f.query.size() + 1 + f.fragment.size() + 1;
  need += f.has_userinfo ? f.user.size() + 1 + f.passwd.size() + 1 : 1;
  if (need > cap) {
    /* Shortening a field would change the device named: refuse the whole text. */
    char head[32];
    url_log_form(text, head, sizeof head);
    LOGE("pal", "buf_size=%u need_size=%u head=[%s]\n", static_cast<unsigned>(cap), static_cast<unsigned>(need), head);
    pl_dump_stack();
    return parse_local(info, sv(""), cap);
  }

  field_writer w{info->buf};
  info->scheme = w.put(f.scheme);
  if (f.has_userinfo) {
    info->user = w.put(f.user);
    info->passwd = w.put(f.passwd);
    /* A password the process now holds: no log message may show it. */
    log_secret_add(f.passwd.data(), f.passwd.size(), 0);
  } else {
    info->user = info->passwd = w.put(sv());
  }
  info->host = w.put(f.host);
  info->port = f.port;
  info->path = w.put(f.path);
  info->query = w.put(f.query);
  info->fragment = w.put(f.fragment);
  return 0;
}

/* The user and password stage's check of its outputs and cursor. */
bool passwd_stage_ready(const char *user, const char *passwd, const char *p)
{
  PL_CHK_ASSERT(user && passwd && p, false);
  return true;
}

bool in_list(const char *item, std::initializer_list<sv> list)
{
  if (item == nullptr) return false;
  return std::find(list.begin(), list.end(), sv(item)) != list.end();
}

const char *query_part(const char *url) { return url_query_text(url); }

/* Decoded value of key in a bare query into out: 0, -1 when absent, -2 when
 * it does not fit (out is then empty). */
int find_value(const char *query, const char *key, char *out, size_t size)
{
  char raw[kUrlSize];
  char dec[kUrlSize];
  if (query == nullptr || key == nullptr || str_kv_get(query, "&", key, raw, sizeof raw) != 0) return -1;
  if (str_unescape_url_args(raw, dec, sizeof dec) != 0) return -2;
  return str_safecopy(out, size, dec) == 0 ? 0 : -2;
}

const char *mode_name(int mode)
{
  switch (mode) {
    case URL_QUERY_SET_ALWAYS:
      return "set_always";
    case URL_QUERY_SET_NOT_EXIST:
      return "set_not_exist";
    case URL_QUERY_SET_EXIST:
      return "set_exist";
    case URL_QUERY_DEL_EXIST:
      return "del_exist";
    default:
      return "unknown";
  }
}

constexpr char kKeyBadChars[] = ";/\\\"'?:@# &=";

const char *str_key_valid(const char *key) { return strpbrk(key, kKeyBadChars) ? kKeyBadChars : nullptr; }
const char *str_val_valid(const char *val) { return strchr(val, '&') ? "&" : nullptr; }

/* Appends into a fixed buffer and remembers whether anything was cut. */
struct bounded_text {
  char *buf;
  size_t size;
  size_t len = 0;
  bool overflow = false;
  void add(sv text)
  {
    if (overflow || text.size() >= size - len) {
      overflow = true;
      return;
    }
    if (text.empty()) return;
    memcpy(buf + len, text.data(), text.size());
    len += text.size();
    buf[len] = '\0';
  }
};

/* The new URL text of url_set_query; false when it would not fit. */
bool rebuild_query(const char *url, sv key, sv val, int mode, bounded_text &out, bool &alloc_failed)
{
  const char *q = strchr(url, '?');
  if (q == nullptr || q[1] == '\0') {
    out.add(sv(url, q ? static_cast<size_t>(q - url) : strlen(url)));
    if (mode != URL_QUERY_SET_EXIST && mode != URL_QUERY_DEL_EXIST) {
      out.add("?");
      out.add(key);
      out.add("=");
      out.add(val);
    }
    return !out.overflow;
  }

  str_vector items;
  str_vector_init(&items, STR_VEC_F_UNIQUE);
  struct guard {
    str_vector *v;
    ~guard() { str_vector_clear(v); }
  } g{&items};
  if (str_vector_split(q + 1, "&", &items) != 0) {
    alloc_failed = true;
    return false;
  }

  out.add(sv(url, static_cast<size_t>(q - url)));
  char sep = '?';
  bool matched = false;
  for (uint64_t n = 0; n < items.count; ++n) {
    sv item(items.items[n]);
    /* An item of the key as the readers find it: blanks around a key do
     * not count (" k=1" is read as k), so they are no other key here. */
    const size_t eq = item.find('=');
    sv ikey = item.substr(0, eq == npos ? 0 : eq);
    while (!ikey.empty() && is_space(ikey.front())) ikey.remove_prefix(1);
    while (!ikey.empty() && is_space(ikey.back())) ikey.remove_suffix(1);
    bool match = eq != npos && ikey == key;
    matched = matched || match;
    if (match && mode == URL_QUERY_DEL_EXIST) continue;
    out.add(sv(&sep, 1));
    if (match && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_EXIST)) {
      out.add(key);
      out.add("=");
      out.add(val);
    } else {
      out.add(item);
    }
    sep = '&';
  }
  if (!matched && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST)) {
    out.add(sv(&sep, 1));
    out.add(key);
    out.add("=");
    out.add(val);
  }
  return !out.overflow;
}

}  // namespace

extern "C" {

const char *url_query_text(const char *url)
{
  if (url == nullptr) return nullptr;
  const char *q = strchr(url, '?');
  return q ? q + 1 : url;
}

namespace {
/* The slices of a "://" or "///" text and the cleaned copy they point
 * into; false when the text is no such URL. */
bool url_slices_of(const char *text, std::string &work, url_slices &f)
{
  f.scheme = sv();
  if (text == nullptr) return false;
  /* The parse runs on the cleaned text; cleaning only turns backslashes into
   * "/" (same length) and takes blanks and matched quotes off the ends, so
   * the same slicing of that span of a copy with slashes turned finds the
   * password at its place in the text as written. */
  work = text;
  for (char &c : work)
    if (c == '\\') c = '/';
  size_t b = 0, e = 0;
  str_unquoted_span(work.data(), work.size(), &b, &e);
  const sv t = sv(work).substr(b, e - b);
  sv rest;
  if (t.substr(0, 3) == "///") {
    rest = t.substr(3);
  } else {
    const size_t sep = t.find("://");
    if (sep == npos) return false;
    rest = t.substr(sep + 3);
    f.scheme = t.substr(0, sep);
  }
  slice_url(rest, f);
  return true;
}

bool span_of(const std::string &work, sv part, size_t *begin, size_t *end)
{
  *begin = static_cast<size_t>(part.data() - work.data());
  *end = *begin + part.size();
  return *end > *begin;
}
}  // namespace

bool url_passwd_span(const char *text, size_t *begin, size_t *end)
{
  if (begin == nullptr || end == nullptr) return false;
  std::string work;
  url_slices f;
  if (!url_slices_of(text, work, f) || !f.has_userinfo || f.passwd.data() == nullptr) return false;
  return span_of(work, f.passwd, begin, end);
}

bool url_lone_user_span(const char *text, size_t *begin, size_t *end)
{
  if (begin == nullptr || end == nullptr) return false;
  std::string work;
  url_slices f;
  if (!url_slices_of(text, work, f) || !f.has_userinfo || !f.passwd.empty() || f.user.data() == nullptr) return false;
  /* A web server takes such a user as a credential (Basic "TOKEN:"). */
  const auto is = [&](sv name) {
    return f.scheme.size() == name.size() && strncasecmp(f.scheme.data(), name.data(), name.size()) == 0;
  };
  if (!is("http") && !is("https")) return false;
  return span_of(work, f.user, begin, end);
}

char *str_url_clean(char *text)
{
  if (text == nullptr) return nullptr;
  str_unquote(text);
  for (char *p = text; *p; ++p)
    if (*p == '\\') *p = '/';
  return text;
}

int url_parser_imp(str_url_info *info, const char *text)
{
  char *p = info ? info->buf : nullptr;
  /* Without a field buffer a "://" or "///" text fails at its first stage,
   * the one that stores user and password, before the parse itself. */
  if (p == nullptr && text != nullptr && (strncmp(text, "///", 3) == 0 || strstr(text, "://") != nullptr))
    passwd_stage_ready(p, p, p);
  PL_CHK_ASSERT(p, -1);
  PL_CHK_ASSERT(text, -1);
  size_t cap = static_cast<size_t>(std::min<uint64_t>(info->buf_size, kUrlSize));
  info->port = 0;

  /* A text that does not fit leaves the work area empty (with the overflow
   * record) and parses as an empty local path. */
  char work[kUrlSize];
  str_safecopy(work, sizeof work, text);
  str_url_clean(work);
  sv t(work);

  if (t.substr(0, 3) == "///") return parse_url(info, work, "name", t.substr(3), cap);
  size_t sep = t.find("://");
  if (sep != npos) return parse_url(info, work, t.substr(0, sep), t.substr(sep + 3), cap);
  return parse_local(info, t, cap);
}

int url_parser(str_url_info *info, char *buf, uint64_t size, const char *text)
{
  PL_CHK_ASSERT(info, -1);
  memset(info, 0, sizeof *info);
  info->buf = buf;
  info->buf_size = size;
  if (buf != nullptr) memset(buf, 0, static_cast<size_t>(std::min<uint64_t>(size, kUrlSize)));
  return url_parser_imp(info, text);
}

char *str_url_build(const str_url_info *info, char *out)
{
  PL_CHK_ASSERT(out, nullptr);
  out[0] = '\0';
  PL_CHK_ASSERT(info, out);
  const char *scheme = or_empty(info->scheme);
  const char *path = or_empty(info->path);
  if (strcmp(scheme, "file") == 0) {
    str_sprintf_s(out, kUrlSize, "%s://%s", scheme, path);
    return out;
  }
  const char *user = or_empty(info->user);
  const char *passwd = or_empty(info->passwd);
  const char *query = or_empty(info->query);
  const char *fragment = or_empty(info->fragment);
  bool has_user = user[0] != '\0';
  bool has_passwd = has_user && passwd[0] != '\0';
  char port[8] = "";
  if (info->port != 0) str_sprintf_s(port, sizeof port, ":%u", static_cast<unsigned>(info->port));
  /* One strict call: a text that does not fit leaves out empty, never cut. */
  str_sprintf_s(out, kUrlSize, "%s://%s%s%s%s%s%s%s%s%s%s%s", scheme, user, has_passwd ? ":" : "",
                has_passwd ? passwd : "", has_user ? "@" : "", or_empty(info->host), port, path, query[0] ? "?" : "",
                query, fragment[0] ? "#" : "", fragment);
  return out;
}

uint16_t str_url_port(const str_url_info *info)
{
  if (info == nullptr) return 0;
  if (info->port != 0) return info->port;
  const char *scheme = or_empty(info->scheme);
  if (strcasecmp(scheme, "http") == 0) return 80;
  if (strcasecmp(scheme, "https") == 0) return 443;
  return 0;
}

bool str_url_is_stream(const str_url_info *info)
{
  return info && in_list(info->scheme, {"tcp", "tcps", "http", "https", "qnp", "qnps"});
}

bool str_url_is_secure(const str_url_info *info) { return info && in_list(info->scheme, {"tcps", "https", "qnps"}); }

int url_get_scheme(const char *text, char *out)
{
  PL_CHK_ASSERT(out, -1);
  out[0] = '\0';
  char buf[kUrlSize];
  str_url_info info;
  if (url_parser(&info, buf, sizeof buf, text) != 0) return -1;
  return str_safecopy(out, 4096, info.scheme) == 0 ? 0 : -1;
}

int url_get_host(const char *text, char *out)
{
  PL_CHK_ASSERT(out, -1);
  out[0] = '\0';
  char buf[kUrlSize];
  str_url_info info;
  if (url_parser(&info, buf, sizeof buf, text) != 0 || info.host[0] == '\0') return -1;
  return str_safecopy(out, 4096, info.host) == 0 ? 0 : -1;
}

int url_get_path(const char *text, char *out, size_t size)
{
  PL_CHK_ASSERT(out && size > 0, -1);
  out[0] = '\0';
  char buf[kUrlSize];
  str_url_info info;
  if (url_parser(&info, buf, sizeof buf, text) != 0 || info.path[0] == '\0') return -1;
  return str_safecopy(out, size, info.path) == 0 ? 0 : -1;
}

int str_url_type(const char *text)
{
  struct row {
    const char *scheme;
    int code;
  };
  static constexpr std::array<row, 12> kTypes{{
      {"file", STR_URL_TYPE_FILE},
      {"tcp", STR_URL_TYPE_TCP},
      {"udp", STR_URL_TYPE_UDP},
      {"http", STR_URL_TYPE_HTTP},
      {"https", STR_URL_TYPE_HTTP},
      {"ftp", STR_URL_TYPE_FTP},
      {"ftps", STR_URL_TYPE_FTP},
      {"name", STR_URL_TYPE_NAME},
      {"dev", STR_URL_TYPE_DEV},
      {"net", STR_URL_TYPE_NET},
      {"qnp", STR_URL_TYPE_QNP},
      {"qnps", STR_URL_TYPE_QNP},
  }};
  if (text == nullptr) return STR_URL_TYPE_NONE;
  char buf[kUrlSize];
  str_url_info info;
  if (url_parser(&info, buf, sizeof buf, text) != 0) return STR_URL_TYPE_NONE;
  for (const row &r : kTypes)
    if (strcasecmp(r.scheme, info.scheme) == 0) return r.code;
  return STR_URL_TYPE_NONE;
}

bool url_query_has(const char *url, const char *key)
{
  if (url == nullptr || key == nullptr) return false;
  char raw[kUrlSize];
  return str_kv_get(query_part(url), "&", key, raw, sizeof raw) == 0;
}

int url_query_get_or(const char *url, const char *key, const char *def, char *out, size_t size)
{
  PL_CHK_ASSERT(out && size > 0, -1);
  out[0] = '\0';
  int r = url ? find_value(query_part(url), key, out, size) : -1;
  /* A value too long for out leaves it empty rather than falling back. */
  if (r == -1) str_safecopy(out, size, or_empty(def));
  return 0;
}

char *url_query_get(const char *url, const char *key, const char *def, char *out, size_t size)
{
  url_query_get_or(url, key, def, out, size);
  return out;
}

char *url_query_dup(const char *url, const char *key, const char *def)
{
  char value[4096];
  url_query_get_or(url, key, def, value, sizeof value);
  return os_strdup(value);
}

int32_t url_query_get_int(const char *url, const char *key, int32_t def)
{
  char value[64];
  url_query_get_or(url, key, "", value, sizeof value);
  return value[0] ? str_atoi(value) : def;
}

int64_t url_query_get_int64(const char *url, const char *key, int64_t def)
{
  char value[64];
  url_query_get_or(url, key, "", value, sizeof value);
  return value[0] ? str_atoll(value) : def;
}

uint64_t url_query_get_size(const char *url, const char *key, uint64_t def)
{
  char value[64];
  url_query_get_or(url, key, "", value, sizeof value);
  return value[0] ? str_to_size(value) : def;
}

int url_query_find(const char *query, const char *key, char *out, size_t size)
{
  PL_CHK_ASSERT(out && size > 0, -1);
  out[0] = '\0';
  /* A value that does not fit out is a failure, not an empty success. */
  return find_value(query, key, out, size) == 0 ? 0 : -1;
}

int url_set_query(char *url, const char *key, const char *val, int escape, int mode)
{
  PL_CHK_ASSERT(url, -1);
  char value[kUrlSize];
  char err[4096];
  err[0] = '\0';
  const char *bad = nullptr;
  if (key == nullptr || val == nullptr) {
    str_safecopy(err, sizeof err, "key or val cannot be null");
  } else if (key[0] == '\0') {
    str_safecopy(err, sizeof err, "key cannot be empty");
  } else if ((bad = str_key_valid(key)) != nullptr) {
    str_sprintf_s(err, sizeof err, "key cannot contain [%s]", bad);
  } else if (mode < URL_QUERY_SET_ALWAYS || mode > URL_QUERY_DEL_EXIST) {
    str_safecopy(err, sizeof err, "mode invalid");
  } else if (escape & 0xff) {
    if (str_escape_url_args(val, value, sizeof value) != 0) str_safecopy(err, sizeof err, "val too long");
  } else if ((bad = str_val_valid(val)) != nullptr) {
    str_sprintf_s(err, sizeof err, "escape_val cannot contain [%s]", bad);
  } else if (str_safecopy(value, sizeof value, val) != 0) {
    str_safecopy(err, sizeof err, "val too long");
  }
  if (err[0] == '\0' && value[0] == '\0' && mode != URL_QUERY_DEL_EXIST)
    str_safecopy(err, sizeof err, "val cannot be empty");

  char text[kUrlSize];
  if (err[0] == '\0') {
    bounded_text out{text, sizeof text};
    bool alloc_failed = false;
    /* The new text is built apart from url and copied back only when whole. */
    if (rebuild_query(url, key, value, mode, out, alloc_failed)) {
      memcpy(url, text, out.len + 1);
      return 0;
    }
    str_safecopy(err, sizeof err, alloc_failed ? "memory allocation failed" : "url too long");
  }
  /* The URL may be a client's, long and holding secrets: the log gets its
   * masked, escaped and shortened form, and no secret value. */
  char shown[kLogUrlMax];
  url_log_form(url, shown, sizeof shown);
  const bool secret = key != nullptr && url_secret_key(key, strlen(key));
  char shown_val[kLogUrlMax];
  str_log_escape(secret ? "***" : or_empty(val), strlen(secret ? "***" : or_empty(val)), shown_val, sizeof shown_val);
  LOGE("pal", "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", shown, or_empty(key), shown_val, escape,
       mode_name(mode), err);
  return -1;
}

int url_set_query_mode(char *url, const char *key, const char *val, int mode)
{
  return url_set_query(url, key, val, 1, mode);
}

int url_set_query_always(char *url, const char *key, const char *val)
{
  return url_set_query(url, key, val, 1, URL_QUERY_SET_ALWAYS);
}

int url_set_query_int(char *url, const char *key, int value, int mode)
{
  char text[16];
  str_sprintf_s(text, sizeof text, "%d", value);
  return url_set_query(url, key, text, 1, mode);
}

int url_del_query(char *url, const char *key) { return url_set_query(url, key, "", 1, URL_QUERY_DEL_EXIST); }

int url_add_query(char *url, const char *item)
{
  PL_CHK_ASSERT(url && item, -1);
  char text[kUrlSize];
  int r = str_sprintf_s(text, sizeof text, "%s%c%s", url, strchr(url, '?') ? '&' : '?', item);
  if (r < 0 || static_cast<size_t>(r) >= sizeof text) return -1;
  memcpy(url, text, static_cast<size_t>(r) + 1);
  return 0;
}

int url_add_path(char *url, const char *component)
{
  PL_CHK_ASSERT(url && component, -1);
  char text[kUrlSize];
  const char *q = strchr(url, '?');
  int r;
  if (q == nullptr) {
    r = str_sprintf_s(text, sizeof text, "%s%s", url, component);
  } else {
    bool lead_sep = component[0] == '/' || component[0] == '\\';
    r = str_sprintf_s(text, sizeof text, "%.*s%s%s%s", static_cast<int>(q - url), url, lead_sep ? "" : "/", component,
                      q);
  }
  if (r < 0 || static_cast<size_t>(r) >= sizeof text) return -1;
  memcpy(url, text, static_cast<size_t>(r) + 1);
  return 0;
}

bool str_url_is_plain_path(const char *text)
{
  if (text == nullptr) return false;
  char work[kUrlSize];
  str_safecopy(work, sizeof work, text);
  str_url_clean(work);
  return strstr(work, "://") == nullptr;
}

bool str_has_digit_colon_prefix(const char *text) { return text && is_digit(text[0]) && text[1] == ':'; }

int str_url_split_name(const char *text, char *name_out, char *path_out, int keep_slash)
{
  PL_CHK_ASSERT(text && name_out && path_out, -1);
  char work[kUrlSize];
  str_safecopy(work, sizeof work, text);
  str_url_clean(work);
  name_out[0] = '\0';
  if (strncmp(work, "///", 3) != 0) return str_safecopy(path_out, kUrlSize, work) == 0 ? 0 : -1;
  char *name = work + 3;
  char *slash = strchr(name, '/');
  const char *path;
  if (slash != nullptr) {
    path = keep_slash ? slash : slash + 1;
    str_safecopy_imp(name_out, kUrlSize, name, static_cast<size_t>(slash - name), 1);
  } else {
    path = keep_slash ? "" : "/";
    str_safecopy(name_out, kUrlSize, name);
  }
  return str_safecopy(path_out, kUrlSize, path) == 0 ? 0 : -1;
}

}  // extern "C"
