/* rbuf: a ring of fixed-size slots, each holding one length-prefixed block;
 * a write into a full ring drops the oldest block. Feeds the record reader
 * channels. All messages carry the tag "bsv". */
#pragma once
#include <stdint.h>

#include "libpal/env/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Read modes of rbuf_read_imp. */
enum {
  RBUF_READ_SLOTS = 0,    /* whole blocks, prefix and data, one after another */
  RBUF_READ_ONE = 1,      /* the data of one block */
  RBUF_READ_CALLBACK = 2, /* a callback per held block; never waits */
  RBUF_READ_DATA = 3,     /* the data of blocks one after another, no prefixes */
};

/* Mode 2: (data, length, slot number, read index after the block), called
 * with the ring's mutex held. */
typedef void (*rbuf_read_cb)(const void *data, uint64_t len, uint64_t slot, uint64_t read_index);

typedef struct rbuf {
  uint64_t all_size; /* bytes in buf */
  uint8_t *buf;
  uint64_t BlockSize; /* slot size: largest block + prefix */
  uint64_t slot_count;
  uint64_t blocks;     /* blocks held */
  uint64_t read_index; /* both indexes only grow; slot = index % slot_count */
  uint64_t write_index;
  uint64_t write_bytes;
  uint64_t write_blocks;
  uint64_t read_bytes;
  uint64_t read_calls;
  uint64_t drop_bytes;
  uint64_t drop_blocks;
  int64_t bytes_held; /* also changed atomically */
  mutex_t *lock;
  pcond_t *ev_written;
  pcond_t *ev_read;
  uint8_t wide;    /* 4-byte prefixes */
  int32_t bs_byte; /* prefix size: 2, or 4 for blocks of 65536 bytes and more */
} rbuf;

rbuf *rbuf_init(uint64_t all_size, uint64_t block_size);
/* 0, or -1 for NULL. */
int rbuf_exit(rbuf *h);
/* Reserves the next slot for a block of size bytes (dropping the oldest block
 * when full) and returns its data area with the mutex held; finish with
 * rbuf_commit_unlock. NULL (not locked) for a size of 0 or above the block size. */
void *rbuf_alloc_lock(rbuf *ctx, uint64_t size);
/* Completes rbuf_alloc_lock: counts the block's bytes as held, unlocks and
 * signals data-written. */
void rbuf_commit_unlock(rbuf *ctx, uint64_t size);
/* 0 or -1. */
int rbuf_write(rbuf *ctx, const void *block, uint64_t size);
/* buf is the destination (modes 0, 1, 3) or an rbuf_read_cb (mode 2). Modes
 * 0, 1 and 3 wait up to ms (-1 for ever) for data when the ring is empty.
 * Bytes copied, 0 when nothing came (and always in mode 2), -1 on bad
 * arguments. */
int64_t rbuf_read_imp(rbuf *h, void *buf, uint64_t len, int mode, int ms);
/* Mode 0 without waiting. */
int64_t rbuf_read(rbuf *h, void *buf, uint64_t len);

#ifdef __cplusplus
}
#endif
