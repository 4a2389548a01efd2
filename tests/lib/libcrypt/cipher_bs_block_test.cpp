// Encrypted devices end to end: a file opened through the block layer with
// "alg=aes" and a hex "key" reads back plain, while the file itself holds
// XTS-AES-256 with the key as data and tweak key, each 512-byte unit
// numbered by its offset in the file (a sector-offset window included).
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <thread>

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

/* Every encrypted device uses the process's one worker pool: opening more
 * devices starts no more threads, and each device's pooled calls still give
 * its own bytes while others run beside it. */
TEST_F(EncryptedFile, DevicesShareOneWorkerPool)
{
  const std::string key = crypttest::hex(crypttest::random_bytes(32, 72));
  const std::string path = bdtest::scratch("shared.img");
  bdtest::write_file(path, bdtest::pattern(4 << 20, 9));
  std::vector<std::unique_ptr<bdtest::Dev>> devs;
  for (int i = 0; i < 10; i++) {
    devs.push_back(std::make_unique<bdtest::Dev>(path + "?alg=aes&key=" + key, bdtest::kRO));
    ASSERT_TRUE(*devs.back()) << devs.back()->error();
  }
  const auto *first = static_cast<const cipher_bs_ctx *>(devs[0]->get()->cipher);
  for (const auto &d : devs) EXPECT_EQ(static_cast<const cipher_bs_ctx *>(d->get()->cipher)->pool, first->pool);
  /* Reads of 1 MiB (pooled) on all devices at once decrypt alike. */
  const std::vector<uint8_t> want = devs[0]->read(0, 1 << 20);
  ASSERT_EQ(want.size(), 1u << 20);
  std::vector<std::thread> readers;
  std::atomic<int> same{0};
  for (const auto &d : devs)
    readers.emplace_back([&, dev = d.get()] {
      for (int k = 0; k < 8; k++) same += dev->read(0, 1 << 20) == want ? 1 : 0;
    });
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(same.load(), 80);
}

/* A size that is not a whole number of 512-byte units: the partial unit at
 * the end could be neither read nor written, so only the whole units are
 * served. */
TEST_F(EncryptedFile, OnlyWholeUnitsAreServed)
{
  const std::string key = crypttest::hex(crypttest::random_bytes(32, 73));
  const std::string path = bdtest::scratch("partial.img");
  bdtest::write_file(path, bdtest::pattern(1000000, 4));
  bdtest::Dev dev(path + "?alg=aes&key=" + key, bdtest::kRO);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(bd_size(dev.get()), 1000000 / 512 * 512);
  int64_t got = 0;
  dev.read(1000000 / 512 * 512 - 512, 512, &got);
  EXPECT_EQ(got, 512);
  const std::string tiny = bdtest::scratch("tiny.img");
  bdtest::write_file(tiny, bdtest::pattern(100, 4));
  bdtest::Dev none(tiny + "?alg=aes&key=" + key, bdtest::kRO);
  EXPECT_FALSE(none);
  EXPECT_NE(none.error().find("holds no whole 512-byte unit"), std::string::npos) << none.error();
}

/* Worker threads that cannot start (a thread or address-space limit; here a
 * stack no system gives) are reported as such, not as an unknown algorithm.
 * Run in a fresh process: the pool of this one may already be running. */
TEST(EncryptedFileDeath, AThreadLimitIsReportedAsWhatItIs)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = bdtest::scratch("limited.img");
  bdtest::write_file(path, bdtest::pattern(1 << 20, 5));
  EXPECT_EXIT(
      {
        bdtest::lib_init();
        bd_cipher_set_ops(cipher_bs_bd_ops());
        setenv("QN_THREAD_STACK_SIZE", "1T", 1);
        bdtest::Dev dev(path + "?alg=aes", bdtest::kRO);
        fprintf(stderr, "[%s]\n", dev.error().c_str());
        exit(dev ? 2 : 0);
      },
      testing::ExitedWithCode(0), "encryption could not start: .*\\(the cipher's worker threads\\)");
}

}  // namespace
