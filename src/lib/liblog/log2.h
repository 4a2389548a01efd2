/* The one log call of the system and the level word it takes.
 * Every module logs through log2_printf (or the LOG* macros below) with its
 * module tag; a null context means the process-wide logger. */
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "libpal/env/pal_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prefix flags of a context (the text line's prefix, in this order: time,
 * thread id, thread name, source place, function). */
enum {
  LOG2_PF_TID = 0x01,       /* "[%u] " thread id */
  LOG2_PF_TIME = 0x02,      /* "hh:mm:ss " */
  LOG2_PF_FUNC = 0x04,      /* "func(): " */
  LOG2_PF_FILE = 0x08,      /* "[path:line] " */
  LOG2_PF_FILE_BASE = 0x10, /* with LOG2_PF_FILE: only the part after the last '/' or '\' */
  LOG2_PF_COLOUR = 0x20,    /* colour standard error by level */
  LOG2_PF_TIME_MS = 0x40,   /* "hh:mm:ss.mmm " when LOG2_PF_TIME is clear */
  LOG2_PF_TID_NAME = 0x80,  /* "[%s] " registered thread name */
  LOG2_PF_DEFAULT = 0x27,
};

/* Output callback: (level, tag, text line with its prefix, length of the line). */
typedef void (*log2_out_fn)(int level, const char *tag, const char *line, int len);

/* A context's settings as log2_get_conf reports them. Texts are empty and
 * file_size is 0 when the sink in question is not present. */
typedef struct log2_conf_t {
  int32_t level;
  uint32_t flags;
  int32_t shell_out;
  int32_t file_out;
  char file_name[4096];
  int32_t file_size;
  int32_t syslog_out;
  char syslog_url[8192];
  char bsv_url[8192];
} log2_conf_t;

/* The log call. Returns -1 once the process-wide logger is closed (or when it
 * cannot be created); 0 when the record was filtered by level or dropped
 * because the calling thread is already inside the logger; otherwise the
 * length of the formatted message (-1 when it could not be formatted; the
 * record is written all the same).
 * errno is the same after the call as before it. A crit record (level 2)
 * without LOG2_F_NOEXIT or LOG2_F_BSV_ONLY ends the process with status 1. */
int log2_printf(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line, const char *func,
                const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line, const char *func,
                 const char *fmt, va_list ap) __attribute__((format(printf, 7, 0)));

/* Control by command code (LOG2_IOC_*): 0 unless said otherwise; -1 for an
 * unknown code or bad value; -37 (not supported) when the sink a code needs is
 * not present in this build. */
int log2_ioctl(log2_ctx *ctx, int code, void *value, int size);

/* Configure a context from the ini section "log" (or "log_<name>").
 * log2_init(path, name) is log2_init_imp("ini_file", path, name, 0); type
 * "ini_str" takes the ini text itself. Returns the process-wide context while
 * it is unconfigured (or with force), else a new private context; null once
 * the process-wide logger is closed. */
log2_ctx *log2_init(const char *path, const char *name);
log2_ctx *log2_init_imp(const char *type, const char *conf, const char *name, int force);

/* Close a context. For the process-wide one (null) the first call closes it
 * for good: later log calls return -1 and later exits do nothing. */
int log2_exit(log2_ctx *ctx);

/* Level and standard-error level together; returns the level. */
int log2_set_level(log2_ctx *ctx, int level);
/* The same from a keyword: 0, or -1 for a word that is no level keyword. */
int log2_set_level_name(log2_ctx *ctx, const char *keyword);
const char *log2_get_level_name(log2_ctx *ctx);
/* The newest whole lines written (1023 characters at most); "" once closed. */
const char *log2_last_log(log2_ctx *ctx);
/* 0, or -1 when the logger is closed. */
int log2_get_conf(log2_ctx *ctx, log2_conf_t *out);
/* Eight "key=value\n" lines; a new text the caller frees with os_free, or null. */
char *log2_dump_conf(log2_ctx *ctx);

/* The keys of the "log" section that log2_init reads; null-terminated. */
const char *const *log2_conf_keys(void);

/* Level keywords: "verb|dbg|info|noti|warn|err|crit". */
const char *log_level_names(void);
/* Level of a keyword (exact, case-sensitive); -1 for null or any other word. */
int log_str_2_level(const char *text);
/* Keyword, upper-case word and web class of a level (its low byte); a level
 * outside 2..8 reads as "unkown(%d)". */
const char *log_level_2_str(int level);
const char *log_level_2_upper(int level);
const char *log_level_2_css(int level);
/* Prefix flags from a "|"-separated keyword list, starting from colour on. */
uint32_t log_flags_2_int(const char *text);

/* The logger's self-trace to standard error, on while "QN_LOG_DBG" is non-zero
 * or the ini key "debug" is "1". */
void log_dbg_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Setter and getter of the shell's settable variable "log.level" (range
 * log_level_names(), help "Set log output level"); err holds 4096 bytes. */
int log_level_dvar_set(const char *value, char *err);
void log_level_dvar_get(char *buf, int size);
/* Registers "log.level" (enumerated, with the setter and getter above) in a
 * settable-variable registry: dvar_add's result. */
struct dvar_mgr;
int log_level_dvar_add(struct dvar_mgr *registry);

#ifdef __cplusplus
}
#endif

/* Outside the platform library the convenience forms call the logger
 * directly (pal_log.h defines them over its own entry points). */
#undef LOG2
#define LOG2(word, tag, ...) log2_printf(nullptr, (word), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
