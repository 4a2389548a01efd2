// File hashes: digest texts by algorithm (checked against xxhsum and known
// digests), size limits, read failures as "E=%d", and attribute values.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "libpal/comm/verr.h"
#include "libpal/hash/file_hash2.h"
#include "libpal/hash/hash.h"

namespace {

// Hashes files and extended attributes through a context that fixes the algorithm and the largest
// size accepted, and checks both the return code and the text left in the caller's buffer. Three
// outcomes recur: 0 with a digest, 1 with an empty text when there is nothing to hash, and -1 with
// either an error code text or, for a short buffer, an empty one. The deleter lets Ctx release its
// context even when an assertion leaves a test early. Each fixture test works in its own temporary
// directory.
struct CtxFree {
  void operator()(mfile_hash_ctx *c) const { mfile_hash_exit(c); }
};
using Ctx = std::unique_ptr<mfile_hash_ctx, CtxFree>;

class FileHash : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The template is copied into the member because mkdtemp rewrites it, and the later helpers
    // build their paths from the result.
    strcpy(dir_, "/tmp/file_hash2_test_XXXXXX");
    ASSERT_NE(mkdtemp(dir_), nullptr);
  }
  void TearDown() override
  {
    std::string cmd = std::string("rm -rf ") + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Writes content byte for byte, embedded zeros included, and returns the full path. A failed
  // open is reported with EXPECT because gtest's ASSERT macros need a function returning void.
  std::string make_file(const std::string &name, const std::string &content)
  {
    std::string path = std::string(dir_) + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
  }
  char dir_[64];
};

// Returns the output up to the first blank, or a text that matches no digest when the pipe cannot
// be opened.
std::string run_first_word(const std::string &cmd)
{
  FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return "popen failed";
  char out[256] = {};
  size_t n = fread(out, 1, sizeof out - 1, f);
  pclose(f);
  std::string s(out, n);
  return s.substr(0, s.find_first_of(" \t\n"));
}

