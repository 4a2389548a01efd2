// String maps: lookups in every entry layout, sorted and unsorted, with and
// without case; replacing values in place or in a new entry; owned values.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_list.h"

namespace {

// Mixed case on purpose: strcmp and strcasecmp order these differently, so a
// search that compares otherwise than the sort ordered misses keys.
const char *const kKeys[] = {"delta", "Alpha", "zeta", "Eta", "beta", "Gamma", "theta", "Epsilon", "iota"};
// Paired with kKeys by index: kVals[i] belongs to kKeys[i]. kN is counted from kKeys alone, so a
// key added there needs a value here.
const char *const kVals[] = {"4", "1", "6", "7", "2", "3", "8", "5", "9"};
constexpr size_t kN = sizeof(kKeys) / sizeof(kKeys[0]);

// Text values are stored inside the entry; pointer values are kVals itself.
std::string value_text(void *v) { return v ? std::string(static_cast<const char *>(v)) : "<null>"; }

// Ties the map's lifetime to a scope, so str_map_destroy also runs when a failed ASSERT returns
// from the test early.
struct Map {
  str_map m;
  explicit Map(uint32_t flags) { str_map_init(&m, flags); }
  ~Map() { str_map_destroy(&m); }
};

TEST(StrMap, InitMarksPointerKeyedEntries)
{
  // STR_VEC_F_MAP_ENTRY is added by init itself in the first and third maps; the second, with
  // STR_VEC_F_OWN and without STR_MAP_F_STR_VAL, keeps its flags as passed.
  Map plain(0), owned(STR_VEC_F_OWN), text(STR_MAP_F_STR_VAL | STR_VEC_F_SORTED);
  EXPECT_EQ(plain.m.flags, (uint32_t)STR_VEC_F_MAP_ENTRY);
  EXPECT_EQ(owned.m.flags, (uint32_t)STR_VEC_F_OWN);
  EXPECT_EQ(text.m.flags, (uint32_t)(STR_MAP_F_STR_VAL | STR_VEC_F_SORTED | STR_VEC_F_MAP_ENTRY));
}

TEST(StrMap, LookupsInEveryLayout)
{
  // Four layouts, two orders and two case modes give 16 flag sets, each with a fresh map and the
  // same checks.
  for (uint32_t layout :
       {0u, (uint32_t)STR_VEC_F_OWN, (uint32_t)STR_MAP_F_STR_VAL, (uint32_t)(STR_VEC_F_OWN | STR_MAP_F_STR_VAL)}) {
    for (uint32_t order : {0u, (uint32_t)STR_VEC_F_SORTED}) {
      for (uint32_t kase : {0u, (uint32_t)STR_VEC_F_NOCASE}) {
        const uint32_t flags = layout | order | kase;
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
        Map map(flags);
        for (size_t i = 0; i < kN; i++) ASSERT_EQ(str_map_set(&map.m, kKeys[i], kVals[i]), 0);
        ASSERT_EQ(map.m.count, kN);
        for (size_t i = 0; i < kN; i++) {
          EXPECT_EQ(value_text(str_map_get(&map.m, kKeys[i])), kVals[i]) << kKeys[i];
          // The index depends on whether the map is sorted, so it is not compared with i but
          // turned back into a key and a value.
          int64_t at = str_map_find(&map.m, kKeys[i]);
          // Stops here on -1, because the index is handed on to the two calls below.
          ASSERT_GE(at, 0);
          EXPECT_STREQ(str_map_get_key(&map.m, at), kKeys[i]);
          EXPECT_EQ(value_text(str_map_value_at(&map.m, at)), kVals[i]);
        }
        // Other spellings are found only without regard to case.
        const bool nocase = kase != 0;
        EXPECT_EQ(str_map_get(&map.m, "ALPHA") != nullptr, nocase);
        // "eta" is also the tail of "zeta", "beta" and "theta", so a partial match would show up
        // as a hit in the exact mode.
        EXPECT_EQ(str_map_get(&map.m, "eta") != nullptr, nocase);
        EXPECT_EQ(str_map_get(&map.m, "omega"), nullptr);
        EXPECT_EQ(str_map_find(&map.m, ""), -1);
        // kN is one past the last entry; an index out of range gives null.
        EXPECT_EQ(str_map_get_key(&map.m, kN), nullptr);
        // Setting an existing key under another spelling replaces, never adds.
        ASSERT_EQ(str_map_set(&map.m, nocase ? "BETA" : "beta", "22"), 0);
        EXPECT_EQ(map.m.count, kN);
        EXPECT_EQ(value_text(str_map_get(&map.m, "beta")), "22");
        if (order) {
          // Neighbours are compared with the function that fits the case flag. Under strcmp
          // "Gamma" comes before "beta", under strcasecmp after it. The strict less-than also
          // rules out duplicates.
          for (uint64_t i = 1; i < map.m.count; i++) {
            const char *a = str_map_get_key(&map.m, i - 1), *b = str_map_get_key(&map.m, i);
            EXPECT_LT(nocase ? strcasecmp(a, b) : strcmp(a, b), 0) << a << " before " << b;
          }
        }
      }
    }
  }
}

TEST(StrMap, SortOrdersAnUnsortedMap)
{
  Map map(STR_VEC_F_OWN | STR_VEC_F_NOCASE);
  for (size_t i = 0; i < kN; i++) str_map_set(&map.m, kKeys[i], kVals[i]);
  str_map_sort(&map.m);
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < map.m.count; i++) keys.emplace_back(str_map_get_key(&map.m, i));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Alpha", "beta", "delta", "Epsilon", "Eta", "Gamma", "iota", "theta", "zeta"}));
  // Set the flag only after the sort: from then on lookups rely on the order of the entries.
  map.m.flags |= STR_VEC_F_SORTED;  // now sorted: binary search must agree
  for (size_t i = 0; i < kN; i++) EXPECT_EQ(value_text(str_map_get(&map.m, kKeys[i])), kVals[i]);
}

