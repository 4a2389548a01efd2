/* The file abstraction's generic layer: the open dispatcher that picks a kind
 * from the path, forwarding of every call to the kind's table, sparse writing,
 * the open-flag words, the library's standard handles and whole-file helpers. */
#include "libpal/os/os_file.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "libpal/hash/hash.h"
#include "libpal/memory/mem_util.h"
#include "libpal/memory/slot_table.h"
#include "libpal/os/os_file_kind.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_handle.h"
#include "libpal/pal.h"
#include "libpal/string/path.h"

// Opens a path as one of several kinds and sends later calls through that kind's function table.
// os_file_open cleans the path, picks the table and keeps handle, table and path in an os_file_t;
// os_file_close gives the handle back to the same table and frees the record. In sparse mode
// os_file_pwrit splits data into zero and nonzero runs, and close sets the final length. Three
// shared standard handles live between pl_file_init and pl_file_exit, and the whole-file helpers
// are built on open, read, write and close.
#define TAG "pal"

static_assert(sizeof(os_file_info_t) == 160, "os_file_info_t is a 160-byte record");

namespace {

constexpr size_t kPathMax = 4096;
// Zero detection works in steps of this size, counted from the start of the caller's data and not
// from file offset 0.
constexpr uint64_t kSparseChunk = 65536;

/* Kinds reachable by a "/dev/" name, in the order they are compared. */
const std::array<os_file_ops_t *, 7> kDevKinds = {
    &g_os_local_file_ops, &g_os_stdin_file_ops, &g_os_stdout_file_ops, &g_os_stderr_file_ops,
    &g_os_null_file_ops,  &g_os_zero_file_ops,  &g_os_random_file_ops,
};

// Saves errno when constructed and restores it at the end of the scope, so cleanup calls cannot
// hide the cause. Assigning to e changes what is restored, which is how ENOMEM gets reported after
// a cleanup.
struct ErrnoKeep {
  int e = errno;
  ~ErrnoKeep() { errno = e; }
};

// Releases memory only: the kind's handle must already be closed or never have been opened.
void free_record(os_file_t *ctx)
{
  ErrnoKeep keep;
  os_free(ctx->path);
  os_free(ctx);
}

/* Cleans path into out (kPathMax bytes); false when it does not fit. */
bool clean_path(const char *path, uint32_t flags, char *out)
{
  // Compared with the raw text, before cleaning and separator changes can alter it.
  if (strcmp(path, "\\\\.\\PhysicalMemory") == 0) {
    str_safecopy(out, kPathMax, "/dev/pmem");
    return true;
  }
  if (strlen(path) >= kPathMax) {
    errno = ENAMETOOLONG;
    return false;
  }
  str_safecopy(out, kPathMax, path);
  if (!(flags & OS_FILE_RAW_PATH)) path_clean(out);
  // Turning every slash into a backslash lets one comparison catch the file prefix in both
  // spellings. The last loop turns them all back, so a backslash in the caller's path ends up as a
  // separator.
  for (char *p = out; *p; p++)
    if (*p == '/') *p = '\\';
  if (strncmp(out, "file:\\\\", 7) == 0) {
    // The prefix has 7 characters, and a following "\?\" takes 3 more. After it, "\dev\zero" would
    // become "/dev/zero" and reach the device kinds.
    size_t cut = 7;
    if (strncmp(out + 7, "\\?\\", 3) == 0) cut += 3;
    // The ranges overlap, hence memmove; the extra byte carries the terminator.
    memmove(out, out + cut, strlen(out + cut) + 1);
  }
  for (char *p = out; *p; p++)
    if (*p == '\\') *p = '/';
  return true;
}

const os_file_ops_t *choose_kind(const char *path)
{
  // The directory part matches in either case, but the name after its 5 characters must match
  // exactly. A device path that matches no kind goes to the local file kind.
  if (strncasecmp(path, "/dev/", 5) == 0) {
    for (const os_file_ops_t *k : kDevKinds)
      if (strcmp(path + 5, k->name) == 0) return k;
  }
  return &g_os_local_file_ops;
}

/* Opens a part list "path\0letter\0name\0"; 1 opened, 0 failed, -1 a plain
 * path (one part) that the caller opens as usual. */
int open_parts(os_file_t *ctx, const char *list, uint32_t flags)
{
  const char *parts[3] = {nullptr, nullptr, nullptr};
  size_t n = 0, total = 0;
  // Stops at an empty part or after three, so a shorter list needs a second NUL behind its last
  // part. For "a\0X\0n\0" n is 3 and total is 6, and the stored copy takes 7 bytes.
  for (const char *p = list; n < 3 && *p; n++) {
    parts[n] = p;
    size_t len = strlen(p) + 1;
    total += len;
    p += len;
  }
  if (n == 0) {
    os_errno_set_verr(VERR_INVALID_PARAMETER);
    return 0;
  }
  if (n == 1) return -1;
  // "X" is the one letter accepted, and it selects the attribute kind. With two parts the
  // attribute name is passed as an empty string.
  if (strcmp(parts[1], "X") != 0) {
    os_errno_set_verr(VERR_NOT_SUPPORTED);
    return 0;
  }
  const os_file_ops_t *kind = &g_os_xattr_file_ops;
  uint64_t h = kind->open_parts(parts[0], parts[1], n == 3 ? parts[2] : "", flags);
  if (h == 0) return 0;
  /* The stored copy keeps the whole list and a closing empty part. */
  char *copy = static_cast<char *>(os_malloc0(total + 1));
  if (copy == nullptr) {
    // ctx does not own the handle yet, so it is closed here; the caller frees just the record.
    ErrnoKeep keep;
    kind->exit(h);
    keep.e = ENOMEM;
    return 0;
  }
  memcpy(copy, list, total);
  ctx->handle = h;
  ctx->ops = kind;
  ctx->path = copy;
  return 1;
}

int ioctl_slot(os_file_t *ctx, uint32_t code, void *arg, uint32_t arglen)
{
  // A kind without an ioctl simply declines, so optional features can be probed here without the
  // failed check that os_file_ioctl would report.
  if (ctx->ops->ioctl == nullptr) return 0;
  return ctx->ops->ioctl(ctx->handle, code, arg, arglen);
}

bool enter_sparse(os_file_t *ctx, uint32_t flags)
{
  // Sparse mode is a request: a read-only open or a kind that declines still succeeds, as an
  // ordinary file. Failing to learn the size is what makes the open fail.
  if (!(flags & OS_FILE_SPARSE) || !OS_FILE_IS_WRITE(flags)) return true;
  if (!ioctl_slot(ctx, OS_FILE_SPARSE_SUPPORT, nullptr, 0)) return true;
  int64_t size = os_file_size(ctx);
  if (size < 0) return false;
  // Starts at the present length, so that a write near the front does not make the truncate at
  // close cut off the data behind it.
  ctx->sparse_size = size;
  ctx->sparse = 1;
  return true;
}

/* Writes one run of a sparse write; its byte count, or -1. */
int64_t flush_run(os_file_t *ctx, bool zero, const uint8_t *bytes, uint64_t len, int64_t offset)
{
  if (!zero) {
    int64_t n = ctx->ops->pwrit(ctx->handle, bytes, len, offset);
    return n < 0 ? -1 : n;
  }
  os_file_write_zero_t z = {bytes, static_cast<uint64_t>(offset), len};
  // A zero run has no partial result: success counts as the full length.
  return ioctl_slot(ctx, OS_FILE_WRITE_ZERO, &z, sizeof z) ? static_cast<int64_t>(len) : -1;
}

int64_t sparse_pwrit(os_file_t *ctx, const uint8_t *data, uint64_t len, int64_t offset)
{
  if (offset == -1) {
    LOGE(TAG, "sparse off=-1 not support!");
    return -1;
  }
  // Guarantees that offset + len fits in int64_t, so the sums below cannot overflow.
  if (offset < 0 || len > static_cast<uint64_t>(INT64_MAX - offset)) {
    errno = EINVAL;
    return -1;
  }
  int64_t total = 0;
  uint64_t run_start = 0;
  int run = -1; /* -1 none, 0 zero run, 1 data run */
  // Neighbouring chunks of the same sort are joined into one call. For 200000 bytes with data in
  // the first 65536 and zeros after, the chunk at 65536 flushes a data run of 65536 bytes, and the
  // code after the loop flushes a zero run of 134464.
  for (uint64_t pos = 0; pos < len; pos += kSparseChunk) {
    uint64_t n = len - pos < kSparseChunk ? len - pos : kSparseChunk;
    // One nonzero byte makes the whole chunk data. The last chunk may be shorter, here 3392 bytes
    // in the 200000-byte case.
    int kind = mem_is_all_byte(data + pos, 0, n) ? 0 : 1;
    if (run != -1 && run != kind) {
      int64_t r = flush_run(ctx, run == 0, data + run_start, pos - run_start, offset + static_cast<int64_t>(run_start));
      if (r < 0) return -1;
      total += r;
      run_start = pos;
    }
    run = kind;
  }
  // The last run is still pending when the loop ends; run is -1 here just for a length of 0.
  if (run != -1) {
    int64_t r = flush_run(ctx, run == 0, data + run_start, len - run_start, offset + static_cast<int64_t>(run_start));
    if (r < 0) return -1;
    total += r;
  }
  // Remembers the furthest end written, which os_file_close applies as the length, so zeros at the
  // end count whatever the kind did with them.
  if (offset + total > ctx->sparse_size) ctx->sparse_size = offset + total;
  return total;
}

/* Descriptor behind a handle, for the media-name lookup; -1 when none. */
int descriptor_of(const os_file_t *ctx)
{
  if (ctx->ops == &g_os_local_file_ops || ctx->ops == &g_os_stdin_file_ops || ctx->ops == &g_os_stdout_file_ops ||
      ctx->ops == &g_os_stderr_file_ops)
    return os_handle_fd(ctx->handle);
  return -1;
}

bool is_std_kind(const os_file_ops_t *ops)
{
  return ops == &g_os_stdin_file_ops || ops == &g_os_stdout_file_ops || ops == &g_os_stderr_file_ops;
}

/* Library standard handles; start and stop may be reached from more than one
 * place (library start, the virtual-file layer), so they are serialised. */
std::mutex g_std_lock;
slot_table_t g_std_table;
bool g_std_table_ready = false;
// The handles as first opened, in the order stdin, stdout, stderr, from which pl_std_fd_proc_reset
// undoes a redirection.
uint64_t g_std_saved[3];

}  // namespace

