/* qnbd's ini keys: what a loaded file sets (and what a missing key means),
 * what a file that cannot be loaded leaves alone, lines that do not read or
 * set a key twice, and the configuration dump. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/liblog/log2_capture.h"
#include "opt/qnbd/qnbd_test_util.h"

namespace {

// The settings under test live in process-wide globals (g_qnbd_nbd_conf, g_app_opt), so each test
// must start from known values. Googletest builds a new fixture object for each test, which also
// gives each one its own dir_.
class QnbdConf : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Reset again in TearDown, so values left by one test reach neither the next one nor other
    // suites in the same binary.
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

// A snapshot of what a load can change. The texts are std::string copies rather than the globals'
// pointers, so a snapshot taken before a load can still be compared after it.
struct Settings {
  uint32_t nbd_port, readonly, shell_port, http_port;
  std::string shell_addr, http_addr, http_user, http_pwd, dump_dir;
  // EXPECT_EQ needs this; defaulted comparison covers every member, so a field added later is
  // compared without further work.
  bool operator==(const Settings &) const = default;
};

// Googletest finds this by argument-dependent lookup and prints both sides of a failed EXPECT_EQ
// with it. The brackets keep empty texts visible.
std::ostream &operator<<(std::ostream &os, const Settings &s)
{
  return os << "{" << s.nbd_port << "," << s.readonly << "," << s.shell_port << "," << s.http_port << ",["
            << s.shell_addr << "],[" << s.http_addr << "],[" << s.http_user << "],[" << s.http_pwd << "],["
            << s.dump_dir << "]}";
}

// Keeps a null pointer apart from an empty text: a loaded file must leave "" for a missing text
// key, and a null there would show as "<null>" and fail the comparison.
std::string text_of(const char *t) { return t != nullptr ? t : "<null>"; }

Settings settings_now()
{
  // Initialised by position, so the order must follow the fields of Settings. Swapping two ports
  // or two texts would still compile.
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
  // Expected values follow the field order of Settings. With only nbd_server_port=3000 in the file
  // the result is {3000, 1, 0, 0, ...}: the console ports drop to 0 although they start at 6781
  // and 6780, so a missing key is written with its default and not skipped.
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
    // Without the reset, a value left by the previous case could pass for the default of a missing
    // key.
    qnbdtest::reset_records();
    const std::string path = dir_.write("qnbd.ini", c.ini);
    EXPECT_EQ(app_conf_file_init(path.c_str()), 0);
    EXPECT_EQ(settings_now(), c.want);
  }
}

TEST_F(QnbdConf, InvalidReadOnlyWordWarnsAndKeepsExportsReadOnly)
{
  // Starts from the opposite value, so the 1 expected below can only come from the load falling
  // back to read-only.
  g_qnbd_nbd_conf.readonly = 0;
  const std::string path = dir_.write("qnbd.ini", "[qnbd]\nnbd_readonly=maybe\n");
  // Drops what was logged up to here, so the lines searched below come from this load alone.
  log2test::take();
  EXPECT_EQ(app_conf_file_init(path.c_str()), 0);
  EXPECT_EQ(g_qnbd_nbd_conf.readonly, 1u);
  bool warned = false;
  // Level and text must match on the same line; the warning goes with a load that still returns 0,
  // unlike a bad port.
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
  // The second case puts a good nbd_server_port=2000 ahead of the bad 70000 (ports end at 65535),
  // and the third a good user after a bad port. Neither good value may stick, so the ports have to
  // be checked before anything is stored. 80x shows that leading digits are not enough.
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
    // Taken after the reset and before the load, so it holds the start values that a refused file
    // must leave in place.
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
  // 0 is the default a loaded file gives to a missing key, not the start value 6781, so the blank
  // value did not simply leave the setting alone.
  EXPECT_EQ(g_app_opt.shell_port, 0u);
}

/* Lines the reader goes past, where the service reads: each stops the load
 * with the file, the line, the line quoted (control bytes escaped, a
 * secret's value masked) and what was meant where that is plain. */
