/* Socket calls over handles (descriptor + 1): creation, connect, bind, listen,
 * accept, shutdown, close, non-blocking send and receive, options, and the
 * single-socket readiness wait on poll() so that any descriptor number works. */
#include "libpal/network/os_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "libpal/network/os_socket_int.h"
#include "libpal/pal.h"

namespace {

// Wraps the system's socket calls behind handles, with 0 standing for no socket. Sockets made by
// os_socket_init, os_socket_pair and os_socket_accept start non-blocking, so a caller that gets 0
// from a send, a receive or a pending connect can use os_socket_wait before going on. Connect,
// send, receive and wait report failure as -1 because 0 already has a meaning there; the other
// calls on a handle report it as 0. Addresses pass through os_sockaddr_load on the way in and
// os_sockaddr_save_len on the way out.
constexpr const char *kTag = "pal";

int sys_family(int family)
{
  switch (family) {
    case OS_SOCKET_FAMILY_IPV4:
      return AF_INET;
    case OS_SOCKET_FAMILY_IPV6:
      return AF_INET6;
    case OS_SOCKET_FAMILY_UNIX:
      return AF_UNIX;
    default:
      return -1;
  }
}

/* The size handed to the system as an int, as the callers' counts are. */
int io_size(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// The pointer itself carries the number and is not followed: a value of (void *)65536 sets 65536,
// and null sets 0, which turns a switch off.
int set_int_opt(int fd, int level, int name, void *value)
{
  const int v = static_cast<int>(reinterpret_cast<intptr_t>(value));
  return setsockopt(fd, level, name, &v, sizeof v) == 0 ? 1 : 0;
}

int get_int_opt(int fd, int level, int name, int *out)
{
  socklen_t len = sizeof *out;
  *out = 0;
  return getsockopt(fd, level, name, out, &len) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

/* The system type of a type code, or -1. */
int os_socket_type(uint32_t type)
{
  // A type code holds the protocol in its low byte and the socket type above it, so each lookup
  // masks away the other's part.
  switch (type & ~0xffu) {
    case OS_SOCKET_TYPE_STREAM:
      return SOCK_STREAM;
    case OS_SOCKET_TYPE_DGRAM:
      return SOCK_DGRAM;
    case OS_SOCKET_TYPE_RAW:
      return SOCK_RAW;
    default:
      return -1;
  }
}

/* The protocol of a type code for a family, or -1. */
int os_socket_proto(uint32_t type, int family)
{
  // Unix sockets have no protocol to choose, so whatever the low byte holds is accepted as 0.
  if (family == OS_SOCKET_FAMILY_UNIX) return 0;
  switch (type & 0xffu) {
    case OS_SOCKET_PROTO_TCP:
      return IPPROTO_TCP;
    case OS_SOCKET_PROTO_UDP:
      return IPPROTO_UDP;
    case OS_SOCKET_PROTO_ICMP:
      if (family == OS_SOCKET_FAMILY_IPV4) return IPPROTO_ICMP;
      if (family == OS_SOCKET_FAMILY_IPV6) return IPPROTO_ICMPV6;
      PL_ASSERT(0);
      return -1;
    default:
      return -1;
  }
}

int os_socket_init_env(void)
{
  // This holds for the whole process and also covers writes that bypass os_socket_send, which
  // would otherwise end the process when the peer has closed.
  signal(SIGPIPE, SIG_IGN);
  return 1;
}

uint64_t os_socket_init(uint32_t type, int family)
{
  const int t = os_socket_type(type);
  const int p = os_socket_proto(type, family);
  // An unknown family with a TCP or UDP code passes this check; sys_family then gives -1, socket()
  // fails and the result is still 0.
  PL_CHK_ASSERT(t >= 0 && p >= 0, 0);
  const int fd = socket(sys_family(family), t | SOCK_NONBLOCK, p);
  return fd < 0 ? 0 : os_handle_of_fd(fd);
}

// The pair is of the unix family with protocol 0, so the low byte of the type is ignored. The
// handles are written on success only, and the caller closes both.
int os_socket_pair(uint32_t type, uint64_t handles[2])
{
  PL_CHK_ASSERT(handles, 0);
  const int t = os_socket_type(type);
  PL_CHK_ASSERT(t >= 0, 0);
  int fds[2];
  if (socketpair(AF_UNIX, t | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  handles[0] = os_handle_of_fd(fds[0]);
  handles[1] = os_handle_of_fd(fds[1]);
  return 1;
}

// Returns 1 when connected, 0 when the attempt is still pending and -1 on failure. After
// EINPROGRESS, wait for writability with os_socket_wait, which also delivers the error of a failed
// attempt.
int os_socket_connect(uint64_t sock, const os_ipaddr *addr)
{
  PL_CHK_ASSERT(sock, -1);
  PL_CHK_ASSERT(addr, -1);
  PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
  struct sockaddr_storage ss;
  const int len = os_sockaddr_load(&ss, addr);
  if (len <= 0) return -1;
  if (connect(os_handle_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), static_cast<socklen_t>(len)) == 0) return 1;
  switch (errno) {
    // Calling again once the connection is complete counts as success.
    case EISCONN:
      return 1;
    // An interrupted connect goes on in the background, so it is pending rather than failed.
    case EINTR:
    case EINPROGRESS:
    case EAGAIN:
      return 0;
    default:
      return -1;
  }
}

int os_socket_bind(uint64_t sock, const os_ipaddr *addr)
{
  PL_CHK_ASSERT(sock, 0);
  PL_CHK_ASSERT(addr, 0);
  const int fd = os_handle_fd(sock);
  if (os_ipaddr_family(addr) == OS_IPADDR_FAMILY_IPV6) {
    /* Binding "::" must not take the IPv4 port too: IPv4 has its own socket. */
    const int one = 1;
    // The option has to be set before bind(), since the system refuses it on a bound socket. A
    // failure is logged and the bind still goes ahead.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "set only ipv6 error: ");
  }
  struct sockaddr_storage ss;
  const int len = os_sockaddr_load(&ss, addr);
  if (len <= 0) return 0;
  return bind(fd, reinterpret_cast<struct sockaddr *>(&ss), static_cast<socklen_t>(len)) == 0 ? 1 : 0;
}

int os_socket_listen(uint64_t sock, int backlog)
{
  PL_CHK_ASSERT(sock, 0);
  return listen(os_handle_fd(sock), backlog) == 0 ? 1 : 0;
}

// A result of 0 covers both an empty queue and a failure; errno tells them apart. The new handle
// belongs to the caller.
uint64_t os_socket_accept(uint64_t sock, os_ipaddr *peer)
{
  PL_CHK_ASSERT(sock, 0);
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  // Goes in as the room available and comes back as the record's real length, which
  // os_sockaddr_save_len needs to recognise an unnamed unix peer.
  socklen_t len = sizeof ss;
  /* Accepted sockets do not inherit O_NONBLOCK here. */
  const int fd = accept4(os_handle_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), &len, SOCK_NONBLOCK);
  if (fd < 0) return 0;
  // Small writes go out without waiting to be merged. On a unix socket the option does not apply,
  // and that failure is ignored.
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (peer != nullptr) os_sockaddr_save_len(peer, reinterpret_cast<struct sockaddr *>(&ss), len);
  return os_handle_of_fd(fd);
}

// After a bind to port 0 this yields the port the system picked. With a null address it just
// checks that the query works.
int os_socket_local(uint64_t sock, os_ipaddr *addr)
{
  PL_CHK_ASSERT(sock, 0);
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len = sizeof ss;
  if (getsockname(os_handle_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return 0;
  if (addr != nullptr) return os_sockaddr_save_len(addr, reinterpret_cast<struct sockaddr *>(&ss), len) > 0 ? 1 : 0;
  return 1;
}

// Shuts down reading for 0, writing for 1 and both for other values. The descriptor stays open, so
// os_socket_exit is still needed.
int os_socket_kill(uint64_t sock, int how)
{
  PL_CHK_ASSERT(sock, 0);
  const int sys_how = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  if (shutdown(os_handle_fd(sock), sys_how) == 0) return 1;
  const int eno = errno;
  LOG2(LOG2_VERB | LOG2_F_ERRNO, kTag, "kill: %p failed, eno: %d error: ", reinterpret_cast<void *>(sock), eno);
  return 0;
}

// The handle is dead afterwards, and the system may give its number to the next socket. Remove it
// from a poller first, because registrations are kept by number.
int os_socket_exit(uint64_t sock)
{
  PL_CHK_ASSERT(sock, 0);
  if (close(os_handle_fd(sock)) == 0) return 1;
  const int eno = errno;
  LOGE(kTag, "close: %p failed, errno: %d\n", reinterpret_cast<void *>(sock), eno);
  return 0;
}

int os_socket_recv(uint64_t sock, void *buf, size_t size)
{
  PL_CHK_ASSERT(sock && buf, -1);
  if (size == 0) return 0;
  // The cap keeps the count within the int result: a request for 3221225472 bytes is passed on as
  // 2147483647.
  const ssize_t n = recv(os_handle_fd(sock), buf, static_cast<size_t>(io_size(size)), 0);
  // 0 also comes back when a stream's peer has closed, the same result as for a call that would
  // block.
  if (n >= 0) return static_cast<int>(n);
  return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
}

int os_socket_send(uint64_t sock, const void *data, size_t size)
{
  PL_CHK_ASSERT(sock && data, -1);
  if (size == 0) return 0;
  /* MSG_NOSIGNAL: a closed peer is an error result, never a signal. */
  const ssize_t n = send(os_handle_fd(sock), data, static_cast<size_t>(io_size(size)), MSG_NOSIGNAL);
  // The count may be less than size; the caller sends the rest from that offset.
  if (n >= 0) return static_cast<int>(n);
  return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
}

// The meaning of value depends on the code: setters take a number or switch in the pointer itself,
// getters a place to write to, and the membership code a group address as text.
int os_socket_ctrl(uint64_t sock, uint64_t code, void *value)
{
  PL_CHK_ASSERT(sock, 0);
  const int fd = os_handle_fd(sock);
  int v = 0;
  switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK: {
      const int fl = fcntl(fd, F_GETFL);
      if (fl < 0) return 0;
      // The other status flags are read first and written back unchanged. A non-null value makes
      // the socket blocking.
      const int nfl = value != nullptr ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
      return fcntl(fd, F_SETFL, nfl) == 0 ? 1 : 0;
    }
    case OS_SOCKET_CTRL_GET_BLOCK: {
      auto *pis_block = static_cast<uint8_t *>(value);
      PL_CHK_ASSERT(pis_block, 0);
      const int fl = fcntl(fd, F_GETFL);
      if (fl < 0) return 0;
      *pis_block = (fl & O_NONBLOCK) ? 0 : 1;
      return 1;
    }
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
      return set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, value);
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
      // Sizes are written as 64 bits, so the caller's variable must be that wide; a failed query
      // stores 0. Linux doubles a requested size, so 65536, if within its limits, reads back as
      // 131072.
      auto *pbuff_size = static_cast<int64_t *>(value);
      PL_CHK_ASSERT(pbuff_size, 0);
      const int r = get_int_opt(fd, SOL_SOCKET, code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF, &v);
      *pbuff_size = r ? v : 0;
      return r;
    }
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
      return set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, value);
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
      return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, value);
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
      auto *penable = static_cast<uint8_t *>(value);
      PL_CHK_ASSERT(penable, 0);
      const int r = get_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, &v);
      *penable = (r && v) ? 1 : 0;
      return r;
    }
    // The interval is in seconds and, like the probe count below, matters once keep-alive is
    // switched on.
    case OS_SOCKET_CTRL_SET_TCP_KEEPINTVL:
      return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, value);
    case OS_SOCKET_CTRL_SET_KEEPALIVE:
      return set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, value);
    case OS_SOCKET_CTRL_SET_NOSIGPIPE:
      /* No such option here; every send passes MSG_NOSIGNAL instead. */
      return 1;
    case OS_SOCKET_CTRL_SET_TCP_KEEPCNT:
      return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, value);
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
      const char *group = static_cast<const char *>(value);
      os_ipv4 v4;
      if (group == nullptr || !os_ipv4_cstr_set(&v4, group)) return 0;
      struct ip_mreq mreq = {};
      mreq.imr_multiaddr.s_addr = v4.addr;
      // Leaves the choice of interface to the system.
      mreq.imr_interface.s_addr = htonl(INADDR_ANY);
      return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 ? 1 : 0;
    }
    default:
      LOGE(kTag, "unknown socket ctrl: %lu\n", static_cast<unsigned long>(code));
      return 0;
  }
}