extern "C" {

// Set by pl_file_init and null again after pl_file_exit, which closes them. Users must not close
// them, as the table would keep a dead pointer.
os_file_t *g_pl_stdin = nullptr;
os_file_t *g_pl_stdout = nullptr;
os_file_t *g_pl_stderr = nullptr;

os_file_t *os_file_open(const char *path, uint32_t flags)
{
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto *ctx = static_cast<os_file_t *>(os_malloc0(sizeof(os_file_t)));
  if (ctx == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  bool plain = true;
  if (flags & OS_FILE_PARTS) {
    int r = open_parts(ctx, path, flags);
    if (r == 0) {
      free_record(ctx);
      return nullptr;
    }
    // A list holding a single part falls through to the ordinary open, which reads it as a normal
    // string.
    plain = r < 0;
  }
  if (plain) {
    char cleaned[kPathMax];
    if (!clean_path(path, flags, cleaned)) {
      free_record(ctx);
      return nullptr;
    }
    const os_file_ops_t *kind = choose_kind(cleaned);
    uint64_t h = kind->init(cleaned, flags);
    if (h == 0) {
      free_record(ctx);
      return nullptr;
    }
    ctx->handle = h;
    ctx->ops = kind;
    // Kept for the close message and the media-name lookup.
    ctx->path = os_strdup(cleaned);
    if (ctx->path == nullptr) {
      ErrnoKeep keep;
      keep.e = ENOMEM;
      if (kind->exit) kind->exit(h);
      os_free(ctx);
      return nullptr;
    }
  }
  // The file is open by now, so this path has to undo everything: handle, path and record.
  if (!enter_sparse(ctx, flags)) {
    ErrnoKeep keep;
    if (ctx->ops->exit) ctx->ops->exit(ctx->handle);
    os_free(ctx->path);
    os_free(ctx);
    return nullptr;
  }
  return ctx;
}

os_file_t *os_file_open2s(const char *path, uint32_t flags, uint32_t, errp_t *errp)
{
  os_file_t *f = os_file_open(path, flags);
  if (f == nullptr) {
    // Formatting the message may change errno; the caller still finds the open's own value
    // afterwards.
    ErrnoKeep keep;
    char text[256];
    os_errno_str(keep.e, text, sizeof text);
    ERRP_SET(errp, os_verr_get(keep.e), "%s", text);
  }
  return f;
}

int os_file_close(os_file_t *ctx)
{
  PL_CHK_ASSERT(ctx, 0);
  PL_CHK_ASSERT(ctx->ops->exit, 0);
  if (ctx->sparse) {
    // Runs before exit because it needs the open handle, and before sync so that the new length is
    // flushed as well.
    if (ctx->ops->truncate) ctx->ops->truncate(ctx->handle, ctx->sparse_size);
    if (ctx->ops->sync) ctx->ops->sync(ctx->handle);
  }
  int ok = ctx->ops->exit(ctx->handle);
  if (!ok) LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "close [%s] error: ", ctx->path ? ctx->path : "");
  // The record is gone even when exit reports failure, so ctx must not be used or closed again
  // after either result.
  free_record(ctx);
  return ok ? 1 : 0;
}

// Turns the 1 or 0 of os_file_close into 0 or -1, as os_file_fsync2 does for os_file_fsync.
int os_file_close2(os_file_t *f) { return os_file_close(f) ? 0 : -1; }

int os_file_is_endless(os_file_t *f)
{
  if (f == nullptr) return 0;
  if (f->ops == &g_os_zero_file_ops || f->ops == &g_os_random_file_ops) return 1;
  struct stat st;
  if (f->ops != &g_os_local_file_ops || fstat(os_handle_fd(f->handle), &st) != 0) return 0;
  // Character devices, terminals among them, and sockets count as endless. A pipe does not, since
  // it ends when its writers close.
  return S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode) ? 1 : 0;
}

