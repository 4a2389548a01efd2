// Command lines through a shell session: what each line writes, how many
// end marks (NUL bytes) its reply carries and what it returns; the repeat of
// the last line, the refusal of over-long lines, "help" that never runs the
// command it describes, and the exit hook.
#include <unistd.h>

#include <sstream>

#include "lib/libsh/libsh_test_util.h"

namespace {

// Runs whole command lines through a session and compares the text without end marks, the number
// of NUL bytes and the returned value. The fixture installs a counting exit hook, so a test can
// tell exit, which calls it, from quit, which only sets the session's exit_flag. A session
// remembers its last good line and its end marks, so the order of the run() calls inside a test
// matters. Several tests expect the log level to be dbg, and the test that changes it has to set
// it back.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ShellEnv);

// The hook takes no arguments, so its count has to live at file scope; SetUp zeroes it before each
// test.
int g_exit_calls = 0;
int count_exit() { return ++g_exit_calls; }

// Splits at "\r\n" only and keeps empty lines: "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> out;
  std::string::size_type pos = 0, nl;
  while ((nl = text.find("\r\n", pos)) != std::string::npos) {
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 2;
  }
  // Text that ends in "\r\n" leaves pos at its size and adds no empty element, so callers can
  // compare exact line counts.
  if (pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

struct LineCase {
  const char *line;
  const char *out; /* exact terminal output, end marks left out */
  // A command that replies ends its reply with one NUL: "sd;sd" has 2, a comment line or a quoting
  // error has 0.
  int nuls;
  // The table has -12 for unknown names, -1 for a quoting error and for some missing arguments,
  // and 1 for some usage replies. A line of several commands returns the result of the one that
  // stopped it.
  int result;
};

class ShellExec : public ::testing::Test {
 protected:
  void SetUp() override
  {
    g_exit_calls = 0;
    libsh_set_exit_cb(count_exit);
  }
  // The hook is set without naming a session, so it is taken out again before tests that do not
  // use this fixture.
  void TearDown() override { libsh_set_exit_cb(nullptr); }
  TermSession s;
};

TEST_F(ShellExec, LineTable)
{
  const LineCase cases[] = {
      {"foo", "command not found: [foo]\r\nType `help` to learn how to use prompt\r\n", 1, -12},
      {"# note", "", 0, 0},
      {"  #x; show dvar", "log.level=dbg\r\n", 1, 0},
      {"echo \"a b", "", 0, -1},
      {"echo 'a;b' \"c;d\"", "a;bc;d\r\n", 1, 0},
      {"echo a b", "ab\r\n", 1, 0},
      {"echo -x", "-x\r\n", 1, 0},
      {"echo - -n", "--n\r\n", 1, 0},
      {"echo -n a", "a", 1, 0},
      {"echo -e 'x\\cy'", "xy", 1, 0},
      {"echo -e 'a\\101\\\\'", "aA\\\r\n", 1, 0},
      {"echo -E 'a\\101'", "a\\101\r\n", 1, 0},
      {"echo -h", "echo [opt] [string|var]...\r\nEcho the STRING(s) to output\r\n\t-h Display this help\r\n", 1, 1},
      {"set log.level",
       "Set public options\r\nset log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\r\n", 1, -1},
      {"set -h", "Set public options\r\nset log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\r\n",
       1, 0},
      {"set nosuch 1", "error: The set variable 'nosuch' does not exist\r\n", 1, -12},
      {"call",
       "call application commands\r\ncall kill -- Execute exit() to exit the process\r\n"
       "call null -- null memory access exception\r\ncall thread_except -- Thread exception handling test\r\n"
       "call stack_over -- Test thread stack exceeded limit\r\ncall tlog -- Test All log level output\r\n",
       1, -1},
      {"call nosuch", "error: The call func 'nosuch' does not exist\r\n", 1, -12},
      {"call -h", "error: The call func '-h' does not exist\r\n", 1, -12},
      {"show -h", "error: The show variable '-h' does not exist\r\n", 1, -12},
      {"show memory", "", 1, 0},
      {"show dvar", "log.level=dbg\r\n", 1, 0},
      {"help pwd", "pwd\r\nPrint working directory\r\n\t-h Display this help\r\n", 1, 0},
      {"help exit", "exit\r\nExit the service program\r\n", 1, 0},
      {"help quit", "quit\r\nQuit the current session\r\n", 1, 0},
      {"help env", "env\r\nDisplay all variables\r\n", 1, 0},
      {"? unset", "unset [var ...]\r\nCancel environment variable\r\n\t-h Display this help\r\n", 1, 0},
      {"help source", "source [opt] [file]...\r\nExec commands from file\r\n-h: Display this help\r\n", 1, 0},
      {"help system3", "system2 \"cmd|cmd2|cmd3\"\r\nExecute a quick shell command\r\n-h: Display this help\r\n", 1, 0},
      {"source", "source [opt] [file]...\r\nExec commands from file\r\n-h: Display this help\r\n", 1, 1},
      {"system2", "system2 \"cmd|cmd2|cmd3\"\r\nExecute a shell command\r\n-h: Display this help\r\n", 1, 1},
      {"unset", "unsetenv: Too few arguments\r\n", 1, -1},
      {"show dvar; foo; show dvar",
       "log.level=dbg\r\ncommand not found: [foo]\r\nType `help` to learn how to use prompt\r\n", 2, -12},
      {"sd;sd", "log.level=dbg\r\nlog.level=dbg\r\n", 2, 0},
  };
  // One session runs the rows from top to bottom, so a new row that changes an alias, a variable
  // or the log level would also act on the rows below it.
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(s.run(c.line), c.result);
    EXPECT_EQ(s.text(), c.out);
    EXPECT_EQ(s.nuls(), c.nuls);
  }
  EXPECT_EQ(g_exit_calls, 0);
  EXPECT_EQ(s.ctx.exit_flag, 0);
}

TEST_F(ShellExec, ShowInfoLinesInOrder)
{
  // The last two spellings go through the default aliases s='show' and si='show info' and must
  // give the same reply.
  for (const char *line : {"show info", "s info", "si"}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(s.run(line), 0);
    EXPECT_EQ(s.nuls(), 1);
    EXPECT_EQ(s.out.back(), '\0');
    std::vector<std::string> got = lines_of(s.text());
    const char *keys[] = {"ver=",        "ver_date=", "start_time=", "is_root=",      "log_level=",
                          "cpu_endian=", "os_info=",  "hw_info=",    "os_start_time="};
    // Has to be an ASSERT: the checks below index got by position and would read past its end if
    // lines were missing.
    ASSERT_EQ(got.size(), std::size(keys));
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].rfind(keys[i], 0), 0u) << got[i];
    EXPECT_EQ(got[0], "ver=1.2.6.0");
    EXPECT_EQ(got[1], "ver_date=2026-7-14");
    EXPECT_EQ(got[2].rfind("start_time='", 0), 0u) << "a duration holds a blank";
    EXPECT_EQ(got[3], std::string("is_root=") + (geteuid() == 0 ? "1" : "0"));
    EXPECT_EQ(got[4], "log_level=dbg");
    EXPECT_EQ(got[5], "cpu_endian=little");
  }
}

