// queue_t: ordering across producers and across the two internal lists,
// bounded pushes, time-outs (also after a left-over wake-up), clearing.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libpal/basic/queue.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"

namespace {

// Tests queue_t with one consumer and up to four producers, using numbers cast to pointers, heap
// blocks or Job records as items. Time-outs are in milliseconds: 0 tries once and -1 waits without
// limit. Several tests pop an item early on purpose, which spreads the rest over the queue's two
// lists or leaves a wake-up signal behind, and then check that order and waiting still hold.
// QueuePtr closes the queue at scope exit, which also releases items still inside.
struct QueueCloser {
  void operator()(queue_t *q) const { queue_close(q); }
};
using QueuePtr = std::unique_ptr<queue_t, QueueCloser>;

// A max of 0 leaves the queue unbounded.
QueuePtr make_queue(int32_t max, bool intrusive = false, queue_free_fn free_item = nullptr, void *user = nullptr)
{
  queue_conf_t conf{};
  conf.max = max;
  conf.intrusive = intrusive;
  conf.free_item = free_item;
  conf.user = user;
  return QueuePtr(queue_create(&conf));
}

// Items must not be null, because null is the answer of a pop that found nothing.
void *item(uint64_t v) { return reinterpret_cast<void *>(uintptr_t(v)); }
uint64_t value(void *p) { return reinterpret_cast<uintptr_t>(p); }

struct Job {
  queue_item_t link;  // intrusive items start with the link
  uint64_t value;
};

class QueueProducers : public testing::TestWithParam<bool> {};

TEST_P(QueueProducers, FourProducersKeepTheirOwnOrder)
{
  const bool intrusive = GetParam();
  constexpr uint64_t kProducers = 4, kEach = 20000;
  QueuePtr q = make_queue(16, intrusive);  // small bound: producers block on a full queue
  ASSERT_NE(q, nullptr);
  // Sized in full before the threads start: the queue links through the jobs themselves, so they
  // must not move.
  std::vector<Job> jobs(kProducers * kEach);
  std::vector<std::thread> producers;
  for (uint64_t p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (uint64_t i = 0; i < kEach; i++) {
        // The producer goes in the high half and a sequence number in the low half: producer 2's
        // first item is 0x200000001. Counting from 1 keeps producer 0's first item from being
        // null.
        const uint64_t v = (p << 32) | (i + 1);
        Job &j = jobs[p * kEach + i];
        j.value = v;
        ASSERT_EQ(queue_push_wait(q.get(), intrusive ? static_cast<void *>(&j) : item(v), -1), 0);
      }
    });
  }
  std::vector<uint64_t> next(kProducers, 1);
  for (uint64_t n = 0; n < kProducers * kEach; n++) {
    void *got = queue_pop_wait(q.get(), -1);
    ASSERT_NE(got, nullptr) << "after " << n << " items";
    const uint64_t v = intrusive ? static_cast<Job *>(got)->value : value(got);
    const uint64_t p = v >> 32;
    ASSERT_LT(p, kProducers);
    // Items of different producers may mix freely, but each producer's own numbers must arrive
    // without a gap or a swap.
    ASSERT_EQ(v & 0xffffffff, next[p]) << "producer " << p;
    next[p]++;
  }
  // Joining has to wait until the items are drained; before that, producers could be blocked on
  // the 16-item bound with nobody popping.
  for (auto &t : producers) t.join();
  EXPECT_EQ(queue_try_pop(q.get()), nullptr);
  EXPECT_EQ(q->count, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, QueueProducers, testing::Values(false, true));

TEST(Queue, OrderHoldsWhenPushesAndPopsInterleave)
{
  QueuePtr q = make_queue(0);
  for (uint64_t v : {1, 2, 3}) queue_push_wait(q.get(), item(v), 0);
  EXPECT_EQ(value(queue_try_pop(q.get())), 1u);  // the consumer now holds 2 and 3
  for (uint64_t v : {4, 5}) queue_push_wait(q.get(), item(v), 0);
  // 4 and 5 arrived while 2 and 3 were already on the consumer's side, and must not overtake them.
  for (uint64_t v : {2, 3, 4, 5}) EXPECT_EQ(value(queue_try_pop(q.get())), v);
  EXPECT_EQ(queue_try_pop(q.get()), nullptr);
}

