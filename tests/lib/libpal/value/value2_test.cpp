// Typed values (integer settings set and read as text, numbers read as 64
// bits and negated) and the range check of integer settings.
#include "libpal/value/value2.h"

#include <gtest/gtest.h>
#include <math.h>

#include "var_test_util.h"

using var_test::log_capture;

namespace {

// Builds tagged values in memory, runs the value2 calls on them and compares return codes, stored
// bits, printed text and captured log records. make() takes a tag and the whole 64-bit word, so a
// case can choose bits that a narrower member would hide. The text tests write with value2_set_str
// and read the same value back with value2_get_str; the number tests go through value2_get_u64 and
// value2_minus. The last test covers var_int_check, which works on plain integers and needs no
// value2.
value2 make(uint32_t tag, uint64_t word)
{
  value2 v{};
  v.tag = tag;
  v.v.u64 = word;
  return v;
}

TEST(Value2Text, IntegerTagsInlineAndThroughPointer)
{
  int32_t target = 7;
  value2 ptr{};
  ptr.tag = VALUE2_I32_PTR;
  ptr.v.ptr = &target;
  value2 in = make(VALUE2_I32_INLINE, 0xffffffff00000000ull);  // stale upper half
  // Blanks around a number are accepted. Text that is no int32 still returns 0 and stores 0: "12x"
  // does not keep its leading 12, and "2147483648", one past INT32_MAX, is not cut to the maximum.
  struct Case {
    const char *text;
    int32_t stored;
    const char *shown;
  } cases[] = {
      {"42", 42, "42"}, {"-2147483648", INT32_MIN, "-2147483648"},
      {" 0 ", 0, "0"},  {"abc", 0, "0"},
      {"12x", 0, "0"},  {"2147483648", 0, "0"},
  };
  char buf[32];
  for (const Case &c : cases) {
    ASSERT_EQ(value2_set_str(&ptr, c.text), 0) << c.text;
    EXPECT_EQ(target, c.stored) << c.text;
    ASSERT_EQ(value2_get_str(&ptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.shown);

    ASSERT_EQ(value2_set_str(&in, c.text), 0) << c.text;
    EXPECT_EQ(in.v.i32, c.stored);
    EXPECT_EQ(in.v.u64 >> 32, 0u) << "inline value keeps stale upper bits: " << c.text;
    ASSERT_EQ(value2_get_str(&in, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.shown);
  }
}

TEST(Value2Text, TextThatIsNoNumberWarns)
{
  // Starts at 9 so that the 0 checked below must have been written by the call. As the call
  // returns 0 here too, the warning is what tells bad text from a real "0".
  int32_t target = 9;
  value2 v{};
  v.tag = VALUE2_I32_PTR;
  v.v.ptr = &target;
  log_capture log;
  EXPECT_EQ(value2_set_str(&v, "abc"), 0);
  EXPECT_EQ(target, 0);
  EXPECT_EQ(log.level_of("illegal char [abc]"), LOG2_WARN) << log.all();
}

TEST(Value2Text, OtherTagsAreRefused)
{
  char buf[32] = "keep";
  for (uint32_t tag : {0u, uint32_t(VALUE2_I32), uint32_t(VALUE2_U64), uint32_t(VALUE2_DOUBLE), 99u}) {
    value2 v = make(tag, 5);
    log_capture log;
    EXPECT_EQ(value2_set_str(&v, "1"), -1) << tag;
    // A refused set must leave the word as it was.
    EXPECT_EQ(v.v.u64, 5u);
    EXPECT_EQ(value2_get_str(&v, buf, sizeof buf), -1) << tag;
    std::string want = "unsupport type=" + std::to_string(tag) + "\n";
    EXPECT_EQ(log.level_of(want), LOG2_ERR) << log.all();
  }
}

TEST(Value2Text, PointerFormWithoutTargetIsRefused)
{
  // The members of v share storage, so a zero word is a null v.ptr; both calls have to notice it
  // before they follow the pointer.
  value2 v = make(VALUE2_I32_PTR, 0);
  char buf[16];
  log_capture log;
  EXPECT_EQ(value2_set_str(&v, "3"), -1);
  EXPECT_EQ(value2_get_str(&v, buf, sizeof buf), -1);
}

TEST(Value2Number, ReadAs64Bits)
{
  value2 d{};
  d.tag = VALUE2_DOUBLE;
  struct Case {
    value2 v;
    uint64_t want;
  } cases[] = {
      {make(VALUE2_I32, 0xfffffffeu), 0xfffffffffffffffeull},  // sign-extended
      {make(VALUE2_U32, 0xfffffffeu), 0xfffffffeull},          // zero-extended
      {make(VALUE2_I64, 0x8000000000000000ull), 0x8000000000000000ull},
      {make(VALUE2_U64, 123), 123},
  };
  for (const Case &c : cases) EXPECT_EQ(value2_get_u64(&c.v), c.want) << c.v.tag;
  // The fraction is dropped, 1e30 is held at the largest uint64_t and NaN gives 0. A plain cast of
  // the last two would be undefined in C++.
  for (auto [x, want] : {std::pair<double, uint64_t>{3.9, 3}, {1e30, UINT64_MAX}, {NAN, 0}}) {
    d.v.d = x;
    EXPECT_EQ(value2_get_u64(&d), want) << x;
  }
  log_capture log;
  value2 bad = make(VALUE2_I32_INLINE, 1);
  // The error result equals the one for 1e30 above, so the log record is needed to tell them
  // apart.
  EXPECT_EQ(value2_get_u64(&bad), UINT64_MAX);
  EXPECT_TRUE(log.has("unsupport type=22\n")) << log.all();
}

TEST(Value2Number, Minus)
{
  // The value is negated in every row; rc tells the sign it had before: 0 for 5, -2 for -5.
  // Unsigned values wrap, so 1 becomes all ones with rc 0.
  struct Case {
    value2 v;
    int rc;
    uint64_t after;  // the low 32 bits only for the 32-bit tags
  } cases[] = {
      {make(VALUE2_I32, 5), 0, uint32_t(-5)},
      {make(VALUE2_I32, uint32_t(-5)), -2, 5},
      {make(VALUE2_I32, 0x80000000u), -2, 0x80000000u},  // the minimum stays itself
      {make(VALUE2_I64, 7), 0, uint64_t(-7)},
      {make(VALUE2_I64, uint64_t(-7)), -2, 7},
      {make(VALUE2_U32, 1), 0, 0xffffffffu},
      {make(VALUE2_U64, 1), 0, UINT64_MAX},
  };
  for (Case c : cases) {
    EXPECT_EQ(value2_minus(&c.v), c.rc) << c.v.tag;
    if (c.v.tag == VALUE2_I32 || c.v.tag == VALUE2_U32)
      EXPECT_EQ(c.v.v.u32, uint32_t(c.after));
    else
      EXPECT_EQ(c.v.v.u64, c.after);
  }
  value2 d{};
  d.tag = VALUE2_DOUBLE;
  d.v.d = 2.5;
  EXPECT_EQ(value2_minus(&d), 0);
  EXPECT_EQ(d.v.d, -2.5);
  EXPECT_EQ(value2_minus(&d), -2);
  EXPECT_EQ(d.v.d, 2.5);

  log_capture log;
  value2 bad = make(VALUE2_I32_PTR, 0);
  EXPECT_EQ(value2_minus(&bad), -1);
  EXPECT_TRUE(log.has("unsupport type=23\n"));
}

TEST(VarIntCheck, ClampsToTheFixValue)
{
  // Both bounds are inclusive: 1 and 600 pass unchanged. A value outside them becomes fix, not the
  // nearer bound, so 700 in 1..600 with fix 15 gives 15.
  struct Case {
    int value;
    const char *name;
    int min, max, fix;
    int want;
    const char *record;  // expected warning, or nullptr for none
  } cases[] = {
      {0, "t", 1, 600, 15, 15, "[t]=0 < min=1 fix=15"},
      {700, "t", 1, 600, 15, 15, "[t]=700 > max=600 fix=15"},
      {700, "t", 1, 0, 15, 700, nullptr},  // max 0: no upper bound
      {1, "t", 1, 600, 15, 1, nullptr},
      {600, "t", 1, 600, 15, 600, nullptr},
      {-5, nullptr, 0, 10, 3, 3, nullptr},  // no name: no record
      {INT32_MIN, "n", -1, 0, 0, 0, "[n]=-2147483648 < min=-1 fix=0"},
  };
  for (const Case &c : cases) {
    log_capture log;
    EXPECT_EQ(var_int_check(c.value, c.name, c.min, c.max, c.fix), c.want) << c.value;
    if (c.record)
      EXPECT_EQ(log.level_of(c.record), LOG2_WARN) << log.all();
    else
      EXPECT_EQ(log.all(), "") << c.value;
  }
}

}  // namespace
