/* Text to number: strict integer readers, the C-constant parser, sizes with
 * unit suffixes, booleans, and the human-readable size and duration texts.
 * Bad input never fails loudly: it gives 0 (-1 for a boolean) and a record. */
#include "libpal/string/str_conv.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "libpal/env/pl_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"

namespace {

constexpr const char *kTag = "pal";

// Codes 9 to 13 run from tab to carriage return. Unlike isspace this does not depend on the
// locale, and a negative char is simply not white space.
bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Gives 255 for anything that is not a hex digit. As 255 is above any base up to 16, the single
// test digit_value(c) < base settles both whether c is a digit and whether the base has it; the
// NUL fails that test too, which ends the scans below.
int digit_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 255;
}

/* Trims white space in place and returns the start of the trimmed text. */
char *trim_inplace(char *s)
{
  while (is_space(*s)) s++;
  // Measured after the leading blanks are skipped, so a text of blanks alone has length 0 here and
  // comes out empty.
  size_t n = strlen(s);
  while (n > 0 && is_space(s[n - 1])) s[--n] = '\0';
  // This may point past the start of the buffer, so callers must go on with the returned pointer,
  // not with the buffer they passed.
  return s;
}

/* Copies text into buf with the strict copy and trims it; an over-long text
 * leaves an empty buffer (the strict copy has logged it). */
template <size_t N>
char *copy_trim(char (&buf)[N], const char *text)
{
  // An over-long text must read as empty, never as its first digits, which would be a different
  // number. The callers then treat it like any other empty text.
  if (str_safecopy(buf, N, text) != 0) buf[0] = '\0';
  return trim_inplace(buf);
}

const char *show(const char *text) { return text ? text : "(null)"; }

/* Signed reader shared by str_atoi and str_atoll. Digits are gathered as a
 * negative number so the type's minimum is reachable; every step is checked,
 * so an overflow is caught before it happens rather than after. */
template <typename T>
T read_signed(const char *text)
{
  char buf[4096];
  if (!text) {
    LOGW(kTag, "null str [%s]", show(text));
    return 0;
  }
  const char *s = copy_trim(buf, text);
  // Reached for an empty text, for blanks alone and for a text too long for buf. As 0 is also a
  // valid result, a caller cannot tell these cases from "0" by the value.
  if (*s == '\0') {
    LOGW(kTag, "null str [%s]", text);
    return 0;
  }
  const char *p = s;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  if (*p == '\0') return 0;
  // The whole text is checked before any arithmetic, so "12x" gives 0 and not 12. A second sign,
  // or a blank after the sign, stops here as well.
  for (const char *q = p; *q; q++) {
    if (!is_digit(*q)) {
      LOGW(kTag, "illegal char [%s]", s);
      return 0;
    }
  }
  T v = 0;
  for (; *p; p++) {
    if (__builtin_mul_overflow(v, T(10), &v) || __builtin_sub_overflow(v, T(*p - '0'), &v)) {
      LOGE(kTag, "overflow [%s]", s);
      pl_dump_stack();
      return 0;
    }
  }
  // For int32_t, "2147483648" passes the loop as -2147483648, the type's minimum, but has no
  // positive counterpart; the checked subtraction from 0 catches it. With a minus sign the same
  // digits are a valid result and skip this step.
  if (!neg) {
    if (__builtin_sub_overflow(T(0), v, &v)) {
      LOGE(kTag, "overflow [%s]", s);
      pl_dump_stack();
      return 0;
    }
  }
  return v;
}

/* ---- C-constant parser ---- */

struct number_parse {
  const char *shown; /* text after the sign, for the failure records */
  int log;

  // Common exit for bad constants: it resets value to an unsigned 0, whatever had been stored
  // before, and returns -1 for the caller to pass on. fmt needs exactly one %s, which receives
  // shown. The record and the stack dump appear only when log is non-zero.
  int fail(value2 *value, const char *fmt)
  {
    if (log) {
      pal_log_printf(nullptr, LOG2_ERR, kTag, __FILE__, __LINE__, "str_parse_all_number_imp", fmt, shown);
      pl_dump_stack();
    }
    value->tag = VALUE2_U64;
    value->v.u64 = 0;
    return -1;
  }
};

