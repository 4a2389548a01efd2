/* Test helpers for the block layer: the layer started once per process with
 * no client ini in reach, scratch files with known contents, devices opened
 * and closed by RAII, the real partitioning tools, and the heap in use. */
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libblock/bd.h"
#include "libblock/bd_cipher.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace bdtest {

/* A scratch directory for the test program (also the client-ini directory,
 * so no stray "qn_client.ini" changes the URLs), removed with all it holds
 * when the program exits: every test is its own process, and the images it
 * writes are tens of MiB. A child that exits leaves it to its parent. */
inline const std::string &scratch_dir()
{
  static const pid_t owner = getpid();
  // Never destroyed, so the exit handler outlives every static.
  static const std::string &dir = *[] {
    auto *d = new std::string(testing::TempDir() + "libblock_" + std::to_string(owner));
    mkdir(d->c_str(), 0755);
    atexit([] {
      if (getpid() != owner) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return d;
  }();
  return dir;
}

inline std::string scratch(const std::string &name) { return scratch_dir() + "/" + name; }

/* The client ini of the tests holds one "loc" session, "local". */
inline void lib_init()
{
  FILE *f = fopen(scratch("qn_client.ini").c_str(), "w");
  if (f != nullptr) {
    fputs("[session/local]\nprot=loc\n", f);
    fclose(f);
  }
  setenv("QN_ENV_CONF_DIR", scratch_dir().c_str(), 1);
  bd_lib_init();
}

/* Deterministic bytes: a device's reference contents. */
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!data.empty()) {
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  }
  fclose(f);
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
  std::vector<uint8_t> v;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return v;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

/* A fault for the writes still to come: every descriptor this process holds
 * on path is swapped for a read-only one on the same file, so reads go on
 * and writes fail with EBADF. The number of descriptors swapped. */
inline int make_fds_readonly(const std::string &path)
{
  char want[PATH_MAX];
  if (realpath(path.c_str(), want) == nullptr) return 0;
  int swapped = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (const dirent *e = readdir(d)) {
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    char got[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), got, sizeof got - 1);
    if (n <= 0) continue;
    got[n] = '\0';
    if (std::string(got) != want) continue;
    const int ro = open(want, O_RDONLY);
    if (ro < 0) continue;
    if (dup2(ro, atoi(e->d_name)) >= 0) swapped++;
    close(ro);
  }
  closedir(d);
  return swapped;
}

inline int64_t file_size(const std::string &path)
{
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

/* Bytes the heap holds now, as the allocator in use counts them. */
inline uint64_t heap_bytes()
{
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

/* An open device, closed with the object; msg holds the open's failure. */
class Dev {
 public:
  Dev(const std::string &url, uint32_t oflag)
  {
    msg[0] = '\0';
    ctx_ = bd_open(url.c_str(), oflag, msg);
  }
  ~Dev()
  {
    if (ctx_ != nullptr) {
      EXPECT_EQ(bd_close(ctx_), 0);
    }
  }
  Dev(const Dev &) = delete;
  Dev &operator=(const Dev &) = delete;
  bd_ctx *get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }
  std::string error() const { return msg; }

  std::vector<uint8_t> read(uint64_t offset, size_t n, int64_t *got = nullptr) const
  {
    std::vector<uint8_t> v(n);
    const int64_t r = bd_pread(ctx_, v.data(), n, static_cast<int64_t>(offset));
    if (got != nullptr) *got = r;
    v.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return v;
  }

  char msg[4096];

 private:
  bd_ctx *ctx_ = nullptr;
};

constexpr uint32_t kRO = OS_FILE_RDONLY | OS_FILE_BDEV | 0x80;
constexpr uint32_t kRW = OS_FILE_RDWR | OS_FILE_BDEV | 0x80;

inline std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen(("PATH=/usr/sbin:/sbin:$PATH " + cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline bool have_tool(const char *name)
{
  return run(std::string("command -v ") + name).find(name) != std::string::npos;
}

/* Two handles on one device, two threads: in each of units units of unit
 * bytes, one writes the bytes before split and the other the rest, round
 * after round, as two connections on one storage do. No update is lost.
 * other_name, when given, opens the second handle by another name of the
 * same device. */
inline void race_two_writers(const std::string &url, uint64_t units, uint32_t unit, uint32_t split, int rounds = 30,
                             const std::string &other_name = "")
{
  Dev a(url, kRW), b(other_name.empty() ? url : other_name, kRW);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  for (int round = 0; round < rounds; ++round) {
    auto writer = [&](bd_ctx *dev, uint32_t start, uint32_t len, uint8_t value, int64_t *failed) {
      const std::vector<uint8_t> bytes(len, value);
      for (uint64_t s = 0; s < units; ++s)
        if (bd_pwrite(dev, bytes.data(), len, static_cast<int64_t>(s * unit + start)) != len) ++*failed;
    };
    int64_t fa = 0, fb = 0;
    const uint8_t va = static_cast<uint8_t>(2 * round + 1), vb = static_cast<uint8_t>(2 * round + 2);
    std::thread ta(writer, a.get(), 0, split, va, &fa), tb(writer, b.get(), split, unit - split, vb, &fb);
    ta.join();
    tb.join();
    ASSERT_EQ(fa + fb, 0) << bd_strerror(a.get()) << bd_strerror(b.get());
    const std::vector<uint8_t> got = a.read(0, units * unit);
    ASSERT_EQ(got.size(), units * unit);
    int64_t lost = 0;
    for (uint64_t s = 0; s < units; ++s)
      for (uint32_t i = 0; i < unit; ++i) lost += got[s * unit + i] != (i < split ? va : vb);
    ASSERT_EQ(lost, 0) << url << " round " << round;
  }
}

/* A cipher that leaves the bytes as they are, for "alg=aes" only: devices
 * opened with a key read and write plainly, so their bytes can be compared. */
inline const bd_cipher_ops kPlainCipher = {
    [](const char *alg) -> void * { return strcmp(alg, "aes") == 0 ? const_cast<char *>("plain") : nullptr; },
    [](void *, const uint8_t *, uint32_t) { return 0; },
    [](void *, uint64_t, const void *in, void *out, uint64_t len) {
      memmove(out, in, len);
      return 0;
    },
    [](void *, uint64_t, void *, uint64_t) { return 0; },
    [](void *) {},
};

}  // namespace bdtest
