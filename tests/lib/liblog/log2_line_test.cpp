/* The log call: the text line and its prefix, level filtering and return
 * values, the callbacks and standard error by level, errno, the re-entry
 * guard, cancellation inside the logger and the crit exit. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "liblog/log2_backend.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_sync.h"
#include "libpal/string/log_guard.h"
#include "log2_capture.h"

using namespace log2test;

namespace {

// Sends single records through log2_printf and compares what comes out at each end: the two
// callbacks, standard error, the record dispatcher and the recent lines. LogLine cases use the
// process-wide logger with capturing callbacks, and take() empties the capture between steps.
// Special callbacks replace the capturing ones to change errno, log again or block, so as to test
// the logger from within. Cases that may hang or end the process run in a child.
constexpr const char *kPath = "src/lib/libx/mod.cpp";

// The logger is process-wide, so each test starts from the capturing state and restores the
// defaults, whatever level, flags or callbacks it set.
class LogLine : public ::testing::Test {
 protected:
  void SetUp() override { capture_on(); }
  void TearDown() override { capture_off(); }
};

// Puts a backslash before each character with a meaning in a regex, "a.b" becoming "a\.b", so a
// thread name matches literally.
std::string regex_escape(const std::string &s)
{
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// Fills in the id and name of the calling thread, so it must run on the thread that logs. The
// escaped name cannot contain "{name}" again, so the second loop ends.
std::string expand(std::string pattern)
{
  char name[256];
  const std::string tid = std::to_string(os_thread_id());
  const std::string tname = regex_escape(os_thread_name_get(name, sizeof name));
  for (size_t at; (at = pattern.find("{tid}")) != std::string::npos;) pattern.replace(at, 5, tid);
  for (size_t at; (at = pattern.find("{name}")) != std::string::npos;) pattern.replace(at, 6, tname);
  return pattern;
}

TEST_F(LogLine, PrefixFlagsBuildTheLineInOrder)
{
  struct Case {
    uint32_t flags;
    const char *file;
    const char *func;
    const char *fmt;
    const char *expect; /* regex over the whole line */
  };
  // A missing newline is added, and a null function name drops that part even with its flag set.
  // LOG2_PF_FILE alone prints the whole path; with LOG2_PF_FILE_BASE only what follows the last
  // slash or backslash remains. With 0xff all parts appear in their fixed order.
  const Case cases[] = {
      {0, kPath, "fn", "hello %d\n", R"(hello 42\n)"},
      {0, kPath, "fn", "no newline %d", R"(no newline 42\n)"},
      {LOG2_PF_FUNC, kPath, "fn", "hello %d\n", R"(fn\(\): hello 42\n)"},
      {LOG2_PF_FUNC, kPath, nullptr, "hello %d\n", R"(hello 42\n)"},
      {LOG2_PF_FILE, kPath, "fn", "hello %d\n", R"(\[src/lib/libx/mod\.cpp:17\] hello 42\n)"},
      {LOG2_PF_FILE | LOG2_PF_FILE_BASE, kPath, "fn", "hello %d\n", R"(\[mod\.cpp:17\] hello 42\n)"},
      {LOG2_PF_FILE | LOG2_PF_FILE_BASE, "c:\\dev\\win.cpp", "fn", "x%d", R"(\[win\.cpp:17\] x42\n)"},
      {LOG2_PF_TID, kPath, "fn", "hello %d\n", R"(\[{tid}\] hello 42\n)"},
      {LOG2_PF_TID_NAME, kPath, "fn", "hello %d\n", R"(\[{name}\] hello 42\n)"},
      {LOG2_PF_TIME, kPath, "fn", "hello %d\n", R"(\d\d:\d\d:\d\d hello 42\n)"},
      {LOG2_PF_TIME_MS, kPath, "fn", "hello %d\n", R"(\d\d:\d\d:\d\d\.\d\d\d hello 42\n)"},
      /* "time" after "time_ms" leaves both bits: seconds win. */
      {LOG2_PF_TIME | LOG2_PF_TIME_MS, kPath, "fn", "hello %d\n", R"(\d\d:\d\d:\d\d hello 42\n)"},
      {0xff, kPath, "fn", "hello %d\n", R"(\d\d:\d\d:\d\d \[{tid}\] \[{name}\] \[mod\.cpp:17\] fn\(\): hello 42\n)"},
      {log_flags_2_int("time|file"), kPath, "fn", "hello %d\n", R"(\d\d:\d\d:\d\d \[mod\.cpp:17\] hello 42\n)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags=0x" << std::hex << c.flags << " fmt=" << c.fmt);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, int_arg(c.flags), 0);
    // "%d" and "42" are both two characters, so the format length is also the message length: 9
    // for "hello 42\n". For "no newline 42" it is 13, so neither the prefix nor the added newline
    // is counted.
    EXPECT_EQ(log2_printf(nullptr, LOG2_INFO, "tst", c.file, 17, c.func, c.fmt, 42), static_cast<int>(strlen(c.fmt)));
    auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(expand(c.expect)))) << "[" << lines[0].text << "]";
    EXPECT_EQ(lines[0].len, static_cast<int>(lines[0].text.size()));
  }
}

