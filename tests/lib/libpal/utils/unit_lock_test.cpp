// Locks on storage units: one unit excludes its other holders, and any number
// of distinct units can be held at once by one thread (as stacked devices
// nest them), whatever buckets they fall into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "libpal/utils/unit_lock.h"

namespace {

TEST(UnitLock, OneUnitHasOneHolder)
{
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  auto worker = [&](uint64_t key) {
    for (int i = 0; i < 2000; i++) {
      const unit_lock hold(key, 7);
      if (inside.fetch_add(1) != 0) overlap++;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back(worker, 0x1234);
  for (auto &t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
}

TEST(UnitLock, DistinctUnitsNestWithoutWaiting)
{
  /* More units than buckets: some share a bucket, none waits on another. */
  std::vector<std::unique_ptr<unit_lock>> held;
  for (uint64_t u = 0; u < 1000; u++) held.push_back(std::make_unique<unit_lock>(0x99, u));
  held.push_back(std::make_unique<unit_lock>(0x98, 0));
  /* Another thread gets a unit that is free, and waits for one that is held. */
  std::atomic<bool> got{false};
  std::thread free_unit([&] {
    const unit_lock hold(0x99, 5000);
    got = true;
  });
  free_unit.join();
  EXPECT_TRUE(got.load());
  std::atomic<bool> taken{false};
  std::thread held_unit([&] {
    const unit_lock hold(0x99, 3);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.load());
  held.clear();
  held_unit.join();
  EXPECT_TRUE(taken.load());
}

/* A wait with a deadline gives up once it passes and then holds nothing:
 * the next taker is not kept out by it. Freed in time, it holds the unit. */
TEST(UnitLock, WaitWithADeadline)
{
  auto first = std::make_unique<unit_lock>(0x77, 1);
  {
    const auto t0 = std::chrono::steady_clock::now();
    const unit_lock late(0x77, 1, 50);
    EXPECT_FALSE(late.held());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  }
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    const unit_lock in_time(0x77, 1, 60000);
    got = in_time.held();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  const unit_lock again(0x77, 1, 0); /* both let it go */
  EXPECT_TRUE(again.held());
}

TEST(UnitLock, KeyZeroHoldsNothing)
{
  const unit_lock a(0, 1);
  const unit_lock b(0, 1); /* would wait forever if key 0 held the unit */
  SUCCEED();
}

/* What tells two files apart: device and inode, and what the file system
 * stamps on a new file (birth time, generation). A block device is its
 * device number alone. */
TEST(UnitLock, KeysOfFilesDifferByWhatTellsThemApart)
{
  struct stat a {};
  a.st_mode = S_IFREG | 0600;
  a.st_dev = 0x801;
  a.st_ino = 4242;
  struct stat other_ino = a, other_dev = a, blk = a;
  other_ino.st_ino = 4243;
  other_dev.st_dev = 0x802;
  blk.st_mode = S_IFBLK | 0600;
  blk.st_rdev = 0x803;
  const struct {
    const char *what;
    uint64_t x, y;
    bool same;
  } cases[] = {
      {"one file, one birth", unit_lock_key_born(a, 7), unit_lock_key_born(a, 7), true},
      {"a new file in the same inode", unit_lock_key_born(a, 7), unit_lock_key_born(a, 8), false},
      {"another inode, same birth", unit_lock_key_born(a, 7), unit_lock_key_born(other_ino, 7), false},
      {"another device, same birth", unit_lock_key_born(a, 7), unit_lock_key_born(other_dev, 7), false},
      {"no birth kept", unit_lock_key_born(a, 0), unit_lock_key_of(a), true},
      {"a device is its number", unit_lock_key_born(blk, 7), unit_lock_key_born(blk, 9), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.x, 0u);
    EXPECT_EQ(c.x == c.y, c.same);
  }
}

/* Through real files: every name and open of one file, and the file
 * rewritten, cut and renamed, keep its key; a copy has its own; and a new
 * file that the file system gives a freed inode number does not take the
 * old file's key. */
TEST(UnitLock, KeyOfAnOpenFile)
{
  char dir[] = "/tmp/unit_lock_key_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string f = std::string(dir) + "/f", link = std::string(dir) + "/l", copy = std::string(dir) + "/c",
                    moved = std::string(dir) + "/m";
  auto key_of = [](const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR);
    const uint64_t k = unit_lock_key_of_fd(fd);
    if (fd >= 0) close(fd);
    return k;
  };
  int fd = open(f.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "abcd", 4, 0), 4);
  const uint64_t k = unit_lock_key_of_fd(fd);
  EXPECT_NE(k, 0u);
  ASSERT_EQ(::link(f.c_str(), link.c_str()), 0);
  EXPECT_EQ(key_of(link), k) << "a hard link";
  ASSERT_EQ(pwrite(fd, "efgh", 4, 4096), 4);
  ASSERT_EQ(ftruncate(fd, 2), 0);
  EXPECT_EQ(unit_lock_key_of_fd(fd), k) << "rewritten and cut in place";
  close(fd);
  ASSERT_EQ(rename(f.c_str(), moved.c_str()), 0);
  EXPECT_EQ(key_of(moved), k) << "renamed";
  fd = open(copy.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_NE(unit_lock_key_of_fd(fd), k) << "a copy";
  close(fd);
  EXPECT_EQ(unit_lock_key_of_fd(-1), 0u);
  /* Free the inode and create files until one gets its number back. */
  struct stat old {};
  ASSERT_EQ(stat(moved.c_str(), &old), 0);
  ASSERT_EQ(unlink(moved.c_str()), 0);
  ASSERT_EQ(unlink(link.c_str()), 0);
  bool reused = false;
  for (int i = 0; i < 64 && !reused; i++) {
    const std::string n = std::string(dir) + "/n" + std::to_string(i);
    fd = open(n.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    if (st.st_ino == old.st_ino && st.st_dev == old.st_dev) {
      reused = true;
      EXPECT_NE(unit_lock_key_of_fd(fd), k) << "a new file in the freed inode";
    }
    close(fd);
    unlink(n.c_str());
  }
  if (!reused) GTEST_LOG_(INFO) << "the file system gave no inode number back: that case is not shown here";
  unlink(copy.c_str());
  rmdir(dir);
}

}  // namespace
