// AES-256: the published vectors on both paths, the key schedule's byte
// order, agreement of the table-driven and AES-NI paths on random data, the
// 32-block batch, the rounds word, and the processor probe with its guard.
#include "libcrypt/aes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "crypt_test_util.h"

namespace {

using crypttest::hex;
using crypttest::unhex;

struct Vector {
  // Key, plain and cipher are hex text that unhex turns into bytes. The 64 digits of the key give
  // 32 bytes, the 32 digits of a block give 16.
  const char *name, *key, *plain, *cipher;
};

const Vector kVectors[] = {
    {"FIPS-197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.1.5", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "6bc1bee22e409f96e93d7e117393172a", "f3eed1bdb5d2a03c064b5a7e3db181f8"},
};

TEST(Aes, PublishedVectorsOnBothPathsAndInPlace)
{
  for (const Vector &v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto key = unhex(v.key), plain = unhex(v.plain);
    const aes_key_sched ks = crypttest::schedules(key.data());
    uint8_t out[16], back[16];
    ASSERT_EQ(aes_encrypt(plain.data(), out, &ks.enc), 0);
    EXPECT_EQ(hex(out, 16), v.cipher);
    ASSERT_EQ(aes_decrypt(out, back, &ks.dec), 0);
    EXPECT_EQ(hex(back, 16), v.plain);

    // Input and output are now the same buffer, so a path that stored output before it had read
    // the whole input would fail here.
    uint8_t block[16];
    memcpy(block, plain.data(), 16);
    ASSERT_EQ(aes_encrypt(block, block, &ks.enc), 0);
    EXPECT_EQ(hex(block, 16), v.cipher);
    ASSERT_EQ(aes_decrypt(block, block, &ks.dec), 0);
    EXPECT_EQ(hex(block, 16), v.plain);

    // Only the hardware half is skipped without AES instructions; the checks above have already
    // run for this vector.
    if (!cpu_aesni_available()) continue;
    memcpy(block, plain.data(), 16);
    aes_hw_cpu_encrypt(&ks.enc, block);
    EXPECT_EQ(hex(block, 16), v.cipher);
    aes_hw_cpu_decrypt(&ks.dec, block);
    EXPECT_EQ(hex(block, 16), v.plain);
  }
}

/* FIPS-197 A.3: the schedule's bytes are the round keys' bytes in order. */
TEST(Aes, ScheduleHoldsRoundKeysInFipsByteOrder)
{
  const auto key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  aes_sched enc{}, dec{};
  ASSERT_EQ(aes_expand_enc_key(key.data(), &enc), 0);
  ASSERT_EQ(aes_expand_dec_key(key.data(), &dec), 0);
  const auto *bytes = reinterpret_cast<const uint8_t *>(enc.ks);
  EXPECT_EQ(hex(bytes, 32), hex(key));
  // Word 8 is the first one past the key: eight 4-byte words hold the 32 key bytes, so this is the
  // first derived word.
  EXPECT_EQ(hex(bytes + 4 * 8, 4), "9ba35411");
  EXPECT_EQ(hex(bytes + 4 * 56, 16), "fe4890d1e6188d0b046df344706c631e");
  // 224 is 14 rounds times 16 bytes, the same offset as 4 * 56 above, where the last round key
  // starts.
  EXPECT_EQ(enc.info, 224u);
  EXPECT_EQ(dec.info, 224u);
  /* Decryption starts with the last round key and ends with the first. */
  EXPECT_EQ(memcmp(dec.ks, enc.ks + 56, 16), 0);
  EXPECT_EQ(memcmp(dec.ks + 56, enc.ks, 16), 0);
}

TEST(Aes, TablePathAndAesniAgreeOnRandomKeysAndBlocks)
{
  if (!cpu_aesni_available()) GTEST_SKIP() << "no AES instructions on this processor";
  for (uint32_t seed = 1; seed <= 64; seed++) {
    const auto key = crypttest::random_bytes(32, seed);
    const aes_key_sched ks = crypttest::schedules(key.data());
    // 32 blocks of 16 bytes are exactly what one batch call takes. Text seeds run from 1001 to
    // 1064, so they never meet the key seeds 1 to 64.
    const auto plain = crypttest::random_bytes(32 * 16, seed + 1000);
    // The hardware calls work in place, so hw and batch start as copies of the plaintext, while
    // table is a separate output.
    std::vector<uint8_t> table(plain.size()), hw = plain, batch = plain;
    for (size_t i = 0; i < plain.size(); i += 16) {
      ASSERT_EQ(aes_encrypt(&plain[i], &table[i], &ks.enc), 0);
      aes_hw_cpu_encrypt(&ks.enc, &hw[i]);
    }
    aes_hw_cpu_encrypt_32_blocks(&ks.enc, batch.data());
    ASSERT_EQ(hw, table) << "seed " << seed;
    ASSERT_EQ(batch, table) << "seed " << seed;

    // back_hw starts from the table path's ciphertext, so the hardware also has to undo what the
    // other path encrypted.
    std::vector<uint8_t> back_table(plain.size()), back_hw = table;
    for (size_t i = 0; i < plain.size(); i += 16) {
      ASSERT_EQ(aes_decrypt(&table[i], &back_table[i], &ks.dec), 0);
      aes_hw_cpu_decrypt(&ks.dec, &back_hw[i]);
    }
    aes_hw_cpu_decrypt_32_blocks(&ks.dec, batch.data());
    ASSERT_EQ(back_table, plain);
    ASSERT_EQ(back_hw, plain);
    ASSERT_EQ(batch, plain);
  }
}

/* The rounds come from the info word; a word naming no AES variant leaves
 * the output as it was. */
TEST(Aes, InfoWordSelectsRoundsAndUnknownWordsAreRefused)
{
  const auto key = crypttest::random_bytes(32, 7);
  aes_key_sched ks = crypttest::schedules(key.data());
  const auto plain = crypttest::random_bytes(16, 8);
  uint8_t ref[16];
  ASSERT_EQ(aes_encrypt(plain.data(), ref, &ks.enc), 0);
  // 160 and 192 stand for 10 and 12 rounds of 16 bytes. The schedule still comes from a 32-byte
  // key, so the result is no standard ciphertext and is only required to differ from the 14-round
  // one.
  for (uint32_t info : {160u, 192u}) {
    ks.enc.info = info;
    uint8_t out[16];
    EXPECT_EQ(aes_encrypt(plain.data(), out, &ks.enc), 0) << info;
    EXPECT_NE(memcmp(out, ref, 16), 0) << info;
  }
  // 176 is a multiple of 16 but means 11 rounds, and 225 is one past a valid word, so neither
  // rounding nor a range check would pass.
  for (uint32_t info : {0u, 176u, 225u, 256u}) {
    SCOPED_TRACE(info);
    ks.enc.info = info;
    ks.dec.info = info;
    uint8_t out[16];
    // The fill makes any stray write by a refused call visible.
    memset(out, 0xA5, sizeof out);
    EXPECT_EQ(aes_encrypt(plain.data(), out, &ks.enc), -1);
    EXPECT_EQ(aes_decrypt(plain.data(), out, &ks.dec), -1);
    const uint8_t untouched[16] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                   0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(memcmp(out, untouched, 16), 0);
  }
}

TEST(AesCpu, ProbeMatchesTheKernelsFlags)
{
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool aes = false;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    // The space in front keeps "vaes" from matching, and the one appended lets "aes" match as the
    // last flag on the line.
    aes = (line + " ").find(" aes ") != std::string::npos;
    break;
  }
  EXPECT_EQ(cpu_aesni_available(), aes ? 1 : 0);
  uint32_t regs[4] = {};
  ASSERT_EQ(cpu_cpuid_guarded(0, regs), 1);
  EXPECT_GE(regs[0], 1u); /* the highest leaf */
}