constexpr size_t kWorkMax = 1024;

/* Integer constants: digits in `base`, then the U/L suffix letters. */
int parse_integer(number_parse &np, value2 *value, const char *digits, size_t nd, int base, const char *rest)
{
  // The caller collected these digits as decimal, so they must be checked again: "010" becomes 8,
  // while "09" fails below because 9 is no octal digit. A lone "0" has nd of 1 and stays decimal.
  if (base == 10 && nd > 1 && digits[0] == '0') {
    /* A leading 0 makes a C octal constant. */
    base = 8;
    digits++;
    nd--;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < nd; i++) {
    int d = digit_value(digits[i]);
    if (d >= base) return np.fail(value, "[%s] invalid digit\n");
    if (__builtin_mul_overflow(v, uint64_t(base), &v) || __builtin_add_overflow(v, uint64_t(d), &v))
      return np.fail(value, "[%s] integer constant overflow");
  }
  // The smallest type that holds the value is chosen, in the order I32, U32, I64, U64: 2147483647
  // is I32, 2147483648 is U32 and 4294967296 is I64. The suffix letters can then change that
  // choice.
  if (v < (1ull << 31)) {
    value->tag = VALUE2_I32;
    value->v.u64 = 0;
    value->v.i32 = int32_t(v);
  } else if (v < (1ull << 32)) {
    value->tag = VALUE2_U32;
    value->v.u64 = 0;
    value->v.u32 = uint32_t(v);
  } else {
    value->tag = v < (1ull << 63) ? VALUE2_I64 : VALUE2_U64;
    value->v.u64 = v;
  }
  int n_u = 0, n_l = 0;
  for (const char *p = rest; *p; p++) {
    if (*p == 'u' || *p == 'U') {
      if (++n_u > 1) return np.fail(value, "[%s] invalid suffix\n");
      // Only the signed tags change. The value was stored as non-negative, so its bits mean the
      // same in the unsigned type of equal width.
      if (value->tag == VALUE2_I32)
        value->tag = VALUE2_U32;
      else if (value->tag == VALUE2_I64)
        value->tag = VALUE2_U64;
    } else if (*p == 'l' || *p == 'L') {
      if (++n_l > 2) return np.fail(value, "[%s] invalid suffix\n");
      // The second L widens a 32-bit result. For "5ULL" the U first makes it U32, then this step
      // makes it U64; the letters may come in either order, with at most one U and two Ls.
      if (n_l == 2) {
        if (value->tag == VALUE2_I32) {
          value->tag = VALUE2_I64;
          value->v.i64 = value->v.i32;
        } else if (value->tag == VALUE2_U32) {
          value->tag = VALUE2_U64;
          value->v.u64 = value->v.u32;
        }
      }
    } else {
      break;
    }
  }
  return 0;
}

/* Hex, octal or binary floating constant: mantissa digits, fraction digits
 * and a mandatory binary exponent "p". Only the top 64 bits of the mantissa
 * are kept; the digits dropped below them still count in the scale. */
int parse_binary_float(number_parse &np, value2 *value, const char *p, int base)
{
  const int bits = base == 16 ? 4 : base == 8 ? 3 : 1;
  uint64_t mant = 0;
  long scale = 0;
  bool any = false;
  auto take = [&](int d, bool fraction) {
    any = true;
    // A set bit among the top ones would be lost by the next shift. From then on mant stays as it
    // is and further digits are dropped: an integer digit still multiplies the value by the base,
    // so it raises scale, while a fraction digit needs no correction.
    if (mant >> (64 - bits)) {
      if (!fraction) scale += bits; /* dropped integer digit */
      return;
    }
    mant = (mant << bits) | uint64_t(d);
    if (fraction) scale -= bits;
  };
  for (; digit_value(*p) < base; p++) take(digit_value(*p), false);
  if (*p == '.') {
    for (p++; digit_value(*p) < base; p++) take(digit_value(*p), true);
  }
  if (!any) return np.fail(value, "[%s] invalid digit\n");
  if (*p != 'p' && *p != 'P') return np.fail(value, "[%s] exponent\n");
  p++;
  bool eneg = false;
  if (*p == '+' || *p == '-') eneg = (*p++ == '-');
  if (!is_digit(*p)) return np.fail(value, "[%s] exponent digits\n");
  long e = 0;
  for (; is_digit(*p); p++) {
    if (e < 100000) e = e * 10 + (*p - '0'); /* beyond this ldexp saturates anyway */
  }
  value->tag = VALUE2_DOUBLE;
  // For "0x1.8p3" mant is 0x18 (24) and scale is -4 for the one fraction digit, so the result is
  // 24 * 2^(3-4) = 12.
  value->v.d = ldexp(double(mant), int((eneg ? -e : e) + scale));
  return 0;
}