int64_t os_file_read(os_file_t *ctx, void *buf, uint64_t len)
{
  PL_CHK_ASSERT(ctx, -1);
  // The forwarders below share this rule: an operation the kind leaves out fails like a null
  // record, with -1 where a count or position is returned and 0 where the result is yes or no.
  PL_CHK_ASSERT(ctx->ops->read, -1);
  return ctx->ops->read(ctx->handle, buf, len);
}

int64_t os_file_write(os_file_t *ctx, const void *data, uint64_t len)
{
  PL_CHK_ASSERT(ctx, -1);
  PL_CHK_ASSERT(ctx->ops->writ, -1);
  // A sequential write goes round the run splitting and leaves sparse_size unchanged, although
  // close uses that as the length; the message points to such a caller.
  if (ctx->sparse) LOGE(TAG, "sparse_mode, maybe bug!");
  return ctx->ops->writ(ctx->handle, data, len);
}

int64_t os_file_pread(os_file_t *ctx, void *buf, uint64_t len, int64_t offset)
{
  PL_CHK_ASSERT(ctx, -1);
  PL_CHK_ASSERT(ctx->ops->pread, -1);
  return ctx->ops->pread(ctx->handle, buf, len, offset);
}

int64_t os_file_pwrit(os_file_t *ctx, const void *data, uint64_t len, int64_t offset)
{
  PL_CHK_ASSERT(ctx, -1);
  PL_CHK_ASSERT(ctx->ops->pwrit, -1);
  if (ctx->sparse) {
    // Sparse mode inspects the bytes itself, so null has to be refused here; otherwise the pointer
    // goes to the kind as it is.
    PL_CHK_ASSERT(data, -1);
    return sparse_pwrit(ctx, static_cast<const uint8_t *>(data), len, offset);
  }
  return ctx->ops->pwrit(ctx->handle, data, len, offset);
}

