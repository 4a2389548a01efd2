// MurmurHash2 with the dictionary's seed 0xbadcafe: every tail length and
// block count, and the empty input.
#include <gtest/gtest.h>

#include <string>

#include "libpal/hash/hash.h"

namespace {

TEST(Murmur2, KnownValues)
{
  // From an independent implementation that reproduces the published
  // MurmurHash2 vectors for another seed.
  std::string bytes37;
  for (int i = 0; i < 37; i++) bytes37 += static_cast<char>(i);
  struct Case {
    std::string in;
    uint32_t hash;
  } cases[] = {
      {"a", 0x489c9307},
      {"ab", 0x2ea23509},
      {"abc", 0xada9691c},
      {"abcd", 0xc40eadaf},
      {"abcde", 0xa38efab0},
      {"hello world", 0x6742d4b2},
      {"The quick brown fox jumps over the lazy dog", 0xa2147b8d},
      {bytes37, 0x51fa15a9},
  };
  for (const Case &c : cases) EXPECT_EQ(hash_murmur2(c.in.data(), c.in.size()), c.hash) << c.in;
}

TEST(Murmur2, EmptyOrNullIsZero)
{
  EXPECT_EQ(hash_murmur2("", 0), 0u);
  EXPECT_EQ(hash_murmur2(nullptr, 0), 0u);
  EXPECT_EQ(hash_murmur2(nullptr, 5), 0u);
}

}  // namespace
