// Text to number: strict integer readers (every overflow caught), the
// C-constant parser, sizes with unit suffixes, booleans, and the human size
// and duration texts.
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/libpal/string/str_conv_test_util.h"
#include "libpal/string/str_conv.h"
#include "liblog/log2.h"

// Checks the text readers and the text formatters against tables, where a row pairs an input with
// the expected value and often with the log output it should cause. A row runs the function under
// a log capture where records matter, so a zero from an error can be told from a real zero. The
// ASan option keeps the program free to change the SIGSEGV handler, which the death tests need
// when they restore the default action in their child process.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {
using namespace str_conv_test;

// Expected record: nullptr for none, else a substring of the log.
struct int_case {
  const char *text;
  // Wide enough for both signed readers, so the 32-bit and 64-bit tables share one row type.
  long long want;
  const char *record;
};

// A record is matched as a substring, so a row may give just the start, such as "overflow [". With
// nullptr the log must be exactly empty, and one stray record fails the row.
void check_records(const log_capture &log, const char *text, const char *record)
{
  if (record)
    EXPECT_NE(log.all().find(record), std::string::npos) << "[" << text << "] log: " << log.all();
  else
    EXPECT_EQ(log.all(), "") << "[" << text << "]";
}

TEST(StrConvInt, Atoi)
{
  // The error result is 0, the same as a valid zero, so the record column is what separates them.
  // A sign with no digits gives 0 in silence, while blank text is recorded as "null str".
  // 10000000000 cut to 32 bits would be 1410065408, a believable positive number, so the range
  // check can't rely on the sign of the result.
  const int_case cases[] = {
      {" 42 ", 42, nullptr},
      {"+7", 7, nullptr},
      {"0042", 42, nullptr},
      {"2147483647", INT32_MAX, nullptr},
      {"-2147483648", INT32_MIN, nullptr},
      {"2147483648", 0, "overflow [2147483648]"},
      {"-2147483649", 0, "overflow [-2147483649]"},
      {"10000000000", 0, "overflow [10000000000]"},
      {"99999999999999999999999", 0, "overflow ["},
      {"+", 0, nullptr},
      {"-", 0, nullptr},
      {"12a", 0, "illegal char [12a]"},
      {"1 2", 0, "illegal char [1 2]"},
      {"0x10", 0, "illegal char [0x10]"},
      {"", 0, "null str []"},
      {"   ", 0, "null str [   ]"},
  };
  for (const int_case &c : cases) {
    // Built inside the loop and before the call, so a record left by an earlier row can neither
    // satisfy nor spoil this one.
    log_capture log;
    EXPECT_EQ(str_atoi(c.text), c.want) << c.text;
    check_records(log, c.text, c.record);
  }
}

TEST(StrConvInt, Atoll)
{
  // The magnitude 9223372036854775808 is valid with a minus and too large without one, so the
  // limit depends on the sign. -92233720368547758070 is the minimum with one more digit, which
  // overflows at the multiplication by ten and not at the last addition.
  const int_case cases[] = {
      {"10000000000", 10000000000LL, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "overflow [9223372036854775808]"},
      {"-9223372036854775809", 0, "overflow [-9223372036854775809]"},
      {"-92233720368547758070", 0, "overflow ["},
      {"\t-5\n", -5, nullptr},
  };
  for (const int_case &c : cases) {
    log_capture log;
    EXPECT_EQ(str_atoll(c.text), c.want) << c.text;
    check_records(log, c.text, c.record);
  }
}

struct u64_case {
  const char *text;
  // Unsigned, because UINT64_MAX does not fit the signed field of int_case.
  uint64_t want;
  const char *record;
};

