// The file abstraction's generic layer: which kind a path opens, path cleaning
// and "file://" URLs, part lists, the open-flag words, forwarding to the kind
// (seen through a recording kind), sparse runs, time-out clamping, the
// standard handles and the whole-file helpers.
#include "libpal/os/os_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "lib/libpal/os/os_file_test_util.h"

// Exercises the generic file layer in two ways: by opening real devices and scratch files, and by
// pushing calls through a hand-built handle whose operation table notes what reaches it. The
// recording functions share g_calls, g_size and g_refuse_zero, and rec_handle copies g_size into
// the new handle, so a test sets g_size before it asks for one. Closing a recording handle runs
// through the same table, which is how the close sequence can be compared as text. Log lines are
// seen only while a LogCapture is alive, and reading them with filetest::texts() takes them away,
// so each check sees just what was logged since the last one.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using filetest::LogCapture;
using filetest::TempDir;

struct OpenCase {
  const char *path;
  uint32_t flags;
  const char *kind; /* nullptr: the open fails with ENOENT in the local kind */
};

TEST(OsFileOpen, DevicePrefixChoosesTheKind)
{
  const OpenCase cases[] = {
      {"/dev/null", OS_FILE_RDWR, "null"},
      {"/DEV/null", OS_FILE_RDWR, "null"},
      {"\\dev\\zero", OS_FILE_RDONLY, "zero"},
      {"\\Dev\\random", OS_FILE_RDONLY | OS_FILE_RAW_PATH, "random"},
      {"/dev/stdin", OS_FILE_RDONLY, "stdin"},
      {"/dev/stdout", OS_FILE_WRONLY, "stdout"},
      {"/dev/stderr", OS_FILE_WRONLY, "stderr"},
      {"file:///dev/zero", OS_FILE_RDONLY, "zero"},
      {"file:///dev/zero", OS_FILE_RDONLY | OS_FILE_RAW_PATH, "zero"},
      {"  \"/dev/null\"  ", OS_FILE_RDWR, "null"},
      /* Names compare in exact case: these go to the local kind. */
      {"/dev/NULL", OS_FILE_RDONLY, nullptr},
      {"/dev/Zero", OS_FILE_RDONLY, nullptr},
      {"/dev/file", OS_FILE_RDONLY, nullptr},
      /* The Windows name of physical memory is /dev/pmem, a local file. */
      {"\\\\.\\PhysicalMemory", OS_FILE_RDONLY, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that the ENOENT checked below must come from this open and not from an earlier
    // row.
    errno = 0;
    os_file_t *f = os_file_open(c.path, c.flags);
    if (c.kind == nullptr) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, c.kind);
    // Holds even for stdin, whose descriptor is 0: its handle is the descriptor plus one.
    EXPECT_NE(f->handle, 0u);
    EXPECT_EQ(os_file_close(f), 1);
  }
}

TEST(OsFileOpen, FileUrlsAndSeparatorsOpenTheLocalPath)
{
  TempDir dir;
  filetest::spit(dir / "a", "hello");
  std::string win = dir.path();
  // Builds the backslash spelling of the same directory, so "/tmp/d" becomes "\\tmp\\d" and has to
  // be turned back before the system can find it.
  for (auto &ch : win)
    if (ch == '/') ch = '\\';
  const std::string inputs[] = {
      "file://" + dir.path() + "/a",
      "file://" + dir.path() + "//a",
      win + "\\a",
      dir.path() + "/./a",
  };
  for (uint32_t raw : {0u, static_cast<uint32_t>(OS_FILE_RAW_PATH)}) {
    for (const auto &in : inputs) {
      // The "/./" spelling is tried only with cleaning on; the URL, double-slash and backslash
      // spellings must open in both modes.
      if (raw && in.find("/./") != std::string::npos) continue;
      SCOPED_TRACE(in + (raw ? " raw" : ""));
      os_file_t *f = os_file_open(in.c_str(), OS_FILE_RDONLY | raw);
      ASSERT_NE(f, nullptr) << strerror(errno);
      EXPECT_STREQ(f->ops->name, "file");
      // Zero-filled and larger than the five bytes read, so the text is terminated for the string
      // comparison.
      char buf[16] = {};
      EXPECT_EQ(os_file_read(f, buf, sizeof buf), 5);
      EXPECT_STREQ(buf, "hello");
      os_file_close(f);
    }
  }
  // The handle keeps the cleaned path: the scheme is gone and "//a" has become "/a".
  os_file_t *f = os_file_open(("file://" + dir.path() + "//a").c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(f->path), dir.path() + "/a");
  os_file_close(f);
}

