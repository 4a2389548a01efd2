// Bounded strings: strict vs truncating copy/append/format with the overflow
// records, the fatal argument checks, the allocating calls, hex, str_buf growth
// and the line ring dropping its oldest lines.
#include <errno.h>
#include <stdarg.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"
#include "lib/liblog/log2_capture.h"

// The fatal checks end in a store to address 0. Let a death-test child take
// the default action for it instead of the sanitizer's report.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using log_capture = log2test::text_capture;

// How a fatal check ends: through the fault handler (254) or, where none is
// installed, by the memory fault itself.
bool ended_by_fault(int status)
{
  // Takes the raw wait status that EXPECT_EXIT passes on. The signal number and the exit code mean
  // something only after the matching WIFSIGNALED or WIFEXITED test, hence the order inside each
  // pair.
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) == 254);
}

// Called inside the death-test statement, so the handler is reset in the child process and the
// parent keeps its own.
void crash_by_default() { signal(SIGSEGV, SIG_DFL); }

// The attribute lets the compiler check the arguments against fmt (parameter 3), starting with
// parameter 4.
__attribute__((format(printf, 3, 4))) int sprintf_trunc(char *dst, size_t size, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  // The final 0 selects truncation; this wrapper gives the tests a variadic way to reach that
  // mode.
  int r = str_vsprintf_s_imp(dst, size, fmt, ap, 0);
  va_end(ap);
  return r;
}

enum op_kind { COPY, COPY_TRUNC, CAT, CAT_TRUNC, CAT_N, COPY_N };

struct copy_case {
  const char *name;
  op_kind op;
  // Size told to the call under test; the real buffer is four bytes longer to hold the guard.
  size_t size;
  const char *before;
  const char *src;
  // Limit on the bytes taken from src, passed on only for COPY_N and CAT_N; 0 in the other rows is
  // just a filler.
  size_t n;
  int ret;
  const char *after;
  const char *record;  // expected overflow record, or null for none
};

// need_size counts the terminating NUL and, for appends, the text already there: "abc" plus
// "defgh" needs 3 + 5 + 1 = 9. In the CRLF row the source is 47 bytes, so 48 are needed; the head
// covers its first 31 bytes, and dropping one CR and two LFs leaves 28 characters. Strict overflow
// returns ERANGE and empties the destination, even the part that was there before an append.
const copy_case k_copy_cases[] = {
    {"copy fits", COPY, 8, "", "1234567", 0, 0, "1234567", nullptr},
    {"copy one over", COPY, 8, "old", "12345678", 0, ERANGE, "", "buf_size=8 need_size=9 head=[12345678]\n"},
    {"copy trunc", COPY_TRUNC, 8, "", "12345678", 0, 0, "1234567", nullptr},
    {"copy empty", COPY, 1, "", "", 0, 0, "", nullptr},
    {"copy head cut and CRLF dropped", COPY, 4, "", "ab\r\ncd\n0123456789012345678901234567890123456789", 0, ERANGE, "",
     "buf_size=4 need_size=48 head=[abcd012345678901234567890123]\n"},
    {"copy n", COPY_N, 8, "", "abcdef", 3, 0, "abc", nullptr},
    {"copy n stops at source end", COPY_N, 8, "", "ab", 5, 0, "ab", nullptr},
    {"copy n over", COPY_N, 4, "", "abcdef", 5, ERANGE, "", "buf_size=4 need_size=6 head=[abcde]\n"},
    {"cat fits", CAT, 8, "abc", "defg", 0, 0, "abcdefg", nullptr},
    {"cat over empties all", CAT, 8, "abc", "defgh", 0, ERANGE, "", "buf_size=8 need_size=9 head=[defgh]\n"},
    {"cat trunc", CAT_TRUNC, 8, "abc", "defgh", 0, 0, "abcdefg", nullptr},
    {"cat trunc full", CAT_TRUNC, 4, "abc", "d", 0, 0, "abc", nullptr},
    {"cat n exact", CAT_N, 8, "ab", "cdefXYZ", 4, 0, "abcdef", nullptr},
    {"cat n over", CAT_N, 6, "ab", "cdefXYZ", 4, ERANGE, "", "buf_size=6 need_size=7 head=[cdef]\n"},
    {"cat n zero", CAT_N, 3, "ab", "zz", 0, 0, "ab", nullptr},
};

