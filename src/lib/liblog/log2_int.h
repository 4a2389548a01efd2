/* Private to the logger: what the log call, the ini set-up and the keyword
 * tables share. Nothing outside src/lib/liblog includes this. */
#pragma once
#include <atomic>

#include "liblog/log2.h"
#include "liblog/log2_backend.h"

namespace log2i {

/* Set by "QN_LOG_DBG" or the ini key "debug"; read by log_dbg_printf. */
extern std::atomic<bool> g_selftrace;

/* The context log2_init_imp configures: the process-wide one while it is
 * unconfigured (or with force), else a new private one; null once closed. */
log2_ctx *ctx_for_init(int force);
/* Set when "QN_LOG_LEVEL" gave the level: the ini key "level" is then ignored. */
bool ctx_level_locked(log2_ctx *ctx);
const log2_conf_ops *conf_ops();
/* A file sink control that has no command code ("file_mode"): -37 without a file sink. */
int file_sink_control(log2_ctx *ctx, int code, void *value);

/* "error: invalid level [%s]\n" on standard error, the logger's only way to
 * report a bad keyword. */
void report_invalid_level(const char *text);

}  // namespace log2i
