/* qnbd's command line: the "-s" key table (keys, matching, conversion, what
 * is skipped) and the options that are stored for the frame or end the
 * process at once. */
#include <gtest/gtest.h>

#include <string>

#include "lib/liblog/log2_capture.h"
#include "opt/qnbd/qnbd_test_util.h"

namespace {

using qnbdtest::Argv;

// The option records are process-wide globals, so they are reset on both sides of a test: before,
// to start from known defaults, and after, to free the strings and "-s" settings the test left
// behind.
class QnbdOpt : public ::testing::Test {
 protected:
  void SetUp() override { qnbdtest::reset_records(); }
  void TearDown() override { qnbdtest::reset_records(); }
};

// One snapshot of the variables the "-s" keys write to, which live in two separate records. It is
// filled by position in targets_now() and in the case tables, so a change of member order has to
// be made there too.
struct Targets {
  uint32_t nbd_port, readonly, http_port, shell_port, close_all;
  bool operator==(const Targets &) const = default;
};

Targets targets_now()
{
  return {g_qnbd_nbd_conf.port, g_qnbd_nbd_conf.readonly, g_app_opt.http_port, g_app_opt.shell_port,
          g_app_opt.daemon_close_all_fd};
}

// gtest finds this operator through the namespace of Targets and uses it to print a mismatch;
// without it a failure would show raw bytes.
std::ostream &operator<<(std::ostream &os, const Targets &t)
{
  return os << "{" << t.nbd_port << "," << t.readonly << "," << t.http_port << "," << t.shell_port << "," << t.close_all
            << "}";
}

// Settings take two steps: app_opt_proc() only collects them, and os_opt_kv_apply() writes them
// out. The targets are therefore compared once after each step.
TEST_F(QnbdOpt, SettingsReachTheirTargetsOnlyWhenApplied)
{
  struct Case {
    const char *name;
    std::initializer_list<const char *> args;
    Targets want;
    int applied = 0; /* what the apply returns */
  };
  const Targets defaults{10809, 1, 6780, 6781, 0};
  // A refused value keeps its target's default but does not hold back the others: with
  // nbd_server_port=70000 and http_server_port=91 the first port stays 10809, the second becomes
  // 91, and the apply still returns -1.
  const Case cases[] = {
      {"every key",
       {"-s", "nbd_server_port=2000", "-s", "nbd_readonly_flag=0", "-s", "http_server_port=81", "-s",
        "debug_server_port=82", "-s", "daemon_close_all_fd=1"},
       {2000, 0, 81, 82, 1}},
      {"keys in any case", {"-s", "NBD_SERVER_PORT=3000", "-s", "Nbd_ReadOnly_Flag=0"}, {3000, 0, 6780, 6781, 0}},
      {"the last setting of a key wins", {"-s", "nbd_server_port=1", "-s", "nbd_server_port=2"}, {2, 1, 6780, 6781, 0}},
      /* Taken as 0 such a value would listen on a port nobody knows, or
       * make the exports writable. */
      {"a port that is no number is refused", {"-s", "debug_server_port=abc"}, {10809, 1, 6780, 6781, 0}, -1},
      {"a port beyond 65535 is refused", {"-s", "nbd_server_port=70000", "-s", "http_server_port=91"},
       {10809, 1, 91, 6781, 0}, -1},
      {"a flag that is no number is refused", {"-s", "nbd_readonly_flag=no"}, {10809, 1, 6780, 6781, 0}, -1},
  };
  log2test::capture_on();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each row: otherwise port 2000 from the first row would still be set when the
    // second expects to start from 10809.
    qnbdtest::reset_records();
    Argv a(c.args);
    ASSERT_EQ(app_opt_proc(a.argc(), a.argv()), 0);
    EXPECT_EQ(targets_now(), defaults) << "parsing alone must not touch the targets";
    EXPECT_EQ(os_opt_kv_apply(g_app_opt.kv_table), c.applied);
    EXPECT_EQ(targets_now(), c.want);
  }
  log2test::capture_off();
}

/* A setting the table does not take would leave the service running on
 * other settings than the user gave (read-only while believed writable):
 * the start stops, naming the key and the "-s" key meant. */
