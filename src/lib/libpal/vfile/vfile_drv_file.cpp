/* Virtual-file driver 0, the default: the file abstraction os_file_t, so a
 * virtual file reaches local files, devices and the standard streams. */
#include "libpal/os/os_file.h"
#include "libpal/vfile/vfile_int.h"

namespace {

os_file_t *of(void *h) { return static_cast<os_file_t *>(h); }

void *file_open(void *, const char *path, uint32_t flags)
{
  return path != nullptr ? os_file_open(path, flags) : nullptr;
}
/* os_file_close answers 1 or 0; the layer expects a negative failure. */
int file_close(void *h) { return h != nullptr && os_file_close(of(h)) ? 0 : -1; }
int64_t file_size(void *h) { return h != nullptr ? os_file_size(of(h)) : -1; }
int64_t file_seek(void *h, int64_t offset, int whence)
{
  return h != nullptr ? os_file_seek(of(h), offset, whence) : -1;
}
/* A standard stream whose handle was never opened has a null handle. */
int64_t file_read(void *h, void *buf, uint64_t n) { return h != nullptr ? os_file_read(of(h), buf, n) : -1; }
int64_t file_write(void *h, const void *data, uint64_t n) { return h != nullptr ? os_file_write(of(h), data, n) : -1; }
int file_flush(void *h) { return h != nullptr && os_file_fsync(of(h)) ? 0 : -1; }

}  // namespace

extern "C" const qnile_drv_ops g_qnile_file_ops = {
    nullptr, nullptr, file_open, file_close, file_size, file_seek, file_read, file_write, file_flush, nullptr,
};
