/* The process-wide signal handler, run in forked children: exit signals end
 * with 253, faults with 254 after their records, the application hook decides
 * first, USR1 is noted and ignored (the handler's notes go straight to
 * standard error, never through the logger); and the dump directory's core
 * pruning. */
#include "libpal/os/posix/os_signal.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "lib/libpal/os/posix/os_proc_child.h"
#include "liblog/log2_backend.h"
#include "libpal/env/pl_assert.h"

/* Under AddressSanitizer our fault handler must be allowed to replace its
 * own, whatever ASAN_OPTIONS the test runs with. */
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using proctest::ChildResult;
using proctest::run_in_child;

std::string sig_text(int signo, const char *tail = "")
{
  return "signo=" + std::to_string(signo) + " [" + sigdescr_np(signo) + "]" + tail;
}

/* Shows the records that reach only the record sinks: each record as
 * "REC <level word> <message>" on standard error. */
void rec_dispatch(uint32_t word, const char *, const char *, int, const char *, const char *msg)
{
  char buf[2048];
  int n = snprintf(buf, sizeof buf, "REC %u %s\n", word, msg);
  if (n > 0) (void)!write(STDERR_FILENO, buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}
const log2_record_ops kRecOps = {rec_dispatch, nullptr, nullptr, nullptr, nullptr};

int g_hook_result = -1;
int hook(int signo)
{
  LOGW("test", "hook saw %d\n", signo);
  return g_hook_result;
}

enum class Hook { none, takes, declines };

struct Setup {
  int started;
  Hook hook;
};

/* The child as the library start leaves it, with the given hook. */
void arm(const Setup &s)
{
  log2_set_record_ops(&kRecOps);
  os_panic_set_version("1.2.3.4");
  os_panic_set_started(s.started);
  g_hook_result = s.hook == Hook::takes ? 0 : -1;
  os_panic_set_hook(s.hook == Hook::none ? nullptr : hook);
  os_panic_init();
}

struct ExitCase {
  const char *name;
  int signo;
  Setup setup;
  int status;         /* exit status; 0 means the child went on */
  const char *record; /* a tail of the signal's record, or null */
};

const ExitCase kExitCases[] = {
    {"term_ends_253", SIGTERM, {1, Hook::none}, 253, " now exit!!\n"},
    {"int_ends_253", SIGINT, {1, Hook::none}, 253, " now exit!!\n"},
    {"quit_ends_253", SIGQUIT, {1, Hook::none}, 253, " now exit!!\n"},
    {"term_before_start_ignored", SIGTERM, {0, Hook::none}, 0, nullptr},
    {"usr1_unprocessed", SIGUSR1, {1, Hook::none}, 0, " unprocessed\n"},
    {"hook_takes_term", SIGTERM, {1, Hook::takes}, 0, nullptr},
    {"hook_declines_term", SIGTERM, {1, Hook::declines}, 253, " now exit!!\n"},
    {"hook_declines_usr1", SIGUSR1, {1, Hook::declines}, 0, " unprocessed\n"},
};

class OsSignalExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(OsSignalExit, EndsOrGoesOn)
{
  const ExitCase &c = GetParam();
  ChildResult r = run_in_child([&c] {
    arm(c.setup);
    raise(c.signo);
    LOGW("test", "went on\n");
    return 0;
  });
  EXPECT_TRUE(r.exited(c.status)) << "status " << r.status << "\n" << r.text;
  if (c.record != nullptr)
    EXPECT_TRUE(r.has(sig_text(c.signo, c.record))) << r.text;
  else
    EXPECT_FALSE(r.has(sig_text(c.signo))) << r.text; /* a taken or ignored signal leaves no note */
  EXPECT_EQ(r.has("went on\n"), c.status == 0) << r.text;
  EXPECT_EQ(r.has("hook saw " + std::to_string(c.signo)), c.setup.hook != Hook::none) << r.text;
  EXPECT_FALSE(r.has("now exit!!") && c.status == 0) << r.text;
  EXPECT_FALSE(r.has("Info: os=")) << r.text;
}

INSTANTIATE_TEST_SUITE_P(Table, OsSignalExit, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase> &i) { return std::string(i.param.name); });

enum class Fault { raise_it, null_store, null_store_on_thread };

struct FaultCase {
  const char *name;
  int signo;
  Fault how;
  Hook hook;
};

const FaultCase kFaultCases[] = {
    {"segv", SIGSEGV, Fault::raise_it, Hook::none},
    {"bus", SIGBUS, Fault::raise_it, Hook::none},
    {"ill", SIGILL, Fault::raise_it, Hook::none},
    {"fpe", SIGFPE, Fault::raise_it, Hook::none},
    {"abrt", SIGABRT, Fault::raise_it, Hook::none},
    {"assert_crash", SIGSEGV, Fault::null_store, Hook::none},
    {"assert_crash_with_declining_hook", SIGSEGV, Fault::null_store, Hook::declines},
    {"assert_crash_on_a_thread", SIGSEGV, Fault::null_store_on_thread, Hook::none},
};

