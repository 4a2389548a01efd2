// Reads and writes through the block layer: whole-sector bridging on RAM
// disks (byte-identical to a reference buffer at any offset and length, also
// for a last sector that is short), the device end, the kmem device, the
// cipher path (caller's data stays plain, units numbered by device offset)
// and the pattern writer.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_cipher.h"
#include "libpal/os/os_sysinfo.h"
#include "lib/libblock/bd_test_util.h"

/* Last error of a test driver's refusal. */
#define BD_ERR_TEST(ctx) ERRP_SET(&(ctx)->errp, VERR_NOT_SUPPORTED, nullptr)

namespace {

using bdtest::Dev;
using bdtest::kRO;
using bdtest::kRW;

class Io : public testing::Test {
 protected:
  static void SetUpTestSuite() { bdtest::lib_init(); }
};

struct Span {
  uint64_t offset, len;
};

/* Writes and reads through dev and a reference buffer side by side. */
void check_same(bd_ctx *dev, std::vector<uint8_t> &ref, const Span &w, uint32_t seed)
{
  SCOPED_TRACE("offset=" + std::to_string(w.offset) + " len=" + std::to_string(w.len));
  const std::vector<uint8_t> data = bdtest::pattern(w.len, seed);
  ASSERT_EQ(bd_pwrite(dev, data.data(), w.len, static_cast<int64_t>(w.offset)), static_cast<int64_t>(w.len))
      << bd_strerror(dev);
  std::copy(data.begin(), data.end(), ref.begin() + static_cast<long>(w.offset));
  std::vector<uint8_t> back(w.len + 2, 0xEE);
  ASSERT_EQ(bd_pread(dev, back.data() + 1, w.len, static_cast<int64_t>(w.offset)), static_cast<int64_t>(w.len))
      << bd_strerror(dev);
  EXPECT_EQ(back[0], 0xEE);
  EXPECT_EQ(back[w.len + 1], 0xEE) << "read past the requested length";
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 1));
}

TEST_F(Io, UnalignedTransfersMatchAReferenceBuffer)
{
  struct Disk {
    const char *url;
    uint64_t size;
    uint32_t sector;
  };
  const Disk disks[] = {
      {"dev://umem_disk?size=1M", 1 << 20, 512},
      {"dev://umem_disk?size=1M&sector_size=4096", 1 << 20, 4096},
      {"dev://umem_disk?size=1000001", 1000001, 512},                   /* last sector is 65 bytes */
      {"dev://umem_disk?size=1000001&sector_size=4096", 1000001, 4096}, /* last sector is 577 bytes */
  };
  for (const Disk &d : disks) {
    SCOPED_TRACE(d.url);
    Dev dev(d.url, kRW);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_size(dev.get()), static_cast<int64_t>(d.size));
    std::vector<uint8_t> ref(d.size, 0);
    const uint64_t s = d.sector, z = d.size;
    const Span fixed[] = {
        {100, 1},                                               /* inside one sector */
        {500, 100},                                             /* across one sector boundary */
        {s - 1, 2},                                             /* two bytes, two sectors */
        {0, s},                                                 /* one whole sector */
        {s, 3 * s},                                             /* aligned, whole sectors */
        {s / 2, 5 * s},                                         /* head, middle and tail */
        {7, 64 * 1024 + 13},                                    /* long and odd */
        {z - s - 3, s + 3},                                     /* ends at the device end */
        {z - 1, 1},                                             /* the very last byte */
        {z - (z % s == 0 ? s : z % s), z % s == 0 ? s : z % s}, /* the whole last (short) sector */
    };
    uint32_t seed = 1;
    for (const Span &w : fixed) check_same(dev.get(), ref, w, seed++);
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200; i++) {
      const uint64_t off = rng() % z;
      const uint64_t len = 1 + rng() % std::min<uint64_t>(z - off, 3 * s + 100);
      check_same(dev.get(), ref, {off, len}, seed++);
    }
    std::vector<uint8_t> all(z);
    ASSERT_EQ(bd_pread(dev.get(), all.data(), z, 0), static_cast<int64_t>(z));
    EXPECT_TRUE(all == ref);
    std::vector<uint8_t> viabuf(1234);
    ASSERT_EQ(bd_pread_buf(dev.get(), viabuf.data(), viabuf.size(), 777), 1234);
    EXPECT_TRUE(std::equal(viabuf.begin(), viabuf.end(), ref.begin() + 777));
    /* All of the range, or nothing counted as read. */
    ASSERT_EQ(bd_pread_buf(dev.get(), viabuf.data(), 5, static_cast<int64_t>(z - 5)), 5);
    EXPECT_TRUE(std::equal(viabuf.begin(), viabuf.begin() + 5, ref.end() - 5));
    EXPECT_EQ(bd_pread_buf(dev.get(), viabuf.data(), 10, static_cast<int64_t>(z - 5)), -1);
    EXPECT_EQ(bd_pread_buf(dev.get(), viabuf.data(), 1, static_cast<int64_t>(z)), -1);
  }
}

