/* Virtual-file driver 3: a write-only memory sink that grows as it is
 * written; the data (NUL after it) stays in the handle's mem_buf until close. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/vfile/vfile_int.h"

namespace {

// Open allocates one record, and the other operations share its data and position: a seek only
// moves the position, while a write copies there, extends the data if it ends further on, and
// advances. Size reports the data's length, not the position.
qnile_mem_sink *sink(void *h) { return static_cast<qnile_mem_sink *>(h); }

void *mem_open(void *, const char *, uint32_t flags)
{
  // Mode "r" sets none of these flags and is refused; "r+" passes through the read-write one.
  if (!(flags & (OS_FILE_WRONLY | OS_FILE_RDWR | OS_FILE_APPEND))) {
    os_errno_set_verr(VERR_ACCESS_DENIED);
    return nullptr;
  }
  auto *s = static_cast<qnile_mem_sink *>(os_malloc(sizeof(qnile_mem_sink)));
  if (s == nullptr) return nullptr;
  if (mem_buf_init(&s->data, 4096) < 0) {
    os_free(s);
    return nullptr;
  }
  s->data.data[0] = 0;
  s->pos = (flags & OS_FILE_APPEND) ? s->data.length : 0;
  return s;
}
int mem_close(void *h)
{
  mem_buf_release(&sink(h)->data);
  os_free(h);
  return 0;
}
int64_t mem_size(void *h) { return static_cast<int64_t>(sink(h)->data.length); }
int64_t mem_seek(void *h, int64_t offset, int whence)
{
  qnile_mem_sink *s = sink(h);
  int64_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<int64_t>(s->pos);
      break;
    case SEEK_END:
      base = static_cast<int64_t>(s->data.length);
      break;
    default:
      os_errno_set_verr(VERR_INVALID_PARAMETER);
      return -1;
  }
  int64_t pos;
  // A position past the end is accepted, and no memory grows until a write happens there.
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) {
    os_errno_set_verr(VERR_INVALID_PARAMETER);
    return -1;
  }
  s->pos = static_cast<uint64_t>(pos);
  return pos;
}
int64_t mem_write(void *h, const void *data, uint64_t n)
{
  qnile_mem_sink *s = sink(h);
  uint64_t end;
  /* One more byte for the NUL that follows the data. */
  if (__builtin_add_overflow(s->pos, n, &end) || end == UINT64_MAX || mem_buf_realloc(&s->data, end + 1) < 0) {
    errno = ENOMEM;
    return -1;
  }
  // Zeroes the gap left by such a seek: with length 3 and position 5, writing 2 bytes clears bytes
  // 3 and 4 and ends at 7.
  if (s->pos > s->data.length) memset(s->data.data + s->data.length, 0, s->pos - s->data.length);
  memcpy(s->data.data + s->pos, data, n);
  s->pos = end;
  // Overwriting inside the data must not shorten it: 3 bytes at position 2 of 10 leave the length
  // 10.
  if (end > s->data.length) s->data.length = end;
  s->data.data[s->data.length] = 0;
  return static_cast<int64_t>(n);
}
int mem_flush(void *) { return 0; }

}  // namespace

// The null read entry makes skip_bom return at once.
extern "C" const qnile_drv_ops g_qnile_mem_ops = {
    nullptr, nullptr, mem_open, mem_close, mem_size, mem_seek, nullptr, mem_write, mem_flush, nullptr,
};
