/* The "curl" driver: a remote image file served read-only through libcurl's
 * easy interface. The open learns the file's length with a probe transfer
 * that ends once the headers are in; each read is then one ranged transfer
 * straight into the caller's buffer on the handle's own transfer handle, and
 * only a reply that carries exactly the bytes asked counts: the range it
 * names (one, exactly as asked), its length, and no content coding. */
/* The protocol masks (CURLOPT_PROTOCOLS) and the double length are what this
 * driver sets and reads; the newer text forms change nothing for it. */
#define CURL_DISABLE_DEPRECATION 1
#include <ctype.h>
#include <curl/curl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libblock/bd_int.h"
#include "libblock/bdrv_curl.h"
#include "libnet/net_ctx.h"
#include "libnet/net_proxy.h"
#include "libpal/app/app.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/log_guard.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_list.h"
#include "libpal/string/url.h"
#include "libpal/string/url_guard.h"
#include "liblog/log2.h"

namespace {

constexpr int kLenTries = 5;
constexpr size_t kProxyNameMax = 255;

/* Query keys this service reads itself (the block layer's and this driver's):
 * they carry the disk's key, passwords and proxy credentials, and mean
 * nothing to a web server, so they never leave with the URL. */
constexpr std::string_view kServiceKeys[] = {
    "alg",          "key",           "flags",  "sector_size", "sector_offset",   "vol_idx",  "connect_timeout",
    "read_timeout", "write_timeout", "proxy",  "proxy_url",   "username",        "password", "cookie",
    "ftpport",      "debug",         "wcache", "wcache_read", "wcache_max_size",
};

/* Scheme prefixes; the bits equal libcurl's protocol bits. */
struct curl_scheme {
  const char *prefix;
  uint32_t bit;
  bool secure;
};
constexpr curl_scheme kSchemes[] = {
    {"http://", 1, false}, {"https://", 2, true}, {"ftp://", 4, false},
    {"ftps://", 8, true},  {"scp://", 16, true},  {"sftp://", 32, true},
};
static_assert(CURLPROTO_HTTP == 1 && CURLPROTO_HTTPS == 2 && CURLPROTO_FTP == 4 && CURLPROTO_FTPS == 8 &&
              CURLPROTO_SCP == 16 && CURLPROTO_SFTP == 32);
/* Redirects cannot leave the six schemes. */
constexpr long kAllProtos = 63;

const curl_scheme *curl_url_scheme(const char *url)
{
  for (const auto &s : kSchemes) {
    if (strncasecmp(url, s.prefix, strlen(s.prefix)) == 0) return &s;
  }
  return nullptr;
}

/* The protocol bit of the URL, or -1. */
int curl_url_proto(const char *url)
{
  const curl_scheme *s = curl_url_scheme(url);
  return s != nullptr ? static_cast<int>(s->bit) : -1;
}

bool is_ftp(uint32_t proto) { return proto == CURLPROTO_FTP || proto == CURLPROTO_FTPS; }
bool is_http(uint32_t proto) { return proto == CURLPROTO_HTTP || proto == CURLPROTO_HTTPS; }

/* The read in flight: the body callback fills the caller's buffer. A probe
 * has no buffer (cap 0): its first body byte ends the transfer. */
struct curl_pending_read {
  uint8_t *buf;
  size_t cap;
  size_t got;
  int64_t offset;      /* start of the requested range */
  uint64_t skip;       /* body bytes before the range (a whole-file reply) */
  bool checked;        /* the reply was looked at */
  const char *refused; /* why the reply is not the bytes asked */
  bool complete;       /* the range is in; the transfer was ended on purpose */
  bool range_reply;    /* a 206 reply: its body is the range and nothing more */
  /* Of the last reply's headers (each redirect's start afresh). */
  int ranges;          /* Content-Range headers */
  bool has_range;      /* exactly one, and it parsed */
  bool coded;          /* a Content-Encoding other than identity */
  uint64_t range_first, range_last;
  uint64_t range_total; /* the file's length it names; 0 for "*" */
};

struct curl_drv_handle {
  CURL *curl;    /* serves every read */
  uint64_t size; /* the file's length, learnt at open */
  proxy_conf proxy;
  uint32_t connect_timeout; /* seconds */
  uint32_t read_timeout;    /* seconds, each whole transfer */
  char *cookie;
  curl_slist *headers; /* "Accept-Encoding: identity", "Cookie: ..." of the cookie given */
  char *user;
  char *passwd;
  char *ftpport;
  uint32_t debug;
  curl_pending_read rd;
  uint32_t proto;
  uint8_t secure;
  net_abort_ops *abort; /* the opener's abort hook, or null */
};

bool is_set(const char *text) { return text != nullptr && text[0] != '\0'; }

/* Replaces an owned text; false when the copy cannot be made. */
bool set_text(char **slot, const char *value)
{
  char *copy = os_strdup(value);
  if (copy == nullptr) return false;
  os_free(*slot);
  *slot = copy;
  return true;
}

void free_handle(curl_drv_handle *h)
{
  if (h == nullptr) return;
  if (h->curl != nullptr) curl_easy_cleanup(h->curl);
  curl_slist_free_all(h->headers);
  os_free(h->cookie);
  os_free(h->user);
  if (h->passwd != nullptr) {
    explicit_bzero(h->passwd, strlen(h->passwd));
    os_free(h->passwd);
  }
  os_free(h->ftpport);
  explicit_bzero(&h->proxy, sizeof h->proxy);
  os_free(h);
}

struct handle_free {
  void operator()(curl_drv_handle *h) const { free_handle(h); }
};
using handle_ptr = std::unique_ptr<curl_drv_handle, handle_free>;

struct easy_free {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using easy_ptr = std::unique_ptr<CURL, easy_free>;

/* Why the reply to a ranged read is not the bytes asked, or nullptr when it
 * is. A web server may answer 206 with exactly the range, or 200 with the
 * whole file from byte 0 (the asked part is then cut out of it); a 206 with
 * another range, none named, or a 200 of another length (an error page) is
 * someone else's data. */
const char *reply_refusal(curl_drv_handle *h)
{
  curl_pending_read &rd = h->rd;
  /* The scheme of the transfer that delivers the body: a redirect may change it. */
  const char *scheme = nullptr;
  if (curl_easy_getinfo(h->curl, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr)
    return "reply of an unknown scheme";
  if (strcasecmp(scheme, "scp") == 0) /* scp has no ranges: the body starts at byte 0 */
    return rd.offset == 0 ? nullptr : "server ignored the byte range";
  if (strncasecmp(scheme, "http", 4) != 0) return nullptr; /* ftp and sftp fail the transfer themselves */
  /* Only identity was asked for: coded bytes are not the file's bytes, and a
   * range counts bytes of the coded form. */
  if (rd.coded) return "reply is content-coded";
  long status = 0;
  curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
  const uint64_t first = static_cast<uint64_t>(rd.offset);
  curl_off_t len = -1;
  if (curl_easy_getinfo(h->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) len = -1;
  if (status == 206) {
    if (rd.ranges > 1) return "reply names more than one byte range";
    if (!rd.has_range) return "reply names no byte range";
    if (rd.range_first != first || rd.range_last != first + rd.cap - 1) return "reply holds another byte range";
    /* As a whole-file reply must be as long as the file opened. */
    if (rd.range_total != 0 && rd.range_total != h->size) return "reply is a byte range of a file of another length";
    if (len >= 0 && static_cast<uint64_t>(len) != rd.cap) return "reply body is not the byte range's length";
    rd.range_reply = true;
    return nullptr;
  }
  if (status == 200) {
    if (len < 0 || static_cast<uint64_t>(len) != h->size) return "reply is neither the byte range nor the whole file";
    rd.skip = first;
    return nullptr;
  }
  return "unexpected reply status";
}

size_t curl_write_cb(char *ptr, size_t size, size_t nmemb, void *data)
{
  auto *h = static_cast<curl_drv_handle *>(data);
  const size_t total = size * nmemb;
  curl_pending_read &rd = h->rd;
  if (rd.cap == 0) return 0; /* the probe: the headers are in, the body is not wanted */
  if (!rd.checked) {
    rd.checked = true;
    rd.refused = reply_refusal(h);
    if (rd.refused != nullptr) return 0; /* ends the transfer with a write error */
  }
  size_t used = 0;
  if (rd.skip > 0) {
    used = static_cast<size_t>(std::min<uint64_t>(rd.skip, total));
    rd.skip -= used;
  }
  const size_t room = rd.cap - rd.got;
  const size_t n = std::min(total - used, room);
  if (n > 0) {
    memcpy(rd.buf + rd.got, ptr + used, n);
    rd.got += n;
  }
  /* Body past the range: the rest of a whole file, where the read has what
   * it asked for and the transfer ends here rather than download the rest;
   * in a reply of the range itself, bytes it does not name. */
  if (total - used > room) {
    if (rd.range_reply)
      rd.refused = "reply body is longer than the byte range";
    else
      rd.complete = true;
    return 0;
  }
  return total;
}

/* One unsigned decimal number at the front of v, consumed; false for no
 * digit, a sign, or a value past 64 bits. */
bool take_number(std::string_view &v, uint64_t *out)
{
  size_t i = 0;
  uint64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(v[i] - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  if (i == 0) return false;
  v.remove_prefix(i);
  *out = n;
  return true;
}

std::string_view trimmed(std::string_view v)
{
  while (!v.empty() && isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

/* "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", read as 0), nothing before or
 * after it. */
bool parse_content_range(std::string_view v, uint64_t *first, uint64_t *last, uint64_t *total)
{
  v = trimmed(v);
  constexpr std::string_view kUnit = "bytes";
  if (v.size() <= kUnit.size() || strncasecmp(v.data(), kUnit.data(), kUnit.size()) != 0 ||
      (v[kUnit.size()] != ' ' && v[kUnit.size()] != '\t'))
    return false;
  v = trimmed(v.substr(kUnit.size()));
  *total = 0;
  if (!take_number(v, first) || v.empty() || v.front() != '-') return false;
  v.remove_prefix(1);
  if (!take_number(v, last) || v.empty() || v.front() != '/') return false;
  v.remove_prefix(1);
  if (v == "*") return *first <= *last;
  return take_number(v, total) && v.empty() && *first <= *last && *last < *total;
}

/* Notes what the last reply's headers say of its body (each redirect's
 * headers start with their own status line): its Content-Range headers and
 * whether it is content-coded. */
size_t curl_header_cb(char *line, size_t size, size_t nitems, void *data)
{
  auto *h = static_cast<curl_drv_handle *>(data);
  const size_t total = size * nitems;
  const std::string_view text(line, total);
  curl_pending_read &rd = h->rd;
  if (text.size() >= 5 && strncasecmp(text.data(), "HTTP/", 5) == 0) {
    rd.ranges = 0;
    rd.has_range = false;
    rd.coded = false;
    return total;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return total;
  const std::string_view name = trimmed(text.substr(0, colon));
  const std::string_view value = text.substr(colon + 1);
  auto is = [&](std::string_view want) {
    return name.size() == want.size() && strncasecmp(name.data(), want.data(), want.size()) == 0;
  };
  if (is("content-range")) {
    /* Two ranges name no one range, whichever of them parses. */
    rd.has_range = ++rd.ranges == 1 && parse_content_range(value, &rd.range_first, &rd.range_last, &rd.range_total);
  } else if (is("content-encoding")) {
    const std::string_view coding = trimmed(value);
    constexpr std::string_view kIdentity = "identity";
    if (!coding.empty() && !(coding.size() == kIdentity.size() &&
                             strncasecmp(coding.data(), kIdentity.data(), kIdentity.size()) == 0))
      rd.coded = true;
  }
  return total;
}

bool stop_begun() { return std::atomic_ref<uint32_t>(g_app.stop_flag).load() != 0; }

/* The opener's abort hook (a connection's stop or deadline) has fired. */
bool hook_fired(const curl_drv_handle *h)
{
  const net_abort_ops *a = h->abort;
  if (a == nullptr) return false;
  if (std::atomic_ref<uint32_t>(const_cast<uint32_t &>(a->abort)).load() != 0) return true;
  return a->callback != nullptr && a->callback(a->user, 0) != 0;
}

/* Called by libcurl at least about once a second, also while a peer sends
 * nothing: the process's stop, or the opener's abort hook, ends a pending
 * transfer instead of waiting for its time-out. */
int curl_progress_cb(void *data, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  return stop_begun() || hook_fired(static_cast<const curl_drv_handle *>(data)) ? 1 : 0;
}

/* A trace line as the log may show it: the user and password of every URL
 * in it and every URL query (a web server's own keys and signatures) become
 * "***". */
std::string trace_form(std::string_view line)
{
  std::string out;
  out.reserve(line.size());
  auto stop = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '>' || c == '<'; };
  for (size_t i = 0; i < line.size();) {
    if (line.compare(i, 3, "://") == 0) {
      out.append("://");
      i += 3;
      size_t end = i;
      while (end < line.size() && !stop(line[end]) && line[end] != '/' && line[end] != '?' && line[end] != '#') end++;
      const size_t at = line.substr(i, end - i).rfind('@');
      if (at != std::string_view::npos) {
        out.append("***@");
        i += at + 1;
      }
      continue;
    }
    if (line[i] == '?' && i + 1 < line.size() && !stop(line[i + 1])) {
      out.append("?***");
      for (++i; i < line.size() && !stop(line[i]) && line[i] != '#';) i++;
      continue;
    }
    out.push_back(line[i++]);
  }
  return out;
}

/* A header or FTP command line that carries a credential: the length of
 * what may show of it (the name), or 0. */
size_t secret_line_head(std::string_view line)
{
  constexpr std::string_view kSecretHeaders[] = {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:"};
  for (std::string_view h : kSecretHeaders) {
    if (line.size() >= h.size() && strncasecmp(line.data(), h.data(), h.size()) == 0) return h.size();
  }
  /* A header named as a secret ("X-Api-Key", "X-Auth-Token"). */
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && line.substr(0, colon).find(' ') == std::string_view::npos &&
      str_secret_name(line.data(), colon))
    return colon + 1;
  /* FTP's password and account commands. */
  for (std::string_view cmd : {std::string_view("PASS"), std::string_view("ACCT")}) {
    if (line.size() >= cmd.size() && strncasecmp(line.data(), cmd.data(), cmd.size()) == 0 &&
        (line.size() == cmd.size() || line[cmd.size()] == ' '))
      return cmd.size();
  }
  return 0;
}

/* The "debug" key's trace: libcurl's own lines and the headers, into the
 * log. It shows no credential (header values and FTP commands that carry
 * one are masked) and no URL query or user and password; what the server
 * sent is escaped by the log itself. */
int curl_debug_cb(CURL *, curl_infotype type, char *data, size_t size, void *)
{
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  const char mark = type == CURLINFO_HEADER_OUT ? '>' : type == CURLINFO_HEADER_IN ? '<' : '*';
  std::string_view rest(data, size);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t head = type != CURLINFO_TEXT ? secret_line_head(line) : 0;
    if (head != 0) {
      LOGI(BD_TAG, "curl %c %.*s ***\n", mark, static_cast<int>(head), line.data());
      continue;
    }
    const std::string shown = trace_form(line);
    LOGI(BD_TAG, "curl %c %s\n", mark, shown.c_str());
  }
  return 0;
}

/* The proxy address as libcurl reads it: an IPv6 address in brackets. */
std::string proxy_address(const proxy_conf &p)
{
  const bool v6 = strchr(p.ip, ':') != nullptr && p.ip[0] != '[';
  char port[16];
  snprintf(port, sizeof port, ":%u", p.port);
  return (v6 ? "[" + std::string(p.ip) + "]" : std::string(p.ip)) + port;
}

void curl_set_opts(CURL *c, curl_drv_handle *h, const char *url)
{
  curl_easy_setopt(c, CURLOPT_URL, url);
  if (h->secure) {
    /* Certificates and host names are not verified. */
    curl_easy_setopt(c, CURLOPT_SSLVERSION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  /* The file's own bytes, never a coded form of them; the cookie as a
   * header of our own, which libcurl drops when a redirect leads to another
   * host or port (CURLOPT_COOKIE would go along to any host). */
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h->headers);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(h->connect_timeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(h->read_timeout));
  /* No Referer: it would repeat the URL to the host a redirect leads to. */
  curl_easy_setopt(c, CURLOPT_AUTOREFERER, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, curl_progress_cb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, h);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, h);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, curl_header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, h);
  curl_easy_setopt(c, CURLOPT_PRIVATE, h);
  if (is_ftp(h->proto)) {
    if (is_set(h->user) && is_set(h->passwd)) {
      std::string userpwd = std::string(h->user) + ":" + h->passwd;
      curl_easy_setopt(c, CURLOPT_USERPWD, userpwd.c_str()); /* libcurl keeps its own copy */
      explicit_bzero(userpwd.data(), userpwd.size());
    }
    if (is_set(h->ftpport)) curl_easy_setopt(c, CURLOPT_FTPPORT, h->ftpport);
  } else {
    if (is_set(h->user)) curl_easy_setopt(c, CURLOPT_USERNAME, h->user);
    if (is_set(h->passwd)) curl_easy_setopt(c, CURLOPT_PASSWORD, h->passwd);
  }
  if (h->proxy.ip[0] != '\0') {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_address(h->proxy).c_str());
    long type = CURLPROXY_HTTP;
    if (h->proxy.type == PROXY_TYPE_SOCKS5)
      type = CURLPROXY_SOCKS5;
    else if (h->proxy.type == PROXY_TYPE_SOCKS4)
      type = CURLPROXY_SOCKS4;
    curl_easy_setopt(c, CURLOPT_PROXYTYPE, type);
    if (h->proxy.user[0] != '\0') curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, h->proxy.user);
    if (h->proxy.pwd[0] != '\0') curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, h->proxy.pwd);
    if (h->secure) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, kAllProtos);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, kAllProtos);
  if (h->debug != 0) {
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, curl_debug_cb);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
}

/* A URL-sized scratch text that may hold a password: wiped on every way out. */
struct secret_buf {
  std::unique_ptr<char[]> p = std::make_unique<char[]>(STR_URL_BUF_SIZE);
  secret_buf() { p[0] = '\0'; }
  ~secret_buf() { explicit_bzero(p.get(), STR_URL_BUF_SIZE); }
  secret_buf(const secret_buf &) = delete;
  secret_buf &operator=(const secret_buf &) = delete;
  char *get() { return p.get(); }
};

/* The driver's query keys; false with the reason in the last error. */
bool read_query(bd_ctx *ctx, curl_drv_handle *h, const char *query)
{
  secret_buf val, proxy_url;
  char proxy_name[kProxyNameMax + 1] = "";
  auto find = [&](const char *key) { return url_query_find(query, key, val.get(), STR_URL_BUF_SIZE) == 0; };

  if (find("proxy_url")) {
    const int64_t n = str_base64_decode(val.get(), proxy_url.get(), STR_URL_BUF_SIZE - 1);
    proxy_url.get()[n > 0 ? n : 0] = '\0';
  }
  if (find("proxy")) str_safecopy_trunc(proxy_name, sizeof proxy_name, val.get());
  if (conf_proxy_get(proxy_url.get(), proxy_name, &h->proxy, &ctx->errp) < 0) return false;

  bool ok = true;
  if (find("username")) ok = ok && set_text(&h->user, val.get());
  if (find("password")) ok = ok && set_text(&h->passwd, val.get());
  if (find("cookie") && is_set(val.get())) {
    ok = ok && set_text(&h->cookie, val.get());
    if (ok) {
      std::string line = std::string("Cookie: ") + h->cookie;
      curl_slist *more = curl_slist_append(h->headers, line.c_str());
      explicit_bzero(line.data(), line.size());
      ok = more != nullptr;
      if (ok) h->headers = more;
    }
  }
  if (find("ftpport")) ok = ok && set_text(&h->ftpport, val.get());
  if (find("debug")) h->debug = static_cast<uint32_t>(str_atoi(val.get()));
  if (!ok) BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
  return ok;
}

/* The Basic credentials the service sends (base64 of "user:password", to
 * the web server and to an HTTP proxy) are its secrets as much as their
 * parts: a server that echoes one back in a header must not put it into
 * the log. Held for the device like the name's own secrets; false with the
 * reason in the last error when the registry refuses to hold them. */
bool hold_basic_credentials(bd_ctx *ctx, const curl_drv_handle *h)
{
  const bool ok = (!is_http(h->proto) || url_hold_basic_credential(h->user, h->passwd, &ctx->secrets) == 0) &&
                  url_hold_basic_credential(h->proxy.user, h->proxy.pwd, &ctx->secrets) == 0;
  if (!ok)
    BD_ERR(ctx, VERR_TOO_MANY_OPENS,
           "too many secret values held: the open is refused rather than log its credentials unmasked");
  return ok;
}

/* The URL's own user and password (percent-encoded in the URL). */
bool read_userinfo(bd_ctx *ctx, curl_drv_handle *h, const char *url)
{
  secret_buf buf, dec;
  str_url_info info{};
  if (url_parser(&info, buf.get(), STR_URL_BUF_SIZE, url) != 0) return true;
  bool ok = true;
  if (is_set(info.user) && str_unescape_url_args(info.user, dec.get(), STR_URL_BUF_SIZE) == 0)
    ok = set_text(&h->user, dec.get());
  if (ok && is_set(info.passwd) && str_unescape_url_args(info.passwd, dec.get(), STR_URL_BUF_SIZE) == 0)
    ok = set_text(&h->passwd, dec.get());
  if (!ok) BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
  return ok;
}

/* The error code of a failed open by what the server or libcurl said: a
 * file the server does not have is not found (the client is told the name
 * names nothing), one it refuses to give is access denied. */
int open_error_code(CURLcode rc, long status)
{
  switch (rc) {
    case CURLE_REMOTE_FILE_NOT_FOUND:
      return VERR_FILE_NOT_FOUND;
    case CURLE_COULDNT_RESOLVE_HOST:
      return VERR_NET_HOST_NOT_FOUND;
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_LOGIN_DENIED:
      return VERR_ACCESS_DENIED;
    case CURLE_HTTP_RETURNED_ERROR:
      if (status == 404 || status == 410) return VERR_FILE_NOT_FOUND;
      if (status == 401 || status == 403 || status == 407) return VERR_ACCESS_DENIED;
      return VERR_GENERAL_FAILURE;
    default:
      return VERR_GENERAL_FAILURE;
  }
}

/* The file's length from the server: > 0, 0 when unknown or empty, -1 when
 * the probe transfer failed (reason in the last error). The probe has the
 * URL's own connect and read time-outs; its first body byte ends it, so a
 * large file is not downloaded to learn its length. */
int64_t curl_get_len(bd_ctx *ctx, curl_drv_handle *h, const char *url)
{
  easy_ptr c(curl_easy_init());
  if (!c) {
    BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  curl_set_opts(c.get(), h, url);
  h->rd = curl_pending_read{}; /* no buffer: the probe's body is not wanted */
  for (int i = 0; i < kLenTries; ++i) {
    const CURLcode rc = curl_easy_perform(c.get());
    const bool headers_in = rc == CURLE_OK || rc == CURLE_WRITE_ERROR || rc == CURLE_OPERATION_TIMEDOUT;
    if (headers_in && h->rd.coded) {
      /* The length of a coded form is not the file's length. */
      BD_ERR(ctx, VERR_GENERAL_FAILURE, "reply is content-coded");
      return -1;
    }
    curl_off_t len = -1;
    if (headers_in && curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      return len;
    if (!headers_in || rc == CURLE_OPERATION_TIMEDOUT) {
      const char *msg = curl_easy_strerror(rc);
      long status = 0;
      if (rc == CURLE_HTTP_RETURNED_ERROR) curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
      LOGD(BD_TAG, "error: %s status=%ld\n", msg, status);
      if (status != 0)
        BD_ERR(ctx, open_error_code(rc, status), "%s (HTTP %ld)", msg, status);
      else
        BD_ERR(ctx, open_error_code(rc, status), "%s", msg);
      return -1;
    }
  }
  return 0;
}

/* The URL a web server gets: its query without the keys this service reads
 * (the work copy is cut at the query, which starts at query). Without "alg"
 * no cipher reads "key": it is the server's own (an API key). An "alg" of no
 * value still makes "key" the cipher's: it never goes to the server. */
void keep_server_query(char *work, const char *query)
{
  char alg[STR_URL_BUF_SIZE];
  struct Kept {
    std::string text;
    bool key_is_servers;
  } kept{{}, url_query_find(query, "alg", alg, sizeof alg) != 0};
  auto visit = [](void *arg, const char *key, size_t klen, const char *val, size_t vlen) {
    auto *out = static_cast<Kept *>(arg);
    std::string_view k(key, klen);
    while (!k.empty() && isspace(static_cast<unsigned char>(k.front()))) k.remove_prefix(1);
    while (!k.empty() && isspace(static_cast<unsigned char>(k.back()))) k.remove_suffix(1);
    const bool servers_key = out->key_is_servers && k == "key";
    for (std::string_view own : kServiceKeys)
      if (!servers_key && k.size() == own.size() && strncasecmp(k.data(), own.data(), own.size()) == 0) return 0;
    out->text.append(out->text.empty() ? "?" : "&").append(key, val != nullptr ? klen + 1 + vlen : klen);
    return 0;
  };
  str_kv_scan(query, "&", '=', visit, &kept);
  /* Never longer than the query it comes from: it fits where that was. */
  memcpy(work + strlen(work), kept.text.c_str(), kept.text.size() + 1);
}

int bdrv_curl_probe(const char *url, uint32_t, const comm_plugin_ops *) { return curl_url_proto(url) >= 0 ? 0 : -1; }

void *bdrv_curl_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  if ((req->oflag & OS_FILE_ACCESS_MASK) != OS_FILE_RDONLY) {
    BD_ERR(ctx, VERR_WRITE_PROTECT, "Only read-only operations are supported");
    return nullptr;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) LOGE(BD_TAG, "curl_global_init failed\n");
  });

