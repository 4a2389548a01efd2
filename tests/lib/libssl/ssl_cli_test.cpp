// The TLS client against real servers with a throw-away self-signed
// certificate: 1 MiB echoed intact through net_ctx (socat), a line through
// openssl s_server, servers that offer only TLS 1.3 or only TLS 1.1, a server
// that closes during the handshake (one retry), the end of the stream with and
// without close-notify, the time limit and the stop flag inside TLS (also
// against a peer that trickles), and sessions of several threads at once.
#include "libssl/ssl_cli.h"

#include <atomic>

#include "lib/libnet/net_proxy_peer.h"
#include "libnet/net_tcp_client.h"

namespace {

using std::string;

void expect_echo(net_ctx *nc, const string &data)
{
  constexpr size_t kPiece = 64 * 1024;
  string back(data.size(), '\0');
  for (size_t off = 0; off < data.size(); off += kPiece) {
    const size_t n = std::min(kPiece, data.size() - off);
    ASSERT_EQ(net_write(nc, data.data() + off, n), static_cast<int>(n)) << nc->err.msg;
    ASSERT_EQ(net_read(nc, &back[off], n), static_cast<int>(n)) << nc->err.msg;
  }
  EXPECT_TRUE(back == data) << "echoed bytes differ";
}

string url_of(const char *scheme, const string &host, int port, const char *query = "read_timeout=10")
{
  return string(scheme) + "://" + host + ":" + std::to_string(port) + "?" + query;
}

// Forwards a TLS stream between a client and a server until the server's
// first alert record, which it drops and closes the client's connection in
// its place: the client sees the stream end without close-notify.
class AlertDropRelay {
 public:
  explicit AlertDropRelay(int upstream_port) : srv_([this, upstream_port](int client) { run(client, upstream_port); })
  {
  }
  ~AlertDropRelay()
  {
    srv_.join();
    if (up_thread_.joinable()) up_thread_.join();
  }
  int port() const { return srv_.port(); }

 private:
  void run(int client, int upstream_port)
  {
    const int server = peer::connect_to(upstream_port);
    if (server < 0) return;
    up_thread_ = std::thread([client, server] {
      char buf[4096];
      ssize_t n;
      while ((n = recv(client, buf, sizeof buf, 0)) > 0)
        if (!peer::write_all(server, buf, static_cast<size_t>(n))) break;
      shutdown(server, SHUT_WR);
    });
    for (;;) {
      const string head = peer::read_n(server, 5);
      if (head.size() != 5) break;
      const size_t len = static_cast<uint8_t>(head[3]) << 8 | static_cast<uint8_t>(head[4]);
      const string body = peer::read_n(server, len);
      if (body.size() != len) break;
      if (head[0] == 21) break;  // the alert is swallowed and the connection just ends
      if (!peer::write_all(client, head + body)) break;
    }
    shutdown(client, SHUT_RDWR);
    up_thread_.join();
    close(server);
  }

  std::thread up_thread_;
  peer::FakeServer srv_;
};

// Forwards a TLS stream between a client and a server; once trickle() is
// called, the server's bytes reach the client one every 20 ms.
class TrickleRelay {
 public:
  explicit TrickleRelay(int upstream_port) : srv_([this, upstream_port](int client) { run(client, upstream_port); }) {}
  ~TrickleRelay()
  {
    srv_.join();
    if (up_thread_.joinable()) up_thread_.join();
  }
  int port() const { return srv_.port(); }
  void trickle() { slow_.store(true); }

