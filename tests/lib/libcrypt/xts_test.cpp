// XTS over 512-byte data units: the IEEE 1619 vector with two keys, and
// random data against Python's cryptography package with two keys (its own
// XTS mode) and with one key for data and tweak (its AES-ECB and the XTS
// formula, since it refuses equal key halves), on both AES paths.
#include "libcrypt/xts.h"

#include <gtest/gtest.h>
#include <string.h>

#include "crypt_test_util.h"

namespace {

using crypttest::hex;
using crypttest::unhex;

/* IEEE 1619 XTS-AES-256, vector 10: data unit 0xff of 512 bytes. */
const char kKey1[] = "2718281828459045235360287471352662497757247093699959574966967627";
const char kKey2[] = "3141592653589793238462643383279502884197169399375105820974944592";
const char kVector10[] =
    "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc33"
    "45befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0c5cd4d5fff9dac89aeba122961d03a75"
    "7123e9870f8acf1000020887891429ca2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0b5781c34803fa754"
    "21c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
    "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a84e18e8f84252070c13e9f1f289be54fbc481457778f6160"
    "15e1327a02b140f1505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae9be69a2ffeceb1bec9de244fbe15992b"
    "11b77c040f12bd8f6a975a44a0f90c29a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac6e333b93eb4aff04"
    "79da9a410e4450e0dd7ae4c6e2910900575da401fc07059f645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
    "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70"
    "b9c6e693e148c151";

TEST(Xts, Ieee1619Vector10OnBothPaths)
{
  const auto k1 = unhex(kKey1), k2 = unhex(kKey2);
  const aes_key_sched data = crypttest::schedules(k1.data()), tweak = crypttest::schedules(k2.data());
  std::vector<uint8_t> plain(512);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i);
  for (bool aesni : crypttest::paths()) {
    SCOPED_TRACE(aesni ? "AES-NI" : "table");
    crypttest::AesniChoice path(aesni);
    std::vector<uint8_t> buf = plain;
    xts_encrypt_buffer(buf.data(), buf.size(), 0xff, &data, &tweak, CIPHER_ID_AES);
    EXPECT_EQ(hex(buf), kVector10);
    xts_decrypt_buffer(buf.data(), buf.size(), 0xff, &data, &tweak, CIPHER_ID_AES);
    EXPECT_TRUE(buf == plain);
  }
}

/* Several units from a unit number above 32 bits, and a last unit shorter
 * than 32 blocks, which the AES-NI path runs block by block. */
TEST(Xts, MatchesTheReferenceWithTwoKeysAndWithOneKey)
{
  if (!crypttest::have_reference()) GTEST_SKIP() << "python3 with the cryptography package is missing";
  const auto plain = crypttest::random_bytes(9 * 512 + 7 * 16, 11);
  const uint64_t first_unit = 0x1234567890ULL;
  const auto k1 = crypttest::random_bytes(32, 12), k2 = crypttest::random_bytes(32, 13);
  const aes_key_sched ks1 = crypttest::schedules(k1.data()), ks2 = crypttest::schedules(k2.data());

  struct Row {
    const char *mode;
    std::string key_hex;
    const aes_key_sched *tweak;
  };
  const Row rows[] = {{"xts", hex(k1) + hex(k2), &ks2}, {"onekey", hex(k1), &ks1}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.mode);
    const std::vector<uint8_t> expect = crypttest::reference(r.mode, r.key_hex, first_unit, plain);
    ASSERT_EQ(expect.size(), plain.size());
    for (bool aesni : crypttest::paths()) {
      SCOPED_TRACE(aesni ? "AES-NI" : "table");
      crypttest::AesniChoice path(aesni);
      std::vector<uint8_t> buf = plain;
      xts_encrypt_buffer(buf.data(), buf.size(), first_unit, &ks1, r.tweak, CIPHER_ID_AES);
      EXPECT_TRUE(buf == expect);
      std::vector<uint8_t> copy(plain.size());
      xts_encrypt_to(plain.data(), copy.data(), plain.size(), first_unit, &ks1, r.tweak, CIPHER_ID_AES);
      EXPECT_TRUE(copy == expect);
      xts_decrypt_buffer(buf.data(), buf.size(), first_unit, &ks1, r.tweak, CIPHER_ID_AES);
      EXPECT_TRUE(buf == plain);
    }
  }
}

/* The batch of 32 blocks equals block-by-block dispatch; an id other than
 * AES transforms nothing. */
TEST(Xts, BlockDispatchBatchesEqualSingleBlocks)
{
  const auto key = crypttest::random_bytes(32, 21);
  const aes_key_sched ks = crypttest::schedules(key.data());
  const auto plain = crypttest::random_bytes(64 * 16, 22);
  std::vector<uint8_t> single = plain;
  {
    crypttest::AesniChoice path(false);
    for (size_t i = 0; i < single.size(); i += 16) cipher_encrypt_block(CIPHER_ID_AES, &single[i], &ks);
  }
  for (bool aesni : crypttest::paths()) {
    SCOPED_TRACE(aesni ? "AES-NI" : "table");
    crypttest::AesniChoice path(aesni);
    for (uint32_t n : {64u, 40u}) {
      std::vector<uint8_t> buf = plain;
      cipher_encrypt_blocks(CIPHER_ID_AES, buf.data(), &ks, n);
      EXPECT_EQ(memcmp(buf.data(), single.data(), 16 * n), 0) << n;
      cipher_decrypt_blocks(CIPHER_ID_AES, buf.data(), &ks, n);
      EXPECT_EQ(memcmp(buf.data(), plain.data(), 16 * n), 0) << n;
    }
    std::vector<uint8_t> other = plain;
    cipher_encrypt_blocks(2, other.data(), &ks, 64);
    EXPECT_TRUE(other == plain);
  }
}

}  // namespace
