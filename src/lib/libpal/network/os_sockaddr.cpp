/* os_ipaddr to and from the system's sockaddr records, and host-name lookup.
 * Unix names follow the system's sun_path: a path is terminated inside it, an
 * abstract name (first byte 0) is passed with its exact length. */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_socket_int.h"
#include "libpal/pal.h"

namespace {

// Converts addresses in both directions between os_ipaddr and the system's records.
// os_sockaddr_save_len reads a record into an os_ipaddr, os_sockaddr_load writes one for connect()
// or bind(), and os_addrinfo_addr resolves a name and stores its first result through
// os_sockaddr_save_len. The two conversions return the record's length in bytes and 0 on failure,
// so a loaded length can go straight to the system call. Ports are in host order in os_ipaddr and
// in network order in the record.
constexpr size_t kSunPathSize = sizeof(((struct sockaddr_un *)nullptr)->sun_path);
// The length checks below measure sun_path only; equal sizes make them bound the copies into
// os_unixaddr.path as well.
static_assert(OS_UNIXADDR_PATH_SIZE == kSunPathSize);

bool wants_scope(const os_ipv6 *v6) { return os_ipv6_is_linklocal(v6) || os_ipv6_is_mc_linklocal(v6); }

}  // namespace

/* Length of the unix record for a name of n characters. */
socklen_t os_sockaddr_unix_len(size_t n, bool abstract)
{
  // An abstract name counts its leading zero byte and no terminator, a path the reverse. With
  // sun_path at offset 2, a name of 4 gives 2+1+4+0 = 7 and a path of 4 gives 2+0+4+1 = 7.
  return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + (abstract ? 1 : 0) + n + (abstract ? 0 : 1));
}

// A len of 0 means the length is unknown. The target is cleared first, so its old address is given
// up even when the family is unsupported and the result is 0.
int os_sockaddr_save_len(os_ipaddr *a, const struct sockaddr *sa, socklen_t len)
{
  PL_CHK_ASSERT(a && sa, 0);
  os_ipaddr_clear(a);
  switch (sa->sa_family) {
    case AF_INET: {
      const auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
      os_ipv4 v4;
      v4.addr = in->sin_addr.s_addr;
      os_ipaddr_ipv4_set(a, &v4);
      a->port = ntohs(in->sin_port);
      return sizeof(struct sockaddr_in);
    }
    case AF_INET6: {
      const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
      os_ipv6 v6;
      memcpy(v6.addr, &in6->sin6_addr, 16);
      // The scope is kept for link-local unicast and multicast, where it selects the interface;
      // other addresses get 0 whatever the record carries.
      v6.scope_id = (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&in6->sin6_addr))
                        ? in6->sin6_scope_id
                        : 0;
      os_ipaddr_ipv6_set(a, &v6);
      a->port = ntohs(in6->sin6_port);
      return sizeof(struct sockaddr_in6);
    }
    case AF_UNIX: {
      const auto *addru = reinterpret_cast<const struct sockaddr_un *>(sa);
      /* The bytes of the name that the record holds: up to its length when
       * the system gave one, else the whole sun_path. */
      size_t room = kSunPathSize;
      if (len != 0) {
        const size_t base = offsetof(struct sockaddr_un, sun_path);
        // An unnamed unix socket comes with a length that covers the family alone: room becomes 0
        // and the result is an empty path, not an abstract name.
        room = len > base ? len - base : 0;
        if (room > kSunPathSize) room = kSunPathSize;
      }
      os_unixaddr ua = {};
      if (room > 0 && addru->sun_path[0] == '\0') {
        const size_t n = strnlen(addru->sun_path + 1, room - 1);
        // A name that fills sun_path is refused, which leaves a zero byte after the copy in
        // ua.path.
        PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
        ua.abstract = 1;
        memcpy(ua.path, addru->sun_path + 1, n);
        os_ipaddr_unix_set(a, &ua);
        return static_cast<int>(os_sockaddr_unix_len(n, true));
      }
      const size_t n = strnlen(addru->sun_path, room);
      PL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
      memcpy(ua.path, addru->sun_path, n);
      os_ipaddr_unix_set(a, &ua);
      return sizeof(struct sockaddr_un);
    }
    default:
      return 0;
  }
}

extern "C" {

int os_sockaddr_save(os_ipaddr *a, const struct sockaddr *sa) { return os_sockaddr_save_len(a, sa, 0); }

int os_sockaddr_load(struct sockaddr_storage *ss, const os_ipaddr *a)
{
  PL_CHK_ASSERT(ss && a, 0);
  // Later steps rely on this zeroing: it supplies the path's terminator, the abstract name's
  // leading zero and a scope of 0.
  memset(ss, 0, sizeof *ss);
  const bool any = os_ipaddr_ip_is_any(a) != 0;
  switch (os_ipaddr_family(a)) {
    case OS_IPADDR_FAMILY_IPV4: {
      auto *in = reinterpret_cast<struct sockaddr_in *>(ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(a->port);
      in->sin_addr.s_addr = any ? htonl(INADDR_ANY) : a->ipv4.addr;
      return sizeof(struct sockaddr_in);
    }
    case OS_IPADDR_FAMILY_IPV6: {
      auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(a->port);
      if (any) {
        in6->sin6_addr = in6addr_any;
      } else {
        memcpy(&in6->sin6_addr, a->ipv6.addr, 16);
        if (wants_scope(&a->ipv6)) in6->sin6_scope_id = a->ipv6.scope_id;
      }
      return sizeof(struct sockaddr_in6);
    }
    case OS_IPADDR_FAMILY_UNIX: {
      auto *addru = reinterpret_cast<struct sockaddr_un *>(ss);
      addru->sun_family = AF_UNIX;
      const os_unixaddr &ua = a->unixaddr;
      const size_t n = strnlen(ua.path, sizeof ua.path);
      if (ua.abstract) {
        PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
        memcpy(addru->sun_path + 1, ua.path, n);
        // The system counts every byte of an abstract name, trailing zeros too, so returning the
        // whole record's size would name a different socket.
        return static_cast<int>(os_sockaddr_unix_len(n, true));
      }
      PL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
      memcpy(addru->sun_path, ua.path, n);
      return sizeof(struct sockaddr_un);
    }
    default:
      PL_ASSERT(0);
      return 0;
  }
}

// The address is input and output: its family narrows the lookup and its port is carried over. A
// failed lookup leaves it unchanged.
int os_addrinfo_addr(const char *name, os_ipaddr *a)
{
  PL_CHK_ASSERT(name && a, 0);
  struct addrinfo hints = {};
  switch (os_ipaddr_family(a)) {
    case OS_IPADDR_FAMILY_IPV4:
      hints.ai_family = AF_INET;
      break;
    case OS_IPADDR_FAMILY_IPV6:
      hints.ai_family = AF_INET6;
      break;
    default:
      hints.ai_family = AF_UNSPEC;
      break;
  }
  hints.ai_socktype = SOCK_STREAM;
  char service[8];
  // Read before the save clears the address. Passed as the service, the port comes back inside the
  // resolved record; the longest text, "65535", needs 6 of the 8 bytes.
  const uint16_t port = a->port;
  if (port != 0) snprintf(service, sizeof service, "%u", port);
  struct addrinfo *res = nullptr;
  if (getaddrinfo(name, port != 0 ? service : nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  const int n = os_sockaddr_save_len(a, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return n > 0 ? 1 : 0;
}

}  // extern "C"
