// Random sources: the xorshift generator and its seed, rand()-built values,
// random texts, and GUIDs that never repeat.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/hash/hash.h"

namespace {

// Checks the generators by replaying them: seeding again with the same number repeats the
// sequence, so expected values can be recomputed beside the call. The xorshift state is shared by
// the whole process, and the tests that need known draws seed it first. Uniqueness is tested by
// collecting the draws of several threads in a set and counting.
const std::string kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(Random, XorshiftStepsFromTheSeed)
{
  memory_random_seed(2);  // state 1
  // From state 1: the shift by 13 gives 0x2001, the shift right by 7 gives 0x2041, and the shift
  // left by 17 gives 0x40822041.
  EXPECT_EQ(memory_random_next(), 0x40822041u);
  uint64_t x = 0x40822041u;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  EXPECT_EQ(memory_random_next(), x);
}

TEST(Random, SeedThatWouldZeroTheStateStillGenerates)
{
  // now - 1 == 0 would stick the generator at 0 forever.
  memory_random_seed(1);
  uint64_t a = memory_random_next(), b = memory_random_next();
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
}

TEST(Random, ConcurrentDrawsAreAllDistinct)
{
  memory_random_seed(12345);
  constexpr int kThreads = 4, kDraws = 20000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&got, t] {
      // Each thread appends to its own vector, so the generator is the one thing they contend for.
      for (int i = 0; i < kDraws; i++) got[t].push_back(memory_random_next());
    });
  for (auto &th : threads) th.join();
  std::set<uint64_t> all;
  for (auto &v : got) all.insert(v.begin(), v.end());
  // Two threads advancing from the same state would draw the same value, and the set would hold
  // fewer than 80000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
}

TEST(Random, Rand32And64AreBuiltFromRandHalves)
{
  srand(77);
  uint32_t r[6];
  // Records six draws; the second srand rewinds rand() so the library consumes the same six, two
  // for the 32-bit value and four for the 64-bit one.
  for (uint32_t &v : r) v = static_cast<uint32_t>(rand());
  srand(77);
  EXPECT_EQ(memory_random_rand32(), (r[0] << 16) | (r[1] & 0xFFFF));
  EXPECT_EQ(memory_random_rand64(),
            (static_cast<uint64_t>((r[2] << 16) | (r[3] & 0xFFFF)) << 32) | ((r[4] << 16) | (r[5] & 0xFFFF)));
  // rand() reaches 2^31 - 1, so the top bit of a 32-bit value must come up.
  bool top = false;
  for (int i = 0; i < 200 && !top; i++) top = memory_random_rand32() & 0x80000000u;
  EXPECT_TRUE(top);
}

TEST(Random, StrFillsSizeMinusOneFromTheAlphabet)
{
  char buf[9];
  memset(buf, '#', sizeof buf);
  memory_random_str(buf, sizeof buf);
  EXPECT_EQ(strlen(buf), 8u);
  for (int i = 0; i < 8; i++) EXPECT_NE(kAlnum.find(buf[i]), std::string::npos) << buf[i];

  // One xorshift draw per character, reduced modulo the alphabet length.
  memory_random_seed(99);
  char got[6];
  memory_random_str_from("xyz", got, sizeof got);
  memory_random_seed(99);
  // The draw is narrowed to 32 bits before the modulo. Since 2^32 leaves 1 when divided by 3,
  // reducing the full 64 bits could pick another letter.
  for (int i = 0; i < 5; i++) EXPECT_EQ(got[i], "xyz"[static_cast<uint32_t>(memory_random_next()) % 3]);
  EXPECT_EQ(got[5], '\0');
}

TEST(Random, StrEdgeSizesAndAlphabets)
{
  char buf[4] = {'#', '#', '#', '#'};
  // Size 0 leaves no room even for a terminator, so nothing may be written.
  memory_random_str(buf, 0);
  EXPECT_EQ(buf[0], '#');
  memory_random_str(buf, 1);
  EXPECT_EQ(buf[0], '\0');
  // An empty alphabet would divide by zero.
  memset(buf, '#', sizeof buf);
  memory_random_str_from("", buf, sizeof buf);
  EXPECT_EQ(buf[0], '\0');
  memory_random_str_from(nullptr, buf, sizeof buf);
  EXPECT_EQ(buf[0], '\0');
}

TEST(Random, GuidsNeverRepeat)
{
  // Many draws within the same second, and from several threads at once.
  constexpr int kThreads = 4, kDraws = 5000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&got, t] {
      uint8_t g[16];
      for (int i = 0; i < kDraws; i++) {
        ASSERT_EQ(guid_get_buf(g, 16), 0);
        // The length is passed explicitly because a GUID may contain zero bytes.
        got[t].emplace_back(reinterpret_cast<char *>(g), 16);
      }
    });
  for (auto &th : threads) th.join();
  std::set<std::string> all;
  for (auto &v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
  EXPECT_EQ(all.count(std::string(16, '\0')), 0u);
}

// gtest runs suites whose names end in DeathTest first, ahead of the tests that start threads.
TEST(RandomDeathTest, GuidLengthMustBe16)
{
  // The buffer is larger than needed, so the length argument alone triggers the abort.
  uint8_t g[32];
  EXPECT_DEATH(guid_get_buf(g, 15), "len==16");
}

}  // namespace
