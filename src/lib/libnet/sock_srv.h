/* Listening TCP servers on one process-wide listen thread, data events with
 * first-receive and idle limits, the worker-context pool that gives each
 * accepted connection a net_ctx and a thread of its own, and the round-trip
 * probe that picks a transfer block size.
 *
 * Threads: the first bind starts the poller's thread "listen", which accepts
 * every connection and runs the servers' accept procedures; they must return
 * quickly (each starts the connection's own thread). sock_env_exit (through
 * net_lib_exit) stops the thread at process exit. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libnet/net_ctx.h"
#include "libpal/comm/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_poller.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of the records the listen thread dispatches on (first field). */
enum {
  SOCKET_TYPE_SERVER = 2,
  SOCKET_TYPE_EVENT = 3,
};

enum {
  SOCK_SRV_MAX_SOCKS = 32,   /* listening sockets per server (and address-list fields) */
  SOCK_SRV_PROTO_TCP = 2,    /* the only protocol served */
  SOCK_SRV_BACKLOG_DEF = 16, /* listen backlog when the configuration gives 0 */
};

/* Runs on the listen thread for each accepted socket (non-blocking, no-delay),
 * which it then owns: it must hand it on or close it. The result is ignored. */
typedef int (*sock_accept_fn)(uint64_t sock, const os_ipaddr *peer, void *user);
/* Used when accept_proc is null: runs on a new detached thread "<name>_work"
 * per connection and owns the socket. */
typedef int (*sock_work_fn)(uint64_t sock);

/* Filled by the server's owner before the bind; the bind writes back port
 * and errp. */
typedef struct sock_srv_conf {
  const char *name;  /* kept by pointer: must outlive the server */
  uint32_t log_bind; /* log every bound address at debug level */
  uint32_t reuse;    /* SO_REUSEADDR and SO_REUSEPORT */
  uint32_t recv_buf; /* SO_RCVBUF when nonzero */
  uint32_t send_buf; /* SO_SNDBUF when nonzero */
  uint32_t backlog;  /* 0: SOCK_SRV_BACKLOG_DEF */
  sock_accept_fn accept_proc;
  sock_work_fn work_proc;
  uint32_t port; /* out: the port bound */
  errp_t *errp;  /* out: reason of the last failed bind; may be null */
  void *user;    /* passed to accept_proc */
} sock_srv_conf;

/* A server: up to 32 listening sockets registered with the listen thread's
 * poller; the handle is the poller's user pointer for them. */
typedef struct sock_srv {
  uint32_t type; /* SOCKET_TYPE_SERVER */
  const char *name;
  sock_accept_fn accept_proc;
  sock_work_fn work_proc;
  void *user;
  uint64_t count;
  uint64_t socks[SOCK_SRV_MAX_SOCKS];
} sock_srv;

/* Binds addrs (fields split at ';' or ',', at most 32, empty ones skipped;
 * null or empty: "0.0.0.0" and "::") on port (0 or 1: the system picks one,
 * shared by every field) and registers the sockets with the listen thread.
 * The server, or null when any address could not be bound (conf->errp
 * names it, its port and the reason; nothing stays bound). "::" of the
 * null list is skipped, with a warning, on a host without IPv6. The first bind of the process starts the listen thread and pauses
 * one second. */
sock_srv *sock_server_bind(const char *addrs, int port, int proto, sock_srv_conf *conf);
sock_srv *sock_server_bind_tcp(const char *addrs, int port, sock_srv_conf *conf);
/* Unregisters and closes the listening sockets and frees the server. Any
 * thread: when it returns, the listen thread delivers no more events for this
 * server and runs none of its accept procedures. It waits for the listen
 * thread's cycle in progress, so it must not be called while holding a lock
 * that an accept procedure takes. Connections already accepted are not
 * touched. */
void sock_server_free(sock_srv *srv);

/* One listening socket: the handle, or 0 (reason in conf->errp). family
 * receives 1 (IPv4) or 2 (IPv6); conf->port the bound port. Ports 0..65534. */
uint64_t sock_bind(const char *addr, int port, int proto, int *family, sock_srv_conf *conf);
/* Registers a socket with a poller, the record as user pointer; true when registered. */
int sock_poller_insert(os_poller_t *poller, uint64_t sock, uint64_t flags, void *ectx);

/* The process-wide poller and its thread "listen": started on first use
 * (true when it had to be started now); stopped and freed at exit. */
int sock_poller_start(void);
void sock_env_exit(void);

/* Data event: a connected socket watched by the listen thread, whose
 * callback runs there for each readiness; a negative result asks for the
 * event to be closed. */
typedef int (*sock_event_fn)(uint64_t sock, uint64_t events, void *user);
typedef struct sock_ectx {
  uint32_t type; /* SOCKET_TYPE_EVENT */
  sock_event_fn callback;
  void *user;
  uint64_t sock;
  uint64_t last_ms;   /* time of the last activity */
  uint8_t first_recv; /* no event delivered yet */
  uint8_t del_req;    /* removal asked for by another thread */
} sock_ectx;

