/* Virtual-file driver 5: a raw descriptor, the handle word being the
 * descriptor itself (not plus one). It only wraps descriptors already open. */
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/vfile/vfile_int.h"

namespace {

int fd_of(void *h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

int fd_close(void *h) { return close(fd_of(h)) == 0 ? 0 : -1; }
int64_t fd_size(void *h)
{
  struct stat st;
  return fstat(fd_of(h), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}
int64_t fd_seek(void *h, int64_t offset, int whence) { return lseek(fd_of(h), offset, whence); }
int64_t fd_read(void *h, void *buf, uint64_t n)
{
  ssize_t r;
  do r = read(fd_of(h), buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}
int64_t fd_write(void *h, const void *data, uint64_t n)
{
  ssize_t r;
  do r = write(fd_of(h), data, n);
  while (r < 0 && errno == EINTR);
  return r;
}
int fd_flush(void *h) { return fsync(fd_of(h)) == 0 ? 0 : -1; }

}  // namespace

extern "C" const qnile_drv_ops g_qnile_fd_ops = {
    nullptr, nullptr, nullptr, fd_close, fd_size, fd_seek, fd_read, fd_write, fd_flush, nullptr,
};
