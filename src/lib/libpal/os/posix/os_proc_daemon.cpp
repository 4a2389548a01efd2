/* The daemon start, resource limits and the thin wrappers of the C library's
 * process calls (process id, root test, access, fopen, getcwd, chdir). */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "libpal/env/pal_log.h"
#include "libpal/os/posix/os_proc.h"

namespace {

constexpr const char *kTag = "pal";

std::atomic<uint32_t> g_close_all_fd{0};

/* Forks; the parent ends at once. Buffered stdio output was flushed before,
 * so it is written once, by the parent, and never again by the child. */
bool fork_and_leave_parent()
{
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "can't fork\n");
    return false;
  }
  if (pid > 0) _exit(0);
  return true;
}

}  // namespace

extern "C" {

void os_daemonize_set_close_all_fd(uint32_t on) { g_close_all_fd.store(on); }

uint32_t os_daemonize_get_close_all_fd(void) { return g_close_all_fd.load(); }

int os_daemonize(void)
{
  struct rlimit rl;
  const bool have_limit = getrlimit(RLIMIT_NOFILE, &rl) == 0;
  if (!have_limit) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "can't get file limit\n");

  if (!fork_and_leave_parent()) return -1;
  setsid();
  if (signal(SIGHUP, SIG_IGN) == SIG_ERR) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "can't ignore SIGHUP\n");
  if (!fork_and_leave_parent()) return -1;

  /* The file mode mask stays as start-up set it (022): a mask of 0 would make
   * every file the daemon creates writable by everyone. */

  if (g_close_all_fd.load() != 0) {
    unsigned last = 1023;
    if (have_limit && rl.rlim_max != RLIM_INFINITY && rl.rlim_max > 0) last = static_cast<unsigned>(rl.rlim_max - 1);
    if (close_range(0, ~0U, 0) != 0) {
      for (unsigned fd = 0; fd <= last; fd++) close(static_cast<int>(fd));
    }
  } else {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) close(fd);
  }

  if (open("/dev/null", O_RDWR) < 0) LOGD(kTag, "open /dev/null fail\n");
  for (int i = 0; i < 2; i++)
    if (dup(STDIN_FILENO) < 0) LOGD(kTag, "dup(0)fail\n");
  return 0;
}

int os_ulimit(int resource)
{
  struct rlimit rl;
  const auto res = static_cast<__rlimit_resource_t>(resource);
  if (getrlimit(res, &rl) != 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "getrlimit [%d] error:", resource);
    return -1;
  }
  struct rlimit want = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(res, &want) == 0) return 0;
  LOGV(kTag, "rlim.rlim_max=%d\n", static_cast<int>(rl.rlim_max));
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(res, &rl) != 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "setrlimit [%d] error:", resource);
    return -1;
  }
  return 0;
}

int os_limits_init(void)
{
  os_ulimit(RLIMIT_NOFILE);
  os_ulimit(RLIMIT_FSIZE);
  umask(022);
  return 0;
}

int os_getpid2(void) { return static_cast<int>(getpid()); }

int os_is_root(void) { return geteuid() == 0 ? 1 : 0; }

int os_access(const char *path, int mode) { return access(path, mode); }

FILE *os_fopen(const char *path, const char *mode) { return fopen(path, mode); }

FILE *os_fopen2(const char *path, const char *mode) { return fopen(path, mode); }

char *os_getcwd(char *buffer, size_t size) { return getcwd(buffer, size); }

int os_chdir(const char *path) { return chdir(path); }

}  // extern "C"
