// rbuf: geometry, overwrite-oldest, the four read modes, argument checks and
// a reader woken by a writer.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/rbuf.h"

namespace {

// Lets a unique_ptr end the ring through rbuf_exit, also when an assertion leaves the test early.
// A null pointer is never passed to it.
struct RbufCloser {
  void operator()(rbuf *r) const { rbuf_exit(r); }
};
using RbufPtr = std::unique_ptr<rbuf, RbufCloser>;

std::string block(int i) { return "block-" + std::to_string(i); }

// Writes the blocks first to last, both included. A failed ASSERT returns from this helper only,
// and the calling test goes on.
void write_blocks(rbuf *r, int first, int last)
{
  for (int i = first; i <= last; i++) {
    const std::string b = block(i);
    ASSERT_EQ(rbuf_write(r, b.data(), b.size()), 0);
  }
}

// Splits a mode-0 read into its blocks: 16-bit length, then the bytes.
std::vector<std::string> split_slots(const uint8_t *p, int64_t n)
{
  std::vector<std::string> out;
  for (int64_t off = 0; off < n;) {
    uint16_t len;
    // Copied rather than read through a cast, because the blocks are packed and a length can start
    // at an odd offset. This fits rings with 2-byte lengths only.
    memcpy(&len, p + off, 2);
    out.emplace_back(reinterpret_cast<const char *>(p) + off + 2, len);
    off += 2 + len;
  }
  return out;
}

TEST(Rbuf, Geometry)
{
  RbufPtr r(rbuf_init(1024, 100));
  ASSERT_NE(r, nullptr);
  // A slot is the block size plus its length prefix, 100 + 2. The ring then holds 1024 / 102 = 10
  // whole slots.
  EXPECT_EQ(r->BlockSize, 102u);
  EXPECT_EQ(r->slot_count, 10u);
  EXPECT_EQ(r->bs_byte, 2);

  RbufPtr wide(rbuf_init(300000, 70000));
  ASSERT_NE(wide, nullptr);
  // A 70000-byte block does not fit a 16-bit length, so the prefix grows to 4 bytes and 300000 /
  // 70004 gives 4 slots.
  EXPECT_EQ(wide->bs_byte, 4);
  EXPECT_EQ(wide->slot_count, 4u);

  testing::internal::CaptureStderr();
  // 100000 / 70004 leaves one slot, and a ring needs at least two.
  EXPECT_EQ(rbuf_init(100000, 70000), nullptr);  // one slot only
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MaxQueueSize=1 <2 error"), std::string::npos);
  EXPECT_EQ(rbuf_init(2, 100), nullptr);
  EXPECT_EQ(rbuf_init(1024, 2), nullptr);
  EXPECT_EQ(rbuf_exit(nullptr), -1);
}

TEST(Rbuf, FullRingDropsTheOldestBlock)
{
  RbufPtr r(rbuf_init(1024, 100));
  write_blocks(r.get(), 1, 11);
  EXPECT_EQ(r->drop_blocks, 1u);
  // Dropped bytes count the block's own 7 bytes, not its 102-byte slot or the prefix.
  EXPECT_EQ(r->drop_bytes, block(1).size());
  std::vector<uint8_t> out(2048);
  const int64_t n = rbuf_read(r.get(), out.data(), out.size());
  std::vector<std::string> expected;
  // Ten slots took eleven writes, so block 1 is gone and the rest come out oldest first.
  for (int i = 2; i <= 11; i++) expected.push_back(block(i));
  EXPECT_EQ(split_slots(out.data(), n), expected);
  EXPECT_EQ(r->bytes_held, 0);
  EXPECT_EQ(r->blocks, 0u);
}

TEST(Rbuf, SlotReadsStopWhenTheRoomIsSmallerThanASlot)
{
  RbufPtr r(rbuf_init(1024, 100));
  write_blocks(r.get(), 1, 5);
  // Each block takes its prefix and length (9 bytes) from the room, and a
  // further block is only taken while a whole slot (102 bytes) would fit.
  std::vector<uint8_t> out(110);
  // Block 1 takes 9 of the 110 bytes. The 101 left are one short of a slot, so the read stops
  // although block 2 itself would fit.
  int64_t n = rbuf_read(r.get(), out.data(), out.size());
  EXPECT_EQ(split_slots(out.data(), n), (std::vector<std::string>{block(1)}));
  EXPECT_EQ(r->blocks, 4u);
  // One byte more changes the result: 111 - 9 = 102 still fits a slot, so a second block is taken.
  // The 93 bytes then left end the read.
  out.resize(111);
  n = rbuf_read(r.get(), out.data(), out.size());
  EXPECT_EQ(split_slots(out.data(), n), (std::vector<std::string>{block(2), block(3)}));
  EXPECT_EQ(r->blocks, 2u);
}

TEST(Rbuf, OneBlockAndDataModes)
{
  RbufPtr r(rbuf_init(1024, 100));
  write_blocks(r.get(), 1, 3);
  char buf[300];
  // This mode returns the block without its length prefix, so a room of 100, the largest block, is
  // enough.
  int64_t n = rbuf_read_imp(r.get(), buf, 100, RBUF_READ_ONE, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), block(1));
  // The blocks are joined without lengths, so the reader cannot tell where one ends and the next
  // begins.
  n = rbuf_read_imp(r.get(), buf, sizeof buf, RBUF_READ_DATA, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), block(2) + block(3));       // 200 bytes of room hold both
  EXPECT_EQ(rbuf_read_imp(r.get(), buf, 100, RBUF_READ_ONE, 0), 0);  // empty, no wait
}