TEST_F(FileHash, DigestTextPerAlgorithm)
{
  std::string abc = make_file("abc", "abc");
  std::string big_content(100000, '\0');
  // The i * 7 part repeats every 256 bytes; the shifted part adds 1 every 512, so later blocks
  // differ. Byte 0 is 0, while byte 512 is 3584 + 1, whose low byte is 1.
  for (size_t i = 0; i < big_content.size(); i++) big_content[i] = static_cast<char>(i * 7 + (i >> 9));
  std::string big = make_file("big", big_content);
  std::string xxh_abc = run_first_word("xxhsum -H2 " + abc);
  std::string xxh_big = run_first_word("xxhsum -H2 " + big);
  char crc_big[16];
  // The expected value comes from the table version over the in-memory bytes, so both file
  // algorithms are compared with one result.
  snprintf(crc_big, sizeof crc_big, "%08x", hash_crc32c_sw(big_content.data(), big_content.size(), 0));

  struct Case {
    const char *algo;
    std::string path;
    uint64_t size;
    std::string text;
  } cases[] = {
      {"crc32c", abc, 3, "364b3fb7"},
      {"crc32c_s", abc, 3, "364b3fb7"},
      {"md5", abc, 3, "900150983cd24fb0d6963f7d28e17f72"},
      {"xxh3", abc, 3, xxh_abc},
      {"crc32c", big, big_content.size(), crc_big},
      {"crc32c_s", big, big_content.size(), crc_big},
      {"xxh3", big, big_content.size(), xxh_big},
      // Only the first size bytes count; a file shorter than size hashes what it has.
      {"md5", big, 0, ""},
      {"md5", abc, 2, "187ef4436122d1cc2f40dc2b92f0eba0"},
      {"md5", abc, 50, "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.algo) + " " + c.path + " " + std::to_string(c.size));
    Ctx ctx(mfile_hash_init(c.algo, 1 << 20));
    ASSERT_NE(ctx, nullptr);
    char text[64];
    // Old contents in the buffer show that the call rewrites it even when it has no digest to
    // give.
    strcpy(text, "stale");
    int rc = mfile_hash_file(ctx.get(), c.path.c_str(), c.size, text, sizeof text);
    EXPECT_EQ(text, c.text);
    // Size 0 is the case with an empty text, and it returns 1.
    EXPECT_EQ(rc, c.text.empty() ? 1 : 0);
  }
  // Guards the two xxh3 rows: a missing xxhsum would supply an empty expected text instead of 32
  // digits.
  EXPECT_EQ(xxh_abc.size(), 32u);
}

// Names must match exactly, including case, and releasing a null context is allowed.
TEST_F(FileHash, UnknownAlgorithmGivesNull)
{
  EXPECT_EQ(mfile_hash_init("sha1", 100), nullptr);
  EXPECT_EQ(mfile_hash_init("CRC32C", 100), nullptr);
  EXPECT_EQ(mfile_hash_init(nullptr, 100), nullptr);
  mfile_hash_exit(nullptr);
}

TEST_F(FileHash, NothingToHashClearsTheText)
{
  std::string abc = make_file("abc", "abc");
  std::string empty = make_file("empty", "");
  Ctx ctx(mfile_hash_init("md5", 3));
  char text[64];
  // One text reused for a listing's entries must not keep the last digest.
  ASSERT_EQ(mfile_hash_file(ctx.get(), abc.c_str(), 3, text, sizeof text), 0);
  // The requested size decides here: 4 exceeds the limit of 3, although the file itself holds just
  // 3 bytes.
  EXPECT_EQ(mfile_hash_file(ctx.get(), abc.c_str(), 4, text, sizeof text), 1);  // above largest
  EXPECT_STREQ(text, "");
  ASSERT_EQ(mfile_hash_file(ctx.get(), abc.c_str(), 3, text, sizeof text), 0);
  EXPECT_EQ(mfile_hash_file(ctx.get(), empty.c_str(), 3, text, sizeof text), 1);  // no bytes
  EXPECT_STREQ(text, "");
}

TEST_F(FileHash, ReadFailuresWriteTheErrorCode)
{
  Ctx ctx(mfile_hash_init("crc32c", 1 << 20));
  char text[64];
  std::string missing = std::string(dir_) + "/missing";
  EXPECT_EQ(mfile_hash_file(ctx.get(), missing.c_str(), 10, text, sizeof text), -1);
  // The literal pins the number for a missing file; the cases below build theirs with os_verr_get.
  EXPECT_STREQ(text, "E=-102");

  // A directory opens but cannot be read; a FIFO must not stall the lister.
  char expect[32];
  snprintf(expect, sizeof expect, "E=%d", os_verr_get(EISDIR));
  EXPECT_EQ(mfile_hash_file(ctx.get(), dir_, 10, text, sizeof text), -1);
  EXPECT_STREQ(text, expect);
  std::string fifo = std::string(dir_) + "/fifo";
  // No writer ever opens this FIFO, so a blocking open for reading would hang. ESPIPE is the error
  // of a positioned read on a pipe.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(mfile_hash_file(ctx.get(), fifo.c_str(), 10, text, sizeof text), -1);
  snprintf(expect, sizeof expect, "E=%d", os_verr_get(ESPIPE));
  EXPECT_STREQ(text, expect);
}

TEST_F(FileHash, TextTooSmallIsLeftEmpty)
{
  std::string abc = make_file("abc", "abc");
  struct Case {
    const char *algo;
    // One byte more than the digits, for the terminator: 8 + 1 and 32 + 1.
    size_t fits;  // smallest text size that holds the digest
  } cases[] = {{"crc32c", 9}, {"md5", 33}, {"xxh3", 33}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.algo);
    Ctx ctx(mfile_hash_init(c.algo, 100));
    char text[64];
    memset(text, '#', sizeof text);
    // One byte short must fail with an empty text; a shortened digest could be mistaken for a real
    // one.
    EXPECT_EQ(mfile_hash_file(ctx.get(), abc.c_str(), 3, text, c.fits - 1), -1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(mfile_hash_file(ctx.get(), abc.c_str(), 3, text, c.fits), 0);
    EXPECT_EQ(strlen(text), c.fits - 1);
  }
}

TEST_F(FileHash, AttributeValues)
{
  std::string path = make_file("f", "data");
  // Some file systems refuse user attributes, which says nothing about the hash code, so the test
  // is skipped there. The value is stored as 3 bytes without a terminator.
  if (lsetxattr(path.c_str(), "user.qnbd_test", "abc", 3, 0) != 0)
    GTEST_SKIP() << "no user attributes here: " << strerror(errno);
  Ctx ctx(mfile_hash_init("md5", 100));
  char text[64], expect[32];
  EXPECT_EQ(mfile_hash_xattr(ctx.get(), path.c_str(), "user.qnbd_test", 3, text, sizeof text), 0);
  EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");

  // A size of 0 must not make getxattr report a length instead of reading.
  EXPECT_EQ(mfile_hash_xattr(ctx.get(), path.c_str(), "user.qnbd_test", 0, text, sizeof text), 1);
  EXPECT_STREQ(text, "");
  // 101 is one above the context's limit of 100, so it counts as nothing to hash, not as an error.
  EXPECT_EQ(mfile_hash_xattr(ctx.get(), path.c_str(), "user.qnbd_test", 101, text, sizeof text), 1);
  EXPECT_STREQ(text, "");

  // The value needs 3 bytes and 2 are offered, so the read fails with ERANGE instead of hashing a
  // part of it.
  EXPECT_EQ(mfile_hash_xattr(ctx.get(), path.c_str(), "user.qnbd_test", 2, text, sizeof text), -1);
  snprintf(expect, sizeof expect, "E=%d", os_verr_get(ERANGE));
  EXPECT_STREQ(text, expect);
  EXPECT_EQ(mfile_hash_xattr(ctx.get(), path.c_str(), "user.absent", 3, text, sizeof text), -1);
  snprintf(expect, sizeof expect, "E=%d", os_verr_get(ENODATA));
  EXPECT_STREQ(text, expect);

  ASSERT_EQ(lsetxattr(path.c_str(), "user.empty", "", 0, 0), 0);
  // The attribute exists but is empty: 5 bytes are asked for, none arrive, and the result is 1,
  // unlike the absent attribute above.
  EXPECT_EQ(mfile_hash_xattr(ctx.get(), path.c_str(), "user.empty", 5, text, sizeof text), 1);
  EXPECT_STREQ(text, "");
}

}  // namespace
