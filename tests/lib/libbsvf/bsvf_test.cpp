/* Records as pcap packets: the header and packet layout, big-endian files,
 * appending (one header, only to a compatible file), the size cap's walk,
 * and packets that are written whole or not at all, checked on the bytes
 * and by capinfos where it is installed. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/liblog/log2_capture.h"
#include "libbsvf/bsvf.h"

namespace {

namespace fs = std::filesystem;
using log2test::text_capture;
using Bytes = std::vector<uint8_t>;

Bytes slurp(const fs::path &p)
{
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spill(const fs::path &p, const Bytes &b)
{
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

/* A log record of len bytes: sec, usec, then pid and filler. */
Bytes record(size_t len, uint32_t sec = 1700000000, uint32_t usec = 5)
{
  Bytes r(len, 'r');
  memset(r.data(), 0, 12);
  memcpy(r.data(), &sec, 4);
  memcpy(r.data() + 8, &usec, 4);
  const uint32_t pid = 4242;
  if (len >= 16) memcpy(r.data() + 12, &pid, 4);
  return r;
}

/* Packet offsets of a little-endian file; fails the test on a torn packet. */
std::vector<size_t> walk(const Bytes &f)
{
  std::vector<size_t> at;
  size_t off = 24;
  while (off < f.size()) {
    EXPECT_LE(off + 16, f.size());
    if (off + 16 > f.size()) break;
    at.push_back(off);
    off += 16 + le32(&f[off + 8]);
  }
  EXPECT_EQ(off, f.size()) << "whole packets only";
  return at;
}

std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have_capinfos() { return access("/usr/bin/capinfos", X_OK) == 0; }

class Pcap : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/bsvf_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Pcap, LinkTypes)
{
  text_capture cap;
  struct Row {
    int type, dlt;
  } rows[] = {{0, -1}, {1, 147}, {2, 148}, {15, 161}, {16, -1}};
  for (const Row &r : rows) EXPECT_EQ(bsvf_type_2_dlt(r.type), r.dlt) << r.type;
  EXPECT_TRUE(cap.has("type=0 error\n"));
  EXPECT_TRUE(cap.has("type=16 error\n"));
}

TEST_F(Pcap, HeaderAndPacketLayout)
{
  const fs::path p = dir_ / "a.pcap";
  bsvf_pcap *w = bsvf_pcap_create(p.c_str(), 1);
  ASSERT_NE(w, nullptr);
  const Bytes r = record(70, 1700000001, 777);
  EXPECT_EQ(bsvf_pcap_write(w, r.data(), 70), 0);
  {
    text_capture cap;
    EXPECT_EQ(bsvf_pcap_write(w, r.data(), 12), -1);
    EXPECT_TRUE(cap.has("expr[len > 12]: chk_assert failed\n"));
  }
  bsvf_pcap_close(w);
  const Bytes f = slurp(p);
  const Bytes head = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x93, 0, 0, 0};
  ASSERT_EQ(f.size(), 24u + 16 + 58);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 24), head);
  EXPECT_EQ(le32(&f[24]), 1700000001u);
  EXPECT_EQ(le32(&f[28]), 777u);
  EXPECT_EQ(le32(&f[32]), 58u);
  EXPECT_EQ(le32(&f[36]), 58u);
  EXPECT_EQ(le32(&f[40]), 4242u) << "the packet starts with the record's pid";
  if (have_capinfos()) {
    EXPECT_NE(run("capinfos -c " + p.string()).find("Number of packets:   1"), std::string::npos);
  }
}

TEST_F(Pcap, BigEndianTypeTwo)
{
  const fs::path p = dir_ / "be.pcap";
  bsvf_pcap *w = bsvf_pcap_create(p.c_str(), 2);
  ASSERT_NE(w, nullptr);
  Bytes r(40, 'b');
  const uint8_t sec_be[8] = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00}; /* 1700000000 */
  const uint8_t usec_be[4] = {0, 0, 0x01, 0x02};
  memcpy(r.data(), sec_be, 8);
  memcpy(r.data() + 8, usec_be, 4);
  ASSERT_EQ(bsvf_pcap_write(w, r.data(), 40), 0);
  bsvf_pcap_close(w);
  const Bytes f = slurp(p);
  const Bytes head = {0xa1, 0xb2, 0xc3, 0xd4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x94};
  ASSERT_EQ(f.size(), 24u + 16 + 28);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 24), head);
  EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 40),
            (Bytes{0x65, 0x53, 0xf1, 0x00, 0, 0, 1, 2, 0, 0, 0, 28, 0, 0, 0, 28}));
  if (have_capinfos()) {
    const std::string info = run("capinfos -c -a " + p.string());
    EXPECT_NE(info.find("Number of packets:   1"), std::string::npos) << info;
  }
}