class OsSignalFault : public ::testing::TestWithParam<FaultCase> {};

/* Three crit records in order: the recent log lines (record sinks only), the
 * signal (also to the network sink), the process identity; then 254. */
TEST_P(OsSignalFault, EndsWith254AfterThreeRecords)
{
  const FaultCase &c = GetParam();
  ChildResult r = run_in_child([&c] {
    arm({1, c.hook});
    LOGW("test", "last words before the fault\n");
    switch (c.how) {
      case Fault::raise_it:
        raise(c.signo);
        break;
      case Fault::null_store:
        pl_assert_crash();
      case Fault::null_store_on_thread:
        std::thread([] { pl_assert_crash(); }).join();
        break;
    }
    LOGW("test", "went on\n");
    return 0;
  });
  ASSERT_TRUE(r.exited(254)) << "status " << r.status << "\n" << r.text;
  EXPECT_FALSE(r.has("went on")) << r.text;

  const std::string recent = "REC " + std::to_string(LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSV_ONLY) + " [";
  const std::string signal =
      "REC " + std::to_string(LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSV) + " " + sig_text(c.signo, "\n");
  const std::string info =
      "REC " + std::to_string(LOG2_CRIT | LOG2_F_NOEXIT) + " Info: os=linux app_arch=x86_64 app_ver=1.2.3.4\n";
  const size_t p1 = r.pos(recent), p2 = r.pos(signal), p3 = r.pos(info);
  ASSERT_NE(p1, std::string::npos) << r.text;
  ASSERT_NE(p2, std::string::npos) << r.text;
  ASSERT_NE(p3, std::string::npos) << r.text;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  /* The recent lines carry what was logged before the fault. */
  EXPECT_NE(r.text.find("last words before the fault", p1), std::string::npos);
  EXPECT_LT(r.text.find("last words before the fault", p1), p2);
  /* Only the record sinks see the first record: the warning's own text line,
   * its record, and the recent lines in the first fault record. */
  size_t seen = 0;
  for (size_t at = r.text.find("last words"); at != std::string::npos; at = r.text.find("last words", at + 1)) seen++;
  EXPECT_EQ(seen, 3u) << r.text;
  EXPECT_TRUE(r.has("\nInfo: os=linux app_arch=x86_64 app_ver=1.2.3.4\n")) << r.text;
  EXPECT_EQ(r.has("hook saw " + std::to_string(c.signo)), c.hook != Hook::none) << r.text;
}

INSTANTIATE_TEST_SUITE_P(Table, OsSignalFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

/* A hook that takes a fault signal keeps the process alive: the application
 * decides first, for every signal. */
TEST(OsSignal, HookDecidesFirstForFaultsToo)
{
  ChildResult r = run_in_child([] {
    arm({1, Hook::takes});
    raise(SIGBUS);
    LOGW("test", "went on\n");
    return 0;
  });
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.text;
  EXPECT_TRUE(r.has("went on\n"));
}

/* The logger's output callback runs with the logger's lock held; a signal
 * taken right there must neither wait for that lock nor lose its note. */
void raise_inside_logger(int, const char *, const char *line, int len)
{
  (void)!write(STDERR_FILENO, line, static_cast<size_t>(len));
  if (strstr(line, "raise here") != nullptr) raise(SIGUSR1);
}

TEST(OsSignal, NoteOfASignalTakenInsideTheLogger)
{
  ChildResult r = run_in_child([] {
    arm({1, Hook::none});
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, reinterpret_cast<void *>(raise_inside_logger), 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, reinterpret_cast<void *>(raise_inside_logger), 0);
    LOGW("test", "raise here\n");
    LOGW("test", "went on\n");
    return 0;
  });
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.text;
  EXPECT_TRUE(r.has(sig_text(SIGUSR1, " unprocessed\n"))) << r.text;
  EXPECT_TRUE(r.has("went on\n")) << r.text;
}

std::atomic<bool> g_logger_held{false};

/* Keeps the logger's lock for good once it sees its line. */
void hold_logger(int, const char *, const char *line, int)
{
  if (strstr(line, "hold the logger") == nullptr) return;
  g_logger_held.store(true);
  for (;;) pause();
}

/* A fault while another thread keeps the logger's lock still ends the
 * process with the fault status, not in a hang. */
