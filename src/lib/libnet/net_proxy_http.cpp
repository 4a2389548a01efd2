/* HTTP CONNECT tunnel: the request (with Basic credentials when a user is
 * set), the status code, and the reply headers up to the empty line, read one
 * byte at a time so that no tunnel byte is taken from the stream. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <array>

#include "libnet/net_proxy_int.h"
#include "libpal/pal.h"
#include "libpal/string/str_conv.h"

namespace {

constexpr const char *kTag = NET_TCP_CLIENT_TAG;
constexpr size_t kRequestSize = 4096;
constexpr int kStatusLen = 12; /* "HTTP/1.1 200" */

/* Zeroes a credential buffer however the function is left. */
template <size_t N>
struct Secret {
  std::array<char, N> b{};
  ~Secret() { explicit_bzero(b.data(), b.size()); }
};

/* Consumes the reply headers up to a CR LF followed by a second LF with only
 * CR bytes between (CR LF CR LF, or the lenient CR LF LF). false when the
 * stream ends first. */
bool skip_headers(net_ctx *nc)
{
  enum { kSearch, kAfterCr, kAfterCrLf } state = kSearch;
  for (;;) {
    uint8_t c;
    if (net_read(nc, &c, 1) != 1) return false;
    switch (state) {
      case kSearch:
        if (c == '\r') state = kAfterCr;
        break;
      case kAfterCr:
        state = c == '\n' ? kAfterCrLf : c == '\r' ? kAfterCr : kSearch;
        break;
      case kAfterCrLf:
        if (c == '\n') return true;
        if (c != '\r') state = kSearch;
        break;
    }
  }
}

}  // namespace

int proxy_http_init(net_ctx *nc, const char *host, uint16_t port, const proxy_conf *proxy, errp_t *errp)
{
  LOGV(kTag, "==>");
  std::array<char, kRequestSize> head;
  const char *fmt = str_has_multi_colon(host) ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                              : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
  int n = snprintf(head.data(), head.size(), fmt, host, port, host, port);
  if (n < 0 || static_cast<size_t>(n) >= head.size()) {
    ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "proxy request too long");
    return -1;
  }

  /* The request that goes out holds the credentials; the one that is logged
   * shows only that they were sent. */
  Secret<kRequestSize> request;
  std::array<char, kRequestSize> shown;
  /* The logged copy is never longer than the request, which is checked below. */
  int shown_n = 0;
  if (proxy->user[0] != '\0') {
    Secret<sizeof proxy->user + sizeof proxy->pwd + 2> creds;
    Secret<kRequestSize> b64;
    snprintf(creds.b.data(), creds.b.size(), "%s:%s", proxy->user, proxy->pwd);
    if (str_base64_cstr(creds.b.data(), b64.b.data(), b64.b.size()) < 0) {
      ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "proxy request too long");
      return -1;
    }
    n = snprintf(request.b.data(), request.b.size(), "%sProxy-Authorization: Basic %s\r\n\r\n", head.data(),
                 b64.b.data());
    shown_n = snprintf(shown.data(), shown.size(), "%sProxy-Authorization: Basic ***\r\n\r\n", head.data());
  } else {
    n = snprintf(request.b.data(), request.b.size(), "%s\r\n", head.data());
    shown_n = snprintf(shown.data(), shown.size(), "%s\r\n", head.data());
  }
  if (n < 0 || static_cast<size_t>(n) >= request.b.size() || shown_n < 0) {
    ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "proxy request too long");
    return -1;
  }
  LOGV(kTag, "[%s]", shown.data());
  if (net_write(nc, request.b.data(), static_cast<size_t>(n)) != n) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }

  char status[kStatusLen + 1] = {};
  const int got = net_read(nc, status, kStatusLen);
  if (got != kStatusLen) {
    LOGD(kTag, "net_read ret=%d !=12 error\n", got);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy recv len error");
    return -1;
  }
  if (status[9] != '2') {
    LOGD(kTag, "net_read [%s] buf[9]=%c !=2 error\n", status, status[9]);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, status[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
    return -1;
  }
  LOGV(kTag, "read last...\n");
  if (!skip_headers(nc)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
    return -1;
  }
  LOGD(kTag, "proxy init ok!!\n");
  return 0;
}
