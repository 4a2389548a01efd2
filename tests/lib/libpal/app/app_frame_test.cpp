/* The process frame driving a small fake application: the order of the
 * start-up steps, the ini path and its fall-back, "-s" over the ini, the
 * one-shot modes and their exit statuses, the fatal checks, the banner and
 * the once-only shutdown. Start-up changes process-wide state (handlers,
 * working directory, logger), so each case runs in a child process. */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/liblog/log2_capture.h"
#include "libpal/app/app.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_init.h"
#include "libpal/pal.h"
#include "libpal/vfile/vfile.h"

namespace {

// The fake hooks append to this in the order the frame calls them, so one string shows both which
// steps ran and their order. EXPECT_EXIT runs its block in a child process, so what a case adds
// there is not seen by the next one.
std::string g_trace;
int g_target = 0;
// Row "count" writes through to g_target; the null row ends the table. The last field of a row
// holds the text given with "-s" until it is applied, and the start-up test checks that it is null
// again afterwards.
os_opt_kv_t g_kv[] = {{"count", &g_target, OS_OPT_KV_INT, nullptr}, {nullptr, nullptr, 0, nullptr}};
int g_lib_exit_runs = 0;
// Set by a case before start(); fake_cmd and fake_check_instance hand these two values to the
// frame as their results.
int g_cmd_result = 0;
int g_instance_result = 0;

void add(const std::string &s) { g_trace += (g_trace.empty() ? "" : ",") + s; }

std::string cwd()
{
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Records the working directory as well, which shows whether this hook ran before or after the
// frame moved to the executable's directory.
int fake_lib_init()
{
  add("lib_init(cwd=" + cwd() + ")");
  return 0;
}

// The slot must hold null or a string from the os_ allocator, because the old value is freed
// first; an option given twice then keeps the last value without a leak.
void set_text(char **slot, const char *v)
{
  os_free(*slot);
  *slot = os_strdup(v);
}

/* Enough of an option parser for the frame's stored options. */
int fake_opt_proc(int argc, char **argv)
{
  add("opt_proc");
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // An option that ends the line gets an empty value instead of the null that closes argv.
    const char *next = i + 1 < argc ? argv[i + 1] : "";
    // The comma keeps the i++ inside the branch, so an option's value is not read as an option
    // itself. With "-s COUNT=7 -q", i goes from 1 to 2 here and the loop continues at 3.
    if (a == "-s")
      os_opt_kv_get(g_app_opt.kv_table, next), i++;
    else if (a == "-c")
      set_text(&g_app_opt.conf_path, next), i++;
    else if (a == "-e")
      set_text(&g_app_opt.cmd, next), i++;
    else if (a == "-o")
      set_text(&g_app_opt.log_file, next), i++;
    else if (a == "-l")
      set_text(&g_app_opt.log_level, next), i++;
    else if (a == "-p")
      g_app_opt.dump = 1;
    else if (a == "-q")
      g_app_opt.quiet = 1;
  }
  // Unknown arguments are skipped without an error, which lets a case pass words such as "two
  // words" and "-x" just to see them in the command line.
  return 0;
}

// Writes 5 as an ini file would. A "-s" value survives only if the frame applies it after this
// hook. The hook accepts a path it never opens, so a failure over an unreadable file has to come
// from the frame.
int fake_conf_init(const char *path)
{
  add(std::string("conf_init(") + (path != nullptr ? path : "<null>") + ")");
  g_target = 5;
  return 0;
}

char *fake_dump() { return os_strdup("dump-line-1\ndump-line-2\n"); }

// Command mode ends the process inside start(), so code after start() cannot report anything; the
// terminal log setting and the trace are therefore printed from here.
int fake_cmd(const char *pipe, uint32_t port, const char *cmd)
{
  log2_conf_t conf{};
  log2_get_conf(nullptr, &conf);
  fprintf(stderr, "terminal_log=%d\n", conf.shell_out);
  add(std::string("cmd(") + (pipe != nullptr ? pipe : "<null>") + "," + std::to_string(port) + "," + cmd + ")");
  fprintf(stderr, "trace=[%s]\n", g_trace.c_str());
  return g_cmd_result;
}

int fake_check_instance()
{
  add("check_instance");
  return g_instance_result;
}

// Counts its runs so that a second app_exit() can be seen not to call it again.
int fake_lib_exit()
{
  g_lib_exit_runs++;
  return 0;
}

// Fills in what the frame needs for a normal start. Call it before start() and change single
// fields between the two; called later, it would overwrite those changes.
void fake_app()
{
  g_app.app_name = "frame";
  g_app.app_ver = "9.8.7.6";
  g_app.app_ver_date = "2026-1-2";
  g_app.app_desc = "Frame Test";
  g_app.app_copyright = "(c) test";
  g_app.app_conf_file = "frame.ini";
  g_app.lib_init = fake_lib_init;
  g_app.opt_proc = fake_opt_proc;
  g_app.conf_file_init = fake_conf_init;
  g_app.conf_dump_proc = fake_dump;
  g_app.shell_connet_cmd = fake_cmd;
  g_app.check_instance = fake_check_instance;
  g_app.lib_exit = fake_lib_exit;
  g_app_opt.kv_table = g_kv;
  g_app_opt.shell_port = 6781;
  g_app_opt.warn_not_root = 1;
  // Off by default, so the child stays in the directory it was started from; the hook order case
  // turns it on.
  g_app_opt.chdir_exe_dir = 0;
}

// Runs the frame's start-up with "frame" as argv[0] followed by args. The argument strings die
// when this returns, so an option hook has to copy what it keeps, as set_text does.
void start(std::vector<const char *> args)
{
  std::vector<std::string> store = {"frame"};
  for (const char *a : args) store.emplace_back(a);
  std::vector<char *> argv;
  // Pointers are taken only once store is complete: a growing vector moves its strings and would
  // leave earlier pointers dangling. The null added afterwards closes argv and is not counted in
  // argc.
  for (std::string &s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  app_opt_init(static_cast<int>(store.size()), argv.data());
}

void print_trace() { fprintf(stderr, "trace=[%s]\n", g_trace.c_str()); }

// The result keeps its final slash, so a file name can be appended directly: "/a/b/test" gives
// "/a/b/". If the link cannot be read, the result is empty.
std::string exe_dir()
{
  char buf[4096];
  // readlink does not terminate its result, hence the byte held back for the next line; a result
  // of -1 puts the terminator at index 0.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = '\0';
  std::string p = buf;
  return p.substr(0, p.rfind('/') + 1);
}

/* A POSIX regular expression that matches the text literally. */
std::string lit(const std::string &text)
{
  // Paths go into expected patterns through this, so "frame.ini" becomes "frame\.ini" and its dot
  // no longer matches any character.
  std::string out;
  for (char c : text) {
    if (strchr(".[]()*+?{}|^$\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

TEST(AppFrame, StartupRunsTheHooksInOrderAndSettingsWinOverTheIni)
{
  // Taken in the parent, whose directory the child inherits: lib_init must still see it, while the
  // directory printed after start() must be the executable's. The latter is compared without its
  // final slash, since getcwd gives none. The value 7 must beat the 5 from the ini hook, and
  // "COUNT" must find the row "count".
  const std::string started_in = cwd();
  EXPECT_EXIT(
      {
        fake_app();
        g_app_opt.chdir_exe_dir = 1;
        start({"-s", "COUNT=7", "-q"});
        fprintf(stderr, "target=%d row_freed=%d cwd=%s\n", g_target, g_kv[0].value == nullptr ? 1 : 0, cwd().c_str());
        print_trace();
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "target=7 row_freed=1 cwd=" + lit(exe_dir().substr(0, exe_dir().size() - 1)) +
          "\ntrace=\\[lib_init\\(cwd=" + lit(started_in) + "\\),opt_proc,conf_init\\([^)]*/frame\\.ini\\),check_instance\\]");
}

TEST(AppFrame, IniPathComesFromTheOptionOrBesideTheExecutable)
{
  // Created in the parent because it must exist before the children start; the process id keeps
  // parallel runs from sharing a file.
  const std::string beside = exe_dir() + "frame_beside_" + std::to_string(getpid()) + ".ini";
  std::ofstream(beside) << "[x]\n";
  struct Case {
    const char *name;
    std::vector<const char *> args;
    const char *conf_file;
    std::string want;
  };
  // A null conf_file stands for the name of the file just created. In the last case no such file
  // exists, yet the hook must still be given the full path beside the executable.
  const Case cases[] = {
      {"existing -c file", {"-c", beside.c_str()}, "frame.ini", beside},
      {"no -c, file beside the executable", {}, nullptr, beside},
      {"no -c, nothing beside the executable", {}, "frame_absent.ini", exe_dir() + "frame_absent.ini"},
  };
  // Only the bare name goes into app_conf_file, so the directory in the expected path has to be
  // added by the frame.
  const std::string beside_name = beside.substr(beside.rfind('/') + 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          fake_app();
          g_app.app_conf_file = c.conf_file != nullptr ? c.conf_file : beside_name.c_str();
          start(c.args);
          print_trace();
          exit(0);
        },
        ::testing::ExitedWithCode(0), "conf_init\\(" + lit(c.want) + "\\)");
  }
  unlink(beside.c_str());
}

TEST(AppFrame, SettingsThatCannotBeReadStopTheStartAndNoFileTurnsTheConsolesOff)
{
  const std::string dir = exe_dir();
  const std::string missing = dir + "frame_missing_" + std::to_string(getpid()) + ".ini";
  struct Case {
    const char *name;
    std::vector<const char *> args;
    int (*conf_init)(const char *);
    int status;
    std::string out;
  };
  // Four cases must end with status 1 inside start() and never reach the "ports=" line. The last
  // one goes on without a file and must print both ports as 0, although they were set to 6781 and
  // 6780 before the start.
  const Case cases[] = {
      {"-c of a missing file", {"-q", "-c", missing.c_str()}, fake_conf_init, 1,
       "settings file \\[" + lit(missing) + "\\] cannot be read: "},
      {"-c of a directory", {"-q", "-c", dir.c_str()}, fake_conf_init, 1,
       "settings file \\[" + lit(dir) + "\\] cannot be read: "},
      {"a file the application refuses", {"-q", "-c", "/dev/null"}, [](const char *) { return -1; }, 1,
       "settings file \\[/dev/null\\] not applied"},
      {"a number setting that is no number", {"-q", "-s", "count=x"}, fake_conf_init, 1, "-s count=x: not a number"},
      {"no file at all: both consoles off", {"-q"}, fake_conf_init, 0,
       "no settings file .*stay off(.|\n)*ports=0,0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          fake_app();
          g_app.app_conf_file = "frame_absent.ini";
          g_app.conf_file_init = c.conf_init;
          g_app_opt.http_port = 6780;
          start(c.args);
          fprintf(stderr, "ports=%u,%u\n", g_app_opt.shell_port, g_app_opt.http_port);
          exit(0);
        },
        ::testing::ExitedWithCode(c.status), c.out);
  }
}

TEST(AppFrame, StartupFillsTheSystemFactsAndTheEnvironment)
{
  // The clock is read just before start(), so start_time must lie between that value and 5 seconds
  // later. The argument with a blank must come back quoted in cmdline, and the pattern is left
  // open after "-x".
  EXPECT_EXIT(
      {
        fake_app();
        const auto before = static_cast<uint64_t>(time(nullptr));
        start({"-q", "two words", "-x"});
        char name[64];
        os_thread_name_get(name, sizeof name);
        const bool ok = g_app.started == 1 && strcmp(g_app.os_name, "linux") == 0 &&
                        strcmp(g_app.arch_name, "x86_64") == 0 && g_app.os_id == 3 && g_app.arch_id == 1 &&
                        g_app.host_name[0] != '\0' && g_app.start_time >= before && g_app.start_time <= before + 5 &&
                        g_app.boot_age > 0 && g_app.start_tick > 0 && qn_stdout != nullptr &&
                        pl_global_mutex() != nullptr;
        const bool pid_ok = std::to_string(getpid()) == os_getenv("pid");
        fprintf(stderr, "facts=%d pid=%d start=%s name=%s cmdline=[%s]\n", ok ? 1 : 0, pid_ok ? 1 : 0,
                os_getenv("proc_start_time"), name, g_app.cmdline);
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      std::string("facts=1 pid=1 start=[0-9]{14} name=main_[0-9a-f]{4}_[0-9]+ cmdline=\\[frame -q \"two words\" -x"));
}

TEST(AppFrame, PlInitSetsLimitsMaskAndSigpipeOnceAndPlExitClosesTheLogger)
{
  // The calls are doubled to show that a repeated pl_init() still returns 0 and a repeated
  // pl_exit() does no harm. umask can only be read by setting it, and the 0 left behind matters to
  // nobody because the child ends here.
  EXPECT_EXIT(
      {
        EXPECT_EQ(pl_init(), 0);
        EXPECT_EQ(pl_init(), 0);
        const mode_t mask = umask(0);
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        struct sigaction sa;
        sigaction(SIGPIPE, nullptr, &sa);
        fprintf(stderr, "mask=%03o nofile_raised=%d sigpipe_ignored=%d\n", static_cast<unsigned>(mask),
                rl.rlim_cur == rl.rlim_max ? 1 : 0, sa.sa_handler == SIG_IGN ? 1 : 0);
        pl_exit();
        pl_exit();
        fprintf(stderr, "mutex_gone=%d logger_closed=%d\n", pl_global_mutex() == nullptr ? 1 : 0,
                LOGE("test", "after exit\n") == -1 ? 1 : 0);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "mask=022 nofile_raised=1 sigpipe_ignored=1\nmutex_gone=1 logger_closed=1");
}

TEST(AppFrame, DumpModePrintsTheDumpAndEndsWithZero)
{
  // EXPECT_EXIT matches only stderr, so stdout is pointed at it to make the dump visible. The
  // exit(7) is reached only if start() returns, which would then fail the status check.
  EXPECT_EXIT(
      {
        fake_app();
        dup2(2, 1);
        start({"-q", "-p"});
        exit(7);
      },
      ::testing::ExitedWithCode(0), "dump-line-1\ndump-line-2\n");
  // Without a dump hook the mode still ends with 0 and only says that the hook is not set.
  EXPECT_EXIT(
      {
        fake_app();
        g_app.conf_dump_proc = nullptr;
        start({"-q", "-p"});
        exit(7);
      },
      ::testing::ExitedWithCode(0), "g_app\\.conf_dump_proc = NULL!");
}

TEST(AppFrame, CommandModeStatusFollowsTheClientResultAndSkipsTheInstanceCheck)
{
  struct Case {
    int result;
    int status;
  };
  // Zero and positive results give status 0, negative ones 1. The trace has no check_instance
  // entry, so the -1 set for that hook has no effect.
  for (const Case c : {Case{0, 0}, Case{12, 0}, Case{-1, 1}, Case{-40, 1}}) {
    SCOPED_TRACE(c.result);
    EXPECT_EXIT(
        {
          fake_app();
          g_cmd_result = c.result;
          g_instance_result = -1; /* another instance runs: "-e" still talks to it */
          start({"-q", "-e", "show info;show dvar"});
          exit(7);
        },
        ::testing::ExitedWithCode(c.status),
        "trace=\\[lib_init\\(cwd=[^)]*\\),opt_proc,conf_init\\([^)]*/frame\\.ini\\),cmd\\(<null>,6781,show info;show "
        "dvar\\)\\]");
    // The same mapping is checked once more by a direct call in the parent.
    EXPECT_EQ(app_cmd_exit_status(c.result), c.status);
  }
}

TEST(AppFrame, CommandModeSilencesTheTerminalLogUnlessAsked)
{
  // The variable is removed first, so a value from the environment the tests run in cannot decide
  // the result; fake_cmd prints the setting that is compared.
  EXPECT_EXIT(
      {
        unsetenv("QN_LOG_SH");
        fake_app();
        start({"-q", "-e", "x"});
      },
      ::testing::ExitedWithCode(0), "terminal_log=0");
  EXPECT_EXIT(
      {
        setenv("QN_LOG_SH", "1", 1);
        fake_app();
        start({"-q", "-e", "x"});
      },
      ::testing::ExitedWithCode(0), "terminal_log=1");
}

TEST(AppFrame, AnotherInstanceEndsTheProcessWithOne)
{
  // The empty pattern accepts any output; only the status counts. A start() that carried on would
  // end with 0 instead.
  EXPECT_EXIT(
      {
        fake_app();
        g_instance_result = -1;
        start({"-q"});
        exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(AppFrame, MissingApplicationFieldsAreFatal)
{
  // breakit must run after fake_app(), which would otherwise fill the field again. The failed
  // check is recognised by status 254 and by the text of its expression.
  struct Case {
    const char *name;
    void (*breakit)();
    std::vector<const char *> args;
    const char *expr;
  };
  const Case cases[] = {
      {"name", [] { g_app.app_name = nullptr; }, {"-q"}, "g_app\\.app_name!=NULL"},
      {"description", [] { g_app.app_desc = nullptr; }, {"-q"}, "g_app\\.app_desc!=NULL"},
      {"version", [] { g_app.app_ver = nullptr; }, {"-q"}, "g_app\\.app_ver!=NULL"},
      {"version date", [] { g_app.app_ver_date = nullptr; }, {"-q"}, "g_app\\.app_ver_date!=NULL"},
      {"ini file name", [] { g_app.app_conf_file = nullptr; }, {"-q"}, "g_app\\.app_conf_file!=NULL"},
      {"command client",
       [] {
         g_app.shell_connet_cmd = nullptr;
         setenv("QN_LOG_SH", "1", 1); /* keep the record on the terminal */
       },
       {"-q", "-e", "x"},
       "g_app\\.shell_connet_cmd!=NULL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          fake_app();
          c.breakit();
          start(c.args);
          exit(0);
        },
        ::testing::ExitedWithCode(254), std::string("expr\\[") + c.expr + "\\]: assert failed");
  }
}

TEST(AppFrame, RelativeDumpDirectoryIsTakenFromTheExecutableDirectory)
{
  struct Case {
    const char *dir;
    std::string want;
  };
  // The relative path is joined to the executable's directory although the working directory is
  // not changed here; an absolute path and an empty one must stay as they are.
  const Case cases[] = {{"dumps/here", exe_dir() + "dumps/here"}, {"/var/tmp/abs", "/var/tmp/abs"}, {"", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EXIT(
        {
          fake_app();
          g_app_opt.panic_dump_dir = os_strdup(c.dir);
          start({"-q"});
          fprintf(stderr, "dir=[%s]\n", g_app_opt.panic_dump_dir);
          exit(0);
        },
        ::testing::ExitedWithCode(0), "dir=\\[" + lit(c.want) + "\\]");
  }
}

TEST(AppFrame, MissingLogSinksAreReportedAndStartupGoesOnButABadLevelStopsIt)
{
  // The "went-on" line proves that start() returned despite the log file; in the level case below,
  // status 1 shows that it did not.
  EXPECT_EXIT(
      {
        fake_app();
        start({"-q", "-o", "/tmp/frame-test.log"});
        fprintf(stderr, "went-on\n");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "log file \\[/tmp/frame-test\\.log\\] not opened: .*went-on");
  /* A level that names nothing would leave the log at another level than asked. */
  EXPECT_EXIT(
      {
        fake_app();
        start({"-q", "-l", "loud"});
        fprintf(stderr, "went-on\n");
        exit(0);
      },
      ::testing::ExitedWithCode(1), "-l loud: no log level keyword");
}

TEST(AppFrame, BannerIsPrintedUnlessQuietAndLoggedWhenAsked)
{
  // This case runs in the test process itself and never calls start(), so the system names and the
  // command line that start-up would fill in are set by hand.
  fake_app();
  g_app.os_name = "linux";
  g_app.arch_name = "x86_64";
  char buf[APP_BANNER_SIZE];
  EXPECT_STREQ(app_banner_text(buf, sizeof buf), "frame-linux-x86_64 v9.8.7.6 (2026-1-2) - Frame Test");

  struct Case {
    const char *name;
    uint32_t quiet, log_banner, log_cmdline;
    const char *want_stderr;
    std::vector<std::string> want_records;
  };
  const std::string banner = buf;
  const Case cases[] = {
      {"printed, not logged", 0, 0, 1, "frame-linux-x86_64 v9.8.7.6 (2026-1-2) - Frame Test\n(c) test\n", {}},
      {"quiet and logged: records only", 1, 1, 1, "", {banner + "\n", "cmdline=[frame -x] os=["}},
      {"logged without the command line", 1, 1, 0, "", {banner + "\n"}},
  };
  str_safecopy(g_app.cmdline, sizeof g_app.cmdline, "frame -x");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_app_opt.quiet = c.quiet;
    g_app_opt.log_banner = c.log_banner;
    g_app_opt.log_cmdline = c.log_cmdline;
    log2test::capture_on();
    log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, log2test::int_arg(1), 0);
    log2test::StderrCapture err;
    app_baner();
    // Both captures end before the first check, so failure messages reach the real stderr and an
    // ASSERT that leaves the test early does not leave the log capture on.
    const std::string text = err.stop();
    std::vector<log2test::Line> lines = log2test::take();
    log2test::capture_off();
    EXPECT_EQ(text, c.want_stderr);
    ASSERT_EQ(lines.size(), c.want_records.size());
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_EQ(lines[i].level, LOG2_DBG);
      // rfind from position 0 compares only the beginning, because the text after "os=[" depends
      // on the machine.
      EXPECT_EQ(lines[i].text.rfind(c.want_records[i], 0), 0u) << lines[i].text;
    }
  }
  // Later cases fork from this process and would inherit these options. Nothing in them was
  // allocated here, so clearing the bytes loses no memory.
  memset(&g_app_opt, 0, sizeof g_app_opt);
}

TEST(AppFrame, ExitRunsTheLibraryExitHookOnceAndEmptiesTheOptions)
{
  // The options hold allocated strings from "-c", "-o" and http_user when app_exit() runs.
  // Checking each byte for zero also shows that no pointer to a released string is left for the
  // second call.
  EXPECT_EXIT(
      {
        fake_app();
        start({"-q", "-c", "/dev/null", "-o", "/tmp/frame-test.log"});
        g_app_opt.http_user = os_strdup("u");
        app_exit();
        app_exit();
        bool zero = true;
        const auto *bytes = reinterpret_cast<const unsigned char *>(&g_app_opt);
        for (size_t i = 0; i < sizeof g_app_opt; i++) zero = zero && bytes[i] == 0;
        fprintf(stderr, "lib_exit_runs=%d options_zero=%d\n", g_lib_exit_runs, zero ? 1 : 0);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "lib_exit_runs=1 options_zero=1");
}

}  // namespace
