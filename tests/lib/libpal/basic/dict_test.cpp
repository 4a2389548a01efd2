// Hash dictionary: behaviour against std::unordered_map under random
// workloads, growth, identity and hash-collision rules, and ownership.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "libpal/basic/dict.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"

namespace {

// Exercises dict_t through set, get, del and next, and reads its fill and size fields to watch the
// table's load. The larger workloads mirror their operations in a std::unordered_map, and
// expect_same compares the two at the end. Other tests fix the growth step, slot reuse, colliding
// hashes, refused keys and the moments at which keys and values are freed. Values are mostly small
// numbers cast to pointers, so nothing needs allocating unless ownership is the subject.
struct DictDeleter {
  void operator()(dict_t *d) const { dict_exit(d); }
};
using DictPtr = std::unique_ptr<dict_t, DictDeleter>;

// With flags 0 a key is the pointer value itself; the string flags make the dictionary look at the
// text it points to.
DictPtr make_dict(uint32_t flags)
{
  dict_conf_t conf{};
  conf.flags = flags;
  return DictPtr(dict_new(&conf));
}

const void *id_key(uint64_t id) { return reinterpret_cast<const void *>(uintptr_t(id)); }
void *val(uint64_t v) { return reinterpret_cast<void *>(uintptr_t(v)); }

// Checks the dictionary holds exactly the model's entries, through get and next.
template <typename Key>
void expect_same(const dict_t *d, const std::unordered_map<Key, uint64_t> &model, const void *(*key_of)(const Key &))
{
  // Equal counts plus a successful lookup of each model key leave no room for extra entries in the
  // dictionary.
  ASSERT_EQ(dict_count(d), model.size());
  for (const auto &[k, v] : model) EXPECT_EQ(dict_get(d, key_of(k), nullptr), val(v));
  size_t seen = 0;
  const void *key;
  void *value;
  // The position returned by one call is passed to the next, starting from 0, and a negative one
  // ends the walk. The final call also has to null key and value, even on an empty dictionary.
  for (int64_t pos = dict_next(d, 0, &key, &value); pos >= 0; pos = dict_next(d, pos, &key, &value)) seen++;
  EXPECT_EQ(seen, model.size());
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(value, nullptr);
}

const void *str_key_of(const std::string &s) { return s.c_str(); }
const void *id_key_of(const uint64_t &id) { return id_key(id); }

TEST(Dict, RandomWorkloadWithCopiedStringKeysMatchesModel)
{
  DictPtr d = make_dict(DICT_F_KEY_COPY);
  std::unordered_map<std::string, uint64_t> model;
  std::mt19937_64 rng(12345);
  for (int step = 0; step < 60000; step++) {
    // Keys are rebuilt into a fresh buffer each time: the dictionary must
    // compare contents, not the caller's pointer.
    const std::string key = "k" + std::to_string(rng() % 3000);
    // Half the steps set, a quarter delete and a quarter look up, so with 3000 possible keys both
    // hits and misses are common.
    switch (rng() % 4) {
      case 0:
      case 1: {
        const uint64_t v = rng() | 1;
        ASSERT_EQ(dict_set(d.get(), key.c_str(), val(v)), 0);
        model[key] = v;
        break;
      }
      case 2:
        // dict_del answers 0 for a removed key and -1 for a missing one, unlike avl_del with its 1
        // and 0.
        EXPECT_EQ(dict_del(d.get(), key.c_str()), model.erase(key) ? 0 : -1);
        break;
      default: {
        auto it = model.find(key);
        // The third argument of dict_get is what comes back for a missing key.
        EXPECT_EQ(dict_get(d.get(), key.c_str(), val(7)), it == model.end() ? val(7) : val(it->second));
      }
    }
  }
  expect_same<std::string>(d.get(), model, str_key_of);
}

// One id per connection: 100,000 distinct keys, at most 4 live at once. Every
// free slot used to end up a deleted slot, after which no insert succeeded.
TEST(Dict, ChurnOfDistinctIdKeysNeverFills)
{
  DictPtr d = make_dict(0);
  std::unordered_map<uint64_t, uint64_t> model;
  std::vector<uint64_t> live;
  std::mt19937_64 rng(99);
  for (uint64_t id = 1; id <= 100000; id++) {
    if (live.size() == 4) {
      const size_t victim = rng() % live.size();
      ASSERT_EQ(dict_del(d.get(), id_key(live[victim])), 0);
      model.erase(live[victim]);
      live.erase(live.begin() + long(victim));
    }
    ASSERT_EQ(dict_set(d.get(), id_key(id), val(id * 3)), 0) << "id " << id;
    model[id] = id * 3;
    live.push_back(id);
    // Load stays at or below two thirds, counting slots that deleted keys still occupy. At size 8
    // a fill of 5 passes, 15 <= 16, while 6 would not, 18 > 16.
    ASSERT_LE(d->fill * 3, d->size * 2);
  }
  // Four live entries need little room, so a rebuild has to shed deleted slots instead of
  // enlarging the table each time.
  EXPECT_LE(d->size, 64u) << "churn must not grow the table without bound";
  expect_same<uint64_t>(d.get(), model, id_key_of);
}

TEST(Dict, GrowsFromEightToThirtyTwoOnTheSixthKey)
{
  DictPtr d = make_dict(0);
  for (uint64_t id = 1; id <= 5; id++) ASSERT_EQ(dict_set(d.get(), id_key(id), val(id)), 0);
  EXPECT_EQ(d->size, 8u);
  ASSERT_EQ(dict_set(d.get(), id_key(6), val(6)), 0);
  // Five keys fit in 8 slots because 5 * 3 <= 8 * 2; the sixth breaks that bound and the size goes
  // up fourfold.
  EXPECT_EQ(d->size, 32u);
  for (uint64_t id = 1; id <= 6; id++) EXPECT_EQ(dict_get(d.get(), id_key(id), nullptr), val(id));
}

TEST(Dict, DeletedSlotIsReusedByTheNextInsert)
{
  DictPtr d = make_dict(DICT_F_KEY_STR);
  ASSERT_EQ(dict_set(d.get(), "a", val(1)), 0);
  ASSERT_EQ(dict_set(d.get(), "b", val(2)), 0);
  ASSERT_EQ(dict_del(d.get(), "a"), 0);
  // Taken after the delete: if the insert below used a new slot, fill would go up by one, although
  // the count returns to 2 either way.
  const uint64_t fill = d->fill;
  ASSERT_EQ(dict_set(d.get(), "a", val(3)), 0);
  EXPECT_EQ(d->fill, fill);
  EXPECT_EQ(dict_get(d.get(), "a", nullptr), val(3));
  EXPECT_EQ(dict_count(d.get()), 2u);
}

TEST(Dict, IdKeysWithTheSameHashAreDistinctEntries)
{
  // Find two ids whose 8 bytes hash alike: a birthday search over random ids
  // (ids that differ in one 32-bit half only never collide).
  std::unordered_map<uint32_t, uint64_t> seen;
  std::mt19937_64 rng(7);
  uint64_t a = 0, b = 0;
  // Ids are made odd, so a is non-zero once a pair is found and can serve as the loop's flag. With
  // 32-bit hashes a match is expected after roughly 80,000 draws.
  while (!a) {
    const uint64_t id = rng() | 1;
    const uint32_t h = hash_murmur2(&id, sizeof id);
    auto [it, fresh] = seen.emplace(h, id);
    // emplace keeps the earlier id when the hash is already present. The second test rules out the
    // same id drawn twice, which would be no collision.
    if (!fresh && it->second != id) a = it->second, b = id;
  }
  DictPtr d = make_dict(0);
  ASSERT_EQ(dict_set(d.get(), id_key(a), val(10)), 0);
  ASSERT_EQ(dict_set(d.get(), id_key(b), val(20)), 0);
  EXPECT_EQ(dict_count(d.get()), 2u);
  EXPECT_EQ(dict_get(d.get(), id_key(a), nullptr), val(10));
  EXPECT_EQ(dict_get(d.get(), id_key(b), nullptr), val(20));
}

TEST(Dict, ReservedKeysAndMissingEntries)
{
  DictPtr d = make_dict(0);
  EXPECT_EQ(dict_get(d.get(), nullptr, val(5)), val(5));
  EXPECT_EQ(dict_get(nullptr, id_key(1), val(5)), val(5));
  // Null and the all-ones pointer are refused as keys, and the count below shows that neither
  // attempt left an entry.
  EXPECT_EQ(dict_set(d.get(), nullptr, val(1)), -1);
  EXPECT_EQ(dict_set(d.get(), id_key(UINTPTR_MAX), val(1)), -1);
  EXPECT_EQ(dict_del(d.get(), id_key(42)), -1);
  EXPECT_EQ(dict_count(d.get()), 0u);
}

TEST(Dict, CopiedValuesSurviveBeingSetFromTheirOwnCopy)
{
  DictPtr d = make_dict(DICT_F_KEY_COPY | DICT_F_VAL_COPY);
  ASSERT_EQ(dict_set(d.get(), "name", const_cast<char *>("first")), 0);
  // The stored copy handed back in: it must be copied before it is freed.
  auto *held = static_cast<char *>(dict_get(d.get(), "name", nullptr));
  ASSERT_EQ(dict_set(d.get(), "name", held), 0);
  EXPECT_STREQ(static_cast<char *>(dict_get(d.get(), "name", nullptr)), "first");
  ASSERT_EQ(dict_set(d.get(), "name", const_cast<char *>("second")), 0);
  EXPECT_STREQ(static_cast<char *>(dict_get(d.get(), "name", nullptr)), "second");
}

TEST(Dict, OwnedValuesAndKeysAreFreedOnceThroughTheirFunctions)
{
  struct Counts {
    int keys = 0, values = 0;
  } counts;
  dict_conf_t conf{};
  conf.flags = DICT_F_KEY_OWNED | DICT_F_KEY_STR | DICT_F_VAL_OWNED;
  conf.key_free = [](void *user, void *p) {
    static_cast<Counts *>(user)->keys++;
    os_free(p);
  };
  conf.key_free_user = &counts;
  conf.value_free = [](void *user, void *p) {
    static_cast<Counts *>(user)->values++;
    os_free(p);
  };
  conf.value_free_user = &counts;
  // Held as a raw pointer because the last two counts are read after dict_exit.
  dict_t *d = dict_new(&conf);
  ASSERT_NE(d, nullptr);
  void *v1 = os_strdup("v1");
  ASSERT_EQ(dict_set(d, os_strdup("a"), v1), 0);
  // Setting the value already held must not free it.
  char probe[] = "a";
  // The key is already present, so the dictionary must go on using its own heap copy. Taking over
  // probe, a stack array, would later pass it to os_free.
  ASSERT_EQ(dict_set(d, probe, v1), 0);
  EXPECT_EQ(counts.values, 0);
  ASSERT_EQ(dict_set(d, probe, os_strdup("v2")), 0);
  EXPECT_EQ(counts.values, 1);
  ASSERT_EQ(dict_set(d, os_strdup("b"), os_strdup("v3")), 0);
  ASSERT_EQ(dict_del(d, probe), 0);
  EXPECT_EQ(counts.keys, 1);
  // The replace freed v1 and the delete freed v2. dict_exit then frees key "b" and v3, for totals
  // of 2 keys and 3 values.
  EXPECT_EQ(counts.values, 2);
  dict_exit(d);
  EXPECT_EQ(counts.keys, 2);
  EXPECT_EQ(counts.values, 3);
}

TEST(Dict, CustomKeyBytesHashAndCompareOnlyThoseBytes)
{
  // Keys are "name:anything"; only the part before ':' counts.
  dict_conf_t conf{};
  // The callback returns where the significant bytes start and stores their number: "alpha:1"
  // gives 5, as do "alpha:2" and "alpha:zzz", so all three are one key.
  conf.key_bytes = [](const void *key, size_t *len) -> const void * {
    const char *s = static_cast<const char *>(key);
    *len = strcspn(s, ":");
    return s;
  };
  DictPtr d(dict_new(&conf));
  ASSERT_EQ(dict_set(d.get(), "alpha:1", val(1)), 0);
  ASSERT_EQ(dict_set(d.get(), "alpha:2", val(2)), 0);
  EXPECT_EQ(dict_count(d.get()), 1u);
  EXPECT_EQ(dict_get(d.get(), "alpha:zzz", nullptr), val(2));
  // A shorter prefix, 3 bytes against 5, must not match.
  EXPECT_EQ(dict_get(d.get(), "alp", nullptr), nullptr);
}

TEST(Dict, NullDictionaryIsAFatalError)
{
  // The statement runs in the death test's child process, so resetting the SIGSEGV handler there
  // leaves the test program alone. The brackets are escaped because the text is a regular
  // expression.
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), dict_exit(nullptr)), "expr\\[d!=NULL\\]: assert failed");
}

}  // namespace
