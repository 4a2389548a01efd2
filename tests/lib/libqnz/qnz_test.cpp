/* The qnz image engine: the bytes it writes (checked against the layout and
 * by an independent Python reader), reads of every shape from images of both
 * byte orders, both codecs and odd block lengths with the index taken from
 * the trailer, the side file or nowhere, resuming and re-finishing written
 * images, hostile headers and records, and the refusals of the write path. */
#include "libqnz/qnz.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <lz4.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/libblock/bd_test_util.h"
#include "lib/liblog/log2_capture.h"
#include "libblock/bd.h"
#include "libqnz/qnz_int.h"

namespace {

using bdtest::file_size;
using bdtest::read_file;
using bdtest::scratch;
using bdtest::write_file;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRW = OS_FILE_RDWR | OS_FILE_CREAT;

/* Half random, half runs of a few byte values: some blocks pack, some do not. */
Bytes source(size_t n, uint32_t seed)
{
  Bytes v = bdtest::pattern(n, seed);
  for (size_t i = n / 2; i < n; i++) v[i] = uint8_t((i / 97) % 5);
  return v;
}

uint32_t le32(const Bytes &b, size_t at)
{
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint64_t le64(const Bytes &b, size_t at) { return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32; }
void put_le64(Bytes &b, size_t at, uint64_t v)
{
  for (int i = 0; i < 8; i++) b[at + i] = uint8_t(v >> (8 * i));
}

/* The independent reader and writer (tests/e2e/qnz_image.py); 0 on success. */
int py(const std::string &args)
{
  const std::string cmd = "/usr/bin/python3 " QNBD_SOURCE_DIR "/tests/e2e/qnz_image.py " + args + " 2>&1";
  return system(cmd.c_str());
}

/* An open image and its error record, closed with the object. */
struct Img {
  Img(const std::string &path, uint32_t oflag) { h = qnz_open(path.c_str(), oflag, &err); }
  ~Img() { close(); }
  void close()
  {
    if (h != nullptr) qnz_close(h);
    h = nullptr;
  }
  Bytes read(int64_t off, size_t n, int64_t *got = nullptr)
  {
    Bytes v(n);
    const int64_t r = qnz_pread(h, off, v.data(), n);
    if (got != nullptr) *got = r;
    v.resize(r > 0 ? size_t(r) : 0);
    return v;
  }
  qnz_handle *h = nullptr;
  errp_t err{};
};

/* Writes src block by block through the engine (tail-only appends). */
void engine_write(qnz_handle *h, const Bytes &src, uint32_t bl, size_t from = 0)
{
  for (size_t at = from; at < src.size(); at += bl) {
    const size_t n = std::min<size_t>(bl, src.size() - at);
    ASSERT_EQ(qnz_pwrite(h, -1, src.data() + at, n), int64_t(n)) << at;
  }
}

class Qnz : public testing::Test {
 protected:
  static void SetUpTestSuite() { bdtest::lib_init(); }
  void SetUp() override
  {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    base_ = scratch(std::string(info->name()));
    for (const char *sfx : {"", "_off"}) unlink((base_ + ".qnz" + sfx).c_str());
  }
  std::string img(const std::string &tag = "") const { return base_ + tag + ".qnz"; }
  std::string base_;
};

/* A new image: the header fields, one record {zlen, data, zero padding,
 * zlen} that LZ4 decodes to the block, file_len at close, the side file
 * holding the header's guid, and a finish with less than one index step. */
TEST_F(Qnz, NewImageBytesFollowTheLayout)
{
  write_file(img(), {});
  const Bytes src = source(65536, 1);
  {
    Img w(img(), kRW);
    ASSERT_NE(w.h, nullptr) << errp_msg(&w.err);
    EXPECT_EQ(qnz_is_new(w.h), 1);
    EXPECT_EQ(w.read(0, 10).size(), 0u);
    ASSERT_EQ(qnz_set_pack_param(w.h, 1, 65536, 512), 0);
    ASSERT_EQ(qnz_pwrite(w.h, 0, src.data(), src.size()), 65536);
    EXPECT_EQ(qnz_get_type(w.h), 2);
  }
  const Bytes f = read_file(img());
  ASSERT_GE(f.size(), 72u);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "QNZ0");
  EXPECT_EQ(le32(f, 4), 1u);      /* major 1, minor 0 */
  EXPECT_EQ(le32(f, 8), 1u);      /* lz4 */
  EXPECT_EQ(le32(f, 12), 65536u); /* block_len */
  EXPECT_EQ(le32(f, 16), 512u);   /* sector size */
  EXPECT_EQ(le32(f, 20), 0u);
  EXPECT_EQ(le64(f, 24), 65536u); /* file_len, written at close */
  EXPECT_EQ(le32(f, 32), 0x8000000u);
  EXPECT_EQ(le32(f, 36), 0u);
  EXPECT_EQ(le64(f, 40), 0u); /* no trailer */
  const uint32_t zlen = le32(f, 64);
  const size_t padded = (zlen + 3) / 4 * 4;
  ASSERT_EQ(f.size(), 64 + 8 + padded);
  EXPECT_EQ(le32(f, 68 + padded), zlen);
  for (size_t i = 68 + zlen; i < 68 + padded; i++) EXPECT_EQ(f[i], 0) << i;
  Bytes plain(65536);
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char *>(f.data() + 68), reinterpret_cast<char *>(plain.data()),
                                int(zlen), int(plain.size())),
            65536);
  EXPECT_EQ(plain, src);
  const Bytes side = read_file(img() + "_off");
  ASSERT_EQ(side.size(), 16u);
  EXPECT_TRUE(std::equal(side.begin(), side.end(), f.begin() + 48));
  EXPECT_EQ(py("read " + img() + " " + base_ + ".raw"), 0);
  EXPECT_EQ(read_file(base_ + ".raw"), src);

  log2test::text_capture logs;
  Img w(img(), OS_FILE_RDWR);
  ASSERT_NE(w.h, nullptr);
  EXPECT_EQ(qnz_is_new(w.h), 0);
  EXPECT_EQ(qnz_woff_cache_write_to_file(w.h), 0);
  EXPECT_TRUE(logs.has("no off_cache data\n"));
  EXPECT_EQ(file_size(img() + "_off"), -1);
  EXPECT_EQ(read_file(img()).size(), f.size());
}

