// "vol_idx" windows on images partitioned by the real tools: each partition
// reads as the dd slice of the image, the window is a hard limit for writes,
// and the indexes and recorded sizes that do not fit are refused or cut.
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_part.h"
#include "lib/libblock/bd_test_util.h"

namespace {

using bdtest::Dev;
using bdtest::kRO;
using bdtest::kRW;

struct Part {
  uint64_t start, length; /* sectors of 512 */
};

constexpr uint64_t kImgSize = 16 << 20;

/* "start=S, size=L" of each partition line of "sfdisk -d", in its order. */
std::vector<Part> sfdisk_parts(const std::string &img)
{
  std::vector<Part> out;
  std::istringstream in(bdtest::run("sfdisk -d " + img));
  std::string line;
  while (std::getline(in, line)) {
    const size_t s = line.find("start=");
    const size_t z = line.find("size=");
    if (s == std::string::npos || z == std::string::npos) continue;
    out.push_back({std::stoull(line.substr(s + 6)), std::stoull(line.substr(z + 5))});
  }
  return out;
}

/* "N:Ss:Es:Ls:..." lines of "parted -m unit s print". */
std::vector<Part> parted_parts(const std::string &img)
{
  std::vector<Part> out;
  std::istringstream in(bdtest::run("parted -s -m " + img + " unit s print"));
  std::string line;
  while (std::getline(in, line)) {
    unsigned n;
    unsigned long long s, e, l;
    if (sscanf(line.c_str(), "%u:%llus:%llus:%llus:", &n, &s, &e, &l) == 4) out.push_back({s, l});
  }
  return out;
}

class Partitions : public testing::Test {
 protected:
  static void SetUpTestSuite() { bdtest::lib_init(); }
  void SetUp() override
  {
    for (const char *t : {"sfdisk", "parted"})
      if (!bdtest::have_tool(t)) GTEST_SKIP() << t << " is not installed";
  }

  /* A 16 MiB image of random bytes with a table written by a tool. */
  static std::string image(const std::string &name, const std::string &tool_cmd)
  {
    const std::string path = bdtest::scratch(name);
    bdtest::write_file(path, bdtest::pattern(kImgSize, 3));
    bdtest::run(tool_cmd + " " + path);
    return path;
  }
  static std::string sfdisk_image()
  {
    return image("dos.img",
                 "printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=6144, size=2048, type=83\\n"
                 "start=8192, size=16384, type=5\\nstart=10240, size=2048, type=83\\n"
                 "start=14336, size=4096, type=83\\n' | sfdisk");
  }
};

void expect_slices(const std::string &img, const std::vector<Part> &parts)
{
  const std::vector<uint8_t> whole = bdtest::read_file(img);
  for (size_t k = 1; k <= parts.size(); k++) {
    SCOPED_TRACE("vol_idx=" + std::to_string(k));
    Dev dev(img + "?vol_idx=" + std::to_string(k), kRO);
    ASSERT_TRUE(dev) << dev.error();
    const uint64_t start = parts[k - 1].start * 512, len = parts[k - 1].length * 512;
    ASSERT_EQ(bd_size(dev.get()), static_cast<int64_t>(len));
    int64_t got = 0;
    const std::vector<uint8_t> v = dev.read(0, len + 512, &got);
    ASSERT_EQ(got, static_cast<int64_t>(len)) << "a read stops at the window's end";
    EXPECT_TRUE(std::equal(v.begin(), v.end(), whole.begin() + static_cast<long>(start)));
    bd_volume_t vol{};
    ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_VOLUME, &vol, sizeof vol), 0);
    EXPECT_EQ(vol.start, start);
  }
}

TEST_F(Partitions, DosPartitionsReadAsTheirSlices)
{
  const std::string img = sfdisk_image();
  const std::vector<Part> parts = sfdisk_parts(img);
  ASSERT_EQ(parts.size(), 5u); /* two primaries, the extended entry, two logicals */
  /* The block layer lists the data partitions: primaries, then logicals in chain order. */
  expect_slices(img, {parts[0], parts[1], parts[3], parts[4]});

  Dev five(img + "?vol_idx=5", kRO);
  EXPECT_FALSE(five);
  EXPECT_NE(five.error().find("vol_idx=5 valid values: 0-4 (0: the whole disk)"), std::string::npos) << five.error();
}

