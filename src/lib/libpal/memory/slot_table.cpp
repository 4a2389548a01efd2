/* Pointer-slot table: first-fit insertion, doubling when full, every call
 * under the optional mutex. */
#include "libpal/memory/slot_table.h"

#include <stdarg.h>
#include <string.h>

#include "libpal/env/os_malloc.h"

namespace {

// Keeps pointers in an array where a null entry means a free slot, so no separate free list
// exists. Init allocates the array and the optional mutex. Each add then scans from index 0, grows
// the array if the scan finds no gap, and stores the pointer. Exit takes no lock, so no other
// thread may still be using the table then.
constexpr uint64_t kInitial = 16;

class TableLock {
 public:
  explicit TableLock(const slot_table_t *t) : lock_(t->lock) { mutex_lock(lock_); }
  ~TableLock() { mutex_unlock(lock_); }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

 private:
  mutex_t *lock_;
};

}  // namespace

extern "C" {

int slot_table_init(slot_table_t *t)
{
  if (!t) return -1;
  t->count = 0;
  t->capacity = 0;
  t->lock = nullptr;
  if (!(t->slots = static_cast<void **>(os_calloc(kInitial, sizeof(void *))))) return -1;
  if (t->locked && !(t->lock = mutex_malloc())) {
    os_free(t->slots);
    t->slots = nullptr;
    return -1;
  }
  // Set last, so a failed init leaves capacity 0 and slots null.
  t->capacity = kInitial;
  return 0;
}

void slot_table_exit(slot_table_t *t)
{
  if (!t) return;
  os_free(t->slots);
  mutex_free(t->lock);
  t->slots = nullptr;
  t->lock = nullptr;
  t->count = 0;
  t->capacity = 0;
}

int slot_table_add(slot_table_t *t, void *p, uint64_t *index)
{
  if (!t) return -1;
  // Comes after the null check because the constructor reads t->lock; the destructor unlocks on
  // every return below.
  TableLock guard(t);
  uint64_t i = 0;
  while (i < t->capacity && t->slots[i]) i++;
  if (i == t->capacity) {
    const uint64_t capacity = t->capacity ? t->capacity * 2 : kInitial;
    if (capacity > SIZE_MAX / sizeof(void *)) return -1;
    auto **slots = static_cast<void **>(os_realloc(t->slots, size_t(capacity) * sizeof(void *)));
    if (!slots) return -1;
    // The scan reads non-null as used, so the new half must be zeroed: growing from 16 to 32
    // clears slots 16 to 31.
    memset(slots + t->capacity, 0, size_t(capacity - t->capacity) * sizeof(void *));
    t->slots = slots;
    t->capacity = capacity;
  }
  t->slots[i] = p;
  // Filling a gap at 2 while count is 5 leaves count at 5.
  if (t->count < i + 1) t->count = i + 1;
  if (index) *index = i;
  return 0;
}

int slot_table_add_list(slot_table_t *t, void *p, ...)
{
  va_list ap;
  va_start(ap, p);
  int r = 0;
  // The list must end in a null of pointer type, since va_arg reads void *. The lock is taken per
  // pointer, and those added before a failure stay.
  for (void *q = p; q; q = va_arg(ap, void *)) {
    if ((r = slot_table_add(t, q, nullptr)) < 0) break;
  }
  va_end(ap);
  return r;
}

}  // extern "C"
