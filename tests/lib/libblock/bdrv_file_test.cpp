// The file driver under the block layer: finishing a written image keeps all
// of its data, chained copies, and seeks from the end.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "libblock/bd.h"
#include "lib/libblock/bd_test_util.h"

namespace {

using bdtest::Dev;
using bdtest::kRO;
using bdtest::kRW;

// Each test builds its own scratch file, opens it through Dev, and then checks the outcome from
// both sides: through the block layer's calls and by looking at the file system directly. The
// tests share no state but the scratch directory, so every file in it needs a name of its own. The
// library is initialised once for the suite, before any open.
class FileDrv : public testing::Test {
 protected:
  static void SetUpTestSuite() { bdtest::lib_init(); }
};

int finish(bd_ctx *ctx) { return bd_ioctl(ctx, BD_IOCTL_FINISH, nullptr, 0); }

/* BD_IOCTL_FINISH cuts a pre-extended image back to what was written and
 * never below the data the file holds. */
TEST_F(FileDrv, FinishKeepsTheData)
{
  // 1000 is no multiple of 512, so a size rounded to sectors would not match the expected 1000,
  // 2000 or 3000.
  const std::vector<uint8_t> kb(1000, 0x42);
  struct Row {
    const char *name;
    bool existing; /* 1 MiB of data before the open */
    // A failed ASSERT inside a row's lambda returns from that lambda only; the loop still goes on
    // to finish and the size check.
    void (*work)(bd_ctx *, const std::vector<uint8_t> &);
    int64_t size;
  };
  const Row rows[] = {
      {"pre-extended, 1000 bytes written", false,
       [](bd_ctx *c, const std::vector<uint8_t> &d) {
         ASSERT_EQ(bd_truncate(c, 1 << 20), 0);
         ASSERT_EQ(bd_pwrite(c, d.data(), d.size(), 0), 1000);
       },
       1000},
      {"only read", true,
       [](bd_ctx *c, const std::vector<uint8_t> &) {
         uint8_t buf[512];
         // This read ends at byte 4608. A finish that took the last position for the end of the
         // data would cut the file there instead of keeping 1 MiB.
         ASSERT_EQ(bd_pread(c, buf, sizeof buf, 4096), 512);
       },
       1 << 20},
      {"written sequentially", false,
       [](bd_ctx *c, const std::vector<uint8_t> &d) {
         // Offset -1 writes at the current position and advances it, so three writes of 1000 bytes
         // end at 3000.
         for (int i = 0; i < 3; i++) ASSERT_EQ(bd_pwrite(c, d.data(), d.size(), -1), 1000);
       },
       3000},
      {"pre-extended, written sequentially", false,
       [](bd_ctx *c, const std::vector<uint8_t> &d) {
         ASSERT_EQ(bd_truncate(c, 1 << 20), 0);
         ASSERT_EQ(bd_seek(c, 0), 0);
         for (int i = 0; i < 2; i++) ASSERT_EQ(bd_pwrite(c, d.data(), d.size(), -1), 1000);
       },
       2000},
      {"existing, head rewritten sequentially", true,
       [](bd_ctx *c, const std::vector<uint8_t> &d) { ASSERT_EQ(bd_pwrite(c, d.data(), d.size(), -1), 1000); },
       1 << 20},
      {"existing, cut by truncate", true,
       [](bd_ctx *c, const std::vector<uint8_t> &) { ASSERT_EQ(bd_truncate(c, 500), 0); }, 500},
  };
  int i = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = bdtest::scratch("finish" + std::to_string(i++) + ".img");
    // Rows without existing data must start with no file at all: one left by an earlier run would
    // add its old length to the result.
    if (r.existing)
      bdtest::write_file(path, bdtest::pattern(1 << 20, 1));
    else
      unlink(path.c_str());
    {
      // The inner scope closes the device before the size is measured, so the check covers what
      // finish and close leave together.
      Dev dev(path, OS_FILE_RDWR | OS_FILE_CREAT);
      ASSERT_TRUE(dev) << dev.error();
      r.work(dev.get(), kb);
      ASSERT_EQ(finish(dev.get()), 0) << bd_strerror(dev.get());
    }
    EXPECT_EQ(bdtest::file_size(path), r.size);
  }
}

TEST_F(FileDrv, FinishOnAReadOnlyOpenIsRefused)
{
  const std::string path = bdtest::scratch("finish_ro.img");
  bdtest::write_file(path, bdtest::pattern(4096, 1));
  Dev dev(path, kRO);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(finish(dev.get()), -1);
  EXPECT_EQ(bdtest::file_size(path), 4096);
}

/* A read-write open of a file in directories that do not exist fails and
 * leaves no directory behind; an open that creates the file keeps the ones it
 * needed; directories that were there before stay whatever happens. */
