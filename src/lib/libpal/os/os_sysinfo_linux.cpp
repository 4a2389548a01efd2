/* Linux sources of host facts: /proc/self/exe, /proc/stat, /etc/os-release,
 * /proc/meminfo and the AF_PACKET entries of getifaddrs. The text files are
 * streamed through a fixed buffer and parsed line by line without allocation. */
#include "libpal/os/os_sysinfo_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace {

/* Calls fn(line) for each line of a system file until fn returns true; the
 * file is streamed, so files with very long lines (the "intr" line of
 * /proc/stat) cost no more than a fixed buffer. Lines longer than the buffer
 * cannot hold the short keys we look for and are skipped. False when the
 * file cannot be opened. */
template <typename Fn>
bool for_each_file_line(const char *path, Fn fn)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t have = 0;
  bool skipping = false, done = false, eof = false;
  while (!done && !eof) {
    ssize_t n = read(fd, buf + have, sizeof(buf) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      if (have == 0 || skipping) break;
      buf[have++] = '\n'; /* last line without a line end */
    } else {
      have += static_cast<size_t>(n);
    }
    size_t pos = 0;
    while (!done) {
      auto *nl = static_cast<char *>(memchr(buf + pos, '\n', have - pos));
      if (nl == nullptr) break;
      size_t end = static_cast<size_t>(nl - buf);
      if (!skipping) done = fn(std::string_view(buf + pos, end - pos));
      skipping = false;
      pos = end + 1;
    }
    memmove(buf, buf + pos, have - pos);
    have -= pos;
    if (have == sizeof(buf)) {
      skipping = true;
      have = 0;
    }
  }
  close(fd);
  return true;
}

/* Unsigned decimal after optional blanks; false when there is no digit or it overflows. */
bool parse_u64(std::string_view s, uint64_t *out)
{
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  if (i == s.size() || s[i] < '0' || s[i] > '9') return false;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

extern "C" {

int os_exe_path(char *buf, size_t size)
{
  if (buf == nullptr || size == 0) return -1;
  ssize_t n = readlink("/proc/self/exe", buf, size - 1);
  if (n < 0 || static_cast<size_t>(n) >= size - 1) {
    /* A path that filled the buffer may have been cut: refuse it. */
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  return static_cast<int>(n);
}

int64_t os_boot_time(const char *stat_path)
{
  int64_t btime = 0;
  for_each_file_line(stat_path != nullptr ? stat_path : "/proc/stat", [&](std::string_view line) {
    constexpr std::string_view key = "btime ";
    if (line.substr(0, key.size()) != key) return false;
    uint64_t v;
    if (parse_u64(line.substr(key.size()), &v) && v <= INT64_MAX) btime = static_cast<int64_t>(v);
    return true;
  });
  return btime;
}

int os_product_version(const char *os_release_path, char *buf, size_t size)
{
  if (buf == nullptr || size == 0) return -1;
  buf[0] = '\0';
  int len = -1;
  for_each_file_line(os_release_path != nullptr ? os_release_path : "/etc/os-release", [&](std::string_view line) {
    constexpr std::string_view key = "VERSION_ID=";
    if (line.substr(0, key.size()) != key) return false;
    std::string_view v = line.substr(key.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    if (v.size() >= size) return true;
    memcpy(buf, v.data(), v.size());
    buf[v.size()] = '\0';
    len = static_cast<int>(v.size());
    return true;
  });
  return len;
}

int os_meminfo_read(const char *meminfo_path, uint64_t *total, uint64_t *avail)
{
  bool have_total = false, have_avail = false;
  uint64_t t = 0, a = 0;
  const char *path = meminfo_path != nullptr ? meminfo_path : "/proc/meminfo";
  for_each_file_line(path, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view key = line.substr(0, colon);
    uint64_t kib;
    /* Values are in KiB ("MemTotal:  16318412 kB"). */
    if (!parse_u64(line.substr(colon + 1), &kib) || kib > UINT64_MAX / 1024) return false;
    if (key == "MemTotal") {
      t = kib * 1024;
      have_total = true;
    } else if (key == "MemAvailable") {
      a = kib * 1024;
      have_avail = true;
    }
    return have_total && have_avail;
  });
  if (!have_total || !have_avail) return -1;
  if (total != nullptr) *total = t;
  if (avail != nullptr) *avail = a;
  return 0;
}

int os_link_addrs(os_link_addr *out, int max)
{
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int found = 0;
  for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    auto *ll = reinterpret_cast<const struct sockaddr_ll *>(ifa->ifa_addr);
    if (ll->sll_halen != 6) continue;
    if (out != nullptr && found < max) {
      snprintf(out[found].name, sizeof(out[found].name), "%s", ifa->ifa_name != nullptr ? ifa->ifa_name : "");
      memcpy(out[found].addr, ll->sll_addr, 6);
    }
    found++;
  }
  freeifaddrs(list);
  return found;
}

}  // extern "C"
