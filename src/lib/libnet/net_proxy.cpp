/* Proxy tunnels: connect to the proxy, then run the handshake of its kind over
 * a temporary net_ctx on that socket. The caller's options are only read, so
 * one options record may serve several connects at once. */
#include <string.h>

#include "libnet/net_proxy.h"
#include "libnet/net_proxy_int.h"
#include "libnet/net_tcp_client.h"
#include "libpal/pal.h"

namespace {

constexpr const char *kTag = NET_TCP_CLIENT_TAG;

using handshake_fn = int (*)(net_ctx *, const char *, uint16_t, const proxy_conf *, errp_t *);

handshake_fn handshake_of(uint32_t type)
{
  switch (type) {
    case PROXY_TYPE_HTTP:
      return proxy_http_init;
    case PROXY_TYPE_SOCKS4:
      return proxy_sock4_init;
    case PROXY_TYPE_SOCKS5:
      return proxy_sock5_init;
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" uint64_t proxy_tcp_connect(const char *host, uint16_t port, sock_tcp_opts *opts, errp_t *errp)
{
  PL_CHK_ASSERT(host != NULL && opts != NULL, 0);
  LOGV(kTag, "==>");
  const proxy_conf &proxy = opts->proxy;
  const handshake_fn handshake = handshake_of(proxy.type);
  if (handshake == nullptr) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported proxy type=%d", static_cast<int>(proxy.type));
    return 0;
  }
  if (proxy.port == 0 || proxy.port > 65535) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port [%u] invalid", proxy.port);
    return 0;
  }
  const uint64_t s = sock_tcp_connect_direct(proxy.ip, static_cast<uint16_t>(proxy.port), opts, errp);
  if (s == 0) {
    LOGD(kTag, "connect proxy server %s:%d failed\n", proxy.ip, static_cast<int>(proxy.port));
    return 0;
  }
  LOGD(kTag, "connect proxy ip=%s port=%d ok!\n", proxy.ip, static_cast<int>(proxy.port));

  /* The handshake's reads and writes get the connect limit, and watch the
   * caller's abort hook so that a silent proxy cannot hold an endless limit. */
  net_ctx nc;
  memset(&nc, 0, sizeof nc);
  nc.type = NET_TCP_TYPE;
  nc.handle = s;
  nc.timeout_ms = static_cast<int32_t>(opts->connect_timeout_ms);
  nc.abort = opts->abort;
  if (handshake(&nc, host, port, &proxy, errp) != 0) {
    sock_tcp_close(s);
    return 0;
  }
  return s;
}
