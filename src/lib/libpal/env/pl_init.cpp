/* Start and stop of the platform library, each once per process: limits,
 * seeds, handlers, standard files and virtual files, and the system facts that
 * the application record carries into every network record envelope. */
#include "libpal/env/pl_init.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "libpal/app/app.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/hash.h"
#include "libpal/memory/mem_util.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_sysinfo_linux.h"
#include "libpal/os/posix/os_proc.h"
#include "libpal/os/posix/os_signal.h"
#include "libpal/pal.h"
#include "libpal/vfile/vfile.h"

namespace {

constexpr const char *kTag = "pal";

std::atomic<bool> g_init_done{false};
std::atomic<bool> g_exit_done{false};
std::atomic<mutex_t *> g_mutex{nullptr};

void fill_system_facts()
{
  g_app.os_name = APP_OS_NAME;
  g_app.arch_name = APP_ARCH_NAME;
  g_app.os_id = APP_OS_ID;
  g_app.arch_id = APP_ARCH_ID;
  g_app.host_mac = os_hwid();
  os_get_hostname(g_app.host_name, sizeof g_app.host_name);
  const auto now = static_cast<int64_t>(time(nullptr));
  const int64_t boot = os_boot_time(nullptr);
  g_app.boot_age = (boot > 0 && now >= boot) ? static_cast<uint64_t>(now - boot) : 0;
  g_app.start_time = static_cast<uint64_t>(now);
  g_app.start_tick = os_tick_ms();
}

}  // namespace

extern "C" {

int pl_init(void)
{
  if (g_init_done.exchange(true)) return 0;

  os_limits_init();

  const auto now = static_cast<uint64_t>(time(nullptr));
  srand(static_cast<unsigned>(now));
  memory_random_seed(now - 1);

  g_mutex.store(mutex_malloc());

  /* The application's hook and version may already be in the record; the
   * frame feeds them again once the application has filled it. */
  os_panic_set_hook(g_app.sig_proc);
  os_panic_set_version(g_app.app_ver);
  os_panic_init();

  if (os_socket_init_env() <= 0) LOGE(kTag, "os_socket_init_env failed\n");
  mem_init();
  pl_file_init();
  qnile_init();

  fill_system_facts();
  g_app.started = 1;
  os_panic_set_started(1);
  return 0;
}

void pl_exit(void)
{
  if (g_exit_done.exchange(true)) return;
  mutex_free(g_mutex.exchange(nullptr));
  os_thread_name_exit();
  pal_log_exit(nullptr);
  qnile_exit();
  pl_file_exit();
  pal_log_exit(nullptr);
}

mutex_t *pl_global_mutex(void) { return g_mutex.load(); }

}  // extern "C"
