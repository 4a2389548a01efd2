// Encodings checked against real peers: base64, hex, JSON and percent
// escapes against Python's base64, binascii, json and urllib; shell quoting
// against /bin/sh. The rest are tables: masks, zz lists, C escapes, quoting.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/libpal/string/str_conv_test_util.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_conv.h"
#include "liblog/log2.h"

// Compares the libpal string encoders and decoders with independent implementations and with fixed
// tables. sample_inputs builds a list of byte strings, python_each evaluates a Python expression
// for them with b as the input, and the tests compare the library's text and return value item by
// item, in several cases decoding it back. Shell quoting is run through a real shell. Size tests
// often pair a buffer of exactly the needed size with one a byte smaller, which must be refused.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {
using namespace str_conv_test;

// Inputs for the peer comparisons: edge bytes and every length around the
// base64 group size, with deterministic random content.
std::vector<std::string> sample_inputs(bool nul_free)
{
  std::vector<std::string> v = {"",
                                "a",
                                "ab",
                                "abc",
                                "abcd",
                                "user:pwd",
                                "\"quoted\\\"",
                                "tab\tnl\ncr\rbs\bff\f",
                                std::string("\x01\x1f\x7f\x80\xff", 5),
                                "caf\xc3\xa9 \xe2\x82\xac",
                                "#%&+;=? /",
                                "~-._!*'()"};
  if (!nul_free) v.push_back(std::string("a\0b", 3));
  std::mt19937 rng(1234);
  // Lengths 1 to 48 run through all three remainders modulo 3, hence each padding form, and 48
  // bytes is the largest input that the output buffers below must allow for.
  for (int len = 1; len <= 48; len++) {
    std::string s;
    for (int i = 0; i < len; i++) {
      char c = char(rng() & 0xff);
      if (nul_free && c == 0) c = 1;
      s += c;
    }
    v.push_back(s);
  }
  return v;
}

// ---- base64 ----

TEST(StrConvBase64, MatchesPythonBothAlphabets)
{
  if (!have_python()) GTEST_SKIP() << "python3 not available";
  const std::vector<std::string> inputs = sample_inputs(false);
  const auto std_want = python_each("base64.b64encode(b)", inputs);
  // The second alphabet pads with "," instead of "=", so Python's padding is replaced before the
  // comparison.
  const auto url_want = python_each("base64.urlsafe_b64encode(b).replace(b\"=\", b\",\")", inputs);
  ASSERT_EQ(std_want.size(), inputs.size());
  ASSERT_EQ(url_want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string &in = inputs[i];
    char out[128];
    EXPECT_EQ(str_base64_encode(in.data(), in.size(), out, sizeof out), int64_t(std_want[i].size()));
    EXPECT_EQ(std::string(out), std_want[i]) << to_hex(in);
    // The last argument selects the alphabet: 1 is the URL form. The returned length leaves out
    // the NUL.
    EXPECT_EQ(str_base64_encode_imp(in.data(), in.size(), out, sizeof out, 1), int64_t(url_want[i].size()));
    EXPECT_EQ(std::string(out), url_want[i]) << to_hex(in);
    // Both forms decode back; the decoder takes either alphabet and pad.
    for (const std::string *enc : {&std_want[i], &url_want[i]}) {
      char bin[64];
      // ASSERT stops here on a wrong length, so the next line does not read bytes the decoder
      // never wrote. That line passes the length explicitly because decoded data may hold NULs.
      ASSERT_EQ(str_base64_decode(enc->c_str(), bin, sizeof bin), int64_t(in.size())) << *enc;
      EXPECT_EQ(std::string(bin, in.size()), in);
    }
  }
}

TEST(StrConvBase64, CStringGroupsMatchPython)
{
  if (!have_python()) GTEST_SKIP() << "python3 not available";
  const std::vector<std::string> inputs = sample_inputs(true);
  const auto want = python_each("base64.b64encode(b)", inputs);
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    char out[128] = "junk";
    EXPECT_EQ(str_base64_cstr(inputs[i].c_str(), out, sizeof out), int64_t(want[i].size()));
    EXPECT_EQ(std::string(out), want[i]);
  }
}

