// libsh_gets, the one line reader of the interactive sessions: an installed
// reader takes every call; without one a plain line comes from standard
// input, and its end is reported (-1, ENODATA) so no reader spins on it.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libsh_test_util.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new ShellEnv);

std::string g_seen_prompt;

int fake_reader(const char *prompt, char *buffer, int size)
{
  g_seen_prompt = prompt != nullptr ? prompt : "";
  snprintf(buffer, size_t(size), "show info");
  return int(strlen(buffer));
}

TEST(LibshGets, InstalledReaderTakesTheCall)
{
  char line[64];
  libsh_gets_hook_set(fake_reader);
  EXPECT_EQ(libsh_gets("qnbd>", line, sizeof line), 9);
  EXPECT_STREQ(line, "show info");
  EXPECT_EQ(g_seen_prompt, "qnbd>");
  libsh_gets_hook_set(nullptr);
}

TEST(LibshGets, PlainLinesThenEndOfInput)
{
  char path[] = "/tmp/libsh_gets_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "abc\r\n\nlast";
  ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(fd);
  ASSERT_NE(freopen(path, "r", stdin), nullptr);

  char line[64];
  EXPECT_EQ(libsh_gets(">", line, sizeof line), 3);
  EXPECT_STREQ(line, "abc");
  EXPECT_EQ(libsh_gets(">", line, sizeof line), 0); /* an empty line is a line */
  EXPECT_EQ(libsh_gets(">", line, sizeof line), 4);
  EXPECT_STREQ(line, "last");
  errno = 0;
  EXPECT_EQ(libsh_gets(">", line, sizeof line), -1);
  EXPECT_EQ(errno, ENODATA);
  unlink(path);
}

}  // namespace
