// The VDI reader against images built byte by byte: block-map lookups
// (unallocated, discarded, split reads, several map pages, data past 4 GiB),
// seeking, and headers or maps that are broken or hostile.
#include "libvdi/vdi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/os/os_file.h"

namespace {

constexpr uint32_t kFree = 0xFFFFFFFFu;
constexpr uint32_t kZero = 0xFFFFFFFEu;

const std::string &scratch_dir()
{
  static const std::string dir = [] {
    std::string d = testing::TempDir() + "libvdi_" + std::to_string(getpid());
    mkdir(d.c_str(), 0755);
    return d;
  }();
  return dir;
}
std::string scratch(const std::string &name) { return scratch_dir() + "/" + name; }

/* Nothing is left behind. */
class ScratchCleanup : public testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove_all(scratch_dir()); }
};
const auto *const kCleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

/* The byte a test image holds at disk offset off of a block stored in slot s. */
uint8_t data_byte(uint32_t slot, uint64_t in_block) { return static_cast<uint8_t>(slot * 31 + in_block * 7 + 1); }

/* A VDI image described field by field; write() lays it out as a sparse
 * file, each allocated slot filled with data_byte. */
struct Image {
  uint64_t disk_size = 0;
  uint32_t block_size = 4096;
  uint32_t blocks = 0;
  uint32_t map_offset = 512;
  uint32_t data_offset = 0; /* 0: just after the map, 512-aligned */
  uint32_t signature = 0xBEDA107Fu;
  uint32_t version = 0x00010001u; /* 1.1, as qemu-img and VirtualBox write */
  uint32_t type = 1;              /* dynamic */
  uint32_t block_extra = 0;
  std::vector<uint32_t> map;
  int64_t truncate_to = -1; /* cut the file after writing */

  static Image of(std::vector<uint32_t> map, uint32_t block_size = 4096)
  {
    Image im;
    im.block_size = block_size;
    im.blocks = static_cast<uint32_t>(map.size());
    im.disk_size = static_cast<uint64_t>(im.blocks) * block_size;
    im.map = std::move(map);
    return im;
  }

  uint64_t data_start() const
  {
    return data_offset != 0 ? data_offset : (map_offset + map.size() * 4 + 511) / 512 * 512;
  }

  /* Expected disk contents in [off, off + n). */
  std::vector<uint8_t> expect(uint64_t off, size_t n) const
  {
    std::vector<uint8_t> v(n, 0);
    for (size_t i = 0; i < n; i++) {
      const uint64_t pos = off + i;
      if (pos >= disk_size) continue;
      const uint64_t b = pos / block_size;
      const uint32_t e = map[b];
      if (e != kFree && e != kZero) v[i] = data_byte(e, pos % block_size);
    }
    return v;
  }

  std::string write(const std::string &name) const
  {
    const std::string path = scratch(name);
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    uint8_t hdr[512] = {};
    auto put32 = [&](size_t at, uint32_t v) { memcpy(hdr + at, &v, 4); };
    put32(64, signature);
    put32(68, version);
    put32(72, 400);
    put32(76, type);
    put32(380, block_extra);
    put32(340, map_offset);
    put32(344, static_cast<uint32_t>(data_start()));
    memcpy(hdr + 368, &disk_size, 8);
    put32(376, block_size);
    put32(384, blocks);
    EXPECT_EQ(pwrite(fd, hdr, sizeof hdr, 0), 512);
    if (!map.empty()) {
      EXPECT_EQ(pwrite(fd, map.data(), map.size() * 4, map_offset), static_cast<ssize_t>(map.size() * 4));
    }
    std::vector<uint8_t> blk;
    for (uint32_t e : map) {
      if (e == kFree || e == kZero || e >= blocks) continue;
      blk.resize(block_size);
      for (uint32_t i = 0; i < block_size; i++) blk[i] = data_byte(e, i);
      const off_t at = static_cast<off_t>(data_start() + static_cast<uint64_t>(e) * block_size);
      EXPECT_EQ(pwrite(fd, blk.data(), blk.size(), at), static_cast<ssize_t>(blk.size()));
    }
    if (truncate_to >= 0) {
      EXPECT_EQ(ftruncate(fd, truncate_to), 0);
    }
    close(fd);
    return path;
  }
};