TEST_F(Pcap, AppendAddsPacketsUnderOneHeader)
{
  const fs::path p = dir_ / "a.pcap";
  for (int round = 0; round < 2; round++) {
    bsvf_pcap *w = bsvf_pcap_append(p.c_str(), 1);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 3; i++) ASSERT_EQ(bsvf_pcap_write(w, record(50).data(), 50), 0);
    bsvf_pcap_close(w);
  }
  const Bytes f = slurp(p);
  EXPECT_EQ(walk(f).size(), 6u);
  EXPECT_EQ(f.size(), 24u + 6 * (16 + 38));

  /* A torn last packet (a crash mid-write) is cut before appending. */
  Bytes torn = f;
  torn.resize(f.size() - 10);
  spill(p, torn);
  bsvf_pcap *w = bsvf_pcap_append(p.c_str(), 1);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(bsvf_pcap_write(w, record(50).data(), 50), 0);
  bsvf_pcap_close(w);
  EXPECT_EQ(walk(slurp(p)).size(), 6u);
}

TEST_F(Pcap, AppendRefusesWhatItCannotExtend)
{
  const fs::path be = dir_ / "be.pcap";
  bsvf_pcap_close(bsvf_pcap_create(be.c_str(), 2));
  const fs::path other = dir_ / "other.pcap";
  bsvf_pcap_close(bsvf_pcap_create(other.c_str(), 3));
  const fs::path text = dir_ / "text.pcap";
  spill(text, Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'});
  const fs::path shortf = dir_ / "short.pcap";
  spill(shortf, Bytes{0xd4, 0xc3, 0xb2, 0xa1});
  for (const fs::path &p : {be, other, text, shortf}) {
    const Bytes before = slurp(p);
    text_capture cap;
    EXPECT_EQ(bsvf_pcap_append(p.c_str(), 1), nullptr) << p;
    EXPECT_EQ(slurp(p), before) << p;
  }
  const fs::path empty = dir_ / "empty.pcap";
  spill(empty, Bytes{});
  bsvf_pcap *w = bsvf_pcap_append(empty.c_str(), 1);
  ASSERT_NE(w, nullptr);
  bsvf_pcap_close(w);
  EXPECT_EQ(slurp(empty).size(), 24u);
}

/* Cap 4096, records of 112 bytes: packets of 100 + 16 bytes. The trim runs
 * once the file reaches the cap and keeps those starting at byte 2048 on. */
TEST_F(Pcap, TrimKeepsTheNewerHalf)
{
  const fs::path p = dir_ / "t.pcap";
  bsvf_pcap *w = bsvf_pcap_create(p.c_str(), 1);
  ASSERT_NE(w, nullptr);
  for (uint32_t i = 0; i < 35; i++) {
    ASSERT_EQ(bsvf_pcap_write(w, record(112, i).data(), 112), 0);
    ASSERT_EQ(bsvf_pcap_set_fsize(w, 4096), 0);
  }
  EXPECT_EQ(slurp(p).size(), 24u + 35 * 116) << "below the cap nothing moves";
  ASSERT_EQ(bsvf_pcap_write(w, record(112, 35).data(), 112), 0);
  ASSERT_EQ(bsvf_pcap_set_fsize(w, 4096), 0);
  Bytes f = slurp(p);
  /* Packet k starts at 24 + 116 k; the first at or after 2048 is k = 18. */
  ASSERT_EQ(walk(f).size(), 36u - 18);
  EXPECT_EQ(le32(&f[24]), 18u);
  EXPECT_EQ(f[0], 0xd4);
  /* Writing goes on at the new end. */
  ASSERT_EQ(bsvf_pcap_write(w, record(112, 36).data(), 112), 0);
  bsvf_pcap_close(w);
  f = slurp(p);
  const std::vector<size_t> at = walk(f);
  ASSERT_EQ(at.size(), 19u);
  EXPECT_EQ(le32(&f[at.back()]), 36u);
}

TEST_F(Pcap, LargeAppendedFileIsCappedAtOnce)
{
  const fs::path p = dir_ / "big.pcap";
  bsvf_pcap *w = bsvf_pcap_create(p.c_str(), 1);
  for (uint32_t i = 0; i < 200; i++) ASSERT_EQ(bsvf_pcap_write(w, record(112, i).data(), 112), 0);
  bsvf_pcap_close(w);
  w = bsvf_pcap_append(p.c_str(), 1);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(bsvf_pcap_write(w, record(112, 200).data(), 112), 0);
  ASSERT_EQ(bsvf_pcap_set_fsize(w, 4096), 0);
  bsvf_pcap_close(w);
  const Bytes f = slurp(p);
  EXPECT_LE(f.size(), 4096u);
  const std::vector<size_t> at = walk(f);
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(le32(&f[at.back()]), 200u);
}

/* The file may not grow past a limit (a full disk as the writer sees it): a
 * packet that does not fit leaves no part of itself behind. */
TEST_F(Pcap, ShortWriteLeavesWholePackets)
{
  const fs::path p = dir_ / "s.pcap";
  bsvf_pcap *w = bsvf_pcap_create(p.c_str(), 1);
  ASSERT_NE(w, nullptr);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*old)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = saved;
  lim.rlim_cur = 24 + 2 * 116 + 50; /* room for two packets and part of a third */
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  int ok = 0, failed = 0;
  for (int i = 0; i < 4; i++) (bsvf_pcap_write(w, record(112).data(), 112) == 0 ? ok : failed)++;
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old);
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(slurp(p).size(), 24u + 2 * 116);
  ASSERT_EQ(bsvf_pcap_write(w, record(112).data(), 112), 0) << "writes again once there is room";
  bsvf_pcap_close(w);
  EXPECT_EQ(walk(slurp(p)).size(), 3u);
}

