// Opening devices: the URL options ("sector_offset", "sector_size", "vol_idx",
// "flags", "alg") against one raw file and a RAM disk, the device information
// the layer reports, and what it does with handles that are not open devices.
#include <string.h>

#include <algorithm>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_cipher.h"
#include "libblock/bd_int.h"
#include "libpal/string/log_guard.h"
#include "lib/libblock/bd_test_util.h"
#include "lib/liblog/log2_capture.h"
#include "lib/libpal/memory/rss_test_util.h"

namespace {

using bdtest::Dev;
using bdtest::kRO;
using bdtest::kRW;

constexpr uint64_t kFileSize = 1 << 20; /* 2048 sectors of 512 */
constexpr uint64_t k64M = 67108864;

class Open : public testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    bdtest::lib_init();
    raw_ = bdtest::scratch("raw.img");
    data_ = bdtest::pattern(kFileSize, 7);
    bdtest::write_file(raw_, data_);
  }
  static std::string raw_;
  static std::vector<uint8_t> data_;
};
std::string Open::raw_;
std::vector<uint8_t> Open::data_;

std::string expand(std::string url, const std::string &file)
{
  const size_t at = url.find("{file}");
  if (at != std::string::npos) url.replace(at, 6, file);
  return url;
}

struct UrlCase {
  const char *url;
  uint64_t size; /* 0: the open fails */
  uint32_t sector_size;
  uint64_t data_at;  /* where the device's byte 0 lies in the raw file; -1: RAM disk (zeros) */
  const char *error; /* part of the failure's message */
};

constexpr uint64_t kZeros = UINT64_MAX;

const UrlCase kUrlCases[] = {
    {"{file}", kFileSize, 512, 0, nullptr},
    {"file://{file}", kFileSize, 512, 0, nullptr},
    {"{file}?sector_offset=8", kFileSize - 4096, 512, 4096, nullptr},
    {"{file}?sector_offset=2047", 512, 512, kFileSize - 512, nullptr},
    {"{file}?sector_offset=2048", 0, 0, 0, "Sector offset (2048 sectors) exceeds device size (2048 sectors)"},
    {"{file}?sector_size=777", kFileSize, 512, 0, nullptr},
    {"{file}?sector_size=4096&sector_offset=1", kFileSize - 4096, 4096, 4096, nullptr},
    {"{file}?sector_size=4096&sector_offset=256", 0, 0, 0,
     "Sector offset (256 sectors) exceeds device size (256 sectors)"},
    {"{file}?vol_idx=1", kFileSize, 512, 0, nullptr}, /* no table: one whole partition */
    {"{file}?vol_idx=2", 0, 0, 0, "vol_idx=2 valid values: 0-1 (no partition table: 0 and 1 are both the whole disk)"},
    {"{file}?vol_idx=-1", 0, 0, 0, "vol_idx=-1 valid values: 0-1"},
    {"{file}?alg=aes&key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 0, 0, 0,
     "encryption is not available"},
    {"dev://umem_disk?size=64M", k64M, 512, kZeros, nullptr},
    {"DEV://UMEM_DISK?size=64M", k64M, 512, kZeros, nullptr},
    {"dev://Umem_Disk?size=64m", k64M, 512, kZeros, nullptr},
    {"dev://umem_disk?size=1M&sector_offset=8", kFileSize - 4096, 512, kZeros, nullptr},
    {"dev://umem_disk?size=1M&sector_size=777", kFileSize, 512, kZeros, nullptr},
    {"dev://umem_disk?size=1M&sector_size=2048", kFileSize, 2048, kZeros, nullptr},
    {"dev://umem_disk?size=1M&sector_offset=2048", 0, 0, 0, "Sector offset (2048 sectors) exceeds device size"},
    {"dev://umem_disk?size=0", 0, 0, 0, "failed to get mem disk size"},
    {"dev://umem_disk", 0, 0, 0, "failed to get mem disk size"},
    {"dev://kmem_disk?size=1M", kFileSize, 512, kZeros, nullptr},
    {"dev://kmem_disk?size=0", 0, 0, 0, "failed to get mem disk size"},
    {"dev://kmem_disk?size=1M&alg=aes", 0, 0, 0, "KMEM_DISK Unsupported encryption"},
};

