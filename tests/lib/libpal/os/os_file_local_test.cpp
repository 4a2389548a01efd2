// The local file kind: flag mapping and the Windows-style open, size and
// block-size probes (including objects that never end), the information
// record, the control codes, record locks against a second process, and a
// block device when one can be read.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libpal/os/os_file.h"
#include "libpal/os/os_file_kind.h"
#include "libpal/os/os_fs.h"
#include "lib/libpal/os/os_file_test_util.h"

// Drives the local file kind on real files, devices and processes, and checks the outcome from
// outside with fcntl, stat or a separate read of the file. Most tests go through the os_file
// calls; some use the operations table directly, where a handle is the descriptor plus one and 0
// means a failed open. The lock tests fork, because they need a second owner with its own open
// file. Tests that depend on the machine skip themselves when it does not fit. AddressSanitizer
// asks the function below for its default options, which here let the program install its own
// SIGSEGV handler.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using filetest::LogCapture;
using filetest::TempDir;

// Undoes the shift by one: handle 4 is descriptor 3.
int fd_of(os_file_t *f) { return static_cast<int>(f->handle - 1); }

TEST(LocalOpen, FlagsMapToTheSystemOpen)
{
  TempDir dir;
  // Fixes the mask so that the mode 0644 checked below does not depend on the environment of the
  // run.
  umask(022);
  const std::string p = dir / "f";
  os_file_t *f = os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_CREAT);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->handle, static_cast<uint64_t>(fd_of(f)) + 1);
  int fl = fcntl(fd_of(f), F_GETFL);
  EXPECT_TRUE(fl & O_NONBLOCK);
  EXPECT_EQ(fl & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(os_file_write(f, "abc", 3), 3);
  char c;
  // The descriptor is write-only, so the read must fail.
  EXPECT_EQ(os_file_read(f, &c, 1), -1);
  os_file_close(f);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  f = os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_APPEND);
  ASSERT_NE(f, nullptr);
  // The new handle has not been moved to the end; the append flag alone puts "de" after "abc".
  EXPECT_EQ(os_file_write(f, "de", 2), 2);
  os_file_close(f);
  EXPECT_EQ(filetest::slurp(p), "abcde");

  errno = 0;
  EXPECT_EQ(os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_EXCL), nullptr);
  EXPECT_EQ(errno, EEXIST);

  /* Access: read-only wins over the others; no access bit reads. */
  struct {
    uint32_t flags;
    int mode;
  } access_cases[] = {
      {OS_FILE_RDONLY | OS_FILE_RDWR, O_RDONLY},
      {OS_FILE_WRONLY | OS_FILE_RDWR, O_WRONLY},
      {OS_FILE_RDWR, O_RDWR},
      {0, O_RDONLY},
      {OS_FILE_RDWR | OS_FILE_SYNC, O_RDWR},
  };
  for (auto &c : access_cases) {
    f = os_file_open(p.c_str(), c.flags);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fcntl(fd_of(f), F_GETFL) & O_ACCMODE, c.mode) << c.flags;
    if (c.flags & OS_FILE_SYNC) {
      EXPECT_TRUE(fcntl(fd_of(f), F_GETFL) & O_SYNC);
    }
    os_file_close(f);
  }

  f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_TRUNC);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_size(f), 0);
  os_file_close(f);
}

