/* Level keywords, prefix-flag keywords, the self-trace and the shell's
 * "log.level" variable. The logger cannot log about its own bad input, so
 * every complaint here goes to standard error. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "liblog/log2_int.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/log_guard.h"
#include "libpal/value/var_reg.h"

namespace log2i {

std::atomic<bool> g_selftrace{false};

void report_invalid_level(const char *text)
{
  fprintf(stderr, "error: invalid level [%s]\n", text);
  fflush(stderr);
}

}  // namespace log2i

namespace {

/* Rows sorted by level, so the sorted lookup needs no sort at run time. */
constexpr pl_code_t kLevelWords[] = {
    {2, "crit"}, {3, "err"}, {4, "warn"}, {5, "noti"}, {6, "info"}, {7, "dbg"}, {8, "verb"},
};
constexpr pl_code_t kLevelUpper[] = {
    {2, "CRIT"}, {3, "ERROR"}, {4, "WARN"}, {5, "NOTI"}, {6, "INFO"}, {7, "DEBUG"}, {8, "VERB"},
};
constexpr pl_code_t kLevelCss[] = {
    {2, "error"}, {3, "error"}, {4, "warning"}, {5, "warning"}, {6, "info"}, {7, "debug"}, {8, "debug"},
};
constexpr uint32_t kLevelRows = sizeof(kLevelWords) / sizeof(kLevelWords[0]);

/* One prefix-flag keyword: bits it clears, then bits it sets. */
struct FlagWord {
  std::string_view word;
  uint32_t clear;
  uint32_t set;
};
constexpr FlagWord kFlagWords[] = {
    {"tid", 0, LOG2_PF_TID},          {"time", 0, LOG2_PF_TIME},         {"time_ms", LOG2_PF_TIME, LOG2_PF_TIME_MS},
    {"func", 0, LOG2_PF_FUNC},        {"tid_name", 0, LOG2_PF_TID_NAME}, {"file", 0, LOG2_PF_FILE | LOG2_PF_FILE_BASE},
    {"no_colour", LOG2_PF_COLOUR, 0},
};

}  // namespace

extern "C" {

const char *log_level_names(void) { return "verb|dbg|info|noti|warn|err|crit"; }

int log_str_2_level(const char *text)
{
  if (text == nullptr) return -1;
  int32_t level = pl_str2code(text, kLevelWords, kLevelRows);
  if (level < 0) log2i::report_invalid_level(text);
  return level;
}

const char *log_level_2_str(int level) { return pl_code2str_sorted(level & 0xff, kLevelWords, kLevelRows); }

const char *log_level_2_upper(int level) { return pl_code2str_sorted(level & 0xff, kLevelUpper, kLevelRows); }

const char *log_level_2_css(int level) { return pl_code2str_sorted(level & 0xff, kLevelCss, kLevelRows); }

uint32_t log_flags_2_int(const char *text)
{
  uint32_t flags = LOG2_PF_COLOUR;
  if (text == nullptr) return flags;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t bar = rest.find('|');
    std::string_view word = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (word.empty()) continue;
    bool known = false;
    for (const FlagWord &fw : kFlagWords) {
      if (fw.word == word) {
        flags = (flags & ~fw.clear) | fw.set;
        known = true;
        break;
      }
    }
    if (!known) fprintf(stderr, "Invalid tags: [%.*s]\n", static_cast<int>(word.size()), word.data());
  }
  log_dbg_printf("log_flags_2_int=%s 0x%x\n", text, flags);
  return flags;
}

/* Bytes of one self-trace line at most, its line end included. */
constexpr size_t kSelfTraceMax = 4095;

void log_dbg_printf(const char *fmt, ...)
{
  if (!log2i::g_selftrace.load(std::memory_order_relaxed)) return;
  char *text = nullptr;
  va_list ap;
  va_start(ap, fmt);
  const int n = os_vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n <= 0) {
    os_free(text);
    return;
  }
  /* The self-trace quotes the ini's values (a key, a sink's URL): it passes
   * the log boundary like any message, cleaned whole before it is cut, so
   * that no cut leaves part of a secret unmasked. */
  std::string line(std::max(static_cast<size_t>(n), kSelfTraceMax) + 1, '\0');
  memcpy(line.data(), text, static_cast<size_t>(n));
  os_free(text);
  line.resize(log_text_clean_cut(line.data(), static_cast<size_t>(n), line.size(), kSelfTraceMax));
  fputs(line.c_str(), stderr);
  fflush(stderr);
}

int log_level_dvar_set(const char *value, char *err)
{
  if (log2_set_level_name(nullptr, value) == 0) return 0;
  if (err != nullptr) snprintf(err, 4096, "invalid param [%s]\n", value != nullptr ? value : "");
  return -1;
}

void log_level_dvar_get(char *buf, int size)
{
  if (buf == nullptr || size <= 0) return;
  snprintf(buf, static_cast<size_t>(size), "%s", log2_get_level_name(nullptr));
}

int log_level_dvar_add(struct dvar_mgr *registry)
{
  /* One record for the process; each registry keeps only a pointer to it. */
  static dvar_t var = {
      "log.level", DVAR_TYPE_ENUM, log_level_names(), "Set log output level", log_level_dvar_set, log_level_dvar_get,
      {}};
  return dvar_add(registry, &var);
}

}  // extern "C"
