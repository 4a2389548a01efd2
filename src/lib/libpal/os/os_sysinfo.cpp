/* Host facts (processor count, memory, hardware id, system description) and
 * the capturing command runner. Values that cannot change while the process
 * runs are computed once, on first use. */
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/posix/os_devinfo.h"
#include "libpal/os/posix/os_proc.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_sysinfo_linux.h"
#include "libpal/string/str_list.h"

namespace {

// Answers questions about the host from sysconf, the memory figures and the network link
// addresses. The hardware id is built in stages: os_mac_get_all packs addresses into numbers,
// os_hwid takes the first, and os_hwid_cstr keeps its text. The processor count and the two texts
// sit in function-local statics, which C++ initialises once even when threads race. Memory figures
// and os_hwid are worked out again on each call.
constexpr const char *kTag = "pal";
constexpr uint32_t kVerbErrno = static_cast<uint32_t>(LOG2_VERB) | LOG2_F_ERRNO;

/* More link entries than any host has; a larger count is asked again. */
constexpr int kLinkMax = 64;

// The result is a view into the caller's characters, so it must not outlive them; a text of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s)
{
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" {

int os_cpu_count(void)
{
  static const int count = [] {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // The configured count stands in when the online count is unavailable, and the last resort is
    // 1, so callers can divide by the result.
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
  // os_link_addrs also counts entries it had no room for: with 70 found, only 64 are filled, and
  // the loop below must not read past them.
  if (n > kLinkMax) n = kLinkMax;
  LOGV(kTag, "interface num is intrface=%d\n", n);

  auto *list = static_cast<os_mac_list_t *>(os_malloc0(sizeof(os_mac_list_t)));
  if (list == nullptr) return nullptr;
  list->mac = static_cast<uint64_t *>(os_malloc(sizeof(uint64_t) * static_cast<size_t>(n)));
  if (list->mac == nullptr) {
    os_free(list);
    return nullptr;
  }
  // Walking backwards puts the last usable interface in mac[0], the one os_hwid returns. Changing
  // this order can change the hardware id of a host with several interfaces.
  for (int i = n - 1; i >= 0; i--) {
    const os_link_addr &l = links[static_cast<size_t>(i)];
    LOGV(kTag, "net device %s\n", l.name);
    char text[32];
    snprintf(text, sizeof(text), "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", l.addr[0], l.addr[1], l.addr[2], l.addr[3], l.addr[4],
             l.addr[5]);
    LOGV(kTag, "mac=%s\n", text);
    uint64_t v = 0;
    // The first byte ends up highest: 00:1A:2B:3C:4D:5E becomes 0x1A2B3C4D5E.
    for (uint8_t b : l.addr) v = (v << 8) | b;
    // A value up to 0xffffff has three zero leading bytes, as an all-zero address does, and is
    // dropped. The list can therefore be non-null with count 0.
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
  // A null list and an empty one both give 0, so an id of 0 means no usable address was found.
  uint64_t id = (list != nullptr && list->count > 0) ? list->mac[0] : 0;
  os_mac_list_free(list);
  return id;
}

const char *os_hwid_cstr(void)
{
  static char buf[256];
  static const bool made = [] {
    // No padding is added, so leading zeros vanish: 0x001A2B3C4D5E reads "1a2b3c4d5e", and a
    // missing id reads "0".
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
  // Fallback when sysconf gives no figure. os_meminfo_read fails unless it finds both the total
  // and the available figure, even though only one is wanted here.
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
    os_get_info(raw, sizeof(raw));
    std::string_view t = trim(raw);
    // t points into raw, which has the same size as buf, so the trimmed text and its terminator
    // fit.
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
  return os_cmd_exec_argv(cmdline, out, err);
}

}  // extern "C"
