// pl_map_t over both implementations: one table of behaviour run against the
// dictionary and the tree, and the locked form under concurrent writers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_map.h"
#include "libpal/env/os_malloc.h"

namespace {

// Runs one set of expectations over pl_map_t for each implementation it can sit on. The fixture
// takes the type from the test parameter, builds the map through make and frees it in TearDown, so
// test bodies only use the map. Checks on order apply to the tree alone, while the dictionary just
// has to visit the right set of entries.
const void *id_key(uint64_t id) { return reinterpret_cast<const void *>(uintptr_t(id)); }
void *val(uint64_t v) { return reinterpret_cast<void *>(uintptr_t(v)); }

class PlMapBothTypes : public testing::TestWithParam<int> {
 protected:
  // Call it once per test: map_ holds a single pointer, and a second map would replace the first
  // without freeing it.
  pl_map_t *make(uint32_t flags, int locked = 0)
  {
    pl_map_conf_t conf{};
    conf.type = GetParam();
    conf.flags = flags;
    conf.locked = locked;
    map_ = pl_map_new(&conf);
    return map_;
  }
  void TearDown() override { pl_map_free(map_); }
  pl_map_t *map_ = nullptr;
};

TEST_P(PlMapBothTypes, SetReplaceGetDeleteCount)
{
  pl_map_t *m = make(0);
  ASSERT_NE(m, nullptr);
  // Type 0 picks the dictionary, and the map reports the resolved type, not the 0 it was given.
  EXPECT_EQ(m->type, GetParam() == 0 ? PL_MAP_DICT : GetParam());
  EXPECT_EQ(pl_map_set(m, id_key(1), val(10)), 0);
  EXPECT_EQ(pl_map_set(m, id_key(2), val(20)), 0);
  // Replacing returns 0 just like inserting, so callers can't tell them apart here as they can
  // with avl_set.
  EXPECT_EQ(pl_map_set(m, id_key(1), val(11)), 0);  // replace
  EXPECT_EQ(pl_map_count(m), 2);
  EXPECT_EQ(pl_map_get(m, id_key(1)), val(11));
  EXPECT_EQ(pl_map_get(m, id_key(3)), nullptr);
  EXPECT_EQ(pl_map_get_def(m, id_key(3), val(99)), val(99));
  EXPECT_EQ(pl_map_del(m, id_key(2)), 0);
  EXPECT_EQ(pl_map_del(m, id_key(2)), -1);
  EXPECT_EQ(pl_map_count(m), 1);
}

TEST_P(PlMapBothTypes, IterationVisitsEveryEntryOnce)
{
  pl_map_t *m = make(DICT_F_KEY_COPY | DICT_F_VAL_COPY);  // the tree's AVL_F_* share these bits
  ASSERT_NE(m, nullptr);
  // std::set is sorted, so its forward and reverse order double as the expected order of the tree.
  const std::set<std::string> keys{"delta", "alpha", "echo", "charlie", "bravo"};
  for (const auto &k : keys) ASSERT_EQ(pl_map_set(m, k.c_str(), const_cast<char *>(k.c_str())), 0);
  pl_map_iter_t it;
  std::vector<std::string> seen;
  for (int ok = pl_map_first(m, &it, 0); ok; ok = pl_map_next(m, &it)) {
    EXPECT_STREQ(static_cast<const char *>(it.key), static_cast<const char *>(it.value));
    seen.emplace_back(static_cast<const char *>(it.key));
  }
  EXPECT_EQ(it.key, nullptr);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), keys);
  // Equal sets alone would hide an entry visited twice; equal sizes rule that out.
  EXPECT_EQ(seen.size(), keys.size());
  if (GetParam() == PL_MAP_AVL) {
    EXPECT_EQ(seen, std::vector<std::string>(keys.begin(), keys.end()));
    seen.clear();
    // The last argument set to 1 asks for descending order.
    for (int ok = pl_map_first(m, &it, 1); ok; ok = pl_map_next(m, &it))
      seen.emplace_back(static_cast<const char *>(it.key));
    EXPECT_EQ(seen, std::vector<std::string>(keys.rbegin(), keys.rend()));
  }
}

TEST_P(PlMapBothTypes, EmptyMapIteratesNothing)
{
  pl_map_t *m = make(0);
  pl_map_iter_t it;
  EXPECT_EQ(pl_map_first(m, &it, 0), 0);
  EXPECT_EQ(it.key, nullptr);
}

TEST_P(PlMapBothTypes, LockedMapTakesConcurrentWriters)
{
  pl_map_t *m = make(0, 1);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->lock, nullptr);
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; t++) {
    threads.emplace_back([m, t] {
      for (uint64_t i = 1; i <= 2000; i++) {
        // Keys of different threads never overlap, as thread 1 uses 100001 to 102000. Each thread
        // can therefore expect its own value back while the others write.
        const uint64_t k = t * 100000 + i;
        EXPECT_EQ(pl_map_set(m, id_key(k), val(k)), 0);
        EXPECT_EQ(pl_map_get(m, id_key(k)), val(k));
        // Odd i are deleted again, which leaves 1000 of each thread's 2000 keys.
        if (i % 2) {
          EXPECT_EQ(pl_map_del(m, id_key(k)), 0);
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(pl_map_count(m), 4 * 1000);
}

INSTANTIATE_TEST_SUITE_P(Types, PlMapBothTypes, testing::Values(0, PL_MAP_DICT, PL_MAP_AVL));

TEST(PlMap, UnknownTypeIsRefused)
{
  pl_map_conf_t conf{};
  conf.type = 3;
  EXPECT_EQ(pl_map_new(&conf), nullptr);
  // A null map counts as -1, so it can't be mistaken for an empty one.
  EXPECT_EQ(pl_map_count(nullptr), -1);
}

}  // namespace
