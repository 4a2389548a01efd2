// The direct TCP connect: success over IPv4 and IPv6, refusal, the time
// limit, the abort flag and callback (also under an endless limit), names that
// do not resolve, and no socket left behind by a failure.
#include "libnet/net_tcp_client.h"

#include <dirent.h>
#include <netinet/tcp.h>

#include <atomic>

#include "lib/libnet/net_proxy_peer.h"
#include "libpal/network/os_ipaddr.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

int open_fds()
{
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

int fd_of(uint64_t handle) { return static_cast<int>(handle) - 1; }

sock_tcp_opts make_opts(uint32_t timeout_ms, net_abort_ops *abort = nullptr)
{
  sock_tcp_opts o = {};
  o.connect_timeout_ms = timeout_ms;
  o.abort = abort;
  return o;
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it stays in progress until its limit.
class SilentListener {
 public:
  SilentListener()
  {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(lfd_, reinterpret_cast<sockaddr *>(&a), len);
    listen(lfd_, 0);
    getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue (non-blocking: the second may already hang).
    for (int &fd : fillers_) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SilentListener()
  {
    for (int fd : fillers_) close(fd);
    close(lfd_);
  }
  int port() const { return port_; }

 private:
  int lfd_;
  int port_;
  int fillers_[3];
};

class TcpClient : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("http_proxy"); }
  errp_t err = {};
};

TEST_F(TcpClient, ConnectsOverIpv4AndIpv6AndCarriesBytes)
{
  struct Case {
    const char *host;
    int family;
  };
  for (const Case c : {Case{"127.0.0.1", AF_INET}, Case{"::1", AF_INET6}, Case{"localhost", AF_INET}}) {
    SCOPED_TRACE(c.host);
    std::string got;
    // "localhost" may resolve to ::1 first: serve it on the family it picks.
    int family = c.family;
    if (std::string(c.host) == "localhost") {
      os_ipaddr a = {};
      ASSERT_TRUE(os_addrinfo_addr("localhost", &a));
      family = os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV6 ? AF_INET6 : AF_INET;
    }
    peer::FakeServer srv(
        [&](int fd) {
          got = peer::read_n(fd, 5);
          peer::write_all(fd, "world");
        },
        family);
    sock_tcp_opts o = make_opts(3000);
    o.buf_size = 65536;
    const uint64_t s = sock_tcp_connect(c.host, static_cast<uint16_t>(srv.port()), &o, &err);
    ASSERT_NE(s, 0u) << err.msg;
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);
    EXPECT_TRUE(fcntl(fd_of(s), F_GETFL) & O_NONBLOCK);

    net_ctx nc = {};
    nc.handle = s;
    nc.timeout_ms = 3000;
    EXPECT_EQ(net_write(&nc, "hello", 5), 5);
    char buf[5];
    EXPECT_EQ(net_read(&nc, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    srv.join();
    EXPECT_EQ(got, "hello");
    sock_tcp_close(s);
  }
}

TEST_F(TcpClient, RefusedPortFailsAtOnceAndLeavesNoSocket)
{
  const int port = peer::free_port();
  const int before = open_fds();
  const auto t0 = Clock::now();
  sock_tcp_opts o = make_opts(600000);
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(port), &o, &err), 0u);
  EXPECT_LT(ms_since(t0), 60000);  // far below the 600 s limit: a hang detector
  EXPECT_EQ(err.code, VERR_NET_CONNECTION_REFUSED);
  EXPECT_STREQ(err.msg, "connection refused");
  EXPECT_EQ(open_fds(), before);
  // The error record is optional.
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(port), &o, nullptr), 0u);
}

TEST_F(TcpClient, SilentPeerTimesOutAtTheLimit)
{
  SilentListener silent;
  const int before = open_fds();
  const auto t0 = Clock::now();
  sock_tcp_opts o = make_opts(600);
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(silent.port()), &o, &err), 0u);
  const int64_t took = ms_since(t0);
  EXPECT_EQ(err.code, VERR_TIMEOUT);
  EXPECT_STREQ(err.msg, "connection timeout");
  EXPECT_GE(took, 600);
  EXPECT_LT(took, 600 + 30000);  // a hang detector
  EXPECT_EQ(open_fds(), before);
}

// The abort flag and the callback end a pending connect within a slice, also
// when the limit is "none" (a negative value in 32 signed bits).
TEST_F(TcpClient, AbortEndsPendingConnectEvenWithoutLimit)
{
  SilentListener silent;
  for (uint32_t limit : {600000u, 0xffffffffu}) {
    SCOPED_TRACE(limit);
    net_abort_ops ab = {};
    sock_tcp_opts o = make_opts(limit, &ab);
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      __atomic_store_n(&ab.abort, 1u, __ATOMIC_RELEASE);
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(silent.port()), &o, &err), 0u);
    setter.join();
    EXPECT_EQ(err.code, VERR_CANCELLED);
    EXPECT_STREQ(err.msg, "connection aborted");
    EXPECT_LT(ms_since(t0), 30000);  // a hang detector: the limit is 600 s or none
  }

  struct Seen {
    std::atomic<int> calls{0};
    int timeout = 0;
  } seen;
  net_abort_ops ab = {};
  ab.user = &seen;
  ab.callback = [](void *user, int timeout_ms) {
    auto *s = static_cast<Seen *>(user);
    s->timeout = timeout_ms;
    return ++s->calls >= 3 ? 1 : 0;
  };
  sock_tcp_opts o = make_opts(0xffffffffu, &ab);
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(silent.port()), &o, &err), 0u);
  EXPECT_EQ(err.code, VERR_CANCELLED);
  EXPECT_EQ(seen.calls.load(), 3);
  EXPECT_EQ(seen.timeout, -1);
}

TEST_F(TcpClient, UnresolvableNameFails)
{
  sock_tcp_opts o = make_opts(1000);
  EXPECT_EQ(sock_tcp_connect("no-such-host.invalid", 80, &o, &err), 0u);
  EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
  EXPECT_STREQ(err.msg, "addrinfo_addr no-such-host.invalid failed");
}

// Installed behind net_open3, the client carries its connections.
TEST_F(TcpClient, InstalledBehindNetOpen)
{
  peer::FakeServer srv([](int fd) { peer::write_all(fd, "hi"); });
  net_ctx nc = {};
  const std::string url = "tcp://127.0.0.1:" + std::to_string(srv.port()) + "?connect_timeout=2&read_timeout=2";
  ASSERT_EQ(net_open3(&nc, url.c_str(), nullptr, &err), 0) << err.msg;
  char buf[2];
  EXPECT_EQ(net_read(&nc, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  net_close(&nc);
}

}  // namespace
