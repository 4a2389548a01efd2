// The "vdi" block driver: images made by qemu-img (dynamic and static) read
// back byte for byte through the block layer, the probe, the read-only rule,
// the end of the disk, and broken images reported through the device's
// error record.
#include "libblock/bdrv_vdi.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "lib/libblock/bd_test_util.h"

namespace {

using bdtest::kRO;
using bdtest::kRW;

constexpr uint64_t kMiB = 1u << 20;
/* Six 1 MiB blocks, the last one partial and not a whole number of sectors;
 * blocks 1, 3 and 5 are holes that qemu-img leaves unallocated. */
constexpr uint64_t kRawSize = 5 * kMiB + 12345;
constexpr uint64_t kDiskSize = (kRawSize + 511) / 512 * 512;

std::string url_of(const std::string &path) { return "file://" + path; }

/* Opened through bd_open2s; err holds the open's failure. */
struct Dev2 {
  Dev2(const std::string &url, uint32_t oflag) { ctx = bd_open2s(url.c_str(), oflag, nullptr, &err); }
  ~Dev2()
  {
    if (ctx != nullptr) {
      EXPECT_EQ(bd_close(ctx), 0);
    }
  }
  bd_ctx *ctx = nullptr;
  errp_t err{};
};

class VdiDrv : public testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    bdtest::lib_init();
    raw_ = bdtest::pattern(kRawSize, 42);
    for (uint64_t b = 1; b * kMiB < kRawSize; b += 2) {
      memset(raw_.data() + b * kMiB, 0, std::min(kMiB, kRawSize - b * kMiB));
    }
    bdtest::write_file(bdtest::scratch("holes.raw"), raw_);
  }
  static void TearDownTestSuite() { bdtest::run("rm -rf " + bdtest::scratch_dir()); }
  static std::string sh(const std::string &cmd) { return bdtest::run("cd " + bdtest::scratch_dir() + " && " + cmd); }

  /* The disk's expected bytes: the raw file, then zeros up to the sector. */
  static uint8_t expect(uint64_t off) { return off < kRawSize ? raw_[off] : 0; }

  /* A dynamic image made once, copied by tests that spoil it. */
  static std::string dynamic_image()
  {
    const std::string path = bdtest::scratch("dyn.vdi");
    if (bdtest::file_size(path) < 0) sh("qemu-img convert -f raw -O vdi holes.raw dyn.vdi");
    return path;
  }

  static std::vector<uint8_t> raw_;
};
std::vector<uint8_t> VdiDrv::raw_;

TEST_F(VdiDrv, QemuImagesReadBackIdentical)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  struct Row {
    const char *image;
    const char *make;
    bool sparse; /* the holes take no room in the file */
  } rows[] = {
      {"dyn.vdi", "qemu-img convert -f raw -O vdi holes.raw dyn.vdi", true},
      {"STATIC.VDI", "qemu-img convert -f raw -O vdi -o static=on holes.raw STATIC.VDI", false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.image);
    sh(r.make);
    const std::string path = bdtest::scratch(r.image);
    ASSERT_GT(bdtest::file_size(path), 0);
    EXPECT_EQ(bdtest::file_size(path) < static_cast<int64_t>(kDiskSize), r.sparse);

    Dev2 dev(url_of(path), kRO);
    ASSERT_NE(dev.ctx, nullptr) << errp_msg(&dev.err);
    EXPECT_EQ(bd_size(dev.ctx), static_cast<int64_t>(kDiskSize));
    bd_info info{};
    ASSERT_EQ(bd_get_info(dev.ctx, &info), 0);
    EXPECT_STREQ(info.bd_type, "vdi");
    EXPECT_EQ(info.type, static_cast<uint32_t>(BD_TYPE_BDEV));

    /* Chunks of an odd length cross block boundaries and holes everywhere. */
    std::vector<uint8_t> all(kDiskSize, 0xAA);
    for (uint64_t off = 0; off < kDiskSize;) {
      const uint64_t n = std::min<uint64_t>(300007, kDiskSize - off);
      ASSERT_EQ(bd_pread(dev.ctx, all.data() + off, n, static_cast<int64_t>(off)), static_cast<int64_t>(n)) << off;
      off += n;
    }
    size_t bad = 0;
    for (uint64_t i = 0; i < kDiskSize && bad < 5; i++) {
      if (all[i] != expect(i)) {
        ADD_FAILURE() << "byte " << i;
        bad++;
      }
    }
    /* A read at the layer's position (offset -1), which the layer turns into
     * an explicit offset: this driver keeps no position of its own. */
    ASSERT_EQ(bd_seek(dev.ctx, static_cast<int64_t>(2 * kMiB - 10)), 0);
    uint8_t seq[20];
    ASSERT_EQ(bd_pread(dev.ctx, seq, sizeof seq, -1), 20);
    for (int i = 0; i < 20; i++) EXPECT_EQ(seq[i], expect(2 * kMiB - 10 + i)) << i;

    /* Reads end at the end of the disk. */
    uint8_t tail[4096];
    EXPECT_EQ(bd_pread(dev.ctx, tail, sizeof tail, static_cast<int64_t>(kDiskSize - 100)), 100);
    EXPECT_EQ(bd_pread(dev.ctx, tail, sizeof tail, static_cast<int64_t>(kDiskSize)), 0);
  }
}

