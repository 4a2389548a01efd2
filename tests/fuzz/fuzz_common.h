/* Shared start of the fuzz harnesses: the platform library started once, the
 * way the tests start it, with the log kept off the terminal (set
 * QNBD_FUZZ_LOG=1 to see it), and files in memory for libraries that open by
 * path. A harness calls fuzz::init() (or fuzz::block_init()) from
 * LLVMFuzzerInitialize, which both libFuzzer and the replay driver call. */
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "liblog/log2.h"
#include "libpal/env/pl_init.h"

namespace fuzz {

/* The platform library up, its log silent on standard error unless asked for. */
inline void init()
{
  static const bool done = [] {
    pl_init();
    const char *show = getenv("QNBD_FUZZ_LOG");
    if (show == nullptr || strcmp(show, "1") != 0)
      log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, reinterpret_cast<void *>(intptr_t{0}), 0);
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

/* The files written for one input, removed when the input is done. */
class MemFiles {
 public:
  MemFiles() = default;
  MemFiles(const MemFiles &) = delete;
  MemFiles &operator=(const MemFiles &) = delete;
  ~MemFiles()
  {
    for (const auto &n : names_) unlink(mem_path(n).c_str());
  }
  /* The full path of the file written, or "" when it could not be. */
  std::string add(const std::string &name, const uint8_t *data, size_t size)
  {
    names_.push_back(name);
    return mem_write(name, data, size) ? mem_path(name) : std::string();
  }
  /* A name to be removed with the others (a file the code under test makes). */
  void track(const std::string &name) { names_.push_back(name); }

 private:
  std::vector<std::string> names_;
};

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

}  // namespace fuzz
