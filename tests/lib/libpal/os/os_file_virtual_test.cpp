// The virtual devices null, zero and random, and the standard-stream kinds
// on redirected descriptors.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libpal/os/os_file.h"
#include "lib/libpal/os/os_file_test_util.h"

// Checks the null, zero and random devices through the public calls, then the standard-stream
// kinds while descriptors 0, 1 and 2 stand for a file or a pipe. Handles come from open_dev, and
// Redirect swaps a descriptor in its constructor and puts it back in its destructor. The inner
// blocks therefore matter: the redirection has to end before the test closes its own descriptors
// and looks at what arrived.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using filetest::TempDir;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; callers assert on
// the result themselves before they use it.
os_file_t *open_dev(const char *path, uint32_t flags = OS_FILE_RDWR)
{
  os_file_t *f = os_file_open(path, flags);
  EXPECT_NE(f, nullptr) << path;
  return f;
}

TEST(VirtualDevice, CommonAnswers)
{
  for (const char *path : {"/dev/null", "/dev/zero", "/dev/random"}) {
    SCOPED_TRACE(path);
    os_file_t *f = open_dev(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->handle, 1u);
    EXPECT_EQ(os_file_size(f), 0);
    // Seeking succeeds but goes nowhere: the answer is 0, not 1000, and the offset stays 0.
    EXPECT_EQ(os_file_seek(f, 1000, SEEK_SET), 0);
    EXPECT_EQ(os_file_offset(f), 0);
    os_file_info_t info;
    // Filled with a non-zero pattern so that the zero size, zero offset and empty media name must
    // have been written by the call.
    memset(&info, 0x77, sizeof info);
    ASSERT_EQ(os_file_get_info(f, &info), 0);
    EXPECT_EQ(info.type, OS_FILE_TYPE_STREAM);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.offset, 0);
    EXPECT_EQ(info.block_size, 512);
    EXPECT_STREQ(info.media_name, "");
    uint64_t cls = 9;
    // Even with an I/O error pending the class is 0 for these devices, and the preset 9 shows that
    // the answer was stored.
    errno = EIO;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, sizeof cls), 1);
    EXPECT_EQ(cls, 0u);
    // Adding 0u gives all the elements one type, which a braced list in a range-for needs.
    for (uint32_t code : {0u + OS_FILE_SPARSE_SUPPORT, 0u + OS_FILE_WRITE_ZERO, 0u + OS_FILE_LOCK, 99u})
      EXPECT_EQ(os_file_ioctl(f, code, nullptr, 0), 0) << code;
    EXPECT_EQ(os_file_close(f), 1);
  }
}

TEST(VirtualDevice, NullDropsWritesAndCannotBeRead)
{
  os_file_t *f = open_dev("/dev/null");
  ASSERT_NE(f, nullptr);
  char data[100] = {1};
  EXPECT_EQ(os_file_write(f, data, sizeof data), 100);
  // A far offset is accepted like any other, since nothing is stored.
  EXPECT_EQ(os_file_pwrit(f, data, 7, 1 << 30), 7);
  EXPECT_EQ(os_file_write(f, data, 0), 0);
  // Sync and truncate succeed here, while the zero and random devices answer 0 to both.
  EXPECT_EQ(os_file_fsync(f), 1);
  EXPECT_EQ(os_file_ftruncate(f, 5), 1);
  EXPECT_EQ(os_file_read(f, data, 1), -1);
  EXPECT_EQ(os_file_pread(f, data, 1, 0), -1);
  os_file_close(f);
}

