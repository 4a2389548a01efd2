/* Overwrite-oldest ring of length-prefixed blocks. Every index and counter
 * changes under the ring's mutex; blocks held is read without it only to
 * decide whether to wait. Prefixes are native-endian u16, or u32 for rings
 * whose blocks reach 65536 bytes. */
#include "libpal/memory/rbuf.h"

#include <string.h>

#include <atomic>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/env/pal_log.h"

// The ring's checks log with its own tag.
#define RB_CHECK(text, cond, ret)                         \
  do {                                                    \
    if (!(cond)) {                                        \
      LOGE("bsv", "expr[%s]: chk_assert failed\n", text); \
      pl_dump_stack();                                    \
      return ret;                                         \
    }                                                     \
  } while (0)

namespace {

// Passes variable-length blocks from writers to readers through fixed slots in one buffer. A
// writer reserves a slot, fills it and commits, holding the mutex throughout; a reader waits for a
// block, then takes blocks in order under the same mutex. Both reading and overwriting remove
// blocks through take_oldest, which keeps the index, block count and byte count in step. Since the
// two indexes keep growing, their difference is the number of blocks held, and the modulo is
// applied when a slot is addressed.
uint64_t data_size(const rbuf *r) { return r->BlockSize - uint64_t(r->bs_byte); }

uint8_t *slot_at(const rbuf *r, uint64_t index) { return r->buf + (index % r->slot_count) * r->BlockSize; }

uint64_t read_prefix(const rbuf *r, const uint8_t *slot)
{
  if (r->wide) {
    uint32_t v;
    memcpy(&v, slot, sizeof v);
    return v;
  }
  uint16_t v;
  memcpy(&v, slot, sizeof v);
  return v;
}

void write_prefix(const rbuf *r, uint8_t *slot, uint64_t len)
{
  if (r->wide) {
    const auto v = uint32_t(len);
    memcpy(slot, &v, sizeof v);
  } else {
    const auto v = uint16_t(len);
    memcpy(slot, &v, sizeof v);
  }
}

// The acquire load pairs with the release stores made under the mutex. The answer may be stale by
// the time the caller acts on it, so rbuf_read_imp checks the indexes again once locked.
uint64_t blocks_held(const rbuf *r)
{
  return std::atomic_ref(const_cast<rbuf *>(r)->blocks).load(std::memory_order_acquire);
}

// Takes the block at the read index out of the ring (mutex held): its length.
uint64_t take_oldest(rbuf *r, const uint8_t **data, uint64_t *slot)
{
  *slot = r->read_index % r->slot_count;
  const uint8_t *s = slot_at(r, r->read_index);
  uint64_t len = read_prefix(r, s);
  if (len > data_size(r)) len = data_size(r);  // never read past the slot
  *data = s + r->bs_byte;
  r->read_index++;
  // A plain read of the old count is enough, as writers of this field hold the mutex; the atomic
  // store is for the unlocked reader in blocks_held.
  std::atomic_ref(r->blocks).store(r->blocks - 1, std::memory_order_release);
  std::atomic_ref(r->bytes_held).fetch_sub(int64_t(len), std::memory_order_acq_rel);
  return len;
}

}  // namespace