/* Reads of every shape equal the source, from images made by the
 * independent writer: both byte orders, both codecs, a block length that is
 * not a power of two, a short last block, and the index from the trailer,
 * the side file, or none (also with index points closer than one block). */
TEST_F(Qnz, ReadsOfEveryShapeFromEveryKindOfImage)
{
  struct Row {
    const char *order, *codec;
    uint32_t bl, off_blksize;
    const char *index;
  } rows[] = {
      {"little", "lz4", 65536, 3 * 65536, "trailer"}, {"big", "lz4", 65536, 3 * 65536 + 5, "trailer"},
      {"big", "none", 4099, 2 * 4099, "side"},        {"little", "lz4", 4099, 5 * 4099, "side"},
      {"little", "none", 65536, 0x8000000, "none"},   {"big", "lz4", 4099, 100, "none"},
  };
  for (const Row &r : rows) {
    const std::string tag = std::string(r.order) + r.codec + std::to_string(r.bl) + r.index;
    SCOPED_TRACE(tag);
    const Bytes src = source(size_t(r.bl) * 11 + 777, r.bl);
    write_file(base_ + ".raw", src);
    unlink((img(tag) + "_off").c_str());
    ASSERT_EQ(py("write " + base_ + ".raw " + img(tag) + " " + r.order + " " + r.codec + " " + std::to_string(r.bl) +
                 " " + std::to_string(r.off_blksize) + " " + r.index),
              0);
    Img rd(img(tag), OS_FILE_RDONLY);
    ASSERT_NE(rd.h, nullptr) << errp_msg(&rd.err);
    EXPECT_EQ(qnz_size(rd.h), int64_t(src.size()));
    EXPECT_EQ(qnz_get_type(rd.h), 5); /* the last block is short */
    const uint64_t bl = r.bl, n = src.size(), last = n / bl * bl;
    struct Read {
      uint64_t off, len;
    } reads[] = {
        {0, bl},
        {2 * bl, bl},
        {5, 100},
        {bl - 10, 20},
        {3 * bl - 5, 3 * bl + 10},
        {last, n - last},
        {last - 7, n - last + 7},
        {n - 3, 10},
        {9 * bl, 2 * bl + 777},
        {7 * bl, bl},
        {0, n + 50},
    };
    for (const Read &q : reads) {
      const uint64_t want = std::min(q.len, n - q.off);
      int64_t got = 0;
      const Bytes b = rd.read(int64_t(q.off), q.len, &got);
      ASSERT_EQ(got, int64_t(want)) << q.off << "+" << q.len << ": " << errp_msg(&rd.err);
      ASSERT_TRUE(std::equal(b.begin(), b.end(), src.begin() + int64_t(q.off))) << q.off << "+" << q.len;
    }
    EXPECT_EQ(rd.read(int64_t(n), 10).size(), 0u);
    /* Random order: every read finds its record from an index point or a walk. */
    std::mt19937 rng(7);
    for (int i = 0; i < 60; i++) {
      const uint64_t off = rng() % n, len = 1 + rng() % (3 * bl);
      const Bytes b = rd.read(int64_t(off), len);
      ASSERT_EQ(b.size(), std::min(len, n - off)) << off;
      ASSERT_TRUE(std::equal(b.begin(), b.end(), src.begin() + int64_t(off))) << off << "+" << len;
    }
    /* The packed form of a block as stored; it unpacks to the block. */
    Bytes z(2 * bl);
    uint64_t packed = 0;
    ASSERT_EQ(qnz_preadz(rd.h, int64_t(4 * bl), z.data(), z.size(), &packed), int64_t(bl));
    EXPECT_GT(packed, 0u);
    EXPECT_EQ(qnz_preadz(rd.h, int64_t(4 * bl), z.data(), z.size() - 1, &packed),
              -1); /* capacity below 2 x block_len */
    EXPECT_EQ(rd.err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(qnz_preadz(rd.h, 5, z.data(), z.size(), &packed), -1);
  }
}

/* The engine's own images, read back by the independent reader: both codecs,
 * two block lengths, finished or not. */
TEST_F(Qnz, EngineImagesDecodeIndependently)
{
  for (uint32_t codec : {0u, 1u}) {
    for (uint32_t bl : {65536u, 4099u}) {
      const std::string tag = std::to_string(codec) + "_" + std::to_string(bl);
      SCOPED_TRACE(tag);
      const Bytes src = source(size_t(bl) * 7 + 1234, codec + bl);
      write_file(img(tag), {});
      {
        Img w(img(tag), kRW);
        ASSERT_NE(w.h, nullptr);
        ASSERT_EQ(qnz_set_pack_param(w.h, codec, bl, 4096), 0);
        engine_write(w.h, src, bl);
        EXPECT_EQ(qnz_get_type(w.h), 5);
        if (codec == 1) {
          EXPECT_EQ(qnz_woff_cache_write_to_file(w.h), 0);
        }
      }
      unlink((base_ + ".raw").c_str());
      ASSERT_EQ(py("read " + img(tag) + " " + base_ + ".raw"), 0);
      EXPECT_EQ(read_file(base_ + ".raw"), src);
      Img rd(img(tag), OS_FILE_RDONLY);
      ASSERT_NE(rd.h, nullptr);
      EXPECT_EQ(qnz_get_sector_size(rd.h), 4096u);
      EXPECT_EQ(rd.read(0, src.size() + 10), src);
    }
  }
}

/* An unfinished image keeps its side file across writable opens, with or
 * without OS_FILE_APPEND; the engine extends it with the index points of the
 * blocks it appends, and the finish step turns it into a trailer. */
TEST_F(Qnz, ResumedWritesKeepAndExtendTheSideFile)
{
  const uint32_t bl = 4099;
  const Bytes src = source(size_t(bl) * 40 + 99, 3);
  write_file(base_ + ".raw", Bytes(src.begin(), src.begin() + bl * 12));
  ASSERT_EQ(py("write " + base_ + ".raw " + img() + " little lz4 4099 " + std::to_string(3 * bl) + " side"), 0);
  const Bytes side0 = read_file(img() + "_off");
  ASSERT_EQ(side0.size(), 16u + 8 * 3);
  {
    Img w(img(), OS_FILE_RDWR);
    ASSERT_NE(w.h, nullptr) << errp_msg(&w.err);
    EXPECT_EQ(qnz_pwrite(w.h, 0, src.data(), bl), -1); /* not the tail */
    EXPECT_STREQ(errp_msg(&w.err), "Only supports tail write data");
    engine_write(w.h, Bytes(src.begin(), src.begin() + bl * 25), bl, size_t(bl) * 12);
  }
  EXPECT_EQ(read_file(img() + "_off").size(), 16u + 8 * 8); /* entries at 3, 6, ... 24 blocks */
  {
    Img w(img(), OS_FILE_WRONLY | OS_FILE_APPEND);
    ASSERT_NE(w.h, nullptr) << errp_msg(&w.err);
    engine_write(w.h, src, bl, size_t(bl) * 25);
  }
  unlink((base_ + ".out").c_str());
  ASSERT_EQ(py("read " + img() + " " + base_ + ".out"), 0); /* checks every side-file entry */
  EXPECT_EQ(read_file(base_ + ".out"), src);
  {
    Img rd(img(), OS_FILE_RDONLY); /* the index from the side file */
    ASSERT_NE(rd.h, nullptr);
    EXPECT_EQ(rd.read(int64_t(bl) * 37 + 5, 3000), Bytes(src.begin() + bl * 37 + 5, src.begin() + bl * 37 + 3005));
  }
  {
    Img w(img(), OS_FILE_RDWR);
    ASSERT_NE(w.h, nullptr);
    EXPECT_EQ(qnz_woff_cache_write_to_file(w.h), 0);
  }
  EXPECT_EQ(file_size(img() + "_off"), -1);
  ASSERT_EQ(py("read " + img() + " " + base_ + ".out"), 0); /* checks every trailer entry */
  Img rd(img(), OS_FILE_RDONLY);
  ASSERT_NE(rd.h, nullptr);
  EXPECT_EQ(rd.read(0, src.size()), src);
}

/* Appending to a finished image: the trailer is cut off and its entries
 * seed a new side file, so no record hides behind it; finishing again
 * writes one trailer at the new end. */
TEST_F(Qnz, AppendingToAFinishedImageMovesTheTrailer)
{
  const uint32_t bl = 4099;
  const Bytes src = source(size_t(bl) * 30, 4);
  write_file(base_ + ".raw", Bytes(src.begin(), src.begin() + bl * 10));
  ASSERT_EQ(py("write " + base_ + ".raw " + img() + " big lz4 4099 " + std::to_string(2 * bl) + " trailer"), 0);
  {
    Img w(img(), OS_FILE_RDWR);
    ASSERT_NE(w.h, nullptr) << errp_msg(&w.err);
    EXPECT_EQ(file_size(img() + "_off"), -1); /* opening alone changes nothing */
    EXPECT_EQ(w.read(int64_t(bl) * 9, bl), Bytes(src.begin() + bl * 9, src.begin() + bl * 10));
    engine_write(w.h, src, bl, size_t(bl) * 10);
    EXPECT_EQ(qnz_woff_cache_write_to_file(w.h), 0);
  }
  unlink((base_ + ".out").c_str());
  ASSERT_EQ(py("read " + img() + " " + base_ + ".out"), 0);
  EXPECT_EQ(read_file(base_ + ".out"), src);
  Img rd(img(), OS_FILE_RDONLY);
  ASSERT_NE(rd.h, nullptr);
  EXPECT_EQ(rd.read(int64_t(bl) * 25 + 1, bl), Bytes(src.begin() + bl * 25 + 1, src.begin() + bl * 26 + 1));
}

/* Headers the reader refuses, with the code and the log text of each. */
TEST_F(Qnz, HostileHeadersAreRefused)
{
  Bytes raw = source(4099 * 4, 5);
  write_file(base_ + ".raw", raw);
  ASSERT_EQ(py("write " + base_ + ".raw " + img() + " little lz4 4099 8198 trailer"), 0);
  const Bytes good = read_file(img());
  struct Row {
    const char *what;
    std::function<void(Bytes &)> spoil;
    int code;
    const char *log;
  } rows[] = {
      {"short", [](Bytes &b) { b.resize(63); }, VERR_INVALID_FILE_HEAD, ""},
      {"magic", [](Bytes &b) { b[3] = '2'; }, VERR_INVALID_MAGIC, ""},
      {"block_len 0", [](Bytes &b) { memset(&b[12], 0, 4); }, VERR_INVALID_FILE_HEAD, "block_len=0 error\n"},
      {"block_len huge", [](Bytes &b) { b[12] = 1, b[13] = 0, b[14] = 0, b[15] = 0x40; }, VERR_INVALID_FILE_HEAD,
       "block_len=1073741825 error\n"},
      {"block_len above what the decoded-block cache takes",
       [](Bytes &b) { b[12] = 1, b[13] = 0, b[14] = 0, b[15] = 0x08; }, VERR_INVALID_FILE_HEAD,
       "block_len=134217729 error\n"},
      {"file_len < 0", [](Bytes &b) { put_le64(b, 24, uint64_t(-5)); }, VERR_INVALID_FILE_HEAD,
       "file_len=-5 < 0 error\n"},
      {"off_cache < 0", [](Bytes &b) { put_le64(b, 40, uint64_t(-8)); }, VERR_INVALID_FILE_HEAD,
       "off_cache=-8 < 0 error\n"},
      {"trailer words differ", [](Bytes &b) { b.back() ^= 1; }, VERR_INVALID_FILE_BODY, "off_cache tlen="},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Bytes b = good;
    r.spoil(b);
    write_file(img(), b);
    log2test::text_capture logs;
    Img rd(img(), OS_FILE_RDONLY);
    EXPECT_EQ(rd.h, nullptr);
    EXPECT_EQ(rd.err.code, r.code);
    EXPECT_TRUE(logs.has(r.log)) << logs.all();
  }
  /* A writable open does not need the trailer. */
  Bytes b = good;
  b.back() ^= 1;
  write_file(img(), b);
  Img w(img(), OS_FILE_RDWR);
  EXPECT_NE(w.h, nullptr);
}

/* A header must describe a file of its size: every block needs a record of
 * 12 bytes or more. One that claims more is refused before anything is
 * sized or divided by its fields (block_len 1 with a file_len near 2^62 once
 * made the index group 0 and the first random read divided by it); one that
 * fits opens, and its reads give the right bytes or fail, quickly. */
TEST_F(Qnz, HeadersMustDescribeTheirFile)
{
  auto header = [](uint32_t bl, uint64_t file_len, bool big) {
    Bytes h(64, 0);
    memcpy(h.data(), big ? "QNZ1" : "QNZ0", 4);
    for (int i = 0; i < 4; i++) h[big ? 15 - i : 12 + i] = uint8_t(bl >> (8 * i));
    for (int i = 0; i < 8; i++) h[big ? 31 - i : 24 + i] = uint8_t(file_len >> (8 * i));
    return h;
  };
  const Bytes raw = source(4099 * 4, 5);
  write_file(base_ + ".raw", raw);
  ASSERT_EQ(py("write " + base_ + ".raw " + img("good") + " little lz4 4099 8198 trailer"), 0);
  Bytes beyond = read_file(img("good"));
  put_le64(beyond, 24, uint64_t(1) << 60);
  struct Row {
    const char *what;
    Bytes file;
  } refused[] = {
      {"64 bytes, block_len 1, file_len near 2^62", header(1, (uint64_t(1) << 62) - 3, false)},
      {"the same, big-endian", header(1, (uint64_t(1) << 62) - 3, true)},
      {"64 bytes, one byte of data", header(65536, 1, false)},
      {"file_len far beyond the records", beyond},
  };
  for (const Row &r : refused) {
    SCOPED_TRACE(r.what);
    write_file(img(), r.file);
    for (uint32_t oflag : {uint32_t(OS_FILE_RDONLY), uint32_t(OS_FILE_RDWR)}) {
      log2test::text_capture logs;
      Img rd(img(), oflag);
      EXPECT_EQ(rd.h, nullptr);
      EXPECT_EQ(rd.err.code, VERR_INVALID_FILE_HEAD);
      EXPECT_NE(strstr(errp_msg(&rd.err), "records, a file of"), nullptr) << errp_msg(&rd.err);
      EXPECT_TRUE(logs.has("needs ")) << logs.all();
    }
    EXPECT_EQ(read_file(img()), r.file);
  }
  /* A sparse file that could hold 2^38 one-byte blocks but holds only
   * zeros: the open succeeds, every read fails at once. */
  {
    write_file(img(), header(1, uint64_t(1) << 38, false));
    ASSERT_EQ(truncate(img().c_str(), off_t(1) << 42), 0);
    Img rd(img(), OS_FILE_RDONLY);
    ASSERT_NE(rd.h, nullptr) << errp_msg(&rd.err);
    for (int64_t off : {int64_t(1) << 37, int64_t(5), int64_t(0), (int64_t(1) << 38) - 1}) {
      int64_t got = 0;
      rd.read(off, 4096, &got);
      EXPECT_EQ(got, -1) << off;
    }
  }
  /* block_len 1 in both byte orders, read at random against the source. */
  for (const char *order : {"little", "big"}) {
    SCOPED_TRACE(order);
    const Bytes src = source(3001, 6);
    write_file(base_ + ".raw", src);
    ASSERT_EQ(py("write " + base_ + ".raw " + img(order) + " " + order + " none 1 64 trailer"), 0);
    Img rd(img(order), OS_FILE_RDONLY);
    ASSERT_NE(rd.h, nullptr) << errp_msg(&rd.err);
    std::mt19937 rng(11);
    for (int i = 0; i < 200; i++) {
      const uint64_t off = rng() % src.size(), len = 1 + rng() % 300;
      const Bytes b = rd.read(int64_t(off), len);
      ASSERT_EQ(b.size(), std::min(len, src.size() - off)) << off << ": " << errp_msg(&rd.err);
      ASSERT_TRUE(std::equal(b.begin(), b.end(), src.begin() + int64_t(off))) << off;
    }
    EXPECT_EQ(rd.read(0, src.size()), src);
  }
}

/* Damaged records fail only the reads that touch them; a "none" record
 * longer than its block never overflows the reader's buffer. */
TEST_F(Qnz, DamagedRecordsFailOnlyTheirReads)
{
  const uint32_t bl = 4099;
  const Bytes src = source(size_t(bl) * 12, 6);
  write_file(base_ + ".raw", src);
  ASSERT_EQ(py("write " + base_ + ".raw " + img() + " little lz4 4099 " + std::to_string(2 * bl) + " trailer"), 0);
  Bytes f = read_file(img());
  /* Record 5: keep its length words, spoil its packed bytes. */
  size_t at = 64;
  for (int k = 0; k < 5; k++) at += 8 + (le32(f, at) + 3) / 4 * 4;
  const uint32_t zlen = le32(f, at);
  memset(&f[at + 4], 0xFF, zlen);
  write_file(img(), f);
  Img rd(img(), OS_FILE_RDONLY);
  ASSERT_NE(rd.h, nullptr);
  int64_t got = 0;
  rd.read(int64_t(bl) * 5 + 10, 10, &got);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(rd.err.code, VERR_DEV_IO_ERROR);
  rd.read(int64_t(bl) * 4, 2 * bl, &got);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(rd.read(int64_t(bl) * 8, bl), Bytes(src.begin() + bl * 8, src.begin() + bl * 9));
  EXPECT_EQ(rd.read(int64_t(bl) * 4, bl), Bytes(src.begin() + bl * 4, src.begin() + bl * 5));
  EXPECT_EQ(rd.read(int64_t(bl) * 6, bl), Bytes(src.begin() + bl * 6, src.begin() + bl * 7));

  /* block_len 16, codec "none": the second record claims 20 bytes. */
  Bytes h(64, 0);
  memcpy(h.data(), "QNZ0", 4);
  h[4] = 1;
  h[12] = 16;
  h[16] = 0, h[17] = 2;
  put_le64(h, 24, 32);
  auto rec = [&](uint32_t n, uint8_t fill) {
    for (int i = 0; i < 4; i++) h.push_back(uint8_t(n >> (8 * i)));
    h.insert(h.end(), (n + 3) / 4 * 4, fill);
    for (int i = 0; i < 4; i++) h.push_back(uint8_t(n >> (8 * i)));
  };
  rec(16, 0x11);
  rec(20, 0x22);
  write_file(img("none"), h);
  Img bad(img("none"), OS_FILE_RDONLY);
  ASSERT_NE(bad.h, nullptr);
  EXPECT_EQ(bad.read(0, 16), Bytes(16, 0x11));
  bad.read(16, 16, &got);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(bad.err.code, VERR_DEV_IO_ERROR);
  bad.read(8, 24, &got);
  EXPECT_EQ(got, -1);
}

/* The refusals of the write path and the parameter rules. */
TEST_F(Qnz, WriteRulesAndParameters)
{
  write_file(img(), {});
  Bytes src = source(65536, 8);
  Img w(img(), kRW);
  ASSERT_NE(w.h, nullptr);
  EXPECT_EQ(qnz_pwrite(w.h, 0, src.data(), 100), -1); /* no block length yet */
  {
    log2test::text_capture logs;
    EXPECT_EQ(qnz_set_block_len(w.h, 134217728), -1);
    EXPECT_TRUE(logs.has("len=134217728 error: max=134217728\n"));
  }
  /* One bad value changes nothing. */
  EXPECT_EQ(qnz_set_pack_param(w.h, 0, 4096, 777), -1);
  EXPECT_EQ(qnz_set_pack_param(w.h, 9, 4096, 512), -1);
  EXPECT_EQ(qnz_set_pack_param(w.h, 0, 0, 512), -1);
  EXPECT_EQ(qnz_get_pack_type(w.h), 1u);
  EXPECT_EQ(qnz_get_block_len(w.h), 0u);
  EXPECT_EQ(qnz_set_block_len(w.h, 134217727), 0);
  ASSERT_EQ(qnz_set_pack_param(w.h, 1, 65536, 512), 0);

  EXPECT_EQ(qnz_pwrite(w.h, 0, src.data(), 65537), -1);
  EXPECT_EQ(w.err.code, VERR_INVALID_PARAMETER);
  EXPECT_EQ(qnz_pwrite(w.h, 0, src.data(), 65536), 65536);
  EXPECT_EQ(qnz_set_pack_param(w.h, 0, 4096, 512), -1); /* after the first record */
  EXPECT_EQ(qnz_set_pack_type(w.h, 0), -1);
  EXPECT_EQ(qnz_get_block_len(w.h), 65536u);
  EXPECT_EQ(qnz_pwrite(w.h, 100, src.data(), 10), -1);
  EXPECT_STREQ(errp_msg(&w.err), "Only supports tail write data");
  EXPECT_EQ(qnz_pwritez(w.h, -1, src.data(), 100, 2 * 65536 + 1), -1);
  EXPECT_EQ(qnz_set_offset(w.h, 65537), -1);
  EXPECT_STREQ(errp_msg(&w.err), "Offset cannot be greater than file length");
  EXPECT_EQ(qnz_sync(w.h), 1);

  EXPECT_EQ(qnz_pwrite(w.h, -1, src.data(), 100), 100);
  EXPECT_EQ(le64(read_file(img()), 24), 65636u); /* file_len written at once */
  EXPECT_EQ(qnz_get_type(w.h), 5);
  EXPECT_EQ(qnz_pwrite(w.h, -1, src.data(), 100), -1);
  EXPECT_EQ(w.err.code, VERR_WRITE_PROTECT);
  EXPECT_EQ(qnz_sync(w.h), 1); /* a final image has nothing left to flush */
  EXPECT_EQ(w.read(65536, 200), Bytes(src.begin(), src.begin() + 100));
  w.close();

  Img rd(img(), OS_FILE_RDONLY);
  ASSERT_NE(rd.h, nullptr);
  EXPECT_EQ(qnz_set_block_len(rd.h, 4096), -1); /* not a new image */
  EXPECT_EQ(qnz_pwrite(rd.h, -1, src.data(), 10), -1);
  EXPECT_EQ(rd.err.code, VERR_WRITE_PROTECT);
  EXPECT_EQ(qnz_woff_cache_write_to_file(rd.h), -1);
  EXPECT_EQ(rd.err.code, VERR_WRITE_PROTECT);
  EXPECT_EQ(qnz_set_offset(rd.h, 1 << 30), 0); /* read-only: any position */
  EXPECT_EQ(rd.read(-1, 10).size(), 0u);
  EXPECT_EQ(qnz_set_offset(rd.h, 65530), 0);
  Bytes across(src.begin() + 65530, src.begin() + 65536); /* into the short last block */
  across.insert(across.end(), src.begin(), src.begin() + 4);
  EXPECT_EQ(rd.read(-1, 10), across);
  EXPECT_EQ(qnz_get_offset(rd.h), 65540);
}

/* Handles on one image in several threads (as NBD connections open it)
 * share its decoded blocks: every read gives the source's bytes, also while
 * a writable handle appends to the same image and readers reopen it. */
TEST_F(Qnz, ConcurrentHandlesShareDecodedBlocks)
{
  const uint32_t bl = 65536;
  const Bytes src = source(size_t(bl) * 40 + 5000, 17);
  write_file(base_ + ".raw", Bytes(src.begin(), src.begin() + 20 * bl));
  ASSERT_EQ(py("write " + base_ + ".raw " + img() + " little lz4 65536 " + std::to_string(4 * bl) + " side"), 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int round = 0; round < 6; round++) {
        Img rd(img(), OS_FILE_RDONLY);
        if (rd.h == nullptr) {
          bad++;
          return;
        }
        const uint64_t n = uint64_t(qnz_size(rd.h));
        for (int i = 0; i < 40; i++) {
          const uint64_t off = rng() % n, len = 1 + rng() % (i % 4 == 0 ? 3 * bl : 8192);
          const Bytes b = rd.read(int64_t(off), len);
          if (b.size() != std::min(len, n - off) || !std::equal(b.begin(), b.end(), src.begin() + int64_t(off))) bad++;
        }
      }
    });
  }
  {
    Img w(img(), OS_FILE_RDWR);
    ASSERT_NE(w.h, nullptr) << errp_msg(&w.err);
    engine_write(w.h, src, bl, 20 * size_t(bl));
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  Img rd(img(), OS_FILE_RDONLY);
  ASSERT_NE(rd.h, nullptr);
  EXPECT_EQ(rd.read(0, src.size()), src);
}