TEST_F(LogLine, LevelsPickTheCallbackAndTheContextLevelFilters)
{
  struct Case {
    uint32_t word;
    int ret; /* -2: the message length */
    int calls;
    bool error_cb;
  };
  // "warn" and the more severe levels go to the error callback, the others to the normal one. A
  // record for the record sinks alone still returns its length although no callback runs.
  const Case cases[] = {
      {LOG2_CRIT | LOG2_F_NOEXIT, -2, 1, true},
      {LOG2_ERR, -2, 1, true},
      {LOG2_WARN, -2, 1, true},
      {LOG2_NOTI, -2, 1, false},
      {LOG2_INFO, -2, 1, false},
      {LOG2_DBG, -2, 1, false},
      {LOG2_VERB, 0, 0, false}, /* above the default level "dbg" */
      {LOG2_DBG | LOG2_F_BSV, -2, 1, false},
      {LOG2_ERR | LOG2_F_BSV_ONLY, -2, 0, false},  /* record sinks only */
      {LOG2_CRIT | LOG2_F_BSV_ONLY, -2, 0, false}, /* no text sinks, no exit */
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "word=0x" << std::hex << c.word);
    int ret = log2_printf(nullptr, c.word, "tst", kPath, 1, "fn", "msg %s\n", "abc");
    // "msg abc\n" has 8 characters.
    EXPECT_EQ(ret, c.ret == -2 ? 8 : c.ret);
    auto lines = take();
    ASSERT_EQ(static_cast<int>(lines.size()), c.calls);
    if (c.calls == 1) {
      EXPECT_EQ(lines[0].error_cb, c.error_cb);
      // Callbacks get the bare level, the low byte, without the flag bits.
      EXPECT_EQ(lines[0].level, static_cast<int>(c.word & 0xff));
      EXPECT_EQ(lines[0].tag, "tst");
      EXPECT_EQ(lines[0].text, "msg abc\n");
    }
  }

  log2_ioctl(nullptr, LOG2_IOC_LEVEL, int_arg(LOG2_ERR), 0);
  EXPECT_EQ(log2_printf(nullptr, LOG2_WARN, "tst", kPath, 1, "fn", "dropped\n"), 0);
  EXPECT_EQ(log2_printf(nullptr, LOG2_ERR, "tst", kPath, 1, "fn", "kept\n"), 5);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(LogLine, OneCallbackAloneIsNotCalledAndAnEmptyTagBecomesTag)
{
  // The callbacks work as a pair: with one missing, the other is not called even for its own
  // levels.
  log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, nullptr, 0);
  log2_printf(nullptr, LOG2_ERR, "tst", kPath, 1, "fn", "x\n");
  log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "x\n");
  EXPECT_TRUE(take().empty());

  log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, fn_arg(on_error), 0);
  log2_printf(nullptr, LOG2_INFO, "", kPath, 1, "fn", "x\n");
  log2_printf(nullptr, LOG2_INFO, nullptr, kPath, 1, "fn", "x\n");
  auto lines = take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].tag, "tag");
  EXPECT_EQ(lines[1].tag, "tag");
}