  handle_ptr h(static_cast<curl_drv_handle *>(os_malloc0(sizeof(curl_drv_handle))));
  if (!h) {
    BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  /* Held to 1..600 s, 0 meaning the default: a client's huge value would
   * keep this connection's thread on a stalled server. */
  h->headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  if (h->headers == nullptr) {
    BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->abort = static_cast<net_abort_ops *>(req->user);
  h->connect_timeout = bd_timeout_option(url, "connect_timeout", URL_CONNECT_TIMEOUT_DEF);
  h->read_timeout = bd_timeout_option(url, "read_timeout", URL_READ_TIMEOUT_DEF);

  secret_buf work;
  if (str_safecopy(work.get(), STR_URL_BUF_SIZE, url) != 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "URL too long");
    return nullptr;
  }
  const curl_scheme *scheme = curl_url_scheme(work.get());
  if (scheme == nullptr) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, nullptr);
    return nullptr;
  }
  h->proto = scheme->bit;
  h->secure = scheme->secure ? 1 : 0;
  if (!read_userinfo(ctx, h.get(), work.get())) return nullptr;

  if (char *q = strchr(work.get(), '?'); q != nullptr) {
    *q = '\0';
    if (!read_query(ctx, h.get(), q + 1)) return nullptr;
    /* Web servers get the query's own keys; the other schemes would take it for part of the path. */
    if (is_http(h->proto)) keep_server_query(work.get(), q + 1);
  }

  if (!hold_basic_credentials(ctx, h.get())) return nullptr;

  const int64_t len = curl_get_len(ctx, h.get(), work.get());
  if (len < 0) return nullptr;
  if (len == 0) {
    BD_ERR(ctx, VERR_GENERAL_FAILURE, "Unknown file size or zero-length file");
    return nullptr;
  }
  ctx->size = static_cast<uint64_t>(len);
  h->size = ctx->size;

  h->curl = curl_easy_init();
  if (h->curl == nullptr) {
    BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  curl_set_opts(h->curl, h.get(), work.get());
  LOGD(BD_TAG, "curl open proto=%u size=%lld\n", h->proto, static_cast<long long>(len));
  return h.release();
}

