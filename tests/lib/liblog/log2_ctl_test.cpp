/* Steering the logger: level and flag keywords, command codes, the sinks and
 * the record dispatcher plugged in through their tables, the configuration
 * dump, the "log.level" variable and the "log" ini section. */
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "liblog/log2_backend.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_sync.h"
#include "log2_capture.h"

using namespace log2test;

namespace {

// Configures logger contexts by command codes or ini text and checks the outcome through the level
// query, the configuration copy and dump, and captured standard error. Cases that change a context
// mostly build a private one with new_private and close it through CtxPtr. Fake sinks, a fake
// record dispatcher and a fake ini reader are installed as function tables and note what reaches
// them in globals that the tests read back. Those tables are set without naming a context, so they
// go in before the set-up that needs them and are taken out again afterwards.
constexpr const char *kPath = "src/lib/libx/mod.cpp";

// The command call takes its value as a plain void pointer, so literals lose their const here.
// That holds only while the receiver merely reads the text, as writing to a literal is undefined.
char *text(const char *s) { return const_cast<char *>(s); }

/* A private context: the process-wide one is configured first, so the next
 * unforced set-up creates a new context. */
log2_ctx *new_private(const char *type = nullptr, const char *conf = nullptr, const char *name = nullptr)
{
  // Without this call the first test to run could get the process-wide context itself from the
  // next line, and CtxPtr would then hand the shared logger to log2_exit.
  log2_init_imp(nullptr, nullptr, nullptr, 1);
  return log2_init_imp(type, conf, name, 0);
}

// Closes a private context when its pointer goes. unique_ptr does not call its deleter on null,
// which matters here: log2_exit(nullptr) closes the process-wide logger, so a failed set-up must
// not end up there.
struct CtxFree {
  void operator()(log2_ctx *ctx) const { log2_exit(ctx); }
};
using CtxPtr = std::unique_ptr<log2_ctx, CtxFree>;

int32_t level_of(log2_ctx *ctx)
{
  // Starts at a value that is no level, so a query that fails without writing shows up in the
  // caller's comparison too.
  int32_t level = -1;
  EXPECT_EQ(log2_ioctl(ctx, LOG2_IOC_GET_LEVEL, &level, sizeof level), 0);
  return level;
}

/* ---- keyword tables ---- */

TEST(LogKeywords, LevelTablesAndUnknownLevels)
{
  struct Row {
    int level;
    const char *word, *upper, *css;
  };
  // The last two rows carry bits above the low byte: 0x202 has the low byte 2 and reads as "crit",
  // 0x107 has 7 and reads as "dbg". Text look-ups must therefore ignore the flag bits.
  const Row rows[] = {
      {2, "crit", "CRIT", "error"},   {3, "err", "ERROR", "error"},     {4, "warn", "WARN", "warning"},
      {5, "noti", "NOTI", "warning"}, {6, "info", "INFO", "info"},      {7, "dbg", "DEBUG", "debug"},
      {8, "verb", "VERB", "debug"},   {0x202, "crit", "CRIT", "error"}, {0x107, "dbg", "DEBUG", "debug"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.level);
    EXPECT_STREQ(log_level_2_str(r.level), r.word);
    EXPECT_STREQ(log_level_2_upper(r.level), r.upper);
    EXPECT_STREQ(log_level_2_css(r.level), r.css);
    // The way back from word to level gives the bare number, "crit" giving 2 and not 0x202, so
    // rows with flag bits are left out.
    if (r.level < 0x100) {
      EXPECT_EQ(log_str_2_level(r.word), r.level);
    }
  }
  // Known levels run from 2 to 8; 9 and 1 lie just outside at either end and come back as text
  // with the number in it.
  EXPECT_STREQ(log_level_2_str(9), "unkown(9)");
  EXPECT_STREQ(log_level_2_upper(1), "unkown(1)");
  EXPECT_STREQ(log_level_names(), "verb|dbg|info|noti|warn|err|crit");
}

TEST(LogKeywords, NoOtherWordIsALevel)
{
  StderrCapture cap;
  EXPECT_EQ(log_str_2_level("DBG"), -1);
  EXPECT_EQ(log_str_2_level("debug"), -1);
  // Null is refused without a message: the expected output below has lines for the two words only.
  EXPECT_EQ(log_str_2_level(nullptr), -1);
  EXPECT_EQ(cap.stop(), "error: invalid level [DBG]\nerror: invalid level [debug]\n");
}

TEST(LogKeywords, FlagListsStartFromColour)
{
  // One flag list, the bits it must give and the exact text it must leave on standard error.
  struct Case {
    const char *list;
    uint32_t flags;
    const char *err;
  };
  // Each list starts from colour, 0x20. "time|file" adds 0x02 and 0x18, giving 0x3a. Order counts
  // for the two time words: "time_ms" sets 0x40 and clears 0x02, so "time|time_ms" ends at 0x60,
  // while "time_ms|time" keeps both at 0x62. An unknown word is reported and skipped and the rest
  // still counts: "tid|Time|func" gives 0x20 + 0x01 + 0x04 = 0x25.
  const Case cases[] = {
      {"", 0x20, ""},
      {"tid", 0x21, ""},
      {"time|file", 0x3a, ""},
      {"time_ms", 0x60, ""},
      {"time_ms|time", 0x62, ""},
      {"time|time_ms", 0x60, ""},
      {"tid|tid_name|func", 0xa5, ""},
      {"no_colour", 0x00, ""},
      {"no_colour|tid", 0x01, ""},
      {"bogus", 0x20, "Invalid tags: [bogus]\n"},
      {"tid|Time|func", 0x25, "Invalid tags: [Time]\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    // A new capture for each list, so that a message is charged to the list that caused it.
    StderrCapture cap;
    EXPECT_EQ(log_flags_2_int(c.list), c.flags);
    EXPECT_EQ(cap.stop(), c.err);
  }
}

/* ---- command codes ---- */

TEST(LogIoctl, CodesOnAContext)
{
  CtxPtr ctx(new_private());
  ASSERT_NE(ctx, nullptr);
  log2_ctx *c = ctx.get();

  EXPECT_EQ(level_of(c), LOG2_DBG);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_LEVEL, int_arg(LOG2_WARN), 0), 0);
  EXPECT_EQ(level_of(c), LOG2_WARN);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_LEVEL_NAME, text("info"), 0), 0);
  EXPECT_EQ(level_of(c), LOG2_INFO);
  EXPECT_STREQ(log2_get_level_name(c), "info");
  int32_t small = 0;
  // The size is checked against the 32-bit level: two bytes are too few, and the call fails.
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_GET_LEVEL, &small, 2), -1);

  StderrCapture cap;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_LEVEL_NAME, text("loud"), 0), -1);
  EXPECT_EQ(log2_ioctl(c, 41, nullptr, 0), -1);
  EXPECT_EQ(cap.stop(), "error: invalid level [loud]\nInvalid command code=41\n");
  // Neither the unknown word nor the unknown code may have touched the level set before.
  EXPECT_EQ(level_of(c), LOG2_INFO);

  // This code answers with the previous setting: output was on, so switching it off gives 1, and
  // switching it on again gives 0.
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SHELL_OUT, int_arg(0), 0), 1);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SHELL_OUT, int_arg(1), 0), 0);

  log2_conf_t conf;
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FLAGS_NAME, text("tid|func"), 0), 0);
  ASSERT_EQ(log2_get_conf(c, &conf), 0);
  // Flag names go through the same list rules as above, starting from colour: 0x20 + 0x01 + 0x04.
  EXPECT_EQ(conf.flags, 0x25u);
  // A number replaces the flags as a whole; 0x42 lacks the colour bit 0x20, and it is not added
  // back.
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FLAGS, int_arg(0x42), 0), 0);
  ASSERT_EQ(log2_get_conf(c, &conf), 0);
  EXPECT_EQ(conf.flags, 0x42u);
}