TEST_F(LogLine, LongMessageIsCutAndStillEndsTheLine)
{
  std::string big(10000, 'x');
  // Returns the full length of the message, 10000, although the line is cut.
  EXPECT_EQ(log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "%s", big.c_str()), 10000);
  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), 8191u);
  EXPECT_EQ(lines[0].text.back(), '\n');
  // The first character other than 'x' is at 8190: 8190 of them fit and the newline takes the last
  // place of 8191.
  EXPECT_EQ(lines[0].text.find_first_not_of('x'), 8190u);
}

/* ---- the log boundary ---- */

std::vector<std::string> g_record_msgs;

void keep_record_msg(uint32_t, const char *, const char *, int, const char *, const char *msg)
{
  g_record_msgs.emplace_back(msg);
}

/* No sink, at no level and on neither the short nor the long path, sees a
 * secret the process holds or a raw control byte from a peer's text: only
 * the line feed that ends each line. */
TEST_F(LogLine, EverySinkAtEveryLevelGetsTheCleanedMessage)
{
  const std::string secret = "Xq7-secret-pw";
  // The secret is registered for the whole process and must be cleared at the end, or later tests
  // would have it masked too.
  log_secret_add(secret.c_str(), secret.size(), 0);
  const log2_record_ops ops = {keep_record_msg, nullptr, nullptr, nullptr, nullptr};
  log2_set_record_ops(&ops);
  g_record_msgs.clear();
  // Opens the context and standard error to all levels, so that no sink escapes the check by
  // filtering.
  log2_set_level(nullptr, LOG2_VERB);
  // Holds what a peer could use to fake a log line: a line break followed by a time stamp, a
  // terminal escape and a delete byte.
  const std::string peer = "peer says \r\n12:00:00 CRIT forged\x1b[2J\x7f";
  // More than a line holds, which sends the second record of each round down the long path.
  const std::string pad(9000, 'p');
  StderrCapture err;
  log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(1), 0);
  for (uint32_t level = LOG2_CRIT; level <= LOG2_VERB; ++level) {
    // Without the no-exit bit the first round, at "crit", would end the test process.
    const uint32_t word = level | LOG2_F_NOEXIT;
    log2_printf(nullptr, word, "tst", kPath, 1, "fn", "[%s] pw=%s PASS %s\n", peer.c_str(), secret.c_str(), "ftp-pw");
    log2_printf(nullptr, word, "tst", kPath, 1, "fn", "%s [%s] %s\n", pad.c_str(), peer.c_str(), secret.c_str());
  }
  log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(0), 0);
  const std::string shell = err.stop();
  const std::string recent = log2_last_log(nullptr);
  log2_set_record_ops(nullptr);
  log_secret_clear();

  auto lines = take();
  // Seven levels, 2 to 8, with a short and a long record each.
  ASSERT_EQ(lines.size(), 14u);
  ASSERT_EQ(g_record_msgs.size(), 14u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Line &l : lines) seen.emplace_back("callback", l.text);
  for (const std::string &m : g_record_msgs) seen.emplace_back("record", m);
  seen.emplace_back("standard error", shell);
  seen.emplace_back("recent lines", recent);
  for (const auto &[sink, text] : seen) {
    EXPECT_EQ(text.find(secret), std::string::npos) << sink;
    EXPECT_EQ(text.find("ftp-pw"), std::string::npos) << sink;
    for (char c : std::string("\r\x1b\x7f")) EXPECT_EQ(text.find(c), std::string::npos) << sink;
    EXPECT_EQ(text.find("\n12:00"), std::string::npos) << sink;
  }
  // Control bytes come out as visible escapes. "ftp-pw" was not registered as a secret; it is
  // masked because it follows the word PASS.
  EXPECT_EQ(lines[0].text, "[peer says \\r\\n12:00:00 CRIT forged\\x1b[2J\\x7f] pw=*** PASS ***\n");
  EXPECT_EQ(g_record_msgs[0], lines[0].text);
  // One newline per record, so the line break in the peer's text did not start a line of its own.
  EXPECT_EQ(std::count(shell.begin(), shell.end(), '\n'), 14);
}

