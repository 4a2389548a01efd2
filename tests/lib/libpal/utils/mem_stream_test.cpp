// Memory streams (write into a buffer, move it into a read stream, read it
// in pieces) and the byte-pattern searches, checked against a plain scan.
#include "libpal/utils/mem_stream.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"

namespace {

// Memory streams are driven through their whole life and the byte searches are compared with known
// positions. Bytes written to a mem_buf leave it either by mem_stream_move into a read stream or
// by mem_stream_detach to the caller, and in both cases the buffer can be filled again. Ownership
// travels with the block, so whoever holds it last frees it with os_free. The searches return a
// pointer into the data or null, which the tests turn into an index or -1.
std::string read_all(mem_stream *s, uint64_t piece)
{
  std::string out;
  char buf[64];
  // Requests are capped at the size of buf, and a count of 0 marks the end of the stream.
  for (uint64_t n; (n = mem_stream_read(s, buf, std::min<uint64_t>(piece, sizeof buf))) != 0;) out.append(buf, n);
  return out;
}

TEST(MemStream, WriteMoveRead)
{
  mem_buf *w = mem_stream_new();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->capacity, 4096u);
  std::string big(10000, 'z');
  EXPECT_EQ(mem_stream_write(w, "hello ", 6), 6);
  // 10000 bytes exceed the initial capacity of 4096, so the buffer has to grow while keeping the 6
  // bytes already stored.
  EXPECT_EQ(mem_stream_write(w, big.data(), big.size()), int64_t(big.size()));
  EXPECT_EQ(mem_stream_write(w, "", 0), 0);

  mem_stream s{};
  // The block must come from os_malloc, because the move releases it.
  s.data = static_cast<uint8_t *>(os_malloc(5));  // an old block is dropped
  s.len = 5;
  mem_stream_move(&s, w);
  EXPECT_EQ(w->length, 0u);
  EXPECT_EQ(w->data, nullptr);
  EXPECT_EQ(s.pos, 0u);
  // 10006 bytes in pieces of 7 end with a short piece of 3, so the last partial read is covered
  // too.
  EXPECT_EQ(read_all(&s, 7), "hello " + big);
  // At the end of the stream no bytes are copied, so a null destination is accepted.
  EXPECT_EQ(mem_stream_read(&s, nullptr, 10), 0u);

  // The emptied buffer takes new bytes and moves again.
  EXPECT_EQ(mem_stream_write(w, "again", 5), 5);
  // This move releases the first block, now used up, which leaves a single block for os_free
  // below. The stream record itself is on the stack.
  mem_stream_move(&s, w);
  EXPECT_EQ(read_all(&s, 2), "again");
  os_free(s.data);
  mem_stream_free(w);
}

TEST(MemStream, DetachClearAndRefusedWrites)
{
  mem_buf *w = mem_stream_new();
  ASSERT_NE(w, nullptr);
  // Starts as a non-null marker, so the check shows that detach really stores null.
  uint8_t *data = reinterpret_cast<uint8_t *>(1);
  EXPECT_EQ(mem_stream_detach(w, &data), 0u);  // nothing written: NULL
  EXPECT_EQ(data, nullptr);

  EXPECT_EQ(mem_stream_write(w, "abc", 3), 3);
  // The block now belongs to the test and is freed here, while w stays usable.
  EXPECT_EQ(mem_stream_detach(w, &data), 3u);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(memcmp(data, "abc", 3), 0);
  os_free(data);
  EXPECT_EQ(w->length, 0u);

  EXPECT_EQ(mem_stream_write(w, "xyz", 3), 3);
  mem_stream_clear(w);
  EXPECT_EQ(w->length, 0u);
  EXPECT_EQ(mem_stream_detach(w, &data), 0u);
  EXPECT_EQ(data, nullptr);

  w->maximum = 8192;  // a capped buffer refuses what does not fit
  std::string big(9000, 'q');
  // 9000 bytes do not fit under 8192, and the result is -1 rather than a partial count.
  EXPECT_EQ(mem_stream_write(w, big.data(), big.size()), -1);
  mem_stream_free(w);
  mem_stream_free(nullptr);
}