TEST_F(Open, UrlOptionsShapeTheDevice)
{
  for (const UrlCase &c : kUrlCases) {
    const std::string url = expand(c.url, raw_);
    SCOPED_TRACE(url);
    Dev dev(url, kRO);
    if (c.size == 0) {
      EXPECT_FALSE(dev);
      EXPECT_NE(dev.error().find(c.error), std::string::npos) << dev.error();
      continue;
    }
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(c.size));
    EXPECT_EQ(bd_get_sector_size(dev.get()), static_cast<int>(c.sector_size));

    /* The first and the last sector of the device, as the layer reads them. */
    const size_t n = 512;
    for (uint64_t at : {uint64_t{0}, c.size - n}) {
      int64_t got = 0;
      const std::vector<uint8_t> v = dev.read(at, n, &got);
      ASSERT_EQ(got, static_cast<int64_t>(n)) << "at " << at << ": " << bd_strerror(dev.get());
      if (c.data_at == kZeros) {
        EXPECT_EQ(v, std::vector<uint8_t>(n, 0)) << "at " << at;
      } else {
        EXPECT_TRUE(memcmp(v.data(), data_.data() + c.data_at + at, n) == 0) << "at " << at;
      }
      if (strstr(c.url, "kmem") != nullptr) break; /* kmem reads only sector 0 */
    }
  }
}

TEST_F(Open, RamDiskReadsZerosEverywhere)
{
  Dev dev("dev://umem_disk?size=64M", kRW);
  ASSERT_TRUE(dev) << dev.error();
  std::vector<uint8_t> buf(4 << 20, 0xAA);
  for (uint64_t at = 0; at < k64M; at += buf.size()) {
    ASSERT_EQ(bd_pread(dev.get(), buf.data(), buf.size(), static_cast<int64_t>(at)), static_cast<int64_t>(buf.size()));
    ASSERT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size())) << "at " << at;
  }
}

TEST_F(Open, DeviceInformation)
{
  struct Row {
    const char *url;
    uint32_t type, size_class;
    const char *class_name, *bd_type;
  };
  const Row rows[] = {
      {"dev://umem_disk?size=1M", 6, 1, "fixed size type", "mem"},
      {"dev://kmem_disk?size=1M", 6, 1, "fixed size type", "kmem"},
      {"{file}", 2, 2, "extensible size type", "file"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.url);
    Dev dev(expand(r.url, raw_), kRO);
    ASSERT_TRUE(dev) << dev.error();
    bd_info info;
    ASSERT_EQ(bd_get_info(dev.get(), &info), 0);
    EXPECT_EQ(info.type, r.type);
    EXPECT_EQ(info.size_class, r.size_class);
    EXPECT_STREQ(info.size_class_name, r.class_name);
    EXPECT_STREQ(info.bd_type, r.bd_type);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(info.size, 1u << 20);
  }
}

TEST_F(Open, PositionIsVolumeRelative)
{
  Dev dev(raw_ + "?sector_offset=8", kRO);
  ASSERT_TRUE(dev) << dev.error();
  uint64_t pos = 99;
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_OFFSET, &pos, sizeof pos), 0);
  EXPECT_EQ(pos, 0u);
  bd_volume_t vol{};
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_VOLUME, &vol, sizeof vol), 0);
  EXPECT_EQ(vol.start, 4096u);
  EXPECT_EQ(vol.size, kFileSize - 4096);

  /* A read at -1 reads at the current position and moves it on. */
  ASSERT_EQ(bd_seek(dev.get(), 1000), 0);
  std::vector<uint8_t> v(100);
  ASSERT_EQ(bd_pread(dev.get(), v.data(), v.size(), -1), 100);
  EXPECT_TRUE(memcmp(v.data(), data_.data() + 4096 + 1000, 100) == 0);
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_OFFSET, &pos, sizeof pos), 0);
  EXPECT_EQ(pos, 1100u);

  const char *url = nullptr;
  ASSERT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_URL, &url, sizeof url), 0);
  EXPECT_EQ(std::string(url), raw_ + "?sector_offset=8");
}

/* Read-only opens stay read-only whatever the export name's "flags" say;
 * the option may still narrow a read-write open. */
