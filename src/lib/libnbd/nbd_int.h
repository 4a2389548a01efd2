/* Private to the NBD server: the client context (a worker context of
 * libnet's pool), the thin pool layer over it, and the calls its files share
 * (transport helpers, export open, handshake, request loop). */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libblock/bd.h"
#include "libnet/net_ctx.h"
#include "libnet/sock_srv.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_thread.h"

namespace nbd {

constexpr const char *kTag = "bdsrv";

/* Longest export name: the block layer's URL buffer less its terminator. */
constexpr uint32_t kNameMax = 8191;
/* Room of the export name's log form (masked, escaped, cut). */
constexpr size_t kLogNameMax = 512;
/* Largest READ or WRITE; larger requests get EINVAL instead of a buffer of
 * any u32 size. */
constexpr uint32_t kMaxRequest = 32u * 1024 * 1024;
/* Options one connection may send before it enters an export (a listing
 * client asks once per export, so it is generous). */
constexpr uint32_t kMaxOptions = 4096;
/* Connections served at once; one more is closed as soon as it is accepted
 * (each holds a thread, its descriptors and its buffers). */
constexpr uint32_t kMaxClients = 1024;
/* An address's share of what all connections share (places, the payload
 * budget): this part of each. Under contention an address holding more
 * gives way first to one that keeps to its share; an address alone may
 * still use all of either. */
constexpr uint32_t kShareParts = 4;
/* Under contention no address holds more than this many places: when every
 * place is taken, a connection from an address holding fewer takes the
 * place of one of the address holding the most, once that holds more (its
 * oldest connection still in the handshake, else its connection idle the
 * longest between requests, if for kIdleYieldMs or more). */
constexpr uint32_t kAddrShare = kMaxClients / kShareParts;
constexpr uint64_t kIdleYieldMs = 30000;
/* Contexts beyond kMaxClients: connections that gave their place away and
 * are still ending (within one read slice). */
constexpr uint32_t kEndingRoom = 64;
/* Descriptors a new connection must leave free: its device opens need some. */
constexpr uint32_t kFdReserve = 16;
/* Read limit of each socket read of a connection. */
constexpr int32_t kReadTimeoutMs = 3000;
/* The whole handshake, from the accept to the export entered: a client that
 * drips its options a byte at a time would otherwise hold a connection, one
 * of kMaxClients, for as long as it likes. */
constexpr uint64_t kHandshakeMs = 10000;
/* A request, from its first byte to the last byte of its payload: a client
 * that sends part of a header, or a WRITE without all its payload, and then
 * drips a byte now and then would hold its connection for good. A payload
 * gets kRequestMs and a second more for each kPayloadRate bytes. A
 * connection between requests has no limit: idle clients are common. */
constexpr uint64_t kRequestMs = 10000;
constexpr uint64_t kPayloadRate = 64u * 1024;
/* The request buffer a context starts with. */
constexpr uint32_t kInitialBuf = 4096;
/* The largest request buffer a connection keeps between requests: the
 * request sizes of common clients (up to 2 MiB) reuse it; a larger one is
 * given back after its request. One idle for a whole read limit gives back
 * whatever it holds above kOwnBuf, so idle connections hold little. */
constexpr uint32_t kKeepBuf = 2u * 1024 * 1024;
/* Request buffers: up to kOwnBuf bytes are the connection's own (its place
 * pays for them); every byte above comes from one budget that all the
 * connections share, so clients that send large WRITEs and then hold back
 * their last bytes cannot make the server hold more than that. A request
 * that finds the budget spent waits for it up to kBudgetWaitMs (never past
 * its own deadline) and is then answered ENOMEM. */
constexpr uint32_t kOwnBuf = 128u * 1024;
constexpr uint64_t kPayloadBudget = 256ull * 1024 * 1024;
constexpr uint64_t kBudgetWaitMs = 5000;
/* While a request of an address holding no more than its share of the
 * budget (kPayloadBudget / kShareParts) waits for it, an address holding
 * more gets none (its waiting requests are answered ENOMEM at once), and
 * its connection whose request, with budget bytes in its buffer, has run
 * the longest, kPinYieldMs or more, is closed; then the next, until enough
 * bytes are on their way back. How long a request runs is the client's to
 * choose: it sends its payload, takes its reply, and names the source (a
 * web server it runs) as slowly as it likes. */
constexpr uint64_t kPinYieldMs = 1000;
/* Bytes read ahead from the socket: the headers of pipelined requests
 * (and small payloads) arrive with one receive. */
constexpr uint32_t kInBuf = 4096;
/* Room in front of the request data for the simple reply header, so that a
 * READ reply leaves in one send. */
constexpr uint32_t kReplyRoom = 16;

/* What one address holds of the shared tables; kept while a connection of
 * it lives. */
struct addr_share {
  uint32_t places;   /* places its connections hold */
  uint32_t conns;    /* its connections not released yet */
  uint64_t pinned;   /* budget bytes their buffers hold */
  uint64_t yielding; /* of them, those of connections told to give way */
};

/* state flags */
constexpr uint32_t CLI_STATE_NO_ZEROES = 0x4;
/* The last budget request was refused so that a request of an address
 * within its share gets the bytes. */
constexpr uint32_t CLI_STATE_GAVE_WAY = 0x8;

/* One connection: a worker context of the client pool (its net_ctx nc over
 * the accepted socket, its "clisrv" thread), zeroed when taken; who releases
 * it, the thread or the stop, is the pool's business. */
struct cli_ctx : sock_tcp_ctx {
  uint32_t cflags;   /* client handshake flags, stored when the export is entered */
  uint32_t state;    /* CLI_STATE_* */
  uint32_t readonly; /* copied from nbd_conf when the thread starts */
  char *name;        /* export name as the client sent it (owned) */
  uint32_t name_len; /* its length as sent: a NUL inside makes it shorter as a text */
  bd_ctx *dev;       /* the open export, or null (owned) */
  uint8_t *buf;      /* kReplyRoom bytes, then buf_cap bytes of request data */
  uint32_t buf_cap;
  uint32_t buf_charged; /* bytes of buf_cap taken from the shared budget (under its lock) */
  uint64_t size; /* bd_size of the device */
  /* The open export takes no writes: the connection is read-only, or its
   * source cannot be written and was opened read-only. */
  uint32_t export_ro;
  char peer[80];

