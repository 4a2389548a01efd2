// Code tables, host name and environment access.
#include "libpal/env/os_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

TEST(CodeTable, DirectRowSearchAndMiss)
{
  /* Row 1 holds code 5: a lookup of 1 must not trust the row index alone. */
  const pl_code_t table[] = {{0, "zero"}, {5, "five"}, {2, "two"}, {-3, "minus"}, {4, nullptr}};
  const uint32_t n = 5;
  // Code 0 sits in row 0 and code 2 in row 2, so both can be found by using the code as an index.
  // Codes 5 and -3 do not match their row numbers and need the search.
  EXPECT_STREQ(pl_code2str(0, table, n), "zero");
  EXPECT_STREQ(pl_code2str(2, table, n), "two");
  EXPECT_STREQ(pl_code2str(5, table, n), "five");
  EXPECT_STREQ(pl_code2str(-3, table, n), "minus");
  // A row that exists but has a null name returns that null. The "unkown" text is kept for codes
  // without a row, so callers must be ready for both.
  EXPECT_EQ(pl_code2str(4, table, n), nullptr);

  // The returned text lives in a reused buffer, so a caller that needs it beyond the next miss has
  // to copy it.
  const char *miss1 = pl_code2str(1, table, n);
  EXPECT_STREQ(miss1, "unkown(1)");
  const char *miss2 = pl_code2str(-77, table, n);
  EXPECT_EQ(miss1, miss2); /* one buffer, overwritten by the next miss */
  EXPECT_STREQ(miss2, "unkown(-77)");
}

TEST(CodeTable, SortedLookupAfterSort)
{
  pl_code_t table[] = {{30, "c"}, {-1, "m"}, {10, "a"}, {20, "b"}, {1000, "k"}};
  // The sorted lookup depends on ascending codes, so the sort has to run before it and again after
  // codes change.
  pl_code_table_sort(table, 5);
  const int32_t order[] = {-1, 10, 20, 30, 1000};
  for (int i = 0; i < 5; i++) EXPECT_EQ(table[i].code, order[i]);
  EXPECT_STREQ(pl_code2str_sorted(-1, table, 5), "m");
  EXPECT_STREQ(pl_code2str_sorted(20, table, 5), "b");
  EXPECT_STREQ(pl_code2str_sorted(1000, table, 5), "k");
  // 15 falls between 10 and 20 and 2000 lies past the end; both give the same kind of miss text as
  // the linear lookup.
  EXPECT_STREQ(pl_code2str_sorted(15, table, 5), "unkown(15)");
  EXPECT_STREQ(pl_code2str_sorted(2000, table, 5), "unkown(2000)");
  EXPECT_STREQ(pl_code2str_sorted(7, table, 0), "unkown(7)");
}

TEST(CodeTable, SetAndReverseLookup)
{
  pl_code_t table[] = {{0, "verb"}, {1, nullptr}, {7, "dbg"}, {3, "dbg"}};
  // Setting replaces the name in an existing row and returns 0. A code without a row gives -1, as
  // 9 does below; no row is added.
  EXPECT_EQ(pl_code_table_set(1, table, 4, "one"), 0);
  EXPECT_STREQ(table[1].name, "one");
  EXPECT_EQ(pl_code_table_set(7, table, 4, "debug"), 0);
  EXPECT_STREQ(table[2].name, "debug");
  EXPECT_EQ(pl_code_table_set(9, table, 4, "x"), -1);

  EXPECT_EQ(pl_str2code("one", table, 4), 1);
  // Codes 7 and 3 both started as "dbg". Code 7 was renamed to "debug" above, so 3 is the one
  // match left.
  EXPECT_EQ(pl_str2code("dbg", table, 4), 3);
  EXPECT_EQ(pl_str2code("DBG", table, 4), -1); /* case counts */
  EXPECT_EQ(pl_str2code("nope", table, 4), -1);
  EXPECT_EQ(pl_str2code(nullptr, table, 4), -1);
  table[1].name = nullptr; /* null names are skipped, not compared */
  EXPECT_EQ(pl_str2code("verb", table, 4), 0);
}

TEST(CodeTable, MissesOnOtherThreadsDoNotTouchThisThreadsText)
{
  const pl_code_t table[] = {{0, "zero"}};
  const char *mine = pl_code2str(11, table, 1);
  // Joining at once guarantees that the other thread's miss is complete before the text of this
  // thread is checked.
  std::thread([&] { pl_code2str(22, table, 1); }).join();
  EXPECT_STREQ(mine, "unkown(11)");
}

TEST(Host, NameIsTheSystemsOrNone)
{
  char buf[256];
  char sys[256] = {};
  // gethostname need not terminate a name that was cut, so the last byte of the zeroed buffer is
  // held back as the terminator.
  gethostname(sys, sizeof(sys) - 1);
  // An empty name and the literal "(none)" are both reported as "none".
  std::string expect = (sys[0] == '\0' || strcmp(sys, "(none)") == 0) ? "none" : sys;
  EXPECT_EQ(os_get_hostname(buf, sizeof(buf)), buf);
  EXPECT_EQ(std::string(buf), expect);
}

TEST(Env, FormattedSetAndTypedGets)
{
  EXPECT_EQ(os_setenv_fmt("QN_TEST_FMT", "%s-%d", "v", 42), 0);
  EXPECT_STREQ(os_getenv("QN_TEST_FMT"), "v-42");

  std::string long_value(300, 'x');
  os_setenv_fmt("QN_TEST_FMT", "%s", long_value.c_str());
  EXPECT_STREQ(os_getenv("QN_TEST_FMT"), ""); /* too long for 256 characters: empty */

  // The variable is removed first, because an inherited value would hide the default of 0 for a
  // missing one.
  unsetenv("QN_TEST_NUM");
  EXPECT_EQ(os_getenv_int("QN_TEST_NUM"), 0);
  EXPECT_EQ(os_getenv_size("QN_TEST_NUM"), 0u);
  os_setenv("QN_TEST_NUM", "42", 1);
  EXPECT_EQ(os_getenv_int("QN_TEST_NUM"), 42);
  os_setenv("QN_TEST_NUM", "4K", 0); /* no overwrite */
  EXPECT_EQ(os_getenv_int("QN_TEST_NUM"), 42);
  os_setenv("QN_TEST_NUM", "4K", 1);
  // The size reader understands the K suffix: 4 * 1024 = 4096.
  EXPECT_EQ(os_getenv_size("QN_TEST_NUM"), 4096u);
  // The environment belongs to the whole process, so the variables are removed again for the tests
  // that follow.
  unsetenv("QN_TEST_NUM");
  unsetenv("QN_TEST_FMT");
}

}  // namespace
