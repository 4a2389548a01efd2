// The virtual-file layer around the drivers: mode texts and share codes, the
// "type" and "cp" query keys, volume paths, the open-file list and qnflush(NULL),
// the standard streams and their recreation, and the fatal checks.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "lib/libpal/vfile/vfile_test_util.h"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"

namespace {

// Checks what the layer adds around a driver. For modes and queries, a recording driver notes the
// path and flags it is handed, and the test compares them with what the caller asked for. Tests
// that replace standard descriptors run in a forked child, so the test process keeps its own
// streams; they report through the exit status and a file that the parent reads afterwards. The
// recording driver keeps its state in globals, so its files must be used one at a time.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new VfileEnv);

/* A driver that records what the layer asks it to open and serves a text. */
struct Spy {
  // The path as the driver receives it, after the layer has dealt with the query.
  std::string path;
  uint32_t flags = 0;
  int opens = 0;
};
Spy g_spy;
// Shared by every file of this driver and reset by open, so a second open would rewind the first
// file.
uint64_t g_spy_pos; /* position in the served text "spy" */

qnile_drv_ops spy_ops()
{
  // Value-initialised, so the operations not assigned below stay null.
  qnile_drv_ops ops{};
  ops.open = [](void *user, const char *path, uint32_t flags) -> void * {
    auto *spy = static_cast<Spy *>(user);
    spy->path = path;
    spy->flags = flags;
    ++spy->opens;
    g_spy_pos = 0;
    // Serves as a non-null handle; the other operations ignore it and use the global directly.
    return &g_spy_pos;
  };
  ops.close = [](void *) { return 0; };
  ops.seek = [](void *, int64_t off, int whence) -> int64_t {
    // Only absolute, non-negative offsets are accepted; relative seeks fail in this driver.
    if (whence != SEEK_SET || off < 0) return -1;
    g_spy_pos = static_cast<uint64_t>(off);
    return off;
  };
  ops.read = [](void *, void *buf, uint64_t n) -> int64_t {
    // The test against 3 comes first because the subtraction is unsigned and would wrap past the
    // end. At position 2 a request for 10 bytes gives 1; at 3 it gives 0, the end of the file.
    uint64_t k = g_spy_pos >= 3 ? 0 : std::min<uint64_t>(n, 3 - g_spy_pos);
    memcpy(buf, "spy" + g_spy_pos, k);
    g_spy_pos += k;
    return static_cast<int64_t>(k);
  };
  ops.user = &g_spy;
  return ops;
}

TEST(VfileLayer, ModeTextsGiveOpenFlagsAndFileFlags)
{
  constexpr uint32_t kShare = OS_FILE_SHREAD; /* share code 0 on a writable open */
  constexpr uint32_t kShareAll = OS_FILE_SHREAD | OS_FILE_SHWRIT | OS_FILE_SHDEL;
  // Holds the flags expected by the driver and those kept in the VFILE. A character that ends the
  // mode makes the rest count for nothing, so a "+" after it gives no write access.
  struct Case {
    const char *mode;
    bool ok;
    uint32_t oflags;
    uint32_t vflags;
  } cases[] = {
      {"r", true, OS_FILE_RDONLY | kShareAll, VFILE_F_NO_WRITE},
      {"rb+", true, OS_FILE_RDWR | kShare, VFILE_F_BINARY},
      {"r+b", true, OS_FILE_RDWR | kShare, VFILE_F_BINARY},
      {"rx+", true, OS_FILE_RDONLY | kShareAll, VFILE_F_NO_WRITE}, /* x ends the mode */
      {"r++", true, OS_FILE_RDWR | kShare, 0},
      {"rtb", true, OS_FILE_RDONLY | kShareAll, VFILE_F_NO_WRITE | VFILE_F_BINARY},
      {"rbt+", true, OS_FILE_RDONLY | kShareAll, VFILE_F_NO_WRITE | VFILE_F_BINARY}, /* t after b ends it */
      {"w", true, 0x2a | kShare, VFILE_F_NO_READ},
      {"wb", true, 0x2a | kShare, VFILE_F_NO_READ | VFILE_F_BINARY},
      {"a", true, 0x1a | kShare, VFILE_F_NO_READ | VFILE_F_APPEND},
      {"a+", true, 0x1c | kShare, VFILE_F_APPEND},
      {"w+", true, 0x2c | kShare, 0},
      {"q", false, 0, 0},
      {"", false, 0, 0},
  };
  qnile_drv_ops ops = spy_ops();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    // A refused mode must set errno itself, so an older value is cleared first.
    errno = 0;
    VFILE *f = qnopen_ops("/some/file", c.mode, &ops);
    ASSERT_EQ(f != nullptr, c.ok);
    if (f == nullptr) {
      EXPECT_NE(errno, 0);
      continue;
    }
    EXPECT_EQ(g_spy.flags, c.oflags);
    EXPECT_EQ(f->flags, c.vflags);
    EXPECT_EQ(g_spy.path, "/some/file");
    qnclose(f);
  }
}

