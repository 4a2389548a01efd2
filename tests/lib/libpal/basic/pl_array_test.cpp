// Pointer and u64 arrays, the shared growth rule, string arrays and the
// intrusive list.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_list.h"
#include "libpal/env/os_malloc.h"

namespace {

// Checks the growable pointer array, its u64 sibling, null-terminated string vectors and the
// intrusive ring list. Small integers cast to pointers stand for items, so order and position can
// be read straight from the items field. Arrays appear in two forms: allocated ones released with
// pl_array_free, and records on the stack that are set up in place or just zeroed.
void *ptr(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(PlArray, PushGrowsAndStaysNullTerminated)
{
  pl_array_t *a = pl_array_new(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 8u);
  for (uintptr_t i = 1; i <= 100; i++) {
    ASSERT_EQ(pl_array_push(a, ptr(i)), 0);
    // The terminator takes a slot beyond count, so the array has to grow before the items alone
    // fill its capacity.
    ASSERT_EQ(a->items[a->count], nullptr);
  }
  EXPECT_EQ(a->count, 100u);
  EXPECT_EQ(a->capacity, 128u);
  // Pushing began at 1, so the value 50 sits at index 49.
  EXPECT_EQ(pl_array_find(a, ptr(50)), 49);
  EXPECT_EQ(pl_array_find(a, ptr(500)), -1);
  pl_array_free(a);
}

TEST(PlArray, RemoveShiftsTheRestDown)
{
  pl_array_t *a = pl_array_new(4);
  for (uintptr_t v : {1, 2, 3, 2}) pl_array_push(a, ptr(v));
  EXPECT_EQ(pl_array_remove(a, ptr(2)), 1);  // the first occurrence
  ASSERT_EQ(a->count, 3u);
  EXPECT_EQ(a->items[0], ptr(1));
  EXPECT_EQ(a->items[1], ptr(3));
  EXPECT_EQ(a->items[2], ptr(2));
  // After the shift the terminator must move down too, or the old last item would still be visible
  // here.
  EXPECT_EQ(a->items[3], nullptr);
  EXPECT_EQ(pl_array_remove(a, ptr(9)), -1);
  pl_array_free(a);
}

TEST(PlArray, GrowthRule)
{
  struct Row {
    uint64_t from, to;
  };
  // Capacity goes up fourfold below 65536 and doubles from there: 65535 * 4 = 262140, but 65536 *
  // 2 = 131072. An empty array starts at 64.
  for (const Row r : {Row{0, 64}, Row{16, 64}, Row{1000, 4000}, Row{65535, 262140}, Row{65536, 131072}}) {
    uint64_t capacity = r.from;
    void *items = nullptr;
    // No block exists yet even where the starting capacity is not 0, so the call has to allocate
    // from a null pointer.
    ASSERT_EQ(pl_array_grow(&items, &capacity, sizeof(uint16_t)), 0);
    EXPECT_EQ(capacity, r.to) << r.from;
    static_cast<uint16_t *>(items)[capacity - 1] = 1;  // the whole block is usable
    os_free(items);
  }
}

TEST(PlArray, InPlaceLockedFormWithUniqueAdds)
{
  pl_array_t a{};
  a.flags = PL_ARRAY_F_UNIQUE;
  // The flags and the lock request must be in place before initialisation, which creates the
  // mutex.
  a.locked = 1;
  ASSERT_EQ(pl_array_init_default(&a), 0);
  EXPECT_EQ(a.capacity, 16u);
  ASSERT_NE(a.lock, nullptr);
  // 77 is a marker no real index here would equal, so a write to index is easy to see.
  uint64_t index = 77;
  EXPECT_EQ(pl_array_add_ex(&a, ptr(5), &index), 0);
  EXPECT_EQ(index, 0u);
  index = 77;
  EXPECT_EQ(pl_array_add_ex(&a, ptr(5), &index), 0);
  EXPECT_EQ(index, 77u);  // already present: not added, index untouched
  EXPECT_EQ(a.count, 1u);
  // Concurrent adders through the mutex.
  std::vector<std::thread> threads;
  for (uintptr_t t = 0; t < 4; t++)
    threads.emplace_back([&a, t] {
      // The threads use separate ranges, 1000 to 1499 up to 4000 to 4499, so the unique rule
      // rejects nothing: 4 * 500 + the earlier item = 2001.
      for (uintptr_t i = 0; i < 500; i++) pl_array_add(&a, ptr(1000 + t * 1000 + i));
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(a.count, 2001u);
  EXPECT_EQ(pl_array_del(&a, ptr(5)), 0);
  EXPECT_EQ(a.count, 2000u);
  pl_array_exit(&a);
  EXPECT_EQ(a.count, 0u);
}

TEST(PlArray, ZeroedRecordGrowsSafely)
{
  pl_array_t a{};
  for (uintptr_t i = 1; i <= 20; i++) ASSERT_EQ(pl_array_push(&a, ptr(i)), 0);
  EXPECT_EQ(a.items[19], ptr(20));
  EXPECT_EQ(a.items[20], nullptr);
  // The record lives on the stack, so the block it grew is all there is to free.
  os_free(a.items);
}

TEST(PlU64Array, PushAndSortBothWays)
{
  pl_u64_array_t *a = pl_u64_array_new(2);
  // The wide values catch a comparison that narrows a difference to int: 1 << 40 cut to 32 bits is
  // 0 and would tie with 0.
  const std::vector<uint64_t> values{5, UINT64_MAX, 0, 42, 1ull << 40, 7};
  for (uint64_t v : values) ASSERT_EQ(pl_u64_array_push(a, v), 0);
  std::vector<uint64_t> expected = values;
  std::sort(expected.begin(), expected.end());
  pl_u64_array_sort(a, 0);
  EXPECT_EQ(std::vector<uint64_t>(a->items, a->items + a->count), expected);
  pl_u64_array_sort(a, 1);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(std::vector<uint64_t>(a->items, a->items + a->count), expected);
  pl_u64_array_free(a);
}

TEST(PlStrv, CountDupFree)
{
  char one[] = "one", two[] = "two";
  char *v[] = {one, two, nullptr};
  EXPECT_EQ(pl_strv_count(v), 2);
  // Null gives -1, which keeps it apart from an empty vector.
  EXPECT_EQ(pl_strv_count(nullptr), -1);
  char **copy = pl_strv_dup(v);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy[0], "one");
  EXPECT_STREQ(copy[1], "two");
  EXPECT_EQ(copy[2], nullptr);
  // The strings are duplicated too, not just the pointer table.
  EXPECT_NE(copy[0], one);
  pl_strv_free(copy);
  pl_strv_free(nullptr);
  char *empty[] = {nullptr};
  char **empty_copy = pl_strv_dup(empty);
  ASSERT_NE(empty_copy, nullptr);
  EXPECT_EQ(empty_copy[0], nullptr);
  pl_strv_free(empty_copy);
}

TEST(PlList, AddTailAndDeleteKeepTheRing)
{
  struct Node {
    // The link must stay the first member, since the loops below cast a link pointer straight to
    // Node.
    pl_list_t link;
    int value;
  };
  pl_list_t head;
  pl_list_init(&head);
  EXPECT_EQ(head.next, &head);
  Node n[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (Node &x : n) pl_list_add_tail(&head, &x.link);
  pl_list_del(&n[1].link);
  std::vector<int> forward, backward;
  // Walking both ways checks next and prev separately; a delete that repaired one of them would
  // still fail the other walk.
  for (pl_list_t *p = head.next; p != &head; p = p->next) forward.push_back(reinterpret_cast<Node *>(p)->value);
  for (pl_list_t *p = head.prev; p != &head; p = p->prev) backward.push_back(reinterpret_cast<Node *>(p)->value);
  EXPECT_EQ(forward, (std::vector<int>{1, 3}));
  EXPECT_EQ(backward, (std::vector<int>{3, 1}));
}

}  // namespace
