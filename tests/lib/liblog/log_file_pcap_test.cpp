/* The log file sink as a pcap file of records, and the record callbacks of
 * both record sinks: a pcap file gets packets and never text, modes "w" and
 * "a", the size cap through the logger, and no callback outlives its sink
 * (the sanitizer build turns a left-over callback into a failure). */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "libbsvf/bsvf.h"
#include "liblog/log2.h"
#include "liblog/log2_backend.h"
#include "liblog/log_bsv.h"
#include "liblog/log_file.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &p)
{
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::string &s, size_t at)
{
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}

/* The records of a pcap log file (each as its packet's bytes); fails the
 * test unless the file is a header and whole packets. */
std::vector<std::string> packets(const std::string &f)
{
  std::vector<std::string> out;
  EXPECT_GE(f.size(), 24u);
  if (f.size() < 24) return out;
  EXPECT_EQ(le32(f, 20), 147u);
  size_t off = 24;
  while (off + 16 <= f.size()) {
    const uint32_t n = le32(f, off + 8);
    if (off + 16 + n > f.size()) break;
    out.push_back(f.substr(off + 16, n));
    off += 16 + n;
  }
  EXPECT_EQ(off, f.size()) << "whole packets only";
  return out;
}

/* The msg text of a packet (the record without its time fields). */
std::string msg_of(const std::string &pkt)
{
  std::vector<std::string> t;
  for (size_t off = 9; off < pkt.size();) {
    const std::string s(pkt.c_str() + off);
    t.push_back(s);
    off += s.size() + 1;
  }
  return t.size() == 6 ? t[5] : "";
}

class PcapSink : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/log_pcap_XXXXXX";
    dir_ = mkdtemp(tmpl);
    log2_set_sink_ops(LOG2_SINK_FILE, &log_file_sink_ops);
    log2_set_record_ops(bsv_log_record_ops());
    log_file_set_pcap_ops(bsvf_log_pcap_ops());
    log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, nullptr, 0);
    log2_set_level(nullptr, LOG2_DBG);
  }
  void TearDown() override
  {
    log2_ioctl(nullptr, LOG2_IOC_FILE_OUT, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_FILE_OPEN, const_cast<char *>((dir_ / "after.log").c_str()), 0);
    log2_ioctl(nullptr, LOG2_SINK_SET_MODE, const_cast<char *>("w"), 0);
    log_file_set_pcap_ops(nullptr);
    log2_set_record_ops(nullptr);
    fs::remove_all(dir_);
  }
  int open(const fs::path &p)
  {
    const int r = log2_ioctl(nullptr, LOG2_IOC_FILE_OPEN, const_cast<char *>(p.c_str()), 0);
    log2_ioctl(nullptr, LOG2_IOC_FILE_OUT, reinterpret_cast<void *>(intptr_t{1}), 0);
    return r;
  }
  fs::path dir_;
};