TEST(StrConvBase64, SizesAndBadInput)
{
  char out[16];
  // "abcd" needs 8 characters and the NUL.
  EXPECT_EQ(str_base64_encode("abcd", 4, out, 9), 8);
  EXPECT_STREQ(out, "YWJjZA==");
  {
    log_capture log;
    EXPECT_EQ(str_base64_encode("abcd", 4, out, 8), -1);
    EXPECT_TRUE(log.has("ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))"));
  }
  {
    log_capture log;
    strcpy(out, "junk");
    EXPECT_EQ(str_base64_cstr("abcd", out, 8), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(str_base64_cstr("abcd", out, 9), 8);
  }
  uint8_t bin[8];
  // Padding may be absent: 2 characters carry 12 bits, enough for 1 byte, and 3 carry 18 bits,
  // enough for 2. Decoding ends at the first pad, so "=ignored" adds nothing.
  EXPECT_EQ(str_base64_decode("YQ", bin, sizeof bin), 1);
  EXPECT_EQ(bin[0], 'a');
  EXPECT_EQ(str_base64_decode("YWI", bin, sizeof bin), 2);
  EXPECT_EQ(str_base64_decode("YWJj=ignored", bin, sizeof bin), 3);
  EXPECT_EQ(str_base64_decode("YWJj", bin, 2), -1);  // output full
  {
    log_capture log;
    EXPECT_EQ(str_base64_decode("YW Jj", bin, sizeof bin), -1);
    EXPECT_TRUE(log.has("invalid chr=0x20 [ ]"));
  }
  {
    log_capture log;
    EXPECT_EQ(str_base64_decode(nullptr, bin, sizeof bin), -1);
    EXPECT_EQ(str_base64_decode("YQ", nullptr, 8), -1);
    EXPECT_TRUE(log.has("ib && ob"));
  }
}

// ---- hex ----

TEST(StrConvHex, MatchesPythonBinascii)
{
  if (!have_python()) GTEST_SKIP() << "python3 not available";
  const std::vector<std::string> inputs = sample_inputs(false);
  const auto want = python_each("binascii.hexlify(b)", inputs);
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string &in = inputs[i];
    char out[256];
    // With a null output the call returns the size to allocate, NUL included: 2 * n + 1. With a
    // buffer it returns the characters written without the NUL, 2 * n.
    EXPECT_EQ(str_bin2hex(in.data(), int64_t(in.size()), nullptr, 0), int64_t(2 * in.size() + 1));
    EXPECT_EQ(str_bin2hex(in.data(), int64_t(in.size()), out, sizeof out), int64_t(want[i].size()));
    EXPECT_EQ(std::string(out), want[i]);
    // Back again, upper case too.
    std::string upper = want[i];
    for (char &c : upper) c = char(toupper((unsigned char)c));
    uint8_t bin[128];
    EXPECT_EQ(str_hex2bin(upper.c_str(), 0, bin, sizeof bin), int64_t(in.size()));
    EXPECT_EQ(std::string((char *)bin, in.size()), in);
  }
}

TEST(StrConvHex, SizesAndErrors)
{
  char out[8];
  EXPECT_EQ(str_bin2hex("abc", -1, out, sizeof out), 6);
  EXPECT_STREQ(out, "616263");
  EXPECT_EQ(str_bin2hex("abc", 3, out, 6), -1);
  uint8_t bin[4];
  // A second argument of 1 asks for a terminating zero byte. The size query counts it, 2 becoming
  // 3, while a real conversion still returns 2, writes the zero at bin[2] and needs room for 3
  // bytes.
  EXPECT_EQ(str_hex2bin("0aFF", 0, nullptr, 0), 2);
  EXPECT_EQ(str_hex2bin("0aFF", 1, nullptr, 0), 3);
  EXPECT_EQ(str_hex2bin("0aFF", 1, bin, 3), 2);
  EXPECT_EQ(bin[2], 0);
  EXPECT_EQ(str_hex2bin("0aFF", 1, bin, 2), -1);
  EXPECT_EQ(str_hex2bin("0aF", 0, bin, sizeof bin), -1);
  EXPECT_EQ(str_hex2bin("0g", 0, bin, sizeof bin), -1);
  EXPECT_EQ(str_hex2bin("0aF", 0, nullptr, 0), -1);
  EXPECT_EQ(hex_digit_value('b'), 11);
  EXPECT_EQ(hex_digit_value('B'), 11);
  EXPECT_EQ(hex_digit_value('g'), 255);
  // The 99 shows that len is really set. The returned block belongs to the caller and goes back
  // through os_free.
  size_t len = 99;
  uint8_t *dup = (uint8_t *)str_hex2bin_dup("00ab", &len);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(dup[1], 0xab);
  os_free(dup);
  EXPECT_EQ(str_hex2bin_dup("abc", &len), nullptr);
}

