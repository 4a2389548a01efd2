/* The log file sink: opening (variables, directory, executable's directory),
 * the prefixed line write with one retry, the automatic reopen of a deleted
 * file and the size cap that keeps the newer half of the file.
 *
 * Every call runs under the logger's lock: records logged from here on the
 * same thread are dropped, so failures go to the self-trace only. The file
 * is opened readable as well ("w+", "a+"), because the size cap reads the
 * tail back before it rewrites the file. */
#include "liblog/log_file.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "liblog/log2.h"
#include "liblog/log_file_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_handle.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/var_expand.h"
#include "libpal/vfile/vfile.h"

namespace {

// Writes log lines to a text file, or passes whole records to a pcap writer when the file name
// ends in ".pcap". The logger comes in through log_file_sink_ops; log_file_open combines the name
// with the directory and mode set earlier, and log_file_write adds a prefix, writes, and then
// applies the size cap. The stored path marks the sink as open: the stream may be null while the
// path is set, and the next text write then opens it again. open_file also records the file's
// identity, which log_file_reopen compares to decide whether the descriptor is still its own.
constexpr size_t kPrefixSize = 1024;
// Appending keeps the lines already in the file when it is reopened, even if the sink's own mode
// is "w".
constexpr const char kReopenMode[] = "a+b";

// Only the pointer is stored, so an installed table must stay valid while it is in use. Each user
// loads it once into a local, so that its null checks and its call see the same table.
std::atomic<const log_file_pcap_ops *> g_pcap_ops{nullptr};

bool ends_with(const char *s, const char *suffix)
{
  // The length test comes first because s + n - m would point before the text if the suffix were
  // longer. The comparison is case-sensitive: "a.PCAP" does not match ".pcap".
  const size_t n = strlen(s), m = strlen(suffix);
  return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

/* The descriptor under a file of the local-file driver, or -1. */
int vfile_fd(VFILE *f)
{
  // The driver is compared before the cast, since only a handle of the local-file driver is an
  // os_file_t.
  if (f == nullptr || f->ops != qnile_get_drv(QNILE_DRV_FILE) || f->handle == nullptr) return -1;
  const uint64_t h = os_file_handle_of(static_cast<os_file_t *>(f->handle));
  return os_handle_fd(h);
}

// Leaves the path alone, which is what lets a later write open the same file again. Calling it
// without an open stream is harmless.
void close_file(log_file_ctx *sink)
{
  if (sink->fp != nullptr) qnclose(sink->fp);
  sink->fp = nullptr;
  sink->fd_dev = sink->fd_ino = 0;
}

/* The record callback goes first, so no record reaches a closed writer. */
void close_pcap(log_file_ctx *sink)
{
  if (sink->pcap == nullptr) return;
  log2_record_set_file_sink(nullptr, sink);
  if (const log_file_pcap_ops *ops = g_pcap_ops.load(); ops != nullptr && ops->close != nullptr) ops->close(sink->pcap);
  sink->pcap = nullptr;
  sink->kind = LOG_FILE_KIND_TEXT;
}

bool open_pcap(log_file_ctx *sink, const char *rpath)
{
  const log_file_pcap_ops *ops = g_pcap_ops.load();
  if (ops == nullptr || ops->open == nullptr) return false;
  sink->pcap = ops->open(rpath, sink->mode[0] == 'a' ? 1 : 0);
  if (sink->pcap == nullptr) return false;
  sink->kind = LOG_FILE_KIND_PCAP;
  str_safecopy(sink->path, sizeof sink->path, rpath);
  // Registered last, when the writer is already in place; log_file_pcap_write discards records
  // while there is none.
  log2_record_set_file_sink(log_file_pcap_write, sink);
  return true;
}

/* Opens the current path with mode and hands the key over again. */
bool open_file(log_file_ctx *sink, const char *mode)
{
  // The old stream is gone even if the open below fails, and the sink's stream is then null. A
  // caller must take the stream from the sink again afterwards, not use a pointer it held before.
  close_file(sink);
  VFILE *f = qnopen(sink->path, mode, 0);
  if (f == nullptr) return false;
  // The key belongs to the stream, not to the path, so each newly opened stream needs it before
  // the first read or write.
  if (sink->key[0] != '\0') qnile_set_cipher(f, nullptr, sink->key);
  const logsink::FdIdent id = logsink::fd_ident(vfile_fd(f));
  sink->fp = f;
  sink->fd_dev = id.dev;
  sink->fd_ino = id.ino;
  return true;
}

/* The line prefix: local date and time with microseconds, then level,
 * process, thread name and tag. */
size_t format_prefix(char *buf, size_t size, uint32_t word, const char *tag)
{
  char when[64];
  char thread[256];
  os_time_now_str(OS_TIME_DATE_TIME_US, when, sizeof when);
  os_thread_name_get(thread, sizeof thread);
  const int n = snprintf(buf, size, "%s %-5s %d --- [%s] %s ", when, log_level_2_upper(static_cast<int>(word)),
                         os_getpid(), thread, tag != nullptr ? tag : "");
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // snprintf returns the length it wanted, not what fitted. With 1024 bytes, a result of 1500
  // means that 1023 characters are in the buffer, and that is the count to write.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

bool write_line(VFILE *f, const char *prefix, size_t plen, const char *text, size_t len)
{
  if (f == nullptr) return false;
  bool ok = qnwrite(prefix, 1, plen, f) == plen;
  if (ok && len > 0) ok = qnwrite(text, 1, len, f) == len;
  // The flush runs even after a failed write, because it stands first in the condition; success
  // needs both.
  return qnflush(f) == 0 && ok;
}

/* Once the file has reached the cap, it is rewritten with the lines that
 * begin within its last cap / 2 bytes; nothing read leaves it unchanged. */
void apply_cap(log_file_ctx *sink)
{
  VFILE *f = sink->fp;
  if (f == nullptr || qnseek(f, 0, SEEK_END) != 0) return;
  const int64_t size = qntell(f);
  // Example: with a cap of 1000000 and a size of 1000050, half is 500000, reading starts at 500050
  // and takes in the rest of the file.
  if (size < 0 || size < sink->size_cap) return;
  const size_t half = static_cast<size_t>(sink->size_cap) / 2;
  std::unique_ptr<char, decltype(&os_free)> tail(static_cast<char *>(os_malloc(half)), &os_free);
  // The tail must be in memory before the file is opened with "w+b", which empties it. If the
  // allocation, the seek or the read fails, the file keeps its content.
  if (tail != nullptr && qnseek(f, size - static_cast<int64_t>(half), SEEK_SET) == 0) {
    const size_t got = qnread(tail.get(), 1, half, f);
    if (got > 0 && open_file(sink, "w+b")) {
      // The tail may begin in the middle of a line, so the copy starts at the offset found here.
      // From this point f is closed and only the sink's stream may be used.
      const size_t start = logsink::tail_keep_start(tail.get(), got);
      qnwrite(tail.get() + start, 1, got - start, sink->fp);
      qnflush(sink->fp);
    }
  }
  // Reading moved the position, and a stream opened with "w+b" writes wherever it stands; without
  // this seek the next line could overwrite older ones. The stream is null when the rewrite could
  // not open the file, and the next write then reopens it.
  if (sink->fp != nullptr) qnseek(sink->fp, 0, SEEK_END);
}

/* ---- the logger's table ---- */

void *ops_create(log2_ctx *)
{
  auto *sink = static_cast<log_file_ctx *>(os_malloc0(sizeof(log_file_ctx)));
  if (sink != nullptr) log_file_ctx_init(sink);
  return sink;
}

// Closing first also removes the record callback, which holds a pointer to this sink and would
// otherwise outlive it.
void ops_destroy(void *p)
{
  auto *sink = static_cast<log_file_ctx *>(p);
  log_file_close(sink);
  os_free(sink);
}

int ops_open(void *p, const char *target) { return log_file_open(static_cast<log_file_ctx *>(p), target); }

int ops_write(void *p, uint32_t word, const char *tag, const char *text, int len)
{
  return log_file_write(static_cast<log_file_ctx *>(p), word, tag, text, len);
}

int ops_control(void *p, int code, void *value)
{
  auto *sink = static_cast<log_file_ctx *>(p);
  // The argument is either a number or a pointer to text, depending on the code. Both views are
  // prepared here, and each case uses only the one that fits.
  const auto ival = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
  const char *text = static_cast<const char *>(value);
  switch (code) {
    case LOG2_IOC_FILE_DIR:
      // Null is turned away here because the directory and key setters assert on it.
      return text != nullptr ? log_file_set_dir(sink, text) : -1;
    case LOG2_IOC_FILE_SIZE:
      return log_file_set_size(sink, ival);
    case LOG2_IOC_FILE_MAX_NUM:
      return log_file_set_max_num(sink, ival);
    case LOG2_IOC_FILE_KEY:
      return text != nullptr ? log_file_set_key(sink, text) : -1;
    case LOG2_SINK_SET_MODE:
      return text != nullptr ? log_file_set_mode(sink, text) : -1;
    case LOG2_SINK_REOPEN:
      return log_file_reopen(sink);
    default:
      return -1;
  }
}

// Either output may be null. The path is empty while the sink is closed.
void ops_describe(const void *p, char *target, size_t size, int32_t *size_cap)
{
  const auto *sink = static_cast<const log_file_ctx *>(p);
  if (target != nullptr && size > 0) str_safecopy_trunc(target, size, sink->path);
  if (size_cap != nullptr) *size_cap = sink->size_cap;
}

}  // namespace

extern "C" {

const log2_sink_ops log_file_sink_ops = {ops_create, ops_destroy, ops_open, ops_write, ops_control, ops_describe};

// Must run before any other call, as even log_file_open begins by closing what the fields point
// to. On a sink that is still open it would lose the stream. The zeroed memory also ends the mode
// text after its single letter.
void log_file_ctx_init(log_file_ctx *sink)
{
  memset(sink, 0, sizeof *sink);
  sink->mode[0] = 'w';
  sink->size_cap = LOG_FILE_DEFAULT_SIZE;
  sink->kind = LOG_FILE_KIND_TEXT;
}

// Applies to the next open; a file already open stays where it is. With the executable in
// /opt/app, "logs" becomes /opt/app/logs. A directory that cannot be created is still stored and 0
// is returned, so the failure shows when the file is opened.
int log_file_set_dir(log_file_ctx *sink, const char *dir)
{
  PL_ASSERT(sink != NULL && dir != NULL);
  char out[LOG_FILE_PATH_SIZE] = "";
  if (path_is_absolute(dir)) {
    str_safecopy(out, sizeof out, dir);
  } else if (dir[0] == '.') {
    path_resolve(dir, nullptr, out, sizeof out);
  } else {
    char exe[LOG_FILE_PATH_SIZE];
    if (os_exe_get_dir(exe, sizeof exe) == 0) path_join(out, sizeof out, exe, dir);
  }
  if (out[0] != '\0' && os_mkdirs(out) != 0) log_dbg_printf("os_mkdirs %s failed\n", out);
  str_safecopy(sink->dir, sizeof sink->dir, out);
  log_dbg_printf("log_file_set_dir=[%s]\n", sink->dir);
  return 0;
}

// Accepts exactly "a" or "w" and keeps the former mode otherwise. The new mode counts from the
// next log_file_open.
int log_file_set_mode(log_file_ctx *sink, const char *mode)
{
  PL_ASSERT(sink != NULL);
  if (mode == nullptr || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
    log_dbg_printf("mode %s err\n", mode != nullptr ? mode : "(null)");
    return -1;
  }
  sink->mode[0] = mode[0];
  sink->mode[1] = '\0';
  return 0;
}

int log_file_set_size(log_file_ctx *sink, int32_t bytes)
{
  PL_ASSERT(sink != NULL);
  // A value that is too small is raised to the minimum, not refused. The new cap is first checked
  // after the next write.
  sink->size_cap = bytes < LOG_FILE_MIN_SIZE ? LOG_FILE_MIN_SIZE : bytes;
  return 0;
}

// Prunes at once and does not keep the number, so later opens do not prune by themselves. A count
// of 1 or less does nothing.
int log_file_set_max_num(log_file_ctx *sink, int n)
{
  PL_ASSERT(sink != NULL);
  /* Without a pattern the filter would match every file of the directory. */
  if (n > 1 && sink->dir[0] != '\0' && sink->pattern[0] != '\0') os_dir_prune(sink->dir, sink->pattern, n);
  return 0;
}

int log_file_set_key(log_file_ctx *sink, const char *key)
{
  PL_ASSERT(sink != NULL && key != NULL);
  // Stored before the test below, so a key set without an open text file returns -1 but is still
  // used by the next open_file.
  str_safecopy(sink->key, sizeof sink->key, key);
  if (sink->fp == nullptr || sink->kind == LOG_FILE_KIND_PCAP) return -1;
  return qnile_set_cipher(sink->fp, nullptr, sink->key);
}

int log_file_open(log_file_ctx *sink, const char *name)
{
  PL_ASSERT(sink != NULL && name != NULL);
  // Closing comes first, so a failed open leaves the sink closed rather than on its former file.
  log_file_close(sink);

  char rname[LOG_FILE_PATH_SIZE];
  str_expand_env_copy(name, rname, sizeof rname);
  // The name is expanded a second time into the pattern that log_file_set_max_num uses to find the
  // files to prune.
  str_expand_vars_glob(name, sink->pattern, sizeof sink->pattern);

  char rpath[LOG_FILE_PATH_SIZE] = "";
  if (path_is_absolute(rname) || sink->dir[0] == '\0')
    str_safecopy(rpath, sizeof rpath, rname);
  else
    path_join(rpath, sizeof rpath, sink->dir, rname);
  // Without a directory, "app.log" and an executable in /opt/app give /opt/app/app.log. If the
  // executable's directory is unknown, the path becomes empty and the open fails, instead of using
  // the working directory.
  if (rpath[0] != '\0' && !path_is_absolute(rpath)) {
    char exe[LOG_FILE_PATH_SIZE];
    char joined[LOG_FILE_PATH_SIZE] = "";
    if (os_exe_get_dir(exe, sizeof exe) == 0) path_join(joined, sizeof joined, exe, rpath);
    str_safecopy(rpath, sizeof rpath, joined);
  }
  log_dbg_printf("rname=[%s] rpath=[%s]\n", rname, rpath);
  if (rpath[0] == '\0') return -1;

  if (ends_with(rpath, ".pcap")) {
    if (!open_pcap(sink, rpath)) {
      log_dbg_printf("bsvf_pcap_file [%s] err\n", rpath);
      return -1;
    }
    log_dbg_printf("log_pcap=[%s]\n", rpath);
    return 0;
  }

  // open_file reads the path from the sink, so it is stored beforehand. It is cleared again on
  // failure; otherwise every later write would try to open the file.
  str_safecopy(sink->path, sizeof sink->path, rpath);
  const char mode[] = {sink->mode[0] == 'a' ? 'a' : 'w', '+', 'b', '\0'};
  if (!open_file(sink, mode)) {
    log_dbg_printf("fopen [%s] failed\n", rpath);
    sink->path[0] = '\0';
    return -1;
  }
  sink->kind = LOG_FILE_KIND_TEXT;
  log_dbg_printf("ctx=%p log_txt=[%s]\n", static_cast<void *>(sink), rpath);
  return 0;
}

// Directory, mode, key, cap and pattern survive for the next open. The empty path makes later
// writes and reopens return 0 without doing anything.
void log_file_close(log_file_ctx *sink)
{
  PL_ASSERT(sink != NULL);
  close_pcap(sink);
  close_file(sink);
  sink->path[0] = '\0';
}

int log_file_write(log_file_ctx *sink, uint32_t word, const char *tag, const char *text, int len)
{
  PL_ASSERT(sink != NULL);
  /* A pcap file takes whole records through its callback, never text. */
  if (sink->path[0] == '\0' || sink->kind == LOG_FILE_KIND_PCAP) return 0;
  // Checked on each write, because a deleted file can stay writable through its open descriptor on
  // Unix: the writes would succeed while no file is visible at the path.
  if (sink->fp == nullptr || os_path_type(sink->path) != 1) {
    if (!open_file(sink, kReopenMode)) return -1;
  }
  // Missing text or a negative length still produces a line, made of the prefix alone.
  if (text == nullptr || len < 0) len = 0;

  char prefix[kPrefixSize];
  const size_t plen = format_prefix(prefix, sizeof prefix, word, tag);
  const size_t tlen = static_cast<size_t>(len);
  if (!write_line(sink->fp, prefix, plen, text, tlen)) {
    log_dbg_printf("log_file_write: fwrite error\n");
    if (!open_file(sink, kReopenMode) || !write_line(sink->fp, prefix, plen, text, tlen)) {
      // Only the stream is closed; the path stays, so the next record tries to open the file
      // again.
      close_file(sink);
      return -1;
    }
  }
  // Runs after the write, so the file may pass the cap by the line just added before it is cut.
  apply_cap(sink);
  return 0;
}

int log_file_pcap_write(uint32_t, const void *record, int length, void *p)
{
  auto *sink = static_cast<log_file_ctx *>(p);
  if (sink == nullptr || sink->pcap == nullptr) return 0;
  const log_file_pcap_ops *ops = g_pcap_ops.load();
  if (ops == nullptr || ops->write == nullptr) return -1;
  // The cap goes along with each record, so a change made by log_file_set_size reaches the pcap
  // writer with the next one.
  return ops->write(sink->pcap, record, length, sink->size_cap);
}

void log_file_set_pcap_ops(const log_file_pcap_ops *ops) { g_pcap_ops.store(ops); }

int log_file_reopen(log_file_ctx *sink)
{
  PL_ASSERT(sink != NULL);
  if (sink->pcap != nullptr) {
    const log_file_pcap_ops *ops = g_pcap_ops.load();
    return ops != nullptr && ops->reopen != nullptr ? ops->reopen(sink->pcap) : 0;
  }
  if (sink->fp != nullptr) {
    // The identity recorded at open time is the reference: the descriptor number alone proves
    // nothing, since it can be reused for another file.
    const logsink::FdIdent was{sink->fd_dev, sink->fd_ino, true};
    switch (logsink::fd_check(vfile_fd(sink->fp), was)) {
      case logsink::FdState::kOurs:
        return 0;
      case logsink::FdState::kClosed:
        close_file(sink);
        break;
      case logsink::FdState::kOther:
        /* The number is someone else's now: free the stream, keep the descriptor. */
        sink->fp->own_handle = 0;
        close_file(sink);
        break;
    }
  }
  // A closed sink has nothing to reopen. A sink that lost its stream after a failed write still
  // has its path and is opened again below.
  if (sink->path[0] == '\0') return 0;
  return open_file(sink, kReopenMode) ? 0 : -1;
}

}  // extern "C"