int64_t os_file_readv(os_file_t *ctx, const struct iovec *iov, int count)
{
  PL_CHK_ASSERT(ctx, -1);
  PL_CHK_ASSERT(ctx->ops->readv, -1);
  return ctx->ops->readv(ctx->handle, iov, count);
}

int64_t os_file_writv(os_file_t *ctx, const struct iovec *iov, int count)
{
  PL_CHK_ASSERT(ctx, -1);
  PL_CHK_ASSERT(ctx->ops->writv, -1);
  if (ctx->sparse) LOGE(TAG, "sparse_mode, maybe bug!");
  return ctx->ops->writv(ctx->handle, iov, count);
}

int64_t os_file_seek(os_file_t *ctx, int64_t offset, int whence)
{
  PL_CHK_ASSERT(ctx, -1);
  PL_CHK_ASSERT(ctx->ops->seek, -1);
  return ctx->ops->seek(ctx->handle, offset, whence);
}

int64_t os_file_offset(os_file_t *ctx)
{
  PL_CHK_ASSERT(ctx, -1);
  PL_CHK_ASSERT(ctx->ops->offset, -1);
  return ctx->ops->offset(ctx->handle);
}

int64_t os_file_size(os_file_t *ctx)
{
  PL_CHK_ASSERT(ctx, -1);
  PL_CHK_ASSERT(ctx->ops->size, -1);
  return ctx->ops->size(ctx->handle);
}

