// The client ini: session names expanded into device URLs, session errors,
// user names and passwords that survive the URL parser, the default
// time-outs, and the cache directory and proxy-ini path it exports.
#include "libqncli/qncli.h"
#include "lib/libqncli/qncli_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "libpal/os/os_fs.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/url.h"

namespace {

namespace fs = std::filesystem;

using qncli_test::spit;
using qncli_test::TempDir;

const char kSessions[] =
    "[session/backup]\n"
    "prot=qnp\nip=10.0.0.5\nport=6700\nuser=u\npwd=p\n"
    "[session/v6]\n"
    "prot=qnp\nip=fe80__1\nport=6700\n"
    "[session/defport]\n"
    "prot=qnp\nip=h\nport=QNP_DEF_PORT\nuse_ssl=0\n"
    "[session/defport_ssl]\n"
    "prot=qnp\nip=h\nport=QNP_DEF_PORT\nuse_ssl=1\n"
    "[session/tls]\n"
    "prot=qnp\nip=h\nport=QNPS_DEF_PORT\nuse_ssl=1\n"
    "[session/useronly]\n"
    "prot=qnp\nip=h\nuser=bob\n"
    "[session/proxied]\n"
    "prot=qnp\nip=h\nport=1\nproxy=socks5://p:1080\n"
    "[session/local]\n"
    "prot=loc\n"
    "[session/nas]\n"
    "prot=net\n"
    "[session/ftp]\n"
    "prot=ftp\nip=h\n"
    "[session/noip]\n"
    "prot=qnp\nport=1\n";

class ClientIni : public ::testing::Test {
 protected:
  void SetUp() override
  {
    unsetenv("QN_CACHE");
    write_ini("[conf]\nconnect_timeout=3\nread_timeout=20\n");
  }
  void TearDown() override { unsetenv("QN_CACHE"); }

  /* The client ini with the sessions and the given "conf" section. */
  void write_ini(const std::string &conf)
  {
    spit(dir / "qn_client.ini", conf + kSessions);
    ASSERT_EQ(qn_set_conf_env(dir.path().c_str()), 0);
  }

  std::string resolve(const std::string &url, errp_t *errp = nullptr)
  {
    char out[STR_URL_BUF_SIZE];
    errp_t local{};
    int r = qncli_url_resolve(url.c_str(), out, errp ? errp : &local);
    return r == 0 ? std::string(out) : "<fail>";
  }

