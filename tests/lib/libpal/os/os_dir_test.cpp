// Directory listings on a scratch tree: entry types and their bits, the
// skip flags, link targets, filters, file and attribute hashes, the
// subdirectory test and pruning to the newest files.
#include "libpal/os/os_dir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>

#include "lib/libpal/os/os_fs_test_util.h"

namespace {

using fstest::TempDir;

// Turns each directory listing into a map keyed by entry name, so the cases can look entries up
// without depending on the order in which the file system returns them. The fixture builds a fresh
// tree with eight top-level entries for each test, and the expected counts rest on exactly that
// set. Failed opens, the subdirectory test and pruning are called directly, since they give no
// listing to collect. The last two tests do without the fixture: one reads the real root
// directory, the other fills a scratch directory with numbered logs.
struct Seen {
  uint32_t type;
  std::string link;
  std::string extras;
  std::string hash;
  int64_t size;
};

// Copies what it needs from an entry before the next read, so the map stays valid after the close.
// Null extras become an empty string, and a failed open records a failure and gives an empty map.
std::map<std::string, Seen> list(const os_dir_opts_t &opts)
{
  std::map<std::string, Seen> out;
  os_dir_t *d = os_dir_open_ex(&opts);
  EXPECT_NE(d, nullptr) << opts.path;
  if (d == nullptr) return out;
  for (os_dir_entry_t *e; (e = os_readdir(d)) != nullptr;)
    out[e->name] = {e->attr.type, e->link, e->extras ? e->extras : "", e->hash, e->attr.size};
  // The loop stops at any null, so errno is checked at once, before os_dir_close can change it.
  EXPECT_EQ(errno, 0) << "the end of a listing is not an error";
  os_dir_close(d);
  return out;
}

std::map<std::string, Seen> list(const std::string &path, uint32_t flags = 0, const char *filter = nullptr)
{
  return list(os_dir_opts_t{flags, path.c_str(), filter, nullptr, 0});
}

class Tree : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fstest::spit(t / "file.txt", "abc");
    fstest::spit(t / "sub/inner/deep.txt", "x");
    fstest::spit(t / "leaf/only.txt", "x");
    ASSERT_EQ(symlink("file.txt", (t / "to_file").c_str()), 0);
    ASSERT_EQ(symlink("sub", (t / "to_dir").c_str()), 0);
    ASSERT_EQ(symlink("missing", (t / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
    /* A hole of 1 MiB with one byte at its end. */
    int fd = open((t / "sparse.img").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "z", 1, 1 << 20), 1);
    close(fd);
  }
  TempDir t;
};

TEST_F(Tree, TypesBitsAndLinkTargets)
{
  auto seen = list(t.path(), OS_DIR_F_SUBDIR);
  EXPECT_EQ(seen.count("."), 0u);
  EXPECT_EQ(seen.count(".."), 0u);
  // The low byte is the kind: 1 directory, 2 file, 3 the fifo. Higher bits are added to it: 0x100
  // for a link, 0x400 for the sparse file, 0x1000 for a directory with a subdirectory. So to_dir
  // is 0x100 | 1, and dangling, with no target to take a kind from, counts as a file: 0x100 | 2.
  struct Case {
    const char *name;
    uint32_t type;
    const char *link;
  } cases[] = {
      {"file.txt", 2, ""},
      {"sub", 1 | 0x1000, ""}, /* has the subdirectory "inner" */
      {"leaf", 1, ""},         /* holds only a file */
      {"to_file", 0x102, "file.txt"},
      {"to_dir", 0x101, "sub"}, /* the target's type, and no subdirectory bit for a link */
      {"dangling", 0x102, "missing"},
      {"fifo", 3, ""},
      {"sparse.img", 0x402, ""},
  };
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const Case &c : cases) {
    // Must come before the lookups below, because operator[] would insert an empty entry for a
    // missing name.
    ASSERT_EQ(seen.count(c.name), 1u) << c.name;
    EXPECT_EQ(seen[c.name].type, c.type) << c.name;
    EXPECT_EQ(seen[c.name].link, c.link) << c.name;
  }
  EXPECT_EQ(seen["file.txt"].size, 3);
  // 8 is the length of the link text "file.txt"; the file it points to has 3 bytes.
  EXPECT_EQ(seen["to_file"].size, 8) << "attributes are the link's own";
}