TEST(StrMap, TextValueReplacedInPlaceOrMoved)
{
  for (uint32_t own : {0u, (uint32_t)STR_VEC_F_OWN}) {
    Map map(own | STR_MAP_F_STR_VAL);
    ASSERT_EQ(str_map_set(&map.m, "k", "medium"), 0);
    // The addresses of the entry and of its value are kept to tell an overwrite from a new entry.
    // "small" (5 characters) fits where "medium" (6) was, so both must stay the same.
    char *entry = map.m.items[0];
    char *value = static_cast<char *>(str_map_get(&map.m, "k"));

    ASSERT_EQ(str_map_set(&map.m, "k", "small"), 0);
    EXPECT_EQ(map.m.items[0], entry);
    EXPECT_EQ(str_map_get(&map.m, "k"), value);
    EXPECT_STREQ(value, "small");
    ASSERT_EQ(str_map_set(&map.m, "k", "SMALL"), 0);  // as long as the current value: still fits
    EXPECT_EQ(map.m.items[0], entry);
    EXPECT_STREQ(value, "SMALL");

    // 19 characters do not fit in the old entry. The saved entry and value pointers may be stale
    // after this call, so the checks below ask the map again.
    ASSERT_EQ(str_map_set(&map.m, "k", "a much longer value"), 0);
    EXPECT_EQ(map.m.count, 1u);
    EXPECT_EQ(value_text(str_map_get(&map.m, "k")), "a much longer value");
    EXPECT_STREQ(str_map_get_key(&map.m, 0), "k");
  }
}

TEST(StrMap, OwnedValuesAreFreedOnReplaceClearAndDestroy)
{
  Map map(STR_VEC_F_OWN | STR_MAP_F_OWN_VAL);
  // The map frees its values, so each one has to come from the heap; a string literal could not be
  // handed over here.
  ASSERT_EQ(str_map_set(&map.m, "a", os_strdup("one")), 0);
  ASSERT_EQ(str_map_set(&map.m, "a", os_strdup("two")), 0);  // "one" is released
  void *same = str_map_get(&map.m, "a");
  // Releasing the old value without comparing pointers first would leave the map holding freed
  // memory, which the next line would read.
  ASSERT_EQ(str_map_set(&map.m, "a", same), 0);  // storing the same pointer keeps it alive
  EXPECT_EQ(value_text(str_map_get(&map.m, "a")), "two");
  ASSERT_EQ(str_map_set(&map.m, "b", os_strdup("three")), 0);
  str_map_clear(&map.m);
  EXPECT_EQ(map.m.count, 0u);
  // A cleared map can be filled again without another init.
  ASSERT_EQ(str_map_set(&map.m, "c", os_strdup("four")), 0);
  // The destructor frees "four"; the leak checker reports anything missed.
}

TEST(StrMap, PointerKeysAreNotCopied)
{
  Map map(0);
  // A local array has an address of its own, distinct from the literal "name" used below. The key
  // check compares addresses, while the lookups with the literal succeed by text.
  char key[] = "name";
  int value = 7;
  ASSERT_EQ(str_map_set(&map.m, key, &value), 0);
  EXPECT_EQ(str_map_get_key(&map.m, 0), key);
  EXPECT_EQ(str_map_get(&map.m, "name"), &value);
  // A null value is stored like any other. str_map_get then returns null just as for a missing
  // key, and only str_map_find tells the two apart: 0 here, not -1.
  ASSERT_EQ(str_map_set(&map.m, "name", nullptr), 0);
  EXPECT_EQ(map.m.count, 1u);
  EXPECT_EQ(str_map_get(&map.m, "name"), nullptr);
  EXPECT_EQ(str_map_find(&map.m, "name"), 0);
}

TEST(StrMap, ManyKeysSortedAndUnsorted)
{
  for (uint32_t order : {0u, (uint32_t)STR_VEC_F_SORTED}) {
    Map map(STR_VEC_F_OWN | order);
    std::vector<std::string> keys;
    // 7919 shares no factor with 1000, so the 300 remainders are distinct and arrive out of order:
    // 0, 919, 838, 757 and so on. The count check below depends on there being no duplicates.
    for (int i = 0; i < 300; i++) keys.push_back("k" + std::to_string((i * 7919) % 1000));
    for (size_t i = 0; i < keys.size(); i++)
      ASSERT_EQ(str_map_set(&map.m, keys[i].c_str(), reinterpret_cast<void *>(i + 1)), 0);
    // Values were stored as i + 1, so the first key does not hold null, which would look the same
    // as a missing key.
    ASSERT_EQ(map.m.count, 300u);
    for (size_t i = 0; i < keys.size(); i++)
      EXPECT_EQ(str_map_get(&map.m, keys[i].c_str()), reinterpret_cast<void *>(i + 1)) << keys[i];
    // Remainders stop at 999, so this key cannot have been added.
    EXPECT_EQ(str_map_find(&map.m, "k1000"), -1);
  }
}

}  // namespace
