/* The local file kind "file": regular files, directories and block or
 * character devices on a descriptor (handle word = descriptor + 1, opened
 * non-blocking like sockets), with the size and block-size probes, the local
 * control codes, POSIX record locks and the empty-file helper. */
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>

#include "libpal/os/os_file_kind.h"
#include "libpal/os/os_handle.h"
#include "libpal/os/posix/os_devinfo.h"
#include "libpal/os/os_fs.h"
#include "libpal/pal.h"

// Puts file operations on a descriptor behind the table g_os_local_file_ops. The open functions
// pack the descriptor into a handle word, and the other entries unpack it and make one system call
// or a short series. Transfers, seeks and sizes return a count or -1 and the other operations on a
// handle 1 or 0, while the lock functions return 0 or -1 and are converted by the control call.
// The size and block-size probes read the object itself, so they save and restore the file
// position that plain reads and writes share.
#define TAG "pal"

namespace {

// Unit of the size probe: its offsets and its result are multiples of this.
constexpr int64_t kProbeStep = 4096;
/* The size probe doubles its offset; past this it could overflow a 64-bit
 * offset, and no device is that large, so the probe gives up there. */
constexpr int64_t kProbeLimit = INT64_MAX / 4;

/* Keeps errno across the restoring seek of the probes. */
struct PosGuard {
  int fd;
  off_t pos;
  // pos is -1 for an object that cannot seek, and the destructor then does nothing.
  explicit PosGuard(int d) : fd(d), pos(lseek(d, 0, SEEK_CUR)) {}
  ~PosGuard()
  {
    if (pos >= 0) {
      int e = errno;
      lseek(fd, pos, SEEK_SET);
      errno = e;
    }
  }
  // A copy would seek back a second time, possibly after the position had moved on for good
  // reason.
  PosGuard(const PosGuard &) = delete;
  PosGuard &operator=(const PosGuard &) = delete;
};

uint32_t sys_open_flags(uint32_t flags)
{
  uint32_t o;
  // The first access flag found wins, in the order read-only, write-only, read-write; with none
  // set the file opens read-only.
  if (flags & OS_FILE_RDONLY)
    o = O_RDONLY;
  else if (flags & OS_FILE_WRONLY)
    o = O_WRONLY;
  else if (flags & OS_FILE_RDWR)
    o = O_RDWR;
  else
    o = O_RDONLY;
  if (flags & OS_FILE_CREAT) o |= O_CREAT;
  if (flags & OS_FILE_EXCL) o |= O_EXCL;
  if (flags & OS_FILE_APPEND) o |= O_APPEND;
  if (flags & OS_FILE_TRUNC) o |= O_TRUNC;
  if (flags & OS_FILE_SYNC) o |= O_SYNC;
  return o | O_NONBLOCK;
}

/* One full 4096-byte read at off (seek, then read). Devices that ignore
 * seeks read on from wherever they are, as the probe has always done. */
bool probe_full(int fd, int64_t off)
{
  // One buffer per thread keeps the block off the stack and lets threads probe at the same time.
  // Its contents are not used, as the length of the read is the whole answer.
  static thread_local char buf[kProbeStep];
  lseek(fd, off, SEEK_SET);
  // A short read and an error both count as not full, so a partial block at the end is left out of
  // the probed size.
  return read(fd, buf, sizeof buf) == kProbeStep;
}

/* Size of an object that reports 0: find the end by reading. */
int64_t probe_size_by_read(int fd)
{
  PosGuard guard(fd);
  int64_t good = 0;
  int64_t probe = kProbeStep;
  for (int i = 0;; i++) {
    // A source without an end, such as /dev/zero, fills each read until the offset passes the
    // limit, and its size is then reported as 0.
    if (i >= 102400 || probe > kProbeLimit) return 0;
    if (!probe_full(fd, probe)) break;
    good = probe;
    probe *= 2;
  }
  /* low and high stay below kProbeLimit * 2, so low + high cannot overflow. */
  int64_t low = good, high = probe;
  // Halves the gap between the last full block and the first that failed. With 20480 bytes the
  // reads at 4096, 8192 and 16384 are full and 32768 fails. Then 24576 fails (high = 20480), 16384
  // is full (low = 20480), 20480 fails (high = 16384), and low = 20480 is the size.
  while (low <= high) {
    int64_t mid = ((low + high) / 8192) * 4096;
    if (probe_full(fd, mid))
      low = mid + kProbeStep;
    else
      high = mid - kProbeStep;
    // Below 8192 the next mid would be 0 or less, so the search ends. For an empty object mid = 0
    // fails, high becomes -4096 and the result is 0.
    if (low + high < 8192) break;
  }
  return probe_full(fd, low) ? low + kProbeStep : low;
}

/* Block device size from the sector size and the byte count; 0 on failure. */
int64_t bdev_size(int fd)
{
  int ssz = 0;
  if (ioctl(fd, BLKSSZGET, &ssz) != 0 || ssz <= 0) {
    LOGW(TAG, "DKIOCGETBLOCKSIZE error\n");
    return 0;
  }
  uint64_t bytes = 0;
  // The bound lets the result fit the signed return type.
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes > static_cast<uint64_t>(INT64_MAX)) {
    LOGW(TAG, "DKIOCGETBLOCKCOUNT error\n");
    return 0;
  }
  // Rounds down to whole sectors: 1049000 bytes with 512-byte sectors are 2048 sectors, or 1048576
  // bytes.
  uint64_t count = bytes / static_cast<uint64_t>(ssz);
  return static_cast<int64_t>(count * static_cast<uint64_t>(ssz));
}

