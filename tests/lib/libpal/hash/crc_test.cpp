// CRC-8/16/32/32C: published check values, continuation through the previous
// value, and agreement of the SSE4.2 and table paths of CRC-32C.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpal/hash/hash.h"

namespace {

// Runs each CRC over known inputs, then over random buffers where two ways of computing must
// agree: whole against split, library against Python's zlib, instruction against table. Calls take
// data, length and the running value, with 0 as the start. The literal has nine digits plus a
// terminator, so callers pass 9 to leave the terminator out.
const char kCheck[] = "123456789";

TEST(Crc, CheckValues)
{
  EXPECT_EQ(hash_crc8(kCheck, 9, 0), 0xf4);
  // Register kept byte-swapped: the usual 0xfee8 with its bytes exchanged.
  EXPECT_EQ(hash_crc16(kCheck, 9, 0), 0xe8fe);
  EXPECT_EQ(hash_crc32(kCheck, 9, 0), 0xcbf43926u);
  EXPECT_EQ(hash_crc32c(kCheck, 9, 0), 0xe3069283u);
  EXPECT_EQ(hash_crc32c_sw(kCheck, 9, 0), 0xe3069283u);
}

TEST(Crc, Crc32cIscsiVectors)
{
  // 32-byte test patterns of the iSCSI CRC definition.
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xff), up(32), down(32);
  // The patterns mirror each other: up runs 0 to 31, down runs 31 to 0.
  for (int i = 0; i < 32; i++) {
    up[i] = static_cast<uint8_t>(i);
    down[i] = static_cast<uint8_t>(31 - i);
  }
  struct Case {
    const std::vector<uint8_t> &data;
    uint32_t crc;
  } cases[] = {{zeros, 0x8a9136aa}, {ones, 0x62a8ab43}, {up, 0x46dd794e}, {down, 0x113fdb5c}};
  for (const Case &c : cases) {
    EXPECT_EQ(hash_crc32c(c.data.data(), 32, 0), c.crc);
    EXPECT_EQ(hash_crc32c_sw(c.data.data(), 32, 0), c.crc);
  }
}

TEST(Crc, EmptyInputKeepsTheRunningValue)
{
  EXPECT_EQ(hash_crc8(kCheck, 0, 0x5a), 0x5a);
  EXPECT_EQ(hash_crc16(kCheck, 0, 0x1234), 0x1234);
  // The 32-bit CRCs invert the register on entry and again on exit, so with no bytes between the
  // two inversions must cancel and return the seed.
  EXPECT_EQ(hash_crc32(kCheck, 0, 0xdeadbeef), 0xdeadbeefu);
  EXPECT_EQ(hash_crc32c(kCheck, 0, 0xdeadbeef), 0xdeadbeefu);
  EXPECT_EQ(hash_crc32c_sw(kCheck, 0, 0xdeadbeef), 0xdeadbeefu);
}

// A null pointer with a nonzero length gives 0, not the running value 0x33 that an empty input
// would return.
TEST(Crc, Crc8NullDataFailsTheCheck) { EXPECT_EQ(hash_crc8(nullptr, 4, 0x33), 0); }

TEST(Crc, ResultSeedsTheNextPiece)
{
  // A fixed seed gives the same bytes on each run, so a failure can be reproduced.
  std::mt19937 rng(1);
  std::vector<uint8_t> buf(1000);
  for (auto &b : buf) b = static_cast<uint8_t>(rng());
  const uint8_t *p = buf.data();
  const uint8_t crc8 = hash_crc8(p, buf.size(), 0);
  const uint16_t crc16 = hash_crc16(p, buf.size(), 0);
  const uint32_t crc32 = hash_crc32(p, buf.size(), 0);
  const uint32_t crc32c = hash_crc32c(p, buf.size(), 0);
  // Cuts at 0 and 1000 leave one piece empty; those near 8 and 64 leave remainders around the word
  // and block steps.
  for (size_t cut : {0, 1, 7, 8, 63, 64, 65, 500, 999, 1000}) {
    SCOPED_TRACE(cut);
    size_t rest = buf.size() - cut;
    EXPECT_EQ(hash_crc8(p + cut, rest, hash_crc8(p, cut, 0)), crc8);
    EXPECT_EQ(hash_crc16(p + cut, rest, hash_crc16(p, cut, 0)), crc16);
    EXPECT_EQ(hash_crc32(p + cut, rest, hash_crc32(p, cut, 0)), crc32);
    EXPECT_EQ(hash_crc32c(p + cut, rest, hash_crc32c(p, cut, 0)), crc32c);
    // The table version must reach the value computed by hash_crc32c, not merely agree with
    // itself.
    EXPECT_EQ(hash_crc32c_sw(p + cut, rest, hash_crc32c_sw(p, cut, 0)), crc32c);
  }
}

TEST(Crc, Crc32MatchesPythonZlib)
{
  char path[] = "/tmp/crc_test_XXXXXX";
  // mkstemp replaces the X characters in place, so path has to be a writable array.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::mt19937 rng(2);
  // 70001 is 8 * 8750 + 1, which leaves a single byte after the last full word.
  std::vector<uint8_t> buf(70001);
  for (auto &b : buf) b = static_cast<uint8_t>(rng());
  ASSERT_EQ(write(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  close(fd);
  std::string cmd =
      std::string("python3 -c \"import zlib,sys;print('%08x'%zlib.crc32(open(sys.argv[1],'rb').read()))\" ") + path;
  FILE *f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char out[64] = {};
  ASSERT_NE(fgets(out, sizeof out, f), nullptr);
  // pclose waits for Python to exit, so the file is removed after it has been read.
  pclose(f);
  unlink(path);
  char mine[16];
  // fgets keeps the newline, so the expected text carries one too; %08x keeps leading zeros as
  // Python's format does.
  snprintf(mine, sizeof mine, "%08x\n", hash_crc32(buf.data(), buf.size(), 0));
  EXPECT_STREQ(out, mine);
}

TEST(Crc, Sse42ProbeAgreesWithTheKernel)
{
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool kernel_says = false;
  while (std::getline(cpuinfo, line))
    if (line.rfind("flags", 0) == 0) {
      // The leading space ties the match to the start of a flag name. The first flags line is
      // enough, and if none exists the answer stays false.
      kernel_says = line.find(" sse4_2") != std::string::npos;
      break;
    }
  EXPECT_EQ(cpu_has_sse42() != 0, kernel_says);
}

TEST(Crc, Crc32cInstructionAndTableAgree)
{
  // Without the instruction there is no second path to compare.
  if (!cpu_has_sse42()) GTEST_SKIP() << "no SSE4.2 on this processor";
  std::mt19937 rng(3);
  // The 16 spare bytes cover the largest offset: 7 + 4096 = 4103, within 4112.
  std::vector<uint8_t> buf(4096 + 16);
  for (auto &b : buf) b = static_cast<uint8_t>(rng());
  // Every length to 200 (the 64-, 8- and 1-byte steps and their mixes) at
  // every alignment, then a few long ones, from a nonzero running value too.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  for (size_t n : {511, 512, 1000, 4095, 4096}) lengths.push_back(n);
  for (size_t align = 0; align < 8; align++)
    for (size_t n : lengths)
      for (uint32_t prev : {0u, 0x9e3779b9u}) {
        const uint8_t *p = buf.data() + align;
        ASSERT_EQ(hash_crc32c(p, n, prev), hash_crc32c_sw(p, n, prev)) << "len " << n << " align " << align;
      }
}

}  // namespace