/* The driver's own slots, without the layer's window in front of them. */
TEST_F(VdiDrv, DriverSlotsEndAtTheDiskAndRefuseWrites)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  const bdrv_ops *drv = bdrv_vdi_drv();
  const std::string url = url_of(dynamic_image());
  auto ctx = std::make_unique<bd_ctx>();
  bdrv_open_req req{nullptr, OS_FILE_RDONLY, 0, ctx.get(), nullptr, url.c_str()};
  void *h = drv->open(url.c_str(), &req);
  ASSERT_NE(h, nullptr) << errp_msg(&ctx->errp);
  EXPECT_EQ(ctx->size, kDiskSize);
  EXPECT_EQ(ctx->type, static_cast<uint32_t>(BD_TYPE_BDEV));
  EXPECT_EQ(ctx->drv_positioned, 0);
  EXPECT_EQ(drv->size(ctx.get(), h), static_cast<int64_t>(kDiskSize));

  std::vector<uint8_t> buf(8192, 0xAA);
  struct Case {
    uint64_t off, len;
    int64_t want;
  } cases[] = {
      {kDiskSize - 1000, 8192, 1000},
      {kDiskSize, 8192, 0},
      {kDiskSize + 5 * kMiB, 10, 0},
      {kMiB - 4096, 8192, 8192},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(drv->read(ctx.get(), h, static_cast<int64_t>(c.off), buf.data(), c.len), c.want) << c.off;
    for (int64_t i = 0; i < c.want; i++) ASSERT_EQ(buf[i], expect(c.off + i)) << c.off << "+" << i;
  }

  EXPECT_EQ(drv->write(ctx.get(), h, 0, buf.data(), 512), -1);
  EXPECT_EQ(ctx->errp.code, VERR_NOT_SUPPORTED);
  EXPECT_STREQ(errp_msg(&ctx->errp), "Not supported.");
  /* Nothing is ever written, so a flush has nothing to do and succeeds. */
  EXPECT_EQ(drv->ioctl(ctx.get(), h, BD_IOCTL_SYNC, nullptr, 0), 0);
  for (uint32_t code : {BD_IOCTL_TRUNCATE, BD_IOCTL_FINISH}) {
    ctx->errp.code = 0;
    bd_truncate_t arg{0};
    EXPECT_EQ(drv->ioctl(ctx.get(), h, code, &arg, sizeof arg), -1) << code;
    EXPECT_EQ(ctx->errp.code, VERR_NOT_SUPPORTED) << code;
  }
  uint32_t pack = 7;
  EXPECT_EQ(drv->ioctl(ctx.get(), h, BD_IOCTL_GET_PACK_TYPE, &pack, sizeof pack), 0);
  EXPECT_EQ(pack, 0u);
  EXPECT_EQ(drv->close(h), 0);
  EXPECT_EQ(drv->readz, nullptr);
  EXPECT_EQ(drv->writez, nullptr);
}

TEST_F(VdiDrv, ProbeTakesVdiPathsInAnyCase)
{
  const std::string dir = bdtest::scratch_dir();
  struct Row {
    std::string url;
    bool vdi;
  } rows[] = {
      {dir + "/a.vdi", true}, {url_of(dir + "/b.VdI"), true}, {dir + "/a.vdi.raw", false},
      {dir + "/vdi", false},  {dir + "/a.vmdk", false},       {"http://127.0.0.1/a.vdi", false},
  };
  for (const auto &r : rows) EXPECT_EQ(bd_url_drv_type(r.url.c_str()) == BDRV_VDI, r.vdi) << r.url;
}

