// net_open3: URL refusals and their error records, a refused connect that
// fails fast, the default ports of the schemes, and the seams to the TCP and
// TLS clients (one retry of a handshake the server closed, TLS hooks carrying
// the data, the session closed with the context; a clear refusal while no
// TLS or proxy client is installed).
#include "libnet/net_ctx.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/libnet/libnet_test_util.h"
#include "libpal/string/str_safe.h"

namespace {

using nettest::Listener;

[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new nettest::NetEnv);

TEST(NetOpen, RefusedUrls)
{
  const std::string closed = std::to_string(nettest::closed_port());
  struct {
    std::string url;
    int code;
    const char *msg;
  } rows[] = {
      {"tcp://127.0.0.1", VERR_INVALID_PARAMETER, "needs to specify the port"},
      {"qnp://127.0.0.1/x", VERR_INVALID_PARAMETER, "needs to specify the port"},
      {"QNP://127.0.0.1:9", VERR_NOT_SUPPORTED, "unkouwn protocol"},  // schemes compare exactly
      {"Tcp://127.0.0.1:9", VERR_NOT_SUPPORTED, "unkouwn protocol"},
      {"ftp://127.0.0.1:21", VERR_NOT_SUPPORTED, "unkouwn protocol"},
      {"/some/local/path", VERR_NOT_SUPPORTED, "unkouwn protocol"},
      {"net://other", VERR_NOT_SUPPORTED, "unkouwn protocol"},
      {"tcp://127.0.0.1:" + closed + "?connect_timeout=600", VERR_NET_CONNECTION_REFUSED, "connection refused"},
      {"tcp://no-such-host.invalid:80?connect_timeout=600", VERR_INVALID_PARAMETER,
       "addrinfo_addr no-such-host.invalid failed"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.url);
    net_ctx nc = {};
    errp_t e = {};
    const uint64_t t0 = nettest::now_ms();
    EXPECT_EQ(net_open3(&nc, r.url.c_str(), nullptr, &e), -1);
    EXPECT_LT(nettest::now_ms() - t0, 60000u);  // far below the 600 s connect limit: a hang detector
    EXPECT_EQ(e.code, r.code);
    EXPECT_STREQ(e.msg, r.msg);
    EXPECT_EQ(nc.handle, 0u);
  }
}

TEST(NetOpen, NullErrorRecordIsFatal)
{
  net_ctx nc = {};
  EXPECT_DEATH(net_open3(&nc, "net://mem", nullptr, nullptr), "errp!=NULL");
}

// A TCP client stand-in: records what it was asked and hands out one end of
// a socket pair.
struct FakeTcp {
  std::vector<std::pair<std::string, uint16_t>> calls;
  std::vector<uint64_t> far_ends;
  uint32_t proxy_type_seen = 0;
  int proxy_result = 1;
};
FakeTcp *g_tcp = nullptr;

uint64_t fake_connect(const char *host, uint16_t port, sock_tcp_opts *opts, errp_t *)
{
  g_tcp->calls.emplace_back(host, port);
  g_tcp->proxy_type_seen = opts->proxy.type;
  uint64_t pair[2];
  if (os_socket_pair(OS_SOCKET_TYPE_STREAM, pair) != 1) return 0;
  g_tcp->far_ends.push_back(pair[1]);
  return pair[0];
}

int fake_proxy_get(const char *proxy_url, const char *, proxy_conf *out, errp_t *errp)
{
  if (g_tcp->proxy_result == 0) {
    out->type = PROXY_TYPE_HTTP;
    str_safecopy(out->ip, sizeof out->ip, proxy_url);
  } else if (g_tcp->proxy_result < 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy url [%s] invalid", proxy_url);
  }
  return g_tcp->proxy_result;
}

const net_tcp_client_ops kFakeTcpOps = {fake_connect, fake_proxy_get};

class NetOpenSeam : public ::testing::Test {
 protected:
  void SetUp() override
  {
    g_tcp = &tcp_;
    net_set_tcp_client_ops(&kFakeTcpOps);
  }
  void TearDown() override
  {
    net_set_tcp_client_ops(nullptr);
    net_set_tls_client_ops(nullptr);
    for (uint64_t s : tcp_.far_ends) os_socket_exit(s);
    g_tcp = nullptr;
  }
  FakeTcp tcp_;
};

TEST_F(NetOpenSeam, SchemesGiveTheirDefaultPorts)
{
  struct {
    const char *url;
    uint16_t port;
  } rows[] = {
      {"http://h1/x", 80}, {"https://h2", 443}, {"qnp://h3:2000", 2000}, {"tcp://[::1]:7", 7}, {"http://h4:8080", 8080},
  };
  // No TLS client is installed here, so only the plain schemes open.
  for (const auto &r : rows) {
    SCOPED_TRACE(r.url);
    net_ctx nc = {};
    errp_t e = {};
    const int ret = net_open3(&nc, r.url, nullptr, &e);
    ASSERT_FALSE(tcp_.calls.empty());
    EXPECT_EQ(tcp_.calls.back().second, r.port);
    if (strncmp(r.url, "https", 5) == 0) {
      EXPECT_EQ(ret, -1);
      EXPECT_STREQ(e.msg, "ssl connection failed");
      EXPECT_EQ(nc.handle, 0u);  // the socket was closed again
    } else {
      EXPECT_EQ(ret, 0) << e.msg;
      net_close(&nc);
    }
  }
  EXPECT_EQ(tcp_.calls[3].first, "::1");
}

TEST_F(NetOpenSeam, ProxyDecisionReachesTheConnect)
{
  net_ctx nc = {};
  errp_t e = {};
  tcp_.proxy_result = 0;
  ASSERT_EQ(net_open3(&nc, "tcp://h:1?proxy_url=http%3A%2F%2Fp%3A3128", nullptr, &e), 0) << e.msg;
  EXPECT_EQ(tcp_.proxy_type_seen, (uint32_t)PROXY_TYPE_HTTP);
  net_close(&nc);

  tcp_.proxy_result = -1;
  EXPECT_EQ(net_open3(&nc, "tcp://h:1?proxy_url=bad", nullptr, &e), -1);
  EXPECT_STREQ(e.msg, "proxy url [bad] invalid");
  EXPECT_EQ(tcp_.calls.size(), 1u);  // no connect after a proxy failure
}

// TLS client stand-in: a scripted list of handshake results.
struct FakeTls {
  std::vector<int> script;  // 0 success, else the error reported
  int connects = 0;
  int closes = 0;
  int session = 42;
};
FakeTls *g_tls = nullptr;

int tls_read(net_ctx *nc, void *buf, size_t len)
{
  // Data goes through the socket path, upper-cased, to show the hook ran.
  const int n = net_sock_read(nc, buf, len);
  for (int i = 0; i < n; ++i) static_cast<char *>(buf)[i] = static_cast<char>(toupper(static_cast<char *>(buf)[i]));
  return n;
}
int tls_write(net_ctx *nc, const void *data, size_t len) { return net_sock_write(nc, data, len); }

void *fake_tls_connect(net_ctx *nc, int *err)
{
  const int r = g_tls->script.at(g_tls->connects++);
  if (r != 0) {
    *err = r;
    return nullptr;
  }
  net_sock_set_ssl_procs(nc, tls_read, tls_write);
  return &g_tls->session;
}
void fake_tls_close(void *session)
{
  EXPECT_EQ(session, &g_tls->session);
  ++g_tls->closes;
}

const net_tls_client_ops kFakeTlsOps = {fake_tls_connect, fake_tls_close, nullptr, nullptr};

TEST_F(NetOpenSeam, HandshakeClosedByServerIsRetriedExactlyOnce)
{
  struct {
    const char *name;
    std::vector<int> script;
    int ret, connects;
  } rows[] = {
      {"first attempt closed, second succeeds", {VERR_TRY_AGAIN, 0}, 0, 2},
      {"closed twice", {VERR_TRY_AGAIN, VERR_TRY_AGAIN}, -1, 2},
      {"other error is not retried", {-1}, -1, 1},
      {"success", {0}, 0, 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    FakeTls tls;
    tls.script = r.script;
    g_tls = &tls;
    net_set_tls_client_ops(&kFakeTlsOps);
    net_ctx nc = {};
    errp_t e = {};
    const size_t before = tcp_.calls.size();
    EXPECT_EQ(net_open3(&nc, "tcps://h:4433", nullptr, &e), r.ret);
    EXPECT_EQ(tls.connects, r.connects);
    EXPECT_EQ(tcp_.calls.size() - before, (size_t)r.connects);  // one TCP connect per handshake
    if (r.ret == 0) {
      EXPECT_EQ(nc.ssl, &tls.session);
      // Reads and writes go through the TLS hooks.
      ASSERT_EQ(os_socket_send(tcp_.far_ends.back(), "abc", 3), 3);
      char buf[3];
      EXPECT_EQ(net_read(&nc, buf, 3), 3);
      EXPECT_EQ(std::string(buf, 3), "ABC");
      EXPECT_EQ(net_close(&nc), 0);
      EXPECT_EQ(tls.closes, 1);
      EXPECT_EQ(nc.ssl, nullptr);
    } else {
      EXPECT_STREQ(e.msg, "ssl connection failed");
      EXPECT_EQ(e.code, VERR_GENERAL_FAILURE);
      EXPECT_EQ(nc.handle, 0u);
      EXPECT_EQ(tls.closes, 0);
    }
    net_set_tls_client_ops(nullptr);
  }
}

TEST(NetOpenBuiltIn, TlsNeedsItsClient)
{
  Listener l;
  const std::string port = std::to_string(l.port());
  struct {
    std::string url;
    const char *env;
    const char *msg;
  } rows[] = {
      {"tcps://127.0.0.1:" + port, nullptr, "ssl connection failed"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.url);
    if (r.env) setenv("http_proxy", r.env, 1);
    net_ctx nc = {};
    errp_t e = {};
    EXPECT_EQ(net_open3(&nc, r.url.c_str(), nullptr, &e), -1);
    EXPECT_STREQ(e.msg, r.msg);
    EXPECT_EQ(nc.handle, 0u);
    unsetenv("http_proxy");
  }
}

TEST(NetOpenBuiltIn, ConnectAbortedByTheHook)
{
  // 10.255.255.1 is not routed on a test host, so the connect stays pending
  // until the hook ends it (or fails at once where no route exists).
  net_abort_ops ops = {};
  ops.abort = 1;
  net_ctx nc = {};
  nc.abort = &ops;
  errp_t e = {};
  EXPECT_EQ(net_open3(&nc, "tcp://10.255.255.1:9", nullptr, &e), -1);
  if (e.code != VERR_NET_UNREACHABLE && e.code != VERR_NET_HOST_UNREACHABLE) {
    EXPECT_EQ(e.code, VERR_CANCELLED);
    EXPECT_STREQ(e.msg, "connection aborted");
  }
}

}  // namespace