int os_file_fsync(os_file_t *ctx)
{
  PL_CHK_ASSERT(ctx, 0);
  PL_CHK_ASSERT(ctx->ops->sync, 0);
  return ctx->ops->sync(ctx->handle) ? 1 : 0;
}

int os_file_fsync2(os_file_t *f) { return os_file_fsync(f) ? 0 : -1; }

int os_file_ftruncate(os_file_t *ctx, int64_t length)
{
  PL_CHK_ASSERT(ctx, 0);
  PL_CHK_ASSERT(ctx->ops->truncate, 0);
  return ctx->ops->truncate(ctx->handle, length) ? 1 : 0;
}

int os_file_ioctl(os_file_t *ctx, uint32_t code, void *arg, uint32_t arglen)
{
  if (ctx == nullptr) return 0;
  PL_CHK_ASSERT(ctx->ops->ioctl, 0);
  int r = ctx->ops->ioctl(ctx->handle, code, arg, arglen);
  // The media name is added on top of what the kind filled in, whatever r says, and errno stays
  // that of the kind's call. For this code arg must point to a whole os_file_info_t.
  if (code == OS_FILE_GET_INFO && arg != nullptr) {
    ErrnoKeep keep;
    auto *info = static_cast<os_file_info_t *>(arg);
    os_file_media_name(info->media_name, sizeof info->media_name, descriptor_of(ctx), ctx->path);
  }
  return r ? 1 : 0;
}

int os_file_get_info(os_file_t *f, os_file_info_t *info)
{
  return os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof *info) ? 0 : -1;
}

