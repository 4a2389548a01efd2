// The VMDK stream writer through the block layer (writable ".vmdk" opens go
// to the "vmdk2" driver): the header field by field, the descriptor text, the
// grains read back by a small independent reader here, resuming, complete
// images, open errors, and failing writes (a full disk, 32-bit sectors).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "lib/libblock/bd_test_util.h"
#include "lib/liblog/log2_capture.h"
#include "libblock/bdrv_vmdk2.h"
#include "libvmdk/vmdk_writer.h"

namespace {

/* Syncs still to fail with EIO (see fsync below), and syncs made. */
std::atomic<int> g_failing_syncs{0};
std::atomic<int> g_syncs{0};

}  // namespace

/* A fault on demand: the writer's syncs reach this one, which fails while
 * g_failing_syncs is set and syncs otherwise. */
extern "C" int fsync(int fd)
{
  g_syncs++;
  if (g_failing_syncs.load() > 0) {
    g_failing_syncs--;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using bdtest::Dev;
using bdtest::kRO;
using bdtest::kRW;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kGrain = 65536;

/* The number of deflate threads for the writers opened in its scope. */
struct DeflateThreads {
  explicit DeflateThreads(int n) { vmdk_set_deflate_threads(n); }
  ~DeflateThreads() { vmdk_set_deflate_threads(0); }
  DeflateThreads(const DeflateThreads &) = delete;
  DeflateThreads &operator=(const DeflateThreads &) = delete;
};

uint64_t le(const Bytes &f, size_t off, size_t n)
{
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(f.at(off + i)) << (8 * i);
  return v;
}

std::string url(const std::string &path, uint64_t fsize, const std::string &extra = "")
{
  return path + "?fsize=" + std::to_string(fsize) + extra;
}

std::string new_image(const std::string &name)
{
  const std::string p = bdtest::scratch(name);
  bdtest::write_file(p, {});
  return p;
}

// n bytes of a file from off (fewer at its end): for images too large to read whole.
Bytes read_at(const std::string &path, uint64_t off, uint64_t n)
{
  Bytes b(n);
  const int fd = open(path.c_str(), O_RDONLY);
  const ssize_t got = fd < 0 ? -1 : pread(fd, b.data(), n, static_cast<off_t>(off));
  if (fd >= 0) close(fd);
  b.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return b;
}

void write_at(const std::string &path, uint64_t off, const Bytes &b)
{
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(off)), static_cast<ssize_t>(b.size()));
  close(fd);
}

bool log_has(const std::vector<std::string> &lines, const std::string &text)
{
  for (const auto &l : lines)
    if (l == text) return true;
  return false;
}

// An independent reader of what the writer stores: the virtual disk's bytes
// (capacity sectors), or a failure text.
struct Image {
  Bytes disk;
  std::string error;
  std::vector<uint32_t> entries;  // grain table entries, in grain order
  uint64_t end = 0;               // first byte after the last stored grain
};

Image read_image(const Bytes &f)
{
  Image im;
  const uint64_t cap = le(f, 12, 8), gs = le(f, 20, 8), gtes = le(f, 44, 4), gd = le(f, 56, 8);
  const uint64_t grains = (cap + gs - 1) / gs, gts = (grains + gtes - 1) / gtes;
  im.disk.assign(cap * 512, 0);
  for (uint64_t g = 0; g < grains; ++g) {
    const uint64_t gt = le(f, gd * 512 + (g / gtes) * 4, 4);
    const uint32_t e = static_cast<uint32_t>(le(f, gt * 512 + (g % gtes) * 4, 4));
    im.entries.push_back(e);
    if (e == 0) continue;
    const uint64_t at = uint64_t{e} * 512;
    if (le(f, at, 8) != g * gs) im.error = "lba of grain " + std::to_string(g);
    const uint64_t size = le(f, at + 8, 4);
    const uint64_t want = std::min<uint64_t>(gs * 512, im.disk.size() - g * gs * 512);
    uLongf out = want;
    if (uncompress(im.disk.data() + g * gs * 512, &out, f.data() + at + 12, size) != Z_OK || out != want)
      im.error = "inflate of grain " + std::to_string(g);
    const uint64_t end = (at + 12 + size + 511) / 512 * 512;
    for (uint64_t i = at + 12 + size; i < end; ++i)
      if (f.at(i) != 0) im.error = "padding of grain " + std::to_string(g);
    im.end = std::max(im.end, end);
  }
  (void)gts;
  return im;
}

class VmdkWriter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bdtest::lib_init(); }
};