/* An open image, closed with the object; err is its error record. */
struct Open {
  explicit Open(const std::string &path) { ctx = vdi_open(path.c_str(), OS_FILE_RDONLY, &err); }
  ~Open() { vdi_close(ctx); }
  std::vector<uint8_t> read_at(uint64_t off, size_t n, int64_t *got = nullptr)
  {
    std::vector<uint8_t> v(n, 0xAA);
    EXPECT_EQ(vdi_seek(ctx, static_cast<int64_t>(off), 0), static_cast<int64_t>(off));
    const int64_t r = vdi_read(ctx, v.data(), n);
    if (got != nullptr) *got = r;
    return v;
  }
  errp_t err{};
  vdi_ctx *ctx = nullptr;
};

TEST(VdiRead, BlocksMapToTheirSlotsAndHolesReadAsZeros)
{
  /* Slots out of order, a free and a discarded block, and a disk that ends
   * inside its last block. */
  Image im = Image::of({2, kFree, 0, kZero, 1, 3});
  im.disk_size -= 1000;
  Open img(im.write("basic.vdi"));
  ASSERT_NE(img.ctx, nullptr) << errp_msg(&img.err);
  EXPECT_EQ(vdi_get_size(img.ctx), static_cast<int64_t>(im.disk_size));

  struct Case {
    uint64_t off;
    size_t len;
  } cases[] = {
      {0, 6 * 4096 - 1000}, /* the whole disk */
      {4000, 200},          /* across an allocated / free boundary */
      {3 * 4096 - 5, 10},   /* allocated into discarded */
      {100, 3 * 4096},      /* four blocks, two pieces unaligned */
      {4096, 4096},         /* exactly the free block */
  };
  for (const auto &c : cases) {
    int64_t got = 0;
    const auto v = img.read_at(c.off, c.len, &got);
    EXPECT_EQ(got, static_cast<int64_t>(c.len)) << c.off;
    EXPECT_EQ(v, im.expect(c.off, c.len)) << "off=" << c.off << " len=" << c.len;
  }
  /* The reader itself runs on past the end of the disk with zeros; the
   * position advances by the whole length. */
  int64_t got = 0;
  const auto tail = img.read_at(im.disk_size - 10, 2000, &got);
  EXPECT_EQ(got, 2000);
  EXPECT_EQ(tail, im.expect(im.disk_size - 10, 2000));
  EXPECT_EQ(vdi_seek(img.ctx, 0, 1), -1); /* position is now past the end */
}

TEST(VdiRead, MapPagesLoadAcrossPageBoundaries)
{
  /* 2500 blocks: three map pages, the last one partial. Only every 7th block
   * is allocated, in reverse slot order. */
  std::vector<uint32_t> map(2500, kFree);
  uint32_t slot = 0;
  for (uint32_t b = 2499; b < 2500; b--) {
    if (b % 7 == 0) map[b] = slot++;
  }
  Image im = Image::of(map, 512);
  Open img(im.write("pages.vdi"));
  ASSERT_NE(img.ctx, nullptr) << errp_msg(&img.err);
  const uint64_t offs[] = {2499ull * 512 - 100, 1024ull * 512 - 300, 0, 2048ull * 512 + 1, 1023ull * 512};
  for (uint64_t off : offs) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(3000, im.disk_size - off));
    EXPECT_EQ(img.read_at(off, n), im.expect(off, n)) << off;
  }
  EXPECT_EQ(img.read_at(0, im.disk_size), im.expect(0, im.disk_size));
}

