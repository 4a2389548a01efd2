// File-system helpers: path facts, directory creation, links, the
// executable's directory, the attribute record, coloured console output and
// the key=value option table of "-s" settings.
#include "libpal/os/os_fs.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/libpal/os/os_fs_test_util.h"
#include "libpal/env/os_malloc.h"

namespace {

using fstest::TempDir;

// Runs the file-system, console and option-table helpers on real files and streams, and compares
// the results with literal values or with what stat and lstat report. Tests that need named files
// work in their own TempDir, whose destructor removes the tree, so no test depends on files left
// by another. Console tests print into a tmpfile and get the text back through read_stream. The
// OptKv tests share a fixture whose table rows point at the fixture's own variables, and they rely
// on the order get, apply, free: get only fills the rows, and apply writes the variables.
std::string read_stream(FILE *f)
{
  // A stream opened for update needs a flush or a reposition between writing and reading, and
  // rewind also moves to byte 0 so the text just written is read from its start.
  fflush(f);
  rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  return out;
}

TEST(OsFs, PathTypeAndIsDir)
{
  TempDir t;
  fstest::spit(t / "file", "x");
  // A relative target is resolved against the link's own directory, so this works whatever the
  // current directory is.
  symlink("file", (t / "link").c_str());
  symlink("missing", (t / "dangling").c_str());
  struct Case {
    std::string path;
    int type;
    int is_dir;
  } cases[] = {
      {t.path(), 0, 1},        {t / "file", 1, 0},        {t / "link", 1, 0}, /* followed to the file */
      {t / "dangling", 2, -1},                                                /* the target is missing */
      {t / "missing", 2, -1},  {t / "file/below", 2, -1},                     /* ENOTDIR counts as missing */
  };
  // The expected pairs are 0 and 1 for a directory, 1 and 0 for an existing non-directory, and 2
  // and -1 when nothing can be reached. A dangling link therefore looks exactly like a missing
  // path.
  for (const Case &c : cases) {
    EXPECT_EQ(os_path_type(c.path.c_str()), c.type) << c.path;
    EXPECT_EQ(os_is_dir(c.path.c_str()), c.is_dir) << c.path;
  }
}

TEST(OsFs, MkdirsCreatesEveryLevelAndStopsAtAFile)
{
  TempDir t;
  std::string deep = t / "a/b/c";
  ASSERT_EQ(os_mkdirs(deep.c_str()), 0);
  EXPECT_EQ(os_is_dir(deep.c_str()), 1);
  EXPECT_EQ(os_mkdirs(deep.c_str()), 0) << "existing levels are fine";
  // The backslash must split the path too: "x\y/z/" has to give three nested levels, not one
  // directory with a backslash in its name. The check below looks for them as x/y/z.
  EXPECT_EQ(os_mkdirs((t / "x\\y/z/").c_str()), 0) << "both separators, trailing one";
  EXPECT_EQ(os_is_dir((t / "x/y/z").c_str()), 1);

  fstest::spit(t / "plain", "x");
  errno = 0;
  EXPECT_EQ(os_mkdirs((t / "plain/sub/dir").c_str()), -1);
  EXPECT_EQ(os_is_dir((t / "plain").c_str()), 0);

  // Cleared so that the EACCES checked below can only come from this call.
  errno = 0;
  EXPECT_EQ(os_mkdir((t / "plain").c_str()), -1);
  EXPECT_EQ(errno, EACCES) << "an existing non-directory";

  // Only the part before the last separator is created: p and p/q appear, while file.log itself
  // stays missing (type 2). A path without a separator has no parent to create and gives -1.
  ASSERT_EQ(os_mkdirs_parent((t / "p/q/file.log").c_str()), 0);
  EXPECT_EQ(os_is_dir((t / "p/q").c_str()), 1);
  EXPECT_EQ(os_path_type((t / "p/q/file.log").c_str()), 2);
  EXPECT_EQ(os_mkdirs_parent("no_separator"), -1);
}

TEST(OsFs, MkdirExSetsModeAndOwner)
{
  TempDir t;
  // With the mask at 0 the mode reaches the directory unfiltered. The mask belongs to the whole
  // process, so it is put back before the ASSERT below can leave the test early.
  mode_t old = umask(0);
  std::string d = t / "m";
  // The process's own ids are used because an unprivileged process may not give a file to another
  // user.
  EXPECT_EQ(os_mkdir_ex(d.c_str(), 0700, static_cast<int>(getuid()), static_cast<int>(getgid())), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST(OsFs, LinksAndRealPath)
{
  TempDir t;
  ASSERT_EQ(os_mkdir((t / "d").c_str()), 0);
  fstest::spit(t / "d/target", "x");
  symlink("target", (t / "d/rel").c_str());
  symlink((t / "d/target").c_str(), (t / "abs").c_str());

  char buf[4096];
  // The result is the target's length without the terminator, 6 for "target", yet the buffer is
  // terminated as well.
  EXPECT_EQ(os_readlink((t / "d/rel").c_str(), buf, sizeof(buf)), 6);
  EXPECT_STREQ(buf, "target");
  EXPECT_EQ(os_readlink((t / "d/target").c_str(), buf, sizeof(buf)), -1) << "not a link";

  // Six characters and a terminator do not fit in 4 bytes. The system's readlink would cut the
  // target silently; the helper has to fail and leave an empty string.
  char small[4];
  EXPECT_EQ(os_readlink((t / "d/rel").c_str(), small, sizeof(small)), -1) << "a cut target names another file";
  EXPECT_STREQ(small, "");

  // A relative target is joined to the directory of the link, so "target" read from d/rel becomes
  // d/target under the scratch directory. An absolute target comes back unchanged. Success is 0
  // here, not a length.
  ASSERT_EQ(os_readlink_abs((t / "d/rel").c_str(), buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), t / "d/target");
  ASSERT_EQ(os_readlink_abs((t / "abs").c_str(), buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), t / "d/target");

  // A link yields its target, and a path that is not a link yields itself, so callers need not
  // test which one they have.
  ASSERT_EQ(os_path_deref((t / "d/rel").c_str(), buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), t / "d/target");
  ASSERT_EQ(os_path_deref((t / "d").c_str(), buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), t / "d");

  char real[4096];
  EXPECT_EQ(std::string(os_realpath((t / "d/../d/rel").c_str(), real)), t / "d/target");
  // A missing path gives an empty string, where the C library's realpath would return null.
  EXPECT_STREQ(os_realpath((t / "nothing").c_str(), real), "");
}

TEST(OsFs, RemoveAndRename)
{
  TempDir t;
  fstest::spit(t / "a", "x");
  EXPECT_EQ(os_rename((t / "a").c_str(), (t / "b").c_str()), 0);
  EXPECT_EQ(os_path_type((t / "b").c_str()), 1);
  EXPECT_EQ(os_remove((t / "b").c_str()), 0);
  EXPECT_EQ(os_path_type((t / "b").c_str()), 2);
}

TEST(OsFs, ExecutableDirectoryEndsWithSlash)
{
  char name[4096], dir[4096];
  ASSERT_EQ(os_exe_get_name(name, sizeof(name)), 0);
  ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
  std::string d = dir, n = name;
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), '/');
  // The directory must be a literal prefix of the full name: for /x/bin/prog it is "/x/bin/", and
  // the remaining "prog" holds no further slash.
  EXPECT_EQ(n.substr(0, d.size()), d);
  EXPECT_EQ(n.find('/', d.size()), std::string::npos) << "only the file name follows";
  EXPECT_EQ(os_path_type(name), 1);

  char tiny[4];
  EXPECT_EQ(os_exe_get_dir(tiny, sizeof(tiny)), -1);
}

TEST(OsFs, AttrFromStat)
{
  TempDir t;
  fstest::spit(t / "f", "12345");
  symlink("f", (t / "l").c_str());
  struct Case {
    std::string path;
    bool follow;
    uint32_t type;
  } cases[] = {{t.path(), true, 1}, {t / "f", true, 2}, {t / "l", false, 0x102}, {"/dev/null", true, 2}};
  for (const Case &c : cases) {
    struct stat st;
    // The link row uses lstat so that the record describes the link itself. Its expected type
    // 0x102 is the non-directory value 2 with 0x100 added; /dev/null shows that a device also
    // counts as 2.
    ASSERT_EQ(c.follow ? stat(c.path.c_str(), &st) : lstat(c.path.c_str(), &st), 0);
    os_file_attr_t a;
    os_file_attr_from_stat(&st, &a);
    EXPECT_EQ(a.type, c.type) << c.path;
    EXPECT_EQ(a.mode, st.st_mode);
    EXPECT_EQ(a.size, st.st_size);
    EXPECT_EQ(a.ino, st.st_ino);
    EXPECT_EQ(a.mtime.sec, st.st_mtim.tv_sec);
    EXPECT_EQ(a.mtime.nsec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    EXPECT_EQ(a.blocks, static_cast<uint64_t>(st.st_blocks));
  }
}

TEST(OsFs, ConsolePrintColours)
{
  struct Case {
    int colour;
    const char *expect;
  } cases[] = {
      {0, "hello"},
      {8, "\033[01;31mhello\033[0m"},
      {9, "\033[01;07;31mhello\033[0m"},
      {2, "\033[07;37mhello\033[0m"},
      {42, "\033[37mhello\033[0m"}, /* any other code */
      {-1, "\033[37mhello\033[0m"},
  };
  // Colour 0 adds no escape codes at all. The others open with their own sequence and end with the
  // reset, and codes outside the known set, negative ones included, fall back to 37.
  for (const Case &c : cases) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_console_print(f, c.colour, "hello"), 0);
    // Read before fclose, because a tmpfile is deleted when it is closed.
    EXPECT_EQ(read_stream(f), c.expect) << c.colour;
    fclose(f);
  }
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  os_console_printf(f, 3, "%s=%d", "n", 7);
  EXPECT_EQ(read_stream(f), "\033[32mn=7\033[0m");
  fclose(f);
}

