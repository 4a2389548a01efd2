/* The stand-alone text log over the C library's streams: the same write,
 * retry and size-cap steps as the log file, without the line prefix. */
#include "liblog/log_file_txt.h"

#include <stdarg.h>
#include <string.h>

#include <memory>

#include "liblog/log_file_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_fs.h"

namespace {

// Formatted and plain text take one path: under the log's lock the stream is opened if needed,
// written, flushed and cut back to the cap. The steps share log->fp, where null makes the next
// write open the file. The helpers take no lock themselves and rely on the caller's.
constexpr size_t kTextSize = 4096;

class LockGuard {
 public:
  explicit LockGuard(mutex_t *m) : m_(m) { mutex_lock(m_); }
  ~LockGuard() { mutex_unlock(m_); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  mutex_t *m_;
};

bool reopen(log_txt *log, const char *mode)
{
  if (log->fp != nullptr) fclose(log->fp);
  log->fp = fopen(log->path, mode);
  return log->fp != nullptr;
}

bool write_once(log_txt *log, const char *text, size_t len)
{
  bool ok = true;
  if (log->flags & LOG_TXT_F_TIME) {
    char when[64];
    os_time_now_str(OS_TIME_DATE_TIME, when, sizeof when);
    ok = fprintf(log->fp, "%s ", when) > 0;
  }
  if (ok && len > 0) ok = fwrite(text, 1, len, log->fp) == len;
  // The flush comes first so that it runs even after a failed write, and it brings out errors the
  // stream's buffer would hide.
  return fflush(log->fp) == 0 && ok;
}

/* Keeps the lines that begin within the last max_size / 2 bytes. */
void apply_cap(log_txt *log)
{
  if (log->max_size == 0 || fseeko(log->fp, 0, SEEK_END) != 0) return;
  const off_t size = ftello(log->fp);
  // A size equal to the cap is cut too. With a cap of 1000 and 1040 bytes, the tail is read from
  // 540; a first line feed at index 20 leaves 479 bytes.
  if (size < 0 || static_cast<uint64_t>(size) < log->max_size) return;
  const size_t half = static_cast<size_t>(log->max_size / 2);
  std::unique_ptr<char, decltype(&os_free)> tail(static_cast<char *>(os_malloc(half > 0 ? half : 1)), &os_free);
  if (tail != nullptr && half > 0 && fseeko(log->fp, size - static_cast<off_t>(half), SEEK_SET) == 0) {
    const size_t got = fread(tail.get(), 1, half, log->fp);
    // "w+" empties the file, so the tail must already be in memory.
    if (got > 0 && reopen(log, "w+")) {
      const size_t start = logsink::tail_keep_start(tail.get(), got);
      fwrite(tail.get() + start, 1, got - start, log->fp);
      fflush(log->fp);
    }
  }
  // The stream is null here if the reopen failed.
  if (log->fp != nullptr) fseeko(log->fp, 0, SEEK_END);
}

int write_locked(log_txt *log, const char *text, size_t len)
{
  // An open stream would go on writing to a file whose name is gone, so the path is checked too.
  if (log->fp == nullptr || os_path_type(log->path) != 1) {
    if (!reopen(log, "a+")) return -1;
  }
  if (!write_once(log, text, len)) {
    if (!reopen(log, "a+") || !write_once(log, text, len)) {
      if (log->fp != nullptr) fclose(log->fp);
      log->fp = nullptr;
      return -1;
    }
  }
  apply_cap(log);
  return 0;
}

}  // namespace

extern "C" {

int log_txt_write(log_txt *log, const char *text, size_t len)
{
  if (log == nullptr) return -1;
  if (text == nullptr) len = 0;
  LockGuard guard(log->lock);
  log->last_ret = write_locked(log, text, len);
  return log->last_ret;
}

int log_txt_printf(log_txt *log, const char *fmt, ...)
{
  if (log == nullptr) return -1;
  char text[kTextSize];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  // vsnprintf returns the untruncated length: 5000 becomes 4095.
  const size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  return log_txt_write(log, text, len);
}

}  // extern "C"
