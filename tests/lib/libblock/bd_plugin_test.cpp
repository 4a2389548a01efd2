// The plug-in adapter with a test engine registered as two drivers: "plug://"
// carries a full table (type, info and sync operations), "bare://" only the
// required members. The engine records what reached it, so the adapter's
// clamps and cuts are seen at the engine, not only in the results.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/libblock/bd_test_util.h"
#include "lib/liblog/log2_capture.h"
#include "libblock/bd_int.h"
#include "libblock/bd_plugin.h"

namespace {

using bdtest::Dev;
using bdtest::kRO;
using bdtest::kRW;

struct Engine {
  uint64_t size = 4096;
  uint32_t type = BD_TYPE_BDEV;
  int sync_rc = 0;
  int close_rc = 0;
  std::string info;
  uint8_t fill = 0x5A;    // what a read delivers
  uint64_t short_by = 0;  // bytes a read delivers fewer than asked
  // What reached the engine.
  int reads = 0, writes = 0, closes = 0;
  uint64_t last_off = 0, last_len = 0;
};
Engine g_eng;

void *eng_open(const char *, uint32_t, void *, errp_t *errp, const char *curl)
{
  if (strstr(curl, "fail") != nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "engine refused");
    return nullptr;
  }
  return &g_eng;
}
int eng_close(void *)
{
  ++g_eng.closes;
  return g_eng.close_rc;
}
int eng_info(void *, char *text, uint32_t size)
{
  snprintf(text, size, "%s", g_eng.info.c_str());
  return 0;
}
uint64_t eng_size(void *) { return g_eng.size; }
uint32_t eng_sector(void *) { return 512; }
uint32_t eng_type(void *) { return g_eng.type; }
int64_t eng_pread(void *, void *buf, uint64_t len, uint64_t off)
{
  ++g_eng.reads;
  g_eng.last_off = off;
  g_eng.last_len = len;
  const uint64_t n = len - std::min(len, g_eng.short_by);
  memset(buf, g_eng.fill, n);
  return static_cast<int64_t>(n);
}
int64_t eng_pwrite(void *, const void *, uint64_t len, uint64_t off)
{
  ++g_eng.writes;
  g_eng.last_off = off;
  g_eng.last_len = len;
  return static_cast<int64_t>(len);
}
int eng_sync(void *) { return g_eng.sync_rc; }
uint64_t eng_share_key(void *) { return 0x5107A6E; }

bdrv_ops g_full_drv, g_bare_drv;
comm_plugin_ops g_full_ops, g_bare_ops;

int probe_prefix(const char *url, const char *prefix) { return strncmp(url, prefix, strlen(prefix)) == 0 ? 0 : -1; }
int full_probe(const char *url, uint32_t, const comm_plugin_ops *) { return probe_prefix(url, "plug://"); }
int bare_probe(const char *url, uint32_t, const comm_plugin_ops *) { return probe_prefix(url, "bare://"); }

bdrv_ops plugin_drv(uint32_t id, const char *name, int (*probe)(const char *, uint32_t, const comm_plugin_ops *),
                    const comm_plugin_ops *ops)
{
  return bdrv_ops{id,
                  ops,
                  name,
                  probe,
                  comm_plugin_open,
                  comm_plugin_close,
                  comm_plugin_read,
                  nullptr,
                  comm_plugin_write,
                  nullptr,
                  comm_plugin_size,
                  comm_plugin_ioctl};
}

class Plugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    bdtest::lib_init();
    g_full_ops = {COMM_PLUGIN_VERSION, &g_full_drv, eng_open,  eng_close,  eng_info, eng_size,
                  eng_sector,          eng_type,    eng_pread, eng_pwrite, eng_sync, eng_share_key};
    g_bare_ops = {COMM_PLUGIN_VERSION, &g_bare_drv, eng_open,  eng_close,  nullptr, eng_size,
                  eng_sector,          nullptr,     eng_pread, eng_pwrite, nullptr,  nullptr};
    g_full_drv = plugin_drv(90, "plugtest", full_probe, &g_full_ops);
    g_bare_drv = plugin_drv(91, "baretest", bare_probe, &g_bare_ops);
    ASSERT_EQ(bd_drv_register(&g_full_drv), 0);
    ASSERT_EQ(bd_drv_register(&g_bare_drv), 0);
  }
  void SetUp() override { g_eng = Engine{}; }
};

std::string drv_text(bd_ctx *ctx, int32_t *type)
{
  os_file_info_t info{};
  EXPECT_EQ(bd_ioctl(ctx, BD_IOCTL_GET_DRV_INFO, &info, sizeof info), 0);
  *type = info.type;
  // The raw driver answer, before the layer keeps only the "info" item.
  os_file_info_t raw{};
  EXPECT_EQ(comm_plugin_ioctl(ctx, ctx->handle, BD_IOCTL_GET_DRV_INFO, &raw, sizeof raw), 0);
  return raw.media_name;
}