TEST(StrConvHex, MaskPatterns)
{
  uint8_t bytes[8];
  char mask[8];
  EXPECT_EQ(str_hex_mask("A1??ff", bytes, mask), 4);
  EXPECT_EQ(bytes[0], 0xa1);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[3], 0xff);
  EXPECT_EQ(std::string(mask, 4), "_??_");
  EXPECT_EQ(str_hex_mask("", nullptr, nullptr), 0);
  for (const char *bad : {"A", "A1F", "AG", "Z1", "?x", "\xc3\xa9"})
    EXPECT_EQ(str_hex_mask(bad, nullptr, nullptr), -1) << bad;
  uint8_t *b = nullptr;
  char *m = nullptr;
  int n = 0;
  EXPECT_EQ(str_hex_mask_dup("?00?", &b, &n, &m), 3);
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(m, "?_?");
  os_free(b);
  os_free(m);
  // b still holds the address freed above, so the failing call has to reset it to null, or a
  // caller that frees it afterwards would free twice.
  EXPECT_EQ(str_hex_mask_dup("0", &b, &n, &m), -1);
  EXPECT_EQ(b, nullptr);
}

// ---- percent-encoding ----

TEST(StrConvUrl, EscapeMatchesPythonQuote)
{
  if (!have_python()) GTEST_SKIP() << "python3 not available";
  const std::vector<std::string> inputs = sample_inputs(true);
  // Query values: every printable ASCII character is kept except #%&+;=?
  const auto want = python_each(
      "urllib.parse.quote_from_bytes(b, safe=\"\".join(chr(c) for c in range(33,127) if chr(c) not in "
      "\"#%&+;=?\")).encode()",
      inputs);
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    char out[256];
    ASSERT_EQ(str_escape_url_args(inputs[i].c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), want[i]) << to_hex(inputs[i]);
    char back[256];
    // Unescaping restores the input because the escaped set includes "%": a literal "%41" travels
    // as "%2541" and does not turn into "A".
    ASSERT_EQ(str_unescape_url_args(out, back, sizeof back), 0);
    EXPECT_EQ(std::string(back), inputs[i]);
  }
}

TEST(StrConvUrl, EscapeRowsMatchPythonQuote)
{
  if (!have_python()) GTEST_SKIP() << "python3 not available";
  const std::vector<std::string> inputs = sample_inputs(true);
  // Rows 0-4 keep the printable ASCII characters outside their sets; row 2
  // keeps only Python's always-safe characters (letters, digits, "-._~").
  struct row_case {
    int row;
    const char *escaped;
  };
  // STR_URL_ESC_QUOTES leaves "%" alone, so its output need not decode to the input; only the
  // escaped text is compared here.
  const row_case rows[] = {{STR_URL_ESC_BASIC, "#%?"},
                           {STR_URL_ESC_ARGS, "#%&+;=?"},
                           {STR_URL_ESC_QUOTES_HASH, "\"#%'"},
                           {STR_URL_ESC_QUOTES, "\"'"}};
  for (const row_case &r : rows) {
    // The set travels in hex: its quotes would end the shell's quoting.
    const std::string body =
        "urllib.parse.quote_from_bytes(b, safe=\"\".join(chr(c) for c in range(33,127) "
        "if chr(c) not in bytes.fromhex(\"" +
        to_hex(r.escaped) + "\").decode())).encode()";
    const auto want = python_each(body.c_str(), inputs);
    ASSERT_EQ(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
      char out[256];
      ASSERT_EQ(str_escape_url_imp(inputs[i].c_str(), out, sizeof out, r.row), 0);
      EXPECT_EQ(std::string(out), want[i]) << "row " << r.row << " " << to_hex(inputs[i]);
    }
  }
  const auto want = python_each("urllib.parse.quote_from_bytes(b, safe=\"\").encode()", inputs);
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    char out[256];
    ASSERT_EQ(str_escape_url_imp(inputs[i].c_str(), out, sizeof out, STR_URL_ESC_USERINFO), 0);
    EXPECT_EQ(std::string(out), want[i]) << to_hex(inputs[i]);
  }
}