/* A larger cap moves more than one piece; the kept packets stay in order. */
TEST_F(Pcap, TrimMovesLargeTails)
{
  const fs::path p = dir_ / "l.pcap";
  bsvf_pcap *w = bsvf_pcap_create(p.c_str(), 1);
  ASSERT_NE(w, nullptr);
  for (uint32_t i = 0; i < 3000; i++) {
    ASSERT_EQ(bsvf_pcap_write(w, record(112, i).data(), 112), 0);
    ASSERT_EQ(bsvf_pcap_set_fsize(w, 256 * 1024), 0);
  }
  bsvf_pcap_close(w);
  const Bytes f = slurp(p);
  EXPECT_LT(f.size(), 256u * 1024);
  const std::vector<size_t> at = walk(f);
  ASSERT_GT(at.size(), 1000u);
  for (size_t k = 1; k < at.size(); k++) ASSERT_EQ(le32(&f[at[k]]), le32(&f[at[k - 1]]) + 1);
  EXPECT_EQ(le32(&f[at.back()]), 2999u);
}

/* A packet length that leads out of the file stops the trim: the file stays. */
TEST_F(Pcap, TrimLeavesABrokenFileAlone)
{
  const fs::path p = dir_ / "b.pcap";
  bsvf_pcap *w = bsvf_pcap_create(p.c_str(), 1);
  for (uint32_t i = 0; i < 10; i++) ASSERT_EQ(bsvf_pcap_write(w, record(112, i).data(), 112), 0);
  Bytes f = slurp(p);
  f[24 + 8] = 0xff;
  f[24 + 9] = 0xff;
  spill(p, f);
  text_capture cap;
  EXPECT_EQ(bsvf_pcap_set_fsize(w, 1024), -1);
  EXPECT_TRUE(cap.has("file error offset=65575 fsize=1184\n")) << cap.all();
  EXPECT_EQ(slurp(p), f);
  bsvf_pcap_close(w);
}

}  // namespace
