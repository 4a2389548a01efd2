// UTF-16, UCS-4 and UTF-8 conversion against Python's codecs, the refused
// and cut-off forms with their errno, and the UTF-16LE name helper.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/libpal/string/str_conv_test_util.h"
#include "libpal/string/str_conv.h"

namespace {
using namespace str_conv_test;

struct conv_result {
  int64_t rc;
  int err;
  std::string out;
  size_t src_left;
};

conv_result convert(int from, int to, const std::string &in, size_t room = 1024)
{
  std::string buf(room, '\0');
  const char *src = in.data();
  size_t src_len = in.size();
  char *dst = buf.data();
  size_t dst_len = room;
  errno = 0;
  int64_t rc = str_utf_convert(from, to, &src, &src_len, &dst, &dst_len);
  conv_result r{rc, errno, std::string(buf.data(), size_t(dst - buf.data())), src_len};
  EXPECT_EQ(size_t(src - in.data()) + src_len, in.size());
  EXPECT_EQ(size_t(dst - buf.data()) + dst_len, room);
  return r;
}

const std::vector<std::string> kTexts = {
    "",
    "plain ASCII",
    "caf\xc3\xa9 na\xc3\xafve",
    "\xe2\x82\xac and \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
    "\xf0\x9f\x98\x80 emoji \xf0\x9d\x84\x9e",
    "\xf4\x8f\xbf\xbf last code point",
    "\xef\xbf\xbd\xee\x80\x80",
};

TEST(StrConvUtf, MatchesPythonCodecs)
{
  if (!have_python()) GTEST_SKIP() << "python3 not available";
  const auto le = python_each("b.decode(\"utf-8\").encode(\"utf-16-le\")", kTexts);
  const auto be = python_each("b.decode(\"utf-8\").encode(\"utf-16-be\")", kTexts);
  const auto u4 = python_each("b.decode(\"utf-8\").encode(\"utf-32-le\")", kTexts);  // machine order here
  ASSERT_EQ(le.size(), kTexts.size());
  ASSERT_EQ(be.size(), kTexts.size());
  ASSERT_EQ(u4.size(), kTexts.size());
  for (size_t i = 0; i < kTexts.size(); i++) {
    const std::string &u8 = kTexts[i];
    struct pair_case {
      int from, to;
      const std::string &in, &want;
    };
    const pair_case pairs[] = {
        {STR_UTF8, STR_UTF16LE, u8, le[i]},       {STR_UTF8, STR_UTF16BE, u8, be[i]}, {STR_UTF8, STR_UCS4, u8, u4[i]},
        {STR_UTF16LE, STR_UTF8, le[i], u8},       {STR_UTF16BE, STR_UTF8, be[i], u8}, {STR_UCS4, STR_UTF8, u4[i], u8},
        {STR_UTF16LE, STR_UTF16BE, le[i], be[i]}, {STR_UTF8, STR_UTF8, u8, u8},
    };
    for (const pair_case &p : pairs) {
      conv_result r = convert(p.from, p.to, p.in);
      EXPECT_EQ(r.rc, int64_t(p.want.size())) << i << " " << p.from << "->" << p.to;
      EXPECT_EQ(r.out, p.want) << i << " " << p.from << "->" << p.to;
      EXPECT_EQ(r.src_left, 0u);
      // A NULL destination only counts.
      const char *src = p.in.data();
      size_t src_len = p.in.size();
      EXPECT_EQ(str_utf_convert(p.from, p.to, &src, &src_len, nullptr, nullptr), int64_t(p.want.size()));
    }
  }
}

TEST(StrConvUtf, RefusedAndCutOffInput)
{
  struct bad_case {
    int from;
    std::string in;
    int err;
    int64_t rc;  // -1, or the bytes produced before the cut
  };
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
  const bad_case cases[] = {
      {STR_UTF16LE, std::string("\x00\xdc", 2), EILSEQ, -1},          // low surrogate first
      {STR_UTF16LE, std::string("\x00\xd8\x41\x00", 4), EILSEQ, -1},  // high surrogate, no low one
      {STR_UTF16BE, std::string("\xd8\x00\xd8\x00", 4), EILSEQ, -1},
      {STR_UTF16LE, std::string("A\0\x00\xd8", 4), EINVAL, 2},  // pair cut by the end
      {STR_UTF16LE, std::string("A\0B", 3), EINVAL, 2},         // odd byte count
      {STR_UTF8, "\xc0\x80", EILSEQ, -1},                       // overlong NUL
      {STR_UTF8, "\xc1\xbf", EILSEQ, -1},
      {STR_UTF8, "\xe0\x80\x80", EILSEQ, -1},
      {STR_UTF8, "\xe0\x9f\xbf", EILSEQ, -1},
      {STR_UTF8, "\xed\xa0\x80", EILSEQ, -1},  // encoded surrogate
      {STR_UTF8, "\xef\xbf\xbe", EILSEQ, -1},  // FFFE
      {STR_UTF8, "\xef\xbf\xbf", EILSEQ, -1},  // FFFF
      {STR_UTF8, "\xf0\x8f\xbf\xbf", EILSEQ, -1},
      {STR_UTF8, "\xf4\x90\x80\x80", EILSEQ, -1},  // above 10FFFF
      {STR_UTF8, "\xf5\x80\x80\x80", EILSEQ, -1},
      {STR_UTF8, "\xf8\x88\x80\x80\x80", EILSEQ, -1},      // 5-byte form
      {STR_UTF8, "\xfc\x84\x80\x80\x80\x80", EILSEQ, -1},  // 6-byte form
      {STR_UTF8, "\x80", EILSEQ, -1},                      // stray continuation
      {STR_UTF8, "ab\xe2\x28\xa1", EILSEQ, -1},            // bad continuation
      {STR_UTF8, "\xfe", EILSEQ, -1},
      {STR_UTF8, "a\xe2\x82", EINVAL, 2},  // cut: "a" in UTF-16
      {STR_UTF8, "a\xf0\x9f\x98", EINVAL, 2},
      {STR_UCS4, u32(0x110000), EILSEQ, -1},
      {STR_UCS4, u32(0xdfff), EILSEQ, -1},
      {STR_UCS4, std::string("A\0\0", 3), EINVAL, 0},
  };
  for (const bad_case &c : cases) {
    conv_result r = convert(c.from, STR_UTF16LE, c.in);
    EXPECT_EQ(r.rc, c.rc) << to_hex(c.in);
    EXPECT_EQ(r.err, c.err) << to_hex(c.in);
  }
}

TEST(StrConvUtf, NoRoomAndBadCodes)
{
  // Two euro signs, room for one: the first is written, then E2BIG.
  const std::string euros = "\xe2\x82\xac\xe2\x82\xac";
  conv_result r = convert(STR_UTF8, STR_UTF8, euros, 4);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, E2BIG);
  EXPECT_EQ(r.out, "\xe2\x82\xac");
  EXPECT_EQ(r.src_left, 3u);
  // A pair needs all four bytes.
  r = convert(STR_UTF8, STR_UTF16LE, "\xf0\x9f\x98\x80", 3);
  EXPECT_EQ(r.err, E2BIG);
  EXPECT_EQ(r.out, "");
  for (int to : {2, 3, 6, -1}) {
    r = convert(STR_UTF8, to, "a");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EBADF) << to;
  }
}