TEST(StrSafe, CopyAndAppendTable)
{
  for (const copy_case &c : k_copy_cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> dst(c.size + 4, '#');  // guard bytes after the buffer
    memcpy(dst.data(), c.before, strlen(c.before) + 1);
    // A new capture for each row, so that the text compared below holds only this row's records.
    log_capture cap;
    // Cleared so that an ERANGE left by an earlier row cannot satisfy the check below.
    errno = 0;
    // No row expects -99, so an op without a branch in the switch fails the comparison.
    int r = -99;
    switch (c.op) {
      case COPY:
        r = str_safecopy(dst.data(), c.size, c.src);
        break;
      case COPY_TRUNC:
        r = str_safecopy_trunc(dst.data(), c.size, c.src);
        break;
      case COPY_N:
        // The final 1 asks for the strict mode, in which overflow is an error and not a cut.
        r = str_safecopy_imp(dst.data(), c.size, c.src, c.n, 1);
        break;
      case CAT:
        r = str_safecat(dst.data(), c.size, c.src);
        break;
      case CAT_TRUNC:
        r = str_safecat_trunc(dst.data(), c.size, c.src);
        break;
      case CAT_N:
        r = str_safecat_n(dst.data(), c.size, c.src, c.n);
        break;
    }
    EXPECT_EQ(r, c.ret);
    EXPECT_STREQ(dst.data(), c.after);
    EXPECT_EQ(std::string(dst.data() + c.size, 4), "####") << "wrote past the buffer";
    if (c.record != nullptr) {
      EXPECT_EQ(errno, ERANGE);
      EXPECT_EQ(cap.all(), c.record);
    } else {
      // Truncation is not reported as overflow: those rows must leave the log empty too.
      EXPECT_EQ(cap.all(), "");
    }
  }
}

TEST(StrSafe, SmallCalls)
{
  char buf[8] = "abc";
  EXPECT_EQ(str_safecopy(buf, sizeof(buf), buf), 0);  // onto itself: untouched
  EXPECT_STREQ(buf, "abc");

  // Here the size comes last, and the result is the number of characters stored: 7 of 8, as one
  // byte goes to the NUL.
  EXPECT_EQ(str_safecopy_len(buf, "12345678", sizeof(buf)), 7u);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(str_safecopy_len(buf, "xy", sizeof(buf)), 2u);

  EXPECT_EQ(str_safecat_chr(buf, sizeof(buf), 'z'), 0);
  EXPECT_STREQ(buf, "xyz");
  // Overlapping source and destination: appending a text to itself, and
  // moving a tail to the front.
  char self[16] = "abc";
  // The first appended character overwrites the NUL that ends the source, so the length has to be
  // known before copying; a loop that runs until NUL would not stop.
  EXPECT_EQ(str_safecat(self, sizeof(self), self), 0);
  EXPECT_STREQ(self, "abcabc");
  // Only 8 of the 16 bytes are offered: 6 + 6 + 1 = 13 do not fit, and the whole text is emptied.
  EXPECT_EQ(str_safecat(self, 8, self), ERANGE);
  EXPECT_STREQ(self, "");
  char shift[16] = "0123456789";
  // Source and destination overlap by two positions, so the bytes must be moved in a way that
  // allows overlap.
  EXPECT_EQ(str_safecopy(shift, sizeof(shift), shift + 2), 0);
  EXPECT_STREQ(shift, "23456789");

  // A truncating copy reads no more of the source than it can store.
  const char field[4] = {'w', 'x', 'y', 'z'};  // unterminated
  // Room for two characters and the NUL. Measuring the source with strlen would run past the end
  // of field.
  char small[3];
  EXPECT_EQ(str_safecopy_trunc(small, sizeof(small), field), 0);
  EXPECT_STREQ(small, "wx");

  char two[2] = "q";
  EXPECT_EQ(str_safecat_chr(two, sizeof(two), 'z'), ERANGE);
  EXPECT_STREQ(two, "");
}

