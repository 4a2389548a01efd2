/* The process frame's start-up and shutdown. The application fills g_app and
 * g_app_opt and supplies the hooks; the order in which they run is decided
 * here, on the main thread, before any other thread of the system exists. */
#include "libpal/app/app.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "libpal/env/os_env.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_init.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/posix/os_proc.h"
#include "libpal/os/posix/os_signal.h"
#include "libpal/pal.h"
#include "libpal/string/path.h"

app_info_t g_app;
app_opt_t g_app_opt;

namespace {

constexpr const char *kTag = "pal";
constexpr size_t kPathSize = 4096;
constexpr size_t kDumpDirSize = 8192;

char g_exe_dir[kPathSize];

/* Opens a logger sink named on the command line and turns its output on. A
 * sink this build lacks answers -37: reported, and start-up goes on. A sink
 * that cannot be opened stops the start (status 1) with the option, the
 * target and the reason: a service asked to log that would run without that
 * log. refused: the reason when the sink refused the target itself. */
void open_log_sink(const char *option, const char *what, char *target, int open_code, int out_code,
                   const char *refused)
{
  if (target == nullptr) return;
  errno = 0;
  int ret = pal_log_ioctl(nullptr, open_code, target, 0);
  const int why = errno;
  if (ret >= 0) ret = pal_log_ioctl(nullptr, out_code, reinterpret_cast<void *>(intptr_t{1}), 0);
  if (ret >= 0) return;
  if (ret == VERR_NOT_SUPPORTED) {
    LOGE(kTag, "%s [%s] not opened: %s (%d)\n", what, target, verr2str(ret), ret);
    return;
  }
  char reason[256];
  if (why != 0)
    os_errno_str(why, reason, sizeof reason);
  else
    str_safecopy(reason, sizeof reason, refused);
  LOGE(kTag, "%s %s: %s [%s] cannot be opened: %s\n", option, target, what, target, reason);
  exit(1);
}

/* "-o", "-n" and "-l" on the started logger; any of them that cannot be
 * honoured stops the start. */
void apply_log_options()
{
  /* Without a system error the file sink refused the file itself (a ".pcap"
   * that is no capture, say), and has logged why. */
  open_log_sink("-o", "log file", g_app_opt.log_file, LOG2_IOC_FILE_OPEN, LOG2_IOC_FILE_OUT,
                "the file cannot take this log");
  open_log_sink("-n", "syslog", g_app_opt.syslog, LOG2_IOC_SYSLOG_OPEN, LOG2_IOC_SYSLOG_OUT,
                "not udp://HOST[:PORT] or tcp://HOST[:PORT]");
  if (g_app_opt.log_level != nullptr && pal_log_set_level_name(nullptr, g_app_opt.log_level) != 0) {
    LOGE(kTag, "-l %s: no log level keyword (the usage, -h, names them): start stopped\n", g_app_opt.log_level);
    exit(1);
  }
}

void shell_log_off() { pal_log_ioctl(nullptr, LOG2_IOC_SHELL_OUT, nullptr, 0); }

void replace_text(char **slot, char *text)
{
  os_free(*slot);
  *slot = text;
}

/* Without "-c" the ini file beside the executable. The logger is started
 * from it either way. True when there is no ini there and none was named:
 * the only case in which the service starts on its built-in defaults. */
bool pick_conf_path()
{
  const bool named = g_app_opt.conf_path != nullptr;
  if (!named) {
    PL_ASSERT(g_app.app_conf_file!=NULL);
    char path[kPathSize];
    if (path_join(path, sizeof path, g_exe_dir, g_app.app_conf_file) != 0)
      str_safecopy(path, sizeof path, g_app.app_conf_file);
    g_app_opt.conf_path = os_strdup(path);
  }
  pal_log_init(g_app_opt.conf_path, nullptr);
  apply_log_options();
  return !named && os_path_type(g_app_opt.conf_path) == 2;
}

/* Why the settings file cannot be read, or null when it can. */
const char *conf_unreadable(const char *path, char *buf, uint32_t size)
{
  switch (os_path_type(path)) {
    case 0:
      return os_errno_str(EISDIR, buf, size);
    case 1:
      if (os_access(path, R_OK) == 0) return nullptr;
      return os_errno_str(errno, buf, size);
    default:
      return os_errno_str(errno != 0 ? errno : ENOENT, buf, size);
  }
}

/* The settings: the file's keys, then "-s". A file that is there (or was
 * named) but cannot be read or applied, and a "-s" value that is no number,
 * stop the start: running on other settings than the user gave would be
 * worse. Without any file the consoles stay off (they run host commands and
 * have no login of their own unless the file gives one). */
void load_settings()
{
  const bool absent = pick_conf_path();
  const char *path = g_app_opt.conf_path;
  if (absent) {
    /* The loader is still asked (it reports the missing file at its level);
     * its result changes nothing. The "-e" client keeps its default port. */
    if (g_app.conf_file_init != nullptr) g_app.conf_file_init(path);
    if (g_app_opt.cmd == nullptr) {
      LOGW(kTag, "no settings file [%s]: built-in defaults; the debug shell and web console stay off\n", path);
      g_app_opt.shell_port = 0;
      g_app_opt.http_port = 0;
    }
  } else {
    char why[256];
    errno = 0;
    if (const char *reason = conf_unreadable(path, why, sizeof why); reason != nullptr) {
      /* The working directory is already the executable's: a relative path
       * is named as the full path that was tried, which the user may not expect. */
      char full[kPathSize];
      if (!path_is_absolute(path) && g_app_opt.chdir_exe_dir != 0 && g_exe_dir[0] != '\0' &&
          path_join(full, sizeof full, g_exe_dir, path) == 0)
        LOGE(kTag, "settings file [%s] cannot be read: %s (tried %s: a relative -c path is taken from the "
                   "executable's directory)\n", path, reason, full);
      else
        LOGE(kTag, "settings file [%s] cannot be read: %s\n", path, reason);
      exit(1);
    }
    if (g_app.conf_file_init != nullptr && g_app.conf_file_init(path) != 0) {
      LOGE(kTag, "settings file [%s] not applied: start stopped\n", path);
      exit(1);
    }
  }
  if (g_app_opt.kv_table != nullptr) {
    const int ret = os_opt_kv_apply(g_app_opt.kv_table);
    os_opt_kv_free(g_app_opt.kv_table);
    if (ret != 0) exit(1);
  }
}

/* The fault dump directory: a relative one is taken from the executable's
 * directory before the signal layer gets it. */
void set_dump_dir()
{
  char *dir = g_app_opt.panic_dump_dir;
  if (dir != nullptr && dir[0] != '\0' && !path_is_absolute(dir)) {
    char full[kDumpDirSize];
    if (path_join(full, sizeof full, g_exe_dir, dir) == 0) {
      replace_text(&g_app_opt.panic_dump_dir, os_strdup(full));
      dir = g_app_opt.panic_dump_dir;
    }
  }
  os_painc_set_dump_dir(dir != nullptr && dir[0] != '\0' ? dir : nullptr, g_app.app_name);
}

[[noreturn]] void run_command_client()
{
  if (os_getenv_int("QN_LOG_SH") == 0) shell_log_off();
  PL_ASSERT(g_app.shell_connet_cmd!=NULL);
  const int ret = g_app.shell_connet_cmd(nullptr, g_app_opt.shell_port, g_app_opt.cmd);
  exit(app_cmd_exit_status(ret));
}

void become_daemon()
{
  shell_log_off();
  if (g_app_opt.daemon_close_all_fd != 0) os_daemonize_set_close_all_fd(1);
  if (os_daemonize() != 0) {
    LOGE(kTag, "os_daemonize failed: going on in the foreground\n");
    return;
  }
  /* The log file and the sink sockets were opened before the fork: their
   * descriptors may be closed now and their numbers reused, and no sink
   * thread survived it. The logger opens them afresh in the daemon. */
  const int ret = pal_log_ioctl(nullptr, LOG2_IOC_REOPEN, nullptr, 0);
  if (ret < 0) LOGE(kTag, "log sinks not reopened after the daemon start: %s (%d)\n", verr2str(ret), ret);
  /* The registry knows the main thread by its id before the fork. Made
   * afresh, it knows the daemon's, which then keeps the program's name in
   * process lists. No other thread exists yet. */
  os_thread_name_exit();
  os_thread_name_init();
  os_thread_name_set("main");
}

void free_options()
{
  os_opt_kv_free(g_app_opt.kv_table);
  char **texts[] = {&g_app_opt.conf_path, &g_app_opt.log_file,      &g_app_opt.syslog,    &g_app_opt.log_level,
                    &g_app_opt.cmd,       &g_app_opt.shell_addr,    &g_app_opt.http_addr, &g_app_opt.http_user,
                    &g_app_opt.http_pwd,  &g_app_opt.panic_dump_dir};
  for (char **t : texts) replace_text(t, nullptr);
  memset(&g_app_opt, 0, sizeof g_app_opt);
}

}  // namespace

