/* The configuration front end over the ini backend: the choice of backend by
 * file name, "section:key" names, numbers and sizes with their defaults,
 * numbered section values, the lines the reading went past, and the reader
 * the logger takes. */
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ini/ini_test_util.h"
#include "lib/liblog/log2_capture.h"
#include "liblog/log2_backend.h"
#include "libconf/conf.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"

using namespace initest;

namespace {

struct ConfFree {
  void operator()(conf_handle *h) const { conf_free(h); }
};
using ConfPtr = std::unique_ptr<conf_handle, ConfFree>;

struct VecFree {
  void operator()(str_vector *v) const { str_vector_free(v); }
};
using VecPtr = std::unique_ptr<str_vector, VecFree>;

std::vector<std::string> items(const str_vector *v)
{
  std::vector<std::string> out;
  for (uint64_t i = 0; v != nullptr && i < v->count; i++) out.emplace_back(v->items[i]);
  return out;
}

const char *const kText =
    "top = 7\n"
    "[qnbd]\n"
    "nbd_server_port = 10809\n"
    "empty =\n"
    "bad = 12x\n"
    "sentinel = NOT_EXIST_VAL_!!!\n"
    "small = 512k\n"
    "two_gib = 2G\n"
    "big = 5T\n"
    "a:b = colon key\n"
    "[a:b]\n"
    "c = tab section\n"
    "[proxy]\n"
    "1 = http://one\n"
    "2 = http://two\n"
    "name = skipped\n"
    "10 = http://ten\n"
    "11 =\n"
    "12 = http://one\n"
    "3x = skipped\n";

class Conf : public ::testing::Test {
 protected:
  void SetUp() override
  {
    log2test::capture_on();
    h_.reset(conf_load_str(kText, CONF_TYPE_INI));
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override { log2test::capture_off(); }

  ConfPtr h_;
};

TEST_F(Conf, NamesSplitAtTheFirstTabElseTheFirstColon)
{
  struct Row {
    const char *name;
    const char *value;
  };
  const Row rows[] = {
      {"qnbd:nbd_server_port", "10809"},
      {"qnbd:a:b", "colon key"}, /* the key holds the second colon */
      {"a:b\tc", "tab section"}, /* a TAB wins over an earlier colon */
      {"\ttop", "7"},            /* keys before the first header */
      {":top", "7"},
      {"qnbd:missing", "DEF"},
      {"QNBD:nbd_server_port", "DEF"}, /* names keep their case */
      {"no separator", "DEF"},
  };
  for (const Row &r : rows) EXPECT_STREQ(conf_get_str(h_.get(), r.name, "DEF"), r.value) << r.name;
  static const char kDef[] = "x";
  EXPECT_EQ(conf_get_str(h_.get(), "qnbd:missing", kDef), kDef); /* the default pointer itself */
  EXPECT_STREQ(conf_get(h_.get(), "qnbd", "empty", "DEF"), "");
}

TEST_F(Conf, IntegersAndSizes)
{
  EXPECT_EQ(conf_get_int(h_.get(), "qnbd:nbd_server_port", -1), 10809);
  EXPECT_EQ(conf_get_int(h_.get(), "qnbd:missing", -1), -1);
  EXPECT_EQ(conf_get_int(h_.get(), "qnbd:empty", -1), 0); /* found, so not the default */
  EXPECT_EQ(conf_get_int(h_.get(), "qnbd:bad", -1), 0);
  EXPECT_EQ(conf_get_int(h_.get(), "qnbd:sentinel", -1), -1);
  EXPECT_EQ(conf_get_sec_int(h_.get(), "qnbd", "nbd_server_port", -1), 10809);
  EXPECT_EQ(conf_get_sec_int(h_.get(), "qnbd", "sentinel", -1), -1);
  EXPECT_EQ(conf_get_sec_int(h_.get(), "", "top", -1), 7);

  EXPECT_EQ(conf_get_size(h_.get(), "qnbd:small", -1), 512 * 1024);
  /* Sizes of 2 GiB and more do not wrap. */
  EXPECT_EQ(conf_get_size(h_.get(), "qnbd:two_gib", -1), int64_t(1) << 31);
  EXPECT_EQ(conf_get_size(h_.get(), "qnbd:big", -1), int64_t(5) << 40);
  EXPECT_EQ(conf_get_size(h_.get(), "qnbd:missing", -1), -1);
  EXPECT_EQ(conf_get_size(h_.get(), "qnbd:sentinel", -1), -1);
  EXPECT_EQ(conf_get_size(h_.get(), "qnbd:empty", -1), 0);
}

TEST_F(Conf, SectionsAndNumberedValues)
{
  VecPtr values(conf_get_section_values(h_.get(), "proxy"));
  EXPECT_EQ(items(values.get()), (std::vector<std::string>{"http://one", "http://two", "http://ten"}));
  VecPtr none(conf_get_section_values(h_.get(), "nothing"));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, 0u);

