/* The allocation calls every component uses: failures are logged, never abort. */
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *os_malloc(size_t size);
void *os_malloc0(size_t size);
void *os_calloc(uint32_t count, uint32_t size);
void *os_realloc(void *ptr, size_t size);
void *os_realloc0(void *ptr, size_t size);
void os_free(void *ptr);
void *os_memdup(const void *src, size_t len);
char *os_strdup(const char *text);
char *os_strdup_empty(void);
int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int os_vasprintf(char **result, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int os_asprintf(char **result, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void *os_malloc_align(size_t size, size_t alignment);
void *os_malloc_align0(size_t size, size_t alignment);
void os_free_align(void *ptr);

#ifdef __cplusplus
}
#endif
