/* os_ipaddr as a value: family and port bits, the setters and tests, and the
 * text forms that log records, peers and the web console show. Parsing is in
 * os_ipaddr_parse.cpp, the system records in os_sockaddr.cpp. */
#include "libpal/network/os_ipaddr.h"

#include <stdio.h>
#include <string.h>

#include "libpal/pal.h"

namespace {

// Works on a tagged union: the flags byte holds the set bit and the family, and the family tells
// which union member is meaningful. The address setters write flags and member together and leave
// the port alone. Tests and text forms look at the family and the set bit before they touch the
// union, because an unset address may hold stale bytes there. For text, os_ipaddr_host_cstr trims
// the result of os_ipaddr_cstr, which in turn calls the formatter of the family.
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int family_of(const os_ipaddr *a) { return a->flags & OS_IPADDR_FAMILY_MASK; }
bool is_set(const os_ipaddr *a) { return (a->flags & OS_IPADDR_FLAG_SET) != 0; }
bool is_ip_family(int f) { return f == OS_IPADDR_FAMILY_IPV4 || f == OS_IPADDR_FAMILY_IPV6; }

/* Text forms cut what does not fit, as snprintf does; a size of 0 writes nothing. */
void copy(char *buf, size_t size, const char *text)
{
  if (size > 0) snprintf(buf, size, "%s", text);
}

}  // namespace

extern "C" {

void os_ipaddr_clear(os_ipaddr *a)
{
  PL_CHK_ASSERT(a, );
  // The address bytes stay in the union; with the set bit gone they no longer count.
  a->flags = 0;
  a->port = 0;
}

int os_ipaddr_family(const os_ipaddr *a)
{
  PL_CHK_ASSERT(a, OS_IPADDR_FAMILY_NONE);
  return family_of(a);
}

void os_ipaddr_family_set(os_ipaddr *a, int family)
{
  PL_CHK_ASSERT(a, );
  const int old = family_of(a);
  if (family == OS_IPADDR_FAMILY_NONE) {
    a->flags = 0;
    return;
  }
  // Judged by the family bits alone, so an unset address that merely carries the unix family trips
  // it too.
  if ((old == OS_IPADDR_FAMILY_UNIX && is_ip_family(family)) || (is_ip_family(old) && family == OS_IPADDR_FAMILY_UNIX))
    PL_ASSERT(0);
  if (old == OS_IPADDR_FAMILY_IPV4 && family == OS_IPADDR_FAMILY_IPV6 && is_set(a)) {
    os_ipv6 v6;
    os_ipaddr_ipv4_to_ipv6(&a->ipv4, &v6);
    a->ipv6 = v6;
  }
  a->flags = static_cast<uint8_t>((a->flags & OS_IPADDR_FLAG_SET) | (family & OS_IPADDR_FAMILY_MASK));
}

uint16_t os_ipaddr_port(const os_ipaddr *a)
{
  PL_CHK_ASSERT(a, 0);
  return a->port;
}

void os_ipaddr_port_set(os_ipaddr *a, uint16_t port)
{
  PL_CHK_ASSERT(a, );
  a->port = port;
}

int os_ipaddr_is_empty(const os_ipaddr *a)
{
  PL_CHK_ASSERT(a, 1);
  return is_set(a) ? 0 : 1;
}

void os_ipaddr_ipv4_set(os_ipaddr *a, const os_ipv4 *ipv4)
{
  PL_CHK_ASSERT(a, );
  if (ipv4 == nullptr) {
    a->flags &= static_cast<uint8_t>(~OS_IPADDR_FLAG_SET);
    return;
  }
  a->flags = OS_IPADDR_FLAG_SET | OS_IPADDR_FAMILY_IPV4;
  a->ipv4 = *ipv4;
}

void os_ipaddr_ipv6_set(os_ipaddr *a, const os_ipv6 *ipv6)
{
  PL_CHK_ASSERT(a && ipv6, );
  a->flags = OS_IPADDR_FLAG_SET | OS_IPADDR_FAMILY_IPV6;
  a->ipv6 = *ipv6;
}

void os_ipaddr_unix_set(os_ipaddr *a, const os_unixaddr *unixaddr)
{
  PL_CHK_ASSERT(a && unixaddr, );
  a->flags = OS_IPADDR_FLAG_SET | OS_IPADDR_FAMILY_UNIX;
  // A caller may pass the address's own member; memcpy must not run on overlapping memory, and the
  // flags are already set by now.
  if (&a->unixaddr == unixaddr) return;
  a->unixaddr.abstract = unixaddr->abstract;
  memcpy(a->unixaddr.path, unixaddr->path, sizeof a->unixaddr.path);
  // A source path that fills the whole array loses its last byte to the terminator.
  a->unixaddr.path[sizeof a->unixaddr.path - 1] = '\0';
}

void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src)
{
  PL_CHK_ASSERT(dst && src, );
  if (dst == src) return;
  if (!is_set(src)) {
    dst->port = src->port;
    dst->flags = static_cast<uint8_t>((dst->flags & OS_IPADDR_FLAG_SET) | family_of(src));
    return;
  }
  // Copies just the IPv4 member, so the rest of dst's union keeps its old bytes.
  if (family_of(src) == OS_IPADDR_FAMILY_IPV4) {
    dst->flags = src->flags;
    dst->port = src->port;
    dst->ipv4 = src->ipv4;
    return;
  }
  *dst = *src;
}