// A record must pass two levels to reach standard error: the context's own and that of standard
// error. log2_set_level and log2_set_level_name move both, whereas LOG2_IOC_LEVEL moves the first
// alone.
TEST(LogIoctl, SetLevelMovesTheStandardErrorLevelToo)
{
  CtxPtr ctx(new_private());
  log2_ctx *c = ctx.get();
  // No prefix and no colour, so the captured output can be compared with the bare message.
  log2_ioctl(c, LOG2_IOC_FLAGS, int_arg(0), 0);
  EXPECT_EQ(log2_set_level_name(c, "verb"), 0);
  EXPECT_EQ(log2_set_level(c, LOG2_VERB), LOG2_VERB);
  {
    StderrCapture cap;
    EXPECT_EQ(log2_set_level_name(c, "nope"), -1);
    // Written although the call before it failed: a bad name leaves both levels at "verb".
    log2_printf(c, LOG2_VERB, "tst", kPath, 1, "fn", "chatty\n");
    EXPECT_EQ(cap.stop(), "error: invalid level [nope]\nchatty\n");
  }
  /* Code 1 leaves the standard-error level where it was. */
  log2_set_level(c, LOG2_DBG);
  log2_ioctl(c, LOG2_IOC_LEVEL, int_arg(LOG2_VERB), 0);
  StderrCapture cap;
  // The result 6 is the length of "quiet\n", so the record did pass the context level; the empty
  // capture shows that the standard-error level, still "dbg", held it back.
  EXPECT_EQ(log2_printf(c, LOG2_VERB, "tst", kPath, 1, "fn", "quiet\n"), 6);
  EXPECT_EQ(cap.stop(), "");
}

