/* qnbd's ini keys: what a loaded file sets (and what a missing key means),
 * what a file that cannot be loaded leaves alone, and the configuration dump. */
#include <gtest/gtest.h>

#include <string>

#include "lib/liblog/log2_capture.h"
#include "opt/qnbd/qnbd_test_util.h"

namespace {

class QnbdConf : public ::testing::Test {
 protected:
  void SetUp() override
  {
    qnbdtest::reset_records();
    log2test::capture_on();
  }
  void TearDown() override
  {
    log2test::capture_off();
    qnbdtest::reset_records();
  }
  qnbdtest::ScratchDir dir_;
};

struct Settings {
  uint32_t nbd_port, readonly, shell_port, http_port;
  std::string shell_addr, http_addr, http_user, http_pwd, dump_dir;
  bool operator==(const Settings &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Settings &s)
{
  return os << "{" << s.nbd_port << "," << s.readonly << "," << s.shell_port << "," << s.http_port << ",["
            << s.shell_addr << "],[" << s.http_addr << "],[" << s.http_user << "],[" << s.http_pwd << "],["
            << s.dump_dir << "]}";
}

std::string text_of(const char *t) { return t != nullptr ? t : "<null>"; }

Settings settings_now()
{
  return {g_qnbd_nbd_conf.port,         g_qnbd_nbd_conf.readonly,      g_app_opt.shell_port,
          g_app_opt.http_port,          text_of(g_app_opt.shell_addr), text_of(g_app_opt.http_addr),
          text_of(g_app_opt.http_user), text_of(g_app_opt.http_pwd),   text_of(g_app_opt.panic_dump_dir)};
}

TEST_F(QnbdConf, LoadedFileSetsEveryKeyAndMissingKeysTakeTheirDefaults)
{
  struct Case {
    const char *name;
    const char *ini;
    Settings want;
  };
  const Case cases[] = {
      {"every key",
       "[qnbd]\nnbd_server_port=2000\nnbd_readonly=false\n"
       "[debug]\nshell_server_port=7001\nshell_server_addr=127.0.0.1,::1\nhttp_server_port=7002\n"
       "http_server_addr=0.0.0.0\nhttp_server_user=admin\nhttp_server_pwd=secret\npanic_dump_dir=dumps\n",
       {2000, 0, 7001, 7002, "127.0.0.1,::1", "0.0.0.0", "admin", "secret", "dumps"}},
      {"only the NBD port: both consoles off, read-only",
       "[qnbd]\nnbd_server_port=3000\n",
       {3000, 1, 0, 0, "", "", "", "", ""}},
      {"an empty file", "", {10809, 1, 0, 0, "", "", "", "", ""}},
      {"boolean words in any case", "[qnbd]\nnbd_readonly=OFF\n", {10809, 0, 0, 0, "", "", "", "", ""}},
      {"read-only spelled out", "[qnbd]\nnbd_readonly=yes\n", {10809, 1, 0, 0, "", "", "", "", ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qnbdtest::reset_records();
    const std::string path = dir_.write("qnbd.ini", c.ini);
    EXPECT_EQ(app_conf_file_init(path.c_str()), 0);
    EXPECT_EQ(settings_now(), c.want);
  }
}

TEST_F(QnbdConf, InvalidReadOnlyWordWarnsAndKeepsExportsReadOnly)
{
  g_qnbd_nbd_conf.readonly = 0;
  const std::string path = dir_.write("qnbd.ini", "[qnbd]\nnbd_readonly=maybe\n");
  log2test::take();
  EXPECT_EQ(app_conf_file_init(path.c_str()), 0);
  EXPECT_EQ(g_qnbd_nbd_conf.readonly, 1u);
  bool warned = false;
  for (const log2test::Line &l : log2test::take())
    warned |= l.level == LOG2_WARN && l.text.find("error: nbd_readonly=maybe [true | false]") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(QnbdConf, PortThatDoesNotReadFailsTheLoadNamingTheKeyAndChangesNothing)
{
  struct Case {
    const char *ini;
    const char *logged;
  };
  const Case cases[] = {
      {"[qnbd]\nnbd_server_port=abc\n", "error: qnbd:nbd_server_port=abc is not a port number"},
      {"[qnbd]\nnbd_server_port=2000\n[debug]\nshell_server_port=70000\n",
       "error: debug:shell_server_port=70000 is not a port number"},
      {"[debug]\nhttp_server_port=-1\nhttp_server_user=admin\n", "error: debug:http_server_port=-1 is not a port number"},
      {"[debug]\nhttp_server_port=80x\n", "error: debug:http_server_port=80x is not a port number"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ini);
    qnbdtest::reset_records();
    const Settings before = settings_now();
    const std::string path = dir_.write("qnbd.ini", c.ini);
    log2test::take();
    EXPECT_EQ(app_conf_file_init(path.c_str()), -1);
    EXPECT_EQ(settings_now(), before) << "a refused file sets nothing";
    bool logged = false;
    for (const log2test::Line &l : log2test::take())
      logged |= l.level == LOG2_ERR && l.text.find(c.logged) != std::string::npos;
    EXPECT_TRUE(logged) << c.logged;
  }
  /* An empty port value is taken as left out. */
  const std::string path = dir_.write("qnbd.ini", "[qnbd]\nnbd_server_port=\n[debug]\nshell_server_port= \n");
  EXPECT_EQ(app_conf_file_init(path.c_str()), 0);
  EXPECT_EQ(g_qnbd_nbd_conf.port, 10809u);
  EXPECT_EQ(g_app_opt.shell_port, 0u);
}

TEST_F(QnbdConf, FileThatCannotBeLoadedChangesNothing)
{
  const Settings before = settings_now();
  ASSERT_EQ(before.shell_port, 6781u);
  ASSERT_EQ(before.http_port, 6780u);
  log2test::take();
  EXPECT_EQ(app_conf_file_init((dir_.path() + "/missing.ini").c_str()), -1);
  EXPECT_EQ(settings_now(), before);
  bool logged = false;
  for (const log2test::Line &l : log2test::take())
    logged |= l.level == LOG2_DBG && l.text.find("load [" + dir_.path() + "/missing.ini] error") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(QnbdConf, IniThenSettingsTheSettingsWin)
{
  const std::string path = dir_.write("qnbd.ini", "[qnbd]\nnbd_server_port=2000\nnbd_readonly=true\n");
  qnbdtest::Argv a({"-s", "nbd_readonly_flag=0", "-s", "NBD_SERVER_PORT=4000"});
  ASSERT_EQ(app_opt_proc(a.argc(), a.argv()), 0);
  ASSERT_EQ(app_conf_file_init(path.c_str()), 0);
  os_opt_kv_apply(g_app_opt.kv_table);
  EXPECT_EQ(g_qnbd_nbd_conf.port, 4000u);
  EXPECT_EQ(g_qnbd_nbd_conf.readonly, 0u);
}

TEST_F(QnbdConf, DumpQuotesTextsThatNeedIt)
{
  const std::string path = dir_.write("qnbd.ini",
                                      "[debug]\nshell_server_port=7001\nshell_server_addr=\"127.0.0.1;::1\"\n"
                                      "http_server_port=7002\nhttp_server_addr=0.0.0.0\n"
                                      "panic_dump_dir=my dumps\n");
  ASSERT_EQ(app_conf_file_init(path.c_str()), 0);
  char *text = app_conf_dump_proc();
  ASSERT_NE(text, nullptr);
  const std::string dump = text;
  os_free(text);
  EXPECT_EQ(dump.substr(0, dump.find("log_level=")),
            "nbd_server_port=10809\n"
            "nbd_server_address=''\n"
            "http_server_port=7002\n"
            "http_server_addr=0.0.0.0\n"
            "debug_server_port=7001\n"
            "debug_server_addr='127.0.0.1;::1'\n"
            "panic_dump_dir='my dumps'\n");
  EXPECT_NE(dump.find("log_level=dbg\n"), std::string::npos) << "the logger's own dump follows";
}

TEST_F(QnbdConf, DumpBeforeAnyFileShowsAbsentTextsAsTwoQuotes)
{
  char *text = app_conf_dump_proc();
  ASSERT_NE(text, nullptr);
  const std::string dump = text;
  os_free(text);
  EXPECT_EQ(dump.substr(0, dump.find("log_level=")),
            "nbd_server_port=10809\nnbd_server_address=''\nhttp_server_port=6780\nhttp_server_addr=''\n"
            "debug_server_port=6781\ndebug_server_addr=''\npanic_dump_dir=''\n");
}

}  // namespace
