// Proxy handshakes against scripted proxies: the exact bytes sent for HTTP
// CONNECT, SOCKS4/4a and SOCKS5, how replies are read (the tunnel starts right
// after them), every refusal and its text, the abort hook during a handshake
// without limit, and that no password reaches the log.
#include "libnet/net_proxy.h"

#include <dirent.h>

#include "lib/libnet/net_proxy_peer.h"
#include "lib/liblog/log2_capture.h"
#include "libnet/net_tcp_client.h"

namespace {

using std::string;
using namespace std::string_literals;

int open_fds()
{
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

struct Result {
  uint64_t sock = 0;
  errp_t err = {};
  string first;    // the tunnel's first byte, when it opened
  string request;  // what the proxy received
};

// Runs one tunnel to target:4242 through a scripted proxy. The script gets
// the socket and a place to put what it read.
Result tunnel(uint32_t type, const char *target, std::function<void(int, string &)> script, const char *user = "",
              const char *pwd = "", uint32_t timeout_ms = 3000, net_abort_ops *abort = nullptr)
{
  Result r;
  peer::FakeServer srv([&](int fd) { script(fd, r.request); });
  auto opts = std::make_unique<sock_tcp_opts>();
  opts->connect_timeout_ms = timeout_ms;
  opts->abort = abort;
  opts->proxy.type = type;
  strcpy(opts->proxy.ip, "127.0.0.1");
  opts->proxy.port = static_cast<uint32_t>(srv.port());
  strcpy(opts->proxy.user, user);
  strcpy(opts->proxy.pwd, pwd);
  r.sock = sock_tcp_connect(target, 4242, opts.get(), &r.err);
  EXPECT_EQ(opts->proxy.type, type);  // the caller's options are left as they were
  if (r.sock != 0) {
    net_ctx nc = {};
    nc.handle = r.sock;
    nc.timeout_ms = 3000;
    char c;
    if (net_read(&nc, &c, 1) == 1) r.first.assign(1, c);
    sock_tcp_close(r.sock);
  }
  srv.join();
  return r;
}

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("http_proxy"); }
};

// ---- HTTP CONNECT ----

TEST_F(Proxy, HttpRequestText)
{
  struct Case {
    const char *target, *user, *pwd;
    string want;
  } cases[] = {
      {"127.0.0.1", "", "", "CONNECT 127.0.0.1:4242 HTTP/1.1\r\nHost: 127.0.0.1:4242\r\n\r\n"},
      {"::1", "", "", "CONNECT [::1]:4242 HTTP/1.1\r\nHost: [::1]:4242\r\n\r\n"},
      {"example.test", "alice", "s3cret",
       "CONNECT example.test:4242 HTTP/1.1\r\nHost: example.test:4242\r\n"
       "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    const Result r = tunnel(
        PROXY_TYPE_HTTP, c.target,
        [](int fd, string &req) {
          req = peer::read_until(fd, "\r\n\r\n");
          peer::write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\nT");
        },
        c.user, c.pwd);
    EXPECT_NE(r.sock, 0u) << r.err.msg;
    EXPECT_EQ(r.request, c.want);
    EXPECT_EQ(r.first, "T");
  }
}

