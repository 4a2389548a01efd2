/* The file abstraction: one handle type, os_file_t, for local files and block
 * devices, the standard streams, the virtual devices null/zero/random and
 * extended attributes. Each kind is a table of operations (os_file_ops_t);
 * os_file_open picks the kind from the path and the os_file_ calls forward. */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>
#include <unistd.h> /* SEEK_SET, SEEK_CUR, SEEK_END for os_file_seek */

#include "libpal/comm/verr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. The bit values are shared with the remote file client and must
 * not be renumbered; bits not listed travel through unread. */
enum {
  OS_FILE_RDONLY = 0x1,
  OS_FILE_WRONLY = 0x2,
  OS_FILE_RDWR = 0x4,
  OS_FILE_CREAT = 0x8, /* permissions 0644 */
  OS_FILE_APPEND = 0x10,
  OS_FILE_TRUNC = 0x20,
  OS_FILE_DIRECT = 0x40,
  OS_FILE_SHREAD = 0x100,
  OS_FILE_SHWRIT = 0x200,
  OS_FILE_SHDEL = 0x400,
  OS_FILE_SYNC = 0x800,
  OS_FILE_BDEV = 0x8000,
  OS_FILE_VSS = 0x10000,
  OS_FILE_SPARSE = 0x20000,
  OS_FILE_PARTS = 0x80000, /* path is "path\0letter\0name\0" */
  OS_FILE_TYPED = 0x100000,
  OS_FILE_RAW_PATH = 0x200000, /* the path is not cleaned */
  OS_FILE_EXCL = 0x400000,
};
#define OS_FILE_ACCESS_MASK 0x7u
/* Write access: a flag of 2 or 4. */
#define OS_FILE_IS_WRITE(flags) (((flags) & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0)

/* File control codes (os_file_ioctl). */
enum {
  OS_FILE_GET_INFO = 0,          /* os_file_info_t */
  OS_FILE_GET_ERR_CLASS = 1,     /* uint64_t out: 0 none, 1 EIO, 2 ENXIO, 3 other */
  OS_FILE_GET_ATTR = 2,          /* os_file_attr_t */
  OS_FILE_GET_SPARSE_RANGES = 3, /* refused by every kind */
  OS_FILE_SPARSE_SUPPORT = 4,    /* no argument */
  OS_FILE_WRITE_ZERO = 5,        /* os_file_write_zero_t */
  OS_FILE_SET_TIMES = 6,         /* os_file_times_t */
  OS_FILE_LOCK = 7,              /* os_file_lock_t */
  OS_FILE_SET_READ_TIMEOUT = 8,  /* uint32_t ms */
  OS_FILE_SET_WRITE_TIMEOUT = 9, /* uint32_t ms */
  OS_FILE_CHMOD = 12,            /* the argument pointer's value is the mode */
  OS_FILE_CHOWN = 13,            /* os_file_owner_t */
};

/* Types of os_file_info_t. */
enum {
  OS_FILE_TYPE_DIR = 1,
  OS_FILE_TYPE_FILE = 2,   /* any other local object, or an extended attribute */
  OS_FILE_TYPE_STREAM = 3, /* standard stream or virtual device */
  OS_FILE_TYPE_BDEV = 5,
};

/* Filled by OS_FILE_GET_INFO; callers pass 160 bytes. */
typedef struct os_file_info_t {
  int32_t type;
  int64_t size;
  int64_t offset;
  int32_t block_size;
  char media_name[128];
} os_file_info_t;

typedef struct os_file_write_zero_t {
  const uint8_t *data; /* length zero bytes */
  uint64_t offset;
  uint64_t length;
} os_file_write_zero_t;

typedef struct os_file_times_t {
  int64_t atime_sec;
  uint32_t atime_nsec;
  int64_t mtime_sec; /* 0: modification time left unchanged */
  uint32_t mtime_nsec;
  uint64_t atime_present; /* 0: access time left unchanged */
} os_file_times_t;

/* Lock types: low four bits 1 a shared lock, 3 (in OS_FILE_LOCK) an unlock,
 * anything else an exclusive lock; OS_FILE_LOCK_NOWAIT fails at once. */
enum { OS_FILE_LOCK_SHARED = 1, OS_FILE_LOCK_EXCL = 2, OS_FILE_LOCK_UNLOCK = 3, OS_FILE_LOCK_NOWAIT = 0x10 };
typedef struct os_file_lock_t {
  uint32_t type;
  uint64_t start;
  uint64_t length;
} os_file_lock_t;

typedef struct os_file_owner_t {
  uint32_t uid;
  uint32_t gid;
} os_file_owner_t;

/* Slot procedures. The handle word belongs to the kind; 0 names nothing. */
typedef int64_t (*os_file_read_fn)(uint64_t h, void *buf, uint64_t len);
typedef int64_t (*os_file_writ_fn)(uint64_t h, const void *data, uint64_t len);

