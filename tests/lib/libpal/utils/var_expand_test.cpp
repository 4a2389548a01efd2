// Variable expansion: the "$name" and "${name}" forms through a caller's
// lookup, the environment and the glob lookup, the "%name%" forms, and the
// records for unknown names and unclosed braces.
#include "libpal/utils/var_expand.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "../value/var_test_util.h"
#include "libpal/env/os_malloc.h"

using var_test::log_capture;

namespace {

using Vars = std::map<std::string, std::string>;

// Looks names up in a map and records every name asked for.
struct Lookup {
  Vars vars;
  std::vector<std::string> asked;
  static char *fn(const char *name, void *user)
  {
    auto *self = static_cast<Lookup *>(user);
    self->asked.emplace_back(name);
    auto it = self->vars.find(name);
    return it != self->vars.end() ? os_strdup(it->second.c_str()) : nullptr;
  }
};

std::string take(char *p)
{
  std::string s = p != nullptr ? p : "<null>";
  os_free(p);
  return s;
}

const Vars kVars = {{"HOME", "/u"}, {"A", "1"}, {"B", "2"}, {"A.b", "dot"}, {"HOME x", "spaced"}, {"E", ""}};

TEST(ExpandDollar, Table)
{
  struct Case {
    const char *text;
    const char *want;
    const char *record;  // expected level-3 record, or nullptr for none
  } cases[] = {
      {"$HOME/x", "/u/x", nullptr},
      {"${HOME}x", "/ux", nullptr},
      {"${NOPE}", "${NOPE}", "[${NOPE}] var=[NOPE] get_failed"},
      {"$NOPE/y", "${NOPE}/y", "[$NOPE/y] var=[NOPE] get_failed"},
      {"a$", "a", nullptr},
      {"$", "", nullptr},
      {"a${HOME", "a${HOME", "[a${HOME] syntax error"},
      {"${", "${", "[${] syntax error"},
      {"${}", "", nullptr},
      {"$A$B", "12", nullptr},
      {"$$A", "1", nullptr},
      {"$A-$B", "1-2", nullptr},
      {"x:$A:y", "x:1:y", nullptr},
      {"$A=$B\\c", "1=2\\c", nullptr},
      {"$A.b", "dot", nullptr},                          // '.' belongs to the name
      {"$HOME x", "spaced", nullptr},                    // so does a blank
      {"[${E}]", "[]", nullptr},                         // empty value
      {"[$E]", "[${E]}", "[[$E]] var=[E]] get_failed"},  // ']' belongs to a bare name
      {"${A}${B}", "12", nullptr},
      {"${A}}", "1}", nullptr},
      {"{A}", "{A}", nullptr},
      {"plain text", "plain text", nullptr},
      {"", "", nullptr},
      {"$-", "-", nullptr},
  };
  for (const Case &c : cases) {
    Lookup lk{kVars, {}};
    log_capture log;
    EXPECT_EQ(take(str_expand_vars_imp(c.text, Lookup::fn, &lk)), c.want) << c.text;
    if (c.record)
      EXPECT_EQ(log.level_of(c.record), LOG2_ERR) << c.text << ": " << log.all();
    else
      EXPECT_EQ(log.all(), "") << c.text;
  }
}

TEST(ExpandDollar, LongNamesAndLongTexts)
{
  // Names far beyond any fixed area, unknown and known, and a long literal.
  std::string name(10000, 'N');
  Lookup lk{{{name, "v"}, {"A", "v"}}, {}};
  EXPECT_EQ(take(str_expand_vars_imp(("<${" + name + "}>").c_str(), Lookup::fn, &lk)), "<v>");
  ASSERT_EQ(lk.asked.size(), 1u);
  EXPECT_EQ(lk.asked[0], name);

  std::string unknown(9000, 'u');
  log_capture log;
  EXPECT_EQ(take(str_expand_vars_imp(("$" + unknown).c_str(), Lookup::fn, &lk)), "${" + unknown + "}");
  std::string lit(200000, 'x');
  EXPECT_EQ(take(str_expand_vars_imp((lit + "${A}" + lit).c_str(), Lookup::fn, &lk)), lit + "v" + lit);
  std::string open = "${" + std::string(5000, 'k');
  EXPECT_EQ(take(str_expand_vars_imp(open.c_str(), Lookup::fn, &lk)), open);
}

TEST(ExpandPercent, Table)
{
  struct Case {
    const char *text;
    const char *want;
  } cases[] = {
      {"%HOME%/x", "/u/x"},       {"%NOPE%", "%NOPE%"}, {"a%%b", "ab"}, {"50%", "50%"}, {"%A", "%A"}, {"%A%%B%", "12"},
      {"x%A%y%NOPE", "x1y%NOPE"}, {"%A%B%", "1B%"},     {"", ""},       {"%E%", ""},    {"%%%%", ""},
  };
  for (const Case &c : cases) {
    Lookup lk{kVars, {}};
    log_capture log;
    EXPECT_EQ(take(str_expand_pct_vars(c.text, Lookup::fn, &lk)), c.want) << c.text;
    EXPECT_EQ(log.all(), "") << c.text;  // an unknown name is no error here
  }
}

TEST(ExpandEnv, EnvironmentAndCopies)
{
  setenv("QNBD_T_HOME", "/u", 1);
  unsetenv("QNBD_T_UNSET");
  EXPECT_EQ(take(str_expand_env("$QNBD_T_HOME/x")), "/u/x");
  EXPECT_EQ(take(str_expand_pct_env("%QNBD_T_HOME%\\log")), "/u\\log");
  EXPECT_EQ(take(str_expand_pct_env("%QNBD_T_UNSET%")), "%QNBD_T_UNSET%");
  {
    log_capture log;
    EXPECT_EQ(take(str_expand_env("${QNBD_T_UNSET}")), "${QNBD_T_UNSET}");
  }

  char out[8];
  EXPECT_EQ(str_expand_env_copy("$QNBD_T_HOME/ab", out, sizeof out), 0);
  EXPECT_STREQ(out, "/u/ab");
  EXPECT_NE(str_expand_env_copy("$QNBD_T_HOME/abcdef", out, sizeof out), 0);  // strict copy: nothing
  EXPECT_STREQ(out, "");
  EXPECT_EQ(str_expand_pct_env_copy("%QNBD_T_HOME%", out, sizeof out), 0);
  EXPECT_STREQ(out, "/u");
  unsetenv("QNBD_T_HOME");
}

TEST(ExpandGlob, EveryVariableBecomesAWildcard)
{
  EXPECT_EQ(take(str_expand_glob("log_${DATE}_${N}.txt")), "log_?*_?*.txt");
  EXPECT_EQ(take(str_expand_glob("log_$N.txt")), "log_?*");  // a bare name takes the '.'
  char out[64];
  EXPECT_EQ(str_expand_vars_glob("/var/$APP/x.log", out, sizeof out), 0);
  EXPECT_STREQ(out, "/var/?*/x.log");
}

}  // namespace
