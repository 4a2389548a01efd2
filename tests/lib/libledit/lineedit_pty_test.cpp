/* The line editor on a real pseudo-terminal: completion, history walking and
 * Ctrl-D as a person types them, raw mode held while the editor waits for a
 * key, Ctrl-C ending the process with status 1, and the wait hook. */
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "libledit/lineedit.h"

namespace {

using Clock = std::chrono::steady_clock;

/* A child on the slave side of a new pseudo-terminal. */
class PtyChild {
 public:
  explicit PtyChild(const std::function<void()> &body)
  {
    struct winsize ws = {};
    ws.ws_row = 40;
    ws.ws_col = 100;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      setenv("TERM", "xterm", 1);
      body();
      _exit(0);
    }
  }
  ~PtyChild()
  {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return pid_ > 0; }

  void type(const std::string &bytes)
  {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  /* Reads until text has appeared after the last match (10 s at most). */
  bool expect(const std::string &text)
  {
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t at = screen_.find(text, from_);
      if (at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      const int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<size_t>(n));
    }
  }

  int wait_status()
  {
    int st = 0;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > end) return -1;
      char buf[256];
      if (read(master_, buf, sizeof buf) < 0 && errno != EAGAIN) usleep(10000);
    }
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  const std::string &screen() const { return screen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
  size_t from_ = 0;
};

int g_hook_calls = 0;
bool g_raw_while_waiting = true;

/* Raw mode must hold for the whole edit call: between keys (here, in the
 * completion callback) as much as while a key is awaited. */
void check_raw()
{
  struct termios t;
  if (tcgetattr(STDIN_FILENO, &t) == 0)
    g_raw_while_waiting = g_raw_while_waiting && !(t.c_lflag & (ICANON | ECHO | ISIG));
}

int raw_probe()
{
  check_raw();
  g_hook_calls++;
  return 0;
}

void shell_words(const char *line, lineedit_completions *list)
{
  check_raw();
  for (const char *w : {"show", "set", "source"})
    if (strncmp(w, line, strlen(line)) == 0) lineedit_completion_add_color(list, w, 132, "help", 7);
}

void reader_loop()
{
  lineedit_completion_register(shell_words);
  lineedit_wait_hook_set(raw_probe);
  char buf[256];
  for (;;) {
    if (lineedit_readline("qnbd>", buf, sizeof buf) == nullptr) {
      printf("[NULL:%d hooks:%d raw:%d]\n", errno, g_hook_calls, g_raw_while_waiting ? 1 : 0);
      fflush(stdout);
      return;
    }
    printf("[LINE:%s]\n", buf);
    fflush(stdout);
  }
}

TEST(LineeditPty, CompletionHistoryAndCtrlD)
{
  PtyChild c(reader_loop);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect("qnbd>"));
  c.type("sh\t");
  ASSERT_TRUE(c.expect("show ")) << c.screen();
  c.type("\r");
  ASSERT_TRUE(c.expect("[LINE:show]")) << c.screen();
  ASSERT_TRUE(c.expect("qnbd>"));
  c.type("s\t");
  ASSERT_TRUE(c.expect("set")) << c.screen(); /* the candidates are listed */
  ASSERT_TRUE(c.expect("source"));
  c.type(
      "\x15"
      "abc\r");
  ASSERT_TRUE(c.expect("[LINE:abc]")) << c.screen();
  ASSERT_TRUE(c.expect("qnbd>"));
  c.type("\x1b[A\x1b[A\r"); /* two lines back */
  ASSERT_TRUE(c.expect("[LINE:show]")) << c.screen();
  ASSERT_TRUE(c.expect("qnbd>"));
  /* Idle long enough for the wait hook to look at the terminal mode. */
  usleep(1300 * 1000);
  c.type("x\x7f\x04");
  ASSERT_TRUE(c.expect("[NULL:0 hooks:")) << c.screen();
  EXPECT_TRUE(c.expect(" raw:1]")) << "the terminal left raw mode during the edit: " << c.screen();
  EXPECT_EQ(c.wait_status(), 0);
}

TEST(LineeditPty, CtrlCEndsTheProcessWithStatusOne)
{
  PtyChild c(reader_loop);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect("qnbd>"));
  c.type("ab\x03");
  EXPECT_EQ(c.wait_status(), 1);
}

TEST(LineeditPty, WaitHookGivesUpTheLine)
{
  PtyChild c([] {
    lineedit_wait_hook_set([] { return 1; });
    char buf[64];
    char *r = lineedit_readline("qnbd>", buf, sizeof buf);
    printf("[%s:%d]\n", r == nullptr ? "NULL" : r, errno);
    fflush(stdout);
  });
  ASSERT_TRUE(c.ok());
  char want[32];
  snprintf(want, sizeof want, "[NULL:%d]", ECANCELED);
  EXPECT_TRUE(c.expect(want)) << c.screen();
  EXPECT_EQ(c.wait_status(), 0);
}

TEST(LineeditPty, DumbTerminalReadsAPlainLine)
{
  PtyChild c([] {
    setenv("TERM", "dumb", 1);
    char buf[64];
    char *r = lineedit_readline("qnbd>", buf, sizeof buf);
    printf("[%s]\n", r == nullptr ? "NULL" : r);
    fflush(stdout);
  });
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect("qnbd>"));
  c.type("sh\tx\r\n");
  EXPECT_TRUE(c.expect("[sh\tx]")) << c.screen(); /* no completion, line end removed */
  EXPECT_EQ(c.wait_status(), 0);
}

}  // namespace