typedef struct os_file_ops_t {
  const char *name;
  uint64_t (*init)(const char *path, uint32_t flags);
  uint64_t (*open_ad)(const char *path, uint32_t access, uint32_t ignored, uint32_t disposition);
  uint64_t (*raw_open)(const char *path, int sys_flags, int mode);
  uint64_t (*open_parts)(const char *path, const char *kind, const char *name, uint32_t flags);
  int (*exit)(uint64_t h); /* 1 closed, 0 failed */
  os_file_read_fn read;    /* bytes, 0 at end, -1 error */
  os_file_writ_fn writ;
  int64_t (*pread)(uint64_t h, void *buf, uint64_t len, int64_t offset);
  int64_t (*pwrit)(uint64_t h, const void *data, uint64_t len, int64_t offset);
  int64_t (*readv)(uint64_t h, const struct iovec *iov, int count);
  int64_t (*writv)(uint64_t h, const struct iovec *iov, int count);
  int64_t (*preadv)(uint64_t h, const struct iovec *iov, int count, int64_t offset);
  int64_t (*pwritv)(uint64_t h, const struct iovec *iov, int count, int64_t offset);
  int (*sync)(uint64_t h);                     /* 1 or 0 */
  int (*truncate)(uint64_t h, int64_t length); /* 1 or 0 */
  int64_t (*seek)(uint64_t h, int64_t offset, int whence);
  int64_t (*offset)(uint64_t h);
  int64_t (*size)(uint64_t h);
  int (*ioctl)(uint64_t h, uint32_t code, void *arg, uint32_t arglen); /* 1 or 0 */
} os_file_ops_t;

/* Created by os_file_open, freed by os_file_close. */
typedef struct os_file_t {
  uint64_t handle;
  const os_file_ops_t *ops;
  char *path;          /* cleaned path; for a part list the whole list */
  int64_t sparse_size; /* high-water size in sparse mode */
  uint8_t sparse;
} os_file_t;

/* Null with errno set on failure. */
os_file_t *os_file_open(const char *path, uint32_t flags);
/* As os_file_open; a failure fills errp from errno. */
os_file_t *os_file_open2s(const char *path, uint32_t flags, uint32_t ignored, errp_t *errp);
int os_file_close(os_file_t *f);  /* 1 or 0 */
int os_file_close2(os_file_t *f); /* 0 or -1 */

int64_t os_file_read(os_file_t *f, void *buf, uint64_t len);
int64_t os_file_write(os_file_t *f, const void *data, uint64_t len);
int64_t os_file_pread(os_file_t *f, void *buf, uint64_t len, int64_t offset);
int64_t os_file_pwrit(os_file_t *f, const void *data, uint64_t len, int64_t offset);
int64_t os_file_readv(os_file_t *f, const struct iovec *iov, int count);
int64_t os_file_writv(os_file_t *f, const struct iovec *iov, int count);
int64_t os_file_seek(os_file_t *f, int64_t offset, int whence);
int64_t os_file_offset(os_file_t *f);
int64_t os_file_size(os_file_t *f);
int os_file_fsync(os_file_t *f);                                            /* 1 or 0 */
int os_file_fsync2(os_file_t *f);                                           /* 0 or -1 */
int os_file_ftruncate(os_file_t *f, int64_t length);                        /* 1 or 0 */
int os_file_ioctl(os_file_t *f, uint32_t code, void *arg, uint32_t arglen); /* 1 or 0 */
int os_file_get_info(os_file_t *f, os_file_info_t *info);                   /* 0 or -1 */

/* Clamped to 1000..600000 ms with a warning; 1 or 0. */
int os_file_read_write_timeout(os_file_t *f, int is_read, int ms);
int os_file_set_read_timeout(os_file_t *f, int ms);
int os_file_set_write_timeout(os_file_t *f, int ms);

/* Fills errp from errno; always 0. */
int os_file_last_vperror(void *ignored, errp_t *errp);
uint64_t os_file_handle_of(os_file_t *f);
/* 1 when f reads on without an end of its own (a character device such as
 * /dev/zero, a socket, the "zero" and "random" kinds): a whole-file read of
 * it would never end. 0 otherwise (regular files, FIFOs, block devices). */
int os_file_is_endless(os_file_t *f);

/* Rebinds a standard stream handle (kinds "stdin", "stdout", "stderr" only):
 * the handle word, and each non-null procedure into its kind's table. */
int os_file_set_std_fd_proc(os_file_t *f, uint64_t handle, os_file_read_fn read, os_file_writ_fn writ);
void pl_std_fd_proc_reset(void);

extern os_file_t *g_pl_stdin;
extern os_file_t *g_pl_stdout;
extern os_file_t *g_pl_stderr;
int pl_file_init(void);
void pl_file_exit(void);

/* Creates prefix_XXXXXXXXXXXXXXXX exclusively; the name goes to path_out. */
os_file_t *os_file_open_unique(const char *prefix, char *path_out, size_t size);
/* Whole-file helpers; results are freed with os_free. */
char *os_file_read_text(const char *path);
void *os_file_read_all(const char *path, uint64_t *length);
/* As os_file_read_all, but a file of more than max bytes is null with errno
 * EFBIG, refused by its size before any read, or (growing, or a pipe) once
 * more than max bytes came. */
void *os_file_read_all_max(const char *path, uint64_t max, uint64_t *length);
int os_file_write_text(const char *path, const char *text); /* 0 or -1 */

/* "rw,sparse" -> 0x20004. Words split on ",", "." and "-", any case; the
 * text is cut up in place. */
uint32_t os_sflag2pf(char *text);

/* Kinds (os_file_kind_*.cpp). */
/* Error class: origin 1 a Windows error code, otherwise an errno value. */
int os_errno_class(int origin, int number);
/* POSIX record locks over [start, start + length); 0 or -1. */
int os_file_lock(int fd, uint32_t type, uint64_t start, uint64_t length);
int os_file_unlock(int fd, uint32_t ignored, uint64_t start, uint64_t length);
/* Creates an empty file (and its parents) unless a non-directory exists; 0 or -1. */
int os_file_create_empty(const char *path);

#ifdef __cplusplus
}
#endif