TEST(VdiRead, OffsetsBeyondFourGiB)
{
  /* 1 MiB blocks: disk offsets past 4 GiB, and a slot whose data lies past
   * 4 GiB in the (sparse) file. */
  std::vector<uint32_t> map(5000, kFree);
  map[0] = 4800;    /* data at ~4.7 GiB of the file */
  map[4500] = 1;    /* disk offset ~4.4 GiB */
  map[4999] = 4999; /* both */
  Image im = Image::of(map, 1u << 20);
  Open img(im.write("big.vdi"));
  ASSERT_NE(img.ctx, nullptr) << errp_msg(&img.err);
  const uint64_t mib = 1ull << 20;
  const uint64_t offs[] = {0, 4500 * mib - 7, 4999 * mib + 12345, 4096 * mib};
  for (uint64_t off : offs) EXPECT_EQ(img.read_at(off, 4096), im.expect(off, 4096)) << off;
  unlink(scratch("big.vdi").c_str());
}

/* A map larger than the reader keeps in memory (300 pages of 1024 entries):
 * blocks whose map pages share a cache slot (pages p and p + 256), read in
 * turns, each read back right every time. */
TEST(VdiRead, MapLargerThanTheCacheReadsInTurns)
{
  std::vector<uint32_t> map(300 * 1024, kFree);
  const uint32_t blocks[] = {5, 5 + 256 * 1024, 1030, 1030 + 256 * 1024, 299 * 1024 + 7, 3 * 1024};
  uint32_t slot = 0;
  for (uint32_t b : blocks) map[b] = slot++;
  Image im = Image::of(map, 512);
  Open img(im.write("wide.vdi"));
  ASSERT_NE(img.ctx, nullptr) << errp_msg(&img.err);
  for (int round = 0; round < 2; round++) {
    for (uint32_t b : blocks) {
      const uint64_t off = static_cast<uint64_t>(b) * 512 - 100; /* the block before it too */
      EXPECT_EQ(img.read_at(off, 700), im.expect(off, 700)) << "block " << b << " round " << round;
    }
  }
}

/* The peak of the process's address space, in KiB. */
uint64_t vm_peak_kib()
{
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  uint64_t kib = 0;
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmPeak:", 7) == 0) kib = strtoull(line + 7, nullptr, 10);
  }
  if (f != nullptr) fclose(f);
  return kib;
}

/* A header claiming 2^32 - 1 blocks over a sparse file that is long enough
 * for such a map: eight opens at once take a few MiB, not 16 GiB each, and
 * the map entries the file does hold are read right. */
