/* Connected UDP sockets for the log sinks: one lookup, one connect, then
 * plain sends to the peer chosen at open. */
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libpal/network/os_socket.h"
#include "libpal/network/os_socket_int.h"
#include "libpal/pal.h"

namespace {
// Resolves a host and port, connects a datagram socket to the first address found and hands it out
// as a descriptor-plus-one handle, which os_udp_send borrows and os_udp_close ends.
constexpr const char *kTag = "pal";
}

extern "C" {

uint64_t os_udp_open(const char *host, uint16_t port)
{
  PL_CHK_ASSERT(host, 0);
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *res = nullptr;
  const int r = getaddrinfo(host, service, &hints, &res);
  if (r != 0 || res == nullptr) {
    LOG2(LOG2_VERB, kTag, "failed to resolve name %s port %s error: %s\n", host, service,
         r == EAI_SYSTEM ? os_last_error_str() : gai_strerror(r));
    return 0;
  }
  // Non-blocking from the start, so a full send buffer makes os_udp_send return -1 at once instead
  // of stalling the caller.
  const int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return 0;
  }
  const int c = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  // Connecting a datagram socket just fixes the peer; success does not show that anything listens
  // there.
  if (c != 0) {
    close(fd);
    return 0;
  }
  return os_handle_of_fd(fd);
}

int os_udp_send(uint64_t handle, const void *data, size_t length)
{
  PL_CHK_ASSERT(handle && data, -1);
  const ssize_t n = send(os_handle_fd(handle), data, length, MSG_NOSIGNAL);
  // EAGAIN and EINTR give -1 here, where os_socket_send gives 0.
  return n < 0 ? -1 : static_cast<int>(n);
}

int os_udp_close(uint64_t handle)
{
  PL_CHK_ASSERT(handle, 0);
  return close(os_handle_fd(handle)) == 0 ? 1 : 0;
}

}  // extern "C"