/* A message longer than a line is cleaned whole before it is cut: a secret
 * that straddles the cut leaves none of its bytes in the line, nor in the
 * record or the recent lines. */
TEST_F(LogLine, SecretAcrossTheLongMessageCutLeavesNoPart)
{
  const std::string secret = "Straddle-0123456789-pw";
  log_secret_add(secret.c_str(), secret.size(), 0);
  const log2_record_ops ops = {keep_record_msg, nullptr, nullptr, nullptr, nullptr};
  log2_set_record_ops(&ops);
  g_record_msgs.clear();
  // The secret starts back bytes before position 8191. With 5 the padding is 8186 long and "Strad"
  // would lie in front of the cut; with 21 all but the last of its 22 characters would.
  for (size_t back : {1, 5, 12, 21}) {
    const std::string pad(8191 - back, 'p');
    log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "%s%s tail\n", pad.c_str(), secret.c_str());
  }
  const std::string recent = log2_last_log(nullptr);
  log2_set_record_ops(nullptr);
  log_secret_clear();
  auto lines = take();
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_EQ(g_record_msgs.size(), 4u);
  std::vector<std::string> seen = {recent};
  for (const Line &l : lines) seen.push_back(l.text);
  seen.insert(seen.end(), g_record_msgs.begin(), g_record_msgs.end());
  // "St" stands for the start of the secret, as the padding and the tail do not contain it. On
  // failure only the last 40 characters are shown.
  for (const std::string &text : seen)
    EXPECT_EQ(text.find("St"), std::string::npos) << text.substr(text.size() > 40 ? text.size() - 40 : 0);
  for (const Line &l : lines) {
    EXPECT_LE(l.text.size(), 8191u);
    EXPECT_EQ(l.text.back(), '\n');
  }
}

/* The logger's self-trace on standard error ("QN_LOG_DBG=1") passes the
 * same boundary: a secret that straddles its 4 KiB cut leaves no part, and
 * the cut splits no escape and is marked. */