TEST_F(VdiDrv, OnlyReadOnlyOpensAreTaken)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  const std::string url = url_of(dynamic_image());
  for (uint32_t oflag : {kRW, static_cast<uint32_t>(OS_FILE_WRONLY | OS_FILE_BDEV),
                         static_cast<uint32_t>(OS_FILE_RDONLY | OS_FILE_RDWR | OS_FILE_BDEV)}) {
    Dev2 dev(url, oflag);
    EXPECT_EQ(dev.ctx, nullptr);
    EXPECT_EQ(dev.err.code, VERR_WRITE_PROTECT);
    char want[128];
    snprintf(want, sizeof want, "oflag=0x%x Only read-only open files are supported", oflag);
    EXPECT_STREQ(dev.err.msg, want);
  }
  Dev2 dev(url, kRO);
  ASSERT_NE(dev.ctx, nullptr);
  uint8_t b[512] = {};
  EXPECT_EQ(bd_pwrite(dev.ctx, b, sizeof b, 0), -1);
}

/* Broken images: the reader's reason reaches the caller of the open, or the
 * device's last error for a failure found by a read. */
TEST_F(VdiDrv, BrokenImagesReportTheReadersError)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  const std::vector<uint8_t> good = bdtest::read_file(dynamic_image());
  ASSERT_GT(good.size(), 1024u);
  uint32_t map_off, blocks;
  memcpy(&map_off, good.data() + 340, 4);
  memcpy(&blocks, good.data() + 384, 4);
  ASSERT_EQ(blocks, 6u);

  struct Row {
    const char *name;
    void (*spoil)(std::vector<uint8_t> &, uint32_t map_off);
    int open_code; /* 0: opens, and reading block 2 fails with read_code */
    int read_code;
  } rows[] = {
      {"header cut short", [](std::vector<uint8_t> &v, uint32_t) { v.resize(300); }, VERR_INVALID_FILE_HEAD, 0},
      {"signature spoilt", [](std::vector<uint8_t> &v, uint32_t) { v[64] ^= 1; }, VERR_INVALID_FILE_HEAD, 0},
      {"block count too small for the disk",
       [](std::vector<uint8_t> &v, uint32_t) {
         const uint32_t n = 2;
         memcpy(v.data() + 384, &n, 4);
       },
       VERR_INVALID_FILE_HEAD, 0},
      {"map entry out of range",
       [](std::vector<uint8_t> &v, uint32_t map_off) {
         const uint32_t slot = 0x00FFFFFF;
         memcpy(v.data() + map_off + 2 * 4, &slot, 4);
       },
       0, VERR_INVALID_FILE_BODY},
      {"block extra data",
       [](std::vector<uint8_t> &v, uint32_t) {
         const uint32_t extra = 512;
         memcpy(v.data() + 380, &extra, 4);
       },
       VERR_INVALID_FILE_HEAD, 0},
      {"differencing image",
       [](std::vector<uint8_t> &v, uint32_t) {
         const uint32_t type = 4;
         memcpy(v.data() + 76, &type, 4);
       },
       VERR_INVALID_FILE_HEAD, 0},
      /* Block 2 is the second block in the file: cut inside it. */
      {"file cut inside block 2",
       [](std::vector<uint8_t> &v, uint32_t) {
         uint32_t data_off;
         memcpy(&data_off, v.data() + 344, 4);
         v.resize(data_off + kMiB + 1000);
       },
       0, VERR_DEV_IO_ERROR},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> img = good;
    r.spoil(img, map_off);
    const std::string path = bdtest::scratch("broken.vdi");
    bdtest::write_file(path, img);
    Dev2 dev(url_of(path), kRO);
    if (r.open_code != 0) {
      EXPECT_EQ(dev.ctx, nullptr);
      EXPECT_EQ(dev.err.code, r.open_code) << errp_msg(&dev.err);
      continue;
    }
    ASSERT_NE(dev.ctx, nullptr) << errp_msg(&dev.err);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(bd_pread(dev.ctx, buf.data(), buf.size(), static_cast<int64_t>(2 * kMiB)), -1);
    EXPECT_EQ(bd_errno(dev.ctx), r.read_code) << bd_strerror(dev.ctx);
    /* The blocks around it still read. */
    EXPECT_EQ(bd_pread(dev.ctx, buf.data(), buf.size(), 0), 4096);
    EXPECT_EQ(buf[100], expect(100));
  }
}

}  // namespace
