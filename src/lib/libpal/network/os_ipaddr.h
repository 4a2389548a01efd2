/* The one value type for socket addresses: IPv4, IPv6 with its scope id, or a
 * unix-socket name, each with a port. Text forms and parsers, conversion to and
 * from the system's sockaddr records, and host-name lookup into it. */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Families (the low seven bits of os_ipaddr.flags). */
enum {
  OS_IPADDR_FAMILY_NONE = 0,
  OS_IPADDR_FAMILY_IPV4 = 1,
  OS_IPADDR_FAMILY_IPV6 = 2,
  OS_IPADDR_FAMILY_UNIX = 3,
};
#define OS_IPADDR_FLAG_SET 0x80u
#define OS_IPADDR_FAMILY_MASK 0x7fu

/* Text buffer sizes: callers pass at least these. */
#define OS_IPV4_CSTR_MAXN 16
#define OS_IPV6_CSTR_MAXN 60
#define OS_UNIXADDR_CSTR_MAXN 108
#define OS_IPADDR_CSTR_MAXN 80

/* Room of a unix-socket name, terminator included: the system's sun_path. */
#define OS_UNIXADDR_PATH_SIZE sizeof(((struct sockaddr_un *)0)->sun_path)

typedef struct os_ipv4 {
  uint32_t addr; /* network byte order */
} os_ipv4;

typedef struct os_ipv6 {
  uint32_t scope_id;
  uint8_t addr[16];
} os_ipv6;

typedef struct os_unixaddr {
  uint8_t abstract; /* 1: the name lives in the abstract namespace */
  char path[OS_UNIXADDR_PATH_SIZE];
} os_unixaddr;

/* A plain value, copied freely. An address whose set bit is clear still
 * carries a family and stands for any address of that family. */
typedef struct os_ipaddr {
  uint8_t flags; /* bit 7 set; bits 0-6 family */
  uint16_t port; /* host byte order */
  union {
    os_ipv4 ipv4;
    os_ipv6 ipv6;
    os_unixaddr unixaddr;
  };
} os_ipaddr;

/* Values. A null record fails the recoverable check and gives the neutral value. */
void os_ipaddr_clear(os_ipaddr *a);
int os_ipaddr_family(const os_ipaddr *a);
/* IPv4 -> IPv6 maps a stored address to ::ffff:a.b.c.d; unix <-> IP is a
 * programming error; family 0 clears the whole flags byte. */
void os_ipaddr_family_set(os_ipaddr *a, int family);
uint16_t os_ipaddr_port(const os_ipaddr *a);
void os_ipaddr_port_set(os_ipaddr *a, uint16_t port);
int os_ipaddr_is_empty(const os_ipaddr *a);
/* With null only the set bit is cleared. The port is untouched by the setters. */
void os_ipaddr_ipv4_set(os_ipaddr *a, const os_ipv4 *ipv4);
void os_ipaddr_ipv6_set(os_ipaddr *a, const os_ipv6 *ipv6);
void os_ipaddr_unix_set(os_ipaddr *a, const os_unixaddr *unixaddr);
/* An unset source copies only its port and family. */
void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src);
int os_ipaddr_ip_is_any(const os_ipaddr *a);
void os_ipaddr_ipv4_to_ipv6(const os_ipv4 *ipv4, os_ipv6 *ipv6);
int os_ipv4_is_any(const os_ipv4 *ipv4);
int os_ipv6_is_any(const os_ipv6 *ipv6);
int os_ipv6_is_linklocal(const os_ipv6 *ipv6);
int os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6);

/* Text forms: at most size - 1 characters and a terminator; they return buf
 * (os_ipaddr_ip_cstr gives null for family 0). */
char *os_ipv4_cstr(const os_ipv4 *ipv4, char *buf, size_t size);
/* All eight groups of four hex digits; "%scope" for link-local addresses. */
char *os_ipv6_cstr(const os_ipv6 *ipv6, char *buf, size_t size);
char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *buf, size_t size);
char *os_ipaddr_ip_cstr(const os_ipaddr *a, char *buf, size_t size);
/* "a.b.c.d:port", "[v6]:port", a unix name alone, "0.0.0.0:0" when unset. */
char *os_ipaddr_cstr(const os_ipaddr *a, char *buf, size_t size);
/* os_ipaddr_cstr without the port. */
char *os_ipaddr_host_cstr(const os_ipaddr *a, char *buf, size_t size);

/* Parsers: 1 accepted, 0 refused (out untouched when refused). */
int os_ipv4_cstr_set(os_ipv4 *out, const char *text);
int os_ipv6_cstr_set(os_ipv6 *out, const char *text);
int os_unixaddr_cstr_set(os_unixaddr *out, const char *path, int abstract);
/* family 0 tries IPv4, then IPv6; the port stays. A null text only sets the
 * family and clears the set bit. */
int os_ipaddr_ip_cstr_set(os_ipaddr *a, const char *text, int family);

/* System records: the record length, or 0. */
int os_sockaddr_save(os_ipaddr *a, const struct sockaddr *sa);
int os_sockaddr_load(struct sockaddr_storage *ss, const os_ipaddr *a);
/* Resolves name (restricted to the address's family when it has one, the
 * address's port as the service when not 0) and stores the first answer. */
int os_addrinfo_addr(const char *name, os_ipaddr *a);

#ifdef __cplusplus
}
#endif
