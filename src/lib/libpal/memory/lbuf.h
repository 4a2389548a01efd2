/* lbuf: a locked list of items that the list itself allocates, with per-item
 * init and exit callbacks (client pools, connection lists, allocator pools).
 * Callers see only the data pointer of an item. */
#pragma once
#include <stdint.h>

#include "libpal/basic/pl_list.h"
#include "libpal/env/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with (item data, user value). */
typedef void (*lbuf_cb_fn)(void *data, uint64_t user);

typedef struct lbuf_desc_t {
  const char *name; /* copied; may be NULL */
  lbuf_cb_fn init;  /* run on new items before they are linked */
  lbuf_cb_fn exit;  /* run on items before they are unlinked and freed */
  uint64_t user;
  uint64_t item_size; /* 0 for items of varying size */
} lbuf_desc_t;

typedef struct lbuf {
  pl_list_t head; /* items in insertion order */
  char *name;
  uint64_t item_size;
  lbuf_cb_fn init;
  lbuf_cb_fn exit;
  uint64_t user;
  uint64_t count;
  mutex_t *lock;
  uint32_t holder; /* thread id holding the list through lbuf_lock, 0 for none */
} lbuf;

typedef struct lbuf_iter_t {
  lbuf *list;
  pl_list_t *next;
} lbuf_iter_t;

lbuf *lbuf_init(const lbuf_desc_t *desc);
/* New item of size bytes (not zeroed / zeroed): init callback, then linked at
 * the tail under the mutex. NULL when allocation fails. */
void *lbuf_malloc(lbuf *l, uint64_t size);
void *lbuf_calloc(lbuf *l, uint64_t size);
/* lbuf_malloc with the list's item size (which must not be 0). */
void *lbuf_slab_malloc(lbuf *B);
/* Exit callback, then unlink and free. NULL does nothing. Safe both from the
 * thread holding lbuf_lock and from any other thread. */
void lbuf_free(lbuf *l, void *data);
/* Hold the list for an iteration. */
void lbuf_lock(lbuf *l);
void lbuf_unlock(lbuf *l);
/* Iterate with the lock held; the current item may be freed. */
void lbuf_iter_init(lbuf *l, lbuf_iter_t *iter);
void *lbuf_iter_next(lbuf_iter_t *iter);
/* Frees every item after its exit callback; takes no lock (exit time). */
void lbuf_clear(lbuf *l);
/* Clear, then free the mutex, the name and the list. NULL does nothing. */
void lbuf_exit(lbuf *l);

#ifdef __cplusplus
}
#endif
