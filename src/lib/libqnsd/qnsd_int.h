/* Inside the qnsd client: the session and file records, the frame calls and
 * the request cycle that every request runs, shared by the session, file and
 * control files of this folder (and by the tests). */
#pragma once
#include <stdint.h>

#include "libnet/net_ctx.h"
#include "libpal/basic/pl_array.h"
#include "libqnsd/qnsd_cli.h"
#include "libqnsd/sd_blob.h"
#include "libqnz/zcomp.h"

#define QNSD_TAG "sdcli"

/* Command numbers. */
enum {
  QNSD_CMD_LOGIN = 1,
  QNSD_CMD_LOGOUT = 2,
  QNSD_CMD_INFO = 4,
  QNSD_CMD_IOCTL2 = 8,
  QNSD_CMD_OPEN = 10,
  QNSD_CMD_CLOSE = 11,
  QNSD_CMD_READ = 12,
  QNSD_CMD_WRITE = 13,
  QNSD_CMD_FLUSH = 14,
  QNSD_CMD_SEEK = 15,
  QNSD_CMD_TRUNCATE = 16,
  QNSD_CMD_FINFO = 19,
  QNSD_CMD_FCTL = 20,
  QNSD_CMD_PREAD = 29,
  QNSD_CMD_PWRITE = 30,
  QNSD_CMD_PATTERN = 50,
  QNSD_CMD_LOGIN2 = 90,
  QNSD_CMD_LOGIN3 = 91,
};

enum {
  QNSD_PORT = 6688,
  QNSD_TLS_PORT = 6686,
  QNSD_ERRSTR_SIZE = 4096,
  QNSD_URL_SIZE = 8192,
};

struct qnsd_cli_ctx {
  uint32_t kind; /* QNSD_KIND_SESSION */
  net_ctx net;
  uint8_t srv_frame_ver; /* byte 2 of the first reply; 0 before it */
  uint8_t asked_cmd;     /* command of the request in flight: its reply names it */
  char url[QNSD_URL_SIZE];
  char *host;
  uint32_t port;
  uint32_t read_timeout_ms;
  uint32_t write_timeout_ms;
  errp_t *errp;
  char *user;
  char *password;
  int32_t srv_errno;
  char srv_errstr[QNSD_ERRSTR_SIZE];
  int32_t net_errno; /* errno of the last transport failure, 0 when none */
  sd_blob_buf req;
  uint8_t *reply;
  uint32_t reply_cap;
  uint32_t block_size;
  zcomp_ctx codec;
  char srv_ver[32];
  uint8_t feat_ns_times;
  uint8_t feat_pos_io;
  uint8_t feat_chain_copy;
  uint8_t srv_windows;
  pl_array_t files;
  pl_array_t dirs;
};

struct qnsd_file_ctx {
  uint32_t kind; /* QNSD_KIND_FILE */
  qnsd_cli_ctx *session;
  char *path;
  uint32_t flags;
  uint64_t fd;
  uint64_t pos;
  uint8_t rtimeout_pending;
  uint8_t wtimeout_pending;
  uint8_t end_known; /* end holds the file's length as this handle last learnt it */
  uint64_t end;      /* from the file information, moved by writes and truncates */
};

/* Reply-field tables of every request kind. */
enum {
  QNSD_POL_ERRNO = 0,
  QNSD_POL_ERRSTR = 1,
};
extern const sd_blob_policy qnsd_pol_base[2];
extern const sd_blob_policy qnsd_pol_login[3];
extern const sd_blob_policy qnsd_pol_login2[4];
extern const sd_blob_policy qnsd_pol_info[3];
extern const sd_blob_policy qnsd_pol_open[3];
extern const sd_blob_policy qnsd_pol_read[5];
extern const sd_blob_policy qnsd_pol_write[3];
extern const sd_blob_policy qnsd_pol_seek[3];
extern const sd_blob_policy qnsd_pol_finfo[7];
extern const sd_blob_policy qnsd_pol_data[3];

/* Frames. The send always gives 0: a failed or incomplete send closes the
 * transport, so the receive that follows fails with status 1. */
int qnsd_send_request(qnsd_cli_ctx *s, uint8_t cmd, const void *payload, uint32_t len);
/* One reply into s->reply; len = its top attribute's length rounded up to 4.
 * A receive that loses the frame boundary closes the transport, so a reply
 * that arrives late is never read as the answer to a later request. */
int client_recv_response(qnsd_cli_ctx *s, uint32_t *len);
int client_recv_response_imp(qnsd_cli_ctx *s, uint32_t *len);

/* The request cycle over the request built in s->req: send, receive, parse
 * with the table into out (count slots), and the server's errno. Status. */
int qnsd_request(qnsd_cli_ctx *s, uint8_t cmd, const sd_blob_policy *pol, int count, sd_blob_attr **out);
/* Starts a request in s->req (an empty table). */
int qnsd_req_begin(qnsd_cli_ctx *s);
/* True while the transport is open. */
bool qnsd_connected(const qnsd_cli_ctx *s);
/* Ends the transport after a failure that leaves the stream position unknown
 * (every later request of the session fails at once). */
void qnsd_drop_transport(qnsd_cli_ctx *s);
/* A reply that does not answer the request sent: it may be a late answer to
 * an earlier one, and the real answer may still be on its way, so the
 * transport ends. Logs why; status QNSD_DATA_ERROR. */
int qnsd_refuse_reply(qnsd_cli_ctx *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* A zero-filled session with its transport fields set (no connection). */
qnsd_cli_ctx *qnsd_session_alloc(void);
/* Feature flags and block-size-independent settings from a version text. */
void qnsd_apply_version(qnsd_cli_ctx *s, const char *ver);
bool qnsd_ver_at_least(const qnsd_cli_ctx *s, const char *ver);

/* File control (command 20) on a remote fd: status. */
int qnsd_fctl(qnsd_cli_ctx *s, uint64_t fd, uint32_t code, const void *data, int len);

/* -12 "not supported, please upgrade ..." into the session's record. */
void qnsd_set_upgrade_error(qnsd_cli_ctx *s, const char *func);
