/* The typed value record that settable shell variables and the number parser
 * share (a tag and one 64-bit word holding the value or a pointer to it),
 * and the range check applied to integer settings. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VALUE2_I32 = 8,
  VALUE2_U32 = 10,
  VALUE2_I64 = 12,
  VALUE2_U64 = 14,
  VALUE2_I32_INLINE = 22, /* signed 32-bit held in the word */
  VALUE2_I32_PTR = 23,    /* signed 32-bit reached through the pointer in the word */
  VALUE2_DOUBLE = 26,
};
typedef struct value2 {
  uint32_t tag;
  union {
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    double d;
    void *ptr;
  } v;
} value2;

/* Integer tags only (22 and 23): 0, or -1 for another tag. A text that is no
 * decimal integer stores 0 (with a warning). */
int value2_set_str(value2 *value, const char *text);
/* "%d" of an integer tag into buf: 0, or -1 for another tag. */
int value2_get_str(const value2 *value, char *buf, size_t size);
/* The numeric tags (8, 10, 12, 14, 26) as 64 bits; all ones for another tag. */
uint64_t value2_get_u64(const value2 *value);
/* Negates in place: -2 when a signed value was already negative, -1 for an
 * unsupported tag, else 0. */
int value2_minus(value2 *value);

/* Returns value, or fix when value is below min or above max (max 0: no
 * upper bound); a replacement is logged when name is not null. */
int var_int_check(int value, const char *name, int min, int max, int fix);

#ifdef __cplusplus
}
#endif
