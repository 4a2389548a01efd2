// Test helper for the shell-variable and text-toolkit tests: captures the
// records of the process-wide logger with their levels.
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "liblog/log2.h"

namespace var_test {

struct log_capture {
  static std::vector<std::pair<int, std::string>> &lines()
  {
    static std::vector<std::pair<int, std::string>> v;
    return v;
  }
  static void on_line(int level, const char *, const char *line, int len)
  {
    lines().emplace_back(level, std::string(line, size_t(len)));
  }
  log_capture()
  {
    lines().clear();
    shell_out_ = log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, (void *)(intptr_t)0, 0);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, (void *)(intptr_t)0, 0);
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, (void *)&on_line, 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, (void *)&on_line, 0);
  }
  ~log_capture()
  {
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, (void *)(intptr_t)LOG2_PF_DEFAULT, 0);
    log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, (void *)(intptr_t)shell_out_, 0);
  }
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  void clear() { lines().clear(); }
  std::string all() const
  {
    std::string s;
    for (const auto &l : lines()) s += l.second;
    return s;
  }
  // The level of the first record holding text, or 0 when none does.
  int level_of(const std::string &text) const
  {
    for (const auto &l : lines())
      if (l.second.find(text) != std::string::npos) return l.first;
    return 0;
  }
  bool has(const std::string &text) const { return level_of(text) != 0; }

 private:
  int shell_out_ = 1;
};

}  // namespace var_test