TEST(OsFs, ArgvJoinQuotesBlanksAndRefusesOverflow)
{
  char *argv[] = {const_cast<char *>("qnbd"), const_cast<char *>("-c"), const_cast<char *>("my file.ini")};
  char out[64];
  ASSERT_EQ(os_argv_join(3, argv, out, sizeof(out)), 0);
  // Each argument is followed by a blank, the last one too, and only the one containing a blank is
  // quoted.
  EXPECT_STREQ(out, "qnbd -c \"my file.ini\" ");
  // "qnbd -c " alone takes all 8 bytes and leaves no room for a terminator. On overflow the output
  // is emptied rather than left half joined.
  char small[8];
  EXPECT_EQ(os_argv_join(3, argv, small, sizeof(small)), -1);
  EXPECT_STREQ(small, "");
}

class OptKv : public ::testing::Test {
 protected:
  int port = 10809;
  int readonly = 1;
  char *name = nullptr;
  // OS_OPT_KV_INT rows are converted to an int on apply, while the row with 0 stores a string
  // through a char pointer. The row with a null key ends the table.
  os_opt_kv_t table[4] = {
      {"nbd_server_port", &port, OS_OPT_KV_INT, nullptr},
      {"nbd_readonly_flag", &readonly, OS_OPT_KV_INT, nullptr},
      {"label", &name, 0, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };
  void TearDown() override
  {
    // The rows' values and the string that apply stored in name are separate allocations, so both
    // are released. A test may already have freed the table; its values are then null and a second
    // call is fine.
    os_opt_kv_free(table);
    os_free(name);
  }
};

TEST_F(OptKv, KeysMatchInAnyCaseAndApplyConverts)
{
  fstest::LogCapture log;
  EXPECT_EQ(os_opt_kv_get(table, "NBD_Server_Port=10900"), 0);
  EXPECT_EQ(os_opt_kv_get(table, "label=disk one"), 0);
  EXPECT_EQ(os_opt_kv_get(table, "nbd_server_port=10901"), 0) << "a later setting replaces the value";
  EXPECT_EQ(port, 10809) << "nothing is stored before apply";
  os_opt_kv_apply(table);
  EXPECT_EQ(port, 10901);
  EXPECT_EQ(readonly, 1) << "a row without a value keeps its target";
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "disk one");
  os_opt_kv_free(table);
  EXPECT_EQ(table[0].value, nullptr);
}