/* A writer killed before its close leaves records behind the header's
 * file_len. A writable reopen finds the true end, the appends go behind the
 * last whole record (a record cut short is dropped, side-file entries past
 * the data too), and the finished image reads back whole in the independent
 * reader. An image whose records end before file_len is refused. */
TEST_F(Qnz, AppendsAfterAnUncleanEndLandBehindTheTrueEnd)
{
  const uint32_t bl = 4099;
  const Bytes src = source(size_t(bl) * 20 + 123, 16);
  struct Row {
    const char *what;
    int appended;      /* whole blocks the killed writer appends to the first 6 */
    int synced_after;  /* blocks after which it syncs the header, -1 never */
    bool short_block;  /* it also writes the short last block */
    int cut_in_record; /* the file then ends in the middle of this appended record, -1 not */
    bool len_back;     /* the header's file_len is then set back to 6 blocks */
    uint64_t true_end; /* whole blocks found */
  } rows[] = {
      {"killed after 9 blocks", 9, -1, false, -1, false, 15},
      {"killed while writing the 7th", 9, -1, false, 6, false, 12},
      {"synced after 4, killed after 7", 7, 4, false, -1, false, 13},
      {"killed before storing the short block's length", 14, -1, true, -1, true, 20},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    write_file(base_ + ".raw", Bytes(src.begin(), src.begin() + 6 * bl));
    unlink((img() + "_off").c_str());
    ASSERT_EQ(py("write " + base_ + ".raw " + img() + " little lz4 4099 " + std::to_string(2 * bl) + " side"), 0);
    std::vector<int64_t> record_at; /* file offset of each appended record */
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      errp_t err{};
      qnz_handle *h = qnz_open(img().c_str(), OS_FILE_RDWR, &err);
      for (int k = 0; h != nullptr && k < r.appended; k++) {
        if (qnz_pwrite(h, -1, src.data() + size_t(6 + k) * bl, bl) != bl) _exit(3);
        if (k + 1 == r.synced_after && qnz_sync(h) != 1) _exit(4);
      }
      if (h != nullptr && r.short_block && qnz_pwrite(h, -1, src.data() + 20 * bl, 123) != 123) _exit(5);
      kill(getpid(), SIGKILL);
      _exit(h == nullptr ? 2 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    Bytes f = read_file(img());
    if (r.cut_in_record >= 0) {
      size_t at = 64;
      for (int k = 0; k < 6 + r.cut_in_record; k++) at += 8 + (le32(f, at) + 3) / 4 * 4;
      f.resize(at + 4 + le32(f, at) / 2);
    }
    if (r.len_back) put_le64(f, 24, 6 * uint64_t(bl));
    write_file(img(), f);
    EXPECT_LT(le64(f, 24), r.true_end * bl); /* the header lags behind */

    Img w(img(), OS_FILE_RDWR);
    ASSERT_NE(w.h, nullptr) << errp_msg(&w.err);
    const uint64_t end = r.short_block ? src.size() : r.true_end * bl;
    ASSERT_EQ(qnz_size(w.h), int64_t(end));
    EXPECT_EQ(read_file(img()), f); /* the open alone changes nothing */
    EXPECT_EQ(w.read(int64_t(end) - 10, 10), Bytes(src.begin() + int64_t(end) - 10, src.begin() + int64_t(end)));
    engine_write(w.h, src, bl, end);
    EXPECT_EQ(qnz_woff_cache_write_to_file(w.h), 0);
    w.close();
    unlink((base_ + ".out").c_str());
    ASSERT_EQ(py("read " + img() + " " + base_ + ".out"), 0);
    EXPECT_EQ(read_file(base_ + ".out"), src);
  }

  /* The header claims 6 blocks, the file holds 3: appends would land at
   * the wrong logical offset, so a writable open is refused. */
  write_file(base_ + ".raw", Bytes(src.begin(), src.begin() + 6 * bl));
  unlink((img() + "_off").c_str());
  ASSERT_EQ(py("write " + base_ + ".raw " + img() + " little lz4 4099 0 none"), 0);
  Bytes f = read_file(img());
  size_t at = 64;
  for (int k = 0; k < 3; k++) at += 8 + (le32(f, at) + 3) / 4 * 4;
  f.resize(at);
  write_file(img(), f);
  Img w(img(), OS_FILE_RDWR);
  EXPECT_EQ(w.h, nullptr);
  EXPECT_EQ(w.err.code, VERR_INVALID_FILE_BODY);
  EXPECT_STREQ(errp_msg(&w.err), "damaged image: the records end before file_len 24594");
  EXPECT_EQ(read_file(img()), f);
  EXPECT_EQ(file_size(img() + "_off"), -1);
  Img rd(img(), OS_FILE_RDONLY);
  ASSERT_NE(rd.h, nullptr);
  EXPECT_EQ(rd.read(0, 3 * bl), Bytes(src.begin(), src.begin() + 3 * bl));
  int64_t got = 0;
  rd.read(int64_t(bl) * 3, bl, &got);
  EXPECT_EQ(got, -1);
}

/* A close that cannot store file_len fails with the reason (the blocks it
 * appended would be unreadable); one with nothing to store succeeds. */
TEST_F(Qnz, AFailedCloseIsReported)
{
  const Bytes src = source(3 * 4096, 14);
  write_file(img(), {});
  errp_t err{};
  qnz_handle *h = qnz_open(img().c_str(), kRW, &err);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(qnz_set_pack_param(h, 1, 4096, 512), 0);
  engine_write(h, src, 4096);
  ASSERT_EQ(bdtest::make_fds_readonly(img()), 1);
  log2test::text_capture logs;
  EXPECT_EQ(qnz_close(h), -1);
  EXPECT_EQ(err.code, VERR_INVALID_HANDLE) << errp_msg(&err); /* EBADF */
  EXPECT_TRUE(logs.has("close: file_len=12288 not stored")) << logs.all();

  Img rd(img(), OS_FILE_RDONLY);
  ASSERT_NE(rd.h, nullptr);
  EXPECT_EQ(qnz_size(rd.h), 0); /* as the failed close left it */
  rd.close();
  Img w(img(), OS_FILE_RDWR); /* nothing written: nothing to store */
  ASSERT_NE(w.h, nullptr);
  ASSERT_EQ(bdtest::make_fds_readonly(img()), 1);
  EXPECT_EQ(qnz_close(w.h), 0);
  w.h = nullptr;
}

/* qnz_truncate(h, 0) leaves a new image that is written again from the start. */
TEST_F(Qnz, TruncateToZeroStartsOver)
{
  write_file(img(), {});
  const Bytes a = source(3 * 4096, 9), b = source(2 * 4096 + 5, 10);
  Img w(img(), kRW);
  ASSERT_EQ(qnz_set_pack_param(w.h, 1, 4096, 512), 0);
  engine_write(w.h, a, 4096);
  EXPECT_EQ(qnz_truncate(w.h, 5), 0);
  EXPECT_EQ(w.err.code, VERR_NOT_IMPLEMENTED);
  EXPECT_EQ(qnz_truncate(w.h, 0), 1);
  EXPECT_EQ(file_size(img()), 0);
  EXPECT_EQ(file_size(img() + "_off"), -1);
  EXPECT_EQ(qnz_size(w.h), 0);
  EXPECT_EQ(qnz_is_new(w.h), 1);
  EXPECT_EQ(qnz_set_pack_param(w.h, 0, 4096, 512), 0);
  engine_write(w.h, b, 4096);
  EXPECT_EQ(w.read(0, b.size() + 1), b);
  w.close();
  ASSERT_EQ(py("read " + img() + " " + base_ + ".out"), 0);
  EXPECT_EQ(read_file(base_ + ".out"), b);
}

/* A record that cannot be written whole leaves nothing behind: the file is
 * cut back, file_len and the append position stay, and the next append
 * (once there is room) lands where the failed one would have. */
TEST_F(Qnz, FailedAppendLeavesNoPartialRecord)
{
  const uint32_t bl = 65536;
  const Bytes src = bdtest::pattern(3 * bl, 13); /* random: records as long as blocks */
  write_file(img(), {});
  Img w(img(), kRW);
  ASSERT_EQ(qnz_set_pack_param(w.h, 1, bl, 512), 0);
  engine_write(w.h, Bytes(src.begin(), src.begin() + bl), bl);
  const int64_t size = file_size(img());
  void (*old)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = rlim_t(size + 1000); /* room for part of the next record only */
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int64_t r = qnz_pwrite(w.h, -1, src.data() + bl, bl);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(file_size(img()), size);
  EXPECT_EQ(qnz_size(w.h), int64_t(bl));
  EXPECT_EQ(qnz_get_type(w.h), 2);
  engine_write(w.h, src, bl, bl);
  w.close();
  Img rd(img(), OS_FILE_RDONLY);
  ASSERT_NE(rd.h, nullptr);
  EXPECT_EQ(rd.read(0, src.size()), src);
}

}  // namespace

