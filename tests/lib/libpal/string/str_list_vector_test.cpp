// String vectors: push flags, find and sort, the splitters, and str_list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/basic/pl_array.h"
#include "libpal/string/str_list.h"

namespace {

using Strings = std::vector<std::string>;

// Copies the items into std::string, so that comparisons go by text and not by pointer.
Strings items(const str_vector &v)
{
  Strings out;
  for (uint64_t i = 0; i < v.count; i++) out.emplace_back(v.items[i]);
  return out;
}

// A vector on the stack that always releases what it holds.
struct Vec {
  str_vector v;
  explicit Vec(uint32_t flags) { str_vector_init(&v, flags); }
  // Runs on an early return from a failed ASSERT too. It clears only the contents, as the
  // str_vector itself is a member and not a heap object.
  ~Vec() { str_vector_clear(&v); }
};

TEST(StrVector, PushFlags)
{
  struct Row {
    uint32_t flags;
    Strings pushed;
    Strings kept;
  };
  // Each row lists what is pushed and what must remain. With STR_VEC_F_UNIQUE the first spelling
  // wins: under STR_VEC_F_NOCASE, "A" is dropped because "a" is already there.
  const Row rows[] = {
      {0, {"a", "", "a", "A"}, {"a", "", "a", "A"}},
      {STR_VEC_F_SKIP_EMPTY, {"a", "", "b", ""}, {"a", "b"}},
      {STR_VEC_F_UNIQUE, {"a", "b", "a", "A"}, {"a", "b", "A"}},
      {STR_VEC_F_UNIQUE | STR_VEC_F_NOCASE, {"a", "b", "A", "B", "c"}, {"a", "b", "c"}},
      {STR_VEC_F_OWN | STR_VEC_F_UNIQUE | STR_VEC_F_SKIP_EMPTY, {"x", "", "x", "y"}, {"x", "y"}},
  };
  for (const Row &row : rows) {
    Vec v(row.flags);
    // A push that is skipped as empty or duplicate still returns 0, so the return value does not
    // tell whether an item was added.
    for (const std::string &s : row.pushed) ASSERT_EQ(str_vector_push_back(&v.v, s.c_str()), 0);
    EXPECT_EQ(items(v.v), row.kept) << "flags 0x" << std::hex << row.flags;
  }
}

TEST(StrVector, OwnedCopiesOutliveTheSource)
{
  Vec v(STR_VEC_F_OWN);
  {
    std::string temp = "temporary";
    ASSERT_EQ(str_vector_push_back(&v.v, temp.c_str()), 0);
    // Changing the text before the string goes away makes a vector that kept only the pointer fail
    // the check below.
    temp.assign("overwritten");
  }
  EXPECT_STREQ(v.v.items[0], "temporary");
}

TEST(StrVector, NullPushFailsAndGrowthKeepsItems)
{
  Vec v(STR_VEC_F_OWN);
  EXPECT_EQ(str_vector_push_back(&v.v, nullptr), -1);
  EXPECT_EQ(v.v.count, 0u);
  // The text from std::to_string lives only until the end of this statement, so the vector needs
  // its own copies. Item i holds the text of i, which is why "57" must be found at index 57.
  for (int i = 0; i < 100; i++) ASSERT_EQ(str_vector_push_back(&v.v, std::to_string(i).c_str()), 0);
  ASSERT_EQ(v.v.count, 100u);
  EXPECT_GE(v.v.capacity, 100u);
  EXPECT_STREQ(v.v.items[0], "0");
  EXPECT_STREQ(v.v.items[99], "99");
  EXPECT_EQ(str_vector_find(&v.v, "57"), 57);
  EXPECT_EQ(str_vector_find(&v.v, "100"), -1);
}

TEST(StrVector, FindAndSortFollowTheCaseFlag)
{
  const char *words[] = {"delta", "Alpha", "charlie", "Bravo"};
  Vec exact(0), nocase(STR_VEC_F_NOCASE);
  for (const char *w : words) {
    str_vector_push_back(&exact.v, w);
    str_vector_push_back(&nocase.v, w);
  }
  EXPECT_EQ(str_vector_find(&exact.v, "alpha"), -1);
  EXPECT_EQ(str_vector_find(&nocase.v, "alpha"), 1);
  str_vector_sort(&exact.v);
  str_vector_sort(&nocase.v);
  // These four words sort alike in both modes, so this result alone does not show which comparison
  // was used.
  EXPECT_EQ(items(exact.v), (Strings{"Alpha", "Bravo", "charlie", "delta"}));
  EXPECT_EQ(items(nocase.v), (Strings{"Alpha", "Bravo", "charlie", "delta"}));
  // "Zulu" tells the modes apart: by strcmp a capital Z sorts before a small c, so it lands third
  // and not last.
  str_vector_push_back(&exact.v, "Zulu");
  str_vector_sort(&exact.v);
  EXPECT_EQ(items(exact.v), (Strings{"Alpha", "Bravo", "Zulu", "charlie", "delta"}));
}

TEST(StrVector, DupItemsIsAnIndependentNullTerminatedCopy)
{
  Vec v(0);
  str_vector_split("a b c", " ", &v.v);
  char **copy = str_vector_dup_items(&v.v);
  ASSERT_NE(copy, nullptr);
  // The vector is cleared before the copy is read, so the copy must share neither the pointer
  // array nor the text with it.
  str_vector_clear(&v.v);
  EXPECT_STREQ(copy[0], "a");
  EXPECT_STREQ(copy[2], "c");
  EXPECT_EQ(copy[3], nullptr);
  pl_strv_free(copy);
}

TEST(StrVector, NewAndFreeOnTheHeap)
{
  str_vector *v = str_vector_new(STR_VEC_F_OWN);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->heap, 1u);
  str_vector_push_back(v, "x");
  // Splitting into a vector that already has items replaces them: "x" is gone afterwards, not
  // followed by "p" and "q".
  str_vector_split("p,q", ",", v);
  EXPECT_EQ(items(*v), (Strings{"p", "q"}));
  str_vector_free(v);  // leaks and double frees show under the sanitizer
}

