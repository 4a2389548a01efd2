// Glob matching, pattern lists and POSIX regex matching.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/regex/pl_regex.h"

namespace {

// Reference results of Python's fnmatch.fnmatchcase(text, pattern) (Python
// 3.11). Row bit i is the result for kGlobTexts[i]. Patterns hold no
// backslash: fnmatch has no escape character. Regenerate with:
//   for p in pats: "".join("1" if fnmatch.fnmatchcase(t, p) else "0" for t in texts)
const char *const kGlobTexts[] = {"",   "a",    "b",  "x",  "ab",  "abc",  "a.log", "a.LOG",  ".log",     "dx",
                                  "bx", "]",    "[",  "-",  "!",   "a-",   "axb",   "abbbc",  "abxcd",    "foo.tar.gz",
                                  "a1", "ab12", "*",  "?",  "[!]", "acbc", "aXbXc", "abcdef", "abXcdYef", "aaa",
                                  "ba", "x]",   "[a", "a[", "z",   "cx",   "e",     "^"};

struct GlobRow {
  const char *pattern;
  const char *expect;
};

const GlobRow kFnmatchRows[] = {
    {"", "10000000000000000000000000000000000000"},
    {"*", "11111111111111111111111111111111111111"},
    {"?", "01110000000111100000001100000000001011"},
    {"**", "11111111111111111111111111111111111111"},
    {"*?", "01111111111111111111111111111111111111"},
    {"?*", "01111111111111111111111111111111111111"},
    {"?*?", "00001111111000011111110011111111110100"},
    {"a", "01000000000000000000000000000000000000"},
    {"a*", "01001111000000011110110001111100010000"},
    {"*a", "01000000000000000000000000000110100000"},
    {"*a*", "01001111000000011111110001111110110000"},
    {"a**b", "00001000000000001000000000000000000000"},
    {"a*b*c", "00000100000000000100000001100000000000"},
    {"a?c", "00000100000000000000000000000000000000"},
    {"*.log", "00000010100000000000000000000000000000"},
    {"*.LOG", "00000001000000000000000000000000000000"},
    {"?.log", "00000010000000000000000000000000000000"},
    {"*.tar.gz", "00000000000000000001000000000000000000"},
    {"ab*cd*ef", "00000000000000000000000000011000000000"},
    {"[abc]x", "00000000001000000000000000000000000100"},
    {"[!a-c]x", "00000000010000000000000000000000000000"},
    {"[a-c]*", "01101111001000011110110001111110010100"},
    {"[]]", "00000000000100000000000000000000000000"},
    {"[!]]", "01110000000011100000001100000000001011"},
    {"[]a]", "01000000000100000000000000000000000000"},
    {"[a-]", "01000000000001000000000000000000000000"},
    {"[!a-]", "00110000000110100000001100000000001011"},
    {"[", "00000000000010000000000000000000000000"},
    {"a[", "00000000000000000000000000000000010000"},
    {"[a", "00000000000000000000000000000000100000"},
    {"*[", "00000000000010000000000000000000010000"},
    {"[[]", "00000000000010000000000000000000000000"},
    {"[!!]", "01110000000111000000001100000000001011"},
    {"[*]", "00000000000000000000001000000000000000"},
    {"[?]", "00000000000000000000000100000000000000"},
    {"*[0-9]", "00000000000000000000110000000000000000"},
    {"[a-z]*[0-9]", "00000000000000000000110000000000000000"},
    {"[z-a]", "00000000000000000000000000000000000000"},
    {"[!z-a]", "01110000000111100000001100000000001011"},
    {"[!]", "00000000000000000000000010000000000000"},
    {"[]", "00000000000000000000000000000000000000"},
    {"[^a]", "01000000000000000000000000000000000001"},
    {"[a-c-e]", "01100000000001000000000000000000000010"},
    {"x[]]", "00000000000000000000000000000001000000"},
    {"*c", "00000100000000000100000001100000000000"},
    {"a*a", "00000000000000000000000000000100000000"},
    {"*b*", "00101100001000001110010001111010000000"},
    {"[ab][ab]", "00001000000000000000000000000010000000"},
    {"a[!b]*", "00000011000000011000100001100100010000"},
    {"*[!a]", "00111111111111111111111111111001011111"},
};

TEST(PlGlobMatch, AgreesWithPythonFnmatchcase)
{
  constexpr size_t n = sizeof(kGlobTexts) / sizeof(kGlobTexts[0]);
  for (const GlobRow &row : kFnmatchRows) {
    ASSERT_EQ(strlen(row.expect), n) << row.pattern;
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(pl_glob_match(row.pattern, kGlobTexts[i], 0, 0), row.expect[i] - '0')
          << "pattern [" << row.pattern << "] text [" << kGlobTexts[i] << "]";
    }
  }
}

