/* The far end of a connection for the harnesses of network code: one end of
 * a socket pair is handed to the code under test, the other is this peer,
 * which sends the input's bytes (all at once, or one piece per request) and
 * reads whatever comes back until the code closes its end. Nothing here
 * waits on a clock: every wait ends with bytes moving or the other end closing. */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "libpal/network/os_socket.h"
#include "libpal/os/os_handle.h"

/* Older headers lack the truncate right (Landlock ABI 3). */
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

/* Of the sanitizer runtime, when one is linked in. */
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *fmt, char *out, size_t size) __attribute__((weak));

namespace fuzz {

/* A connected pair: code is handed to the code under test, peer stays here. */
struct SocketPair {
  uint64_t code = 0;
  uint64_t peer = 0;
  bool open()
  {
    uint64_t h[2] = {0, 0};
    if (os_socket_pair(OS_SOCKET_TCP, h) != 1) return false;
    code = h[0];
    peer = h[1];
    return true;
  }
};

/* True in a libFuzzer process that only runs others (-merge=1, -fork=N),
 * which start the fuzzer again as a program and run no input themselves. */
inline bool fuzz_controller(int argc, char **argv)
{
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("-merge_inner", 0) == 0) return false;
    if (a == "-merge=1" || (a.rfind("-fork=", 0) == 0 && a != "-fork=0")) return true;
  }
  return false;
}

/* The harness process may not reach the network (no IPv4 or IPv6 socket: a
 * name resolved or a connection tried fails at once), may start no program,
 * and writes files only beneath the working folder (the fuzzer's corpus and
 * findings), the memory folder and /dev/null: whatever path or URL an input
 * names, nothing else on the machine is changed. A controller process (see
 * fuzz_controller) runs no input and stays as it is: the fuzzers it starts
 * set up their own. Once per process; a sandbox that cannot be set up ends
 * the run. */
inline void sandbox(int argc, char **argv, const std::string &mem_folder)
{
  if (fuzz_controller(argc, argv)) return;
  /* The sanitizers' symbolizer is a program: started now, while that is
   * still allowed, so that fault reports and -print_coverage name functions
   * and lines. */
  if (__sanitizer_symbolize_pc != nullptr) {
    char where[256];
    __sanitizer_symbolize_pc(reinterpret_cast<void *>(&sandbox), "%f", where, sizeof where);
  }
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  const uint64_t truncate = abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0;
  const uint64_t kWrites = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                               LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                               LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                               LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                               LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM |
                               LANDLOCK_ACCESS_FS_REFER | truncate;
  auto fail = [](const char *what) {
    fprintf(stderr, "fuzz sandbox: %s failed (errno %d): not running\n", what, errno);
    abort();
  };
  struct landlock_ruleset_attr attr = {};
  attr.handled_access_fs = kWrites;
  const int rs = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (rs < 0) fail("landlock_create_ruleset");
  for (const char *dir : {".", mem_folder.c_str(), "/dev/null"}) {
    const int fd = open(dir, O_PATH | O_CLOEXEC);
    if (fd < 0) fail(dir);
    struct landlock_path_beneath_attr pb = {};
    pb.parent_fd = fd;
    struct stat st;
    const bool is_dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    pb.allowed_access = is_dir ? kWrites : (LANDLOCK_ACCESS_FS_WRITE_FILE | truncate);
    if (syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &pb, 0) != 0) fail("landlock_add_rule");
    close(fd);
  }
  /* The memory folder itself is removed at exit: empty folders beside it may go too. */
  const std::string parent = mem_folder.substr(0, mem_folder.rfind('/'));
  if (const int fd = open(parent.empty() ? "/" : parent.c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
    struct landlock_path_beneath_attr pb = {};
    pb.parent_fd = fd;
    pb.allowed_access = LANDLOCK_ACCESS_FS_REMOVE_DIR;
    if (syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &pb, 0) != 0) fail("landlock_add_rule");
    close(fd);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
  if (syscall(SYS_landlock_restrict_self, rs, 0) != 0) fail("landlock_restrict_self");
  close(rs);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 4, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* IPv4 and IPv6 sockets, program starts */
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) fail("seccomp");
}

inline int peer_fd(uint64_t handle) { return os_handle_fd(handle); }

/* Sends bytes, then ends the peer's sending, while reading and dropping (or
 * keeping in *got) what comes back, until the other end closes. */
inline void peer_feed_and_drain(uint64_t peer, const uint8_t *data, size_t size, std::string *got = nullptr)
{
  const int fd = peer_fd(peer);
  size_t sent = 0;
  bool shut = false;
  if (size == 0) {
    shutdown(fd, SHUT_WR);
    shut = true;
  }
  char buf[65536];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!shut && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size; /* the other end is gone */
      if (sent >= size) {
        shutdown(fd, SHUT_WR);
        shut = true;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0 && got != nullptr && got->size() < (1u << 20)) got->append(buf, static_cast<size_t>(n));
    }
  }
}

/* Reads exactly n bytes into out (appended): false when the other end closed first. */
inline bool peer_read(uint64_t peer, size_t n, std::string &out)
{
  const int fd = peer_fd(peer);
  char buf[65536];
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const ssize_t r = recv(fd, buf, n < sizeof buf ? n : sizeof buf, MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(r));
    n -= static_cast<size_t>(r);
  }
  return true;
}

/* Sends all bytes: false when the other end is gone. Replies of the peer are
 * small against the socket buffers, and the code under test reads them. */
inline bool peer_send(uint64_t peer, const uint8_t *data, size_t size)
{
  const int fd = peer_fd(peer);
  size_t sent = 0;
  while (sent < size) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace fuzz