/* Decimal floating constant: digits, ".", digits, optional exponent. */
int parse_decimal_float(number_parse &np, value2 *value, const char *p)
{
  char work[kWorkMax];
  size_t n = 0;
  bool any = false;
  // Keeps one byte free for the NUL. A number that does not fit is refused, since cutting digits
  // off could change its magnitude.
  auto put = [&](char c) {
    if (n + 1 >= kWorkMax) return false;
    work[n++] = c;
    return true;
  };
  for (; is_digit(*p); p++) {
    any = true;
    if (!put(*p)) return np.fail(value, "[%s] number too long\n");
  }
  if (*p == '.') {
    if (!put(*p++)) return np.fail(value, "[%s] number too long\n");
    for (; is_digit(*p); p++) {
      any = true;
      if (!put(*p)) return np.fail(value, "[%s] number too long\n");
    }
  }
  if (!any) return np.fail(value, "[%s] invalid digit\n");
  if (*p == 'e' || *p == 'E') {
    if (!put(*p++)) return np.fail(value, "[%s] number too long\n");
    if (*p == '+' || *p == '-') {
      if (!put(*p++)) return np.fail(value, "[%s] number too long\n");
    }
    if (!is_digit(*p)) return np.fail(value, "[%s] exponent digits\n");
    for (; is_digit(*p); p++) {
      if (!put(*p)) return np.fail(value, "[%s] number too long\n");
    }
  }
  work[n] = '\0';
  value->tag = VALUE2_DOUBLE;
  // work holds only the characters accepted above, so strtod never sees the other spellings it
  // knows, such as "inf", "nan" or hex floats.
  value->v.d = strtod(work, nullptr);
  return 0;
}

// Works out sign and base, measures the leading digits and lets the character after them choose
// between the integer, decimal and binary float readers. s must already be trimmed. The readers
// store a non-negative value; the sign is applied once, at the end.
int parse_number_imp(value2 *value, const char *s, int base, int log)
{
  number_parse np{s, log};
  // Base 0 asks for detection and falls back to decimal. The look at s comes before the sign is
  // taken off, so "-0x10" gets 10 here and is switched to 16 by the prefix test further down.
  if (base == 0) {
    base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
      base = 16;
    else if (s[0] == '0' && (s[1] == 'b' || s[1] == 'B'))
      base = 2;
  }
  bool neg = false;
  if (*s == '-') {
    neg = true;
    s++;
  }
  np.shown = s;
  if (base < 2 || base > 16) return np.fail(value, "[%s] invalid digit\n");

  const char *p = s;
  // A prefix overrides the base passed in, so "0x1f" is 31 even for base 10. "0b" is left alone in
  // base 16, where both characters are digits: "0b1" is then 0xb1, or 177.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && base != 16) {
    base = 2;
    p += 2;
  }
  const char *digits = p;
  while (digit_value(*p) < base) p++;
  size_t nd = size_t(p - digits);
  if (nd >= kWorkMax) return np.fail(value, "[%s] number too long\n");

  int rc;
  // "e" can only mark an exponent in base 10. In base 16 it is a digit and the scan above has
  // already passed over it, which is why the binary floats use "p".
  if (base == 10 && (*p == '.' || *p == 'e' || *p == 'E')) {
    rc = parse_decimal_float(np, value, digits);
  } else if (base != 10 && (*p == '.' || ((base == 16 || base == 2) && (*p == 'p' || *p == 'P')))) {
    if (base != 16 && base != 8 && base != 2) return np.fail(value, "[%s] invalid digit\n");
    rc = parse_binary_float(np, value, digits, base);
  } else {
    // Catches an empty text, a lone sign and a bare "0x". The float readers make their own check,
    // because ".5" is valid with no digit before the point.
    if (nd == 0) return np.fail(value, "[%s] invalid digit\n");
    rc = parse_integer(np, value, digits, nd, base, p);
  }
  if (rc != 0) return rc;
  if (neg && value2_minus(value) == -2 && log) {
    LOGE(kTag, "overflow [%s]", s);
  }
  return 0;
}