struct SplitRow {
  const char *text;
  const char *delims;
  // Zero makes each character of delims a separator; nonzero takes delims as one string, so
  // "a::b:c::d" split at "::" keeps "b:c" whole.
  int multi;
  // Highest number of items, with 0 for no limit. The last item keeps the unsplit rest: "a,b,c"
  // with limit 2 gives "a" and "b,c", and with limit 1 the whole text.
  int limit;
  uint32_t flags;
  Strings expect;
};

TEST(StrVectorSplit, DelimitersLimitsAndFlags)
{
  // Empty pieces count unless STR_VEC_F_SKIP_EMPTY is set: an empty text gives one empty item, and
  // "a," gives "a" and an empty one. A limit above the number of pieces changes nothing.
  const SplitRow rows[] = {
      {"a,,b", ",", 0, 0, 0, {"a", "", "b"}},
      {"a,,b", ",", 0, 0, STR_VEC_F_SKIP_EMPTY, {"a", "b"}},
      {"a,b;c", ",;", 0, 0, 0, {"a", "b", "c"}},
      {"", ",", 0, 0, 0, {""}},
      {"a,", ",", 0, 0, 0, {"a", ""}},
      {"a,b,c", ",", 0, 2, 0, {"a", "b,c"}},
      {"a,b,c", ",", 0, 3, 0, {"a", "b", "c"}},
      {"a,b,c", ",", 0, 9, 0, {"a", "b", "c"}},
      {"a,b,c", ",", 0, 1, 0, {"a,b,c"}},
      {"a,b,", ",", 0, 3, 0, {"a", "b", ""}},
      {"a::b:c::d", "::", 1, 0, 0, {"a", "b:c", "d"}},
      {"a::b::c", "::", 1, 2, 0, {"a", "b::c"}},
      {"a,b,a", ",", 0, 0, STR_VEC_F_UNIQUE, {"a", "b"}},
  };
  for (const SplitRow &row : rows) {
    Vec v(row.flags);
    ASSERT_EQ(str_vector_split_n(row.text, row.delims, row.multi, row.limit, &v.v), 0);
    EXPECT_EQ(items(v.v), row.expect) << "text [" << row.text << "] limit " << row.limit;
    // A split leaves a null pointer after the last item, so the array can be walked without the
    // count.
    EXPECT_EQ(v.v.items[v.v.count], nullptr);
  }
}

