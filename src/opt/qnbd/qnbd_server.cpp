/* qnbd's library hooks, the start and stop of its servers, the daemon loop
 * and the signal hook.
 *
 * One stop owner: the thread "app_stop". A signal handler only posts a byte
 * to its pipe; the stop procedure (app_stop_server, on that thread for a
 * signal, or on a shell session that ran "exit") posts another when it has
 * finished. The owner then lets the main thread leave its loop, waits for
 * the debug shell sessions and ends the process. The main thread ends the
 * process only when its loop ended with no stop at all. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "libblock/bd_cipher.h"
#include "libbsv/bsv.h"
#include "libbsvf/bsvf.h"
#include "libconf/conf.h"
#include "libcrypt/cipher_bs.h"
#include "libdbg/dbg_bsv.h"
#include "libdbg/dbg_http.h"
#include "libdbg/dbg_shell.h"
#include "liblsblk/lsblk.h"
#include "libnbd/nbdsrv.h"
#include "libnet/net_ctx.h"
#include "liblog/log2_backend.h"
#include "liblog/log_bsv.h"
#include "liblog/log_file.h"
#include "liblog/log_net.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_init.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_signal.h"
#include "libpal/pal.h"
#include "libsh/libsh.h"
#include "libssl/ssl_cli.h"
#include "opt/qnbd/qnbd_app.h"

qnbd_services_t g_qnbd_services;

namespace {

/* The NBD server. Its settings live in the application's record (ini, "-s",
 * shell): the port is taken at the start, the read-only flag by each new
 * connection. */
int nbd_hook_init(void)
{
  nbdsrv_init();
  nbdsrv_set_readonly_src(&g_qnbd_nbd_conf.readonly);
  return 0;
}

int nbd_hook_start(void)
{
  nbd_conf.port = g_qnbd_nbd_conf.port;
  nbd_conf.readonly = g_qnbd_nbd_conf.readonly;
  return nbd_start_server();
}

int nbd_hook_exit(void)
{
  nbdsrv_exit();
  return 0;
}

/* The NBD listener starts the network layer's listen thread. */
int net_hook_exit(void)
{
  net_lib_exit();
  return 0;
}

[[maybe_unused]] const bool g_nbd_hooks = [] {
  g_qnbd_services.nbdsrv_init = nbd_hook_init;
  g_qnbd_services.nbd_start_server = nbd_hook_start;
  g_qnbd_services.nbdsrv_exit = nbd_hook_exit;
  g_qnbd_services.nbdsrv_wait_exit = nbdsrv_wait_exit;
  if (g_qnbd_services.net_lib_exit == nullptr) g_qnbd_services.net_lib_exit = net_hook_exit;
  return true;
}();

/* The shell: started with the prompt, then the application's variables, the
 * alias "sb" and the stop procedure as the hook that "exit" runs. */
int shell_hook_init(const char *prompt)
{
  char *argv[] = {const_cast<char *>(prompt), nullptr};
  return libsh_init(argv);
}

rvar_t g_rvar_config = {"config", "View configuration parameters", app_conf_dump_proc};
rvar_t g_rvar_block = {"block", "View system block devices", vdev_add};
dvar_t g_dvar_readonly = {"nbd_readonly_flag",
                          DVAR_TYPE_ENUM,
                          "0|1",
                          "Set exports read-only (1) or read-write (0) for new connections",
                          nullptr,
                          nullptr,
                          {VALUE2_I32_PTR, {.ptr = &g_qnbd_nbd_conf.readonly}}};

int app_shell_init(void)
{
  libsh_rvar_add(&g_rvar_config);
  libsh_rvar_add(&g_rvar_block);
  libsh_dvar_add(&g_dvar_readonly);
  libsh_alias_set("sb", "show block");
  libsh_set_exit_cb(app_stop_server);
  return 0;
}

[[maybe_unused]] const bool g_shell_hooks = [] {
  g_qnbd_services.libsh_init = shell_hook_init;
  g_qnbd_services.shell_init = app_shell_init;
  g_qnbd_services.libsh_exit = libsh_exit;
  return true;
}();

/* The record pipe stub: registers the log record kind. */
void bsv_pipe_hook_exit(void) { debug_bsv_pipe_srv_exit(); }

[[maybe_unused]] const bool g_bsv_hooks = [] {
  g_qnbd_services.bsv_pipe_srv_init = debug_bsv_pipe_srv_init;
  g_qnbd_services.bsv_pipe_srv_exit = bsv_pipe_hook_exit;
  return true;
}();

/* The terminal shell loop and the debug shell server. */
[[maybe_unused]] const bool g_dbg_hooks = [] {
  g_qnbd_services.shell_server_init = debug_shell_server_init;
  g_qnbd_services.shell_server_exit = debug_shell_server_exit;
  g_qnbd_services.shell_server_wait_stopped = debug_shell_server_wait_stopped;
  g_qnbd_services.stdio_loop = libsh_stdio_loop;
  return true;
}();