extern "C" {

int app_cmd_exit_status(int result) { return result < 0 ? 1 : 0; }

char *app_banner_text(char *buf, uint32_t size)
{
  auto s = [](const char *t) { return t != nullptr ? t : ""; };
  str_sprintf_s(buf, size, "%s-%s-%s v%s (%s) - %s", s(g_app.app_name), s(g_app.os_name), s(g_app.arch_name),
                s(g_app.app_ver), s(g_app.app_ver_date), s(g_app.app_desc));
  return buf;
}

void app_baner(void)
{
  char banner[APP_BANNER_SIZE];
  app_banner_text(banner, sizeof banner);
  if (g_app_opt.daemon != 0 || g_app_opt.log_banner != 0) {
    /* "-q" keeps the terminal quiet: the records still reach the other sinks. */
    const int shell = g_app_opt.quiet != 0 ? pal_log_ioctl(nullptr, LOG2_IOC_SHELL_OUT, nullptr, 0) : -1;
    LOGD(kTag, "%s\n", banner);
    if (g_app_opt.log_cmdline != 0)
      LOG2(LOG2_DBG | LOG2_F_BSV, kTag, "cmdline=[%s] os=[%s]\n", g_app.cmdline, os_info_cstr());
    if (shell > 0) pal_log_ioctl(nullptr, LOG2_IOC_SHELL_OUT, reinterpret_cast<void *>(intptr_t{shell}), 0);
  }
  if (g_app_opt.quiet == 0) {
    fprintf(stderr, "%s\n", banner);
    if (g_app.app_copyright != nullptr) fprintf(stderr, "%s\n", g_app.app_copyright);
    if (g_app_opt.daemon != 0) fputs("daemon startup is complete, press any key to continue\n", stderr);
    fflush(stderr);
  }
}

void app_conf_dump(void)
{
  if (g_app.conf_dump_proc == nullptr) {
    LOGE(kTag, "g_app.conf_dump_proc = NULL!\n");
    return;
  }
  char *text = g_app.conf_dump_proc();
  if (text != nullptr) printf("%s", text);
  fflush(stdout);
  os_free(text);
}

void app_opt_init(int argc, char **argv)
{
  LOGV(kTag, "==>\n");
  pl_init();
  os_panic_set_hook(g_app.sig_proc);
  os_panic_set_version(g_app.app_ver);
  os_thread_name_set("main");

  char now[32];
  os_setenv("proc_start_time", os_time_now_str(OS_TIME_DIGITS, now, sizeof now), 1);
  os_setenv_fmt("pid", "%u", static_cast<unsigned>(os_getpid2()));

  if (g_app.lib_init != nullptr) g_app.lib_init();

  os_argv_join(argc, argv, g_app.cmdline, sizeof g_app.cmdline);
  if (g_app.opt_proc != nullptr) g_app.opt_proc(argc, argv);

  PL_ASSERT(g_app.app_name!=NULL);
  PL_ASSERT(g_app.app_desc!=NULL);
  PL_ASSERT(g_app.app_ver!=NULL);
  PL_ASSERT(g_app.app_ver_date!=NULL);

  if (os_exe_get_dir(g_exe_dir, sizeof g_exe_dir) != 0) g_exe_dir[0] = '\0';
  if (g_app_opt.chdir_exe_dir != 0 && g_exe_dir[0] != '\0' && os_chdir(g_exe_dir) != 0)
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_chdir(%s) error: ", g_exe_dir);

  load_settings();

  app_baner();

  if (g_app_opt.dump != 0) {
    app_conf_dump();
    exit(0);
  }
  if (g_app_opt.cmd != nullptr) run_command_client();

  if (g_app.check_instance != nullptr && g_app.check_instance() < 0) exit(1);

  if (g_app_opt.warn_not_root != 0 && !os_is_root())
    LOGW(kTag, "%s privileges are required to run the program\n", "root");

  set_dump_dir();

  if (g_app_opt.daemon != 0) become_daemon();
  LOGV(kTag, "<==\n");
}

void app_exit(void)
{
  /* Cleared as it is taken: a second app_exit, from the signal path say, does
   * not run it again. */
  if (app_void_fn hook = std::atomic_ref<app_void_fn>(g_app.lib_exit).exchange(nullptr); hook != nullptr) hook();
  free_options();
  os_thread_name_del();
  pl_exit();
}

}  // extern "C"
