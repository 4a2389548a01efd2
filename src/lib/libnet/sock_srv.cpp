/* Listening servers: one socket per address (sock_bind), a server of up to
 * 32 of them registered with the listen thread (sock_server_bind), and its
 * orderly removal (sock_server_free). */
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <string_view>

#include "libnet/sock_srv.h"
#include "libnet/net_int.h"
#include "libnet/sock_srv_int.h"
#include "libpal/network/os_socket.h"
#include "libpal/pal.h"

namespace {

constexpr const char *kTag = "net";
constexpr size_t kFieldMax = 511;

/* A system error of one address, named with the address and port. */
void set_sys(sock_srv_conf *conf, int eno, const char *addr, int port)
{
  if (conf->errp == nullptr) return;
  char text[256];
  os_errno_str(eno, text, sizeof text);
  const bool v6 = strchr(addr, ':') != nullptr;
  ERRP_SET(conf->errp, os_verr_get(eno), "%s%s%s:%d: %s", v6 ? "[" : "", addr, v6 ? "]" : "", port, text);
}

void sock_close(uint64_t s)
{
  os_socket_kill(s, 2);
  os_socket_exit(s);
}

const char *family_scheme(int family)
{
  switch (family) {
    case OS_IPADDR_FAMILY_IPV4:
      return "tcp";
    case OS_IPADDR_FAMILY_IPV6:
      return "tcp6";
    default:
      return "unkown";
  }
}

/* Binds one address and registers it; false when it could not be bound
 * (conf->errp names the address, the port and the reason). A port of 0
 * becomes the port the system picked, for the next addresses.
 * scheme: the word logged, or null for the one of the address family. */
bool bind_field(sock_srv *srv, poller_event *pe, uint64_t flags, const char *addr, int *port, sock_srv_conf *conf,
                const char *scheme)
{
  if (srv->count >= SOCK_SRV_MAX_SOCKS) return false;
  int family = 0;
  const uint64_t s = sock_bind(addr, *port, SOCK_SRV_PROTO_TCP, &family, conf);
  if (s == 0) return false;
  if (!sock_poller_insert(pe->poller, s, flags, srv)) LOGC(kTag, "os_poller_insert_sock failed\n");
  srv->socks[srv->count++] = s;
  if (*port == 0) *port = static_cast<int>(conf->port);
  if (conf->log_bind) {
    LOGD(kTag, "name=[%s] bind=%s://%s:%d", conf->name, scheme != nullptr ? scheme : family_scheme(family), addr,
         static_cast<int>(conf->port));
  }
  return true;
}

/* A host without IPv6 cannot bind "::": the wildcard pair then serves IPv4
 * alone. Any other failure is a real one. */
bool ipv6_absent(const errp_t *why)
{
  return why != nullptr && (why->code == os_verr_get(EAFNOSUPPORT) || why->code == os_verr_get(EADDRNOTAVAIL));
}

}  // namespace

extern "C" {

uint64_t sock_bind(const char *addr, int port, int proto, int *family, sock_srv_conf *conf)
{
  PL_CHK_ASSERT(addr != NULL && conf != NULL, 0);
  /* A bad port is the caller's mistake, refused rather than fatal. */
  if (port < 0 || port > 65534) {
    LOGE(kTag, "addr [%s]:%d error: port out of range\n", addr, port);
    ERRP_SET(conf->errp, VERR_INVALID_PARAMETER, "port %d out of range", port);
    return 0;
  }
  if (proto != SOCK_SRV_PROTO_TCP) {
    ERRP_SET(conf->errp, VERR_NOT_SUPPORTED, "protocol %d not supported", proto);
    return 0;
  }
  os_ipaddr a = {};
  if (!os_ipaddr_ip_cstr_set(&a, addr, 0)) {
    LOGE(kTag, "addr [%s]:%d error\n", addr, port);
    ERRP_SET(conf->errp, VERR_INVALID_PARAMETER, "addr [%s]:%d error", addr, port);
    return 0;
  }
  os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
  const int fam = os_ipaddr_family(&a);
  const uint64_t s = os_socket_init(OS_SOCKET_TCP, fam);
  if (s == 0) {
    const int eno = errno;
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "socket_init [%s]:%d error: ", addr, port);
    set_sys(conf, eno, addr, port);
    return 0;
  }
  const int fd = static_cast<int>(s - 1);
  if (conf->reuse) {
    const int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, reinterpret_cast<void *>(1)))
    LOGW(kTag, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
  if (conf->recv_buf != 0 && !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE,
                                             reinterpret_cast<void *>(static_cast<intptr_t>(conf->recv_buf))))
    LOGW(kTag, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", static_cast<int>(conf->recv_buf));
  if (conf->send_buf != 0 && !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE,
                                             reinterpret_cast<void *>(static_cast<intptr_t>(conf->send_buf))))
    LOGW(kTag, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", static_cast<int>(conf->send_buf));
  if (!os_socket_bind(s, &a)) {
    const int eno = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "socket_bind %s:%d error: ", addr, port);
    set_sys(conf, eno, addr, port);
    sock_close(s);
    return 0;
  }
  if (!os_socket_listen(s, conf->backlog != 0 ? static_cast<int>(conf->backlog) : SOCK_SRV_BACKLOG_DEF)) {
    const int eno = errno;
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "socket_listen %s:%d error: ", addr, port);
    set_sys(conf, eno, addr, port);
    sock_close(s);
    return 0;
  }
  conf->port = static_cast<uint32_t>(port);
  if (port == 0) {
    os_ipaddr local = {};
    if (os_socket_local(s, &local)) conf->port = os_ipaddr_port(&local);
  }
  if (family != nullptr) *family = fam;
  return s;
}

