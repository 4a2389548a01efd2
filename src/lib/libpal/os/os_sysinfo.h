/* Facts about the host: processors, memory, the hardware id made from the
 * network link addresses, the one-line system description, and the
 * capturing command runner the shell uses. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Online processors, else configured ones, else 1; asked once. */
int os_cpu_count(void);

/* Link-level (MAC) addresses as 48-bit big-endian numbers; an address whose
 * vendor part is zero is left out, and one interface may appear more than
 * once. Free with os_mac_list_free. */
typedef struct os_mac_list_t {
  uint32_t count;
  uint64_t *mac;
} os_mac_list_t;
os_mac_list_t *os_mac_get_all(void);
void os_mac_list_free(os_mac_list_t *list);
/* First address of os_mac_get_all, or 0. */
uint64_t os_hwid(void);
/* "%llx" of os_hwid, in a static buffer made once. */
const char *os_hwid_cstr(void);

/* Physical memory in bytes. */
uint64_t os_mem_total(void);
/* Memory available to new work in bytes; 0 when it cannot be read. */
uint64_t os_mem_free(void);

/* "sysname nodename release version machine product-version", trimmed;
 * made once, kept in a static buffer. */
const char *os_info_cstr(void);

/* Runs a command line split into an argument vector (no shell), capturing
 * standard output and standard error (new texts, null when empty; free with
 * os_free). flag is ignored. The exit status, or -1 when the child could not
 * be started or did not end within a second of closing its output. */
int os_system_capture(const char *cmdline, int flag, char **out, char **err);

#ifdef __cplusplus
}
#endif
