// The system block device list text: the writer, a whole listing over a
// fixture sysfs tree, by-label directory and mount table (with the file
// systems' sizes faked), devices that are opened to be measured, and a smoke
// run on the live system.
#include "liblsblk/lsblk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "libpal/env/os_malloc.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir()
  {
    char tmpl[] = "/tmp/qnbd_lsblk_XXXXXX";
    const char *d = mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir()
  {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void spit(const std::string &path, const std::string &data)
{
  fs::create_directories(fs::path(path).parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

/* The owned text of a list call. */
std::string take(char *text)
{
  std::string s = text ? text : "";
  os_free(text);
  return s;
}

lsblk_dev_t record(uint64_t size, uint64_t free_bytes, uint32_t ssize, const char *model, const char *type,
                   const char *dir)
{
  lsblk_dev_t r{};
  r.size = size;
  r.free_bytes = free_bytes;
  r.sector_size = ssize;
  snprintf(r.model, sizeof r.model, "%s", model);
  snprintf(r.fs_type, sizeof r.fs_type, "%s", type);
  snprintf(r.mnt_dir, sizeof r.mnt_dir, "%s", dir);
  return r;
}

TEST(LsblkWriter, LinesInOrderNumberedWithoutGapsAndEachPathOnce)
{
  lsblk_list_t list;
  ASSERT_EQ(lsblk_list_init(&list, nullptr), 0);
  lsblk_dev_t full = record(5000000000ull, 123, 4096, "Disk One", "ext4", "/mnt/one");
  lsblk_dev_t bare = record(1024, LSBLK_FREE_UNKNOWN, 512, "", "", "");
  EXPECT_EQ(lsblk_add_dev(&list, "/dev/sdq", &full), 1);
  EXPECT_EQ(lsblk_add_dev(&list, "/dev/sdq1", &bare), 1);
  EXPECT_EQ(lsblk_add_dev(&list, "/dev/sdq", &bare), 0); /* already listed: no number used */
  EXPECT_EQ(lsblk_add_dev(&list, "/dev/sdr", &bare), 1);
  EXPECT_EQ(list.count, 3);
  /* A prefix of a listed name is not that name, nor the other way round. */
  EXPECT_EQ(lsblk_has_name(&list, "/dev/sd"), 0);
  EXPECT_EQ(lsblk_has_name(&list, "/dev/sdq11"), 0);
  EXPECT_EQ(lsblk_has_name(&list, "/dev/sdq1"), 1);
  EXPECT_EQ(take(lsblk_list_detach(&list)),
            "dev[0].name=[/dev/sdq]\n"
            "dev[0].len=[5000000000]\n"
            "dev[0].ssize=[4096]\n"
            "dev[0].free_bytes=[123]\n"
            "dev[0].mnt_type=[ext4]\n"
            "dev[0].mnt_dir=[/mnt/one]\n"
            "dev[0].model=[Disk One]\n"
            "dev[1].name=[/dev/sdq1]\n"
            "dev[1].len=[1024]\n"
            "dev[1].ssize=[512]\n"
            "dev[2].name=[/dev/sdr]\n"
            "dev[2].len=[1024]\n"
            "dev[2].ssize=[512]\n");
}

TEST(LsblkWriter, EmptyListDetachesToNull)
{
  lsblk_list_t list;
  ASSERT_EQ(lsblk_list_init(&list, nullptr), 0);
  EXPECT_EQ(lsblk_has_name(&list, "/dev/sda"), 0);
  EXPECT_EQ(lsblk_list_detach(&list), nullptr);
}

/* File-system sizes by mount point, in place of statvfs. */
std::map<std::string, std::pair<uint64_t, uint64_t>> g_volumes;

int fake_volume(const char *dir, uint64_t *total, uint64_t *free_bytes)
{
  auto it = g_volumes.find(dir);
  if (it == g_volumes.end()) return -1;
  *total = it->second.first;
  *free_bytes = it->second.second;
  return 0;
}

class LsblkFixture : public ::testing::Test {
 protected:
  void SetUp() override
  {
    const std::string b = t / "sys/block";
    spit(b + "/loop9/size", "0\n"); /* an empty slot */
    spit(b + "/loop9/dev", "7:9\n");
    spit(b + "/vdx/size", "4096\n");
    spit(b + "/vdx/dev", "252:0\n");
    spit(b + "/vdx/queue/logical_block_size", "4096\n");
    spit(b + "/vdx/device/model", "TESTDISK        \n");
    spit(b + "/vdx/vdx1/size", "2048\n");
    spit(b + "/vdx/vdx1/dev", "252:1\n");
    spit(b + "/vdx/vdx1/partition", "1\n");
    spit(b + "/vdx/vdx2/size", "1024\n");
    spit(b + "/vdx/vdx2/dev", "252:2\n");
    spit(b + "/vdx/vdx2/partition", "2\n");
    spit(b + "/vdy/size", "8\n");
    spit(b + "/vdy/dev", "252:16\n");
    spit(b + "/vdz/size", "100\n");
    spit(b + "/vdz/dev", "252:32\n");
    spit(b + "/vdw/size", "64\n"); /* known to the kernel, but it has no node */
    spit(b + "/vdw/dev", "252:64\n");
    for (const char *node : {"loop9", "vdx", "vdx1", "vdx2", "vdy", "vdz"}) spit(t / ("dev/" + std::string(node)), "");

    fs::create_directories(t / "by-label");
    symlink("../../vdy", (t / "by-label/backup").c_str());
    /* A label is whatever the medium says: this one carries a line feed and
     * a forged list line. */
    symlink("../../vdz", (t / "by-label/evil\\x0adev[9].name=[\\x2fetc\\x2fpasswd]").c_str());

    spit(t / "mountinfo",
         "27 1 252:48 / / rw - ext4 /dev/root rw\n"
         "40 27 252:1 / /mnt/data rw,relatime shared:1 - ext4 /dev/vdx1 rw\n"
         "41 27 252:2 / /mnt/zero rw - xfs /dev/vdx2 rw\n"
         "42 27 252:16 / /srv/a rw - vfat /dev/vdy rw\n"
         "43 27 252:16 / /srv/b rw - vfat /dev/vdy rw\n"
         "44 27 0:50 / /run rw - tmpfs tmpfs rw\n");

    g_volumes = {
        {"/mnt/data", {1000000, 250000}}, {"/mnt/zero", {0, 0}}, {"/srv/a", {8192, 4096}}, {"/srv/b", {8192, 4096}}};
    sysfs = t / "sys";
    mountinfo = t / "mountinfo";
    by_label = t / "by-label";
    dev_dir = t / "dev";
    src.dev = {sysfs.c_str(), mountinfo.c_str(), by_label.c_str()};
    src.volume_stat = fake_volume;
    src.dev_dir = dev_dir.c_str();
  }

  TempDir t;
  std::string sysfs, mountinfo, by_label, dev_dir;
  lsblk_src_t src{};
};

/* Mounted disks first with their file system's size and free bytes (a disk
 * mounted twice once; a file system of size 0 falls through to the second
 * pass); then every other disk and partition with a size and a node. */
const char kFixtureList[] =
    "dev[0].name=[/dev/vdx1]\n"
    "dev[0].len=[1000000]\n"
    "dev[0].ssize=[512]\n"
    "dev[0].free_bytes=[250000]\n"
    "dev[0].mnt_type=[ext4]\n"
    "dev[0].mnt_dir=[/mnt/data]\n"
    "dev[0].model=[TESTDISK]\n"
    "dev[1].name=[/dev/vdy]\n"
    "dev[1].len=[8192]\n"
    "dev[1].ssize=[512]\n"
    "dev[1].free_bytes=[4096]\n"
    "dev[1].mnt_type=[vfat]\n"
    "dev[1].mnt_dir=[/srv/a]\n"
    "dev[2].name=[/dev/vdx]\n"
    "dev[2].len=[2097152]\n"
    "dev[2].model=[TESTDISK]\n"
    "dev[3].name=[/dev/vdx2]\n"
    "dev[3].len=[524288]\n"
    "dev[3].mnt_dir=[/mnt/zero]\n"
    "dev[3].mnt_type=[xfs]\n"
    "dev[3].model=[TESTDISK]\n"
    "dev[4].name=[/dev/vdz]\n"
    "dev[4].len=[51200]\n"
    "dev[4].model=[evil dev[9].name=[/etc/passwd]]\n";

TEST_F(LsblkFixture, ListsMountedThenKernelKnownDisks)
{
  lsblk_list_t list;
  ASSERT_EQ(lsblk_list_init(&list, &src), 0);
  macos_lsblk(&list);
  EXPECT_EQ(list.count, 5);
  EXPECT_EQ(take(lsblk_list_detach(&list)), kFixtureList);
}

TEST_F(LsblkFixture, WholeListAddsOnlyMemoryDevicesThatExist)
{
  std::string text = take(vdev_add_src(&src));
  ASSERT_EQ(text.substr(0, sizeof kFixtureList - 1), kFixtureList);
  /* What follows can only be the memory devices of this machine. */
  std::istringstream rest(text.substr(sizeof kFixtureList - 1));
  for (std::string line; std::getline(rest, line);) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(dev\[[5-6]\]\..*)"))) << line;
  }
  if (access("/dev/ram", F_OK) != 0 && access("/dev/pmem", F_OK) != 0) {
    EXPECT_EQ(text, kFixtureList);
  }
}

TEST_F(LsblkFixture, KernelDeviceChecks)
{
  lsblk_list_t list;
  ASSERT_EQ(lsblk_list_init(&list, &src), 0);
  ASSERT_EQ(mac_get_diskutil_info(&list), 0);
  EXPECT_EQ(mac_check_and_add(&list, "/dev/vdq"), 0);   /* not known to the kernel */
  EXPECT_EQ(mac_check_and_add(&list, "/dev/loop9"), 0); /* no size */
  EXPECT_EQ(mac_check_and_add(&list, "/dev/vdw"), 0);   /* no node */
  EXPECT_EQ(mac_check_and_add(&list, "/dev/vdz"), 1);
  EXPECT_EQ(mac_check_and_add(&list, "/dev/vdz"), 0); /* listed */
  EXPECT_EQ(list.count, 1);
  lsblk_list_free(&list);
}

/* A client opens every listed export: a device it could not open, because
 * its node is missing, is not listed, mounted or not. */
TEST_F(LsblkFixture, DevicesWithoutANodeAreLeftOut)
{
  fs::remove(t / "dev/vdx1");
  fs::remove(t / "dev/vdz");
  lsblk_list_t list;
  ASSERT_EQ(lsblk_list_init(&list, &src), 0);
  macos_lsblk(&list);
  const std::string text = take(lsblk_list_detach(&list));
  for (const char *gone : {"/dev/vdx1]", "/dev/vdz]", "/dev/vdw]"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in\n" << text;
  for (const char *kept : {"dev[0].name=[/dev/vdy]", "dev[1].name=[/dev/vdx]", "dev[2].name=[/dev/vdx2]"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " not in\n" << text;
}

TEST_F(LsblkFixture, UnreadableSysfsListsNothing)
{
  const std::string missing = t / "nothing";
  src.dev.sysfs = missing.c_str();
  EXPECT_EQ(vdev_add_src(&src) == nullptr, access("/dev/ram", F_OK) != 0 && access("/dev/pmem", F_OK) != 0);
}

TEST(LsblkOpened, MeasuresWhatCanBeOpened)
{
  TempDir t;
  spit(t / "img", std::string(8192, 'x'));
  spit(t / "empty", "");
  fs::create_directories(t / "dir");
  const std::string img = t / "img";

  lsblk_list_t list;
  ASSERT_EQ(lsblk_list_init(&list, nullptr), 0);
  struct {
    std::string path;
    int added;
  } cases[] = {
      {t / "missing", 0}, {t / "empty", 0},           /* no size */
      {t / "dir", 0},     {img, 1},         {img, 0}, /* listed */
  };
  for (const auto &c : cases) EXPECT_EQ(check_and_add(&list, c.path.c_str()), c.added) << c.path;
  EXPECT_EQ(take(lsblk_list_detach(&list)), "dev[0].name=[" + img +
                                                "]\n"
                                                "dev[0].len=[8192]\n"
                                                "dev[0].ssize=[512]\n");
}

/* The live system: whatever it holds, the text is well formed. */
TEST(LsblkLive, TextIsWellFormed)
{
  std::string text = take(vdev_add());
  if (text.empty()) GTEST_SKIP() << "no block device listed here";
  const std::regex line_re(R"(dev\[(\d+)\]\.(name|len|ssize|free_bytes|mnt_type|mnt_dir|model)=\[([^\n]*)\])");
  std::istringstream in(text);
  std::set<std::string> names;
  long last = -1;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    long n = std::stol(m[1]);
    if (m[2] == "name") {
      EXPECT_EQ(n, last + 1) << line;
      last = n;
      EXPECT_TRUE(names.insert(m[3]).second) << "listed twice: " << line;
      EXPECT_EQ(access(m[3].str().c_str(), F_OK), 0) << "listed without a node: " << line;
    } else {
      EXPECT_EQ(n, last) << line;
    }
    if (m[2] == "len") {
      EXPECT_GT(std::stoull(m[3]), 0u) << line;
    }
  }
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
