/* Shared start of the fuzz harnesses: the platform library started once, the
 * way the tests start it, with the log kept off the terminal (set
 * QNBD_FUZZ_LOG=1 to see it), and files in memory for libraries that open by
 * path. A harness calls fuzz::init() (or fuzz::block_init()) from
 * LLVMFuzzerInitialize, which both libFuzzer and the replay driver call. */
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "liblog/log2.h"
#include "libpal/env/pl_init.h"

namespace fuzz {

/* QNBD_FUZZ_LOG=1: the log and the harnesses' own notes go to standard error. */
inline bool verbose()
{
  static const bool on = [] {
    const char *show = getenv("QNBD_FUZZ_LOG");
    return show != nullptr && strcmp(show, "1") == 0;
  }();
  return on;
}

/* The platform library up, its log silent on standard error unless asked for.
 * The library's own handlers of fault and stop signals are taken back: the
 * fuzzer's and the sanitizers' handlers (or the default action) report a
 * fault with the input that caused it. */
inline void init()
{
  static const bool done = [] {
    constexpr int kSignals[] = {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGUSR1};
    struct sigaction kept[std::size(kSignals)] = {};
    for (size_t i = 0; i < std::size(kSignals); i++) sigaction(kSignals[i], nullptr, &kept[i]);
    pl_init();
    for (size_t i = 0; i < std::size(kSignals); i++) sigaction(kSignals[i], &kept[i], nullptr);
    if (!verbose()) log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, reinterpret_cast<void *>(intptr_t{0}), 0);
    return true;
  }();
  (void)done;
}

/* A folder in memory for the process (tmpfs), removed with its files at exit.
 * Its name is never destroyed: the remover runs after the statics are gone,
 * and it starts no program (a harness's sandbox may forbid that). */
inline const std::string &mem_dir()
{
  static const std::string &dir = *new std::string([] {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string d = std::string(base) + "/qnbd_fuzz_" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    atexit([] {
      /* The files, then the folder with rmdir: a sandbox that lets the
       * process remove only empty folders beside it refuses remove_all's
       * unlink of the folder itself. */
      std::error_code ec;
      for (const auto &entry : std::filesystem::directory_iterator(mem_dir(), ec))
        std::filesystem::remove_all(entry.path(), ec);
      if (rmdir(mem_dir().c_str()) != 0) fprintf(stderr, "fuzz: could not remove %s\n", mem_dir().c_str());
    });
    return d;
  }());
  return dir;
}

inline std::string mem_path(const std::string &name) { return mem_dir() + "/" + name; }