TEST(StrConvInt, Unsigned64DecimalAndHex)
{
  // These readers refuse both signs. 30000000000000000000 wraps to 11553255926290448384, which is
  // still larger than the 3000000000000000000 held before the last digit, so a test for "the
  // result got smaller" would miss this overflow.
  const u64_case dec[] = {
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"000000000000000000000001", 1, nullptr},
      {"18446744073709551616", 0, "overflow [18446744073709551616]"},
      {"30000000000000000000", 0, "overflow [30000000000000000000]"},
      {"-1", 0, "illegal char [-1]"},
      {"+1", 0, "illegal char [+1]"},
      {"", 0, "null str []"},
  };
  for (const u64_case &c : dec) {
    log_capture log;
    EXPECT_EQ(str_ato64u(c.text), c.want) << c.text;
    check_records(log, c.text, c.record);
  }
  // The 16-digit limit applies to significant digits: leading zeros don't count, so a longer text
  // can still read as 1. No prefix is accepted, which makes the "x" of "0x10" an illegal
  // character.
  const u64_case hex[] = {
      {"ffffffffffffffff", UINT64_MAX, nullptr},
      {"FFFFFFFFFFFFFFFF", UINT64_MAX, nullptr},
      {"deadBEEF", 0xdeadbeefULL, nullptr},
      {"00000000000000000000001", 1, nullptr},
      {"0x10", 0, "illegal char [0x10]"},
      {"fg", 0, "illegal char [fg]"},
      // A value that needs 17 digits is an error, not its low 64 bits.
      {"10000000000000000", 0, "overlimit [10000000000000000]"},
      {"1ffffffffffffffff", 0, "overlimit ["},
  };
  for (const u64_case &c : hex) {
    log_capture log;
    EXPECT_EQ(str_ato64x(c.text), c.want) << c.text;
    check_records(log, c.text, c.record);
  }
}

TEST(StrConvInt, NullTextIsFatalForUnsignedReaders)
{
  // The statement runs in a child process, so resetting the signal there leaves the test program's
  // own handler alone. The empty pattern accepts any output; just the death is checked.
  EXPECT_DEATH(
      {
        signal(SIGSEGV, SIG_DFL);
        str_ato64u(nullptr);
      },
      "");
  EXPECT_DEATH(
      {
        signal(SIGSEGV, SIG_DFL);
        str_ato64x(nullptr);
      },
      "");
}

TEST(StrConvInt, CharacterClasses)
{
  // Empty text passes because no character breaks the rule. A caller that needs a number must
  // check for emptiness itself.
  EXPECT_TRUE(str_is_digits(""));
  EXPECT_TRUE(str_is_digits("0123"));
  EXPECT_FALSE(str_is_digits("12a"));
  EXPECT_FALSE(str_is_digits("-1"));
  EXPECT_TRUE(str_is_charset("abcXYZ", STR_CS_ALPHA));
  EXPECT_FALSE(str_is_charset("abc1", STR_CS_ALPHA));
  // Classes combine with a bitwise or: the "1" that failed under ALPHA alone is now allowed.
  EXPECT_TRUE(str_is_charset("abc1", STR_CS_ALPHA | STR_CS_DIGIT));
  EXPECT_TRUE(str_is_charset("09afAF", STR_CS_HEX));
  EXPECT_FALSE(str_is_charset("0g", STR_CS_HEX));
  EXPECT_TRUE(str_has_multi_colon("fe80::1"));
  // One colon, as in host:port, is not enough; at least two are needed.
  EXPECT_FALSE(str_has_multi_colon("host:80"));
  EXPECT_FALSE(str_has_multi_colon("host"));
}

// ---- C-constant parser ----

struct num_case {
  const char *text;
  // A default and not a demand: "0X1F" and "017" given with base 10 still read as 31 and 15. In
  // base 16, "0b12" is the hex number 0xb12, since "b" is a digit there.
  int base;
  int rc;
  uint32_t tag;
  uint64_t bits;  // integer tags: the 64-bit word
  double d;       // VALUE2_DOUBLE
};