sock_srv *sock_server_bind(const char *addrs, int port, int proto, sock_srv_conf *conf)
{
  PL_CHK_ASSERT(conf != NULL, nullptr);
  PL_CHK_ASSERT(proto == SOCK_SRV_PROTO_TCP, nullptr);
  sock_poller_start();
  poller_event *pe = sock_poller_get();
  if (pe == nullptr) return nullptr;

  auto *srv = static_cast<sock_srv *>(os_malloc0(sizeof(sock_srv)));
  if (srv == nullptr) return nullptr;
  srv->type = SOCKET_TYPE_SERVER;
  srv->name = conf->name;
  srv->accept_proc = conf->accept_proc;
  srv->work_proc = conf->work_proc;
  srv->user = conf->user;
  uint64_t flags = OS_POLLER_EVENT_READ;
  if (os_poller_support(pe->poller, 0x10)) flags |= 0x10;
  if (port == 1) port = 0;

  /* Every address is bound or none is: a server up on half of its
   * addresses refuses the other half's clients with nothing said. */
  bool ok = true;
  if (addrs != nullptr && addrs[0] != '\0') {
    std::string_view rest(addrs);
    int fields = 0;
    while (ok && fields < SOCK_SRV_MAX_SOCKS) {
      const size_t cut = rest.find_first_of(";,");
      const std::string_view field = rest.substr(0, cut);
      if (!field.empty()) {
        ++fields;
        if (field.size() <= kFieldMax) {
          char text[kFieldMax + 1];
          memcpy(text, field.data(), field.size());
          text[field.size()] = '\0';
          ok = bind_field(srv, pe, flags, text, &port, conf, nullptr);
        } else {
          LOGE(kTag, "addr field of %zu bytes too long\n", field.size());
          ERRP_SET(conf->errp, VERR_INVALID_PARAMETER, "addr field too long");
          ok = false;
        }
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  } else {
    /* Both logged with the scheme word "tcp". */
    ok = bind_field(srv, pe, flags, "0.0.0.0", &port, conf, "tcp");
    errp_t why = {};
    errp_t *caller = conf->errp;
    conf->errp = &why;
    if (ok && !bind_field(srv, pe, flags, "::", &port, conf, "tcp")) {
      if (ipv6_absent(&why)) {
        LOGW(kTag, "name=[%s] [::]:%d not bound (%s): IPv4 only\n", conf->name != nullptr ? conf->name : "", port,
             why.msg);
      } else {
        ok = false;
        if (caller != nullptr) *caller = why;
      }
    }
    conf->errp = caller;
  }
  os_poller_spak(pe->poller);

  if (!ok || srv->count == 0) {
    if (ok) ERRP_SET(conf->errp, VERR_INVALID_PARAMETER, "no address to bind");
    sock_server_free(srv);
    return nullptr;
  }
  return srv;
}

sock_srv *sock_server_bind_tcp(const char *addrs, int port, sock_srv_conf *conf)
{
  return sock_server_bind(addrs, port, SOCK_SRV_PROTO_TCP, conf);
}

void sock_server_free(sock_srv *srv)
{
  if (srv == nullptr) return;
  if (poller_event *pe = sock_poller_get(); pe != nullptr) {
    for (uint64_t i = 0; i < srv->count; ++i) {
      const os_poller_object_t obj = {OS_POLLER_OBJECT_SOCK, srv->socks[i]};
      os_poller_remove(pe->poller, &obj);
    }
    /* The listen thread may be inside a cycle that already picked this
     * server for delivery: let that cycle end before the handle goes. */
    sock_events_fence();
  }
  for (uint64_t i = 0; i < srv->count; ++i) sock_close(srv->socks[i]);
  os_free(srv);
}

char *sock_ipaddr_host_cstr(const os_ipaddr *peer, char *out, size_t size)
{
  return os_ipaddr_host_cstr(peer, out, size);
}

}  // extern "C"
