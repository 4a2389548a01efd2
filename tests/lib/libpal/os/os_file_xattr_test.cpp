// The attribute kind: one extended attribute opened as a file through a part
// list, checked against Python's os.getxattr/os.setxattr. Skipped when the
// file system refuses user attributes.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>

#include "libpal/os/os_file.h"
#include "lib/libpal/os/os_file_test_util.h"

// Opens one extended attribute as a file and compares both directions with outside views of it:
// values written through the handle are read back by Python or lgetxattr, and values set from
// outside are read through the handle. A part list built by parts() names the file and the
// attribute, and the fixture skips its tests if a probe attribute cannot be set. The two sorts of
// handle differ: one opened for reading works on the value taken at open, while one opened for
// writing replaces the stored value on each write and asks for its size afresh.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using filetest::TempDir;

// Returns standard output only. A command that fails to start or exits with an error shows up as
// missing output, not as a failure of its own.
std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

/* Every attribute of path as Python reads it (one run; Python starts slowly). */
std::map<std::string, std::string> py_attrs(const std::string &path)
{
  // Values are printed as hex so that NUL bytes and newlines inside them cannot break the
  // one-line-per-attribute format.
  std::string text =
      run("python3 -c \"import os,sys\n"
          "for n in os.listxattr(sys.argv[1], follow_symlinks=False):\n"
          "  print(n, os.getxattr(sys.argv[1], n, follow_symlinks=False).hex())\" '" +
          path + "' 2>/dev/null");
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // On a last line without a newline, nl is npos and the oversized count simply takes the rest
    // of the text.
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string value, hex = line.substr(sp + 1);
    // Each pair of digits gives one byte, so "01ff" becomes the two bytes 01 and ff; an empty
    // value yields an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      value.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out[line.substr(0, sp)] = value;
  }
  return out;
}

// The value travels as hex because a command-line argument cannot hold a NUL byte.
void py_set(const std::string &path, const std::string &name, const std::string &hex)
{
  run("python3 -c \"import os,sys; os.setxattr(sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3]))\" '" + path +
      "' '" + name + "' '" + hex + "'");
}

/* The value through the system call, for the steps between Python checks. */
std::string sys_get(const std::string &path, const char *name)
{
  // 65536 bytes is the largest attribute value Linux accepts, so no value is cut. An error comes
  // back as its text in angle brackets, which makes a failed comparison explain itself.
  char buf[65536];
  ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<" + std::string(strerror(errno)) + ">" : std::string(buf, static_cast<size_t>(n));
}

// For "/d/f" and "k" this gives "/d/f", "X" and "k", each with its NUL; the string's own
// terminator then supplies the empty part that ends the list.
std::string parts(const std::string &path, const std::string &name) { return path + '\0' + "X" + '\0' + name + '\0'; }