/* Devices used from different threads at once share no bridging buffer. */
TEST_F(Io, DevicesOnSeveralThreadsStayApart)
{
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &bad] {
      Dev dev("dev://umem_disk?size=256K&sector_size=4096", kRW);
      if (!dev) {
        bad[t] = -1;
        return;
      }
      std::mt19937 rng(t);
      for (int i = 0; i < 300; i++) {
        const uint64_t off = rng() % (200 * 1024), len = 1 + rng() % 9000;
        const std::vector<uint8_t> data(len, static_cast<uint8_t>(t * 50 + i));
        std::vector<uint8_t> back(len);
        if (bd_pwrite(dev.get(), data.data(), len, static_cast<int64_t>(off)) != static_cast<int64_t>(len) ||
            bd_pread(dev.get(), back.data(), len, static_cast<int64_t>(off)) != static_cast<int64_t>(len) ||
            back != data)
          bad[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST_F(Io, TheDeviceEndIsAHardLimit)
{
  const uint64_t z = 1000001;
  Dev dev("dev://umem_disk?size=1000001", kRW);
  ASSERT_TRUE(dev) << dev.error();
  const std::vector<uint8_t> data(4096, 0x77);
  struct Row {
    uint64_t offset, len;
  };
  for (const Row &r : {Row{z, 1}, Row{z - 10, 20}, Row{z + 4096, 512}, Row{0, z + 1}}) {
    std::vector<uint8_t> big(r.len, 0x77);
    EXPECT_EQ(bd_pwrite(dev.get(), big.data(), r.len, static_cast<int64_t>(r.offset)), -1) << r.offset;
    EXPECT_EQ(bd_errno(dev.get()), VERR_DISK_FULL);
  }
  /* Nothing of the refused writes reached the disk. */
  std::vector<uint8_t> tail(100, 0xEE);
  ASSERT_EQ(bd_pread(dev.get(), tail.data(), 100, static_cast<int64_t>(z - 100)), 100);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 100);
  /* Reads stop at the end, as they do at the end of a file. */
  EXPECT_EQ(bd_pread(dev.get(), tail.data(), 100, static_cast<int64_t>(z)), 0);
  EXPECT_EQ(bd_pread(dev.get(), tail.data(), 100, static_cast<int64_t>(z - 30)), 30);
  EXPECT_EQ(bd_pread(dev.get(), tail.data(), 100, -7), -1);
}

TEST_F(Io, KmemReadsZerosOnlyInSectorZeroAndNeverWrites)
{
  Dev dev("dev://kmem_disk?size=1M", kRW);
  ASSERT_TRUE(dev) << dev.error();
  std::vector<uint8_t> buf(512, 0xAA);
  ASSERT_EQ(bd_pread(dev.get(), buf.data(), 512, 0), 512);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 512);
  std::fill(buf.begin(), buf.end(), 0xAA);
  ASSERT_EQ(bd_pread(dev.get(), buf.data(), 100, 17), 100);
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 100, 0), 100);
  EXPECT_EQ(bd_pread(dev.get(), buf.data(), 512, 512), -1);
  EXPECT_EQ(bd_pread(dev.get(), buf.data(), 512, 511), -1);
  EXPECT_EQ(bd_pwrite(dev.get(), buf.data(), 512, 0), -1);

  /* It stands for memory that must be free: a limit, with both numbers. */
  errp_t err{};
  EXPECT_EQ(bd_open2s("dev://kmem_disk?size=1P", kRO, nullptr, &err), nullptr);
  EXPECT_EQ(err.code, VERR_NO_MEMORY);
  EXPECT_NE(std::string(errp_msg(&err)).find("kmem disk size 1125899906842624 is more than the free memory ("),
            std::string::npos)
      << errp_msg(&err);
}

TEST_F(Io, SizesUpTo99ArePercentOfFreeMemory)
{
  const double free_now = static_cast<double>(os_mem_free());
  ASSERT_GT(free_now, 0);
  for (const char *url : {"dev://umem_disk?size=50", "dev://kmem_disk?size=50"}) {
    Dev dev(url, kRO);
    ASSERT_TRUE(dev) << url << ": " << dev.error();
    const double size = static_cast<double>(bd_size(dev.get()));
    EXPECT_NEAR(size / (free_now / 2), 1.0, 0.2) << url;
  }
}