TEST(LogIoctl, MissingSinksAnswerNotSupported)
{
  CtxPtr ctx(new_private());
  log2_ctx *c = ctx.get();
  struct Case {
    int code;
    void *value;
  };
  // Each value has the form its code takes, text or number, so the refusal comes from the absent
  // sink. This relies on no sink table being installed, which is why LogSinks takes its tables out
  // after each test.
  const Case cases[] = {
      {LOG2_IOC_FILE_OPEN, text("a.log")},     {LOG2_IOC_FILE_DIR, text("logs")}, {LOG2_IOC_FILE_SIZE, int_arg(4096)},
      {LOG2_IOC_FILE_MAX_NUM, int_arg(3)},     {LOG2_IOC_FILE_KEY, text("k")},    {LOG2_IOC_BSV_OPEN, text("udp://h")},
      {LOG2_IOC_SYSLOG_OPEN, text("udp://h")}, {LOG2_IOC_FILE_OUT, int_arg(1)},   {LOG2_IOC_SYSLOG_OUT, int_arg(1)},
  };
  for (const Case &cs : cases) EXPECT_EQ(log2_ioctl(c, cs.code, cs.value, 0), VERR_NOT_SUPPORTED) << cs.code;

  char *dump = log2_dump_conf(c);
  ASSERT_NE(dump, nullptr);
  EXPECT_STREQ(dump,
               "log_level=dbg\nlog_shell_enale_out=1\nlog_file_enale_out=0\nlog_file_name=''\n"
               "log_file_max_size=0\nlog_syslog_enale_out=0\nlog_syslog_url=''\nlog_bsvlog_url=''\n");
  // The dump is a buffer owned by the caller and goes back through os_free.
  os_free(dump);
}

/* ---- sinks plugged in through their tables ---- */

struct FakeSink {
  int kind;
  std::string target;
  // Command code and value, the value turned into text whatever its kind, in order of arrival.
  std::vector<std::pair<int, std::string>> controls;
  std::vector<std::string> writes;
  // Runs in step with writes and tags: entry i of all three comes from the same write.
  std::vector<uint32_t> words;
  std::vector<std::string> tags;
};
// The sinks now alive, in order of creation. The list does not own them: the logger makes and ends
// them through the create and destroy entries.
std::vector<FakeSink *> g_sinks;
int g_destroyed = 0;

// The create entry is given the context but not the kind of sink. The template argument bakes the
// kind in, so each table gets a function of its own.
template <int Kind>
void *fake_create(log2_ctx *)
{
  auto *s = new FakeSink{};
  s->kind = Kind;
  g_sinks.push_back(s);
  return s;
}
void fake_destroy(void *p)
{
  g_destroyed++;
  // Taken off the list before it is deleted, so sink_of cannot hand out a dead pointer.
  std::erase(g_sinks, static_cast<FakeSink *>(p));
  delete static_cast<FakeSink *>(p);
}
int fake_open(void *p, const char *target)
{
  static_cast<FakeSink *>(p)->target = target;
  return 0;
}
// Copies exactly len bytes of the text, while the tag is read up to its terminator and must not be
// null.
int fake_write(void *p, uint32_t word, const char *tag, const char *text, int len)
{
  auto *s = static_cast<FakeSink *>(p);
  s->writes.emplace_back(text, static_cast<size_t>(len));
  s->words.push_back(word);
  s->tags.push_back(tag);
  return 0;
}
int fake_control(void *p, int code, void *value)
{
  // The code decides whether the pointer is a string or a number in disguise. A text code missing
  // from this list would be recorded as the address in decimal, and the comparison would fail.
  bool is_text = code == LOG2_IOC_FILE_DIR || code == LOG2_IOC_FILE_KEY || code == LOG2_SINK_SET_MODE;
  static_cast<FakeSink *>(p)->controls.emplace_back(code, is_text ? std::string(static_cast<const char *>(value))
                                                                  : std::to_string(reinterpret_cast<intptr_t>(value)));
  return 0;
}
void fake_describe(const void *p, char *target, size_t size, int32_t *cap)
{
  // The text is cut to the caller's size. The capacity set after it is a fixed number, so the dump
  // shows 2097152 even after a test has sent a size of 4096.
  snprintf(target, size, "%s", static_cast<const FakeSink *>(p)->target.c_str());
  *cap = 2097152;
}

