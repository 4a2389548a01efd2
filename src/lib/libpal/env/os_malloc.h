/* The allocation calls every component uses: failures are logged, never abort.
 * Every call goes through one process-wide table of allocation hooks, so a
 * failure is reported in one place with the size that was asked for. */
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *os_malloc(size_t size);
void *os_malloc0(size_t size);
/* count x size must fit in 32 bits, else null. */
void *os_calloc(uint32_t count, uint32_t size);
/* The C realloc contract: on failure null, and the old block stays valid. */
void *os_realloc(void *ptr, size_t size);
/* Logs that it cannot zero the extension, then behaves as os_realloc. */
void *os_realloc0(void *ptr, size_t size);
void os_free(void *ptr);
void *os_memdup(const void *src, size_t len);
char *os_strdup(const char *text);
char *os_strdup_empty(void);

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
/* Format into a new block of exactly the needed length; the length, or -1
 * with *result null. */
int os_vasprintf(char **result, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int os_asprintf(char **result, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Allocator of os_vasprintf_imp. With user == 0 it is called as
 * allocator(size); otherwise the caller passes a function of the type
 * os_alloc_user_fn cast to os_alloc_fn, and it is called as
 * allocator(user, size). */
typedef void *(*os_alloc_fn)(size_t size);
typedef void *(*os_alloc_user_fn)(void *user, size_t size);
int os_vasprintf_imp(char **result, const char *fmt, va_list ap, os_alloc_fn allocator, void *user)
    __attribute__((format(printf, 2, 0)));

/* Aligned blocks: alignment is a power of two, at least 8. The pointer the
 * hook returned sits in the 8 bytes before the block; free with os_free_align. */
void *os_malloc_align(size_t size, size_t alignment);
void *os_malloc_align0(size_t size, size_t alignment);
void os_free_align(void *ptr);

#ifdef __cplusplus
}
#endif
