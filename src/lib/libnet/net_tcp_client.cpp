/* The TCP client: a non-blocking connect in 200 ms slices bounded by the
 * caller's limit and abort hook, handing proxied connections to the tunnels,
 * and the table that puts it behind net_open3. */
#include "libnet/net_tcp_client.h"

#include <errno.h>

#include <atomic>

#include "libnet/net_int.h"
#include "libnet/net_proxy.h"
#include "libnet/net_proxy_int.h"
#include "libpal/env/os_time.h"
#include "libpal/network/os_socket.h"
#include "libpal/pal.h"

namespace {

constexpr const char *kTag = NET_TCP_CLIENT_TAG;

/* The limit is a u32 of milliseconds; a value that reads as negative in 32
 * signed bits is "no limit", as for the transports' int32 time-outs. */
bool limit_reached(uint64_t start, uint32_t limit_ms)
{
  if (static_cast<int32_t>(limit_ms) < 0) return false;
  return os_tick_ms() - start >= limit_ms;
}

bool aborted(const sock_tcp_opts *opts)
{
  const net_abort_ops *a = opts->abort;
  if (a == nullptr) return false;
  if (std::atomic_ref<uint32_t>(const_cast<uint32_t &>(a->abort)).load(std::memory_order_acquire) != 0) return true;
  return a->callback != nullptr && a->callback(a->user, static_cast<int>(opts->connect_timeout_ms)) != 0;
}

void set_socket_options(uint64_t s, uint32_t buf_size)
{
  if (buf_size != 0) {
    void *v = reinterpret_cast<void *>(static_cast<intptr_t>(buf_size));
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, v))
      LOGW(kTag, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", static_cast<int>(buf_size));
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, v))
      LOGW(kTag, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", static_cast<int>(buf_size));
  }
  if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, reinterpret_cast<void *>(1)))
    LOGW(kTag, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
}

/* Closes the socket unless it was handed to the caller. */
struct SocketGuard {
  uint64_t s;
  ~SocketGuard()
  {
    if (s != 0) sock_tcp_close(s);
  }
  uint64_t release()
  {
    const uint64_t r = s;
    s = 0;
    return r;
  }
};

/* Waits for the connect in progress: 1 when writable (connect again to learn
 * the outcome), 0 with errp set on failure. The limit and the abort hook are
 * checked before every slice, so neither a long nor an endless limit hides
 * an abort for more than one slice. */
int wait_connect(uint64_t s, const os_ipaddr &addr, const sock_tcp_opts *opts, uint64_t start, errp_t *errp)
{
  for (;;) {
    if (limit_reached(start, opts->connect_timeout_ms)) {
      ERRP_SET(errp, VERR_TIMEOUT, "connection timeout");
      return 0;
    }
    if (aborted(opts)) {
      ERRP_SET(errp, VERR_CANCELLED, "connection aborted");
      return 0;
    }
    const int w = os_socket_wait(s, OS_SOCKET_WAIT_WRITE, SOCK_TCP_CONNECT_SLICE_MS);
    if (w < 0) {
      const int eno = errno;
      if (os_verr_get(eno) == VERR_NET_CONNECTION_REFUSED) {
        ERRP_SET(errp, VERR_NET_CONNECTION_REFUSED, "connection refused");
      } else {
        char text[OS_IPADDR_CSTR_MAXN];
        os_ipaddr_cstr(&addr, text, sizeof text);
        errno = eno;
        LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_socket_wait %s error: ", text);
        net_errp_set_sys(errp, eno);
      }
      return 0;
    }
    if (w & OS_SOCKET_WAIT_WRITE) return 1;
  }
}

}  // namespace

uint64_t sock_tcp_connect_direct(const char *host, uint16_t port, const sock_tcp_opts *opts, errp_t *errp)
{
  os_ipaddr addr = {};
  if (!os_addrinfo_addr(host, &addr)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed", host);
    return 0;
  }
  os_ipaddr_port_set(&addr, port);
  SocketGuard s{os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&addr))};
  if (s.s == 0) {
    const int eno = errno;
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_socket_init failed: ");
    net_errp_set_sys(errp, eno);
    return 0;
  }
  set_socket_options(s.s, opts->buf_size);

  const uint64_t start = os_tick_ms();
  for (;;) {
    const int r = os_socket_connect(s.s, &addr);
    if (r == 1) return s.release();
    if (r < 0) {
      const int eno = errno;
      char text[OS_IPADDR_CSTR_MAXN];
      os_ipaddr_cstr(&addr, text, sizeof text);
      errno = eno;
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_socket_connect %s error: ", text);
      net_errp_set_sys(errp, eno);
      return 0;
    }
    if (!wait_connect(s.s, addr, opts, start, errp)) return 0;
  }
}

extern "C" {

uint64_t sock_tcp_connect(const char *host, uint16_t port, sock_tcp_opts *opts, errp_t *errp)
{
  PL_CHK_ASSERT(host != NULL && opts != NULL, 0);
  if (opts->proxy.type != PROXY_TYPE_NONE) return proxy_tcp_connect(host, port, opts, errp);
  return sock_tcp_connect_direct(host, port, opts, errp);
}

void sock_tcp_close(uint64_t sock)
{
  if (sock == 0) return;
  os_socket_kill(sock, 2);
  os_socket_exit(sock);
}

}  // extern "C"
