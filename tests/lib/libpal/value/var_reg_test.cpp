// Shell-variable registries: registration rules, lookups, set and get of
// settable variables (through setters, getters and typed values), the help,
// dump and JSON texts, callable functions, and the logger's "log.level".
#include "libpal/value/var_reg.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "var_test_util.h"

using var_test::log_capture;

namespace {

// Runs the registries of settable variables (dvar), readable ones (rvar) and callable functions
// (fvar) on records that the tests themselves own. A lookup returns the address of the caller's
// record, so records and their names have to stay in place while a registry uses them. Returned
// texts and lists belong to the test, and the take helpers copy and free them. g_text_value is the
// store behind text_setter and text_getter, and g_calls counts runs of fvar_count; both outlive a
// single test, so a test sets them before it relies on them.
struct text_free {
  void operator()(char *p) const { os_free(p); }
};
using text_ptr = std::unique_ptr<char, text_free>;

// The result is copied from p before text_ptr frees it on return. Null becomes "<null>", which
// keeps it apart from an empty text in the comparisons.
std::string take(char *p)
{
  text_ptr t(p);
  return p != nullptr ? std::string(p) : std::string("<null>");
}

// Copies the items before the list is freed. A null list becomes the single item "<null>", so it
// differs from an empty list.
std::vector<std::string> take(str_list *list)
{
  std::vector<std::string> out;
  if (list == nullptr) return {"<null>"};
  for (uint64_t i = 0; i < list->count; i++) out.emplace_back(list->items[i]);
  str_list_free(list);
  return out;
}

// Frees the registry at the end of the scope, also when an ASSERT leaves the test early. It has to
// stay the sole owner of m, since the destructor calls Free without counting holders.
template <class M, void (*Free)(M *)>
struct mgr_ptr {
  M *m;
  explicit mgr_ptr(M *p) : m(p) {}
  ~mgr_ptr() { Free(m); }
  M *get() const { return m; }
};
using dvars = mgr_ptr<dvar_mgr, dvar_mgr_free>;
using rvars = mgr_ptr<rvar_mgr, rvar_mgr_free>;
using fvars = mgr_ptr<fvar_mgr, fvar_mgr_free>;

// The name is kept as a pointer, so its text must outlive the record. The number lives inside the
// record, so dvar_set changes the record itself.
dvar_t int_var(const char *name, int32_t inline_value)
{
  dvar_t v{};
  v.name = name;
  v.desc = "an integer";
  v.value.tag = VALUE2_I32_INLINE;
  v.value.v.i32 = inline_value;
  return v;
}

std::string g_text_value = "on";
// "bad" is refused before the store is touched, so the old value survives. The unusual -7 lets the
// dvar_set table see that a setter's own code reaches the caller unchanged.
int text_setter(const char *value, char *err)
{
  if (std::string(value) == "bad") {
    snprintf(err, DVAR_ERR_SIZE, "no [%s]", value);
    return -7;
  }
  g_text_value = value;
  return 0;
}
void text_getter(char *buf, int size) { snprintf(buf, size_t(size), "%s", g_text_value.c_str()); }

// Returns a heap copy because the caller frees the text with os_free.
char *rvar_hello() { return os_strdup("hello"); }
char *rvar_none() { return nullptr; }

int g_calls = 0;
// One number shows that both argc and argv arrived: two arguments with "count" first give 2 * 10 +
// 1 = 21. It reads argv[0], so argc must be at least 1.
int fvar_count(struct libsh_ctx *, int argc, char **argv)
{
  g_calls++;
  return argc * 10 + (std::string(argv[0]) == "count" ? 1 : 0);
}

TEST(VarRegistry, AddRefusesDuplicatesAndRecordsThatCannotWork)
{
  rvars r(rvar_mgr_new());
  dvars d(dvar_mgr_new());
  fvars f(fvar_mgr_new());
  ASSERT_TRUE(r.get() && d.get() && f.get());

  rvar_t rv{"up", "uptime", rvar_hello}, rv_dup{"up", "other", rvar_hello}, rv_bad{"nog", "x", nullptr};
  fvar_t fv{"count", "counts", fvar_count}, fv_bad{"nof", "x", nullptr};
  dvar_t dv_zero = int_var("zero", 0);  // a typed value of 0 is still a value
  // Its typed value is empty, so the setter alone makes it settable. The next two have nothing to
  // set: one has just a getter, the other a pointer tag with a null target.
  dvar_t dv_set{"text", 0, nullptr, nullptr, text_setter, text_getter, {}};
  dvar_t dv_get_only{"ro", 0, nullptr, nullptr, nullptr, text_getter, {}};
  dvar_t dv_null_ptr{"np", 0, nullptr, nullptr, nullptr, nullptr, {VALUE2_I32_PTR, {}}};

  log_capture log;
  EXPECT_EQ(rvar_add(r.get(), &rv), 0);
  EXPECT_EQ(rvar_add(r.get(), &rv_dup), -1);
  EXPECT_EQ(log.level_of("error: var=up already exists\n"), LOG2_ERR) << log.all();
  EXPECT_EQ(rvar_add(r.get(), &rv_bad), -1);
  EXPECT_EQ(log.level_of("var=nog init error\n"), LOG2_ERR);

  EXPECT_EQ(fvar_add(f.get(), &fv), 0);
  // Even the very same record counts as a duplicate when it is added again.
  EXPECT_EQ(fvar_add(f.get(), &fv), -1);
  EXPECT_TRUE(log.has("error: var=count already exists\n"));
  EXPECT_EQ(fvar_add(f.get(), &fv_bad), -1);
  EXPECT_EQ(log.level_of("var=nof init error\n"), LOG2_ERR);

  log.clear();
  EXPECT_EQ(dvar_add(d.get(), &dv_zero), 0) << log.all();
  EXPECT_EQ(dvar_add(d.get(), &dv_set), 0);
  EXPECT_EQ(dvar_add(d.get(), &dv_get_only), -1);
  EXPECT_EQ(log.level_of("var=ro set error\n"), LOG2_ERR);
  EXPECT_EQ(dvar_add(d.get(), &dv_null_ptr), -1);
  EXPECT_TRUE(log.has("var=np set error\n"));
  EXPECT_EQ(dvar_add(d.get(), &dv_set), -1);
  EXPECT_TRUE(log.has("error: var=text already exists\n"));

  // Refused records are not registered; lookups are exact and in order.
  EXPECT_EQ(take(rvar_names(r.get())), (std::vector<std::string>{"up"}));
  EXPECT_EQ(take(dvar_names(d.get())), (std::vector<std::string>{"zero", "text"}));
  EXPECT_EQ(take(fvar_names(f.get())), (std::vector<std::string>{"count"}));
  // The result is the address of the caller's record, not of a copy.
  EXPECT_EQ(rvar_find(r.get(), "up"), &rv);
  EXPECT_EQ(rvar_find(r.get(), "UP"), nullptr);
  EXPECT_TRUE(rvar_exists(r.get(), "up"));
  EXPECT_FALSE(rvar_exists(r.get(), "u"));
  EXPECT_EQ(dvar_find(d.get(), "text"), &dv_set);
  EXPECT_EQ(dvar_find(d.get(), "ro"), nullptr);
  EXPECT_TRUE(fvar_exists(f.get(), "count"));
  EXPECT_FALSE(fvar_exists(f.get(), "nof"));
}

TEST(VarRegistry, ManyRecordsKeepTheirOrder)
{
  dvars d(dvar_mgr_new());
  std::vector<std::string> names;
  std::vector<dvar_t> vars(100);
  // All names exist before the first c_str() is taken: push_back may move the strings, and a short
  // one may hold its text inside the object, which would leave the pointer dangling. vars has its
  // full size from the start for a like reason, as the registry hands out the records' addresses.
  for (int i = 0; i < 100; i++) names.push_back("v" + std::to_string(i));
  for (int i = 0; i < 100; i++) {
    vars[size_t(i)] = int_var(names[size_t(i)].c_str(), i);
    ASSERT_EQ(dvar_add(d.get(), &vars[size_t(i)]), 0);
  }
  EXPECT_EQ(take(dvar_names(d.get())), names);
  EXPECT_EQ(dvar_find(d.get(), "v99"), &vars[99]);
}

TEST(DvarSetGet, ThroughSetterGetterAndTypedValues)
{
  dvars d(dvar_mgr_new());
  int32_t target = 5;
  dvar_t by_ptr{"ptr", 0, nullptr, nullptr, nullptr, nullptr, {}};
  by_ptr.value.tag = VALUE2_I32_PTR;
  by_ptr.value.v.ptr = &target;
  dvar_t inl = int_var("inl", 3);
  dvar_t text{"text", 1, "on|off", "switch", text_setter, text_getter, {}};
  int32_t flag = 1;
  // With no setter, dvar_set itself has to check the value against the range. Items are compared
  // as text, so "01" is refused although it reads as the number 1.
  dvar_t flag_var{"flag", DVAR_TYPE_ENUM, "0|1", nullptr, nullptr, nullptr, {}};
  flag_var.value.tag = VALUE2_I32_PTR;
  flag_var.value.v.ptr = &flag;
  ASSERT_EQ(dvar_add(d.get(), &by_ptr), 0);
  ASSERT_EQ(dvar_add(d.get(), &inl), 0);
  ASSERT_EQ(dvar_add(d.get(), &text), 0);
  ASSERT_EQ(dvar_add(d.get(), &flag_var), 0);

  // The rows share their variables and depend on their order. A refused value must leave the one
  // set before it, so "bad" reads back as "off" and flag "2" reads back as "0".
  struct Case {
    const char *name, *value;
    int rc;
    const char *err;   // error text after the call
    const char *read;  // value read back (nullptr: name unknown)
  } cases[] = {
      {"ptr", "42", 0, "", "42"},
      {"ptr", "abc", 0, "", "0"},  // not a number: 0 with a warning
      {"inl", "0", 0, "", "0"},    // zero reads back as zero, not as "not supported"
      {"inl", "-9", 0, "", "-9"},
      {"inl", "0", 0, "", "0"},
      {"text", "off", 0, "", "off"},
      {"text", "bad", -7, "no [bad]", "off"},
      {"text", "anything", 0, "", "anything"},  // a setter judges the value itself
      // A value set straight into its target must be one of the range's items.
      {"flag", "0", 0, "", "0"},
      {"flag", "2", -1, "invalid value [2] for flag: one of [0|1]", "0"},
      {"flag", "", -1, "invalid value [] for flag: one of [0|1]", "0"},
      {"flag", "0|1", -1, "invalid value [0|1] for flag: one of [0|1]", "0"},
      {"flag", "1", 0, "", "1"},
      {"flag", "01", -1, "invalid value [01] for flag: one of [0|1]", "1"},
      {"nope", "1", -12, "The set variable 'nope' does not exist", nullptr},
      {"INL", "1", -12, "The set variable 'INL' does not exist", nullptr},
  };
  for (const Case &c : cases) {
    // Emptied for each row, so a message from an earlier refusal cannot show up in a later
    // success.
    char err[DVAR_ERR_SIZE] = "";
    log_capture log;
    EXPECT_EQ(dvar_set(d.get(), c.name, c.value, err), c.rc) << c.name << "=" << c.value;
    EXPECT_STREQ(err, c.err);
    const dvar_t *v = dvar_find(d.get(), c.name);
    if (c.read == nullptr) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    char buf[DVAR_VALUE_SIZE];
    dvar_get(v, buf, sizeof buf);
    EXPECT_STREQ(buf, c.read) << c.name << "=" << c.value;
    EXPECT_FALSE(log.has("not support")) << log.all();
  }
  // The last text set on ptr was "abc", so the integer it points to ends at 0 instead of its first
  // value 5.
  EXPECT_EQ(target, 0);
}

TEST(DvarSetGet, RecordWithoutGetterOrValue)
{
  dvar_t v{"w", 0, nullptr, nullptr, text_setter, nullptr, {}};
  char buf[DVAR_VALUE_SIZE];
  log_capture log;
  // The failure is put into the buffer where the value would be, so a caller that prints the
  // buffer shows it.
  dvar_get(&v, buf, sizeof buf);
  EXPECT_STREQ(buf, "error: not support");
  EXPECT_EQ(log.level_of("error: var.name w get=NULL error\n"), LOG2_ERR) << log.all();
}

// Writes every byte it is given and no terminator, unlike text_getter, whose snprintf ends the
// text.
void fill_getter(char *buf, int size) { memset(buf, 'x', size_t(size)); }

TEST(DvarSetGet, GetterThatFillsTheBufferLeavesATerminatedText)
{
  dvar_t v{"f", 0, nullptr, nullptr, text_setter, fill_getter, {}};
  char buf[16];
  dvar_get(&v, buf, sizeof buf);
  // Of the 16 bytes, 15 hold text and the last one the terminator that the getter left out.
  EXPECT_EQ(strlen(buf), 15u);
}

TEST(DvarTexts, HelpRangeDumpAndJson)
{
  dvars d(dvar_mgr_new());
  dvar_t level{"lvl", 1, "a|b c|d", "Set level", text_setter, text_getter, {}};
  dvar_t bare{"n", 0, nullptr, nullptr, nullptr, nullptr, {}};
  bare.value.tag = VALUE2_I32_INLINE;
  bare.value.v.i32 = 0;
  g_text_value = "x y";

  // An empty registry gives empty texts, not null, which take would show as "<null>". Its JSON is
  // "[]", without the blank that a filled list has before the closing bracket.
  EXPECT_EQ(take(dvar_help(d.get())), "");
  EXPECT_EQ(take(dvar_dump(d.get())), "");
  EXPECT_EQ(take(dvar_json(d.get())), "[]");

  ASSERT_EQ(dvar_add(d.get(), &level), 0);
  ASSERT_EQ(dvar_add(d.get(), &bare), 0);
  // A variable without a range still prints "[]", and one without a description loses the " -- "
  // part.
  EXPECT_EQ(take(dvar_help(d.get())), "set lvl [a|b c|d] -- Set level\nset n []\n");
  // The range is split at '|' alone, so "b c" stays one item. An unknown name gives a null list.
  EXPECT_EQ(take(dvar_range(d.get(), "lvl")), (std::vector<std::string>{"a", "b c", "d"}));
  EXPECT_EQ(take(dvar_range(d.get(), "zz")), (std::vector<std::string>{"<null>"}));

  struct Case {
    const char *value;
    const char *dump_line;
  } cases[] = {
      {"x y", "lvl='x y'\n"},
      {"a\tb", "lvl='a\tb'\n"},
      {"a;b", "lvl='a;b'\n"},
      {"plain", "lvl=plain\n"},
  };
  // A blank, a tab or a semicolon puts the value in single quotes; the tab itself is written raw.
  for (const Case &c : cases) {
    g_text_value = c.value;
    EXPECT_EQ(take(dvar_dump(d.get())), std::string(c.dump_line) + "n=0\n");
  }

  g_text_value = "on";
  // "desc" carries the variable's name, not its description "Set level". The range's '|' becomes
  // '/', and type 0 is written as "string" even when the value is an integer.
  EXPECT_EQ(take(dvar_json(d.get())),
            "[{\"desc\":\"lvl\",\"name\":\"lvl\",\"value\":\"on\",\"type\":\"enum\",\"range\":\"a/b c/d\"},"
            "{\"desc\":\"n\",\"name\":\"n\",\"value\":\"0\",\"type\":\"string\"} ]");
}

TEST(DvarTexts, JsonOfOneFreeTextVariable)
{
  dvars d(dvar_mgr_new());
  // The type decides, not the range: with type 0 the range is left out of the JSON.
  dvar_t t{"t", 0, "ignored|range", "d", text_setter, text_getter, {}};
  g_text_value = "v";
  ASSERT_EQ(dvar_add(d.get(), &t), 0);
  EXPECT_EQ(take(dvar_json(d.get())), "[{\"desc\":\"t\",\"name\":\"t\",\"value\":\"v\",\"type\":\"string\"} ]");
}

// Values come from setters anyone can call ("set", the web page): quotes,
// backslashes and control characters must not break the list.
TEST(DvarTexts, JsonEscapesNamesValuesAndRanges)
{
  dvars d(dvar_mgr_new());
  dvar_t t{"a\"b", 1, "x\"|y\\", "d", text_setter, text_getter, {}};
  ASSERT_EQ(dvar_add(d.get(), &t), 0);
  g_text_value = "say \"hi\"\\\n\x01";
  std::string json = take(dvar_json(d.get()));
  EXPECT_EQ(json,
            "[{\"desc\":\"a\\\"b\",\"name\":\"a\\\"b\",\"value\":\"say \\\"hi\\\"\\\\\\n\\u0001\","
            "\"type\":\"enum\",\"range\":\"x\\\"/y\\\\\"} ]");
  // An outside parser reads it back as written.
  if (access("/usr/bin/python3", X_OK) == 0) {
    // The shell's single quotes keep it from touching the backslashes, so the Python code inside
    // must not contain a single quote itself.
    std::string cmd =
        "/usr/bin/python3 -c 'import json,sys; l=json.load(sys.stdin); "
        "sys.exit(0 if l[0][\"value\"]==\"say \\\"hi\\\"\\\\\\n\\x01\" and l[0][\"name\"]==\"a\\\"b\" "
        "else 1)'";
    FILE *p = popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    fputs(json.c_str(), p);
    // pclose closes the pipe, which ends the input json.load is reading, then waits for the
    // process. Its status is 0 when both the value and the name matched.
    EXPECT_EQ(pclose(p), 0) << json;
  }
}

TEST(RvarFvar, GetCallAndHelp)
{
  rvars r(rvar_mgr_new());
  fvars f(fvar_mgr_new());
  rvar_t hello{"hello", "greets", rvar_hello}, none{"none", nullptr, rvar_none};
  fvar_t count{"count", "counts calls", fvar_count}, quiet{"q", nullptr, fvar_count};
  ASSERT_EQ(rvar_add(r.get(), &hello), 0);
  ASSERT_EQ(rvar_add(r.get(), &none), 0);
  ASSERT_EQ(fvar_add(f.get(), &count), 0);
  ASSERT_EQ(fvar_add(f.get(), &quiet), 0);

  EXPECT_EQ(take(rvar_get(r.get(), "hello")), "hello");
  // A getter that returns null and an unknown name look alike to the caller of rvar_get;
  // rvar_exists can tell them apart.
  EXPECT_EQ(take(rvar_get(r.get(), "none")), "<null>");
  EXPECT_EQ(take(rvar_get(r.get(), "missing")), "<null>");
  EXPECT_EQ(take(rvar_help(r.get())), "show hello -- greets\nshow none\n");

  // Writable arrays, because argv holds char pointers that are not const.
  char a0[] = "count", a1[] = "x";
  char *argv[] = {a0, a1, nullptr};
  g_calls = 0;
  EXPECT_EQ(fvar_call(f.get(), "count", nullptr, 2, argv), 21);
  EXPECT_EQ(fvar_call(f.get(), "missing", nullptr, 2, argv), -12);
  // The call of the unknown name returned -12 without running any function, so the count stays at
  // 1.
  EXPECT_EQ(g_calls, 1);
  // The leading word of each line comes from the caller.
  EXPECT_EQ(take(fvar_help(f.get(), "call")), "call count -- counts calls\ncall q\n");
}

TEST(LogLevelVar, RegisteredOnceSetAndRead)
{
  dvars d(dvar_mgr_new());
  // Copied now because the test changes the logger's level, which is not tied to this registry;
  // the last line sets it back.
  const std::string before = log2_get_level_name(nullptr);
  log_capture log;
  ASSERT_EQ(log_level_dvar_add(d.get()), 0);
  EXPECT_EQ(log_level_dvar_add(d.get()), -1);
  EXPECT_EQ(log.level_of("error: var=log.level already exists\n"), LOG2_ERR) << log.all();

  const dvar_t *v = dvar_find(d.get(), "log.level");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, DVAR_TYPE_ENUM);
  EXPECT_STREQ(v->range, "verb|dbg|info|noti|warn|err|crit");
  EXPECT_EQ(take(dvar_help(d.get())), "set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n");

  char err[DVAR_ERR_SIZE] = "";
  char buf[DVAR_VALUE_SIZE];
  EXPECT_EQ(dvar_set(d.get(), "log.level", "dbg", err), 0);
  dvar_get(v, buf, sizeof buf);
  EXPECT_STREQ(buf, "dbg");
  EXPECT_EQ(dvar_set(d.get(), "log.level", "loud", err), -1);
  // This wording differs from dvar_set's own "invalid value" message for a range, so the refusal
  // comes from the variable's setter. The level stays at "dbg".
  EXPECT_STREQ(err, "invalid param [loud]\n");
  dvar_get(v, buf, sizeof buf);
  EXPECT_STREQ(buf, "dbg");

  // Another registry (a new shell) gets the same record.
  dvars d2(dvar_mgr_new());
  EXPECT_EQ(log_level_dvar_add(d2.get()), 0);
  // Both registries point at one shared record, so a level set through either is read through the
  // other.
  EXPECT_EQ(dvar_find(d2.get(), "log.level"), v);
  EXPECT_EQ(dvar_set(d.get(), "log.level", before.c_str(), err), 0);
}

}  // namespace
