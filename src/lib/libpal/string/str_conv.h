/* Text to value and value to text: strict integer readers, C number
 * constants, sizes with unit suffixes, booleans, human sizes and durations,
 * base64, hex, percent-encoding, JSON/tab/C escapes, shell quoting, UTF-16. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/value/value2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- strict integer readers: 0 on every error, with a record ---- */
int32_t str_atoi(const char *text);
int64_t str_atoll(const char *text);
uint64_t str_ato64u(const char *s);
uint64_t str_ato64x(const char *s);

enum { STR_CS_ALPHA = 1, STR_CS_DIGIT = 2, STR_CS_HEX = 4 };
int str_is_charset(const char *text, int classes);
int str_is_digits(const char *text);
/* A setting read whole: text is a decimal number (an optional sign, blanks
 * around it) within [lo, hi]. 0 with *out set, or -1 and *out untouched;
 * nothing is logged (the caller names the setting). */
int str_to_int_in(const char *text, int64_t lo, int64_t hi, int64_t *out);
int str_has_multi_colon(const char *text);

/* ---- numbers, sizes, booleans ---- */
/* 0, or -1 with the value set to {VALUE2_U64, 0}. */
int str_parse_all_number_s(value2 *value, const char *text, int base, int log);
uint64_t str_parse_u64(const char *text);

/* A unit table row; a table ends with a row whose suffix is empty. */
typedef struct str_size_unit {
  const char *suffix;
  uint64_t mult;
} str_size_unit;
uint64_t str_to_size(const char *text);
uint64_t str_to_size_tab(const char *text, const str_size_unit *table);
/* 1 true, 0 false, -1 neither. */
int str_to_bool(const char *text);

/* Return buf; str_size_human writes one shared static buffer. */
char *str_size_human_r(uint64_t value, uint64_t divisor, char *buf, size_t size);
const char *str_size_human(uint64_t value, uint64_t divisor);
char *str_duration(char *buf, size_t size, double seconds);

/* ---- base64 ---- */
#define PL_BASE64_ENCODE_LEN(n) ((((uint64_t)(n) + 2) / 3) * 4 + 1)
int64_t str_base64_encode(const void *ib, size_t in, char *ob, size_t on);
int64_t str_base64_encode_imp(const void *ib, size_t in, char *ob, size_t on, int url_safe);
int64_t str_base64_cstr(const char *text, char *out, size_t size);
int64_t str_base64_decode(const char *ib, void *ob, size_t on);

/* ---- hex ---- */
int64_t str_bin2hex(const void *bytes, int64_t n, char *out, size_t size);
int64_t str_hex2bin(const char *text, int nul, void *out, size_t size);
int hex_digit_value(int ch);
void *str_hex2bin_dup(const char *text, size_t *len);
/* Units: two hex digits (mask '_') or '?' (byte 0, mask '?'). bytes/mask
 * may be NULL to count. Returns the unit count or -1. */
int str_hex_mask(const char *text, uint8_t *bytes, char *mask);
/* New arrays (os_free); mask is also NUL-terminated. Unit count or -1. */
int str_hex_mask_dup(const char *text, uint8_t **bytes, int *len, char **mask);

/* ---- percent-encoding: 0 or -1 ---- */
/* Rows of the escape table; every row also escapes bytes 0-31 and the space,
 * rows 0-4 also 127-255. */
enum {
  STR_URL_ESC_BASIC = 0,       /* adds "#", "%", "?" */
  STR_URL_ESC_ARGS = 1,        /* query values: adds "#", "%", "&", "+", ";", "=", "?" */
  STR_URL_ESC_USERINFO = 2,    /* every printable but letters, digits and "-._~":
                                  user names and passwords before the "@" */
  STR_URL_ESC_QUOTES_HASH = 3, /* adds double quote, "#", "%", single quote */
  STR_URL_ESC_QUOTES = 4,      /* adds double quote and single quote */
  STR_URL_ESC_PERCENT = 5,     /* adds "%" only (row 6 is the same) */
  STR_URL_ESC_ROWS = 7,
};
/* Escapes the bytes of the given row as "%" and two upper-case hex digits. */
int str_escape_url_imp(const char *text, char *out, size_t size, int row);
/* Query values (row 1). */
int str_escape_url_args(const char *text, char *out, size_t size);
int str_unescape_url_args(const char *text, char *out, size_t size);

/* ---- JSON escape ---- */
/* Text length, or -1; with out NULL the size needed including the NUL;
 * size 0 writes unbounded into a buffer the caller sized. */
int64_t str_escape_json_imp(const char *text, size_t n, char *out, size_t size);
int64_t str_escape_json(const char *text, char *dst, size_t size);
char *str_escape_json_dup(const char *text);

/* ---- NUL-separated lists ended by two NULs ---- */
int str_zz_end(const char *list, int size);
int64_t str_escape_tab_zz_buf(const char *list, int list_size, char *out, size_t size);
int str_split_zz(const char *str, const char **array, int max, int *total);

/* ---- C escapes: the cursor stands after the backslash ---- */
int str_unescape_c_char(const char **cursor);

/* ---- quoting; the quote calls return out ---- */
char *str_quote_if(const char *text, const char *set, char quote, char *out, size_t size);
char *str_quote_single_if(const char *text, char *out, size_t size);
char *str_quote_double_if(const char *text, char *out, size_t size);
/* The end of src, or NULL when the quoted text does not fit. */
const char *str_shell_quote(const char *src, char *out, size_t size);
/* Blanks and matched pairs of quotes taken off both ends, again until none
 * is left; in place. */
char *str_unquote(char *text);
/* The span [*begin, *end) of text (len bytes) that str_unquote keeps. */
void str_unquoted_span(const char *text, size_t len, size_t *begin, size_t *end);

/* ---- UTF conversion ---- */
enum { STR_UTF16BE = 0, STR_UTF16LE = 1, STR_UCS4 = 4, STR_UTF8 = 5 };
/* Bytes produced, or -1; errno EILSEQ, EINVAL (cut off: bytes so far),
 * E2BIG, EBADF. A NULL dst (or *dst) only counts. */
int64_t str_utf_convert(int from, int to, const char **src, size_t *src_len, char **dst, size_t *dst_len);
char *str_utf16le_to_utf8_imp(const uint16_t *units, char *out, size_t size);
char *str_utf16le_to_utf8(const uint16_t *units, char *out, size_t size);
size_t str_u16_len(const uint16_t *units);

#ifdef __cplusplus
}
#endif
