/* The log file sink: a size-capped text file that takes each record with its
 * own prefix (date and time with microseconds, level, process, thread, tag),
 * its directory, open mode, cipher key and pruning of older files. The
 * logger drives it through log_file_sink_ops, always under its own lock. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "liblog/log2_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VFILE;

#define LOG_FILE_PATH_SIZE 4096
#define LOG_FILE_KEY_SIZE 128
#define LOG_FILE_DEFAULT_SIZE 2097152 /* 2 MiB */
#define LOG_FILE_MIN_SIZE 1024

/* Kinds of file. */
enum {
  LOG_FILE_KIND_PCAP = 1, /* a pcap file of log records */
  LOG_FILE_KIND_TEXT = 2, /* text lines */
};

typedef struct log_file_ctx {
  char path[LOG_FILE_PATH_SIZE];    /* the open file; empty when none is open */
  char pattern[LOG_FILE_PATH_SIZE]; /* configured name, each variable as "?*": finds older files */
  char dir[LOG_FILE_PATH_SIZE];     /* log directory; empty when none was set */
  char key[LOG_FILE_KEY_SIZE];      /* cipher key for the file layer; empty when none */
  char mode[2];                     /* "a" or "w" */
  int32_t size_cap;                 /* bytes; never below LOG_FILE_MIN_SIZE */
  uint32_t kind;                    /* LOG_FILE_KIND_* */
  void *pcap;                       /* pcap writer (through the pcap hook), or none */
  struct VFILE *fp;                 /* open text file, or none */
  /* Device and inode of the descriptor under fp, for the reopen after a fork. */
  uint64_t fd_dev;
  uint64_t fd_ino;
} log_file_ctx;

/* Cap 2 MiB, text kind, mode "w", nothing open. */
void log_file_ctx_init(log_file_ctx *sink);
/* A relative directory lies under the executable's directory, one that
 * begins with "." under the working directory; it is created when missing. 0. */
int log_file_set_dir(log_file_ctx *sink, const char *dir);
/* "a" (append at every open) or "w" (truncate at every open); else -1. */
int log_file_set_mode(log_file_ctx *sink, const char *mode);
/* The size cap, raised to LOG_FILE_MIN_SIZE when smaller. 0. */
int log_file_set_size(log_file_ctx *sink, int32_t bytes);
/* Once: with n above 1, a directory and an opened name, removes the oldest
 * files of the directory matching the name pattern until n remain. 0. */
int log_file_set_max_num(log_file_ctx *sink, int n);
/* Stores the key (127 characters at most; a longer one stores none) and hands
 * it to the open file's cipher hook: that result, or -1 with no file open. */
int log_file_set_key(log_file_ctx *sink, const char *key);
/* Opens the file named by name (environment variables expanded; relative to
 * the directory, else to the executable's directory). 0 or -1. A name ending
 * in ".pcap" makes a pcap file of log records (through the pcap hook; -1
 * without one), created or, in mode "a", appended to. */
int log_file_open(log_file_ctx *sink, const char *name);
void log_file_close(log_file_ctx *sink);
/* One line: the prefix, then text. 0 (also with no file open, and for a pcap
 * file, which takes records only), or -1 when the file cannot be written. */
int log_file_write(log_file_ctx *sink, uint32_t word, const char *tag, const char *text, int len);
/* After a fork: keeps the file when its descriptor is still the one opened,
 * else forgets the descriptor without closing it and opens the file again
 * for appending. 0, or -1 when it cannot be opened. */
int log_file_reopen(log_file_ctx *sink);

/* The file record callback of a pcap file sink: the record as one packet,
 * then the size cap. 0, or -1; nothing without an open pcap file. */
int log_file_pcap_write(uint32_t word, const void *record, int length, void *sink);

/* How a pcap file of log records is made and written; installed by the
 * application (the record-to-pcap layer provides it), so the logger does not
 * link that layer. Every entry runs under the logger's lock. */
typedef struct log_file_pcap_ops {
  /* Registers the log record kind and creates the file (append: extends an
   * empty file or a pcap of log records). The writer, or null. */
  void *(*open)(const char *path, int append);
  /* One record as one whole packet, then the size cap, then the flush. 0 or -1. */
  int (*write)(void *writer, const void *record, int length, int32_t cap);
  void (*close)(void *writer);
  /* After a fork (see log_file_reopen). 0 or -1. */
  int (*reopen)(void *writer);
} log_file_pcap_ops;

void log_file_set_pcap_ops(const log_file_pcap_ops *ops);

/* The logger's table for LOG2_SINK_FILE. */
extern const log2_sink_ops log_file_sink_ops;

#ifdef __cplusplus
}
#endif
