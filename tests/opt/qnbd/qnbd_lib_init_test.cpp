/* qnbd's library-init hook wires the logger's sinks and the TLS client into
 * the process: without them "-o" opens no log file and every encrypted URL
 * fails before its handshake. Each case runs in a child process, since the
 * hook starts process-wide layers. */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/liblog/log2_capture.h"
#include "libbsv/bsv.h"
#include "libnet/net_ctx.h"
#include "opt/qnbd/qnbd_test_util.h"

namespace {

std::string slurp(const std::string &path)
{
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(QnbdLibInit, LogFileOptionWritesTheFile)
{
  qnbdtest::ScratchDir dir;
  const std::string path = dir.path() + "/qnbd.log";
  EXPECT_EXIT(
      {
        app_lib_init();
        const int open = log2_ioctl(nullptr, LOG2_IOC_FILE_OPEN, const_cast<char *>(path.c_str()), 0);
        const int out = log2_ioctl(nullptr, LOG2_IOC_FILE_OUT, reinterpret_cast<void *>(intptr_t{1}), 0);
        LOGE("test", "a line for the file\n");
        const bool written = slurp(path).find("a line for the file") != std::string::npos;
        fprintf(stderr, "open=%d out=%d written=%d\n", open, out, written ? 1 : 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "open=0 out=0 written=1");
}

/* The record layer: the log kind is registered at start, a reader sees each
 * record, and a ".pcap" log file takes records as packets. */
TEST(QnbdLibInit, RecordsReachReadersAndPcapFiles)
{
  qnbdtest::ScratchDir dir;
  const std::string path = dir.path() + "/qnbd.pcap";
  EXPECT_EXIT(
      {
        app_lib_init();
        char err[BSV_ERR_SIZE] = "";
        bsv_chan *probe = bsv_open("log", err);
        const bool registered = probe != nullptr;
        bsv_close(probe);
        bsv_log_reader *r = bsv_open_log();
        const int open = log2_ioctl(nullptr, LOG2_IOC_FILE_OPEN, const_cast<char *>(path.c_str()), 0);
        LOGI("test", "a record\n");
        int level = 0;
        char line[1472] = "";
        const int n = bsv_read_log(r, &level, line, sizeof line);
        const std::string pcap = slurp(path);
        fprintf(stderr, "registered=%d open=%d read=%d level=%d pcap=%d\n", registered ? 1 : 0, open,
                n > 0 && strstr(line, "test TestBody(): a record") != nullptr ? 1 : 0, level,
                pcap.size() > 24 && pcap.find("a record") != std::string::npos ? 1 : 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "registered=1 open=0 read=1 level=6 pcap=1");
}

/* A peer that takes each connection and hangs up: the TLS client (when one
 * is installed) starts its handshake and fails there. */
class HangUpPeer {
 public:
  HangUpPeer()
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int i = 0; i < 2; i++) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        close(c);
      }
    });
  }
  ~HangUpPeer()
  {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(QnbdLibInit, EncryptedUrlsReachTheTlsClient)
{
  EXPECT_EXIT(
      {
        app_lib_init();
        HangUpPeer peer;
        log2test::capture_on();
        log2_set_level(nullptr, LOG2_VERB);
        net_ctx nc{};
        errp_t err{};
        const std::string url = "tcps://127.0.0.1:" + std::to_string(peer.port()) + "?connect_timeout=5";
        const int ret = net_open3(&nc, url.c_str(), nullptr, &err);
        bool missing = false;
        bool tls = false;
        for (const log2test::Line &l : log2test::take()) {
          missing |= l.text.find("no TLS client installed") != std::string::npos;
          tls |= l.tag == "sslcli";
        }
        log2test::capture_off();
        fprintf(stderr, "ret=%d missing=%d tls=%d\n", ret, missing ? 1 : 0, tls ? 1 : 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "ret=-1 missing=0 tls=1");
}

}  // namespace
