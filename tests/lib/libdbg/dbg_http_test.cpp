/* The web console's core in process: the command runner's JSON (one element
 * per command, the whole output, "[]" for none, invalid UTF-8 replaced) and
 * the log feed, whose records that do not fit one answer wait for the next
 * instead of being lost. */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/liblog/log2_capture.h"
#include "libbsv/bsv.h"
#include "libdbg/dbg_http.h"
#include "liblog/log2.h"
#include "libsh/libsh.h"

namespace {

class ConsoleEnv : public testing::Environment {
 public:
  void SetUp() override
  {
    char prompt[] = "qnbd>";
    char *argv[] = {prompt, nullptr};
    ASSERT_EQ(libsh_init(argv), 0);
  }
  void TearDown() override { libsh_exit(); }
};
const auto *g_env = testing::AddGlobalTestEnvironment(new ConsoleEnv);

std::string exec(const char *line)
{
  str_buf *sb = str_buf_new();
  http_exec_cmd(line, sb);
  std::string out = str_buf_data(sb) != nullptr ? std::string(str_buf_data(sb), sb->len) : "";
  str_buf_free(sb);
  return out;
}

TEST(HttpExecCmd, OneElementPerCommandAndTheWholeOutput)
{
  EXPECT_EQ(exec("echo a+b%25"), "[{\"resp\":\"a+b%25\\n\"}]");
  EXPECT_EQ(exec("echo 1;echo \"q\\\\\""), "[{\"resp\":\"1\\n\"},{\"resp\":\"q\\\\\\n\"}]");
  EXPECT_EQ(exec("# only a comment"), "[]");
  /* quit (like exit) ends its reply and is ended once more by the shell. */
  EXPECT_EQ(exec("echo a;quit"), "[{\"resp\":\"a\\n\"},{\"resp\":\"\"}]");
  EXPECT_EQ(exec("echo \xff<b>"), "[{\"resp\":\"\\ufffd<b>\\n\"}]");
  /* More than any fixed reply buffer: the output comes back whole. */
  const std::string big(40000, 'z');
  envv_set("QNBD_TEST_BIG", big.c_str());
  EXPECT_NE(exec("env").find("QNBD_TEST_BIG=" + big + "\\n"), std::string::npos);
}

TEST(HttpLogFeed, RecordsThatDoNotFitWaitForTheNextPoll)
{
  log2test::capture_on();
  log2_set_record_ops(bsv_log_record_ops());
  ASSERT_EQ(http_log_init(), 0);
  auto poll = [](size_t max) {
    str_buf *sb = str_buf_new();
    EXPECT_GE(http_log_read_json(sb, max), 0);
    std::string out(str_buf_data(sb), sb->len);
    str_buf_free(sb);
    return out;
  };
  while (poll(16384) != "[]") {
  }
  for (int i = 0; i < 40; i++) LOGE("test", "rec-%03d \"quoted\" \\ back\n", i);
  std::vector<int> seen;
  const std::regex rec("rec-(\\d{3}) \\\\\"quoted\\\\\" \\\\\\\\ back\\\\n\",\"level\":\"error\"\\}");
  for (int round = 0; round < 100; round++) {
    const std::string out = poll(700);
    ASSERT_EQ(out.front(), '[');
    ASSERT_EQ(out.back(), ']');
    if (out == "[]") break;
    /* One record alone may exceed the limit; two together never do. */
    const auto first = std::sregex_iterator(out.begin(), out.end(), rec);
    const long n = std::distance(first, std::sregex_iterator());
    if (n > 1) {
      EXPECT_LE(out.size(), 700u) << out;
    }
    for (auto it = first; it != std::sregex_iterator(); ++it) seen.push_back(std::stoi((*it)[1]));
  }
  std::vector<int> want;
  for (int i = 0; i < 40; i++) want.push_back(i);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(http_log_exit(), 0);
  EXPECT_EQ(http_log_exit(), -1);
  log2_set_record_ops(nullptr);
  log2test::capture_off();
}

}  // namespace
