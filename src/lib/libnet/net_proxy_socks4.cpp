/* SOCKS4 tunnel (SOCKS4a for the address 255.255.255.255): an IPv4 connect
 * request carrying the user name, and the 8-byte grant. */
#include <arpa/inet.h>
#include <string.h>

#include <array>

#include "libnet/net_proxy_int.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/pal.h"
#include "libpal/string/str_conv.h"

namespace {

constexpr const char *kTag = NET_TCP_CLIENT_TAG;
constexpr uint8_t kGranted = 90;

/* Appends bytes while they fit; false once they do not. */
struct Packet {
  std::array<uint8_t, 8192> b;
  size_t n = 0;
  bool put(const void *p, size_t len)
  {
    if (len > b.size() - n) return false;
    memcpy(b.data() + n, p, len);
    n += len;
    return true;
  }
  bool put_cstr(const char *s) { return put(s, strlen(s) + 1); }
};

}  // namespace

int proxy_sock4_init(net_ctx *nc, const char *host, uint16_t port, const proxy_conf *proxy, errp_t *errp)
{
  LOGV(kTag, "==>\n");
  if (str_has_multi_colon(host)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    return -1;
  }
  /* Only an IPv4 answer can be sent: ask for one, so that a name that also
   * has an IPv6 address (such as localhost) still goes through. */
  os_ipaddr addr = {};
  os_ipaddr_family_set(&addr, OS_IPADDR_FAMILY_IPV4);
  if (!os_addrinfo_addr(host, &addr)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s error", host);
    return -1;
  }
  if (os_ipaddr_family(&addr) != OS_IPADDR_FAMILY_IPV4) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    return -1;
  }
  uint32_t ip = addr.ipv4.addr; /* network order */
  LOGV(kTag, "hostaddr=%x\n", ntohl(ip));
  const bool socks4a = ip == 0xffffffffu;
  if (socks4a) {
    LOGV(kTag, "use socks4a\n");
    ip = htonl(1); /* 0.0.0.1: the proxy resolves the name that follows */
  }

  Packet req;
  const uint8_t head[2] = {4, 1};
  const uint16_t nport = htons(port);
  bool fits = req.put(head, sizeof head) && req.put(&nport, 2) && req.put(&ip, 4) && req.put_cstr(proxy->user);
  if (socks4a) fits = fits && req.put_cstr(host);
  if (!fits) {
    ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "proxy request too long");
    return -1;
  }
  if (net_write(nc, req.b.data(), req.n) != static_cast<int>(req.n)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }

  uint8_t reply[8] = {};
  const int got = net_read(nc, reply, sizeof reply);
  if (got != static_cast<int>(sizeof reply) || reply[0] != 0 || reply[1] != kGranted) {
    LOGD(kTag, "ret=%d error\n", got);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
    return -1;
  }
  return 0;
}
