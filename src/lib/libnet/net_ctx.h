/* net_ctx: one byte-stream object whatever carries it (TCP with optional TLS,
 * the standard streams, a named-pipe end, a serial line, a memory buffer).
 * Reads and writes wait in short slices so that a time limit, a stop request
 * from another thread or an abort hook ends them promptly. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libnet/sock_tcp_opts.h"
#include "libpal/comm/verr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transport types (net_ctx.type). */
enum {
  NET_TCP_TYPE = 0,      /* TCP, plain or TLS (ssl set); handle = socket handle */
  NET_TCP2_TYPE = 1,     /* reserved; treated as NET_TCP_TYPE */
  NET_STDIO_TYPE = 2,    /* standard input and output; no handle */
  NET_PIPE_SRV_TYPE = 3, /* named pipe, server end; handle = os_name_pipe_srv * */
  NET_PIPE_CLI_TYPE = 4, /* named pipe, client end; handle = os_name_pipe_cli * */
  NET_SERIAL_TYPE = 5,   /* serial line; handle = descriptor plus one */
  NET_MEM_TYPE = 6,      /* memory buffer; handle = net_mem * */
};

/* Values of net_ctx.stop: any nonzero value ends the context's socket I/O
 * with -70; NET_STOP_POOL marks a worker context that its pool tears down. */
enum {
  NET_STOP_NONE = 0,
  NET_STOP_REQ = 1,
  NET_STOP_POOL = 2,
};

/* Slice lengths of the socket waits (ms). */
enum {
  NET_READ_SLICE_MS = 300,
  NET_WRITE_SLICE_MS = 500,
};

/* Abort hook, owned by the caller and shared by every connection it opens.
 * abort nonzero, or callback(user, timeout_ms) nonzero, aborts every pending
 * connect and read that watches it (writes watch only the stop flag). */
typedef int (*net_abort_fn)(void *user, int timeout_ms);
typedef struct net_abort_ops {
  uint32_t abort;        /* read between slices; set from any thread */
  net_abort_fn callback; /* may be null; polled between wait slices */
  void *user;
  /* The address text of the peer a device is opened for, or null: what the
   * device holds for the open is charged to it. */
  const char *peer;
} net_abort_ops;

typedef struct net_ctx net_ctx;

/* TLS hooks: bytes moved or -1. */
typedef int (*net_read_fn)(net_ctx *nc, void *buf, size_t len);
typedef int (*net_write_fn)(net_ctx *nc, const void *data, size_t len);

/* Owned by its user, usually embedded at the start of a larger record; a
 * zero-filled context is TCP, not connected. One thread reads and writes a
 * context at a time; another thread may set stop (or the abort flag) at any
 * moment, and the I/O thread sees it at its next wait slice. */
struct net_ctx {
  uint32_t type;        /* NET_*_TYPE */
  uint64_t handle;      /* by type, see above; 0 for none */
  void *ssl;            /* TLS session of an encrypted TCP context, else null */
  int32_t timeout_ms;   /* limit of every read and write; < 0 waits without limit;
                           0 before net_open3: taken from the URL */
  errp_t err;           /* last error of a read or write */
  uint8_t eof;          /* peer closed or gone: socket I/O fails at once (-452) */
  int32_t stop;         /* NET_STOP_*; written by other threads */
  net_abort_ops *abort; /* may be null */
  net_read_fn ssl_read;
  net_write_fn ssl_write;
};

/* Opens a client transport from a URL: "net://mem" (memory buffer), or one of
 * the stream schemes "tcp", "tcps", "http", "https", "qnp", "qnps" (query keys
 * "read_timeout", "connect_timeout" in seconds, 1..600, "proxy", "proxy_url").
 * opts may be null for defaults from the URL; errp must not be null.
 * 0, or -1 with the reason in errp. */
int net_open3(net_ctx *nc, const char *url, sock_tcp_opts *opts, errp_t *errp);

/* Bytes read: len, or fewer after a time-out (err -40) or the end of the
 * stream (eof set); -1 on error (err says why: -70 stop or abort, -452 read
 * after the end, system errors). */
int net_read(net_ctx *nc, void *buf, size_t len);
/* len, or fewer after a time-out (err -40); -1 on error; 0 for len 0. */
int net_write(net_ctx *nc, const void *data, size_t len);
/* Clears stop and eof, closes what the type owns; 0, or -1 for the serial
 * and unknown types. The context can be opened again afterwards. */
int net_close(net_ctx *nc);

/* The socket paths of net_read and net_write (type 2 goes to the standard
 * streams); also the TLS library's transport. */
int net_sock_read(net_ctx *nc, void *buf, size_t len);
int net_sock_write(net_ctx *nc, const void *data, size_t len);

/* Read-ahead of a socket context for binary protocols that read many small
 * pieces: data[pos, len) is not consumed yet. Owned by the caller, kept next
 * to its context; zero-filled with data and cap set is empty. */
