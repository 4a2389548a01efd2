/* Test helpers for the logger: capture of the text lines through the two
 * output callbacks, and of what reaches standard error. */
#pragma once
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"

namespace log2test {

struct Line {
  int level;
  std::string tag;
  std::string text;
  int len;
  bool error_cb;
};

inline std::mutex g_mu;
inline std::vector<Line> g_lines;

inline void keep(bool error_cb, int level, const char *tag, const char *line, int len)
{
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.push_back({level, tag, std::string(line, static_cast<size_t>(len)), len, error_cb});
}
inline void on_normal(int level, const char *tag, const char *line, int len) { keep(false, level, tag, line, len); }
inline void on_error(int level, const char *tag, const char *line, int len) { keep(true, level, tag, line, len); }

inline std::vector<Line> take()
{
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<Line> out;
  out.swap(g_lines);
  return out;
}

inline void *fn_arg(log2_out_fn fn) { return reinterpret_cast<void *>(fn); }
inline void *int_arg(intptr_t v) { return reinterpret_cast<void *>(v); }

/* Process-wide logger in a known state: both callbacks capturing, nothing on
 * standard error, no prefix, level "dbg". */
inline void capture_on(uint32_t flags = 0)
{
  take();
  log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, fn_arg(on_normal), 0);
  log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, fn_arg(on_error), 0);
  log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(0), 0);
  log2_ioctl(nullptr, LOG2_IOC_FLAGS, int_arg(flags), 0);
  log2_set_level(nullptr, LOG2_DBG);
}

inline void capture_off()
{
  log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, nullptr, 0);
  log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, nullptr, 0);
  log2_ioctl(nullptr, LOG2_IOC_SHELL_OUT, int_arg(1), 0);
  log2_ioctl(nullptr, LOG2_IOC_FLAGS, int_arg(LOG2_PF_DEFAULT), 0);
  log2_set_level(nullptr, LOG2_DBG);
  take();
}

/* Everything written to file descriptor 2 between start and stop. */
class StderrCapture {
 public:
  StderrCapture()
  {
    fflush(stderr);
    saved_ = dup(2);
    tmp_ = tmpfile();
    dup2(fileno(tmp_), 2);
  }
  ~StderrCapture()
  {
    if (tmp_ != nullptr) stop();
  }
  /* What has come so far, the capture going on (a thread's late output). */
  std::string peek()
  {
    fflush(stderr);
    std::string text;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = pread(fileno(tmp_), buf, sizeof buf, off)) > 0; off += n)
      text.append(buf, static_cast<size_t>(n));
    return text;
  }
  std::string stop()
  {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::string text;
    rewind(tmp_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp_)) > 0) text.append(buf, n);
    fclose(tmp_);
    tmp_ = nullptr;
    return text;
  }

 private:
  int saved_ = -1;
  FILE *tmp_ = nullptr;
};

/* For one scope: the process-wide logger's records, message text only (no
 * prefix, level "dbg"), kept in order; the level and prefixes are put back. */
struct text_capture {
  static std::vector<std::string> &lines()
  {
    static std::vector<std::string> v;
    return v;
  }
  static void on_line(int, const char *, const char *line, int len)
  {
    lines().emplace_back(line, static_cast<size_t>(len));
  }
  text_capture()
  {
    lines().clear();
    log2_ioctl(nullptr, LOG2_IOC_GET_LEVEL, &saved_level_, sizeof(saved_level_));
    log2_ioctl(nullptr, LOG2_IOC_LEVEL, int_arg(LOG2_DBG), 0);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, int_arg(0), 0);
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, fn_arg(on_line), 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, fn_arg(on_line), 0);
  }
  ~text_capture()
  {
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, int_arg(LOG2_PF_DEFAULT), 0);
    log2_ioctl(nullptr, LOG2_IOC_LEVEL, int_arg(saved_level_), 0);
  }
  text_capture(const text_capture &) = delete;
  text_capture &operator=(const text_capture &) = delete;
  std::string all() const
  {
    std::string s;
    for (const std::string &l : lines()) s += l;
    return s;
  }
  bool has(const std::string &part) const { return all().find(part) != std::string::npos; }

 private:
  int32_t saved_level_ = LOG2_DBG;
};

}  // namespace log2test