// Reads and writes at the adapter itself: what the engine is asked for.
TEST_F(Plugin, ReadsClampedAndFixedSizeWritesCut)
{
  struct Case {
    const char *what;
    uint32_t type;
    bool write;
    int64_t off;
    uint64_t len;
    int64_t result;
    int engine_calls;
    uint64_t engine_len;
  } cases[] = {
      {"read inside", BD_TYPE_BDEV, false, 0, 1000, 1000, 1, 1000},
      {"read across the end", BD_TYPE_BDEV, false, 4000, 1000, 96, 1, 96},
      {"read at the end", BD_TYPE_BDEV, false, 4096, 10, 0, 0, 0},
      {"read past the end", BD_TYPE_BDEV, false, 9000, 10, 0, 0, 0},
      {"read on a growing device", BD_TYPE_FILE, false, 4000, 1000, 96, 1, 96},
      {"write inside", BD_TYPE_BDEV, true, 0, 1000, 1000, 1, 1000},
      {"write across the end is cut", BD_TYPE_BDEV, true, 4000, 1000, 96, 1, 96},
      {"write at the end", BD_TYPE_BDEV, true, 4096, 10, 0, 0, 0},
      {"write past the end", BD_TYPE_BDEV, true, 5000, 10, 0, 0, 0},
      {"growing device: not cut", BD_TYPE_FILE, true, 4000, 1000, 1000, 1, 1000},
      {"growing device: past the end", BD_TYPE_FILE, true, 9000, 10, 10, 1, 10},
  };
  std::vector<uint8_t> buf(2000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_eng = Engine{};
    g_eng.type = c.type;
    Dev dev("plug://x", kRW);
    ASSERT_TRUE(dev) << dev.error();
    bd_ctx *ctx = dev.get();
    log2test::text_capture cap;
    const int64_t r = c.write ? comm_plugin_write(ctx, ctx->handle, c.off, buf.data(), c.len)
                              : comm_plugin_read(ctx, ctx->handle, c.off, buf.data(), c.len);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(c.write ? g_eng.writes : g_eng.reads, c.engine_calls);
    if (c.engine_calls != 0) {
      EXPECT_EQ(g_eng.last_off, static_cast<uint64_t>(c.off));
      EXPECT_EQ(g_eng.last_len, c.engine_len);
    }
    const bool logged = !cap.lines().empty() && cap.lines().back() == "roffset=5000 > fsize=4096\n";
    EXPECT_EQ(logged, c.write && c.off == 5000);
  }
}

// A fixed-size device reads whole sectors, partial ones through its sector
// buffer. A driver that delivers fewer bytes than a sector inside the device
// has lost some: the read fails as an I/O error and the caller's buffer gets
// none of the bytes an earlier read left in the sector buffer.
TEST_F(Plugin, ShortDriverReadsFailAsIoErrorsWithoutStaleBytes)
{
  struct Case {
    const char *what;
    int64_t off;
    uint64_t len;
  } cases[] = {
      {"partial head sector", 100, 300},
      {"whole middle sectors", 0, 1024},
      {"partial tail sector", 0, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_eng = Engine{};
    Dev dev("plug://x", kRO);
    ASSERT_TRUE(dev) << dev.error();
    g_eng.fill = 0x11;
    ASSERT_EQ(dev.read(0, 4096).size(), 4096u);  // the sector buffer holds 0x11
    ASSERT_EQ(dev.read(4000, 50).size(), 50u);
    g_eng.fill = 0x22;
    g_eng.short_by = 100;
    std::vector<uint8_t> buf(c.len, 0xEE);
    log2test::text_capture cap;
    EXPECT_EQ(bd_pread(dev.get(), buf.data(), c.len, c.off), -1);
    EXPECT_EQ(bd_errno(dev.get()), VERR_DEV_IO_ERROR) << bd_strerror(dev.get());
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x11), 0);
  }
}

