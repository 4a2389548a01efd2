// Encrypted devices end to end: a file opened through the block layer with
// "alg=aes" and a hex "key" reads back plain, while the file itself holds
// XTS-AES-256 with the key as data and tweak key, each 512-byte unit
// numbered by its offset in the file (a sector-offset window included).
#include <ctype.h>

#include <gtest/gtest.h>

#include "crypt_test_util.h"
#include "libblock/bd.h"
#include "libblock/bd_cipher.h"
#include "libcrypt/cipher_bs.h"
#include "lib/libblock/bd_test_util.h"

namespace {

class EncryptedFile : public testing::Test {
 protected:
  static void SetUpTestSuite() { bdtest::lib_init(); }
  void SetUp() override { bd_cipher_set_ops(cipher_bs_bd_ops()); }
  void TearDown() override { bd_cipher_set_ops(nullptr); }
};

TEST_F(EncryptedFile, ReadsBackPlainAndStoresTheReferenceCiphertext)
{
  if (!crypttest::have_reference()) GTEST_SKIP() << "python3 with the cryptography package is missing";
  const std::string key = crypttest::hex(crypttest::random_bytes(32, 71));
  std::string upper = key;
  for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string name, options;
    uint64_t vol_start;
  };
  const Row rows[] = {
      {"plain.img", "?alg=aes&key=" + key, 0},
      {"window.img", "?alg=aes&sector_offset=3&key=" + key, 3 * 512},
      {"upper.img", "?alg=aes&key=" + upper, 0}, /* hex digits in either case */
  };
  /* One write longer than the block layer's encryption piece (pooled), one
   * small (inline). */
  struct Write {
    uint64_t at;
    size_t len;
  };
  const Write writes[] = {{1536, BD_CRYPT_CHUNK + 3 * 512}, {(1 << 20) + 4096, 8192}};

  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = bdtest::scratch(r.name);
    bdtest::write_file(path, std::vector<uint8_t>(2 << 20, 0));
    {
      bdtest::Dev dev(path + r.options, bdtest::kRW);
      ASSERT_TRUE(dev) << dev.error();
      for (const Write &w : writes) {
        const auto plain = bdtest::pattern(w.len, static_cast<uint32_t>(w.at));
        ASSERT_EQ(bd_pwrite(dev.get(), plain.data(), plain.size(), static_cast<int64_t>(w.at)),
                  static_cast<int64_t>(plain.size()))
            << bd_strerror(dev.get());
        int64_t got = 0;
        EXPECT_TRUE(dev.read(w.at, w.len, &got) == plain) << "at " << w.at;
        EXPECT_EQ(got, static_cast<int64_t>(w.len));
      }
    }
    const std::vector<uint8_t> raw = bdtest::read_file(path);
    for (const Write &w : writes) {
      const uint64_t file_at = r.vol_start + w.at;
      const auto plain = bdtest::pattern(w.len, static_cast<uint32_t>(w.at));
      const auto expect = crypttest::reference("onekey", key, file_at / 512, plain);
      ASSERT_EQ(expect.size(), w.len);
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), raw.begin() + static_cast<long>(file_at)))
          << "file bytes at " << file_at;
    }
  }
}

}  // namespace