/* ---- sizes ---- */

constexpr str_size_unit kSizeUnits[] = {
    {"c", 1ull},
    {"w", 2ull},
    {"b", 512ull},
    {"kB", 1000ull},
    {"kD", 1000ull},
    {"k", 1024ull},
    {"KB", 1000ull},
    {"KD", 1000ull},
    {"K", 1024ull},
    {"MB", 1000000ull},
    {"MD", 1000000ull},
    {"M", 1048576ull},
    {"GB", 1000000000ull},
    {"GD", 1000000000ull},
    {"G", 1073741824ull},
    {"TB", 1000000000000ull},
    {"T", 1099511627776ull},
    {"PB", 1000000000000000ull},
    {"P", 1125899906842624ull},
    {"", 0},
};

// True when s begins with row, ignoring case; s may go on after it. An empty row would match any
// text, so the caller has to test for the end of the table first.
bool suffix_matches(const char *row, const char *s)
{
  for (; *row; row++, s++) {
    if (*s == '\0' || to_lower(*row) != to_lower(*s)) return false;
  }
  return true;
}

/* Double to u64 without the undefined out-of-range conversion. */
uint64_t clamp_u64(double v)
{
  if (!(v > 0)) return 0; /* NaN, zero and negatives */
  // 18446744073709551616 is 2^64, the first double too large for the type. UINT64_MAX itself has
  // no exact double, so the comparison is made with this power of two.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(v);
}

constexpr const char *kTrueWords[] = {"1", "true", "t", "yes", "y", "on", "up", "running", "enabled", "available"};
constexpr const char *kFalseWords[] = {"0",   "false", "f",      "no",       "n",
                                       "off", "down",  "unused", "disabled", "unavailable"};

}  // namespace

extern "C" {

int32_t str_atoi(const char *text) { return read_signed<int32_t>(text); }

int64_t str_atoll(const char *text) { return read_signed<int64_t>(text); }

// Unsigned counterpart of read_signed: no sign is accepted, not even "+", and a null text is a
// broken precondition here, not a logged 0.
uint64_t str_ato64u(const char *s)
{
  PL_ASSERT(s!=NULL);
  char buf[4096];
  const char *t = copy_trim(buf, s);
  if (*t == '\0') {
    LOGW(kTag, "null str [%s]", s);
    return 0;
  }
  for (const char *q = t; *q; q++) {
    if (!is_digit(*q)) {
      LOGW(kTag, "illegal char [%s]", t);
      return 0;
    }
  }
  uint64_t v = 0;
  for (const char *q = t; *q; q++) {
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, uint64_t(*q - '0'), &v)) {
      LOGE(kTag, "overflow [%s]", t);
      pl_dump_stack();
      return 0;
    }
  }
  return v;
}

// Bare hex digits in either case. A "0x" prefix is refused, because "x" is not a digit.
uint64_t str_ato64x(const char *s)
{
  PL_ASSERT(s!=NULL);
  char buf[4096];
  char *t = copy_trim(buf, s);
  if (*t == '\0') {
    LOGW(kTag, "null str [%s]", s);
    return 0;
  }
  for (char *q = t; *q; q++) {
    *q = to_lower(*q);
    if (digit_value(*q) > 15) {
      LOGW(kTag, "illegal char [%s]", t);
      return 0;
    }
  }
  /* Leading zeros are fine; a value that needs more than 16 digits is not. */
  const char *q = t;
  size_t len = strlen(q);
  // Sixteen digits fill 64 bits exactly. Only surplus zeros are skipped, so the shifts below
  // cannot push a significant bit out.
  for (; len > 16 && *q == '0'; len--) q++;
  if (len > 16) {
    LOGE(kTag, "overlimit [%s]", t);
    pl_dump_stack();
    return 0;
  }
  uint64_t v = 0;
  for (; *q; q++) v = (v << 4) | uint64_t(digit_value(*q));
  return v;
}