TEST(StrConvNumber, Constants)
{
  // Without a suffix the tag is the first of I32, U32, I64 and U64 that holds the value:
  // 2147483648 is one past I32, 4294967296 one past U32. Parsing may stop at a foreign letter
  // ("12abc" gives 12), but a malformed suffix or exponent fails the whole text. A hex fraction
  // needs its "p" exponent: 0x1.8p1 is 1.5 * 2 = 3.
  const num_case cases[] = {
      {"42", 10, 0, VALUE2_I32, 42, 0},
      {"  7 ", 10, 0, VALUE2_I32, 7, 0},
      {"2147483648", 10, 0, VALUE2_U32, 2147483648u, 0},
      {"4294967296", 10, 0, VALUE2_I64, 4294967296ull, 0},
      {"9223372036854775808", 10, 0, VALUE2_U64, 9223372036854775808ull, 0},
      {"18446744073709551615", 10, 0, VALUE2_U64, UINT64_MAX, 0},
      {"0x1f", 0, 0, VALUE2_I32, 31, 0},
      {"0X1F", 10, 0, VALUE2_I32, 31, 0},
      {"0b101", 0, 0, VALUE2_I32, 5, 0},
      {"0b12", 16, 0, VALUE2_I32, 0xb12, 0},
      {"017", 0, 0, VALUE2_I32, 15, 0},
      {"017", 10, 0, VALUE2_I32, 15, 0},
      {"ff", 16, 0, VALUE2_I32, 255, 0},
      {"12abc", 10, 0, VALUE2_I32, 12, 0},
      {"10u", 10, 0, VALUE2_U32, 10, 0},
      {"10l", 10, 0, VALUE2_I32, 10, 0},
      {"10LL", 10, 0, VALUE2_I64, 10, 0},
      {"10ull", 10, 0, VALUE2_U64, 10, 0},
      {"10LLU", 10, 0, VALUE2_U64, 10, 0},
      {"3000000000ll", 10, 0, VALUE2_U64, 3000000000ull, 0},
      {"-1", 10, 0, VALUE2_I32, uint32_t(-1), 0},
      {"-0x10", 0, 0, VALUE2_I32, uint32_t(-16), 0},
      {"1.5", 10, 0, VALUE2_DOUBLE, 0, 1.5},
      {".25", 10, 0, VALUE2_DOUBLE, 0, 0.25},
      {"2e3", 10, 0, VALUE2_DOUBLE, 0, 2000.0},
      {"-2.5E-1", 10, 0, VALUE2_DOUBLE, 0, -0.25},
      {"0x1.8p1", 0, 0, VALUE2_DOUBLE, 0, 3.0},
      {"0x1p-2", 0, 0, VALUE2_DOUBLE, 0, 0.25},
      {"0b1.1p0", 0, 0, VALUE2_DOUBLE, 0, 1.5},
      // Mantissas longer than 64 bits keep their top bits.
      {"0x1.00000000000000001p0", 0, 0, VALUE2_DOUBLE, 0, 1.0},
      {"0x10000000000000000p0", 0, 0, VALUE2_DOUBLE, 0, 18446744073709551616.0},
      // Failures: {U64, 0}.
      {"18446744073709551616", 10, -1, VALUE2_U64, 0, 0},
      {"0x10000000000000000", 0, -1, VALUE2_U64, 0, 0},
      {"019", 10, -1, VALUE2_U64, 0, 0},
      {"10uu", 10, -1, VALUE2_U64, 0, 0},
      {"10lll", 10, -1, VALUE2_U64, 0, 0},
      {"1e", 10, -1, VALUE2_U64, 0, 0},
      {"1e+", 10, -1, VALUE2_U64, 0, 0},
      {"0x1.8", 0, -1, VALUE2_U64, 0, 0},
      {"0x1p", 0, -1, VALUE2_U64, 0, 0},
      {"0x", 0, -1, VALUE2_U64, 0, 0},
      {"", 10, -1, VALUE2_U64, 0, 0},
      {"+5", 10, -1, VALUE2_U64, 0, 0},
  };
  for (const num_case &c : cases) {
    value2 v;
    // Values no row expects, so a failure row that wants {U64, 0} proves the parser wrote the
    // result itself.
    v.tag = 99;
    v.v.u64 = 12345;
    EXPECT_EQ(str_parse_all_number_s(&v, c.text, c.base, 0), c.rc) << c.text;
    EXPECT_EQ(v.tag, c.tag) << c.text;
    // For 32-bit tags just the low word is compared: -1 must read as 4294967295, and the other
    // half is left unchecked.
    if (c.tag == VALUE2_DOUBLE)
      EXPECT_DOUBLE_EQ(v.v.d, c.d) << c.text;
    else if (c.tag == VALUE2_I32 || c.tag == VALUE2_U32)
      EXPECT_EQ(v.v.u32, uint32_t(c.bits)) << c.text;
    else
      EXPECT_EQ(v.v.u64, c.bits) << c.text;
  }
}

