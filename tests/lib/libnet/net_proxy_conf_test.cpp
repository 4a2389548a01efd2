// The proxy of a connection: protocol words, proxy URLs, named entries of the
// proxy ini (QN_PROXY_FILE) and the environment's http_proxy, their order of
// precedence and every refusal with its text.
#include <string>

#include "lib/libnet/net_proxy_peer.h"
#include "libnet/net_proxy.h"

namespace {

using std::string;

class ProxyConf : public ::testing::Test {
 protected:
  void SetUp() override
  {
    unsetenv("http_proxy");
    unsetenv("QN_PROXY_FILE");
    dir.write("qn_proxy.ini",
              "[web]\nproto=http\nip=10.1.2.3\nport=3128\nuser=alice\npwd=733363726574\n"
              "[socks]\nproto=socks5\nip=proxy.test\nport=1080\n"
              "[four]\nproto=socks4\nip=127.0.0.1\nport=1081\nuser=bob\n"
              "[badpwd]\nproto=http\nip=127.0.0.1\nport=1\npwd=7g\n"
              "[oddpwd]\nproto=http\nip=127.0.0.1\nport=1\npwd=733\n"
              "[longpwd]\nproto=http\nip=127.0.0.1\nport=1\npwd=" +
                  string(256, '6') +
                  "\n"
                  "[badproto]\nproto=ftp\nip=127.0.0.1\nport=1\n"
                  "[noip]\nproto=http\nport=1\n"
                  "[noport]\nproto=http\nip=127.0.0.1\n"
                  "[bigport]\nproto=http\nip=127.0.0.1\nport=70000\n");
  }
  void TearDown() override
  {
    unsetenv("http_proxy");
    unsetenv("QN_PROXY_FILE");
  }
  void use_ini() { setenv("QN_PROXY_FILE", dir.file("qn_proxy.ini").c_str(), 1); }

