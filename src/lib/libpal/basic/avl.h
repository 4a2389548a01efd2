/* AVL tree map whose nodes come from a slab manager and whose key and value
 * copies come from a string pool. Keys are C strings or unsigned values; the
 * ordered form of pl_map_t. */
#pragma once
#include <stdint.h>

#include "libpal/basic/cmp.h"
#include "libpal/memory/mem_alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AVL_F_KEY_COPY = 0x1,      /* string keys copied into the pool */
  AVL_F_KEY_STR = 0x10,      /* string keys, borrowed */
  AVL_F_VAL_COPY = 0x10000,  /* string values copied into the pool */
  AVL_F_VAL_FREE = 0x20000,  /* values freed with os_free */
  AVL_F_VAL_OWNED = 0x40000, /* values freed through value_free */
};

/* Deepest path an iterator can follow; an AVL tree that fits in memory is
 * far shallower. */
#define AVL_ITER_DEPTH 100

typedef void (*avl_free_fn)(void *user, void *p);

typedef struct avl_conf_t {
  uint32_t flags;
  int slab_type;     /* passed to mem_slab_mgr_init */
  int pool_type;     /* passed to mem_pool_mgr_init */
  void *mgr_list;    /* passed to both managers */
  pl_cmp_fn compare; /* sign only; default strcmp for string keys, else unsigned */
  avl_free_fn value_free;
  void *value_free_user;
} avl_conf_t;

typedef struct avl_node_t {
  const void *key;
  void *value;
  struct avl_node_t *left;
  struct avl_node_t *right;
  int32_t balance; /* height(right) - height(left): -1, 0 or +1 */
} avl_node_t;

typedef struct avl_t {
  uint32_t flags;
  pl_cmp_fn compare;
  avl_free_fn value_free;
  void *value_free_user;
  mem_alloc_mgr *hslab; /* nodes */
  mem_alloc_mgr *hpool; /* key and value copies */
  avl_node_t *root;
  uint64_t count;
} avl_t;

typedef struct avl_iter_t {
  avl_node_t *node;                  /* current entry, NULL at the end */
  avl_node_t *stack[AVL_ITER_DEPTH]; /* nodes still to visit on the way up */
  int32_t depth;
  int32_t descending;
} avl_iter_t;

/* conf may be NULL. NULL when allocation fails. */
avl_t *avl_new(const avl_conf_t *conf);
void avl_free(avl_t *t);
/* 1 when a node was added, 0 when an existing key's value was replaced,
 * -1 when nothing could be stored (allocation failure). */
int avl_set(avl_t *t, const void *key, void *value);
void *avl_get(const avl_t *t, const void *key);
/* 1 when removed, 0 when absent. */
int avl_del(avl_t *t, const void *key);
uint64_t avl_count(const avl_t *t);
/* In key order (descending when asked); the current node or NULL at the end.
 * The tree must not change during an iteration. */
avl_node_t *avl_iter_first(avl_iter_t *iter, const avl_t *t, int descending);
avl_node_t *avl_iter_next(avl_iter_t *iter);

#ifdef __cplusplus
}
#endif