TEST(OsFileOpen, OverlongPathFailsInsteadOfOpeningACutName)
{
  // 5 + 5000 = 5005 bytes, more than the 4096 that Linux allows for a path.
  std::string longp = "/tmp/" + std::string(5000, 'x');
  errno = 0;
  EXPECT_EQ(os_file_open(longp.c_str(), OS_FILE_RDONLY), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(OsFileOpen, PartLists)
{
  TempDir dir;
  filetest::spit(dir / "p", "part");
  const std::string p = dir / "p";
  // A part list is a run of NUL-terminated strings (path, kind letter, name) closed by an empty
  // one. The literals carry an explicit length because std::string would otherwise stop at the
  // first NUL: "\0S\0name\0" is 8 bytes, and the terminator from c_str() ends the list. An empty
  // first part is invalid, and the letters S and A are refused as unsupported.
  struct {
    std::string list;
    int code; /* 0: opens */
  } cases[] = {
      {std::string("\0", 1), VERR_INVALID_PARAMETER},
      {p + std::string("\0S\0name\0", 8), VERR_NOT_SUPPORTED},
      {p + std::string("\0A\0name\0", 8), VERR_NOT_SUPPORTED},
      {p + std::string("\0\0", 2), 0}, /* one part: a plain path */
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list.substr(0, c.list.find('\0')) + " / " + std::to_string(c.code));
    errno = 0;
    os_file_t *f = os_file_open(c.list.c_str(), OS_FILE_RDONLY | OS_FILE_PARTS);
    if (c.code != 0) {
      EXPECT_EQ(f, nullptr);
      // The open reports failure through errno, so the expected library code is converted before
      // it is compared.
      EXPECT_EQ(errno, verr_2_posix(c.code));
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    os_file_close(f);
  }
}

TEST(OsFileFlags, WordsToFlags)
{
  // Access words replace one another and the last one wins: "rw.readonly" gives 0x1 and
  // "readonly,rw" gives 0x4. Other words add their bit, so "rw,sparse" is 0x4 | 0x20000 = 0x20004.
  // Case is ignored, and ',', '.' and '-' all separate; runs of separators yield no word and no
  // warning. An unknown word is skipped with one warning, so "ro,write" leaves 0 and logs twice.
  struct {
    const char *text;
    uint32_t flags;
    int warnings;
  } cases[] = {
      {"rw,sparse", 0x20004, 0}, {"readonly,bogus", 0x1, 1}, {"RW-Direct", 0x44, 0},
      {"rw.readonly", 0x1, 0},   {"readonly,rw", 0x4, 0},    {"sync.vss-bdev", 0x800 | 0x10000 | 0x8000, 0},
      {"sparse", 0x20000, 0},    {",,--..", 0, 0},           {"", 0, 0},
      {"ro,write", 0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture cap;
    // The parser gets a writable array, not the literal; 64 bytes hold the longest text here.
    char buf[64];
    strcpy(buf, c.text);
    EXPECT_EQ(os_sflag2pf(buf), c.flags);
    int warnings = 0;
    for (auto &t : filetest::texts())
      if (t.find("not support") != std::string::npos) warnings++;
    EXPECT_EQ(warnings, c.warnings);
  }
  // The loop only counts warnings; here the exact line is pinned, including the word it names.
  LogCapture cap;
  char buf[] = "nope";
  os_sflag2pf(buf);
  auto t = filetest::texts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], "flags=[nope] not support\n");
}

/* A kind that records what reaches it. */
struct Call {
  // One recorded call. The len field also carries the new length for truncate and the milliseconds
  // for the time-outs; offset is -1 for a plain write, which has none, and 0 where it has no
  // meaning.
  std::string what;
  uint64_t len;
  int64_t offset;
};
std::vector<Call> g_calls;
// The size rec_size reports. Only rec_pwrit makes it grow; zero runs, plain writes and truncation
// leave it alone.
int64_t g_size = 0;
// When non-zero, rec_ioctl fails zero runs, although it still records them.
int g_refuse_zero = 0;

// Raises g_size to the end of the write if that lies beyond it, and never lowers it, as a real
// file would behave.
int64_t rec_pwrit(uint64_t, const void *, uint64_t len, int64_t off)
{
  g_calls.push_back({"pwrit", len, off});
  if (off + static_cast<int64_t>(len) > g_size) g_size = off + static_cast<int64_t>(len);
  return static_cast<int64_t>(len);
}
int64_t rec_writ(uint64_t, const void *, uint64_t len)
{
  g_calls.push_back({"writ", len, -1});
  return static_cast<int64_t>(len);
}
int rec_exit(uint64_t)
{
  g_calls.push_back({"exit", 0, 0});
  return 1;
}
int rec_truncate(uint64_t, int64_t len)
{
  g_calls.push_back({"truncate", static_cast<uint64_t>(len), 0});
  return 1;
}
int rec_sync(uint64_t)
{
  g_calls.push_back({"sync", 0, 0});
  return 1;
}
int64_t rec_size(uint64_t) { return g_size; }
int rec_ioctl(uint64_t, uint32_t code, void *arg, uint32_t)
{
  if (code == OS_FILE_SPARSE_SUPPORT) return 1;
  // Every byte of the run is checked before the call is recorded. A chunk holding data that was
  // wrongly taken for zeros therefore makes the write fail and leaves no "zero" entry.
  if (code == OS_FILE_WRITE_ZERO) {
    auto *z = static_cast<os_file_write_zero_t *>(arg);
    for (uint64_t i = 0; i < z->length; i++)
      if (z->data[i] != 0) return 0;
    g_calls.push_back({"zero", z->length, static_cast<int64_t>(z->offset)});
    return g_refuse_zero ? 0 : 1;
  }
  if (code == OS_FILE_SET_READ_TIMEOUT || code == OS_FILE_SET_WRITE_TIMEOUT) {
    g_calls.push_back({code == OS_FILE_SET_READ_TIMEOUT ? "rto" : "wto", *static_cast<uint32_t *>(arg), 0});
    return 1;
  }
  return 0;
}

// Filled by position, so the entries must stay in the order of the members of os_file_ops_t; a
// slot added or moved there shifts the functions here.
os_file_ops_t g_rec_ops = {"rec",    nullptr,      nullptr,   nullptr, nullptr,  rec_exit, nullptr,
                           rec_writ, nullptr,      rec_pwrit, nullptr, nullptr,  nullptr,  nullptr,
                           rec_sync, rec_truncate, nullptr,   nullptr, rec_size, rec_ioctl};

// Builds a handle without going through os_file_open. It comes from the heap because os_file_close
// frees it, its sparse_size starts at the current g_size, and g_calls is emptied so that a test
// sees only its own calls.
os_file_t *rec_handle(bool sparse)
{
  auto *f = static_cast<os_file_t *>(os_malloc0(sizeof(os_file_t)));
  f->handle = 1;
  f->ops = &g_rec_ops;
  f->path = os_strdup("rec");
  f->sparse = sparse;
  f->sparse_size = g_size;
  g_calls.clear();
  return f;
}

// Renders each call as "name(len@offset) ", with a space after the last one too, which is why the
// expected strings end in a space.
std::string calls_text()
{
  std::string s;
  for (auto &c : g_calls) s += c.what + "(" + std::to_string(c.len) + "@" + std::to_string(c.offset) + ") ";
  return s;
}

TEST(OsFileSparse, RunsOfZeroAndDataChunks)
{
  // Neighbouring chunks of the same sort merge into one call, and chunks are counted from the
  // start of the buffer, not from aligned file offsets. In the first row the write starts at 1000:
  // data covers 65536 bytes, the zero run starts at 1000 + 65536 = 66536, and the last two chunks
  // join as 65536 + 8192 = 73728 bytes at 132072.
  struct {
    const char *name;
    std::vector<int> chunks; /* per 64 KiB chunk: 1 data, 0 zero; last one may be short */
    uint64_t tail;           /* bytes of the last chunk */
    const char *expected;
  } cases[] = {
      {"data zero data", {1, 0, 1, 1}, 8192, "pwrit(65536@1000) zero(65536@66536) pwrit(73728@132072) "},
      {"all data", {1, 1}, 65536, "pwrit(131072@1000) "},
      {"all zero", {0, 0, 0}, 10, "zero(131082@1000) "},
      {"zero tail", {1, 0}, 100, "pwrit(65536@1000) zero(100@66536) "},
      {"one byte", {1}, 1, "pwrit(1@1000) "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    for (size_t i = 0; i < c.chunks.size(); i++) {
      // Every chunk is full except the last, which takes tail bytes; {0, 0, 0} with a tail of 10
      // makes 2 * 65536 + 10 = 131082 bytes.
      size_t n = i + 1 == c.chunks.size() ? c.tail : 65536;
      data.append(n, c.chunks[i] ? 'd' : '\0');
    }
    // Must come before rec_handle, which copies it; otherwise the previous row's size would carry
    // over into sparse_size.
    g_size = 0;
    os_file_t *f = rec_handle(true);
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), 1000), static_cast<int64_t>(data.size()));
    EXPECT_EQ(calls_text(), c.expected);
    // The high-water mark moves to the end of the write whether it ended in data or in zeros.
    EXPECT_EQ(f->sparse_size, 1000 + static_cast<int64_t>(data.size()));
    os_file_close(f);
  }
}

