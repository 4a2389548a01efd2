/* Client of the qnsd remote file protocol: a session is one logged-in
 * connection ("qnp://" over TCP, "qnps://" over TLS); files are opened on it
 * and read and written in chunks packed by the session's codec. Every
 * failure is written into the error record the session was opened with. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libnet/net_ctx.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every request. */
enum {
  QNSD_OK = 0,
  QNSD_NET_ERROR = 1,
  QNSD_DATA_ERROR = 2,
  QNSD_TIMEOUT = 3,
  QNSD_SRV_ERROR = 4,
  QNSD_MEM_ERROR = 5,
  QNSD_USER_STOP = 6,
  QNSD_UNPACK_ERROR = 7,
  QNSD_DATA_LEN_ERROR = 8,
  QNSD_EMPTY_LIST = 9,
};

/* Handle kinds (first u32 of every handle). */
enum { QNSD_KIND_SESSION = 0, QNSD_KIND_FILE = 1, QNSD_KIND_DIR = 2 };

/* Extra open flags understood by the server. */
#define QNSD_OFLAG_VSS 0x10000u
#define QNSD_OFLAG_LIST 0x80000u
#define QNSD_OFLAG_CHAIN 0x100000u

/* File controls (command 20). */
enum {
  QNSD_FCTL_PACK = 10001,
  QNSD_FCTL_PING = 10002,
  QNSD_FCTL_RTIMEOUT = 10100,
  QNSD_FCTL_WTIMEOUT = 10105,
};

/* Extended controls (command 8). */
enum {
  QNSD_IOCTL2_HASH_INIT = 10103,
  QNSD_IOCTL2_HASH_GET = 10104,
  QNSD_IOCTL2_HASH_CTL = 10105,
  QNSD_IOCTL2_BCOUNT_INIT = 10106,
  QNSD_IOCTL2_BCOUNT_GET = 10107,
  QNSD_IOCTL2_PWRITEX = 10108,
  QNSD_IOCTL2_PWRITEX_INIT = 10109,
  QNSD_IOCTL2_PWRITEX_MAX = 10110,
  QNSD_IOCTL2_HASH_GET2 = 10113,
  QNSD_IOCTL2_CPREAD = 10114,
  QNSD_IOCTL2_CPWRITE = 10115,
};

typedef struct qnsd_cli_ctx qnsd_cli_ctx;
typedef struct qnsd_file_ctx qnsd_file_ctx;

const char *qnsd_cli_status_name(int status);

/* Once per process: the codec layer and the reply-field tables. */
void qnsd_cli_init(void);
/* A logged-in session, or null with the reason in errp (must not be null).
 * abort may be null; it ends pending reads when set. */
qnsd_cli_ctx *qnsd_cli_connect(const char *url, net_abort_ops *abort, errp_t *errp);
qnsd_cli_ctx *qnsd_cli_connect3_imp(const char *url, net_abort_ops *abort, int login, errp_t *errp);
/* Closes the files and logs out (remote 1, no reply awaited); frees all. */
int qnsd_cli_exit(qnsd_cli_ctx *s);
int qnsd_cli_exit_imp(qnsd_cli_ctx *s, int remote);
void qnsd_cli_free(qnsd_cli_ctx *s);
const char *qnsd_cli_last_error_str(void *handle);
void qnsd_cli_set_last_error(qnsd_cli_ctx *s, int status);
qnsd_cli_ctx *cli_get_ctx(void *handle, uint64_t *fd);
int qnsd_cli_ping(void *session);

/* Accessors of a session. */
uint32_t qnsd_cli_block_size(const qnsd_cli_ctx *s);
uint8_t qnsd_cli_frame_version(const qnsd_cli_ctx *s);
const char *qnsd_cli_srv_ver(const qnsd_cli_ctx *s);

qnsd_file_ctx *qnsd_cli_open(qnsd_cli_ctx *s, const char *path, uint32_t flags);
int qnsd_cli_close(qnsd_file_ctx *f);
int64_t qnsd_cli_pread(qnsd_file_ctx *f, void *buf, uint64_t len, int64_t offset);
int64_t qnsd_cli_pwrite(qnsd_file_ctx *f, const void *buf, uint64_t len, int64_t offset);
int64_t qnsd_cli_preadz(qnsd_file_ctx *f, void *buf, uint64_t len, uint32_t *plain, int64_t offset, uint32_t *packed);
int64_t qnsd_cli_pwritez(qnsd_file_ctx *f, const void *data, uint32_t plain, uint32_t packed, int64_t offset);
int64_t qnsd_cli_lseek(qnsd_file_ctx *f, int64_t offset, int whence);
int qnsd_cli_fsync(qnsd_file_ctx *f);
int qnsd_cli_ftruncate(qnsd_file_ctx *f, uint64_t len);
/* Code 0: os_file_info_t from the file information request; file controls
 * go out as command 20 (len -1: strlen + 1). */
int qnsd_cli_ioctl(void *handle, uint32_t code, void *data, int len);
int64_t qnsd_cli_get_size(qnsd_file_ctx *f);
int64_t qnsd_cli_get_offset(qnsd_file_ctx *f);
int qnsd_cli_set_fd_read_timeout(qnsd_file_ctx *f, int ms);
int qnsd_cli_set_fd_write_timeout(qnsd_file_ctx *f, int ms);
uint32_t qnsd_cli_get_pack_type(qnsd_file_ctx *f);
int qnsd_cli_srv_feature_v182(void *handle);

/* Extended controls: 0 or -1; the wrappers return the output length, 0 or -1. */
int qnsd_cli_ioctl2(void *handle, uint32_t code, const void *text, int len, void *out, uint32_t cap, uint32_t *out_len);
int qnsd_cli_hash_init(qnsd_file_ctx *f, uint32_t a, uint64_t b, int8_t c, const char *text);
int qnsd_cli_hash_get(qnsd_file_ctx *f, uint64_t a, uint64_t b, void *out, uint64_t cap);
int qnsd_cli_hash_ctl(qnsd_file_ctx *f, uint32_t a, void *out, uint64_t cap);
int qnsd_cli_hash_get2(qnsd_file_ctx *f, void *out, uint64_t cap);
int qnsd_cli_bcount_init(qnsd_file_ctx *f, uint32_t a, uint64_t b, int8_t c, const char *text);
int qnsd_cli_bcount_get(qnsd_file_ctx *f, uint64_t a, uint64_t b, void *out, uint64_t cap);
int64_t qnsd_cli_pwritex(qnsd_file_ctx *f, uint32_t fill, uint64_t length, int64_t offset);
int qnsd_cli_pwritex_init(qnsd_file_ctx *f, uint32_t fill, uint64_t chunk);
int qnsd_cli_pwritex_max(qnsd_file_ctx *f, uint64_t *limit);
int qnsd_cli_cpread_buf(qnsd_file_ctx *f, const void *text, uint64_t len, void *out, uint64_t cap);
int qnsd_cli_cpwrite_buf(qnsd_file_ctx *f, const void *text, uint64_t len, void *out, uint64_t cap);

#ifdef __cplusplus
}
#endif
