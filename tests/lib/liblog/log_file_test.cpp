/* The log file sink: the prefixed line, open modes, the size cap that keeps
 * the newer lines, recreation of a deleted file, directories, pruning, the
 * reopen after a fork; and the stand-alone text log with its own cap. */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "liblog/log2_backend.h"
#include "liblog/log_file.h"
#include "liblog/log_file_txt.h"
#include "libconf/conf.h"
#include "libpal/env/os_sync.h"
#include "libpal/string/log_guard.h"

namespace {

// A path that cannot be opened reads as "", the same as an empty file, so a test that must tell
// the two apart uses exists() as well.
std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller goes on. Old content is truncated.
void write_file(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

bool exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Each line keeps its line feed, and a last line without one still counts: "a\nb" gives "a\n" and
// "b". Joining the parts gives back the text unchanged, which the size cap tests rely on.
std::vector<std::string> split_lines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// Sorted because readdir() promises no order and the pruning test compares the whole list. Names
// that start with a dot are left out, which drops "." and "..". A directory that cannot be opened
// gives an empty list.
std::vector<std::string> list_dir(const std::string &dir)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str()); d != nullptr) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The result keeps its trailing slash, so callers append a name directly: "/opt/t/x" gives
// "/opt/t/". It is "" when the link cannot be read.
std::string exe_dir()
{
  char exe[PATH_MAX];
  // readlink() does not terminate what it writes; one byte is held back for the zero added below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = '\0';
  return std::string(exe, strrchr(exe, '/') + 1 - exe);
}

/* The descriptor this process holds on path, or -1. */
int fd_of_path(const std::string &path)
{
  // The kernel reports the resolved path, so the argument must be absolute and free of symbolic
  // links to match. Only numbers below 1024 are tried.
  for (int fd = 0; fd < 1024; fd++) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return fd;
  }
  return -1;
}

/* What the sink keeps once a file of `content` has reached `cap`. */
std::string capped(const std::string &content, size_t cap)
{
  // The model of the trim. At the cap or above, the last cap / 2 bytes are taken and everything up
  // to their first line feed is dropped, as the cut mostly falls inside a line. With a cap of 2048
  // and 2060 bytes, the tail starts at offset 1036 and the result begins after the next line feed.
  // A line that starts exactly at the cut is dropped too. A tail without any line feed loses just
  // its first byte, leaving 1023.
  if (content.size() < cap) return content;
  const std::string tail = content.substr(content.size() - cap / 2);
  const size_t lf = tail.find('\n');
  return lf == std::string::npos ? tail.substr(1) : tail.substr(lf + 1);
}