/* "vol_idx" with "sector_offset": the table is read where the offset puts the
 * start (a disk stored inside a device; its partitions count from there);
 * when there is none, the table at sector 0 counts and the offset is taken
 * inside the partition. Never the whole device with the partition dropped. */
TEST_F(Partitions, SectorOffsetWithAPartition)
{
  const std::string dos = sfdisk_image();
  const std::vector<uint8_t> dos_bytes = bdtest::read_file(dos);
  /* The same disk stored 64 sectors into a device whose own start is blank. */
  const std::string nested = bdtest::scratch("nested.img");
  std::vector<uint8_t> nested_bytes(64 * 512 + dos_bytes.size(), 0);
  std::copy(dos_bytes.begin(), dos_bytes.end(), nested_bytes.begin() + 64 * 512);
  bdtest::write_file(nested, nested_bytes);
  const std::string plain = bdtest::scratch("plain.img");
  bdtest::write_file(plain, std::vector<uint8_t>(kImgSize, 0));

  struct Row {
    std::string name;
    const std::vector<uint8_t> *bytes;
    uint64_t start, size; /* sectors; size 0: refused with error */
    const char *error;
  };
  const std::vector<uint8_t> zeros(kImgSize, 0);
  const Row rows[] = {
      {dos + "?vol_idx=1&sector_offset=8", &dos_bytes, 2048 + 8, 4096 - 8, nullptr},
      {dos + "?vol_idx=2&sector_offset=2047", &dos_bytes, 6144 + 2047, 1, nullptr},
      {dos + "?vol_idx=1&sector_offset=4096", nullptr, 0, 0,
       "sector_offset=4096 is not inside partition 1 (4096 sectors)"},
      {dos + "?vol_idx=7&sector_offset=8", nullptr, 0, 0, "vol_idx=7 valid values: 0-4 (0: the whole disk)"},
      {nested + "?vol_idx=2&sector_offset=64", &nested_bytes, 64 + 6144, 2048, nullptr},
      {plain + "?vol_idx=1&sector_offset=8", &zeros, 8, kImgSize / 512 - 8, nullptr},
      {plain + "?vol_idx=1", &zeros, 0, kImgSize / 512, nullptr},
      {dos + "?vol_idx=", nullptr, 0, 0,
       "query key \"vol_idx\" has no value: it takes a whole number (0: the whole disk)"},
      {dos + "?vol_idx=1&sector_offset=", nullptr, 0, 0, "query key \"sector_offset\" has no value"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Dev dev(r.name, kRO);
    if (r.size == 0) {
      EXPECT_FALSE(dev);
      EXPECT_NE(dev.error().find(r.error), std::string::npos) << dev.error();
      continue;
    }
    ASSERT_TRUE(dev) << dev.error();
    bd_volume_t vol{};
    ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_VOLUME, &vol, sizeof vol), 0);
    EXPECT_EQ(vol.start, r.start * 512);
    ASSERT_EQ(bd_size(dev.get()), static_cast<int64_t>(r.size * 512));
    int64_t got = 0;
    const std::vector<uint8_t> v = dev.read(0, 512, &got);
    ASSERT_EQ(got, 512);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), r.bytes->begin() + static_cast<long>(r.start * 512)));
  }
}

TEST_F(Partitions, GptPartitionsReadAsTheirSlices)
{
  const std::string img = image("gpt.img",
                                "sh -c 'parted -s \"$0\" mklabel gpt mkpart a 1MiB 3MiB mkpart b 3MiB 7MiB "
                                "mkpart c 9MiB 15MiB'");
  const std::vector<Part> parts = parted_parts(img);
  ASSERT_EQ(parts.size(), 3u);
  expect_slices(img, parts);
}