TEST(LocalOpen, AccessAndDisposition)
{
  TempDir dir;
  const os_file_ops_t &ops = g_os_local_file_ops;
  const std::string p = dir / "w";
  // The table below shows how these bits combine: X counts as reading, so X | W opens read-write
  // and X alone read-only. No bits at all also gives read-only.
  const uint32_t R = 0x80000000u, W = 0x40000000u, X = 0x20000000u;
  struct {
    const char *name;
    bool exists;
    uint32_t access;
    // 1 refuses an existing file, 2 creates or empties, 3 needs an existing file, 4 creates or
    // keeps, 5 empties but does not create. A value outside these, such as 9, opens an existing
    // file and keeps its content.
    uint32_t disposition;
    int err;           /* 0: opens */
    int mode;          /* access mode of the descriptor */
    // Null means that no file may exist afterwards, so a failed open must not have created one.
    const char *after; /* file content after the open */
  } cases[] = {
      {"create new, missing", false, R | W, 1, 0, O_RDWR, ""},
      {"create new, exists", true, R | W, 1, EEXIST, 0, "old"},
      {"create always truncates", true, W, 2, 0, O_WRONLY, ""},
      {"open always keeps", true, R, 4, 0, O_RDONLY, "old"},
      {"open always creates", false, X | W, 4, 0, O_RDWR, ""},
      {"truncate existing", true, X, 5, 0, O_RDONLY, ""},
      {"truncate missing", false, R, 5, ENOENT, 0, nullptr},
      {"open existing missing", false, 0, 3, ENOENT, 0, nullptr},
      {"other disposition", true, 0, 9, 0, O_RDONLY, "old"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, whatever the one before it left behind.
    unlink(p.c_str());
    if (c.exists) filetest::spit(p, "old");
    errno = 0;
    uint64_t h = ops.open_ad(p.c_str(), c.access, 0, c.disposition);
    if (c.err) {
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(errno, c.err);
    } else {
      ASSERT_NE(h, 0u);
      EXPECT_EQ(fcntl(static_cast<int>(h - 1), F_GETFL) & O_ACCMODE, c.mode);
      // There is no os_file_t around a handle from the table, so it is closed through the table as
      // well.
      ops.exit(h);
    }
    if (c.after)
      EXPECT_EQ(filetest::slurp(p), c.after);
    else
      EXPECT_NE(access(p.c_str(), F_OK), 0);
  }
  uint64_t h = ops.raw_open(p.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(h, 0u);
  // raw_open takes the system flags as they are, while os_file_open adds O_NONBLOCK, as the first
  // test checks.
  EXPECT_EQ(fcntl(static_cast<int>(h - 1), F_GETFL) & O_NONBLOCK, 0);
  ops.exit(h);
}

TEST(LocalSize, RegularFilesAndProbes)
{
  TempDir dir;
  filetest::spit(dir / "k", std::string(1000, 'k'));
  filetest::spit(dir / "e", "");
  for (auto [name, size] : {std::pair<const char *, int64_t>{"k", 1000}, {"e", 0}}) {
    os_file_t *f = os_file_open((dir / name).c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    // A position other than 0 shows whether the size call puts it back. Seeking to 10 is also
    // valid in the empty file.
    ASSERT_EQ(os_file_seek(f, 10, SEEK_SET), 10);
    EXPECT_EQ(os_file_size(f), size) << name;
    EXPECT_EQ(os_file_offset(f), 10);
    os_file_close(f);
  }
}

/* An object that reads without end: the doubling probe must stop well before
 * its offset overflows, and report 0. */
TEST(LocalSize, EndlessDeviceStopsTheProbeWithoutOverflow)
{
  os_file_t *f = os_file_open("/dev/urandom", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "file");
  EXPECT_EQ(os_file_size(f), 0);
  os_file_info_t info;
  // Filled with a pattern so that a field the call does not set cannot pass as 0 by chance.
  memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(os_file_get_info(f, &info), 0);
  EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.block_size, 512);
  os_file_close(f);
}

/* A file that cannot seek to its end and has no stat size: found by reads.
 * The probe works in 4096-byte steps, so it gives the size rounded down. */
TEST(LocalSize, ReadProbeFindsTheEndOfAProcFile)
{
  std::string text = filetest::slurp("/proc/cpuinfo");
  int64_t len = static_cast<int64_t>(text.size());
  // The file is generated on each read and its length can vary a little. Lengths within 256 bytes
  // of a multiple of 4096 are skipped, since a small change there would alter the rounded size.
  if (len < 4096 || len % 4096 < 256 || len % 4096 > 4096 - 256) GTEST_SKIP() << "cpuinfo size " << len;
  os_file_t *f = os_file_open("/proc/cpuinfo", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  // For a length of 10000 this is 10000 / 4096 = 2 whole steps, so 8192.
  EXPECT_EQ(os_file_size(f), len / 4096 * 4096);
  EXPECT_EQ(os_file_offset(f), 0);
  os_file_close(f);
}

TEST(LocalInfo, TypeSizeBlockSizeAndOffset)
{
  TempDir dir;
  filetest::spit(dir / "big", std::string(3000, 'b'));
  filetest::spit(dir / "small", std::string(300, 's'));
  filetest::spit(dir / "empty", "");
  mkdir((dir / "sub").c_str(), 0755);
  struct {
    const char *name;
    int32_t type;
    int64_t size; /* -1: not checked */
    int32_t block_size;
  } cases[] = {
      {"big", OS_FILE_TYPE_FILE, 3000, 512},
      {"small", OS_FILE_TYPE_FILE, 300, 512},
      {"empty", OS_FILE_TYPE_FILE, 0, 512},
      {"sub", OS_FILE_TYPE_DIR, -1, 512},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    os_file_t *f = os_file_open((dir / c.name).c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    // The position is set and checked for files only; for directories just the type, the block
    // size and the empty media name are compared.
    if (c.type == OS_FILE_TYPE_FILE) {
      ASSERT_EQ(os_file_seek(f, 7, SEEK_SET), 7);
    }
    os_file_info_t info;
    memset(&info, 0x5A, sizeof info);
    // The control call returns 1 on success, while os_file_get_info returns 0 for the same record.
    ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info), 1);
    EXPECT_EQ(info.type, c.type);
    if (c.size >= 0) {
      EXPECT_EQ(info.size, c.size);
    }
    EXPECT_EQ(info.block_size, c.block_size);
    if (c.type == OS_FILE_TYPE_FILE) {
      EXPECT_EQ(info.offset, 7);
      EXPECT_EQ(os_file_offset(f), 7);
    }
    EXPECT_STREQ(info.media_name, "");
    os_file_close(f);
  }
}

TEST(LocalIoctl, ControlCodes)
{
  TempDir dir;
  const std::string p = dir / "c";
  filetest::spit(p, std::string(10000, 'x'));
  os_file_t *f = os_file_open(p.c_str(), OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);

  // Only acceptance is checked here: the call returns 1 for these codes on a regular file.
  for (uint32_t code : {OS_FILE_SPARSE_SUPPORT, OS_FILE_SET_READ_TIMEOUT, OS_FILE_SET_WRITE_TIMEOUT}) {
    uint32_t ms = 1000;
    EXPECT_EQ(os_file_ioctl(f, code, &ms, sizeof ms), 1) << code;
  }
  // A code that the local kind does not handle returns 0 with EPERM.
  for (uint32_t code : {10u, 11u, 14u, 99u}) {
    errno = 0;
    EXPECT_EQ(os_file_ioctl(f, code, nullptr, 0), 0) << code;
    EXPECT_EQ(errno, EPERM);
  }
  {
    LogCapture cap;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_SPARSE_RANGES, nullptr, 0), 0);
    EXPECT_EQ(filetest::texts(), std::vector<std::string>{"OS_FILE_GET_SPARSE_RANGES not imp!\n"});
  }

  /* The error class is that of errno at the call. */
  for (auto [eno, cls] : {std::pair<int, uint64_t>{0, 0}, {EIO, 1}, {ENXIO, 2}, {EINVAL, 3}}) {
    uint64_t out = 99;
    errno = eno;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &out, sizeof out), 1);
    EXPECT_EQ(out, cls) << eno;
  }

  /* Zero runs: inside the file, across its end and past it. */
  std::string zeros(6000, '\0');
  std::string expect = filetest::slurp(p);
  struct {
    uint64_t off, len;
  } runs[] = {{100, 5000}, {9000, 3000}, {14000, 100}};
  for (auto &r : runs) {
    os_file_write_zero_t z = {reinterpret_cast<const uint8_t *>(zeros.data()), r.off, r.len};
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_WRITE_ZERO, &z, sizeof z), 1);
    // The string follows the file as a model. The first run stays within 10000 bytes, the second
    // ends at 12000 and extends it, and the third starts at 14000, so the gap from 12000 must read
    // as zeros. The end is 14100.
    if (expect.size() < r.off + r.len) expect.resize(r.off + r.len, '\0');
    expect.replace(r.off, r.len, r.len, '\0');
  }
  EXPECT_EQ(filetest::slurp(p), expect);
  EXPECT_EQ(os_file_size(f), 14100);

  /* Times: each is set only when present. */
  os_file_times_t t = {1000000, 500, 2000000, 700000, 1};
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_SET_TIMES, &t, sizeof t), 1);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 500);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 700000);
  // Zero seconds and nanoseconds count as not given, so the modification time must stay at
  // 2000000.
  os_file_times_t only_a = {3000000, 0, 0, 0, 1};
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_SET_TIMES, &only_a, sizeof only_a), 1);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 3000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  os_file_times_t only_m = {0, 0, 4000000, 0, 0};
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_SET_TIMES, &only_m, sizeof only_m), 1);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 3000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 4000000);

  // The mode travels in the pointer value itself, with length 0. Bit 0x10000 lies above the mode
  // bits and must be dropped, which leaves 0600.
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_CHMOD, reinterpret_cast<void *>(static_cast<uintptr_t>(0x10000 | 0600)), 0), 1);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Giving the file to its present owner needs no privilege.
  os_file_owner_t own = {static_cast<uint32_t>(getuid()), static_cast<uint32_t>(getgid())};
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_CHOWN, &own, sizeof own), 1);
  os_file_close(f);
}

