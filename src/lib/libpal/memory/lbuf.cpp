/* lbuf: a locked list of list-allocated items with init and exit callbacks.
 * Callbacks run outside the mutex. The thread that holds the list through
 * lbuf_lock is recorded, so that thread (and only that thread) may allocate
 * and free items without taking the mutex again. */
#include "libpal/memory/lbuf.h"

#include <string.h>

#include <atomic>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"

namespace {

// Item header in front of the data; 32 bytes keep the data 16-byte aligned.
struct alignas(16) Item {
  pl_list_t link;
  uint64_t size;
};

Item *item_of(void *data) { return reinterpret_cast<Item *>(static_cast<char *>(data) - sizeof(Item)); }
void *data_of(pl_list_t *link) { return reinterpret_cast<char *>(link) + sizeof(Item); }

// Only the holder itself can see its own id here; nobody holding is the
// common case and needs no thread-id lookup.
bool held_by_caller(const lbuf *l)
{
  const uint32_t holder = std::atomic_ref(const_cast<lbuf *>(l)->holder).load(std::memory_order_acquire);
  return holder != 0 && holder == os_thread_id();
}

// Takes the list's mutex unless the calling thread already holds the list.
class ListGuard {
 public:
  explicit ListGuard(lbuf *l) : lock_(held_by_caller(l) ? nullptr : l->lock) { mutex_lock(lock_); }
  ~ListGuard() { mutex_unlock(lock_); }
  ListGuard(const ListGuard &) = delete;
  ListGuard &operator=(const ListGuard &) = delete;

 private:
  mutex_t *lock_;
};

void *new_item(lbuf *l, uint64_t size, bool zero)
{
  if (!l || size > SIZE_MAX - sizeof(Item)) return nullptr;
  auto *item = static_cast<Item *>(zero ? os_malloc0(sizeof(Item) + size) : os_malloc(sizeof(Item) + size));
  if (!item) return nullptr;
  item->size = size;
  void *data = item + 1;
  if (l->init) l->init(data, l->user);
  ListGuard guard(l);
  pl_list_add_tail(&l->head, &item->link);
  l->count++;
  return data;
}

}  // namespace

extern "C" {

lbuf *lbuf_init(const lbuf_desc_t *desc)
{
  if (!desc) return nullptr;
  auto *l = static_cast<lbuf *>(os_malloc0(sizeof(lbuf)));
  if (!l) return nullptr;
  pl_list_init(&l->head);
  l->item_size = desc->item_size;
  l->init = desc->init;
  l->exit = desc->exit;
  l->user = desc->user;
  if (desc->name && !(l->name = os_strdup(desc->name))) {
    os_free(l);
    return nullptr;
  }
  if (!(l->lock = mutex_malloc())) {
    os_free(l->name);
    os_free(l);
    return nullptr;
  }
  return l;
}

void *lbuf_malloc(lbuf *l, uint64_t size) { return new_item(l, size, false); }

void *lbuf_calloc(lbuf *l, uint64_t size) { return new_item(l, size, true); }

void *lbuf_slab_malloc(lbuf *B)
{
  if (!B) return nullptr;
  PL_CHK_ASSERT(B->item_size != 0, nullptr);
  return new_item(B, B->item_size, false);
}

void lbuf_free(lbuf *l, void *data)
{
  if (!l || !data) return;
  if (l->exit) l->exit(data, l->user);
  Item *item = item_of(data);
  {
    ListGuard guard(l);
    pl_list_del(&item->link);
    l->count--;
  }
  os_free(item);
}

void lbuf_lock(lbuf *l)
{
  if (!l) return;
  mutex_lock(l->lock);
  std::atomic_ref(l->holder).store(os_thread_id(), std::memory_order_release);
}

void lbuf_unlock(lbuf *l)
{
  if (!l) return;
  std::atomic_ref(l->holder).store(0u, std::memory_order_release);
  mutex_unlock(l->lock);
}

void lbuf_iter_init(lbuf *l, lbuf_iter_t *iter)
{
  PL_ASSERT(iter != NULL);
  iter->list = l;
  iter->next = l ? l->head.next : nullptr;
}

void *lbuf_iter_next(lbuf_iter_t *iter)
{
  PL_ASSERT(iter != NULL);
  if (!iter->list || !iter->next || iter->next == &iter->list->head) return nullptr;
  pl_list_t *cur = iter->next;
  iter->next = cur->next;  // read before the caller may free the current item
  return data_of(cur);
}

void lbuf_clear(lbuf *l)
{
  if (!l) return;
  pl_list_t *link = l->head.next;
  while (link != &l->head) {
    pl_list_t *next = link->next;
    if (l->exit) l->exit(data_of(link), l->user);
    os_free(link);
    link = next;
  }
  pl_list_init(&l->head);
  l->count = 0;
}

void lbuf_exit(lbuf *l)
{
  if (!l) return;
  lbuf_clear(l);
  mutex_free(l->lock);
  os_free(l->name);
  os_free(l);
}

}  // extern "C"