TEST_F(VmdkWriter, CompleteImageHeaderDescriptorAndGrains)
{
  // Three grains and 1000 bytes: grain 1 all zeros, the last one short and
  // not a whole number of sectors.
  const uint64_t fsize = 3 * kGrain + 1000;
  Bytes data = bdtest::pattern(fsize, 7);
  std::fill(data.begin() + kGrain, data.begin() + 2 * kGrain, 0);
  const std::string p = new_image("full.vmdk");
  {
    Dev dev(url(p, fsize, "&pack_level=6"), kRW);
    ASSERT_TRUE(dev) << dev.error();
    // Unfinished: the client sees the whole disk and may grow into it.
    EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(fsize));
    EXPECT_EQ(dev.get()->type, static_cast<uint32_t>(BD_TYPE_FILE));
    for (uint64_t off = 0; off < fsize; off += 7000) {
      const uint64_t n = std::min<uint64_t>(7000, fsize - off);
      ASSERT_EQ(bd_pwrite(dev.get(), data.data() + off, n, static_cast<int64_t>(off)), static_cast<int64_t>(n));
    }
    EXPECT_EQ(bd_sync(dev.get()), 0);
  }
  const Bytes f = bdtest::read_file(p);
  ASSERT_GE(f.size(), 512u * 30);

  const uint64_t capacity = (fsize + 511) / 512;
  struct Field {
    size_t off, len;
    uint64_t value;
  } header[] = {
      {0, 4, 0x564D444B},  // "KDMV"
      {4, 4, 3},          {8, 4, 0x30001}, {12, 8, capacity}, {20, 8, 128},        {28, 8, 1}, {36, 8, 20},
      {44, 4, 512},       {48, 8, 0},      {56, 8, 21},       {64, 8, 21 + 1 + 4}, {72, 1, 0}, {73, 4, 0x0A0D200A},
      {77, 2, 1},         {79, 8, 0},      {87, 4, 0},        {91, 1, 6},
  };
  for (const Field &h : header) EXPECT_EQ(le(f, h.off, h.len), h.value) << "header offset " << h.off;
  for (size_t i = 92; i < 512; ++i) ASSERT_EQ(f[i], 0) << "header byte " << i;

  const std::string desc(reinterpret_cast<const char *>(f.data()) + 512,
                         strnlen(reinterpret_cast<const char *>(f.data()) + 512, 20 * 512));
  const std::regex want(
      "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=([0-9a-f]{8})\nparentCID=ffffffff\n"
      "createType=\"streamOptimized\"\n\n# Extent description\nRW 386 SPARSE \"full.vmdk\"\n\n"
      "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"[0-9a-f]{24}([0-9a-f]{8})\"\n"
      "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"1\"\nddb.geometry.heads = \"255\"\n"
      "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\n"
      "ddb.toolsVersion = \"2147483647\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(desc, m, want)) << desc;
  EXPECT_EQ(m[1].str(), m[2].str());  // the long content id ends with the CID
  EXPECT_LT(std::stoul(m[1].str(), nullptr, 16), 0xFFFFFFFEul);

  // Directory entry 0 names the table at sector 22; grain 1 (zeros) is not stored.
  EXPECT_EQ(le(f, 21 * 512, 4), 22u);
  const Image im = read_image(f);
  ASSERT_EQ(im.error, "");
  ASSERT_EQ(im.entries.size(), 4u);
  EXPECT_EQ(im.entries[0], 26u);
  EXPECT_EQ(im.entries[1], 0u);
  EXPECT_LT(im.entries[0], im.entries[2]);
  EXPECT_LT(im.entries[2], im.entries[3]);
  Bytes expect = data;
  expect.resize(capacity * 512, 0);
  EXPECT_TRUE(im.disk == expect);
  // The end-of-stream marker closes the file.
  ASSERT_EQ(f.size(), im.end + 512);
  for (size_t i = im.end; i < f.size(); ++i) ASSERT_EQ(f[i], 0);

  // Reopened complete: a finished disk that takes no more data and is left
  // as it is; the disk-image driver reads it.
  {
    Dev dev(url(p, fsize), kRW);
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(fsize));
    EXPECT_EQ(dev.get()->type, static_cast<uint32_t>(BD_TYPE_DISK));
    EXPECT_EQ(bd_pwrite(dev.get(), data.data(), 512, 0), -1);
    EXPECT_EQ(bd_pwrite(dev.get(), data.data(), 512, 2 * kGrain), -1);
    EXPECT_STREQ(bd_strerror(dev.get()), "Only supports tail write data");
  }
  EXPECT_TRUE(bdtest::read_file(p) == f);
  Dev ro(p, kRO);
  ASSERT_TRUE(ro) << ro.error();
  EXPECT_TRUE(ro.read(0, fsize) == data);
}

TEST_F(VmdkWriter, CylindersCappedAtLargeCapacities)
{
  struct Case {
    uint64_t sectors;
    const char *cylinders;
  } cases[] = {
      {1, "1"},
      {16065 * 3, "3"},
      {16065ull * 3 + 1, "4"},
      {1052819775ull, "65535"},
      {1052819776ull, "65535"},  // the formula alone would give 65536
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sectors);
    const std::string p = new_image("cyl.vmdk");
    {
      Dev dev(url(p, c.sectors * 512), kRW);
      ASSERT_TRUE(dev) << dev.error();
    }
    Bytes head(512 * 21);
    FILE *fp = fopen(p.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fread(head.data(), 1, head.size(), fp), head.size());
    fclose(fp);
    const std::string desc(reinterpret_cast<const char *>(head.data()) + 512);
    EXPECT_NE(desc.find("RW " + std::to_string(c.sectors) + " SPARSE"), std::string::npos);
    EXPECT_NE(desc.find(std::string("ddb.geometry.cylinders = \"") + c.cylinders + "\"\n"), std::string::npos) << desc;
    unlink(p.c_str());
  }
}

TEST_F(VmdkWriter, ResumeAfterAnUnfinishedClose)
{
  struct Case {
    uint64_t fsize;
  } cases[] = {{300000}, {300000 + 333}};  // an odd size resumes too
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fsize);
    const Bytes data = bdtest::pattern(c.fsize, 11);
    const std::string p = new_image("resume.vmdk");
    {
      Dev dev(url(p, c.fsize, "&pack_level=9"), kRW);
      ASSERT_TRUE(dev) << dev.error();
      ASSERT_EQ(bd_pwrite(dev.get(), data.data(), 100000, 0), 100000);
    }
    Bytes f = bdtest::read_file(p);
    EXPECT_EQ(memcmp(f.data(), "kdmv", 4), 0);
    EXPECT_EQ(le(f, 79, 8), kGrain);  // grain 1's 34464 bytes were dropped
    const Image part = read_image(f);
    EXPECT_EQ(le(f, 87, 4), part.end / 512);
    EXPECT_EQ(le(f, 91, 1), 9u);
    EXPECT_EQ(f.size(), part.end);
    EXPECT_EQ(part.entries[1], 0u);

    {
      log2test::text_capture cap;
      Dev dev(url(p, c.fsize, "&pack_level=1"), kRW);
      ASSERT_TRUE(dev) << dev.error();
      EXPECT_TRUE(log_has(cap.lines(), "zflag=1 !=old_zflag=9\n"));
      EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(c.fsize));
      EXPECT_EQ(bd_pwrite(dev.get(), data.data(), 512, 0), -1);
      EXPECT_EQ(bd_errno(dev.get()), VERR_INVALID_PARAMETER);
      EXPECT_STREQ(bd_strerror(dev.get()), "Only supports tail write data");
      EXPECT_TRUE(log_has(cap.lines(), "pos=0 < w_offset=65536\n"));
      for (uint64_t off = kGrain; off < c.fsize; off += 50000) {
        const uint64_t n = std::min<uint64_t>(50000, c.fsize - off);
        ASSERT_EQ(bd_pwrite(dev.get(), data.data() + off, n, static_cast<int64_t>(off)), static_cast<int64_t>(n));
      }
    }
    f = bdtest::read_file(p);
    EXPECT_EQ(memcmp(f.data(), "KDMV", 4), 0);
    EXPECT_EQ(le(f, 91, 1), 9u);  // the stored level won
    const Image im = read_image(f);
    ASSERT_EQ(im.error, "");
    Bytes expect = data;
    expect.resize(im.disk.size(), 0);
    EXPECT_TRUE(im.disk == expect);
    unlink(p.c_str());
  }
}