TEST(LogSelfTrace, SecretAcrossTheCutLeavesNoPart)
{
  // The child must start as a new process, so that the variable is set before its logger is first
  // used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first loop puts a secret across the cut at 4095, the second a run of escapes. A control
  // byte prints as four characters, and six paddings one byte apart bring the cut to each offset
  // within such a group. Four and six messages make the ten lines expected. Exit codes: 2 no
  // redirection, 3 a leak or an overlong line, 4 a wrong count, 5 no mark, 6 a split escape.
  EXPECT_EXIT(
      {
        setenv("QN_LOG_DBG", "1", 1);
        log2_init_imp(nullptr, nullptr, nullptr, 0);
        const std::string secret = "Straddle-0123456789-pw";
        log_secret_add(secret.c_str(), secret.size(), 0);
        FILE *out = tmpfile();
        if (out == nullptr || dup2(fileno(out), STDERR_FILENO) < 0) _exit(2);
        for (size_t back : {1, 5, 12, 21})
          log_dbg_printf("%s%s tail\n", std::string(4095 - back, 'p').c_str(), secret.c_str());
        for (size_t back : {0, 1, 2, 3, 4, 5})
          log_dbg_printf("%s%s\n", std::string(4088 - back, 'p').c_str(), std::string(16, '\x1b').c_str());
        rewind(out);
        char line[8192];
        int lines = 0;
        while (fgets(line, sizeof line, out) != nullptr) {
          lines++;
          const std::string text(line);
          if (text.find("St") != std::string::npos || text.size() > 4095) _exit(3);
          // Lines of plain filler have no escape to split, so the checks on the mark do not apply.
          if (text.find("\\x1b") == std::string::npos) continue;
          if (text.compare(text.size() - 4, 4, "...\n") != 0) _exit(5);
          /* Before the mark: the filler or a whole escape. */
          const std::string kept = text.substr(0, text.size() - 4);
          if (kept.back() != 'p' && kept.compare(kept.size() - 4, 4, "\\x1b") != 0) _exit(6);
        }
        _exit(lines == 10 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Spoils errno from inside the logger, so the caller sees its old value only if the logger saves
// and restores it.
void clobber_errno(int level, const char *tag, const char *line, int len)
{
  errno = 0;
  on_normal(level, tag, line, len);
}

TEST_F(LogLine, ErrnoIsAppendedWhenAskedAndAlwaysKept)
{
  char etext[256];
  os_errno_str(EACCES, etext, sizeof etext);
  log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, fn_arg(clobber_errno), 0);

  errno = EACCES;
  // "open a: " has 8 characters; the errno text added to the line is not counted.
  EXPECT_EQ(log2_printf(nullptr, LOG2_DBG | LOG2_F_ERRNO, "tst", kPath, 1, "fn", "open %s: ", "a"), 8);
  EXPECT_EQ(errno, EACCES);
  errno = EACCES;
  // A filtered record must keep errno as well, and adds no line.
  log2_printf(nullptr, LOG2_VERB | LOG2_F_ERRNO, "tst", kPath, 1, "fn", "filtered\n");
  EXPECT_EQ(errno, EACCES);

  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string("open a: ") + etext + "\n");
}

TEST_F(LogLine, StandardErrorIsColouredByLevel)
{
  log2_set_level(nullptr, LOG2_VERB);
  log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(1), 0);
  struct Case {
    uint32_t word;
    uint32_t flags;
    const char *expect;
  };
  // The colour code stands before the prefix and the reset after the newline. "info" has no
  // colour, and without the flag no level has.
  const Case cases[] = {
      {LOG2_CRIT | LOG2_F_NOEXIT, LOG2_PF_COLOUR, "\033[01;07;31mm\n\033[0m"},
      {LOG2_ERR, LOG2_PF_COLOUR, "\033[01;31mm\n\033[0m"},
      {LOG2_WARN, LOG2_PF_COLOUR, "\033[01;33mm\n\033[0m"},
      {LOG2_NOTI, LOG2_PF_COLOUR, "\033[07;37mm\n\033[0m"},
      {LOG2_INFO, LOG2_PF_COLOUR, "m\n"},
      {LOG2_DBG, LOG2_PF_COLOUR, "\033[36mm\n\033[0m"},
      {LOG2_VERB, LOG2_PF_COLOUR, "\033[32mm\n\033[0m"},
      {LOG2_ERR, 0, "m\n"},
      {LOG2_ERR, LOG2_PF_COLOUR | LOG2_PF_FUNC, "\033[01;31mfn(): m\n\033[0m"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "word=0x" << std::hex << c.word);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, int_arg(c.flags), 0);
    StderrCapture cap;
    log2_printf(nullptr, c.word, "tst", kPath, 1, "fn", "m");
    EXPECT_EQ(cap.stop(), c.expect);
    /* The other sinks get the line without colour. */
    auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.find('\033'), std::string::npos);
  }
}