/* First of 512, 1024, 2048, 4096 that a read from 0 returns whole; else 512. */
int32_t probe_block_size(int fd)
{
  PosGuard guard(fd);
  static thread_local char buf[4096];
  // An object that cannot seek gets the default before anything is read, so no data of a pipe is
  // consumed.
  if (lseek(fd, 0, SEEK_SET) != 0) return 512;
  for (int32_t n = 512; n <= 4096; n *= 2) {
    // A device that refuses reads smaller than its 4096-byte sector fails at 512, 1024 and 2048
    // and answers 4096.
    if (read(fd, buf, static_cast<size_t>(n)) == n) return n;
  }
  return 512;
}

int local_get_info(int fd, os_file_info_t *info)
{
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISBLK(st.st_mode)) {
    info->type = OS_FILE_TYPE_BDEV;
    int ssz = 0;
    if (ioctl(fd, BLKSSZGET, &ssz) == 0) info->block_size = ssz;
  } else if (S_ISDIR(st.st_mode)) {
    info->type = OS_FILE_TYPE_DIR;
    info->block_size = 512;
  } else {
    // Whatever is neither a block device nor a directory counts as a file here, character devices
    // included.
    info->type = OS_FILE_TYPE_FILE;
    info->block_size = 0;
  }
  if (info->block_size == 0) info->block_size = probe_block_size(fd);
  int64_t size = st.st_size;
  // fstat reports 0 for block devices, so the size comes from the slower path. A failure there is
  // shown as size 0 and the call still succeeds.
  if (size == 0) {
    size = os_local_file_size_fd(fd);
    if (size < 0) size = 0;
  }
  info->size = size;
  info->offset = lseek(fd, 0, SEEK_CUR);
  return 1;
}

/* The zero run [off, off + len): holes where the file system allows. Inside
 * the current size the range is punched out (zeros read back); past it the
 * file is extended, which leaves a hole. Other objects get the zero bytes. */