TEST_F(FileDrv, FailedOpenLeavesTheFileSystemAsItWas)
{
  const std::string top = bdtest::scratch("nodirs");
  const std::string kept = bdtest::scratch("keepdir");
  // The result is ignored because a directory already there serves as well.
  mkdir(kept.c_str(), 0755);
  struct stat st {};
  {
    Dev dev(top + "/a/b/c.img", kRW);
    EXPECT_FALSE(dev);
    EXPECT_NE(stat(top.c_str(), &st), 0) << "made " << top;
  }
  {
    Dev dev(kept + "/a/b/c.img", kRW);
    EXPECT_FALSE(dev);
    EXPECT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_NE(stat((kept + "/a").c_str(), &st), 0);
  }
  {
    // The first block found top absent, so this open has to make both top and x before it can
    // create the file.
    Dev dev("file://" + top + "/x/y.img", kRW | OS_FILE_CREAT);
    EXPECT_TRUE(dev) << dev.error();
    EXPECT_EQ(stat((top + "/x/y.img").c_str(), &st), 0);
  }
}

/* Chained copies: u64 base, then {u32 offset; u32 length; data} records. */
TEST_F(FileDrv, ChainedCopiesOnAWholeFile)
{
  const std::string path = bdtest::scratch("chain.img");
  bdtest::write_file(path, std::vector<uint8_t>(8192, 0));
  Dev dev(path, kRW);
  ASSERT_TRUE(dev) << dev.error();
  uint32_t chain = 0;
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_CHAIN_SUPPORT, &chain, sizeof chain), 0);
  EXPECT_EQ(chain, 1u);

  std::vector<uint8_t> req(8);
  const uint64_t base = 1000;
  memcpy(req.data(), &base, 8);
  // Appends one record, its integers in host byte order and without padding. After "hello" the
  // request is 8 + 8 + 5 = 21 bytes long, so the second record's header starts unaligned at 21.
  auto add = [&](uint32_t off, const char *text) {
    const uint32_t len = static_cast<uint32_t>(strlen(text));
    req.insert(req.end(), reinterpret_cast<const uint8_t *>(&off), reinterpret_cast<const uint8_t *>(&off) + 4);
    req.insert(req.end(), reinterpret_cast<const uint8_t *>(&len), reinterpret_cast<const uint8_t *>(&len) + 4);
    req.insert(req.end(), text, text + len);
  };
  add(0, "hello");
  // Record offsets count from the base: 1000 + 100 puts this text at byte 1100 of the file.
  add(100, "world!");
  std::vector<uint8_t> reply(64);
  bd_chain_buf_t w{req.data(), req.size(), reply.data(), reply.size(), 0};
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_CPWRITE_BUF, &w, sizeof w), 0) << bd_strerror(dev.get());
  EXPECT_EQ(w.reply_len, 8);

  uint8_t buf[6];
  ASSERT_EQ(bd_pread(dev.get(), buf, 5, 1000), 5);
  EXPECT_EQ(memcmp(buf, "hello", 5), 0);
  ASSERT_EQ(bd_pread(dev.get(), buf, 6, 1100), 6);
  EXPECT_EQ(memcmp(buf, "world!", 6), 0);

  Dev mem("dev://umem_disk?size=1M", kRW);
  ASSERT_TRUE(mem) << mem.error();
  ASSERT_EQ(bd_ioctl(mem.get(), BD_IOCTL_CHAIN_SUPPORT, &chain, sizeof chain), 0);
  // chain still held 1 from the file's answer, so the 0 must have been written by this call.
  EXPECT_EQ(chain, 0u);
  // The window gets the same request that just succeeded on the whole file, so the refusal can
  // only come from the sector offset.
  Dev window(path + "?sector_offset=1", kRW);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(bd_ioctl(window.get(), BD_IOCTL_CPWRITE_BUF, &w, sizeof w), -1);
  EXPECT_EQ(bd_errno(window.get()), VERR_NOT_SUPPORTED);
}

TEST_F(FileDrv, SeekWhenceAndDriverInformation)
{
  const std::string path = bdtest::scratch("seek.img");
  bdtest::write_file(path, bdtest::pattern(10000, 2));
  Dev dev(path, kRO);
  ASSERT_TRUE(dev) << dev.error();
  bd_seek_whence_t s{0, 0, SEEK_END};
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_SEEK_WHENCE, &s, sizeof s), 0);
  EXPECT_EQ(s.result, 10000u);
  // Moves away from the end, so that the offset reported below can be told from the size.
  ASSERT_EQ(bd_seek(dev.get(), 123), 0);
  os_file_info_t info{};
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_DRV_INFO, &info, sizeof info), 0);
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.size, 10000);
  EXPECT_EQ(info.offset, 123);
  EXPECT_EQ(info.block_size, 512);
  // Starts at a value other than the expected 0, to show that the call fills it in.
  uint32_t pack = 7;
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_PACK_TYPE, &pack, sizeof pack), 0);
  EXPECT_EQ(pack, 0u);
}

}  // namespace
