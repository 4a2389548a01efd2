/* Growable byte buffer. Capacities are whole 4096-byte units; appends grow
 * to twice what is needed so a run of appends costs linear time. */
#include "libpal/memory/mem_buf.h"

#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pal_log.h"

namespace {
// Keeps bytes in one heap block that is enlarged through mem_buf_realloc, which init, append and
// set_len share. A record has to be zeroed or initialised before other calls, since they trust its
// pointer, capacity and cap.
constexpr uint64_t kUnit = 4096;
}

extern "C" {

mem_buf *mem_buf_new(uint64_t capacity)
{
  auto *b = static_cast<mem_buf *>(os_malloc0(sizeof(mem_buf)));
  if (!b) return nullptr;
  if (mem_buf_init(b, capacity) < 0) {
    os_free(b);
    return nullptr;
  }
  return b;
}

int mem_buf_init(mem_buf *b, uint64_t capacity)
{
  if (!b) return -1;
  // Zeroing also clears the maximum, so a cap has to be set after initialisation.
  mem_buf_zero(b);
  return mem_buf_realloc(b, capacity ? capacity : kUnit);
}

void mem_buf_zero(mem_buf *b)
{
  if (b) memset(b, 0, sizeof *b);
}

int mem_buf_realloc(mem_buf *b, uint64_t size)
{
  if (!b) return -1;
  // The cap is tested before the present capacity, so a size at or above it fails even if the
  // block already has that room.
  if (b->maximum && size >= b->maximum) {
    LOGE("pal", "size=%zu max=%zu error: alloc too big", size_t(size), size_t(b->maximum));
    return -1;
  }
  if (b->capacity >= size) return 0;
  if (size > SIZE_MAX - kUnit) return -1;
  // Rounds up to whole units: 4097 becomes 8192. The cap applies to the size asked for, not to
  // this rounded value.
  const uint64_t capacity = (size + kUnit - 1) / kUnit * kUnit;
  auto *p = static_cast<uint8_t *>(os_realloc(b->data, size_t(capacity)));
  if (!p) return -1;
  b->data = p;
  b->capacity = capacity;
  return 0;
}

int mem_buf_append(mem_buf *b, const void *bytes, uint64_t n)
{
  if (!b || (n && !bytes)) return -1;
  if (b->capacity == 0 && mem_buf_realloc(b, kUnit) < 0) return -1;
  // Bounds need at UINT64_MAX / 2, so neither the sum nor the doubling below can wrap.
  if (n > UINT64_MAX / 2 - 1 - b->length) return -1;
  const uint64_t need = b->length + n + 1;
  if (need > b->capacity && mem_buf_realloc(b, need * 2) < 0) return -1;
  if (n) memcpy(b->data + b->length, bytes, size_t(n));
  b->length += n;
  // The extra byte counted in need holds this NUL, which length leaves out; the next append
  // overwrites it.
  b->data[b->length] = 0;
  return 0;
}

int mem_buf_set_len(mem_buf *b, uint64_t n)
{
  if (mem_buf_realloc(b, n) < 0) return -1;
  b->length = n;
  return 0;
}

void mem_buf_clear(mem_buf *b)
{
  if (!b) return;
  b->length = 0;
  if (b->data && b->capacity) b->data[0] = 0;
}

void mem_buf_release(mem_buf *b)
{
  if (!b) return;
  os_free(b->data);
  b->data = nullptr;
  b->length = 0;
  b->capacity = 0;
}

void mem_buf_free(mem_buf *b)
{
  if (!b) return;
  mem_buf_release(b);
  os_free(b);
}

}  // extern "C"