TEST_F(VfileTest, ShareCodes)
{
  std::string p = make_file("s.txt", "s");
  for (int share : {0, 16, 32, 48, 64, 128}) {
    VFILE *f = qnopen(p.c_str(), "r", share);
    EXPECT_NE(f, nullptr) << share;
    if (f != nullptr) qnclose(f);
  }
  // Codes do not combine: 16 and 64 are each accepted above, but their sum 80 is refused.
  for (int share : {80, 1, -1}) {
    errno = 0;
    EXPECT_EQ(qnopen(p.c_str(), "r", share), nullptr) << share;
    EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));
  }
}

TEST(VfileLayer, TypeQueryTravelsWithThePathAndCpSetsTheCodePage)
{
  qnile_drv_ops ops = spy_ops();
  // Three keys with three outcomes: cp is used by the layer and removed, type stays on the path
  // and sets the typed flag, and other is dropped.
  VFILE *f = qnopen_ops("/img/disk.bin?cp=936&type=raw&other=1", "rb", &ops);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(g_spy.path, "/img/disk.bin?type=raw");
  EXPECT_EQ(g_spy.flags, OS_FILE_RDONLY | 0x700u | OS_FILE_TYPED);
  EXPECT_EQ(f->code_page, 936);
  char buf[4] = {};
  EXPECT_EQ(qnread(buf, 1, 3, f), 3u);
  EXPECT_STREQ(buf, "spy");
  qnclose(f);

  // An empty type counts as no type: the query vanishes from the path, the typed flag stays clear
  // and the code page is the default.
  f = qnopen_ops("/img/plain.bin?type=", "r", &ops);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(g_spy.path, "/img/plain.bin");
  EXPECT_EQ(g_spy.flags & OS_FILE_TYPED, 0u);
  EXPECT_EQ(f->code_page, VFILE_CP_UTF8);
  qnclose(f);
}

TEST(VfileLayer, VolumePathsFail)
{
  errno = 0;
  EXPECT_EQ(qnopen("3:/x", "r", 0), nullptr);
  EXPECT_NE(errno, 0);
  // A null result alone would not show why the open failed, so the last log record is checked for
  // the volume index and the limit it exceeded.
  EXPECT_NE(strstr(log2_last_log(nullptr), "vol_idx=3 > max_vol_count=0"), nullptr) << log2_last_log(nullptr);
}

TEST_F(VfileTest, FlushAllReachesEveryWritableFile)
{
  std::string a = path("a"), b = path("b");
  VFILE *fa = qnopen(a.c_str(), "w", 0);
  VFILE *fb = qnopen(b.c_str(), "ab", 0);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  qnwrite("aaa", 1, 3, fa);
  qnwrite("bb", 1, 2, fb);
  // Shows that the bytes are still buffered, so finding them below is the work of the flush and
  // not of the write.
  EXPECT_EQ(slurp(a), "");
  EXPECT_EQ(qnflush(nullptr), 0);
  EXPECT_EQ(slurp(a), "aaa");
  EXPECT_EQ(slurp(b), "bb");
  qnclose(fa);
  qnclose(fb);
}

