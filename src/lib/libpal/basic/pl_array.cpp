/* Growable pointer and u64 arrays, string arrays and the shared growth rule.
 * Item arrays keep one spare slot past the capacity so pointer arrays stay
 * NULL-terminated; every size computation is checked against overflow. */
#include "libpal/basic/pl_array.h"

#include <string.h>

#include "libpal/basic/cmp.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/env/os_malloc.h"

namespace {

// Keeps pointers and 64-bit values in heap blocks that double when full, and counts, copies and
// frees NULL-terminated string lists. A push grows the block once count has reached capacity, then
// stores at items[count]. The in-place form runs the same find, push and remove steps under its
// mutex: pl_array_add_ex and pl_array_del lock, the plain calls do not. pl_array_grow stands apart
// and enlarges a caller's own buffer by a different rule.
constexpr uint64_t kNewDefault = 8;
constexpr uint64_t kInitDefault = 16;

// Zeroed block of count elements, or NULL (also on overflow).
template <typename T>
T *alloc_zeroed(uint64_t count)
{
  // Dividing instead of multiplying keeps the check itself from wrapping.
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T *>(os_malloc0(size_t(count) * sizeof(T)));
}

// Doubles a full array: 2 x count + 1 slots, the new part zeroed.
template <typename T>
int grow_double(T *&items, uint64_t count, uint64_t &capacity)
{
  const uint64_t newcap = count ? count * 2 : kNewDefault;  // a zeroed record has count 0
  // A count of 2^63 would double to 0, which the first test catches; the second keeps the byte
  // size within size_t.
  if (newcap < count || newcap + 1 > SIZE_MAX / sizeof(T)) return -1;
  auto *p = static_cast<T *>(os_realloc(items, size_t(newcap + 1) * sizeof(T)));
  if (!p) return -1;
  // With count 8, newcap is 16 and the block has 17 slots; slots 8 to 16 are cleared, so the spare
  // one reads NULL.
  memset(p + count, 0, size_t(newcap + 1 - count) * sizeof(T));
  // items and capacity change only after the allocation succeeded, so a failed push leaves the
  // array as it was.
  items = p;
  capacity = newcap;
  return 0;
}

// Holds the array's mutex for one scope, so early returns release it too. Copying is disabled
// because a second guard would unlock the same mutex again.
class ArrayLock {
 public:
  explicit ArrayLock(const pl_array_t *a) : lock_(a->lock) { mutex_lock(lock_); }
  ~ArrayLock() { mutex_unlock(lock_); }
  ArrayLock(const ArrayLock &) = delete;
  ArrayLock &operator=(const ArrayLock &) = delete;

 private:
  mutex_t *lock_;
};

}  // namespace

