/* Configuration of a logger context from the ini section "log" (or
 * "log_<name>"), read through the configuration reader installed with
 * log2_set_conf_ops. Without a reader the context stays as it is. */
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "liblog/log2_int.h"
#include "libpal/env/os_env.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/path.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"

namespace {

// Turns one ini section into a series of control calls on a logger context. log2_init_imp obtains
// the context, loads the ini from a file or from text, picks the section name and hands both to
// apply_section, which reads the keys one by one and passes their values on. The loaded handle
// lives only for that call and is released before the context is returned. A failure to load or
// name the section leaves the settings unread but still returns the context.
constexpr int32_t kMinFileSize = 2048;

/* An ini file: an absolute path as it is; a relative one first under the
 * executable's directory, then against the working directory. */
void *load_file(const log2_conf_ops *ops, const char *path)
{
  if (path_is_absolute(path)) return ops->load_file(path);
  char dir[PATH_MAX];
  char full[PATH_MAX + 4096];
  // A file missing under the executable's directory is no error yet: when the directory, the join
  // or the load fails, the path is tried once more as given.
  if (os_exe_get_dir(dir, sizeof dir) == 0 && path_join(full, sizeof full, dir, path) == 0) {
    if (void *h = ops->load_file(full); h != nullptr) return h;
  }
  return ops->load_file(path);
}

void *intptr_arg(intptr_t v) { return reinterpret_cast<void *>(v); }

void *text_arg(const char *text) { return const_cast<char *>(text); }

/* Every key apply_section reads: a settings check refuses any other. */
constexpr const char *kConfKeys[] = {"debug", "level",        "flags", "syslog",    "bsvlog", "file_dir",
                                     "file_mode", "file", "max_num_file", "key", "file_size", nullptr};

/* Acts on each key of the section in its fixed order; empty values are skipped. */
void apply_section(log2_ctx *ctx, const log2_conf_ops *ops, void *h, const char *section)
{
  // The result is never null, because a null from the reader becomes an empty string; the tests
  // below can therefore read its first character directly.
  auto get = [&](const char *key) -> const char * {
    const char *v = ops->get(h, section, key, "");
    return v != nullptr ? v : "";
  };

  if (const char *v = get("debug"); *v) {
    // Only the exact text "1" has an effect. Another value, "0" included, does not switch off a
    // self-trace already turned on by the environment.
    if (strcmp(v, "1") == 0) log2i::g_selftrace.store(true);
    log_dbg_printf("log.debug=%s\n", v);
  }
  if (const char *v = get("level"); *v) {
    log_dbg_printf("log.level=%s\n", v);
    if (!log2i::ctx_level_locked(ctx)) log2_ioctl(ctx, LOG2_IOC_LEVEL_NAME, text_arg(v), 0);
  }
  if (const char *v = get("flags"); *v) {
    log_dbg_printf("log.flags=%s\n", v);
    log2_ioctl(ctx, LOG2_IOC_FLAGS_NAME, text_arg(v), 0);
  }
  if (const char *v = get("syslog"); *v) {
    log_dbg_printf("log.syslog=%s\n", v);
    log2_ioctl(ctx, LOG2_IOC_SYSLOG_OPEN, text_arg(v), 0);
    log2_ioctl(ctx, LOG2_IOC_SYSLOG_OUT, intptr_arg(1), 0);
  }
  if (const char *v = get("bsvlog"); *v) {
    log_dbg_printf("log.bsvlog=%s\n", v);
    log2_ioctl(ctx, LOG2_IOC_BSV_OPEN, text_arg(v), 0);
  }
  if (const char *v = get("file_dir"); *v) {
    log_dbg_printf("log.file_dir=%s\n", v);
    log2_ioctl(ctx, LOG2_IOC_FILE_DIR, text_arg(v), 0);
  }
  // The directory and the mode come before "file", since opening the file reads both; set later,
  // they would only count for the next open.
  if (const char *v = get("file_mode"); *v) log2i::file_sink_control(ctx, LOG2_SINK_SET_MODE, text_arg(v));
  if (const char *v = get("file"); *v) {
    log_dbg_printf("log.file=%s\n", v);
    log2_ioctl(ctx, LOG2_IOC_FILE_OPEN, text_arg(v), 0);
    log2_ioctl(ctx, LOG2_IOC_FILE_OUT, intptr_arg(1), 0);
  }
  // This has to follow "file": pruning needs the name pattern that log_file_open stores, and does
  // nothing while it is empty.
  if (const char *v = get("max_num_file"); *v) {
    log_dbg_printf("log.max_num_file=%s\n", v);
    log2_ioctl(ctx, LOG2_IOC_FILE_MAX_NUM, intptr_arg(str_atoi(v)), 0);
  }
  if (const char *v = get("key"); *v) {
    log_dbg_printf("log.key=%s\n", v);
    log2_ioctl(ctx, LOG2_IOC_FILE_KEY, text_arg(v), 0);
  }
  if (const char *v = get("file_size"); *v) {
    log_dbg_printf("log.file_size=%s\n", v);
    const auto size = static_cast<int32_t>(str_to_size(v));
    log_dbg_printf("log2_ioctl log.file_size=%d\n", size);
    // A size of 2047 is refused with a warning and the cap in force stays, while 2048 is passed
    // on.
    if (size >= kMinFileSize)
      log2_ioctl(ctx, LOG2_IOC_FILE_SIZE, intptr_arg(size), 0);
    else
      log2_printf(ctx, LOG2_WARN, "tag", __FILE__, __LINE__, __func__, "log2_ioctl log.file_size=%d (must>=%d error)\n",
                  size, kMinFileSize);
  }
}

}  // namespace

