// The virtual-file drivers other than local files: in-memory texts, the
// memory sink, command output, temporary files and raw descriptors, and the
// registry that finds them by id.
#include <errno.h>
#include <fcntl.h>

#include <algorithm>

#include "lib/libpal/vfile/vfile_test_util.h"
#include "libpal/comm/verr.h"

namespace {

// Exercises the drivers through the public calls, and in places through the driver table and the
// handle behind a VFILE. The helpers drain an open file to its end, so that a test can compare
// whole contents, lines or blocks, in one step. Tests pass no open file on to each other: what one
// needs it opens itself, by driver id, from a string or from a descriptor. The environment object
// is registered during static initialisation, before the tests run, and googletest owns and
// deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new VfileEnv);

// The loop ends on a count of 0, which a failed read gives as well, so to a caller an error looks
// like a shorter text.
std::string read_all(VFILE *f)
{
  std::string out;
  char block[1000];
  size_t n;
  while ((n = qnread(block, 1, sizeof block, f)) > 0) out.append(block, n);
  return out;
}

// Entries keep their newline, so joining them gives the text back. A line of more than 255
// characters would arrive as several entries.
std::vector<std::string> read_lines(VFILE *f)
{
  std::vector<std::string> lines;
  char line[256];
  while (qngets(line, sizeof line, f) != nullptr) lines.emplace_back(line);
  return lines;
}

TEST(VfileDrivers, RegistryKnowsSixIds)
{
  for (int id = 0; id <= 5; ++id) EXPECT_NE(qnile_get_drv(id), nullptr) << id;
  EXPECT_EQ(qnile_get_drv(6), nullptr);
  EXPECT_EQ(qnile_get_drv(-1), nullptr);
  EXPECT_EQ(qnopen_drv(6, "x", "r"), nullptr);
  EXPECT_EQ(qnopen_drv(QNILE_DRV_FD, "x", "r"), nullptr); /* descriptors are only wrapped */
}

TEST(VfileString, ReadsTheTextThenEndOfFile)
{
  VFILE *f = qnopen_str("abc");
  ASSERT_NE(f, nullptr);
  char buf[8];
  EXPECT_EQ(qnread(buf, 1, 3, f), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Reading exactly the three bytes there are does not raise the flag; the next read, which finds
  // nothing, does.
  EXPECT_FALSE(qneof(f));
  EXPECT_EQ(qngetc(f), -1);
  EXPECT_TRUE(qneof(f));
  EXPECT_EQ(qnwrite("x", 1, 1, f), 0u);
  EXPECT_TRUE(qnerror(f));
  EXPECT_EQ(qnclose(f), 0);
}

TEST(VfileString, LinesAndMarks)
{
  struct Case {
    const char *text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb", {"a\n", "b"}},     {"\xEF\xBB\xBFx\ny\n", {"x\n", "y\n"}},
      {"one\rtwo\r", {"one\rtwo"}}, /* buffered bytes keep their CR; a final one goes */
      {"\n\n", {"\n", "\n"}},       {"", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    VFILE *f = qnopen_str(c.text);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_lines(f), c.lines);
    qnclose(f);
  }
  // The mark is skipped for single-character reads too, and leaves its trace in the code page.
  VFILE *f = qnopen_str("\xEF\xBB\xBFq");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qngetc(f), 'q');
  EXPECT_EQ(f->code_page, VFILE_CP_UTF8);
  qnclose(f);
}

TEST(VfileString, SeeksStayInsideTheText)
{
  VFILE *f = qnopen_str("0123456789");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  // Three before the end of ten bytes is offset 7. The read asks for 16, gets 3, and the short
  // count raises the end-of-file flag.
  ASSERT_EQ(qnseek(f, -3, SEEK_END), 0);
  EXPECT_EQ(qnread(buf, 1, sizeof buf, f), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_TRUE(qneof(f));
  ASSERT_EQ(qnseek(f, 4, SEEK_SET), 0);
  // A successful seek clears the flag, even though no byte has been read since.
  EXPECT_FALSE(qneof(f));
  EXPECT_EQ(qngetc(f), '4');
  EXPECT_EQ(qnseek(f, -11, SEEK_END), -1); /* before the text: refused */
  // After reading '4' the position is 5, so -6 would give -1. A refused seek must leave the
  // position alone, which the qntell below checks.
  EXPECT_EQ(qnseek(f, -6, SEEK_CUR), -1);
  EXPECT_EQ(qntell(f), 5);
  ASSERT_EQ(qnseek(f, 20, SEEK_SET), 0); /* past the end: reads nothing */
  EXPECT_EQ(qngetc(f), -1);
  qnclose(f);
}

/* A text holds a buffer of its own size (4 KiB at least, not the full one):
 * texts past a buffer's worth read back whole, by lines and by blocks. */
TEST(VfileString, TextsLongerThanTheirBufferReadWhole)
{
  // The sizes sit on both sides of the 4096-byte minimum. With its terminator a text of 4095 fills
  // it exactly, and one of 4096 already needs 4097.
  for (size_t size : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{70000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string text;
    // Lines hold 0 to 96 letters plus a newline, so each fits the 256-byte buffer of read_lines.
    for (int i = 0; text.size() < size; i++) text += std::string(static_cast<size_t>(i % 97), 'a' + i % 26) + "\n";
    text.resize(size);
    VFILE *f = qnopen_str(text.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_LE(f->buf_size, std::max<uint64_t>(size + 1, 4096));
    std::string got;
    for (const std::string &line : read_lines(f)) got += line;
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300000 characters.
    EXPECT_TRUE(got == text);
    ASSERT_EQ(qnseek(f, 0, SEEK_SET), 0);
    // Ten bytes more than the text holds: the read must stop at the text's end and return its
    // exact size.
    std::string block(size + 10, '\0');
    EXPECT_EQ(qnread(block.data(), 1, block.size(), f), size);
    EXPECT_EQ(block.substr(0, size), text);
    qnclose(f);
  }
}

TEST(VfileMemory, SinkNeedsWriteAccess)
{
  // Cleared first, so that the check of errno cannot pass on a value left by an earlier call.
  errno = 0;
  EXPECT_EQ(qnopen_drv(QNILE_DRV_MEM, "", "r"), nullptr);
  EXPECT_EQ(errno, verr_2_posix(VERR_ACCESS_DENIED));
  for (const char *mode : {"w", "a", "r+", "w+b"}) {
    VFILE *f = qnopen_drv(QNILE_DRV_MEM, "", mode);
    EXPECT_NE(f, nullptr) << mode;
    if (f != nullptr) qnclose(f);
  }
}

TEST(VfileMemory, WritesGrowTheSinkAndFillGapsWithZeros)
{
  VFILE *f = qnopen_drv(QNILE_DRV_MEM, "", "wb");
  ASSERT_NE(f, nullptr);
  auto *sink = static_cast<qnile_mem_sink *>(f->handle);
  ASSERT_EQ(qnwrite("hello", 1, 5, f), 5u);
  EXPECT_EQ(sink->data.length, 0u); /* still buffered */
  // "hello" covers offsets 0 to 4 and "x" lands at 10, so 5 to 9 become the gap and the length is
  // 11.
  ASSERT_EQ(qnseek(f, 10, SEEK_SET), 0);
  ASSERT_EQ(qnwrite("x", 1, 1, f), 1u);
  ASSERT_EQ(qnflush(f), 0);
  ASSERT_EQ(sink->data.length, 11u);
  // Twelve bytes are compared: the eleven of data and the zero the sink keeps behind them. The
  // explicit length is needed because the expected text holds zeros.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(sink->data.data), 12), std::string("hello\0\0\0\0\0x\0", 12));
  ASSERT_EQ(qnseek(f, 1, SEEK_SET), 0);
  ASSERT_EQ(qnwrite("EL", 1, 2, f), 2u);
  // There is no qnflush here: once qntell has returned, the two bytes must already be in the sink,
  // and overwriting in the middle must not change its length.
  EXPECT_EQ(qntell(f), 3);
  EXPECT_EQ(sink->data.length, 11u);
  EXPECT_EQ(sink->data.data[1], 'E');
  EXPECT_EQ(qnseek(f, -1, SEEK_SET), -1);
  EXPECT_EQ(qnile_get_drv(QNILE_DRV_MEM)->size(f->handle), 11);

  // More than two buffers' worth, so it cannot stay buffered; the length is checked without a
  // flush.
  std::string big(VFILE_BUF_SIZE * 2 + 5, 'z');
  ASSERT_EQ(qnseek(f, 0, SEEK_END), 0);
  ASSERT_EQ(qnwrite(big.data(), 1, big.size(), f), big.size());
  EXPECT_EQ(sink->data.length, 11 + big.size());
  EXPECT_EQ(sink->data.data[sink->data.length], 0);
  char c;
  EXPECT_EQ(qnread(&c, 1, 1, f), 0u); /* the sink has no read */
  EXPECT_TRUE(qnerror(f));
  EXPECT_EQ(qnclose(f), 0);
}

TEST(VfileCommand, OutputIsReadAsAFile)
{
  VFILE *f = qnopen_drv(QNILE_DRV_CMD, "printf 'one\\r\\ntwo\\nthree'", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_lines(f), (std::vector<std::string>{"one\n", "two\n", "three"}));
  // Offsets count the raw output, carriage returns included: "one\r\n" is five bytes, so offset 5
  // is the 't' of "two".
  ASSERT_EQ(qnseek(f, 5, SEEK_SET), 0);
  EXPECT_EQ(qngetc(f), 't');
  EXPECT_EQ(qnclose(f), 0);
}

TEST(VfileCommand, ErrorOutputWhenStandardOutputIsEmpty)
{
  // Error output is served only when standard output is empty. If both are empty the open still
  // succeeds, even with a non-zero exit status, and gives an empty file.
  struct Case {
    const char *cmd;
    std::string want;
  } cases[] = {
      {"echo oops >&2", "oops\n"},
      {"echo out; echo err >&2", "out\n"},
      {"exit 3", ""},
      {"printf 'a\\000b'", std::string("a\0b", 3)},
      /* Fills the error pipe many times over before writing its output. */
      {"head -c 300000 /dev/zero >&2; echo done", "done\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmd);
    VFILE *f = qnopen_drv(QNILE_DRV_CMD, c.cmd, "rb");
    ASSERT_NE(f, nullptr);
    // Read in blocks, since one case holds a zero byte that would cut a line kept as a C string.
    EXPECT_TRUE(read_all(f) == c.want);
    EXPECT_EQ(qnile_get_drv(QNILE_DRV_CMD)->size(f->handle), static_cast<int64_t>(c.want.size()));
    qnclose(f);
  }
}

TEST(VfileTemp, WrittenDataReadsBack)
{
  VFILE *f = qnopen_drv(QNILE_DRV_TMP, nullptr, "w+b");
  ASSERT_NE(f, nullptr);
  std::string data(VFILE_BUF_SIZE + 100, 'q');
  // The marked byte is the first one past a full buffer, so reading it back checks the seam
  // between two buffers.
  data[VFILE_BUF_SIZE] = 'Q';
  ASSERT_EQ(qnwrite(data.data(), 1, data.size(), f), data.size());
  ASSERT_EQ(qnwrite("tail", 1, 4, f), 4u);
  ASSERT_EQ(qnseek(f, VFILE_BUF_SIZE, SEEK_SET), 0);
  EXPECT_EQ(qngetc(f), 'Q');
  EXPECT_EQ(qntell(f), static_cast<int64_t>(VFILE_BUF_SIZE) + 1);
  // The write must go to the logical position, one past Q, and not to wherever reading ahead left
  // the descriptor.
  ASSERT_EQ(qnwrite("R", 1, 1, f), 1u); /* overwrites the byte after Q */
  ASSERT_EQ(qnseek(f, -5, SEEK_END), 0);
  char buf[8] = {};
  EXPECT_EQ(qnread(buf, 1, sizeof buf, f), 5u);
  EXPECT_STREQ(buf, "qtail");
  ASSERT_EQ(qnseek(f, VFILE_BUF_SIZE + 1, SEEK_SET), 0);
  EXPECT_EQ(qngetc(f), 'R');
  EXPECT_EQ(qnclose(f), 0);
}

TEST(VfileDescriptor, PipeKeepsTheBytesTheMarkCheckRead)
{
  // A pipe cannot seek back, so bytes taken to look for the mark must be handed out if there is
  // none. "ab" is shorter than the three-byte mark and must still arrive whole.
  struct Case {
    std::string sent;
    std::string want;
  } cases[] = {
      {"hello\r\nworld", "hello\nworld"},
      {"\xEF\xBB\xBFmarked", "marked"},
      {"ab", "ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sent);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    // Without closing the write end the reader would wait for more input instead of seeing the
    // end.
    close(fds[1]);
    VFILE *f = qnopen_handle(reinterpret_cast<void *>(static_cast<intptr_t>(fds[0])), QNILE_DRV_FD, 1, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), c.want);
    EXPECT_EQ(qnclose(f), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1); /* owned: closed with the file */
  }
}

TEST(VfileDescriptor, NotOwnedHandleIsFlushedButLeftOpen)
{
  char name[] = "/tmp/vfile_fd_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  VFILE *f = qnopen_handle(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), QNILE_DRV_FD, 0, "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(qnwrite("kept", 1, 4, f), 4u);
  EXPECT_EQ(qnclose(f), 0);
  char buf[8] = {};
  // Reads at offset 0 explicitly, because the write has moved the descriptor's own offset. Success
  // also shows that the descriptor is still open.
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "kept");
  close(fd);
  unlink(name);
}

}  // namespace
