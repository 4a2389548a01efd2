/* Test helpers for the partition reader: a disk image file seen through
 * libpart_dev with a chosen sector size, images made by real partitioning
 * tools, and the tools' own listing of them. */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libpart/libpart.h"

namespace parttest {

/* An image file opened read-only, its reads counted. */
class FileDev {
 public:
  FileDev(const std::string &path, uint32_t sector_size)
  {
    fd_ = open(path.c_str(), O_RDONLY);
    struct stat st {};
    if (fd_ >= 0) fstat(fd_, &st);
    dev_.user = this;
    dev_.read = &FileDev::read;
    dev_.strerror = &FileDev::error;
    dev_.size = static_cast<uint64_t>(st.st_size);
    dev_.sector_size = sector_size;
  }
  ~FileDev()
  {
    if (fd_ >= 0) close(fd_);
  }
  FileDev(const FileDev &) = delete;
  FileDev &operator=(const FileDev &) = delete;

  const libpart_dev *dev() const { return &dev_; }
  libpart_dev *dev() { return &dev_; }
  int reads = 0;
  int fail_from = -1;  /* the read with this number and later ones fail */
  int short_from = -1; /* ... or come back with half the bytes */

 private:
  static int64_t read(void *user, void *buf, uint64_t len, uint64_t offset)
  {
    auto *self = static_cast<FileDev *>(user);
    if (offset + len > self->dev_.size) ADD_FAILURE() << "read past the end: " << offset << "+" << len;
    if (self->fail_from >= 0 && self->reads >= self->fail_from) {
      self->reads++;
      errno = EIO;
      return -1;
    }
    const bool half = self->short_from >= 0 && self->reads >= self->short_from;
    self->reads++;
    return pread(self->fd_, buf, half ? len / 2 : len, static_cast<off_t>(offset));
  }
  static const char *error(void *) { return "test device: input/output error"; }

  int fd_ = -1;
  libpart_dev dev_{};
};

using Vols = std::vector<std::pair<uint64_t, uint64_t>>; /* start, length in sectors */

inline Vols list_of(const libpart_dev *dev, int *rc = nullptr, std::string *msg = nullptr)
{
  part_vols list{};
  char text[4096] = "";
  const int r = libpart_get_dev(dev, &list, text);
  if (rc != nullptr) *rc = r;
  if (msg != nullptr) *msg = text;
  Vols out;
  for (uint32_t i = 0; i < list.count; i++) out.emplace_back(list.vols[i].start, list.vols[i].length);
  libpart_free(&list);
  return out;
}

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

/* A fresh image file of the given size in the test's temp dir, removed with
 * the object. */
class TempImage {
 public:
  TempImage(const std::string &name, uint64_t size)
      : path_(testing::TempDir() + "libpart_" + std::to_string(getpid()) + "_" + name + ".img")
  {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) ADD_FAILURE() << "cannot create " << path_;
    if (fd >= 0) close(fd);
  }
  ~TempImage() { unlink(path_.c_str()); }
  TempImage(const TempImage &) = delete;
  TempImage &operator=(const TempImage &) = delete;
  operator const std::string &() const { return path_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline void put_bytes(const std::string &path, uint64_t offset, const void *data, size_t n)
{
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  close(fd);
}

}  // namespace parttest
