/* Stripe locks shared by every open RAID set of the process: two connections
 * that update parity of one stripe (each through its own set over the same
 * members) take turns, so P and Q always match the data. */
#include <array>
#include <condition_variable>
#include <mutex>

#include "libraid/raid_int.h"

namespace {

/* Held stripes by exact key, so a set nested in another set's member (a
 * different storage) never waits on its own outer stripe. A thread holds
 * one stripe per nesting level; the table is far larger than that times the
 * connections that can write at once, and a full table only makes a writer
 * wait for a slot. */
struct Held {
  uint64_t key = 0;
  int64_t stripe = 0;
  bool used = false;
};

struct Table {
  std::mutex mu;
  std::condition_variable cv;
  std::array<Held, 512> slots{};
  size_t high = 0; /* slots at and above are free: a lock scans only the held few */
};

Table &table()
{
  static Table t;
  return t;
}

}  // namespace

raid_stripe_guard::raid_stripe_guard(uint64_t key, int64_t stripe)
{
  Table &t = table();
  std::unique_lock<std::mutex> lock(t.mu);
  for (;;) {
    int free_slot = -1;
    bool busy = false;
    for (size_t i = 0; i < t.high; i++) {
      const Held &h = t.slots[i];
      if (!h.used) {
        if (free_slot < 0) free_slot = static_cast<int>(i);
      } else if (h.key == key && h.stripe == stripe) {
        busy = true;
        break;
      }
    }
    if (!busy && free_slot < 0 && t.high < t.slots.size()) free_slot = static_cast<int>(t.high++);
    if (!busy && free_slot >= 0) {
      t.slots[free_slot] = Held{key, stripe, true};
      slot_ = free_slot;
      return;
    }
    t.cv.wait(lock);
  }
}

raid_stripe_guard::~raid_stripe_guard()
{
  Table &t = table();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    t.slots[slot_].used = false;
    while (t.high > 0 && !t.slots[t.high - 1].used) t.high--;
  }
  t.cv.notify_all();
}
