/* File-system helpers: the attribute record of a file, path facts, directory
 * creation, links and the executable's place, plus the console services
 * (coloured print, a line from standard input, the key=value option table). */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stat;

typedef struct os_file_time_t {
  int64_t sec;
  uint32_t nsec;
} os_file_time_t;

/* Attributes of one file system object, filled from a stat record. The type
 * word depends on who fills it: see os_file_attr_from_stat and os_readdir. */
typedef struct os_file_attr_t {
  uint32_t type;
  uint32_t mode; /* st_mode */
  uint32_t uid;
  uint32_t gid;
  int64_t size;
  os_file_time_t atime;
  os_file_time_t mtime;
  os_file_time_t ctime;
  uint64_t nlink;
  uint64_t dev;
  uint64_t rdev;
  uint64_t ino;
  uint64_t blksize; /* preferred I/O block size */
  uint64_t blocks;  /* allocated 512-byte blocks */
} os_file_attr_t;

/* Type values and bits. */
enum {
  OS_ATTR_TYPE_DIR = 1,
  OS_ATTR_TYPE_FILE = 2,                                  /* regular file (a listing counts links here too) */
  OS_ATTR_TYPE_SPECIAL = 3,                               /* FIFO, character or block device, socket (listings only) */
  OS_ATTR_F_LINK = 0x100,                                 /* symbolic link, or (listings) a mount point */
  OS_ATTR_F_SPARSE = 0x400,                               /* fewer allocated bytes than the size */
  OS_ATTR_F_HAS_SUBDIR = 0x1000,                          /* directory with a subdirectory */
  OS_ATTR_TYPE_LINK = OS_ATTR_F_LINK | OS_ATTR_TYPE_FILE, /* 0x102 */
};

/* Fills every field from st; the type as the file control code reports it:
 * 1 directory, 0x102 symbolic link, 2 anything else. */
void os_file_attr_from_stat(const struct stat *st, os_file_attr_t *attr);

/* 1 exists and is not a directory, 0 directory, 2 missing (ENOENT or
 * ENOTDIR), -1 any other error. Links are followed. */
int os_path_type(const char *path);
/* 1 directory, 0 anything else, -1 stat failed. */
int os_is_dir(const char *path);

/* An existing directory succeeds; an existing non-directory fails with
 * EACCES; otherwise mkdir with mode and, when uid and gid are both not -1,
 * chown. 0 or -1 with errno. */
int os_mkdir_ex(const char *path, int mode, int uid, int gid);
int os_mkdir(const char *path); /* mode 0755 */
/* Creates every missing level of path ("/" and "\" both separate). 0 or -1. */
int os_mkdirs(const char *path);
/* The same for the text before the last separator; -1 for a path without one. */
int os_mkdirs_parent(const char *path);
/* os_mkdirs_parent that also tells what it made: made (size bytes) gets the
 * topmost directory it created, or "" when every level existed. */
int os_mkdirs_parent_made(const char *path, char *made, size_t size);
/* Takes back what os_mkdirs_parent_made made: removes the parent directories
 * of path, deepest first, up to and including top, while they are empty. */
void os_rmdirs_parent(const char *path, const char *top);

/* Canonical absolute path into buffer (4096 bytes); buffer, "" on failure. */
char *os_realpath(const char *path, char *buffer);
/* Link target, NUL-terminated; its length, or -1 (also when it does not fit). */
int os_readlink(const char *path, char *buffer, size_t size);
/* Link target, joined to the link's directory when relative; 0 or -1. */
int os_readlink_abs(const char *path, char *buffer, size_t size);
/* os_readlink_abs for a link, a copy of path for anything else; 0 or -1. */
int os_path_deref(const char *path, char *buffer, size_t size);

int os_remove(const char *path);
int os_rename(const char *from, const char *to);
mode_t os_umask(mode_t mask);

/* The executable's path; 0 or -1. */
int os_exe_get_name(char *buffer, size_t size);
/* The executable's directory with its trailing "/"; 0 or -1. */
int os_exe_get_dir(char *buffer, size_t size);

/* The command line joined with quotes around arguments holding blanks; 0 or
 * -1 when it does not fit (buffer empty). */
int os_argv_join(int argc, char *const *argv, char *buffer, size_t size);
/* One line from standard input (fgets): buffer, or null at the end. */
char *os_stdin_gets(char *buffer, int size);

/* Console colour codes. */
enum {
  OS_COLOUR_NONE = 0,
  OS_COLOUR_INVERSE = 2,
  OS_COLOUR_GREEN = 3,
  OS_COLOUR_WHITE = 4,
  OS_COLOUR_CYAN = 5,
  OS_COLOUR_YELLOW = 7,
  OS_COLOUR_RED = 8,
  OS_COLOUR_RED_INVERSE = 9,
};
/* Colour 0 writes text unchanged; any other wraps it in the colour's escape
 * sequence and the reset sequence. 0. */
int os_console_print(FILE *stream, int colour, const char *text);
int os_console_printf(FILE *stream, int colour, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Key=value option table: rows ended by one with a null key. type 22 stores
 * an int into *(int *)target, type 23 a TCP port (0 to 65535) the same way,
 * any other type a new text into *(char **)target. */
enum { OS_OPT_KV_INT = 22, OS_OPT_KV_PORT = 23 };
typedef struct os_opt_kv_t {
  const char *key;
  void *target;
  uint32_t type;
  char *value; /* owned; set by os_opt_kv_get */
} os_opt_kv_t;

/* "list" prints the keys to standard error and ends the process with status
 * 0. Otherwise "key=value" (key matched in any case) keeps a copy of the value
 * in its row; 0, or -1 for a text without "=" or an unknown key. */
int os_opt_kv_get(os_opt_kv_t *table, const char *text);
/* Stores every row's value into its target: 0, or -1 when a number row's
 * value is not a number of its range (each such row is logged with its key
 * and left as it was; the others are stored). */
int os_opt_kv_apply(os_opt_kv_t *table);
void os_opt_kv_free(os_opt_kv_t *table);

#ifdef __cplusplus
}
#endif
