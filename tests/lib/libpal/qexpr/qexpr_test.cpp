/* Filter expressions: every operator on texts and on u8/u32/u64 fields, the
 * operator names, and the verdict of condition lists in both combine modes
 * (negation, switched-off conditions, unknown fields, case folding, the
 * filter's own maps). */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/liblog/log2_capture.h"
#include "libpal/env/os_malloc.h"
#include "libpal/qexpr/qexpr.h"

namespace {

using log2test::text_capture;

// The value keeps the pointer s as it is, so the string must outlive the value; the literals used
// in these tests do.
qexpr_value text(const char *s) { return {0, s, QEXPR_VT_STR}; }
// The number travels in 64 bits whatever its type, and str stays null. The type alone tells how
// many bytes the field has.
qexpr_value num(uint32_t type, uint64_t v) { return {v, nullptr, type}; }

struct CmpRow {
  qexpr_value value;
  const char *pattern;
  // A plain int, so that rows can also carry codes that are no operator, such as -1.
  int op;
  int want;
};

// The value is the left operand and the pattern the right one: "abc" with QEXPR_LT and "abd" asks
// whether "abc" < "abd" and gives 1.
TEST(Qexpr, TextOperators)
{
  const CmpRow rows[] = {
      {text("abc"), "abc", QEXPR_EQ, 1},
      {text("abc"), "ABC", QEXPR_EQ, 0},
      {text("abc"), "ABC", QEXPR_EQ_I, 1},
      {text("abc"), "abd", QEXPR_NE, 1},
      {text("abc"), "ABC", QEXPR_NE_I, 0},
      {text("abc"), "abd", QEXPR_LT, 1},
      {text("abd"), "abc", QEXPR_LT, 0},
      {text("b"), "a", QEXPR_GT, 1},
      {text("a"), "a", QEXPR_LE, 1},
      {text("a"), "b", QEXPR_GE, 0},
      {text("ABC"), "abd", QEXPR_LT_I, 1},
      {text("b"), "A", QEXPR_GT_I, 1},
      {text("B"), "a", QEXPR_GE_I, 1},
      {text("a"), "B", QEXPR_LE_I, 1},
      {text("hello world"), "lo w", QEXPR_FIND, 1},
      {text("hello world"), "LO W", QEXPR_FIND, 0},
      {text("hello world"), "lo w", QEXPR_NFIND, 0},
      {text("hello world"), "LO W", QEXPR_FIND_I, 1},
      {text("hi"), "longer than the value", QEXPR_FIND_I, 0},
      {text("hello world"), "xyz", QEXPR_NFIND_I, 1},
      /* whole words: not inside letters, digits or '_' */
      {text("the cat sat"), "cat", QEXPR_GFIND, 1},
      {text("cat"), "cat", QEXPR_GFIND, 1},
      {text("x-cat."), "cat", QEXPR_GFIND, 1},
      {text("concat"), "cat", QEXPR_GFIND, 0},
      {text("cats"), "cat", QEXPR_GFIND, 0},
      {text("cat_1"), "cat", QEXPR_GFIND, 0},
      {text("cat9"), "cat", QEXPR_GFIND, 0},
      {text("concat cat"), "cat", QEXPR_GFIND, 1},
      {text("concat"), "cat", QEXPR_NGFIND, 1},
      {text("The CAT"), "cat", QEXPR_GFIND_I, 1},
      {text("The CATS"), "cat", QEXPR_NGFIND_I, 1},
      /* hex byte patterns with '?' wildcards */
      {text("AB"), "4142", QEXPR_FINDHEX, 1},
      {text("AZ"), "41?", QEXPR_FINDHEX, 1},
      {text("xAZ"), "?41?", QEXPR_FINDHEX, 1},
      {text("AZ"), "41??", QEXPR_FINDHEX, 0},
      {text("AB"), "4143", QEXPR_FINDHEX, 0},
      {text("AB"), "4143", QEXPR_NFINDHEX, 1},
      {text("hello world"), "hello", QEXPR_STARTS, 1},
      {text("hello"), "hello world", QEXPR_STARTS, 0},
      {text("hello world"), "world", QEXPR_NSTARTS, 1},
      /* case-insensitive starts and ends compare the whole value, blanks too */
      {text("Hello World"), "hello w", QEXPR_STARTS_I, 1},
      {text("Hello World"), "hello x", QEXPR_STARTS_I, 0},
      {text("Hello World"), "HELLO", QEXPR_NSTARTS_I, 0},
      {text("hello world"), "world", QEXPR_ENDS, 1},
      {text("hello world"), "World", QEXPR_ENDS, 0},
      {text("ld"), "world", QEXPR_ENDS, 0},
      {text("hello world"), "hello", QEXPR_NENDS, 1},
      {text("Hello World"), "O WORLD", QEXPR_ENDS_I, 1},
      {text("Hello World"), "x world", QEXPR_ENDS_I, 0},
      {text("Hello World"), "WORLD", QEXPR_NENDS_I, 0},
      {text("main.cpp"), "*.h|*.cpp", QEXPR_GLOB, 1},
      {text("main.c"), "*.h|*.cpp", QEXPR_GLOB, 0},
      {text("MAIN.CPP"), "*.cpp", QEXPR_GLOB, 0},
      {text("MAIN.CPP"), "*.h|*.cpp", QEXPR_GLOB_I, 1},
      {text("main.c"), "*.h|*.cpp", QEXPR_NGLOB, 1},
      {text("main.cpp"), "m?in.*", QEXPR_NGLOB_I, 0},
      {text("abc123"), "^[a-z]+[0-9]+$", QEXPR_MATCH, 1},
      {text("ABC123"), "^[a-z]+[0-9]+$", QEXPR_MATCH, 0},
      {text("ABC123"), "^[a-z]+[0-9]+$", QEXPR_MATCH_I, 1},
      {text("abc"), "^x", QEXPR_NMATCH, 1},
      {text("abc"), "^A", QEXPR_NMATCH_I, 0},
      /* no operator 38 or beyond, nor below 0 */
      {text("abc"), "abc", QEXPR_OP_COUNT, 0},
      {text("abc"), "abc", -1, 0},
  };
  // The check fails without ending the loop, so one run reports every wrong row. They all share
  // one source line, hence the value, operator and pattern in the message.
  for (const CmpRow &r : rows)
    EXPECT_EQ(qexpr_cmp(&r.value, r.pattern, r.op), r.want)
        << "[" << r.value.str << "] " << r.op << " [" << r.pattern << "]";
}

TEST(Qexpr, NumberOperators)
{
  // The largest u64. Read as signed it would be -1, so the row asking whether it is below "1"
  // catches a signed comparison.
  const uint64_t max64 = 18446744073709551615ull;
  // The findhex rows depend on byte order and width. 0x11223344 lies in memory as 44 33 22 11, so
  // "4433" is found and "3344" is not. A u8 of 0x7f has a single byte, so "7f00" cannot match even
  // though the number is held in a wider, zero-filled member.
  const CmpRow rows[] = {
      {num(QEXPR_VT_U8, 200), "200", QEXPR_EQ, 1},
      {num(QEXPR_VT_U8, 200), "199", QEXPR_GT, 1},
      {num(QEXPR_VT_U8, 200), "201", QEXPR_LT, 1},
      {num(QEXPR_VT_U8, 7), "7", QEXPR_LE, 1},
      {num(QEXPR_VT_U8, 7), "8", QEXPR_GE, 0},
      {num(QEXPR_VT_U8, 7), "7", QEXPR_NE, 0},
      /* unsigned: 4000000000 does not wrap to a negative number */
      {num(QEXPR_VT_U32, 4000000000u), "3", QEXPR_GT, 1},
      {num(QEXPR_VT_U32, 4000000000u), "4000000000", QEXPR_EQ_I, 1},
      {num(QEXPR_VT_U64, max64), "18446744073709551615", QEXPR_EQ, 1},
      {num(QEXPR_VT_U64, max64), "1", QEXPR_LT, 0},
      {num(QEXPR_VT_U64, max64), "1", QEXPR_GE_I, 1},
      /* the other operators work on the decimal text */
      {num(QEXPR_VT_U32, 123456), "345", QEXPR_FIND, 1},
      {num(QEXPR_VT_U32, 123456), "345", QEXPR_NFIND, 0},
      {num(QEXPR_VT_U32, 123456), "123", QEXPR_STARTS, 1},
      {num(QEXPR_VT_U32, 123456), "456", QEXPR_ENDS, 1},
      {num(QEXPR_VT_U32, 123456), "12*|9*", QEXPR_GLOB, 1},
      {num(QEXPR_VT_U32, 123456), "123456", QEXPR_GFIND, 1},
      {num(QEXPR_VT_U8, 5), "^5$", QEXPR_MATCH, 1},
      {num(QEXPR_VT_U64, max64), "^18446744073709551615$", QEXPR_MATCH, 1},
      /* findhex: the field's bytes in memory (little-endian) order */
      {num(QEXPR_VT_U32, 0x11223344), "4433", QEXPR_FINDHEX, 1},
      {num(QEXPR_VT_U32, 0x11223344), "3344", QEXPR_FINDHEX, 0},
      {num(QEXPR_VT_U32, 0x11223344), "44?22", QEXPR_FINDHEX, 1},
      {num(QEXPR_VT_U8, 0x7f), "7f", QEXPR_FINDHEX, 1},
      {num(QEXPR_VT_U8, 0x7f), "7f00", QEXPR_FINDHEX, 0},
      {num(QEXPR_VT_U64, 0x0102030405060708ull), "0201", QEXPR_FINDHEX, 1},
      {num(QEXPR_VT_U64, 0x0102030405060708ull), "0201", QEXPR_NFINDHEX, 0},
      {num(QEXPR_VT_U8, 1), "1", QEXPR_OP_COUNT, 0},
  };
  // The message prints u, not str, because str is null in number values and must not be streamed.
  for (const CmpRow &r : rows)
    EXPECT_EQ(qexpr_cmp(&r.value, r.pattern, r.op), r.want) << r.value.u << " " << r.op << " [" << r.pattern << "]";
}

// A pattern that does not compile counts as no match and leaves a log line. The names are compared
// letter by letter, "unkown" included, and QEXPR_EQ_I, code 4, has no name of its own.
TEST(Qexpr, BadRegexAndNames)
{
  text_capture cap;
  const qexpr_value v = text("abc");
  EXPECT_EQ(qexpr_cmp(&v, "(", QEXPR_MATCH), 0);
  EXPECT_TRUE(cap.has("regcomp"));
  EXPECT_STREQ(qexpr_op_name(QEXPR_EQ), "==");
  EXPECT_STREQ(qexpr_op_name(QEXPR_GT), ">");
  EXPECT_STREQ(qexpr_op_name(QEXPR_GE), ">=");
  EXPECT_STREQ(qexpr_op_name(QEXPR_NFINDHEX), "!findhex");
  EXPECT_STREQ(qexpr_op_name(QEXPR_NMATCH), "!match");
  EXPECT_STREQ(qexpr_op_name(38), "unkown(38)");
  EXPECT_STREQ(qexpr_op_name(QEXPR_EQ_I), "unkown(4)");
}

/* ---- verdicts ---- */

struct Cond {
  // A null field is no condition: it tells make() to put the following ones on the second list.
  const char *field;
  int op;
  const char *pattern;
  int kind = QEXPR_PLAIN;
  // Switches the condition off separately from kind; the verdict table tries both ways.
  int enabled = 1;
};

/* A filter made the way any builder would: conditions on the first list
 * (the second list after a null field name). */
qexpr_filter *make(int mode, const std::vector<Cond> &conds, qexpr_conf *conf = nullptr)
{
  // The block is zeroed, so both list heads start out null and a list that gets no conditions is
  // simply empty.
  auto *f = static_cast<qexpr_filter *>(os_malloc0(sizeof(qexpr_filter)));
  f->mode = mode;
  f->conf = conf;
  f->lock = mutex_malloc();
  // tail points at the slot that takes the next node, first a list head and then the last node's
  // next. Nodes thus keep the order of conds, which the rows about stopping early rely on.
  qexpr_cond **tail = &f->list[0];
  for (const Cond &c : conds) {
    if (c.field == nullptr) {
      // Use this marker at most once: a second one would point back at the head of the second
      // list, and the next node would replace those already there.
      tail = &f->list[1];
      continue;
    }
    auto *n = static_cast<qexpr_cond *>(os_malloc0(sizeof(qexpr_cond)));
    n->enabled = c.enabled;
    // Name and pattern are copied to the heap, so the node does not depend on the caller's
    // strings.
    n->name = os_strdup(c.field);
    n->op = c.op;
    n->pattern = os_strdup(c.pattern);
    n->kind = c.kind;
    *tail = n;
    tail = &n->next;
  }
  return f;
}

/* The record: tag "Bdsrv", level 6, msg "open [x] size=1". */
int getter(const char *name, qexpr_value *out, void *)
{
  // Built once, on the first call. The texts are literals, so a value handed out stays valid after
  // the getter returns.
  static const std::map<std::string, qexpr_value> rec = {
      {"tag", text("Bdsrv")}, {"level", num(QEXPR_VT_U8, 6)}, {"msg", text("open [x] size=1")}};
  auto it = rec.find(name);
  // An unknown name returns -1 and leaves *out untouched; the row with field "nope" takes this
  // path.
  if (it == rec.end()) return -1;
  *out = it->second;
  return 0;
}

qexpr_conf *conf(int ignore_case, int trace = 0)
{
  // Zeroed, so both maps are null unless the test adds them, as OwnMapsAndTrace does.
  auto *c = static_cast<qexpr_conf *>(os_malloc0(sizeof(qexpr_conf)));
  c->ignore_case = ignore_case;
  c->trace = trace;
  return c;
}

// Each counted comparison is first inverted if negated. Mode 0 then keeps the record on any true
// result, mode 1 only if none is false. With nothing counted, mode 0 has no true result and drops,
// while mode 1 has no false one and keeps.
TEST(QexprFilter, VerdictTable)
{
  struct Row {
    const char *what;
    int mode;
    std::vector<Cond> conds;
    int ignore_case; /* -1: no configuration */
    // The expected verdict: 1 drops the record, 0 keeps it.
    int drop;
  } rows[] = {
      {"mode 0, true keeps", 0, {{"level", QEXPR_LE, "6"}}, 0, 0},
      {"mode 0, false drops", 0, {{"level", QEXPR_LT, "6"}}, 0, 1},
      {"mode 0 stops at the first true",
       0,
       {{"level", QEXPR_EQ, "3"}, {"tag", QEXPR_EQ, "Bdsrv"}, {"msg", QEXPR_EQ, "x"}},
       0,
       0},
      {"mode 0, true negated drops", 0, {{"tag", QEXPR_EQ, "Bdsrv", QEXPR_NEGATED}}, 0, 1},
      {"mode 0, false negated keeps", 0, {{"tag", QEXPR_EQ, "main", QEXPR_NEGATED}}, 0, 0},
      {"mode 1, all true keeps", 1, {{"level", QEXPR_LE, "6"}, {"msg", QEXPR_FIND, "open"}}, 0, 0},
      {"mode 1 stops at the first false",
       1,
       {{"level", QEXPR_LE, "6"}, {"msg", QEXPR_FIND, "close"}, {"tag", QEXPR_EQ, "Bdsrv"}},
       0,
       1},
      {"second list too", 1, {{"level", QEXPR_LE, "6"}, {nullptr, 0, ""}, {"tag", QEXPR_EQ, "main"}}, 0, 1},
      {"nothing counted, mode 0 drops",
       0,
       {{"tag", QEXPR_EQ, "Bdsrv", QEXPR_OFF}, {"msg", QEXPR_FIND, "o", QEXPR_PLAIN, 0}},
       0,
       1},
      {"nothing counted, mode 1 keeps", 1, {}, 0, 0},
      {"unknown field is skipped", 0, {{"nope", QEXPR_EQ, "x"}, {"level", QEXPR_EQ, "6"}}, 0, 0},
      {"ignore case folds texts", 0, {{"tag", QEXPR_EQ, "bdsrv"}}, 1, 0},
      {"case kept without the switch", 0, {{"tag", QEXPR_EQ, "bdsrv"}}, 0, 1},
      {"no configuration folds", 0, {{"tag", QEXPR_STARTS, "BDS"}}, -1, 0},
      {"folding leaves insensitive codes", 0, {{"tag", QEXPR_NE_I, "bdsrv"}}, 1, 1},
      {"number order not folded", 0, {{"level", QEXPR_GT, "5"}}, 1, 0},
  };
  for (Row &r : rows) {
    // A new capture for each row, so a message logged by an earlier row cannot satisfy the check
    // below.
    text_capture cap;
    // Every filter gets a configuration of its own, handed over with it and not released here. A
    // negative ignore_case passes null instead.
    qexpr_filter *f = make(r.mode, r.conds, r.ignore_case < 0 ? nullptr : conf(r.ignore_case));
    EXPECT_EQ(qexpr_filter_drop(f, getter, nullptr, 0), r.drop) << r.what;
    // Compared as std::string, since == on two char pointers would compare addresses.
    if (std::string(r.what) == "unknown field is skipped") {
      EXPECT_TRUE(cap.has("var_proc get_arg1 [nope] failed\n"));
    }
    qexpr_filter_free(f);
  }
}

// With a null getter the fields can only come from the two maps in the configuration: "tag" as
// text, "level" as a typed number. "absent" is in neither.
TEST(QexprFilter, OwnMapsAndTrace)
{
  qexpr_conf *c = conf(0, 1);
  c->texts = static_cast<str_map *>(os_malloc0(sizeof(str_map)));
  str_map_init(c->texts, STR_VEC_F_OWN | STR_MAP_F_STR_VAL);
  str_map_set(c->texts, "tag", "main");
  c->typed = static_cast<str_map *>(os_malloc0(sizeof(str_map)));
  str_map_init(c->typed, STR_VEC_F_OWN | STR_MAP_F_OWN_VAL);
  // Allocated on the heap because the map is set up with STR_MAP_F_OWN_VAL; the test does not free
  // it itself.
  auto *lv = static_cast<qexpr_value *>(os_malloc0(sizeof(qexpr_value)));
  *lv = num(QEXPR_VT_U32, 3);
  str_map_set(c->typed, "level", lv);
  qexpr_filter *f =
      make(1, {{"tag", QEXPR_EQ, "main"}, {"level", QEXPR_LE, "4", QEXPR_NEGATED}, {"absent", QEXPR_EQ, "1"}}, c);
  text_capture cap;
  /* Mode 1: the tag holds, the negated level comparison holds too, so it drops. */
  EXPECT_EQ(qexpr_filter_drop(f, nullptr, nullptr, 0), 1);
  EXPECT_TRUE(cap.has("== tag[main] [main] = 1\n"));
  // The traced result is the one before negation: 3 <= 4 gives 1, and the "!" in front shows that
  // it counts as false.
  EXPECT_TRUE(cap.has("!<= level[3] [4] = 1\n"));
  // The mode is changed in the live filter, and the next call works out its verdict anew: the tag
  // comparison is true, which is enough to keep.
  f->mode = 0;
  EXPECT_EQ(qexpr_filter_drop(f, nullptr, nullptr, 0), 0) << "mode 0 stops at the first true comparison";
  // The head of the first list is the tag condition. Without it only the negated level comparison
  // counts, and it is false, so mode 0 drops.
  f->list[0]->enabled = 0;
  EXPECT_EQ(qexpr_filter_drop(f, nullptr, nullptr, 0), 1);
  qexpr_filter_free(f);
  // Freeing a null filter must be harmless.
  qexpr_filter_free(nullptr);
}

}  // namespace