TEST(StrConvUrl, UserInfoAndPercentRows)
{
  char out[64];
  // A password with every character that could move the host or the query.
  EXPECT_EQ(str_escape_url_imp("p@ss:w/rd?&#", out, sizeof out, STR_URL_ESC_USERINFO), 0);
  EXPECT_STREQ(out, "p%40ss%3Aw%2Frd%3F%26%23");
  // Rows 5 and 6 escape control bytes, the space and "%" only; high bytes stay.
  for (int row : {int(STR_URL_ESC_PERCENT), STR_URL_ESC_PERCENT + 1}) {
    EXPECT_EQ(str_escape_url_imp("a b%\x01\xe9#", out, sizeof out, row), 0);
    EXPECT_STREQ(out, "a%20b%25%01\xe9#");
  }
  log_capture log;
  EXPECT_EQ(str_escape_url_imp("x", out, sizeof out, STR_URL_ESC_ROWS), -1);
  EXPECT_STREQ(out, "");
}

TEST(StrConvUrl, SizesAndMalformedEscapes)
{
  char out[16];
  EXPECT_EQ(str_escape_url_args("a b&", out, 9), 0);  // 1 + 3 + 1 + 3 + NUL
  EXPECT_STREQ(out, "a%20b%26");
  {
    log_capture log;
    EXPECT_EQ(str_escape_url_args("a b&", out, 8), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(log.has("rlen<=bsize"));
  }
  struct unescape_case {
    const char *text, *want;
  };
  // A "%" with no hex digit after it is dropped alone, so "%zz" gives "zz". After one digit the
  // broken escape goes as a whole: "%4g-" gives "-". In "%41%g%4" the pieces yield "A", "g" and
  // nothing. "%00" decodes to a NUL, which ends the text early, and "+" is not turned into a
  // space.
  const unescape_case cases[] = {
      {"%41%g%4", "Ag"}, {"%4g-", "-"},  {"%zz", "zz"},  {"a%", "a"},
      {"%2b%2B", "++"},  {"%00abc", ""}, {"x%41", "xA"}, {"+", "+"},
  };
  for (const unescape_case &c : cases) {
    strcpy(out, "junk");
    EXPECT_EQ(str_unescape_url_args(c.text, out, sizeof out), 0) << c.text;
    EXPECT_STREQ(out, c.want) << c.text;
  }
  log_capture log;
  EXPECT_EQ(str_unescape_url_args("abcd", out, 4), -1);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(log.has("len<=bsize"));
}

// ---- JSON ----

TEST(StrConvJson, MatchesPythonJson)
{
  if (!have_python()) GTEST_SKIP() << "python3 not available";
  // A NUL inside an input is fine here, since the escaper gets a length. Latin-1 gives each byte
  // its own code point, so Python can treat arbitrary bytes as text; [1:-1] takes off the
  // surrounding quotes, which the library does not write.
  const std::vector<std::string> inputs = sample_inputs(false);
  // Bytes 128-255 are copied as they are (Latin-1 round trip); \u escapes
  // use upper-case digits.
  const auto want = python_each(
      "re.sub(r\"\\\\u00([0-9a-f]{2})\", lambda m: \"\\\\u00\" + m.group(1).upper(),"
      " json.dumps(b.decode(\"latin-1\"), ensure_ascii=False)[1:-1]).encode(\"latin-1\")",
      inputs);
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string &in = inputs[i];
    // A null output asks for the size with the NUL; the real call returns the length without it,
    // one less.
    EXPECT_EQ(str_escape_json_imp(in.data(), in.size(), nullptr, 0), int64_t(want[i].size() + 1));
    std::string out(want[i].size() + 1, 'x');
    EXPECT_EQ(str_escape_json_imp(in.data(), in.size(), out.data(), out.size()), int64_t(want[i].size()));
    EXPECT_EQ(std::string(out.c_str()), want[i]) << to_hex(in);
    // A size of 0 with a real buffer means that no limit applies, so the caller must have made it
    // large enough beforehand, as here from the known result.
    std::string unbounded(want[i].size() + 1, 'x');
    EXPECT_EQ(str_escape_json_imp(in.data(), in.size(), unbounded.data(), 0), int64_t(want[i].size()));
    EXPECT_EQ(unbounded, out);
    if (in.find('\0') == std::string::npos) {
      char *dup = str_escape_json_dup(in.c_str());
      ASSERT_NE(dup, nullptr);
      EXPECT_EQ(std::string(dup), want[i]);
      os_free(dup);
    }
  }
}

