/* The standard-stream kinds "stdin", "stdout" and "stderr" on descriptors
 * 0, 1 and 2 (handle words 1, 2, 3). Their read and writ slots can be
 * rebound at run time (os_file_set_std_fd_proc); exit closes nothing. */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/os/os_file_kind.h"
#include "libpal/os/os_handle.h"
#include "libpal/pal.h"

namespace {

// The functions here map the file-kind slots onto POSIX calls on an already open descriptor, which
// os_handle_fd derives from the handle word. The init functions hand out nonzero words, so 0 stays
// free to mean "no handle" and the entry checks can reject it. STD_KIND then assembles three
// tables that share the sync, truncate, seek, offset, size and ioctl functions and differ in name,
// init and transfer slots. Transfer functions return a byte count or -1, while sync, truncate and
// ioctl return 1 for success and 0 for failure.
uint64_t os_stdin_file_init(const char *, uint32_t) { return 1; }
uint64_t os_stdout_file_init(const char *, uint32_t) { return 2; }
uint64_t os_stderr_file_init(const char *, uint32_t) { return 3; }
int os_std_file_exit(uint64_t) { return 1; }

int64_t os_std_file_pread(uint64_t file, void *buf, uint64_t len, int64_t offset)
{
  PL_CHK_ASSERT(file && buf, -1);
  // A positioned read needs a seekable stream: on a pipe or terminal pread fails and the result is
  // -1.
  return pread(os_handle_fd(file), buf, len, offset);
}

int64_t os_std_file_pwrit(uint64_t file, const void *data, uint64_t len, int64_t offset)
{
  PL_CHK_ASSERT(file && data, -1);
  return pwrite(os_handle_fd(file), data, len, offset);
}

int os_std_file_sync(uint64_t file)
{
  PL_CHK_ASSERT(file, 0);
  // A pipe or terminal does not support fsync, so 0 here need not mean that data was lost.
  return fsync(os_handle_fd(file)) == 0 ? 1 : 0;
}

int os_std_file_truncate(uint64_t file, int64_t length)
{
  PL_CHK_ASSERT(file, 0);
  return ftruncate(os_handle_fd(file), length) == 0 ? 1 : 0;
}

int64_t os_std_file_seek(uint64_t file, int64_t offset, int whence)
{
  PL_CHK_ASSERT(file, -1);
  return lseek(os_handle_fd(file), offset, whence);
}

int64_t os_std_file_offset(uint64_t file)
{
  PL_CHK_ASSERT(file, -1);
  return lseek(os_handle_fd(file), 0, SEEK_CUR);
}

/* Only a stream redirected to a regular file has a size. */
int64_t os_std_file_size(uint64_t file)
{
  PL_CHK_ASSERT(file, -1);
  struct stat st;
  if (fstat(os_handle_fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

int os_std_file_ioctl(uint64_t file, uint32_t code, void *arg, uint32_t)
{
  PL_CHK_ASSERT(file, 0);
  switch (code) {
    case OS_FILE_GET_INFO: {
      PL_CHK_ASSERT(arg, 0);
      auto *info = static_cast<os_file_info_t *>(arg);
      info->type = OS_FILE_TYPE_STREAM;
      // Size and offset are each -1 when the stream cannot supply them, for example on a pipe, yet
      // the call still returns 1. Callers must check the fields themselves.
      info->size = os_std_file_size(file);
      info->offset = os_std_file_offset(file);
      info->block_size = 512;
      return 1;
    }
    case OS_FILE_GET_ERR_CLASS:
      PL_CHK_ASSERT(arg, 0);
      *static_cast<uint64_t *>(arg) = 0;
      return 1;
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

int64_t os_std_file_read(uint64_t file, void *buf, uint64_t len)
{
  PL_CHK_ASSERT(file && buf, -1);
  // The count may be shorter than len, and 0 means end of input, so a caller that needs len bytes
  // has to loop.
  return read(os_handle_fd(file), buf, len);
}

int64_t os_std_file_writ(uint64_t file, const void *data, uint64_t len)
{
  PL_CHK_ASSERT(file && data, -1);
  return write(os_handle_fd(file), data, len);
}

// The parameters pair each plain function with its positioned one, but the slots want read, writ,
// read_at, writ_at. The initialiser is positional, so a change in the slot order of os_file_ops_t
// must be repeated here.
#define STD_KIND(nm, init_fn, read_fn, read_at, writ_fn, writ_at)                                                   \
  {                                                                                                                 \
    nm, init_fn, nullptr, nullptr, nullptr, os_std_file_exit, read_fn, writ_fn, read_at, writ_at, nullptr, nullptr, \
        nullptr, nullptr, os_std_file_sync, os_std_file_truncate, os_std_file_seek, os_std_file_offset,             \
        os_std_file_size, os_std_file_ioctl                                                                         \
  }

// The two write slots stay null, as the two read slots do in the output tables below.
os_file_ops_t g_os_stdin_file_ops =
    STD_KIND("stdin", os_stdin_file_init, os_std_file_read, os_std_file_pread, nullptr, nullptr);
os_file_ops_t g_os_stdout_file_ops =
    STD_KIND("stdout", os_stdout_file_init, nullptr, nullptr, os_std_file_writ, os_std_file_pwrit);
os_file_ops_t g_os_stderr_file_ops =
    STD_KIND("stderr", os_stderr_file_init, nullptr, nullptr, os_std_file_writ, os_std_file_pwrit);

}  // extern "C"