TEST_F(Proxy, HttpReplies)
{
  struct Case {
    string reply;
    const char *error;  // null: the tunnel opens and its first byte is T
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\nT", nullptr},
      {"HTTP/1.0 200 OK\r\nVia: y\r\n\nT", nullptr},         // CR LF LF ends the headers too
      {"HTTP/1.1 200 OK\r\n\r\r\nT", nullptr},               // only CR bytes between
      {"HTTP/1.1 200 OK\n\nX: 1\r\nY\r\r\n\r\nT", nullptr},  // LF without CR does not end them
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy user or pwd error"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "proxy user or pwd error"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "proxy read return error"},
      {"HTTP/1.1 200 OK\r\nX: 1\r\n", "proxy read return error"},  // closed inside the headers
      {"HTTP/1.1", "proxy recv len error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    const int before = open_fds();
    const Result r = tunnel(PROXY_TYPE_HTTP, "127.0.0.1", [&](int fd, string &req) {
      req = peer::read_until(fd, "\r\n\r\n");
      peer::write_all(fd, c.reply);
    });
    if (c.error == nullptr) {
      EXPECT_NE(r.sock, 0u) << r.err.msg;
      EXPECT_EQ(r.first, "T");
    } else {
      EXPECT_EQ(r.sock, 0u);
      EXPECT_EQ(r.err.code, VERR_GENERAL_FAILURE);
      EXPECT_STREQ(r.err.msg, c.error);
      EXPECT_EQ(open_fds(), before);  // the failed tunnel's socket is closed
    }
  }
}

// ---- SOCKS4 ----

TEST_F(Proxy, Socks4RequestAndGrant)
{
  const Result r = tunnel(
      PROXY_TYPE_SOCKS4, "127.0.0.1",
      [](int fd, string &req) {
        req = peer::read_n(fd, 8 + 4);
        peer::write_all(fd, "\x00\x5a\x00\x00\x00\x00\x00\x00T"s);
      },
      "bob");
  EXPECT_NE(r.sock, 0u) << r.err.msg;
  EXPECT_EQ(r.request,
            "\x04\x01\x10\x92\x7f\x00\x00\x01"
            "bob\x00"s);
  EXPECT_EQ(r.first, "T");
}

// The address 255.255.255.255 goes as 0.0.0.1 with the name after the user.
TEST_F(Proxy, Socks4aCarriesTheName)
{
  const Result r = tunnel(PROXY_TYPE_SOCKS4, "255.255.255.255", [](int fd, string &req) {
    req = peer::read_n(fd, 8 + 1 + 16);
    peer::write_all(fd, "\x00\x5a\x00\x00\x00\x00\x00\x00"s);
  });
  EXPECT_NE(r.sock, 0u) << r.err.msg;
  EXPECT_EQ(r.request,
            "\x04\x01\x10\x92\x00\x00\x00\x01\x00"
            "255.255.255.255\x00"s);
}

TEST_F(Proxy, Socks4Refusals)
{
  Result r = tunnel(PROXY_TYPE_SOCKS4, "127.0.0.1", [](int fd, string &req) {
    req = peer::read_n(fd, 9);
    peer::write_all(fd, "\x00\x5b\x00\x00\x00\x00\x00\x00"s);  // rejected
  });
  EXPECT_EQ(r.sock, 0u);
  EXPECT_STREQ(r.err.msg, "proxy read return error");

  r = tunnel(PROXY_TYPE_SOCKS4, "127.0.0.1", [](int fd, string &req) {
    req = peer::read_n(fd, 9);
    peer::write_all(fd, "\x00\x5a\x00"s);  // short grant
  });
  EXPECT_EQ(r.sock, 0u);
  EXPECT_STREQ(r.err.msg, "proxy read return error");

  r = tunnel(PROXY_TYPE_SOCKS4, "::1", [](int, string &) {});
  EXPECT_EQ(r.sock, 0u);
  EXPECT_STREQ(r.err.msg, "SOCK4 does not support IPv6");

  r = tunnel(PROXY_TYPE_SOCKS4, "no-such-host.invalid", [](int, string &) {});
  EXPECT_EQ(r.sock, 0u);
  EXPECT_EQ(r.err.code, VERR_INVALID_PARAMETER);
  EXPECT_STREQ(r.err.msg, "addrinfo_addr no-such-host.invalid error");
}

// ---- SOCKS5 ----

// Reads the greeting (3 bytes without user) and picks "no authentication".
void socks5_no_auth(int fd, string &req)
{
  req += peer::read_n(fd, 3);
  peer::write_all(fd, "\x05\x00"s);
}

TEST_F(Proxy, Socks5AddressTypesAndBoundAddress)
{
  struct Case {
    const char *target;
    string request;  // the connect request
    string reply;    // reply head and bound address
  } cases[] = {
      {"127.0.0.1", "\x05\x01\x00\x01\x7f\x00\x00\x01\x10\x92"s, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s},
      {"example.test",
       "\x05\x01\x00\x03\x0c"
       "example.test\x10\x92"s,
       "\x05\x00\x00\x03\x03"
       "abc\x00\x50"s},
      {"::1", "\x05\x01\x00\x04"s + string(15, '\0') + "\x01\x10\x92"s,
       "\x05\x00\x00\x04"s + string(16, '\x01') + "\x00\x50"s},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    const Result r = tunnel(PROXY_TYPE_SOCKS5, c.target, [&](int fd, string &req) {
      socks5_no_auth(fd, req);
      req += peer::read_n(fd, c.request.size());
      peer::write_all(fd, c.reply + "T");
    });
    EXPECT_NE(r.sock, 0u) << r.err.msg;
    EXPECT_EQ(r.request, "\x05\x01\x00"s + c.request);
    EXPECT_EQ(r.first, "T");  // the bound address was consumed whole
  }
}

TEST_F(Proxy, Socks5UserPassword)
{
  const string greeting = "\x05\x02\x00\x02"s;
  const string subneg =
      "\x01\x05"
      "alice\x06"
      "s3cret"s;
  const Result ok = tunnel(
      PROXY_TYPE_SOCKS5, "127.0.0.1",
      [&](int fd, string &req) {
        req += peer::read_n(fd, greeting.size());
        peer::write_all(fd, "\x05\x02"s);
        req += peer::read_n(fd, subneg.size());
        peer::write_all(fd, "\x01\x00"s);
        req += peer::read_n(fd, 10);
        peer::write_all(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00T"s);
      },
      "alice", "s3cret");
  EXPECT_NE(ok.sock, 0u) << ok.err.msg;
  EXPECT_EQ(ok.request.substr(0, greeting.size() + subneg.size()), greeting + subneg);
  EXPECT_EQ(ok.first, "T");

  const Result bad = tunnel(
      PROXY_TYPE_SOCKS5, "127.0.0.1",
      [&](int fd, string &req) {
        req += peer::read_n(fd, greeting.size());
        peer::write_all(fd, "\x05\x02"s);
        req += peer::read_n(fd, subneg.size());
        peer::write_all(fd, "\x01\x01"s);
      },
      "alice", "s3cret");
  EXPECT_EQ(bad.sock, 0u);
  EXPECT_EQ(bad.err.code, VERR_INVALID_PARAMETER);
  EXPECT_STREQ(bad.err.msg, "Proxy password or user name error");
}

// One-byte length fields: a longer user or password is refused before any
// part of it is sent, never cut into another credential.
TEST_F(Proxy, Socks5RefusesCredentialsOver255Bytes)
{
  const string long_text(256, 'u');
  for (bool long_user : {true, false}) {
    SCOPED_TRACE(long_user);
    const Result r = tunnel(
        PROXY_TYPE_SOCKS5, "127.0.0.1",
        [](int fd, string &req) {
          req += peer::read_n(fd, 4);
          peer::write_all(fd, "\x05\x02"s);
          req += peer::read_n(fd, 600);  // whatever comes until the client closes
        },
        long_user ? long_text.c_str() : "alice", long_user ? "pw" : long_text.c_str());
    EXPECT_EQ(r.sock, 0u);
    EXPECT_EQ(r.err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(r.request, "\x05\x02\x00\x02"s);
  }
  // 255 bytes still fit.
  const string max_user(255, 'u');
  const Result r = tunnel(
      PROXY_TYPE_SOCKS5, "127.0.0.1",
      [](int fd, string &req) {
        req += peer::read_n(fd, 4);
        peer::write_all(fd, "\x05\x02"s);
        req += peer::read_n(fd, 3 + 255 + 2);
        peer::write_all(fd, "\x01\x00"s);
        peer::read_n(fd, 10);
        peer::write_all(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
      },
      max_user.c_str(), "pw");
  EXPECT_NE(r.sock, 0u) << r.err.msg;
  EXPECT_EQ(r.request.substr(4, 2), "\x01\xff"s);
}

TEST_F(Proxy, Socks5Refusals)
{
  struct Case {
    string method_reply;   // answer to the greeting
    string connect_reply;  // answer to the connect request (when reached)
    int code;
    const char *text;
  } cases[] = {
      {"\x05\x02"s, "", VERR_INVALID_PARAMETER, "Proxy read return error"},  // user/password, none configured
      {"\x05\xff"s, "", VERR_INVALID_PARAMETER, "Proxy read return error"},
      {"\x04\x00"s, "", VERR_INVALID_PARAMETER, "Proxy read return error"},
      {"\x05"s, "", VERR_INVALID_PARAMETER, "Proxy read return error"},
      {"\x05\x00"s, "\x05\x01\x00\x01"s, VERR_GENERAL_FAILURE, "General SOCKS server failure!"},
      {"\x05\x00"s, "\x05\x02\x00\x01"s, VERR_GENERAL_FAILURE, "Connection not allowed by ruleset!"},
      {"\x05\x00"s, "\x05\x03\x00\x01"s, VERR_GENERAL_FAILURE, "Network unreachable!"},
      {"\x05\x00"s, "\x05\x04\x00\x01"s, VERR_GENERAL_FAILURE, "Host unreachable!"},
      {"\x05\x00"s, "\x05\x05\x00\x01"s, VERR_GENERAL_FAILURE, "Connection refused!"},
      {"\x05\x00"s, "\x05\x06\x00\x01"s, VERR_GENERAL_FAILURE, "TTL (packet time to live) expired!"},
      {"\x05\x00"s, "\x05\x07\x00\x01"s, VERR_GENERAL_FAILURE, "SOCKS Command not supported!"},
      {"\x05\x00"s, "\x05\x08\x00\x01"s, VERR_GENERAL_FAILURE, "Address type not supported!"},
      {"\x05\x00"s, "\x05\x09\x00\x01"s, VERR_GENERAL_FAILURE, "proxy unkown error: 9"},
      {"\x05\x00"s, "\x05\x00\x00\x07\x00\x00"s, VERR_GENERAL_FAILURE, "proxy read return error"},  // address type 7
      {"\x05\x00"s, "\x05\x00\x00\x01\x7f"s, VERR_GENERAL_FAILURE, "proxy read return error"},  // short bound address
      {"\x05\x00"s, "\x05\x00"s, VERR_GENERAL_FAILURE, "proxy read return error"},              // short head
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const Result r = tunnel(PROXY_TYPE_SOCKS5, "127.0.0.1", [&](int fd, string &req) {
      req += peer::read_n(fd, 3);
      peer::write_all(fd, c.method_reply);
      if (c.connect_reply.empty()) return;
      req += peer::read_n(fd, 10);
      peer::write_all(fd, c.connect_reply);
    });
    EXPECT_EQ(r.sock, 0u);
    EXPECT_EQ(r.err.code, c.code);
    EXPECT_STREQ(r.err.msg, c.text);
  }
}

// ---- the tunnel around the handshakes ----

TEST_F(Proxy, TunnelFailures)
{
  sock_tcp_opts o = {};
  o.connect_timeout_ms = 2000;
  errp_t err = {};

  o.proxy.type = 9;
  strcpy(o.proxy.ip, "127.0.0.1");
  o.proxy.port = 1;
  EXPECT_EQ(proxy_tcp_connect("127.0.0.1", 80, &o, &err), 0u);
  EXPECT_STREQ(err.msg, "Unsupported proxy type=9");

  // A proxy that does not listen: the connect's own reason.
  o.proxy.type = PROXY_TYPE_HTTP;
  o.proxy.port = static_cast<uint32_t>(peer::free_port());
  const int before = open_fds();
  EXPECT_EQ(sock_tcp_connect("127.0.0.1", 80, &o, &err), 0u);
  EXPECT_EQ(err.code, VERR_NET_CONNECTION_REFUSED);
  EXPECT_EQ(open_fds(), before);
}

// The handshake of a proxy that accepts and then says nothing ends at the
// limit, and under no limit at all the abort flag still ends it.
TEST_F(Proxy, SilentProxyEndsAtLimitOrAbort)
{
  auto silent = [](int fd, string &req) { req = peer::read_n(fd, 1 << 20); };
  const auto t0 = std::chrono::steady_clock::now();
  Result r = tunnel(PROXY_TYPE_SOCKS5, "127.0.0.1", silent, "", "", 500);
  EXPECT_EQ(r.sock, 0u);
  EXPECT_STREQ(r.err.msg, "Proxy read return error");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // a hang detector

  net_abort_ops ab = {};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    __atomic_store_n(&ab.abort, 1u, __ATOMIC_RELEASE);
  });
  const auto t1 = std::chrono::steady_clock::now();
  r = tunnel(PROXY_TYPE_HTTP, "127.0.0.1", silent, "", "", 0xffffffffu, &ab);
  setter.join();
  EXPECT_EQ(r.sock, 0u);
  EXPECT_STREQ(r.err.msg, "proxy recv len error");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(30));  // a hang detector
}

// Neither the password nor its base64 form reaches any log record, at the
// most verbose level, on any of the proxy paths.
TEST_F(Proxy, PasswordNeverLogged)
{
  log2test::capture_on();
  log2_set_level(nullptr, LOG2_VERB);

  tunnel(
      PROXY_TYPE_HTTP, "127.0.0.1",
      [](int fd, string &req) {
        req = peer::read_until(fd, "\r\n\r\n");
        peer::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
      },
      "alice", "s3cret");
  tunnel(
      PROXY_TYPE_SOCKS5, "127.0.0.1",
      [](int fd, string &req) {
        req += peer::read_n(fd, 4);
        peer::write_all(fd, "\x05\x02"s);
        req += peer::read_n(fd, 14);
        peer::write_all(fd, "\x01\x00"s);
        peer::read_n(fd, 10);
        peer::write_all(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
      },
      "alice", "s3cret");

  peer::TempDir dir;
  dir.write("qn_proxy.ini",
            "[good]\nproto=http\nip=127.0.0.1\nport=3128\nuser=alice\npwd=733363726574\n"
            "[bad]\nproto=http\nip=127.0.0.1\nport=3128\nuser=alice\npwd=s3cretzz\n");
  setenv("QN_PROXY_FILE", dir.file("qn_proxy.ini").c_str(), 1);
  proxy_conf out = {};
  errp_t err = {};
  EXPECT_EQ(conf_proxy_get("", "good", &out, &err), 0);
  EXPECT_EQ(conf_proxy_get("", "bad", &out, &err), -1);
  EXPECT_STREQ(err.msg, "proxy pwd [***] invalid");
  EXPECT_EQ(conf_proxy_get("socks5://alice:s3cret@127.0.0.1:1080", "", &out, &err), 0);
  setenv("http_proxy", "http://alice:s3cret@127.0.0.1:3128/", 1);
  EXPECT_EQ(conf_proxy_get("", "", &out, &err), 0);
  unsetenv("http_proxy");
  unsetenv("QN_PROXY_FILE");

  const auto lines = log2test::take();
  log2test::capture_off();
  bool saw_proxy_use = false;
  for (const auto &l : lines) {
    EXPECT_EQ(l.text.find("s3cret"), string::npos) << l.text;
    EXPECT_EQ(l.text.find("YWxpY2U6czNjcmV0"), string::npos) << l.text;
    EXPECT_EQ(l.text.find("733363726574"), string::npos) << l.text;
    if (l.text.find("use http_proxy=http://alice:***@127.0.0.1:3128/") != string::npos) saw_proxy_use = true;
  }
  EXPECT_TRUE(saw_proxy_use);
}

}  // namespace