TEST(LocalIoctl, AttributesOfTheOpenFile)
{
  TempDir dir;
  filetest::spit(dir / "a", std::string(1234, 'a'));
  mkdir((dir / "d").c_str(), 0700);
  for (auto [name, type] : {std::pair<const char *, uint32_t>{"a", OS_ATTR_TYPE_FILE}, {"d", OS_ATTR_TYPE_DIR}}) {
    os_file_t *f = os_file_open((dir / name).c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    os_file_attr_t attr;
    memset(&attr, 0xEE, sizeof attr);
    ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_ATTR, &attr, sizeof attr), 1);
    struct stat st;
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(attr.type, type) << name;
    // The whole st_mode is expected, file type bits included, not just the permissions.
    EXPECT_EQ(attr.mode, st.st_mode);
    EXPECT_EQ(attr.size, st.st_size);
    EXPECT_EQ(attr.ino, st.st_ino);
    EXPECT_EQ(attr.mtime.sec, st.st_mtim.tv_sec);
    os_file_close(f);
  }
}

TEST(LocalIo, VectoredAndPositionedTransfersKeepThePosition)
{
  TempDir dir;
  const std::string p = dir / "v";
  os_file_t *f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREAT);
  ASSERT_NE(f, nullptr);
  char a[] = "hello ", b[] = "world";
  struct iovec out[2] = {{a, 6}, {b, 5}};
  EXPECT_EQ(os_file_writv(f, out, 2), 11);
  EXPECT_EQ(os_file_offset(f), 11);
  // Written at 100 while the position stays at 11; the bytes between are a hole.
  EXPECT_EQ(f->ops->pwritv(f->handle, out, 2, 100), 11);
  EXPECT_EQ(os_file_offset(f), 11);
  char x[6] = {}, y[6] = {};
  struct iovec in[2] = {{x, 5}, {y, 5}};
  // Reads 10 of the 11 bytes of "hello world", split 5 and 5. Each array has a sixth byte left at
  // zero, which ends the string for the comparisons below.
  EXPECT_EQ(f->ops->preadv(f->handle, in, 2, 100), 10);
  EXPECT_STREQ(x, "hello");
  EXPECT_STREQ(y, " worl");
  EXPECT_EQ(os_file_offset(f), 11);
  EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), 0);
  memset(x, 0, sizeof x);
  EXPECT_EQ(os_file_readv(f, in, 1), 5);
  EXPECT_STREQ(x, "hello");
  // "world" starts 6 bytes into the text at 100, hence 106.
  EXPECT_EQ(os_file_pread(f, x, 5, 106), 5);
  EXPECT_STREQ(x, "world");
  EXPECT_EQ(os_file_ftruncate(f, 3), 1);
  EXPECT_EQ(os_file_fsync(f), 1);
  EXPECT_EQ(os_file_size(f), 3);
  os_file_close(f);
}