// Entries go by position: create, destroy, open, write, control, describe. The syslog table has no
// control and the bsv table neither write nor control, so the logger must cope with null entries
// there.
const log2_sink_ops kFileOps = {
    fake_create<LOG2_SINK_FILE>, fake_destroy, fake_open, fake_write, fake_control, fake_describe};
const log2_sink_ops kSyslogOps = {
    fake_create<LOG2_SINK_SYSLOG>, fake_destroy, fake_open, fake_write, nullptr, fake_describe};
const log2_sink_ops kBsvOps = {fake_create<LOG2_SINK_BSV>, fake_destroy, fake_open, nullptr, nullptr, fake_describe};

// Gives the oldest living sink of that kind, or null. With two contexts open it may belong to the
// other one.
FakeSink *sink_of(int kind)
{
  for (FakeSink *s : g_sinks)
    if (s->kind == kind) return s;
  return nullptr;
}

// Installs the three fake sink tables for each test. A context held in the test body is closed
// before TearDown runs, so its sinks are destroyed while the tables are still in place.
class LogSinks : public ::testing::Test {
 protected:
  void SetUp() override
  {
    log2_set_sink_ops(LOG2_SINK_FILE, &kFileOps);
    log2_set_sink_ops(LOG2_SINK_SYSLOG, &kSyslogOps);
    log2_set_sink_ops(LOG2_SINK_BSV, &kBsvOps);
    g_destroyed = 0;
  }
  void TearDown() override
  {
    log2_set_sink_ops(LOG2_SINK_FILE, nullptr);
    log2_set_sink_ops(LOG2_SINK_SYSLOG, nullptr);
    log2_set_sink_ops(LOG2_SINK_BSV, nullptr);
  }
};