TEST(OsFileSparse, RefusalsAndCloseTruncatesToHighWater)
{
  LogCapture cap;
  g_size = 500;
  os_file_t *f = rec_handle(true);
  char zeros[100] = {};
  // Sparse writes need a real offset; a negative one is refused with a log line.
  EXPECT_EQ(os_file_pwrit(f, zeros, sizeof zeros, -1), -1);
  EXPECT_EQ(filetest::texts(), std::vector<std::string>{"sparse off=-1 not support!\n"});
  // A kind that turns down a zero run fails the whole write; the zeros are not counted as written.
  g_refuse_zero = 1;
  EXPECT_EQ(os_file_pwrit(f, zeros, sizeof zeros, 0), -1);
  g_refuse_zero = 0;
  // Moves the high-water mark to 4000 + 100 = 4100. The zeros reach the kind as an ioctl, so the
  // recorded file size stays at 500.
  EXPECT_EQ(os_file_pwrit(f, zeros, sizeof zeros, 4000), 100);
  /* A write beside the sparse path is logged and still goes through. */
  EXPECT_EQ(os_file_write(f, "x", 1), 1);
  EXPECT_EQ(filetest::texts(), std::vector<std::string>{"sparse_mode, maybe bug!\n"});
  g_calls.clear();
  EXPECT_EQ(os_file_close(f), 1);
  // The file ended at 500 while the mark stood at 4100, so close first sets the length, which
  // keeps the trailing zero run, then syncs, and only then lets the kind close.
  EXPECT_EQ(calls_text(), "truncate(4100@0) sync(0@0) exit(0@0) ");
}