TEST(LocalErrors, ErrorClasses)
{
  struct {
    // The origin decides how the number is read: 5 under origin 1 is class 3, while EIO, also 5 on
    // Linux, is class 1 under origin 0. Origin 2 gives the same class for EIO as origin 0.
    int origin, number, cls;
  } cases[] = {
      {1, 2, 2}, {1, 55, 2},    {1, 23, 1},  {1, 1117, 1},   {1, 0, 3},   {1, 5, 3},
      {0, 0, 0}, {0, ENXIO, 2}, {0, EIO, 1}, {0, ENOENT, 3}, {2, EIO, 1},
  };
  for (auto &c : cases) EXPECT_EQ(os_errno_class(c.origin, c.number), c.cls) << c.origin << "/" << c.number;
}

TEST(LocalCreateEmpty, MissingExistingAndDirectory)
{
  TempDir dir;
  umask(022);
  const std::string deep = dir / "x/y/z";
  // The parents x and x/y do not exist yet and have to be created on the way.
  EXPECT_EQ(os_file_create_empty(deep.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  filetest::spit(deep, "keep");
  // An existing file counts as success and keeps its content.
  EXPECT_EQ(os_file_create_empty(deep.c_str()), 0);
  EXPECT_EQ(filetest::slurp(deep), "keep");
  errno = 0;
  EXPECT_EQ(os_file_create_empty((dir / "x").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  // Here a regular file stands where a parent directory is needed.
  EXPECT_EQ(os_file_create_empty((deep + "/under_a_file").c_str()), -1);
}

/* Record locks seen from a second process. */
class LocalLock : public ::testing::Test {
 protected:
  void SetUp() override
  {
    path_ = dir_ / "lock";
    filetest::spit(path_, std::string(1000, 'l'));
    f_ = os_file_open(path_.c_str(), OS_FILE_RDWR);
    ASSERT_NE(f_, nullptr);
  }
  void TearDown() override
  {
    // The handle is still null when the open in SetUp failed, and TearDown runs even then.
    if (f_) os_file_close(f_);
  }
  int lock(uint32_t type, uint64_t start, uint64_t len)
  {
    os_file_lock_t l = {type, start, len};
    return os_file_ioctl(f_, OS_FILE_LOCK, &l, sizeof l);
  }
  /* Runs fn in a child on its own handle; its exit status. */
  template <class Fn>
  int in_child(Fn fn)
  {
    pid_t pid = fork();
    if (pid == 0) {
      // A descriptor inherited over fork shares its open file description with the parent, so the
      // child opens the file for itself.
      os_file_t *g = os_file_open(path_.c_str(), OS_FILE_RDWR);
      // _exit leaves out the exit handlers and buffer flushes that belong to the parent. Lock
      // results are 0 or 1, so 100 for a failed open and 200 for an abnormal end cannot be
      // mistaken for them.
      _exit(g ? fn(g) : 100);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  }
  static int child_lock(os_file_t *g, uint32_t type, uint64_t start, uint64_t len)
  {
    os_file_lock_t l = {type, start, len};
    return os_file_ioctl(g, OS_FILE_LOCK, &l, sizeof l);
  }

  TempDir dir_;
  std::string path_;
  os_file_t *f_ = nullptr;
};

TEST_F(LocalLock, NoWaitAttemptsAgainstAnotherProcess)
{
  ASSERT_EQ(lock(OS_FILE_LOCK_EXCL, 0, 100), 1);
  struct {
    uint32_t type;
    // The parent holds bytes 0 to 99. Byte 99 alone still conflicts, while a range starting at 100
    // is free.
    uint64_t start, len;
    int ok;
  } cases[] = {
      {OS_FILE_LOCK_EXCL | OS_FILE_LOCK_NOWAIT, 0, 100, 0},
      {OS_FILE_LOCK_SHARED | OS_FILE_LOCK_NOWAIT, 50, 10, 0},
      {OS_FILE_LOCK_EXCL | OS_FILE_LOCK_NOWAIT, 99, 1, 0},
      {OS_FILE_LOCK_EXCL | OS_FILE_LOCK_NOWAIT, 100, 50, 1},
      {0x7 | OS_FILE_LOCK_NOWAIT, 100, 50, 1}, /* any other type is exclusive */
  };
  // A lock that a child obtains goes away when it exits, so one case does not affect the next.
  for (auto &c : cases)
    EXPECT_EQ(in_child([&](os_file_t *g) { return child_lock(g, c.type, c.start, c.len); }), c.ok)
        << c.type << " " << c.start;

  /* Shared against shared passes, exclusive against shared does not. */
  ASSERT_EQ(lock(OS_FILE_LOCK_UNLOCK, 0, 100), 1);
  ASSERT_EQ(lock(OS_FILE_LOCK_SHARED, 0, 100), 1);
  EXPECT_EQ(in_child([](os_file_t *g) { return child_lock(g, OS_FILE_LOCK_SHARED | OS_FILE_LOCK_NOWAIT, 0, 10); }), 1);
  EXPECT_EQ(in_child([](os_file_t *g) { return child_lock(g, OS_FILE_LOCK_EXCL | OS_FILE_LOCK_NOWAIT, 0, 10); }), 0);
  ASSERT_EQ(lock(OS_FILE_LOCK_UNLOCK, 0, 100), 1);
  // The same request that failed against the shared lock passes once that is released.
  EXPECT_EQ(in_child([](os_file_t *g) { return child_lock(g, OS_FILE_LOCK_EXCL | OS_FILE_LOCK_NOWAIT, 0, 10); }), 1);
}

TEST_F(LocalLock, WaitingLockGetsTheRangeOnlyAfterTheUnlock)
{
  ASSERT_EQ(lock(OS_FILE_LOCK_EXCL, 0, 100), 1);
  // The child sends "w" just before it asks for the lock, then "g" if it got it or "f" if not.
  int to_parent[2];
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(to_parent[0]);
    os_file_t *g = os_file_open(path_.c_str(), OS_FILE_RDWR);
    if (g == nullptr) _exit(100);
    // Sent after the open, so the parent does not count the start of the child as waiting for the
    // lock.
    if (write(to_parent[1], "w", 1) != 1) _exit(101);
    int ok = child_lock(g, OS_FILE_LOCK_EXCL, 10, 10);
    if (write(to_parent[1], ok ? "g" : "f", 1) != 1) _exit(102);
    _exit(0);
  }
  // With its own write end closed, the parent reads an end of file instead of hanging if the child
  // dies early.
  close(to_parent[1]);
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'w');
  /* While the lock is held the child must not report success. */
  struct pollfd pfd = {to_parent[0], POLLIN, 0};
  // A result of 0 means that 200 ms passed with nothing to read, so the child has not reported an
  // outcome.
  EXPECT_EQ(poll(&pfd, 1, 200), 0);
  ASSERT_EQ(lock(OS_FILE_LOCK_UNLOCK, 0, 100), 1);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'g');
  close(to_parent[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit status of 0 also rules out the codes 100 to 102 for a failed open or write.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LocalBlockDevice, SizeAndSectorSizeFromTheDevice)
{
  const char *candidates[] = {"/dev/vda", "/dev/sda", "/dev/nvme0n1", "/dev/zram0", "/dev/loop0"};
  for (const char *dev : candidates) {
    int fd = open(dev, O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    int ssz = 0;
    uint64_t bytes = 0;
    // The expected values come straight from the kernel. A candidate that is no block device or
    // refuses either query is passed over.
    bool usable = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKSSZGET, &ssz) == 0 &&
                  ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    close(fd);
    if (!usable) continue;
    SCOPED_TRACE(dev);
    os_file_t *f = os_file_open(dev, OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    // Dividing and multiplying rounds down to whole sectors: 1000000 bytes with 512-byte sectors
    // give 1953 * 512 = 999936.
    EXPECT_EQ(os_file_size(f), static_cast<int64_t>(bytes / static_cast<uint64_t>(ssz) * static_cast<uint64_t>(ssz)));
    os_file_info_t info;
    ASSERT_EQ(os_file_get_info(f, &info), 0);
    EXPECT_EQ(info.type, OS_FILE_TYPE_BDEV);
    EXPECT_EQ(info.block_size, ssz);
    EXPECT_EQ(info.size, static_cast<int64_t>(bytes / static_cast<uint64_t>(ssz) * static_cast<uint64_t>(ssz)));
    os_file_close(f);
    // One usable device is enough; the skip below is reached only when no candidate qualifies.
    return;
  }
  GTEST_SKIP() << "no readable block device";
}

}  // namespace
