// Virtual files over local files, checked against the C library's streams on
// the same files: line reads with CRLF and a byte-order mark, text and binary
// reads across the buffer, seeks and tells, and writes past the buffer.
#include <sys/stat.h>

#include <vector>

#include "lib/libpal/vfile/vfile_test_util.h"

namespace {

// Runs the same operations on a VFILE and, where the C library has an equivalent, on a FILE over
// the same or an identical file, and compares results step by step. The reference stream is opened
// in binary, so the tests themselves remove the mark and the carriage returns from the expected
// text. Random contents and offsets come from fixed seeds, which makes a failing step repeatable.
// Files that were written are compared after both sides are closed, when nothing is left in a
// buffer.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new VfileEnv);

constexpr char kBom[] = "\xEF\xBB\xBF";

/* CRLF lines of 0..299 characters, more than two buffers in all, so lines
 * and CRLF pairs straddle every refill. */
std::string crlf_text(uint32_t seed)
{
  std::string s = kBom;
  while (s.size() < 3 * VFILE_BUF_SIZE / 2 + 7) {
    size_t len = test_rand(&seed) % 300;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + test_rand(&seed) % 26);
    s += "\r\n";
  }
  // Without a newline, so that the last line is ended by the end of the file.
  s += "last line without end";
  return s;
}

// Drops lone carriage returns as well as those before a newline, which is what block reads in text
// mode are expected to do.
std::string without_cr(const std::string &s)
{
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

TEST_F(VfileTest, CrlfLinesReadAsStdioLinesWithoutBomAndCr)
{
  std::string p = make_file("crlf.txt", crlf_text(7));
  FILE *ref = fopen(p.c_str(), "rb");
  ASSERT_NE(ref, nullptr);
  VFILE *f = qnopen(p.c_str(), "r", 0);
  ASSERT_NE(f, nullptr);

  // Larger than the longest line, 299 letters with mark, CR and LF, so neither side ever splits
  // one.
  char want[4096], got[4096];
  int lines = 0;
  while (fgets(want, sizeof want, ref) != nullptr) {
    std::string w = want;
    // The three bytes of the mark come before the first line only.
    if (lines == 0) w = w.substr(3);
    // Only the pair at the end is folded: "abc\r\n" becomes "abc\n".
    if (w.size() >= 2 && w.compare(w.size() - 2, 2, "\r\n") == 0) w.replace(w.size() - 2, 2, "\n");
    ASSERT_EQ(qngets(got, sizeof got, f), got) << "line " << lines;
    ASSERT_EQ(std::string(got), w) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(qngets(got, sizeof got, f), nullptr);
  EXPECT_TRUE(qneof(f));
  EXPECT_FALSE(qnerror(f));
  // Guards against a comparison that passes because it saw hardly any lines.
  EXPECT_GT(lines, 2000);
  fclose(ref);
  EXPECT_EQ(qnclose(f), 0);
}

TEST_F(VfileTest, ShortLineBuffersCutLikeFgets)
{
  std::string text;
  for (int i = 0; i < 50; ++i) text += std::string(static_cast<size_t>(i), 'x') + "\n";
  text += "tail";
  std::string p = make_file("lf.txt", text);
  // The size includes the terminator: 2 gives one character per call, while 64 holds the longest
  // line, 49 letters and a newline, in one piece.
  for (int n : {2, 3, 7, 64}) {
    SCOPED_TRACE(n);
    FILE *ref = fopen(p.c_str(), "rb");
    VFILE *f = qnopen(p.c_str(), "r", 0);
    ASSERT_NE(f, nullptr);
    char want[64], got[64];
    while (fgets(want, n, ref) != nullptr) {
      ASSERT_EQ(qngets(got, n, f), got);
      ASSERT_STREQ(got, want);
    }
    EXPECT_EQ(qngets(got, n, f), nullptr);
    fclose(ref);
    qnclose(f);
  }
}

TEST_F(VfileTest, LineBufferOfOneOrZero)
{
  std::string p = make_file("one.txt", "abc\n");
  VFILE *f = qnopen(p.c_str(), "r", 0);
  ASSERT_NE(f, nullptr);
  // Filled beforehand, so the empty string below proves that a size of 1 writes the terminator.
  char buf[8] = "zzz";
  EXPECT_EQ(qngets(buf, 1, f), buf);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qngets(buf, 0, f), nullptr);
  // The calls with sizes 1 and 0 must not consume input, so the whole line is still there.
  EXPECT_EQ(qngets(buf, sizeof buf, f), buf);
  EXPECT_STREQ(buf, "abc\n");
  qnclose(f);
}

TEST_F(VfileTest, TextReadsDropEveryCarriageReturnBinaryReadsKeepAll)
{
  // Adds carriage returns without a newline, one of them as the very last byte.
  std::string text = crlf_text(11) + "\rmid\rdle\r";
  std::string p = make_file("mixed.txt", text);
  // The binary sizes go one below, at and one above the buffer size, then far beyond it, so that
  // requests end on either side of a refill.
  struct Case {
    const char *mode;
    size_t chunk;
    std::string want;
  } cases[] = {
      {"r", 1000, without_cr(text.substr(3))},
      {"rt", 777, without_cr(text.substr(3))},
      {"rb", 1, text},
      {"rb", 4096, text},
      {"rb", VFILE_BUF_SIZE - 1, text},
      {"rb", VFILE_BUF_SIZE, text},
      {"rb", VFILE_BUF_SIZE + 1, text},
      {"rb", 1 << 20, text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " chunk " + std::to_string(c.chunk));
    VFILE *f = qnopen(p.c_str(), c.mode, 0);
    ASSERT_NE(f, nullptr);
    std::string got;
    std::vector<char> chunk(c.chunk);
    size_t n;
    while ((n = qnread(chunk.data(), 1, c.chunk, f)) > 0) {
      got.append(chunk.data(), n);
      // Stops at the first short count, so the end-of-file check below sees the flag that this
      // read set. With a chunk of 1 no count is short, and the loop ends on a read of 0.
      if (n < c.chunk) break;
    }
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want);
    EXPECT_TRUE(qneof(f));
    EXPECT_FALSE(qnerror(f));
    EXPECT_EQ(qnread(chunk.data(), 1, 1, f), 0u);
    qnclose(f);
  }
}