// The context level decides whether a record exists at all; these two settings only decide whether
// standard error shows it. Hence one line there and three at the callbacks.
TEST_F(LogLine, ShellLevelAndShellOutputOnlyGateStandardError)
{
  log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(1), 0);
  EXPECT_EQ(log2_ioctl(nullptr, LOG2_IOC_SHELL_LEVEL_NAME, const_cast<char *>("warn"), 0), 0);
  StderrCapture cap;
  log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "quiet\n");
  log2_printf(nullptr, LOG2_WARN, "tst", kPath, 1, "fn", "loud\n");
  // Returns the setting it replaces, here 1.
  EXPECT_EQ(log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(0), 0), 1);
  log2_printf(nullptr, LOG2_ERR, "tst", kPath, 1, "fn", "off\n");
  EXPECT_EQ(cap.stop(), "loud\n");
  EXPECT_EQ(take().size(), 3u);
}

TEST_F(LogLine, RecentLinesKeepTheNewestWholeLines)
{
  for (int i = 0; i < 200; i++) log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "line %03d\n", i);
  std::string recent = log2_last_log(nullptr);
  // 200 lines of 9 characters make 1800, more than is kept. At most 113 whole lines, 1017
  // characters, fit in 1023, and the text must begin at the start of a line.
  EXPECT_LE(recent.size(), 1023u);
  EXPECT_GE(recent.size(), 1000u);
  EXPECT_EQ(recent.substr(0, 5), "line ");
  EXPECT_EQ(recent.substr(recent.size() - 9), "line 199\n");
}

/* ---- re-entry guard ---- */

std::atomic<int> g_inner_ret{-99};

// Logs from a callback while the logger is still busy with the outer record on this thread. The
// inner call must return 0 at once, as waiting for its own thread would not end.
void log_from_inside(int level, const char *tag, const char *line, int len)
{
  on_normal(level, tag, line, len);
  g_inner_ret = log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "inner\n");
}

TEST_F(LogLine, RecordFromInsideTheLoggerOnTheSameThreadIsDropped)
{
  log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, fn_arg(log_from_inside), 0);
  EXPECT_EQ(log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "outer\n"), 6);
  EXPECT_EQ(g_inner_ret.load(), 0);
  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "outer\n");
}

/* Thread A stays inside the logger until released; thread B logs meanwhile. */
struct Gate {
  // Guards both flags: inside is set by thread A in the callback, release by the test.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
};
// Callbacks have no argument for user data, so the gate is reached through a global.
Gate *g_gate = nullptr;

void hold_inside(int level, const char *tag, const char *line, int len)
{
  on_normal(level, tag, line, len);
  // Thread B's line must pass straight through, or B would wait here as well.
  if (std::string(line) != "A\n") return;
  std::unique_lock<std::mutex> lock(g_gate->mu);
  g_gate->inside = true;
  g_gate->cv.notify_all();
  // Waiting gives up the gate's mutex but not the logger, which A holds until this callback
  // returns.
  g_gate->cv.wait(lock, [] { return g_gate->release; });
}

TEST_F(LogLine, AnotherThreadWaitsForTheLoggerAndIsWritten)
{
  Gate gate;
  g_gate = &gate;
  log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, fn_arg(hold_inside), 0);
  int ret_a = -9, ret_b = -9;
  std::thread a([&] { ret_a = log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "A\n"); });
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    // B starts only when A is known to be inside. A's line is kept by then, so the order A, B is
    // certain even if B reaches the logger after the release.
    gate.cv.wait(lock, [&] { return gate.inside; });
  }
  std::thread b([&] { ret_b = log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "B\n"); });
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.release = true;
  }
  gate.cv.notify_all();
  a.join();
  b.join();
  // Plain ints are enough for the results, because they are read after the joins.
  EXPECT_EQ(ret_a, 2);
  EXPECT_EQ(ret_b, 2);
  auto lines = take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "A\n");
  EXPECT_EQ(lines[1].text, "B\n");
  // The gate is a local, so the global must not outlive it.
  g_gate = nullptr;
}

/* ---- cancellation inside the logger ---- */

int g_inside_pipe[2];
// The first pipe tells the test that the callback has been entered, this one lets the callback go
// on.
int g_release_pipe[2];

