/* Outgoing TCP connections: resolve, connect in 200 ms slices under a time
 * limit and an abort hook, directly or through a proxy tunnel (net_proxy.h).
 * net_open3 connects through this module. */
#pragma once
#include <stdint.h>

#include "libnet/net_ctx.h"
#include "libnet/sock_tcp_opts.h"
#include "libpal/comm/verr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slice of the connect wait (ms). */
enum { SOCK_TCP_CONNECT_SLICE_MS = 200 };

/* A connected non-blocking TCP_NODELAY socket handle to host:port, through
 * opts->proxy when its type is not 0; 0 with the reason in errp (may be null):
 * -40 "connection timeout", -14 "connection aborted", -461 "connection
 * refused", -2 for a name that does not resolve, else the system error.
 * A connect_timeout_ms that is negative as a 32-bit signed value means no
 * limit; the abort hook is polled every slice all the same. A failed connect
 * leaves no socket open. */
uint64_t sock_tcp_connect(const char *host, uint16_t port, sock_tcp_opts *opts, errp_t *errp);
/* Shuts the socket down both ways and closes it; 0 does nothing. */
void sock_tcp_close(uint64_t sock);

#ifdef __cplusplus
}
#endif