  TempDir dir;
};

TEST_F(ClientIni, SessionNamesExpand)
{
  struct {
    const char *url;
    const char *expect;
  } cases[] = {
      {"///backup/vol/disk.img?alg=aes", "qnp://u:p@10.0.0.5:6700/vol/disk.img?alg=aes"},
      {"///backup", "qnp://u:p@10.0.0.5:6700"},
      {"///v6/x", "qnp://[fe80::1]:6700/x"},
      {"///defport/x", "qnp://h/x"},
      {"///defport_ssl/x", "qnps://h:QNP_DEF_PORT/x"}, /* the other protocol's default is a port text */
      {"///tls/x", "qnps://h/x"},
      {"///useronly/x", "qnp://bob@h/x"},
      /* The session's own options come first, the device URL's are added. */
      {"///proxied/x?alg=aes", "qnp://h:1/x?proxy=socks5://p:1080&alg=aes"},
      {"///local/tmp/x.img", "/tmp/x.img"},
      {"///local/tmp/x.img?alg=aes", "/tmp/x.img?alg=aes"},
      {"///nas/share/f", "net://nas/share/f"},
      {"'\\\\\\backup\\vol'", "qnp://u:p@10.0.0.5:6700/vol"}, /* quoted, backslashes */
      /* Anything else is only cleaned. */
      {" \"qnp://h/x?a=1\" ", "qnp://h/x?a=1"},
      {"C:\\img\\a.vmdk", "C:/img/a.vmdk"},
      {"/tmp/x.img", "/tmp/x.img"},
  };
  for (const auto &c : cases) EXPECT_EQ(resolve(c.url), c.expect) << c.url;
}

TEST_F(ClientIni, SessionErrorsNameTheCause)
{
  struct {
    const char *url;
    const char *msg;
  } cases[] = {
      {"///nosuch/x", "'nosuch' does not exist"},
      {"///ftp/x", "Unsupported protocol [ftp]"},
      {"///noip/x", "Failed to get ip"},
  };
  for (const auto &c : cases) {
    errp_t errp{};
    EXPECT_EQ(resolve(c.url, &errp), "<fail>") << c.url;
    EXPECT_STREQ(errp.msg, c.msg) << c.url;
    EXPECT_STREQ(errp.func, "qn_conf_client_get_info") << c.url;
  }

  char url[STR_URL_BUF_SIZE] = "unchanged";
  errp_t errp{};
  EXPECT_EQ(qncli_session_url("", url, &errp), 0);
  EXPECT_STREQ(url, "");
  EXPECT_EQ(qncli_session_url("nas", url, &errp), 0);
  EXPECT_STREQ(url, "net://nas");
  EXPECT_EQ(qncli_session_url("local", url, &errp), 0);
  EXPECT_STREQ(url, "loc://");
}

TEST_F(ClientIni, MissingClientIniFailsSessionLookup)
{
  TempDir empty;
  ASSERT_EQ(qn_set_conf_env(empty.path().c_str()), 0);
  errp_t errp{};
  EXPECT_EQ(resolve("///backup/x", &errp), "<fail>");
  EXPECT_EQ(std::string(errp.msg), "conf_load [" + (empty / "qn_client.ini") + "] failed");
  /* Plain URLs do not need it. */
  EXPECT_EQ(resolve("qnp://h/x"), "qnp://h/x");
}

TEST_F(ClientIni, EditsApplyAtTheNextRead)
{
  EXPECT_EQ(resolve("///v6/x"), "qnp://[fe80::1]:6700/x");
  std::string edited = kSessions;
  edited.replace(edited.find("ip=fe80__1"), 10, "ip=10.1.1.1");
  spit(dir / "qn_client.ini", edited);
  EXPECT_EQ(resolve("///v6/x"), "qnp://10.1.1.1:6700/x");
}

TEST(ClientIniUrl, UserAndPasswordSurviveTheUrlParser)
{
  struct {
    const char *user;
    const char *pwd;
  } cases[] = {
      {"u", "p@ss"}, {"u", "a/b"},        {"dom\\user@corp", "x:y@z/w?q#f&read_timeout=1"},
      {"u", "100%"}, {"u s", " sp ace "}, {"u", "[::1]"},
  };
  for (const auto &c : cases) {
    qncli_session_info e{};
    e.kind = QNCLI_KIND_QNP;
    snprintf(e.ip, sizeof e.ip, "backup.example");
    snprintf(e.port, sizeof e.port, "6700");
    snprintf(e.user, sizeof e.user, "%s", c.user);
    snprintf(e.pwd, sizeof e.pwd, "%s", c.pwd);
    char url[STR_URL_BUF_SIZE];
    ASSERT_EQ(qncli_session_to_url(&e, url, sizeof url), 0);
    ASSERT_EQ(url_add_path(url, "/vol"), 0);

    char buf[STR_URL_BUF_SIZE];
    str_url_info info;
    ASSERT_EQ(url_parser(&info, buf, sizeof buf, url), 0) << url;
    EXPECT_STREQ(info.host, "backup.example") << url;
    EXPECT_EQ(info.port, 6700) << url;
    EXPECT_STREQ(info.path, "/vol") << url;
    EXPECT_STREQ(info.query, "") << url;
    char user[256], pwd[256];
    ASSERT_EQ(str_unescape_url_args(info.user, user, sizeof user), 0);
    ASSERT_EQ(str_unescape_url_args(info.passwd, pwd, sizeof pwd), 0);
    EXPECT_STREQ(user, c.user) << url;
    EXPECT_STREQ(pwd, c.pwd) << url;
  }
}

TEST(ClientIniUrl, EntriesThatCannotBeWritten)
{
  qncli_session_info e{};
  char url[64] = "untouched";
  e.kind = 9;
  EXPECT_EQ(qncli_session_to_url(&e, url, sizeof url), -1);
  EXPECT_STREQ(url, "untouched");

  e.kind = QNCLI_KIND_QNP;
  memset(e.ip, 'h', 200);
  EXPECT_EQ(qncli_session_to_url(&e, url, sizeof url), -1); /* does not fit: nothing half-written */
  EXPECT_STREQ(url, "");
}

TEST_F(ClientIni, TimeoutsComeFromTheUrlThenTheClientIniThenDefaults)
{
  char url[STR_URL_BUF_SIZE] = "qnp://h/x";
  ASSERT_EQ(qncli_url_add_timeouts(url), 0);
  EXPECT_STREQ(url, "qnp://h/x?connect_timeout=3&read_timeout=20&write_timeout=8");

  snprintf(url, sizeof url, "qnp://h/x?read_timeout=99&alg=aes");
  ASSERT_EQ(qncli_url_add_timeouts(url), 0);
  EXPECT_STREQ(url, "qnp://h/x?read_timeout=99&alg=aes&connect_timeout=3&write_timeout=8");

  TempDir empty;
  ASSERT_EQ(qn_set_conf_env(empty.path().c_str()), 0);
  snprintf(url, sizeof url, "qnp://h/x");
  ASSERT_EQ(qncli_url_add_timeouts(url), 0);
  EXPECT_STREQ(url, "qnp://h/x?connect_timeout=6&read_timeout=15&write_timeout=8");
}

TEST_F(ClientIni, CacheDirectoryEnvironmentWins)
{
  char out[4096];
  /* From the client ini, cleaned as a path. */
  write_ini("[conf]\ncache_dir=\" file:///var//tmp\\qn cache \"\n");
  EXPECT_STREQ(getenv("QN_CACHE"), "/var/tmp/qn cache");
  ASSERT_EQ(qncli_cache_dir(out, sizeof out), 0);
  EXPECT_STREQ(out, "/var/tmp/qn cache");

  /* A value already in the environment is kept and returned as it is. */
  setenv("QN_CACHE", "/env//cache", 1);
  write_ini("[conf]\ncache_dir=/ini/cache\n");
  EXPECT_STREQ(getenv("QN_CACHE"), "/env//cache");
  ASSERT_EQ(qncli_conf_get("cache_dir", out, sizeof out), 0);
  EXPECT_STREQ(out, "/env//cache");

  /* Neither: the executable's directory, with "/" separators. */
  unsetenv("QN_CACHE");
  write_ini("[conf]\n");
  EXPECT_EQ(getenv("QN_CACHE"), nullptr);
  char exe_dir[4096];
  ASSERT_EQ(os_exe_get_dir(exe_dir, sizeof exe_dir), 0);
  ASSERT_EQ(qncli_cache_dir(out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(exe_dir) + "var/cache/");
}

TEST_F(ClientIni, ProxyIniPathReplacesAnyValue)
{
  setenv("QN_PROXY_FILE", "/elsewhere/qn_proxy.ini", 1);
  ASSERT_EQ(qn_set_conf_env(dir.path().c_str()), 0);
  EXPECT_EQ(std::string(getenv("QN_PROXY_FILE")), dir / "qn_proxy.ini");
}

}  // namespace
