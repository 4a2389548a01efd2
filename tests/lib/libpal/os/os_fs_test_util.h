/* Shared pieces of the directory, attribute and device-information tests: a
 * scratch directory removed at the end, small file writers that bypass the
 * code under test, and the logger's captured record texts. */
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/liblog/log2_capture.h"

namespace fstest {

class TempDir {
 public:
  TempDir()
  {
    char tmpl[] = "/tmp/qnbd_os_fs_XXXXXX";
    const char *d = mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir()
  {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void spit(const std::string &path, const std::string &data)
{
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, data.data(), data.size());
  (void)n;
  close(fd);
}

inline bool exists(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

/* Captures log records for the lifetime of the object. */
class LogCapture {
 public:
  LogCapture() { log2test::capture_on(); }
  ~LogCapture() { log2test::capture_off(); }
  std::vector<std::string> texts()
  {
    std::vector<std::string> out;
    for (auto &l : log2test::take()) out.push_back(l.text);
    return out;
  }
  bool has(const std::string &piece)
  {
    for (const std::string &t : texts())
      if (t.find(piece) != std::string::npos) return true;
    return false;
  }
};

}  // namespace fstest