void put_le(Bytes &f, size_t off, size_t n, uint64_t v)
{
  for (size_t i = 0; i < n; ++i) f.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

// An unfinished image of a 5-grain disk: grains 0 to 2 stored (grain 3
// begun, then dropped at close), its header then changed by each row. A
// header that disagrees with the tables or the file is refused with its
// reason and the file left as it was; the others are continued, finished and
// read back.
TEST_F(VmdkWriter, ResumeChecksTheHeaderAgainstTablesAndFile)
{
  const uint64_t fsize = 5 * kGrain;
  const Bytes data = bdtest::pattern(fsize, 21);
  const std::string made = new_image("made.vmdk");
  {
    Dev dev(url(made, fsize, "&pack_level=1"), kRW);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_pwrite(dev.get(), data.data(), 3 * kGrain + 100, 0), static_cast<int64_t>(3 * kGrain + 100));
  }
  const Bytes unfinished = bdtest::read_file(made);
  const Image part = read_image(unfinished);
  ASSERT_EQ(part.error, "");
  ASSERT_EQ(le(unfinished, 79, 8), 3 * kGrain);
  const uint64_t next = le(unfinished, 87, 4), first = part.entries[0], gt = le(unfinished, 21 * 512, 4);
  ASSERT_EQ(unfinished.size(), next * 512);

  struct Row {
    const char *what;
    void (*change)(Bytes &f, uint64_t next, uint64_t first, uint64_t gt);
    const char *reason;  // null: continued
  };
  const Row rows[] = {
      {"next grain set back to the first grain",
       [](Bytes &f, uint64_t, uint64_t first, uint64_t) { put_le(f, 87, 4, first); }, "grain table entry out of order"},
      {"next grain set back into the last grain",
       [](Bytes &f, uint64_t next, uint64_t, uint64_t) { put_le(f, 87, 4, next - 1); },
       "last stored grain does not end before the next grain sector"},
      {"next grain near 2^32", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 87, 4, 0xFFFFFFF0u); },
       "next grain sector past the end of the file"},
      {"next grain one sector past the file",
       [](Bytes &f, uint64_t next, uint64_t, uint64_t) { put_le(f, 87, 4, next + 1); },
       "next grain sector past the end of the file"},
      {"next grain inside the tables", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 87, 4, 22); },
       "next grain sector inside the tables"},
      {"bytes taken inside a grain", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 79, 8, 3 * kGrain + 512); },
       "bytes taken not a whole number of grains"},
      {"bytes taken past the disk", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 79, 8, 5 * kGrain); },
       "bytes taken past the disk"},
      {"descriptor over the directory", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 36, 8, 21); },
       "descriptor overlaps the grain directory"},
      {"directory moved onto the tables", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 56, 8, 22); },
       "grain tables overlap the grains"},
      {"directory entry changed", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 21 * 512, 4, 23); },
       "grain directory does not name the tables behind it"},
      {"grains start inside the tables", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 64, 8, 22); },
       "grain tables overlap the grains"},
      {"grain size not a power of 2", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 20, 8, 96); },
       "grain or table size out of range"},
      {"table entries swapped",
       [](Bytes &f, uint64_t, uint64_t, uint64_t gt) {
         const uint64_t e0 = le(f, gt * 512, 4);
         put_le(f, gt * 512, 4, le(f, gt * 512 + 4, 4));
         put_le(f, gt * 512 + 4, 4, e0);
       },
       "grain table entry out of order"},
      {"a grain's marker names another grain",
       [](Bytes &f, uint64_t, uint64_t, uint64_t gt) { put_le(f, le(f, gt * 512 + 8, 4) * 512, 8, 0); },
       "last stored grain does not end before the next grain sector"},
      {"header all zeros", [](Bytes &f, uint64_t, uint64_t, uint64_t) { std::fill(f.begin(), f.begin() + 512, 0); },
       "header all zeros (its writer stopped before it stored a first header)"},
      {"not a VMDK header", [](Bytes &f, uint64_t, uint64_t, uint64_t) { f[0] = 'x'; },
       "not a VMDK sparse extent header"},
      // Sound: a shorter descriptor, and grains of a writer that stopped after
      // the header was stored (beyond the next grain sector: not in the tables).
      {"descriptor of 10 sectors", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 36, 8, 10); }, nullptr},
      {"unlisted grains past the next grain sector",
       [](Bytes &f, uint64_t, uint64_t, uint64_t) { f.insert(f.end(), 3 * 512, 0x77); }, nullptr},
      // A flush killed after its tables, before its header: the grains the
      // tables list past the bytes taken were never committed and go again.
      {"bytes taken set back", [](Bytes &f, uint64_t, uint64_t, uint64_t) { put_le(f, 79, 8, kGrain); }, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Bytes f = unfinished;
    r.change(f, next, first, gt);
    const std::string p = bdtest::scratch("changed.vmdk");
    bdtest::write_file(p, f);
    errp_t err{};
    bd_ctx *ctx = bd_open2s(url(p, fsize).c_str(), kRW, nullptr, &err);
    if (r.reason != nullptr) {
      EXPECT_EQ(ctx, nullptr);
      if (ctx != nullptr) bd_close(ctx);
      EXPECT_EQ(err.code, VERR_INVALID_FILE_HEAD);
      EXPECT_EQ(std::string(errp_msg(&err)), std::string("VMDK image cannot be continued: ") + r.reason);
      EXPECT_TRUE(bdtest::read_file(p) == f) << "the refused image changed";
      continue;
    }
    ASSERT_NE(ctx, nullptr) << errp_msg(&err);
    const uint64_t taken = le(f, 79, 8);
    ASSERT_EQ(bd_pwrite(ctx, data.data() + taken, fsize - taken, static_cast<int64_t>(taken)),
              static_cast<int64_t>(fsize - taken));
    EXPECT_EQ(bd_close(ctx), 0);
    const Bytes done = bdtest::read_file(p);
    EXPECT_EQ(memcmp(done.data(), "KDMV", 4), 0);
    const Image im = read_image(done);
    EXPECT_EQ(im.error, "");
    EXPECT_TRUE(im.disk == data);
  }
}

