// Fixtures for the client-ini tests: a temporary directory removed with its
// contents, and a file written whole (its folders made first).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qncli_test {

class TempDir {
 public:
  TempDir()
  {
    char tmpl[] = "/tmp/qnbd_qncli_XXXXXX";
    const char *d = mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir()
  {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void spit(const std::string &path, const std::string &data)
{
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path;
    return;
  }
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) ADD_FAILURE() << "short write " << path;
  close(fd);
}

}  // namespace qncli_test