int local_write_zero(int fd, const os_file_write_zero_t *z)
{
  // An empty run succeeds at once, even past the end, and does not extend the file.
  if (z->length == 0) return 1;
  // Subtracting from the maximum instead of adding keeps the test itself from wrapping; after it,
  // end fits a signed offset.
  if (z->offset > static_cast<uint64_t>(INT64_MAX) || z->length > static_cast<uint64_t>(INT64_MAX) - z->offset) {
    errno = EINVAL;
    return 0;
  }
  const int64_t off = static_cast<int64_t>(z->offset);
  const int64_t end = off + static_cast<int64_t>(z->length);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bool done = true;
    if (off < st.st_size) {
      // For a file of 10000 bytes, a run at 8000 of length 4000 punches 8000 to 10000 and then
      // extends the file to 12000. A run that starts at or past the end skips the punch.
      int64_t inner_end = end < st.st_size ? end : st.st_size;
      done = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, inner_end - off) == 0;
    }
    if (done && end > st.st_size) done = ftruncate(fd, end) == 0;
    // When the file system cannot punch holes, or the extension fails, control falls through to
    // writing the bytes.
    if (done) return 1;
  }
  // Writing needs the caller's buffer, which must hold length zero bytes; without one the call
  // fails.
  if (z->data == nullptr) {
    errno = EINVAL;
    return 0;
  }
  uint64_t put = 0;
  while (put < z->length) {
    ssize_t n = pwrite(fd, z->data + put, z->length - put, off + static_cast<int64_t>(put));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, since repeating it might never end.
    if (n <= 0) return 0;
    put += static_cast<uint64_t>(n);
  }
  return 1;
}

int local_set_times(int fd, const os_file_times_t *t)
{
  struct timespec ts[2];
  ts[0].tv_sec = t->atime_sec;
  // UTIME_OMIT leaves a time as it is. The access time has its own present flag, while an
  // mtime_sec of 0 means that the modification time is not to be changed.
  ts[0].tv_nsec = t->atime_present ? static_cast<long>(t->atime_nsec) : UTIME_OMIT;
  ts[1].tv_sec = t->mtime_sec;
  ts[1].tv_nsec = t->mtime_sec != 0 ? static_cast<long>(t->mtime_nsec) : UTIME_OMIT;
  if (futimens(fd, ts) == 0) return 1;
  struct timeval tv[2];
  tv[0].tv_sec = t->atime_sec;
  tv[0].tv_usec = static_cast<suseconds_t>(t->atime_nsec / 1000);
  tv[1].tv_sec = t->mtime_sec;
  tv[1].tv_usec = static_cast<suseconds_t>(t->mtime_nsec / 1000);
  return futimes(fd, tv) == 0 ? 1 : 0;
}