TEST(StrConvJson, TooSmallOutputIsEmptied)
{
  char out[8] = "junk";
  log_capture log;
  // Four characters become six, as each quote gains a backslash, and the NUL makes 7.
  EXPECT_EQ(str_escape_json("a\"b\"", out, 6), -1);  // needs 7
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(log.has("buf_size=6"));
  EXPECT_EQ(str_escape_json("a\"b\"", out, 7), 6);
  EXPECT_EQ(str_escape_json(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  char *dup = str_escape_json_dup(nullptr);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "");
  os_free(dup);
}

// ---- NUL-separated lists ----

TEST(StrConvZz, EndEscapeSplit)
{
  const char list[] = "ab\0c\\d\t\x01\0\0";  // items "ab" and "c\d<TAB><01>"
  // The result is the index of the first NUL of the closing pair, which sits at 8 and 9 here. A
  // limit of 0 means none; 9 lets the call see only indexes 0 to 8.
  EXPECT_EQ(str_zz_end(list, 0), 8);
  EXPECT_EQ(str_zz_end(list, 9), -1);  // the second NUL lies beyond the limit
  EXPECT_EQ(str_zz_end(list, 10), 8);
  EXPECT_EQ(str_zz_end("\0\0", 2), 0);
  char out[64];
  // Sixteen characters: 2 for "ab", 2 for the separator, 8 for the second item and 4 for the
  // closing pair. The 0x01 becomes a backslash followed by the raw byte. sizeof list also counts
  // the literal's own NUL, which lies after the end and is not escaped.
  EXPECT_EQ(str_escape_tab_zz_buf(list, sizeof list, out, sizeof out), 16);
  EXPECT_STREQ(out, "ab\\0c\\\\d\\t\\\x01\\0\\0");
  EXPECT_EQ(str_escape_tab_zz_buf("\0\0", 2, out, sizeof out), 4);
  EXPECT_STREQ(out, "\\0\\0");
  {
    log_capture log;
    // Without a closing pair in the given bytes the result is that of an empty list, with an error
    // logged, not -1.
    EXPECT_EQ(str_escape_tab_zz_buf("abc", 3, out, sizeof out), 4);
    EXPECT_STREQ(out, "\\0\\0");
    EXPECT_TRUE(log.has("error: not zz end"));
  }
  {
    log_capture log;
    EXPECT_EQ(str_escape_tab_zz_buf(list, sizeof list, out, 16), -1);
    EXPECT_STREQ(out, "");
  }
  const char *items[4];
  int total = 0;
  EXPECT_EQ(str_split_zz(list, items, 4, &total), 2);
  EXPECT_STREQ(items[0], "ab");
  EXPECT_STREQ(items[1], "c\\d\t\x01");
  // total counts the list with its final NUL: 3 bytes for "ab", 6 for the second item, 1 to close.
  // The empty list is a single NUL.
  EXPECT_EQ(total, 10);
  EXPECT_EQ(str_split_zz("", items, 4, &total), 0);
  EXPECT_EQ(total, 1);
  log_capture log;
  EXPECT_EQ(str_split_zz(list, items, 1, &total), -1);
  EXPECT_TRUE(log.has("error: more '0' sep, max_sep=1"));
}

// ---- C escapes ----

TEST(StrConvCEscape, OneEscape)
{
  struct c_case {
    const char *text;
    int want;
    int advance;
  };
  // text starts after the backslash. Up to three octal digits are taken while the value fits a
  // byte: "377" is 255, but "777" would be 511, so just "77" is used, 63, and the last digit stays
  // unread. An unknown letter returns the backslash and does not advance, so the caller can go on
  // to read that letter as ordinary text.
  const c_case cases[] = {
      {"101", 65, 3},  {"0", 0, 1},  {"12x", 10, 2}, {"377", 255, 3}, {"777", 63, 2}, {"400", 32, 2},
      {"1234", 83, 3}, {"a", 7, 1},  {"b", 8, 1},    {"f", 12, 1},    {"n", 10, 1},   {"r", 13, 1},
      {"t", 9, 1},     {"v", 11, 1}, {"\\", 92, 1},  {"q", '\\', 0},  {"8", '\\', 0}, {"", '\\', 0},
  };
  for (const c_case &c : cases) {
    const char *cur = c.text;
    EXPECT_EQ(str_unescape_c_char(&cur), c.want) << c.text;
    EXPECT_EQ(cur - c.text, c.advance) << c.text;
  }
}

// ---- quoting ----

TEST(StrConvQuote, QuoteIf)
{
  struct q_case {
    const char *text, *single, *dbl;
  };
  // The two forms have different triggers: a tab calls for single quotes but not for double ones,
  // "#" the reverse. Text that already starts with the same quote character is left alone, and
  // empty text becomes a bare pair of quotes.
  const q_case cases[] = {
      {"ab", "ab", "ab"},           {"a b", "'a b'", "\"a b\""},   {"a;b", "'a;b'", "\"a;b\""},
      {"a\tb", "'a\tb'", "a\tb"},   {"a#b", "a#b", "\"a#b\""},     {"", "''", "\"\""},
      {"'a b", "'a b", "\"'a b\""}, {"\"a b", "'\"a b'", "\"a b"},
  };
  for (const q_case &c : cases) {
    char out[32];
    EXPECT_STREQ(str_quote_single_if(c.text, out, sizeof out), c.single) << c.text;
    EXPECT_STREQ(str_quote_double_if(c.text, out, sizeof out), c.dbl) << c.text;
  }
  char out[8];
  EXPECT_STREQ(str_quote_single_if(nullptr, out, sizeof out), "''");
  log_capture log;
  EXPECT_STREQ(str_quote_single_if("a b c d", out, sizeof out), "");  // 10 bytes needed
}

TEST(StrConvQuote, ShellQuoteSurvivesTheShell)
{
  EXPECT_EQ(system("true"), 0);
  char out[256];
  const char *src = "it's";
  EXPECT_EQ(str_shell_quote(src, out, sizeof out), src + 4);
  // Nothing can be escaped inside single quotes, so the quoted part is closed, the quote added as
  // \', and a new part opened. Two quotes in a row are instead put between double quotes.
  EXPECT_STREQ(out, "'it'\\''s'");
  EXPECT_EQ(str_shell_quote("a''b", out, sizeof out) != nullptr, true);
  EXPECT_STREQ(out, "'a'\"''\"'b'");
  // Empty text gives empty output, not '', so on a command line it forms no word; a caller that
  // needs an empty argument must add the quotes itself.
  EXPECT_NE(str_shell_quote("", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "");
  EXPECT_NE(str_shell_quote("abc", out, 6), nullptr);  // 'abc' and the NUL
  EXPECT_EQ(str_shell_quote("abc", out, 5), nullptr);

  const char *nasty[] = {"plain",       "two words", "$HOME `id` $(id)",
                         "back\\slash", "\"dq\"",    "'",
                         "''",          "'''x'",     "semi;colon && |pipe| > /dev/null",
                         "line\nbreak", "*?[a]",     "!bang ~user"};
  for (const char *s : nasty) {
    ASSERT_NE(str_shell_quote(s, out, sizeof out), nullptr) << s;
    // printf reuses %s for extra arguments, so a word split by the shell would show up as a lost
    // blank: "two words" would print as "twowords".
    std::string cmd = std::string("printf %s ") + out;
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    pclose(f);
    EXPECT_EQ(got, s) << out;
  }
}

TEST(StrConvQuote, Unquote)
{
  struct u_case {
    const char *text, *want;
  };
  // Blanks and matching outer quotes are taken off in turn until neither is left, so a y inside
  // both kinds of quotes with blanks between ends as y. A quote without a partner stays. The long
  // row peels four layers, from 9 characters down to the one in the middle.
  const u_case cases[] = {
      {"  \"a b\"  ", "a b"}, {"'\"x\"'", "x"},     {"\" 'y' \"", "y"},       {"\"\"", ""}, {"\"", "\""},
      {"'a", "'a"},           {" plain ", "plain"}, {"\"'\"'\"'\"'\"", "\""}, {"", ""},
  };
  for (const u_case &c : cases) {
    char buf[64];
    strcpy(buf, c.text);
    EXPECT_STREQ(str_unquote(buf), c.want) << c.text;
  }
}

}  // namespace