TEST(StrConvNumber, FailureRecordsOnlyWhenAsked)
{
  value2 v;
  {
    log_capture log;
    EXPECT_EQ(str_parse_all_number_s(&v, "18446744073709551616", 10, 1), -1);
    EXPECT_NE(log.all().find("[18446744073709551616] integer constant overflow"), std::string::npos) << log.all();
  }
  {
    log_capture log;
    EXPECT_EQ(str_parse_all_number_s(&v, "-019", 10, 1), -1);
    // The record quotes the text after the minus sign, hence "[019]" for "-019". The leading 0
    // selects octal, where 9 is no digit.
    EXPECT_NE(log.all().find("[019] invalid digit"), std::string::npos) << log.all();
  }
  {
    log_capture log;
    EXPECT_EQ(str_parse_all_number_s(&v, "1e", 10, 1), -1);
    EXPECT_NE(log.all().find("[1e] exponent digits"), std::string::npos) << log.all();
  }
  {
    log_capture log;
    EXPECT_EQ(str_parse_all_number_s(&v, "0x1.8", 10, 1), -1);
    EXPECT_NE(log.all().find("[0x1.8] exponent"), std::string::npos) << log.all();
  }
  {
    log_capture log;
    // Far beyond any 64-bit value, yet the length is reported and not an overflow. The match
    // starts at "]" so that the quoted number stays unpinned.
    std::string long_number(1100, '1');
    EXPECT_EQ(str_parse_all_number_s(&v, long_number.c_str(), 10, 1), -1);
    EXPECT_NE(log.all().find("] number too long"), std::string::npos);
  }
  {
    log_capture log;
    EXPECT_EQ(str_parse_all_number_s(&v, "19x", 10, 0), 0);
    EXPECT_EQ(str_parse_all_number_s(&v, "019", 10, 0), -1);
    EXPECT_EQ(log.all(), "");
  }
}

