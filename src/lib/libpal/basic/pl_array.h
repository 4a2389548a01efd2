/* Growable arrays: pointer arrays (heap form, and an in-place form with
 * flags and an optional mutex), u64 arrays, NULL-terminated string arrays,
 * and the growth rule shared with the string vectors and maps. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/env/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PL_ARRAY_F_UNIQUE = 0x200 }; /* pl_array_add_ex skips pointers already present */

/* items holds capacity + 1 slots, so items[count] is always NULL. The heap
 * form (pl_array_new) uses the first three fields only. */
typedef struct pl_array_t {
  void **items;
  uint64_t count;
  uint64_t capacity;
  uint32_t flags;
  uint32_t locked; /* set by the caller before pl_array_init: the array gets a mutex */
  mutex_t *lock;
} pl_array_t;

typedef struct pl_u64_array_t {
  uint64_t *items;
  uint64_t count;
  uint64_t capacity;
} pl_u64_array_t;

/* Heap form; capacity 0 means 8. */
pl_array_t *pl_array_new(uint64_t capacity);
/* 0, or -1 when the array cannot grow. */
int pl_array_push(pl_array_t *a, void *p);
/* Removes the first occurrence: its former index, or -1. */
int64_t pl_array_remove(pl_array_t *a, const void *p);
int64_t pl_array_find(const pl_array_t *a, const void *p);
void pl_array_free(pl_array_t *a);

/* In-place form. Flags and locked are kept; capacity 0 means 16. 0 or -1. */
int pl_array_init(pl_array_t *a, uint64_t capacity);
int pl_array_init_default(pl_array_t *a);
void pl_array_exit(pl_array_t *a);
/* Under the mutex. With PL_ARRAY_F_UNIQUE a pointer already present gives 0
 * and index is not written; otherwise the push's result, index = count - 1. */
int pl_array_add_ex(pl_array_t *a, void *p, uint64_t *index);
int pl_array_add(pl_array_t *a, void *p);
/* Under the mutex: the removal's result. */
int64_t pl_array_del(pl_array_t *a, const void *p);

/* Grows *array (capacity elements of element_size bytes) unconditionally:
 * 16 when 0, then x4 below 65536, x2 from 65536 on. 0, or -1 (unchanged). */
int pl_array_grow(void **array, uint64_t *capacity, size_t element_size);

pl_u64_array_t *pl_u64_array_new(uint64_t capacity);
int pl_u64_array_push(pl_u64_array_t *a, uint64_t v);
void pl_u64_array_free(pl_u64_array_t *a);
void pl_u64_array_sort(pl_u64_array_t *a, int descending);

/* NULL-terminated string arrays. */
void pl_strv_free(char **v);
int64_t pl_strv_count(char *const *v);
char **pl_strv_dup(char *const *v);

#ifdef __cplusplus
}
#endif
