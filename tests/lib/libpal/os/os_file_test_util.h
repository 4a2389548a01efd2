/* Shared pieces of the file abstraction tests: a scratch directory removed at
 * the end, whole-file helpers that bypass the code under test, and the
 * logger's captured lines. */
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/liblog/log2_capture.h"

namespace filetest {

class TempDir {
 public:
  TempDir()
  {
    char tmpl[] = "/tmp/qnbd_os_file_XXXXXX";
    const char *d = mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir()
  {
    if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string &path)
{
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

inline void spit(const std::string &path, const std::string &data)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, data.data(), data.size());
  (void)n;
  close(fd);
}

/* Text of every captured record, in order. */
inline std::vector<std::string> texts()
{
  std::vector<std::string> out;
  for (auto &l : log2test::take()) out.push_back(l.text);
  return out;
}

/* Captures log records for the lifetime of the object. */
struct LogCapture {
  LogCapture() { log2test::capture_on(); }
  ~LogCapture() { log2test::capture_off(); }
};

}  // namespace filetest