TEST(OsFileTimeout, ClampedToOneSecondAndTenMinutes)
{
  // The warning prints whole seconds by integer division, so both 500 and -5 ms show as 0s. The
  // limits themselves, 1000 and 600000 ms, pass without a warning.
  struct {
    int ms;
    uint32_t passed;
    const char *warning;
  } cases[] = {
      {500, 1000, "timeout=0s fix=1s error: too short\n"},
      {-5, 1000, "timeout=0s fix=1s error: too short\n"},
      {1000, 1000, nullptr},
      {15000, 15000, nullptr},
      {600000, 600000, nullptr},
      {700000, 600000, "timeout=700s fix=600s error: too long\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ms);
    LogCapture cap;
    os_file_t *f = rec_handle(false);
    EXPECT_EQ(os_file_set_read_timeout(f, c.ms), 1);
    EXPECT_EQ(os_file_set_write_timeout(f, c.ms), 1);
    EXPECT_EQ(calls_text(), "rto(" + std::to_string(c.passed) + "@0) wto(" + std::to_string(c.passed) + "@0) ");
    auto t = filetest::texts();
    // Two equal lines are expected because the read and the write setter each clamp and log for
    // themselves.
    if (c.warning)
      EXPECT_EQ(t, std::vector<std::string>(2, c.warning));
    else
      EXPECT_TRUE(t.empty());
    os_file_close(f);
  }
}

TEST(OsFileForward, MissingSlotsFailTheRecoverableCheck)
{
  os_file_ops_t bare = {};
  bare.name = "bare";
  bare.exit = rec_exit;
  auto *f = static_cast<os_file_t *>(os_malloc0(sizeof(os_file_t)));
  f->handle = 1;
  f->ops = &bare;
  char buf[8];
  struct iovec iov = {buf, sizeof buf};
  // The calls run while the table is being initialised, in the order written. Calls that return a
  // count or a position fail with -1; sync, truncate and ioctl answer success or failure and so
  // fail with 0.
  struct {
    const char *slot;
    int64_t result;
    int64_t expected;
  } cases[] = {
      {"read", os_file_read(f, buf, 1), -1},
      {"writ", os_file_write(f, buf, 1), -1},
      {"pread", os_file_pread(f, buf, 1, 0), -1},
      {"pwrit", os_file_pwrit(f, buf, 1, 0), -1},
      {"readv", os_file_readv(f, &iov, 1), -1},
      {"writv", os_file_writv(f, &iov, 1), -1},
      {"seek", os_file_seek(f, 0, SEEK_SET), -1},
      {"offset", os_file_offset(f), -1},
      {"size", os_file_size(f), -1},
      {"sync", os_file_fsync(f), 0},
      {"truncate", os_file_ftruncate(f, 0), 0},
      {"ioctl", os_file_ioctl(f, OS_FILE_GET_INFO, nullptr, 0), 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.slot;
  /* The checks ran in table order; each logged its slot's expression. */
  LogCapture cap;
  os_file_size(f);
  os_file_fsync(f);
  auto t = filetest::texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "expr[ctx->ops->size]: chk_assert failed\n");
  EXPECT_EQ(t[1], "expr[ctx->ops->sync]: chk_assert failed\n");
  // The variant ending in 2 reports failure as -1, where os_file_fsync gives 0 for the same
  // missing slot.
  EXPECT_EQ(os_file_fsync2(f), -1);
  EXPECT_EQ(os_file_get_info(nullptr, nullptr), -1);
  EXPECT_EQ(os_file_ioctl(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(os_file_handle_of(nullptr), 0u);
  EXPECT_EQ(os_file_handle_of(f), 1u);

  /* Without an exit slot the handle is not freed. */
  bare.exit = nullptr;
  EXPECT_EQ(os_file_close(f), 0);
  // The refused close left the handle allocated, so the slot is put back and the handle closed
  // again. os_file_close2 answers 0 for success, where os_file_close answers 1.
  bare.exit = rec_exit;
  EXPECT_EQ(os_file_close2(f), 0);
}

TEST(OsFileClose, FailedExitIsLoggedAndStillFreed)
{
  TempDir dir;
  std::string p = dir / "c";
  os_file_t *f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREAT);
  ASSERT_NE(f, nullptr);
  // In the local kind the handle is the descriptor plus one, so this closes the descriptor behind
  // the handle's back.
  close(static_cast<int>(f->handle - 1)); /* the kind's close will now fail */
  LogCapture cap;
  EXPECT_EQ(os_file_close(f), 0);
  auto t = filetest::texts();
  ASSERT_EQ(t.size(), 1u);
  // rfind with position 0 tests for a prefix; the system's error text after it is left open.
  EXPECT_EQ(t[0].rfind("close [" + p + "] error: ", 0), 0u) << t[0];
}

TEST(OsFileOpen2s, FailureFillsTheErrorRecord)
{
  errp_t e = {};
  EXPECT_EQ(os_file_open2s("/nonexistent/dir/x", OS_FILE_RDONLY, 0, &e), nullptr);
  EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND);
  EXPECT_STREQ(e.func, "os_file_open2s");
  EXPECT_STRNE(e.msg, "");
  // The record is built from the current errno, so the value set here must come back as its
  // library code.
  errno = EIO;
  EXPECT_EQ(os_file_last_vperror(nullptr, &e), 0);
  EXPECT_STREQ(e.func, "os_file_last_vperror");
  EXPECT_EQ(e.code, os_verr_get(EIO));
}

/* Standard streams rebound to procedures of the caller. */
std::string g_out;
// Puts the handle value it was given in front of the data, so g_out shows which handle a write
// came through as well as what it wrote.
int64_t capture_writ(uint64_t h, const void *data, uint64_t len)
{
  g_out += "[" + std::to_string(h) + "]" + std::string(static_cast<const char *>(data), len);
  return static_cast<int64_t>(len);
}
// Supplies at most the two bytes of "in" and no terminator; the caller's zeroed buffer provides
// that.
int64_t feed_read(uint64_t h, void *buf, uint64_t len)
{
  const char text[] = "in";
  (void)h;
  uint64_t n = len < 2 ? len : 2;
  memcpy(buf, text, n);
  return static_cast<int64_t>(n);
}

TEST(OsFileStd, StandardHandlesAndRebinding)
{
  ASSERT_EQ(pl_file_init(), 0);
  ASSERT_NE(g_pl_stdin, nullptr);
  EXPECT_EQ(g_pl_stdin->handle, 1u);
  EXPECT_EQ(g_pl_stdout->handle, 2u);
  EXPECT_EQ(g_pl_stderr->handle, 3u);
  EXPECT_STREQ(g_pl_stderr->ops->name, "stderr");

  g_out.clear();
  // Rebinding changes two things: this handle's value becomes 77, and the kind's write procedure
  // becomes capture_writ.
  EXPECT_EQ(os_file_set_std_fd_proc(g_pl_stdout, 77, nullptr, capture_writ), 1);
  EXPECT_EQ(os_file_set_std_fd_proc(g_pl_stdin, 78, feed_read, nullptr), 1);
  EXPECT_EQ(os_file_write(g_pl_stdout, "abc", 3), 3);
  char buf[4] = {};
  EXPECT_EQ(os_file_read(g_pl_stdin, buf, 3), 2);
  EXPECT_STREQ(buf, "in");
  EXPECT_EQ(g_out, "[77]abc");

  /* Every handle of the kind sees the rebound procedure. */
  os_file_t *other = os_file_open("/dev/stdout", OS_FILE_WRONLY);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(os_file_write(other, "d", 1), 1);
  // The second stdout handle shares the new procedure but keeps its own value 2, hence "[2]d"
  // after "[77]abc".
  EXPECT_EQ(g_out, "[77]abc[2]d");

  pl_std_fd_proc_reset();
  EXPECT_EQ(g_pl_stdout->handle, 2u);
  EXPECT_EQ(g_pl_stdin->handle, 1u);
  /* Back on descriptor 1: write through a pipe in its place. */
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Descriptor 1 is saved first, because dup2 closes whatever it replaces and the test runner
  // still needs its output.
  int saved = dup(1);
  dup2(fds[1], 1);
  EXPECT_EQ(os_file_write(other, "ok", 2), 2);
  dup2(saved, 1);
  close(saved);
  // With descriptor 1 restored, this was the last write end. Had nothing been written, the read
  // below would return 0 instead of blocking.
  close(fds[1]);
  char got[8] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), 2);
  close(fds[0]);
  EXPECT_STREQ(got, "ok");
  // Unchanged text shows that the reset also removed capture_writ from a handle opened before it.
  EXPECT_EQ(g_out, "[77]abc[2]d");
  os_file_close(other);

  TempDir dir;
  os_file_t *local = os_file_open((dir / "f").c_str(), OS_FILE_RDWR | OS_FILE_CREAT);
  ASSERT_NE(local, nullptr);
  {
    LogCapture cap;
    EXPECT_EQ(os_file_set_std_fd_proc(local, 9, nullptr, capture_writ), 0);
    EXPECT_EQ(filetest::texts(), std::vector<std::string>{"error: only support stdin|stdout|stderr\n"});
  }
  EXPECT_EQ(local->handle != 9, true);
  os_file_close(local);
  pl_file_exit();
  EXPECT_EQ(g_pl_stdin, nullptr);
}

