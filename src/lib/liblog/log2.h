/* The one log call of the system and the level word it takes.
 * Every module logs through log2_printf (or the LOG* macros below) with its
 * module tag; a null context means the process-wide logger. */
#pragma once
#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels: the low byte of the level word. */
enum {
  LOG2_CRIT = 2,
  LOG2_ERR = 3,
  LOG2_WARN = 4,
  LOG2_NOTI = 5,
  LOG2_INFO = 6,
  LOG2_DBG = 7,
  LOG2_VERB = 8,
};

/* Flag bits of the level word. */
enum {
  LOG2_F_ERRNO = 0x100,    /* append the caller's errno text */
  LOG2_F_NOEXIT = 0x200,   /* a crit record does not end the process */
  LOG2_F_BSV = 0x400,      /* also to the network record sink */
  LOG2_F_BSV_ONLY = 0x800, /* record sinks only */
};

typedef struct log2_ctx log2_ctx;

int log2_printf(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap) __attribute__((format(printf, 7, 0)));

#ifdef __cplusplus
}
#endif

/* Convenience forms for the process-wide logger: LOGD("pal", "x=%d\n", x). */
#define LOG2(word, tag, ...) log2_printf(nullptr, (word), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOGV(tag, ...) LOG2(LOG2_VERB, tag, __VA_ARGS__)
#define LOGD(tag, ...) LOG2(LOG2_DBG, tag, __VA_ARGS__)
#define LOGI(tag, ...) LOG2(LOG2_INFO, tag, __VA_ARGS__)
#define LOGN(tag, ...) LOG2(LOG2_NOTI, tag, __VA_ARGS__)
#define LOGW(tag, ...) LOG2(LOG2_WARN, tag, __VA_ARGS__)
#define LOGE(tag, ...) LOG2(LOG2_ERR, tag, __VA_ARGS__)
#define LOGC(tag, ...) LOG2(LOG2_CRIT, tag, __VA_ARGS__)
