/* qnbd's library hooks, the start and stop of its servers, the daemon loop
 * and the signal hook. A stop signal is only noted in the handler; the stop
 * procedure runs on a thread of its own ("app_stop"), where no lock the
 * interrupted code holds can be in the way, and the main thread then ends
 * the process once that procedure has finished. */
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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
dvar_t g_dvar_readonly = {"nbd_readonly_flag", DVAR_TYPE_ENUM, "0|1",
                          "Set exports read-only (1) or read-write (0) for new connections", nullptr, nullptr,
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
void bsv_pipe_hook_exit(void)
{
  debug_bsv_pipe_srv_exit();
}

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

/* Who ends the process once a stop has begun: the main thread when it waits
 * in the daemon loop or has left its loop, else the stop thread. The first to
 * claim it owns it; the other leaves the exit alone. */
enum : int { kOwnerNone = 0, kOwnerMainLoop = 1, kOwnerMainExit = 2, kOwnerStopThread = 3 };
std::atomic<int> g_exit_owner{kOwnerNone};

sem_t g_stop_sem;
bool g_stop_sem_made = false;
std::atomic<bool> g_stopper_ready{false};
std::atomic<bool> g_stopper_quit{false};
std::atomic<bool> g_stop_requested{false};
os_thread_t *g_stopper = nullptr;

bool claim_exit(int owner)
{
  int none = kOwnerNone;
  return g_exit_owner.compare_exchange_strong(none, owner);
}

/* The stop thread owns the exit and ends the process shortly. */
[[noreturn]] void park_forever()
{
  for (;;) pause();
}

/* At the terminal the main thread leaves its shell loop within a second of
 * the stop, restoring the terminal on its way, and then owns the exit. The
 * stop thread takes the exit over only when a command holds that loop up. */
void wait_for_main_to_claim_exit()
{
  constexpr int kWaitMs = 5000, kStepMs = 20;
  for (int waited = 0; waited < kWaitMs && g_exit_owner.load() == kOwnerNone; waited += kStepMs)
    os_sleep_ms(kStepMs);
}

/* The sanitizer build's leak check: it runs with the exit handlers, which the
 * stop thread's _exit skips, so that exit asks for it. Absent elsewhere. */
extern "C" void __lsan_do_leak_check(void) __attribute__((weak));

int stop_thread(void *)
{
  while (!g_stopper_quit.load() && !g_stop_requested.load()) sem_wait(&g_stop_sem);
  if (g_stopper_quit.load()) return 0;
  LOGI(kTag, "stop signal: stopping the servers\n");
  app_stop_server();
  wait_for_main_to_claim_exit();
  if (claim_exit(kOwnerStopThread)) {
    app_exit();
    /* Ends the process with the sanitizer's exit code when memory leaked. */
    if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
    _exit(0);
  }
  return 0;
}

/* Started after the daemon start: no thread survives a fork. */
void stopper_start()
{
  if (!g_stop_sem_made) {
    if (sem_init(&g_stop_sem, 0, 0) != 0) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "sem_init error: ");
      return;
    }
    g_stop_sem_made = true;
  }
  g_stopper_quit.store(false);
  g_stopper = os_thread_init2("app_stop", stop_thread, nullptr, 0, nullptr);
  if (g_stopper == nullptr) {
    LOGE(kTag, "stop thread not started: stop signals end the process at once\n");
    return;
  }
  g_stopper_ready.store(true);
}

/* Waits for a stop that is under way to finish. */
void stopper_stop()
{
  if (g_stopper == nullptr) return;
  g_stopper_ready.store(false);
  g_stopper_quit.store(true);
  sem_post(&g_stop_sem);
  int code = 0;
  os_thread_wait(g_stopper, -1, &code);
  os_thread_exit(g_stopper);
  g_stopper = nullptr;
}

/* The stop flag is set as the stop procedure begins, on whichever thread runs
 * it (the stop thread, a debug shell session that ran "exit"). The main
 * thread owns the exit and must not tear the libraries down under it. */
std::mutex g_stop_done_lock;
std::condition_variable g_stop_done_cv;
bool g_stop_done = false;

void mark_stop_done()
{
  std::lock_guard<std::mutex> guard(g_stop_done_lock);
  g_stop_done = true;
  g_stop_done_cv.notify_all();
}

bool stop_begun() { return std::atomic_ref<uint32_t>(g_app.stop_flag).load() != 0; }

/* Once a stop has begun: waits until the stop procedure has returned and the
 * debug shell session that may have run it has ended. */
void finish_stop()
{
  {
    std::unique_lock<std::mutex> guard(g_stop_done_lock);
    g_stop_done_cv.wait(guard, [] { return g_stop_done; });
  }
  const qnbd_services_t &s = g_qnbd_services;
  if (g_app_opt.shell_port != 0 && s.shell_server_wait_stopped != nullptr &&
      s.shell_server_wait_stopped(10000) != 0)
    LOGW(kTag, "debug shell sessions still running at exit\n");
  if (g_app_opt.http_port != 0 && s.http_server_wait_stopped != nullptr &&
      s.http_server_wait_stopped(10000) != 0)
    LOGW(kTag, "web console connections still running at exit\n");
}

/* The daemon loop: the stop flag, once a second. */
void wait_for_stop()
{
  if (!claim_exit(kOwnerMainLoop)) park_forever();
  while (!stop_begun()) os_sleep(1);
  finish_stop();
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
  g_stop_requested.store(true);
  /* Before the servers start (and after they are gone) there is nothing to
   * stop: the process ends at once. Only async-signal-safe calls here. */
  if (!g_stopper_ready.load()) _exit(0);
  sem_post(&g_stop_sem);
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
    if (!claim_exit(kOwnerMainExit)) park_forever();
    stopper_stop();
    return ret;
  }

  if (g_app_opt.daemon != 0 || s.stdio_loop == nullptr) {
    if (g_app_opt.daemon != 0) LOGD(kTag, "run_as_daemon loop...\n");
    wait_for_stop();
  } else {
    s.stdio_loop();
    if (!claim_exit(kOwnerMainExit)) park_forever();
    if (stop_begun()) finish_stop();
  }
  stopper_stop();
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
  mark_stop_done();
  return 0;
}

}  // extern "C"
