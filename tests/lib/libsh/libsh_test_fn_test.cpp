// The shell's test functions run through "call": their registration, the
// records of tlog, and the ones that end the process or fault (each in a
// forked child), with exactly one end mark per command line.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "libpal/os/posix/os_signal.h"
#include "lib/libsh/libsh_test_util.h"

// The fault handler must be the process's own, not the sanitizer's.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new ShellEnv);

// Records of the process-wide logger (level, message without prefix), from
// whichever thread logs them.
struct LogCapture {
  static std::mutex &mu()
  {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<int, std::string>> &recs()
  {
    static std::vector<std::pair<int, std::string>> v;
    return v;
  }
  static void on_line(int level, const char *tag, const char *line, int len)
  {
    if (strcmp(tag, "mish") != 0) return;
    std::lock_guard<std::mutex> g(mu());
    recs().emplace_back(level, std::string(line, size_t(len)));
  }
  LogCapture()
  {
    clear();
    log2_set_level(nullptr, LOG2_DBG);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, (void *)(intptr_t)0, 0);
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, (void *)&on_line, 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, (void *)&on_line, 0);
  }
  ~LogCapture()
  {
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, (void *)(intptr_t)LOG2_PF_DEFAULT, 0);
  }
  static void clear()
  {
    std::lock_guard<std::mutex> g(mu());
    recs().clear();
  }
  static std::vector<std::pair<int, std::string>> snapshot()
  {
    std::lock_guard<std::mutex> g(mu());
    return recs();
  }
};

class ShellTestFn : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ShellTestFn, CallListsTheFunctionsInOrder)
{
  TermSession s;
  EXPECT_EQ(s.run("call"), -1);
  EXPECT_EQ(s.text(),
            "call application commands\r\n"
            "call kill -- Execute exit() to exit the process\r\n"
            "call null -- null memory access exception\r\n"
            "call thread_except -- Thread exception handling test\r\n"
            "call stack_over -- Test thread stack exceeded limit\r\n"
            "call tlog -- Test All log level output\r\n");
  EXPECT_EQ(s.nuls(), 1);
}

TEST_F(ShellTestFn, TlogWritesOneRecordPerLevelAndGoesOn)
{
  LogCapture cap;
  TermSession s;
  EXPECT_EQ(s.run("call tlog"), 0);
  EXPECT_EQ(s.nuls(), 1) << "one end mark for the line";
  EXPECT_EQ(s.ctx.end_marks, 1u);
  const std::vector<std::pair<int, std::string>> want = {
      {7, "log_debug\n"}, {6, "log_info\n"},  {5, "log_notice\n"},
      {4, "log_warn\n"},  {3, "log_error\n"}, {2, "log_crit2\n"},
  };
  EXPECT_EQ(LogCapture::snapshot(), want) << "log_verb is below the level; crit does not end the process";
  // Two commands on one line: one end mark each, and the second still runs.
  EXPECT_EQ(s.run("call tlog; echo after"), 0);
  EXPECT_EQ(s.nuls(), 2);
  EXPECT_NE(s.text().find("after"), std::string::npos);
}

// A child's session whose end marks go to standard error as "<END>", so the
// parent sees them next to the log records; its exit report the count.
libsh_ctx *g_child_ctx = nullptr;
void report_marks() { fprintf(stderr, "end_marks=%llu\n", (unsigned long long)g_child_ctx->end_marks); }

struct ChildSession {
  libsh_ctx ctx{};
  libsh_term_io io{};
  ChildSession()
  {
    io.raw_write = [](void *, const void *data, size_t len) {
      const char *p = static_cast<const char *>(data);
      for (size_t i = 0; i < len; i++)
        if (p[i] == '\0') fputs("<END>", stderr);
      return int(len);
    };
    libsh_ctx_bind_term(&ctx, NET_MODE, &io);
    g_child_ctx = &ctx;
    log2_set_level(nullptr, LOG2_DBG);
    os_panic_init();
  }
};

TEST_F(ShellTestFn, KillEndsTheReplyOnceThenExitsWithZero)
{
  EXPECT_EXIT(
      {
        ChildSession c;
        atexit(report_marks);
        libsh_exec_line(&c.ctx, "call kill");
        fputs("not reached", stderr);
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "user req exit!!(.|\n)*<END>end_marks=1\n$");
}

TEST_F(ShellTestFn, NullEndsTheReplyThenFaultsIntoTheFaultPath)
{
  EXPECT_EXIT(
      {
        ChildSession c;
        libsh_exec_line(&c.ctx, "call null");
        fputs("not reached", stderr);
        _exit(3);
      },
      ::testing::ExitedWithCode(254), "user req null=0 !!(.|\n)*<END>(.|\n)*signo=11");
}

// The panic thread may get the processor before the function has returned;
// its first record waits (up to 5 s) until the caller has reported, so the
// order the test reads is the same on any number of cores.
std::atomic<bool> g_reported{false};
void hold_panic_thread(int, const char *tag, const char *line, int len)
{
  if (strcmp(tag, "mish") != 0 || std::string(line, size_t(len)).find("==>") == std::string::npos) return;
  for (int i = 0; i < 500 && !g_reported.load(); i++) usleep(10000);
}

TEST_F(ShellTestFn, ThreadExceptReturnsThenItsThreadFaults)
{
  EXPECT_EXIT(
      {
        ChildSession c;
        log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, (void *)&hold_panic_thread, 0);
        log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, (void *)&hold_panic_thread, 0);  // both, or neither runs
        int ret = libsh_exec_line(&c.ctx, "call thread_except");
        fprintf(stderr, "ret=%d end_marks=%llu\n", ret, (unsigned long long)c.ctx.end_marks);
        g_reported = true;
        alarm(20);  // a thread that never faults fails the test instead of hanging it
        for (;;) pause();
      },
      ::testing::ExitedWithCode(254), "test thread_panic(.|\n)*ret=0 end_marks=1(.|\n)*signo=11");
}

// The thread fills most of its stack and ends normally, also when the
// configured default stack is smaller than the fill. 0 when it did.
[[noreturn]] void stack_over_child()
{
  setenv("QN_THREAD_STACK_SIZE", "65536", 1);
  ChildSession c;
  LogCapture cap;
  int ret = libsh_exec_line(&c.ctx, "call stack_over");
  if (ret != 0 || c.ctx.end_marks != 1) _exit(4);
  const std::vector<std::pair<int, std::string>> want = {
      {4, "stack_over pass!\n"}, {7, "stack_size=262144 n_size=221184\n"}, {7, "<==\n"}};
  for (int i = 0; i < 2000; i++) {  // up to 20 s for the thread to end
    auto recs = LogCapture::snapshot();
    if (!recs.empty() && recs.back().second == "<==\n") _exit(recs == want ? 0 : 5);
    usleep(10000);
  }
  _exit(6);
}

TEST_F(ShellTestFn, StackOverThreadFillsItsStackAndEnds)
{
  EXPECT_EXIT(stack_over_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
