/* Linux sources for facts that other systems give through sysctl and
 * friends: the executable path, the boot time, the distribution version,
 * memory figures and interface link addresses. The file readers take their
 * path so that tests can feed fixtures; null means the live system file. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Path of the running executable (/proc/self/exe); its length, or -1. */
int os_exe_path(char *buf, size_t size);

/* Boot time in wall-clock seconds ("btime" of /proc/stat); 0 when unknown. */
int64_t os_boot_time(const char *stat_path);

/* VERSION_ID of /etc/os-release, quotes removed; its length, or -1 (buf empty). */
int os_product_version(const char *os_release_path, char *buf, size_t size);

/* MemTotal and MemAvailable of /proc/meminfo in bytes; 0, or -1 when
 * either is missing. */
int os_meminfo_read(const char *meminfo_path, uint64_t *total, uint64_t *avail);

/* Interface name and 6-byte link address, one per AF_PACKET entry of getifaddrs. */
typedef struct os_link_addr {
  char name[64];
  uint8_t addr[6];
} os_link_addr;
/* Fills at most max entries in the order getifaddrs gives them; the number
 * of entries found (may exceed max), or -1 with errno set. */
int os_link_addrs(os_link_addr *out, int max);

#ifdef __cplusplus
}
#endif
