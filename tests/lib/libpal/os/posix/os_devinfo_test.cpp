// System, volume and device facts. Devices and mounts come from a fixture
// sysfs tree, a fixture by-label directory and a fixture mount table whose
// mount points are real scratch directories (so statvfs has something to
// measure); a few checks read the live system.
#include "libpal/os/posix/os_devinfo.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lib/libpal/os/os_fs_test_util.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_sysinfo_linux.h"

namespace {

using fstest::spit;
using fstest::TempDir;

// Points the device and mount queries at an invented machine and checks their answers. SetUp
// builds a scratch tree for each fixture test with sysfs entries, label links and a mount table,
// then stores the three paths in src, which the tests pass to the calls under test. Tests that
// need a failure build a src of their own with a path that does not exist. The last three tests
// use no fixture: they check the walk up to an existing directory and compare the live answers
// with what uname and the real mounts say.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override
  {
    const std::string b = t / "sys/block";
    // 2048 units of 512 bytes make 1 MiB. The 4096-byte logical block two lines down is there to
    // catch a size computed from the wrong unit, which would give 8 MiB.
    spit(b + "/sda/size", "2048\n");
    spit(b + "/sda/dev", "8:0\n");
    spit(b + "/sda/queue/logical_block_size", "4096\n");
    // The trailing blanks are deliberate: DeviceFacts expects the model trimmed to "QEMU
    // HARDDISK".
    spit(b + "/sda/device/model", "QEMU HARDDISK   \n");
    // Partitions are subdirectories of their disk and hold a partition file. They get no queue or
    // model here, so those answers for sda1 must come from sda.
    spit(b + "/sda/sda1/size", "1024\n");
    spit(b + "/sda/sda1/dev", "8:1\n");
    spit(b + "/sda/sda1/partition", "1\n");
    spit(b + "/sda/sda2/size", "512\n");
    spit(b + "/sda/sda2/dev", "8:2\n");
    spit(b + "/sda/sda2/partition", "2\n");
    spit(b + "/sda/holders/.keep", ""); /* a directory that is no partition */
    // Sysfs writes a slash inside a device name as an exclamation mark, so this entry is
    // /dev/cciss/c0d0.
    spit(b + "/cciss!c0d0/size", "100\n");
    spit(b + "/cciss!c0d0/dev", "104:0\n");
    spit(b + "/vdb/size", "8\n");
    spit(b + "/vdb/dev", "252:16\n");     /* no queue, no model */
    spit(t / "etc/secret/size", "666\n"); /* outside the block directory */

    std::filesystem::create_directories(t / "by-label");
    // The doubled backslash puts a literal \x20 in the link name, which must be decoded to a
    // blank. The fixture creates no file at the link targets, so a label has to be matched by the
    // last part of the link text.
    symlink("../../sda1", (t / "by-label/My\\x20Disk").c_str());
    symlink("../../vdb", (t / "by-label/scratch").c_str());

    std::filesystem::create_directories(t / "mnt/sub");
    std::filesystem::create_directories(t / "mntx");
    std::filesystem::create_directories(t / "with space");
    const std::string root = t.path();
    // The ext4 line for mnt carries an optional shared:1 field and the others have none, so the
    // type must be found after the lone dash and not at a fixed column. The garbage line stands
    // before the vdb line on purpose: a parser that stopped there would miss the xfs mount.
    spit(t / "mountinfo",
         "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
         "90 27 8:1 / " +
             root +
             "/mnt rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "91 90 8:1 /sub " +
             root +
             "/mntx rw - ext4 /dev/sda1 rw\n" /* bind mount of a subtree */
             "92 27 0:50 / " +
             root +
             "/with\\040space rw - averyveryverylongfstype tmpfs rw\n"
             "garbage line\n"
             "93 27 252:16 / " +
             root + "/mnt/sub rw - xfs /dev/vdb rw\n");
    sysfs = t / "sys";
    mountinfo = t / "mountinfo";
    by_label = t / "by-label";
    src = {sysfs.c_str(), mountinfo.c_str(), by_label.c_str()};
  }
  // Queries one device and reports a mismatch with expect without ending the test. The struct
  // comes back even then, and make_unique value-initialises it before the call.
  std::unique_ptr<os_devinfo_t> info(const std::string &dev, int expect = 0)
  {
    auto out = std::make_unique<os_devinfo_t>();
    EXPECT_EQ(os_devinfo_get(&src, dev.c_str(), out.get()), expect) << dev;
    return out;
  }
  TempDir t;
  std::string sysfs, mountinfo, by_label;
  // Holds bare pointers into the three strings above, so those must stay unchanged while src is in
  // use.
  os_devinfo_src_t src;
};