TEST(StrConvNumber, ParseU64)
{
  EXPECT_EQ(str_parse_u64("1234"), 1234u);
  EXPECT_EQ(str_parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(str_parse_u64("18446744073709551616"), 0u);
  // A negative result is widened with its sign, so -1 becomes all ones. -1.5 first loses its
  // fraction and then gives the same value.
  EXPECT_EQ(str_parse_u64("-1"), UINT64_MAX);
  EXPECT_EQ(str_parse_u64("1e3"), 1000u);
  // A double too large clamps to the maximum, while the integer constant 18446744073709551616
  // fails to parse and gives 0.
  EXPECT_EQ(str_parse_u64("1e30"), UINT64_MAX);
  EXPECT_EQ(str_parse_u64("-1.5"), uint64_t(-1));
  EXPECT_EQ(str_parse_u64("abc"), 0u);
  EXPECT_EQ(str_parse_u64(nullptr), 0u);
}

// ---- sizes ----

struct size_case {
  const char *text;
  uint64_t want;
  // Tells whether anything was logged; the wording is not checked.
  bool warns;
};

TEST(StrConvSize, UnitTable)
{
  // Must outlive the table, which keeps only its c_str() pointer.
  const std::string too_long(257, '1');
  // A letter alone counts in powers of 1024 and with "b" or "d" after it in powers of 1000, in
  // either case. "b", "c" and "w" alone mean 512, 1 and 2 bytes...
  const size_case cases[] = {
      {"10", 10, false},
      {"4K", 4096, false},
      {"4k", 4096, false},
      {"4KB", 4000, false},
      {"4kb", 4000, false},
      {"4Kb", 4000, false},
      {"1kD", 1000, false},
      {"2b", 1024, false},
      {"2B", 1024, false},
      {"3c", 3, false},
      {"3w", 6, false},
      {"1.5M", 1572864, false},
      {"1m", 1048576, false},
      {"1MB", 1000000, false},
      {"1G", 1073741824ull, false},
      {"1gb", 1000000000ull, false},
      {"1T", 1099511627776ull, false},
      {"1TB", 1000000000000ull, false},
      {"1P", 1125899906842624ull, false},
      {"1PB", 1000000000000000ull, false},
      {"1kk", 1048576, false},
      {"2e3", 2000, false},
      {"2e3k", 2048000, false},
      {"1.9", 1, false},
      // Beyond 64 bits and infinities clamp instead of wrapping.
      {"18446744073709551615", UINT64_MAX, false},
      {"16777216T", UINT64_MAX, false},
      {"1e30", UINT64_MAX, false},
      {"1e999", UINT64_MAX, false},
      {"-1", 0, true},
      {"+1", 0, true},
      {" 1", 0, true},
      {"\t1", 0, true},
      {"1x", 0, true},
      {"1KiB", 0, true},
      {"K", 0, true},
      {"KB", 0, true},
      {too_long.c_str(), 0, true},
      {"", 0, false},
  };
  for (const size_case &c : cases) {
    log_capture log;
    EXPECT_EQ(str_to_size(c.text), c.want) << c.text;
    EXPECT_EQ(!log.all().empty(), c.warns) << c.text << " log: " << log.all();
  }
  EXPECT_EQ(str_to_size(nullptr), 0u);
}

TEST(StrConvSize, OwnTable)
{
  // The entry with the empty name ends the table. Entries are tried in order, so "x" hides "xy",
  // and a longer unit has to stand before its own prefix. The built-in units don't apply here, so
  // "3K" is refused.
  const str_size_unit table[] = {{"x", 7}, {"xy", 100}, {"", 0}};
  EXPECT_EQ(str_to_size_tab("3x", table), 21u);
  EXPECT_EQ(str_to_size_tab("3xx", table), 147u);  // two letters combine
  EXPECT_EQ(str_to_size_tab("3Xy", table), 0u);    // "x" matches first, then "y" matches nothing
  EXPECT_EQ(str_to_size_tab("3K", table), 0u);
}

// ---- booleans ----

TEST(StrConvBool, WordLists)
{
  struct bool_case {
    const char *text;
    // Three-way: 1, 0, or -1 for text in neither list.
    int want;
  };
  // The whole text must be a word of a list, in any case. Blanks are not trimmed, and a cut-off
  // word such as "enabl" doesn't count.
  const bool_case cases[] = {
      {"1", 1},
      {"true", 1},
      {"T", 1},
      {"Yes", 1},
      {"y", 1},
      {"ON", 1},
      {"up", 1},
      {"Running", 1},
      {"Enabled", 1},
      {"available", 1},
      {"0", 0},
      {"FALSE", 0},
      {"f", 0},
      {"no", 0},
      {"N", 0},
      {"OFF", 0},
      {"down", 0},
      {"unused", 0},
      {"Disabled", 0},
      {"unavailable", 0},
      {" on", -1},
      {"on ", -1},
      {"yes\n", -1},
      {"2", -1},
      {"", -1},
      {"enabl", -1},
      {"UNAVAILABLEXXXX", -1},
      {"enabledenabled!", -1},   // 15 characters, not a word
      {"unavailable     ", -1},  // 16 characters match neither list
  };
  for (const bool_case &c : cases) EXPECT_EQ(str_to_bool(c.text), c.want) << "[" << c.text << "]";
  EXPECT_EQ(str_to_bool(nullptr), -1);
  // Opened after the table loop, so the record it finds can only come from "maybe".
  log_capture log;
  EXPECT_EQ(str_to_bool("maybe"), -1);
  EXPECT_NE(log.all(), "");
}

// ---- human sizes and durations ----

TEST(StrConvHuman, Sizes)
{
  struct human_case {
    // A divisor of 0 picks a 1024-based unit by itself; any other value divides, rounds to the
    // nearest whole number and prints no unit.
    uint64_t value, divisor;
    const char *want;
  };
  // One decimal is kept and a zero one dropped: 2047 is 1.999K and prints as "2K". UINT64_MAX / 2
  // is 9223372036854775807.5 and rounds up to ...808; adding half the divisor to the value first
  // would overflow.
  const human_case cases[] = {
      {0, 0, "0"},
      {1000, 0, "1000"},
      {1023, 0, "1023"},
      {1024, 0, "1K"},
      {1536, 0, "1.5K"},
      {2047, 0, "2K"},
      {2048, 0, "2K"},
      {1572864, 0, "1.5M"},
      {5ull << 40, 0, "5T"},
      {UINT64_MAX, 0, "16E"},
      {1500, 1000, "2"},
      {1499, 1000, "1"},
      {7, 1, "7"},
      // Values of 2^63 and above print unsigned, and rounding cannot wrap.
      {UINT64_MAX, 1, "18446744073709551615"},
      {UINT64_MAX, 2, "9223372036854775808"},
  };
  for (const human_case &c : cases) {
    char buf[32];
    EXPECT_STREQ(str_size_human_r(c.value, c.divisor, buf, sizeof buf), c.want) << c.value << "/" << c.divisor;
  }
  EXPECT_STREQ(str_size_human(1536, 0), "1.5K");
  log_capture log;
  // "1.5K" needs five bytes. Text that doesn't fit is replaced by an empty string and not cut, and
  // the preset "x" shows that the call cleared it.
  char small[3] = "x";
  str_size_human_r(1536, 0, small, sizeof small);
  EXPECT_STREQ(small, "");
}

TEST(StrConvHuman, Durations)
{
  struct dur_case {
    double seconds;
    const char *want;
  };
  // Seconds appear only when there is no minutes part: 3725 is 1 hour, 2 minutes and 5 seconds,
  // and the 5 is dropped, while 3601.5 has no minutes and keeps its 1.500. Values up to one take
  // the singular.
  const dur_case cases[] = {
      {3725, "1 hour 2 minutes"},
      {90061, "1 day 1 hour 1 minute"},
      {2 * 86400 + 2 * 3600 + 2 * 60 + 5, "2 days 2 hours 2 minutes"},
      {59.25, "59.250 seconds"},
      {1, "1.000 second"},
      {0.5, "0.500 second"},
      {3601.5, "1 hour 1.500 seconds"},
      {-1, ""},
      {NAN, ""},
  };
  for (const dur_case &c : cases) {
    // Prefilled so that the rows for -1 and NAN prove the buffer is emptied.
    char buf[128] = "junk";
    EXPECT_STREQ(str_duration(buf, sizeof buf, c.seconds), c.want) << c.seconds;
  }
  char buf[128];
  // No 64-bit integer holds this value, and converting it directly would be undefined behaviour.
  // The number of days is left open; only the wording is checked.
  str_duration(buf, sizeof buf, 1e300);  // clamped, not undefined
  EXPECT_NE(strstr(buf, " days "), nullptr) << buf;
}

}  // namespace
