/* The editing call driven by a byte source: editing keys, the result and
 * errno of each way out, the history ring and its moves, history search and
 * completion. Standard output (the drawing) goes to a file the tests read. */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libledit/lineedit_int.h"

namespace {

struct Bytes {
  std::string s;
  size_t at = 0;
};

int next_byte(void *user)
{
  auto *b = static_cast<Bytes *>(user);
  if (b->at >= b->s.size()) return static_cast<int>(LE_KEY_EOF);
  return static_cast<unsigned char>(b->s[b->at++]);
}

std::vector<std::string> g_words; /* candidates the test callback offers */

void words_cb(const char *, lineedit_completions *list)
{
  for (const std::string &w : g_words) lineedit_completion_add(list, w.c_str(), nullptr);
}

class Edit : public testing::Test {
 protected:
  void SetUp() override
  {
    ledit::history_clear();
    ledit::cut_buffer()[0] = '\0';
    lineedit_completion_register(nullptr);
    g_words.clear();
    capture_ = tmpfile();
    ASSERT_NE(capture_, nullptr);
  }
  void TearDown() override
  {
    fclose(capture_);
    ledit::set_input(nullptr, nullptr);
  }

  /* One edit call over the typed bytes: the line, or "<null>". */
  std::string type(const std::string &bytes, int size = 256, bool internal = false)
  {
    in_ = Bytes{bytes};
    ledit::set_input(next_byte, &in_);
    buf_.assign(static_cast<size_t>(size), 'Z');
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture_), STDOUT_FILENO);
    errno = 12345;
    char *r = lineedit_edit(buf_.data(), size, "p> ", false, internal);
    err_ = errno;
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    rest_ = in_.s.substr(in_.at);
    return r != nullptr ? std::string(r) : "<null>";
  }

  std::string screen()
  {
    std::string s;
    rewind(capture_);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, capture_)) > 0) s.append(chunk, n);
    return s;
  }

  Bytes in_;
  std::string buf_;
  int err_ = 0;
  std::string rest_;
  FILE *capture_ = nullptr;
};

struct EditCase {
  const char *typed;
  const char *line;
};

const EditCase kEdits[] = {
    {"abc\r", "abc"},
    {"abc\n", "abc"},
    {"abc\x02\x02X\r", "aXbc"},             /* Ctrl-B */
    {"abc\x1b[D\x1b[DX\x1b[CY\r", "aXbYc"}, /* Left, Right */
    {"abc\x01X\r", "Xabc"},                 /* Ctrl-A */
    {"abc\x01\x05X\r", "abcX"},             /* Ctrl-E */
    {"abc\x1b[HX\x1b[FY\r", "XabcY"},       /* Home, End */
    {"abc\x08\r", "ab"},                    /* Ctrl-H */
    {"abc\x7f\r", "ab"},                    /* Backspace */
    {"abc\x01\x04\r", "bc"},                /* Ctrl-D deletes under the cursor */
    {"abc\x1b[D\x1b[3~\r", "ab"},           /* Delete */
    {"one two\x1b"
     "bX\r",
     "one Xtwo"},                        /* Alt-B */
    {"one two\x1b[1;5DX\r", "one Xtwo"}, /* Ctrl-Left */
    {"one two\x01\x1b"
     "fX\r",
     "oneX two"},                             /* Alt-F */
    {"one two\x01\x1b\x1b[CX\r", "oneX two"}, /* ESC+Right */
    {"hello world\x01\x1b"
     "u\r",
     "HELLO world"},
    {"HELLO World\x01\x1b"
     "l\r",
     "hello World"},
    {"hello world\x01\x1b"
     "c\x1b"
     "c\r",
     "Hello World"},
    {"a   b\x02\x02\x1b\\\r", "ab"}, /* Alt-\ */
    {"ab\x14\r", "ba"},              /* Ctrl-T at the end: the two before the cursor */
    {"abc\x02\x14X\r", "acbX"},      /* Ctrl-T inside: swap and move right */
    {"a b\x02\x14\r", "a b"},        /* a delimiter is never swapped */
    {"abc def\x1b"
     "b\x0b\r",
     "abc"}, /* Ctrl-K (and the trailing blank dropped) */
    {"abc def\x1b"
     "b\x0b\x01\x19\r",
     "defabc"}, /* Ctrl-K, Ctrl-A, Ctrl-Y */
    {"abc def\x1b"
     "b\x15\r",
     "def"},                         /* Ctrl-U */
    {"abc\x18xyz\r", "xyz"},         /* Ctrl-X */
    {"abc def\x1b\x7fX\r", "abc X"}, /* Alt-Backspace */
    {"ab-cd ef-gh\x1f"
     "X\r",
     "ab-cd ef-X"},                    /* Ctrl-_ */
    {"ab-cd ef-gh\x17X\r", "ab-cd X"}, /* Ctrl-W: back to the blank */
    {"abc def\x01\x1b"
     "d\r",
     " def"},                                          /* Alt-D */
    {"one two\x17\x19\x16\x1b[2~\r", "one twotwotwo"}, /* paste thrice */
    {"abc\x1b"
     "rxy\r",
     "xy"},          /* Alt-R */
    {"ab \r", "ab"}, /* one trailing blank dropped */
    {"ab  \r", "ab "},
    {"a\x1b[15~\x1b[Zb\r", "ab"}, /* unknown keys do nothing */
    {"a\x80\x1c"
     "b\r",
     "ab"}, /* nor do other codes */
};

