// The "qnz" block driver: images written through the block layer
// (bd_open2s, BD_IOCTL_SET_PACK_PARAM, bd_pwrite at the tail, BD_IOCTL_FINISH)
// and read back through it, the probe, the control codes, the packed slots,
// and the refusal of writes that do not append.
//
// The writer doubles as a tool for the end-to-end tests: with QNZ_WRITE_SRC
// and QNZ_WRITE_DST set, QnzDrv.WriterTool turns the raw file into an image
// (QNZ_WRITE_CODEC, QNZ_WRITE_BLOCK_LEN, QNZ_WRITE_FINISH=0 to skip the finish).
#include "libblock/bdrv_qnz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "lib/libblock/bd_test_util.h"

namespace {

using bdtest::kRO;
using bdtest::kRW;
using Bytes = std::vector<uint8_t>;

/* Raw file -> qnz image through the block layer. */
void write_image(const std::string &raw, const std::string &image, uint32_t codec, uint64_t block_len, bool finish)
{
  FILE *in = fopen(raw.c_str(), "rb");
  ASSERT_NE(in, nullptr) << raw;
  unlink(image.c_str());
  unlink((image + "_off").c_str());
  errp_t err{};
  bd_ctx *dev = bd_open2s(image.c_str(), kRW | OS_FILE_CREAT, nullptr, &err);
  ASSERT_NE(dev, nullptr) << errp_msg(&err);
  bd_pack_param_t p{};
  ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_PACK_PARAM, &p, sizeof p), 0);
  EXPECT_EQ(p.new_image, 1u);
  p = {0, codec, 512, block_len};
  ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_SET_PACK_PARAM, &p, sizeof p), 0) << bd_strerror(dev);
  Bytes buf(block_len);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
    ASSERT_EQ(bd_pwrite(dev, buf.data(), n, -1), int64_t(n)) << bd_strerror(dev);
  }
  fclose(in);
  if (finish) {
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_FINISH, nullptr, 0), 0) << bd_strerror(dev);
  }
  EXPECT_EQ(bd_close(dev), 0);
}

class QnzDrv : public testing::Test {
 protected:
  static void SetUpTestSuite() { bdtest::lib_init(); }
  static std::string path(const std::string &name) { return bdtest::scratch(name); }
};

TEST_F(QnzDrv, WriterTool)
{
  const char *src = getenv("QNZ_WRITE_SRC"), *dst = getenv("QNZ_WRITE_DST");
  if (src == nullptr || dst == nullptr) GTEST_SKIP() << "a tool for the end-to-end tests";
  const char *codec = getenv("QNZ_WRITE_CODEC"), *bl = getenv("QNZ_WRITE_BLOCK_LEN"), *fin = getenv("QNZ_WRITE_FINISH");
  write_image(src, dst, codec != nullptr ? uint32_t(atoi(codec)) : 1, bl != nullptr ? strtoull(bl, nullptr, 0) : 65536,
              fin == nullptr || strcmp(fin, "0") != 0);
}

/* Written and read back through the layer; the device information and the
 * control codes of a growing and of a final image. */
TEST_F(QnzDrv, WrittenAndReadThroughTheLayer)
{
  const uint64_t bl = 65536;
  Bytes src = bdtest::pattern(bl * 9 + 333, 11);
  for (size_t i = src.size() / 2; i < src.size(); i++) src[i] = uint8_t(i / 1000);
  bdtest::write_file(path("src.raw"), src);
  write_image(path("src.raw"), path("a.qnz"), 1, bl, true);

  bdtest::Dev d(path("a.qnz"), kRO);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(bd_size(d.get()), int64_t(src.size()));
  struct Read {
    uint64_t off, len;
  } reads[] = {{0, bl}, {bl * 3, bl * 2}, {7, 1000}, {bl - 1, 2}, {bl * 9, 333}, {bl * 9 - 3, 400}, {0, src.size()}};
  for (const Read &r : reads) {
    int64_t got = 0;
    const Bytes b = d.read(r.off, r.len, &got);
    ASSERT_EQ(got, int64_t(std::min(r.len, src.size() - r.off))) << r.off << ": " << bd_strerror(d.get());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), src.begin() + int64_t(r.off))) << r.off;
  }
  /* Offset -1 reads at the image's own position. */
  ASSERT_EQ(bd_set_offset(d.get(), int64_t(bl) * 2 + 10), 0);
  EXPECT_EQ(d.read(uint64_t(-1), 20), Bytes(src.begin() + bl * 2 + 10, src.begin() + bl * 2 + 30));

  bd_info info{};
  ASSERT_EQ(bd_get_info(d.get(), &info), 0);
  EXPECT_STREQ(info.bd_type, "qnz");
  EXPECT_EQ(info.type, 5u); /* the last block is short: final */
  EXPECT_EQ(info.size_class, uint32_t(BD_SIZE_FIXED));
  uint32_t pack = 9;
  EXPECT_EQ(bd_ioctl(d.get(), BD_IOCTL_GET_PACK_TYPE, &pack, sizeof pack), 0);
  EXPECT_EQ(pack, 1u);
  EXPECT_EQ(bd_ioctl(d.get(), BD_IOCTL_HASH_INIT, &pack, sizeof pack), -1);
  EXPECT_EQ(bd_errno(d.get()), VERR_NOT_SUPPORTED);
  EXPECT_STREQ(bd_strerror(d.get()), "Not supported.");
  EXPECT_EQ(bd_sync(d.get()), 0); /* nothing to flush */

  /* Packed slots: every record of a.qnz copied unchanged into b.qnz. */
  const bdrv_ops *drv = bdrv_qnz_drv();
  bdtest::write_file(path("b.qnz"), {});
  unlink(path("b.qnz_off").c_str());
  bdtest::Dev b(path("b.qnz"), kRW);
  ASSERT_TRUE(b) << b.error();
  bd_pack_param_t p{0, 1, 512, bl};
  ASSERT_EQ(bd_ioctl(b.get(), BD_IOCTL_SET_PACK_PARAM, &p, sizeof p), 0);
  os_file_info_t di{};
  ASSERT_EQ(bd_get_drv_info(b.get(), &di), 0);
  EXPECT_EQ(di.type, 2); /* growing */
  Bytes z(2 * bl);
  for (uint64_t off = 0; off < src.size(); off += bl) {
    uint64_t packed = 0;
    const int64_t plain = drv->readz(d.get(), d.get()->handle, int64_t(off), z.data(), z.size(), &packed);
    ASSERT_GT(plain, 0) << off;
    ASSERT_EQ(drv->writez(b.get(), b.get()->handle, -1, z.data(), uint64_t(plain), packed), plain) << off;
  }
  ASSERT_EQ(bd_get_drv_info(b.get(), &di), 0);
  EXPECT_EQ(di.type, 5);
  EXPECT_EQ(b.read(0, src.size()), src);
}

