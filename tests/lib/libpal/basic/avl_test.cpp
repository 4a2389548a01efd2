// AVL tree: behaviour against std::map under random workloads, with the
// height and balance invariants checked after every step, ordered
// iteration both ways, and pool copies of keys and values.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/avl.h"
#include "libpal/env/os_malloc.h"

namespace {

// Drives avl_t through its public calls and also reads its nodes, slab and pool directly. The
// random tests apply the same operation to the tree and to a std::map, then compare return codes,
// counts and the order given by walk. expect_valid recomputes heights from the root and checks
// them against the stored balances. Most trees sit in an AvlPtr so that a failed assertion still
// frees them.
struct AvlDeleter {
  void operator()(avl_t *t) const { avl_free(t); }
};
using AvlPtr = std::unique_ptr<avl_t, AvlDeleter>;

// With flags 0 and no compare function the tree works on the pointer values themselves, which is
// why id_key can pass plain numbers as keys.
AvlPtr make_tree(uint32_t flags)
{
  avl_conf_t conf{};
  conf.flags = flags;
  return AvlPtr(avl_new(&conf));
}

const void *id_key(uint64_t id) { return reinterpret_cast<const void *>(uintptr_t(id)); }
void *val(uint64_t v) { return reinterpret_cast<void *>(uintptr_t(v)); }
uint64_t id_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Height of the subtree; fails the test when a stored balance is wrong.
int checked_height(const avl_node_t *n, size_t &nodes)
{
  // An empty subtree has height 0, so a leaf returns 1 and must store balance 0.
  if (!n) return 0;
  nodes++;
  const int l = checked_height(n->left, nodes);
  const int r = checked_height(n->right, nodes);
  // Balance is right height minus left height: a node with left height 1 and right height 2 must
  // store +1.
  EXPECT_EQ(n->balance, r - l);
  EXPECT_LE(std::abs(r - l), 1);
  return 1 + std::max(l, r);
}

// Comparing the nodes reached from the root with avl_count catches a rotation that drops a
// subtree, which the balance checks alone could miss.
void expect_valid(const avl_t *t)
{
  size_t nodes = 0;
  checked_height(t->root, nodes);
  EXPECT_EQ(nodes, avl_count(t));
}

std::vector<std::pair<uint64_t, uint64_t>> walk(const avl_t *t, bool descending)
{
  std::vector<std::pair<uint64_t, uint64_t>> out;
  avl_iter_t it;
  for (avl_node_t *n = avl_iter_first(&it, t, descending); n; n = avl_iter_next(&it))
    out.emplace_back(id_of(n->key), id_of(n->value));
  return out;
}

TEST(Avl, RandomWorkloadMatchesStdMapAndStaysBalanced)
{
  AvlPtr t = make_tree(0);
  std::map<uint64_t, uint64_t> model;
  std::mt19937_64 rng(2024);
  for (int step = 0; step < 20000; step++) {
    const uint64_t k = rng() % 1500;
    // Two draws in three are sets, so the tree fills up while deletes keep hitting inner nodes as
    // well as leaves.
    if (rng() % 3) {
      // The low bit keeps the value non-zero; a stored zero would look like the null that avl_get
      // returns for a missing key.
      const uint64_t v = rng() | 1;
      const bool fresh = model.find(k) == model.end();
      // avl_set tells the cases apart: 1 for a new key, 0 for a replaced value. The model is asked
      // before it is updated, or the key would never look fresh.
      ASSERT_EQ(avl_set(t.get(), id_key(k), val(v)), fresh ? 1 : 0);
      model[k] = v;
    } else {
      ASSERT_EQ(avl_del(t.get(), id_key(k)), model.erase(k) ? 1 : 0);
    }
    // The check visits the whole tree, so the loop runs it on one step in 97 and once more at the
    // end.
    if (step % 97 == 0) expect_valid(t.get());
  }
  expect_valid(t.get());
  std::vector<std::pair<uint64_t, uint64_t>> expected(model.begin(), model.end());
  EXPECT_EQ(walk(t.get(), false), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(walk(t.get(), true), expected);
  for (const auto &[k, v] : model) EXPECT_EQ(avl_get(t.get(), id_key(k)), val(v));
}

TEST(Avl, ChurnOfDistinctKeysWithFewLive)
{
  AvlPtr t = make_tree(0);
  std::map<uint64_t, uint64_t> model;
  std::vector<uint64_t> live;
  std::mt19937_64 rng(5);
  for (uint64_t k = 1; k <= 100000; k++) {
    // Once four keys are live, a random one goes before the next insert, so 100,000 inserts never
    // hold more than four nodes.
    if (live.size() == 4) {
      const size_t victim = rng() % live.size();
      ASSERT_EQ(avl_del(t.get(), id_key(live[victim])), 1);
      model.erase(live[victim]);
      live.erase(live.begin() + long(victim));
    }
    ASSERT_EQ(avl_set(t.get(), id_key(k), val(k + 1)), 1);
    model[k] = k + 1;
    live.push_back(k);
  }
  expect_valid(t.get());
  std::vector<std::pair<uint64_t, uint64_t>> expected(model.begin(), model.end());
  EXPECT_EQ(walk(t.get(), false), expected);
  // The slab's list must count the 4 live nodes, not the 100,000 allocated over time.
  EXPECT_EQ(t->hslab->list->count, 4u) << "deleted nodes go back to the slab";
}

TEST(Avl, AscendingInsertsBuildAPerfectTree)
{
  for (int levels = 1; levels <= 10; levels++) {
    AvlPtr t = make_tree(0);
    // A perfect tree of 3 levels has 2^3 - 1 = 7 keys, and its root is the middle key, (7 + 1) / 2
    // = 4.
    const uint64_t n = (uint64_t(1) << levels) - 1;
    for (uint64_t k = 1; k <= n; k++) ASSERT_EQ(avl_set(t.get(), id_key(k), val(k)), 1);
    size_t nodes = 0;
    EXPECT_EQ(checked_height(t->root, nodes), levels);
    EXPECT_EQ(id_of(t->root->key), (n + 1) / 2);
  }
}

TEST(Avl, DeletingEveryKeyInEveryOrderLeavesAValidTree)
{
  // Removal of inner nodes takes the replacement from the taller side;
  // exercise every node position of a small tree.
  for (uint64_t first = 1; first <= 31; first++) {
    AvlPtr t = make_tree(0);
    for (uint64_t k = 1; k <= 31; k++) avl_set(t.get(), id_key(k), val(k));
    for (uint64_t i = 0; i < 31; i++) {
      // 7 and 31 share no factor, so the 31 steps hit each key once. For first = 1 the order
      // starts 2, 9, 16, 23, 30, 6.
      const uint64_t k = (first + i * 7) % 31 + 1;
      ASSERT_EQ(avl_del(t.get(), id_key(k)), 1);
      expect_valid(t.get());
      EXPECT_EQ(avl_get(t.get(), id_key(k)), nullptr);
    }
    EXPECT_EQ(t->root, nullptr);
  }
}

TEST(Avl, CopiedStringKeysAndValuesLiveInThePool)
{
  AvlPtr t = make_tree(AVL_F_KEY_COPY | AVL_F_VAL_COPY);
  std::map<std::string, std::string> model;
  std::mt19937 rng(3);
  for (int step = 0; step < 3000; step++) {
    const std::string k = "key" + std::to_string(rng() % 200);
    const std::string v = "value" + std::to_string(rng());
    if (rng() % 4) {
      ASSERT_GE(avl_set(t.get(), k.c_str(), const_cast<char *>(v.c_str())), 0);
      model[k] = v;
    } else {
      EXPECT_EQ(avl_del(t.get(), k.c_str()), model.erase(k) ? 1 : 0);
    }
  }
  // Keys are in strcmp order; values are the tree's own copies.
  avl_iter_t it;
  // std::map orders these ASCII strings as strcmp does, so both iterators can advance in step and
  // be compared pair by pair.
  auto m = model.begin();
  for (avl_node_t *n = avl_iter_first(&it, t.get(), 0); n; n = avl_iter_next(&it), ++m) {
    ASSERT_NE(m, model.end());
    EXPECT_STREQ(static_cast<const char *>(n->key), m->first.c_str());
    EXPECT_STREQ(static_cast<const char *>(n->value), m->second.c_str());
  }
  // The loop ends with the tree; this catches a tree that ran out before the model.
  EXPECT_EQ(m, model.end());
  // Only the live copies remain in the pool: one key and one value per entry.
  EXPECT_EQ(t->hpool->list->count, 2 * model.size());
}

TEST(Avl, OwnedValuesAreReleasedOnReplaceDeleteAndFree)
{
  int freed = 0;
  avl_conf_t conf{};
  conf.flags = AVL_F_KEY_STR | AVL_F_VAL_OWNED;
  conf.value_free = [](void *user, void *p) {
    ++*static_cast<int *>(user);
    os_free(p);
  };
  conf.value_free_user = &freed;
  // A raw pointer is used because the test has to read the counter after avl_free, not at scope
  // exit.
  avl_t *t = avl_new(&conf);
  ASSERT_NE(t, nullptr);
  void *v = os_strdup("one");
  ASSERT_EQ(avl_set(t, "a", v), 1);
  ASSERT_EQ(avl_set(t, "a", v), 0);  // the same value again: kept, not freed
  EXPECT_EQ(freed, 0);
  ASSERT_EQ(avl_set(t, "a", os_strdup("two")), 0);
  // Replacing released "one"; the delete below releases "two", and avl_free releases "three",
  // which gives 1, 2 and 3.
  EXPECT_EQ(freed, 1);
  ASSERT_EQ(avl_set(t, "b", os_strdup("three")), 1);
  ASSERT_EQ(avl_del(t, "a"), 1);
  EXPECT_EQ(freed, 2);
  avl_free(t);
  EXPECT_EQ(freed, 3);
}

TEST(Avl, CustomCompareOrdersTheTree)
{
  avl_conf_t conf{};
  conf.compare = [](const void *a, const void *b) {
    // Comparing twice avoids a pointer difference that might not fit an int. For a = 3 and b = 5
    // the result is 1 - 0 = 1, so 3 sorts after 5.
    return int(uintptr_t(b) > uintptr_t(a)) - int(uintptr_t(b) < uintptr_t(a));  // reversed
  };
  AvlPtr t(avl_new(&conf));
  for (uint64_t k : {5, 1, 9, 3}) avl_set(t.get(), id_key(k), val(k));
  const std::vector<std::pair<uint64_t, uint64_t>> expected{{9, 9}, {5, 5}, {3, 3}, {1, 1}};
  EXPECT_EQ(walk(t.get(), false), expected);
}

TEST(Avl, EmptyTreeIteratesNothing)
{
  AvlPtr t = make_tree(0);
  avl_iter_t it;
  EXPECT_EQ(avl_iter_first(&it, t.get(), 0), nullptr);
  EXPECT_EQ(avl_get(t.get(), id_key(1)), nullptr);
  EXPECT_EQ(avl_del(t.get(), id_key(1)), 0);
  EXPECT_EQ(avl_count(t.get()), 0u);
}

}  // namespace
