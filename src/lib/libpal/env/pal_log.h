/* The platform library's log sink: the level word, the logger's command
 * codes and the few logger calls the platform makes, reached through a table
 * that the logger fills in when it is linked. So the platform logs without
 * linking the logger; a program without one drops the records (crit records
 * go to standard error and still end the process). */
#pragma once
#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The level word. One enumeration, so that LOG2_CRIT | LOG2_F_NOEXIT is a
 * plain integer expression in C++ too. */
enum {
  /* Levels: the low byte. A context at level L writes the records whose
   * level is L or lower (more severe). */
  LOG2_CRIT = 2,
  LOG2_ERR = 3,
  LOG2_WARN = 4,
  LOG2_NOTI = 5,
  LOG2_INFO = 6,
  LOG2_DBG = 7,
  LOG2_VERB = 8,

  /* Flag bits. */
  LOG2_F_ERRNO = 0x100,    /* append the caller's errno text */
  LOG2_F_NOEXIT = 0x200,   /* a crit record does not end the process */
  LOG2_F_BSV = 0x400,      /* also to the network record sink */
  LOG2_F_BSV_ONLY = 0x800, /* record sinks only */
};

/* Command codes of log2_ioctl. Integer values travel as (void *)(intptr_t)n. */
enum {
  LOG2_IOC_LEVEL = 1,            /* level = value */
  LOG2_IOC_FLAGS = 2,            /* prefix flags = value */
  LOG2_IOC_LEVEL_NAME = 3,       /* level = keyword value */
  LOG2_IOC_SHELL_LEVEL_NAME = 4, /* standard-error level = keyword value */
  LOG2_IOC_FLAGS_NAME = 5,       /* prefix flags = log_flags_2_int(value) */
  LOG2_IOC_NORMAL_CB = 6,        /* output callback for levels 5 to 8 */
  LOG2_IOC_ERROR_CB = 7,         /* output callback for levels 2 to 4 */
  LOG2_IOC_GET_LEVEL = 8,        /* level into the int32_t at value; size at least 4 */
  LOG2_IOC_FILE_OPEN = 20,       /* open the log file named value */
  LOG2_IOC_FILE_DIR = 21,        /* log directory */
  LOG2_IOC_FILE_SIZE = 22,       /* file size cap in bytes */
  LOG2_IOC_FILE_MAX_NUM = 23,    /* keep at most value files in the log directory */
  LOG2_IOC_FILE_KEY = 24,        /* file cipher key */
  LOG2_IOC_BSV_OPEN = 30,        /* open the network record sink at the URL value */
  LOG2_IOC_SYSLOG_OPEN = 31,     /* open the syslog sink at the URL value */
  LOG2_IOC_SHELL_OUT = 40,       /* standard-error output on/off; returns the previous setting */
  LOG2_IOC_FILE_OUT = 42,        /* log file output on/off */
  LOG2_IOC_SYSLOG_OUT = 43,      /* syslog output on/off */
  LOG2_IOC_REOPEN = 44,          /* after a fork: every sink opens its target afresh */
};

typedef struct log2_ctx log2_ctx;

/* The logger's entry points, as liblog/log2.h documents them. */
typedef struct pal_log_ops {
  int (*vprintf)(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line, const char *func,
                 const char *fmt, va_list ap);
  int (*ioctl)(log2_ctx *ctx, int code, void *value, int size);
  log2_ctx *(*init)(const char *path, const char *name);
  int (*exit)(log2_ctx *ctx);
  int (*set_level_name)(log2_ctx *ctx, const char *keyword);
  const char *(*last_log)(log2_ctx *ctx);
} pal_log_ops;

/* Installs the logger's table (static storage; null takes it away). */
void pal_log_set(const pal_log_ops *ops);

/* The platform's logger calls. Without a logger: pal_log_printf returns 0
 * (a crit record without LOG2_F_NOEXIT or LOG2_F_BSV_ONLY is written to
 * standard error and ends the process with status 1), pal_log_init returns
 * null, pal_log_last_log "" and the others -1. */
int pal_log_printf(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line, const char *func,
                   const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int pal_log_ioctl(log2_ctx *ctx, int code, void *value, int size);
log2_ctx *pal_log_init(const char *path, const char *name);
int pal_log_exit(log2_ctx *ctx);
int pal_log_set_level_name(log2_ctx *ctx, const char *keyword);
const char *pal_log_last_log(log2_ctx *ctx);

#ifdef __cplusplus
}
#endif

/* Convenience forms for the process-wide logger: LOGD("pal", "x=%d\n", x).
 * liblog/log2.h points LOG2 at the logger itself. */
#ifndef LOG2
#define LOG2(word, tag, ...) pal_log_printf(nullptr, (word), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
#endif
#define LOGV(tag, ...) LOG2(LOG2_VERB, tag, __VA_ARGS__)
#define LOGD(tag, ...) LOG2(LOG2_DBG, tag, __VA_ARGS__)
#define LOGI(tag, ...) LOG2(LOG2_INFO, tag, __VA_ARGS__)
#define LOGN(tag, ...) LOG2(LOG2_NOTI, tag, __VA_ARGS__)
#define LOGW(tag, ...) LOG2(LOG2_WARN, tag, __VA_ARGS__)
#define LOGE(tag, ...) LOG2(LOG2_ERR, tag, __VA_ARGS__)
#define LOGC(tag, ...) LOG2(LOG2_CRIT, tag, __VA_ARGS__)