// What a writer leaves when it is killed (its file copied while it is
// open): a new image before its first flush continues from its start. After a flush the image continues from the last whole grain
// taken by then, also when grains were stored after it; a flush at a grain's
// end takes that grain too, and a flush with every byte taken completes the
// image. The descriptor is written once: the finished image keeps the one the
// first flush stored.
TEST_F(VmdkWriter, AFlushLeavesAnImageThatResumes)
{
  const uint64_t fsize = 6 * kGrain + 1000;
  const Bytes data = bdtest::pattern(fsize, 22);
  const std::string p = new_image("open.vmdk");
  struct Copy {
    const char *name;
    uint64_t taken;  // the bytes the image continues from; fsize: complete
    Bytes f;
  } copies[] = {{"flushed", 2 * kGrain, {}},
                {"grains stored after the flush", 2 * kGrain, {}},
                {"flushed at a grain's end", 5 * kGrain, {}},
                {"flushed with every byte", fsize, {}}};
  const std::string unflushed = bdtest::scratch("unflushed.vmdk");
  {
    const DeflateThreads one(1);  // grains 0 and 1 are stored by the write that leaves them
    Dev dev(url(p, fsize, "&pack_level=1"), kRW);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_pwrite(dev.get(), data.data(), 2 * kGrain + 10, 0), static_cast<int64_t>(2 * kGrain + 10));
    bdtest::write_file(unflushed, bdtest::read_file(p));
  }
  const Bytes killed = bdtest::read_file(unflushed);
  ASSERT_GT(killed.size(), 21u * 512);
  EXPECT_EQ(memcmp(killed.data(), "kdmv", 4), 0);
  EXPECT_EQ(le(killed, 79, 8), 0u);  // the open's header: nothing taken yet
  {
    Dev dev(url(unflushed, fsize), kRW);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_pwrite(dev.get(), data.data(), fsize, 0), static_cast<int64_t>(fsize));
  }
  const Image started_over = read_image(bdtest::read_file(unflushed));
  EXPECT_EQ(started_over.error, "");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), started_over.disk.begin()));

  // The same writes again, now with flushes.
  bdtest::write_file(p, {});
  {
    const DeflateThreads one(1);
    Dev dev(url(p, fsize, "&pack_level=1"), kRW);
    ASSERT_TRUE(dev) << dev.error();
    auto write = [&](uint64_t from, uint64_t to) {
      ASSERT_EQ(bd_pwrite(dev.get(), data.data() + from, to - from, static_cast<int64_t>(from)),
                static_cast<int64_t>(to - from));
    };
    write(0, 2 * kGrain + 10);
    ASSERT_EQ(bd_sync(dev.get()), 0);
    copies[0].f = bdtest::read_file(p);
    const uint64_t flushed_size = bdtest::read_file(p).size();
    write(2 * kGrain + 10, 4 * kGrain + 10);
    copies[1].f = bdtest::read_file(p);
    EXPECT_GT(copies[1].f.size(), flushed_size);  // grains 2 and 3, not in the header
    write(4 * kGrain + 10, 5 * kGrain);
    ASSERT_EQ(bd_sync(dev.get()), 0);
    copies[2].f = bdtest::read_file(p);
    write(5 * kGrain, fsize);
    ASSERT_EQ(bd_sync(dev.get()), 0);
    copies[3].f = bdtest::read_file(p);
  }
  const Bytes finished = bdtest::read_file(p);
  EXPECT_TRUE(finished == copies[3].f) << "the close after a completing flush changed the image";
  const std::string desc(finished.begin() + 512, finished.begin() + 21 * 512);
  Bytes expect = data;
  expect.resize((fsize + 511) / 512 * 512, 0);
  for (Copy &c : copies) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(c.f.begin() + 512, c.f.begin() + 21 * 512), desc);
    const std::string copy = bdtest::scratch("copy.vmdk");
    bdtest::write_file(copy, c.f);
    if (c.taken == fsize) {
      EXPECT_EQ(memcmp(c.f.data(), "KDMV", 4), 0);
    } else {
      EXPECT_EQ(memcmp(c.f.data(), "kdmv", 4), 0);
      EXPECT_EQ(le(c.f, 79, 8), c.taken);
      Dev dev(url(copy, fsize), kRW);
      ASSERT_TRUE(dev) << dev.error();
      EXPECT_EQ(bd_pwrite(dev.get(), data.data(), 512, static_cast<int64_t>(c.taken) - 512), -1);
      ASSERT_EQ(bd_pwrite(dev.get(), data.data() + c.taken, fsize - c.taken, static_cast<int64_t>(c.taken)),
                static_cast<int64_t>(fsize - c.taken));
    }
    const Bytes done = bdtest::read_file(copy);
    EXPECT_EQ(memcmp(done.data(), "KDMV", 4), 0);
    const Image im = read_image(done);
    ASSERT_EQ(im.error, "");
    EXPECT_TRUE(im.disk == expect);
  }
}

TEST_F(VmdkWriter, GapsReadAsZeros)
{
  const uint64_t fsize = 5 * kGrain;
  const Bytes src = bdtest::pattern(fsize, 3);
  Bytes expect(fsize, 0);
  const std::string p = new_image("gaps.vmdk");
  {
    Dev dev(url(p, fsize, "&pack_level=1"), kRW);
    ASSERT_TRUE(dev) << dev.error();
    // Pieces of one grain apart, touching, and across grains, always forward.
    const std::pair<uint64_t, uint64_t> pieces[] = {
        {0, 100}, {300, 100}, {400, 50}, {2 * kGrain + 10, kGrain}, {fsize - 10, 10}};
    for (auto [off, n] : pieces) {
      ASSERT_EQ(bd_pwrite(dev.get(), src.data() + off, n, static_cast<int64_t>(off)), static_cast<int64_t>(n));
      std::copy(src.begin() + off, src.begin() + off + n, expect.begin() + off);
    }
    // Past the disk: nothing taken.
    EXPECT_EQ(bd_pwrite(dev.get(), src.data(), 10, static_cast<int64_t>(fsize) + 1), 0);
  }
  const Bytes f = bdtest::read_file(p);
  EXPECT_EQ(memcmp(f.data(), "KDMV", 4), 0);
  const Image im = read_image(f);
  ASSERT_EQ(im.error, "");
  EXPECT_EQ(im.entries[1], 0u);  // never written
  EXPECT_TRUE(im.disk == expect);
}