TEST_F(Open, FlagsOptionNeverWidensAccess)
{
  const std::string copy = bdtest::scratch("ro_copy.img");
  bdtest::write_file(copy, data_);
  struct Row {
    std::string url;
    uint32_t oflag;
    bool can_write;
  };
  const Row rows[] = {
      {copy + "?flags=rw", kRO, false},
      {copy + "?flags=rw,sync", 0, false},
      {"dev://umem_disk?size=1M&flags=rw", kRO, false},
      {"dev://umem_disk?size=1M&flags=rw", OS_FILE_BDEV, false},
      {"dev://umem_disk?size=1M&flags=readonly", kRW, false},
      {copy + "?flags=readonly", kRW, false},
      {"dev://umem_disk?size=1M&flags=rw", kRW, true},
      {copy + "?flags=sync", kRW, true},
  };
  const std::vector<uint8_t> ones(4096, 0x11);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.url + " oflag=" + std::to_string(r.oflag));
    Dev dev(r.url, r.oflag);
    ASSERT_TRUE(dev) << dev.error();
    const int64_t got = bd_pwrite(dev.get(), ones.data(), ones.size(), 0);
    EXPECT_EQ(got, r.can_write ? 4096 : -1);
    if (!r.can_write) {
      EXPECT_EQ(bd_errno(dev.get()), VERR_ACCESS_DENIED);
      EXPECT_EQ(bd_truncate(dev.get(), 0), -1);
    }
  }
  /* Writes the rows allowed went to the copy only through the last row. */
  const std::vector<uint8_t> now = bdtest::read_file(copy);
  ASSERT_EQ(now.size(), kFileSize);
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + 4096, ones.begin()));
  EXPECT_TRUE(std::equal(now.begin() + 4096, now.end(), data_.begin() + 4096));
}

TEST_F(Open, WriteOpenCreatesMissingDirectories)
{
  const std::string path = bdtest::scratch("new/sub/dir/disk.img");
  Dev dev(path, OS_FILE_RDWR | OS_FILE_CREAT);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(bd_pwrite(dev.get(), "abc", 3, 0), 3);
  EXPECT_EQ(bdtest::file_size(path), 3);
}

TEST_F(Open, MissingFileFailsWithTheSystemError)
{
  Dev dev(bdtest::scratch("no/such/file.img"), kRO);
  EXPECT_FALSE(dev);
  EXPECT_FALSE(dev.error().empty());
}

/* The seam for the cipher: once a cipher is installed, an unknown algorithm
 * and a key that is not one 256-bit key in 64 hex digits are refused with
 * their own texts; the key text is never quoted. */
TEST_F(Open, CipherOptionsAreChecked)
{
  bd_cipher_set_ops(&bdtest::kPlainCipher);
  const std::string key64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  const std::string must = "invalid encryption key, the key must be 64 hex digits (one 256-bit key)";
  struct Row {
    std::string url, error;
  };
  const Row rows[] = {
      {"dev://umem_disk?size=1M&alg=des", "Unsupported encryption algorithm: des (alg must be aes)"},
      {"dev://umem_disk?size=1M&alg=AES&key=" + key64, "Unsupported encryption algorithm: AES (alg must be aes)"},
      {"dev://umem_disk?size=1M&alg=aes&key=xyz1", must},
      {"dev://umem_disk?size=1M&alg=aes&key=0", must},
      {"dev://umem_disk?size=1M&alg=aes&key=00112233", must},
      {"dev://umem_disk?size=1M&alg=aes&key=" + key64.substr(1), must},
      {"dev://umem_disk?size=1M&alg=aes&key=" + key64 + "0", must},
      {"dev://umem_disk?size=1M&alg=aes&key=" + key64 + key64, must}, /* two keys: XTS here takes one */
      {"dev://umem_disk?size=1M&alg=aes&key=" + key64.substr(0, 63) + "g", must},
      {"dev://umem_disk?size=1M&alg=aes&key=", must},
      {"dev://umem_disk?size=1M&alg=aes&key=" + key64, ""},
      {"dev://umem_disk?size=1M&alg=aes", ""}, /* no key: all zero bytes */
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.url);
    Dev dev(r.url, kRW);
    if (r.error.empty()) {
      EXPECT_TRUE(dev) << dev.error();
    } else {
      EXPECT_FALSE(dev);
      EXPECT_EQ(dev.error(), r.error);
    }
  }
  bd_cipher_set_ops(nullptr);
}

