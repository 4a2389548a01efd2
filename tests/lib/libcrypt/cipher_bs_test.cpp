// The block cipher pool: which algorithm names open, inline and pooled calls
// giving the bytes of 512-byte calls at the same offsets for any number of
// workers, the key being its first 32 bytes, and the block layer's seam.
#include "libcrypt/cipher_bs.h"

#include <gtest/gtest.h>
#include <string.h>

#include "crypt_test_util.h"
#include "libpal/os/os_sysinfo.h"

namespace {

struct CtxCloser {
  void operator()(cipher_bs_ctx *c) const { EXPECT_EQ(cipher_bs_close(c), 0); }
};
using CtxPtr = std::unique_ptr<cipher_bs_ctx, CtxCloser>;

CtxPtr open_keyed(const std::vector<uint8_t> &key, int32_t workers = 0)
{
  CtxPtr ctx(cipher_bs_open_workers("aes", workers));
  if (ctx != nullptr) {
    EXPECT_EQ(cipher_bs_set_key(ctx.get(), key.data()), 0);
  }
  return ctx;
}

TEST(CipherBs, OnlyTheExactNameAesOpens)
{
  for (const char *alg : {"AES", "Aes", "aes ", " aes", "", "des", "aes256", "aes-xts"}) {
    cipher_bs_ctx *ctx = cipher_bs_open(alg);
    EXPECT_EQ(ctx, nullptr) << "[" << alg << "]";
    if (ctx != nullptr) cipher_bs_close(ctx);
  }
  CtxPtr ctx(cipher_bs_open("aes"));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->cipher_id, CIPHER_ID_AES);
  EXPECT_EQ(ctx->worker_count, os_cpu_count());
  EXPECT_STREQ(ctx->pool->workers[0].name, "cipher_thread_pool_0");
}

/* Encrypting unit by unit at matching offsets is the reference for calls of
 * any size: inline (up to 64 KiB) and pooled (above), with fewer workers than
 * units, one worker, and more workers than units (empty pieces). */
TEST(CipherBs, AnyCallSizeAndWorkerCountGivesTheBytesOfUnitCalls)
{
  const auto key = crypttest::random_bytes(32, 31);
  const int64_t offset = (int64_t{1} << 40) + 7 * 512;
  for (bool aesni : crypttest::paths()) {
    SCOPED_TRACE(aesni ? "AES-NI" : "table");
    for (int32_t workers : {1, 3, 8, 200}) {
      SCOPED_TRACE(workers);
      CtxPtr ctx = open_keyed(key, workers);
      ASSERT_NE(ctx, nullptr);
      crypttest::AesniChoice path(aesni); /* after the key setup, which sets the module's choice */
      for (uint64_t len : {uint64_t{512}, uint64_t{65536}, uint64_t{66048}, uint64_t{1 << 20} + 3 * 512}) {
        SCOPED_TRACE(len);
        const auto plain = crypttest::random_bytes(len, static_cast<uint32_t>(len));
        std::vector<uint8_t> units = plain;
        for (uint64_t at = 0; at < len; at += 512)
          cipher_bs_encrypt(ctx.get(), offset + static_cast<int64_t>(at), units.data() + at, 512);
        std::vector<uint8_t> whole = plain;
        cipher_bs_encrypt(ctx.get(), offset, whole.data(), len);
        ASSERT_TRUE(whole == units);
        cipher_bs_decrypt(ctx.get(), offset, whole.data(), len);
        ASSERT_TRUE(whole == plain);
      }
    }
  }
}

TEST(CipherBs, OneKeyServesDataAndTweakAsTheReferenceHasIt)
{
  if (!crypttest::have_reference()) GTEST_SKIP() << "python3 with the cryptography package is missing";
  const auto key = crypttest::random_bytes(32, 41);
  CtxPtr ctx = open_keyed(key);
  ASSERT_NE(ctx, nullptr);
  const auto plain = crypttest::random_bytes(200 * 512, 42);
  const int64_t offset = 1000 * 512;
  const auto expect = crypttest::reference("onekey", crypttest::hex(key), 1000, plain);
  std::vector<uint8_t> buf = plain;
  cipher_bs_encrypt(ctx.get(), offset, buf.data(), buf.size());
  EXPECT_TRUE(buf == expect);
}

/* Only the first 32 key bytes count: a 64-byte key buffer that differs only
 * after them encrypts the same; a key of zeros is a key like any other. */
TEST(CipherBs, TheKeyIsItsFirst32Bytes)
{
  auto a = crypttest::random_bytes(64, 51);
  auto b = a;
  for (size_t i = 32; i < 64; i++) b[i] ^= 0xFF;
  const std::vector<uint8_t> zeros(64, 0);
  const auto plain = crypttest::random_bytes(4096, 52);
  std::vector<uint8_t> out[3];
  const std::vector<uint8_t> *keys[3] = {&a, &b, &zeros};
  for (int i = 0; i < 3; i++) {
    CtxPtr ctx = open_keyed(*keys[i], 2);
    ASSERT_NE(ctx, nullptr);
    out[i] = plain;
    cipher_bs_encrypt(ctx.get(), 0, out[i].data(), out[i].size());
  }
  EXPECT_TRUE(out[0] == out[1]);
  EXPECT_FALSE(out[2] == plain);
  EXPECT_FALSE(out[2] == out[0]);
}

/* The seam: encryption into another buffer leaves the input plain, both for
 * inline and pooled sizes; a cipher without a key refuses to run. */
TEST(CipherBs, BlockLayerSeam)
{
  const bd_cipher_ops *ops = cipher_bs_bd_ops();
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->open("AES"), nullptr);
  void *cipher = ops->open("aes");
  ASSERT_NE(cipher, nullptr);
  std::vector<uint8_t> buf(512, 1), out(512);
  EXPECT_EQ(ops->encrypt(cipher, 0, buf.data(), out.data(), 512), -1);
  EXPECT_EQ(ops->decrypt(cipher, 0, buf.data(), 512), -1);
  const auto key = crypttest::random_bytes(64, 61);
  EXPECT_EQ(ops->set_key(cipher, key.data(), 16), -1);
  ASSERT_EQ(ops->set_key(cipher, key.data(), 64), 0);
  for (uint64_t len : {uint64_t{4096}, uint64_t{256 * 1024}}) {
    SCOPED_TRACE(len);
    const auto plain = crypttest::random_bytes(len, 62);
    std::vector<uint8_t> in = plain, enc(len);
    ASSERT_EQ(ops->encrypt(cipher, 8192, in.data(), enc.data(), len), 0);
    EXPECT_TRUE(in == plain);
    std::vector<uint8_t> ref = plain;
    cipher_bs_encrypt(static_cast<cipher_bs_ctx *>(cipher), 8192, ref.data(), len);
    EXPECT_TRUE(enc == ref);
    ASSERT_EQ(ops->decrypt(cipher, 8192, enc.data(), len), 0);
    EXPECT_TRUE(enc == plain);
  }
  ops->close(cipher);
}

}  // namespace