/* Writes bytes to the memory folder under name; false when it cannot. */
inline bool mem_write(const std::string &name, const uint8_t *data, size_t size)
{
  FILE *f = fopen(mem_path(name).c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

/* The block layer up as its tests start it: the client ini in the memory
 * folder holds one "loc" session, so no stray ini changes the URLs. */
inline void block_init()
{
  static const bool done = [] {
    init();
    mem_write("qn_client.ini", reinterpret_cast<const uint8_t *>("[session/local]\nprot=loc\n"), 25);
    setenv("QN_ENV_CONF_DIR", mem_dir().c_str(), 1);
    bd_lib_init();
    return true;
  }();
  (void)done;
}

/* Reads the input front to back: numbers and length-prefixed parts; past the
 * end every read yields zeros and empty parts. */
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}
  uint8_t u8()
  {
    if (left_ == 0) return 0;
    left_--;
    return *p_++;
  }
  uint32_t u32()
  {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  uint64_t u64() { return u32() | static_cast<uint64_t>(u32()) << 32; }
  /* A part: a little-endian u32 length, then that many bytes (fewer at the end). */
  std::pair<const uint8_t *, size_t> part()
  {
    const uint32_t n = u32();
    return bytes(n);
  }
  std::pair<const uint8_t *, size_t> bytes(size_t n)
  {
    if (n > left_) n = left_;
    const uint8_t *at = p_;
    p_ += n;
    left_ -= n;
    return {at, n};
  }
  /* All that is left. */
  std::pair<const uint8_t *, size_t> rest() { return bytes(left_); }
  size_t left() const { return left_; }

 private:
  const uint8_t *p_;
  size_t left_;
};

/* The image harnesses' input, one container for one or several files:
 *   u8  variant   bit 7: the files are sparse (below); bits 0-6: what the
 *                 harness makes of the files (names, open flags)
 *   u64 seed      where the reads go (see read_some)
 *   then per file: u32 length (little-endian), that many bytes
 * A sparse file's bytes are extents {u32 offset, u32 n, n bytes}, the rest
 * of the file a hole; n = 0 makes the file at least offset bytes long. So a
 * large image of few bytes (VHDX, VDI) stays a small input.
 * tests/fuzz/make_seeds.py packs real images this way. */
struct Image {
  uint8_t variant = 0;
  bool sparse = false;
  uint64_t seed = 0;
  std::vector<std::pair<const uint8_t *, size_t>> files;
};

inline Image image_input(const uint8_t *data, size_t size, size_t max_files)
{
  Input in(data, size);
  Image img;
  const uint8_t v = in.u8();
  img.variant = v & 0x7f;
  img.sparse = (v & 0x80) != 0;
  img.seed = in.u64();
  while (img.files.size() < max_files && in.left() > 0) img.files.push_back(in.part());
  return img;
}

/* The files of one input, in a folder of their own under the memory folder,
 * removed with all the code under test made there when the input is done. */
class MemFiles {
 public:
  MemFiles() : dir_(mem_path("in")) { mkdir(dir_.c_str(), 0700); }
  MemFiles(const MemFiles &) = delete;
  MemFiles &operator=(const MemFiles &) = delete;
  ~MemFiles()
  {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  /* Writes the file; its full path, or "" when it could not be written. */
  std::string add(const std::string &name, const uint8_t *data, size_t size)
  {
    FILE *f = fopen(path(name).c_str(), "wb");
    if (f == nullptr) return "";
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok ? path(name) : "";
  }
  /* One file of an Image, sparse or not; its full path, or "". */
  std::string add(const std::string &name, const Image &img, size_t i)
  {
    if (!img.sparse) return add(name, img.files[i].first, img.files[i].second);
    const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return "";
    Input in(img.files[i].first, img.files[i].second);
    bool ok = true;
    while (ok && in.left() >= 8) {
      const uint32_t at = in.u32();
      const auto bytes = in.bytes(in.u32());
      if (bytes.second == 0) {
        struct stat st {};
        ok = fstat(fd, &st) == 0 && (st.st_size >= at || ftruncate(fd, at) == 0);
      } else {
        ok = pwrite(fd, bytes.first, bytes.second, at) == static_cast<ssize_t>(bytes.second);
      }
    }
    return close(fd) == 0 && ok ? path(name) : "";
  }

 private:
  std::string dir_;
};

/* Read-only opens as the service opens its exports. */
constexpr uint32_t kOpenRO = OS_FILE_RDONLY | OS_FILE_BDEV | 0x80;
constexpr uint32_t kOpenRW = OS_FILE_RDWR | OS_FILE_BDEV | 0x80;

/* A few reads of an open device: its head, its tail, two places drawn from
 * seed, and one across the end; at most 64 KiB each. The device's info
 * and size are asked for too, as a client's first requests do. */
inline void read_some(bd_ctx *dev, uint64_t seed)
{
  static std::vector<uint8_t> buf(64 * 1024);
  bd_info info{};
  (void)bd_get_info(dev, &info);
  const int64_t size = bd_size(dev);
  const uint64_t end = size > 0 ? static_cast<uint64_t>(size) : 0;
  auto read_at = [&](uint64_t at, uint64_t len) { (void)bd_pread(dev, buf.data(), len, static_cast<int64_t>(at)); };
  read_at(0, 4096);
  if (end == 0) return;
  read_at(end > 4096 ? end - 4096 : 0, 4096);
  read_at((seed & 0xffffffffu) % end, 1 + (seed >> 48) % buf.size());
  read_at(((seed >> 16) * 512) % end, 65536);
  read_at(end - 1 - (seed >> 40) % end, 8192);
}

/* Opens url, reads a little, closes. */
inline void open_and_read(const std::string &url, uint32_t oflag, uint64_t seed)
{
  char msg[4096] = "";
  bd_ctx *dev = bd_open(url.c_str(), oflag, msg);
  if (verbose()) fprintf(stderr, "fuzz: open %s: %s\n", url.c_str(), dev != nullptr ? "ok" : msg);
  if (dev == nullptr) return;
  read_some(dev, seed);
  bd_close(dev);
}

}  // namespace fuzz
