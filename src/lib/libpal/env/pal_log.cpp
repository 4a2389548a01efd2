/* The platform's side of the log sink: the logger's table and the calls that
 * go through it, with a fallback for programs that link no logger. */
#include "libpal/env/pal_log.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace {

/* Constant-initialised, so a call made before any constructor reads null. */
std::atomic<const pal_log_ops *> g_ops{nullptr};

}  // namespace

extern "C" {

void pal_log_set(const pal_log_ops *ops) { g_ops.store(ops, std::memory_order_release); }

int pal_log_printf(log2_ctx *ctx, uint32_t word, const char *tag, const char *file, int line, const char *func,
                   const char *fmt, ...)
{
  const pal_log_ops *ops = g_ops.load(std::memory_order_acquire);
  va_list ap;
  va_start(ap, fmt);
  int ret = 0;
  if (ops != nullptr) {
    ret = ops->vprintf(ctx, word, tag, file, line, func, fmt, ap);
  } else if ((word & 0xff) == LOG2_CRIT && (word & (LOG2_F_NOEXIT | LOG2_F_BSV_ONLY)) == 0) {
    /* No logger to write it, but a crit record still ends the process. */
    fprintf(stderr, "[%s] ", tag != nullptr ? tag : "tag");
    vfprintf(stderr, fmt, ap);
    exit(1);
  }
  va_end(ap);
  return ret;
}

int pal_log_ioctl(log2_ctx *ctx, int code, void *value, int size)
{
  const pal_log_ops *ops = g_ops.load(std::memory_order_acquire);
  return ops != nullptr ? ops->ioctl(ctx, code, value, size) : -1;
}

log2_ctx *pal_log_init(const char *path, const char *name)
{
  const pal_log_ops *ops = g_ops.load(std::memory_order_acquire);
  return ops != nullptr ? ops->init(path, name) : nullptr;
}

int pal_log_exit(log2_ctx *ctx)
{
  const pal_log_ops *ops = g_ops.load(std::memory_order_acquire);
  return ops != nullptr ? ops->exit(ctx) : -1;
}

int pal_log_set_level_name(log2_ctx *ctx, const char *keyword)
{
  const pal_log_ops *ops = g_ops.load(std::memory_order_acquire);
  return ops != nullptr ? ops->set_level_name(ctx, keyword) : -1;
}

const char *pal_log_last_log(log2_ctx *ctx)
{
  const pal_log_ops *ops = g_ops.load(std::memory_order_acquire);
  return ops != nullptr ? ops->last_log(ctx) : "";
}

}  // extern "C"
