/* Proxy tunnels (HTTP CONNECT, SOCKS4/4a, SOCKS5) and the choice of the proxy
 * of a connection: a proxy URL, a named entry of the proxy ini "qn_proxy.ini"
 * (path in the environment value QN_PROXY_FILE), or the value http_proxy. */
#pragma once
#include <stdint.h>

#include "libnet/sock_tcp_opts.h"
#include "libpal/comm/verr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the URL text conf_proxy_load writes. */
enum { PROXY_URL_TEXT_SIZE = 8192 };

/* Connects to opts->proxy and opens a tunnel to host:port through it (every
 * read and write of the handshake bounded by connect_timeout_ms and watching
 * the abort hook). The tunnel's socket handle, or 0 with the reason in errp. */
uint64_t proxy_tcp_connect(const char *host, uint16_t port, sock_tcp_opts *opts, errp_t *errp);

/* The proxy of a connection: proxy_url when not empty, else the entry
 * proxy_name of the proxy ini, else the environment value http_proxy.
 * 0 when out holds a proxy, 1 when none applies (out untouched), -1 on error
 * with the reason in errp (may be null; out untouched). */
int conf_proxy_get(const char *proxy_url, const char *proxy_name, proxy_conf *out, errp_t *errp);
/* One named entry of the proxy ini into out (type, proto, ip, port, user and
 * the hex-decoded pwd); url (PROXY_URL_TEXT_SIZE bytes, may be null) receives
 * the entry as a URL text. 0 or -1; errp may be null. */
int conf_proxy_load(const char *path, const char *name, proxy_conf *out, char *url, errp_t *errp);
/* "http" 1, "socks4" 2, "socks5" 3 (exact); -1 for anything else. */
int conf_proxy_2_id(const char *word, errp_t *errp);

#ifdef __cplusplus
}
#endif
