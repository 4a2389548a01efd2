/* Bounded string calls over caller buffers, growable string buffers and the
 * recent-lines ring. Strict forms empty the destination on overflow, log the
 * size needed and fail; truncating forms cut the text and succeed. */
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* n of the counted forms meaning "the whole string". */
#define STR_SAFE_ALL ((size_t)-1)

/* Copy and append: 0 on success, 34 (ERANGE, also stored in errno) when the
 * text does not fit in strict mode. A null destination, a size of 0, a null
 * source or an unterminated destination of an append end the process. */
int str_safecopy(char *dst, size_t size, const char *src);
int str_safecopy_trunc(char *dst, size_t size, const char *src);
/* Truncating copy; note the argument order. Returns the length stored. */
size_t str_safecopy_len(char *dst, const char *src, size_t size);
/* n characters of src (stopping at its NUL), or the whole string when n is STR_SAFE_ALL. */
int str_safecopy_imp(char *dst, size_t size, const char *src, size_t n, int strict);
int str_safecat(char *dst, size_t size, const char *src);
int str_safecat_trunc(char *dst, size_t size, const char *src);
/* Appends exactly the first n characters of src; the caller guarantees src holds n. */
int str_safecat_n(char *dst, size_t size, const char *src, size_t n);
int str_safecat_chr(char *dst, size_t size, char ch);
int str_safecat_imp(char *dst, size_t size, const char *src, size_t n, int strict);

/* Formatted output: the length of the complete output (so r >= size means it
 * did not fit; strict mode then leaves dst empty), or a negative value when
 * formatting failed. The truncating form returns the characters stored. */
int str_sprintf_s(char *dst, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int str_vsprintf_s(char *dst, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int str_vsprintf_s_imp(char *dst, size_t size, const char *fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));
/* Formatted append after the text in dst: the total length of the text, or -1
 * when the existing text already fills dst or the appended part failed. */
int strcat_printf(char *dst, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int strcat_printf2(char *dst, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int strcat_vprintf(char *dst, size_t size, const char *fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));

/* Allocations that end the process when memory runs out: never NULL. */
void *safe_malloc(size_t size);
char *safe_strdup(const char *text);

/* Lower-case hex of n bytes: 1, or 0 with an empty buf when size < 2n + 1. */
int str_hex_encode(const void *bytes, size_t n, char *buf, size_t size);

/* Growable text. data is NUL-terminated after the first append. */
typedef struct str_buf {
  char *data;
  uint64_t len;      /* characters stored, without the NUL */
  uint64_t capacity; /* size of the block */
} str_buf;

str_buf *str_buf_new(void);
int str_buf_add(str_buf *sb, const void *bytes, size_t n); /* 0, or -1 when growth fails */
int str_buf_add_str(str_buf *sb, const char *text);
int str_buf_add_chr(str_buf *sb, char ch);
int str_buf_add_chr_unless_last(str_buf *sb, char ch);
int str_buf_printf(str_buf *sb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int str_buf_vprintf(str_buf *sb, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
const char *str_buf_data(const str_buf *sb); /* NULL while empty */
void str_buf_reset(str_buf *sb);
/* Frees the handle and hands the text to the caller (os_free); NULL when empty. */
char *str_buf_detach(str_buf *sb);
void str_buf_free(str_buf *sb);
/* Zeroes the text before freeing (key material). */
void str_buf_wipe_free(str_buf *sb);

/* The most recent lines in a caller's block; the oldest whole lines are
 * dropped to make room. Invariant: used < size and buf[used] is the NUL. */
typedef struct line_ring {
  char *buf;
  uint64_t size;
  uint64_t used;
} line_ring;

void line_ring_init(line_ring *lr, char *buf, uint64_t size);
void line_ring_add(line_ring *lr, const char *text);

#ifdef __cplusplus
}
#endif
