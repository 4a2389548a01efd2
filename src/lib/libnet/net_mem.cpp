/* The memory transport (type 6): a mem_buf holding one message, a read
 * position and a count of bytes written since the last read. A write that
 * follows a read starts a new message, so a reply never trails old bytes. */
#include <string.h>

#include "libnet/net_ctx.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/pal.h"

struct net_mem {
  mem_buf buf;
  uint64_t rpos;    /* next byte to read */
  uint64_t written; /* bytes written since the last read */
};

extern "C" {

net_mem *net_mem_new(uint64_t capacity)
{
  auto *m = static_cast<net_mem *>(os_malloc0(sizeof(net_mem)));
  if (m == nullptr) return nullptr;
  if (mem_buf_init(&m->buf, capacity) != 0) {
    os_free(m);
    return nullptr;
  }
  return m;
}

int net_mem_read(net_mem *m, void *buf, size_t len)
{
  PL_CHK_ASSERT(m != NULL, -1);
  PL_CHK_ASSERT(buf != NULL || len == 0, -1);
  const uint64_t avail = m->buf.length - m->rpos;
  const uint64_t n = len < avail ? len : avail;
  if (n > 0) memcpy(buf, m->buf.data + m->rpos, n);
  m->rpos += n;
  m->written = 0;
  return static_cast<int>(n);
}

int net_mem_write(net_mem *m, const void *data, size_t len)
{
  PL_CHK_ASSERT(m != NULL, -1);
  PL_CHK_ASSERT(data != NULL || len == 0, -1);
  PL_CHK_ASSERT(len <= 0x7fffffff, -1);
  /* Something was read since the last write: a new message replaces the old one. */
  if (m->written == 0 && m->rpos > 0) {
    mem_buf_clear(&m->buf);
    m->rpos = 0;
  }
  if (mem_buf_append(&m->buf, data, len) != 0) return -1;
  m->written += len;
  return static_cast<int>(len);
}

void net_mem_free(net_mem *m)
{
  if (m == nullptr) return;
  mem_buf_release(&m->buf);
  os_free(m);
}

}  // extern "C"