TEST_F(VmdkWriter, OpenErrors)
{
  const std::string hundred = bdtest::scratch("hundred.vmdk");
  bdtest::write_file(hundred, Bytes(100, 1));
  const std::string foreign = bdtest::scratch("foreign.vmdk");
  bdtest::write_file(foreign, Bytes(4096, 0x41));
  const std::string fresh = new_image("fresh.vmdk");
  const std::string missing = bdtest::scratch("missing.vmdk");
  struct Case {
    std::string url;
    int code;
    const char *msg;  // null: any text
  } cases[] = {
      {fresh, VERR_WRITE_PROTECT, "Only supports read-only"},
      {fresh + "?fsize=0", VERR_INVALID_PARAMETER, "Only supports read-only"},
      {fresh + "?fsize=-4096", VERR_INVALID_PARAMETER, "Only supports read-only"},
      {url(hundred, 4096), VERR_INVALID_FILE_HEAD, "Invalid file head data."},
      {url(fresh, 4096, "&pack_level=10"), VERR_NO_MEMORY, "Memory allocation failed."},
      {url(fresh, 4096, "&pack_level=-1"), VERR_NO_MEMORY, "Memory allocation failed."},
      {url(foreign, 4096), 0, nullptr},
      {url(missing, 4096), 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    errp_t err{};
    bd_ctx *ctx = bd_open2s(c.url.c_str(), kRW, nullptr, &err);
    EXPECT_EQ(ctx, nullptr);
    if (ctx != nullptr) bd_close(ctx);
    if (c.msg != nullptr) {
      EXPECT_EQ(err.code, c.code);
      EXPECT_STREQ(errp_msg(&err), c.msg);
    }
  }
  EXPECT_EQ(bdtest::file_size(missing), -1);  // never created
  EXPECT_EQ(bdtest::file_size(fresh), 0);
  EXPECT_EQ(bdtest::file_size(foreign), 4096);

  // Another fsize than the image was made with.
  const std::string p = new_image("other.vmdk");
  {
    Dev dev(url(p, 8192), kRW);
    ASSERT_TRUE(dev);
  }
  log2test::text_capture cap;
  errp_t err{};
  EXPECT_EQ(bd_open2s(url(p, 4096).c_str(), kRW, nullptr, &err), nullptr);
  EXPECT_TRUE(log_has(cap.lines(), "n_fize=4096 != o_fize=16\n"));
}

TEST_F(VmdkWriter, DriverChoiceAndOneWriterAtATime)
{
  EXPECT_EQ(bdrv_vmdk2_probe("/x/a.VmDk", OS_FILE_RDWR, nullptr), 0);
  EXPECT_EQ(bdrv_vmdk2_probe("file:///x/a.vmdk?fsize=1", OS_FILE_RDWR, nullptr), 0);
  EXPECT_EQ(bdrv_vmdk2_probe("/x/a.vmdk", OS_FILE_RDONLY, nullptr), -1);
  EXPECT_EQ(bdrv_vmdk2_probe("/x/a.vmdk.raw", OS_FILE_RDWR, nullptr), -1);
  EXPECT_EQ(bdrv_vmdk2_probe("http://h/a.vmdk", OS_FILE_RDWR, nullptr), -1);
  EXPECT_EQ(bd_url_drv_type("/x/a.vmdk"), BDRV_SMIF);  // read-only opens read images

  const std::string p = new_image("busy.vmdk");
  {
    Dev first(url(p, kGrain), kRW);
    ASSERT_TRUE(first) << first.error();
    Dev second(url(p, kGrain), kRW);
    EXPECT_FALSE(second);
    EXPECT_EQ(second.error(), "image is in use");
  }
  Dev again(url(p, kGrain), kRW);
  EXPECT_TRUE(again) << again.error();
}

// A grain that cannot be stored fails the write that hands it over or, when
// a deflate thread has it, the next write or flush at the latest; every call
// after it fails too, and so does the close: a flush never reports grains
// stored that are not.
TEST_F(VmdkWriter, FailedWritesReachTheCaller)
{
  const Bytes data = bdtest::pattern(3 * kGrain, 5);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const DeflateThreads fixed(threads);
    // A file that cannot grow past what the open stored (a full disk, as
    // far as the writer can tell): the grain cannot be stored, and the final
    // writes of close fail.
    const std::string full = new_image("full_disk.vmdk");
    errp_t err{};
    bd_ctx *ctx = bd_open2s(url(full, 3 * kGrain).c_str(), kRW, nullptr, &err);
    ASSERT_NE(ctx, nullptr) << errp_msg(&err);
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    const struct rlimit cap = {static_cast<rlim_t>(bdtest::file_size(full)), was.rlim_max};
    const sighandler_t xfsz = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cap), 0);
    if (bd_pwrite(ctx, data.data(), kGrain + 512, 0) != -1) {
      EXPECT_EQ(bd_sync(ctx), -1);
    }
    EXPECT_EQ(bd_errno(ctx), os_verr_get(EFBIG));
    EXPECT_EQ(bd_pwrite(ctx, data.data() + kGrain + 512, 512, kGrain + 512), -1);
    EXPECT_EQ(bd_sync(ctx), -1);
    EXPECT_EQ(bd_close(ctx), -1);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
    signal(SIGXFSZ, xfsz);

    // Grain sectors are 32-bit: a grain that would end past them fails
    // instead of wrapping onto the header.
    const std::string p = new_image("wrap.vmdk");
    {
      Dev dev(url(p, 4 * kGrain), kRW);
      ASSERT_TRUE(dev);
    }
    // The (sparse) file reaches the next grain sector, as the header must.
    Bytes f = bdtest::read_file(p);
    for (int i = 0; i < 4; ++i) f[87 + i] = 0xFF;
    f[87] = 0xF0;
    bdtest::write_file(p, f);
    const int64_t sparse = int64_t{0xFFFFFFF0} * 512;
    ASSERT_EQ(truncate(p.c_str(), sparse), 0);
    ctx = bd_open2s(url(p, 4 * kGrain).c_str(), kRW, nullptr, &err);
    ASSERT_NE(ctx, nullptr) << errp_msg(&err);
    if (bd_pwrite(ctx, data.data(), kGrain + 1, 0) != -1) {
      EXPECT_EQ(bd_sync(ctx), -1);
    }
    EXPECT_EQ(bd_errno(ctx), VERR_FILE_TOO_BIG);
    EXPECT_EQ(bd_close(ctx), -1);  // the grain still cannot be stored
    EXPECT_EQ(bdtest::file_size(p), sparse);
    unlink(p.c_str());
  }
}