TEST_F(ShellExec, SeparatorsRunInOrderAndStopAtTheFirstFailure)
{
  /* The blank item is a command of its own (an empty one); b never runs. */
  EXPECT_EQ(s.run("a; ;b"), -12);
  // One mark ends the listing printed by a, the default alias of alias, and one ends the error for
  // the blank item. A third would mean that b ran.
  EXPECT_EQ(s.nuls(), 2);
  std::string t = s.text();
  EXPECT_EQ(t.rfind("e='exit'\r\n", 0), 0u) << t;
  EXPECT_NE(t.find("command not found: []\r\n"), std::string::npos);
  EXPECT_EQ(t.find("[b]"), std::string::npos);

  EXPECT_EQ(s.run("show info; show dvar"), 0);
  EXPECT_EQ(s.nuls(), 2);
}

TEST_F(ShellExec, EmptyLineRepeatsTheLastGoodLine)
{
  EXPECT_EQ(s.run(""), 0); /* nothing to repeat yet */
  EXPECT_EQ(s.out, std::string(1, '\0'));

  ASSERT_EQ(s.run("show dvar"), 0);
  std::string first = s.out;
  // A line of blanks counts as empty and repeats too.
  EXPECT_EQ(s.run("   "), 0);
  EXPECT_EQ(s.out, first);

  // show dvar was the last good line. If foo left it stored, the empty line would print
  // log.level=dbg instead of a lone end mark.
  EXPECT_EQ(s.run("foo"), -12);
  EXPECT_EQ(s.run(""), 0);
  EXPECT_EQ(s.out, std::string(1, '\0')) << "an unknown command is not repeated";

  // Stores a good line again, so that the quoting error has something to clear.
  ASSERT_EQ(s.run("show dvar"), 0);
  EXPECT_EQ(s.run("echo 'x"), -1);
  EXPECT_EQ(s.run(""), 0);
  EXPECT_EQ(s.out, std::string(1, '\0')) << "a quoting error is not repeated";
}

TEST_F(ShellExec, OverLongLineIsRefusedNotRunNorRepeated)
{
  ASSERT_EQ(s.run("show dvar"), 0);
  for (size_t len : {size_t(4096), size_t(5000)}) {
    SCOPED_TRACE(len);
    // "echo " takes 5 characters, so 4096 means 4091 times x, one character more than the longest
    // line accepted.
    std::string line = "echo " + std::string(len - 5, 'x');
    EXPECT_EQ(s.run(line), -1);
    EXPECT_EQ(s.nuls(), 1);
    EXPECT_NE(s.text().find("error: line too long"), std::string::npos);
    EXPECT_EQ(s.text().find("xxxx"), std::string::npos) << "nothing of the line ran";
    EXPECT_EQ(s.run(""), 0);
    EXPECT_EQ(s.out, std::string(1, '\0')) << "the line before is not repeated either";
  }
  /* The longest line that fits still runs. */
  std::string fits = "echo " + std::string(4095 - 5, 'y');
  EXPECT_EQ(s.run(fits), 0);
  EXPECT_EQ(s.text(), std::string(4090, 'y') + "\r\n");
}

