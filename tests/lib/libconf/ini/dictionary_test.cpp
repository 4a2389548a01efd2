/* The ini dictionary: the key hash, slot order (which is the order entries
 * are written back), replacing values without touching comments, deletion
 * and growth past the first 128 slots. */
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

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

}  // namespace
