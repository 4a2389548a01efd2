/* Comparators shared by the sort, the binary search, the tree map and the
 * string vectors: by value type, by string flags, and key-against-element
 * forms for pl_bsearch. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Negative, 0 or positive for less, equal, greater. */
typedef int (*pl_cmp_fn)(const void *a, const void *b);

/* Value types; an even type compares the values passed (cast to pointers),
 * the odd type after it the values behind the pointers passed. */
enum {
  CMP_VAL_U64 = 14,
  CMP_VAL_PU64 = 15,
  CMP_VAL_CHAR = 16,
  CMP_VAL_PCHAR = 17,
  CMP_VAL_I32 = 22,
  CMP_VAL_PI32 = 23,
  CMP_VAL_UPTR = 24,
  CMP_VAL_PUPTR = 25,
  CMP_VAL_STR = 28,
  CMP_VAL_PSTR = 29,
};

/* Comparator of a value type, ascending or (descending != 0) descending;
 * NULL with "val_type=%d not support\n" for any other type. */
pl_cmp_fn cmp_val_get_proc(int type, int descending);
/* strcasecmp with flag 0x80, else strcmp, over two C strings. */
pl_cmp_fn cmp_str_get_proc(uint32_t flags);
/* Element comparator for arrays of string (or map entry) pointers, chosen by
 * the string vector flags: custom when given; else 0x20 by address, 0x40
 * through the key pointer at the start of each entry, 0x80 without case. */
pl_cmp_fn cmp_flag_get_proc(uint32_t flags, pl_cmp_fn custom, int descending);
/* pl_bsearch comparators: key is a C string; elem points to an array slot that
 * holds a string (cmp_str_key) or a pointer to an entry whose first field is
 * the key string (cmp_str_pkey). */
int cmp_str_key(const void *key, const void *elem);
int cmp_str_pkey(const void *key, const void *elem);

#ifdef __cplusplus
}
#endif