void block_in_read(int, const char *, const char *, int)
{
  char c = 'i';
  if (write(g_inside_pipe[1], &c, 1) != 1) _exit(3);
  /* read() is a cancellation point: acting on the request here would leave
   * the logger's lock held for good. */
  if (read(g_release_pipe[0], &c, 1) != 1) _exit(4);
}

void *cancel_target(void *)
{
  log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "first\n");
  // Gives the pending request a place to act once the logger has been left. Without the loop the
  // thread could end normally and the join would not report a cancellation.
  for (;;) pthread_testcancel();
  return nullptr;
}

TEST(LogCancel, CancelledThreadNeverLeavesTheLoggerLocked)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The cancel request arrives while the thread sits in the callback's read, and only then is it
  // released. The join must report a cancelled thread, and a further record must return 6, the
  // length of "after\n". The normal callback is cleared first, since it would block on the empty
  // pipe again.
  EXPECT_EXIT(
      {
        alarm(20); /* a deadlock ends the child by SIGALRM instead of hanging the run */
        if (pipe(g_inside_pipe) != 0 || pipe(g_release_pipe) != 0) _exit(5);
        log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(0), 0);
        log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, fn_arg(block_in_read), 0);
        log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, fn_arg(block_in_read), 0);
        pthread_t t;
        pthread_create(&t, nullptr, cancel_target, nullptr);
        char c;
        if (read(g_inside_pipe[0], &c, 1) != 1) _exit(6);
        pthread_cancel(t);
        c = 'r';
        if (write(g_release_pipe[1], &c, 1) != 1) _exit(7);
        void *res = nullptr;
        pthread_join(t, &res);
        if (res != PTHREAD_CANCELED) _exit(8);
        log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, nullptr, 0);
        _exit(log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "after\n") == 6 ? 0 : 9);
      },
      ::testing::ExitedWithCode(0), "");
}

/* ---- crit ---- */

void crit_to_stderr(int level, const char *, const char *line, int) { fprintf(stderr, "cb%d:%s", level, line); }

// Runs during the exit that the crit record set off, on the thread still inside the logger. Its
// record is dropped with 0 and closing returns 0, so a handler that logs cannot hang the exit.
void log_in_exit_handler()
{
  int ret = log2_printf(nullptr, LOG2_ERR, "tst", kPath, 1, "fn", "from handler\n");
  fprintf(stderr, "handler ret=%d exit=%d\n", ret, log2_exit(nullptr));
}

TEST(LogCrit, CritRecordEndsTheProcessWithStatusOneAfterEverySink)
{
  // The expected text fixes the order: callback, standard error, exit handler. The handler's line
  // also shows a normal exit that runs handlers. If the crit call returned, the child would finish
  // the block without exiting and the test would fail.
  EXPECT_EXIT(
      {
        log2_ioctl(nullptr, LOG2_IOC_FLAGS, int_arg(0), 0);
        log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(1), 0);
        log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, fn_arg(crit_to_stderr), 0);
        log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, fn_arg(crit_to_stderr), 0);
        atexit(log_in_exit_handler);
        log2_printf(nullptr, LOG2_CRIT, "tst", kPath, 1, "fn", "fatal %d\n", 7);
        fprintf(stderr, "still running\n");
      },
      ::testing::ExitedWithCode(1), "cb2:fatal 7\nfatal 7\nhandler ret=0 exit=0\n");
}

TEST(LogCrit, NoExitFlagKeepsTheProcessRunning)
{
  // This test has no fixture, so it sets up and undoes the capture itself.
  capture_on();
  EXPECT_EQ(log2_printf(nullptr, LOG2_CRIT | LOG2_F_NOEXIT, "tst", kPath, 1, "fn", "survive\n"), 8);
  EXPECT_EQ(log2_printf(nullptr, LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSV, "tst", kPath, 1, "fn", "x\n"), 2);
  EXPECT_EQ(take().size(), 2u);
  capture_off();
}

}  // namespace
