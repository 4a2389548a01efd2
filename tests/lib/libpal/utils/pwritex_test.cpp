// Fill-pattern writer: piece sizes, short and failed writes through a write
// function, and the file path (byte and random patterns) on a temp file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/utils/pwritex.h"

namespace {

// The fill writer is run against an in-memory target first and a real temp file afterwards.
// pwritex_init takes the target, fill and chunk size, pwritex_exec issues the pieces, and
// pwritex_exit cleans up. Sink logs the pieces that sink_write receives and can make one of them
// short or failing, while Writer connects it to a pwritex for the length of a test. The file tests
// leave the write function unset, so the target is used as an open file.
struct Sink {
  std::vector<std::pair<uint64_t, int64_t>> pieces; /* length, offset */
  std::vector<std::vector<uint8_t>> data;
  int64_t short_after = -1; /* piece index that comes back short */
  int64_t fail_at = -1;     /* piece index that fails */
  int errors = 0;
};

int64_t sink_write(void *target, void *buf, uint64_t len, int64_t offset)
{
  auto *s = static_cast<Sink *>(target);
  // Taken before the piece is logged, so it is zero-based, and a piece that fails or comes back
  // short is still counted.
  const int64_t index = static_cast<int64_t>(s->pieces.size());
  s->pieces.emplace_back(len, offset);
  // Copies the bytes, so each piece can be inspected after the run.
  s->data.emplace_back(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len);
  if (index == s->fail_at) return -1;
  if (index == s->short_after) return static_cast<int64_t>(len / 2);
  return static_cast<int64_t>(len);
}

int sink_error(void *target, errp_t *errp)
{
  static_cast<Sink *>(target)->errors++;
  ERRP_SET(errp, VERR_WRITE_ERROR, "sink failed");
  return 0;
}

struct Writer {
  pwritex px{};
  errp_t err{};
  Sink sink;
  // The error record is attached before pwritex_init runs, so a refused preparation can report
  // through it.
  Writer()
  {
    px.write = sink_write;
    px.vperror = sink_error;
    px.errp = &err;
  }
  // Runs even when pwritex_init was refused, so exit has to accept that state as well.
  ~Writer() { pwritex_exit(&px); }
};

TEST(Pwritex, SplitsTheRangeIntoChunkSizedPieces)
{
  struct Row {
    uint64_t length, chunk, offset;
    std::vector<uint64_t> pieces;
  };
  // 10000 bytes in chunks of 4096 give 4096, 4096 and a remainder of 1808, while a length of 0
  // makes no write call at all.
  const Row rows[] = {
      {10000, 4096, 0, {4096, 4096, 1808}},
      {8192, 4096, 512, {4096, 4096}},
      {100, 4096, 7, {100}},
      {5, 1, 0, {1, 1, 1, 1, 1}},
      {0, 4096, 0, {}},
  };
  for (const Row &r : rows) {
    Writer w;
    ASSERT_EQ(pwritex_init(&w.px, &w.sink, 0x5A, r.chunk), 0);
    EXPECT_EQ(pwritex_exec(&w.px, r.length, r.offset), static_cast<int64_t>(r.length)) << r.length;
    ASSERT_EQ(w.sink.pieces.size(), r.pieces.size()) << r.length;
    // The expected offset advances by each piece's length, so a gap or overlap between pieces
    // would show.
    uint64_t at = r.offset;
    for (size_t i = 0; i < r.pieces.size(); i++) {
      EXPECT_EQ(w.sink.pieces[i].first, r.pieces[i]);
      EXPECT_EQ(w.sink.pieces[i].second, static_cast<int64_t>(at));
      EXPECT_EQ(w.sink.data[i], std::vector<uint8_t>(r.pieces[i], 0x5A));
      at += r.pieces[i];
    }
  }
}

TEST(Pwritex, ShortPieceEndsTheRunAndFailureCallsTheErrorFunction)
{
  Writer shortw;
  shortw.sink.short_after = 1;
  ASSERT_EQ(pwritex_init(&shortw.px, &shortw.sink, 0, 1000), 0);
  // The first piece gives 1000 and the second, cut to half, 500. The run stops there and returns
  // the bytes written, without an error.
  EXPECT_EQ(pwritex_exec(&shortw.px, 5000, 0), 1500);
  EXPECT_EQ(shortw.sink.pieces.size(), 2u);

  Writer failw;
  failw.sink.fail_at = 2;
  ASSERT_EQ(pwritex_init(&failw.px, &failw.sink, 0, 1000), 0);
  // The 2000 bytes already written are not reported: a failed piece turns the whole result into
  // -1.
  EXPECT_EQ(pwritex_exec(&failw.px, 5000, 0), -1);
  EXPECT_EQ(failw.sink.pieces.size(), 3u);
  EXPECT_EQ(failw.sink.errors, 1);
  EXPECT_EQ(failw.err.code, VERR_WRITE_ERROR);
  EXPECT_STREQ(failw.err.msg, "sink failed");
}

TEST(Pwritex, RandomFillDrawsFreshBytesForEveryPiece)
{
  Writer w;
  ASSERT_EQ(pwritex_init(&w.px, &w.sink, PWRITEX_FILL_RANDOM, 4096), 0);
  ASSERT_EQ(pwritex_exec(&w.px, 3 * 4096, 0), 3 * 4096);
  ASSERT_EQ(w.sink.data.size(), 3u);
  // Two random 4096-byte blocks being equal is practically impossible, so equality would mean the
  // buffer was filled only once.
  EXPECT_NE(w.sink.data[0], w.sink.data[1]);
  EXPECT_NE(w.sink.data[1], w.sink.data[2]);
  // Compares with a block repeating the first byte, to rule out a constant fill.
  EXPECT_NE(w.sink.data[0], std::vector<uint8_t>(4096, w.sink.data[0][0]));
}

TEST(Pwritex, RefusesBadPreparationAndUnpreparedRuns)
{
  struct Row {
    uint32_t fill;
    uint64_t chunk;
  };
  // A zero chunk is refused for byte and random fills alike, and 257 does not fit in a byte.
  for (const Row r : {Row{0, 0}, Row{PWRITEX_FILL_RANDOM, 0}, Row{257, 4096}}) {
    Writer w;
    EXPECT_EQ(pwritex_init(&w.px, &w.sink, r.fill, r.chunk), -1) << r.fill << " " << r.chunk;
    EXPECT_EQ(w.err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(w.px.buf, nullptr);
    EXPECT_EQ(pwritex_exec(&w.px, 100, 0), -1) << "a refused preparation leaves nothing to run";
    EXPECT_TRUE(w.sink.pieces.empty());
  }
  Writer w;
  ASSERT_EQ(pwritex_init(&w.px, &w.sink, 1, 512), 0);
  // Two bytes starting at INT64_MAX would end beyond the signed 64-bit range. The run is refused
  // before its first piece.
  EXPECT_EQ(pwritex_exec(&w.px, 2, static_cast<uint64_t>(INT64_MAX)), -1);
  EXPECT_EQ(w.err.code, VERR_INVALID_PARAMETER);
  EXPECT_TRUE(w.sink.pieces.empty());
}

TEST(PwritexDeathTest, FailedWriteWithoutErrorFunctionIsFatal)
{
  // The statement runs in a child process, so the abort does not end the test program. Writer is
  // built inside it, and vperror is cleared after the constructor has set it.
  EXPECT_DEATH(
      {
        Writer w;
        w.px.vperror = nullptr;
        w.sink.fail_at = 0;
        pwritex_init(&w.px, &w.sink, 0, 16);
        pwritex_exec(&w.px, 16, 0);
      },
      "ctx->vperror!=NULL");
}

class PwritexFile : public testing::Test {
 protected:
  void SetUp() override
  {
    path_ = testing::TempDir() + "pwritex_XXXXXX";
    const int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string read_back()
  {
    // The block returned by os_file_read_all is copied into the string by length, zero bytes
    // included, and then freed here.
    uint64_t n = 0;
    void *all = os_file_read_all(path_.c_str(), &n);
    std::string s(static_cast<char *>(all), n);
    os_free(all);
    return s;
  }
  std::string path_;
};

TEST_F(PwritexFile, WritesTheByteRangeOfAFileWithoutAWriteFunction)
{
  os_file_t *f = os_file_open(path_.c_str(), OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  errp_t err{};
  // Zero-initialised, so write stays null and the file handle given to pwritex_init is written
  // directly.
  pwritex px{};
  px.errp = &err;
  ASSERT_EQ(pwritex_init(&px, f, 'a', 4096), 0);
  EXPECT_EQ(pwritex_exec(&px, 10000, 100), 10000);
  ASSERT_EQ(pwritex_init(&px, f, 'b', 7), 0) << "a second preparation replaces the chunk";
  // 20 bytes with the new chunk of 7 take pieces of 7, 7 and 6.
  EXPECT_EQ(pwritex_exec(&px, 20, 0), 20);
  pwritex_exit(&px);
  os_file_close(f);
  const std::string got = read_back();
  // Bytes 20 to 99 were never written. They lie in the gap left by starting the first run at
  // offset 100, and read back as zeros.
  EXPECT_EQ(got, std::string(20, 'b') + std::string(80, '\0') + std::string(10000, 'a'));
}

TEST_F(PwritexFile, FileWriteFailureFillsTheErrorRecord)
{
  // Preparation succeeds on a read-only handle; only the write itself fails.
  os_file_t *f = os_file_open(path_.c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  errp_t err{};
  pwritex px{};
  px.errp = &err;
  ASSERT_EQ(pwritex_init(&px, f, 0, 64), 0);
  EXPECT_EQ(pwritex_exec(&px, 100, 0), -1);
  EXPECT_NE(err.code, 0);
  // No error function is set here, so pwritex_exec fills the record under its own name.
  EXPECT_STREQ(err.func, "pwritex_exec");
  pwritex_exit(&px);
  os_file_close(f);
}

}  // namespace