class TempDir {
 public:
  // mkdtemp() replaces the X characters in place, which is why the template is a writable array
  // and not a pointer to a literal.
  TempDir()
  {
    char tmpl[] = "/tmp/log_file_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the whole tree, so tests leave their files behind. Death test children end with
  // _exit(), which skips this destructor; otherwise a child would delete the directory its parent
  // still uses.
  ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

struct SinkFree {
  // The close must come first, as it works on the structure that is then released. The sink comes
  // from new here, so it goes back through delete.
  void operator()(log_file_ctx *s) const
  {
    log_file_close(s);
    delete s;
  }
};
using SinkPtr = std::unique_ptr<log_file_ctx, SinkFree>;

SinkPtr new_sink()
{
  // A plain new leaves plain members unset, so the init has to run before anything else touches
  // the sink, including the close in the deleter.
  SinkPtr s(new log_file_ctx);
  log_file_ctx_init(s.get());
  return s;
}

/* A private logger context whose only output is the log file at path. */
struct CtxFree {
  void operator()(log2_ctx *ctx) const { log2_exit(ctx); }
};
using CtxPtr = std::unique_ptr<log2_ctx, CtxFree>;

// log2_ioctl() takes its argument as a pointer; controls that want a number get it in the pointer
// value itself.
void *arg(intptr_t v) { return reinterpret_cast<void *>(v); }
// Points into s, so the string has to outlive the call. A temporary passed here lives until the
// end of the full statement, which is enough.
void *text(const std::string &s) { return const_cast<char *>(s.c_str()); }

// The sink operations are set without a context, so they are shared by the process and taken out
// again after each test. The order at the end matters: a test's local contexts and sinks go first,
// while the operations are still installed, then TearDown() runs, and the directory in tmp_ goes
// last.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { log2_set_sink_ops(LOG2_SINK_FILE, &log_file_sink_ops); }
  void TearDown() override { log2_set_sink_ops(LOG2_SINK_FILE, nullptr); }

  CtxPtr logger_to(const std::string &path, uint32_t flags = LOG2_PF_DEFAULT)
  {
    log2_init_imp(nullptr, nullptr, nullptr, 1);
    CtxPtr ctx(log2_init_imp(nullptr, nullptr, nullptr, 0));
    log2_ioctl(ctx.get(), LOG2_IOC_SHELL_OUT, arg(0), 0);
    log2_ioctl(ctx.get(), LOG2_IOC_FLAGS, arg(flags), 0);
    // The lowest threshold the tests need: records of LOG2_VERB are expected in the file as well.
    log2_set_level(ctx.get(), LOG2_VERB);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(log2_ioctl(ctx.get(), LOG2_IOC_FILE_OPEN, text(path), 0), 0);
    EXPECT_EQ(log2_ioctl(ctx.get(), LOG2_IOC_FILE_OUT, arg(1), 0), 0);
    return ctx;
  }

  TempDir tmp_;
};

/* ---- the line ---- */

TEST_F(LogFile, EachRecordIsOneLineWithItsOwnPrefixWhateverTheLoggerFlags)
{
  const std::string path = tmp_ / "a.log";
  // These flags shape the logger's own prefix. The expected lines show none of their effect: no
  // source file appears, and the layout is the sink's.
  CtxPtr ctx = logger_to(path, LOG2_PF_TIME | LOG2_PF_TID | LOG2_PF_FILE | LOG2_PF_FUNC);
  // The wanted text is itself a format, filled in later with the process id for %d and the thread
  // name for %s, so each case needs both in that order.
  struct Case {
    uint32_t word;
    const char *func;
    const char *msg;
    const char *want; /* after the date and time */
  };
  // A null function leaves out the "fn(): " part, and a message without a line feed is given one,
  // so that the next record still starts on its own line.
  const Case cases[] = {
      {LOG2_INFO, "fn", "hello 42\n", "INFO  %d --- [%s] tst fn(): hello 42\n"},
      {LOG2_DBG, nullptr, "no function, no line feed", "DEBUG %d --- [%s] tst no function, no line feed\n"},
      {LOG2_WARN, "w", "x\n", "WARN  %d --- [%s] tst w(): x\n"},
      {LOG2_ERR, "e", "y\n", "ERROR %d --- [%s] tst e(): y\n"},
      {LOG2_CRIT | LOG2_F_NOEXIT, "c", "z\n", "CRIT  %d --- [%s] tst c(): z\n"},
      {LOG2_VERB, "v", "v\n", "VERB  %d --- [%s] tst v(): v\n"},
  };
  char thread[256];
  os_thread_name_get(thread, sizeof thread);
  for (const Case &c : cases) log2_printf(ctx.get(), c.word, "tst", "src/lib/x/y.cpp", 9, c.func, "%s", c.msg);

  const std::vector<std::string> lines = split_lines(read_file(path));
  // Fatal on purpose: the loop below uses the line's index to pick its case.
  ASSERT_EQ(lines.size(), std::size(cases));
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )");
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(lines[i]);
    // The stamp takes 27 characters: 10 for the date, a space, 8 for the time, 7 for the point and
    // microseconds, and a space. The length is checked first because substr() throws when it
    // starts past the end.
    ASSERT_GT(lines[i].size(), 27u);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 27), stamp));
    char want[512];
    snprintf(want, sizeof want, cases[i].want, getpid(), thread);
    EXPECT_EQ(lines[i].substr(27), want);
  }
}

