/* The ini dictionary: the key hash, slot order (which is the order entries
 * are written back), replacing values without touching comments, deletion
 * and growth past the first 128 slots, and the index kept in step with the
 * slots through every change. */
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "libconf/ini/dictionary.h"

namespace {

struct DictFree {
  void operator()(ini_dictionary *d) const { ini_dict_free(d); }
};
using DictPtr = std::unique_ptr<ini_dictionary, DictFree>;

/* Keys in use, in slot order, joined by '|'. */
std::string slot_order(const ini_dictionary *d)
{
  std::string out;
  for (uint64_t i = 0; i < d->size; i++) {
    if (d->keys[i] == nullptr) continue;
    if (!out.empty()) out += '|';
    out += d->keys[i];
  }
  return out;
}

TEST(IniDictHash, OneAtATimeOverSignedBytes)
{
  struct Row {
    const char *key;
    uint32_t hash;
  };
  const Row rows[] = {
      {"", 0x0},
      {"a", 0xca2e9442},
      {"The quick brown fox jumps over the lazy dog", 0x519e91f5},
      {"server\tport", 0x51a20f77},
      /* Bytes above 0x7f count as negative numbers. */
      {"\xc3\xa9t\xc3\xa9", 0x7fcb4b35},
  };
  for (const Row &r : rows) EXPECT_EQ(ini_dict_hash(r.key), r.hash) << r.key;
  EXPECT_EQ(ini_dict_hash(nullptr), 0u);
}

TEST(IniDict, SetReplacesValueAndKeepsFirstComment)
{
  DictPtr d(ini_dict_new(0));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size, 128u);
  ASSERT_EQ(ini_dict_set(d.get(), "s", nullptr, "# about s\n"), 0);
  ASSERT_EQ(ini_dict_set(d.get(), "s\tk", "one", "# first\n"), 0);
  ASSERT_EQ(ini_dict_set(d.get(), "s\tk", "two", "# second\n"), 0);
  EXPECT_EQ(d->n, 2);
  EXPECT_STREQ(ini_dict_get(d.get(), "s\tk", "def"), "two");
  EXPECT_STREQ(ini_dict_get_comment(d.get(), "s\tk"), "# first\n");
  EXPECT_EQ(ini_dict_get(d.get(), "s", "def"), nullptr);     /* a section entry has no value */
  EXPECT_STREQ(ini_dict_get(d.get(), "S\tk", "def"), "def"); /* lookups are case-sensitive */
  EXPECT_EQ(ini_dict_get_comment(d.get(), "missing"), nullptr);

  ASSERT_EQ(ini_dict_set(d.get(), "s\tk", nullptr, nullptr), 0);
  EXPECT_EQ(ini_dict_get(d.get(), "s\tk", "def"), nullptr);
  EXPECT_STREQ(ini_dict_get_comment(d.get(), "s\tk"), "# first\n");
}

TEST(IniDict, DeletedSlotsAreReusedAfterTheTop)
{
  DictPtr d(ini_dict_new(0));
  for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(ini_dict_set(d.get(), k, "v", nullptr), 0);
  ini_dict_unset(d.get(), "b");
  ini_dict_unset(d.get(), "missing");
  EXPECT_EQ(d->n, 3);
  EXPECT_EQ(ini_dict_find(d.get(), "b"), -1);
  /* n is 3 now and slot 3 is taken, so the new key goes to slot 4. */
  ASSERT_EQ(ini_dict_set(d.get(), "e", "v", nullptr), 0);
  EXPECT_EQ(slot_order(d.get()), "a|c|d|e");
  EXPECT_EQ(ini_dict_find(d.get(), "e"), 4);
}

TEST(IniDict, GrowsPastItsFirstSlotsKeepingOrder)
{
  DictPtr d(ini_dict_new(0));
  ASSERT_EQ(ini_dict_set(d.get(), "sec", nullptr, "# c\n"), 0);
  for (int i = 0; i < 300; i++) {
    std::string k = "sec\tkey" + std::to_string(i);
    ASSERT_EQ(ini_dict_set(d.get(), k.c_str(), std::to_string(i * 7).c_str(), nullptr), 0);
  }
  EXPECT_EQ(d->n, 301);
  EXPECT_EQ(d->size, 512u);
  EXPECT_STREQ(ini_dict_get_comment(d.get(), "sec"), "# c\n");
  for (int i = 0; i < 300; i++) {
    std::string k = "sec\tkey" + std::to_string(i);
    ASSERT_EQ(ini_dict_find(d.get(), k.c_str()), i + 1);
    EXPECT_EQ(ini_dict_get(d.get(), k.c_str(), ""), std::to_string(i * 7));
  }
  EXPECT_EQ(ini_dict_nsections(d.get()), 1);
  EXPECT_STREQ(ini_dict_section_name(d.get(), 0), "sec");
  EXPECT_EQ(ini_dict_section_name(d.get(), 1), nullptr);
}