TEST_F(Fixture, DeviceFacts)
{
  auto p = info("/dev/sda1");
  EXPECT_STREQ(p->name, "sda1");
  EXPECT_STREQ(p->disk, "sda");
  EXPECT_EQ(p->is_partition, 1u);
  EXPECT_EQ(p->size, 1024u * 512) << "sysfs sizes are 512-byte units whatever the sector size";
  EXPECT_EQ(p->sector_size, 4096u) << "the disk's logical block size";
  EXPECT_EQ(p->major, 8u);
  EXPECT_EQ(p->minor, 1u);
  EXPECT_STREQ(p->model, "QEMU HARDDISK");
  EXPECT_STREQ(p->label, "My Disk");
  EXPECT_EQ(p->mounted, 1u);
  // Two table lines carry 8:1. The one whose root is / wins over the one whose root is /sub.
  EXPECT_EQ(std::string(p->mnt_dir), t / "mnt") << "the mount of the whole file system, not the bind mount";
  EXPECT_STREQ(p->fs_type, "ext4");

  // The whole disk does not inherit the mount or the label of its partition sda1.
  auto d = info("/dev/sda");
  EXPECT_EQ(d->is_partition, 0u);
  EXPECT_EQ(d->size, 2048u * 512);
  EXPECT_EQ(d->mounted, 0u);
  EXPECT_STREQ(d->label, "");

  auto v = info("/dev/vdb");
  EXPECT_EQ(v->sector_size, 512u) << "default when the queue is not readable";
  EXPECT_STREQ(v->model, "");
  EXPECT_STREQ(v->label, "scratch");
  EXPECT_STREQ(v->fs_type, "xfs");

  auto c = info("/dev/cciss/c0d0");
  EXPECT_STREQ(c->name, "cciss!c0d0");
  EXPECT_EQ(c->size, 100u * 512);
}

TEST_F(Fixture, NamesNeverLeaveTheBlockDirectory)
{
  // Each name must fail for its form or its place, not just because nothing is there.
  // "/dev/../../etc/secret" joined to sys/block would reach etc/secret in the scratch tree, which
  // does have a size file. "sda1" and "/home/sda1" end in a real partition but do not start with
  // /dev/.
  const char *bad[] = {"/dev/",        "/dev/..", "/dev/.",     "/dev/../../etc/secret", "/dev/sda/../sda1",
                       "/dev/holders", "sda1",    "/home/sda1", "/dev/sda1;touch pwned"};
  for (const char *dev : bad) {
    auto out = std::make_unique<os_devinfo_t>();
    // Cleared on each pass so that ENODEV left by the previous name cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(os_devinfo_get(&src, dev, out.get()), -1) << dev;
    EXPECT_EQ(errno, ENODEV) << dev;
  }
  // Had the last name reached a shell, touch would have left this file in the working directory.
  EXPECT_FALSE(fstest::exists("pwned"));
  EXPECT_FALSE(fstest::exists(t / "pwned"));
}