TEST_F(VfileTest, OneByteBinaryReadDoesNotSetEndOfFile)
{
  std::string p = make_file("ab.bin", "ab");
  VFILE *f = qnopen(p.c_str(), "rb", 0);
  ASSERT_NE(f, nullptr);
  char c = 0;
  ASSERT_EQ(qnread(&c, 1, 1, f), 1u);
  EXPECT_EQ(c, 'a');
  // One byte is still unread; that the layer may already have fetched it must not show as end of
  // file.
  EXPECT_FALSE(qneof(f));
  ASSERT_EQ(qnread(&c, 1, 1, f), 1u);
  EXPECT_EQ(c, 'b');
  EXPECT_EQ(qnread(&c, 1, 1, f), 0u);
  EXPECT_TRUE(qneof(f));
  qnclose(f);
}

TEST_F(VfileTest, ItemCountsAreWholeItems)
{
  std::string p = make_file("ten.bin", "0123456789");
  VFILE *f = qnopen(p.c_str(), "rb", 0);
  ASSERT_NE(f, nullptr);
  char buf[16];
  // An item size of 0 gives 0 and consumes nothing, as the next read still finds all ten bytes.
  EXPECT_EQ(qnread(buf, 0, 4, f), 0u);
  EXPECT_EQ(qnread(buf, 4, 3, f), 2u);        /* 10 bytes: two whole items of 4 */
  EXPECT_EQ(qnread(buf, SIZE_MAX, 2, f), 0u); /* size x count overflows */
  EXPECT_TRUE(qnerror(f));
  qnclose(f);
}