TEST_F(OptKv, SyntaxErrorsAndUnknownKeysAreRefused)
{
  fstest::LogCapture log;
  EXPECT_EQ(os_opt_kv_get(table, "nbd_server_port"), -1);
  EXPECT_TRUE(log.has("nbd_server_port syntax error Example: k=v\n"));
  EXPECT_EQ(table[0].value, nullptr) << "a malformed setting must not touch the row";
  EXPECT_EQ(os_opt_kv_get(table, "bogus=1"), -1);
  EXPECT_TRUE(log.has("unsupported key [bogus]\n"));
  std::string long_value = "label=" + std::string(300, 'v');
  EXPECT_EQ(os_opt_kv_get(table, long_value.c_str()), -1) << "values are capped at 255 characters";
  // Applying after nothing but refused settings must leave the defaults in place.
  os_opt_kv_apply(table);
  EXPECT_EQ(port, 10809);
}

TEST_F(OptKv, ListPrintsTheKeysAndExits)
{
  // "list" ends the process, so it runs in a death-test child. The pattern is matched against the
  // child's standard error, which is where the keys must appear, in table order.
  EXPECT_EXIT(os_opt_kv_get(table, "list"), ::testing::ExitedWithCode(0),
              "support the following key settings\nnbd_server_port\nnbd_readonly_flag\nlabel\n");
}

TEST(OsFs, StdinGetsReadsOneLine)
{
  TempDir t;
  fstest::spit(t / "in", "first\nsecond\n");
  FILE *saved = stdin;
  FILE *f = fopen((t / "in").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Here stdin is an assignable variable, so the helper reads the file through it. It is restored
  // before fclose so that nothing later reads from a closed stream.
  stdin = f;
  char line[64];
  // The newline stays in the buffer, and the end of the input is reported as null.
  EXPECT_STREQ(os_stdin_gets(line, sizeof(line)), "first\n");
  EXPECT_STREQ(os_stdin_gets(line, sizeof(line)), "second\n");
  EXPECT_EQ(os_stdin_gets(line, sizeof(line)), nullptr);
  stdin = saved;
  fclose(f);
}

}  // namespace