// The file sink gets function name, message and errno text but no thread id; syslog gets the full
// prefix as well. Both see the same two records, as the one sent before output was on and the
// "records only" one reach neither.
TEST_F(LogSinks, FileGetsTheMessageAndSyslogTheWholeLine)
{
  CtxPtr ctx(new_private());
  log2_ctx *c = ctx.get();
  log2_ioctl(c, LOG2_IOC_SHELL_OUT, int_arg(0), 0);
  log2_ioctl(c, LOG2_IOC_FLAGS, int_arg(LOG2_PF_TID | LOG2_PF_FUNC), 0);
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OPEN, text("a b.log"), 0), 0);
  ASSERT_EQ(log2_ioctl(c, LOG2_IOC_SYSLOG_OPEN, text("udp://collector"), 0), 0);
  FakeSink *file = sink_of(LOG2_SINK_FILE);
  FakeSink *sys = sink_of(LOG2_SINK_SYSLOG);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(file->target, "a b.log");

  /* Opening does not turn output on. */
  log2_printf(c, LOG2_INFO, "tst", kPath, 1, "fn", "before\n");
  EXPECT_TRUE(file->writes.empty());
  EXPECT_TRUE(sys->writes.empty());

  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE_OUT, int_arg(1), 0), 0);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_SYSLOG_OUT, int_arg(1), 0), 0);
  errno = ENOENT;
  char etext[256];
  os_errno_str(ENOENT, etext, sizeof etext);
  // Bit 0x10000 is put in on purpose: the word that reaches the file sink keeps level, errno and
  // no-exit bits but not this one.
  log2_printf(c, LOG2_ERR | LOG2_F_ERRNO | LOG2_F_NOEXIT | 0x10000, "tst", kPath, 1, "fn", "open x: ");
  log2_printf(c, LOG2_INFO | LOG2_F_BSV_ONLY, "tst", kPath, 1, "fn", "records only\n");
  // Longer than a text line, to tell the sinks apart: the file gets 9001 bytes with the added
  // newline, syslog 8191 in all, prefix included.
  std::string big(9000, 'y');
  log2_printf(c, LOG2_INFO, "", kPath, 1, nullptr, "%s", big.c_str());

  ASSERT_EQ(file->writes.size(), 2u);
  EXPECT_EQ(file->writes[0], std::string("fn(): open x: ") + etext + "\n");
  EXPECT_EQ(file->words[0], static_cast<uint32_t>(LOG2_ERR | LOG2_F_ERRNO | LOG2_F_NOEXIT));
  EXPECT_EQ(file->tags[0], "tst");
  EXPECT_EQ(file->writes[1], big + "\n"); /* the file takes the message uncut */
  EXPECT_EQ(file->tags[1], "tag");
  ASSERT_EQ(sys->writes.size(), 2u);
  EXPECT_EQ(sys->writes[0], "[" + std::to_string(os_thread_id()) + "] fn(): open x: " + etext + "\n");
  EXPECT_EQ(sys->writes[1].size(), 8191u);

  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE_SIZE, int_arg(4096), 0), 0);
  EXPECT_EQ(log2_ioctl(c, LOG2_IOC_FILE_DIR, text("logs"), 0), 0);
  // Exactly two entries: opening the file and switching its output on did not go through the
  // control function.
  ASSERT_EQ(file->controls.size(), 2u);
  EXPECT_EQ(file->controls[0], std::make_pair(static_cast<int>(LOG2_IOC_FILE_SIZE), std::string("4096")));
  EXPECT_EQ(file->controls[1], std::make_pair(static_cast<int>(LOG2_IOC_FILE_DIR), std::string("logs")));

  char *dump = log2_dump_conf(c);
  ASSERT_NE(dump, nullptr);
  EXPECT_STREQ(dump,
               "log_level=dbg\nlog_shell_enale_out=0\nlog_file_enale_out=1\nlog_file_name='a b.log'\n"
               "log_file_max_size=2097152\nlog_syslog_enale_out=1\nlog_syslog_url=udp://collector\n"
               "log_bsvlog_url=''\n");
  os_free(dump);

  // Closing the context destroys the file and syslog sinks. The bsv sink was not opened, so the
  // count is 2, and the pointers file and sys are dead from here on.
  ctx.reset();
  EXPECT_EQ(g_destroyed, 2);
}

/* ---- the record dispatcher ---- */

struct Record {
  uint32_t word;
  std::string tag, file, func, msg;
  int line;
};
std::vector<Record> g_records;

// Every text is copied into a string, so the dispatcher must be given non-null tag, file, function
// and message.
void keep_record(uint32_t word, const char *tag, const char *file, int line, const char *func, const char *msg)
{
  g_records.push_back({word, tag, file, func, msg, line});
}

TEST(LogRecords, EveryWrittenRecordReachesTheDispatcher)
{
  const log2_record_ops ops = {keep_record, nullptr, nullptr, nullptr, nullptr};
  log2_set_record_ops(&ops);
  CtxPtr ctx(new_private());
  log2_ctx *c = ctx.get();
  log2_ioctl(c, LOG2_IOC_SHELL_OUT, int_arg(0), 0);
  g_records.clear();

  errno = EPERM;
  char etext[256];
  os_errno_str(EPERM, etext, sizeof etext);
  // Standard error is off and no sink is open, yet the dispatcher must get this record, with the
  // errno text already in the message.
  log2_printf(c, LOG2_WARN | LOG2_F_ERRNO, "tst", kPath, 33, "fn", "denied: ");
  // Above the context level "dbg", so it must not reach the dispatcher; the count of two below
  // proves it.
  log2_printf(c, LOG2_VERB, "tst", kPath, 34, "fn", "filtered\n");
  log2_printf(c, LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSV_ONLY, "tst", kPath, 35, "fn", "crit %d\n", 1);
  // Taken out before the first assertion that can leave the test early, as the table is a local of
  // this test.
  log2_set_record_ops(nullptr);

  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].msg, std::string("denied: ") + etext + "\n");
  EXPECT_EQ(g_records[0].file, kPath);
  EXPECT_EQ(g_records[0].line, 33);
  EXPECT_EQ(g_records[0].func, "fn");
  EXPECT_EQ(g_records[1].word, static_cast<uint32_t>(LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSV_ONLY));
  EXPECT_EQ(g_records[1].msg, "crit 1\n");
}