TEST_F(Io, PatternWriter)
{
  Dev dev("dev://umem_disk?size=1M&sector_size=4096", kRW);
  ASSERT_TRUE(dev) << dev.error();
  uint64_t max = 0;
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_PWRITEX_MAX, &max, sizeof max), 0);
  EXPECT_EQ(max, 8191u);
  bd_pwritex_t run{0, 1000, 10000};
  EXPECT_EQ(bd_ioctl(dev.get(), BD_IOCTL_PWRITEX, &run, sizeof run), -1) << "not prepared";
  bd_pwritex_init_t init{0xCD, 3000};
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_PWRITEX_INIT, &init, sizeof init), 0) << bd_strerror(dev.get());
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_PWRITEX, &run, sizeof run), 0) << bd_strerror(dev.get());
  std::vector<uint8_t> back(12000);
  ASSERT_EQ(bd_pread(dev.get(), back.data(), back.size(), 0), 12000);
  for (size_t i = 0; i < back.size(); i++) ASSERT_EQ(back[i], i >= 1000 && i < 11000 ? 0xCD : 0) << i;
  bd_pwritex_t past{0, (1 << 20) - 100, 200};
  EXPECT_EQ(bd_ioctl(dev.get(), BD_IOCTL_PWRITEX, &past, sizeof past), -1);
}

/* A stand-in cipher: each byte is mixed with its 512-byte unit number on the
 * device, so a unit numbered wrongly reads back wrong. */
uint8_t mask(uint64_t unit, size_t i) { return static_cast<uint8_t>(unit * 131 + i * 7 + 0x5C); }
const bd_cipher_ops kXorCipher = {
    [](const char *alg) -> void * { return strcmp(alg, "aes") == 0 ? const_cast<char *>("xor") : nullptr; },
    [](void *, const uint8_t *, uint32_t) { return 0; },
    [](void *, uint64_t offset, const void *in, void *out, uint64_t len) {
      for (uint64_t i = 0; i < len; i++)
        static_cast<uint8_t *>(out)[i] = static_cast<const uint8_t *>(in)[i] ^ mask((offset + i) / 512, i % 512);
      return 0;
    },
    [](void *, uint64_t offset, void *buf, uint64_t len) {
      for (uint64_t i = 0; i < len; i++) static_cast<uint8_t *>(buf)[i] ^= mask((offset + i) / 512, i % 512);
      return 0;
    },
    [](void *) {},
};

class Crypt : public Io {
 protected:
  void SetUp() override { bd_cipher_set_ops(&kXorCipher); }
  void TearDown() override { bd_cipher_set_ops(nullptr); }
};

TEST_F(Crypt, WritesLeaveTheCallersBufferPlain)
{
  const std::string img = bdtest::scratch("crypt.img");
  bdtest::write_file(img, std::vector<uint8_t>(1 << 20, 0));
  struct Row {
    std::string url;
    uint64_t vol_start; /* alignment is checked on the device offset */
  };
  const Row rows[] = {
      {img + "?alg=aes&key=" + std::string(60, '0') + "0011", 0}, /* a file: no bridging */
      {img + "?alg=aes&sector_offset=3", 1536},                /* a window on it */
      {"dev://umem_disk?size=2M&sector_size=4096&alg=aes", 0}, /* bridged, 512-aligned inside 4096 */
  };
  for (const auto &[url, vol_start] : rows) {
    SCOPED_TRACE(url);
    Dev dev(url, kRW);
    ASSERT_TRUE(dev) << dev.error();
    /* Longer than one encryption piece, and not sector-aligned on the 4096 disk. */
    const std::vector<uint8_t> plain = bdtest::pattern(BD_CRYPT_CHUNK + 3 * 512, 9);
    std::vector<uint8_t> buf = plain;
    ASSERT_EQ(bd_pwrite(dev.get(), buf.data(), buf.size(), 1536), static_cast<int64_t>(buf.size()))
        << bd_strerror(dev.get());
    EXPECT_TRUE(buf == plain) << "the caller's buffer was changed";
    std::vector<uint8_t> back(plain.size());
    ASSERT_EQ(bd_pread(dev.get(), back.data(), back.size(), 1536), static_cast<int64_t>(back.size()));
    EXPECT_TRUE(back == plain);

    std::vector<uint8_t> odd(1000);
    EXPECT_EQ(bd_pread(dev.get(), odd.data(), odd.size(), 0), -1);
    EXPECT_STREQ(bd_strerror(dev.get()), "len=1000 crypt must 512 alignment");
    EXPECT_EQ(bd_pwrite(dev.get(), buf.data(), 512, 256), -1);
    EXPECT_EQ(std::string(bd_strerror(dev.get())),
              "offset=" + std::to_string(vol_start + 256) + " crypt must 512 alignment");
    EXPECT_TRUE(buf == plain);
  }
  /* On the file the data units are numbered by their offset in the file. */
  const std::vector<uint8_t> raw = bdtest::read_file(img);
  const std::vector<uint8_t> plain = bdtest::pattern(BD_CRYPT_CHUNK + 3 * 512, 9);
  const uint64_t at = 3 * 512 + 1536; /* the window's write */
  for (uint64_t i = 0; i < plain.size(); i++)
    ASSERT_EQ(raw[at + i], plain[i] ^ mask((at + i) / 512, (at + i) % 512)) << i;
}

