// lbuf and the allocator managers: callbacks and their order, iteration with
// removal, slab rules, and locking between a holder and other threads.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_alloc.h"

namespace {

// Records callback calls as "init:<tag>" / "exit:<tag>" from the item's first byte.
struct Trace {
  std::vector<std::string> calls;
  static void on_init(void *data, uint64_t user)
  {
    // The list hands its user word back to the callbacks, and make_list put the Trace pointer
    // there. The Trace must therefore outlive the list, because lbuf_exit still calls on_exit.
    auto *t = reinterpret_cast<Trace *>(user);
    auto *bytes = static_cast<char *>(data);
    // The letter comes from the number of calls logged so far, exits included. Three allocations
    // in a row give a, b and c; an allocation made after those and one free would get 'e'.
    bytes[0] = char('a' + t->calls.size());  // init sees the item before anyone else
    t->calls.push_back(std::string("init:") + bytes[0]);
  }
  static void on_exit(void *data, uint64_t user)
  {
    // Reads the tag out of the item itself, so the callback has to run while the item's memory is
    // still valid, and a test must leave byte 0 alone for the tag to be right.
    reinterpret_cast<Trace *>(user)->calls.push_back(std::string("exit:") + static_cast<char *>(data)[0]);
  }
};

// Builds a list whose callbacks log into trace. With item_size left at 0 the list serves sized
// allocations, but lbuf_slab_malloc refuses.
lbuf *make_list(Trace *trace, uint64_t item_size = 0, const char *name = "test")
{
  lbuf_desc_t desc{};
  desc.name = name;
  desc.init = Trace::on_init;
  desc.exit = Trace::on_exit;
  desc.user = reinterpret_cast<uint64_t>(trace);
  desc.item_size = item_size;
  return lbuf_init(&desc);
}

// Collects the first bytes in list order, holding the lock for the whole walk so that no other
// thread can unlink an item under the iterator. An empty list gives an empty vector.
std::vector<char> tags(lbuf *l)
{
  std::vector<char> out;
  lbuf_iter_t it;
  lbuf_lock(l);
  lbuf_iter_init(l, &it);
  while (void *p = lbuf_iter_next(&it)) out.push_back(static_cast<char *>(p)[0]);
  lbuf_unlock(l);
  return out;
}

TEST(Lbuf, CallbacksRunOnAllocateFreeAndExit)
{
  Trace trace;
  lbuf *l = make_list(&trace);
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l->name, "test");
  void *a = lbuf_malloc(l, 16);
  void *b = lbuf_calloc(l, 32);
  void *c = lbuf_malloc(l, 1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  EXPECT_EQ(l->count, 3u);
  // The walk follows allocation order. The 'b' also shows that calloc zeroes before init runs, or
  // the tag would be gone.
  EXPECT_EQ(tags(l), (std::vector<char>{'a', 'b', 'c'}));
  lbuf_free(l, b);
  // A null item is accepted and leaves both the count and the trace as they were.
  lbuf_free(l, nullptr);
  EXPECT_EQ(l->count, 2u);
  EXPECT_EQ(tags(l), (std::vector<char>{'a', 'c'}));
  lbuf_exit(l);
  // b was freed by hand, so its exit comes first. lbuf_exit then runs the callback for what is
  // left in list order, a before c.
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"init:a", "init:b", "init:c", "exit:b", "exit:a", "exit:c"}));
}