/* The lowest slot holding key, found by a scan in slot order: what a
 * lookup gives without an index. */
int64_t scan(const ini_dictionary *d, const std::string &key)
{
  for (uint64_t i = 0; i < d->size; i++)
    if (d->keys[i] != nullptr && key == d->keys[i]) return static_cast<int64_t>(i);
  return -1;
}

/* Each key's lowest slot, by one scan in slot order. */
std::map<std::string, int64_t> scan_all(const ini_dictionary *d)
{
  std::map<std::string, int64_t> slots;
  for (uint64_t i = 0; i < d->size; i++)
    if (d->keys[i] != nullptr) slots.emplace(d->keys[i], static_cast<int64_t>(i));
  return slots;
}

/* Every slot in use has exactly one index cell and every cell names a slot
 * in use. */
void expect_index_matches_slots(const ini_dictionary *d)
{
  std::vector<int> cells(d->size, 0);
  for (uint64_t at = 0; at <= d->index_mask; at++) {
    if (d->index[at] == 0) continue;
    const uint64_t slot = d->index[at] - 1;
    ASSERT_LT(slot, d->size);
    ASSERT_NE(d->keys[slot], nullptr) << "cell " << at << " names free slot " << slot;
    cells[slot]++;
  }
  for (uint64_t i = 0; i < d->size; i++) ASSERT_EQ(cells[i], d->keys[i] != nullptr ? 1 : 0) << "slot " << i;
}

TEST(IniDict, RandomSetUnsetRekeyAndGrowthAgreeWithAMap)
{
  DictPtr d(ini_dict_new(0));
  ASSERT_NE(d, nullptr);
  std::map<std::string, std::string> model;
  std::mt19937 rng(20261215);
  auto pick = [&]() {
    auto it = model.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, model.size() - 1)(rng));
    return it->first;
  };
  int fresh = 0;
  for (int op = 0; op < 20000; op++) {
    const int what = std::uniform_int_distribution<int>(0, 99)(rng);
    /* Early on mostly adds (growth through several sizes), later as many
     * removals as adds, so freed slots and moved index cells get reused. */
    const int adds = op < 8000 ? 60 : 35;
    if (model.empty() || what < adds) {
      const std::string k = "s" + std::to_string(fresh % 7) + "\tk" + std::to_string(fresh);
      fresh++;
      ASSERT_EQ(ini_dict_set(d.get(), k.c_str(), std::to_string(op).c_str(), nullptr), 0);
      model[k] = std::to_string(op);
    } else if (what < adds + 15) {
      const std::string k = pick();
      ASSERT_EQ(ini_dict_set(d.get(), k.c_str(), ("r" + std::to_string(op)).c_str(), nullptr), 0);
      model[k] = "r" + std::to_string(op);
    } else if (what < adds + 35) {
      const std::string k = pick();
      ini_dict_unset(d.get(), k.c_str());
      model.erase(k);
      ini_dict_unset(d.get(), k.c_str()); /* gone: nothing happens */
    } else {
      const std::string from = pick();
      const std::string to = "renamed" + std::to_string(fresh++);
      const int64_t slot = ini_dict_find(d.get(), from.c_str());
      ASSERT_GE(slot, 0);
      ASSERT_EQ(ini_dict_rekey(d.get(), static_cast<uint64_t>(slot), to.c_str()), 0);
      model[to] = model[from];
      model.erase(from);
      EXPECT_EQ(ini_dict_find(d.get(), from.c_str()), -1);
      EXPECT_EQ(ini_dict_find(d.get(), to.c_str()), slot);
    }
    ASSERT_EQ(d->n, static_cast<int32_t>(model.size()));
    if (op % 1000 != 999) continue;
    ASSERT_NO_FATAL_FAILURE(expect_index_matches_slots(d.get()));
    const std::map<std::string, int64_t> slots = scan_all(d.get());
    ASSERT_EQ(slots.size(), model.size());
    for (const auto &[k, v] : model) {
      ASSERT_EQ(ini_dict_find(d.get(), k.c_str()), slots.at(k)) << k;
      ASSERT_STREQ(ini_dict_get(d.get(), k.c_str(), nullptr), v.c_str()) << k;
    }
    for (int i = 0; i < fresh; i += 97) {
      const std::string k = "s" + std::to_string(i % 7) + "\tk" + std::to_string(i);
      if (model.count(k) == 0) {
        ASSERT_EQ(ini_dict_find(d.get(), k.c_str()), -1) << k;
      }
    }
  }
  EXPECT_GT(d->size, 1024u); /* it grew several times on the way */
}

