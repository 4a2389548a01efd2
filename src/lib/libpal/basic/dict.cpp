/* Open-addressing hash dictionary with perturbed probing over a power-of-two
 * table. Invariants: at most two thirds of the slots are taken (live or
 * deleted) after any insert, and a key present in the table is always found
 * within `size` probes of its sequence, because rebuilds clear every deleted
 * slot and re-place every live entry. */
#include "libpal/basic/dict.h"

#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/hash/hash.h"
#include "libpal/env/pal_log.h"

namespace {

constexpr uint64_t kMinSize = 8;
constexpr uint64_t kMaxSize = uint64_t(1) << 30;  // os_calloc counts in 32 bits
constexpr uint64_t kSlowGrowth = 64000;

bool is_deleted(uintptr_t key) { return key == DICT_KEY_DELETED; }
bool is_live(uintptr_t key) { return key != 0 && !is_deleted(key); }

bool string_keys(const dict_t *d) { return (d->flags & (DICT_F_KEY_COPY | DICT_F_KEY_STR)) || d->key_bytes; }
bool owns_keys(const dict_t *d) { return d->flags & (DICT_F_KEY_COPY | DICT_F_KEY_OWNED); }
bool owns_values(const dict_t *d) { return d->flags & (DICT_F_VAL_COPY | DICT_F_VAL_OWNED); }

void default_free(void *, void *p) { os_free(p); }

int compare_strings(const void *a, const void *b)
{
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int compare_ids(const void *a, const void *b) { return a == b ? 0 : 1; }

// Equality of two keys through the caller's key_bytes (no compare given).
bool equal_bytes(const dict_t *d, uintptr_t a, uintptr_t b)
{
  size_t la = 0, lb = 0;
  const void *pa = d->key_bytes(reinterpret_cast<const void *>(a), &la);
  const void *pb = d->key_bytes(reinterpret_cast<const void *>(b), &lb);
  return la == lb && (la == 0 || memcmp(pa, pb, la) == 0);
}

uint64_t key_hash(const dict_t *d, uintptr_t key)
{
  if (d->key_bytes) {
    size_t len = 0;
    const void *bytes = d->key_bytes(reinterpret_cast<const void *>(key), &len);
    return hash_murmur2(bytes, len);
  }
  if (string_keys(d)) {
    const char *s = reinterpret_cast<const char *>(key);
    return hash_murmur2(s, strlen(s));
  }
  uint64_t id = key;
  return hash_murmur2(&id, sizeof id);
}

bool keys_equal(const dict_t *d, uintptr_t a, uintptr_t b)
{
  if (!d->compare) return equal_bytes(d, a, b);
  return d->compare(reinterpret_cast<const void *>(a), reinterpret_cast<const void *>(b)) == 0;
}

struct Place {
  dict_slot_t *found;   // the key's live slot
  dict_slot_t *insert;  // where a new key goes (first deleted slot, else the empty one)
};

Place find(const dict_t *d, uintptr_t key, uint64_t hash)
{
  const uint64_t mask = d->size - 1;
  uint64_t i = hash & mask;
  uint64_t perturb = hash;
  dict_slot_t *deleted = nullptr;
  for (uint64_t n = 0; n < d->size; n++) {
    dict_slot_t *s = &d->slots[i];
    if (s->key == 0) return {nullptr, deleted ? deleted : s};
    if (is_deleted(s->key)) {
      if (!deleted) deleted = s;
    } else if (s->key == key || (s->hash == hash && keys_equal(d, s->key, key))) {
      return {s, nullptr};
    }
    i = (i * 5 + perturb + 1) & mask;
    perturb >>= 5;
  }
  // No empty slot on the whole sequence: the key is absent (it would have
  // been placed on this sequence), so a deleted slot met is a valid place.
  return {nullptr, deleted};
}

void release_value(dict_t *d, void *value)
{
  if (value && owns_values(d)) d->value_free(d->value_free_user, value);
}

}  // namespace

extern "C" {

dict_t *dict_new(const dict_conf_t *conf)
{
  dict_conf_t defaults{};
  if (!conf) conf = &defaults;
  auto *d = static_cast<dict_t *>(os_malloc0(sizeof(dict_t)));
  if (!d) return nullptr;
  d->flags = conf->flags;
  d->key_bytes = conf->key_bytes;
  d->compare = conf->compare;
  if (!d->compare && !d->key_bytes) d->compare = string_keys(d) ? compare_strings : compare_ids;
  d->key_free = conf->key_free ? conf->key_free : default_free;
  d->key_free_user = conf->key_free_user;
  d->value_free = conf->value_free ? conf->value_free : default_free;
  d->value_free_user = conf->value_free_user;
  d->size = kMinSize;
  d->slots = static_cast<dict_slot_t *>(os_calloc(kMinSize, sizeof(dict_slot_t)));
  if (!d->slots) {
    os_free(d);
    return nullptr;
  }
  return d;
}

void dict_exit(dict_t *d)
{
  PL_ASSERT(d!=NULL);
  for (uint64_t i = 0; i < d->size; i++) {
    dict_slot_t *s = &d->slots[i];
    if (!is_live(s->key)) continue;
    if (owns_keys(d)) d->key_free(d->key_free_user, reinterpret_cast<void *>(s->key));
    release_value(d, s->value);
  }
  os_free(d->slots);
  os_free(d);
}

int dict_resize(dict_t *d)
{
  PL_ASSERT(d!=NULL);
  uint64_t newsize = d->size < kMinSize ? kMinSize : d->size;
  const uint64_t limit = d->size > kSlowGrowth ? d->used * 2 : d->used * 4;
  while (newsize <= limit) {
    newsize <<= 1;
    if (newsize > kMaxSize) {
      LOGE("pal", "newsize %d is too big", newsize > INT32_MAX ? INT32_MAX : int(newsize));
      pl_dump_stack();
      return -1;
    }
  }
  // Same size and no deleted slots: nothing to gain. With deleted slots the
  // table is rebuilt in place, or insert/delete churn would leave no empty
  // slot at all.
  if (newsize == d->size && d->fill == d->used) return 0;

  auto *slots = static_cast<dict_slot_t *>(os_calloc(uint32_t(newsize), sizeof(dict_slot_t)));
  if (!slots) return -1;
  dict_slot_t *old = d->slots;
  const uint64_t oldsize = d->size;
  const uint64_t mask = newsize - 1;
  uint64_t live = 0;
  for (uint64_t j = 0; j < oldsize; j++) {
    if (!is_live(old[j].key)) continue;
    // The new table holds no deleted slots and no duplicates: the first empty
    // slot on the sequence is the place.
    uint64_t i = old[j].hash & mask;
    uint64_t perturb = old[j].hash;
    while (slots[i].key != 0) {
      i = (i * 5 + perturb + 1) & mask;
      perturb >>= 5;
    }
    slots[i] = old[j];
    live++;
  }
  d->slots = slots;
  d->size = newsize;
  d->fill = live;
  d->used = live;
  os_free(old);
  return 0;
}

int dict_set(dict_t *d, const void *key, void *value)
{
  PL_ASSERT(d!=NULL);
  const auto k = reinterpret_cast<uintptr_t>(key);
  if (k == 0 || is_deleted(k)) return -1;  // reserved slot marks
  const uint64_t hash = key_hash(d, k);
  Place p = find(d, k, hash);
  if (!p.found && !p.insert) {
    if (dict_resize(d) < 0) return -1;
    p = find(d, k, hash);
    if (!p.found && !p.insert) return -1;
  }
  const bool is_new = p.found == nullptr;

  uintptr_t stored_key = k;
  if (is_new && (d->flags & DICT_F_KEY_COPY)) {
    char *copy = os_strdup(static_cast<const char *>(key));
    if (!copy) return -1;
    stored_key = reinterpret_cast<uintptr_t>(copy);
  }
  // Copy the new value before the old one goes: it may be the same text.
  void *new_value = value;
  if ((d->flags & DICT_F_VAL_COPY) && value) {
    new_value = os_strdup(static_cast<const char *>(value));
    if (!new_value) {
      if (stored_key != k) os_free(reinterpret_cast<void *>(stored_key));
      return -1;
    }
  }

  if (is_new) {
    dict_slot_t *s = p.insert;
    if (s->key == 0) d->fill++;
    s->key = stored_key;
    s->hash = hash;
    s->value = new_value;
    d->used++;
    if (d->fill * 3 >= d->size * 2) dict_resize(d);  // a failed rebuild keeps the old table
  } else {
    dict_slot_t *s = p.found;
    // Storing the owned value already held must not free it.
    if (s->value != new_value) release_value(d, s->value);
    s->value = new_value;
  }
  return 0;
}

void *dict_get(const dict_t *d, const void *key, void *def)
{
  const auto k = reinterpret_cast<uintptr_t>(key);
  if (!d || k == 0 || is_deleted(k)) return def;
  Place p = find(d, k, key_hash(d, k));
  return p.found ? p.found->value : def;
}

int dict_del(dict_t *d, const void *key)
{
  PL_ASSERT(d!=NULL);
  const auto k = reinterpret_cast<uintptr_t>(key);
  if (k == 0 || is_deleted(k)) return -1;
  Place p = find(d, k, key_hash(d, k));
  if (!p.found) return -1;
  dict_slot_t *s = p.found;
  if (owns_keys(d)) d->key_free(d->key_free_user, reinterpret_cast<void *>(s->key));
  s->key = DICT_KEY_DELETED;
  release_value(d, s->value);
  s->value = nullptr;
  d->used--;
  return 0;
}

uint64_t dict_count(const dict_t *d) { return d ? d->used : 0; }

int64_t dict_next(const dict_t *d, int64_t pos, const void **key, void **value)
{
  if (d) {
    for (uint64_t i = pos < 0 ? 0 : uint64_t(pos); i < d->size; i++) {
      const dict_slot_t *s = &d->slots[i];
      if (!is_live(s->key)) continue;
      if (key) *key = reinterpret_cast<const void *>(s->key);
      if (value) *value = s->value;
      return int64_t(i + 1);
    }
  }
  if (key) *key = nullptr;
  if (value) *value = nullptr;
  return -1;
}

}  // extern "C"