TEST_F(Edit, KeysEditTheLine)
{
  for (const EditCase &c : kEdits) EXPECT_EQ(type(c.typed), c.line) << testing::PrintToString(std::string(c.typed));
}

TEST_F(Edit, LineStopsAtBufferSize)
{
  EXPECT_EQ(type("abcdef\r", 4), "abc");
  EXPECT_EQ(type("ab\x18"
                 "abcdef\x01\x19\x19\r",
                 8),
            "abcdef"); /* a paste that does not fit is refused */
}

TEST_F(Edit, WaysOutWithoutALine)
{
  EXPECT_EQ(type("\x04"), "<null>");
  EXPECT_EQ(err_, 0);
  EXPECT_EQ(type("ab\x07"
                 "cd\r"),
            "<null>");
  EXPECT_EQ(err_, EAGAIN);
  EXPECT_EQ(buf_.c_str(), std::string());
  EXPECT_EQ(rest_, "cd\r"); /* nothing read past the key */
  EXPECT_EQ(type(""), "<null>");
  EXPECT_EQ(err_, ENODATA);
  EXPECT_EQ(type("abc"), "<null>");
  EXPECT_EQ(err_, ENODATA);
}

TEST_F(Edit, HistoryKeepsNewLinesOnlyAndCapsAt256)
{
  type("x\r");
  type("x\r");
  type("history\r");
  type("\r");
  EXPECT_EQ(ledit::history_count(), 1u);
  type("  \r"); /* a blank becomes an empty line after the trailing blank is dropped */
  EXPECT_EQ(ledit::history_count(), 2u);
  ledit::history_clear();
  for (int i = 0; i <= LINEEDIT_HISTORY_MAX; i++) ledit::history_add(("l" + std::to_string(i)).c_str());
  EXPECT_EQ(ledit::history_count(), 257u);
  EXPECT_EQ(ledit::history_get(0), nullptr);
  EXPECT_STREQ(ledit::history_get(1), "l1");
  EXPECT_STREQ(ledit::history_get(256), "l256");
  EXPECT_STREQ(ledit::history_slot(0), "l256"); /* the 257th line took the oldest slot */
}

TEST_F(Edit, HistoryMoves)
{
  const EditCase moves[] = {
      {"\x1b[A\r", "three"},
      {"\x10\x10\r", "two"},                       /* Ctrl-P */
      {"\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\r", "one"}, /* stops at the oldest */
      {"cur\x1b[A\x1b[A\x1b[B\x1b[B\r", "cur"},    /* back down to the edited line */
      {"cur\x10\x0e\r", "cur"},                    /* Ctrl-N */
      {"cur\x1b[5~\r", "one"},                     /* PgUp */
      {"cur\x1b<\x1b>\r", "cur"},                  /* Alt-<, Alt-> */
      {"cur\x1b[A!\x1b[B\x1b[A\r", "three"},       /* a fetched line edited is not stored */
  };
  for (const EditCase &c : moves) {
    ledit::history_clear();
    for (const char *l : {"one", "two", "three"}) ledit::history_add(l);
    EXPECT_EQ(type(c.typed), c.line) << testing::PrintToString(std::string(c.typed));
  }
  ledit::history_clear();
  for (int i = 0; i < 300; i++) ledit::history_add(("l" + std::to_string(i)).c_str());
  EXPECT_EQ(type("\x1b[A\x1b[A\r"), "l298");
  EXPECT_EQ(type("\x1b[5~\r"), "l45"); /* the oldest reachable entry: count - 256 (301 lines now) */
}