// The classes add up: a character passes if any chosen class holds it. An empty text returns 1, so
// callers that need at least one character must check for that themselves.
int str_is_charset(const char *text, int classes)
{
  if (!text) return 0;
  for (const char *p = text; *p; p++) {
    char c = *p;
    bool ok = ((classes & STR_CS_ALPHA) && is_alpha(c)) || ((classes & STR_CS_DIGIT) && is_digit(c)) ||
              ((classes & STR_CS_HEX) && digit_value(c) < 16);
    if (!ok) return 0;
  }
  return 1;
}

int str_is_digits(const char *text) { return str_is_charset(text, STR_CS_DIGIT); }

int str_to_int_in(const char *text, int64_t lo, int64_t hi, int64_t *out)
{
  if (text == nullptr || out == nullptr) return -1;
  std::string_view v(text);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  // Eighteen digits stay below 10^18, well within int64_t, so the loop needs no overflow checks.
  // Leading zeros count towards the limit.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  if (neg) n = -n;
  if (n < lo || n > hi) return -1;
  *out = n;
  return 0;
}

int str_has_multi_colon(const char *text)
{
  if (!text) return 0;
  const char *first = strchr(text, ':');
  return first && strchr(first + 1, ':') ? 1 : 0;
}

// value is set to an unsigned 0 first, so it is defined even when text is null. An over-long text
// arrives at the parser empty and fails there as a missing digit.
int str_parse_all_number_s(value2 *value, const char *text, int base, int log)
{
  PL_ASSERT(value!=NULL);
  char buf[8192];
  value->tag = VALUE2_U64;
  value->v.u64 = 0;
  if (!text) return -1;
  const char *s = copy_trim(buf, text);
  return parse_number_imp(value, s, base, log);
}

uint64_t str_parse_u64(const char *text)
{
  value2 v;
  // The return code can be ignored because a failed parse leaves an unsigned 0 in v. Base 10 still
  // lets prefixes and a leading 0 count, so "010" reads as 8.
  str_parse_all_number_s(&v, text, 10, 0);
  return value2_get_u64(&v);
}

uint64_t str_to_size_tab(const char *text, const str_size_unit *table)
{
  if (!text || *text == '\0') return 0;
  char c0 = text[0];
  size_t len = strlen(text);
  // The length limit is what makes num, with its 257 bytes, large enough for the number and its
  // NUL.
  if (c0 == '+' || c0 == '-' || is_space(c0) || len > 256) {
    LOGW(kTag, "invalid size [%s]\n", text);
    return 0;
  }
  size_t nsuf = 0;
  while (nsuf < 2 && nsuf < len && is_alpha(text[len - 1 - nsuf])) nsuf++;
  size_t nnum = len - nsuf;
  // Refuses a text with no number and one with three letters at its end, such as "10kib".
  if (nnum == 0 || (nsuf == 2 && nnum > 0 && is_alpha(text[nnum - 1]))) {
    LOGW(kTag, "invalid size [%s]\n", text);
    return 0;
  }
  char num[257];
  memcpy(num, text, nnum);
  num[nnum] = '\0';
  double v = atof(num);
  // Takes the suffix letters from left to right and multiplies for each row that matches. The
  // first match wins, so a table must list "kB" before "k": "10kB" is 10000. Two one-letter units
  // combine: "2kw" is 2 * 1024 * 2 = 4096.
  for (const char *s = text + nnum; *s;) {
    const str_size_unit *row = table;
    while (row->suffix && row->suffix[0] && !suffix_matches(row->suffix, s)) row++;
    if (!row->suffix || !row->suffix[0]) {
      LOGW(kTag, "invalid size [%s]\n", text);
      return 0;
    }
    v *= double(row->mult);
    s += strlen(row->suffix);
  }
  return clamp_u64(v);
}

uint64_t str_to_size(const char *text) { return str_to_size_tab(text, kSizeUnits); }