TEST(Queue, FullQueueRefusesAfterItsTimeout)
{
  QueuePtr q = make_queue(2);
  ASSERT_EQ(queue_push_wait(q.get(), item(1), 0), 0);
  ASSERT_EQ(queue_push_wait(q.get(), item(2), 0), 0);
  EXPECT_LT(queue_push_wait(q.get(), item(3), 0), 0);
  const uint64_t start = os_tick_ms();
  EXPECT_LT(queue_push_wait(q.get(), item(3), 100), 0);
  // The limit is 5 ms under the time-out to allow for coarse ticks.
  EXPECT_GE(os_tick_ms() - start, 95u);
  EXPECT_EQ(value(queue_try_pop(q.get())), 1u);
  EXPECT_EQ(queue_push_wait(q.get(), item(3), 0), 0);
}

TEST(Queue, BlockedProducerResumesWhenTheConsumerPops)
{
  QueuePtr q = make_queue(1);
  ASSERT_EQ(queue_push_wait(q.get(), item(1), 0), 0);
  // 99 is neither success nor a negative failure, so the final check proves that the push returned
  // 0.
  std::atomic<int> result{99};
  std::thread producer([&] { result = queue_push_wait(q.get(), item(2), -1); });
  // Whether the producer is already blocked or starts after this pop, item 2 can enter only once
  // item 1 is out, so the order is fixed either way.
  EXPECT_EQ(value(queue_pop_wait(q.get(), -1)), 1u);
  EXPECT_EQ(value(queue_pop_wait(q.get(), -1)), 2u);
  producer.join();
  EXPECT_EQ(result, 0);
}

TEST(Queue, EmptyQueueWaitsForTheWholeTimeout)
{
  QueuePtr q = make_queue(0);
  uint64_t start = os_tick_ms();
  EXPECT_EQ(queue_pop_wait(q.get(), 200), nullptr);
  EXPECT_GE(os_tick_ms() - start, 195u);
  // An item popped without waiting leaves its signal behind; the next wait
  // must not take that for a new item and give up early.
  ASSERT_EQ(queue_push_wait(q.get(), item(7), 0), 0);
  EXPECT_EQ(value(queue_try_pop(q.get())), 7u);
  start = os_tick_ms();
  EXPECT_EQ(queue_pop_wait(q.get(), 200), nullptr);
  EXPECT_GE(os_tick_ms() - start, 195u);
}

TEST(Queue, WaitForeverReturnsOnlyWithAnItem)
{
  QueuePtr q = make_queue(0);
  ASSERT_EQ(queue_push_wait(q.get(), item(1), 0), 0);
  EXPECT_EQ(value(queue_try_pop(q.get())), 1u);  // leaves a pending signal
  std::atomic<uint64_t> got{0};
  std::thread consumer([&] { got = value(queue_pop_wait(q.get(), -1)); });
  // Gives the consumer time to use up the old signal and go back to waiting before a real item
  // arrives.
  os_sleep_ms(50);
  ASSERT_EQ(queue_push_wait(q.get(), item(2), 0), 0);
  consumer.join();
  EXPECT_EQ(got, 2u);
}

TEST(Queue, ClearDropsItemsThroughFreeItem)
{
  // Declared before the queue so that it outlives it; closing the queue still calls back into this
  // counter.
  int dropped = 0;
  QueuePtr q = make_queue(
      0, false,
      [](void *user, void *p) {
        ++*static_cast<int *>(user);
        os_free(p);
      },
      &dropped);
  for (int i = 0; i < 3; i++) queue_push_wait(q.get(), os_malloc(8), 0);
  void *first = queue_try_pop(q.get());  // splits the items over both lists
  // A popped item belongs to the caller, so it is freed here and not counted as dropped.
  os_free(first);
  queue_push_wait(q.get(), os_malloc(8), 0);
  queue_clear(q.get());
  // Three pushed, one popped and one more pushed leaves 3 - 1 + 1 = 3 for the clear to drop.
  EXPECT_EQ(dropped, 3);
  EXPECT_EQ(q->count, 0);
  EXPECT_EQ(queue_try_pop(q.get()), nullptr);
  queue_push_wait(q.get(), os_malloc(8), 0);  // closing frees what is left
  q.reset();
  EXPECT_EQ(dropped, 4);
}

TEST(Queue, NullArgumentsAreFatal)
{
  QueuePtr q = make_queue(0);
  // A null item is treated as a programming error that ends the process, not as a failed push with
  // a negative result.
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), queue_push_wait(q.get(), nullptr, 0)), "expr\\[node!=NULL\\]");
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), queue_pop_wait(nullptr, 0)), "expr\\[hq!=NULL\\]");
}

}  // namespace