class XattrFile : public ::testing::Test {
 protected:
  void SetUp() override
  {
    file_ = dir_ / "f";
    filetest::spit(file_, "content");
    // Tried on the scratch file itself, since support depends on the file system that holds it.
    // The skip leaves SetUp at once, so the removal below runs only after the probe was stored.
    if (setxattr(file_.c_str(), "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "user extended attributes refused: " << strerror(errno);
    removexattr(file_.c_str(), "user.probe");
  }
  os_file_t *open_attr(const std::string &name, uint32_t flags)
  {
    // Kept in a member so that a test can still compare the list with the handle's path after the
    // open.
    list_ = parts(file_, name);
    return os_file_open(list_.c_str(), flags | OS_FILE_PARTS);
  }
  TempDir dir_;
  std::string file_;
  std::string list_;
};

TEST_F(XattrFile, WritesReplaceTheWholeValue)
{
  // The name has a dot but no namespace the kind knows, so it is stored as "user.qnbd.note".
  os_file_t *f = open_attr("qnbd.note", OS_FILE_RDWR);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_STREQ(f->ops->name, "xattr");
  // Compared by length, because a string comparison would stop at the NUL after the path.
  EXPECT_EQ(memcmp(f->path, list_.data(), list_.size()), 0);
  EXPECT_EQ(os_file_write(f, "a longer value", 14), 14);
  EXPECT_EQ(sys_get(file_, "user.qnbd.note"), "a longer value");
  // The shorter value must stand alone, with no tail of the earlier 14 bytes behind it.
  EXPECT_EQ(os_file_write(f, "v2", 2), 2);
  EXPECT_EQ(sys_get(file_, "user.qnbd.note"), "v2");
  // An empty write reports 0 and keeps the old value; it does not clear the attribute.
  EXPECT_EQ(os_file_write(f, "", 0), 0);
  EXPECT_EQ(sys_get(file_, "user.qnbd.note"), "v2");
  {
    filetest::LogCapture cap;
    // Since a write replaces the whole value, only offset 0 is accepted for a positioned one.
    EXPECT_EQ(os_file_pwrit(f, "zz", 2, 10), -1);
    EXPECT_EQ(filetest::texts(), std::vector<std::string>{"Must be written from scratch and completed in one go.\n"});
  }
  // Six bytes, 00 01 ff 00 65 6e, to show that the length and not a NUL decides where the value
  // ends.
  std::string bin("\0\x01\xff\0end", 6);
  EXPECT_EQ(os_file_pwrit(f, bin.data(), bin.size(), 0), 6);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(filetest::slurp(file_), "content");

  /* A name with its namespace is kept as given. */
  f = open_attr("user.explicit", OS_FILE_WRONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_write(f, "e", 1), 1);
  os_file_close(f);
  auto attrs = py_attrs(file_);
  EXPECT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs["user.qnbd.note"], bin);
  EXPECT_EQ(attrs["user.explicit"], "e");
}

TEST_F(XattrFile, WriteOpenCreatesAMissingFile)
{
  // Neither the file nor its two parent directories exist; the open makes them all and leaves the
  // file itself empty.
  const std::string missing = dir_ / "new/deeper/file";
  std::string list = parts(missing, "k");
  os_file_t *f = os_file_open(list.c_str(), OS_FILE_WRONLY | OS_FILE_PARTS);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_EQ(os_file_write(f, "val", 3), 3);
  os_file_close(f);
  EXPECT_EQ(filetest::slurp(missing), "");
  EXPECT_EQ(sys_get(missing, "user.k"), "val");
}

TEST_F(XattrFile, ReadsTheValueTakenAtOpen)
{
  std::string hex;
  std::string value;
  for (int i = 0; i < 3000; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", (i * 7) & 0xff);
    hex += b;
    // The pattern runs through all 256 byte values, NUL included, before it repeats.
    value.push_back(static_cast<char>((i * 7) & 0xff));
  }
  py_set(file_, "user.blob", hex);

  os_file_t *f = open_attr("blob", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_EQ(os_file_size(f), 3000);
  std::string got;
  char buf[1024];
  int64_t n;
  while ((n = os_file_read(f, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  // 3000 bytes arrive as 1024, 1024 and 952; the next read must return 0 for the end and not -1.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, value);
  EXPECT_EQ(os_file_offset(f), 3000);
  // Only five bytes remain after 2995, so the read is short; one that starts past the end returns
  // 0.
  EXPECT_EQ(os_file_pread(f, buf, 10, 2995), 5);
  EXPECT_EQ(std::string(buf, 5), value.substr(2995));
  EXPECT_EQ(os_file_pread(f, buf, 10, 5000), 0);
  EXPECT_EQ(os_file_pread(f, buf, 4, 100), 4);
  EXPECT_EQ(std::string(buf, 4), value.substr(100, 4));

  os_file_info_t info;
  ASSERT_EQ(os_file_get_info(f, &info), 0);
  EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
  EXPECT_EQ(info.size, 3000);
  // A positioned read moves the offset in this kind: the last one took 4 bytes at 100, which
  // leaves 104.
  EXPECT_EQ(info.offset, 104);
  EXPECT_EQ(info.block_size, 512);
  EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), -1);
  EXPECT_EQ(os_file_fsync(f), 0);
  EXPECT_EQ(os_file_ftruncate(f, 0), 0);

  /* The handle holds the value read at open. */
  ASSERT_EQ(lsetxattr(file_.c_str(), "user.blob", "new", 3, 0), 0);
  EXPECT_EQ(os_file_size(f), 3000);
  os_file_close(f);
}

TEST_F(XattrFile, MissingAttributesAndLinksAreNotOpened)
{
  errno = 0;
  EXPECT_EQ(open_attr("absent", OS_FILE_RDONLY), nullptr);
  EXPECT_EQ(errno, ENODATA);

  ASSERT_EQ(lsetxattr(file_.c_str(), "user.behind", "hi", 2, 0), 0);
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  std::string list = parts(link, "behind");
  // The attribute sits on the target, but the open does not follow the link and so must not find
  // it.
  EXPECT_EQ(os_file_open(list.c_str(), OS_FILE_RDONLY | OS_FILE_PARTS), nullptr);
}

/* A handle opened for writing read nothing at open: its read, size and
 * information calls must answer, not touch the missing value. */
TEST_F(XattrFile, WriteHandleSurvivesReadAndSize)
{
  os_file_t *f = open_attr("w", OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  char buf[8];
  errno = 0;
  EXPECT_EQ(os_file_read(f, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(os_file_pread(f, buf, sizeof buf, 0), -1);
  // An attribute not yet stored counts as size 0, not as an error; after the write the size
  // follows the stored value.
  EXPECT_EQ(os_file_size(f), 0); /* nothing stored yet */
  EXPECT_EQ(os_file_write(f, "12345", 5), 5);
  EXPECT_EQ(os_file_size(f), 5);
  os_file_info_t info;
  ASSERT_EQ(os_file_get_info(f, &info), 0);
  EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
  EXPECT_EQ(info.size, 5);
  uint64_t cls = 9;
  errno = EIO;
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, sizeof cls), 1);
  // This kind puts EIO in class 1, and the preset 9 shows that the answer was written.
  EXPECT_EQ(cls, 1u);
  os_file_close(f);
}

}  // namespace