TEST(Rbuf, CallbackModeTakesEveryBlock)
{
  RbufPtr r(rbuf_init(1024, 100));
  write_blocks(r.get(), 1, 12);
  // Static because the callback is a plain function pointer, and a lambda that captures cannot
  // become one. It is cleared below in case the test runs again in the same process.
  static std::vector<std::pair<std::string, uint64_t>> seen;
  seen.clear();
  rbuf_read_cb cb = [](const void *data, uint64_t len, uint64_t slot, uint64_t read_index) {
    seen.emplace_back(std::string(static_cast<const char *>(data), len), slot);
    // The index passed along has already moved to the slot after this one, wrapping at 10.
    EXPECT_EQ(read_index % 10, (slot + 1) % 10);
  };
  // The callback travels in the buffer argument with a length of 0. The result is 0 on success,
  // not a number of blocks.
  EXPECT_EQ(rbuf_read_imp(r.get(), reinterpret_cast<void *>(cb), 0, RBUF_READ_CALLBACK, 0), 0);
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen.front().first, block(3));
  EXPECT_EQ(seen.front().second, 2u);  // blocks 1 and 2 were overwritten
  EXPECT_EQ(seen.back().first, block(12));
  EXPECT_EQ(r->blocks, 0u);
}

TEST(Rbuf, ArgumentChecks)
{
  RbufPtr r(rbuf_init(1024, 100));
  char buf[200] = {};
  EXPECT_EQ(rbuf_write(r.get(), nullptr, 5), -1);
  EXPECT_EQ(rbuf_write(r.get(), buf, 0), -1);
  EXPECT_EQ(rbuf_write(r.get(), buf, 101), -1);
  EXPECT_EQ(rbuf_write(r.get(), buf, 100), 0);  // the largest block fits
  EXPECT_EQ(rbuf_alloc_lock(r.get(), 101), nullptr);
  // Slot reads need room for a whole slot, prefix included, so 101 is refused where 102 is the
  // least. The two modes below need just the 100 bytes of a block.
  EXPECT_EQ(rbuf_read_imp(r.get(), buf, 101, RBUF_READ_SLOTS, 0), -1);
  EXPECT_EQ(rbuf_read_imp(r.get(), buf, 99, RBUF_READ_ONE, 0), -1);
  EXPECT_EQ(rbuf_read_imp(r.get(), buf, 99, RBUF_READ_DATA, 0), -1);
  EXPECT_EQ(rbuf_read_imp(r.get(), nullptr, 200, RBUF_READ_ONE, 0), -1);
  EXPECT_EQ(rbuf_read_imp(nullptr, buf, 200, RBUF_READ_ONE, 0), -1);
  // The one accepted block is still there, so none of the refused reads took it out.
  EXPECT_EQ(rbuf_read_imp(r.get(), buf, 100, RBUF_READ_ONE, 0), 100);
}

TEST(Rbuf, WideRingCarriesLargeBlocks)
{
  RbufPtr r(rbuf_init(300000, 70000));
  std::string big(69000, 'x');
  // A different last byte shows a block that was cut or filled wrongly. At 69000 bytes the length
  // would not fit in 16 bits.
  big[68999] = 'y';
  ASSERT_EQ(rbuf_write(r.get(), big.data(), big.size()), 0);
  std::string out(70000, '\0');
  const int64_t n = rbuf_read_imp(r.get(), out.data(), out.size(), RBUF_READ_ONE, 0);
  ASSERT_EQ(n, int64_t(big.size()));
  out.resize(size_t(n));
  EXPECT_EQ(out, big);
}

TEST(Rbuf, ReaderWaitsForAWriter)
{
  RbufPtr r(rbuf_init(1024, 100));
  char buf[100];
  int64_t n = 0;
  // A wait of -1 has no time limit. The test passes whether the reader or the writer comes first,
  // and n needs no lock because it is read after the join.
  std::thread reader([&] { n = rbuf_read_imp(r.get(), buf, sizeof buf, RBUF_READ_ONE, -1); });
  const std::string b = block(42);
  ASSERT_EQ(rbuf_write(r.get(), b.data(), b.size()), 0);
  reader.join();
  EXPECT_EQ(std::string(buf, size_t(n)), b);
}

}  // namespace