TEST(VfileLayer, OpenCloseAndFlushAllFromManyThreads)
{
  std::vector<std::thread> threads;
  // Thread 0 flushes all files while the other three open, write and close theirs, so the list of
  // open files is walked while it changes.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) {
        if (t == 0) {
          EXPECT_EQ(qnflush(nullptr), 0);
          continue;
        }
        VFILE *f = qnopen_drv(QNILE_DRV_MEM, "", "w");
        // A failed ASSERT returns from the lambda only, so it ends this thread's loop and the
        // others run on.
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(qnwrite("data", 1, 4, f), 4u);
        ASSERT_EQ(qnclose(f), 0);
      }
    });
  }
  for (std::thread &th : threads) th.join();
}

/* Runs body in a forked child (which rebinds its standard descriptors at
 * will) and gives back the child's wait status. */
template <class Body>
int in_child(Body body)
{
  // Pending stdio output would otherwise be copied into the child and could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // Skips exit handlers and stdio flushing, so the child does not run the test program's
    // cleanup. A body must therefore flush or close whatever it wants written.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(VfileTest, ClosingAStandardStreamWritesItsBuffer)
{
  std::string out = path("stdout.txt");
  // Each step has its own exit code, so the status compared below tells which one failed.
  int status = in_child([&] {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    if (qnwrite("buffered line\n", 1, 14, qn_stdout) != 14) _exit(2);
    if (qnclose(qn_stdout) != 0) _exit(3);
    if (qn_stdout != nullptr) _exit(4); /* the global goes with the stream */
    // Builds the stream anew on descriptor 1. The second text reaches the same file only if
    // closing the stream left that descriptor open.
    qnile_init_std_env();
    if (qn_stdout == nullptr) _exit(5);
    qnwrite("again\n", 1, 6, qn_stdout);
    // Needed because the child ends through _exit, which would lose the buffered text.
    qnflush(qn_stdout);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(out), "buffered line\nagain\n");
}

TEST_F(VfileTest, StandardInputRecreationDropsBufferedInput)
{
  const std::string data = "\xEF\xBB\xBFline1\nline2\n";
  std::string in = make_file("stdin.txt", data);
  struct Case {
    bool pipe;
    const char *after; /* what the first read after the recreation gives */
  } cases[] = {{false, "restart\n"}, {true, "end\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pipe);
    std::string out = path("out.txt");
    int status = in_child([&] {
      int fd;
      if (c.pipe) {
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        // The 15 bytes fit into the pipe, so the write does not wait for a reader.
        if (write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) _exit(3);
        close(fds[1]);
        fd = fds[0];
      } else {
        fd = open(in.c_str(), O_RDONLY);
      }
      dup2(fd, 0);
      FILE *o = fopen(out.c_str(), "w");
      char line[32];
      /* The standard input is not checked for a mark. */
      if (qngets(line, sizeof line, qn_stdin)) fputs(line, o);
      /* A file goes back to its start; a pipe cannot, but what was buffered
       * from it is dropped all the same. */
      qnile_init_std_env();
      int ch = qngetc(qn_stdin);
      // 0xEF is the first byte of the mark, so the file is being read from its start. A negative
      // value means the pipe is drained, the first fill having taken everything. Anything else,
      // such as the 'l' of "line2", is left over from the old buffer.
      fputs(ch == 0xEF ? "restart\n" : ch < 0 ? "end\n" : "stale\n", o);
      fclose(o);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(slurp(out), "\xEF\xBB\xBFline1\n" + std::string(c.after));
  }
}

TEST(VfileLayer, CipherHookIsAbsent)
{
  VFILE *f = qnopen_str("x");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qnile_set_cipher(f, "aes", "key"), -1);
  EXPECT_EQ(f->cipher, nullptr);
  qnclose(f);
}

TEST(VfileLayerDeathTest, ForeignPointersEndTheProcess)
{
  // Zero-initialised, so its magic does not match and the check fires before any other field
  // matters.
  VFILE bogus{};
  // The statement runs in a child process, so resetting the signal does not touch this one. The
  // expected text is a regular expression, hence the escaped brackets.
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), qngetc(&bogus)), "expr\\[f->magic==VFILE_MAGIC\\]: assert failed");
  // Unlike qnflush, which takes null to mean all files, closing null is fatal.
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), qnclose(nullptr)), "expr\\[f!=NULL\\]: assert failed");
}

}  // namespace