TEST(Lbuf, CallocZeroesTheData)
{
  // With no init callback nothing writes a tag into the item, so all 4096 bytes can be checked for
  // zero.
  lbuf_desc_t desc{};
  lbuf *l = lbuf_init(&desc);
  auto *p = static_cast<unsigned char *>(lbuf_calloc(l, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; i++) ASSERT_EQ(p[i], 0);
  lbuf_exit(l);
}

TEST(Lbuf, HolderMayFreeItemsWhileIterating)
{
  Trace trace;
  lbuf *l = make_list(&trace);
  for (int i = 0; i < 6; i++) lbuf_malloc(l, 8);
  lbuf_iter_t it;
  lbuf_lock(l);
  lbuf_iter_init(l, &it);
  int n = 0;
  // The iterator has to survive the removal of the item it just returned. n++ tests the old value,
  // so items 0, 2 and 4 (a, c, e) go, while n still counts all six.
  while (void *p = lbuf_iter_next(&it))
    if (n++ % 2 == 0) lbuf_free(l, p);  // no deadlock: this thread holds the list
  lbuf_unlock(l);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(tags(l), (std::vector<char>{'b', 'd', 'f'}));
  // Clearing removes the items but keeps the list itself, which is still read below and needs its
  // own lbuf_exit.
  lbuf_clear(l);
  EXPECT_EQ(l->count, 0u);
  EXPECT_TRUE(tags(l).empty());
  lbuf_exit(l);
}

// While one thread holds the list, another thread's free must wait for the
// mutex rather than unlink under the holder's feet.
TEST(Lbuf, OtherThreadsFreeWaitsForTheHolder)
{
  lbuf_desc_t desc{};
  lbuf *l = lbuf_init(&desc);
  void *victim = lbuf_malloc(l, 8);
  lbuf_malloc(l, 8);
  lbuf_lock(l);
  std::atomic<bool> freed{false};
  std::thread other([&] {
    lbuf_free(l, victim);
    freed = true;
  });
  // Gives the other thread time to reach lbuf_free. If it starts late the checks still hold, so a
  // slow machine cannot fail them.
  os_sleep_ms(100);
  EXPECT_FALSE(freed) << "free went ahead while the list was held";
  EXPECT_EQ(l->count, 2u);
  // Must come before the join: the other thread needs this lock to finish, and joining first would
  // wait forever.
  lbuf_unlock(l);
  other.join();
  EXPECT_TRUE(freed);
  EXPECT_EQ(l->count, 1u);
  lbuf_exit(l);
}

TEST(Lbuf, ConcurrentAllocAndFreeKeepTheCount)
{
  lbuf_desc_t desc{};
  desc.item_size = 24;
  lbuf *l = lbuf_init(&desc);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([l] {
      std::vector<void *> mine;
      for (int i = 0; i < 2000; i++) mine.push_back(lbuf_slab_malloc(l));
      // Frees indexes 0, 2, ... 1998, which is 1000 of the 2000 items, so four threads leave 4000
      // in the list.
      for (size_t i = 0; i < mine.size(); i += 2) lbuf_free(l, mine[i]);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(l->count, 4u * 1000);
  lbuf_exit(l);  // frees the rest (checked by the leak detector)
}

TEST(Lbuf, SlabNeedsAnItemSize)
{
  lbuf_desc_t desc{};
  lbuf *l = lbuf_init(&desc);
  EXPECT_EQ(lbuf_slab_malloc(l), nullptr);
  EXPECT_EQ(l->count, 0u);
  lbuf_exit(l);
  EXPECT_EQ(lbuf_init(nullptr), nullptr);
}

TEST(MemAllocMgr, SlabAndPoolServeAndExitFreesEverything)
{
  mem_alloc_mgr *slab = mem_slab_mgr_init(0, nullptr, 40);
  mem_alloc_mgr *pool = mem_pool_mgr_init(0, nullptr);
  ASSERT_TRUE(slab && pool);
  void *n1 = mem_slab_mgr_malloc(slab);
  void *n2 = mem_slab_mgr_malloc(slab);
  ASSERT_TRUE(n1 && n2);
  memset(n1, 0xab, 40);
  // Leaves n1 as the one live item, so that the manager's exit has something to free.
  mem_slab_mgr_free(slab, n2);
  EXPECT_EQ(slab->list->count, 1u);
  char *s = mem_pool_mgr_strdup(pool, "hello");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "hello");
  void *big = mem_pool_mgr_malloc(pool, 100000);
  ASSERT_NE(big, nullptr);
  mem_pool_mgr_free(pool, s);
  // The string is gone and the 100000-byte block remains, so the count is 1 and not 2.
  EXPECT_EQ(pool->list->count, 1u);
  mem_slab_mgr_exit(slab);  // n1 and big are freed here
  mem_pool_mgr_exit(pool);
}

TEST(MemAllocMgr, OnlyTypeZeroExists)
{
  // The statement runs in a child process. Restoring the default SIGSEGV action there keeps an
  // installed handler from catching the crash, and the comma joins both calls into one expression.
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), mem_slab_mgr_init(1, nullptr, 8)), "expr\\[0\\]: assert failed");
}

}  // namespace
