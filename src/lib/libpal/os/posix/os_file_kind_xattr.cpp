/* The attribute kind "xattr": one extended attribute of a file presented as a
 * file, opened only through a part list (path, "X", name). A handle opened for
 * reading holds the value read at open; one opened for writing replaces the
 * whole value at each write. Symbolic links are not followed. */
#include <errno.h>
#include <string.h>

#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_file_kind.h"
#include "libpal/os/os_xattr.h"
#include "libpal/pal.h"

// Each open allocates an xattr_handle, and its address is the handle word passed to the other
// functions until exit frees it. Whether value is set tells the two modes apart: with it, reads
// and size work on the copy in memory; without it, reads fail and size asks the file system.
// Writes go straight to os_setxattr and leave both value and position as they are. Failures are
// reported through errno, which the cleanup and ioctl paths take care to preserve.
#define TAG "pal"

namespace {

struct xattr_handle {
  char *path;
  char *name; /* a bare name is a user attribute (os_xattr) */
  // Next byte of value to read. It may lie past the end after a positioned read, which then yields
  // 0 bytes.
  uint64_t position;
  mem_buf *value; /* only for a handle opened for reading */
};

inline xattr_handle *handle_of(uint64_t h) { return reinterpret_cast<xattr_handle *>(static_cast<uintptr_t>(h)); }

// Also used on half-built handles, whose unset members are still null from os_malloc0. errno is
// kept because the open path calls this between a failed call and its own return, and the caller
// needs the original error.
void free_handle(xattr_handle *h)
{
  int e = errno;
  os_free(h->path);
  os_free(h->name);
  mem_buf_free(h->value);
  os_free(h);
  errno = e;
}

/* Current length of the attribute for a handle without a value: 0 when it
 * does not exist yet. */
int64_t stored_length(const xattr_handle *h)
{
  // A null buffer with size 0 asks for the length without copying the value.
  int64_t n = os_getxattr(h->path, h->name, nullptr, 0);
  if (n < 0) return errno == ENODATA ? 0 : -1;
  return n;
}

uint64_t os_xattr_file_open_parts(const char *path, const char *, const char *name, uint32_t flags)
{
  PL_CHK_ASSERT(path && name, 0);
  auto *h = static_cast<xattr_handle *>(os_malloc0(sizeof(xattr_handle)));
  if (h == nullptr) return 0;
  h->path = os_strdup(path);
  h->name = os_strdup(name);
  if (h->path == nullptr || h->name == nullptr) {
    free_handle(h);
    errno = ENOMEM;
    return 0;
  }
  // The flag alone picks the mode: when it is set the attribute must already exist, otherwise the
  // open fails.
  if (flags & OS_FILE_RDONLY) {
    int64_t size = os_getxattr(h->path, h->name, nullptr, 0);
    if (size < 0) {
      free_handle(h);
      return 0;
    }
    // The extra byte keeps the request above zero for an attribute that exists but is empty.
    h->value = mem_buf_new(static_cast<uint64_t>(size) + 1);
    if (h->value == nullptr) {
      free_handle(h);
      errno = ENOMEM;
      return 0;
    }
    int64_t got = os_getxattr(h->path, h->name, h->value->data, static_cast<size_t>(size));
    if (got < 0) {
      free_handle(h);
      return 0;
    }
    // The count of the second call is used, since the attribute may have become shorter after its
    // length was queried.
    h->value->length = static_cast<uint64_t>(got);
  } else if (os_file_create_empty(path) != 0) {
    free_handle(h);
    return 0;
  }
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
}

int os_xattr_file_exit(uint64_t file)
{
  PL_CHK_ASSERT(file, 0);
  free_handle(handle_of(file));
  return 1;
}

int64_t os_xattr_file_read(uint64_t file, void *buf, uint64_t len)
{
  xattr_handle *h = handle_of(file);
  PL_CHK_ASSERT(h && buf, -1);
  if (h->value == nullptr) {
    /* Opened for writing: nothing was read at open. */
    errno = EBADF;
    return -1;
  }
  // This check also protects the subtraction below, which is unsigned and would wrap for a
  // position past the end. With 10 bytes stored, position 8 and len 4, 2 bytes are copied,
  // position becomes 10 and the next read returns 0.
  if (h->position >= h->value->length) return 0;
  uint64_t n = h->value->length - h->position;
  if (n > len) n = len;
  memcpy(buf, h->value->data + h->position, n);
  h->position += n;
  return static_cast<int64_t>(n);
}

int64_t os_xattr_file_pread(uint64_t file, void *buf, uint64_t len, int64_t offset)
{
  xattr_handle *h = handle_of(file);
  PL_CHK_ASSERT(h && buf, -1);
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // Unlike POSIX pread this moves the handle's position, so a later plain read continues after the
  // bytes returned here.
  h->position = static_cast<uint64_t>(offset);
  return os_xattr_file_read(file, buf, len);
}

int64_t os_xattr_file_writ(uint64_t file, const void *data, uint64_t len)
{
  xattr_handle *h = handle_of(file);
  PL_CHK_ASSERT(h && data, -1);
  // An empty write leaves the stored attribute untouched; it does not clear it.
  if (len == 0) return 0;
  // Consecutive writes do not append: "abc" followed by "de" leaves "de". The caller must pass the
  // complete value in one call.
  return os_setxattr(h->path, h->name, data, len, OS_XATTR_ANY) == 0 ? static_cast<int64_t>(len) : -1;
}

int64_t os_xattr_file_pwrit(uint64_t file, const void *data, uint64_t len, int64_t offset)
{
  xattr_handle *h = handle_of(file);
  PL_CHK_ASSERT(h && data, -1);
  if (offset != 0) {
    LOGE(TAG, "Must be written from scratch and completed in one go.");
    return -1;
  }
  h->position = 0;
  return os_xattr_file_writ(file, data, len);
}

// Sync, truncate and seek are not supported and return their failure values.
int os_xattr_file_sync(uint64_t) { return 0; }
int os_xattr_file_truncate(uint64_t, int64_t) { return 0; }
int64_t os_xattr_file_seek(uint64_t, int64_t, int) { return -1; }

int64_t os_xattr_file_offset(uint64_t file)
{
  xattr_handle *h = handle_of(file);
  PL_CHK_ASSERT(h, -1);
  return static_cast<int64_t>(h->position);
}

int64_t os_xattr_file_size(uint64_t file)
{
  xattr_handle *h = handle_of(file);
  PL_CHK_ASSERT(h, -1);
  // A reading handle reports the length captured at open, even if the attribute has changed since.
  // A writing handle queries the current length at each call.
  return h->value ? static_cast<int64_t>(h->value->length) : stored_length(h);
}

int os_xattr_file_ioctl(uint64_t file, uint32_t code, void *arg, uint32_t)
{
  // Taken before anything else runs, because the size query below can change errno while the error
  // class must describe the caller's earlier failure.
  const int saved_errno = errno;
  xattr_handle *h = handle_of(file);
  PL_CHK_ASSERT(h, 0);
  switch (code) {
    case OS_FILE_GET_INFO: {
      PL_CHK_ASSERT(arg, 0);
      auto *info = static_cast<os_file_info_t *>(arg);
      int64_t size = os_xattr_file_size(file);
      info->type = OS_FILE_TYPE_FILE;
      // A failed size query is reported as size 0, and the call still succeeds.
      info->size = size < 0 ? 0 : size;
      info->offset = static_cast<int64_t>(h->position);
      info->block_size = 512;
      // Restored so that asking for the error class after this call still finds the earlier error.
      errno = saved_errno;
      return 1;
    }
    case OS_FILE_GET_ERR_CLASS:
      PL_CHK_ASSERT(arg, 0);
      *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(os_errno_class(0, saved_errno));
      return 1;
    default:
      return 0;
  }
}

}  // namespace

extern "C" {
// The init slot is null and the fifth entry holds the open function that takes path and name as
// separate parts.
os_file_ops_t g_os_xattr_file_ops = {
    "xattr",
    nullptr,
    nullptr,
    nullptr,
    os_xattr_file_open_parts,
    os_xattr_file_exit,
    os_xattr_file_read,
    os_xattr_file_writ,
    os_xattr_file_pread,
    os_xattr_file_pwrit,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    os_xattr_file_sync,
    os_xattr_file_truncate,
    os_xattr_file_seek,
    os_xattr_file_offset,
    os_xattr_file_size,
    os_xattr_file_ioctl,
};
}  // extern "C"