TEST(StrSafe, FormattedOutput)
{
  char buf[4];
  {
    log_capture cap;
    // On overflow the result is the length the full output would have had, 5, while the buffer is
    // left empty. A caller detects this by comparing the result with the size.
    EXPECT_EQ(str_sprintf_s(buf, sizeof(buf), "%d", 12345), 5);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(cap.all(), "buf_size=4 need_size=6 fmt=[%d]\n");
  }
  // Three digits and the NUL fill the four bytes exactly, which still counts as fitting.
  EXPECT_EQ(str_sprintf_s(buf, sizeof(buf), "%d", 123), 3);
  EXPECT_STREQ(buf, "123");

  // The truncating form keeps what fits and returns what it stored.
  char t[6];
  EXPECT_EQ(sprintf_trunc(t, sizeof(t), "%s", "abcdefgh"), 5);
  EXPECT_STREQ(t, "abcde");
  EXPECT_EQ(sprintf_trunc(t, sizeof(t), "%s", "ab"), 2);
  EXPECT_STREQ(t, "ab");
}

TEST(StrSafe, FormattedAppend)
{
  struct append_case {
    const char *name;
    int strict;
    size_t size;
    const char *before;
    const char *arg;
    // Length of the whole text after the append, not just of the added part, or -1 on strict
    // overflow. With size 10 and "abc" present, truncation has room for 10 - 3 - 1 = 6 more
    // characters and returns 9.
    int ret;
    const char *after;
  };
  const append_case cases[] = {
      {"fits", 1, 10, "abc", "def", 6, "abcdef"},
      {"truncating keeps the head of the output", 0, 10, "abc", "0123456789X", 9, "abc012345"},
      {"strict overflow empties only the appended part", 1, 10, "abc", "0123456789X", -1, "abc"},
  };
  for (const append_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> dst(c.size + 4, '#');
    memcpy(dst.data(), c.before, strlen(c.before) + 1);
    // The strict call is strcat_printf and the truncating one strcat_printf2. Unlike str_safecat,
    // the strict form leaves the earlier text in place on overflow.
    int r = c.strict ? strcat_printf(dst.data(), c.size, "%s", c.arg) : strcat_printf2(dst.data(), c.size, "%s", c.arg);
    EXPECT_EQ(r, c.ret);
    EXPECT_STREQ(dst.data(), c.after);
    EXPECT_EQ(std::string(dst.data() + c.size, 4), "####");
  }
  // The existing text already fills the buffer (no NUL inside): nothing changes.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(strcat_printf(full, sizeof(full), "%s", "x"), -1);
  // Compared as raw bytes, since without a NUL the array is not a C string.
  EXPECT_EQ(memcmp(full, "abcd", 4), 0);
  EXPECT_EQ(strcat_printf2(full, sizeof(full), "%s", "x"), -1);
}

TEST(StrSafeDeath, FatalArgumentChecks)
{
  char buf[8] = "abc";
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // EXPECT_EXIT matches the child's error output against a regular expression, so the brackets and
  // parentheses of the message are escaped.
  const char *dest_chk = "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0";
  // The comma operator runs crash_by_default first and then the call under test, both in the child
  // process.
  EXPECT_EXIT((crash_by_default(), str_safecopy(nullptr, 8, "x")), ended_by_fault, dest_chk);
  EXPECT_EXIT((crash_by_default(), str_safecopy(buf, 0, "x")), ended_by_fault, dest_chk);
  EXPECT_EXIT((crash_by_default(), str_safecat(nullptr, 8, "x")), ended_by_fault, dest_chk);
  EXPECT_EXIT((crash_by_default(), str_sprintf_s(buf, 0, "%d", 1)), ended_by_fault, dest_chk);
  EXPECT_EXIT((crash_by_default(), strcat_printf2(nullptr, 4, "%d", 1)), ended_by_fault, dest_chk);
  EXPECT_EXIT((crash_by_default(), str_safecopy(buf, 8, nullptr)), ended_by_fault,
              "expr\\[_Expr_val\\]: \\(src\\) != NULL");
  // No NUL within the given size is fatal for str_safecat, whereas strcat_printf answers the same
  // kind of buffer with -1.
  EXPECT_EXIT((crash_by_default(), str_safecat(unterminated, sizeof(unterminated), "x")), ended_by_fault,
              "expr\\[_Expr_val\\]: \\(\"String is not null terminated\" && 0\\)");
}