TEST_F(Plugin, SizeTypeAndInformationFixedAtOpen)
{
  g_eng.type = BD_TYPE_FILE;
  g_eng.info = "engine text";
  {
    Dev dev("plug://x", kRW);
    ASSERT_TRUE(dev) << dev.error();
    g_eng.size = 999999;  // later growth is not followed
    EXPECT_EQ(bd_size(dev.get()), 4096);
    EXPECT_EQ(dev.get()->type, static_cast<uint32_t>(BD_TYPE_FILE));
    int32_t type = 0;
    EXPECT_EQ(drv_text(dev.get(), &type), "bd_type=plugtest;info=engine text");
    EXPECT_EQ(type, BD_TYPE_FILE);
    bd_info bi{};
    ASSERT_EQ(bd_get_info(dev.get(), &bi), 0);
    EXPECT_STREQ(bi.bd_type, "plugtest");
    EXPECT_STREQ(bi.info, "engine text");
    EXPECT_EQ(bi.size_class, static_cast<uint32_t>(BD_SIZE_EXTENSIBLE));
    /* The engine's storage identity is the device's, for its sector locks. */
    EXPECT_EQ(dev.get()->share_key, 0x5107A6Eu);
  }
  g_eng = Engine{};
  g_eng.type = 0;  // would be taken if the bare table had a type operation
  Dev bare("bare://x", kRW);
  ASSERT_TRUE(bare) << bare.error();
  int32_t type = 0;
  EXPECT_EQ(drv_text(bare.get(), &type), "bd_type=baretest");
  // Without a type operation the device is fixed-size in both places.
  EXPECT_EQ(type, BD_TYPE_BDEV);
  EXPECT_EQ(bare.get()->type, static_cast<uint32_t>(BD_TYPE_BDEV));
  EXPECT_EQ(bare.get()->share_key, 0u);
  bd_info bi{};
  ASSERT_EQ(bd_get_info(bare.get(), &bi), 0);
  EXPECT_EQ(bi.size_class, static_cast<uint32_t>(BD_SIZE_FIXED));
  g_eng.info = std::string(300, 'i');  // not asked: the bare table has no info operation
  EXPECT_EQ(drv_text(bare.get(), &type), "bd_type=baretest");
}

TEST_F(Plugin, ControlCodes)
{
  struct Case {
    const char *url;
    uint32_t code;
    int sync_rc;
    int result;
    int err;
  } cases[] = {
      {"plug://x", BD_IOCTL_SYNC, 0, 0, 0},
      {"plug://x", BD_IOCTL_SYNC, -5, -1, VERR_INVALID_PARAMETER},  // the engine's own reason stays
      {"bare://x", BD_IOCTL_SYNC, 0, -1, VERR_NOT_SUPPORTED},
      {"plug://x", BD_IOCTL_TRUNCATE, 0, -1, VERR_NOT_SUPPORTED},
      {"plug://x", BD_IOCTL_FINISH, 0, -1, VERR_NOT_SUPPORTED},
      {"plug://x", BD_IOCTL_GET_PACK_PARAM, 0, -1, VERR_NOT_SUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.url) + " code " + std::to_string(c.code));
    g_eng = Engine{};
    g_eng.sync_rc = c.sync_rc;
    Dev dev(c.url, kRW);
    ASSERT_TRUE(dev) << dev.error();
    BD_ERR(dev.get(), VERR_INVALID_PARAMETER, "before");
    bd_truncate_t arg{0};
    bd_pack_param_t pp{};
    void *p = c.code == BD_IOCTL_GET_PACK_PARAM ? static_cast<void *>(&pp) : static_cast<void *>(&arg);
    const uint32_t len = c.code == BD_IOCTL_GET_PACK_PARAM ? sizeof pp : sizeof arg;
    EXPECT_EQ(bd_ioctl(dev.get(), c.code, c.code == BD_IOCTL_SYNC ? nullptr : p, c.code == BD_IOCTL_SYNC ? 0 : len),
              c.result);
    if (c.result != 0) {
      EXPECT_EQ(bd_errno(dev.get()), c.err);
      if (c.err == VERR_NOT_SUPPORTED) {
        EXPECT_STREQ(bd_strerror(dev.get()), "Not supported.");
        errp_t e{};
        ASSERT_EQ(bd_get_errp(dev.get(), &e), 0);
        EXPECT_STREQ(e.func, "comm_plugin_ioctl");
      }
    }
  }
  Dev dev("plug://x", kRW);
  ASSERT_TRUE(dev);
  uint32_t pack = 7;
  EXPECT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_PACK_TYPE, &pack, sizeof pack), 0);
  EXPECT_EQ(pack, 0u);
}

TEST_F(Plugin, OpenFailureAndCloseResult)
{
  errp_t err{};
  EXPECT_EQ(bd_open2s("plug://fail", kRW, nullptr, &err), nullptr);
  EXPECT_STREQ(errp_msg(&err), "engine refused");
  EXPECT_EQ(g_eng.closes, 0);

  for (int rc : {0, -1}) {
    g_eng = Engine{};
    g_eng.close_rc = rc;
    bd_ctx *ctx = bd_open2s("plug://x", kRW, nullptr, &err);
    ASSERT_NE(ctx, nullptr);
    // A failed final write of the engine is what bd_close reports.
    EXPECT_EQ(bd_close(ctx), rc);
    EXPECT_EQ(g_eng.closes, 1);
  }
}

}  // namespace