/* An image that holds data takes appends only: a write inside it (all an NBD
 * client can send) is refused and changes nothing, and so are new pack
 * parameters. */
TEST_F(QnzDrv, WritesInsideAnImageAreRefused)
{
  const Bytes src = bdtest::pattern(4096 * 4, 12);
  bdtest::write_file(path("c.raw"), src);
  write_image(path("c.raw"), path("c.qnz"), 0, 4096, false);
  const Bytes before = bdtest::read_file(path("c.qnz")), side = bdtest::read_file(path("c.qnz_off"));
  {
    bdtest::Dev d(path("c.qnz"), kRW);
    ASSERT_TRUE(d) << d.error();
    Bytes buf(4096, 0x5A);
    EXPECT_EQ(bd_pwrite(d.get(), buf.data(), buf.size(), 4096), -1);
    EXPECT_STREQ(bd_strerror(d.get()), "Only supports tail write data");
    bd_pack_param_t p{0, 1, 512, 65536};
    EXPECT_EQ(bd_ioctl(d.get(), BD_IOCTL_SET_PACK_PARAM, &p, sizeof p), -1);
    ASSERT_EQ(bd_ioctl(d.get(), BD_IOCTL_GET_PACK_PARAM, &p, sizeof p), 0);
    EXPECT_EQ(p.new_image, 0u);
    EXPECT_EQ(p.codec, 0u); /* unchanged */
    EXPECT_EQ(p.block_len, 4096u);
    EXPECT_EQ(bd_sync(d.get()), 0);
  }
  EXPECT_EQ(bdtest::read_file(path("c.qnz")), before);
  EXPECT_EQ(bdtest::read_file(path("c.qnz_off")), side);
}

/* A failed header write at close is the close's failure. */
TEST_F(QnzDrv, CloseReportsAFailedHeaderWrite)
{
  const std::string img = path("close.qnz");
  bdtest::write_file(img, {});
  unlink((img + "_off").c_str());
  errp_t err{};
  bd_ctx *dev = bd_open2s(img.c_str(), kRW, nullptr, &err);
  ASSERT_NE(dev, nullptr) << errp_msg(&err);
  bd_pack_param_t p{0, 1, 512, 4096};
  ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_SET_PACK_PARAM, &p, sizeof p), 0);
  const Bytes src = bdtest::pattern(8192, 15);
  ASSERT_EQ(bd_pwrite(dev, src.data(), 4096, -1), 4096);
  ASSERT_EQ(bd_pwrite(dev, src.data() + 4096, 4096, -1), 4096);
  ASSERT_EQ(bdtest::make_fds_readonly(img), 1);
  EXPECT_EQ(bd_close(dev), -1);
}

TEST_F(QnzDrv, ProbeTakesQnzPathsInAnyCase)
{
  const std::string dir = bdtest::scratch_dir();
  struct Row {
    std::string url;
    int type;
  } rows[] = {
      {dir + "/a.qnz", BDRV_QNZ},      {"file://" + dir + "/b.QnZ", BDRV_QNZ},
      {dir + "/a.qnz.raw", BDRV_FILE}, {dir + "/qnz", BDRV_FILE},
      {dir + "/a.vdi", BDRV_VDI},      {"http://127.0.0.1/a.qnz", BDRV_CURL},
  };
  for (const auto &r : rows) EXPECT_EQ(bd_url_drv_type(r.url.c_str()), r.type) << r.url;
  /* A plain path opened without the "bdev" flag never reaches the probes. */
  bdtest::write_file(path("plain.qnz"), Bytes(40, 1));
  bdtest::Dev d(path("plain.qnz"), OS_FILE_RDONLY);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d.get()->drv->type, uint32_t(BDRV_FILE));
  bdtest::Dev q(path("plain.qnz"), kRO);
  EXPECT_FALSE(q); /* the qnz driver: 40 bytes are no header */
  EXPECT_STREQ(q.error().c_str(), "Invalid file head data.");
}

}  // namespace