TEST_F(ShellExec, HelpNeverRunsTheCommand)
{
  // e is the default alias of exit, so "help e" also shows that an alias given as an argument does
  // not lead to running the command.
  for (const char *line : {"help exit", "? exit", "help quit", "help e", "help help"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(s.run(line), 0);
    EXPECT_EQ(s.nuls(), 1);
  }
  // Both checks are needed: the count would reveal exit, but quit never calls the hook and shows
  // only in exit_flag.
  EXPECT_EQ(g_exit_calls, 0);
  EXPECT_EQ(s.ctx.exit_flag, 0);
}

TEST_F(ShellExec, HelpTableListsEveryCommandInOrder)
{
  // An unknown name and help itself both give the full table, without an error.
  for (const char *line : {"help", "help nosuch", "help help"}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(s.run(line), 0);
    std::vector<std::string> got = lines_of(s.text());
    const char *names[] = {"show", "set",    "call",    "pwd",     "alias", "unalias", "unset", "echo",
                           "env",  "source", "system2", "system3", "exit",  "quit",    "help",  "?"};
    // Three lines follow the 16 commands: an empty one and two lines of advice, at indexes 16 to
    // 18.
    ASSERT_EQ(got.size(), std::size(names) + 3);
    // A name is padded to 10 columns before the tab, so show gets 6 blanks and 11 characters cover
    // both. A name longer than 10 would make the unsigned subtraction wrap.
    for (size_t i = 0; i < std::size(names); i++)
      EXPECT_EQ(got[i].substr(0, 11), std::string(names[i]) + std::string(10 - strlen(names[i]), ' ') + "\t");
    EXPECT_EQ(got[0], "show      \tShow the status of the program");
    EXPECT_EQ(got[15], "?         \tSynonym for `help'");
    EXPECT_EQ(got[16], "");
    EXPECT_EQ(got[17], "For more information, type 'help command' for each command.");
    EXPECT_EQ(got[18], "e.g. help pwd");
  }
}

TEST_F(ShellExec, ExitRunsTheHookAndQuitDoesNot)
{
  EXPECT_EQ(s.run("quit"), 0);
  EXPECT_EQ(s.out, std::string(2, '\0'));
  EXPECT_EQ(s.ctx.exit_flag, 1);
  EXPECT_EQ(g_exit_calls, 0);

  // A second session is needed because exit_flag is already set on the first one.
  TermSession t;
  EXPECT_EQ(t.run("e"), 0); /* the default alias of exit */
  EXPECT_EQ(t.out, std::string(2, '\0'));
  EXPECT_EQ(t.ctx.exit_flag, 1);
  EXPECT_EQ(g_exit_calls, 1);
  EXPECT_EQ(t.ctx.end_marks, 2u);
}

TEST_F(ShellExec, SetChangesTheLogLevel)
{
  EXPECT_EQ(s.run("set log.level info; show dvar"), 0);
  EXPECT_EQ(s.text(), "log.level=info\r\n");
  EXPECT_EQ(s.run("set log.level nosuch"), -1);
  EXPECT_EQ(s.text().rfind("error: ", 0), 0u);
  // Other tests expect log.level=dbg, so the level must not stay at info.
  EXPECT_EQ(s.run("set log.level dbg"), 0);
}

TEST_F(ShellExec, PwdPrintsTheWorkingDirectory)
{
  char dir[4096];
  ASSERT_NE(getcwd(dir, sizeof dir), nullptr);
  EXPECT_EQ(s.run("pwd"), 0);
  EXPECT_EQ(s.text(), std::string(dir) + "\r\n");
}

TEST_F(ShellExec, EndMarksAreCountedOnTheSession)
{
  // Counted as a difference, so only this line matters: two show commands reply, while the
  // assignment and the comment add no mark.
  uint64_t before = s.ctx.end_marks;
  s.run("show dvar; show dvar; X_EXEC=1; # c");
  EXPECT_EQ(s.ctx.end_marks - before, 2u);
  EXPECT_EQ(s.nuls(), 2);
}

/* The web console keeps the output as it is: blanks, tabs and "\n". */
TEST(ShellBuffer, OutputIsKeptAsWritten)
{
  BufSession b;
  // The length is given because a string built from the bare literal would stop before the NUL.
  // The terminal table above expects "ab" for echo a b, where the buffer keeps the blank.
  EXPECT_EQ(b.run("echo -n a b"), std::string("a b\0", 4));
  EXPECT_EQ(b.run("echo -e 'a\\tb'"), std::string("a\tb\n\0", 5));
  EXPECT_EQ(b.run("quit"), std::string("\0\0", 2));
  EXPECT_EQ(b.run("X_BUF=1"), "");
}

}  // namespace