 private:
  void run(int client, int upstream_port)
  {
    const int server = peer::connect_to(upstream_port);
    if (server < 0) return;
    up_thread_ = std::thread([client, server] {
      char buf[4096];
      ssize_t n;
      while ((n = recv(client, buf, sizeof buf, 0)) > 0)
        if (!peer::write_all(server, buf, static_cast<size_t>(n))) break;
      shutdown(server, SHUT_RDWR);
    });
    char buf[4096];
    ssize_t n;
    bool open = true;
    while (open && (n = recv(server, buf, sizeof buf, 0)) > 0) {
      if (!slow_.load()) {
        open = peer::write_all(client, buf, static_cast<size_t>(n));
        continue;
      }
      for (ssize_t i = 0; open && i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        open = peer::write_all(client, buf + i, 1);
      }
    }
    shutdown(client, SHUT_RDWR);
    up_thread_.join();
    close(server);
  }

  std::atomic<bool> slow_{false};
  std::thread up_thread_;
  peer::FakeServer srv_;
};

class SslClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    dir_ = new peer::TempDir();
    cert_ok_ = peer::make_cert(*dir_);
    libssl_init();
  }
  static void TearDownTestSuite()
  {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override
  {
    unsetenv("http_proxy");
    ASSERT_TRUE(cert_ok_) << "openssl could not make the certificate";
  }
  static string cert() { return dir_->file("cert.pem"); }
  static string key() { return dir_->file("key.pem"); }

  // socat TLS server on 127.0.0.1 (or [::1]) in front of the given address.
  bool start_socat(peer::Process &p, int &port, const string &address = "PIPE", int family = AF_INET)
  {
    port = peer::free_port(family);
    const string bind = family == AF_INET ? "bind=127.0.0.1" : "bind=[::1],pf=ip6";
    // "-b 4096": socat writes its PIPE blocking; larger blocks can stall the
    // echo for good on a nearly full pipe under load.
    return p.start({"socat", "-b", "4096",
                    "OPENSSL-LISTEN:" + std::to_string(port) + "," + bind + ",reuseaddr,fork,verify=0,cert=" + cert() +
                        ",key=" + key(),
                    address}) &&
           p.wait_port(port, family);
  }
  bool start_s_server(peer::Process &p, int &port, const std::vector<string> &extra)
  {
    port = peer::free_port();
    std::vector<string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert(),
                                "-key",    key(),      "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return p.start(args) && p.wait_port(port);
  }

  static peer::TempDir *dir_;
  static bool cert_ok_;
  errp_t err = {};
};
peer::TempDir *SslClient::dir_ = nullptr;
bool SslClient::cert_ok_ = false;

TEST_F(SslClient, EchoesOneMebibyteIntact)
{
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    peer::Process srv;
    int port;
    ASSERT_TRUE(start_socat(srv, port, "PIPE", family)) << srv.why();
    net_ctx nc = {};
    ASSERT_EQ(net_open3(&nc, url_of("tcps", family == AF_INET ? "127.0.0.1" : "[::1]", port).c_str(), nullptr, &err), 0)
        << err.msg;
    EXPECT_NE(nc.ssl, nullptr);
    expect_echo(&nc, peer::random_bytes(1 << 20, 7));
    EXPECT_EQ(net_close(&nc), 0);
    EXPECT_EQ(nc.ssl, nullptr);
  }
}

// Self-signed and not verified: accepted.
TEST_F(SslClient, OpensslServerLine)
{
  peer::Process srv;
  int port;
  ASSERT_TRUE(start_s_server(srv, port, {"-rev"})) << srv.why();
  net_ctx nc = {};
  ASSERT_EQ(net_open3(&nc, url_of("https", "127.0.0.1", port).c_str(), nullptr, &err), 0) << err.msg;
  ASSERT_EQ(net_write(&nc, "hello\n", 6), 6);
  char line[64];
  EXPECT_EQ(net_read_line(&nc, line, sizeof line), 5);
  EXPECT_STREQ(line, "olleh");
  net_close(&nc);
}

