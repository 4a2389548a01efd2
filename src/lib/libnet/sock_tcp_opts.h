/* Options of one outgoing TCP connection and the proxy it goes through.
 * net_open3 fills them from a URL; the TCP client (connect and proxy tunnels)
 * reads them. Plain records owned by the caller. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct net_abort_ops net_abort_ops;

/* Proxy types. */
enum {
  PROXY_TYPE_NONE = 0,
  PROXY_TYPE_HTTP = 1,   /* HTTP CONNECT */
  PROXY_TYPE_SOCKS4 = 2, /* SOCKS4 / SOCKS4a */
  PROXY_TYPE_SOCKS5 = 3,
};

typedef struct proxy_conf {
  uint32_t type;  /* PROXY_TYPE_* */
  char proto[32]; /* protocol word of the proxy ini entry */
  char ip[1024];  /* proxy host name or address */
  uint32_t port;
  char user[4096]; /* empty: no authentication */
  char pwd[4096];
} proxy_conf;

typedef struct sock_tcp_opts {
  uint32_t connect_timeout_ms; /* the connect, and each read and write of a proxy handshake */
  uint32_t buf_size;           /* SO_RCVBUF and SO_SNDBUF when nonzero */
  proxy_conf proxy;            /* type 0: direct connection */
  net_abort_ops *abort;        /* may be null */
} sock_tcp_opts;

#ifdef __cplusplus
}
#endif