int os_ipaddr_ip_is_any(const os_ipaddr *a)
{
  PL_CHK_ASSERT(a, 0);
  const int f = family_of(a);
  // Tested before the set bit: an unset unix address is not "any", while an unset address of
  // family 0 is.
  if (f == OS_IPADDR_FAMILY_UNIX) return 0;
  if (!is_set(a)) return 1;
  if (f == OS_IPADDR_FAMILY_IPV4) return os_ipv4_is_any(&a->ipv4);
  if (f == OS_IPADDR_FAMILY_IPV6) return os_ipv6_is_any(&a->ipv6);
  return 0;
}

void os_ipaddr_ipv4_to_ipv6(const os_ipv4 *ipv4, os_ipv6 *ipv6)
{
  PL_CHK_ASSERT(ipv4 && ipv6, );
  const uint32_t v4 = ipv4->addr; /* read first: the two may share storage */
  ipv6->scope_id = 0;
  memcpy(ipv6->addr, kMapped, sizeof kMapped);
  memcpy(ipv6->addr + 12, &v4, 4);
}

int os_ipv4_is_any(const os_ipv4 *ipv4)
{
  PL_CHK_ASSERT(ipv4, 0);
  return ipv4->addr == 0 ? 1 : 0;
}

int os_ipv6_is_any(const os_ipv6 *ipv6)
{
  PL_CHK_ASSERT(ipv6, 0);
  // The scope id is not looked at, so an all-zero address with a scope still counts as any.
  for (uint8_t b : ipv6->addr)
    if (b != 0) return 0;
  return 1;
}

int os_ipv6_is_linklocal(const os_ipv6 *ipv6)
{
  PL_CHK_ASSERT(ipv6, 0);
  // Matches the ten-bit prefix fe80::/10: the mask keeps the top two bits of the second byte, so
  // fe80 to febf pass and fec0 does not.
  return (ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80) ? 1 : 0;
}

int os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6)
{
  PL_CHK_ASSERT(ipv6, 0);
  // The low four bits of the second byte are the multicast scope, and the upper four are flags
  // that do not matter here: ff02 and ff12 pass, ff05 does not.
  return (ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 0x02) ? 1 : 0;
}

