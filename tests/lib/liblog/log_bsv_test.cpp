/* The network record sink: sealed datagrams reach a UDP collector bound by
 * the test, whether they arrive while "bsvnet" still connects or after;
 * closing never waits for that thread; the reopen after a fork. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "liblog/log2_backend.h"
#include "liblog/log_bsv.h"

namespace {

class Collector {
 public:
  Collector()
  {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Collector() { close(fd_); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_); }
  std::string datagram(int ms = 5000) const { return receive(fd_, ms); }
  static std::string receive(int fd, int ms)
  {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct SinkFree {
  void operator()(log_bsv_ctx *s) const
  {
    log_bsv_udp_close(s);
    free(s);
  }
};
using SinkPtr = std::unique_ptr<log_bsv_ctx, SinkFree>;

SinkPtr new_sink() { return SinkPtr(static_cast<log_bsv_ctx *>(calloc(1, sizeof(log_bsv_ctx)))); }

/* A sealed envelope as the record layer would hand it over. */
std::string envelope(const std::string &body) { return std::string("bsv\x02", 4) + body; }

int send(log_bsv_ctx *sink, const std::string &d)
{
  return log_bsv_udp_send(LOG2_DBG | LOG2_F_BSV, d.data(), static_cast<int>(d.size()), sink);
}

TEST(LogBsv, DatagramsReachTheCollectorWhileAndAfterTheSocketOpens)
{
  Collector col;
  SinkPtr s = new_sink();
  ASSERT_EQ(log_bsv_udp_open(s.get(), col.url().c_str()), 0);
  EXPECT_EQ(s->url, col.url());
  EXPECT_STREQ(s->host, "127.0.0.1");
  EXPECT_EQ(s->port, col.port());

  /* The first may find "bsvnet" still connecting: it is kept and sent then. */
  send(s.get(), envelope("first"));
  EXPECT_EQ(col.datagram(), envelope("first"));
  for (const char *body : {"second", "third"}) {
    EXPECT_EQ(send(s.get(), envelope(body)), static_cast<int>(envelope(body).size()));
    EXPECT_EQ(col.datagram(), envelope(body));
  }
  const std::string direct = envelope("written");
  EXPECT_EQ(log_bsv_udp_write(direct.data(), static_cast<int>(direct.size()), s.get()),
            static_cast<int>(direct.size()));
  EXPECT_EQ(col.datagram(), direct);

  /* Empty datagrams are nothing to send. */
  EXPECT_EQ(log_bsv_udp_send(0, "", 0, s.get()), 0);
  EXPECT_EQ(col.datagram(100), "");

  log_bsv_udp_close(s.get());
  EXPECT_STREQ(s->url, "");
  EXPECT_EQ(send(s.get(), envelope("late")), 0);
  EXPECT_EQ(col.datagram(100), "") << "closed: dropped";
}

TEST(LogBsv, DefaultPortAndClosingWhileTheThreadConnects)
{
  SinkPtr s = new_sink();
  const std::string d = envelope("x");
  EXPECT_EQ(log_bsv_udp_write(d.data(), static_cast<int>(d.size()), s.get()), static_cast<int>(d.size()))
      << "never opened: the length";
  EXPECT_EQ(send(s.get(), d), 0);
  /* Closing right after opening leaves the socket to the thread, which
   * closes it and frees what they shared; no waiting, nothing leaked. */
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(log_bsv_udp_open(s.get(), "udp://127.0.0.1"), 0);
    EXPECT_EQ(s->port, LOG_BSV_DEFAULT_PORT);
    if (i % 2 == 0) send(s.get(), d);
    log_bsv_udp_close(s.get());
  }
  /* Opening again replaces the previous target. */
  Collector col;
  ASSERT_EQ(log_bsv_udp_open(s.get(), "udp://127.0.0.1:9"), 0);
  ASSERT_EQ(log_bsv_udp_open(s.get(), col.url().c_str()), 0);
  send(s.get(), envelope("replaced"));
  EXPECT_EQ(col.datagram(), envelope("replaced"));
}

TEST(LogBsv, TheLoggerOpensAndReportsIt)
{
  log2_set_sink_ops(LOG2_SINK_BSV, &log_bsv_sink_ops);
  log2_init_imp(nullptr, nullptr, nullptr, 1);
  log2_ctx *ctx = log2_init_imp(nullptr, nullptr, nullptr, 0);
  ASSERT_NE(ctx, nullptr);
  char url[] = "udp://127.0.0.1:9";
  EXPECT_EQ(log2_ioctl(ctx, LOG2_IOC_BSV_OPEN, url, 0), 0);
  log2_conf_t conf;
  ASSERT_EQ(log2_get_conf(ctx, &conf), 0);
  EXPECT_STREQ(conf.bsv_url, url);
  EXPECT_EQ(log2_exit(ctx), 0);
  log2_set_sink_ops(LOG2_SINK_BSV, nullptr);
}

TEST(LogBsv, ReopenAfterForkSendsThroughAFreshSocket)
{
  Collector col;
  SinkPtr s = new_sink();
  ASSERT_EQ(log_bsv_udp_open(s.get(), col.url().c_str()), 0);
  send(s.get(), envelope("parent"));
  ASSERT_EQ(col.datagram(), envelope("parent"));

  int fd = -1;
  for (int i = 3; i < 1024 && fd < 0; i++) {
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    if (getpeername(i, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == col.port())
      fd = i;
  }
  ASSERT_GE(fd, 0);
  char other[] = "/tmp/log_bsv_test.XXXXXX";
  const int ofd = mkstemp(other);
  ASSERT_GE(ofd, 0);
  EXPECT_EXIT(
      {
        /* The daemon start closed every descriptor; a file took the number.
         * The child reads the collector itself, as it shares its socket. */
        close(fd);
        dup2(ofd, fd);
        const int r = log_bsv_udp_reopen(s.get());
        send(s.get(), envelope("child"));
        const std::string got = Collector::receive(col.fd(), 5000);
        fprintf(stderr, "reopen=%d got=%s\n", r, got.substr(4).c_str());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "reopen=0 got=child");
  EXPECT_EQ(lseek(ofd, 0, SEEK_END), 0) << "nothing went to the reused number";
  close(ofd);
  unlink(other);

  send(s.get(), envelope("parent again"));
  EXPECT_EQ(col.datagram(), envelope("parent again"));
}

}  // namespace
