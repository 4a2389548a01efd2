/* Children with pipes, their exit codes, captured host commands and resource
 * limits, run against the real shell and core utilities. */
#include "libpal/os/posix/os_proc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "lib/liblog/log2_capture.h"
#include "lib/libpal/os/posix/os_proc_child.h"
#include "libpal/env/os_malloc.h"

namespace {

using log2test::capture_off;
using log2test::capture_on;

// Runs real commands through the process calls and compares exit codes, captured texts and log
// records with what is expected. Tests that change resource limits or close the standard streams
// do so in a forked child, so the test runner keeps its own, and the child's exit code tells which
// step failed. Log checks sit between capture_on and capture_off, and logged() joins the texts
// recorded since it was last called, so each call also clears the way for the next check.
std::string logged()
{
  std::string all;
  for (const auto &l : log2test::take()) all += l.text;
  return all;
}

std::string str_or(const char *s, const char *none = "<null>") { return s != nullptr ? s : none; }

/* Frees the two captured texts at the end of a case. */
struct Captured {
  char *out = nullptr;
  char *err = nullptr;
  // As a destructor it also runs when a failed ASSERT leaves the test early.
  ~Captured()
  {
    os_free(out);
    os_free(err);
  }
};

struct ExecCase {
  const char *name;
  const char *cmd;
  int mode; /* 1 shell, 2 argument vector */
  int code;
  const char *out; /* null: no text */
  const char *err; /* null: no text; "*": any text */
  const char *log; /* parts of a record expected in the log, or null */
  // Read only when log is set, so the two are given together. Splitting the record in two leaves
  // out the pid between them, which is not known beforehand.
  const char *log2;
};

// A missing program gives ENOENT, 2, when started directly, but 127 from a shell, which also
// prints a message of its own. A signal and an exit code share one number range: SIGTERM gives 15
// just as "exit 15" would, and only the log record tells them apart.
const ExecCase kExecCases[] = {
    {"shell echo", "echo hi", 1, 0, "hi\n", nullptr, nullptr, nullptr},
    {"both streams and a code", "echo out; echo err >&2; exit 3", 1, 3, "out\n", "err\n", nullptr, nullptr},
    {"argv keeps quoted blanks", "printf \"%s|\" \"a b\" c", 2, 0, "a b|c|", nullptr, nullptr, nullptr},
    {"argv runs no shell", "echo $HOME; ls", 2, 0, "$HOME; ls\n", nullptr, nullptr, nullptr},
    {"argv missing program is ENOENT", "nosuchcommand_qnbd_x", 2, ENOENT, nullptr, nullptr, nullptr, nullptr},
    {"shell missing program", "nosuchcommand_qnbd_x", 1, 127, nullptr, "*", nullptr, nullptr},
    {"killed child gives its signal", "kill -TERM $$", 1, SIGTERM, nullptr, nullptr,
     "[kill -TERM $$] pid=", " killed by the 15 signal"},
    {"NUL ends the block's text", "printf 'ab\\000cd'", 1, 0, "ab", nullptr, nullptr, nullptr},
    {"output without a final newline", "printf abc", 2, 0, "abc", nullptr, nullptr, nullptr},
};

class OsCmdExec : public ::testing::TestWithParam<ExecCase> {
 protected:
  void SetUp() override { capture_on(); }
  void TearDown() override { capture_off(); }
};

TEST_P(OsCmdExec, CapturesOutputAndExitCode)
{
  const ExecCase &c = GetParam();
  Captured cap;
  EXPECT_EQ(os_cmd_exec(c.cmd, c.mode, &cap.out, &cap.err), c.code);
  EXPECT_EQ(str_or(cap.out), str_or(c.out));
  // The wording of the shell's message differs between shells, so only its presence is checked.
  if (c.err != nullptr && std::string(c.err) == "*")
    EXPECT_NE(cap.err, nullptr);
  else
    EXPECT_EQ(str_or(cap.err), str_or(c.err));
  const std::string log = logged();
  if (c.log != nullptr) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_NE(log.find(c.log2), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OsCmdExec, ::testing::ValuesIn(kExecCases),
                         [](const ::testing::TestParamInfo<ExecCase> &i) {
                           // Test names may hold only letters, digits and underscores, so "shell
                           // echo" becomes "shell_echo". Names in the table must still differ
                           // after this replacement.
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

/* A child that writes far more than a pipe holds to standard error before it
 * writes its standard output must not stall. */
TEST(OsCmdExecDrain, LargeStderrBeforeStdout)
{
  alarm(60); /* a stall fails the test instead of hanging it */
  Captured cap;
  // 204800 bytes exceed the usual 64 KiB of a Linux pipe. A caller that read standard output to
  // its end first would wait for "done" while the child waited for room on standard error. tr
  // turns the zero bytes into letters because a NUL would end the captured text.
  int code = os_cmd_exec("head -c 204800 /dev/zero | tr '\\000' e >&2; echo done", 1, &cap.out, &cap.err);
  alarm(0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(str_or(cap.out), "done\n");
  ASSERT_NE(cap.err, nullptr);
  EXPECT_EQ(strlen(cap.err), 204800u);
  EXPECT_EQ(std::string(cap.err).find_first_not_of('e'), std::string::npos);
}

TEST(OsCmdExecDrain, NullOutputsStillDrain)
{
  alarm(60);
  // Even when the caller wants no text, both pipes must be emptied, or the child blocks in head
  // and never reaches "exit 4".
  EXPECT_EQ(os_cmd_exec("head -c 204800 /dev/zero >&2; head -c 204800 /dev/zero; exit 4", 1, nullptr, nullptr), 4);
  alarm(0);
}

/* A child that closes its output and keeps running is waited for, then left
 * running; it tells its pid so the test can end it. */
TEST(OsCmdExecWait, ChildOutlivingItsOutputTimesOut)
{
  char dir[] = "/tmp/os_proc_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pidfile = std::string(dir) + "/pid";
  capture_on();
  Captured cap;
  // Closing both outputs ends the reads at once, so only the wait is left to time out. The final
  // exec keeps the shell's pid, so the number in the file is that of the running sleep.
  EXPECT_EQ(os_cmd_exec(("echo $$ > " + pidfile + "; exec >&- 2>&-; exec sleep 60").c_str(), 1, &cap.out, &cap.err),
            -1);
  EXPECT_EQ(cap.out, nullptr);
  EXPECT_EQ(cap.err, nullptr);
  const std::string log = logged();
  capture_off();
  FILE *f = fopen(pidfile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int pid = 0;
  EXPECT_EQ(fscanf(f, "%d", &pid), 1);
  fclose(f);
  EXPECT_NE(log.find("waitpid pid=" + std::to_string(pid) + " timeout_ms=1000..."), std::string::npos) << log;
  ASSERT_GT(pid, 0);
  // Signal 0 only tests that the process exists.
  EXPECT_EQ(kill(pid, 0), 0) << "the child is not killed";
  kill(pid, SIGKILL);
  // The timed-out call left the child unreaped, so it is collected here after the kill.
  waitpid(pid, nullptr, 0);
  unlink(pidfile.c_str());
  rmdir(dir);
}

TEST(OsCmdExecStart, UnstartableCommandGivesMinusOneAndNullTexts)
{
  char stale = 0;
  // Plain pointers are used in place of Captured, whose destructor would pass the address of a
  // local variable to os_free if the call failed to overwrite it.
  char *out = &stale, *err = &stale; /* must be overwritten */
  // Blanks alone give no argument to start.
  EXPECT_EQ(os_cmd_exec_argv("   ", &out, &err), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(os_cmd_exec(nullptr, 1, nullptr, nullptr), -1);
}

/* Descriptors the parent holds without close-on-exec, low and high, never
 * reach the child. */
TEST(OsPopen, ChildHasNoDescriptorAboveTwo)
{
  int low = open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  // dup2 leaves close-on-exec off on the copy, so 300 would be inherited unless it is closed on
  // the way to the child.
  ASSERT_EQ(dup2(low, 300), 300);
  Captured cap;
  /* ls opens the listed directory itself: that is descriptor 3. */
  EXPECT_EQ(os_cmd_exec_argv("ls /proc/self/fd", &cap.out, &cap.err), 0);
  EXPECT_EQ(str_or(cap.out), "0\n1\n2\n3\n");
  EXPECT_EQ(str_or(cap.err), "<null>");
  Captured shell;
  // $$ is the shell's own pid, so this lists what the shell holds and not what ls holds.
  EXPECT_EQ(os_cmd_exec("ls /proc/$$/fd", 1, &shell.out, nullptr), 0);
  EXPECT_EQ(str_or(shell.out).find("300"), std::string::npos) << str_or(shell.out);
  close(low);
  close(300);
}

/* With its standard streams closed the parent's pipes get descriptors 0 and
 * 1; the child must still see its output pipe on 1. */
TEST(OsPopen, ParentWithClosedStandardStreams)
{
  auto r = proctest::run_in_child([] {
    // Keeps a way back to the pipe that run_in_child reads, since all three standard streams are
    // closed next.
    int keep = dup(STDERR_FILENO);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    char *out = nullptr, *err = nullptr;
    int code = os_cmd_exec("echo hi; echo oops >&2", 1, &out, &err);
    // Must come before the fprintf below, or its message would not reach the parent.
    dup2(keep, STDERR_FILENO);
    const bool ok =
        code == 0 && out != nullptr && strcmp(out, "hi\n") == 0 && err != nullptr && strcmp(err, "oops\n") == 0;
    if (!ok) fprintf(stderr, "code=%d out=[%s] err=[%s]\n", code, str_or(out).c_str(), str_or(err).c_str());
    os_free(out);
    os_free(err);
    return ok ? 0 : 1;
  });
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.text;
}

TEST(OsPopen, ModeMustBeExactlyROrW)
{
  // The C library's popen may accept more than one letter, such as "we" in glibc; here such a mode
  // is refused, and so is a null one.
  const char *bad[] = {"rw", "", "R", "r+", "we", nullptr};
  for (const char *mode : bad) {
    errno = 0;
    EXPECT_EQ(os_popen("true", mode), nullptr) << str_or(mode);
    EXPECT_EQ(errno, EINVAL) << str_or(mode);
    errno = 0;
    EXPECT_EQ(os_popen2("true", mode), nullptr) << str_or(mode);
    EXPECT_EQ(errno, EINVAL) << str_or(mode);
  }
  errno = 0;
  // The mode is valid here, so EINVAL comes from a command that holds only blanks.
  EXPECT_EQ(os_popen2(" \t ", "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(OsPopen, ReadsStdoutAndStderrSeparately)
{
  os_popen_ctx *p = os_popen("printf abc; printf xyz >&2; exit 5", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->cmd, "printf abc; printf xyz >&2; exit 5");
  // Three bytes fit in a pipe, so reading the streams one after the other cannot block the child.
  char *out = os_pcat(p);
  char *err = os_popen_read_stderr(p);
  EXPECT_EQ(str_or(out), "abc");
  EXPECT_EQ(str_or(err), "xyz");
  os_free(out);
  os_free(err);
  EXPECT_EQ(os_perrno_wait(p, 5000), 5);
  EXPECT_EQ(p->finished, 1);
  EXPECT_EQ(os_perrno_get(p), 5); /* kept after the first reap */
  // The result tells about the closing and not about the command, which ended with 5.
  EXPECT_EQ(os_pclose(p), 0);
}

TEST(OsPopen, WriteModeFeedsStandardInput)
{
  char dir[] = "/tmp/os_proc_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/fed";
  os_popen_ctx *p = os_popen(("cat > " + path).c_str(), "w");
  ASSERT_NE(p, nullptr);
  // Writes straight to the descriptor, so no buffer needs flushing before the close.
  ASSERT_EQ(write(p->fd, "hello\n", 6), 6);
  EXPECT_EQ(os_pcat(p), nullptr); /* the data pipe only writes in this mode */
  EXPECT_EQ(os_pclose(p), 0);     /* closing gives cat its end of input */
  // Reading the file right away relies on os_pclose having waited until cat was done.
  FILE *f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 6u);
  fclose(f);
  EXPECT_STREQ(buf, "hello\n");
  unlink(path.c_str());
  rmdir(dir);
}

TEST(OsPopen, WaitTimesOutWithoutKillingTheChild)
{
  capture_on();
  os_popen_ctx *p = os_popen2("sleep 30", "r");
  ASSERT_NE(p, nullptr);
  // A child that still runs gives 0, the same as a successful exit; only finished tells the two
  // apart.
  EXPECT_EQ(os_perrno_get(p), 0);
  EXPECT_EQ(os_perrno_wait(p, 20), -1);
  EXPECT_EQ(p->finished, 0);
  EXPECT_EQ(kill(p->pid, 0), 0) << "the child must still run";
  EXPECT_NE(logged().find("waitpid pid=" + std::to_string(p->pid) + " timeout_ms=20..."), std::string::npos);
  EXPECT_EQ(os_perrno_wait(p, 0), -1); /* no tries at all */
  ASSERT_EQ(kill(p->pid, SIGKILL), 0);
  // The child is now dead, so the same context that timed out before yields its signal, 9.
  EXPECT_EQ(os_perrno_wait(p, 10000), SIGKILL);
  EXPECT_NE(logged().find("killed by the 9 signal"), std::string::npos);
  EXPECT_EQ(os_pclose(p), 0);
  capture_off();
}

TEST(OsPopen, WaitErrorGivesMinusOne)
{
  capture_on();
  log2_set_level(nullptr, LOG2_VERB); /* the wait error is a verb record */
  os_popen_ctx *p = os_popen2("true", "r");
  ASSERT_NE(p, nullptr);
  int st;
  // Takes the exit status away, so later waits find no such child and fail with ECHILD.
  ASSERT_EQ(waitpid(p->pid, &st, 0), p->pid); /* reaped behind its back */
  EXPECT_EQ(os_perrno_get(p), -1);
  EXPECT_EQ(os_perrno_wait(p, 100), -1);
  EXPECT_NE(logged().find("waitpid pid=" + std::to_string(p->pid) + " error: "), std::string::npos);
  EXPECT_EQ(os_pclose(p), 0);
  capture_off();
}

/* Open descriptors, without the one the listing itself uses. */
std::set<int> open_fds()
{
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  // Needs d still open, so it comes before closedir.
  fds.erase(dirfd(d));
  closedir(d);
  return fds;
}

/* With room for only some of the pipes, the start fails and leaves every
 * descriptor it made closed. */
TEST(OsPopen, FailedStartLeaksNoDescriptor)
{
  for (int room = 1; room <= 3; room++) {
    auto r = proctest::run_in_child([room] {
      const std::set<int> before = open_fds();
      int limit = 0;
      // Finds the limit that leaves exactly room free descriptors, counting gaps too. With 0, 1
      // and 2 open and room 2, n = 3 and n = 4 are free, so limit becomes 5.
      for (int n = 0, freed = 0; freed < room; n++)
        if (!before.count(n) && ++freed == room) limit = n + 1;
      struct rlimit old;
      getrlimit(RLIMIT_NOFILE, &old);
      struct rlimit tight = {static_cast<rlim_t>(limit), old.rlim_max};
      // The codes 10 to 13 tell the parent which step failed.
      if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return 10;
      errno = 0;
      os_popen_ctx *p = os_popen("true", "r");
      const int err = errno;
      // The old limit must be back before open_fds runs, because opendir needs a descriptor too.
      // errno is saved first, since this call may change it.
      setrlimit(RLIMIT_NOFILE, &old);
      if (p != nullptr) return 11;
      if (err != EMFILE) return 12;
      return open_fds() == before ? 0 : 13;
    });
    EXPECT_TRUE(r.exited(0)) << "room " << room << " status " << r.status << "\n" << r.text;
  }
}

struct StatusCase {
  // Raw wait status as Linux encodes it: the exit code sits in the second byte and a fatal signal
  // in the low seven bits. 7 << 8 is exit code 7, and SIGSEGV | 0x80 is signal 11 with the core
  // flag.
  int status;
  int code;
  const char *log; /* null: nothing logged */
};

TEST(OsWaitpidStatus, ConvertsEveryKindOfStatus)
{
  const StatusCase cases[] = {
      {0, 0, nullptr},
      {7 << 8, 7, nullptr},
      {255 << 8, 255, nullptr},
      {SIGKILL, SIGKILL, "[cmd x] pid=42 killed by the 9 signal"},
      {SIGSEGV | 0x80, SIGSEGV, "[cmd x] pid=42 killed by the 11 signal"}, /* with a core */
      {(SIGSTOP << 8) | 0x7f, SIGSTOP, "[cmd x] pid=42 stop by the 19 signal"},
      {0xffff, -1, "[cmd x] pid=42 wait_ret status=0xffff"}, /* continued */
  };
  capture_on();
  for (const auto &c : cases) {
    EXPECT_EQ(os_waitpid_status_2_eno(42, c.status, "cmd x"), c.code) << std::hex << c.status;
    // Taken on each pass so that the later check for an empty log sees only the call without a
    // pid.
    const std::string log = logged();
    if (c.log != nullptr)
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    else
      EXPECT_EQ(log, "");
    /* Without a pid nothing is logged, whatever the status. */
    EXPECT_EQ(os_waitpid_status_2_eno(0, c.status, "cmd x"), c.code);
    EXPECT_EQ(logged(), "");
  }
  // A null command shows up as empty brackets in the record.
  EXPECT_EQ(os_waitpid_status_2_eno(7, SIGKILL, nullptr), SIGKILL);
  EXPECT_NE(logged().find("[] pid=7 killed"), std::string::npos);
  capture_off();
}

TEST(OsSystem, RawStatusAndExitCode)
{
  // The raw status is 768, which os_system turns into 3.
  EXPECT_EQ(os_system1("exit 3"), 3 << 8);
  EXPECT_EQ(os_system("exit 3"), 3);
  EXPECT_EQ(os_system("true"), 0);
  EXPECT_EQ(os_system("kill -TERM $$"), SIGTERM);
}

TEST(OsUlimit, FallsBackToTheHardLimit)
{
  auto r = proctest::run_in_child([] {
    // Soft limit 64, hard limit 128. An unprivileged process cannot raise a lowered hard limit
    // again, which is why this runs in a child.
    struct rlimit rl = {64, 128};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
    /* The open-file limit can never be unlimited here: the hard limit wins. */
    if (os_ulimit(RLIMIT_NOFILE) != 0) return 11;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur != 128 || rl.rlim_max != 128) return 12;
    return 0;
  });
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.text;
  // The record arrives as bare text because the child's logger writes to standard error without a
  // prefix.
  EXPECT_TRUE(r.has("rlim.rlim_max=128\n")) << r.text;
}

TEST(OsUlimit, LimitsInitRaisesAndSetsTheMask)
{
  auto r = proctest::run_in_child([] {
    // A soft limit of 1 MiB under an unlimited hard one gives the call something to raise.
    struct rlimit rl = {1 << 20, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    // Starting from 0 proves that the 022 found later was set by os_limits_init.
    umask(0);
    if (os_limits_init() != 0) return 11;
    // umask can be read only by setting it; the call returns the previous mask.
    if (umask(0) != 022) return 12;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur != RLIM_INFINITY) return 13;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur != rl.rlim_max) return 14;
    return 0;
  });
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.text;
}

TEST(OsUlimit, UnknownResourceIsLogged)
{
  capture_on();
  EXPECT_EQ(os_ulimit(-5), -1);
  EXPECT_NE(logged().find("getrlimit [-5] error:"), std::string::npos);
  capture_off();
}

struct PopenValCase {
  const char *key;
  // Passed on as the buffer size, so it may not exceed the 64 bytes of out in the test.
  size_t size;
  const char *want;
};

/* The first "key: value" line of the command's output whose trimmed key
 * matches; the value trimmed and cut to the buffer. */
TEST(GetPopenVal, TakesTheValueOfTheFirstMatchingLine)
{
  // The second "Volume Name" line must lose to the first, and the one on standard error must not
  // be seen. The URL line shows that only the first colon splits key from value.
  const char *cmd =
      "printf 'Device Node:  /dev/disk2\\n   Volume Name :  Data Disk  \\nVolume Name: second\\n"
      "Mount Point:\\nURL: http://x:80/\\n'; printf 'Volume Name: on stderr\\n' >&2";
  const PopenValCase cases[] = {
      {"Volume Name", 64, "Data Disk"},
      {" Volume Name ", 64, "Data Disk"},
      {"Device Node", 64, "/dev/disk2"},
      {"Volume Name", 5, "Data"},
      {"Mount Point", 64, ""},
      {"URL", 64, "http://x:80/"},
      {"Missing", 64, ""},
      {"volume name", 64, ""},
  };
  for (const PopenValCase &c : cases) {
    char out[64];
    // Filled without a NUL, so a missing terminator or an unwritten result shows up in the
    // comparison. With size 5 the value is cut to "Data" and its terminator.
    memset(out, 'x', sizeof out);
    get_popen_val(cmd, c.key, out, c.size);
    EXPECT_STREQ(out, c.want) << "key [" << c.key << "] size " << c.size;
  }
}

TEST(GetPopenVal, UnstartableCommandLeavesAnEmptyText)
{
  char out[16] = "old";
  get_popen_val(nullptr, "k", out, sizeof out);
  EXPECT_STREQ(out, "");
  /* A shell that cannot run the command still answers: no matching line. */
  strcpy(out, "old");
  get_popen_val("/no/such/tool", "k", out, sizeof out);
  EXPECT_STREQ(out, "");
}

TEST(OsProcWrappers, AnswerAsTheCLibrary)
{
  EXPECT_EQ(os_getpid2(), getpid());
  EXPECT_EQ(os_is_root(), geteuid() == 0 ? 1 : 0);
  EXPECT_EQ(os_access("/", F_OK), 0);
  EXPECT_EQ(os_access("/no/such/path", F_OK), -1);
  EXPECT_EQ(os_fopen("/no/such/path", "r"), nullptr);
  FILE *f = os_fopen2("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // The working directory belongs to the whole process, so it is saved here and restored below for
  // the tests that follow.
  char cwd[4096], back[4096];
  ASSERT_NE(os_getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(os_chdir("/"), 0);
  EXPECT_STREQ(os_getcwd(back, sizeof back), "/");
  EXPECT_EQ(os_chdir(cwd), 0);
  // One byte cannot hold even "/" with its terminator.
  EXPECT_EQ(os_getcwd(back, 1), nullptr);
}

}  // namespace