TEST_F(LogFile, SecretsAreMaskedInShortAndLongMessages)
{
  /* A message beyond the line's size reaches the file whole, through
   * another path than a short one: both are masked. */
  const std::string path = tmp_ / "secret.log";
  CtxPtr ctx = logger_to(path);
  const std::string token = "0123456789abcdef0123456789abcdef";
  log2_printf(ctx.get(), LOG2_VERB, "dbg", nullptr, 0, nullptr, "[token=%s&command=x]\n", token.c_str());
  const std::string pad(9000, 'p');
  log2_printf(ctx.get(), LOG2_DBG, "dbg", nullptr, 0, nullptr, "%s token=%s end\n", pad.c_str(), token.c_str());
  /* A password the process holds, and a peer's text that would forge a line. */
  const std::string pw = "held-pw-1234";
  // The secret is registered without a context, so it would also mask text in later tests; it is
  // cleared once both records that contain it are written.
  log_secret_add(pw.data(), pw.size(), 0);
  const char *forged = "x\r\n2026-01-01 00:00:00.000000 CRIT  1 --- [main] tag forged\x1b[0m";
  log2_printf(ctx.get(), LOG2_INFO, "dbg", nullptr, 0, nullptr, "err=%s pw=%s\n", forged, pw.c_str());
  log2_printf(ctx.get(), LOG2_INFO, "dbg", nullptr, 0, nullptr, "%s err=%s pw=%s\n", pad.c_str(), forged, pw.c_str());
  log_secret_clear();
  // From here on this local hides the text() helper in this test.
  const std::string text = read_file(path);
  EXPECT_EQ(text.find(token), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find("[token=***&command=x]"), std::string::npos);
  EXPECT_NE(text.find(pad + " token=*** end"), std::string::npos);
  EXPECT_EQ(text.find(pw), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Control characters arrive as visible escapes: the carriage return becomes a backslash and an
  // "r", the escape byte becomes the four characters \x1b. Only the record's own final line feed
  // stays real.
  const std::string shown = "err=x\\r\\n2026-01-01 00:00:00.000000 CRIT  1 --- [main] tag forged\\x1b[0m pw=***\n";
  EXPECT_NE(text.find(" " + shown), std::string::npos);
  EXPECT_NE(text.find(pad + " " + shown), std::string::npos);
  // Four records, four lines. Had the line feed inside the forged text been written raw, the last
  // two records would each take two lines and the count would be 6.
  EXPECT_EQ(split_lines(text).size(), 4u);
}

TEST_F(LogFile, ModeWTruncatesAtOpenAndModeAAppends)
{
  struct Case {
    const char *mode;
    bool keeps_old;
  };
  for (const Case &c : {Case{"w", false}, Case{"a", true}}) {
    SCOPED_TRACE(c.mode);
    const std::string path = tmp_ / (std::string("m-") + c.mode + ".log");
    write_file(path, "old line\n");
    SinkPtr s = new_sink();
    ASSERT_EQ(log_file_set_mode(s.get(), c.mode), 0);
    ASSERT_EQ(log_file_open(s.get(), path.c_str()), 0);
    ASSERT_EQ(log_file_write(s.get(), LOG2_INFO, "t", "new line\n", 9), 0);
    const std::string content = read_file(path);
    // rfind() with position 0 can match only at the very start, so this asks whether the old line
    // is still the first one.
    EXPECT_EQ(content.rfind("old line\n", 0) == 0, c.keeps_old) << content;
    EXPECT_EQ(split_lines(content).size(), c.keeps_old ? 2u : 1u);
    EXPECT_NE(content.find("new line\n"), std::string::npos);
  }
  // Refused modes must leave the previous one in place, here the "w" that the init set.
  SinkPtr s = new_sink();
  EXPECT_EQ(log_file_set_mode(s.get(), "a+"), -1);
  EXPECT_EQ(log_file_set_mode(s.get(), "r"), -1);
  EXPECT_STREQ(s->mode, "w");
}

/* ---- the size cap ---- */

TEST_F(LogFile, TheCapKeepsTheWholeLinesThatBeganInTheNewerHalf)
{
  const std::string path = tmp_ / "cap.log";
  SinkPtr s = new_sink();
  log_file_set_size(s.get(), 2048);
  ASSERT_EQ(log_file_open(s.get(), path.c_str()), 0);

  /* Every line has the same prefix length; the model replaces it by '#'. */
  ASSERT_EQ(log_file_write(s.get(), LOG2_INFO, "tag", "first\n", 6), 0);
  // All lines use the same level, tag, process and thread, so one measurement holds for the rest:
  // the file's size less the 6 bytes of "first\n".
  const size_t prefix = read_file(path).size() - 6;
  std::string model = std::string(prefix, '#') + "first\n";
  // Overwrites each prefix with as many '#' characters. The times no longer matter, yet every byte
  // offset stays the same, so the model cuts where the sink does. The min() keeps substr() from
  // throwing on a line that is too short.
  auto masked = [&](const std::string &content) {
    std::string out;
    for (const std::string &line : split_lines(content)) {
      EXPECT_GE(line.size(), prefix) << line;
      out += std::string(prefix, '#') + line.substr(std::min(prefix, line.size()));
    }
    return out;
  };

  bool trimmed = false;
  for (int i = 0; i < 120; i++) {
    // The changing length makes the cut fall at different places within a line.
    const std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 53), 'x') + "\n";
    ASSERT_EQ(log_file_write(s.get(), LOG2_INFO, "tag", line.c_str(), static_cast<int>(line.size())), 0);
    const size_t before = model.size();
    model = capped(model + std::string(prefix, '#') + line, 2048);
    // The model shrinks only when a trim took place. Without this the test could pass without ever
    // reaching the cap.
    trimmed = trimmed || model.size() < before;
    const std::string content = read_file(path);
    ASSERT_EQ(masked(content), model) << "after line " << i;
    ASSERT_LT(content.size(), 2048u);
  }
  EXPECT_TRUE(trimmed);
}