TEST_F(PcapSink, PacketsOnlyNeverText)
{
  const fs::path p = dir_ / "q.pcap";
  ASSERT_EQ(open(p), 0);
  LOGI("bdsrv", "open [dev://umem_disk?size=1M] size=1048576\n");
  LOGW("main", "second\n");
  LOGD("bsv", "never a record\n");
  LOGV("main", "above the level\n");
  const std::vector<std::string> pk = packets(slurp(p));
  ASSERT_EQ(pk.size(), 2u);
  EXPECT_EQ(msg_of(pk[0]), "open [dev://umem_disk?size=1M] size=1048576\n");
  EXPECT_EQ(le32(pk[0], 0), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(static_cast<uint8_t>(pk[0][8]), 6);
  EXPECT_EQ(msg_of(pk[1]), "second\n");

  /* A file deleted while the service runs is made again, as a capture. */
  fs::remove(p);
  LOGI("main", "after the delete\n");
  const std::vector<std::string> again = packets(slurp(p));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(msg_of(again[0]), "after the delete\n");
}

/* ---- the sink itself ---- */

struct SinkFree {
  void operator()(log_file_ctx *s) const
  {
    log_file_close(s);
    free(s);
  }
};
using SinkPtr = std::unique_ptr<log_file_ctx, SinkFree>;

SinkPtr new_sink()
{
  auto *s = static_cast<log_file_ctx *>(calloc(1, sizeof(log_file_ctx)));
  log_file_ctx_init(s);
  return SinkPtr(s);
}

void record_to(log_file_ctx *s, const char *msg)
{
  uint8_t rec[BSV_LOG_REC_MAX];
  const int n = bsv_log_pack(rec, LOG2_INFO, "main", "f.cpp", 1, "fn", msg);
  ASSERT_EQ(log_file_pcap_write(LOG2_INFO, rec, n, s), 0);
}

TEST_F(PcapSink, ModesAppendAndWrite)
{
  const fs::path p = dir_ / "m.pcap";
  for (int round = 0; round < 2; round++) {
    SinkPtr s = new_sink();
    ASSERT_EQ(log_file_set_mode(s.get(), "a"), 0);
    ASSERT_EQ(log_file_open(s.get(), p.c_str()), 0);
    EXPECT_EQ(s->kind, static_cast<uint32_t>(LOG_FILE_KIND_PCAP));
    EXPECT_EQ(log_file_write(s.get(), LOG2_INFO, "main", "text\n", 5), 0);
    for (int i = 0; i < 3; i++) record_to(s.get(), "r\n");
  }
  EXPECT_EQ(packets(slurp(p)).size(), 6u) << "one header, the counts add";
  EXPECT_EQ(slurp(p).find("text"), std::string::npos);
  {
    SinkPtr s = new_sink();
    ASSERT_EQ(log_file_open(s.get(), p.c_str()), 0);
    record_to(s.get(), "fresh\n");
  }
  EXPECT_EQ(packets(slurp(p)).size(), 1u) << "mode w starts afresh";

  /* A text file that happens to end in ".pcap" is never appended to. */
  const fs::path t = dir_ / "notes.pcap";
  std::ofstream(t) << "just some text that is no capture\n";
  SinkPtr s = new_sink();
  ASSERT_EQ(log_file_set_mode(s.get(), "a"), 0);
  EXPECT_EQ(log_file_open(s.get(), t.c_str()), -1);
  EXPECT_EQ(slurp(t), "just some text that is no capture\n");
  EXPECT_EQ(log_file_pcap_write(LOG2_INFO, "x", 1, s.get()), 0) << "nothing open: nothing written";
}

TEST_F(PcapSink, CapKeepsWholePacketsUnderIt)
{
  const fs::path p = dir_ / "c.pcap";
  SinkPtr s = new_sink();
  ASSERT_EQ(log_file_set_size(s.get(), 4096), 0);
  ASSERT_EQ(log_file_open(s.get(), p.c_str()), 0);
  for (int i = 0; i < 200; i++) record_to(s.get(), std::string(60 + i % 50, 'x').c_str());
  const std::string f = slurp(p);
  EXPECT_LT(f.size(), 4096u);
  EXPECT_GT(packets(f).size(), 10u);
}

/* Closing or reopening a sink takes its callback away, whatever state its
 * file or socket is in; a record dispatched afterwards must not reach the
 * freed sink (the sanitizer build reports it if it does). */
TEST_F(PcapSink, NoCallbackOutlivesItsSink)
{
  const fs::path p = dir_ / "n.pcap";
  {
    SinkPtr s = new_sink();
    ASSERT_EQ(log_file_open(s.get(), p.c_str()), 0);
    bsv_log_dispatch(LOG2_INFO, "main", "f", 1, "fn", "one\n");
    ASSERT_EQ(log_file_open(s.get(), (dir_ / "text.log").c_str()), 0);
    bsv_log_dispatch(LOG2_INFO, "main", "f", 1, "fn", "two\n");
    EXPECT_EQ(packets(slurp(p)).size(), 1u);
    ASSERT_EQ(log_file_open(s.get(), p.c_str()), 0);
  }
  bsv_log_dispatch(LOG2_INFO, "main", "f", 1, "fn", "after free\n");
  EXPECT_TRUE(packets(slurp(p)).empty());

  /* The network record sink: closed while "bsvnet" still looks the host up,
   * and closed after its socket failed to open. */
  for (const char *url : {"udp://qnbd-no-such-host.invalid:9", "udp://[::1%nosuchif]:9"}) {
    auto *b = static_cast<log_bsv_ctx *>(calloc(1, sizeof(log_bsv_ctx)));
    ASSERT_EQ(log_bsv_udp_open(b, url), 0) << url;
    if (url[6] == '[') usleep(200 * 1000);
    log_bsv_udp_close(b);
    free(b);
    bsv_log_dispatch(LOG2_ERR | LOG2_F_BSV, "main", "f", 1, "fn", "to nobody\n");
  }
}

}  // namespace