// A disk of 64 TiB with three grains: only the tables under grains written
// are held and stored; the others stay holes in the file (not 4 GiB of
// zeros). Continuing the image reads its tables piece by piece past the
// holes (an entry far behind them is still found) and completes it.
TEST_F(VmdkWriter, LargeDiskStoresOnlyTheTablesWritten)
{
  const uint64_t fsize = 64ull << 40;
  const uint64_t grains = fsize / kGrain, gts = grains / 512, gd_sectors = gts * 4 / 512;
  const uint64_t overhead = 21 + gd_sectors + gts * 4;
  const uint64_t far = 10ull << 30;  // in table 320
  const Bytes data = bdtest::pattern(kGrain, 41);
  const std::string p = new_image("large.vmdk");
  {
    Dev dev(url(p, fsize, "&pack_level=1"), kRW);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_pwrite(dev.get(), data.data(), kGrain, 0), static_cast<int64_t>(kGrain));
    ASSERT_EQ(bd_pwrite(dev.get(), data.data(), kGrain, far), static_cast<int64_t>(kGrain));
  }
  const Bytes head = read_at(p, 0, 512);
  ASSERT_EQ(head.size(), 512u);
  EXPECT_EQ(memcmp(head.data(), "kdmv", 4), 0);
  EXPECT_EQ(le(head, 64, 8), overhead);
  EXPECT_EQ(le(head, 79, 8), far + kGrain);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), le(head, 87, 4) * 512);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16ull << 20);  // the 8 MiB directory, two tables, two grains

  auto entry = [&](uint64_t g) {
    const uint64_t gt = le(read_at(p, 21 * 512 + g / 512 * 4, 4), 0, 4);
    EXPECT_EQ(gt, 21 + gd_sectors + g / 512 * 4) << "directory entry " << g / 512;
    return le(read_at(p, gt * 512 + g % 512 * 4, 4), 0, 4);
  };
  auto grain_ok = [&](uint64_t g) {
    const uint64_t e = entry(g);
    const Bytes m = read_at(p, e * 512, 12);
    if (e == 0 || m.size() != 12 || le(m, 0, 8) != g * 128) return false;
    const Bytes packed = read_at(p, e * 512 + 12, le(m, 8, 4));
    Bytes out(kGrain);
    uLongf n = kGrain;
    return uncompress(out.data(), &n, packed.data(), packed.size()) == Z_OK && n == kGrain && out == data;
  };
  EXPECT_EQ(entry(0), overhead);
  EXPECT_TRUE(grain_ok(0));
  EXPECT_TRUE(grain_ok(far / kGrain));
  EXPECT_EQ(entry(1), 0u);
  EXPECT_EQ(entry(grains - 1), 0u);

  // A stored entry in a table far behind the holes, past the bytes taken (a
  // flush killed before its header): found, dropped, and cleared in the file
  // although no later grain lands in that table.
  const uint64_t stray_grain = 100000 * 512 + 2;
  const uint64_t stray = (21 + gd_sectors + 100000 * 4) * 512 + 8;
  write_at(p, stray,
           {static_cast<uint8_t>(overhead), static_cast<uint8_t>(overhead >> 8), static_cast<uint8_t>(overhead >> 16),
            static_cast<uint8_t>(overhead >> 24)});
  ASSERT_EQ(entry(stray_grain), overhead);

  {
    Dev dev(url(p, fsize), kRW);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_pwrite(dev.get(), data.data(), kGrain, fsize - kGrain), static_cast<int64_t>(kGrain));
  }
  EXPECT_EQ(memcmp(read_at(p, 0, 4).data(), "KDMV", 4), 0);
  EXPECT_TRUE(grain_ok(0));
  EXPECT_TRUE(grain_ok(far / kGrain));
  EXPECT_TRUE(grain_ok(grains - 1));
  EXPECT_EQ(entry(grains - 2), 0u);
  EXPECT_EQ(entry(stray_grain), 0u);
  unlink(p.c_str());
}

// Grain g of a large image read through its directory and table, inflated;
// empty when it is not stored or does not read back.
Bytes grain_of(const std::string &p, uint64_t g)
{
  const Bytes head = read_at(p, 0, 512);
  const uint64_t gd = le(head, 56, 8);
  const uint64_t gt = le(read_at(p, gd * 512 + g / 512 * 4, 4), 0, 4);
  const uint64_t e = le(read_at(p, gt * 512 + g % 512 * 4, 4), 0, 4);
  const Bytes m = read_at(p, e * 512, 12);
  if (e == 0 || m.size() != 12 || le(m, 0, 8) != g * 128) return {};
  const Bytes packed = read_at(p, e * 512 + 12, le(m, 8, 4));
  Bytes out(kGrain);
  uLongf n = kGrain;
  if (uncompress(out.data(), &n, packed.data(), packed.size()) != Z_OK || n != kGrain) return {};
  return out;
}

