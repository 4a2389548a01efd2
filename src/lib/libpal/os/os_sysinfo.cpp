/* Host facts (processor count, memory, hardware id, system description) and
 * the capturing command runner. Values that cannot change while the process
 * runs are computed once, on first use. */
#include "libpal/os/os_sysinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_sysinfo_linux.h"
#include "libpal/string/str_list.h"

namespace {

constexpr const char *kTag = "pal";
constexpr uint32_t kVerbErrno = static_cast<uint32_t>(LOG2_VERB) | LOG2_F_ERRNO;

/* More link entries than any host has; a larger count is asked again. */
constexpr int kLinkMax = 64;

std::string_view trim(std::string_view s)
{
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

/* The description line: uname's five fields and the distribution version. */
int get_info(char *buf, size_t size)
{
  struct utsname u;
  if (uname(&u) != 0) {
    LOG2(static_cast<uint32_t>(LOG2_DBG) | LOG2_F_ERRNO, kTag, "uname error: ");
    buf[0] = '\0';
    return -1;
  }
  char version[64];
  os_product_version(nullptr, version, sizeof(version));
  snprintf(buf, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine, version);
  return 0;
}

/* ---- capturing command runner ---- */

class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int *out() { return &fd_; }
  void reset()
  {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

/* Reads both pipes to their end together, so a child that fills one pipe
 * while we wait on the other cannot stall both sides. */
void drain(int out_fd, int err_fd, std::string *out, std::string *err)
{
  std::array<pollfd, 2> fds = {pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string *, 2> sinks = {out, err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        open_count--;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
}

char *to_text(const std::string &s)
{
  /* A NUL in the data ends the text, as for any captured output. */
  size_t len = strnlen(s.data(), s.size());
  if (len == 0) return nullptr;
  char *p = static_cast<char *>(os_malloc(len + 1));
  if (p == nullptr) return nullptr;
  memcpy(p, s.data(), len);
  p[len] = '\0';
  return p;
}

int status_to_code(pid_t pid, int status, const char *name)
{
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    LOGE(kTag, "[%s] pid=%d killed by the %d signal", name, static_cast<int>(pid), WTERMSIG(status));
    return WTERMSIG(status);
  }
  if (WIFSTOPPED(status)) {
    LOGE(kTag, "[%s] pid=%d stop by the %d signal", name, static_cast<int>(pid), WSTOPSIG(status));
    return WSTOPSIG(status);
  }
  LOGE(kTag, "[%s] pid=%d wait_ret status=0x%x", name, static_cast<int>(pid), status);
  return -1;
}

/* Exit code of the child within timeout_ms, -1 on error or time-out. */
int wait_child(pid_t pid, int timeout_ms, const char *name)
{
  for (int i = 0; i <= timeout_ms; i++) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status_to_code(pid, status, name);
    if (r < 0 && errno != EINTR) {
      LOG2(kVerbErrno, kTag, "waitpid pid=%d error: ", static_cast<int>(pid));
      return -1;
    }
    if (i < timeout_ms) os_usleep(1000);
  }
  LOGE(kTag, "waitpid pid=%d timeout_ms=%u...", static_cast<int>(pid), static_cast<unsigned>(timeout_ms));
  return -1;
}

}  // namespace

extern "C" {

int os_cpu_count(void)
{
  static const int count = [] {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  return count;
}

os_mac_list_t *os_mac_get_all(void)
{
  std::array<os_link_addr, kLinkMax> links;
  int n = os_link_addrs(links.data(), kLinkMax);
  if (n < 0) {
    LOG2(kVerbErrno, kTag, "ioctl: SIOCGIFCONF error: ");
    return nullptr;
  }
  if (n == 0) return nullptr;
  if (n > kLinkMax) n = kLinkMax;
  LOGV(kTag, "interface num is intrface=%d\n", n);

  auto *list = static_cast<os_mac_list_t *>(os_malloc0(sizeof(os_mac_list_t)));
  if (list == nullptr) return nullptr;
  list->mac = static_cast<uint64_t *>(os_malloc(sizeof(uint64_t) * static_cast<size_t>(n)));
  if (list->mac == nullptr) {
    os_free(list);
    return nullptr;
  }
  for (int i = n - 1; i >= 0; i--) {
    const os_link_addr &l = links[static_cast<size_t>(i)];
    LOGV(kTag, "net device %s\n", l.name);
    char text[32];
    snprintf(text, sizeof(text), "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", l.addr[0], l.addr[1], l.addr[2], l.addr[3],
             l.addr[4], l.addr[5]);
    LOGV(kTag, "mac=%s\n", text);
    uint64_t v = 0;
    for (uint8_t b : l.addr) v = (v << 8) | b;
    if (v > 0xffffff) list->mac[list->count++] = v;
  }
  return list;
}

void os_mac_list_free(os_mac_list_t *list)
{
  if (list == nullptr) return;
  os_free(list->mac);
  os_free(list);
}

uint64_t os_hwid(void)
{
  os_mac_list_t *list = os_mac_get_all();
  uint64_t id = (list != nullptr && list->count > 0) ? list->mac[0] : 0;
  os_mac_list_free(list);
  return id;
}

const char *os_hwid_cstr(void)
{
  static char buf[256];
  static const bool made = [] {
    snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(os_hwid()));
    return true;
  }();
  (void)made;
  return buf;
}

uint64_t os_mem_total(void)
{
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  uint64_t total = 0;
  return os_meminfo_read(nullptr, &total, nullptr) == 0 ? total : 0;
}

uint64_t os_mem_free(void)
{
  uint64_t avail = 0;
  return os_meminfo_read(nullptr, nullptr, &avail) == 0 ? avail : 0;
}

const char *os_info_cstr(void)
{
  static char buf[256];
  static const bool made = [] {
    char raw[256];
    get_info(raw, sizeof(raw));
    std::string_view t = trim(raw);
    memcpy(buf, t.data(), t.size());
    buf[t.size()] = '\0';
    return true;
  }();
  (void)made;
  return buf;
}

int os_system_capture(const char *cmdline, int flag, char **out, char **err)
{
  (void)flag;
  if (out != nullptr) *out = nullptr;
  if (err != nullptr) *err = nullptr;
  if (cmdline == nullptr) return -1;

  /* Split before forking: the child only rewires descriptors and execs. */
  int argc = 0, nchars = 0;
  if (str_cmdline_split(cmdline, nullptr, nullptr, &argc, &nchars) < 0 || argc < 2) return -1;
  std::string chars(static_cast<size_t>(nchars), '\0');
  std::string ptrs(sizeof(char *) * static_cast<size_t>(argc), '\0');
  auto **argv = reinterpret_cast<char **>(ptrs.data());
  if (str_cmdline_split(cmdline, argv, chars.data(), &argc, &nchars) < 0 || argv[0] == nullptr) return -1;

  Fd out_r, out_w, err_r, err_w;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  *out_r.out() = p[0];
  *out_w.out() = p[1];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  *err_r.out() = p[0];
  *err_w.out() = p[1];

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    /* dup2 clears close-on-exec on the copies; every other descriptor of the
     * parent is closed by exec (ours) or here (anyone else's). */
    dup2(out_w.get(), STDOUT_FILENO);
    dup2(err_w.get(), STDERR_FILENO);
    close_range(3, ~0U, 0);
    execvp(argv[0], argv);
    _exit(errno);
  }
  out_w.reset();
  err_w.reset();
  std::string o, e;
  drain(out_r.get(), err_r.get(), &o, &e);
  int code = wait_child(pid, 1000, cmdline);
  if (out != nullptr) *out = to_text(o);
  if (err != nullptr) *err = to_text(e);
  return code;
}

}  // extern "C"
