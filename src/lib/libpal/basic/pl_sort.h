/* In-place sort and binary search over arrays of fixed-size elements with
 * caller comparators (see cmp.h for ready-made ones). */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/cmp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Not stable. cmp receives pointers to two elements. */
void pl_qsort(void *base, size_t n, size_t size, pl_cmp_fn cmp);
/* base sorted by cmp; cmp receives (key, pointer to an element).
 * Index of a matching element, or -1. */
int64_t pl_bsearch(const void *key, const void *base, size_t n, size_t size, pl_cmp_fn cmp);

#ifdef __cplusplus
}
#endif
