// Helpers of the network tests: a socat echo peer started in its own process
// group and stopped with the test, the open-file limit raised so a descriptor
// can be moved above 1024, and small socket shortcuts.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/network/os_socket.h"

extern char **environ;

namespace nettest {

// A socat process echoing what it receives (its second address is PIPE).
// start() returns once socat reports that it listens, so no test races it.
class SocatPeer {
 public:
  SocatPeer() = default;
  SocatPeer(const SocatPeer &) = delete;
  SocatPeer &operator=(const SocatPeer &) = delete;
  ~SocatPeer() { stop(); }

  // Runs "socat -d -d -b 4096 <listen> PIPE" and waits (at most 10 s) for the line
  // that holds `ready`; that line is kept in ready_line.
  bool start(const std::string &listen, const char *ready = "listening on")
  {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The test's own sockets must not live on in socat.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&at, 0);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGTERM);
    posix_spawnattr_setsigdefault(&at, &def);
    // Blocks of one page: socat writes its PIPE blocking, and a larger block
    // can stall on a nearly full pipe that only socat itself drains, which
    // stops the echo for good under load.
    std::vector<std::string> args = {"socat", "-d", "-d", "-b", "4096", listen, "PIPE"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = posix_spawnp(&pid_, "socat", &fa, &at, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(err[1]);
    if (r != 0) {
      pid_ = -1;
      close(err[0]);
      return false;
    }
    err_fd_ = err[0];
    std::string buf;
    for (;;) {
      struct pollfd p = {err_fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char chunk[512];
      const ssize_t n = read(err_fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.find(ready) != std::string::npos) {
          ready_line = line;
          return true;
        }
      }
    }
  }

  // The port at the end of the ready line ("... 127.0.0.1:43215").
  uint16_t port() const
  {
    const size_t colon = ready_line.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(atoi(ready_line.c_str() + colon + 1));
  }

  void stop()
  {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);  // the group: forked children of "fork" too
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (err_fd_ >= 0) close(err_fd_);
    err_fd_ = -1;
  }

  std::string ready_line;

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
};

// Raises the soft open-file limit so that `fd` can be used; false when the
// hard limit does not allow it.
inline bool allow_fd(int fd)
{
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur > static_cast<rlim_t>(fd)) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= static_cast<rlim_t>(fd)) return false;
  rl.rlim_cur = static_cast<rlim_t>(fd) + 64;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Moves a socket handle to the lowest free descriptor from `fd` up; the new
// handle, or 0.
inline uint64_t move_handle(uint64_t h, int fd)
{
  const int nfd = fcntl(static_cast<int>(h - 1), F_DUPFD, fd);
  if (nfd < fd) return 0;
  close(static_cast<int>(h - 1));
  return static_cast<uint64_t>(nfd) + 1;
}

}  // namespace nettest