// UTF-16LE names as they sit in on-disk records.
std::vector<uint16_t> units(std::initializer_list<uint16_t> u) { return std::vector<uint16_t>(u); }

TEST(StrConvUtf, Utf16leNames)
{
  char out[64];
  auto name = units({'D', 'a', 't', 'a', 0});
  EXPECT_EQ(str_u16_len(name.data()), 4u);
  EXPECT_EQ(str_utf16le_to_utf8_imp(name.data(), out, sizeof out), out);
  EXPECT_STREQ(out, "Data");

  // A surrogate pair (U+1F600) is one character, not an error.
  auto emoji = units({'x', 0xd83d, 0xde00, 'y', 0});
  EXPECT_EQ(str_utf16le_to_utf8_imp(emoji.data(), out, sizeof out), out);
  EXPECT_STREQ(out, "x\xf0\x9f\x98\x80y");

  // A lone surrogate fails; the text before it stays.
  auto broken = units({'o', 'k', 0xdc00, 'z', 0});
  EXPECT_EQ(str_utf16le_to_utf8_imp(broken.data(), out, sizeof out), nullptr);
  EXPECT_STREQ(out, "ok");
  EXPECT_EQ(str_utf16le_to_utf8(broken.data(), out, sizeof out), out);

  // Too small: cut at a whole character, always terminated.
  auto euro = units({'a', 0x20ac, 0x20ac, 0});
  char small[6];
  EXPECT_EQ(str_utf16le_to_utf8_imp(euro.data(), small, sizeof small), nullptr);
  EXPECT_STREQ(small, "a\xe2\x82\xac");
  char tiny[3];
  EXPECT_EQ(str_utf16le_to_utf8_imp(euro.data(), tiny, sizeof tiny), nullptr);
  EXPECT_STREQ(tiny, "a");
  EXPECT_EQ(str_utf16le_to_utf8_imp(euro.data(), out, 8), out);  // 1 + 3 + 3 + NUL

  // Records put names at odd offsets.
  alignas(2) unsigned char raw[16] = {0xff, 'H', 0, 'i', 0, 0, 0};
  const uint16_t *odd = reinterpret_cast<const uint16_t *>(raw + 1);
  EXPECT_EQ(str_u16_len(odd), 2u);
  EXPECT_STREQ(str_utf16le_to_utf8(odd, out, sizeof out), "Hi");
}

}  // namespace