// Only TLS 1.2 is spoken: a server that needs 1.3, or one that offers no
// more than 1.1, fails the handshake.
TEST_F(SslClient, OnlyTls12)
{
  const std::vector<std::vector<string>> servers = {{"-tls1_3"}, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}};
  for (const auto &extra : servers) {
    SCOPED_TRACE(extra[0]);
    peer::Process srv;
    int port;
    ASSERT_TRUE(start_s_server(srv, port, extra)) << srv.why();
    net_ctx nc = {};
    EXPECT_EQ(net_open3(&nc, url_of("tcps", "127.0.0.1", port).c_str(), nullptr, &err), -1);
    EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
    EXPECT_STREQ(err.msg, "ssl connection failed");
    EXPECT_EQ(nc.handle, 0u);
    EXPECT_EQ(nc.ssl, nullptr);
  }
}

// A server that closes during the handshake: -52, and net_open3 tries once more.
TEST_F(SslClient, ServerClosingInHandshakeIsRetriedOnce)
{
  std::atomic<int> accepted{0};
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), len), 0);
  listen(lfd, 4);
  getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
  std::thread srv([&] {
    while (accepted.load() < 3) {  // the two tries of net_open3 and the direct handshake
      pollfd p = {lfd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return;
      const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      ++accepted;
      // The whole ClientHello, then an orderly close (unread bytes would
      // turn the close into a reset).
      const string head = peer::read_n(fd, 5);
      if (head.size() == 5) peer::read_n(fd, static_cast<uint8_t>(head[3]) << 8 | static_cast<uint8_t>(head[4]));
      close(fd);
    }
  });

  net_ctx nc = {};
  EXPECT_EQ(net_open3(&nc, url_of("qnps", "127.0.0.1", ntohs(a.sin_port)).c_str(), nullptr, &err), -1);
  EXPECT_STREQ(err.msg, "ssl connection failed");

  // The handshake itself reports -52.
  sock_tcp_opts o = {};
  o.connect_timeout_ms = 30000;
  net_ctx raw = {};
  raw.handle = sock_tcp_connect("127.0.0.1", ntohs(a.sin_port), &o, &err);
  ASSERT_NE(raw.handle, 0u);
  raw.timeout_ms = 30000;
  int code = 0;
  EXPECT_EQ(ssl_cli_connect2(nullptr, &raw, &code), nullptr);
  EXPECT_EQ(code, VERR_TRY_AGAIN);
  net_close(&raw);

  srv.join();
  close(lfd);
  EXPECT_EQ(accepted.load(), 3);  // two by net_open3, one by the direct handshake
}

// A read that meets the end of the stream returns what it got and marks the
// end, whether the server said close-notify or just closed; it never spins.
TEST_F(SslClient, EndOfStreamReturnsTheBytesRead)
{
  peer::Process srv;
  int port;
  // A file, not a program: socat can see a program end before it has read
  // its output, and then sends close-notify without the data.
  dir_->write("forty", string(40, '\0'));
  ASSERT_TRUE(start_socat(srv, port, "OPEN:" + dir_->file("forty") + ",rdonly")) << srv.why();
  AlertDropRelay relay(port);
  for (int p : {port, relay.port()}) {
    SCOPED_TRACE(p == port ? "close-notify" : "no close-notify");
    net_ctx nc = {};
    ASSERT_EQ(net_open3(&nc, url_of("tcps", "127.0.0.1", p).c_str(), nullptr, &err), 0) << err.msg;
    nc.timeout_ms = -1;  // no limit: only the end of the stream can end the read
    char buf[100];
    EXPECT_EQ(net_read(&nc, buf, sizeof buf), 40);
    EXPECT_EQ(nc.eof, 1);
    EXPECT_EQ(net_read(&nc, buf, sizeof buf), -1);
    net_close(&nc);
  }
}

