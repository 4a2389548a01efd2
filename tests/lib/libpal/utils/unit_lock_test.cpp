// Locks on storage units: one unit excludes its other holders, and any number
// of distinct units can be held at once by one thread (as stacked devices
// nest them), whatever buckets they fall into.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "libpal/utils/unit_lock.h"

namespace {

TEST(UnitLock, OneUnitHasOneHolder)
{
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  auto worker = [&](uint64_t key) {
    for (int i = 0; i < 2000; i++) {
      const unit_lock hold(key, 7);
      if (inside.fetch_add(1) != 0) overlap++;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back(worker, 0x1234);
  for (auto &t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
}

TEST(UnitLock, DistinctUnitsNestWithoutWaiting)
{
  /* More units than buckets: some share a bucket, none waits on another. */
  std::vector<std::unique_ptr<unit_lock>> held;
  for (uint64_t u = 0; u < 1000; u++) held.push_back(std::make_unique<unit_lock>(0x99, u));
  held.push_back(std::make_unique<unit_lock>(0x98, 0));
  /* Another thread gets a unit that is free, and waits for one that is held. */
  std::atomic<bool> got{false};
  std::thread free_unit([&] {
    const unit_lock hold(0x99, 5000);
    got = true;
  });
  free_unit.join();
  EXPECT_TRUE(got.load());
  std::atomic<bool> taken{false};
  std::thread held_unit([&] {
    const unit_lock hold(0x99, 3);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.load());
  held.clear();
  held_unit.join();
  EXPECT_TRUE(taken.load());
}

/* A wait with a deadline gives up once it passes and then holds nothing:
 * the next taker is not kept out by it. Freed in time, it holds the unit. */
TEST(UnitLock, WaitWithADeadline)
{
  auto first = std::make_unique<unit_lock>(0x77, 1);
  {
    const auto t0 = std::chrono::steady_clock::now();
    const unit_lock late(0x77, 1, 50);
    EXPECT_FALSE(late.held());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  }
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    const unit_lock in_time(0x77, 1, 60000);
    got = in_time.held();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  const unit_lock again(0x77, 1, 0); /* both let it go */
  EXPECT_TRUE(again.held());
}

TEST(UnitLock, KeyZeroHoldsNothing)
{
  const unit_lock a(0, 1);
  const unit_lock b(0, 1); /* would wait forever if key 0 held the unit */
  SUCCEED();
}

}  // namespace