TEST(VdiOpen, HugeBlockCountOverASparseFileStaysSmall)
{
  Image im = Image::of({kFree, 0}, 1u << 20);
  im.blocks = 0xFFFFFFFFu;
  im.disk_size = static_cast<uint64_t>(im.blocks) << 20;
  im.data_offset = 1u << 20; /* inside the map: nothing checks that they do not overlap */
  im.truncate_to = static_cast<int64_t>(512 + (static_cast<uint64_t>(im.blocks) + 1) * 4);
  const std::string path = im.write("huge.vdi");
  /* Entries far out in the map: block 3,000,000,000 free, the last in slot 1. */
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint32_t far[] = {kFree, 1};
  EXPECT_EQ(pwrite(fd, &far[0], 4, 512 + 3000000000ll * 4), 4);
  EXPECT_EQ(pwrite(fd, &far[1], 4, 512 + (static_cast<int64_t>(im.blocks) - 1) * 4), 4);
  close(fd);

  const uint64_t peak = vm_peak_kib();
  std::vector<std::unique_ptr<Open>> opens;
  for (int i = 0; i < 8; i++) {
    opens.push_back(std::make_unique<Open>(path));
    ASSERT_NE(opens.back()->ctx, nullptr) << errp_msg(&opens.back()->err);
  }
  Open &img = *opens.front();
  EXPECT_EQ(vdi_get_size(img.ctx), static_cast<int64_t>(im.disk_size));
  EXPECT_EQ(img.read_at(0, 4096), std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(img.read_at(3000000000ull << 20, 4096), std::vector<uint8_t>(4096, 0));
  /* Block 1 is in slot 0, at 1 MiB of the file; the last block in slot 1,
   * where the map's own (zero) entries lie. */
  int64_t got = 0;
  EXPECT_EQ(img.read_at(1u << 20, 4096, &got), im.expect(1u << 20, 4096));
  EXPECT_EQ(img.read_at(im.disk_size - 4096, 4096, &got), std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(got, 4096) << errp_msg(&img.err);
  EXPECT_LT(vm_peak_kib(), peak + 64 * 1024);
  opens.clear();
  unlink(path.c_str());
}

/* An allocated block that the file cuts short, or does not hold at all,
 * fails the reads that need the missing bytes; what the file holds still
 * reads. */
TEST(VdiRead, DataMissingFromTheFileFails)
{
  Image im = Image::of({0, 1, 2, kFree});
  im.truncate_to = static_cast<int64_t>(im.data_start() + 4096 + 100);
  Open img(im.write("short.vdi"));
  ASSERT_NE(img.ctx, nullptr) << errp_msg(&img.err);
  struct Case {
    uint64_t off;
    size_t len;
    bool fails;
  } cases[] = {
      {4000, 300, true},       /* into the cut block */
      {4096 + 100, 10, true},  /* just past the cut */
      {2 * 4096, 4096, true},  /* a block wholly past the end */
      {0, 4096 + 100, false},  /* everything the file holds */
      {3 * 4096, 4096, false}, /* a free block */
  };
  for (const auto &c : cases) {
    int64_t got = 0;
    const auto v = img.read_at(c.off, c.len, &got);
    if (c.fails) {
      EXPECT_EQ(got, -1) << c.off;
      EXPECT_EQ(img.err.code, VERR_DEV_IO_ERROR) << c.off << ": " << errp_msg(&img.err);
    } else {
      EXPECT_EQ(got, static_cast<int64_t>(c.len)) << c.off;
      EXPECT_EQ(v, im.expect(c.off, c.len)) << c.off;
    }
  }
}

TEST(VdiSeek, WhenceAndBounds)
{
  Open img(Image::of({0, 1, 2}).write("seek.vdi"));
  ASSERT_NE(img.ctx, nullptr);
  const int64_t size = 3 * 4096;
  struct Case {
    int64_t off;
    int whence;
    int64_t want; /* -1: refused, position kept */
  } cases[] = {
      {100, 0, 100}, {50, 1, 150},       {-150, 1, 0},       {-1, 2, size - 1},
      {0, 2, -1},    {size, 0, -1},      {-1, 0, -1},        {size - 1, 0, size - 1},
      {1, 1, -1},    {INT64_MAX, 1, -1}, {INT64_MIN, 2, -1}, {-size, 7, 0},
  };
  int64_t pos = 0;
  for (const auto &c : cases) {
    const int64_t r = vdi_seek(img.ctx, c.off, c.whence);
    EXPECT_EQ(r, c.want) << "off=" << c.off << " whence=" << c.whence;
    if (r >= 0) pos = r;
    EXPECT_EQ(vdi_seek(img.ctx, 0, 1), pos);
  }
}

/* Headers that must not open: each with the code the caller sees. */
TEST(VdiOpen, BrokenHeadersAreRefused)
{
  struct Case {
    const char *name;
    void (*spoil)(Image &);
    int code;
  } cases[] = {
      {"wrong signature", [](Image &im) { im.signature = 0xBEDA107E; }, VERR_INVALID_FILE_HEAD},
      {"header cut at 511 bytes", [](Image &im) { im.truncate_to = 511; }, VERR_INVALID_FILE_HEAD},
      {"empty file", [](Image &im) { im.truncate_to = 0; }, VERR_INVALID_FILE_HEAD},
      {"block size 0", [](Image &im) { im.block_size = 0; }, VERR_INVALID_FILE_HEAD},
      /* Data would be read shifted by the extra bytes before each block. */
      {"block extra data", [](Image &im) { im.block_extra = 512; }, VERR_INVALID_FILE_HEAD},
      {"version 0.0 layout", [](Image &im) { im.version = 0; }, VERR_INVALID_FILE_HEAD},
      {"version 2.0", [](Image &im) { im.version = 0x00020000; }, VERR_INVALID_FILE_HEAD},
      /* Blocks it does not hold belong to its parent, not zeros. */
      {"differencing image", [](Image &im) { im.type = 4; }, VERR_INVALID_FILE_HEAD},
      {"undo image", [](Image &im) { im.type = 3; }, VERR_INVALID_FILE_HEAD},
      {"image type 0", [](Image &im) { im.type = 0; }, VERR_INVALID_FILE_HEAD},
      /* A disk larger than its blocks would send lookups past the map. */
      {"disk larger than the map", [](Image &im) { im.disk_size += 1; }, VERR_INVALID_FILE_HEAD},
      {"disk size past int64",
       [](Image &im) {
         im.disk_size = ~0ull;
         im.blocks = ~0u;
         im.block_size = ~0u;
         im.map.assign(3, kFree);
       },
       VERR_INVALID_FILE_HEAD},
      /* A huge block count must not become a huge allocation. */
      {"map past the end of the file",
       [](Image &im) {
         im.blocks = 0x40000000;
         im.block_size = 512;
       },
       VERR_INVALID_FILE_HEAD},
      {"map cut by the end of the file", [](Image &im) { im.truncate_to = 512 + 3 * 4 - 1; }, VERR_INVALID_FILE_HEAD},
  };
  for (const auto &c : cases) {
    Image im = Image::of({0, 1, kFree});
    c.spoil(im);
    Open img(im.write("broken.vdi"));
    EXPECT_EQ(img.ctx, nullptr) << c.name;
    EXPECT_EQ(img.err.code, c.code) << c.name << ": " << errp_msg(&img.err);
  }
  Open none(scratch("missing.vdi"));
  EXPECT_EQ(none.ctx, nullptr);
  EXPECT_EQ(none.err.code, VERR_FILE_NOT_FOUND);
}

TEST(VdiOpen, EmptyDiskOpens)
{
  Open img(Image::of({}).write("empty.vdi"));
  ASSERT_NE(img.ctx, nullptr) << errp_msg(&img.err);
  EXPECT_EQ(vdi_get_size(img.ctx), 0);
  EXPECT_EQ(vdi_seek(img.ctx, 0, 0), -1);
}

/* A map entry naming a slot past the data area is refused at the read that
 * needs it; the other blocks still read. */
TEST(VdiRead, OutOfRangeMapEntryIsRefused)
{
  for (uint32_t bad : {3u, 0x7FFFFFFFu, 0xFFFFFFFDu}) {
    Image im = Image::of({0, bad, 1});
    Open img(im.write("badmap.vdi"));
    ASSERT_NE(img.ctx, nullptr) << errp_msg(&img.err);
    int64_t got = 0;
    img.read_at(4000, 200, &got);
    EXPECT_EQ(got, -1) << bad;
    EXPECT_EQ(img.err.code, VERR_INVALID_FILE_BODY) << bad;
    EXPECT_NE(std::string(img.err.msg).find("out of range"), std::string::npos) << img.err.msg;
    EXPECT_EQ(img.read_at(2 * 4096, 4096), im.expect(2 * 4096, 4096));
  }
}

/* The file losing its map after open is an error, not undefined entries. */
TEST(VdiRead, MapPageMissingAfterOpenFails)
{
  Image im = Image::of(std::vector<uint32_t>(1500, kFree));
  const std::string path = im.write("shrunk.vdi");
  Open img(path);
  ASSERT_NE(img.ctx, nullptr);
  ASSERT_EQ(truncate(path.c_str(), 512 + 4096 + 8), 0);
  int64_t got = 0;
  img.read_at(1200ull * 4096, 10, &got);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(img.err.code, VERR_INVALID_FILE_BODY);
  EXPECT_EQ(img.read_at(0, 10), im.expect(0, 10)); /* the first page is whole */
}

}  // namespace
