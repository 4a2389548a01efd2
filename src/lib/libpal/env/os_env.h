/* Small code-to-name tables, the host name and environment access. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row of a code table. The name is usually a text but may be any
 * pointer, or null; the row of code n is usually row n, which lookups try
 * first. */
typedef struct pl_code_t {
  int32_t code;
  const char *name;
} pl_code_t;

void pl_code_table_sort(pl_code_t *table, uint32_t count);
/* A code held by no row gives "unkown(%d)" in a buffer that the calling
 * thread's next miss overwrites. */
const char *pl_code2str(int32_t code, const pl_code_t *table, uint32_t count);
const char *pl_code2str_sorted(int32_t code, const pl_code_t *table, uint32_t count);
/* 0, or -1 when no row has the code. */
int pl_code_table_set(int32_t code, pl_code_t *table, uint32_t count, const void *ptr);
/* Code of the first row whose name equals name exactly; -1 when none. */
int32_t pl_str2code(const char *name, const pl_code_t *table, uint32_t count);

/* "none" when the system has no name (empty or "(none)"); returns buf. */
char *os_get_hostname(char *buf, size_t size);

const char *os_getenv(const char *name);
int os_setenv(const char *name, const char *value, int overwrite);
/* Value formatted into 256 characters (too long: empty), replacing any value. */
int os_setenv_fmt(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t os_getenv_int(const char *name);   /* decimal; 0 when unset */
uint64_t os_getenv_size(const char *name); /* with a unit suffix; 0 when unset */

#ifdef __cplusplus
}
#endif
