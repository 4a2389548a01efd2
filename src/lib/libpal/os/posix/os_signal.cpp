/* The process-wide handler of stop signals and processor faults, the fault
 * path that writes the last log lines and the process's identity before the
 * process ends, and the core-dump limit with the pruning of old core files.
 * The handler itself makes no log call: the interrupted thread may hold the
 * logger's lock (or the allocator's), so it writes its notes to standard
 * error with write(2). Only the fault path, which ends the process, logs. */
#include "libpal/os/posix/os_signal.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "libpal/env/pal_log.h"
#include "libpal/app/app.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/posix/os_proc.h"

namespace {

constexpr const char *kTag = "pal";
constexpr int kExitSignalStatus = 253;
constexpr int kFaultStatus = 254;
constexpr int kCoreFilesKept = 10;
constexpr unsigned kFaultWatchdogSec = 3;

/* In the order of installation. */
constexpr std::array<int, 9> kHandled = {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGUSR1};

/* Read inside the handler: lock-free atomics only. */
std::atomic<os_sig_hook_fn> g_hook{nullptr};
std::atomic<int> g_started{0};
std::atomic<const char *> g_version{nullptr};

bool is_fault(int signo)
{
  return signo == SIGILL || signo == SIGABRT || signo == SIGFPE || signo == SIGBUS || signo == SIGSEGV;
}

/* sigdescr_np reads a constant table: unlike strsignal it neither translates
 * nor formats into a shared buffer, so it is safe inside the handler. */
const char *sig_name(int signo)
{
  const char *d = sigdescr_np(signo);
  return d != nullptr ? d : "Unknown signal";
}

/* Appends text to buf[*len] within size; async-signal-safe. */
void note_add(char *buf, size_t size, size_t *len, const char *text)
{
  while (*text != '\0' && *len + 1 < size) buf[(*len)++] = *text++;
}

/* "signo=%d [%s]<tail>" straight to standard error: no formatting library,
 * no lock, no allocation, so it is safe whatever the thread was doing. */
void sig_note(int signo, const char *tail)
{
  char buf[160];
  size_t len = 0;
  char digits[12];
  size_t nd = 0;
  unsigned v = signo < 0 ? 0u : static_cast<unsigned>(signo);
  do {
    digits[nd++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && nd < sizeof digits);
  note_add(buf, sizeof buf, &len, "signo=");
  while (nd > 0 && len + 1 < sizeof buf) buf[len++] = digits[--nd];
  note_add(buf, sizeof buf, &len, " [");
  note_add(buf, sizeof buf, &len, sig_name(signo));
  note_add(buf, sizeof buf, &len, "]");
  note_add(buf, sizeof buf, &len, tail);
  for (size_t done = 0; done < len;) {
    const ssize_t n = write(STDERR_FILENO, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void fault_watchdog(int) { _exit(kFaultStatus); }

}  // namespace

extern "C" {

void os_panic_set_hook(os_sig_hook_fn hook) { g_hook.store(hook); }

void os_panic_set_started(int started) { g_started.store(started); }

void os_panic_set_version(const char *version) { g_version.store(version); }

int os_sig_is_exit(int signo) { return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM; }

int os_panic_init(void)
{
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = app_sig_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int signo : kHandled) sigaction(signo, &sa, nullptr);
  return 0;
}

void app_sig_handler(int signo)
{
  const int saved_errno = errno;
  if (os_sig_hook_fn hook = g_hook.load(); hook != nullptr && hook(signo) == 0) {
    errno = saved_errno;
    return;
  }
  if (os_sig_is_exit(signo)) {
    /* Before start-up has finished there is nothing to stop cleanly yet. */
    if (g_started.load() == 0) {
      errno = saved_errno;
      return;
    }
    sig_note(signo, " now exit!!\n");
    _exit(kExitSignalStatus);
  }
  if (is_fault(signo)) {
    signal(signo, SIG_DFL);
    sig_panic_handler(signo);
  }
  sig_note(signo, " unprocessed\n");
  errno = saved_errno;
}

void sig_panic_handler(int signo)
{
  /* The records go through the logger, which a thread stopped for good may
   * still hold (or the allocator's lock): whatever happens to them, the
   * process ends with the fault status within a few seconds. */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = fault_watchdog;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  alarm(kFaultWatchdogSec);

  LOG2(LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSV_ONLY, kTag, "[%s]", pal_log_last_log(nullptr));
  LOG2(LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSV, kTag, "signo=%d [%s]\n", signo, sig_name(signo));
  const char *ver = g_version.load();
  LOG2(LOG2_CRIT | LOG2_F_NOEXIT, kTag, "Info: os=%s app_arch=%s app_ver=%s\n", APP_OS_NAME, APP_ARCH_NAME,
       ver != nullptr ? ver : "");
  _exit(kFaultStatus);
}

int os_panic_init_core_dump(void)
{
  const struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &rl) != 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "setrlimit error: ");
    return -1;
  }
  return 0;
}

int os_painc_set_dump_dir(const char *dir, const char *app_name)
{
  LOGV(kTag, "[%s][%s]==>\n", dir != nullptr ? dir : "", app_name != nullptr ? app_name : "");
  if (!os_is_root()) return -1;
  if (dir != nullptr && dir[0] != '\0') {
    os_panic_init_core_dump();
    os_dir_prune(dir, "*.core", kCoreFilesKept);
  }
  return 0;
}

const char *os_stack_text(void) { return nullptr; }

}  // extern "C"
