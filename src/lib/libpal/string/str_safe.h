/* Bounded string calls over caller buffers, growable string buffers and the
 * recent-lines ring. Strict forms empty the destination on overflow. */
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int str_safecopy(char *dst, size_t size, const char *src);
int str_safecopy_trunc(char *dst, size_t size, const char *src);
int str_safecat(char *dst, size_t size, const char *src);
int str_safecat_trunc(char *dst, size_t size, const char *src);
int str_sprintf_s(char *dst, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int str_vsprintf_s(char *dst, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif
