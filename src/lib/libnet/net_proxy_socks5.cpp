/* SOCKS5 tunnel: method choice, user/password sub-negotiation, the connect
 * request by IPv4 address, IPv6 address or name, and the reply with its bound
 * address, which is read and dropped so the tunnel starts clean. */
#include <arpa/inet.h>
#include <string.h>

#include <array>

#include "liblog/log2.h"
#include "libnet/net_proxy_int.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/pal.h"
#include "libpal/string/str_conv.h"

namespace {

constexpr const char *kTag = NET_TCP_CLIENT_TAG;

/* The handshake's records carry its own name, whichever helper writes them. */
#define LOG_SOCKS5(level, ...) log2_printf(nullptr, (level), kTag, __FILE__, __LINE__, "proxy_sock5_init", __VA_ARGS__)

enum : uint8_t {
  kVersion = 5,
  kMethodNone = 0x00,
  kMethodUserPwd = 0x02,
  kMethodRefused = 0xff,
  kAtypIpv4 = 1,
  kAtypName = 3,
  kAtypIpv6 = 4,
};

/* Reply status texts, by status code. */
constexpr std::array<const char *, 9> kStatusText = {
    nullptr,
    "General SOCKS server failure!",
    "Connection not allowed by ruleset!",
    "Network unreachable!",
    "Host unreachable!",
    "Connection refused!",
    "TTL (packet time to live) expired!",
    "SOCKS Command not supported!",
    "Address type not supported!",
};

bool read_exact(net_ctx *nc, void *buf, size_t len) { return net_read(nc, buf, len) == static_cast<int>(len); }
bool write_all(net_ctx *nc, const void *data, size_t len) { return net_write(nc, data, len) == static_cast<int>(len); }

int choose_method(net_ctx *nc, bool with_user, errp_t *errp)
{
  const uint8_t greeting[4] = {kVersion, static_cast<uint8_t>(with_user ? 2 : 1), kMethodNone, kMethodUserPwd};
  if (!write_all(nc, greeting, with_user ? 4 : 3)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  uint8_t reply[2] = {};
  const int got = net_read(nc, reply, sizeof reply);
  uint8_t method = reply[1];
  /* Only an offered method may be chosen. */
  if (method != kMethodNone && !(with_user && method == kMethodUserPwd)) method = kMethodRefused;
  if (got != 2 || reply[0] != kVersion || method == kMethodRefused) {
    LOG_SOCKS5(LOG2_DBG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", got, reply[0], reply[1]);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy read return error");
    return -1;
  }
  return method;
}

int authenticate(net_ctx *nc, const proxy_conf *proxy, errp_t *errp)
{
  /* The length fields are one byte: a longer name or password is refused,
   * never cut into a different credential. */
  const size_t ulen = strlen(proxy->user);
  const size_t plen = strlen(proxy->pwd);
  if (ulen > 255 || plen > 255) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy user or pwd longer than 255 bytes");
    return -1;
  }
  std::array<uint8_t, 3 + 255 + 255> req;
  size_t n = 0;
  req[n++] = 1;
  req[n++] = static_cast<uint8_t>(ulen);
  memcpy(&req[n], proxy->user, ulen);
  n += ulen;
  req[n++] = static_cast<uint8_t>(plen);
  memcpy(&req[n], proxy->pwd, plen);
  n += plen;
  const bool sent = write_all(nc, req.data(), n);
  explicit_bzero(req.data(), req.size());
  if (!sent) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  uint8_t reply[2] = {};
  if (!read_exact(nc, reply, sizeof reply) || reply[1] != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy password or user name error");
    return -1;
  }
  return 0;
}

/* The connect request: address type 1 for a dotted IPv4 text, 4 for an IPv6
 * text, else 3 with the name. Its length, or 0 when the name is too long. */
size_t build_request(const char *host, uint16_t port, std::array<uint8_t, 4 + 1 + 255 + 2> &req)
{
  size_t n = 0;
  req[n++] = kVersion;
  req[n++] = 1; /* connect */
  req[n++] = 0;
  struct in_addr v4;
  os_ipv6 v6;
  if (inet_aton(host, &v4) != 0) {
    req[n++] = kAtypIpv4;
    memcpy(&req[n], &v4.s_addr, 4);
    n += 4;
  } else if (str_has_multi_colon(host) && os_ipv6_cstr_set(&v6, host)) {
    req[n++] = kAtypIpv6;
    memcpy(&req[n], v6.addr, 16);
    n += 16;
  } else {
    const size_t len = strlen(host);
    if (len > 255) return 0;
    req[n++] = kAtypName;
    req[n++] = static_cast<uint8_t>(len);
    memcpy(&req[n], host, len);
    n += len;
  }
  const uint16_t nport = htons(port);
  memcpy(&req[n], &nport, 2);
  return n + 2;
}

/* Reads and drops the bound address that follows the reply head. */
bool skip_bound_address(net_ctx *nc, uint8_t atyp)
{
  std::array<uint8_t, 255 + 2> rest;
  size_t len;
  switch (atyp) {
    case kAtypIpv4:
      len = 4 + 2;
      break;
    case kAtypIpv6:
      len = 16 + 2;
      break;
    case kAtypName: {
      uint8_t name_len;
      if (!read_exact(nc, &name_len, 1)) return false;
      len = size_t(name_len) + 2;
      break;
    }
    default:
      return false;
  }
  return read_exact(nc, rest.data(), len);
}

}  // namespace

int proxy_sock5_init(net_ctx *nc, const char *host, uint16_t port, const proxy_conf *proxy, errp_t *errp)
{
  LOGV(kTag, "=>\n");
  std::array<uint8_t, 4 + 1 + 255 + 2> req;
  const size_t req_len = build_request(host, port, req);
  if (req_len == 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "host name [%s] longer than 255 bytes", host);
    return -1;
  }

  const int method = choose_method(nc, proxy->user[0] != '\0', errp);
  if (method < 0) return -1;
  if (method == kMethodUserPwd && authenticate(nc, proxy, errp) != 0) return -1;

  if (!write_all(nc, req.data(), req_len)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  uint8_t head[4] = {};
  if (!read_exact(nc, head, sizeof head)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
    return -1;
  }
  if (head[0] != kVersion || head[1] != 0) {
    if (head[1] != 0 && head[1] < kStatusText.size())
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", kStatusText[head[1]]);
    else
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy unkown error: %d", head[1]);
    return -1;
  }
  if (!skip_bound_address(nc, head[3])) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
    return -1;
  }
  return 0;
}