int g_foreign_sigill = 0;
void foreign_handler(int, siginfo_t *, void *) { g_foreign_sigill++; }

// On x86 the trap is an undefined instruction, which raises SIGILL.
void faulting(void *) { __builtin_trap(); }
void harmless(void *arg) { *static_cast<int *>(arg) = 42; }

/* A faulting instruction under the guard is reported, not fatal, and the
 * previous SIGILL action (here one taking siginfo) is restored whole. */
TEST(AesCpu, GuardCatchesTheFaultAndRestoresThePreviousAction)
{
  struct sigaction mine {
  }, saved{}, now{};
  mine.sa_sigaction = foreign_handler;
  // The two flags and the extra signal in the mask show whether more than the handler's address is
  // restored.
  mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&mine.sa_mask);
  sigaddset(&mine.sa_mask, SIGUSR2);
  ASSERT_EQ(sigaction(SIGILL, &mine, &saved), 0);

  // Two faults in a row are needed: a fault raised while SIGILL is blocked kills the process.
  EXPECT_EQ(cpu_call_guarded(faulting, nullptr), 0);
  EXPECT_EQ(cpu_call_guarded(faulting, nullptr), 0); /* SIGILL is not left blocked */
  int value = 0;
  EXPECT_EQ(cpu_call_guarded(harmless, &value), 1);
  EXPECT_EQ(value, 42);
  // The guard's own handling must take both faults, so the handler installed above never runs.
  EXPECT_EQ(g_foreign_sigill, 0);

  ASSERT_EQ(sigaction(SIGILL, nullptr, &now), 0);
  EXPECT_EQ(now.sa_sigaction, foreign_handler);
  EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK);
  EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR2), 1);
  sigset_t blocked;
  // With a null set the call changes nothing and only reads the current mask.
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_EQ(sigismember(&blocked, SIGILL), 0);
  // Signal actions belong to the whole process, so the one found at the start is put back for
  // later tests.
  sigaction(SIGILL, &saved, nullptr);
}

}  // namespace