// A client writing one sector in each table's stretch of a large disk makes
// the writer hold a table per write. Past its bound the writer stores them
// as a flush does: the image copied while the writer is still open (as a
// kill leaves it) continues from there, and finishes with every sector.
TEST_F(VmdkWriter, TablesHeldPastTheBoundAreStored)
{
  const uint64_t stretch = 512 * kGrain, tables = 4500, fsize = tables * stretch;
  const Bytes sector = bdtest::pattern(512, 51);
  Bytes expect(kGrain, 0);
  std::copy(sector.begin(), sector.end(), expect.begin());
  const std::string p = new_image("scattered.vmdk");
  const std::string copy = bdtest::scratch("scattered_copy.vmdk");
  {
    const DeflateThreads one(1);
    Dev dev(url(p, fsize, "&pack_level=1"), kRW);
    ASSERT_TRUE(dev) << dev.error();
    for (uint64_t t = 0; t < tables; ++t)
      ASSERT_EQ(bd_pwrite(dev.get(), sector.data(), 512, static_cast<int64_t>(t * stretch)), 512) << t;
    bdtest::write_file(copy, bdtest::read_file(p));
  }
  unlink(p.c_str());
  const Bytes head = read_at(copy, 0, 91);
  ASSERT_EQ(head.size(), 91u);
  ASSERT_EQ(memcmp(head.data(), "kdmv", 4), 0) << "no header before the close";
  const uint64_t taken = le(head, 79, 8);
  EXPECT_GT(taken, 0u);
  EXPECT_EQ(taken % stretch, 0u);  // the sector of the table it stopped in is sent again
  {
    Dev dev(url(copy, fsize), kRW);
    ASSERT_TRUE(dev) << dev.error();
    for (uint64_t t = taken / stretch; t < tables; ++t)
      ASSERT_EQ(bd_pwrite(dev.get(), sector.data(), 512, static_cast<int64_t>(t * stretch)), 512) << t;
    EXPECT_EQ(bd_pwrite(dev.get(), sector.data(), 512, static_cast<int64_t>(fsize - 512)), 512);
  }
  EXPECT_EQ(memcmp(read_at(copy, 0, 4).data(), "KDMV", 4), 0);
  for (const uint64_t t : {uint64_t{0}, taken / stretch - 1, taken / stretch, tables - 1})
    EXPECT_TRUE(grain_of(copy, t * 512) == expect) << "grain of table " << t;
  unlink(copy.c_str());
}

// An unfinished image offered for resume whose every table after the one it
// continues in names one grain past the bytes taken (a killed writer leaves
// such entries only in the tables under the grains since its last flush).
// The resume holds no table for them: its heap grows by far less than the
// tables, and later writes make no sync. A first flush that fails after the
// entries were cleared leaves an image that resumes again; a flush clears
// them in the file, and the image finishes with every grain written.
TEST_F(VmdkWriter, AResumeHoldsNoTableForEntriesPastTheBytesTaken)
{
  const uint64_t tables = 8192, stretch = 512 * kGrain, fsize = tables * stretch;
  const uint64_t gd_sectors = tables * 4 / 512;
  const Bytes data = bdtest::pattern(65 * kGrain, 71);
  const std::string p = new_image("stale.vmdk");
  const DeflateThreads one(1);
  {
    Dev dev(url(p, fsize, "&pack_level=1"), kRW);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_pwrite(dev.get(), data.data(), kGrain, 0), static_cast<int64_t>(kGrain));
  }
  ASSERT_EQ(le(read_at(p, 0, 512), 79, 8), kGrain);
  const uint64_t first_gt = 21 + gd_sectors;
  const uint32_t planted = static_cast<uint32_t>(le(read_at(p, first_gt * 512, 4), 0, 4));  // grain 0's sector
  ASSERT_NE(planted, 0u);
  auto entry = [&](uint64_t g) { return le(read_at(p, (first_gt + g / 512 * 4) * 512 + g % 512 * 4, 4), 0, 4); };
  {
    const int fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (uint64_t t = 0; t < tables; ++t) {
      const uint64_t g = t == 0 ? 5 : t * 512 + t % 512;
      ASSERT_EQ(pwrite(fd, &planted, 4, static_cast<off_t>((first_gt + t * 4) * 512 + g % 512 * 4)), 4);
    }
    close(fd);
  }
  ASSERT_EQ(entry(tables * 512 - 1), planted);
  const Bytes planted_image = bdtest::read_file(p);

  // Open, 64 writes of a grain each, then a flush whose first sync fails.
  {
    const uint64_t before = bdtest::heap_bytes();
    errp_t err{};
    bd_ctx *ctx = bd_open2s(url(p, fsize).c_str(), kRW, nullptr, &err);
    ASSERT_NE(ctx, nullptr) << errp_msg(&err);
    const uint64_t grown = bdtest::heap_bytes() - before;
    EXPECT_LT(grown, 2u << 20) << "the resume holds the tables past the bytes taken";
    const int syncs = g_syncs;
    for (uint64_t g = 1; g <= 64; ++g)
      ASSERT_EQ(bd_pwrite(ctx, data.data() + g * kGrain, kGrain, static_cast<int64_t>(g * kGrain)),
                static_cast<int64_t>(kGrain));
    EXPECT_EQ(g_syncs - syncs, 0) << "writes after the resume sync";
    g_failing_syncs = 1;
    EXPECT_EQ(bd_sync(ctx), -1);
    g_failing_syncs = 0;
    EXPECT_EQ(bd_close(ctx), -1);
  }
  EXPECT_EQ(le(read_at(p, 0, 512), 79, 8), kGrain) << "the header moved after a failed sync";
  EXPECT_EQ(entry(tables * 512 - 1), 0u) << "the flush did not clear the entries";

  // Resumed again from there, and from the planted image: both finish whole.
  const std::string again = bdtest::scratch("stale_again.vmdk");
  bdtest::write_file(again, planted_image);
  for (const std::string &image : {p, again}) {
    SCOPED_TRACE(image);
    {
      Dev dev(url(image, fsize), kRW);
      ASSERT_TRUE(dev) << dev.error();
      ASSERT_EQ(bd_pwrite(dev.get(), data.data() + kGrain, 64 * kGrain, static_cast<int64_t>(kGrain)),
                static_cast<int64_t>(64 * kGrain));
      ASSERT_EQ(bd_sync(dev.get()), 0);
      ASSERT_EQ(bd_pwrite(dev.get(), data.data(), 512, static_cast<int64_t>(fsize - 512)), 512);
    }
    EXPECT_EQ(memcmp(read_at(image, 0, 4).data(), "KDMV", 4), 0);
    for (uint64_t g = 0; g <= 64; ++g)
      EXPECT_TRUE(grain_of(image, g) == Bytes(data.begin() + long(g * kGrain), data.begin() + long((g + 1) * kGrain)))
          << "grain " << g;
    for (const uint64_t t : {uint64_t{1}, tables / 2, tables - 2}) {  // the last one holds the last grain
      const uint64_t g = t * 512 + t % 512;
      EXPECT_EQ(le(read_at(image, (first_gt + t * 4) * 512 + g % 512 * 4, 4), 0, 4), 0u) << "table " << t;
    }
  }
  unlink(p.c_str());
  unlink(again.c_str());
}

