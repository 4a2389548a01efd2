/* Locks on units of shared storage: a unit is named by the storage's
 * identity and a number on it (a 4096-byte block, a stripe), so every handle
 * open on the same storage, in any connection, meets the same lock. Only
 * the exact unit is held: locks taken by stacked devices (a set over its
 * members) never wait on each other by accident, whatever the numbers. */
#pragma once
#include <stdint.h>
#include <sys/stat.h>

/* The identity of a file or block device as unit_lock keys: the same for
 * every name of it (a link, another path) and every open of it. */
inline uint64_t unit_lock_key_of(const struct stat &st)
{
  if (S_ISBLK(st.st_mode)) return (uint64_t{1} << 63) | static_cast<uint64_t>(st.st_rdev);
  return (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino) ^ 1;
}

/* The same for a file that can be told apart from every other file that
 * held its device and inode number before or after it: birth is what the
 * file system stamps on a new file and never changes after (its birth time
 * and generation number, mixed; 0 when it keeps neither). Writing,
 * truncating or renaming the file keeps its key; a new file that reuses
 * the inode gets another. */
inline uint64_t unit_lock_key_born(const struct stat &st, uint64_t birth)
{
  const uint64_t key = unit_lock_key_of(st);
  if (birth == 0 || S_ISBLK(st.st_mode)) return key;
  uint64_t h = (key ^ (birth * 0xD6E8FEB86659FD93ull)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return h != 0 ? h : 1;
}

/* The key of the file open as fd (unit_lock_key_born with what the file
 * system tells of its birth), or 0 when fd cannot be examined. Taken from
 * the open file, not from its name: a name may meanwhile point elsewhere. */
uint64_t unit_lock_key_of_fd(int fd);

/* A key for storage built on other storage (a set over its members, a cache
 * over its file), kept apart from the keys it is built from by its kind;
 * 0 stays 0 (nothing to share). */
inline uint64_t unit_lock_key_derive(uint64_t base, uint64_t kind)
{
  if (base == 0) return 0;
  uint64_t h = (base ^ (kind * 0xD6E8FEB86659FD93ull)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  return h != 0 ? h : 1;
}

/* Holds (key, unit) from construction to destruction; key 0 names storage
 * that no other handle can reach, and holds nothing. Lives on the stack of
 * the holding thread; no allocation. */
class unit_lock {
 public:
  unit_lock(uint64_t key, uint64_t unit);
  /* Waits at most wait_ms for the unit: held() tells whether it came. */
  unit_lock(uint64_t key, uint64_t unit, uint32_t wait_ms);
  ~unit_lock();
  unit_lock(const unit_lock &) = delete;
  unit_lock &operator=(const unit_lock &) = delete;
  bool held() const { return held_; }

 private:
  void take(const uint32_t *wait_ms);
  uint64_t key_;
  uint64_t unit_;
  unit_lock *next_ = nullptr; /* other units held in the same bucket */
  bool held_ = false;
};