extern "C" {

pl_array_t *pl_array_new(uint64_t capacity)
{
  if (capacity == 0) capacity = kNewDefault;
  auto *a = static_cast<pl_array_t *>(os_malloc0(sizeof(pl_array_t)));
  if (!a) return nullptr;
  // UINT64_MAX is refused first because capacity + 1 would wrap to 0.
  if (capacity == UINT64_MAX || !(a->items = alloc_zeroed<void *>(capacity + 1))) {
    os_free(a);
    return nullptr;
  }
  a->capacity = capacity;
  return a;
}

int pl_array_push(pl_array_t *a, void *p)
{
  if (!a) return -1;
  if (a->count >= a->capacity && grow_double(a->items, a->count, a->capacity) < 0) return -1;
  a->items[a->count++] = p;
  return 0;
}

int64_t pl_array_find(const pl_array_t *a, const void *p)
{
  if (!a) return -1;
  for (uint64_t i = 0; i < a->count; i++)
    if (a->items[i] == p) return int64_t(i);
  return -1;
}

int64_t pl_array_remove(pl_array_t *a, const void *p)
{
  const int64_t i = pl_array_find(a, p);
  if (i < 0) return -1;
  // Closes the gap and keeps the order: with count 5 and i 1, three pointers move down one slot.
  // Slot 4 then holds a stale duplicate, which the next line clears.
  memmove(&a->items[i], &a->items[i + 1], size_t(a->count - uint64_t(i) - 1) * sizeof(void *));
  a->items[--a->count] = nullptr;
  return i;
}

void pl_array_free(pl_array_t *a)
{
  if (!a) return;
  os_free(a->items);
  os_free(a);
}

// The caller sets flags and locked beforehand; the other fields are overwritten without being
// read, so an array already in use would lose its block.
int pl_array_init(pl_array_t *a, uint64_t capacity)
{
  if (!a) return -1;
  if (capacity == 0) capacity = kInitDefault;
  a->count = 0;
  a->capacity = 0;
  a->lock = nullptr;
  if (capacity == UINT64_MAX || !(a->items = alloc_zeroed<void *>(capacity + 1))) return -1;
  if (a->locked && !(a->lock = mutex_malloc())) {
    os_free(a->items);
    a->items = nullptr;
    return -1;
  }
  // capacity stays 0 until both allocations have succeeded.
  a->capacity = capacity;
  return 0;
}

int pl_array_init_default(pl_array_t *a) { return pl_array_init(a, 0); }

void pl_array_exit(pl_array_t *a)
{
  if (!a) return;
  os_free(a->items);
  mutex_free(a->lock);
  a->items = nullptr;
  a->lock = nullptr;
  a->count = 0;
  a->capacity = 0;
}

int pl_array_add_ex(pl_array_t *a, void *p, uint64_t *index)
{
  if (!a) return -1;
  ArrayLock guard(a);
  // The search and the push share one hold of the mutex, so two threads cannot both add the same
  // pointer.
  if ((a->flags & PL_ARRAY_F_UNIQUE) && pl_array_find(a, p) >= 0) return 0;
  const int r = pl_array_push(a, p);
  if (r == 0 && index) *index = a->count - 1;
  return r;
}

int pl_array_add(pl_array_t *a, void *p) { return pl_array_add_ex(a, p, nullptr); }

int64_t pl_array_del(pl_array_t *a, const void *p)
{
  if (!a) return -1;
  ArrayLock guard(a);
  return pl_array_remove(a, p);
}

int pl_array_grow(void **array, uint64_t *capacity, size_t element_size)
{
  if (!array || !capacity || element_size == 0) return -1;
  uint64_t cap = *capacity ? *capacity : 16;
  // A capacity of 0 starts from 16 and is multiplied at once, giving 64; 16384 gives 65536, and
  // that gives 131072.
  cap = cap < 65536 ? cap * 4 : cap * 2;
  // A product that wrapped is not larger than the old capacity, so the first test rejects it.
  if (cap <= *capacity || cap > SIZE_MAX / element_size) return -1;
  void *p = os_realloc(*array, size_t(cap) * element_size);
  if (!p) return -1;
  *array = p;
  *capacity = cap;
  return 0;
}

pl_u64_array_t *pl_u64_array_new(uint64_t capacity)
{
  if (capacity == 0) capacity = kNewDefault;
  auto *a = static_cast<pl_u64_array_t *>(os_malloc0(sizeof(pl_u64_array_t)));
  if (!a) return nullptr;
  if (capacity == UINT64_MAX || !(a->items = alloc_zeroed<uint64_t>(capacity + 1))) {
    os_free(a);
    return nullptr;
  }
  a->capacity = capacity;
  return a;
}

int pl_u64_array_push(pl_u64_array_t *a, uint64_t v)
{
  if (!a) return -1;
  if (a->count >= a->capacity && grow_double(a->items, a->count, a->capacity) < 0) return -1;
  a->items[a->count++] = v;
  return 0;
}

void pl_u64_array_free(pl_u64_array_t *a)
{
  if (!a) return;
  os_free(a->items);
  os_free(a);
}

void pl_u64_array_sort(pl_u64_array_t *a, int descending)
{
  if (!a) return;
  pl_qsort(a->items, a->count, sizeof(uint64_t), cmp_val_get_proc(CMP_VAL_PU64, descending));
}

void pl_strv_free(char **v)
{
  if (!v) return;
  for (char **p = v; *p; p++) os_free(*p);
  os_free(v);
}

int64_t pl_strv_count(char *const *v)
{
  if (!v) return -1;
  int64_t n = 0;
  while (v[n]) n++;
  return n;
}

char **pl_strv_dup(char *const *v)
{
  const int64_t n = pl_strv_count(v);
  if (n < 0) return nullptr;
  // The extra slot stays zero and ends the list: three strings take four slots.
  auto **copy = alloc_zeroed<char *>(uint64_t(n) + 1);
  if (!copy) return nullptr;
  for (int64_t i = 0; i < n; i++) {
    if (!(copy[i] = os_strdup(v[i]))) {
      pl_strv_free(copy);  // stops at the NULL left by the failed copy
      return nullptr;
    }
  }
  return copy;
}

}  // extern "C"
