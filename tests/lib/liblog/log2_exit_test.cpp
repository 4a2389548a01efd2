/* The process-wide logger's life: created on first use with its defaults
 * ("QN_LOG_LEVEL" included), chosen or not by the ini set-up, and closed once
 * for good, also while other threads are logging. Each case runs in a freshly
 * started child process, so it sees the logger as a new process does. */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "log2_capture.h"

using namespace log2test;

namespace {

// Runs each stage of the process-wide logger in a child process and reports back through exit
// status and standard error. The child calls the logger with a null context, which creates it on
// demand, then closes it with log2_exit and checks that later calls fail. One case closes it under
// four busy threads. Since closing is final for a process, none of this could share the test
// process itself.
constexpr const char *kPath = "src/lib/libx/mod.cpp";

// Gives each check its own exit code, so the status of a failed child names the step. _exit skips
// exit handlers, which keeps the shutdown of the process out of the result.
#define CHECK_OR_EXIT(cond, code) \
  do {                            \
    if (!(cond)) _exit(code);     \
  } while (0)

class LogLife : public ::testing::Test {
 protected:
  // This style starts the test program afresh for the child. A plain fork would inherit a logger
  // that earlier tests had already created.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { unsetenv("QN_LOG_LEVEL"); }
};

TEST_F(LogLife, DefaultContextWritesUpToDbg)
{
  EXPECT_EXIT(
      {
        log2_ioctl(nullptr, LOG2_IOC_FLAGS, int_arg(0), 0);
        CHECK_OR_EXIT(log2_printf(nullptr, LOG2_VERB, "tst", kPath, 1, "fn", "verb\n") == 0, 2);
        CHECK_OR_EXIT(log2_printf(nullptr, LOG2_DBG, "tst", kPath, 1, "fn", "dbg %d\n", 7) == 6, 3);
        CHECK_OR_EXIT(std::string(log2_get_level_name(nullptr)) == "dbg", 4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^dbg 7\n$");
}

TEST_F(LogLife, EnvironmentLevelIsTakenAtCreation)
{
  // Must be set before the child makes its first log call, because that call creates the logger
  // and takes the level. "warn" then returns 0 and "err\n" its length, 4.
  setenv("QN_LOG_LEVEL", "err", 1);
  EXPECT_EXIT(
      {
        log2_ioctl(nullptr, LOG2_IOC_FLAGS, int_arg(0), 0);
        CHECK_OR_EXIT(log2_printf(nullptr, LOG2_WARN, "tst", kPath, 1, "fn", "warn\n") == 0, 2);
        CHECK_OR_EXIT(log2_printf(nullptr, LOG2_ERR, "tst", kPath, 1, "fn", "err\n") == 4, 3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^err\n$");

  setenv("QN_LOG_LEVEL", "loud", 1);
  // An unknown word is reported once and the default "dbg" stays.
  EXPECT_EXIT(
      {
        CHECK_OR_EXIT(std::string(log2_get_level_name(nullptr)) == "dbg", 2);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^error: invalid level \\[loud\\]\n$");
}

// The first unforced set-up adopts the context that logging created, shown by "warn" set on it
// being read through null. The second gets a new context, so "err" set there leaves "warn" in
// place, and a forced set-up returns the first again.
TEST_F(LogLife, IniSetUpTakesTheProcessWideContextOnlyOnce)
{
  EXPECT_EXIT(
      {
        LOGD("tst", "first\n"); /* the first log call creates the process-wide context */
        log2_ctx *first = log2_init_imp(nullptr, nullptr, nullptr, 0);
        CHECK_OR_EXIT(first != nullptr, 2);
        log2_ioctl(first, LOG2_IOC_LEVEL, int_arg(LOG2_WARN), 0);
        CHECK_OR_EXIT(std::string(log2_get_level_name(nullptr)) == "warn", 3);

        log2_ctx *second = log2_init_imp(nullptr, nullptr, nullptr, 0);
        CHECK_OR_EXIT(second != nullptr && second != first, 4);
        log2_ioctl(second, LOG2_IOC_LEVEL, int_arg(LOG2_ERR), 0);
        CHECK_OR_EXIT(std::string(log2_get_level_name(nullptr)) == "warn", 5);
        CHECK_OR_EXIT(log2_init_imp(nullptr, nullptr, nullptr, 1) == first, 6);
        CHECK_OR_EXIT(log2_exit(second) == 0, 7);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// After closing, a filtered record also returns -1 and not 0, so the closed state is tested ahead
// of the level. The failed calls keep errno, text queries give an empty string rather than null,
// and the capture holds the one line from before.
TEST_F(LogLife, ClosingTwiceThenEveryCallFails)
{
  EXPECT_EXIT(
      {
        capture_on();
        LOGI("tst", "before\n");
        CHECK_OR_EXIT(std::string(log2_last_log(nullptr)) == "before\n", 2);
        CHECK_OR_EXIT(log2_exit(nullptr) == 0, 3);
        CHECK_OR_EXIT(log2_exit(nullptr) == 0, 4);

        errno = EBADF;
        CHECK_OR_EXIT(log2_printf(nullptr, LOG2_INFO, "tst", kPath, 1, "fn", "after\n") == -1, 5);
        CHECK_OR_EXIT(log2_printf(nullptr, LOG2_VERB, "tst", kPath, 1, "fn", "after\n") == -1, 6);
        CHECK_OR_EXIT(errno == EBADF, 7);
        CHECK_OR_EXIT(log2_ioctl(nullptr, LOG2_IOC_LEVEL, int_arg(LOG2_ERR), 0) == -1, 8);
        CHECK_OR_EXIT(log2_set_level(nullptr, LOG2_ERR) == -1, 9);
        log2_conf_t conf;
        CHECK_OR_EXIT(log2_get_conf(nullptr, &conf) == -1, 10);
        CHECK_OR_EXIT(log2_dump_conf(nullptr) == nullptr, 11);
        CHECK_OR_EXIT(std::string(log2_last_log(nullptr)).empty(), 12);
        CHECK_OR_EXIT(std::string(log2_get_level_name(nullptr)).empty(), 13);
        CHECK_OR_EXIT(log2_init_imp(nullptr, nullptr, nullptr, 1) == nullptr, 14);
        CHECK_OR_EXIT(take().size() == 1, 15);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Closing an unused logger succeeds and also bars its later creation: the next record returns -1
// and nothing is printed.
TEST_F(LogLife, ClosingBeforeAnyCallLeavesNothingToCreate)
{
  EXPECT_EXIT(
      {
        CHECK_OR_EXIT(log2_exit(nullptr) == 0, 2);
        CHECK_OR_EXIT(log2_printf(nullptr, LOG2_ERR, "tst", kPath, 1, "fn", "late\n") == -1, 3);
        CHECK_OR_EXIT(log2_exit(nullptr) == 0, 4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Atomic, as the main thread reads it while the logging threads make it grow.
std::atomic<long> g_written{0};
void count_line(int, const char *, const char *, int) { g_written++; }

TEST_F(LogLife, ClosingWhileThreadsLogNeverUsesAFreedLogger)
{
  EXPECT_EXIT(
      {
        alarm(20); /* a logger freed under a waiting thread can hang it: fail instead */
        log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(0), 0);
        log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, fn_arg(count_line), 0);
        log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, fn_arg(count_line), 0);
        std::atomic<int> running{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
          // The threads capture locals by reference, which holds because they are joined before
          // those locals go.
          threads.emplace_back([&] {
            running++;
            /* Filtered and written records alike, until the logger is closed. */
            for (long n = 0;; n++) {
              // Odd numbers are filtered and return 0, even ones are written and return their
              // length, so -1 can only mean closed. Closing waits for all four threads and 400
              // lines, so it falls in the middle of the traffic.
              if (log2_printf(nullptr, (n & 1) ? LOG2_VERB : LOG2_INFO, "tst", kPath, 1, "fn", "n=%ld\n", n) == -1)
                break;
            }
          });
        }
        while (running.load() < 4 || g_written.load() < 400) std::this_thread::yield();
        CHECK_OR_EXIT(log2_exit(nullptr) == 0, 2);
        for (auto &t : threads) t.join();
        CHECK_OR_EXIT(log2_printf(nullptr, LOG2_ERR, "tst", kPath, 1, "fn", "x\n") == -1, 3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
