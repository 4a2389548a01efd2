/* The read-only variables the shell registers itself: "info" (version,
 * running times, root, log level, host facts), "memory", "llog" (the
 * logger's recent lines) and "dvar" (every settable variable with its value). */
#include "libpal/app/app.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/posix/os_proc.h"
#include "libpal/string/str_conv.h"
#include "libsh/libsh_int.h"

using namespace libsh;

namespace {

/* A duration text of ms milliseconds, quoted when it holds a blank. */
void add_duration(str_buf *sb, const char *key, uint64_t ms)
{
  char text[256], quoted[260];
  str_duration(text, sizeof text, double(ms) / 1000.0);
  str_buf_printf(sb, "%s=%s\n", key, str_quote_single_if(text, quoted, sizeof quoted));
}

char *info_get(void)
{
  str_buf *sb = str_buf_new();
  if (sb == nullptr) return nullptr;
  char quoted[1024];
  uint64_t now = os_tick_ms();
  str_buf_printf(sb, "ver=%s\n", g_app.app_ver != nullptr ? g_app.app_ver : "");
  str_buf_printf(sb, "ver_date=%s\n", str_quote_single_if(g_app.app_ver_date, quoted, sizeof quoted));
  add_duration(sb, "start_time", now >= g_app.start_tick ? now - g_app.start_tick : 0);
  str_buf_printf(sb, "is_root=%d\n", os_is_root());
  const char *level = log2_get_level_name(nullptr);
  str_buf_printf(sb, "log_level=%s\n", level != nullptr ? level : "");
  str_buf_printf(sb, "cpu_endian=%s\n", "little");
  str_buf_printf(sb, "os_info=%s\n", str_quote_single_if(os_info_cstr(), quoted, sizeof quoted));
  str_buf_printf(sb, "hw_info=%s\n", os_hwid_cstr());
  add_duration(sb, "os_start_time", now);
  return str_buf_detach(sb);
}

char *memory_get(void) { return os_strdup(""); }

char *llog_get(void)
{
  const char *text = log2_last_log(nullptr);
  return os_strdup(text != nullptr ? text : "");
}

char *dvar_get_all(void) { return g_sh.dvars != nullptr ? dvar_dump(g_sh.dvars) : nullptr; }

rvar_t g_rvars[] = {
    {"info", "View program running global info", info_get},
    {"memory", "View program memory stats", memory_get},
    {"llog", "show last log", llog_get},
    {"dvar", "View program Dynamic variable", dvar_get_all},
};

}  // namespace

namespace libsh {

void rvar_init()
{
  for (rvar_t &v : g_rvars) rvar_add(g_sh.rvars, &v);
}

}  // namespace libsh