TEST(StrSafeAlloc, ZeroedBlocksAndBailingOut)
{
  unsigned char *p = static_cast<unsigned char *>(safe_malloc(100));
  for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], 0);
  os_free(p);
  char *s = safe_strdup("text");
  EXPECT_STREQ(s, "text");
  os_free(s);
  // A null argument here ends the process with exit code 1 and a message, not with a memory fault
  // as in the argument checks above.
  EXPECT_EXIT(safe_strdup(nullptr), testing::ExitedWithCode(1),
              "safe_strdup called with NULL which would have crashed strdup. Bailing out");
}

TEST(StrSafe, HexEncode)
{
  const unsigned char bytes[] = {0x00, 0xab, 0xff};
  char buf[8];
  // Three bytes need two digits each and a NUL: 2 * 3 + 1 = 7, so 7 is the smallest size that
  // works.
  EXPECT_EQ(str_hex_encode(bytes, 3, buf, 7), 1);
  EXPECT_STREQ(buf, "00abff");
  // Filled with x so that the empty string checked below can only come from the failing call.
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(str_hex_encode(bytes, 3, buf, 6), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(str_hex_encode(bytes, 0, buf, 1), 1);
  EXPECT_STREQ(buf, "");
  // Twice this count wraps to 0, and the needed size would come out as 1, which seems to fit. The
  // call has to refuse before it reads any bytes.
  EXPECT_EQ(str_hex_encode(bytes, SIZE_MAX / 2 + 1, buf, sizeof(buf)), 0);  // 2n + 1 would wrap
}

TEST(StrBuf, GrowthAndContent)
{
  str_buf *sb = str_buf_new();
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->capacity, 4096u);
  // An empty buffer gives null, not an empty string, and adding zero bytes does not change that.
  EXPECT_EQ(str_buf_data(sb), nullptr);
  EXPECT_EQ(str_buf_add(sb, "x", 0), 0);
  EXPECT_EQ(sb->len, 0u);
  EXPECT_EQ(str_buf_data(sb), nullptr);

  // Capacity after adding the given total number of bytes.
  const struct {
    size_t total;
    uint64_t capacity;
  } steps[] = {{4095, 4096}, {4096, 16384}, {16383, 16384}, {16384, 65536}};
  std::string expect;
  for (const auto &st : steps) {
    // Totals are cumulative and must rise from row to row, or the subtraction wraps. The chunks
    // are 4095, 1, 12287 and 1 bytes long. 4095 bytes and the NUL just fill 4096, and one byte
    // more makes the capacity four times as large.
    std::string chunk(st.total - expect.size(), (char)('a' + expect.size() % 26));
    ASSERT_EQ(str_buf_add(sb, chunk.data(), chunk.size()), 0);
    expect += chunk;
    EXPECT_EQ(sb->capacity, st.capacity) << "after " << st.total;
    EXPECT_EQ(sb->len, expect.size());
  }
  // Large enough that one more fourfold step does not do: 65536 * 4 = 262144, but 316384 bytes and
  // a NUL are needed.
  std::string big(300000, 'z');
  ASSERT_EQ(str_buf_add(sb, big.data(), big.size()), 0);
  expect += big;
  EXPECT_GT(sb->capacity, sb->len);
  EXPECT_EQ(std::string(str_buf_data(sb)), expect);
  EXPECT_EQ(sb->data[sb->len], '\0');
  // The length plus SIZE_MAX would wrap to a small number, so the sum has to be checked before
  // anything is copied from the one-character source.
  EXPECT_EQ(str_buf_add(sb, "x", SIZE_MAX), -1);  // cannot grow: content kept
  EXPECT_EQ(sb->len, expect.size());
  str_buf_free(sb);
}