TEST_F(Partitions, AWriteNeverLeavesItsPartition)
{
  const std::string img = sfdisk_image();
  const std::vector<uint8_t> before = bdtest::read_file(img);
  const uint64_t p1_end = (2048 + 4096) * 512ULL; /* partition 2 starts here */
  {
    Dev dev(img + "?vol_idx=1", kRW);
    ASSERT_TRUE(dev) << dev.error();
    const uint64_t size = static_cast<uint64_t>(bd_size(dev.get()));
    ASSERT_EQ(size, 4096 * 512u);
    const std::vector<uint8_t> ones(4096, 0x11);
    struct Row {
      uint64_t offset, len;
    };
    for (const Row &r : {Row{size - 512, 1024}, Row{size - 1, 2}, Row{size, 512}, Row{size + 512, 512}}) {
      EXPECT_EQ(bd_pwrite(dev.get(), ones.data(), r.len, static_cast<int64_t>(r.offset)), -1) << r.offset;
      EXPECT_EQ(bd_errno(dev.get()), VERR_DISK_FULL);
    }
    bd_pwritex_init_t init{0x22, 4096};
    ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_PWRITEX_INIT, &init, sizeof init), 0);
    bd_pwritex_t run{0, size - 4096, 8192};
    EXPECT_EQ(bd_ioctl(dev.get(), BD_IOCTL_PWRITEX, &run, sizeof run), -1);
    /* Raw file operations would ignore the window: they are not offered. */
    uint32_t chain = 1;
    ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_CHAIN_SUPPORT, &chain, sizeof chain), 0);
    EXPECT_EQ(chain, 0u);
    EXPECT_EQ(bd_truncate(dev.get(), 0), -1);
    /* The last whole sector of the partition is still writable. */
    EXPECT_EQ(bd_pwrite(dev.get(), ones.data(), 512, static_cast<int64_t>(size - 512)), 512);
  }
  const std::vector<uint8_t> after = bdtest::read_file(img);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(
      std::equal(after.begin() + static_cast<long>(p1_end), after.end(), before.begin() + static_cast<long>(p1_end)))
      << "partition 2 and beyond changed";
  /* In partition 1 only the pattern writer's first chunk and the last sector changed. */
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<long>(p1_end - 4096), before.begin()));
  for (uint64_t i = p1_end - 4096; i < p1_end; i++) ASSERT_EQ(after[i], i < p1_end - 512 ? 0x22 : 0x11) << i;
}

TEST_F(Partitions, RecordedSizesPastTheDeviceEnd)
{
  /* An MBR written by hand: partition 1 runs past the end of the 16 MiB
   * image, partition 2 starts past it. */
  const std::string img = bdtest::scratch("past.img");
  std::vector<uint8_t> data = bdtest::pattern(kImgSize, 5);
  uint8_t *mbr = data.data();
  memset(mbr + 446, 0, 64);
  auto entry = [&](int i, uint32_t start, uint32_t count) {
    uint8_t *e = mbr + 446 + 16 * i;
    e[4] = 0x83;
    memcpy(e + 8, &start, 4);
    memcpy(e + 12, &count, 4);
  };
  entry(0, 2048, 1 << 20);
  entry(1, 40000, 2048);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  bdtest::write_file(img, data);

  Dev one(img + "?vol_idx=1", kRO);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(bd_size(one.get()), static_cast<int64_t>(kImgSize - 2048 * 512));
  Dev two(img + "?vol_idx=2", kRO);
  EXPECT_FALSE(two);
  EXPECT_EQ(two.error(), "volume size error [start=20480000 size=0]");

  part_vols list{};
  char msg[4096];
  ASSERT_EQ(libpart_get(img.c_str(), &list, msg), 0) << msg;
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.dev_size, kImgSize);
  libpart_free(&list);
  part_vol vol{};
  EXPECT_EQ(libpart_get_vol((img + "?sector_offset=1").c_str(), 1, &vol, msg), 0) << msg;
  EXPECT_EQ(vol.start, 0u) << "no table one sector in: the whole device";
  EXPECT_EQ(libpart_get_vol("dev://kmem_disk?size=1M", 1, &vol, msg), 0) << msg;
  EXPECT_EQ(vol.length, 1u << 20);
}

}  // namespace