/* ---- the shell variable "log.level" ---- */

TEST(LogDvar, SetterAndGetterWorkOnTheProcessWideLevel)
{
  char err[4096] = "";
  char value[64];
  EXPECT_EQ(log_level_dvar_set("info", err), 0);
  log_level_dvar_get(value, sizeof value);
  EXPECT_STREQ(value, "info");
  EXPECT_STREQ(log2_get_level_name(nullptr), "info");
  {
    // The setter also reports the bad word on standard error; the capture just keeps that out of
    // the test output, the check being on err.
    StderrCapture cap;
    EXPECT_EQ(log_level_dvar_set("loud", err), -1);
    cap.stop();
  }
  EXPECT_STREQ(err, "invalid param [loud]\n");
  log_level_dvar_get(value, sizeof value);
  EXPECT_STREQ(value, "info");
  // The process-wide level is shared with the tests that follow, so it goes back to "dbg".
  log2_set_level(nullptr, LOG2_DBG);
}

/* ---- the "log" ini section ---- */

/* A tiny ini reader: "[section]" and "key=value" lines. */
struct FakeIni {
  std::map<std::string, std::map<std::string, std::string>> sections;
};
// Every path asked for, found or not, in order.
std::vector<std::string> g_loaded;
std::map<std::string, std::string> g_files; /* path -> ini text */

void *ini_parse(const char *text)
{
  auto *ini = new FakeIni;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[')
      section = line.substr(1, line.find(']') - 1);
    else if (auto eq = line.find('='); eq != std::string::npos)
      ini->sections[section][line.substr(0, eq)] = line.substr(eq + 1);
  }
  return ini;
}
void *ini_load_file(const char *path)
{
  // Noted before the look-up, so that failed tries show in the list too.
  g_loaded.push_back(path);
  auto it = g_files.find(path);
  return it == g_files.end() ? nullptr : ini_parse(it->second.c_str());
}
// The text returned lies inside the parsed ini and dies with ini_release; for a missing section or
// key the caller's own default comes back.
const char *ini_get(void *h, const char *section, const char *key, const char *def)
{
  auto *ini = static_cast<FakeIni *>(h);
  auto s = ini->sections.find(section);
  if (s == ini->sections.end()) return def;
  auto k = s->second.find(key);
  return k == s->second.end() ? def : k->second.c_str();
}
void ini_release(void *h) { delete static_cast<FakeIni *>(h); }

const log2_conf_ops kIniOps = {ini_load_file, ini_parse, ini_get, ini_release};

// Adds the ini reader to the fake sinks, since a section can open sinks while the context is being
// set up.
class LogIni : public LogSinks {
 protected:
  void SetUp() override
  {
    LogSinks::SetUp();
    log2_set_conf_ops(&kIniOps);
    g_loaded.clear();
    g_files.clear();
  }
  void TearDown() override
  {
    log2_set_conf_ops(nullptr);
    // Left in place, the variable would set the level of contexts made by later tests.
    unsetenv("QN_LOG_LEVEL");
    LogSinks::TearDown();
  }
};

TEST_F(LogIni, KeysOfTheSectionSteerTheContext)
{
  StderrCapture cap;
  CtxPtr ctx(new_private("ini_str",
                         "[log]\nlevel=verb\nflags=no_colour|time|file\nsyslog=udp://h:5514\nbsvlog=udp://c\n"
                         "file_dir=logs\nfile_mode=a\nfile=run.log\nmax_num_file=5\nkey=k1\nfile_size=4k\n"
                         "[other]\nlevel=crit\n"));
  ASSERT_NE(ctx, nullptr);
  // Silence means that every key was accepted.
  EXPECT_EQ(cap.stop(), "");
  log2_ctx *c = ctx.get();
  EXPECT_EQ(level_of(c), LOG2_VERB);
  log2_conf_t conf;
  ASSERT_EQ(log2_get_conf(c, &conf), 0);
  // "no_colour" drops 0x20, "time" adds 0x02 and "file" 0x18, together 0x1a.
  EXPECT_EQ(conf.flags, 0x1au);
  // Naming a file in the ini also turns its output on, unlike LOG2_IOC_FILE_OPEN, which leaves it
  // off.
  EXPECT_EQ(conf.file_out, 1);
  EXPECT_EQ(conf.syslog_out, 1);
  EXPECT_STREQ(conf.file_name, "run.log");
  EXPECT_STREQ(conf.syslog_url, "udp://h:5514");
  EXPECT_STREQ(conf.bsv_url, "udp://c");
  FakeSink *file = sink_of(LOG2_SINK_FILE);
  ASSERT_NE(file, nullptr);
  // Values and order are both compared. "4k" must arrive as the number 4096, and the file name is
  // absent because it goes through the open function.
  const std::vector<std::pair<int, std::string>> controls = {
      {LOG2_IOC_FILE_DIR, "logs"}, {LOG2_SINK_SET_MODE, "a"},    {LOG2_IOC_FILE_MAX_NUM, "5"},
      {LOG2_IOC_FILE_KEY, "k1"},   {LOG2_IOC_FILE_SIZE, "4096"},
  };
  EXPECT_EQ(file->controls, controls);
  /* The ini level leaves the standard-error level alone. */
  StderrCapture cap2;
  EXPECT_EQ(log2_printf(c, LOG2_VERB, "tst", kPath, 1, "fn", "x\n"), 2);
  EXPECT_EQ(cap2.stop(), "");
}