  peer::TempDir dir;
  proxy_conf out = {};
  errp_t err = {};
};

TEST_F(ProxyConf, ProtocolWords)
{
  struct Case {
    const char *word;
    int id;
  } cases[] = {{"http", 1}, {"socks4", 2}, {"socks5", 3}, {"HTTP", -1}, {"https", -1}, {"socks", -1}, {"", -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    errp_t e = {};
    EXPECT_EQ(conf_proxy_2_id(c.word, &e), c.id);
    if (c.id < 0) {
      EXPECT_EQ(string(e.msg), "proxy protocol [" + string(c.word) + "] Unsupported\n");
    }
  }
  EXPECT_EQ(conf_proxy_2_id("ftp", nullptr), -1);
}

TEST_F(ProxyConf, FromUrl)
{
  struct Case {
    const char *url;
    uint32_t type;
    const char *ip;
    uint32_t port;
    const char *user, *pwd;
  } cases[] = {
      {"http://127.0.0.1:3128", 1, "127.0.0.1", 3128, "", ""},
      {"socks4://bob@proxy.test:1081/", 2, "proxy.test", 1081, "bob", ""},
      {"socks5://alice:s3cret@[::1]:1080", 3, "::1", 1080, "alice", "s3cret"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    proxy_conf o = {};
    ASSERT_EQ(conf_proxy_get(c.url, "", &o, &err), 0) << err.msg;
    EXPECT_EQ(o.type, c.type);
    EXPECT_STREQ(o.ip, c.ip);
    EXPECT_EQ(o.port, c.port);
    EXPECT_STREQ(o.user, c.user);
    EXPECT_STREQ(o.pwd, c.pwd);
  }
}

TEST_F(ProxyConf, UrlRefusalsLeaveTheRecordUntouched)
{
  struct Case {
    const char *url;
    const char *text;
  } cases[] = {
      {"ftp://127.0.0.1:21", "proxy protocol [ftp] Unsupported\n"},
      {"http://127.0.0.1", "proxy port is empty"},
      {"http://:3128", "proxy ip is empty"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    proxy_conf o = {};
    o.type = 77;
    errp_t e = {};
    EXPECT_EQ(conf_proxy_get(c.url, "", &o, &e), -1);
    EXPECT_STREQ(e.msg, c.text);
    EXPECT_EQ(o.type, 77u);
  }
}

TEST_F(ProxyConf, NamedEntries)
{
  use_ini();
  ASSERT_EQ(conf_proxy_get("", "web", &out, &err), 0) << err.msg;
  EXPECT_EQ(out.type, 1u);
  EXPECT_STREQ(out.proto, "http");
  EXPECT_STREQ(out.ip, "10.1.2.3");
  EXPECT_EQ(out.port, 3128u);
  EXPECT_STREQ(out.user, "alice");
  EXPECT_STREQ(out.pwd, "s3cret");  // decoded from hex

  ASSERT_EQ(conf_proxy_get(nullptr, "socks", &out, &err), 0) << err.msg;
  EXPECT_EQ(out.type, 3u);
  EXPECT_STREQ(out.ip, "proxy.test");
  EXPECT_STREQ(out.user, "");
  EXPECT_STREQ(out.pwd, "");

  struct Case {
    const char *name;
    string text;
  } cases[] = {
      {"badpwd", "proxy pwd [***] invalid"},
      {"oddpwd", "proxy pwd [***] invalid"},
      {"longpwd", "proxy pwd [***] invalid"},  // over 255 characters: refused, not cut
      {"badproto", "proxy protocol [ftp] Unsupported\n"},
      {"noip", "proxy ip is empty"},
      {"noport", "proxy port is empty"},
      {"bigport", "proxy port [70000] invalid"},
      {"nosuch", "proxy name [nosuch] does not exist"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    proxy_conf o = {};
    errp_t e = {};
    EXPECT_EQ(conf_proxy_get("", c.name, &o, &e), -1);
    EXPECT_EQ(e.msg, c.text);
    EXPECT_EQ(o.type, 0u);
  }
}

TEST_F(ProxyConf, NamedEntryNeedsTheFile)
{
  EXPECT_EQ(conf_proxy_get("", "web", &out, &err), -1);
  EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
  EXPECT_STREQ(err.msg, "%QN_ENV_PROXY_FILE% Is NULL");

  const string missing = dir.file("missing.ini");
  setenv("QN_PROXY_FILE", missing.c_str(), 1);
  EXPECT_EQ(conf_proxy_get("", "web", &out, &err), -1);
  EXPECT_EQ(string(err.msg), "conf_load [" + missing + "] failed");
}

TEST_F(ProxyConf, LoadGivesTheEntryAsUrl)
{
  char url[PROXY_URL_TEXT_SIZE];
  ASSERT_EQ(conf_proxy_load(dir.file("qn_proxy.ini").c_str(), "web", &out, url, &err), 0);
  EXPECT_STREQ(url, "http://alice:s3cret@10.1.2.3:3128");
  ASSERT_EQ(conf_proxy_load(dir.file("qn_proxy.ini").c_str(), "four", &out, url, nullptr), 0);
  EXPECT_STREQ(url, "socks4://127.0.0.1:1081");  // a user without password is not shown
  EXPECT_STREQ(out.user, "bob");
  EXPECT_EQ(conf_proxy_load(dir.file("qn_proxy.ini").c_str(), "nosuch", &out, url, nullptr), -1);
}

TEST_F(ProxyConf, PrecedenceUrlThenNameThenEnvironment)
{
  use_ini();
  setenv("http_proxy", "http://127.0.0.9:8080", 1);
  ASSERT_EQ(conf_proxy_get("socks4://127.0.0.7:1", "web", &out, &err), 0);
  EXPECT_STREQ(out.ip, "127.0.0.7");
  ASSERT_EQ(conf_proxy_get("", "web", &out, &err), 0);
  EXPECT_STREQ(out.ip, "10.1.2.3");
  ASSERT_EQ(conf_proxy_get("", "", &out, &err), 0);
  EXPECT_STREQ(out.ip, "127.0.0.9");
  EXPECT_EQ(out.port, 8080u);
  EXPECT_EQ(out.type, 1u);
}

TEST_F(ProxyConf, NoProxy)
{
  out.type = 77;
  EXPECT_EQ(conf_proxy_get("", "", &out, &err), 1);
  EXPECT_EQ(conf_proxy_get(nullptr, nullptr, &out, &err), 1);
  setenv("http_proxy", "", 1);  // the usual way to switch it off
  EXPECT_EQ(conf_proxy_get("", "", &out, &err), 1);
  EXPECT_EQ(out.type, 77u);

  setenv("http_proxy", "gopher://127.0.0.1:70", 1);
  EXPECT_EQ(conf_proxy_get("", "", &out, &err), -1);
  EXPECT_STREQ(err.msg, "proxy protocol [gopher] Unsupported\n");
}

}  // namespace
