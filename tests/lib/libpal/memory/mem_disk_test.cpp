// Sparse memory disk: page size by disk size, sparse reads and writes against
// a flat model, page allocation only on write, and range checks.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "lib/libpal/memory/rss_test_util.h"
#include "libpal/memory/mem_disk.h"

namespace {

using rsstest::rss_kib;

constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;

const uint8_t *page_of(const mem_disk *d, uint64_t index)
{
  const uint8_t *const *piece = d->pieces[index / MEM_DISK_PIECE_PAGES];
  return piece != nullptr ? piece[index % MEM_DISK_PIECE_PAGES] : nullptr;
}

uint64_t pages_written(const mem_disk *d)
{
  uint64_t n = 0;
  for (uint64_t i = 0; i < d->page_count; i++) n += page_of(d, i) != nullptr;
  return n;
}

TEST(MemDisk, PageSizeFollowsTheDiskSize)
{
  struct Row {
    uint64_t size;
    uint32_t page_size;
    uint64_t pages;
  };
  const Row rows[] = {
      {1, 64 * KiB, 1},       {64 * KiB + 1, 64 * KiB, 2},   {GiB - 1, 64 * KiB, 16384},
      {GiB, 256 * KiB, 4096}, {TiB - 1, 256 * KiB, 4 * MiB}, {TiB, MiB, MiB},
  };
  for (const Row &r : rows) {
    mem_disk *d = mem_disk_alloc(r.size);
    ASSERT_NE(d, nullptr) << r.size;
    EXPECT_EQ(d->page_size, r.page_size) << r.size;
    EXPECT_EQ(d->page_count, r.pages) << r.size;
    EXPECT_EQ(d->size, r.size);
    EXPECT_EQ(pages_written(d), 0u);
    mem_disk_free(d);
  }
  /* More than 2^30 pages even at 2 GiB per page. */
  EXPECT_EQ(mem_disk_alloc((1ull << 61) + 1), nullptr);
  EXPECT_EQ(mem_disk_alloc(UINT64_MAX), nullptr);
}

uint64_t pieces_made(const mem_disk *d)
{
  uint64_t n = 0;
  for (uint64_t i = 0; i < d->piece_count; i++) n += d->pieces[i] != nullptr;
  return n;
}

/* The bookkeeping is sparse too: the largest disks cost a few MiB to make,
 * written or not, a write makes only the piece of the table it lands in, and
 * pages far apart work. What is counted is memory, which load cannot change. */
TEST(MemDisk, HugeDisksOpenAndCloseWithFlatMemory)
{
  for (const uint64_t size : {1023 * TiB, 64 * 1024 * TiB}) {
    const long before = rss_kib();
    mem_disk *d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr) << size;
    const long grown = rss_kib() - before;
    EXPECT_LE(d->piece_count * sizeof *d->pieces, 2 * MiB) << size << ": the table of pieces";
    const uint8_t bytes[3] = {1, 2, 3};
    ASSERT_EQ(mem_disk_write(d, bytes, 3, static_cast<int64_t>(size - 3)), 3);
    ASSERT_EQ(mem_disk_write(d, bytes, 1, 0), 1);
    EXPECT_EQ(pieces_made(d), 2u) << size;
    uint8_t back[3] = {};
    ASSERT_EQ(mem_disk_read(d, back, 3, static_cast<int64_t>(size - 3)), 3);
    EXPECT_EQ(memcmp(back, bytes, 3), 0);
    mem_disk_free(d);
    EXPECT_LT(grown, 16 * 1024) << size << ": KiB resident after the open";
  }
  /* The largest table of all (2^30 pages of 2 GiB): its pieces are made on
   * write only, so the open makes one table of pointers and nothing else. */
  const long before = rss_kib();
  mem_disk *d = mem_disk_alloc(uint64_t{1} << 61);
  ASSERT_NE(d, nullptr);
  EXPECT_LT(rss_kib() - before, 16 * 1024) << "KiB resident after the open";
  EXPECT_EQ(d->page_count, uint64_t{1} << 30);
  EXPECT_EQ(pieces_made(d), 0u);
  mem_disk_free(d);
}

TEST(MemDisk, UnwrittenSpaceReadsAsZerosAndAllocatesNothing)
{
  mem_disk *d = mem_disk_alloc(1 * MiB);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> buf(200 * KiB, 0xEE);
  EXPECT_EQ(mem_disk_read(d, buf.data(), buf.size(), 10), static_cast<int64_t>(buf.size()));
  EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
  EXPECT_EQ(pages_written(d), 0u);

  const uint8_t one = 0x7F;
  EXPECT_EQ(mem_disk_write(d, &one, 1, 65535), 1);
  EXPECT_EQ(pages_written(d), 1u);
  EXPECT_NE(page_of(d, 0), nullptr);
  uint8_t two[2] = {0xEE, 0xEE};
  EXPECT_EQ(mem_disk_read(d, two, 2, 65535), 2);
  EXPECT_EQ(two[0], 0x7F);
  EXPECT_EQ(two[1], 0);
  EXPECT_EQ(pages_written(d), 1u);
  mem_disk_free(d);
}

TEST(MemDisk, RandomAccessMatchesAFlatModel)
{
  const uint64_t size = 5 * 64 * KiB + 1234; /* a partial last page */
  mem_disk *d = mem_disk_alloc(size);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> model(size, 0);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; i++) {
    const uint64_t off = rng() % size;
    const uint64_t len = rng() % (2 * 64 * KiB);
    const uint64_t n = std::min(len, size - off);
    std::vector<uint8_t> buf(len + 16, 0xEE);
    if (i % 2 == 0) {
      for (auto &b : buf) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(mem_disk_write(d, buf.data(), len, static_cast<int64_t>(off)), static_cast<int64_t>(n));
      std::copy(buf.begin(), buf.begin() + static_cast<long>(n), model.begin() + static_cast<long>(off));
    } else {
      ASSERT_EQ(mem_disk_read(d, buf.data(), len, static_cast<int64_t>(off)), static_cast<int64_t>(n));
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(n), model.begin() + static_cast<long>(off)));
      ASSERT_EQ(buf[n], 0xEE) << "nothing stored past the bytes read";
    }
  }
  std::vector<uint8_t> all(size);
  ASSERT_EQ(mem_disk_read(d, all.data(), size, 0), static_cast<int64_t>(size));
  EXPECT_EQ(all, model);
  mem_disk_free(d);
}

TEST(MemDisk, RangesOutsideTheDiskAreRefusedAndEndsAreCounted)
{
  mem_disk *d = mem_disk_alloc(1000);
  ASSERT_NE(d, nullptr);
  uint8_t buf[64] = {};
  struct Row {
    int64_t offset;
    uint64_t len;
    int64_t expect;
  };
  const Row rows[] = {
      {1000, 1, -1},        /* at the end */
      {5000, 1, -1},        /* past it */
      {-1, 1, -1},          /* negative */
      {INT64_MIN, 8, -1},   /* negative */
      {10, UINT64_MAX, -1}, /* offset + length wraps */
      {1, static_cast<uint64_t>(INT64_MAX), -1},
      {990, 64, 10}, /* only what the disk holds */
      {999, 1, 1},
      {0, 0, 0},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(mem_disk_write(d, buf, r.len, r.offset), r.expect) << r.offset << "+" << r.len;
    EXPECT_EQ(mem_disk_read(d, buf, r.len, r.offset), r.expect) << r.offset << "+" << r.len;
  }
  mem_disk_free(d);
  mem_disk_free(nullptr);
}

}  // namespace