TEST(MemStream, ReadStreamOverACopy)
{
  char src[] = "0123456789";
  mem_stream *s = mem_stream_new_copy(src, 10);
  ASSERT_NE(s, nullptr);
  src[0] = 'X';  // the stream holds its own copy
  char buf[4];
  EXPECT_EQ(mem_stream_read(s, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(read_all(s, 3), "456789");
  mem_stream_free_copy(s);

  // A null source is fine with length 0: the result is a real, empty stream that still has to be
  // freed.
  mem_stream *e = mem_stream_new_copy(nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(mem_stream_read(e, buf, 4), 0u);
  mem_stream_free_copy(e);
}

const uint8_t *plain_search(const std::vector<uint8_t> &d, const std::vector<uint8_t> &p)
{
  // std::search finds an empty pattern at the start, but mem_find_bytes is expected to return null
  // for it, so that case is settled first.
  if (p.empty() || p.size() > d.size()) return nullptr;
  auto it = std::search(d.begin(), d.end(), p.begin(), p.end());
  return it == d.end() ? nullptr : d.data() + (it - d.begin());
}

TEST(MemFind, BytesTable)
{
  // "aaab" with "aab" nearly matches at 0 and truly matches at 1, so a shift of more than one
  // would miss it. The last row gives explicit lengths because its strings contain a zero byte.
  struct Case {
    std::string data, pattern;
    long at;  // -1: not found
  } cases[] = {
      {"abcdef", "abc", 0},
      {"abcdef", "def", 3},
      {"abcdef", "f", 5},
      {"abcdef", "abcdef", 0},
      {"abcdef", "abcdefg", -1},
      {"abcdef", "", -1},
      {"abcdef", "xyz", -1},
      {"aaab", "aab", 1},
      {"abcabd", "abd", 3},
      {"xxxxxxxy", "xy", 6},
      {std::string("ab\0cd", 5), std::string("\0c", 2), 2},
  };
  for (const Case &c : cases) {
    const void *r = mem_find_bytes(c.data.data(), c.data.size(), c.pattern.data(), c.pattern.size());
    long at = r ? long(static_cast<const char *>(r) - c.data.data()) : -1;
    EXPECT_EQ(at, c.at) << c.data << " / " << c.pattern;
  }
}

// The shift table must never jump over a match, nor read past the data.
TEST(MemFind, BytesAgreeWithAPlainScan)
{
  // The fixed seed makes each run draw the same cases, so a reported round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; round++) {
    size_t len = rng() % 64, plen = 1 + rng() % 6;
    // Only 2 to 4 distinct letters, so partial and repeated matches are frequent.
    int alphabet = 2 + int(rng() % 3);
    std::vector<uint8_t> d(len), p(plen);
    for (auto &b : d) b = uint8_t('a' + rng() % unsigned(alphabet));
    for (auto &b : p) b = uint8_t('a' + rng() % unsigned(alphabet));
    if (len >= plen && rng() % 2) std::copy(p.begin(), p.end(), d.end() - long(plen));  // match at the very end
    // An exactly sized heap block, so any read past the end is caught.
    auto *block = static_cast<uint8_t *>(os_memdup(len ? d.data() : p.data(), len ? len : 1));
    // With len 0 the block still has one byte, but the length passed is 0, so nothing may be
    // found.
    const void *r = mem_find_bytes(block, len, p.data(), plen);
    const uint8_t *want = plain_search(d, p);
    long got_at = r ? long(static_cast<const uint8_t *>(r) - block) : -1;
    long want_at = want ? long(want - d.data()) : -1;
    // Freed before the assertion, which leaves the function on failure. Only indexes are used from
    // here on.
    os_free(block);
    ASSERT_EQ(got_at, want_at) << "round " << round;
  }
}

TEST(MemFind, MaskedAndHex)
{
  const uint8_t data[] = {0x00, 0xa1, 0x10, 0xa1, 0x20, 0x30, 0xff, 0xa1, 0xff};
  const uint8_t pat[] = {0xa1, 0x00, 0x00, 0xff};
  // '_' compares a byte and '?' skips it. The a1 at index 1 fails because index 4 holds 20; the
  // one at index 3 fits because index 6 holds ff.
  EXPECT_EQ(mem_find_masked(data, sizeof data, pat, 4, "_??_"), data + 3);
  EXPECT_EQ(mem_find_masked(data, sizeof data, pat, 4, "_?"), nullptr);  // mask too short
  EXPECT_EQ(mem_find_masked(data, sizeof data, pat, 1, nullptr), data + 1);
  EXPECT_EQ(mem_find_masked(data, sizeof data, pat, 0, nullptr), nullptr);

  struct Case {
    const char *hex;
    long at;
  } cases[] = {
      {"A1??FF", 3}, {"a1??ff", 3}, {"A1?F", -1}, {"A1FF", 7},     {"A1F", -1},     {"zz", -1},
      {"", -1},      {"??", 0},     {"FF", 6},    {"A1????FF", 1}, {"30FFA1FF", 5}, {"A1FF00", -1},
  };
  for (const Case &c : cases) {
    const void *r = mem_find_hex_pattern(data, sizeof data, c.hex);
    long at = r ? long(static_cast<const uint8_t *>(r) - data) : -1;
    EXPECT_EQ(at, c.at) << c.hex;
  }
  EXPECT_EQ(mem_find_hex_pattern(data, sizeof data, nullptr), nullptr);
}

}  // namespace
