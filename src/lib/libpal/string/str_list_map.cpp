/* String-keyed map kept in a str_vector record. Each item is one heap entry:
 *   own keys, pointer value:  key text NUL, 8-byte value pointer (unaligned)
 *   own keys, text value:     key text NUL, value text NUL
 *   key pointer, text value:  8-byte key pointer, value text NUL
 *   key pointer, ptr value:   8-byte key pointer, 8-byte value pointer
 * Lookups compare keys exactly as sorting orders them (case folded with
 * STR_VEC_F_NOCASE), so the binary search of a sorted map stays valid. */
#include <string.h>
#include <strings.h>

#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/string/str_list.h"

namespace {

/* The item array grows by the container rule (16, then x4, then x2). */
int grow_items(str_vector *v)
{
  void *items = v->items;
  if (pl_array_grow(&items, &v->capacity, sizeof(char *)) != 0) return -1;
  v->items = (char **)items;
  return 0;
}

constexpr size_t kPtr = sizeof(void *);
static_assert(kPtr == 8, "entry layout stores 8-byte pointers");

inline bool own_keys(const str_map *m) { return (m->flags & STR_VEC_F_OWN) != 0; }
inline bool str_values(const str_map *m) { return (m->flags & STR_MAP_F_STR_VAL) != 0; }
inline bool owned_ptr_values(const str_map *m)
{
  return (m->flags & (STR_MAP_F_OWN_VAL | STR_MAP_F_STR_VAL)) == STR_MAP_F_OWN_VAL;
}

inline void *load_ptr(const char *at)
{
  void *p;
  memcpy(&p, at, kPtr);
  return p;
}

inline void store_ptr(char *at, const void *p) { memcpy(at, &p, kPtr); }

template <bool Own>
inline const char *entry_key(const char *entry)
{
  return Own ? entry : (const char *)load_ptr(entry);
}

const char *key_of(const str_map *m, const char *entry)
{
  return own_keys(m) ? entry_key<true>(entry) : entry_key<false>(entry);
}

/* Where the value (pointer or text) begins inside an entry. */
char *value_slot(const str_map *m, char *entry) { return own_keys(m) ? entry + strlen(entry) + 1 : entry + kPtr; }

void *value_of(const str_map *m, char *entry)
{
  char *slot = value_slot(m, entry);
  return str_values(m) ? slot : load_ptr(slot);
}

template <bool Own, bool NoCase>
int cmp_entries(const void *a, const void *b)
{
  const char *ka = entry_key<Own>(*(char *const *)a), *kb = entry_key<Own>(*(char *const *)b);
  return NoCase ? strcasecmp(ka, kb) : strcmp(ka, kb);
}

template <bool Own, bool NoCase>
int cmp_key_entry(const void *key, const void *elem)
{
  const char *k = entry_key<Own>(*(char *const *)elem);
  return NoCase ? strcasecmp((const char *)key, k) : strcmp((const char *)key, k);
}

pl_cmp_fn entries_cmp(const str_map *m)
{
  bool nocase = (m->flags & STR_VEC_F_NOCASE) != 0;
  if (own_keys(m)) return nocase ? cmp_entries<true, true> : cmp_entries<true, false>;
  return nocase ? cmp_entries<false, true> : cmp_entries<false, false>;
}

pl_cmp_fn key_entry_cmp(const str_map *m)
{
  bool nocase = (m->flags & STR_VEC_F_NOCASE) != 0;
  if (own_keys(m)) return nocase ? cmp_key_entry<true, true> : cmp_key_entry<true, false>;
  return nocase ? cmp_key_entry<false, true> : cmp_key_entry<false, false>;
}

/* One heap entry for key and value in the layout the flags select. */
char *make_entry(const str_map *m, const char *key, const void *value)
{
  const char *sval = str_values(m) ? (value ? (const char *)value : "") : nullptr;
  size_t klen = own_keys(m) ? strlen(key) + 1 : kPtr;
  size_t vlen = sval ? strlen(sval) + 1 : kPtr;
  char *p = (char *)os_malloc(klen + vlen);
  if (p == nullptr) return nullptr;
  if (own_keys(m))
    memcpy(p, key, klen);
  else
    store_ptr(p, key);
  if (sval)
    memcpy(p + klen, sval, vlen);
  else
    store_ptr(p + klen, value);
  return p;
}

void free_entry(const str_map *m, char *entry)
{
  if (owned_ptr_values(m)) os_free(load_ptr(value_slot(m, entry)));
  os_free(entry);
}

/* First position whose key orders after key: a new entry goes there, which
 * leaves the array as sorted as a full re-sort would. */
uint64_t insert_pos(const str_map *m, const char *key)
{
  pl_cmp_fn cmp = key_entry_cmp(m);
  uint64_t lo = 0, hi = m->count;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (cmp(key, &m->items[mid]) < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

}  // namespace

extern "C" {

void str_map_init(str_map *map, uint32_t flags)
{
  if (map == nullptr) return;
  memset(map, 0, sizeof(*map));
  map->flags = (flags & 0xF) ? flags : (flags | STR_VEC_F_MAP_ENTRY);
}

void str_map_clear(str_map *map)
{
  if (map == nullptr) return;
  for (uint64_t i = 0; i < map->count; i++) free_entry(map, map->items[i]);
  map->count = 0;
}

void str_map_destroy(str_map *map)
{
  if (map == nullptr) return;
  str_map_clear(map);
  os_free(map->items);
  os_free(map->split_buf);
  map->items = nullptr;
  map->capacity = 0;
  map->split_buf = nullptr;
  map->split_size = 0;
}

int64_t str_map_find(const str_map *map, const char *key)
{
  if (map == nullptr || key == nullptr || map->count == 0) return -1;
  if (map->flags & STR_VEC_F_SORTED) return pl_bsearch(key, map->items, map->count, sizeof(char *), key_entry_cmp(map));
  pl_cmp_fn cmp = key_entry_cmp(map);
  for (uint64_t i = 0; i < map->count; i++)
    if (cmp(key, &map->items[i]) == 0) return (int64_t)i;
  return -1;
}

int _str_map_add_impl(str_map *map, const char *key, const void *value)
{
  if (map == nullptr || key == nullptr) return -1;
  if (map->count >= map->capacity && grow_items(map) != 0) return -1;
  char *p = make_entry(map, key, value);
  PL_CHK_ASSERT(p, -1);
  uint64_t at = (map->flags & STR_VEC_F_SORTED) ? insert_pos(map, key) : map->count;
  memmove(&map->items[at + 1], &map->items[at], (map->count - at) * sizeof(char *));
  map->items[at] = p;
  map->count++;
  return 0;
}

int str_map_set(str_map *map, const char *key, const void *value)
{
  int64_t i = str_map_find(map, key);
  if (i < 0) return _str_map_add_impl(map, key, value);
  char *entry = map->items[i];
  char *slot = value_slot(map, entry);
  if (!str_values(map)) {
    void *old = load_ptr(slot);
    if (owned_ptr_values(map) && old != value) os_free(old);
    store_ptr(slot, value);
    return 0;
  }
  const char *text = value ? (const char *)value : "";
  size_t len = strlen(text);
  if (len <= strlen(slot)) {
    memmove(slot, text, len + 1);
    return 0;
  }
  /* A longer text needs a new block; the old entry survives a failure. */
  char *nval = make_entry(map, key_of(map, entry), text);
  PL_CHK_ASSERT(nval, -1);
  map->items[i] = nval;
  os_free(entry);
  return 0;
}

void *str_map_get(const str_map *map, const char *key)
{
  int64_t i = str_map_find(map, key);
  return i < 0 ? nullptr : value_of(map, map->items[i]);
}

const char *str_map_get_key(const str_map *map, uint64_t i)
{
  if (map == nullptr || i >= map->count) return nullptr;
  return key_of(map, map->items[i]);
}

void *str_map_value_at(const str_map *map, uint64_t i)
{
  if (map == nullptr || i >= map->count) return nullptr;
  return value_of(map, map->items[i]);
}

void str_map_sort(str_map *map)
{
  if (map == nullptr || map->count < 2) return;
  pl_qsort(map->items, map->count, sizeof(char *), entries_cmp(map));
}

}  // extern "C"