TEST_F(LogFile, SizeCapNeverGoesBelow1024)
{
  SinkPtr s = new_sink();
  EXPECT_EQ(s->size_cap, 2097152);
  log_file_set_size(s.get(), 10);
  EXPECT_EQ(s->size_cap, 1024);
  log_file_set_size(s.get(), 4096);
  EXPECT_EQ(s->size_cap, 4096);
}

TEST_F(LogFile, ADeletedFileIsRecreatedByTheNextLine)
{
  const std::string path = tmp_ / "gone.log";
  CtxPtr ctx = logger_to(path, 0);
  log2_printf(ctx.get(), LOG2_INFO, "tst", nullptr, 0, nullptr, "one\n");
  // The sink still holds the deleted file's descriptor, and a line written there would be lost.
  // The next record has to notice that the name is gone; "one" went with the old file.
  ASSERT_EQ(unlink(path.c_str()), 0);
  log2_printf(ctx.get(), LOG2_INFO, "tst", nullptr, 0, nullptr, "two\n");
  const std::string content = read_file(path);
  EXPECT_EQ(content.find("one\n"), std::string::npos);
  EXPECT_NE(content.find("two\n"), std::string::npos);
}

/* ---- names, directories and pruning ---- */

TEST_F(LogFile, NamesExpandVariablesAndLieInTheDirectory)
{
  setenv("LOG_FILE_TEST_RUN", "r42", 1);
  const std::string dir = tmp_ / "a/b/c";
  SinkPtr s = new_sink();
  ASSERT_EQ(log_file_set_dir(s.get(), dir.c_str()), 0);
  EXPECT_EQ(s->dir, dir);
  EXPECT_TRUE(exists(dir)) << "missing levels are created";
  ASSERT_EQ(log_file_open(s.get(), "run-${LOG_FILE_TEST_RUN}.log"), 0);
  EXPECT_EQ(s->path, dir + "/run-r42.log");
  // The variable part of the name turns into "?*", at least one character, so the pattern covers
  // files of other runs too. Pruning selects by it.
  EXPECT_STREQ(s->pattern, "run-?*.log");
  EXPECT_TRUE(exists(dir + "/run-r42.log"));

  /* An absolute name ignores the directory. */
  const std::string abs = tmp_ / "abs.log";
  ASSERT_EQ(log_file_open(s.get(), abs.c_str()), 0);
  EXPECT_EQ(s->path, abs);
  unsetenv("LOG_FILE_TEST_RUN");
}