TEST_F(Open, SessionNamesAndDriverChoice)
{
  Dev local("///local" + raw_ + "?sector_offset=1", kRO);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(bd_size(local.get()), static_cast<int64_t>(kFileSize - 512));
  Dev missing("///nosuch/disk.img", kRO);
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.error().find("'nosuch' does not exist"), std::string::npos) << missing.error();

  struct Row {
    std::string url;
    int type;
  };
  const Row rows[] = {
      {raw_, BDRV_FILE},
      {"///local" + raw_, BDRV_FILE},
      {"DEV://UMEM_DISK?size=1M", BDRV_MEM},
      {"dev://kmem_disk?size=1M", BDRV_KMEM},
      {"dev://other?size=1M", BDRV_FILE},
      {"///nosuch/disk.img", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(bd_url_drv_type(r.url.c_str()), r.type) << r.url;
}

TEST_F(Open, HandleThatIsNotAnOpenDeviceIsRefused)
{
  log2test::capture_on();
  bd_ctx fake;
  memset(&fake, 0x5A, sizeof fake);
  const bd_ctx before = fake;
  uint8_t buf[512];
  EXPECT_EQ(bd_pread(&fake, buf, sizeof buf, 0), -1);
  EXPECT_EQ(bd_pwrite(&fake, buf, sizeof buf, 0), -1);
  EXPECT_EQ(bd_size(&fake), -1);
  EXPECT_EQ(bd_sync(&fake), -1);
  EXPECT_EQ(bd_errno(&fake), -1);
  EXPECT_EQ(bd_strerror(&fake), nullptr);
  EXPECT_EQ(bd_close(&fake), -1);
  EXPECT_EQ(memcmp(&fake, &before, sizeof fake), 0);
  int logged = 0;
  for (const auto &l : log2test::take())
    if (l.text.find("invalid_handle=") != std::string::npos) logged++;
  log2test::capture_off();
  EXPECT_EQ(logged, 7);
  EXPECT_DEATH(bd_size(nullptr), "");
}

/* Control bytes would reach request headers, URLs and protocol command lines
 * (a cookie holding CR LF writes header lines of its own): they are refused
 * at the open, before any driver runs, with the place they were found. A URL
 * too long for the options the layer adds is refused the same way. */
TEST_F(Open, ControlBytesAndOverlongUrlsAreRefusedBeforeAnyDriver)
{
  struct Case {
    std::string url;
    const char *error;
  } cases[] = {
      {"http://127.0.0.1:1/x?cookie=a%0d%0asystem2%20%22touch%20/tmp/m%22%0d%0ab",
       "control byte 0x0d in \"cookie\" refused"},
      {"https://127.0.0.1:1/x?username=u%0aX", "control byte 0x0a in \"username\" refused"},
      {"ftp://127.0.0.1:1/x?ftpport=%7f", "control byte 0x7f in \"ftpport\" refused"},
      {"ftp://bob%0d%0aDELE%20x:pw@127.0.0.1:1/x", "control byte 0x0d in \"URL\" refused"},
      {raw_ + "?x=\x1b[2J", "control byte 0x1b in \"x\" refused"},
      {"dev://umem_disk?size=1M&cookie=%09", "control byte 0x09 in \"cookie\" refused"},
      {raw_ + "?pad=" + std::string(8000, 'p'), "URL too long (8"},
  };
  for (const Case &c : cases) {
    Dev d(c.url, kRO);
    EXPECT_FALSE(d) << c.url;
    EXPECT_NE(d.error().find(c.error), std::string::npos) << d.error();
  }
  Dev fine(raw_ + "?sector_size=" + std::string(7000, '0') + "512", kRO);
  EXPECT_TRUE(fine) << fine.error();
}

/* The secrets of a name stay masked in the log while its device is open,
 * however many names other clients open meanwhile; a closed device and a
 * failed open (early or after the driver's) let go of theirs. */
TEST_F(Open, SecretsOfAnOpenDeviceStayMaskedUntilItCloses)
{
  auto flood = [](const std::string &tag) {
    for (int i = 0; i < 5000; ++i) {
      const std::string pw = tag + "-" + std::to_string(i);
      log_secret_add(pw.data(), pw.size(), 0);
    }
  };
  {
    Dev open("dev://u:held-pw-1001@umem_disk?size=1M", kRO);
    ASSERT_TRUE(open) << open.error();
    ASSERT_NE(open.get()->secrets, nullptr);
    for (const char *url : {"dev://u:failed-pw-1002@umem_disk?size=0", "dev://u:failed-pw-1003@umem_disk?size=1M&x=%01",
                            "dev://u:failed-pw-1004@umem_disk?size=1M&sector_offset=4096"}) {
      Dev failed(url, kRO);
      EXPECT_FALSE(failed) << url;
    }
    flood("other-client");
    EXPECT_EQ(log_text_cleaned("open held-pw-1001 failed-pw-1002 failed-pw-1003 failed-pw-1004"),
              "open *** failed-pw-1002 failed-pw-1003 failed-pw-1004");
  }
  EXPECT_EQ(log_text_cleaned("closed held-pw-1001"), "closed ***");
  flood("later-client");
  EXPECT_EQ(log_text_cleaned("closed held-pw-1001"), "closed held-pw-1001");
}

/* Time-outs from the client are held to the client ini's range, 1 to 600 s;
 * absent or 0 keeps the driver's default. */
TEST(OpenTimeouts, HeldToTheClientIniRange)
{
  struct Case {
    const char *url;
    uint32_t want;
  } cases[] = {
      {"http://h/x", 15},
      {"http://h/x?read_timeout=0", 15},
      {"http://h/x?read_timeout=30", 30},
      {"http://h/x?read_timeout=100000", 600},
      {"http://h/x?read_timeout=-5", 1},
      {"http://h/x? read_timeout =99999999999", 600},
  };
  for (const Case &c : cases) EXPECT_EQ(bd_timeout_option(c.url, "read_timeout", 15), c.want) << c.url;
}

/* A RAM disk of any size costs a few MiB to open and write, not memory
 * in proportion to its size. */
TEST_F(Open, HugeRamDiskOpensWithLittleMemory)
{
  const long before = rsstest::rss_kib();
  Dev d("dev://umem_disk?size=1023T", kRW);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(bd_size(d.get()), 1023ll << 40);
  const uint8_t b = 7;
  EXPECT_EQ(bd_pwrite(d.get(), &b, 1, (1023ll << 40) - 1), 1);
  EXPECT_LT(rsstest::rss_kib() - before, 16 * 1024) << "KiB resident after the open and a write";
}

TEST_F(Open, UnsupportedControlCodes)
{
  Dev mem("dev://umem_disk?size=1M", kRW);
  ASSERT_TRUE(mem) << mem.error();
  /* A RAM disk has nothing to flush, so a flush succeeds: NBD clients are
   * told that flushes and FUA work. */
  EXPECT_EQ(bd_sync(mem.get()), 0);
  for (uint32_t code :
       {uint32_t{BD_IOCTL_TRUNCATE}, uint32_t{BD_IOCTL_HASH_INIT}, uint32_t{BD_IOCTL_SEEK_WHENCE}, 99u}) {
    uint64_t arg[8] = {};
    EXPECT_EQ(bd_ioctl(mem.get(), code, arg, sizeof arg), -1) << code;
    EXPECT_EQ(bd_errno(mem.get()), VERR_NOT_SUPPORTED) << code;
  }
  Dev file(raw_, kRO);
  ASSERT_TRUE(file) << file.error();
  uint64_t arg[8] = {};
  EXPECT_EQ(bd_ioctl(file.get(), BD_IOCTL_HASH_GET, arg, sizeof arg), -1);
  EXPECT_EQ(bd_errno(file.get()), VERR_NOT_SUPPORTED);
  /* The qni cache name needs a path; this record has none. */
  EXPECT_EQ(bd_ioctl(file.get(), BD_IOCTL_QNI_CACHE_NAME, arg, sizeof arg), VERR_INVALID_PARAMETER);
}

}  // namespace