/* Keys whose stored one-at-a-time hashes are all equal (built block by
 * block: two 4-byte blocks that take the hash from one state to one state,
 * chained, give 2^17 keys) cost no more lookups than any keys: the index
 * places keys by a keyed hash, and the stored one only spares string
 * compares. */
TEST(IniDict, KeysWithOneStoredHashCostNoMoreLookups)
{
  auto step = [](uint32_t h, const std::string &block) {
    for (char c : block) {
      h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
      h += h << 10;
      h ^= h >> 6;
    }
    return h;
  };
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint32_t state = step(0, "s\t");
  std::vector<std::pair<std::string, std::string>> blocks;
  for (int b = 0; b < 17; b++) {
    std::unordered_map<uint32_t, std::string> seen;
    seen.reserve(1 << 18);
    for (uint32_t n = 0;; n++) {
      std::string block;
      for (uint32_t v = n, i = 0; i < 4; i++, v /= 36) block += alphabet[v % 36];
      const auto [it, fresh] = seen.emplace(step(state, block), block);
      if (fresh) continue;
      blocks.emplace_back(it->second, block);
      state = it->first;
      break;
    }
  }
  constexpr int kKeys = 100000;
  std::vector<std::string> keys;
  for (int k = 0; k < kKeys; k++) {
    std::string key = "s\t";
    for (int b = 0; b < 17; b++) key += (k >> b) & 1 ? blocks[b].second : blocks[b].first;
    keys.push_back(key);
  }
  ASSERT_EQ(ini_dict_hash(keys.front().c_str()), ini_dict_hash(keys.back().c_str()));
  DictPtr d(ini_dict_new(0));
  const uint64_t before = ini_dict_probes();
  for (int k = 0; k < kKeys; k++) ASSERT_EQ(ini_dict_set(d.get(), keys[k].c_str(), "v", nullptr), 0);
  for (int k = 0; k < kKeys; k++) ASSERT_EQ(ini_dict_find(d.get(), keys[k].c_str()), k);
  EXPECT_LT(ini_dict_probes() - before, 10ull * kKeys);
}

/* A rekey may give two slots one key (a section renamed onto keys that
 * stood before the first header): the lowest slot is found, as a scan finds
 * it, and the other once that one is gone. */
TEST(IniDict, RekeyOntoAnExistingKeyFindsTheLowestSlot)
{
  DictPtr d(ini_dict_new(0));
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(ini_dict_set(d.get(), k, k, nullptr), 0);
  ASSERT_EQ(ini_dict_rekey(d.get(), 2, "a"), 0);
  EXPECT_EQ(ini_dict_find(d.get(), "a"), 0);
  ASSERT_EQ(ini_dict_rekey(d.get(), 0, "z"), 0);
  EXPECT_EQ(ini_dict_find(d.get(), "a"), 2);
  EXPECT_STREQ(ini_dict_get(d.get(), "a", nullptr), "c");
  ASSERT_EQ(ini_dict_rekey(d.get(), 1, "a"), 0);
  EXPECT_EQ(ini_dict_find(d.get(), "a"), 1);
  ini_dict_unset(d.get(), "a");
  EXPECT_EQ(ini_dict_find(d.get(), "a"), 2);
  ASSERT_NO_FATAL_FAILURE(expect_index_matches_slots(d.get()));
  EXPECT_EQ(slot_order(d.get()), "z|a");
  EXPECT_EQ(ini_dict_find(d.get(), "a"), scan(d.get(), "a"));
}

}  // namespace