extern "C" {

const char *const *log2_conf_keys(void) { return kConfKeys; }

log2_ctx *log2_init(const char *path, const char *name) { return log2_init_imp("ini_file", path, name, 0); }

log2_ctx *log2_init_imp(const char *type, const char *conf, const char *name, int force)
{
  // Read before the context is fetched, so that the trace lines below already appear.
  if (os_getenv_int("QN_LOG_DBG") != 0) log2i::g_selftrace.store(true);
  log2_ctx *ctx = log2i::ctx_for_init(force);
  if (ctx == nullptr) return nullptr;
  log_dbg_printf("ctx=%p conf=[%s]\n", static_cast<void *>(ctx), conf != nullptr ? conf : "");
  if (conf == nullptr) return ctx;

  const log2_conf_ops *ops = log2i::conf_ops();
  if (ops == nullptr) {
    log2_printf(ctx, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                "no configuration reader installed: log settings of [%s] not read\n", conf);
    return ctx;
  }

  // Stays null for a failed load and for an unknown type alike, so one test below covers both.
  void *h = nullptr;
  if (type != nullptr && strcmp(type, "ini_file") == 0) {
    h = load_file(ops, conf);
    if (h == nullptr) log_dbg_printf("conf_load [%s] failed\n", conf);
  } else if (type != nullptr && strcmp(type, "ini_str") == 0) {
    h = ops->load_str(conf);
    if (h == nullptr) log_dbg_printf("conf_load_str [%s] failed\n", conf);
  } else {
    log_dbg_printf("type [%s] error\n", type != nullptr ? type : "");
  }
  if (h == nullptr) return ctx;

  char section[256] = "log";
  // A null name keeps the plain section "log". A result of 256 or more does not fit the buffer,
  // and the settings are skipped rather than read from a section with a shortened name.
  if (name != nullptr && str_sprintf_s(section, sizeof section, "log_%s", name) >= static_cast<int>(sizeof section)) {
    ops->release(h);
    return ctx;
  }
  apply_section(ctx, ops, h, section);
  // Released only after apply_section has finished, because the values it passes on come from this
  // handle.
  ops->release(h);
  return ctx;
}

}  // extern "C"