TEST_F(LogFile, RelativeDirectoriesLieUnderTheExecutableOrTheWorkingDirectory)
{
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  const std::string under_exe = "log_file_test_dir." + std::to_string(getpid());
  struct Case {
    std::string dir, want;
  };
  // A leading "./" or a lone "." means the working directory; a bare name goes under the
  // executable's directory. The stored path no longer contains the dot.
  const Case cases[] = {
      {"./logs", tmp_.path() + "/logs"},
      {".", tmp_.path()},
      {under_exe, exe_dir() + under_exe},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir);
    SinkPtr s = new_sink();
    ASSERT_EQ(log_file_set_dir(s.get(), c.dir.c_str()), 0);
    EXPECT_EQ(s->dir, c.want);
    EXPECT_TRUE(exists(c.want));
  }
  // This directory lies outside tmp_, so the fixture does not remove it. No file was opened in it,
  // hence rmdir() is enough.
  rmdir((exe_dir() + under_exe).c_str());
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(LogFile, MaxNumKeepsTheNewestMatchingFilesOnly)
{
  const std::string dir = tmp_ / "prune";
  mkdir(dir.c_str(), 0755);
  for (const char *name : {"run-1.log", "run-2.log", "run-3.log", "run-4.log", "notes.txt"})
    write_file(dir + "/" + name, "x\n");
  SinkPtr s = new_sink();
  log_file_set_dir(s.get(), dir.c_str());

  /* Before a name is opened there is no pattern: nothing is removed. */
  EXPECT_EQ(log_file_set_max_num(s.get(), 2), 0);
  EXPECT_EQ(list_dir(dir).size(), 5u);

  setenv("LOG_FILE_TEST_RUN", "5", 1);
  ASSERT_EQ(log_file_open(s.get(), "run-${LOG_FILE_TEST_RUN}.log"), 0);
  EXPECT_EQ(log_file_set_max_num(s.get(), 1), 0) << "1 keeps everything";
  EXPECT_EQ(list_dir(dir).size(), 6u);
  EXPECT_EQ(log_file_set_max_num(s.get(), 3), 0);
  // Opening run-5.log made six files, five of them matching "run-?*.log". A limit of 3 removes
  // run-1 and run-2; notes.txt neither counts nor goes.
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"notes.txt", "run-3.log", "run-4.log", "run-5.log"}));
  unsetenv("LOG_FILE_TEST_RUN");
}

TEST_F(LogFile, PcapNamesAndUnopenablePathsFail)
{
  /* No pcap hook is installed here: a ".pcap" name cannot be opened. */
  SinkPtr s = new_sink();
  EXPECT_EQ(log_file_open(s.get(), (tmp_ / "records.pcap").c_str()), -1);
  EXPECT_FALSE(exists(tmp_ / "records.pcap"));
  EXPECT_EQ(log_file_open(s.get(), (tmp_ / "no/such/dir/x.log").c_str()), -1);
  // A failed open leaves no path behind, which is how the write below finds nothing to do.
  EXPECT_STREQ(s->path, "");
  EXPECT_EQ(log_file_write(s.get(), LOG2_INFO, "t", "x\n", 2), 0) << "nothing open: nothing to do";
  /* No cipher hook is installed: the key is kept, the hook call fails. */
  EXPECT_EQ(log_file_set_key(s.get(), "k1"), -1);
  EXPECT_STREQ(s->key, "k1");
}

/* ---- through the logger: controls, a sink that logs, the reopen after a fork ---- */