TEST_F(Tree, AbsoluteLinkTargets)
{
  auto seen = list(t.path(), OS_DIR_F_LINK_ABS);
  EXPECT_EQ(seen["to_file"].link, t / "file.txt");
  // A target that does not exist still gets the directory put in front.
  EXPECT_EQ(seen["dangling"].link, t / "missing");
}

TEST_F(Tree, SkipFlagsDecideOnTheLowType)
{
  auto dirs = list(t.path(), OS_DIR_F_DIRS_ONLY);
  EXPECT_EQ(dirs.size(), 3u);
  // Each count is 0 or 1, so a sum of 3 means that all three names are present. The link to_dir is
  // among them because its low type is 1.
  EXPECT_EQ(dirs.count("sub") + dirs.count("leaf") + dirs.count("to_dir"), 3u);

  auto others = list(t.path(), OS_DIR_F_NO_DIRS);
  EXPECT_EQ(others.size(), 5u);
  EXPECT_EQ(others.count("sub") + others.count("leaf") + others.count("to_dir"), 0u);
}

TEST_F(Tree, FilterIsAGlobListMatchedWithCase)
{
  // The bar separates patterns and one match is enough: "*.txt" takes file.txt, "to_*" takes both
  // links.
  auto seen = list(t.path(), 0, "*.txt|to_*");
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count("file.txt") + seen.count("to_file") + seen.count("to_dir"), 3u);
  EXPECT_TRUE(list(t.path(), 0, "*.TXT").empty());
}

TEST_F(Tree, ListingALinkListsItsTarget)
{
  auto seen = list(t / "to_dir");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count("inner"), 1u);
}