TEST(StrBuf, TextCalls)
{
  str_buf *sb = str_buf_new();
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(str_buf_add_chr_unless_last(sb, '/'), 0);
  // The buffer already ends in a slash, so nothing is added, yet the call reports success. On the
  // empty buffer above, the slash was added.
  EXPECT_EQ(str_buf_add_chr_unless_last(sb, '/'), 0);
  EXPECT_EQ(str_buf_add_str(sb, "a"), 0);
  EXPECT_EQ(str_buf_add_chr(sb, '/'), 0);
  EXPECT_EQ(str_buf_add_chr_unless_last(sb, '/'), 0);
  EXPECT_STREQ(str_buf_data(sb), "/a/");
  // Returns the number of characters appended, 4 for "42-x", not the total length.
  EXPECT_EQ(str_buf_printf(sb, "%d-%s", 42, "x"), 4);
  EXPECT_EQ(str_buf_printf(sb, "%s", ""), 0);
  EXPECT_STREQ(str_buf_data(sb), "/a/42-x");
  EXPECT_EQ(str_buf_add(sb, "n\0m", 3), 0);  // bytes may hold NULs; len counts them
  // "/a/42-x" is 7 bytes, and the three new ones include the NUL in the middle.
  EXPECT_EQ(sb->len, 10u);

  str_buf_reset(sb);
  EXPECT_EQ(sb->len, 0u);
  EXPECT_EQ(str_buf_data(sb), nullptr);
  // After a reset the field still points to an empty string, while str_buf_data reports null for
  // the same state.
  EXPECT_STREQ(sb->data, "");
  EXPECT_EQ(str_buf_detach(sb), nullptr);  // empty: everything freed

  sb = str_buf_new();
  str_buf_add_str(sb, "kept");
  // Detaching uses up the str_buf and hands its text to the caller, who frees it with os_free; sb
  // must not be used or freed afterwards.
  char *text = str_buf_detach(sb);
  EXPECT_STREQ(text, "kept");
  os_free(text);

  sb = str_buf_new();
  str_buf_add_str(sb, "secret");
  str_buf_wipe_free(sb);
  str_buf_free(nullptr);
}

TEST(LineRing, DropsOldestWholeLines)
{
  struct ring_case {
    const char *name;
    size_t size;
    std::vector<const char *> adds;
    const char *expect;
  };
  // A text fits if used + length + 1 is at most size. In the second row, dropping "abcd\n" alone
  // would leave 5 + 7 + 1 = 13 of 16 bytes, yet both lines go: the cut has to free at least as
  // many bytes as the new text has, and 5 is less than 7. For "m\n", with 2 bytes, one line of 5
  // is enough. A text that cannot be placed is discarded and the old content stays.
  const ring_case cases[] = {
      {"fits", 16, {"abcd\n", "efgh\n"}, "abcd\nefgh\n"},
      {"first cut too short: both lines go", 16, {"abcd\n", "efgh\n", "1234567"}, "1234567"},
      {"one line is enough", 16, {"abcd\n", "efgh\n", "xy\n"}, "abcd\nefgh\nxy\n"},
      {"oldest line dropped", 16, {"abcd\n", "efgh\n", "ijkl\n", "m\n"}, "efgh\nijkl\nm\n"},
      {"longer than the buffer: dropped", 16, {"abcd\n", "efgh\n", "0123456789abcdefXYZ"}, "abcd\nefgh\n"},
      {"no line feed to cut at: dropped", 8, {"abcdef", "xy"}, "abcdef"},
      {"exactly full", 8, {"abc\n", "def"}, "abc\ndef"},
  };
  for (const ring_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> mem(c.size + 4, '#');
    line_ring lr;
    // The ring works in memory that the caller provides, so mem must outlive lr, and there is
    // nothing to free.
    line_ring_init(&lr, mem.data(), c.size);
    for (const char *t : c.adds) line_ring_add(&lr, t);
    EXPECT_STREQ(lr.buf, c.expect);
    EXPECT_EQ(lr.used, strlen(c.expect));
    // Strictly less, because the terminating NUL needs one byte: a size of 8 holds at most 7
    // characters.
    EXPECT_LT(lr.used, lr.size);
    EXPECT_EQ(std::string(mem.data() + c.size, 4), "####");
  }
}

}  // namespace
