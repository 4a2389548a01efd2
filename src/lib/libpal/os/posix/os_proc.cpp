/* Children with pipes on their standard streams, their exit codes, and host
 * commands with captured output. Everything a child needs (its argument
 * vector, its pipes) is made before fork, so that the child only rewires
 * descriptors and execs: nothing but async-signal-safe calls after fork. */
#include "libpal/os/posix/os_proc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"

namespace {

// popen_start forks a child with one data pipe and one stderr pipe and returns a record that owns
// the parent's ends, the command text and the pid. The caller drains the pipes, collects the exit
// code through os_perrno_get or os_perrno_wait, and finishes with os_pclose, which frees the
// record. os_cmd_exec and get_popen_val run that whole sequence for one command. os_system1 and
// os_system go through the C library's system instead and capture nothing.
constexpr const char *kTag = "pal";
constexpr size_t kBlock = 4096;
// Number of 1 ms polling rounds granted to a child after its pipes are closed or drained.
constexpr int kCloseWaitMs = 1000;

// Sole owner of one descriptor, with -1 meaning none. The destructor closes it, so early returns
// in popen_start leak no pipe ends; release hands the number over without closing it.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release()
  {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1)
  {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct FreeDeleter {
  void operator()(void *p) const { os_free(p); }
};
template <typename T>
using OsPtr = std::unique_ptr<T, FreeDeleter>;

/* Moves a descriptor above 2 so that the child's dup2 onto 0..2 can never
 * overwrite a pipe end it still has to copy (the parent may run with a
 * standard stream closed). */
bool lift_above_std(Fd &f)
{
  if (f.get() > STDERR_FILENO) return true;
  // Picks the lowest free number from 3 upwards and keeps close-on-exec. If the parent runs
  // without stdin, pipe2 may return 0; that end is copied to 3 or higher and the reset below
  // closes 0.
  int n = fcntl(f.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (n < 0) return false;
  f.reset(n);
  return true;
}

/* Both ends close-on-exec: the child keeps only what it dup2's. */
bool make_pipe(Fd &r, Fd &w)
{
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return lift_above_std(r) && lift_above_std(w);
}

/* The argument vector in one block: pointers first, then the characters. */
char **split_argv(const char *cmd)
{
  int argc = 0, nchars = 0;
  // The first pass only counts. argc includes the null pointer that ends the vector, so "ls -l"
  // gives 3 and a value below 2 means that there is no program.
  if (str_cmdline_split(cmd, nullptr, nullptr, &argc, &nchars) != 0 || argc < 2) {
    errno = EINVAL; /* no program name to run */
    return nullptr;
  }
  const size_t ptrs = sizeof(char *) * static_cast<size_t>(argc);
  auto *block = static_cast<char *>(os_malloc(ptrs + static_cast<size_t>(nchars)));
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  auto **argv = reinterpret_cast<char **>(block);
  // The second pass stores pointers at the start of the block and characters behind them. A single
  // os_free of argv therefore releases everything.
  if (str_cmdline_split(cmd, argv, block + ptrs, &argc, &nchars) != 0 || argv[0] == nullptr) {
    os_free(block);
    errno = EINVAL;
    return nullptr;
  }
  return argv;
}

/* The highest descriptor number the fallback close loop must reach. */
int fd_limit()
{
  struct rlimit rl;
  // An unlimited or very large limit is cut to 1048576 so that the loop stays bounded. With a
  // limit of 1024 the loop closes 3 to 1023.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20)) return 1 << 20;
  return static_cast<int>(rl.rlim_cur);
}

/* Runs in the child between fork and exec: async-signal-safe calls only. */
[[noreturn]] void child_exec(int data_fd, int data_target, int err_fd, const char *cmd, char *const *argv, int max_fd)
{
  // dup2 clears close-on-exec on the copy, so these two descriptors survive exec although the pipe
  // ends themselves do not.
  if (dup2(data_fd, data_target) < 0 || dup2(err_fd, STDERR_FILENO) < 0) _exit(errno);
  // Closes what the parent had open without close-on-exec. The loop is the fallback for a kernel
  // on which close_range fails.
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < max_fd; fd++) close(fd);
  }
  if (argv != nullptr)
    execvp(argv[0], argv);
  else
    execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
  // Reached when exec failed: the parent sees errno as the exit code, for example 2 (ENOENT) for a
  // missing program, which looks the same as a program exiting with 2. _exit skips the exit
  // handlers and stdio buffers copied from the parent.
  _exit(errno);
}

os_popen_ctx *popen_start(const char *cmd, const char *mode, bool use_shell)
{
  if (cmd == nullptr || mode == nullptr || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
    errno = EINVAL;
    return nullptr;
  }
  // With "r" the child writes its stdout into the data pipe and inherits stdin; with "w" it reads
  // its stdin from the pipe and inherits stdout. Stderr is captured in both modes.
  const bool reading = mode[0] == 'r';

  /* The record and the argument vector exist before the child does, so no
   * failure after fork can leave a child nobody waits for. */
  OsPtr<os_popen_ctx> ctx(static_cast<os_popen_ctx *>(os_malloc0(sizeof(os_popen_ctx))));
  if (!ctx) return nullptr;
  OsPtr<char> text(os_strdup(cmd));
  if (!text) return nullptr;
  OsPtr<char *> argv;
  if (!use_shell) {
    argv.reset(split_argv(cmd));
    if (!argv) return nullptr;
  }

  // The parent's copies of the child's ends are closed when these go out of scope. Without that
  // the parent would itself hold the write ends open and its reads would never reach end of file.
  Fd data_r, data_w, err_r, err_w;
  if (!make_pipe(data_r, data_w) || !make_pipe(err_r, err_w)) return nullptr;
  // Worked out before fork so that the child does not have to call getrlimit.
  const int max_fd = fd_limit();

  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    child_exec(reading ? data_w.get() : data_r.get(), reading ? STDOUT_FILENO : STDIN_FILENO, err_w.get(), text.get(),
               argv.get(), max_fd);
  }