int bdrv_curl_close(void *h)
{
  free_handle(static_cast<curl_drv_handle *>(h));
  return 0;
}

int64_t url_read_file(bd_ctx *ctx, void *hv, int64_t offset, void *buf, uint64_t len)
{
  auto *h = static_cast<curl_drv_handle *>(hv);
  if (offset < 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  const uint64_t off = static_cast<uint64_t>(offset);
  const uint64_t n = off < ctx->size ? std::min<uint64_t>(ctx->size - off, len) : 0;
  if (n == 0) return 0;

  h->rd = curl_pending_read{};
  h->rd.buf = static_cast<uint8_t *>(buf);
  h->rd.cap = static_cast<size_t>(n);
  h->rd.offset = offset;
  char range[48];
  snprintf(range, sizeof range, "%lli-%lli", static_cast<long long>(off), static_cast<long long>(off + n - 1));
  curl_easy_setopt(h->curl, CURLOPT_RANGE, range);
  CURLcode rc = curl_easy_perform(h->curl);
  const curl_pending_read rd = h->rd;
  h->rd = curl_pending_read{}; /* the caller's buffer is not ours after the read */
  if (rc == CURLE_WRITE_ERROR && rd.complete) rc = CURLE_OK;
  /* Fewer bytes than asked (the file shrank, the reply was cut) is a failure. */
  if (rc == CURLE_OK && rd.got == n) return static_cast<int64_t>(rd.got);

  /* Stopped by the process or by the opener (a connection told to end): the
   * remote file did nothing wrong, and a set over it keeps it. */
  if (rc == CURLE_ABORTED_BY_CALLBACK && (stop_begun() || hook_fired(h))) {
    BD_ERR(ctx, VERR_STOPPED, "%s", verr2str(VERR_STOPPED));
    return -1;
  }
  const char *msg = rd.refused != nullptr ? rd.refused
                    : rc == CURLE_OK      ? "reply ended before the byte range"
                                          : curl_easy_strerror(rc);
  LOGE(BD_TAG, "error=%s\n", msg);
  /* The remote file could not give these bytes: an I/O error to the reader. */
  BD_ERR(ctx, VERR_DEV_IO_ERROR, "%s", msg);
  return -1;
}

int64_t bdrv_curl_write(bd_ctx *ctx, void *, int64_t, const void *, uint64_t)
{
  BD_ERR(ctx, VERR_NOT_SUPPORTED, nullptr);
  return -1;
}

int bdrv_curl_ioctl(bd_ctx *ctx, void *, uint32_t code, void *arg, uint32_t arglen)
{
  return bdrv_basic_ioctl(ctx, "curl", code, arg, arglen);
}

constexpr bdrv_ops kCurlDrv = {
    .type = BDRV_CURL,
    .plugin = nullptr,
    .name = "curl",
    .probe = bdrv_curl_probe,
    .open = bdrv_curl_open,
    .close = bdrv_curl_close,
    .read = url_read_file,
    .readz = nullptr,
    .write = bdrv_curl_write,
    .writez = nullptr,
    .size = bdrv_fixed_size,
    .ioctl = bdrv_curl_ioctl,
};

}  // namespace

extern "C" const bdrv_ops *bdrv_curl_drv(void) { return &kCurlDrv; }