TEST_F(VfileTest, SeeksAndTellsFollowStdio)
{
  std::string content;
  uint32_t seed = 3;
  for (size_t i = 0; i < 2 * VFILE_BUF_SIZE + 1234; ++i) content += static_cast<char>(test_rand(&seed));
  std::string p = make_file("seek.bin", content);
  FILE *ref = fopen(p.c_str(), "rb");
  VFILE *f = qnopen(p.c_str(), "rb", 0);
  ASSERT_NE(f, nullptr);
  const int64_t size = static_cast<int64_t>(content.size());
  std::vector<char> want(70000), got(70000);
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    int whence = static_cast<int>(test_rand(&seed) % 3);
    // Gives an offset from -size/2 up to just below size/2.
    int64_t off = static_cast<int64_t>(test_rand(&seed) % static_cast<uint32_t>(size)) - size / 2;
    // The sign is turned so that seeks from the start or the end stay inside the file. Those from
    // the current position may still land before the start, which both sides must refuse, or past
    // the end.
    if (whence == SEEK_SET) off = off < 0 ? -off : off;
    if (whence == SEEK_END) off = off > 0 ? -off : off;
    int rs = fseeko(ref, off, whence);
    int qs = qnseek(f, off, whence);
    ASSERT_EQ(qs, rs == 0 ? 0 : -1);
    size_t n = test_rand(&seed) % want.size();
    size_t wn = fread(want.data(), 1, n, ref);
    // After a refused seek both streams read on from their old position, so they stay in step for
    // the next round.
    ASSERT_EQ(qnread(got.data(), 1, n, f), wn);
    ASSERT_EQ(memcmp(want.data(), got.data(), wn), 0);
    ASSERT_EQ(qntell(f), ftello(ref));
    // feof promises only a non-zero value, so both results are reduced to true or false.
    ASSERT_EQ(qneof(f) != 0, feof(ref) != 0);
  }
  fclose(ref);
  qnclose(f);
}

TEST_F(VfileTest, WritesAcrossTheBufferMatchFwrite)
{
  std::string vp = path("v.bin"), rp = path("r.bin");
  VFILE *f = qnopen(vp.c_str(), "wb", 0);
  FILE *ref = fopen(rp.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  uint32_t seed = 5;
  // The first three sizes add up to exactly one buffer: 1 + 100 + (VFILE_BUF_SIZE - 101). The next
  // byte starts a new one, so the buffer-sized write after it meets a buffer already in use. A
  // write of 0 must change nothing.
  const size_t sizes[] = {1, 100, VFILE_BUF_SIZE - 101, 1, VFILE_BUF_SIZE, 300000, 5, 3 * VFILE_BUF_SIZE + 17, 0, 2};
  for (size_t n : sizes) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += static_cast<char>(test_rand(&seed));
    ASSERT_EQ(qnwrite(data.data(), 1, n, f), n);
    ASSERT_EQ(fwrite(data.data(), 1, n, ref), n);
    // The position must count bytes that are still buffered.
    ASSERT_EQ(qntell(f), ftello(ref));
  }
  fclose(ref);
  EXPECT_FALSE(qnerror(f));
  EXPECT_EQ(qnclose(f), 0);
  EXPECT_TRUE(slurp(vp) == slurp(rp));
}