/* The debug web console. */
void http_hook_set_conf(const char *title, const char *user, const char *pwd, const char *prompt)
{
  dbg_http_conf conf = {};
  conf.title = title;
  conf.user = user;
  conf.pwd = pwd;
  conf.prompt = prompt;
  dbg_http_server_set_conf(&conf);
}

[[maybe_unused]] const bool g_http_hooks = [] {
  g_qnbd_services.http_server_set_conf = http_hook_set_conf;
  g_qnbd_services.http_server_init = debug_http_server_init;
  g_qnbd_services.http_server_stop = dbg_http_server_stop;
  g_qnbd_services.http_server_wait_stopped = debug_http_server_wait_stopped;
  return true;
}();

}  // namespace

namespace {

constexpr const char *kTag = "main";

/* What the stop owner's pipe carries. */
constexpr char kPostSignal = 'S'; /* a stop signal came: run the stop procedure */
constexpr char kPostDone = 'D';   /* the stop procedure has finished */
constexpr char kPostQuit = 'Q';   /* the main thread ends the process, no stop came */

/* The pipe: read end for the owner, write end for the posts. A signal while
 * no owner runs (before the start, or without one) ends the process at once,
 * there being nothing to stop yet. */
int g_pipe[2] = {-1, -1};
std::atomic<int> g_post_fd{-1};
std::atomic<bool> g_owner_runs{false};
os_thread_t *g_stopper = nullptr;

/* Who ends the process: the first to claim it. */
std::atomic<bool> g_exit_claimed{false};
/* The main thread has left its loop (the terminal is restored). */
std::atomic<bool> g_main_left{false};

bool claim_exit() { return !g_exit_claimed.exchange(true); }

bool stop_begun() { return std::atomic_ref<uint32_t>(g_app.stop_flag).load() != 0; }

/* Async-signal-safe. */
void post(char what)
{
  const int fd = g_post_fd.load();
  if (fd < 0) return;
  while (write(fd, &what, 1) < 0 && errno == EINTR) {
  }
}

char wait_post()
{
  char c = 0;
  for (;;) {
    const ssize_t n = read(g_pipe[0], &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return kPostQuit; /* the pipe is gone: nothing more will come */
  }
}

[[noreturn]] void park_forever()
{
  for (;;) pause();
}

/* The sanitizer build's leak check: it runs with the exit handlers, which the
 * stop thread's _exit skips, so that exit asks for it. Absent elsewhere. */
extern "C" void __lsan_do_leak_check(void) __attribute__((weak));

/* The stop owner: runs the stop procedure on a signal, waits until the stop
 * (its own or one begun on a shell session) has finished, then ends the
 * process with status 0, unless the main thread has claimed the exit first.
 * Returns only when it has nothing to do. */
void own_the_stop()
{
  for (;;) {
    const char c = wait_post();
    if (c == kPostQuit) return;
    if (c == kPostDone) break;
    if (c == kPostSignal) {
      LOGI(kTag, "stop signal: stopping the servers\n");
      app_stop_server(); /* posts kPostDone; returns at once when a stop is already under way */
    }
  }
  /* At the terminal the main thread leaves its shell loop within a second
   * of the stop, restoring the terminal on its way; a command that holds
   * the loop up is not waited for longer. */
  constexpr int kWaitMs = 5000, kStepMs = 20;
  for (int waited = 0; waited < kWaitMs && !g_main_left.load(); waited += kStepMs) os_sleep_ms(kStepMs);
  if (!claim_exit()) return;
  /* The debug shell session that may have run the stop ends before the
   * libraries go. */
  const qnbd_services_t &s = g_qnbd_services;
  if (g_app_opt.shell_port != 0 && s.shell_server_wait_stopped != nullptr && s.shell_server_wait_stopped(10000) != 0)
    LOGW(kTag, "debug shell sessions still running at exit\n");
  if (g_app_opt.http_port != 0 && s.http_server_wait_stopped != nullptr && s.http_server_wait_stopped(10000) != 0)
    LOGW(kTag, "web console connections still running at exit\n");
  app_exit();
  /* Ends the process with the sanitizer's exit code when memory leaked. */
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  _exit(0);
}

int stop_thread(void *)
{
  own_the_stop();
  return 0;
}

/* Started after the daemon start: no thread survives a fork. */
void stopper_start()
{
  if (g_pipe[0] < 0) {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "pipe error: ");
      return;
    }
    g_post_fd.store(g_pipe[1]);
  }
  g_stopper = os_thread_init2("app_stop", stop_thread, nullptr, 0, nullptr);
  if (g_stopper == nullptr) {
    LOGE(kTag, "stop thread not started: stop signals end the process at once\n");
    return;
  }
  g_owner_runs.store(true);
}

/* The main thread ends the process: the owner is told and waited for (a
 * stop it is running finishes first). */
void stopper_quit()
{
  if (g_stopper == nullptr) return;
  g_owner_runs.store(false);
  post(kPostQuit);
  int code = 0;
  os_thread_wait(g_stopper, -1, &code);
  os_thread_exit(g_stopper);
  g_stopper = nullptr;
}

/* After the main loop: a stop under way belongs to its owner. */
void main_loop_left()
{
  g_main_left.store(true);
  if (stop_begun() && g_stopper != nullptr) park_forever();
  if (!claim_exit()) park_forever();
}

