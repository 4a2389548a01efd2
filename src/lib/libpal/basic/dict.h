/* Open-addressing hash dictionary. Keys are pointer-sized: C strings (copied,
 * owned or borrowed) or plain 64-bit ids; values are pointers. Used alone and
 * as the hash form of pl_map_t. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DICT_F_KEY_COPY = 0x1,      /* string keys copied on insert (and owned) */
  DICT_F_KEY_OWNED = 0x2,     /* keys owned: freed through key_free, not copied */
  DICT_F_KEY_STR = 0x10,      /* string keys, borrowed */
  DICT_F_VAL_COPY = 0x10000,  /* string values copied on insert, old value freed */
  DICT_F_VAL_OWNED = 0x20000, /* values freed through value_free */
};

/* Bytes of a key to hash and their length. */
typedef const void *(*dict_key_bytes_fn)(const void *key, size_t *len);
/* 0 when the two keys are equal. */
typedef int (*dict_compare_fn)(const void *a, const void *b);
/* Releases an owned key or value: (user, pointer). */
typedef void (*dict_free_fn)(void *user, void *p);

/* Creation record; zero or NULL fields take the defaults: the key as a C
 * string, strcmp for string keys (identity for ids), os_free. */
typedef struct dict_conf_t {
  uint32_t flags;
  dict_key_bytes_fn key_bytes;
  dict_compare_fn compare;
  dict_free_fn key_free;
  void *key_free_user;
  dict_free_fn value_free;
  void *value_free_user;
} dict_conf_t;

/* key 0 marks a slot never used, DICT_KEY_DELETED a deleted one. */
#define DICT_KEY_DELETED UINTPTR_MAX

typedef struct dict_slot_t {
  uintptr_t key;
  void *value;
  uint64_t hash;
} dict_slot_t;

typedef struct dict_t {
  uint32_t flags;
  uint64_t fill; /* slots taken (live or deleted) since the last rebuild */
  uint64_t used; /* live entries */
  uint64_t size; /* slot count, a power of two, at least 8 */
  dict_slot_t *slots;
  dict_key_bytes_fn key_bytes;
  dict_compare_fn compare;
  dict_free_fn key_free;
  void *key_free_user;
  dict_free_fn value_free;
  void *value_free_user;
} dict_t;

/* conf may be NULL (id keys, nothing owned). NULL when allocation fails. */
dict_t *dict_new(const dict_conf_t *conf);
/* Frees owned keys and values, the slots and the record (fatal check on NULL). */
void dict_exit(dict_t *d);
/* Adds or replaces. 0, or -1 (allocation failure, key 0 or DICT_KEY_DELETED). */
int dict_set(dict_t *d, const void *key, void *value);
/* The value, or def when d is NULL, key is 0 or the key is absent. */
void *dict_get(const dict_t *d, const void *key, void *def);
/* 0, or -1 when absent. */
int dict_del(dict_t *d, const void *key);
uint64_t dict_count(const dict_t *d);
/* First live slot at or after pos: its key and value, and its position + 1;
 * -1 at the end with both outputs NULL. Start with pos 0. */
int64_t dict_next(const dict_t *d, int64_t pos, const void **key, void **value);
/* Rebuilds the table for the live entry count (also at the same size when
 * deleted slots have piled up). 0, or -1 when the new table cannot be made. */
int dict_resize(dict_t *d);

#ifdef __cplusplus
}
#endif