TEST(StrVectorSplit, ResplitReplacesItemsAndOwnedCopiesAreFreed)
{
  // One vector goes through a short text, a longer one with more items, then a shorter one.
  // Storage left from an earlier split must neither limit the next nor leave old items behind.
  Vec v(0);
  ASSERT_EQ(str_vector_split("short,x", ",", &v.v), 0);
  ASSERT_EQ(str_vector_split("a much longer text,to,split", ",", &v.v), 0);
  EXPECT_EQ(items(v.v), (Strings{"a much longer text", "to", "split"}));
  ASSERT_EQ(str_vector_split("q", ",", &v.v), 0);
  EXPECT_EQ(items(v.v), (Strings{"q"}));

  Vec owned(STR_VEC_F_OWN);
  ASSERT_EQ(str_vector_split("a,b", ",", &owned.v), 0);
  ASSERT_EQ(str_vector_split("c", ",", &owned.v), 0);  // the copies of a and b are released
  EXPECT_EQ(items(owned.v), (Strings{"c"}));
}

struct EscapeRow {
  const char *text;
  const char *delims;
  uint32_t flags;
  // Expected return value; with -1 the expect list is not looked at.
  int rc;
  Strings expect;
};

TEST(StrSplitEscape, QuotedSectionsDoNotSplit)
{
  // Quotes go away only when they enclose the whole item: 'y;z' becomes y;z, while echo "a;b" x
  // keeps its quotes. An item that is just "" becomes empty. A section left open makes the call
  // fail.
  const EscapeRow rows[] = {
      {"a \"b c\" d", " ", 0, 0, {"a", "b c", "d"}},
      {"a \"b c d", " ", 0, -1, {}},
      {"x;'y;z';\"w\"", ";", 0, 0, {"x", "y;z", "w"}},
      {"echo \"a;b\" x;ls", ";", 0, 0, {"echo \"a;b\" x", "ls"}},
      {"a;;b", ";", 0, 0, {"a", "", "b"}},
      {"a;\"\";b", ";", 0, 0, {"a", "", "b"}},
      {"echo \"\" ; ls", ";", STR_VEC_F_SKIP_EMPTY, 0, {"echo \"\" ", " ls"}},
      {"\"a\"\"b\";c", ";", 0, 0, {"a\"\"b", "c"}},
      {"'a\";\"b'", ";", 0, 0, {"'a\"", "\"b'"}},  // any quote closes a section
      {"a;\"b\";", ";", 0, 0, {"a", "b"}},         // an empty rest is not an item
      {"a;b;", ";", 0, 0, {"a", "b", ""}},         // without quotes: a plain split
      {"a;;b", ";", STR_VEC_F_SKIP_EMPTY, 0, {"a", "b"}},
  };
  for (const EscapeRow &row : rows) {
    Vec v(row.flags);
    EXPECT_EQ(str_split_escape(row.text, row.delims, "\"'", &v.v), row.rc) << row.text;
    if (row.rc == 0) {
      EXPECT_EQ(items(v.v), row.expect) << "text [" << row.text << "]";
      EXPECT_EQ(v.v.items[v.v.count], nullptr);
    }
  }
  Vec v(0);
  ASSERT_EQ(str_split_escape("a \"b c\"", " ", nullptr, &v.v), 0);  // no quote characters
  // With no quote characters the space inside the quotes splits as well, and the quotes stay in
  // the items as plain text.
  EXPECT_EQ(items(v.v), (Strings{"a", "\"b", "c\""}));
}

TEST(StrList, PushTruncateSplit)
{
  str_list *l = str_list_new(1, 1);
  ASSERT_NE(l, nullptr);
  for (const char *s : {"a", "b", "c", "d", "e"}) ASSERT_EQ(str_list_push(l, s), 0);
  EXPECT_EQ(l->count, 5u);
  EXPECT_STREQ(l->items[4], "e");
  // The list keeps a null after its last item, and truncating moves it: with two items left,
  // items[2] is null.
  EXPECT_EQ(l->items[5], nullptr);
  str_list_truncate(l, 2);
  EXPECT_EQ(l->count, 2u);
  EXPECT_EQ(l->items[2], nullptr);
  str_list_free(l);

  str_list *s = str_list_split("x,,y", ",");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->count, 3u);
  EXPECT_STREQ(s->items[0], "x");
  EXPECT_STREQ(s->items[1], "");
  EXPECT_STREQ(s->items[2], "y");
  str_list_free(s);
}

}  // namespace