TEST_F(Edit, InternalModeHasNoHistoryOrCompletion)
{
  ledit::history_add("old");
  g_words = {"show"};
  lineedit_completion_register(words_cb);
  EXPECT_EQ(type("a\x1b[A\x10\tb\r", 256, true), "ab");
  EXPECT_EQ(ledit::history_count(), 1u);
}

TEST_F(Edit, HistorySearch)
{
  for (const char *l : {"select a from t", "select b from t", "other line", "Select C where x"}) ledit::history_add(l);
  const EditCase searches[] = {
      {"\x12select -b -where\r\r\r", "select a from t"}, /* one match: the id is offered as 1 */
      {"\x12select\r2\r\r", "select b from t"},
      {"\x12SELECT -\"from t\"\r\r\r", "Select C where x"}, /* case-insensitive, quoted exclusion */
      {"keep\x12select\r9\r\r", "keep"},                    /* invalid id: the line comes back */
      {"keep\x12nomatch\r\r", "keep"},
      {"keep\x12select\x07\r", "keep"},    /* aborted prompt */
      {"other\x1bOS\r\r\r", "other line"}, /* F4 starts from the line */
  };
  for (const EditCase &c : searches) {
    EXPECT_EQ(type(c.typed), c.line) << testing::PrintToString(std::string(c.typed));
  }
  EXPECT_NE(screen().find("Invalid history id: 9\n"), std::string::npos);
  EXPECT_NE(screen().find("   1  select a from t\n   2  select b from t\n   3  Select C where x\n"), std::string::npos);
  EXPECT_STREQ(ledit::cut_buffer(), "other"); /* the last pattern text, for pasting */
}

TEST_F(Edit, TabCompletes)
{
  lineedit_completion_register(words_cb);
  struct {
    std::vector<std::string> words;
    const char *typed;
    const char *line;
  } cases[] = {
      {{"show"}, "sh\tx\r", "show x"}, /* one candidate: completed with a blank */
      {{"info"}, "show in\tx\r", "show info x"},
      {{"show", "shutdown"}, "SH\tx\r", "shx"}, /* common prefix in the candidate's spelling */
      {{"showinfo", "showdvar"}, "s\tx\r", "showx"},
      {{"show", "set", "source"}, "s\tx\r", "sx"},
      {{}, "s\tx\r", "sx"},
      {{"show"}, "sh\x02\tx\r", "sxh"},          /* only with the cursor at the end */
      {{"info", "inner"}, "xinf\tx\r", "xinfx"}, /* typed text is never taken back */
  };
  for (auto &c : cases) {
    g_words = c.words;
    EXPECT_EQ(type(c.typed), c.line) << c.typed;
  }
}

TEST_F(Edit, CompletionListsCandidates)
{
  lineedit_completion_register(words_cb);
  g_words = {"show", "set", "source"};
  type("s\t\r");
  const std::string s = screen();
  const size_t at = s.find("show");
  ASSERT_NE(at, std::string::npos) << s;
  EXPECT_NE(s.find("show      set       source\n", at), std::string::npos) << s; /* columns of longest + 4 */

  static std::vector<std::pair<std::string, std::string>> helped = {{"show", "Show it"}, {"system2", "Run"}};
  lineedit_completion_register([](const char *, lineedit_completions *list) {
    for (auto &[w, h] : helped) lineedit_completion_add(list, w.c_str(), h.c_str());
  });
  type("s\x1b=\r"); /* Alt-= lists without completing */
  EXPECT_NE(screen().find("show       Show it\nsystem2    Run\n"), std::string::npos) << screen();
}

TEST(LineeditList, AddRefusesWhatDoesNotFit)
{
  static lineedit_completions list;
  list.count = 0;
  lineedit_completion_add(nullptr, "x", nullptr);
  lineedit_completion_add(&list, nullptr, "h");
  EXPECT_EQ(list.count, 0);
  const std::string longword(100, 'w'), longhelp(400, 'h');
  lineedit_completion_add_color(&list, longword.c_str(), 3, longhelp.c_str(), 4);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(std::string(list.items[0].word), longword.substr(0, LINEEDIT_COMPL_WORD - 1));
  EXPECT_EQ(std::string(list.items[0].help), longhelp.substr(0, LINEEDIT_COMPL_HELP - 1));
  EXPECT_EQ(list.items[0].word_color, 3);
  for (int i = 1; i < LINEEDIT_COMPL_MAX + 5; i++) lineedit_completion_add(&list, "w", nullptr);
  EXPECT_EQ(list.count, LINEEDIT_COMPL_MAX);
}

}  // namespace