struct Case {
  const char *pattern;
  const char *text;
  int nocase;
  int expect;
};

TEST(PlGlobMatch, CaseFoldingAndEscapes)
{
  const Case cases[] = {
      {"*.Log", "a.log", 0, 0}, {"*.Log", "a.log", 1, 1},
      {"*.log", "A.LOG", 1, 1}, {"[A-C]x", "bx", 1, 1},  // ranges fold too
      {"[a-c]X", "BX", 1, 1},   {"[!A-C]x", "bx", 1, 0},
      {"?", "\xc3\xa9", 0, 0},                           // bytes, not characters
      {"??", "\xc3\xa9", 0, 1}, {"a\\*b", "a*b", 0, 1},  // backslash makes "*" literal
      {"a\\*b", "axb", 0, 0},   {"a\\?", "a?", 0, 1},
      {"a\\?", "ab", 0, 0},     {"\\[x]", "[x]", 0, 1},
      {"\\[x]", "x", 0, 0},     {"a\\", "a\\", 0, 1},  // a trailing backslash stands for itself
      {"a\\", "a", 0, 0},       {"/?:*", "/C:/x", 1, 1},
      {"?:*", "/C:/x", 1, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(pl_glob_match(c.pattern, c.text, c.nocase, 0), c.expect)
        << "pattern [" << c.pattern << "] text [" << c.text << "] nocase " << c.nocase;
}

// One backtrack point is enough: a long run of near-matches stays linear in
// pattern x text instead of exploding like naive recursion would.
TEST(PlGlobMatch, ManyStarsOnLongTextFinish)
{
  std::string text(20000, 'a');
  EXPECT_EQ(pl_glob_match("*a*a*a*a*a*a*a*a*b", text.c_str(), 0, 0), 0);
  text += 'b';
  EXPECT_EQ(pl_glob_match("*a*a*a*a*a*a*a*a*b", text.c_str(), 0, 1), 1);
}

TEST(PlGlobMatch, NullArgumentsDoNotMatch)
{
  EXPECT_EQ(pl_glob_match(nullptr, "a", 0, 0), 0);
  EXPECT_EQ(pl_glob_match("a", nullptr, 0, 0), 0);
}

TEST(StrGlobList, AnyPatternOfTheList)
{
  EXPECT_EQ(str_glob_list("vmdk", "raw|vmdk|vdi"), 1);
  EXPECT_EQ(str_glob_list("VMDK", "raw|vmdk|vdi"), 0);
  EXPECT_EQ(str_glob_list_nocase("VMDK", "raw|vmdk|vdi"), 1);
  EXPECT_EQ(str_glob_list("x.qni", "*.ini|*.qni|*.inf"), 1);
  EXPECT_EQ(str_glob_list("x.txt", "*.ini|*.qni|*.inf"), 0);
  EXPECT_EQ(str_glob_list("", "a||b"), 1);  // an empty pattern matches the empty text
  EXPECT_EQ(str_glob_list("a", ""), 0);
  // A pattern longer than the copy area on the stack still matches.
  std::string longpat = "x|" + std::string(1000, '?') + "|y";
  EXPECT_EQ(str_glob_list(std::string(1000, 'z').c_str(), longpat.c_str()), 1);
  EXPECT_EQ(str_glob_list_match("A.E01", "*.000|*.e01", 1, 1), 1);
}

struct RegexCase {
  const char *pattern;
  const char *text;
  int icase;
  int expect;
};

TEST(RegMatch, ExtendedSyntaxWithOptionalCase)
{
  const RegexCase cases[] = {
      {"^ab+c$", "abbbc", 0, 1},
      {"^ab+c$", "ac", 0, 0},
      {"(foo|bar)[0-9]{2}", "xbar42y", 0, 1},  // extended: groups, alternation, bounds
      {"(foo|bar)[0-9]{2}", "bar4", 0, 0},
      {"^ABC$", "abc", 0, 0},
      {"^ABC$", "abc", 1, 1},
      {"a.c", "a\nc", 0, 1},
      {"", "anything", 0, 1},
  };
  for (const RegexCase &c : cases) {
    EXPECT_EQ(regmatch_imp(c.pattern, c.text, c.icase), c.expect) << c.pattern << " / " << c.text;
    EXPECT_EQ(c.icase ? regmatch_icase(c.text, c.pattern) : regmatch(c.text, c.pattern), c.expect);
  }
}

TEST(RegMatch, BadExpressionIsNoMatch)
{
  EXPECT_EQ(regmatch("(", "("), 0);
  EXPECT_EQ(regmatch("a", "a{2,1}"), 0);
  EXPECT_EQ(regmatch(nullptr, "a"), 0);
}

}  // namespace
