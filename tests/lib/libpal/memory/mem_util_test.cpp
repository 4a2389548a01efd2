// Slot table, byte-run test, endian-aware loads and stores, the random fill,
// string packing and the page size.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/hash/hash.h"
#include "libpal/memory/mem_util.h"
#include "libpal/memory/slot_table.h"

namespace {

// Makes a recognisable fake pointer from a small number. The tests only store and compare these;
// they are never dereferenced.
void *ptr(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(SlotTable, FirstFitAndDoubling)
{
  slot_table_t t{};
  // Set before init, which reads the flag and creates the lock checked below.
  t.locked = 1;
  ASSERT_EQ(slot_table_init(&t), 0);
  EXPECT_EQ(t.capacity, 16u);
  ASSERT_NE(t.lock, nullptr);
  uint64_t index = 0;
  // Starts at 1 because a null entry means a free slot. Sixteen entries fill the first table
  // exactly, so the next add has to grow it.
  for (uintptr_t i = 1; i <= 16; i++) ASSERT_EQ(slot_table_add(&t, ptr(i), nullptr), 0);
  ASSERT_EQ(slot_table_add(&t, ptr(17), &index), 0);
  // The doubled table keeps the old entries in place, so the 17th lands at index 16, the first new
  // slot.
  EXPECT_EQ(index, 16u);
  EXPECT_EQ(t.capacity, 32u);
  EXPECT_EQ(t.count, 17u);
  EXPECT_EQ(t.slots[31], nullptr);
  t.slots[3] = nullptr;  // an emptied slot is taken first
  ASSERT_EQ(slot_table_add(&t, ptr(99), &index), 0);
  EXPECT_EQ(index, 3u);
  // The slot was emptied by hand without lowering count, and filling it does not raise count
  // either. Only adds past the used range do, as the next two show.
  EXPECT_EQ(t.count, 17u);
  // The list of pointers ends at the null argument, so a null cannot itself be added this way.
  EXPECT_EQ(slot_table_add_list(&t, ptr(100), ptr(101), nullptr), 0);
  EXPECT_EQ(t.slots[17], ptr(100));
  EXPECT_EQ(t.slots[18], ptr(101));
  EXPECT_EQ(t.count, 19u);
  slot_table_exit(&t);
}

TEST(MemIsAllByte, Table)
{
  // The last byte of mixed differs, so the result depends on the length: four bytes are all 7,
  // five are not.
  const uint8_t zeros[5] = {0, 0, 0, 0, 0}, mixed[5] = {7, 7, 7, 7, 8};
  EXPECT_EQ(mem_is_all_byte(zeros, 0, 5), 1);
  EXPECT_EQ(mem_is_all_byte(zeros, 1, 5), 0);
  EXPECT_EQ(mem_is_all_byte(mixed, 7, 4), 1);
  EXPECT_EQ(mem_is_all_byte(mixed, 7, 5), 0);
  EXPECT_EQ(mem_is_all_byte(mixed, 7, 1), 1);
}

TEST(MemLoadStore, UnalignedAndSwapped)
{
  // The leading 0xff puts the values at offset 1, which makes the loads unaligned and exposes a
  // load that starts one byte early.
  const uint8_t bytes[] = {0xff, 1, 2, 3, 4, 5, 6, 7, 8};
  // A first argument of 1 reads the bytes as big-endian, 0 as little-endian: 1, 2, 3, 4 gives
  // 0x01020304 or 0x04030201.
  EXPECT_EQ(mem_get_u32(1, bytes, 1), 0x01020304u);
  EXPECT_EQ(mem_get_u32(0, bytes, 1), 0x04030201u);
  EXPECT_EQ(mem_get_u16(1, bytes, 1), 0x0102u);
  EXPECT_EQ(mem_get_u16(0, bytes, 1), 0x0201u);
  EXPECT_EQ(mem_get_u64(1, bytes, 1), 0x0102030405060708ull);
  EXPECT_EQ(mem_get_u64(0, bytes, 1), 0x0807060504030201ull);
  uint8_t out[9] = {};
  mem_set_u32(1, out, 1, 0x01020304u);
  EXPECT_EQ(memcmp(out + 1, bytes + 1, 4), 0);
  mem_set_u64(1, out, 1, 0x0102030405060708ull);
  EXPECT_EQ(memcmp(out + 1, bytes + 1, 8), 0);
  mem_set_u64(0, out, 1, 0x0102030405060708ull);
  EXPECT_EQ(mem_get_u64(0, out, 1), 0x0102030405060708ull);
  // The little-endian store puts the low byte, 8, first. A load and store that were both wrong in
  // the same way would pass the round trip but not this.
  EXPECT_EQ(out[1], 8);
}

TEST(MemoryRandom, WholeWordsThenTheLowBytesOfOneMore)
{
  memory_random_seed(1234);
  uint8_t buf[13];
  EXPECT_EQ(memory_random(buf, sizeof buf), 13);
  // The same seed replays the same sequence, so the words behind the filled buffer can be drawn
  // again one by one.
  memory_random_seed(1234);
  const uint64_t w0 = memory_random_next(), w1 = memory_random_next();
  EXPECT_EQ(memcmp(buf, &w0, 8), 0);
  // 13 bytes are one whole word and five more. Those five come from the second word, lowest byte
  // first, and its upper three bytes are dropped.
  for (int i = 0; i < 5; i++) EXPECT_EQ(buf[8 + i], uint8_t(w1 >> (8 * i))) << i;
  EXPECT_EQ(memory_random(nullptr, 4), -1);
  uint8_t other[16] = {};
  EXPECT_EQ(memory_random_imp(other, sizeof other, 1), 16);
}

TEST(MemAddStr, FitsOrRefuses)
{
  char buf[8];
  EXPECT_EQ(mem_add_str(buf, sizeof buf, "abc", 3), 3);
  EXPECT_EQ(mem_add_str(buf, 2, "abc", 3), -1);
  char packed[16];
  // Each text is stored with its zero: 3 bytes for "ab" and 4 for "cde" make 7.
  EXPECT_EQ(mem_add_strs(packed, sizeof packed, "ab", "cde", nullptr), 7);
  EXPECT_EQ(memcmp(packed, "ab\0cde", 7), 0);
  // After "ab" and its zero, 2 of the 5 bytes are left, too few for the 4 that "cde" needs.
  EXPECT_EQ(mem_add_strs(packed, 5, "ab", "cde", nullptr), -1);
  EXPECT_EQ(memcmp(packed, "ab\0", 3), 0);  // the first text stays written
}

TEST(StrJoin, CutsTheTextThatReachesTheEnd)
{
  struct Row {
    size_t room;
    size_t written;
    std::string bytes;
  };
  // In a room of 6, "abc" and its zero take 4 bytes and the last 2 hold "d" and a zero. A room of
  // 4 is full after the first text. The explicit lengths keep the embedded zeros in the expected
  // strings.
  const Row rows[] = {
      {10, 8, std::string("abc\0def\0", 8)}, {6, 6, std::string("abc\0d\0", 6)}, {4, 4, std::string("abc\0", 4)},
      {3, 3, std::string("ab\0", 3)},        {1, 1, std::string("\0", 1)},       {0, 0, std::string()},
  };
  for (const Row &r : rows) {
    char buf[16];
    // The filler makes a stray write visible: buf[r.room] must still be 'x' afterwards. The
    // largest room is 10, so that index stays inside the buffer.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(str_join_s(buf, r.room, "abc", "def", nullptr), r.written) << r.room;
    EXPECT_EQ(std::string(buf, r.written), r.bytes) << r.room;
    EXPECT_EQ(buf[r.room], 'x') << "wrote past the room " << r.room;
  }
}

TEST(StrJoin, IovPiecesWithoutSeparators)
{
  char a[] = "head", b[] = "tail";
  const struct iovec pieces[] = {{a, 4}, {b, 4}};
  char buf[16];
  memset(buf, 'x', sizeof buf);
  // The count is just the 8 bytes of text; no zero is counted when the pieces fit.
  EXPECT_EQ(str_join_iov_s(buf, sizeof buf, pieces, 2), 8u);
  EXPECT_EQ(std::string(buf, 8), "headtail");
  memset(buf, 'x', sizeof buf);
  // When the text is cut, the last byte of the room goes to a zero, so 6 bytes hold "headt" and
  // its terminator.
  EXPECT_EQ(str_join_iov_s(buf, 6, pieces, 2), 6u);
  EXPECT_EQ(std::string(buf, 6), std::string("headt\0", 6));
  EXPECT_EQ(buf[6], 'x');
}

TEST(MemInit, ReadsThePageSize)
{
  EXPECT_EQ(mem_init(), 0);
  EXPECT_EQ(long(mem_page_size()), sysconf(_SC_PAGESIZE));
  // The shift is the base-2 logarithm of the page size: 12 for pages of 4096 bytes.
  EXPECT_EQ(1u << mem_page_shift(), mem_page_size());
  EXPECT_GT(mem_phys_size(), 0u);
}

}  // namespace
