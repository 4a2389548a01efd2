/* The thin socket layer under the network transports, the poller and the log
 * sinks. Sockets cross module boundaries as handles equal to the descriptor
 * plus one (0 means none) and are non-blocking from creation. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/network/os_ipaddr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes: the high part chooses the system type, the low byte the protocol. */
enum {
  OS_SOCKET_TYPE_STREAM = 0x100, /* 0x100-0x1ff */
  OS_SOCKET_TYPE_DGRAM = 0x200,  /* 0x200-0x2ff */
  OS_SOCKET_TYPE_RAW = 0x300,    /* 0x300-0x3ff */
  OS_SOCKET_PROTO_TCP = 1,
  OS_SOCKET_PROTO_UDP = 2,
  OS_SOCKET_PROTO_ICMP = 3, /* ICMPv6 on IPv6 */
  OS_SOCKET_TCP = 0x101,
  OS_SOCKET_UDP = 0x202,
};

/* Socket families: the os_ipaddr families. */
enum {
  OS_SOCKET_FAMILY_IPV4 = 1,
  OS_SOCKET_FAMILY_IPV6 = 2,
  OS_SOCKET_FAMILY_UNIX = 3,
};

/* Control codes of os_socket_ctrl; the value is an int cast to a pointer
 * unless said otherwise. */
enum {
  OS_SOCKET_CTRL_SET_BLOCK = 0, /* nonzero: blocking */
  OS_SOCKET_CTRL_GET_BLOCK = 1, /* uint8_t out: 1 when blocking */
  OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,
  OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3, /* int64_t out */
  OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,
  OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5, /* int64_t out */
  OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,
  OS_SOCKET_CTRL_GET_TCP_NODELAY = 7, /* uint8_t out */
  OS_SOCKET_CTRL_SET_TCP_KEEPINTVL = 8,
  OS_SOCKET_CTRL_SET_KEEPALIVE = 9,
  OS_SOCKET_CTRL_SET_NOSIGPIPE = 10, /* no such option here: sends pass MSG_NOSIGNAL */
  OS_SOCKET_CTRL_SET_TCP_KEEPCNT = 12,
  OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13, /* const char * dotted IPv4 group */
};

/* Readiness bits of os_socket_wait (the poller's read and write bits). */
enum {
  OS_SOCKET_WAIT_READ = 0x1,
  OS_SOCKET_WAIT_WRITE = 0x2,
};

/* The system type (SOCK_*) of a type code, or -1. */
int os_socket_type(uint32_t type);
/* The system protocol of a type code for a family (0 for unix), or -1; an
 * ICMP type needs an IP family. */
int os_socket_proto(uint32_t type, int family);

/* Ignores SIGPIPE for the whole process; 1. Run once at library start. */
int os_socket_init_env(void);
/* A non-blocking socket of the type code and family; 0 on failure. */
uint64_t os_socket_init(uint32_t type, int family);
/* A connected non-blocking unix pair; 1 or 0. */
int os_socket_pair(uint32_t type, uint64_t handles[2]);
/* 1 connected, 0 in progress, -1 failed. */
int os_socket_connect(uint64_t sock, const os_ipaddr *addr);
/* IPv6 sockets are made IPv6-only first; 1 or 0. */
int os_socket_bind(uint64_t sock, const os_ipaddr *addr);
int os_socket_listen(uint64_t sock, int backlog);
/* A non-blocking TCP_NODELAY socket, the peer stored when asked for; 0 when none. */
uint64_t os_socket_accept(uint64_t sock, os_ipaddr *peer);
int os_socket_local(uint64_t sock, os_ipaddr *addr);
/* how: 0 reading, 1 writing, anything else both. */
int os_socket_kill(uint64_t sock, int how);
int os_socket_exit(uint64_t sock);
/* Bytes moved; 0 for a size of 0, EINTR, EAGAIN (and, for recv, an orderly
 * close); -1 for any other error. */
int os_socket_recv(uint64_t sock, void *buf, size_t size);
int os_socket_send(uint64_t sock, const void *data, size_t size);
/* 1 when the system call succeeded, else 0. */
int os_socket_ctrl(uint64_t sock, uint64_t code, void *value);
/* Readiness bits (events: 1 read, 2 write), 0, or -1 (errno ECONNREFUSED for
 * a refused connect). ms < 0 waits without limit, 0 polls. Serves descriptors
 * of any number. */
int os_socket_wait(uint64_t sock, int events, int ms);

/* A UDP socket connected to host:port; 0 on failure. */
uint64_t os_udp_open(const char *host, uint16_t port);
int os_udp_send(uint64_t handle, const void *data, size_t length);
int os_udp_close(uint64_t handle);

#ifdef __cplusplus
}
#endif