// Shared by locking and unlocking. These record locks belong to the process, not the descriptor:
// closing another descriptor of the same file in this process drops them too.
int lock_cmd(int fd, int cmd, short type, uint64_t start, uint64_t length)
{
  // The lock record holds signed offsets, so larger values are refused instead of turning
  // negative.
  if (start > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  // A length of 0 reaches to the end of the file, however far it grows.
  fl.l_len = static_cast<off_t>(length);
  int rc;
  do {
    // A signal can interrupt a waiting lock; the same request is then made again.
    rc = fcntl(fd, cmd, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int64_t os_local_file_size_fd(int fd)
{
  /* A regular file's size is its inode's: one call, the position untouched
   * (a RAID set asks its members around every write). */
  struct stat reg;
  // A regular file that reports 0 goes on to the slower ways, because files under /proc report 0
  // although they have contents.
  if (fstat(fd, &reg) == 0 && S_ISREG(reg.st_mode) && reg.st_size > 0) return reg.st_size;
  {
    // The inner block ends the guard, so the position is back before a probe below takes its own.
    PosGuard guard(fd);
    off_t end = lseek(fd, 0, SEEK_END);
    if (end != 0 && end != -1) return end;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "fstat error: ");
    return -1;
  }
  // bdev_size returns 0 on failure, which leads on to the probe by reading.
  int64_t size = S_ISBLK(st.st_mode) ? bdev_size(fd) : st.st_size;
  if (size != 0) return size;
  return probe_size_by_read(fd);
}

static uint64_t os_local_file_init(const char *path, uint32_t flags)
{
  PL_CHK_ASSERT(path, 0);
  int fd = open(path, static_cast<int>(sys_open_flags(flags)), (flags & OS_FILE_CREAT) ? 0644 : 0);
  // A failed open gives -1, which becomes handle word 0 under the descriptor + 1 rule; the other
  // entries refuse that word.
  return os_handle_of_fd(fd);
}

static uint64_t os_local_file_open_ad(const char *path, uint32_t access, uint32_t, uint32_t disposition)
{
  PL_CHK_ASSERT(path, 0);
  constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u, kExec = 0x20000000u;
  uint32_t flags;
  // The execute bit counts as reading. 0xC0000000 has the read and write bits and gives
  // read-write; no known bit at all gives read-only.
  if (access & (kRead | kExec))
    flags = (access & kWrite) ? OS_FILE_RDWR : OS_FILE_RDONLY;
  else
    flags = (access & kWrite) ? OS_FILE_WRONLY : OS_FILE_RDONLY;
  switch (disposition) {
    case 1: {
      struct stat st;
      // Reports an existing file before trying to open it. O_EXCL is still needed, as another
      // process may create the file between this test and the open.
      if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
        errno = EEXIST;
        return 0;
      }
      flags |= OS_FILE_CREAT | OS_FILE_EXCL;
      break;
    }
    case 2:
      flags |= OS_FILE_CREAT | OS_FILE_TRUNC;
      break;
    case 4:
      flags |= OS_FILE_CREAT;
      break;
    case 5:
      flags |= OS_FILE_TRUNC;
      break;
    // Other dispositions add no flag, so the file must already exist.
    default:
      break;
  }
  return os_local_file_init(path, flags);
}

static uint64_t os_local_file_raw_open(const char *path, int sys_flags, int mode)
{
  PL_CHK_ASSERT(path, 0);
  // The system flags pass through unchanged, so O_NONBLOCK is set only if the caller asks for it.
  int fd = open(path, sys_flags, mode);
  return os_handle_of_fd(fd);
}

static int os_local_file_exit(uint64_t file)
{
  PL_CHK_ASSERT(file, 0);
  return close(os_handle_fd(file)) == 0 ? 1 : 0;
}

static int64_t os_local_file_read(uint64_t file, void *buf, uint64_t len)
{
  PL_CHK_ASSERT(file && buf, -1);
  // One plain call: a short count is possible, and neither EINTR nor EAGAIN is retried here, so
  // callers loop when they need the full length.
  return read(os_handle_fd(file), buf, len);
}

static int64_t os_local_file_writ(uint64_t file, const void *data, uint64_t len)
{
  PL_CHK_ASSERT(file && data, -1);
  return write(os_handle_fd(file), data, len);
}

static int64_t os_local_file_pread(uint64_t file, void *buf, uint64_t len, int64_t offset)
{
  PL_CHK_ASSERT(file && buf, -1);
  return pread(os_handle_fd(file), buf, len, offset);
}

static int64_t os_local_file_pwrit(uint64_t file, const void *data, uint64_t len, int64_t offset)
{
  PL_CHK_ASSERT(file && data, -1);
  return pwrite(os_handle_fd(file), data, len, offset);
}

static int64_t os_local_file_readv(uint64_t file, const struct iovec *list, int size)
{
  PL_CHK_ASSERT(file && list && size, -1);
  return readv(os_handle_fd(file), list, size);
}

static int64_t os_local_file_writv(uint64_t file, const struct iovec *list, int size)
{
  PL_CHK_ASSERT(file && list && size, -1);
  return writev(os_handle_fd(file), list, size);
}

/* Vectored transfer at an offset through the file position, which is put
 * back afterwards. */
static int64_t local_posv(uint64_t file, const struct iovec *list, int size, int64_t offset, bool is_write)
{
  PL_CHK_ASSERT(file && list && size, -1);
  int fd = os_handle_fd(file);
  off_t current = lseek(fd, 0, SEEK_CUR);
  // An object that cannot seek fails here, before any data moves.
  PL_CHK_ASSERT(current >= 0, -1);
  bool moved = current != offset;
  if (moved && lseek(fd, offset, SEEK_SET) != offset) return -1;
  ssize_t n = is_write ? writev(fd, list, size) : readv(fd, list, size);
  // -1 here can follow a completed transfer, so it does not prove that nothing was written.
  if (moved && lseek(fd, current, SEEK_SET) != current) return -1;
  return n;
}

static int64_t os_local_file_preadv(uint64_t file, const struct iovec *list, int size, int64_t offset)
{
  return local_posv(file, list, size, offset, false);
}

static int64_t os_local_file_pwritv(uint64_t file, const struct iovec *list, int size, int64_t offset)
{
  return local_posv(file, list, size, offset, true);
}

static int os_local_file_sync(uint64_t file)
{
  PL_CHK_ASSERT(file, 0);
  return fsync(os_handle_fd(file)) == 0 ? 1 : 0;
}

static int os_local_file_truncate(uint64_t file, int64_t length)
{
  PL_CHK_ASSERT(file, 0);
  return ftruncate(os_handle_fd(file), length) == 0 ? 1 : 0;
}

static int64_t os_local_file_seek(uint64_t file, int64_t offset, int whence)
{
  PL_CHK_ASSERT(file, -1);
  return lseek(os_handle_fd(file), offset, whence);
}

static int64_t os_local_file_offset(uint64_t file)
{
  PL_CHK_ASSERT(file, -1);
  return lseek(os_handle_fd(file), 0, SEEK_CUR);
}

static int64_t os_local_file_size(uint64_t file)
{
  PL_CHK_ASSERT(file, -1);
  return os_local_file_size_fd(os_handle_fd(file));
}

static int os_local_file_ioctl(uint64_t file, uint32_t code, void *arg, uint32_t)
{
  // Taken before anything else can change errno: OS_FILE_GET_ERR_CLASS classifies the failure of
  // the caller's previous operation, so it must be asked right after that failure.
  const int saved_errno = errno;
  PL_CHK_ASSERT(file, 0);
  const int fd = os_handle_fd(file);
  switch (code) {
    case OS_FILE_GET_INFO:
      PL_CHK_ASSERT(arg, 0);
      return local_get_info(fd, static_cast<os_file_info_t *>(arg));
    case OS_FILE_GET_ERR_CLASS:
      PL_CHK_ASSERT(arg, 0);
      *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(os_errno_class(0, saved_errno));
      return 1;
    case OS_FILE_GET_ATTR:
      PL_CHK_ASSERT(arg, 0);
      return os_local_file_get_attr(fd, arg);
    case OS_FILE_GET_SPARSE_RANGES:
      LOGE(TAG, "OS_FILE_GET_SPARSE_RANGES not imp!");
      return 0;
    // These codes are accepted and have no effect here.
    case OS_FILE_SPARSE_SUPPORT:
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
      return 1;
    case OS_FILE_WRITE_ZERO:
      PL_CHK_ASSERT(arg, 0);
      return local_write_zero(fd, static_cast<const os_file_write_zero_t *>(arg));
    case OS_FILE_SET_TIMES:
      PL_CHK_ASSERT(arg, 0);
      return local_set_times(fd, static_cast<const os_file_times_t *>(arg));
    case OS_FILE_LOCK: {
      PL_CHK_ASSERT(arg, 0);
      auto *l = static_cast<const os_file_lock_t *>(arg);
      // The lock functions return 0 for success, which the control call turns into 1.
      int rc = l->type == OS_FILE_LOCK_UNLOCK ? os_file_unlock(fd, 0, l->start, l->length)
                                              : os_file_lock(fd, l->type, l->start, l->length);
      return rc == 0 ? 1 : 0;
    }
    case OS_FILE_CHMOD:
      // The mode travels in the pointer value itself, so a null arg is mode 0 and is not refused.
      return fchmod(fd, static_cast<mode_t>(reinterpret_cast<uintptr_t>(arg) & 0xffff)) == 0 ? 1 : 0;
    case OS_FILE_CHOWN: {
      PL_CHK_ASSERT(arg, 0);
      auto *o = static_cast<const os_file_owner_t *>(arg);
      return fchown(fd, o->uid, o->gid) == 0 ? 1 : 0;
    }
    default:
      errno = EPERM;
      return 0;
  }
}

// The entries are matched by position, so their order must follow the members of os_file_ops_t,
// including the slot left null.
os_file_ops_t g_os_local_file_ops = {
    "file",
    os_local_file_init,
    os_local_file_open_ad,
    os_local_file_raw_open,
    nullptr,
    os_local_file_exit,
    os_local_file_read,
    os_local_file_writ,
    os_local_file_pread,
    os_local_file_pwrit,
    os_local_file_readv,
    os_local_file_writv,
    os_local_file_preadv,
    os_local_file_pwritv,
    os_local_file_sync,
    os_local_file_truncate,
    os_local_file_seek,
    os_local_file_offset,
    os_local_file_size,
    os_local_file_ioctl,
};

int os_errno_class(int origin, int number)
{
  // Origin 1 has its own numbering, so the same number can differ in class: 2 is class 2 here,
  // while errno 2 (ENOENT) is class 3 below.
  if (origin == 1) {
    switch (number) {
      case 2:
      case 55:
        return 2;
      case 23:
      case 1117:
        return 1;
      default:
        return 3;
    }
  }
  if (number == 0) return 0;
  if (number == ENXIO) return 2;
  if (number == EIO) return 1;
  return 3;
}

int os_file_lock(int fd, uint32_t type, uint64_t start, uint64_t length)
{
  // The low four bits choose shared or exclusive, and whatever is not shared is exclusive. The
  // no-wait bit is tested apart and makes a conflicting lock fail instead of waiting.
  short t = (type & 0xf) == OS_FILE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
  return lock_cmd(fd, (type & OS_FILE_LOCK_NOWAIT) ? F_SETLK : F_SETLKW, t, start, length);
}

int os_file_unlock(int fd, uint32_t, uint64_t start, uint64_t length)
{
  return lock_cmd(fd, F_SETLKW, F_UNLCK, start, length);
}

}  // extern "C"

extern "C" int os_local_file_get_attr(int fd, void *attr)
{
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  // attr must point to an os_file_attr_t; the untyped pointer is cast without a check.
  os_file_attr_from_stat(&st, static_cast<os_file_attr_t *>(attr));
  return 1;
}

extern "C" int os_file_create_empty(const char *path)
{
  PL_CHK_ASSERT(path, -1);
  struct stat st;
  if (stat(path, &st) == 0) {
    // An existing file is success and keeps its contents, so the call can be repeated.
    if (!S_ISDIR(st.st_mode)) return 0;
    errno = EACCES;
    return -1;
  }
  if (os_mkdirs_parent(path) != 0) return -1;
  // If another process creates the file after the stat, O_EXCL makes this fail with EEXIST rather
  // than open that file.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

extern "C" void os_file_media_name(char *out, size_t size, int fd, const char *path)
{
  (void)fd;
  if (out == nullptr || size == 0) return;
  // Cleared first, so a null path gives an empty name.
  out[0] = '\0';
  if (path != nullptr) os_dev_name_get(out, size, path);
}
