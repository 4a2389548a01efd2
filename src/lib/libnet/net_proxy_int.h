/* Private to the TCP client and the proxy tunnels: the direct connect the
 * tunnels start from, and one handshake per proxy kind, each run over a
 * temporary net_ctx on the proxy's socket. */
#pragma once
#include <stdint.h>

#include "libnet/net_ctx.h"
#include "libnet/sock_tcp_opts.h"

/* sock_tcp_connect without the proxy: opts->proxy is not read. */
uint64_t sock_tcp_connect_direct(const char *host, uint16_t port, const sock_tcp_opts *opts, errp_t *errp);

/* Handshakes: 0 when nc now carries a tunnel to host:port, else -1 with the
 * reason in errp. */
int proxy_http_init(net_ctx *nc, const char *host, uint16_t port, const proxy_conf *proxy, errp_t *errp);
int proxy_sock4_init(net_ctx *nc, const char *host, uint16_t port, const proxy_conf *proxy, errp_t *errp);
int proxy_sock5_init(net_ctx *nc, const char *host, uint16_t port, const proxy_conf *proxy, errp_t *errp);

/* Tag of the TCP client's records. */
#define NET_TCP_CLIENT_TAG "net"