  // From here on the record owns the text and the descriptors, and os_pclose releases them.
  os_popen_ctx *p = ctx.release();
  p->cmd = text.release();
  p->fd = reading ? data_r.release() : data_w.release();
  p->fd_err = err_r.release();
  p->pid = pid;
  return p;
}

/* One block as text: a NUL byte ends it. */
void add_block(str_buf *sb, const char *buf, size_t n)
{
  // A block "ab", NUL, "cd" adds "ab", and later blocks are still added. A null buffer discards
  // the data, which lets a pipe be drained without keeping its content.
  if (sb != nullptr) str_buf_add(sb, buf, strnlen(buf, n));
}

// Blocks until the write end is closed by all its holders, including processes started by the
// child. A read error ends the loop like end of file, and the text gathered so far is returned.
char *read_to_end(int fd)
{
  if (fd < 0) return nullptr;
  str_buf *sb = str_buf_new();
  char buf[kBlock];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    add_block(sb, buf, static_cast<size_t>(n));
  }
  return str_buf_detach(sb);
}

/* Reads both pipes as data arrives, so a child that fills one pipe while the
 * other is still open never stalls either side. */
void drain_both(int fd_out, int fd_err, str_buf *out, str_buf *err)
{
  struct pollfd pf[2] = {{fd_out, POLLIN, 0}, {fd_err, POLLIN, 0}};
  str_buf *dst[2] = {out, err};
  char buf[kBlock];
  // Each pipe is dropped at its own end of file, and the loop ends when both are gone.
  while (pf[0].fd >= 0 || pf[1].fd >= 0) {
    if (poll(pf, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; i++) {
      // Any event leads to a read, a hang-up included, because data may still be buffered after
      // the writer has closed; the read returning 0 then marks the end.
      if (pf[i].fd < 0 || pf[i].revents == 0) continue;
      ssize_t n = read(pf[i].fd, buf, sizeof buf);
      if (n > 0)
        add_block(dst[i], buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        pf[i].fd = -1; /* poll skips negative descriptors */
    }
  }
}

std::string_view trim_blank(std::string_view s)
{
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  // For two blanks, "ab" and a newline, b is 2 and the last kept index is 3, so the length is 3 -
  // 2 + 1 = 2. The view points into the caller's text and must not outlive it.
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

void close_fd(int &fd)
{
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

extern "C" {

os_popen_ctx *os_popen(const char *cmd, const char *mode) { return popen_start(cmd, mode, true); }

// Runs the program directly with the split arguments, so pipes, redirections and wildcards in cmd
// are not interpreted as they are by the shell in os_popen.
os_popen_ctx *os_popen2(const char *cmd, const char *mode) { return popen_start(cmd, mode, false); }

// The caller owns the returned text and frees it with os_free.
char *os_pcat(os_popen_ctx *p) { return p != nullptr ? read_to_end(p->fd) : nullptr; }

char *os_popen_read_stderr(os_popen_ctx *p) { return p != nullptr ? read_to_end(p->fd_err) : nullptr; }

// Exit codes and signal numbers share one range: exit code 9 and death by signal 9 both give 9. A
// pid of 0 turns the logging off.
int os_waitpid_status_2_eno(int pid, int status, const char *name)
{
  if (name == nullptr) name = "";
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (pid > 0) LOGE(kTag, "[%s] pid=%d killed by the %d signal", name, pid, WTERMSIG(status));
    return WTERMSIG(status);
  }
  if (WIFSTOPPED(status)) {
    if (pid > 0) LOGE(kTag, "[%s] pid=%d stop by the %d signal", name, pid, WSTOPSIG(status));
    return WSTOPSIG(status);
  }
  if (pid > 0) LOGE(kTag, "[%s] pid=%d wait_ret status=0x%x", name, pid, static_cast<unsigned>(status));
  return -1;
}

int os_perrno_get(os_popen_ctx *p)
{
  if (p == nullptr) return -1;
  // A child can be reaped once, so its code is kept in the record; another waitpid would fail.
  if (p->finished) return p->status;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(p->pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // 0 is returned for a child still running as well as for one that exited with 0. p->finished
  // tells them apart.
  if (r == 0) return 0;
  if (r < 0) {
    LOG2(LOG2_VERB | LOG2_F_ERRNO, kTag, "waitpid pid=%d error: ", p->pid);
    return -1;
  }
  p->status = os_waitpid_status_2_eno(p->pid, st, p->cmd);
  p->finished = 1;
  return p->status;
}

int os_perrno_wait(os_popen_ctx *p, int timeout_ms)
{
  if (p == nullptr) return -1;
  if (p->finished) return p->status;
  // Each round polls once and sleeps 1 ms, so the real wait is somewhat longer than timeout_ms.
  // With 0 the child is not polled and the result is -1.
  for (int i = 0; i < timeout_ms; i++) {
    int r = os_perrno_get(p);
    if (r < 0) return -1;
    if (p->finished) return r;
    os_sleep_ms(1);
  }
  LOGE(kTag, "waitpid pid=%d timeout_ms=%u...", p->pid, static_cast<unsigned>(timeout_ms));
  return -1;
}

int os_pclose(os_popen_ctx *p)
{
  if (p == nullptr) return 0;
  // The pipes are closed before waiting: a child reading its stdin then sees end of file, and one
  // blocked on writing is woken by the broken pipe, so either can end within the wait.
  close_fd(p->fd);
  close_fd(p->fd_err);
  if (!p->finished) os_perrno_wait(p, kCloseWaitMs);
  // The exit code goes away with the record, so it must be fetched before this call; the return
  // value is 0 whatever the child did.
  os_free(p->cmd);
  os_free(p);
  return 0;
}

int os_cmd_exec(const char *cmd, int mode, char **out, char **err)
{
  // Cleared first so that the outputs hold null rather than stale pointers when the start fails.
  if (out != nullptr) *out = nullptr;
  if (err != nullptr) *err = nullptr;
  os_popen_ctx *p = mode == 1 ? os_popen(cmd, "r") : os_popen2(cmd, "r");
  if (p == nullptr) return -1;

  str_buf *o = out != nullptr ? str_buf_new() : nullptr;
  str_buf *e = err != nullptr ? str_buf_new() : nullptr;
  // Stderr is read even when err is null; otherwise a child with much error output would block on
  // a full pipe.
  drain_both(p->fd, p->fd_err, o, e);
  if (out != nullptr) *out = str_buf_detach(o);
  if (err != nullptr) *err = str_buf_detach(e);

  // Both pipes have ended by now, so the child is normally about to exit. One that closes its
  // output but runs on past the wait gives -1.
  const int code = os_perrno_wait(p, kCloseWaitMs);
  os_pclose(p);
  return code;
}

int os_cmd_exec_argv(const char *cmd, char **out, char **err) { return os_cmd_exec(cmd, 2, out, err); }

void get_popen_val(const char *command, const char *key, char *out, size_t size)
{
  if (out == nullptr || size == 0) return;
  // Without a match, or when the command cannot be started, out stays an empty string.
  out[0] = '\0';
  if (command == nullptr || key == nullptr) return;
  os_popen_ctx *p = os_popen(command, "r");
  if (p == nullptr) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_popen error: ");
    return;
  }
  str_buf *o = str_buf_new();
  drain_both(p->fd, p->fd_err, o, nullptr);
  OsPtr<char> text(str_buf_detach(o));
  os_pclose(p);
  if (!text) return;

  // Both the key and the text before the colon are trimmed, so padded columns still match; the
  // comparison is case-sensitive.
  const std::string_view want = trim_blank(key);
  std::string_view rest(text.get());
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The first colon splits the line, so "time: 12:30" gives the value "12:30".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim_blank(line.substr(0, colon)) != want) continue;
    const std::string_view value = trim_blank(line.substr(colon + 1));
    // One byte is kept for the terminator: with size 4 the value "12345" is stored as "123". The
    // first matching line wins.
    const size_t n = value.size() < size - 1 ? value.size() : size - 1;
    if (n != 0) memcpy(out, value.data(), n);
    out[n] = '\0';
    return;
  }
}

// Returns the raw wait status, not an exit code: a command that exits with 3 gives 768.
int os_system1(const char *cmd)
{
  int r = system(cmd);
  if (r == -1) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "system [%s] error: ", cmd != nullptr ? cmd : "");
  return r;
}

int os_system(const char *cmd)
{
  int r = os_system1(cmd);
  if (r < 0) return r;
  // Turns the raw status into a code, so 768 becomes 3. The pid is unknown here, and passing 0
  // keeps the decoder from logging.
  return os_waitpid_status_2_eno(0, r, cmd);
}

}  // extern "C"