  EXPECT_EQ(conf_has_section(h_.get(), "proxy"), 1);
  EXPECT_EQ(conf_has_section(h_.get(), "a:b"), 1);
  EXPECT_EQ(conf_has_section(h_.get(), "Proxy"), 0);
  EXPECT_EQ(conf_has_section(h_.get(), ""), 0); /* keys before the first header have no section entry */
}

TEST_F(Conf, KeysInFileOrderWithTheLineEachWasReadFrom)
{
  VecPtr keys(conf_get_keys(h_.get(), "proxy"));
  EXPECT_EQ(items(keys.get()), (std::vector<std::string>{"1", "2", "name", "10", "11", "12", "3x"}));
  struct Row {
    const char *section;
    const char *key;
    int line;
  };
  const Row rows[] = {
      {"qnbd", "nbd_server_port", 3}, {"qnbd", "a:b", 10}, {"a:b", "c", 12}, {"proxy", "3x", 20},
      {"proxy", nullptr, 13},         /* the section's header */
      {"qnbd", "missing", 0},         {"nothing", "c", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(conf_key_line(h_.get(), r.section, r.key), r.line) << r.section << ":" << r.key;

  /* A key read twice keeps its last line; one set by a caller has none. */
  ConfPtr twice(conf_load_str("[s]\nk=1\n; note\nk=2\n", CONF_TYPE_INI));
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(conf_key_line(twice.get(), "s", "k"), 4);
  ASSERT_EQ(twice->ops->set(twice->handle, "s", "new", "v"), 0);
  EXPECT_EQ(conf_key_line(twice.get(), "s", "new"), 0);
}

/* The lines the reader went past, through the front end: every one
 * counted, each kept one with its kind, lines, section and text; none for
 * what a caller sets afterwards or a handle that is not there. */
TEST_F(Conf, LineFaultsOfTheReading)
{
  ConfPtr h(conf_load_str("top=1\n[s]\nk v\nk=1\nk=2\n", CONF_TYPE_INI));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->ops->set(h->handle, "s", "k", "3"), 0);
  EXPECT_EQ(conf_line_fault_count(h.get()), 3);
  struct Row {
    int kind, line, earlier;
    const char *section, *text;
  };
  const Row want[] = {
      {CONF_LINE_NO_SECTION, 1, 0, "", "top"},
      {CONF_LINE_UNREADABLE, 3, 0, "s", "k v"},
      {CONF_LINE_REPEATED, 5, 4, "s", "k"},
  };
  conf_line_fault f;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(conf_line_fault_get(h.get(), i, &f), 0) << i;
    EXPECT_EQ(f.kind, want[i].kind) << i;
    EXPECT_EQ(f.line, want[i].line) << i;
    EXPECT_EQ(f.earlier, want[i].earlier) << i;
    EXPECT_STREQ(f.section, want[i].section) << i;
    EXPECT_STREQ(f.text, want[i].text) << i;
  }
  for (int i : {3, -1}) {
    EXPECT_EQ(conf_line_fault_get(h.get(), i, &f), -1) << i;
    EXPECT_EQ(f.kind, 0) << i;
    EXPECT_EQ(f.text, nullptr) << i;
  }
  EXPECT_EQ(conf_line_fault_get(h.get(), 0, nullptr), -1);
  EXPECT_EQ(conf_line_fault_count(h_.get()), 1) << "kText holds one key before its first header";
  EXPECT_EQ(conf_line_fault_count(nullptr), 0);
  EXPECT_EQ(conf_line_fault_get(nullptr, 0, &f), -1);
}

TEST_F(Conf, BackendChosenByFileName)
{
  ScratchDir dir;
  write_file(dir / "x.txt", "[s]\nk=v\n");
  write_file(dir / "X.CFG", "[s]\nk=cfg\n");
  {
    log2test::StderrCapture err;
    EXPECT_EQ(ConfPtr(conf_load((dir / "x.txt").c_str())), nullptr);
    EXPECT_EQ(err.stop(), ""); /* nothing was opened */
  }
  ConfPtr cfg(conf_load((dir / "X.CFG").c_str()));
  ASSERT_NE(cfg, nullptr);
  EXPECT_STREQ(conf_get_str(cfg.get(), "s:k", ""), "cfg");
  EXPECT_EQ(cfg->ops->type, CONF_TYPE_INI);
  for (const char *name : {"a.ini", "a.QNI", "a.inf", "a.cfg", "a.dat"}) EXPECT_EQ(cfg->ops->probe(name), 0) << name;
  for (const char *name : {"a.ini.bak", "ini", "a.conf"}) EXPECT_NE(cfg->ops->probe(name), 0) << name;

  {
    log2test::StderrCapture err;
    EXPECT_EQ(ConfPtr(conf_load((dir / "missing.ini").c_str())), nullptr);
    EXPECT_NE(err.stop().find("iniparser: cannot open"), std::string::npos);
  }
  /* create makes an empty file that then loads. */
  ConfPtr created(conf_load_imp((dir / "new.ini").c_str(), 1));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(read_file(dir / "new.ini"), "");

  EXPECT_EQ(ConfPtr(conf_load_str(kText, 3)), nullptr);
  log2test::take();
  EXPECT_EQ(conf_load(nullptr), nullptr);
  bool reported = false;
  for (const auto &l : log2test::take())
    reported |= l.text.find("expr[name != NULL]: chk_assert failed\n") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(Conf, LoggerReader)
{
  const log2_conf_ops *ops = conf_log2_reader();
  void *h = ops->load_str("[log]\nlevel = warn\n");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(ops->get(h, "log", "level", ""), "warn");
  EXPECT_STREQ(ops->get(h, "log", "file", "none"), "none");
  ops->release(h);
  EXPECT_EQ(ops->load_file("/nonexistent/dir/qnbd.txt"), nullptr);
}

/* Resident KiB of this process. */
long resident_kib()
{
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word)
    if (word == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  return 0;
}

/* Runs body in a child process that is stopped when it runs past a minute or
 * grows by 512 MiB: its exit status, 0 when body returned true. */
template <typename Fn>
int in_bounded_child(Fn body)
{
  const pid_t pid = fork();
  if (pid == 0) {
    const long start = resident_kib();
    std::thread([start] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until && resident_kib() - start < (512L << 10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      _exit(3);
    }).detach();
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* A project name planted over a device that never ends is no text: the
 * project (and the whole text a set reads for its member list) is refused at
 * once, instead of being read for ever (lines of zeros) or into all memory. */
TEST_F(Conf, NamesOverEndlessDevicesAreRefusedAtOnce)
{
  ScratchDir dir;
  for (const char *device : {"/dev/zero", "/dev/urandom"}) {
    const std::string name = dir / "p.qni";
    unlink(name.c_str());
    ASSERT_EQ(symlink(device, name.c_str()), 0);
    EXPECT_EQ(in_bounded_child([&] { return conf_load(name.c_str()) == nullptr; }), 0) << device;
    EXPECT_EQ(in_bounded_child([&] {
                uint64_t len = 0;
                void *text = os_file_read_all(name.c_str(), &len);
                os_free(text);
                return text == nullptr;
              }),
              0)
        << device;
  }
  /* A regular file under the same name still loads. */
  const std::string name = dir / "p.qni";
  unlink(name.c_str());
  write_file(name, "[base]\ntype=raid_raw\n");
  ConfPtr conf(conf_load(name.c_str()));
  ASSERT_NE(conf, nullptr);
  EXPECT_STREQ(conf_get_str(conf.get(), "base:type", ""), "raid_raw");
}

}  // namespace
