/* Memory streams: the shell writes a command's output into a mem_buf and
 * moves the bytes into a read stream without copying them. */
#include "libpal/utils/mem_stream.h"

#include <string.h>

#include <algorithm>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"

extern "C" {

mem_buf *mem_stream_new(void) { return mem_buf_new(4096); }

int64_t mem_stream_write(mem_buf *buf, const void *bytes, uint64_t n)
{
  PL_CHK_ASSERT(buf!=NULL, -1);
  // The count comes back as a signed number with -1 meaning failure, so a length above INT64_MAX
  // is refused before anything is appended.
  if (n > uint64_t(INT64_MAX) || mem_buf_append(buf, bytes, n) != 0) return -1;
  return int64_t(n);
}

uint64_t mem_stream_detach(mem_buf *buf, uint8_t **data)
{
  PL_ASSERT(buf!=NULL && data!=NULL);
  uint64_t n = buf->length;
  if (n == 0) {
    // A buffer of length 0 can still own an allocated block. The caller gets NULL and has nothing
    // to free, so the block is released here.
    os_free(buf->data);
    *data = nullptr;
  } else {
    *data = buf->data;
  }
  // Forgets the block, which now belongs to the caller or is already freed; otherwise a later
  // mem_stream_free would release it again.
  mem_buf_zero(buf);
  return n;
}

void mem_stream_move(mem_stream *stream, mem_buf *buf)
{
  PL_ASSERT(stream!=NULL && buf!=NULL);
  os_free(stream->data);
  stream->data = buf->data;
  stream->len = buf->length;
  stream->pos = 0;
  mem_buf_zero(buf);
}

void mem_stream_clear(mem_buf *buf)
{
  if (buf != nullptr) mem_buf_clear(buf);
}

void mem_stream_free(mem_buf *buf) { mem_buf_free(buf); }

mem_stream *mem_stream_new_copy(const void *bytes, uint64_t n)
{
  // Zeroed memory leaves data null and pos 0, so a stream made with n 0 is valid and reads as
  // ended.
  auto *s = static_cast<mem_stream *>(os_malloc0(sizeof(mem_stream)));
  if (s == nullptr) return nullptr;
  if (n != 0) {
    PL_ASSERT(bytes!=NULL);
    s->data = static_cast<uint8_t *>(os_memdup(bytes, size_t(n)));
    if (s->data == nullptr) {
      os_free(s);
      return nullptr;
    }
  }
  s->len = n;
  return s;
}

uint64_t mem_stream_read(mem_stream *stream, void *dst, uint64_t n)
{
  PL_CHK_ASSERT(stream!=NULL, 0);
  if (stream->pos >= stream->len) return 0;
  // The check above keeps this subtraction from wrapping. With len 10, pos 8 and n 5, take is 2.
  uint64_t take = std::min(n, stream->len - stream->pos);
  if (take != 0) memcpy(dst, stream->data + stream->pos, size_t(take));
  stream->pos += take;
  return take;
}

void mem_stream_free_copy(mem_stream *stream)
{
  if (stream == nullptr) return;
  os_free(stream->data);
  os_free(stream);
}

}  // extern "C"
