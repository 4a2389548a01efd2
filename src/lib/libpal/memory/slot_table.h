/* Growable table of pointer slots with optional locking; a pointer goes into
 * the first empty slot. Keeps the process's standard file handles. */
#pragma once
#include <stdint.h>

#include "libpal/env/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct slot_table_t {
  void **slots;
  uint64_t count; /* highest used index + 1 */
  uint64_t capacity;
  uint8_t locked; /* set by the caller before slot_table_init */
  mutex_t *lock;
} slot_table_t;

/* 16 empty slots and, when locked, a mutex. 0 or -1. */
int slot_table_init(slot_table_t *t);
void slot_table_exit(slot_table_t *t);
/* Stores p in the first empty slot (doubling the table when none is empty);
 * its index goes to *index when index is not NULL. 0 or -1. */
int slot_table_add(slot_table_t *t, void *p, uint64_t *index);
/* Adds each pointer up to a NULL one; stops at the first failure (-1). */
int slot_table_add_list(slot_table_t *t, void *p, ...);

#ifdef __cplusplus
}
#endif