// The name "cli" selects section "log_cli" in place of "log": taking "log" would give the level
// "err". The bad level leaves "dbg" standing, and the size 1024 is below the minimum of 2048 and
// refused, so no file sink comes to life.
TEST_F(LogIni, NamedSectionBadLevelAndSmallFileSize)
{
  StderrCapture cap;
  CtxPtr ctx(
      new_private("ini_str", "[log]\nlevel=err\n[log_cli]\nlevel=bogus\nflags=no_colour\nfile_size=1024\n", "cli"));
  std::string err = cap.stop();
  log2_ctx *c = ctx.get();
  EXPECT_EQ(level_of(c), LOG2_DBG);
  EXPECT_NE(err.find("error: invalid level [bogus]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("log2_ioctl log.file_size=1024 (must>=2048 error)\n"), std::string::npos) << err;
  EXPECT_EQ(sink_of(LOG2_SINK_FILE), nullptr);
}

TEST_F(LogIni, LevelFromTheEnvironmentWinsOverTheIniButNotOverSetLevel)
{
  setenv("QN_LOG_LEVEL", "err", 1);
  CtxPtr ctx(new_private("ini_str", "[log]\nlevel=dbg\n"));
  log2_ctx *c = ctx.get();
  EXPECT_EQ(level_of(c), LOG2_ERR);
  EXPECT_EQ(log2_set_level_name(c, "info"), 0);
  EXPECT_EQ(level_of(c), LOG2_INFO);
}

TEST_F(LogIni, IniFilePathsAndFailures)
{
  char exe[PATH_MAX];
  // readlink does not terminate its result, hence the byte kept free and the terminator added
  // below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string dir(exe, strrchr(exe, '/') - exe);

  g_files["rel.ini"] = "[log]\nlevel=noti\n";
  CtxPtr rel(new_private("ini_file", "rel.ini"));
  // A relative path is tried beside the executable first and then as given. The fake store knows
  // just "rel.ini", so the first try fails and both appear.
  EXPECT_EQ(g_loaded, (std::vector<std::string>{dir + "/rel.ini", "rel.ini"}));
  EXPECT_EQ(level_of(rel.get()), LOG2_NOTI);

  g_loaded.clear();
  g_files["/etc/qn/abs.ini"] = "[log]\nlevel=info\n";
  CtxPtr abs(new_private("ini_file", "/etc/qn/abs.ini"));
  EXPECT_EQ(g_loaded, (std::vector<std::string>{"/etc/qn/abs.ini"}));
  EXPECT_EQ(level_of(abs.get()), LOG2_INFO);

  /* A missing file or an unknown type leaves the context as it was. */
  CtxPtr missing(new_private("ini_file", "/nowhere.ini"));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(level_of(missing.get()), LOG2_DBG);
  CtxPtr odd(new_private("json", "{}"));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(level_of(odd.get()), LOG2_DBG);

  /* Without a reader the context comes back unconfigured, with a record saying why. */
  log2_set_conf_ops(nullptr);
  StderrCapture cap;
  CtxPtr none(new_private("ini_str", "[log]\nlevel=err\n"));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(level_of(none.get()), LOG2_DBG);
  EXPECT_NE(cap.stop().find("no configuration reader installed"), std::string::npos);
}

}  // namespace