int os_file_read_write_timeout(os_file_t *f, int is_read, int ms)
{
  // Holds the timeout between 1 second and 10 minutes. A negative value also becomes 1000, so
  // there is no way to ask for an endless wait. The messages count in whole seconds: 500 is logged
  // as 0s and set to 1s.
  if (ms < 1000) {
    LOGW(TAG, "timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
    ms = 1000;
  } else if (ms > 600000) {
    LOGW(TAG, "timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
    ms = 600000;
  }
  uint32_t value = static_cast<uint32_t>(ms);
  return os_file_ioctl(f, is_read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &value, sizeof value);
}

int os_file_set_read_timeout(os_file_t *f, int ms) { return os_file_read_write_timeout(f, 1, ms); }
int os_file_set_write_timeout(os_file_t *f, int ms) { return os_file_read_write_timeout(f, 0, ms); }

int os_file_last_vperror(void *, errp_t *errp)
{
  // Reports whatever errno holds on entry, so call it before anything else can change errno; the
  // value is still there afterwards.
  ErrnoKeep keep;
  char text[256];
  os_errno_str(keep.e, text, sizeof text);
  ERRP_SET(errp, os_verr_get(keep.e), "%s", text);
  return 0;
}

uint64_t os_file_handle_of(os_file_t *f) { return f ? f->handle : 0; }

int os_file_set_std_fd_proc(os_file_t *f, uint64_t handle, os_file_read_fn read, os_file_writ_fn writ)
{
  if (f == nullptr || !is_std_kind(f->ops)) {
    LOGE(TAG, "error: only support stdin|stdout|stderr");
    return 0;
  }
  /* The standard tables are writable data; the handle only sees them as const. */
  auto *ops = const_cast<os_file_ops_t *>(f->ops);
  f->handle = handle;
  // The table is shared by all records of this kind, so a new function takes effect for each of
  // them, while the handle changes for f alone. A null argument keeps the function in place.
  if (read) ops->read = read;
  if (writ) ops->writ = writ;
  return 1;
}

void pl_std_fd_proc_reset(void)
{
  os_file_t *std[3] = {g_pl_stdin, g_pl_stdout, g_pl_stderr};
  // Before pl_file_init and after pl_file_exit the pointers are null and just the tables are
  // reset.
  for (int i = 0; i < 3; i++)
    if (std[i]) std[i]->handle = g_std_saved[i];
  g_os_stdin_file_ops.read = os_std_file_read;
  // The direction a stream does not have goes back to null, which makes os_file_read or
  // os_file_write fail on it.
  g_os_stdin_file_ops.writ = nullptr;
  g_os_stdout_file_ops.read = nullptr;
  g_os_stdout_file_ops.writ = os_std_file_writ;
  g_os_stderr_file_ops.read = nullptr;
  g_os_stderr_file_ops.writ = os_std_file_writ;
}

int pl_file_init(void)
{
  std::lock_guard<std::mutex> guard(g_std_lock);
  // Repeated calls are not counted: the first pl_file_exit closes the handles for everyone.
  if (g_std_table_ready) return 0;
  g_pl_stdin = os_file_open("/dev/stdin", OS_FILE_RDONLY);
  PL_ASSERT(g_pl_stdin!=NULL);
  g_pl_stdout = os_file_open("/dev/stdout", OS_FILE_WRONLY);
  PL_ASSERT(g_pl_stdout!=NULL);
  g_pl_stderr = os_file_open("/dev/stderr", OS_FILE_WRONLY);
  PL_ASSERT(g_pl_stderr!=NULL);
  // Taken straight after opening, before a redirection can replace the handles.
  g_std_saved[0] = g_pl_stdin->handle;
  g_std_saved[1] = g_pl_stdout->handle;
  g_std_saved[2] = g_pl_stderr->handle;
  memset(&g_std_table, 0, sizeof g_std_table);
  g_std_table.locked = 1;
  slot_table_init(&g_std_table);
  slot_table_add_list(&g_std_table, g_pl_stdin, g_pl_stdout, g_pl_stderr, nullptr);
  g_std_table_ready = true;
  return 0;
}

void pl_file_exit(void)
{
  std::lock_guard<std::mutex> guard(g_std_lock);
  if (!g_std_table_ready) return;
  for (uint64_t i = 0; i < g_std_table.count; i++) {
    if (g_std_table.slots[i]) os_file_close(static_cast<os_file_t *>(g_std_table.slots[i]));
    g_std_table.slots[i] = nullptr;
  }
  slot_table_exit(&g_std_table);
  // Cleared so that pl_std_fd_proc_reset skips the freed records and a later pl_file_init can
  // start afresh.
  g_pl_stdin = g_pl_stdout = g_pl_stderr = nullptr;
  g_std_table_ready = false;
}

os_file_t *os_file_open_unique(const char *prefix, char *path_out, size_t size)
{
  PL_CHK_ASSERT(prefix, nullptr);
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // A name already taken leads to another random one, for at most 256 attempts.
  for (int i = 0; i < 256; i++) {
    char tail[17];
    memory_random_str_from(kAlphabet, tail, sizeof tail);
    char name[kPathMax];
    // A result as large as the buffer means the name was cut. A new tail would be no shorter, so
    // the search stops.
    if (str_sprintf_s(name, sizeof name, "%s_%s", prefix, tail) >= static_cast<int>(sizeof name)) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    // EXCL together with CREAT refuses an existing file, so the returned one was created by this
    // call.
    os_file_t *f = os_file_open(name, OS_FILE_EXCL | OS_FILE_CREAT | OS_FILE_RDWR);
    if (f != nullptr) {
      if (path_out != nullptr && size > 0) str_safecopy_trunc(path_out, size, name);
      return f;
    }
    ErrnoKeep keep;
    int code = os_verr_get(keep.e);
    // Another name cannot cure these, so they end the search at once, with errno as the open left
    // it.
    if (code == VERR_DISK_FULL || code == VERR_FILE_READ_ONLY || code == VERR_PATH_NOT_FOUND) return nullptr;
  }
  return nullptr;
}

/* Reads the whole file (or up to the first short read when stop_short);
 * null on an open or read failure, and for a device that never ends (a
 * name planted over a project could otherwise take all memory). A file
 * holding more than max bytes is null with EFBIG: one whose size says so
 * is read not at all, one that grows or has no size (a pipe) no further
 * than max + 1 bytes. */
static char *read_whole(const char *path, bool stop_short, uint64_t max, uint64_t *length)
{
  os_file_t *f = os_file_open(path, OS_FILE_RDONLY);
  if (f == nullptr) return nullptr;
  if (os_file_is_endless(f)) {
    os_file_close(f);
    errno = EINVAL;
    return nullptr;
  }
  /* By the size a regular file reports (a size probe would read a pipe). */
  struct stat st;
  // Refuses early, before a byte is read. It is not enough alone, because the file may grow and
  // other file types report no useful size; the loop tests again.
  if (max != UINT64_MAX && stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > max) {
      os_file_close(f);
      errno = EFBIG;
      return nullptr;
    }
  }
  constexpr uint64_t kChunk = 4096;
  char *buf = nullptr;
  uint64_t len = 0;
  uint64_t room = 0; /* bytes buf holds; doubled, so a file costs few copies */
  for (;;) {
    // A file of exactly max bytes passes: the next read returns 0 and ends the loop.
    if (len > max) {
      os_free(buf);
      os_file_close(f);
      errno = EFBIG;
      return nullptr;
    }
    // Room for a full chunk and the final NUL must exist before each read. The buffer grows from
    // 4097 to 8194 to 16388 bytes as len reaches 4096 and 8192.
    if (len + kChunk + 1 > room) {
      const uint64_t want = std::max(len + kChunk + 1, 2 * room);
      char *grown = static_cast<char *>(os_realloc(buf, want));
      if (grown == nullptr) {
        os_free(buf);
        os_file_close(f);
        errno = ENOMEM;
        return nullptr;
      }
      buf = grown;
      room = want;
    }
    int64_t n = os_file_read(f, buf + len, kChunk);
    if (n < 0) {
      // Freeing and closing may change errno, and the caller needs the one from the failed read.
      ErrnoKeep keep;
      os_free(buf);
      os_file_close(f);
      return nullptr;
    }
    len += static_cast<uint64_t>(n);
    // A short read usually means the end, but a pipe can give one early, so without stop_short
    // reading goes on until 0. The short exit skips the limit test above; os_file_read_text, which
    // uses it, sets no limit.
    if (n == 0 || (stop_short && static_cast<uint64_t>(n) < kChunk)) break;
  }
  // The NUL is not part of the length. An empty file gives an empty string and not null.
  buf[len] = '\0';
  os_file_close(f);
  if (length) *length = len;
  return buf;
}

char *os_file_read_text(const char *path) { return read_whole(path, true, UINT64_MAX, nullptr); }

void *os_file_read_all(const char *path, uint64_t *length) { return os_file_read_all_max(path, UINT64_MAX, length); }

void *os_file_read_all_max(const char *path, uint64_t max, uint64_t *length)
{
  uint64_t len = 0;
  char *buf = read_whole(path, false, max, &len);
  // On failure the caller's length is left as it was.
  if (buf != nullptr && length != nullptr) *length = len;
  return buf;
}

int os_file_write_text(const char *path, const char *text)
{
  PL_CHK_ASSERT(path && text, -1);
  // The result is not needed: if the directory is still missing, the open below fails.
  os_mkdirs_parent(path);
  os_file_t *f = os_file_open(path, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC);
  if (f == nullptr) return -1;
  uint64_t len = strlen(text);
  uint64_t put = 0;
  // A write may take part of the data, so the rest is offered again. A count of 0 stops too, or
  // the loop could spin for ever. The file was emptied at open, so a failure leaves a partial text
  // behind.
  while (put < len) {
    int64_t n = os_file_write(f, text + put, len - put);
    if (n <= 0) break;
    put += static_cast<uint64_t>(n);
  }
  os_file_close(f);
  return put == len ? 0 : -1;
}

uint32_t os_sflag2pf(char *text)
{
  if (text == nullptr) return 0;
  uint32_t flags = 0;
  char *save = nullptr;
  // strtok_r writes NULs into text, so it must be writable and is used up by the call. "rw,direct"
  // gives read-write plus direct.
  for (char *w = strtok_r(text, ",.-", &save); w != nullptr; w = strtok_r(nullptr, ",.-", &save)) {
    // The access words clear the earlier access bits first, so the last one wins; the other words
    // add up. An unknown word is logged and skipped.
    if (strcasecmp(w, "rw") == 0)
      flags = (flags & ~OS_FILE_ACCESS_MASK) | OS_FILE_RDWR;
    else if (strcasecmp(w, "readonly") == 0)
      flags = (flags & ~OS_FILE_ACCESS_MASK) | OS_FILE_RDONLY;
    else if (strcasecmp(w, "direct") == 0)
      flags |= OS_FILE_DIRECT;
    else if (strcasecmp(w, "sync") == 0)
      flags |= OS_FILE_SYNC;
    else if (strcasecmp(w, "sparse") == 0)
      flags |= OS_FILE_SPARSE;
    else if (strcasecmp(w, "vss") == 0)
      flags |= OS_FILE_VSS;
    else if (strcasecmp(w, "bdev") == 0)
      flags |= OS_FILE_BDEV;
    else
      LOGW(TAG, "flags=[%s] not support\n", w);
  }
  return flags;
}

}  // extern "C"