TEST_F(QnbdConf, LineThatDoesNotReadOrSetsAKeyAgainFailsTheLoadNamingIt)
{
  struct Case {
    const char *ini;
    std::vector<std::string> logged; /* each in some error line, after "settings file [PATH] " */
  };
  // Begins with the quote that closes the quoted line, so each expectation opens a quote and
  // leaves it for this text to close.
  const std::string no_read = "\" is no [section] header, name=value line or comment";
  // Free text in [other] is harmless in small amounts, but 300 such lines exceed the 256 that are
  // looked at, and the file is refused even though its [qnbd] section is good.
  std::string garbage = "[qnbd]\nnbd_readonly=false\n[other]\n";
  for (int i = 0; i < 300; i++) garbage += "free text\n";
  // Expectations are matched as substrings. One that ends in "\n" right after no_read also proves
  // that no "(meant: ...)" hint follows, as for "=false", where no name is given to guess from.
  // The last case borrows garbage's buffer, so garbage must stay unchanged while the table is in
  // use.
  const Case cases[] = {
      {"[qnbd]\nnbd_readonly false\n", {"line 2: \"nbd_readonly false" + no_read + " (meant: nbd_readonly=false)"}},
      {"[qnbd]\nnbd_server_port   10810\n",
       {"line 2: \"nbd_server_port   10810" + no_read + " (meant: nbd_server_port=10810)"}},
      {"[qnbd]\nnbd_readonyl: false\n", {"line 2: \"nbd_readonyl: false" + no_read + " (meant: nbd_readonly=false)"}},
      {"[qnbd]\nshell_server_port 6781\n",
       {"line 2: \"shell_server_port 6781" + no_read + " (meant: shell_server_port=6781 in [debug])"}},
      {"[log]\nlevel warn\n", {"line 2: \"level warn" + no_read + " (meant: level=warn)"}},
      {"[qnbd]\n=false\n", {"line 2: \"=false" + no_read + "\n"}},
      {"\nnbd_readonly false\n[qnbd]\n",
       {"line 2: \"nbd_readonly false" + no_read + " (meant: nbd_readonly=false in [qnbd])"}},
      /* A header that does not read counts wherever it stands. */
      {"[qnbd\nnbd_readonly=false\n",
       {"line 1: \"[qnbd" + no_read + " (meant: [qnbd])",
        "line 2: key \"nbd_readonly\" stands before any section header (meant: nbd_readonly in [qnbd])"}},
      {"[other]\n[qnbd] ; the service\nnbd_readonly=false\n",
       {"line 2: \"[qnbd] ; the service" + no_read + " (meant: [qnbd] on a line of its own)"}},
      {"[qnbd]\nx\x1b[2J\x07 y\n", {"line 2: \"x\\x1b[2J\\x07 y" + no_read + "\n"}},
      {"[debug]\nhttp_server_pwd   hunter2\n",
       {"line 2: \"http_server_pwd ***" + no_read + " (meant: http_server_pwd=***)"}},
      /* Which of two values was meant is not for the service to guess. */
      {"[qnbd]\nnbd_readonly=false\n[debug]\n[qnbd]\nnbd_readonly=true\n",
       {"line 5: key \"nbd_readonly\" in [qnbd] is set again (also at line 2; keep one)"}},
      {"nbd_server_port=2000\n[qnbd]\n",
       {"line 1: key \"nbd_server_port\" stands before any section header (meant: nbd_server_port in [qnbd])"}},
      /* A secret in every spelling: the value never shows. */
      {"[debug]\nset http_server_pwd hunter2\n", {"line 2: \"set http_server_pwd ***" + no_read}},
      {"[debug]\nhttp_server_pwd\rhunter2\n", {"line 2: \"http_server_pwd ***" + no_read}},
      {"[debug]\nhttp_server_pwd=\nhunter2\n", {"line 3: \"***" + no_read + "\n"}},
      {"[debug]\n[qnbd password hunter2\n",
       {"line 2: \"[qnbd password ***" + no_read + " (meant: [qnbd password ***])"}},
      {"[debug]\nhttp_server_pwd hunter2 ; was=x\n", {"line 2: unknown key \"http_server_pwd ***\" in [debug]"}},
      {"http_server_pwd hunter2 ; was=x\n[qnbd]\n",
       {"line 1: key \"http_server_pwd ***\" stands before any section header"}},
      /* A header read as the name up to its first ']', and keys under "[]". */
      {"[qnbd]]\nnbd_readonly=false\n", {"line 1: \"[qnbd]]" + no_read + " (meant: [qnbd] on a line of its own)"}},
      {"[]\nnbd_readonly=false\n[qnbd]\n",
       {"line 2: unknown key \"nbd_readonly\" in [] (meant: nbd_readonly in [qnbd])"}},
      /* A section of the service in another case is read by nothing. */
      {"[qnbd]\n[QNBD]\nnbd_readonly false\n",
       {"line 2: section [QNBD] is read by nothing: names are matched exactly (meant: [qnbd])"}},
      {garbage.c_str(),
       {"holds 300 lines that do not read or set a key again, too many to look at (the first 256 are)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ini);
    qnbdtest::reset_records();
    const Settings before = settings_now();
    const std::string path = dir_.write("qnbd.ini", c.ini);
    log2test::take();
    EXPECT_EQ(app_conf_file_init(path.c_str()), -1);
    EXPECT_EQ(settings_now(), before) << "a refused file sets nothing";
    std::string errors;
    // The secret and the raw control bytes are looked for in lines of every level, while only
    // error lines are gathered for the expected messages. A password leaking into a debug line
    // would therefore fail too.
    for (const log2test::Line &l : log2test::take()) {
      EXPECT_EQ(l.text.find("hunter2"), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find_first_of("\x1b\x07"), std::string::npos) << l.text;
      if (l.level == LOG2_ERR) errors += l.text;
    }
    for (const std::string &want : c.logged)
      EXPECT_NE(errors.find("settings file [" + path + "] " + want), std::string::npos) << want << "\n" << errors;
  }
}

/* Outside the sections the service reads the reader's leniency stands, as
 * for keys nothing reads; the shipped file loads as it is. */
TEST_F(QnbdConf, LinesOfOtherSectionsAndTheShippedFileLoad)
{
  // Holds free text, a key set twice and "nbd_readonly false", all of which would stop the load
  // inside [qnbd]. The 0 expected below shows that [qnbd] itself is still read.
  const std::string path = dir_.write("qnbd.ini",
                                      "; notes\n[other]\nfree text\nk=1\nk=2\n[qnbd]\nnbd_readonly=false\n"
                                      "[more]\nnbd_readonly false\n");
  EXPECT_EQ(app_conf_file_init(path.c_str()), 0);
  EXPECT_EQ(g_qnbd_nbd_conf.readonly, 0u);
  qnbdtest::reset_records();
  // QNBD_SOURCE_DIR must expand to a string literal, since it is joined to the path by literal
  // concatenation.
  EXPECT_EQ(app_conf_file_init(QNBD_SOURCE_DIR "/src/opt/qnbd/qnbd.ini"), 0);
  // The outer parentheses are needed: the preprocessor would otherwise split the braced list at
  // its commas into extra macro arguments.
  EXPECT_EQ(settings_now(), (Settings{10809, 1, 0, 0, "", "", "", "", ""}));
}

TEST_F(QnbdConf, FileThatCannotBeLoadedChangesNothing)
{
  const Settings before = settings_now();
  // Pins non-zero start ports. A failed load that still applied the missing-key defaults would
  // turn them into 0 and be caught below.
  ASSERT_EQ(before.shell_port, 6781u);
  ASSERT_EQ(before.http_port, 6780u);
  log2test::take();
  EXPECT_EQ(app_conf_file_init((dir_.path() + "/missing.ini").c_str()), -1);
  EXPECT_EQ(settings_now(), before);
  bool logged = false;
  // A file that cannot be opened is reported at debug level, unlike a file that is read and
  // refused, which logs errors.
  for (const log2test::Line &l : log2test::take())
    logged |= l.level == LOG2_DBG && l.text.find("load [" + dir_.path() + "/missing.ini] error") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(QnbdConf, IniThenSettingsTheSettingsWin)
{
  const std::string path = dir_.write("qnbd.ini", "[qnbd]\nnbd_server_port=2000\nnbd_readonly=true\n");
  qnbdtest::Argv a({"-s", "nbd_readonly_flag=0", "-s", "NBD_SERVER_PORT=4000"});
  // The order matters: the options are parsed first, the file is loaded next, and the -s pairs are
  // applied last from kv_table. Applied before the load, 4000 would be overwritten by the file's
  // 2000.
  ASSERT_EQ(app_opt_proc(a.argc(), a.argv()), 0);
  ASSERT_EQ(app_conf_file_init(path.c_str()), 0);
  // The -s names are not quite the ini names: nbd_readonly_flag stands for nbd_readonly, and
  // NBD_SERVER_PORT is accepted in capitals.
  os_opt_kv_apply(g_app_opt.kv_table);
  EXPECT_EQ(g_qnbd_nbd_conf.port, 4000u);
  EXPECT_EQ(g_qnbd_nbd_conf.readonly, 0u);
}

TEST_F(QnbdConf, DumpQuotesTextsThatNeedIt)
{
  // The double quotes keep the ';' inside the address; they are not part of the value, as the dump
  // shows it in single quotes only.
  const std::string path = dir_.write("qnbd.ini",
                                      "[debug]\nshell_server_port=7001\nshell_server_addr=\"127.0.0.1;::1\"\n"
                                      "http_server_port=7002\nhttp_server_addr=0.0.0.0\n"
                                      "panic_dump_dir=my dumps\n");
  ASSERT_EQ(app_conf_file_init(path.c_str()), 0);
  char *text = app_conf_dump_proc();
  ASSERT_NE(text, nullptr);
  // The caller owns the returned text. Copying it and freeing it at once keeps the later checks
  // free of cleanup.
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
  // With no file loaded the console ports show their start values 6780 and 6781, not the 0 that a
  // loaded file without those keys would give.
  EXPECT_EQ(dump.substr(0, dump.find("log_level=")),
            "nbd_server_port=10809\nnbd_server_address=''\nhttp_server_port=6780\nhttp_server_addr=''\n"
            "debug_server_port=6781\ndebug_server_addr=''\npanic_dump_dir=''\n");
}

}  // namespace
