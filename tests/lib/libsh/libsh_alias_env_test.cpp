// Aliases and the shell environment through shell sessions: the default
// aliases listed in bucket order and quoted, definitions and removals,
// NAME=VALUE assignments shown by env and removed by unset, and the rules
// that tell an assignment from a command.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/libsh/libsh_test_util.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new ShellEnv);

/* Every test starts from the defaults and the application's "sb". */
class ShellAlias : public ::testing::Test {
 protected:
  void TearDown() override
  {
    alias_exit();
    alias_init();
    libsh_alias_set("sb", "show block");
  }
  TermSession s;
};

TEST_F(ShellAlias, DefaultsListedInBucketOrderAndQuoted)
{
  EXPECT_EQ(s.run("alias"), 0);
  EXPECT_EQ(s.text(),
            "e='exit'\r\ns='show'\r\nc='call'\r\nq='quit'\r\na='alias'\r\nsb='show block'\r\n"
            "sc='show config'\r\nsd='show dvar'\r\nsi='show info'\r\nsl='show llog'\r\nsm='show memory'\r\n");
  EXPECT_EQ(s.nuls(), 1);
}

TEST_F(ShellAlias, DefineShowAndRemove)
{
  struct Case {
    const char *line;
    const char *out;
    int result;
  } cases[] = {
      {"alias x=show info", "info not found\r\n", 1}, /* the blank splits the arguments */
      {"alias x", "x='show'\r\n", 0},
      {"alias x='show info'", "", 0},
      {"alias x", "x='show info'\r\n", 0},
      {"alias =x", "=x not found\r\n", 1},
      {"alias y=\"it''s\"", "", 0}, /* doubled inside quotes: one apostrophe */
      {"alias y", "y='it'\\''s'\r\n", 0},
      {"alias z=a''b", "", 0},
      {"alias z", "z='ab'\r\n", 0},
      {"alias w=\"it''''s\"", "", 0},
      {"alias w", "w='it'\"''\"'s'\r\n", 0},
      {"alias -h", "", 0},
      {"unalias y nosuch", "nosuch not found\r\n", 1},
      {"alias y", "y not found\r\n", 1},
      {"unalias -h x", "", 0},
      {"alias x", "x='show info'\r\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(s.run(c.line), c.result);
    EXPECT_EQ(s.text(), c.out);
    EXPECT_EQ(s.nuls(), 1);
  }
  /* The alias takes the first word only, and once: "x" is "show info". */
  EXPECT_EQ(s.run("x"), 0);
  EXPECT_EQ(s.text().rfind("ver=", 0), 0u);
}

TEST_F(ShellAlias, ExpansionHappensOnce)
{
  libsh_alias_set("loop", "loop2");
  libsh_alias_set("loop2", "loop");
  EXPECT_EQ(s.run("loop"), -12);
  EXPECT_EQ(s.text().rfind("command not found: [loop2]", 0), 0u);
  libsh_alias_set("sd", "show");
  EXPECT_EQ(s.run("sd dvar"), 0); /* the rest of the command follows the value */
  EXPECT_EQ(s.text(), "log.level=dbg\r\n");
}

TEST_F(ShellAlias, UnaliasAllRemovesTheDefaults)
{
  EXPECT_EQ(s.run("unalias -a"), 0);
  EXPECT_EQ(s.run("s info"), -12);
  EXPECT_EQ(s.text().rfind("command not found: [s]\r\n", 0), 0u);
  EXPECT_EQ(s.run("alias"), 0);
  EXPECT_EQ(s.text(), "");
}

TEST_F(ShellAlias, UnaliasFindsTheOptionAfterANameUnlessPosixlyCorrect)
{
  EXPECT_EQ(s.run("unalias x -a"), 0);
  EXPECT_EQ(alias_get("s"), nullptr);
  TearDown();

  setenv("POSIXLY_CORRECT", "1", 1);
  EXPECT_EQ(s.run("unalias s -a"), 1);
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(s.text(), "-a not found\r\n");
  EXPECT_EQ(alias_get("s"), nullptr);
  EXPECT_STREQ(alias_get("e"), "exit");
}

/* Sessions on other threads change the tables while commands look them up. */
TEST_F(ShellAlias, ChangesFromOtherSessionsAreSafe)
{
  std::atomic<bool> stop{false}, looking{false};
  std::thread changer([&] {
    TermSession t;
    while (!looking) std::this_thread::yield();  // overlap even when the changer alone gets a core
    for (int i = 0; i < 500; i++) {
      t.run("alias qq='show dvar'; unalias qq; QN_RACE=" + std::to_string(i) + "; unset QN_RACE");
      t.run("alias qq=pwd");
    }
    stop = true;
  });
  int ran = 0;
  do {
    looking = true;
    int r = s.run("qq; env");
    EXPECT_TRUE(r == 0 || r == -12) << r;
    ran++;
  } while (!stop);
  changer.join();
  EXPECT_GT(ran, 0);
}

class ShellEnvv : public ::testing::Test {
 protected:
  TermSession s;
  /* The last line env prints. */
  std::string last_env_line()
  {
    EXPECT_EQ(s.run("env"), 0);
    std::string t = s.text();
    if (t.size() < 2) return "";
    std::string::size_type start = t.rfind("\r\n", t.size() - 3);
    return t.substr(start == std::string::npos ? 0 : start + 2,
                    t.size() - (start == std::string::npos ? 0 : start + 2) - 2);
  }
  size_t env_lines()
  {
    s.run("env");
    size_t n = 0;
    for (std::string::size_type p = 0; (p = s.out.find("\r\n", p)) != std::string::npos; p += 2) n++;
    return n;
  }
};

TEST_F(ShellEnvv, StartsAsACopyOfTheProcessEnvironment)
{
  size_t n = 0;
  while (environ[n] != nullptr) n++;
  ASSERT_GT(n, 0u);
  EXPECT_EQ(s.run("env"), 0);
  EXPECT_EQ(s.text().rfind(std::string(environ[0]) + "\r\n", 0), 0u);
}

TEST_F(ShellEnvv, AssignReplaceAndUnset)
{
  size_t base = env_lines();
  EXPECT_EQ(s.run("QN_T1=1"), 0);
  EXPECT_EQ(s.out, ""); /* no reply, no end mark */
  EXPECT_EQ(last_env_line(), "QN_T1=1");
  EXPECT_EQ(s.run("QN_T2=two words"), 0);
  EXPECT_EQ(last_env_line(), "QN_T2=two words");
  EXPECT_EQ(s.run("QN_T1=2"), 0);
  EXPECT_EQ(last_env_line(), "QN_T2=two words") << "a replaced value keeps its place";
  EXPECT_STREQ(envv_get("QN_T1"), "QN_T1=2");
  EXPECT_EQ(env_lines(), base + 2);
  EXPECT_EQ(getenv("QN_T1"), nullptr) << "the process environment is not changed";

  EXPECT_EQ(s.run("unset QN_T1 nosuch"), 0);
  EXPECT_EQ(envv_get("QN_T1"), nullptr);
  EXPECT_EQ(last_env_line(), "QN_T2=two words");
  EXPECT_EQ(s.run("unset QN_T2"), 0);
  EXPECT_EQ(env_lines(), base);
}

TEST_F(ShellEnvv, WhatIsNoAssignment)
{
  const std::string n255(255, 'n'), n256(256, 'n');
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {"A=1", 0},      {"A=", -1},       {"=b", -1},        {"A B=1", -1},    {"A\tB=1", -1},    {"X=a=b", -1},
      {"X=a b\tc", 0}, {n255 + "=v", 0}, {n256 + "=v", -1}, {"V=" + n255, 0}, {"V=" + n256, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(envv_assign(c.text.c_str()), c.result);
  }
  /* A text that is no assignment goes on to the command lookup. */
  EXPECT_EQ(s.run("X=a=b"), -12);
  EXPECT_EQ(s.text().rfind("command not found: [X=a=b]", 0), 0u);
  for (const char *name : {"A", "X", "V"}) envv_set(name, nullptr);
  EXPECT_STREQ(envv_get("A"), "A=");
}

}  // namespace
