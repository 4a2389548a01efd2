// Extended attributes checked against a reader and writer nobody here wrote:
// Python's os.getxattr/os.setxattr on a scratch file. Skipped when the file
// system refuses user attributes.
#include "libpal/os/os_xattr.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/libpal/os/os_fs_test_util.h"

namespace {

using fstest::TempDir;

/* Runs python3 with the code and arguments (no shell); its standard output,
 * or null-ish "<failed>" when it did not exit 0. */
std::string python(const std::string &code, const std::vector<std::string> &args)
{
  int out[2];
  if (pipe(out) != 0) return "<failed>";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char *> argv = {const_cast<char *>("python3"), const_cast<char *>("-S"), const_cast<char *>("-c"),
                                const_cast<char *>(code.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp("python3", argv.data());
    // Reached only if the exec failed. _exit avoids running exit handlers and flushing stdio
    // buffers inherited from the test process; the non-zero code makes the parent return
    // "<failed>".
    _exit(127);
  }
  // The read loop ends only when every write end is closed, so keeping this copy open would make
  // the parent wait forever.
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after reading to the end, since a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "<failed>";
}

class Xattr : public ::testing::Test {
 protected:
  void SetUp() override
  {
    file = t / "f";
    fstest::spit(file, "data");
    // The probe calls the system directly, so a fault in the helpers cannot cause a skip. It is
    // removed again because a later test compares the complete attribute list.
    if (lsetxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "user attributes refused here";
    lremovexattr(file.c_str(), "user.probe");
    // Static, so the interpreter is tried once per process and the answer is reused by later
    // tests.
    static const bool have_python = python("print(1)", {}) == "1\n";
    if (!have_python) GTEST_SKIP() << "python3 is not available";
  }
  TempDir t;
  std::string file;
};

TEST_F(Xattr, ValuesWrittenByPythonAreRead)
{
  // The value is 4 + 1 + 5 = 10 bytes with a zero in the middle, so a helper that measured it as a
  // C string would report 4.
  ASSERT_EQ(python("import os,sys; os.setxattr(sys.argv[1], 'user.color', b'blue\\x00green')", {file}), "");
  char buf[64];
  EXPECT_EQ(os_getxattr(file.c_str(), "user.color", nullptr, 0), 10) << "a null buffer asks the length";
  ASSERT_EQ(os_getxattr(file.c_str(), "user.color", buf, sizeof(buf)), 10);
  EXPECT_EQ(std::string(buf, 10), std::string("blue\0green", 10));
  EXPECT_EQ(os_getxattr(file.c_str(), "color", buf, sizeof(buf)), 10) << "a bare name is a user attribute";

  errno = 0;
  // Four bytes cannot hold the ten-byte value, and the call fails instead of returning a part of
  // it.
  EXPECT_EQ(os_getxattr(file.c_str(), "user.color", buf, 4), -1);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(os_getxattr(file.c_str(), "absent", buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(Xattr, ValuesWrittenHereAreReadByPython)
{
  ASSERT_EQ(os_setxattr(file.c_str(), "note", "hello", 5, OS_XATTR_ANY), 0);
  ASSERT_EQ(os_setxattr(file.c_str(), "user.bin", "\x01\x02", 2, OS_XATTR_ANY), 0);
  // The names are sorted because the order in which the system lists them is not fixed.
  EXPECT_EQ(python("import os,sys; f=sys.argv[1]; print(os.getxattr(f, 'user.note').decode()); "
                   "print(os.getxattr(f, 'user.bin').hex()); print(sorted(os.listxattr(f)))",
                   {file}),
            "hello\n0102\n['user.bin', 'user.note']\n");

  char names[256];
  int64_t n = os_listxattr(file.c_str(), names, sizeof(names));
  ASSERT_GT(n, 0);
  EXPECT_EQ(os_listxattr(file.c_str(), nullptr, 0), n);
  std::string list(names, static_cast<size_t>(n));
  // Names lie back to back, each ended by a zero byte. The explicit length 10 keeps that
  // terminator in the search text, so a longer name with the same beginning would not match.
  EXPECT_NE(list.find(std::string("user.note\0", 10)), std::string::npos);
  EXPECT_NE(list.find(std::string("user.bin\0", 9)), std::string::npos);
}

TEST_F(Xattr, CreateAndReplaceFlags)
{
  struct Step {
    int flag;
    const char *value;
    int result;
    int err;
  } steps[] = {
      {OS_XATTR_REPLACE, "a", -1, ENODATA}, /* nothing to replace yet */
      {OS_XATTR_CREATE, "b", 0, 0},         {OS_XATTR_CREATE, "c", -1, EEXIST},
      {OS_XATTR_REPLACE, "d", 0, 0},        {OS_XATTR_ANY, "e", 0, 0},
  };
  // The steps act on one key and depend on their order: "a" finds nothing to replace, "b" creates
  // the key, "c" then collides with it, and "d" and "e" overwrite it, which leaves "e" for the
  // check below.
  for (const Step &s : steps) {
    errno = 0;
    EXPECT_EQ(os_setxattr(file.c_str(), "k", s.value, 1, s.flag), s.result) << s.value;
    // errno is compared only after a failure, because a successful call need not leave it at 0.
    if (s.result != 0) {
      EXPECT_EQ(errno, s.err) << s.value;
    }
  }
  EXPECT_EQ(python("import os,sys; print(os.getxattr(sys.argv[1], 'user.k').decode())", {file}), "e\n");

  fstest::LogCapture log;
  EXPECT_EQ(pl_setxattr_flag_2_os(7), 0);
  EXPECT_TRUE(log.has("flag=7 error: unspport\n"));
  EXPECT_EQ(os_setxattr(file.c_str(), "k", "f", 1, 7), 0) << "an unknown flag means create or replace";
}

TEST_F(Xattr, LinksAreNotFollowed)
{
  ASSERT_EQ(symlink(file.c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(os_setxattr(file.c_str(), "k", "v", 1, OS_XATTR_ANY), 0);
  char buf[256];
  EXPECT_EQ(os_getxattr((t / "link").c_str(), "k", buf, sizeof(buf)), -1);
  int64_t n = os_listxattr((t / "link").c_str(), buf, sizeof(buf));
  // The link may carry attributes of other kinds, so an empty list is not required; only the
  // target's user.k must be absent.
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).find("user.k"), std::string::npos);
}

}  // namespace
