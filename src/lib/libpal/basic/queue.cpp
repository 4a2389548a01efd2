/* Bounded blocking FIFO, many producers and one consumer. The events are
 * auto-reset and a signal may be left over from an earlier item, so a woken
 * thread re-checks the count and waits again for the rest of its time-out
 * instead of reporting an empty (or full) queue early. */
#include "libpal/basic/queue.h"

#include <atomic>

#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"

namespace {

// Non-intrusive items travel in a cell.
struct Cell {
  // Must stay the first member: the lists hold pointers to link, and they are cast back to Cell.
  queue_item_t link;
  void *item;
};

int32_t load_count(const queue_t *q)
{
  // The acquire load pairs with the atomic updates in push and pop, so a thread that sees a new
  // count also sees the list changes made before it.
  return std::atomic_ref(const_cast<queue_t *>(q)->count).load(std::memory_order_acquire);
}

// Time left of a wait that began at start; -1 stays "for ever".
class Deadline {
 public:
  explicit Deadline(int timeout_ms) : timeout_(timeout_ms), start_(os_tick_ms()) {}
  int remaining() const
  {
    if (timeout_ < 0) return -1;
    const uint64_t elapsed = os_tick_ms() - start_;
    // With a time-out of 100 ms, 30 elapsed leave 70. At 120 the result is 0, because the unsigned
    // subtraction would wrap.
    return elapsed >= uint64_t(timeout_) ? 0 : int(uint64_t(timeout_) - elapsed);
  }
  bool passed() const { return timeout_ >= 0 && remaining() == 0; }

 private:
  int timeout_;
  uint64_t start_;
};

class QueueLock {
 public:
  explicit QueueLock(queue_t *q) : lock_(q->lock) { mutex_lock(lock_); }
  ~QueueLock() { mutex_unlock(lock_); }
  QueueLock(const QueueLock &) = delete;
  QueueLock &operator=(const QueueLock &) = delete;

 private:
  mutex_t *lock_;
};

void free_list(queue_t *q, queue_item_t *p)
{
  while (p) {
    // next is read first because the cell holding it is freed below. Intrusive items are just
    // dropped; their memory stays with the caller.
    queue_item_t *next = p->next;
    if (!q->intrusive) {
      Cell *c = reinterpret_cast<Cell *>(p);
      if (q->free_item) q->free_item(q->user, c->item);
      os_free(c);
    }
    p = next;
  }
}

// Also cleans up after a partly failed queue_create. It does not look at the lists, so queue_close
// empties them first.
void destroy(queue_t *q)
{
  mutex_free(q->lock);
  pcond_free(q->not_empty);
  pcond_free(q->not_full);
  os_free(q);
}

}  // namespace

extern "C" {

queue_t *queue_create(const queue_conf_t *conf)
{
  queue_conf_t defaults{};
  if (!conf) conf = &defaults;
  auto *q = static_cast<queue_t *>(os_malloc0(sizeof(queue_t)));
  if (!q) return nullptr;
  q->user = conf->user;
  // A negative max is treated like 0, unbounded.
  q->max = conf->max > 0 ? conf->max : 0;
  q->intrusive = conf->intrusive;
  q->free_item = conf->free_item;
  q->lock = mutex_malloc();
  q->not_empty = pcond_new();
  q->not_full = pcond_new();
  if (!q->lock || !q->not_empty || !q->not_full) {
    destroy(q);
    return nullptr;
  }
  return q;
}

int queue_push_wait(queue_t *hq, void *node, int timeout_ms)
{
  PL_ASSERT(hq!=NULL);
  PL_ASSERT(node!=NULL);
  if (hq->max > 0 && load_count(hq) >= hq->max) {
    Deadline deadline(timeout_ms);
    for (;;) {
      const int r = pcond_wait(hq->not_full, deadline.remaining());
      if (r < 0) return r;
      // Waking up proves nothing by itself; the count decides whether there is room.
      if (load_count(hq) < hq->max) break;
      if (deadline.passed()) return -1;
    }
  }
  queue_item_t *link;
  if (hq->intrusive) {
    link = static_cast<queue_item_t *>(node);
  } else {
    auto *c = static_cast<Cell *>(os_malloc(sizeof(Cell)));
    if (!c) return -1;
    c->item = node;
    link = &c->link;
  }
  // Set before the item is linked, since the consumer may take the list as soon as the mutex is
  // released.
  link->next = nullptr;
  {
    QueueLock guard(hq);
    if (hq->push_tail)
      hq->push_tail->next = link;
    else
      hq->push_head = link;
    hq->push_tail = link;
  }
  // Raised after linking, so a consumer that sees a positive count finds an item. The signal
  // follows because the woken consumer checks the count again.
  std::atomic_ref(hq->count).fetch_add(1, std::memory_order_acq_rel);
  pcond_signal(hq->not_empty);
  return 0;
}

void *queue_pop_wait(queue_t *hq, int timeout_ms)
{
  PL_ASSERT(hq!=NULL);
  if (load_count(hq) == 0) {
    Deadline deadline(timeout_ms);
    for (;;) {
      // A time-out and a wait error both come back as NULL.
      if (pcond_wait(hq->not_empty, deadline.remaining()) < 0) return nullptr;
      if (load_count(hq) > 0) break;
      if (deadline.passed()) return nullptr;
    }
  }
  if (!hq->pop_head) {
    QueueLock guard(hq);
    // After pushes of A, B and C, one locked step takes all three in order; the pops of B and C
    // then need no lock.
    hq->pop_head = hq->push_head;
    hq->push_head = hq->push_tail = nullptr;
  }
  queue_item_t *link = hq->pop_head;
  if (!link) return nullptr;
  hq->pop_head = link->next;  // the one consumer owns this list: no lock
  // An intrusive item begins with its link, so both have the same address.
  void *item = link;
  if (!hq->intrusive) {
    Cell *c = reinterpret_cast<Cell *>(link);
    item = c->item;
    os_free(c);
  }
  std::atomic_ref(hq->count).fetch_sub(1, std::memory_order_acq_rel);
  pcond_signal(hq->not_full);
  return item;
}

void *queue_try_pop(queue_t *hq) { return queue_pop_wait(hq, 0); }

void queue_clear(queue_t *hq)
{
  PL_ASSERT(hq!=NULL);
  {
    QueueLock guard(hq);
    // The consumer's list holds the older items, so free_item sees them in arrival order. It runs
    // with the mutex held, and producers wait meanwhile.
    free_list(hq, hq->pop_head);
    free_list(hq, hq->push_head);
    hq->pop_head = hq->push_head = hq->push_tail = nullptr;
  }
  std::atomic_ref(hq->count).store(0, std::memory_order_release);
  pcond_reset(hq->not_empty);
  pcond_reset(hq->not_full);
}

void queue_close(queue_t *hq)
{
  // Clearing comes first because it still uses the mutex and both events.
  queue_clear(hq);
  destroy(hq);
}

}  // extern "C"