TEST_F(QnbdOpt, ASettingThatCannotBeTakenStopsTheStart)
{
  struct Case {
    const char *arg;
    // Searched for anywhere in the output, so literal parentheses must be escaped.
    const char *said; /* regex of standard error */
  };
  const Case cases[] = {
      {"nbd_readonly=false", "-s nbd_readonly=false: unknown key \"nbd_readonly\": that is the name in qnbd.ini; "
                             "the -s key is nbd_readonly_flag=VALUE \\(1 read-only, 0 writable\\)"},
      {"shell_server_port=6781", "unknown key \"shell_server_port\".*the -s key is debug_server_port=VALUE"},
      {"bogus=1", "unknown key \"bogus\" \\(the -s keys: nbd_server_port, nbd_readonly_flag, http_server_port, "
                  "debug_server_port, daemon_close_all_fd\\)"},
      {"nokv", "-s nokv: not KEY=VALUE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    // The parser must end the child itself with status 1. If it returns, exit(9) gives a status
    // that cannot be mistaken for the expected one. The valid setting ahead of the bad one does
    // not save the start, and "-q" does not silence the message.
    EXPECT_EXIT(
        {
          Argv a({"-q", "-s", "nbd_server_port=2000", "-s", c.arg});
          app_opt_proc(a.argc(), a.argv());
          exit(9);
        },
        ::testing::ExitedWithCode(1), c.said);
  }
}

TEST_F(QnbdOpt, TheKeyTableListsTheFiveKeysInOrder)
{
  // Anchored at both ends, so a key added, dropped or moved, or any other output on standard
  // error, fails the test.
  EXPECT_EXIT(
      {
        Argv a({"-s", "list"});
        app_opt_proc(a.argc(), a.argv());
        exit(9);
      },
      ::testing::ExitedWithCode(0),
      "^support the following key settings\nnbd_server_port\nnbd_readonly_flag\nhttp_server_port\n"
      "debug_server_port\ndaemon_close_all_fd\n$");
}

TEST_F(QnbdOpt, TextAndFlagOptionsAreStoredLastOneCounting)
{
  // "-c" and "-o" are given twice, with other options between the two "-c", so b.ini and log2 must
  // replace a.ini and log1.
  Argv a({"-c", "a.ini", "-o", "log1", "-o", "log2", "-n", "udp://h:514", "-l", "info", "-e", "show info", "-d", "-q",
          "-p", "-c", "b.ini"});
  ASSERT_EQ(app_opt_proc(a.argc(), a.argv()), 0);
  EXPECT_STREQ(g_app_opt.conf_path, "b.ini");
  EXPECT_STREQ(g_app_opt.log_file, "log2");
  EXPECT_STREQ(g_app_opt.syslog, "udp://h:514");
  EXPECT_STREQ(g_app_opt.log_level, "info");
  EXPECT_STREQ(g_app_opt.cmd, "show info");
  EXPECT_EQ(g_app_opt.daemon, 1u);
  EXPECT_EQ(g_app_opt.quiet, 1u);
  EXPECT_EQ(g_app_opt.dump, 1u);
}

TEST_F(QnbdOpt, UsageEndsTheProcess)
{
  const char *usage_tail = "\t-h display this help\n$";
  // No exit(9) is needed here, since gtest already fails a death test whose statement runs to its
  // end.
  EXPECT_EXIT(
      {
        Argv a({"-q", "-h"});
        app_opt_proc(a.argc(), a.argv());
      },
      ::testing::ExitedWithCode(0),
      std::string("^Usage: qnbd \\[opt\\] \\[arguments\\] \\.\\.\\.\n") + ".*" + usage_tail);
  // "-c" is a valid option, but here argv ends before its value, which must be refused like the
  // other letters.
  for (const char *bad : {"-i", "-u", "-w", "-Z", "-c"}) {
    SCOPED_TRACE(bad);
    EXPECT_EXIT(
        {
          Argv a({bad});
          app_opt_proc(a.argc(), a.argv());
        },
        ::testing::ExitedWithCode(1), "Usage: qnbd");
  }
}

TEST_F(QnbdOpt, EntryFillsTheRecords)
{
  EXPECT_STREQ(g_app.app_name, "qnbd");
  EXPECT_STREQ(g_app.app_ver, "1.2.6.0");
  EXPECT_EQ(g_app.ver_id, 0x01020600u);
  EXPECT_STREQ(g_app.app_ver_date, "2026-7-14");
  EXPECT_STREQ(g_app.app_desc, "TAVIK Network Block Device Service");
  EXPECT_STREQ(g_app.app_conf_file, "qnbd.ini");
  EXPECT_EQ(g_app_opt.shell_port, 6781u);
  EXPECT_EQ(g_app_opt.http_port, 6780u);
  EXPECT_EQ(g_app_opt.warn_not_root, 1u);
  EXPECT_EQ(g_app_opt.log_cmdline, 1u);
  EXPECT_EQ(g_app_opt.log_banner, 0u);
  EXPECT_EQ(g_app_opt.chdir_exe_dir, 1u);
  // Must be the same table, not a copy: reset_records() frees through qnbd_opt_kv_table(), while
  // the apply goes through this pointer.
  EXPECT_EQ(g_app_opt.kv_table, qnbd_opt_kv_table());
}

}  // namespace