int str_to_bool(const char *text)
{
  if (!text) return -1;
  char buf[16];
  // The longest known word has 11 letters, so a text that does not fit cannot be one of them. It
  // is compared as empty and gives -1. Blanks are not trimmed.
  if (str_safecopy(buf, sizeof buf, text) != 0) buf[0] = '\0';
  for (char *p = buf; *p; p++) *p = to_lower(*p);
  for (const char *w : kTrueWords)
    if (strcmp(buf, w) == 0) return 1;
  for (const char *w : kFalseWords)
    if (strcmp(buf, w) == 0) return 0;
  LOGW(kTag, "invalid bool [%s]\n", text);
  return -1;
}

char *str_size_human_r(uint64_t value, uint64_t divisor, char *buf, size_t size)
{
  if (value == 0) {
    str_safecopy(buf, size, "0");
    return buf;
  }
  if (divisor != 0) {
    /* (value + divisor/2) / divisor without the overflow near 2^64. */
    uint64_t q = value / divisor + (value % divisor >= divisor - divisor / 2 ? 1 : 0);
    str_sprintf_s(buf, size, "%llu", (unsigned long long)q);
    return buf;
  }
  static constexpr char kUnits[] = "KMGTPEZY";
  int unit = -1;
  unsigned dec = 0;
  while (value >= 1024 && kUnits[unit + 1] != '\0') {
    // Tenths of the current unit, rounded to nearest. For 1536 the remainder is 512 and (5120 +
    // 512) / 1024 gives 5, hence "1.5K". Only the last division's remainder survives.
    dec = unsigned(((value % 1024) * 10 + 512) / 1024);
    value /= 1024;
    unit++;
  }
  // Rounding can give ten tenths, which must carry: 2047 leaves 1 and a remainder of 1023, dec
  // becomes 10, and the text is "2K".
  if (dec == 10) {
    value++;
    dec = 0;
  }
  if (unit < 0)
    str_sprintf_s(buf, size, "%llu", (unsigned long long)value);
  else if (dec == 0)
    str_sprintf_s(buf, size, "%llu%c", (unsigned long long)value, kUnits[unit]);
  else
    str_sprintf_s(buf, size, "%llu.%u%c", (unsigned long long)value, dec, kUnits[unit]);
  return buf;
}

const char *str_size_human(uint64_t value, uint64_t divisor)
{
  // Room for the 20 digits of the largest uint64_t and the NUL. The next call overwrites the text
  // and threads share it, so use str_size_human_r where that matters.
  static char buf[21];
  return str_size_human_r(value, divisor, buf, sizeof buf);
}

char *str_duration(char *buf, size_t size, double seconds)
{
  PL_ASSERT(buf!=NULL && size>0);
  buf[0] = '\0';
  if (!(seconds >= 0)) return buf; /* negative or NaN */
  /* Whole seconds, kept inside the range of the integer type. */
  long long whole = seconds >= 9.2e18 ? 9200000000000000000LL : (long long)seconds;
  double rest = seconds;
  char tmp[256];
  size_t n = 0;
  // Appends one part at n and makes the unit plural for counts above 1. The day and hour formats
  // end in a blank, which separates them from the next part.
  auto put = [&](const char *fmt, long long count) {
    int r = snprintf(tmp + n, sizeof tmp - n, fmt, count, count > 1 ? "s" : "");
    if (r > 0) n += size_t(r);
  };
  if (whole >= 86400) {
    put("%lld day%s ", whole / 86400);
    whole %= 86400;
  }
  if (whole >= 3600) {
    put("%lld hour%s ", whole / 3600);
    whole %= 3600;
  }
  // From a full minute on, the seconds are left out: 90 gives "1 minute". Below that they follow
  // with three decimals, so 3605.5 gives "1 hour 5.500 seconds".
  if (whole >= 60) {
    put("%lld minute%s", whole / 60);
  } else {
    // The fraction is taken from the original argument, because whole has lost it and has been
    // reduced by the days and hours already written.
    rest = double(whole) + (seconds - floor(seconds));
    snprintf(tmp + n, sizeof tmp - n, "%0.3f second%s", rest, rest > 1 ? "s" : "");
  }
  str_safecopy(buf, size, tmp);
  return buf;
}

}  // extern "C"