TEST(VirtualDevice, ZeroAndRandomFillAndTakeNoWrites)
{
  // The 0xAA fill makes untouched bytes visible: after the five-byte read below, the first five
  // must be zero and the other five still 0xAA.
  std::string buf(10000, '\xAA');
  os_file_t *z = open_dev("/dev/zero", OS_FILE_RDONLY);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(os_file_read(z, buf.data(), buf.size()), 10000);
  EXPECT_EQ(buf, std::string(10000, '\0'));
  buf.assign(10, '\xAA');
  EXPECT_EQ(os_file_pread(z, buf.data(), 5, 123456), 5);
  EXPECT_EQ(buf, std::string(5, '\0') + std::string(5, '\xAA'));
  EXPECT_EQ(os_file_read(z, buf.data(), 0), 0);
  EXPECT_EQ(buf.substr(5), std::string(5, '\xAA'));

  os_file_t *r = open_dev("/dev/random", OS_FILE_RDONLY);
  ASSERT_NE(r, nullptr);
  std::string a(4096, '\0'), b(4096, '\0');
  EXPECT_EQ(os_file_read(r, a.data(), a.size()), 4096);
  EXPECT_EQ(os_file_pread(r, b.data(), b.size(), 0), 4096);
  // Two blocks of 4096 random bytes are equal with negligible probability. Both began as zeros, so
  // the next check also rules out a first read that filled in nothing.
  EXPECT_NE(a, b);
  EXPECT_NE(a.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(os_file_read(r, a.data(), 0), 0);

  for (os_file_t *f : {z, r}) {
    EXPECT_EQ(os_file_write(f, "x", 1), -1);
    EXPECT_EQ(os_file_pwrit(f, "x", 1, 0), -1);
    EXPECT_EQ(os_file_fsync(f), 0);
    EXPECT_EQ(os_file_ftruncate(f, 0), 0);
    os_file_close(f);
  }
}

/* Descriptor target replaced for the duration of a test. */
class Redirect {
 public:
  // The copy of the old target is taken in the initialiser list, before dup2 in the body closes
  // it; saved_ must be set first or nothing could be restored.
  Redirect(int target, int fd) : target_(target), saved_(dup(target)) { dup2(fd, target); }
  ~Redirect()
  {
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  int target_, saved_;
};

TEST(StdStream, ReadWriteSizeAndCloseNothing)
{
  TempDir dir;
  const std::string out = dir / "out", in = dir / "in";
  filetest::spit(in, "standard input text");
  int out_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  int in_fd = open(in.c_str(), O_RDONLY);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(in_fd, 0);
  {
    filetest::LogCapture quiet; /* the logger writes to descriptor 2 */
    Redirect r2(2, out_fd), r0(0, in_fd);
    os_file_t *e = open_dev("/dev/stderr", OS_FILE_WRONLY);
    os_file_t *i = open_dev("/dev/stdin", OS_FILE_RDONLY);
    ASSERT_TRUE(e && i);
    EXPECT_EQ(e->handle, 3u);
    EXPECT_EQ(i->handle, 1u);
    EXPECT_EQ(os_file_write(e, "hello", 5), 5);
    // A positioned write does not move the descriptor's offset: "hello" becomes "Jello" while size
    // and offset both stay 5.
    EXPECT_EQ(os_file_pwrit(e, "J", 1, 0), 1);
    EXPECT_EQ(os_file_size(e), 5);
    EXPECT_EQ(os_file_offset(e), 5);
    os_file_info_t info;
    ASSERT_EQ(os_file_get_info(e, &info), 0);
    EXPECT_EQ(info.type, OS_FILE_TYPE_STREAM);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.offset, 5);
    EXPECT_EQ(info.block_size, 512);
    EXPECT_EQ(os_file_fsync(e), 1);
    EXPECT_EQ(os_file_read(e, info.media_name, 1), -1);

    char buf[32] = {};
    EXPECT_EQ(os_file_read(i, buf, 8), 8);
    EXPECT_STREQ(buf, "standard");
    // The input is 19 bytes long and "text" starts at byte 15; seeking to the end then gives 19.
    EXPECT_EQ(os_file_pread(i, buf, 4, 15), 4);
    EXPECT_EQ(std::string(buf, 4), "text");
    EXPECT_EQ(os_file_seek(i, 0, SEEK_END), 19);
    EXPECT_EQ(os_file_write(i, "x", 1), -1);
    EXPECT_EQ(os_file_close(e), 1);
    EXPECT_EQ(os_file_close(i), 1);
    /* The descriptors stay open. */
    EXPECT_NE(fcntl(2, F_GETFD), -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
  }
  close(out_fd);
  close(in_fd);
  EXPECT_EQ(filetest::slurp(out), "Jello");

  /* A stream on a pipe has no size. */
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    Redirect r1(1, p[1]);
    os_file_t *o = open_dev("/dev/stdout", OS_FILE_WRONLY);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(os_file_size(o), -1);
    os_file_info_t info;
    // The information call still succeeds on a pipe and passes the unknown size on as -1.
    ASSERT_EQ(os_file_get_info(o, &info), 0);
    EXPECT_EQ(info.size, -1);
    EXPECT_EQ(os_file_write(o, "pipe", 4), 4);
    os_file_close(o);
  }
  // By now Redirect has put descriptor 1 back, so this closes the last write end and the read
  // cannot block.
  close(p[1]);
  char got[8] = {};
  EXPECT_EQ(read(p[0], got, sizeof got), 4);
  close(p[0]);
  EXPECT_STREQ(got, "pipe");
}

}  // namespace