// A sync that failed may have lost pages the system could not write, and a
// later sync would report success without them: the writer fails. Every
// later flush, write and the close fail, and the header stays the one the
// last good flush stored.
TEST_F(VmdkWriter, AFailedSyncFailsTheWriter)
{
  const uint64_t fsize = 8 * kGrain;
  const Bytes data = bdtest::pattern(fsize, 31);
  const std::string p = new_image("sync.vmdk");
  const DeflateThreads one(1);
  errp_t err{};
  bd_ctx *ctx = bd_open2s(url(p, fsize, "&pack_level=1").c_str(), kRW, nullptr, &err);
  ASSERT_NE(ctx, nullptr) << errp_msg(&err);
  ASSERT_EQ(bd_pwrite(ctx, data.data(), 2 * kGrain, 0), static_cast<int64_t>(2 * kGrain));
  ASSERT_EQ(bd_sync(ctx), 0);
  const Bytes head = read_at(p, 0, 512);
  ASSERT_EQ(bd_pwrite(ctx, data.data() + 2 * kGrain, 2 * kGrain, 2 * kGrain), static_cast<int64_t>(2 * kGrain));
  g_failing_syncs = 1;
  EXPECT_EQ(bd_sync(ctx), -1);
  EXPECT_EQ(bd_errno(ctx), os_verr_get(EIO));
  g_failing_syncs = 0;
  EXPECT_EQ(bd_sync(ctx), -1) << "a sync after a failed one reports the image stored";
  EXPECT_EQ(bd_pwrite(ctx, data.data() + 4 * kGrain, 512, 4 * kGrain), -1);
  EXPECT_EQ(bd_close(ctx), -1);
  EXPECT_TRUE(read_at(p, 0, 512) == head);
}

// A writer killed after grains it stored past its last flush leaves them
// behind the state a later open continues from. Finished with data that
// packs smaller, the image still ends at its end-of-stream marker: none of
// the earlier grains trail it.
TEST_F(VmdkWriter, AFinishedImageEndsAtItsEndMarker)
{
  const uint64_t fsize = 8 * kGrain;
  const Bytes data = bdtest::pattern(fsize, 61);
  const std::string p = new_image("trail.vmdk");
  const std::string copy = bdtest::scratch("trail_copy.vmdk");
  {
    const DeflateThreads one(1);
    Dev dev(url(p, fsize, "&pack_level=1"), kRW);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_pwrite(dev.get(), data.data(), 2 * kGrain, 0), static_cast<int64_t>(2 * kGrain));
    ASSERT_EQ(bd_sync(dev.get()), 0);
    ASSERT_EQ(bd_pwrite(dev.get(), data.data() + 2 * kGrain, 5 * kGrain, 2 * kGrain), static_cast<int64_t>(5 * kGrain));
    bdtest::write_file(copy, bdtest::read_file(p));
  }
  ASSERT_EQ(le(bdtest::read_file(copy), 79, 8), 2 * kGrain);
  Bytes expect(data.begin(), data.begin() + 2 * kGrain);
  expect.resize(fsize, 0);
  expect[fsize - 1] = 1;
  {
    Dev dev(url(copy, fsize), kRW);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_pwrite(dev.get(), expect.data() + 2 * kGrain, fsize - 2 * kGrain, 2 * kGrain),
              static_cast<int64_t>(fsize - 2 * kGrain));
  }
  const Bytes f = bdtest::read_file(copy);
  EXPECT_EQ(memcmp(f.data(), "KDMV", 4), 0);
  const Image im = read_image(f);
  ASSERT_EQ(im.error, "");
  EXPECT_TRUE(im.disk == expect);
  EXPECT_EQ(f.size(), im.end + 512);
  EXPECT_TRUE(std::all_of(f.end() - 512, f.end(), [](uint8_t b) { return b == 0; }));
  unlink(p.c_str());
  unlink(copy.c_str());
}

// Grains are deflated on several threads but stored in order: the image is
// the same, byte for byte, whatever the number of threads, at every level
// (all but the descriptor, whose content ids are random), also when a flush
// comes in between; and the independent reader reads the source back.
TEST_F(VmdkWriter, ImagesAreTheSameWhateverTheThreads)
{
  const uint64_t fsize = 40 * kGrain + 3000;
  Bytes data = bdtest::pattern(fsize, 31);
  std::fill(data.begin() + 5 * kGrain, data.begin() + 9 * kGrain, 0);
  for (uint64_t at = 20 * kGrain; at < fsize; ++at) data[at] = static_cast<uint8_t>("line of text\n"[at % 13]);
  auto make = [&](int level, int threads) {
    const std::string p = new_image("threads.vmdk");
    const DeflateThreads fixed(threads);
    {
      Dev dev(url(p, fsize, "&pack_level=" + std::to_string(level)), kRW);
      EXPECT_TRUE(dev) << dev.error();
      for (uint64_t off = 0; off < fsize; off += 7000) {
        const uint64_t n = std::min<uint64_t>(7000, fsize - off);
        EXPECT_EQ(bd_pwrite(dev.get(), data.data() + off, n, static_cast<int64_t>(off)), static_cast<int64_t>(n));
        if (off == 21000 * 7) {
          EXPECT_EQ(bd_sync(dev.get()), 0);
        }
      }
    }
    Bytes f = bdtest::read_file(p);
    std::fill(f.begin() + 512, f.begin() + 21 * 512, 0);
    return f;
  };
  for (int level : {0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    const Bytes one = make(level, 1);
    const Image im = read_image(one);
    EXPECT_EQ(im.error, "");
    Bytes want = data;
    want.resize(im.disk.size(), 0);
    EXPECT_TRUE(im.disk == want);
    for (int threads : {2, 3, 8}) EXPECT_TRUE(make(level, threads) == one) << threads << " threads";
  }
}

}  // namespace
