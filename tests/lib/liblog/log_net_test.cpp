/* The syslog client sink: RFC 3164 messages as a UDP or TCP collector bound
 * by the test receives them, PRI by level, the logger's time prefix dropped,
 * reconnection, a stalled collector (no caller waits; the dropped records
 * are counted to it when it returns), connect and lookup failures, the name tables and the reopen
 * after a fork. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "liblog/log2_backend.h"
#include "liblog/log_net.h"
#include "libpal/env/os_sync.h"
#include "log2_capture.h"

namespace {

/* A collector on 127.0.0.1 with an ephemeral port. */
class Collector {
 public:
  explicit Collector(bool tcp, int backlog = 8) : tcp_(tcp)
  {
    fd_ = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (tcp) listen(fd_, backlog);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Collector()
  {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return std::string(tcp_ ? "tcp" : "udp") + "://127.0.0.1:" + std::to_string(port_); }

  /* UDP: the next datagram; "" when none came within ms. */
  std::string datagram(int ms = 5000)
  {
    if (!readable(fd_, ms)) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  /* TCP: takes the next connection; false when none came within ms. */
  bool accept_conn(int ms = 5000)
  {
    if (!readable(fd_, ms)) return false;
    if (conn_ >= 0) close(conn_);
    partial_.clear();
    conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  void drop_conn()
  {
    close(conn_);
    conn_ = -1;
    partial_.clear();
  }
  /* TCP: the next message, up to and with its NUL; "" on time-out or end
   * (the part of a message read so far is kept for the next call). */
  std::string message(int ms = 5000)
  {
    for (;;) {
      const size_t nul = partial_.find('\0');
      if (nul != std::string::npos) {
        std::string msg = partial_.substr(0, nul + 1);
        partial_.erase(0, nul + 1);
        return msg;
      }
      char buf[4096];
      const ssize_t n = readable(conn_, ms) ? recv(conn_, buf, sizeof buf, 0) : 0;
      if (n <= 0) return "";
      partial_.append(buf, static_cast<size_t>(n));
    }
  }
  bool pending_conn(int ms) { return readable(fd_, ms); }
  /* TCP: connections taken from here on have a small receive buffer, so a
   * collector that stops reading is full soon. */
  void small_rcvbuf()
  {
    const int size = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

 private:
  static bool readable(int fd, int ms)
  {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  bool tcp_;
  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::string partial_;
};

std::string host_name()
{
  char name[128] = "";
  gethostname(name, sizeof name - 1);
  if (name[0] == '\0' || strcmp(name, "(none)") == 0) return "unknown";
  return name;
}

/* Checks one message: "<pri>Mmm dd hh:mm:ss host tag[pid]: body" and a NUL. */
void expect_message(const std::string &msg, int pri, const std::string &body, int pid = getpid())
{
  SCOPED_TRACE(msg);
  const std::string head = "<" + std::to_string(pri) + ">";
  ASSERT_EQ(msg.rfind(head, 0), 0u);
  ASSERT_GE(msg.size(), head.size() + 15);
  EXPECT_TRUE(std::regex_match(msg.substr(head.size(), 15), std::regex(R"([A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d)")));
  const std::string rest = " " + host_name() + " tst[" + std::to_string(pid) + "]: " + body + std::string(1, '\0');
  EXPECT_EQ(msg.substr(head.size() + 15), rest);
}

struct CtxFree {
  void operator()(log2_ctx *ctx) const { log2_exit(ctx); }
};
using CtxPtr = std::unique_ptr<log2_ctx, CtxFree>;

void *arg(intptr_t v) { return reinterpret_cast<void *>(v); }
void *text(const std::string &s) { return const_cast<char *>(s.c_str()); }

class Syslog : public ::testing::Test {
 protected:
  void SetUp() override { log2_set_sink_ops(LOG2_SINK_SYSLOG, &log_net_sink_ops); }
  void TearDown() override { log2_set_sink_ops(LOG2_SINK_SYSLOG, nullptr); }

  static CtxPtr logger_to(const std::string &url, uint32_t flags)
  {
    log2_init_imp(nullptr, nullptr, nullptr, 1);
    CtxPtr ctx(log2_init_imp(nullptr, nullptr, nullptr, 0));
    log2_ioctl(ctx.get(), LOG2_IOC_SHELL_OUT, arg(0), 0);
    log2_ioctl(ctx.get(), LOG2_IOC_FLAGS, arg(flags), 0);
    log2_set_level(ctx.get(), LOG2_VERB);
    EXPECT_EQ(log2_ioctl(ctx.get(), LOG2_IOC_SYSLOG_OPEN, text(url), 0), 0);
    EXPECT_EQ(log2_ioctl(ctx.get(), LOG2_IOC_SYSLOG_OUT, arg(1), 0), 0);
    return ctx;
  }
};

TEST_F(Syslog, UdpMessagesCarryPriTimeHostTagPidAndTheLineWithoutItsTimePrefix)
{
  Collector col(false);
  struct Case {
    uint32_t flags;
    std::string body;
  };
  char tid[32];
  snprintf(tid, sizeof tid, "[%u] ", os_thread_id());
  const Case cases[] = {
      {LOG2_PF_TIME | LOG2_PF_FUNC, "fn(): hello\n"},
      {LOG2_PF_TIME_MS | LOG2_PF_FUNC, "fn(): hello\n"},
      {LOG2_PF_TIME | LOG2_PF_TIME_MS | LOG2_PF_FUNC, "fn(): hello\n"},
      {LOG2_PF_TID | LOG2_PF_FUNC, std::string(tid) + "fn(): hello\n"},
      {0, "hello\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    CtxPtr ctx = logger_to(col.url(), c.flags);
    log2_printf(ctx.get(), LOG2_INFO, "tst", "src/x.cpp", 3, "fn", "hello");
    expect_message(col.datagram(), 14, c.body);
  }
}

TEST_F(Syslog, PriFollowsTheLevel)
{
  Collector col(false);
  CtxPtr ctx = logger_to(col.url(), 0);
  const std::pair<uint32_t, int> cases[] = {
      {LOG2_CRIT | LOG2_F_NOEXIT, 10},
      {LOG2_ERR, 11},
      {LOG2_WARN, 12},
      {LOG2_NOTI, 13},
      {LOG2_INFO, 14},
      {LOG2_DBG, 15},
      {LOG2_VERB, 15},
  };
  for (const auto &[word, pri] : cases) {
    log2_printf(ctx.get(), word, "tst", nullptr, 0, nullptr, "level %u\n", word & 0xff);
    expect_message(col.datagram(), pri, "level " + std::to_string(word & 0xff) + "\n");
  }
  /* An over-long line is cut to 800 characters of text. */
  const std::string big(2000, 'q');
  log2_printf(ctx.get(), LOG2_INFO, "tst", nullptr, 0, nullptr, "%s\n", big.c_str());
  expect_message(col.datagram(), 14, big.substr(0, 800));
}

TEST_F(Syslog, TcpMessagesShareOneConnectionAndALostOneIsReplaced)
{
  Collector col(true);
  CtxPtr ctx = logger_to(col.url(), LOG2_PF_TIME);
  log2_printf(ctx.get(), LOG2_WARN, "tst", nullptr, 0, nullptr, "one\n");
  ASSERT_TRUE(col.accept_conn());
  expect_message(col.message(), 12, "one\n");
  log2_printf(ctx.get(), LOG2_WARN, "tst", nullptr, 0, nullptr, "two\n");
  expect_message(col.message(), 12, "two\n");
  EXPECT_FALSE(col.pending_conn(0));

  /* The collector drops the connection: a later line fails to send and is
   * counted; the next one connects afresh, and the count goes out first. */
  col.drop_conn();
  int sent = 0;
  for (; sent < 5 && !col.pending_conn(100); sent++)
    log2_printf(ctx.get(), LOG2_WARN, "tst", nullptr, 0, nullptr, "after %d\n", sent);
  ASSERT_TRUE(col.accept_conn(0));
  std::string msg = col.message();
  EXPECT_TRUE(std::regex_search(msg, std::regex(R"(^<12>.* log\[\d+\]: [1-9]\d* log records dropped )"))) << msg;
  msg = col.message();
  EXPECT_EQ(msg.find("<12>"), 0u) << msg;
  EXPECT_TRUE(std::regex_search(msg, std::regex(R"(tst\[\d+\]: after \d\n)"))) << msg;
}

TEST_F(Syslog, AStalledCollectorCostsNoCallerAWaitAndLearnsTheCountWhenItReturns)
{
  /* A collector whose listen queue is full: connects to it hang. */
  Collector col(true, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(col.port());
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers.push_back(fd);
  }
  CtxPtr ctx = logger_to(col.url(), 0);
  log2test::StderrCapture cap;
  /* Each line used to wait 2 s for a connect: 200 lines would take minutes.
   * The bound only detects such a hang. */
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; i++) log2_printf(ctx.get(), LOG2_WARN, "tst", nullptr, 0, nullptr, "stalled %d\n", i);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  /* The connect gives up: the lines that waited for it are dropped. */
  for (int i = 0; i < 600 && cap.peek().find("failed to connect") == std::string::npos; i++) usleep(50 * 1000);
  ASSERT_NE(cap.peek().find("failed to connect"), std::string::npos);

  /* The collector takes connections again: a later line reconnects (after
   * the pause), and the count of the dropped ones arrives before it. */
  for (int fd : fillers) close(fd);
  while (col.accept_conn(0)) {
  }
  bool back = false;
  for (int i = 0; i < 300 && !back; i++) {
    log2_printf(ctx.get(), LOG2_WARN, "tst", nullptr, 0, nullptr, "back %d\n", i);
    back = col.pending_conn(100);
  }
  ASSERT_TRUE(back);
  ASSERT_TRUE(col.accept_conn(0));
  std::string msg = col.message();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(msg, m, std::regex(R"(log\[\d+\]: (\d+) log records dropped )"))) << msg;
  EXPECT_GE(std::stoul(m[1]), 200u) << msg;
  msg = col.message();
  EXPECT_TRUE(std::regex_search(msg, std::regex(R"(tst\[\d+\]: back \d+\n)"))) << msg;
  cap.stop();
}

TEST_F(Syslog, ACollectorThatStopsReadingGetsEachRecordOrItsCountOnce)
{
  /* The collector takes the connection, then reads nothing while thousands
   * of lines are logged: its socket and the queue fill, and the rest are
   * dropped. Once it reads again every line arrives or is counted, and the
   * counts come as a few notices, not one waiting notice per line. */
  Collector col(true);
  col.small_rcvbuf();
  CtxPtr ctx = logger_to(col.url(), 0);
  log2_printf(ctx.get(), LOG2_WARN, "tst", nullptr, 0, nullptr, "first\n");
  ASSERT_TRUE(col.accept_conn());
  expect_message(col.message(), 12, "first\n");
  constexpr int kStalled = 20000;
  const std::string pad(400, 'x');
  for (int i = 0; i < kStalled; i++)
    log2_printf(ctx.get(), LOG2_WARN, "tst", nullptr, 0, nullptr, "stalled %d %s\n", i, pad.c_str());

  const std::regex dropped(R"(log\[\d+\]: (\d+) log records dropped )");
  uint64_t delivered = 0, counted = 0, notices = 0, sent = kStalled;
  bool caught_up = false;
  for (int i = 0; i < 1000 && !caught_up; i++) {
    /* Each line logged lets the sink send what waits. Once the line just
     * logged arrives in its own round, nothing waited before it. */
    log2_printf(ctx.get(), LOG2_WARN, "tst", nullptr, 0, nullptr, "after %d\n", i);
    sent++;
    const std::string mine = "]: after " + std::to_string(i) + "\n";
    for (std::string msg; !(msg = col.message(100)).empty();) {
      std::smatch m;
      if (std::regex_search(msg, m, dropped)) {
        counted += std::stoull(m[1]);
        notices++;
      } else {
        delivered++;
        caught_up = caught_up || msg.find(mine) != std::string::npos;
      }
    }
  }
  ASSERT_TRUE(caught_up);
  EXPECT_EQ(delivered + counted, sent);
  EXPECT_GT(counted, 0u);
  EXPECT_LT(notices, 100u);
}

TEST_F(Syslog, ConnectAndLookupFailuresGoToStandardError)
{
  uint16_t closed_port;
  {
    Collector gone(true);
    closed_port = gone.port();
  }
  const std::string url = "tcp://127.0.0.1:" + std::to_string(closed_port);
  CtxPtr ctx = logger_to(url, 0);
  log2test::StderrCapture cap;
  log2_printf(ctx.get(), LOG2_ERR, "tst", nullptr, 0, nullptr, "lost\n");
  /* The connect runs on its own thread. */
  const std::string want = "failed to connect to 127.0.0.1 port " + std::to_string(closed_port);
  for (int i = 0; i < 300 && cap.peek().find(want) == std::string::npos; i++) usleep(50 * 1000);
  const std::string err = cap.stop();
  EXPECT_NE(err.find(want), std::string::npos) << err;

  log2test::StderrCapture cap2;
  EXPECT_EQ(syslog_open("127.0.0.1", "no-such-service-y", LOG_NET_UDP), -1);
  EXPECT_NE(cap2.stop().find("failed to resolve name 127.0.0.1 port no-such-service-y"), std::string::npos);
}

TEST_F(Syslog, WithoutAPortTheSyslogServicesAreUsed)
{
  /* UDP: "syslog", port 514. */
  const int fd = syslog_open("127.0.0.1", nullptr, LOG_NET_UDP);
  ASSERT_GE(fd, 0);
  sockaddr_in peer = {};
  socklen_t len = sizeof peer;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), 514);
  close(fd);

  /* TCP: "syslog-conn" resolves (port 601 where the services table lacks it);
   * whether anything listens there is not the point. */
  log2test::StderrCapture cap;
  const int tfd = syslog_open("127.0.0.1", nullptr, LOG_NET_TCP);
  const std::string err = cap.stop();
  EXPECT_EQ(err.find("failed to resolve"), std::string::npos) << err;
  if (tfd >= 0) {
    len = sizeof peer;
    ASSERT_EQ(getpeername(tfd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), 601);
    close(tfd);
  } else {
    EXPECT_NE(err.find("failed to connect to 127.0.0.1 port syslog-conn"), std::string::npos) << err;
  }
}

TEST_F(Syslog, FacilityAndPriorityNames)
{
  struct Case {
    const char *text;
    const syslog_code_t *table;
    int want;
  };
  const Case cases[] = {
      {"user", syslog_facility_names, 8},   {"USER", syslog_facility_names, 8},
      {"mark", syslog_facility_names, 192}, {"local7", syslog_facility_names, 184},
      {"8", syslog_facility_names, 8},      {"9", syslog_facility_names, -1},
      {"8x", syslog_facility_names, -1},    {"", syslog_facility_names, -1},
      {nullptr, syslog_facility_names, -1}, {"crit", syslog_facility_names, -1},
      {"none", syslog_priority_names, 16},  {"Warning", syslog_priority_names, 4},
      {"error", syslog_priority_names, 3},  {"panic", syslog_priority_names, 0},
      {"7", syslog_priority_names, 7},      {"99999999999999999999", syslog_priority_names, -1},
      {"user", syslog_priority_names, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(syslog_code_lookup(c.text, c.table), c.want) << (c.text != nullptr ? c.text : "(null)");

  const char *names[] = {"panic", "alert", "crit", "error", "warn", "notice", "info", "debug", "debug"};
  for (int level = 0; level <= 8; level++) EXPECT_STREQ(syslog_prio_name(level), names[level]);
  EXPECT_EQ(syslog_prio_name(9), nullptr);
  EXPECT_EQ(syslog_prio_name(-1), nullptr);
}

TEST_F(Syslog, UnknownNamesGiveAPriOfMinusOne)
{
  Collector col(false);
  CtxPtr owner = logger_to(col.url(), 0);
  log_net_ctx sink = {};
  sink.owner = owner.get();
  ASSERT_EQ(log_net_open(&sink, col.url().c_str()), 0);
  const int fd = syslog_open("127.0.0.1", std::to_string(col.port()).c_str(), LOG_NET_UDP);
  ASSERT_GE(fd, 0);
  sink.sock = static_cast<uint64_t>(fd) + 1;
  struct Case {
    const char *prio, *err;
    int pri;
  };
  const Case cases[] = {
      {"local3.notice", "", 8 * 19 + 5},
      {"err", "", 11},
      {"user.bogus", "unknown priority name: bogus", -1},
      {"nofac.crit", "unknown facility name: nofac", -1},
  };
  for (const Case &c : cases) {
    log2test::StderrCapture cap;
    EXPECT_GT(syslog_write(&sink, fd, c.prio, "tst", "x\n"), 0);
    EXPECT_NE(cap.stop().find(c.err), std::string::npos);
    expect_message(col.datagram(), c.pri, "x\n");
  }
  log_net_close(&sink);
  EXPECT_EQ(sink.state, LOG_NET_CLOSED);
  EXPECT_EQ(log_net_write(&sink, LOG2_ERR, "tst", "x\n", 2), 0) << "closed: nothing sent";
  EXPECT_EQ(col.datagram(200), "");
}

TEST_F(Syslog, ReopenAfterForkSendsThroughAFreshSocket)
{
  Collector col(false);
  CtxPtr ctx = logger_to(col.url(), 0);
  log2_printf(ctx.get(), LOG2_INFO, "tst", nullptr, 0, nullptr, "parent\n");
  expect_message(col.datagram(), 14, "parent\n");

  /* The sink's socket: the one whose peer is the collector. */
  int fd = -1;
  for (int i = 3; i < 1024 && fd < 0; i++) {
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    if (getpeername(i, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == col.port())
      fd = i;
  }
  ASSERT_GE(fd, 0);
  char other[] = "/tmp/log_net_test.XXXXXX";
  const int ofd = mkstemp(other);
  ASSERT_GE(ofd, 0);
  EXPECT_EXIT(
      {
        /* The daemon start closes every descriptor; a file takes the number. */
        close(fd);
        dup2(ofd, fd);
        const int r = log2_ioctl(ctx.get(), LOG2_IOC_REOPEN, nullptr, 0);
        log2_printf(ctx.get(), LOG2_INFO, "tst", nullptr, 0, nullptr, "child\n");
        fprintf(stderr, "reopen=%d\n", r);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "reopen=0");
  const std::string msg = col.datagram();
  EXPECT_NE(msg.find("]: child\n"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("[" + std::to_string(getpid()) + "]"), std::string::npos) << "sent by the child";
  EXPECT_EQ(lseek(ofd, 0, SEEK_END), 0) << "nothing went to the reused number";
  close(ofd);
  unlink(other);

  /* In the parent the socket is still in use. */
  log2_printf(ctx.get(), LOG2_INFO, "tst", nullptr, 0, nullptr, "parent again\n");
  expect_message(col.datagram(), 14, "parent again\n");
}

}  // namespace