/* Watches sock for reading with callback; the event owns the socket from
 * here on and closes it when it is removed. Any thread. Null on failure (the
 * socket then stays the caller's). */
sock_ectx *sock_add_event(uint64_t sock, sock_event_fn callback, void *user);
/* Any thread: asks the listen thread to remove the event. */
void sock_del_event_proc(sock_ectx *ectx);

/* Worker-context pool.
 *
 * Ownership of a context: sock_tcp_ctx_open allocates it zero-filled, links
 * it into the pool and starts its thread; from then on the thread owns it and
 * ends by giving it back with sock_tcp_ctx_close (the last thing it does with
 * the context). sock_tcp_ctx_exit takes over every context whose thread has
 * not given it back yet: it sets their stop to NET_STOP_POOL (their I/O then
 * fails with -70 within one slice), waits for their threads, and closes and
 * frees them itself; a thread that then reaches sock_tcp_ctx_close returns at
 * once without touching the context again. Who owns a context is decided
 * under the pool's lock, so each context is closed and freed exactly once.
 * The pool must not be given new connections once its exit has begun: free
 * the server first.
 *
 * A worker that does not end within 1000 ms of the stop is cancelled, unless
 * the pool is made with keep_slow: then it is left to finish (a slow device
 * operation is never cut in the middle), gives its context back itself with
 * sock_tcp_ctx_close, and the last such worker frees the pool. */
typedef struct sock_tcp_pool sock_tcp_pool;
typedef struct sock_tcp_ctx sock_tcp_ctx;

typedef void (*sock_tcp_ctx_close_fn)(sock_tcp_ctx *ctx);
typedef int (*sock_tcp_ctx_thread_fn)(sock_tcp_ctx *ctx);

typedef struct sock_tcp_pool_conf {
  const char *name;               /* thread name of every worker (at most 255 characters kept) */
  uint32_t ctx_size;              /* whole context size; at least sizeof(sock_tcp_ctx) */
  sock_tcp_ctx_close_fn close_cb; /* releases the user area; may be null */
  sock_tcp_ctx_thread_fn proc;    /* serves the connection, ends with sock_tcp_ctx_close */
  uint32_t keep_slow;             /* 1: workers slow to stop are left to end, never cancelled */
  uint32_t max_ctx;               /* live contexts at most (0: no cap); the open of one more is refused */
} sock_tcp_pool_conf;

/* Fills the user area of a new context before its thread starts: 0, or
 * nonzero to refuse the connection (undo its own work first). */
typedef int (*sock_tcp_ctx_prep_fn)(sock_tcp_ctx *ctx, void *arg);

/* One accepted connection; the user area follows (ctx_size in total). */
struct sock_tcp_ctx {
  net_ctx nc;                 /* type 0, handle = the accepted socket */
  struct os_thread_t *thread; /* the worker's thread */
  sock_tcp_pool *pool;        /* owning pool */
};

/* The user area of a context. */
static inline void *sock_tcp_ctx_user(sock_tcp_ctx *ctx) { return ctx + 1; }

sock_tcp_pool *sock_tcp_ctx_init(const sock_tcp_pool_conf *conf);
/* From an accept procedure: a context over sock with its thread started, or
 * null (the socket then stays the caller's, who closes it): no memory, no
 * thread, or the pool's cap of live contexts reached. */
sock_tcp_ctx *sock_tcp_ctx_open(sock_tcp_pool *pool, uint64_t sock);
/* The same with prep(ctx, arg) run on the new context before its thread
 * starts (may be null). When the thread cannot start after prep, the close
 * callback undoes prep's work. */
sock_tcp_ctx *sock_tcp_ctx_open2(sock_tcp_pool *pool, uint64_t sock, sock_tcp_ctx_prep_fn prep, void *arg);
/* The worker's last call on its context: close callback, transport closed,
 * context freed, unless the pool's exit has taken the context over. */
void sock_tcp_ctx_close(sock_tcp_pool *pool, sock_tcp_ctx *ctx);
/* Stops every live worker (up to 1000 ms each before cancelling it, or
 * leaving it with keep_slow), frees their contexts and the pool. */
void sock_tcp_ctx_exit(sock_tcp_pool *pool);

/* Whether an accepted socket leaves reserve descriptors free for the rest
 * of the process: new descriptors take the lowest free number, so one at or
 * above the soft limit less reserve means no more than reserve are left.
 * The reserve is at most half the limit. 1 or 0. */
int sock_fd_reserve_ok(uint64_t sock, uint32_t reserve);

/* The peer's address text without the port. */
char *sock_ipaddr_host_cstr(const os_ipaddr *peer, char *out, size_t size);

/* Three timed probes (100 ms apart): the block size for the mean round trip
 * (2 MiB below 2 ms, 16 KiB above 100 ms, else 64 KiB), the mean in ms in
 * *mean when given; -1 when a probe fails. */
typedef int (*net_rtt_probe_fn)(void *arg);
int net_measure_rtt_bs(net_rtt_probe_fn probe, void *arg, double *mean);
/* The block size for a mean round trip in ms, or -1 for a negative mean. */
int net_rtt_block_size(double mean_ms);

#ifdef __cplusplus
}
#endif