  /* Data of the option being negotiated that has not been read yet; only
   * the opt_* helpers of the handshake read it. */
  uint32_t opt_left;

  /* Read-ahead of the connection (net_read_buffered) and its bytes. */
  net_rbuf in;
  uint8_t in_buf[kInBuf];

  /* Tick (ms) by which the handshake must be done; 0 once the export is
   * entered. While it runs, every read and write of the connection ends at
   * it (hs_abort is the connection's abort hook then). */
  uint64_t hs_deadline;
  net_abort_ops hs_abort;
  /* Tick (ms) by which the request being read must be whole; 0 between
   * requests. While it is set, req_abort is the connection's abort hook. */
  uint64_t req_deadline;
  net_abort_ops req_abort;

  /* Read by the listen thread when it looks for a place to take (atomic
   * access): 1 once the export is entered; the tick since which the
   * connection waits between requests (0 while a request runs). */
  uint32_t entered;
  uint64_t idle_since_ms;
  /* The tick of the first byte of the request under way, until its reply
   * is out; 0 between requests (atomic access). */
  uint64_t busy_since_ms;
  /* What its address holds, from the place taken to the release; and the
   * budget bytes it gives back once told to give way (both under the lock
   * of the shared tables). */
  addr_share *share;
  uint32_t giving_way;