TEST_F(Fixture, DeviceList)
{
  char *text = os_devinfo_list(&src);
  ASSERT_NE(text, nullptr);
  // The list is one text, sorted, with a newline after each entry. The exclamation mark is turned
  // back into a slash, and holders is left out because it is no partition.
  EXPECT_STREQ(text, "/dev/cciss/c0d0\n/dev/sda\n/dev/sda1\n/dev/sda2\n/dev/vdb\n");
  os_free(text);
  const std::string nothing = t / "nothing";
  os_devinfo_src_t empty = {nothing.c_str(), nullptr, nullptr};
  EXPECT_EQ(os_devinfo_list(&empty), nullptr);
}

TEST_F(Fixture, MountOfAPathIsTheLongestPrefix)
{
  // For mntxyz, "mnt" is followed by x and "mntx" by y, neither of them a separator, so the answer
  // falls back to the root mount.
  struct Case {
    std::string path;
    std::string mount;
  } cases[] = {
      {t / "mnt", t / "mnt"},
      {t / "mnt/", t / "mnt"},
      {t / "mnt/file/that/does/not/exist", t / "mnt"},
      {t / "mnt/sub/x", t / "mnt/sub"},
      {t / "mntx/y", t / "mntx"}, /* a prefix only counts at a separator */
      {t / "mntxyz", "/"},
      {t / "with space/f", t / "with space"}, /* octal escapes are decoded */
      {"/nonexistent/a/b", "/"},
  };
  for (const Case &c : cases) {
    os_mount_t *m = new os_mount_t;
    EXPECT_EQ(os_mount_find_path(&src, c.path.c_str(), m), 0) << c.path;
    EXPECT_EQ(std::string(m->dir), c.mount) << c.path;
    char out[4096];
    EXPECT_EQ(os_statfs_mount_src(&src, c.path.c_str(), out), 0);
    EXPECT_EQ(std::string(out), c.mount) << c.path;
    delete m;
  }
  // Without a readable table even "/" is an error; the root mount is not assumed.
  const std::string missing = t / "missing";
  os_devinfo_src_t unreadable = {nullptr, missing.c_str(), nullptr};
  char out[4096];
  EXPECT_EQ(os_statfs_mount_src(&unreadable, "/", out), -1);
}

TEST_F(Fixture, MountOfADeviceNumber)
{
  auto m = std::make_unique<os_mount_t>();
  ASSERT_EQ(os_mount_find_dev(&src, 252, 16, m.get()), 0);
  EXPECT_EQ(std::string(m->dir), t / "mnt/sub");
  EXPECT_STREQ(m->source, "/dev/vdb");
  EXPECT_STREQ(m->root, "/");
  EXPECT_EQ(os_mount_find_dev(&src, 9, 9, m.get()), -1);
}

TEST_F(Fixture, DiskInformation)
{
  // The file does not exist, so the figures have to come from its nearest existing parent, mnt.
  // That is why they can be compared with statvfs on mnt.
  os_disk_info d;
  ASSERT_EQ(os_get_disk_info_src(&src, (t / "mnt/new/file").c_str(), &d), 0);
  struct statvfs v;
  ASSERT_EQ(statvfs((t / "mnt").c_str(), &v), 0);
  EXPECT_EQ(d.state, 0);
  EXPECT_EQ(d.name_max, 255);
  EXPECT_EQ(d.total_bytes, static_cast<uint64_t>(v.f_frsize) * v.f_blocks);
  EXPECT_GT(d.total_bytes, 0u);
  EXPECT_LE(d.avail_bytes, d.free_bytes);
  EXPECT_LE(d.free_bytes, d.total_bytes);
  EXPECT_STREQ(d.fs_type, "ext4");
  EXPECT_STREQ(d.volume_name, "My Disk");

  ASSERT_EQ(os_get_disk_info_src(&src, (t / "with space").c_str(), &d), 0);
  EXPECT_STREQ(d.fs_type, "averyveryverylo") << "15 characters at most";
  // d is reused from the first call, so this also shows that the old "My Disk" is overwritten when
  // a volume has no label.
  EXPECT_STREQ(d.volume_name, "");

  const std::string missing = t / "missing";
  os_devinfo_src_t unreadable = {nullptr, missing.c_str(), nullptr};
  EXPECT_EQ(os_get_disk_info_src(&unreadable, "/", &d), -1);
}