char *os_ipv4_cstr(const os_ipv4 *ipv4, char *buf, size_t size)
{
  PL_CHK_ASSERT(ipv4 && buf, buf);
  uint8_t b[4];
  // Memory order of a network-order value is the dotted order, so no byte swap is needed.
  memcpy(b, &ipv4->addr, 4);
  if (size > 0) snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

char *os_ipv6_cstr(const os_ipv6 *ipv6, char *buf, size_t size)
{
  PL_CHK_ASSERT(ipv6 && buf, buf);
  const uint8_t *b = ipv6->addr;
  char scope[16] = "";
  // A scope id of 0 is printed as well, giving "%0". The longest suffix, "%" and ten digits, fits
  // in scope.
  if (os_ipv6_is_linklocal(ipv6) || os_ipv6_is_mc_linklocal(ipv6))
    snprintf(scope, sizeof scope, "%%%u", ipv6->scope_id);
  if (size > 0)
    snprintf(buf, size, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", (b[0] << 8) | b[1], (b[2] << 8) | b[3],
             (b[4] << 8) | b[5], (b[6] << 8) | b[7], (b[8] << 8) | b[9], (b[10] << 8) | b[11], (b[12] << 8) | b[13],
             (b[14] << 8) | b[15], scope);
  return buf;
}

// The abstract flag does not show in the text, so an abstract name and a file path with the same
// characters look alike.
char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *buf, size_t size)
{
  PL_CHK_ASSERT(unixaddr && buf, buf);
  /* The name need not be terminated inside its array. */
  if (size > 0) snprintf(buf, size, "%.*s", static_cast<int>(sizeof unixaddr->path), unixaddr->path);
  return buf;
}

char *os_ipaddr_ip_cstr(const os_ipaddr *a, char *buf, size_t size)
{
  PL_CHK_ASSERT(a && buf, nullptr);
  // An unset address prints as the wildcard of its family. A set IPv6 address of all zeros takes
  // the other path and prints eight groups of 0000, not "::".
  switch (family_of(a)) {
    case OS_IPADDR_FAMILY_IPV4:
      if (!is_set(a)) {
        copy(buf, size, "0.0.0.0");
        return buf;
      }
      return os_ipv4_cstr(&a->ipv4, buf, size);
    case OS_IPADDR_FAMILY_IPV6:
      if (!is_set(a)) {
        copy(buf, size, "::");
        return buf;
      }
      return os_ipv6_cstr(&a->ipv6, buf, size);
    case OS_IPADDR_FAMILY_UNIX:
      if (!is_set(a)) {
        memset(buf, 0, size);
        return buf;
      }
      return os_unixaddr_cstr(&a->unixaddr, buf, size);
    default:
      PL_CHK_ASSERT(0, nullptr);
  }
}

char *os_ipaddr_cstr(const os_ipaddr *a, char *buf, size_t size)
{
  PL_CHK_ASSERT(a && buf, buf);
  // Neither the family nor a stored port shows for an unset address, unlike in os_ipaddr_ip_cstr.
  if (!is_set(a)) {
    copy(buf, size, "0.0.0.0:0");
    return buf;
  }
  const int f = family_of(a);
  if (f == OS_IPADDR_FAMILY_UNIX) return os_unixaddr_cstr(&a->unixaddr, buf, size);
  char ip[OS_IPV6_CSTR_MAXN];
  if (f == OS_IPADDR_FAMILY_IPV6)
    os_ipv6_cstr(&a->ipv6, ip, sizeof ip);
  else if (f == OS_IPADDR_FAMILY_IPV4)
    os_ipv4_cstr(&a->ipv4, ip, sizeof ip);
  else
    ip[0] = '\0';
  const bool v6 = f == OS_IPADDR_FAMILY_IPV6;
  // The brackets keep the port's colon apart from those of an IPv6 address.
  if (size > 0) snprintf(buf, size, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "", a->port);
  return buf;
}

char *os_ipaddr_host_cstr(const os_ipaddr *a, char *buf, size_t size)
{
  PL_CHK_ASSERT(a && buf, buf);
  // With size 0 nothing would be written, and strrchr below needs a terminated string.
  if (size == 0) return buf;
  os_ipaddr_cstr(a, buf, size);
  /* A unix name has no port to cut, and its colons belong to the name. */
  if (is_set(a) && family_of(a) == OS_IPADDR_FAMILY_UNIX) return buf;
  if (char *colon = strrchr(buf, ':'); colon != nullptr) *colon = '\0';
  return buf;
}

}  // extern "C"