  char *log_name; /* the export name with its secrets masked (owned) */
  /* Handed to the device's open: a stop of this connection, or the end of
   * its handshake's time, also ends a pending request of a remote device
   * (qnsd, a web server) instead of waiting it out. */
  net_abort_ops abort;
};

inline uint8_t *cli_data(cli_ctx *ctx) { return ctx->buf + kReplyRoom; }

/* Pool. */
int cli_mgr_init(void);
void cli_mgr_exit(void);
/* 1 once the stop has freed the pool and every context is released. */
int cli_mgr_all_stopped(void);
int accept_proc(uint64_t sock, const os_ipaddr *peer, void *user);
int client_thread(sock_tcp_ctx *tcp);
void nbd_readonly_src_set(const uint32_t *flag);

/* The connection's transport: net_read_buffered over the read-ahead and
 * net_write_all. A read ends short only when no byte came for a whole read
 * limit or the peer closed; writes go on while bytes keep moving. During the
 * handshake both also end at its deadline (-1). Bytes moved, or -1 on an
 * error or a stop. */
int nbd_recv(cli_ctx *ctx, void *buf, size_t len);
int nbd_send(cli_ctx *ctx, const void *data, size_t len);
/* Reads and drops len bytes: 0, or -1 when they did not all come. */
int nbd_sock_skip(cli_ctx *ctx, uint64_t len);
/* Request data room of at least len bytes (the contents are not kept): 0,
 * or -1 when no memory or budget could be had by the tick wait_until (0:
 * no waiting). */
int cli_buf_reserve(cli_ctx *ctx, uint32_t len, uint64_t wait_until = 0);
/* The same, keeping the data the buffer holds. */
int cli_buf_grow(cli_ctx *ctx, uint32_t len, uint64_t wait_until);
/* The shared budget's size and the longest a request waits for it
 * (kPayloadBudget and kBudgetWaitMs unless a test sets others while no
 * connection runs). */
void cli_budget_set(uint64_t limit, uint64_t wait_ms);
uint64_t cli_budget_wait_ms(void);
/* Bytes of the shared budget held now (for tests that wait for a state). */
uint64_t cli_budget_used(void);
/* A request is under way from now on (1), or its reply is out (0). */
void cli_request_busy(cli_ctx *ctx, int busy);
/* Gives back a request buffer larger than keep, or larger than kOwnBuf
 * while a request waits for the budget (the initial one takes its place;
 * the large one stays when that cannot be had). */
void cli_buf_trim(cli_ctx *ctx, uint32_t keep);

/* Export: replaces ctx->name (and its masked log form) with a copy of name. */
int cli_set_name(cli_ctx *ctx, const char *name, size_t len);
/* Closes the device open on the context, if any. */
void cli_close_device(cli_ctx *ctx);
/* Opens ctx->name, closing any device opened before: read-write on a
 * read-write connection, read-only (export_ro set) when the source refuses
 * writing as such. 0, or -1 with the reason in errp. */
int block_open_file(cli_ctx *ctx, errp_t *errp);

/* Handshake: 1 enter transmission, 0 end the connection. */
int negotiate(cli_ctx *ctx);
/* The handshake's deadline is over: transmission has no overall limit. */
void cli_handshake_done(cli_ctx *ctx);
/* 1 when the handshake ran past its deadline. */
int cli_handshake_expired(const cli_ctx *ctx);
/* The request being read has to be whole by its first byte's tick plus ms
 * (a later call moves the deadline from that same start); reads end at it. */
void cli_request_deadline(cli_ctx *ctx, uint64_t start, uint64_t ms);
/* The request is whole: no deadline until the next one begins. */
void cli_request_done(cli_ctx *ctx);
/* 1 when the request being read ran past its deadline. */
int cli_request_expired(const cli_ctx *ctx);
/* Request loop until NBD_CMD_DISC, a read failure or a stop. */
void mainloop_threaded(cli_ctx *ctx);
/* The one mapping from an open's error (verr code) to the reply class of
 * the refused export (NBD_REP_ERR_*). */
uint32_t nbd_rep_err_of(int verr);
/* The one mapping from a device error (verr code) to an NBD error number. */
uint32_t nbd_errno_of(int verr);
/* The zero buffer of write zeroes (frees it). */
void nbd_zero_buf_free(void);
/* The export list kept for NBD_OPT_LIST (frees it). */
void nbd_list_cache_free(void);

}  // namespace nbd
