/* The virtual devices "null" (drops writes), "zero" (reads zero bytes) and
 * "random" (reads xorshift bytes). They hold no state: the handle word is 1,
 * the position and size are always 0. */
#include <string.h>

#include "libpal/memory/mem_util.h"
#include "libpal/os/os_file_kind.h"
#include "libpal/pal.h"

namespace {

// Three operation tables are built from one set of os_comm_* functions plus a few transfer
// functions per device. With no descriptor behind them, the functions check that the handle is
// nonzero and answer with constants or fill the caller's buffer. Slots that a device does not
// support are left null in its table: "null" has no read functions, while "zero" and "random" have
// no write, sync or truncate functions.
uint64_t os_comm_file_init(const char *, uint32_t) { return 1; }
int os_comm_file_exit(uint64_t) { return 1; }
int os_comm_file_sync(uint64_t h)
{
  PL_CHK_ASSERT(h, 0);
  return 1;
}
int os_comm_file_truncate(uint64_t h, int64_t)
{
  PL_CHK_ASSERT(h, 0);
  return 1;
}
// Offset and whence are ignored: seeking to 100 succeeds and reports position 0.
int64_t os_comm_file_seek(uint64_t h, int64_t, int)
{
  PL_CHK_ASSERT(h, -1);
  return 0;
}
int64_t os_comm_file_offset(uint64_t h)
{
  PL_CHK_ASSERT(h, -1);
  return 0;
}
int64_t os_comm_file_size(uint64_t h)
{
  PL_CHK_ASSERT(h, -1);
  return 0;
}

int os_comm_file_ioctl(uint64_t h, uint32_t code, void *arg, uint32_t)
{
  PL_CHK_ASSERT(h, 0);
  switch (code) {
    case OS_FILE_GET_INFO: {
      PL_CHK_ASSERT(arg, 0);
      auto *info = static_cast<os_file_info_t *>(arg);
      info->type = OS_FILE_TYPE_STREAM;
      // Size 0 does not mean that a read ends at once: "zero" and "random" fill whatever length is
      // asked for.
      info->size = 0;
      info->offset = 0;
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

int64_t os_null_file_writ(uint64_t h, const void *, uint64_t len)
{
  PL_CHK_ASSERT(h, -1);
  // The full length is reported as written, so a caller looping until its data is consumed
  // finishes after one call. The data pointer is not checked because it is not read.
  return static_cast<int64_t>(len);
}
int64_t os_null_file_pwrit(uint64_t h, const void *, uint64_t len, int64_t)
{
  PL_CHK_ASSERT(h, -1);
  return static_cast<int64_t>(len);
}

int64_t os_zero_file_read(uint64_t h, void *buf, uint64_t len)
{
  PL_CHK_ASSERT(h && buf, -1);
  memset(buf, 0, len);
  return static_cast<int64_t>(len);
}
// The offset has no effect since the content is the same at each position, so the plain read does
// the work.
int64_t os_zero_file_pread(uint64_t h, void *buf, uint64_t len, int64_t) { return os_zero_file_read(h, buf, len); }

int64_t os_random_file_read(uint64_t h, void *buf, uint64_t len)
{
  PL_CHK_ASSERT(h && buf, -1);
  // The pointer check comes first, so a null buffer fails even with length 0. A valid buffer with
  // length 0 returns here without calling the generator.
  if (len == 0) return 0;
  memory_random(buf, len);
  return static_cast<int64_t>(len);
}
// The offset is dropped, so reading the same offset twice does not repeat the same bytes.
int64_t os_random_file_pread(uint64_t h, void *buf, uint64_t len, int64_t) { return os_random_file_read(h, buf, len); }

}  // namespace

extern "C" {

// Entries are positional. The read and positioned read slots are the null entries on either side
// of os_null_file_writ.
os_file_ops_t g_os_null_file_ops = {
    "null",
    os_comm_file_init,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_exit,
    nullptr,
    os_null_file_writ,
    nullptr,
    os_null_file_pwrit,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_sync,
    os_comm_file_truncate,
    os_comm_file_seek,
    os_comm_file_offset,
    os_comm_file_size,
    os_comm_file_ioctl,
};

// The write, positioned write, sync and truncate slots are null here, and likewise in the "random"
// table below.
os_file_ops_t g_os_zero_file_ops = {
    "zero",
    os_comm_file_init,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_exit,
    os_zero_file_read,
    nullptr,
    os_zero_file_pread,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_seek,
    os_comm_file_offset,
    os_comm_file_size,
    os_comm_file_ioctl,
};

os_file_ops_t g_os_random_file_ops = {
    "random",
    os_comm_file_init,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_exit,
    os_random_file_read,
    nullptr,
    os_random_file_pread,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_seek,
    os_comm_file_offset,
    os_comm_file_size,
    os_comm_file_ioctl,
};

}  // extern "C"