TEST_F(VfileTest, WriteThenReadFlushesFirst)
{
  std::string p = path("wplus.txt");
  VFILE *f = qnopen(p.c_str(), "w+", 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(qnwrite("0123456789", 1, 10, f), 10u);
  char buf[16];
  EXPECT_EQ(qnread(buf, 1, sizeof buf, f), 0u); /* at the end: nothing, but the data is out */
  struct stat st;
  // The size is taken from the file system with no flush or close before it, so the read alone
  // must have pushed the ten bytes out.
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  ASSERT_EQ(qnseek(f, 2, SEEK_SET), 0);
  ASSERT_EQ(qnread(buf, 1, 3, f), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  qnclose(f);
}

TEST_F(VfileTest, WriteAfterReadLandsWhereTheReaderStands)
{
  std::string vp = make_file("v.txt", "0123456789"), rp = make_file("r.txt", "0123456789");
  VFILE *f = qnopen(vp.c_str(), "r+b", 0);
  FILE *ref = fopen(rp.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  char buf[4];
  ASSERT_EQ(qnread(buf, 1, 3, f), 3u);
  ASSERT_EQ(fread(buf, 1, 3, ref), 3u);
  // The reader stands at 3 although more has been fetched into the buffer, so the two bytes must
  // replace '3' and '4'.
  ASSERT_EQ(qnwrite("XY", 1, 2, f), 2u);
  fseeko(ref, 0, SEEK_CUR); /* the C library needs it between reading and writing */
  fwrite("XY", 1, 2, ref);
  // Reading goes on behind the written bytes, at offset 5.
  ASSERT_EQ(qnread(buf, 1, 2, f), 2u);
  EXPECT_EQ(std::string(buf, 2), "56");
  fclose(ref);
  qnclose(f);
  EXPECT_EQ(slurp(vp), "012XY56789");
  EXPECT_EQ(slurp(vp), slurp(rp));
}

TEST_F(VfileTest, AppendWritesGoToTheEnd)
{
  std::string p = make_file("log.txt", "old\n");
  VFILE *f = qnopen(p.c_str(), "a", 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(qnwrite("new\n", 1, 4, f), 4u);
  char c;
  EXPECT_EQ(qnread(&c, 1, 1, f), 0u); /* "a" without "+" does not read */
  EXPECT_TRUE(qnerror(f));
  qnclose(f);
  f = qnopen(p.c_str(), "a+", 0);
  ASSERT_NE(f, nullptr);
  char line[16];
  ASSERT_NE(qngets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "old\n");
  // Reading the first line left the position at 4, yet the text must go behind "new\n" and not
  // over it.
  ASSERT_EQ(qnwrite("more\n", 1, 5, f), 5u);
  qnclose(f);
  EXPECT_EQ(slurp(p), "old\nnew\nmore\n");
}

TEST_F(VfileTest, ReadOnlyFileRefusesWrites)
{
  std::string p = make_file("ro.txt", "abc");
  VFILE *f = qnopen(p.c_str(), "r", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qnwrite("x", 1, 1, f), 0u);
  EXPECT_TRUE(qnerror(f));
  qnclose(f);
  EXPECT_EQ(slurp(p), "abc");
}

TEST_F(VfileTest, ByteOrderMarkOnlyInReadableTextFiles)
{
  std::string p = make_file("bom.txt", std::string(kBom) + "x\r\ny");
  struct Case {
    const char *mode;
    int first;
  } cases[] = {{"r", 'x'}, {"r+", 'x'}, {"rb", 0xEF}, {"a+", 'x'}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    VFILE *f = qnopen(p.c_str(), c.mode, 0);
    ASSERT_NE(f, nullptr);
    // Bytes come back as values from 0 to 255, so 0xEF is not mistaken for the negative
    // end-of-file result.
    EXPECT_EQ(qngetc(f), c.first);
    qnclose(f);
  }
  // Two bytes of the mark followed by something else are no mark: nothing may be skipped, and the
  // position after one character is 1.
  std::string q = make_file("nobom.txt", "\xEF\xBBz");
  VFILE *f = qnopen(q.c_str(), "r", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qngetc(f), 0xEF);
  EXPECT_EQ(qntell(f), 1);
  qnclose(f);
}

TEST_F(VfileTest, FileUrlsOpenTheirPath)
{
  std::string p = make_file("u.txt", "url");
  // The scheme and the query must both be removed before the path is opened.
  std::string url = "file://" + p + "?ignored=1";
  VFILE *f = qnopen(url.c_str(), "r", 0);
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(qnread(buf, 1, sizeof buf, f), 3u);
  EXPECT_STREQ(buf, "url");
  qnclose(f);
  EXPECT_EQ(qnopen(path("missing").c_str(), "r", 0), nullptr);
  // The reason for the failed open must reach the caller as the usual errno value.
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
