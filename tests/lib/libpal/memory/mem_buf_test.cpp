// mem_buf: capacity rounding, the size cap, append growth against a model,
// and the reset calls.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libpal/memory/mem_buf.h"

namespace {

TEST(MemBuf, ReallocRoundsToWholePagesAndHonoursTheCap)
{
  mem_buf b;
  // The struct starts as raw stack memory, so its fields must be zeroed before realloc reads them.
  mem_buf_zero(&b);
  struct Row {
    uint64_t request, capacity;
  };
  // One buffer goes through all rows, so each capacity builds on the last: 5000 needs two pages
  // (8192), 100 does not shrink them, and 8193 needs a third (12288).
  for (const Row r : {Row{1, 4096}, Row{4096, 4096}, Row{5000, 8192}, Row{100, 8192}, Row{8193, 12288}}) {
    ASSERT_EQ(mem_buf_realloc(&b, r.request), 0);
    EXPECT_EQ(b.capacity, r.capacity) << r.request;
  }
  mem_buf_release(&b);

  mem_buf capped;
  mem_buf_zero(&capped);
  // The cap is exclusive and is compared with the request, not the rounded size: 8192 is refused,
  // yet 8191 passes and still gets 8192 bytes of capacity.
  capped.maximum = 8192;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mem_buf_realloc(&capped, 8192), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("size=8192 max=8192 error: alloc too big"), std::string::npos);
  EXPECT_EQ(mem_buf_realloc(&capped, 8191), 0);
  EXPECT_EQ(capped.capacity, 8192u);
  mem_buf_release(&capped);
  // Release gives up the memory but keeps the cap.
  EXPECT_EQ(capped.maximum, 8192u);
  EXPECT_EQ(capped.capacity, 0u);
}

TEST(MemBuf, FirstAppendReservesAPageAndTerminates)
{
  mem_buf b;
  mem_buf_zero(&b);
  ASSERT_EQ(mem_buf_append(&b, "0123456789", 10), 0);
  EXPECT_EQ(b.capacity, 4096u);
  EXPECT_EQ(b.length, 10u);
  // The terminator sits behind the data and is not counted in length.
  EXPECT_EQ(b.data[10], 0);
  mem_buf_release(&b);
}

TEST(MemBuf, ManyAppendsMatchAStringAndGrowGeometrically)
{
  mem_buf *b = mem_buf_new(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 4096u);
  std::string model;
  std::mt19937 rng(11);
  int growths = 0;
  for (int i = 0; i < 3000; i++) {
    // A piece can be empty, so appends of zero bytes are covered too. The fixed seed repeats the
    // same sizes on each run.
    const std::string piece(rng() % 300, char('a' + i % 26));
    const uint64_t before = b->capacity;
    ASSERT_EQ(mem_buf_append(b, piece.data(), piece.size()), 0);
    if (b->capacity != before) {
      growths++;
      EXPECT_GE(b->capacity, 2 * b->length) << "grows to twice what is needed";
    }
    model += piece;
    ASSERT_EQ(b->data[b->length], 0);
  }
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data), b->length), model);
  // About 450000 bytes are appended. Doubling from 4096 takes some seven growths, while adding one
  // page at a time would take over a hundred.
  EXPECT_LT(growths, 12);
  mem_buf_free(b);
  mem_buf_free(nullptr);
}

TEST(MemBuf, SetLenClearAndInit)
{
  mem_buf b;
  ASSERT_EQ(mem_buf_init(&b, 100), 0);
  EXPECT_EQ(b.capacity, 4096u);
  ASSERT_EQ(mem_buf_set_len(&b, 10000), 0);
  EXPECT_EQ(b.length, 10000u);
  // 10000 bytes round up to three pages; unlike an append, setting the length does not double the
  // request.
  EXPECT_EQ(b.capacity, 12288u);
  mem_buf_clear(&b);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.data[0], 0);
  ASSERT_EQ(mem_buf_append(&b, "xy", 2), 0);
  // Works only because clear put the write position back to 0 and the append wrote a new
  // terminator.
  EXPECT_STREQ(reinterpret_cast<char *>(b.data), "xy");
  mem_buf_release(&b);
}

TEST(MemBuf, CapRefusesAnAppendThatWouldGrowPastIt)
{
  mem_buf b;
  mem_buf_zero(&b);
  b.maximum = 12000;
  std::string piece(3000, 'z');
  ASSERT_EQ(mem_buf_append(&b, piece.data(), piece.size()), 0);
  testing::internal::CaptureStderr();
  // The 6001 bytes would fit under the cap by themselves. The doubled request of 12002 is what
  // exceeds 12000.
  EXPECT_EQ(mem_buf_append(&b, piece.data(), piece.size()), -1);  // needs 2 x 6001
  EXPECT_EQ(mem_buf_append(&b, piece.data(), piece.size()), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(b.length, 3000u);  // unchanged by the refused appends
  mem_buf_release(&b);
}

}  // namespace