// Inside TLS the context's own limit and stop flag still hold; after a
// time-out the session goes on.
TEST_F(SslClient, TimeLimitAndStopFlag)
{
  peer::Process srv;
  int port;
  ASSERT_TRUE(start_socat(srv, port)) << srv.why();
  net_ctx nc = {};
  ASSERT_EQ(net_open3(&nc, url_of("tcps", "127.0.0.1", port).c_str(), nullptr, &err), 0) << err.msg;

  nc.timeout_ms = 400;
  char buf[8];
  EXPECT_EQ(net_read(&nc, buf, sizeof buf), 0);
  EXPECT_EQ(nc.err.code, VERR_TIMEOUT);
  EXPECT_EQ(nc.eof, 0);
  ASSERT_EQ(net_write(&nc, "ping", 4), 4);
  EXPECT_EQ(net_read(&nc, buf, 4), 4);
  EXPECT_EQ(string(buf, 4), "ping");

  nc.timeout_ms = -1;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    __atomic_store_n(&nc.stop, 1, __ATOMIC_RELEASE);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(net_read(&nc, buf, sizeof buf), -1);
  stopper.join();
  EXPECT_EQ(nc.err.code, VERR_STOPPED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // a hang bound
  net_close(&nc);
}

// The limit holds for the whole call, not for each of the many transport
// reads one record takes: a peer that sends a byte now and then cannot keep
// a read going past it. The session still ends cleanly.
TEST_F(SslClient, TimeLimitHoldsForATricklingPeer)
{
  peer::Process srv;
  int port;
  ASSERT_TRUE(start_socat(srv, port)) << srv.why();
  TrickleRelay relay(port);
  net_ctx nc = {};
  ASSERT_EQ(net_open3(&nc, url_of("tcps", "127.0.0.1", relay.port()).c_str(), nullptr, &err), 0) << err.msg;
  relay.trickle();
  const string data(4000, 'x');
  ASSERT_EQ(net_write(&nc, data.data(), data.size()), static_cast<int>(data.size())) << nc.err.msg;
  nc.timeout_ms = 500;
  string back(data.size(), '\0');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_LT(net_read(&nc, &back[0], back.size()), static_cast<int>(data.size()));
  // Trickled whole, the echo takes 80 s; the limit is half a second.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(nc.err.code, VERR_TIMEOUT);
  net_close(&nc);
}

// A configuration of the caller's own instead of the shared one.
TEST_F(SslClient, PrivateConfiguration)
{
  peer::Process srv;
  int port;
  ASSERT_TRUE(start_socat(srv, port)) << srv.why();
  ssl_cli_conf *conf = ssl_cli_conf_new();
  ASSERT_NE(conf, nullptr);
  sock_tcp_opts o = {};
  o.connect_timeout_ms = 2000;
  net_ctx nc = {};
  nc.handle = sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(port), &o, &err);
  ASSERT_NE(nc.handle, 0u) << err.msg;
  nc.timeout_ms = 5000;
  int code = 0;
  nc.ssl = ssl_cli_connect2(conf, &nc, &code);
  ASSERT_NE(nc.ssl, nullptr);
  EXPECT_EQ(nc.ssl_read, ssl_recv_proc);
  EXPECT_EQ(nc.ssl_write, ssl_send_proc);
  expect_echo(&nc, peer::random_bytes(100000, 8));
  net_close(&nc);
  ssl_cli_conf_free(conf);
  ssl_cli_close(nullptr);
}

// Sessions of several threads share the one configuration.
TEST_F(SslClient, ThreadsShareTheConfiguration)
{
  peer::Process srv;
  int port;
  ASSERT_TRUE(start_socat(srv, port)) << srv.why();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      net_ctx nc = {};
      errp_t e = {};
      if (net_open3(&nc, url_of("tcps", "127.0.0.1", port).c_str(), nullptr, &e) != 0) return;
      const string data = peer::random_bytes(128 * 1024, 100 + i);
      string back(data.size(), '\0');
      bool same = true;
      for (size_t off = 0; off < data.size() && same; off += 16384) {
        same = net_write(&nc, data.data() + off, 16384) == 16384 && net_read(&nc, &back[off], 16384) == 16384;
      }
      if (same && back == data) ++good;
      net_close(&nc);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

}  // namespace