TEST_F(Fixture, MountInfoKeys)
{
  struct Case {
    std::string path;
    const char *key;
    std::string expect;
  } cases[] = {
      {"/dev/sda1", "mnt_dir", t / "mnt"},
      {"/dev/sda1", "mnt_type", "ext4"},
      {"/dev/sda2", "mnt_dir", ""},       /* not mounted */
      {"/dev/sdz9", "mnt_type", ""},      /* not a device */
      {t / "mnt/sub", "mnt_type", "xfs"}, /* a mount point names its volume */
      {t / "mnt/sub/..", "mnt_dir", t / "mnt"},
      {t / "mntx/../mnt", "mnt_type", "ext4"},
      {"/dev/sda1", "other", "untouched"},
  };
  for (const Case &c : cases) {
    // The preset text separates two outcomes that both return 0: a known key without an answer
    // writes an empty text, while an unknown key leaves the buffer alone.
    char out[4096] = "untouched";
    EXPECT_EQ(os_mnt_info_get_src(&src, c.path.c_str(), c.key, out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), c.expect) << c.path << " " << c.key;
  }
}

TEST_F(Fixture, MediaNames)
{
  struct Case {
    const char *dev;
    const char *name;
  } cases[] = {
      {"/dev/mem", "PhysicalMemory"}, {"/dev/pmem", "PhysicalMemory"}, {"/dev/ram", "PhysicalMemory"},
      {"/dev/sda", "QEMU HARDDISK"},  {"/dev/sda2", "QEMU HARDDISK"},  {"/dev/vdb", ""},
      {"/dev/nothing", ""},
  };
  for (const Case &c : cases) {
    char out[256] = "stale";
    EXPECT_EQ(os_dev_name_get_src(&src, out, sizeof(out), c.dev), 0);
    EXPECT_STREQ(out, c.name) << c.dev;
  }
  // Five bytes hold four characters and the terminator, so the model is cut to "QEMU".
  char small[5];
  os_dev_name_get_src(&src, small, sizeof(small), "/dev/sda1");
  EXPECT_STREQ(small, "QEMU");
}

TEST(DevInfo, ExistingParent)
{
  TempDir t;
  fstest::spit(t / "file", "x");
  struct Case {
    std::string path;
    std::string expect;
  } cases[] = {
      {"/nonexistent/a/b", "/"},
      {t / "x/y/", t.path()},
      {t / "file", t / "file"},
      {t.path() + "/", t.path()},
      {"/", "/"},
      {"", "/"},
      {"nonexistent_relative/x", "/"},
  };
  for (const Case &c : cases) {
    char out[4096];
    EXPECT_EQ(os_path_existing_parent(c.path.c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), c.expect) << "[" << c.path << "]";
  }
}

TEST(DevInfo, SystemLine)
{
  char line[1024];
  ASSERT_EQ(os_get_info(line, sizeof(line)), 0);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  char version[256];
  os_product_version(nullptr, version, sizeof(version));
  // The line is the five uname fields and the product version, joined by single blanks.
  std::string expect =
      std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine + " " + version;
  EXPECT_EQ(std::string(line), expect);
}

TEST(DevInfo, LiveSystem)
{
  char mnt[4096];
  ASSERT_EQ(os_statfs_mount("/", mnt), 0);
  EXPECT_STREQ(mnt, "/");
  os_disk_info d;
  ASSERT_EQ(os_get_disk_info("/tmp", &d), 0);
  EXPECT_GT(d.total_bytes, 0u);
  EXPECT_NE(d.fs_type[0], '\0');
  // Checked only where /proc is a mount of its own.
  if (os_statfs_mount("/proc/self", mnt) == 0 && std::string(mnt) == "/proc") {
    char type[64] = "";
    os_mnt_info_get("/proc", "mnt_type", type, sizeof(type));
    EXPECT_STREQ(type, "proc");
  }
}

}  // namespace
