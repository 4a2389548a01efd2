// Peers of the TCP client, proxy and TLS tests: real servers started as child
// processes in their own process group (stopped with the test), a scripted
// one-connection server in a thread, a scratch directory and socket helpers.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace peer {

// A scratch directory removed with everything in it.
class TempDir {
 public:
  TempDir()
  {
    char tmpl[] = "/tmp/qnbd_net_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir()
  {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  void write(const std::string &name, const std::string &text) const { std::ofstream(file(name)) << text; }

 private:
  std::string path_;
};

// A port that was free a moment ago (for servers that cannot be told port 0).
inline int free_port(int family = AF_INET)
{
  const int fd = socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss = {};
  socklen_t len;
  if (family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  close(fd);
  return port;
}

// A blocking client socket to 127.0.0.1 (or ::1), -1 when nothing listens.
inline int connect_to(int port, int family = AF_INET)
{
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss = {};
  socklen_t len;
  if (family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool write_all(int fd, const void *data, size_t len)
{
  const auto *p = static_cast<const char *>(data);
  while (len > 0) {
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
inline bool write_all(int fd, const std::string &s) { return write_all(fd, s.data(), s.size()); }

// Exactly n bytes (fewer only when the peer closes or 10 s pass).
inline std::string read_n(int fd, size_t n)
{
  std::string out;
  while (out.size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Bytes up to and including the first occurrence of end.
inline std::string read_until(int fd, const std::string &end)
{
  std::string out;
  while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
    const std::string c = read_n(fd, 1);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

inline std::string random_bytes(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(gen());
  return s;
}

// One scripted connection: listens on the loopback address at once (port 0,
// no race), runs the script on the accepted socket in a thread.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int fd)> script, int family = AF_INET) : script_(std::move(script))
  {
    lfd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    bind(lfd_, reinterpret_cast<sockaddr *>(&ss), len);
    listen(lfd_, 4);
    getsockname(lfd_, reinterpret_cast<sockaddr *>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    thread_ = std::thread([this] {
      pollfd p = {lfd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      script_(fd);
      close(fd);
    });
  }
  ~FakeServer()
  {
    if (thread_.joinable()) thread_.join();
    close(lfd_);
  }
  int port() const { return port_; }
  void join()
  {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void(int)> script_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A server program in its own process group; output to a log file (a
// scratch file of its own when none is given). A program that ends before it
// listens leaves its own words in why(), for the failing test to show.
class Process {
 public:
  Process() = default;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process()
  {
    stop();
    if (own_log_) unlink(log_.c_str());
  }

  // The child dies with the test process even when the test crashes.
  bool start(const std::vector<std::string> &args, std::string log = "")
  {
    if (log.empty()) {
      if (log_.empty() || !own_log_) {
        char tmpl[] = "/tmp/qnbd_peer_XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        log_ = fd >= 0 ? tmpl : "/dev/null";
        own_log_ = fd >= 0;
      }
      log = log_;
      if (own_log_) (void)!truncate(log_.c_str(), 0); /* only this start's words */
    } else {
      if (own_log_) unlink(log_.c_str());
      own_log_ = false;
      log_ = log;
    }
    name_ = args.empty() ? "" : args[0];
    why_.clear();
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      signal(SIGCHLD, SIG_DFL);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      close_range(3, ~0u, 0);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return true;
  }

  // Waits (at most 10 s) until the port accepts a connection; false when
  // the program ended first.
  bool wait_port(int port, int family = AF_INET)
  {
    for (int i = 0; i < 1000; ++i) {
      const int fd = connect_to(port, family);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      int status = 0;
      if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = name_ + " ended at start (" +
               (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status))) +
               "): " + log_text();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_ = name_ + " did not listen on port " + std::to_string(port) + " within 10 s: " + log_text();
    return false;
  }

  // Why the last start failed, with the program's own output.
  const std::string &why() const { return why_; }

  void stop()
  {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, WNOHANG);
    pid_ = -1;
  }

 private:
  std::string log_text() const
  {
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  pid_t pid_ = -1;
  std::string name_, log_, why_;
  bool own_log_ = false;
};

// Runs a command to its end; its exit status, or -1.
inline int run(const std::vector<std::string> &args)
{
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (auto &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A throw-away self-signed certificate and key: dir/cert.pem, dir/key.pem.
inline bool make_cert(const TempDir &dir)
{
  return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("key.pem"), "-out",
              dir.file("cert.pem"), "-days", "2", "-subj", "/CN=localhost"}) == 0;
}

// A socat echo server on 127.0.0.1 (one child per connection).
inline bool start_echo(Process &p, int &port)
{
  port = free_port();
  // "-b 4096": socat writes its PIPE blocking; larger blocks can stall the
  // echo for good on a nearly full pipe under load.
  return p.start({"socat", "-b", "4096", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                  "PIPE"}) &&
         p.wait_port(port);
}

}  // namespace peer
