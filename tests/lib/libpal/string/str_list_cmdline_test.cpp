// Command-line splitting and joining, command names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/string/str_list.h"

namespace {

using Args = std::vector<std::string>;

// Both passes: count, then split into exactly the room the count asked for.
Args split(const char *line)
{
  int argc = -1, nchars = -1;
  EXPECT_EQ(str_cmdline_split(line, nullptr, nullptr, &argc, &nchars), 0);
  std::vector<char *> argv(argc + 1, reinterpret_cast<char *>(1));
  std::vector<char> buf(nchars + 1, '#');
  int room_argc = argc, room_chars = nchars;
  EXPECT_EQ(str_cmdline_split(line, argv.data(), buf.data(), &room_argc, &room_chars), 0);
  EXPECT_EQ(room_argc, argc);
  EXPECT_EQ(room_chars, nchars);
  EXPECT_EQ(argv[argc - 1], nullptr);
  EXPECT_EQ(buf[nchars], '#') << "wrote past the counted characters";
  return Args(argv.begin(), argv.begin() + argc - 1);
}

struct RoundTrip {
  const char *line;
  Args args;
};

// Lines made by Python's subprocess.list2cmdline(args) (Python 3.11); split
// must give the arguments back. The program name holds no quote and no
// backslash before a quote: the first argument takes backslashes literally.
TEST(StrCmdlineSplit, UndoesPythonList2cmdline)
{
  const RoundTrip rows[] = {
      {"prog", {"prog"}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog \"\"", {"prog", ""}},
      {"prog \"\" x \"\"", {"prog", "", "x", ""}},
      {"prog a\\\"b", {"prog", "a\"b"}},
      {"prog \"say \\\"hi\\\"\"", {"prog", "say \"hi\""}},
      {"prog a\\b", {"prog", "a\\b"}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},
      {"prog a\\", {"prog", "a\\"}},
      {"prog \"a b\\\\\"", {"prog", "a b\\"}},
      {"prog \"a b\\\\\\\\\"", {"prog", "a b\\\\"}},
      {"prog \\\\\\\"", {"prog", "\\\""}},
      {"prog \\\\\\\\\\\"x", {"prog", "\\\\\"x"}},
      {"prog \"x\\\\\\\" y\"", {"prog", "x\\\" y"}},
      {"prog \"tab\there\"", {"prog", "tab\there"}},
      {"prog \"\\\\server\\share\\dir name\\\\\"", {"prog", "\\\\server\\share\\dir name\\"}},
      {"\"my prog\" -o \"out file.txt\"", {"my prog", "-o", "out file.txt"}},
      {"\"C:\\Program Files\\x.exe\" arg", {"C:\\Program Files\\x.exe", "arg"}},
      {"prog \\\" \\\"\\\" a\\\"\\\"b", {"prog", "\"", "\"\"", "a\"\"b"}},
      {"prog \"  lead\" \"trail  \"", {"prog", "  lead", "trail  "}},
  };
  for (const RoundTrip &row : rows) EXPECT_EQ(split(row.line), row.args) << "line [" << row.line << "]";
}

TEST(StrCmdlineSplit, QuoteAndBackslashRules)
{
  const RoundTrip rows[] = {
      // Doubled quote inside quotes is one literal quote; outside, an empty pair.
      {"prog a\\\"b \"c d\" \"e\"\"f\"", {"prog", "a\"b", "c d", "e\"f"}},
      {"prog e\"\"f", {"prog", "ef"}},
      // Single and double quotes are interchangeable: either closes the other.
      {"prog 'a b' \"c'd e\"", {"prog", "a b", "cd", "e"}},
      {"prog it\\'s", {"prog", "it's"}},
      // The program name: quotes group, backslashes are plain.
      {"\"C:\\dir\\\"x y", {"C:\\dir\\x", "y"}},
      {"a\\\"b c", {"a\\b c"}},
      // Backslash runs before a quote halve; others stay.
      {"p \\\\\\\\\"a b\"", {"p", "\\\\a b"}},
      {"p \\\\\\\\\\\"a", {"p", "\\\\\"a"}},
      {"p a\\\\\\b", {"p", "a\\\\\\b"}},
      // Blanks: runs of spaces and tabs separate; leading and trailing are ignored.
      {"  p \t a  \t", {"p", "a"}},
      {"", {}},
      {" \t ", {}},
      // An unterminated quote runs to the end of the line.
      {"p \"a b", {"p", "a b"}},
  };
  for (const RoundTrip &row : rows) EXPECT_EQ(split(row.line), row.args) << "line [" << row.line << "]";
}

TEST(StrCmdlineSplit, CountPassReportsArgumentsPlusOne)
{
  int argc = 0, nchars = 0;
  ASSERT_EQ(str_cmdline_split("prog a\\\"b \"c d\" \"e\"\"f\"", nullptr, nullptr, &argc, &nchars), 0);
  EXPECT_EQ(argc, 5);
  EXPECT_EQ(nchars, 5 + 4 + 4 + 4);  // prog, a"b, c d, e"f with their NULs
}

TEST(StrCmdlineSplit, RefusesTooLittleRoom)
{
  const char *line = "prog alpha beta";
  char *argv[4];
  char buf[32];
  int argc = 4, nchars = 15;  // needs 16 characters
  EXPECT_EQ(str_cmdline_split(line, argv, buf, &argc, &nchars), -1);
  argc = 3, nchars = 16;  // needs 4 pointers
  EXPECT_EQ(str_cmdline_split(line, argv, buf, &argc, &nchars), -1);
  argc = 4, nchars = 16;
  EXPECT_EQ(str_cmdline_split(line, argv, buf, &argc, &nchars), 0);
  EXPECT_STREQ(argv[2], "beta");
}

TEST(StrArgvJoin, QuotesArgumentsWithSpaces)
{
  char *args[] = {(char *)"a", (char *)"b c"};
  char out[64];
  ASSERT_EQ(str_argv_join(2, args, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "a \"b c\" ");
  char small[6];
  EXPECT_EQ(str_argv_join(2, args, small, sizeof(small)), -1);
  EXPECT_STREQ(small, "");
}

TEST(StrCmdName, FirstWordAndReplacement)
{
  char out[16];
  EXPECT_STREQ(str_cmd_name("show config all", out, sizeof(out)), "show");
  EXPECT_STREQ(str_cmd_name("exit", out, sizeof(out)), "exit");
  EXPECT_STREQ(str_cmd_name("abcdefghijklmnopq x", out, 5), "abcd");            // first word is cut
  EXPECT_EQ(str_cmd_name("abcdefghijklmnopqrstu", out, sizeof(out)), nullptr);  // a whole text must fit
  EXPECT_STREQ(str_cmd_replace_name("s config", "show", out, sizeof(out)), "show config");
  EXPECT_STREQ(str_cmd_replace_name("s", "show", out, sizeof(out)), "show");
  EXPECT_EQ(str_cmd_replace_name("s 0123456789abcdef", "show", out, sizeof(out)), nullptr);
}

}  // namespace
