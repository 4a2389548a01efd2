/* pl_map_t: one interface over the hash dictionary and the AVL tree, with an
 * optional mutex around set, delete and get. */
#pragma once
#include <stdint.h>

#include "libpal/basic/avl.h"
#include "libpal/basic/dict.h"
#include "libpal/env/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PL_MAP_DICT = 1, PL_MAP_AVL = 2 };

/* Creation record; zero or NULL fields take the implementation's defaults.
 * flags are the dictionary's (DICT_F_*) or the tree's (AVL_F_*). */
typedef struct pl_map_conf_t {
  int type; /* 2 tree, 0 or 1 dictionary */
  uint32_t flags;
  int locked; /* non-zero: the map gets a mutex */
  int slab_type;
  int pool_type;
  void *mgr_list;
  dict_key_bytes_fn key_bytes;
  pl_cmp_fn compare;
  dict_free_fn key_free;
  void *key_free_user;
  dict_free_fn value_free;
  void *value_free_user;
} pl_map_conf_t;

typedef struct pl_map_t {
  int type;   /* 1 or 2 */
  void *impl; /* dict_t or avl_t */
  mutex_t *lock;
} pl_map_t;

typedef struct pl_map_iter_t {
  int64_t pos;     /* dictionary: next slot position */
  avl_iter_t avl;  /* tree: path to the current node */
  const void *key; /* current entry; NULL at the end */
  void *value;
} pl_map_iter_t;

/* NULL for a type above 2 or a failed allocation; conf may be NULL. */
pl_map_t *pl_map_new(const pl_map_conf_t *conf);
void pl_map_free(pl_map_t *m);
/* 0 when added or replaced, -1 on failure. */
int pl_map_set(pl_map_t *m, const void *key, void *value);
/* 0, or -1 when absent. */
int pl_map_del(pl_map_t *m, const void *key);
void *pl_map_get(pl_map_t *m, const void *key);
void *pl_map_get_def(pl_map_t *m, const void *key, void *def);
/* Entries, or -1 for an unknown type. Not locked. */
int64_t pl_map_count(const pl_map_t *m);
/* Position on the first entry (dictionary: slot order; tree: key order) and
 * copy it into iter->key and iter->value. 1 when positioned, 0 at the end
 * (iter->key NULL). Not locked: the caller keeps the map still. */
int pl_map_first(const pl_map_t *m, pl_map_iter_t *iter, int descending);
int pl_map_next(const pl_map_t *m, pl_map_iter_t *iter);

#ifdef __cplusplus
}
#endif
