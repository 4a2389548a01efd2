// Completion of shell lines: command names with their colours and help
// texts, variable names of show, call and set, range items of a settable
// variable, and words longer than their fields.
#include <memory>

#include "lib/libsh/libsh_test_util.h"

namespace {

// Feeds unfinished lines to libsh_complete and compares the offered words with lists in a fixed
// order. complete() hands each call a new result list and copies the words out of it, while
// colours and help texts are read from the list itself. VariableNames registers a test variable
// and a test function that are not removed here, so later tests in the same process see them as
// well.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ShellEnv);

char *text_get() { return nullptr; }
rvar_t g_rv = {"disk_io", "test variable", text_get};
int fn_noop(libsh_ctx *, int, char **) { return 0; }
fvar_t g_fv = {"tlog2", "test function", fn_noop};

struct Got {
  std::vector<std::string> words;
  // Owned through a pointer, so returning a Got does not move the items, and a reference such as
  // show in CommandNames holds as long as its Got lives.
  std::unique_ptr<libsh_compl_list> list{new libsh_compl_list{}};
};

Got complete(const std::string &line)
{
  Got g;
  libsh_complete(line.c_str(), g.list.get());
  for (int i = 0; i < g.list->count; i++) g.words.push_back(g.list->items[i].word);
  return g;
}

using W = std::vector<std::string>;

TEST(ShellComplete, CommandNames)
{
  Got all = complete("");
  ASSERT_EQ(all.words.size(), 16u);
  EXPECT_EQ(all.words.front(), "show");
  EXPECT_EQ(all.words.back(), "?");
  const libsh_compl_item &show = all.list->items[0];
  EXPECT_EQ(show.word_color, 132);
  EXPECT_STREQ(show.help, "Show the status of the program");
  EXPECT_EQ(all.list->items[9].word_color, 135) << "rows from 8 on";
  EXPECT_NE(all.list->items[0].help_color, all.list->items[1].help_color);

  EXPECT_EQ(complete("s").words, (W{"show", "set", "source", "system2", "system3"}));
  EXPECT_EQ(complete("SY").words, (W{"system2", "system3"}));
  EXPECT_EQ(complete("nosuch").words, W{});
  EXPECT_EQ(complete("nosuch x").words, W{});
  EXPECT_EQ(complete("pwd ").words, W{}) << "no completer";
}

TEST(ShellComplete, VariableNames)
{
  // Both objects live at file scope, so the pointers given to the shell stay valid after this
  // test.
  libsh_rvar_add(&g_rv);
  libsh_fvar_add(&g_fv);
  EXPECT_EQ(complete("show ").words, (W{"info", "memory", "llog", "dvar", "disk_io"}));
  EXPECT_EQ(complete("show d").words, (W{"dvar", "disk_io"}));
  EXPECT_EQ(complete("show DI").words, W{"disk_io"});
  EXPECT_EQ(complete("show").words, W{}) << "no blank after the command yet";
  EXPECT_EQ(complete("show dvar ").words, W{});
  /* The shell's own test functions come first, in their order. */
  Got call = complete("call ");
  ASSERT_EQ(call.words, (W{"kill", "null", "thread_except", "stack_over", "tlog", "tlog2"}));
  EXPECT_EQ(call.list->items[0].word_color, 134);
  EXPECT_EQ(call.list->items[5].word_color, 134);
}

TEST(ShellComplete, SettableNamesAndRangeItems)
{
  EXPECT_EQ(complete("set ").words, (W{"log.level", "log.level"}));
  EXPECT_EQ(complete("set LOG").words, W{"log.level"});
  // The words already finished decide what is offered: names after the command, range items after
  // a settable name, nothing after a value.
  EXPECT_EQ(complete("set log.level ").words, (W{"verb", "dbg", "info", "noti", "warn", "err", "crit"}));
  EXPECT_EQ(complete("set log.level d").words, W{"dbg"});
  EXPECT_EQ(complete("set log.level dbg ").words, W{});
  EXPECT_EQ(complete("set nosuch ").words, W{});
}

TEST(ShellComplete, LongWordsAreCutToTheirFields)
{
  // The letter i also begins info, yet the cut word must not be taken for a prefix of it.
  std::string word(1000, 'i');
  EXPECT_EQ(complete("show " + word).words, W{});
  EXPECT_EQ(complete(word + " " + word + " " + word + " " + word + " " + word).words, W{});
  EXPECT_EQ(complete("set log.level " + word).words, W{});
}

}  // namespace