extern "C" {

rbuf *rbuf_init(uint64_t all_size, uint64_t block_size)
{
  RB_CHECK("all_size>2", all_size > 2, nullptr);
  RB_CHECK("block_size>2 && block_size<=UINT16_MAX", block_size > 2, nullptr);
  // 65535 is the largest length a 2-byte prefix can hold, so wide prefixes start one above it.
  const bool wide = block_size >= 65536;
  const int32_t prefix = wide ? 4 : 2;
  if (block_size > UINT32_MAX) return nullptr;  // a 4-byte prefix could not hold the length
  const uint64_t slot_size = block_size + uint64_t(prefix);
  // Bytes left after the last whole slot stay unused: 100 bytes with blocks of 10 make 12-byte
  // slots, 8 of them, and 4 spare bytes.
  const uint64_t slots = all_size / slot_size;
  if (slots < 2) {
    LOGE("bsv", "MaxQueueSize=%d <2 error\n", int(slots));
    return nullptr;
  }
  if (all_size > SIZE_MAX) return nullptr;
  auto *r = static_cast<rbuf *>(os_malloc0(sizeof(rbuf)));
  if (!r) return nullptr;
  r->all_size = all_size;
  r->BlockSize = slot_size;
  r->slot_count = slots;
  r->wide = wide;
  r->bs_byte = prefix;
  r->buf = static_cast<uint8_t *>(os_malloc(size_t(all_size)));
  r->lock = mutex_malloc();
  r->ev_written = pcond_new();
  r->ev_read = pcond_new();
  if (!r->buf || !r->lock || !r->ev_written || !r->ev_read) {
    rbuf_exit(r);
    return nullptr;
  }
  return r;
}

int rbuf_exit(rbuf *h)
{
  RB_CHECK("h!=NULL", h != nullptr, -1);
  pcond_free(h->ev_written);
  pcond_free(h->ev_read);
  mutex_free(h->lock);
  os_free(h->buf);
  os_free(h);
  return 0;
}

void *rbuf_alloc_lock(rbuf *ctx, uint64_t size)
{
  RB_CHECK("h!=NULL", ctx != nullptr, nullptr);
  // Checked before locking, so a null return leaves nothing to unlock.
  RB_CHECK("size>0 && size<=ctx->BlockSize-ctx->bs_byte", size > 0 && size <= data_size(ctx), nullptr);
  mutex_lock(ctx->lock);
  // In a full ring both indexes fall on the same slot, so the oldest block must leave before that
  // slot is reused. With 8 slots, read 3 and write 11 both mean slot 3; the drop moves read to 4,
  // then slot 3 is filled and write becomes 12.
  if (ctx->blocks == ctx->slot_count) {
    const uint8_t *data;
    uint64_t slot;
    const uint64_t len = take_oldest(ctx, &data, &slot);
    ctx->drop_bytes += len;
    ctx->drop_blocks++;
  }
  uint8_t *s = slot_at(ctx, ctx->write_index);
  ctx->write_index++;
  write_prefix(ctx, s, size);
  ctx->write_bytes += size;
  ctx->write_blocks++;
  // The count rises before the caller has filled the slot. A reader that sees it early still
  // blocks on the mutex until the commit.
  std::atomic_ref(ctx->blocks).store(ctx->blocks + 1, std::memory_order_release);
  return s + ctx->bs_byte;
}

// Pass the same size as to rbuf_alloc_lock: that one went into the prefix and is what take_oldest
// later subtracts, so another value would leave bytes_held off.
void rbuf_commit_unlock(rbuf *ctx, uint64_t size)
{
  std::atomic_ref(ctx->bytes_held).fetch_add(int64_t(size), std::memory_order_acq_rel);
  mutex_unlock(ctx->lock);
  pcond_signal(ctx->ev_written);
}

int rbuf_write(rbuf *ctx, const void *block, uint64_t size)
{
  // Tested before the slot is reserved, because by then the oldest block may be gone and the mutex
  // held.
  RB_CHECK("block!=NULL", block != nullptr, -1);
  void *dst = rbuf_alloc_lock(ctx, size);
  if (!dst) return -1;
  memcpy(dst, block, size_t(size));
  rbuf_commit_unlock(ctx, size);
  return 0;
}

int64_t rbuf_read_imp(rbuf *h, void *buf, uint64_t len, int mode, int ms)
{
  RB_CHECK("h!=NULL", h != nullptr, -1);
  RB_CHECK("buf!=NULL", buf != nullptr, -1);
  if (mode < RBUF_READ_SLOTS || mode > RBUF_READ_DATA) return -1;
  // The buffer must hold one block of the largest size; otherwise the copy loop could not take
  // even the first one.
  if (mode == RBUF_READ_SLOTS) RB_CHECK("len>=ctx->BlockSize", len >= h->BlockSize, -1);
  if (mode == RBUF_READ_ONE || mode == RBUF_READ_DATA)
    RB_CHECK("len+ctx->bs_byte>=ctx->BlockSize", len + uint64_t(h->bs_byte) >= h->BlockSize, -1);

  if (mode != RBUF_READ_CALLBACK) {
    for (int look = 0; blocks_held(h) == 0; look++) {
      // At most two waits, each given ms. The second covers a wake-up after which the ring is
      // still empty, for instance because another reader was quicker.
      if (look == 2 || pcond_wait(h->ev_written, ms) != 0) return 0;
    }
  }

  // Room a block needs: the whole slot in mode 0, its data in modes 1 and 3.
  const uint64_t need = mode == RBUF_READ_SLOTS ? h->BlockSize : data_size(h);
  auto *out = static_cast<uint8_t *>(buf);
  uint64_t room = len;
  int64_t copied = 0;
  mutex_lock(h->lock);
  h->read_calls++;
  while ((mode == RBUF_READ_CALLBACK || room >= need) && h->read_index < h->write_index) {
    const uint8_t *data;
    uint64_t slot;
    const uint64_t n = take_oldest(h, &data, &slot);
    h->read_bytes += n;
    if (mode == RBUF_READ_CALLBACK) {
      // The data points into the slot itself and may be overwritten once the mutex is released, so
      // the callback must copy what it wants to keep. Writers wait while it runs.
      reinterpret_cast<rbuf_read_cb>(buf)(data, n, slot, h->read_index);
      continue;
    }
    uint64_t piece = n;
    if (mode == RBUF_READ_SLOTS) {
      // The prefix lies directly before the data and is copied in its stored form, so the consumer
      // must know whether this ring uses 2 or 4 bytes.
      memcpy(out, data - h->bs_byte, size_t(h->bs_byte));
      piece += uint64_t(h->bs_byte);
      memcpy(out + h->bs_byte, data, size_t(n));
    } else {
      memcpy(out, data, size_t(n));
    }
    out += piece;
    room -= piece;
    copied += int64_t(piece);
    if (mode == RBUF_READ_ONE) break;
  }
  mutex_unlock(h->lock);
  pcond_signal(h->ev_read);
  return copied;
}

int64_t rbuf_read(rbuf *h, void *buf, uint64_t len) { return rbuf_read_imp(h, buf, len, RBUF_READ_SLOTS, 0); }

}  // extern "C"
