/* The table behind unit_lock: a fixed set of buckets, each a short list of
 * the units held whose hash falls into it. A thread that wants a held unit
 * waits on its bucket; units that merely share a bucket never wait on each
 * other, so nested holds (outer device, then member) cannot deadlock on a
 * hash collision. */
#include "libpal/utils/unit_lock.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct bucket {
  std::mutex m;
  std::condition_variable freed;
  unit_lock *held = nullptr;
};

constexpr size_t kBuckets = 256;
std::array<bucket, kBuckets> g_buckets;

bucket &bucket_of(uint64_t key, uint64_t unit)
{
  uint64_t h = (key ^ (unit * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  return g_buckets[h % kBuckets];
}

}  // namespace

uint64_t unit_lock_key_of_fd(int fd)
{
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return unit_lock_key_of(st);
  /* Birth time where the file system keeps it, and the generation number
   * (an inode reused within one tick of the clock still gets a new one). */
  uint64_t birth = 0;
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0)
    birth = static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec;
  int gen = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &gen) == 0 && gen != 0)
    birth = (birth ^ static_cast<uint32_t>(gen)) * 0x9E3779B97F4A7C15ull + static_cast<uint32_t>(gen);
  return unit_lock_key_born(st, birth);
}

unit_lock::unit_lock(uint64_t key, uint64_t unit) : key_(key), unit_(unit) { take(nullptr); }

unit_lock::unit_lock(uint64_t key, uint64_t unit, uint32_t wait_ms) : key_(key), unit_(unit) { take(&wait_ms); }

void unit_lock::take(const uint32_t *wait_ms)
{
  held_ = true;
  if (key_ == 0) return;
  bucket &b = bucket_of(key_, unit_);
  std::unique_lock<std::mutex> guard(b.m);
  auto taken = [&] {
    for (unit_lock *l = b.held; l != nullptr; l = l->next_)
      if (l->key_ == key_ && l->unit_ == unit_) return true;
    return false;
  };
  if (wait_ms == nullptr) {
    b.freed.wait(guard, [&] { return !taken(); });
  } else if (!b.freed.wait_for(guard, std::chrono::milliseconds(*wait_ms), [&] { return !taken(); })) {
    held_ = false;
    return;
  }
  next_ = b.held;
  b.held = this;
}

unit_lock::~unit_lock()
{
  if (key_ == 0 || !held_) return;
  bucket &b = bucket_of(key_, unit_);
  {
    std::lock_guard<std::mutex> guard(b.m);
    for (unit_lock **p = &b.held; *p != nullptr; p = &(*p)->next_) {
      if (*p == this) {
        *p = next_;
        break;
      }
    }
  }
  b.freed.notify_all();
}