TEST(OsFileWhole, TextAndAllAndUnique)
{
  TempDir dir;
  const std::string nested = dir / "a/b/c.txt";
  // The parents "a" and "a/b" do not exist yet; writing the text creates them.
  EXPECT_EQ(os_file_write_text(nested.c_str(), "line one\nline two\n"), 0);
  EXPECT_EQ(filetest::slurp(nested), "line one\nline two\n");
  char *text = os_file_read_text(nested.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "line one\nline two\n");
  os_free(text);

  /* Overwrite truncates; sizes across the 4096-byte read step. */
  for (size_t n : {0ul, 1ul, 4095ul, 4096ul, 4097ul, 3 * 4096ul}) {
    SCOPED_TRACE(n);
    std::string data(n, 'q');
    EXPECT_EQ(os_file_write_text(nested.c_str(), data.c_str()), 0);
    // Preset to a wrong value so that an empty file must really store 0. The empty file also
    // returns a buffer, not null, which keeps it distinct from a failed read.
    uint64_t len = 99;
    void *all = os_file_read_all(nested.c_str(), &len);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(len, n);
    EXPECT_EQ(std::string(static_cast<char *>(all), len), data);
    os_free(all);
    char *t = os_file_read_text(nested.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), data);
    os_free(t);
  }
  EXPECT_EQ(os_file_read_text((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(os_file_read_all((dir / "missing").c_str(), nullptr), nullptr);
  /* A directory cannot be read as a file: a failure, not an empty text. */
  EXPECT_EQ(os_file_read_all(dir.path().c_str(), nullptr), nullptr);

  char name[256];
  std::string prefix = dir / "tmp";
  os_file_t *u1 = os_file_open_unique(prefix.c_str(), name, sizeof name);
  ASSERT_NE(u1, nullptr);
  // The name is the prefix, an underscore and 16 letters or digits. The prefix can go into the
  // pattern unescaped because the scratch path holds no characters special to a regex.
  EXPECT_TRUE(std::regex_match(std::string(name), std::regex(prefix + "_[0-9a-zA-Z]{16}"))) << name;
  EXPECT_EQ(access(name, F_OK), 0);
  char name2[256];
  os_file_t *u2 = os_file_open_unique(prefix.c_str(), name2, sizeof name2);
  ASSERT_NE(u2, nullptr);
  EXPECT_STRNE(name, name2);
  os_file_close(u1);
  os_file_close(u2);
  /* A parent that is a file: the path cannot be made, no retries succeed. */
  EXPECT_EQ(os_file_open_unique((nested + "/x").c_str(), name, sizeof name), nullptr);
}

}  // namespace