TEST_F(LogFile, LoggerControlsReachTheSink)
{
  const std::string path = tmp_ / "ctl.log";
  CtxPtr ctx = logger_to(path);
  const std::string dir = tmp_ / "d";
  EXPECT_EQ(log2_ioctl(ctx.get(), LOG2_IOC_FILE_DIR, text(dir), 0), 0);
  EXPECT_EQ(log2_ioctl(ctx.get(), LOG2_IOC_FILE_SIZE, arg(5000), 0), 0);
  EXPECT_EQ(log2_ioctl(ctx.get(), LOG2_IOC_FILE_MAX_NUM, arg(3), 0), 0);
  log2_conf_t conf;
  ASSERT_EQ(log2_get_conf(ctx.get(), &conf), 0);
  // Setting the directory after the open does not rename the file already open.
  EXPECT_EQ(conf.file_name, path);
  EXPECT_EQ(conf.file_size, 5000);
  EXPECT_TRUE(exists(dir));
}

TEST_F(LogFile, TheLogSectionConfiguresTheFile)
{
  const std::string dir = tmp_ / "ini";
  mkdir(dir.c_str(), 0755);
  write_file(dir + "/x.log", "old\n");
  log2_set_conf_ops(conf_log2_reader());
  const std::string ini = "[log]\nfile_dir=" + dir + "\nfile_mode=a\nfile=x.log\nfile_size=4k\n";
  log2_init_imp(nullptr, nullptr, nullptr, 1);
  CtxPtr ctx(log2_init_imp("ini_str", ini.c_str(), nullptr, 0));
  // The reader is taken out before the first assertion, so a failure here cannot leave it
  // installed for later tests.
  log2_set_conf_ops(nullptr);
  ASSERT_NE(ctx, nullptr);
  log2_ioctl(ctx.get(), LOG2_IOC_SHELL_OUT, arg(0), 0);
  log2_printf(ctx.get(), LOG2_INFO, "tst", nullptr, 0, nullptr, "configured\n");
  log2_conf_t conf;
  ASSERT_EQ(log2_get_conf(ctx.get(), &conf), 0);
  EXPECT_EQ(conf.file_name, dir + "/x.log");
  EXPECT_EQ(conf.file_size, 4096);
  // The section has no key for switching output on; naming a file is enough.
  EXPECT_EQ(conf.file_out, 1);
  const std::vector<std::string> lines = split_lines(read_file(dir + "/x.log"));
  ASSERT_EQ(lines.size(), 2u) << "mode \"a\" keeps what was there";
  EXPECT_EQ(lines[0], "old\n");
  EXPECT_NE(lines[1].find(" tst configured\n"), std::string::npos) << lines[1];
}

TEST_F(LogFile, ASinkThatLogsWhileTheProcessLoggerIsSteeredDoesNotHangIt)
{
  /* The unset variable makes the expansion log an error from inside the
   * open; the record is dropped and the open goes on. */
  const std::string name = tmp_ / "run-${LOG_FILE_TEST_UNSET_VAR}.log";
  // Runs in a child because it steers the process logger through the null context. If the open
  // hangs, the alarm kills the child after 10 seconds, and the test fails instead of blocking the
  // run.
  EXPECT_EXIT(
      {
        alarm(10);
        log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, arg(0), 0);
        const int r = log2_ioctl(nullptr, LOG2_IOC_FILE_OPEN, text(name), 0);
        fprintf(stderr, "open=%d\n", r);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "open=0");
}