namespace {

/* Read calls this process has made so far (/proc/self/io "syscr"): what a
 * walk over the records costs, whatever the load. */
uint64_t read_calls()
{
  FILE *f = fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  uint64_t n = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, "syscr:", 6) == 0) n = strtoull(line + 6, nullptr, 10);
  fclose(f);
  return n;
}

}  // namespace

/* An image without an index (none ever written, or its side file gone):
 * the first far read of one handle walks every record before it; a second
 * handle on the same file starts where the first one learned, so its far
 * read costs a few calls, not another walk. The offsets are the file's,
 * found by its identity whatever the path's spelling, and a file changed
 * since (appended to) is not served them. */
TEST_F(Qnz, AllHandlesOfAnImageShareTheOffsetsLearned)
{
  const uint32_t bl = 4096;
  const size_t blocks = 3000;
  const Bytes src = bdtest::pattern(size_t(bl) * blocks, 71);  // random: no record shares a 4 KiB read
  write_file(base_ + ".raw", src);
  ASSERT_EQ(py("write " + base_ + ".raw " + img() + " little lz4 4096 0 none"), 0);
  const int64_t far = int64_t(src.size()) - bl;
  // Each read is of a block no handle has decoded (those are shared too).
  auto far_read_cost = [&](const std::string &path, int64_t back) {
    Img rd(path, OS_FILE_RDONLY);
    EXPECT_NE(rd.h, nullptr) << errp_msg(&rd.err);
    if (rd.h == nullptr) return uint64_t(0);
    const uint64_t before = read_calls();
    const Bytes b = rd.read(far - back * bl, 100);
    const uint64_t cost = read_calls() - before;
    EXPECT_TRUE(b.size() == 100 && std::equal(b.begin(), b.end(), src.begin() + far - back * bl));
    return cost;
  };
  {
    Img first(img(), OS_FILE_RDONLY);  // held open: the learned offsets live while a handle does
    ASSERT_NE(first.h, nullptr);
    const uint64_t before = read_calls();
    EXPECT_EQ(first.read(far, 100).size(), 100u);
    const uint64_t walk = read_calls() - before;
    EXPECT_GT(walk, blocks / 2) << "the first far read walks the records";
    const std::string other_spelling = scratch(".") + "/./" + img().substr(img().rfind('/') + 1);
    EXPECT_LT(far_read_cost(other_spelling, 1), 8u);
    EXPECT_LT(far_read_cost(img(), 2), 8u);

    // The file changed (a block appended): its handles start over.
    {
      Img w(img(), OS_FILE_RDWR);
      ASSERT_NE(w.h, nullptr) << errp_msg(&w.err);
      ASSERT_EQ(qnz_pwrite(w.h, -1, src.data(), bl), int64_t(bl));
    }
    Img changed(img(), OS_FILE_RDONLY);
    ASSERT_NE(changed.h, nullptr);
    const uint64_t again = read_calls();
    EXPECT_EQ(changed.read(far, 100).size(), 100u);
    EXPECT_GT(read_calls() - again, blocks / 2);
  }
}

