// Tunnels through real proxies started by the test: tinyproxy (HTTP CONNECT,
// with and without Basic credentials), microsocks (SOCKS5 with user and
// password) and dante (SOCKS4), each carrying random bytes to a socat echo
// server and back; wrong credentials; net_open3 through http_proxy and
// through a named entry of the proxy ini.
#include <fstream>
#include <sstream>

#include "lib/libnet/net_proxy_peer.h"
#include "libnet/net_proxy.h"
#include "libnet/net_tcp_client.h"

namespace {

using std::string;

// Sends data in pieces and reads each piece back before the next, so that
// neither side's buffers can fill up and stall the echo.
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

string slurp(const string &path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ProxyPeers : public ::testing::Test {
 protected:
  void SetUp() override
  {
    unsetenv("http_proxy");
    unsetenv("QN_PROXY_FILE");
    ASSERT_TRUE(peer::start_echo(echo, echo_port)) << echo.why();
    opts = std::make_unique<sock_tcp_opts>();
    opts->connect_timeout_ms = 5000;
  }
  void TearDown() override
  {
    unsetenv("http_proxy");
    unsetenv("QN_PROXY_FILE");
  }

  bool start_tinyproxy(bool auth)
  {
    proxy_port = peer::free_port();
    dir.write("tinyproxy.conf", "Port " + std::to_string(proxy_port) +
                                    "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\n"
                                    "LogLevel Connect\nConnectPort " +
                                    std::to_string(echo_port) + "\n" + (auth ? "BasicAuth alice s3cret\n" : ""));
    return proxy.start({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, dir.file("proxy.log")) &&
           proxy.wait_port(proxy_port);
  }
  bool start_microsocks(int family = AF_INET)
  {
    proxy_port = peer::free_port(family);
    return proxy.start({"microsocks", "-i", family == AF_INET ? "127.0.0.1" : "::1", "-p", std::to_string(proxy_port),
                        "-u", "alice", "-P", "s3cret"},
                       dir.file("proxy.log")) &&
           proxy.wait_port(proxy_port, family);
  }
  bool start_dante()
  {
    proxy_port = peer::free_port();
    dir.write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(proxy_port) +
                                 "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                 "user.privileged: root\nuser.unprivileged: nobody\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
    return proxy.start({"danted", "-f", dir.file("danted.conf"), "-p", dir.file("danted.pid")},
                       dir.file("proxy.log")) &&
           proxy.wait_port(proxy_port);
  }

  void set_proxy(uint32_t type, const char *user = "", const char *pwd = "", const char *ip = "127.0.0.1")
  {
    opts->proxy.type = type;
    strcpy(opts->proxy.ip, ip);
    opts->proxy.port = static_cast<uint32_t>(proxy_port);
    strcpy(opts->proxy.user, user);
    strcpy(opts->proxy.pwd, pwd);
  }

  // Opens the tunnel to the echo server and checks that bytes come back whole.
  void expect_tunnel_echo(size_t size, unsigned seed)
  {
    const uint64_t s = sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(echo_port), opts.get(), &err);
    ASSERT_NE(s, 0u) << err.msg;
    net_ctx nc = {};
    nc.handle = s;
    nc.timeout_ms = 10000;
    expect_echo(&nc, peer::random_bytes(size, seed));
    net_close(&nc);
  }

  peer::TempDir dir;
  peer::Process echo, proxy;
  int echo_port = 0, proxy_port = 0;
  std::unique_ptr<sock_tcp_opts> opts;
  errp_t err = {};
};

TEST_F(ProxyPeers, TinyproxyConnect)
{
  ASSERT_TRUE(start_tinyproxy(false)) << proxy.why();
  set_proxy(PROXY_TYPE_HTTP);
  expect_tunnel_echo(256 * 1024, 1);
}

TEST_F(ProxyPeers, TinyproxyBasicAuth)
{
  ASSERT_TRUE(start_tinyproxy(true)) << proxy.why();
  set_proxy(PROXY_TYPE_HTTP, "alice", "s3cret");
  expect_tunnel_echo(256 * 1024, 2);

  for (const char *pwd : {"wrong", ""}) {
    SCOPED_TRACE(pwd);
    set_proxy(PROXY_TYPE_HTTP, *pwd ? "alice" : "", pwd);
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(echo_port), opts.get(), &err), 0u);
    EXPECT_STREQ(err.msg, "proxy user or pwd error");
  }
}

TEST_F(ProxyPeers, MicrosocksUserPassword)
{
  ASSERT_TRUE(start_microsocks()) << proxy.why();
  set_proxy(PROXY_TYPE_SOCKS5, "alice", "s3cret");
  expect_tunnel_echo(256 * 1024, 3);

  set_proxy(PROXY_TYPE_SOCKS5, "alice", "wrong");
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(echo_port), opts.get(), &err), 0u);
  EXPECT_STREQ(err.msg, "Proxy password or user name error");

  // The proxy insists on credentials that were not configured.
  set_proxy(PROXY_TYPE_SOCKS5);
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", static_cast<uint16_t>(echo_port), opts.get(), &err), 0u);
  EXPECT_STREQ(err.msg, "Proxy read return error");
}

TEST_F(ProxyPeers, MicrosocksOnIpv6Loopback)
{
  ASSERT_TRUE(start_microsocks(AF_INET6)) << proxy.why();
  set_proxy(PROXY_TYPE_SOCKS5, "alice", "s3cret", "::1");
  expect_tunnel_echo(64 * 1024, 9);
}

TEST_F(ProxyPeers, DanteSocks4)
{
  if (geteuid() != 0) GTEST_SKIP() << "danted needs root here";
  ASSERT_TRUE(start_dante()) << proxy.why();
  set_proxy(PROXY_TYPE_SOCKS4, "bob");
  expect_tunnel_echo(256 * 1024, 4);
}

// net_open3 takes http_proxy when the URL names no proxy.
TEST_F(ProxyPeers, NetOpenThroughHttpProxyEnvironment)
{
  ASSERT_TRUE(start_tinyproxy(false)) << proxy.why();
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy_port)).c_str(), 1);
  net_ctx nc = {};
  const string url = "tcp://127.0.0.1:" + std::to_string(echo_port) + "?read_timeout=10";
  ASSERT_EQ(net_open3(&nc, url.c_str(), nullptr, &err), 0) << err.msg;
  expect_echo(&nc, peer::random_bytes(64 * 1024, 5));
  net_close(&nc);
  EXPECT_NE(slurp(dir.file("proxy.log")).find("CONNECT 127.0.0.1:" + std::to_string(echo_port)), string::npos);
}

// A named entry of the proxy ini, chosen by the URL's "proxy" key.
TEST_F(ProxyPeers, NetOpenThroughNamedProxy)
{
  ASSERT_TRUE(start_microsocks()) << proxy.why();
  dir.write("qn_proxy.ini", "[socks]\nproto=socks5\nip=127.0.0.1\nport=" + std::to_string(proxy_port) +
                                "\nuser=alice\npwd=733363726574\n");
  setenv("QN_PROXY_FILE", dir.file("qn_proxy.ini").c_str(), 1);
  net_ctx nc = {};
  const string url = "tcp://127.0.0.1:" + std::to_string(echo_port) + "?proxy=socks&read_timeout=10";
  ASSERT_EQ(net_open3(&nc, url.c_str(), nullptr, &err), 0) << err.msg;
  expect_echo(&nc, peer::random_bytes(64 * 1024, 6));
  net_close(&nc);
}

}  // namespace