TEST(OsSignal, FaultEndsWith254EvenWhenTheLoggerIsStuck)
{
  ChildResult r = run_in_child([] {
    arm({1, Hook::none});
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, reinterpret_cast<void *>(hold_logger), 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, reinterpret_cast<void *>(hold_logger), 0);
    std::thread([] { LOGW("test", "hold the logger\n"); }).detach();
    while (!g_logger_held.load()) usleep(1000);
    pl_assert_crash();
    return 0;
  });
  EXPECT_TRUE(r.exited(254)) << r.status << "\n" << r.text;
}

TEST(OsSignal, ExitSignalsAreIntQuitTerm)
{
  std::set<int> exits;
  for (int s = 1; s < NSIG; s++)
    if (os_sig_is_exit(s)) exits.insert(s);
  EXPECT_EQ(exits, (std::set<int>{SIGINT, SIGQUIT, SIGTERM}));
}

/* Fills dir with 12 "NN.core" files, one other file and a directory whose
 * name matches but that is no file. */
std::string make_dump_dir()
{
  char dir[] = "/tmp/os_signal_test.XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  for (int i = 0; i < 12; i++) {
    char name[64];
    snprintf(name, sizeof name, "%s/app_%02d.core", dir, i);
    close(open(name, O_WRONLY | O_CREAT, 0600));
  }
  close(open((std::string(dir) + "/notes.txt").c_str(), O_WRONLY | O_CREAT, 0600));
  mkdir((std::string(dir) + "/zz.core").c_str(), 0700);
  chmod(dir, 0755);
  return dir;
}

std::set<std::string> list_dir(const std::string &dir)
{
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

void remove_dump_dir(const std::string &dir)
{
  for (const auto &n : list_dir(dir)) {
    std::string p = dir + "/" + n;
    if (unlink(p.c_str()) != 0) rmdir(p.c_str());
  }
  rmdir(dir.c_str());
}

TEST(OsPaincSetDumpDir, RootKeepsTheTenNewestCoresAndLiftsTheCoreLimit)
{
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string dir = make_dump_dir();
  ASSERT_FALSE(dir.empty());
  struct rlimit core;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  /* Without CAP_SYS_RESOURCE a finite hard limit cannot be lifted. */
  const bool can_lift = core.rlim_max == RLIM_INFINITY;
  ChildResult r = run_in_child([&dir, &core, can_lift] {
    struct rlimit rl = {0, core.rlim_max};
    setrlimit(RLIMIT_CORE, &rl);
    if (os_painc_set_dump_dir(dir.c_str(), "qnbd") != 0) return 10;
    if (getrlimit(RLIMIT_CORE, &rl) != 0) return 11;
    return rl.rlim_cur == (can_lift ? RLIM_INFINITY : 0) ? 0 : 12;
  });
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.text;
  EXPECT_EQ(r.has("setrlimit error: "), !can_lift) << r.text;
  EXPECT_TRUE(r.has("[" + dir + "][qnbd]==>\n")) << r.text;
  const auto names = list_dir(dir);
  EXPECT_EQ(names.size(), 12u); /* 10 cores, the other file and the directory */
  EXPECT_FALSE(names.count("app_00.core"));
  EXPECT_FALSE(names.count("app_01.core"));
  EXPECT_TRUE(names.count("app_02.core"));
  EXPECT_TRUE(names.count("app_11.core"));
  EXPECT_TRUE(names.count("notes.txt"));
  EXPECT_TRUE(names.count("zz.core"));
  remove_dump_dir(dir);
}

TEST(OsPaincSetDumpDir, NoDirectoryChangesNothing)
{
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ChildResult r = run_in_child([] {
    struct rlimit rl;
    getrlimit(RLIMIT_CORE, &rl);
    rl.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &rl);
    if (os_painc_set_dump_dir(nullptr, "qnbd") != 0 || os_painc_set_dump_dir("", "qnbd") != 0) return 10;
    return getrlimit(RLIMIT_CORE, &rl) == 0 && rl.rlim_cur == 0 ? 0 : 11;
  });
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.text;
}

TEST(OsPaincSetDumpDir, NonRootGetsMinusOneAndNothingChanges)
{
  const std::string dir = make_dump_dir();
  ASSERT_FALSE(dir.empty());
  const auto before = list_dir(dir);
  ChildResult r = run_in_child([&dir] {
    struct rlimit rl;
    getrlimit(RLIMIT_CORE, &rl);
    rl.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &rl);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    if (os_painc_set_dump_dir(dir.c_str(), "qnbd") != -1) return 11;
    return getrlimit(RLIMIT_CORE, &rl) == 0 && rl.rlim_cur == 0 ? 0 : 12;
  });
  EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.text;
  EXPECT_EQ(list_dir(dir), before);
  remove_dump_dir(dir);
}

}  // namespace