TEST_F(Tree, OpenFailures)
{
  errno = 0;
  EXPECT_EQ(os_dir_open((t / "missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_dir_open((t / "file.txt").c_str()), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
  fstest::LogCapture log;
  // The directory itself is valid, so only the algorithm name can make this open fail.
  os_dir_opts_t bad = {OS_DIR_F_HASH, t.path().c_str(), nullptr, "sha7", 1024};
  EXPECT_EQ(os_dir_open_ex(&bad), nullptr) << "an unknown hash algorithm fails the open";
}

TEST_F(Tree, HashesAndAttributeLists)
{
  /* "abc" in md5. */
  const std::string abc_md5 = "900150983cd24fb0d6963f7d28e17f72";
  if (lsetxattr((t / "file.txt").c_str(), "user.k", "abc", 3, 0) != 0) {
    // Where attributes are refused, the content hash is still checked before the test is skipped.
    auto seen = list(os_dir_opts_t{OS_DIR_F_HASH, t.path().c_str(), "file.txt", "md5", 1 << 20});
    EXPECT_EQ(seen["file.txt"].hash, abc_md5);
    GTEST_SKIP() << "this file system refuses user attributes";
  }
  ASSERT_EQ(lsetxattr((t / "file.txt").c_str(), "user.empty", "", 0, 0), 0);

  auto plain = list(t.path(), OS_DIR_F_XATTR, "file.txt|fifo");
  const std::string a = plain["file.txt"].extras;
  // Searched for as a whole line, so other attributes on the file and their order do not matter.
  EXPECT_NE(a.find("user.k\tX\t3\n"), std::string::npos) << a;
  EXPECT_NE(a.find("user.empty\tX\t0\n"), std::string::npos) << a;
  EXPECT_EQ(plain["file.txt"].hash, "") << "no hashes without the hash flag";
  EXPECT_EQ(plain["fifo"].extras, "") << "no attributes: no extras";

  // The hash flag alone also brings the attribute list. The limit of 4 MiB lies above sparse.img,
  // which is 1 MiB and one byte long, so that file is hashed too.
  auto hashed = list(os_dir_opts_t{OS_DIR_F_HASH, t.path().c_str(), nullptr, "md5", 4 << 20});
  EXPECT_EQ(hashed["file.txt"].hash, abc_md5);
  const std::string h = hashed["file.txt"].extras;
  // The attribute value is the same "abc" as the file content, so one digest serves both. An empty
  // value keeps the last tab but has no digest after it.
  EXPECT_NE(h.find("user.k\tX\t3\t" + abc_md5 + "\n"), std::string::npos) << h;
  EXPECT_NE(h.find("user.empty\tX\t0\t\n"), std::string::npos) << h;
  EXPECT_EQ(hashed["to_file"].hash, "") << "only regular files are hashed";
  EXPECT_EQ(hashed["sparse.img"].hash.size(), 32u) << "sparse files are regular files";
  EXPECT_EQ(hashed["fifo"].hash, "");

  // The file has 3 bytes and the limit is 2: the hash stays empty instead of covering a part.
  auto capped = list(os_dir_opts_t{OS_DIR_F_HASH, t.path().c_str(), "file.txt", "md5", 2});
  EXPECT_EQ(capped["file.txt"].hash, "") << "larger than the hash limit";
}

TEST_F(Tree, SubdirTest)
{
  EXPECT_EQ(os_dir_is_has_subdir((t / "sub").c_str()), 1);
  EXPECT_EQ(os_dir_is_has_subdir((t / "leaf").c_str()), 0);
  // The target is absolute because a relative "sub" would be looked up inside leaf.
  ASSERT_EQ(symlink((t / "sub").c_str(), (t / "leaf/link_to_dir").c_str()), 0);
  EXPECT_EQ(os_dir_is_has_subdir((t / "leaf").c_str()), 0) << "links to directories do not count";
  EXPECT_EQ(os_dir_is_has_subdir((t / "missing").c_str()), -1);
}

TEST(OsDir, MountPointsAreMarked)
{
  struct stat root, proc;
  if (stat("/", &root) != 0 || stat("/proc", &proc) != 0 || root.st_dev == proc.st_dev)
    GTEST_SKIP() << "/proc is not a separate mount here";
  auto seen = list("/", OS_DIR_F_MOUNTS | OS_DIR_F_DIRS_ONLY, "proc");
  ASSERT_EQ(seen.size(), 1u);
  // With the mounts flag a mount point looks like a link to a directory, 0x100 | 1, with "." as
  // its target.
  EXPECT_EQ(seen["proc"].type, 0x101u);
  EXPECT_EQ(seen["proc"].link, ".");
  auto plain = list("/", OS_DIR_F_DIRS_ONLY, "proc");
  EXPECT_EQ(plain["proc"].type, 1u);
}

TEST(OsDir, PruneKeepsTheNewestNames)
{
  TempDir t;
  for (int i = 1; i <= 12; i++) {
    char name[32];
    // Two digits with a leading zero make the order of the names equal the order of the numbers.
    snprintf(name, sizeof(name), "qnbd_%02d.log", i);
    fstest::spit(t / name, "x");
  }
  fstest::spit(t / "other.txt", "x");
  ASSERT_EQ(mkdir((t / "dir_99.log").c_str(), 0755), 0);
  ASSERT_EQ(symlink("qnbd_12.log", (t / "qnbd_13.log").c_str()), 0);

  ASSERT_EQ(os_dir_prune(t.path().c_str(), "qnbd_*.log", 10), 0);
  /* 13 candidates (the link counts as a file): the three first names go. */
  for (const char *gone : {"qnbd_01.log", "qnbd_02.log", "qnbd_03.log"}) EXPECT_FALSE(fstest::exists(t / gone)) << gone;
  for (int i = 4; i <= 13; i++) {
    char name[32];
    snprintf(name, sizeof(name), "qnbd_%02d.log", i);
    EXPECT_TRUE(fstest::exists(t / name)) << name;
  }
  EXPECT_TRUE(fstest::exists(t / "other.txt"));
  EXPECT_TRUE(fstest::exists(t / "dir_99.log"));

  EXPECT_EQ(os_dir_prune(t.path().c_str(), "qnbd_*.log", 10), 0) << "nothing more to do";
  // Keeping 0 files removes each remaining match and still returns 0.
  EXPECT_EQ(os_dir_prune(t.path().c_str(), "qnbd_*.log", 0), 0);
  EXPECT_FALSE(fstest::exists(t / "qnbd_13.log"));
  EXPECT_TRUE(fstest::exists(t / "other.txt"));
  EXPECT_EQ(os_dir_prune((t / "missing").c_str(), "*", 1), -1);
}

}  // namespace