TEST_F(LogFile, ReopenAfterForkWritesThroughAFreshDescriptor)
{
  // What the child finds at the inherited number: the log file still open, nothing, or an
  // unrelated file, as after a daemon start that closes its descriptors.
  enum What { kKept, kClosed, kReused };
  struct Case {
    const char *name;
    What what;
  };
  for (const Case &c :
       {Case{"descriptor kept", kKept}, Case{"descriptor closed", kClosed}, Case{"number reused", kReused}}) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_ / (std::string("fork-") + std::to_string(c.what) + ".log");
    const std::string other = path + ".other";
    CtxPtr ctx = logger_to(path, 0);
    log2_printf(ctx.get(), LOG2_INFO, "tst", nullptr, 0, nullptr, "parent\n");
    // Looked up before the fork, as the child inherits the same number.
    const int fd = fd_of_path(path);
    ASSERT_GE(fd, 0);
    EXPECT_EXIT(
        {
          if (c.what != kKept) close(fd);
          if (c.what == kReused) {
            const int o = open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            // The open may return the number just closed, as the lowest free one. Then it is
            // already in place, and closing it would undo the case being set up.
            if (o != fd) {
              dup2(o, fd);
              close(o);
            }
          }
          const int r = log2_ioctl(ctx.get(), LOG2_IOC_REOPEN, nullptr, 0);
          log2_printf(ctx.get(), LOG2_INFO, "tst", nullptr, 0, nullptr, "child\n");
          fprintf(stderr, "reopen=%d\n", r);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "reopen=0");
    const std::vector<std::string> lines = split_lines(read_file(path));
    // The reopen has to add to the file: truncating it, as a first open in mode "w" does, would
    // lose the parent's line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("parent\n"), std::string::npos);
    EXPECT_NE(lines[1].find("child\n"), std::string::npos);
    if (c.what == kReused) {
      EXPECT_EQ(read_file(other), "") << "the reused number is not the log's";
    }
  }
}

/* ---- the stand-alone text log ---- */

TEST(LogTxt, WritesAppendAndTheCapKeepsTheNewerLines)
{
  TempDir tmp;
  // No open call exists in this test: a zeroed structure with a path is enough, and the first
  // print opens the file. The caller owns the lock and the stream, and releases both at the end.
  log_txt log = {};
  snprintf(log.path, sizeof log.path, "%s", (tmp / "txt.log").c_str());
  log.max_size = 2048;
  log.lock = mutex_malloc();
  std::string model;
  for (int i = 0; i < 150; i++) {
    const std::string line = "entry " + std::to_string(i) + std::string(static_cast<size_t>(i % 41), '.') + "\n";
    ASSERT_EQ(log_txt_printf(&log, "%s", line.c_str()), 0);
    // Same trimming rule as the sink, but no masking is needed, since without flags the lines
    // carry no prefix.
    model = capped(model + line, 2048);
    ASSERT_EQ(read_file(log.path), model) << "after entry " << i;
  }
  EXPECT_EQ(log.last_ret, 0);

  /* Deleted: the next write starts a new file. */
  unlink(log.path);
  ASSERT_EQ(log_txt_write(&log, "again\n", 6), 0);
  EXPECT_EQ(read_file(log.path), "again\n");
  fclose(log.fp);
  mutex_free(log.lock);
  EXPECT_EQ(log_txt_write(nullptr, "x", 1), -1);
}

TEST(LogTxt, TimeStampsAndNoCap)
{
  TempDir tmp;
  log_txt log = {};
  snprintf(log.path, sizeof log.path, "%s", (tmp / "t.log").c_str());
  log.flags = LOG_TXT_F_TIME;
  std::string big(3000, 'b');
  ASSERT_EQ(log_txt_printf(&log, "login %s\n", "alice"), 0);
  ASSERT_EQ(log_txt_write(&log, big.c_str(), big.size()), 0);
  const std::string content = read_file(log.path);
  EXPECT_TRUE(std::regex_search(content, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d login alice\n)"))) << content;
  // Each call gets a 20-character stamp, to the second: 20 + 12 for "login alice\n" + 20 + 3000 =
  // 3052 bytes. The exact sum also shows that no line feed is added to the long text.
  EXPECT_EQ(content.size(), 20u + 12u + 20u + big.size()) << "a cap of 0 keeps everything";
  fclose(log.fp);
}

TEST(LogTxt, AFileThatCannotBeOpenedFails)
{
  log_txt log = {};
  snprintf(log.path, sizeof log.path, "/nonexistent-dir/x.log");
  EXPECT_EQ(log_txt_printf(&log, "x\n"), -1);
  // The failure is kept in the structure as well as returned. The stream stays null, so there is
  // nothing to close here.
  EXPECT_EQ(log.last_ret, -1);
  EXPECT_EQ(log.fp, nullptr);
}

}  // namespace