void start_consoles()
{
  const qnbd_services_t &s = g_qnbd_services;
  if (g_app_opt.http_port != 0) {
    if (s.http_server_init == nullptr) {
      LOGD(kTag, "no debug web console in this build: port %u stays closed\n", g_app_opt.http_port);
    } else {
      if (s.http_server_set_conf != nullptr)
        s.http_server_set_conf("QNBD Web Debug Tool", g_app_opt.http_user, g_app_opt.http_pwd, "qnbd>");
      if (s.http_server_init(g_app_opt.http_addr, g_app_opt.http_port) != 0)
        LOGE(kTag, "debug_http_server_init failed\n");
    }
  }
  if (g_app_opt.shell_port != 0) {
    if (s.shell_server_init == nullptr)
      LOGD(kTag, "no debug shell server in this build: port %u stays closed\n", g_app_opt.shell_port);
    else if (s.shell_server_init(g_app_opt.shell_addr, g_app_opt.shell_port) != 0)
      LOGE(kTag, "debug_shell_server_init failed\n");
  }
}

}  // namespace

extern "C" {

int app_sig_proc(int signo)
{
  if (!os_sig_is_exit(signo)) return -1;
  /* Before the servers start (and after they are gone) there is nothing to
   * stop: the process ends at once. Only async-signal-safe calls here. */
  if (!g_owner_runs.load()) _exit(0);
  post(kPostSignal);
  return 0;
}

int app_lib_init(void)
{
  /* The logger reads its "log" section through the configuration layer and
   * writes to these sinks ("-o", "-n" and that section open them). */
  log2_set_conf_ops(conf_log2_reader());
  log2_set_sink_ops(LOG2_SINK_FILE, &log_file_sink_ops);
  log2_set_sink_ops(LOG2_SINK_SYSLOG, &log_net_sink_ops);
  log2_set_sink_ops(LOG2_SINK_BSV, &log_bsv_sink_ops);
  /* Every record also becomes a typed record: for the channels (the web
   * console's live log), a ".pcap" log file and the collector. */
  log2_set_record_ops(bsv_log_record_ops());
  log_file_set_pcap_ops(bsvf_log_pcap_ops());
  const qnbd_services_t &s = g_qnbd_services;
  if (s.libsh_init != nullptr) s.libsh_init("qnbd>");
  if (s.shell_init != nullptr) s.shell_init();
  if (s.bsv_pipe_srv_init != nullptr) s.bsv_pipe_srv_init(QNBD_APP_NAME);
  /* Encrypted devices ("alg"/"key" options) use the XTS-AES cipher. */
  bd_cipher_set_ops(cipher_bs_bd_ops());
  /* The TLS client behind the encrypted schemes, before any device opens;
   * the network layer's exit frees its configuration. */
  libssl_init();
  if (s.nbdsrv_init != nullptr) s.nbdsrv_init();
  return 0;
}

int app_lib_exit(void)
{
  const qnbd_services_t &s = g_qnbd_services;
  if (s.bsv_pipe_srv_exit != nullptr) s.bsv_pipe_srv_exit();
  if (s.libsh_exit != nullptr) s.libsh_exit();
  if (s.net_lib_exit != nullptr) s.net_lib_exit();
  LOGV(kTag, "<==\n");
  os_thread_name_del();
  log2_exit(nullptr);
  pl_exit();
  return 0;
}

int app_start_server(void)
{
  stopper_start();
  start_consoles();

  const qnbd_services_t &s = g_qnbd_services;
  if (s.nbd_start_server == nullptr) {
    LOGN(kTag, "no NBD server in this build: nothing is exported\n");
  } else if (int ret = s.nbd_start_server(); ret < 0) {
    if (!claim_exit()) park_forever();
    stopper_quit();
    return ret;
  }

  if (g_app_opt.daemon != 0 || s.stdio_loop == nullptr) {
    if (g_app_opt.daemon != 0) LOGD(kTag, "run_as_daemon loop...\n");
    while (!stop_begun()) os_sleep(1);
  } else {
    s.stdio_loop();
  }
  main_loop_left();
  /* No stop owner could start: the main thread waits for the stop itself. */
  if (stop_begun() && g_stopper == nullptr && g_pipe[0] >= 0) {
    while (wait_post() != kPostDone) {
    }
  }
  stopper_quit();
  return 0;
}

int app_stop_server(void)
{
  if (std::atomic_ref<uint32_t>(g_app.stop_flag).exchange(1) != 0) return 0;
  const qnbd_services_t &s = g_qnbd_services;
  if (s.nbdsrv_exit != nullptr) s.nbdsrv_exit();
  if (s.nbdsrv_wait_exit != nullptr) s.nbdsrv_wait_exit();
  if (g_app_opt.shell_port != 0 && s.shell_server_exit != nullptr) s.shell_server_exit();
  if (g_app_opt.http_port != 0 && s.http_server_stop != nullptr) s.http_server_stop();
  post(kPostDone);
  return 0;
}

}  // extern "C"