typedef struct net_rbuf {
  uint8_t *data;
  uint32_t cap;
  uint32_t pos;
  uint32_t len;
} net_rbuf;

/* Buffered read (plain TCP; other transports go to net_read unbuffered):
 * what the read-ahead holds first, then one receive of whatever has arrived
 * refills it; pieces of at least cap bytes go straight to buf. Unlike
 * net_read, timeout_ms limits the wait for each next byte, not the whole
 * call, so a large payload keeps coming as long as bytes move. Bytes read:
 * len, or fewer when no byte came for a whole timeout_ms (err -40) or the
 * peer closed (eof set: the next read fails with -452); -1 on error, stop or
 * abort (err says why). */
int net_read_buffered(net_ctx *nc, net_rbuf *rb, void *buf, size_t len);
/* net_write until len bytes are out or a whole timeout_ms passed without
 * progress: the count, or -1 on error or stop. */
int net_write_all(net_ctx *nc, const void *data, size_t len);
/* Sets the context's stop flag (NET_STOP_*) from any thread; its I/O sees
 * it at the next wait slice. */
void net_stop_set(net_ctx *nc, int32_t value);
/* The stop flag as another thread left it. */
int32_t net_stop_get(const net_ctx *nc);

/* Readers for text protocols.
 * net_read_byte: the byte (0..255) with *got = 1; 0 with *got = 0 when
 * nothing came; -1 on error. */
int net_read_byte(net_ctx *nc, int *got);
/* One byte with the context's limit, then len - 1 more with rest_ms as the
 * limit: 1 + that count, 0 when nothing came, or the negative error. */
int net_read_first(net_ctx *nc, void *buf, size_t len, int rest_ms);
/* A line ended by LF or NUL (neither stored, every CR dropped): its length;
 * 1 with an empty text when the first byte ends it; 0 when nothing came;
 * -1 on error or when the line does not fit (it is consumed all the same). */
int net_read_line(net_ctx *nc, char *buf, size_t size);
/* The same, ended by NUL only. */
int net_read_cstr(net_ctx *nc, char *buf, size_t size);

/* Transport operations behind the dispatch. */
int net_stdio_read(net_ctx *nc, void *buf, size_t len);
int net_stdio_write(net_ctx *nc, const void *data, size_t len);
int npipe_read(net_ctx *nc, void *buf, size_t len);
int npipe_write(net_ctx *nc, const void *data, size_t len);
int net_ssl_read_proc(net_ctx *nc, void *buf, size_t len);
int net_ssl_write_proc(net_ctx *nc, const void *data, size_t len);
/* Installs the TLS hooks (called by the TLS client after its handshake). */
void net_sock_set_ssl_procs(net_ctx *nc, net_read_fn read, net_write_fn write);

/* Memory transport: one message at a time. A write after anything has been
 * read replaces the whole content; a read takes what is not read yet. */
typedef struct net_mem net_mem;
net_mem *net_mem_new(uint64_t capacity);
int net_mem_read(net_mem *m, void *buf, size_t len);
int net_mem_write(net_mem *m, const void *data, size_t len);
void net_mem_free(net_mem *m);

/* Seams for the TCP client (connect with proxies) and the TLS client, which
 * live in their own modules. Until a table is installed, net_open3 connects
 * directly and refuses proxies and TLS with a clear error. */
typedef struct net_tcp_client_ops {
  /* Connected socket handle, or 0 with the reason in errp (may be null). */
  uint64_t (*connect)(const char *host, uint16_t port, sock_tcp_opts *opts, errp_t *errp);
  /* 0 out holds a proxy, 1 no proxy applies, -1 error in errp. */
  int (*proxy_get)(const char *proxy_url, const char *proxy_name, proxy_conf *out, errp_t *errp);
} net_tcp_client_ops;

typedef struct net_tls_client_ops {
  /* Handshake over the connected context: the session, or null with *err
   * -52 when the server closed the connection during it, else -1. On success
   * the hooks are already installed (net_sock_set_ssl_procs). */
  void *(*connect)(net_ctx *nc, int *err);
  void (*close)(void *session); /* close-notify, then free */
  void (*lib_exit)(void);       /* frees the process-wide TLS configuration */
  /* Bytes the session has taken off the connection and decrypted, not yet
   * given to a read (null: none are ever kept). */
  size_t (*pending)(void *session);
} net_tls_client_ops;

/* Install a table (kept by pointer; null restores the built-in behaviour).
 * Meant for start-up, before any connection is opened. */
void net_set_tcp_client_ops(const net_tcp_client_ops *ops);
void net_set_tls_client_ops(const net_tls_client_ops *ops);

/* 1 when bytes of a TCP context wait to be read at once: on the connection,
 * or already taken off it by its TLS session; else 0 (never waits). */
int net_bytes_waiting(const net_ctx *nc);

/* End of the network layer at process exit: frees the TLS configuration,
 * then stops and frees the listen thread and its poller. */
void net_lib_exit(void);

#ifdef __cplusplus
}
#endif
