/* The stand-alone text log: a small file writer with optional time stamps
 * and a size cap, for components that keep a log of their own beside the
 * logger (the login log). The component creates and fills the record. */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libpal/env/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LOG_TXT_F_TIME = 0x1, /* each write starts with "YYYY-MM-DD hh:mm:ss " (local time) */
};

typedef struct log_txt {
  char path[4096];
  FILE *fp;          /* opened ("a+") by the first write; the owner closes it */
  uint64_t max_size; /* bytes; 0 means no cap */
  int32_t last_ret;  /* result of the last write */
  uint32_t flags;    /* LOG_TXT_F_* */
  mutex_t *lock;     /* taken around each write; may be null */
} log_txt;

/* Formats into 4096 characters and writes: 0 or -1. */
int log_txt_printf(log_txt *log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Writes the text (with the time first under LOG_TXT_F_TIME), retrying once
 * on a fresh stream, then applies the size cap: 0, or -1 (also for null). */
int log_txt_write(log_txt *log, const char *text, size_t len);

#ifdef __cplusplus
}
#endif