namespace {

/* The file offsets of the records of a little-endian image, in order. */
std::vector<uint64_t> record_starts(const Bytes &f)
{
  std::vector<uint64_t> at;
  for (uint64_t p = 64; p + 4 <= f.size();) {
    const uint32_t zlen = le32(f, p);
    if ((zlen & 0x80000000u) != 0 || zlen == 0) break;
    at.push_back(p);
    p += 8 + ((uint64_t(zlen) + 3) & ~uint64_t(3));
  }
  return at;
}

}  // namespace

/* Handles of one image share what they decode and learn, but each follows
 * the index points of the side file it read. A side file that names the
 * next record at every point (its handle reads block n + 1 as block n) is
 * reached by another name of the image (a hard link with a side file of its
 * own), or made again under the image's own name while a handle that read
 * the true one is open. Where the clock cannot tell the two side files
 * apart (written in the same tick: their times are made equal here), nor
 * the inode (made again under a reused one), the handle of the true side
 * file still reads every byte right. */
TEST_F(Qnz, EachSideFileKeepsItsOwnOffsets)
{
  const uint32_t bl = 4096, step = 4 * bl;
  const size_t blocks = 64;
  const Bytes src = bdtest::pattern(size_t(bl) * blocks, 83);
  write_file(base_ + ".raw", src);
  ASSERT_EQ(py("write " + base_ + ".raw " + img() + " little lz4 4096 " + std::to_string(step) + " side"), 0);
  const Bytes truth = read_file(img() + "_off");
  const std::vector<uint64_t> starts = record_starts(read_file(img()));
  ASSERT_EQ(starts.size(), blocks);
  Bytes liar = truth;
  for (size_t e = 16; e < liar.size(); e += 8) {
    const auto it = std::find(starts.begin(), starts.end(), le64(liar, e));
    ASSERT_TRUE(it != starts.end() && it + 1 != starts.end());
    put_le64(liar, e, *(it + 1));
  }
  /* 100 bytes of block n: read through the shared blocks, reached by a walk
   * of two records from an index point, which every handle then learns. */
  auto piece = [&](size_t n) { return Bytes(src.begin() + int64_t(n * bl + 10), src.begin() + int64_t(n * bl + 110)); };

  struct Case {
    const char *what;
    bool hard_link;
    bool same_inode; /* the liar's side file taken for the true one's inode */
  };
  for (const Case &c :
       {Case{"a hard link, its side file alike", true, false}, Case{"the side file made again, alike", false, false},
        Case{"the side file made again under a reused inode", false, true}}) {
    SCOPED_TRACE(c.what);
    const std::string other = c.hard_link ? img("_link") : img();
    unlink(img("_link").c_str());
    unlink((img("_link") + "_off").c_str());
    write_file(img() + "_off", truth);
    if (c.hard_link) {
      ASSERT_EQ(link(img().c_str(), other.c_str()), 0);
      write_file(other + "_off", liar);
    }
    Img right(img(), OS_FILE_RDONLY);
    ASSERT_NE(right.h, nullptr) << errp_msg(&right.err);
    if (!c.hard_link) {
      unlink((img() + "_off").c_str());
      write_file(img() + "_off", liar);
    }
    Img wrong(other, OS_FILE_RDONLY);
    ASSERT_NE(wrong.h, nullptr) << errp_msg(&wrong.err);
    qnz::side_ident &ws = wrong.h->ident.side, &rs = right.h->ident.side;
    EXPECT_NE(memcmp(&ws, &rs, sizeof ws), 0);
    ws.state = rs.state; /* one clock tick */
    ws.btime_sec = rs.btime_sec;
    ws.btime_nsec = rs.btime_nsec;
    if (c.same_inode) {
      ws.dev = rs.dev;
      ws.ino = rs.ino;
    }
    EXPECT_NE(memcmp(&ws, &rs, sizeof ws), 0);
    for (size_t n = 6; n < blocks; n += 4) {
      ASSERT_TRUE(wrong.read(int64_t(n * bl + 10), 100) == piece(n + 1)) << "the lying side file is followed: " << n;
    }
    for (size_t n = 6; n < blocks; n += 4) EXPECT_TRUE(right.read(int64_t(n * bl + 10), 100) == piece(n)) << n;
  }
}
