/* Virtual files: buffered streams in the manner of the C library's FILE over
 * interchangeable drivers (local files, in-memory texts, temporary files, a
 * memory sink, command output and raw descriptors), with text-mode
 * carriage-return handling, a byte-order-mark skip and the standard streams. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/env/os_sync.h"
#include "libpal/memory/mem_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VFILE_MAGIC 0x5646494Cu /* "VFIL" as a big-endian word */
#define VFILE_BUF_SIZE 262144u
#define VFILE_CP_UTF8 65001

/* VFILE flags. */
enum {
  VFILE_F_NO_READ = 0x2,  /* "w", "a" without "+" */
  VFILE_F_NO_WRITE = 0x4, /* "r" without "+"; such files are not in the open-file list */
  VFILE_F_APPEND = 0x8,
  VFILE_F_BINARY = 0x10,
  VFILE_F_EOF = 0x100,
  VFILE_F_ERR = 0x200,
  VFILE_F_VOLUME = 0x800, /* opened through a volume path */
};

/* Driver ids of the registry. */
enum {
  QNILE_DRV_FILE = 0, /* os_file_t, the default */
  QNILE_DRV_STR = 1,  /* a NUL-terminated text in memory, read-only, not copied */
  QNILE_DRV_TMP = 2,  /* tmpfile() of the C library */
  QNILE_DRV_MEM = 3,  /* write-only growable memory sink */
  QNILE_DRV_CMD = 4,  /* the whole output of a shell command */
  QNILE_DRV_FD = 5,   /* a raw descriptor (the handle is the descriptor itself) */
};

/* One record per driver. A missing operation is null. Handles belong to the
 * driver; open gives null on failure with errno set. */
typedef struct qnile_drv_ops {
  void *(*open_archive)(const char *archive_path, char *work_buf);
  void (*free_priv)(void *archive);
  void *(*open)(void *user, const char *path, uint32_t flags);
  int (*close)(void *h); /* negative on failure */
  int64_t (*size)(void *h);
  int64_t (*seek)(void *h, int64_t offset, int whence);    /* new position or negative */
  int64_t (*read)(void *h, void *buf, uint64_t n);         /* bytes, 0 at the end, negative on error */
  int64_t (*write)(void *h, const void *data, uint64_t n); /* bytes or negative */
  int (*flush)(void *h);
  void *user;
} qnile_drv_ops;

/* One heap block: this header followed by the buffer. Unread bytes lie
 * between rpos and rend, bytes waiting to be written between wbase and wpos;
 * at most one of the two ranges is in use at a time. */
typedef struct VFILE {
  uint32_t magic;
  uint32_t flags;
  const qnile_drv_ops *ops;
  uint8_t *rpos;
  uint8_t *rend;
  uint8_t *wend;
  uint8_t *wpos;
  uint8_t *wbase;
  uint8_t *buf;
  uint64_t buf_size;
  mutex_t *lock;
  int32_t buf_mode;   /* -1: full buffering */
  int32_t own_handle; /* 1: closing the file closes the driver handle */
  int32_t code_page;
  void *cipher;
  void *handle;
  void *archive;
} VFILE;

/* Record behind a memory-sink handle (driver 3): the data written so far
 * (NUL after it) and the write position. */
typedef struct qnile_mem_sink {
  mem_buf data;
  uint64_t pos;
} qnile_mem_sink;

extern VFILE *qn_stdin;
extern VFILE *qn_stdout;
extern VFILE *qn_stderr;

/* Opening: a VFILE, or null with errno set. Modes as fopen: "r", "w", "a",
 * then "+", "b" and "t"; the first other character ends the mode. Share
 * codes: 0 (64 for read-only opens, 32 otherwise), 16, 32, 48, 64, 128. */
VFILE *qnopen(const char *path, const char *mode, int share);
VFILE *qnopen_ops(const char *path, const char *mode, const qnile_drv_ops *ops);
VFILE *qnopen_str(const char *text);
VFILE *qnopen_drv(int id, const char *path, const char *mode);
VFILE *qnopen_handle(void *handle, int id, int own_handle, const char *mode);
int qnclose(VFILE *f); /* 0 or -1 */

/* The plain forms take the file's mutex; the _unlock forms expect it held. */
void qnlock(VFILE *f);
void qnunlock(VFILE *f);
size_t qnread(void *buf, size_t size, size_t count, VFILE *f);
size_t qnread_unlock(void *buf, size_t size, size_t count, VFILE *f);
int qngetc(VFILE *f); /* next byte, or -1 */
int qngetc_unlock(VFILE *f);
char *qngets(char *text, int n, VFILE *f);
char *qngets_unlock(char *text, int n, VFILE *f);
size_t qnwrite(const void *data, size_t size, size_t count, VFILE *f);
size_t qnwrite_unlock(const void *data, size_t size, size_t count, VFILE *f);
int qnseek(VFILE *f, int64_t offset, int whence); /* 0 or -1 */
int qnseek_unlock(VFILE *f, int64_t offset, int whence);
int64_t qntell(VFILE *f);
int64_t qntell_unlock(VFILE *f);
int qneof(VFILE *f);
int qnerror(VFILE *f);
/* 0 or -1; a null file flushes every file of the open-file list. */
int qnflush(VFILE *f);
int qnflush_unlock(VFILE *f);

/* Driver of an id, or null. */
const qnile_drv_ops *qnile_get_drv(int id);

/* Layer start and stop (run by library start and stop). */
int qnile_init(void);
void qnile_exit(void);
/* Recreates missing standard streams and drops buffered standard input. */
void qnile_init_std_env(void);
void qnile_check_api(void);

/* Cipher hook: process-wide procedures, none installed in this system. */
typedef void *(*qnile_cipher_create_fn)(const char *alg, const char *key);
typedef void (*qnile_cipher_free_fn)(void *ctx);
typedef int (*qnile_cipher_apply_fn)(void *ctx, void *buf, uint64_t n, int encrypt, uint64_t pos);
extern qnile_cipher_create_fn g_qnile_cipher_create;
extern qnile_cipher_free_fn g_qnile_cipher_free;
extern qnile_cipher_apply_fn g_qnile_cipher_apply;
/* 0, or -1 when no create procedure is installed or it fails. */
int qnile_set_cipher(VFILE *f, const char *alg, const char *key);

#ifdef __cplusplus
}
#endif