/* The partition table of an encrypted disk is read through the cipher, in
 * whole units, whichever table readers run before the MBR's. */
TEST_F(Crypt, PartitionWindowOnAnEncryptedDisk)
{
  const std::string img = bdtest::scratch("crypt_parts.img");
  bdtest::write_file(img, std::vector<uint8_t>(1 << 20, 0));
  std::vector<uint8_t> mbr(512, 0);
  const uint32_t first = 64, count = 100;
  mbr[446 + 4] = 0x83;
  memcpy(&mbr[446 + 8], &first, 4);
  memcpy(&mbr[446 + 12], &count, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  const std::vector<uint8_t> data = bdtest::pattern(4096, 11);
  {
    Dev whole(img + "?alg=aes", kRW);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(bd_pwrite(whole.get(), mbr.data(), mbr.size(), 0), 512) << bd_strerror(whole.get());
    ASSERT_EQ(bd_pwrite(whole.get(), data.data(), data.size(), first * 512), 4096) << bd_strerror(whole.get());
  }
  ASSERT_NE(bdtest::read_file(img)[510], 0x55) << "the table is stored encrypted";
  Dev part(img + "?alg=aes&vol_idx=1", kRO);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(bd_size(part.get()), static_cast<int64_t>(count * 512));
  EXPECT_EQ(part.read(0, data.size()), data);
}

/* ---- partial-sector writes from several handles on one disk ---- */

/* A test driver: "shared://" opens a disk of 4096-byte sectors held in one
 * buffer that every handle shares, as every connection on one block device
 * shares the disk. Reads pause, so a read-modify-write is easy to cut. */
constexpr uint64_t kSharedSize = 64 * 4096;
std::vector<uint8_t> g_shared(kSharedSize);

int shared_probe(const char *url, uint32_t, const comm_plugin_ops *)
{
  return strncmp(url, "shared://", 9) == 0 ? 0 : -1;
}
void *shared_open(const char *, bdrv_open_req *req)
{
  req->ctx->size = kSharedSize;
  req->ctx->type = BD_TYPE_DISK;
  req->ctx->sector_size = 4096;
  req->ctx->share_key = 0x5eed;
  return g_shared.data();
}
int shared_close(void *) { return 0; }
int64_t shared_read(bd_ctx *, void *h, int64_t off, void *buf, uint64_t len)
{
  memcpy(buf, static_cast<uint8_t *>(h) + off, len);
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  return static_cast<int64_t>(len);
}
int64_t shared_write(bd_ctx *, void *h, int64_t off, const void *buf, uint64_t len)
{
  memcpy(static_cast<uint8_t *>(h) + off, buf, len);
  return static_cast<int64_t>(len);
}
int64_t shared_size(bd_ctx *, void *) { return kSharedSize; }
int shared_ioctl(bd_ctx *ctx, void *, uint32_t code, void *arg, uint32_t arglen)
{
  if (code == BD_IOCTL_GET_DRV_INFO && arglen >= sizeof(os_file_info_t)) {
    auto *info = static_cast<os_file_info_t *>(arg);
    info->type = BD_TYPE_DISK;
    info->size = kSharedSize;
    return 0;
  }
  BD_ERR_TEST(ctx);
  return -1;
}

TEST_F(Io, PartialSectorWritesOfTwoHandlesLoseNothing)
{
  static const bdrv_ops kShared = {.type = 99,
                                   .plugin = nullptr,
                                   .name = "shared",
                                   .probe = shared_probe,
                                   .open = shared_open,
                                   .close = shared_close,
                                   .read = shared_read,
                                   .readz = nullptr,
                                   .write = shared_write,
                                   .writez = nullptr,
                                   .size = shared_size,
                                   .ioctl = shared_ioctl};
  static const int registered = bd_drv_register(&kShared);
  ASSERT_EQ(registered, 0);
  bdtest::race_two_writers("shared://disk", kSharedSize / 4096, 4096, 2048);
}

/* The same on a real block device, when a loop device can be made here. */
TEST_F(Io, PartialSectorWritesOnALoopDeviceLoseNothing)
{
  const std::string img = bdtest::scratch("loop.img");
  bdtest::write_file(img, std::vector<uint8_t>(256 * 512, 0));
  std::string dev = bdtest::run("losetup -f --show " + img);
  while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
  if (dev.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no loop device here";
  bdtest::race_two_writers(dev, 256, 512, 256);
  bdtest::run("losetup -d " + dev);
}

}  // namespace