// Returns the ready bits, 0 on time-out, or -1 with the socket's own error in errno when it has
// one pending.
int os_socket_wait(uint64_t sock, int events, int ms)
{
  PL_CHK_ASSERT(sock, -1);
  const int fd = os_handle_fd(sock);
  PL_CHK_ASSERT(fd >= 0, -1);
  struct pollfd pfd = {};
  pfd.fd = fd;
  if (events & OS_SOCKET_WAIT_READ) pfd.events |= POLLIN;
  if (events & OS_SOCKET_WAIT_WRITE) pfd.events |= POLLOUT;
  const int r = poll(&pfd, 1, ms < 0 ? -1 : ms);
  // A signal ends the wait early and looks like a time-out, so a 0 does not prove that ms has
  // passed.
  if (r < 0 && errno == EINTR) return 0;
  PL_CHK_ASSERT(r >= 0, -1);

  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the value must be handed on from here; a second query
  // would find 0.
  const int q = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (r == 0) {
    /* A refused connect may be pending although nothing was reported yet. */
    if (q == 0 && err == ECONNREFUSED) {
      errno = ECONNREFUSED;
      return -1;
    }
    return 0;
  }
  if (q != 0) return -1; /* a closed descriptor (EBADF) ends here too */
  // A connect that failed in the background shows up as ready, so the error is checked before any
  // bits are reported.
  if (err != 0) {
    errno = err;
    return -1;
  }
  /* What select() counts as readable or writable, hang-up and error included. */
  int bits = 0;
  if ((events & OS_SOCKET_WAIT_READ) && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) bits |= OS_SOCKET_WAIT_READ;
  // Hang-up counts for reading but not here: when both are asked for and poll() reports POLLIN
  // with POLLHUP, the result is the read bit alone.
  if ((events & OS_SOCKET_WAIT_WRITE) && (pfd.revents & (POLLOUT | POLLERR))) bits |= OS_SOCKET_WAIT_WRITE;
  return bits;
}

}  // extern "C"
