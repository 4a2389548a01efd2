/* Test helper: runs a function in a forked child with its standard output and
 * standard error on a pipe, and hands back how the child ended and what it
 * wrote. For behaviour that ends or reshapes the process. */
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "liblog/log2.h"

namespace proctest {

struct ChildResult {
  int status = -1; /* raw wait status */
  std::string text;

  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
  size_t pos(const std::string &s) const { return text.find(s); }
};

/* The logger in the child: everything down to verb on standard error, no
 * prefix, so the records read as their bare texts. */
inline void child_logger_verbose()
{
  log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, nullptr, 0);
  log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, nullptr, 0);
  log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, reinterpret_cast<void *>(intptr_t{1}), 0);
  log2_ioctl(nullptr, LOG2_IOC_FLAGS, reinterpret_cast<void *>(intptr_t{0}), 0);
  log2_set_level(nullptr, LOG2_VERB);
}

/* fn's result is the child's exit status when it returns. */
template <typename Fn>
ChildResult run_in_child(Fn fn)
{
  ChildResult r;
  int p[2];
  if (pipe(p) != 0) return r;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return r;
  }
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDOUT_FILENO);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    child_logger_verbose();
    int code = fn();
    fflush(nullptr);
    _exit(code);
  }
  close(p[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.text.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace proctest
