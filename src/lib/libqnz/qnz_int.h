/* Shared inside the qnz image: the handle, the byte-order helpers, and the
 * offset index with the side file (qnz_index.cpp) that the reader and the
 * writer (qnz.cpp) both use. */
#pragma once
#include <errno.h>
#include <stdint.h>

#include "libpal/hash/hash.h"
#include "libpal/os/os_file.h"
#include "libqnz/qnz.h"
#include "libqnz/zcomp.h"

#define QNZ_TAG "qnz"

namespace qnz {

/* What a file held when it was opened, as far as its metadata tell: all 0
 * for a file that is missing. */
struct file_state {
  uint64_t size;
  int64_t mtime_sec;
  uint64_t mtime_nsec;
  int64_t ctime_sec; /* set by every write and metadata change, never by hand */
  uint64_t ctime_nsec;
};
/* The side file an open took its index points from: its identity (a hard
 * link of the image has a side file of its own; a side file deleted and made
 * again may get the same inode in the same clock tick) and a digest of the
 * entries it held, as read. An open that read none has the file at the side
 * file's name when it opened (all 0: none), and no digest. */
struct side_ident {
  uint64_t dev;
  uint64_t ino;
  int64_t btime_sec; /* birth time where the file system keeps one, else 0 */
  uint64_t btime_nsec;
  file_state state;
  uint8_t digest[SHA1_DIGEST_SIZE];
  uint32_t reserved; /* 0: no padding */
};
/* The decoded-block cache (qnz_cache.cpp). An image is known by its file,
 * the state of the file and of its side file when it was opened (a file
 * rewritten or grown in place is another image, whatever its header says),
 * the side file whose index points its handles follow, and the header
 * fields that decide what its blocks hold. */
struct cache_key {
  uint64_t dev;
  uint64_t ino;
  file_state image;
  side_ident side;
  uint8_t guid[16];
  uint32_t block_len;
  uint32_t pack_type;
  uint32_t big;
  uint32_t reserved; /* 0: no padding, keys compare as bytes */
};
static_assert(sizeof(cache_key) == 16 + sizeof(file_state) + sizeof(side_ident) + 16 + 16,
              "cache keys compare as bytes: no padding");
/* The side file at path (fd < 0) or open as fd: its identity and state,
 * digest left 0; false (all 0) when it cannot be examined. */
bool side_identify(const char *path, int fd, side_ident *out);
struct image_cache;
struct cache_entry;
/* A block pinned for its reader until cache_release. */
struct cached_block {
  cache_entry *entry;
  const uint8_t *data;
  uint64_t len;
};
/* Decodes block index (len plain bytes) into dst: len, or -1. */
using decode_fn = int64_t (*)(void *arg, uint64_t index, uint8_t *dst, uint64_t len);
enum { kCacheMiss = 1, kCacheDecodeFailed = -1, kCacheNoMemory = -2, kCacheChanged = -3 };

/* One more handle on the image's cache (made when none is open); null when
 * memory runs out. */
image_cache *cache_attach(const cache_key &key, uint64_t file_size);
void cache_detach(image_cache *c);
/* Every block forgotten: the image was emptied (learned offsets too). */
void cache_forget(image_cache *c);
/* The record offsets learned by every handle on the image: entry i is the
 * file offset of block i x group's record, 0 while unknown. Made at the
 * first call, for an image of blocks blocks; the entries are read and
 * written as atomics (std::atomic_ref). False when no memory is left: reads
 * then walk from the index points. */
struct learned_map {
  uint64_t *entries;
  uint64_t count;
  uint64_t group; /* blocks per entry, at least 1 */
};
bool cache_learned(image_cache *c, uint64_t blocks, learned_map *out);
/* Block index of len plain bytes, pinned in *out: 0. Decoded by decode when
 * missing (once: readers of the same block wait for it); without decode
 * kCacheMiss. Or kCacheDecodeFailed (decode's reason stands),
 * kCacheNoMemory, kCacheChanged (cached with another length). */
int cache_get(image_cache *c, uint64_t index, uint64_t len, decode_fn decode, void *arg, cached_block *out);
void cache_release(cached_block *b);

constexpr uint32_t kTrailerBit = 0x80000000u;
constexpr uint64_t kMinRecord = 12; /* two length words and one padded data word */
constexpr uint32_t kWalkChunk = 4096;
constexpr uint64_t kLearnedMax = 1u << 20; /* entries of qnz_handle.learned: 8 MiB at most */
constexpr uint64_t kIndexMax = 1u << 16;   /* entries of qnz_handle.idx: 512 KiB at most */
constexpr uint64_t kRecordKeep = 4u << 20; /* a record buffer kept between reads */

inline uint32_t ld32(const uint8_t *p, bool big)
{
  return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
             : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}
inline uint64_t ld64(const uint8_t *p, bool big)
{
  return big ? uint64_t(ld32(p, true)) << 32 | ld32(p + 4, true) : uint64_t(ld32(p + 4, false)) << 32 | ld32(p, false);
}
inline uint16_t ld16(const uint8_t *p, bool big)
{
  return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
inline void st32(uint8_t *p, uint32_t v, bool big)
{
  for (int i = 0; i < 4; i++) p[big ? 3 - i : i] = uint8_t(v >> (8 * i));
}
inline void st64(uint8_t *p, uint64_t v, bool big)
{
  for (int i = 0; i < 8; i++) p[big ? 7 - i : i] = uint8_t(v >> (8 * i));
}
inline void st16(uint8_t *p, uint16_t v, bool big)
{
  p[big ? 1 : 0] = uint8_t(v);
  p[big ? 0 : 1] = uint8_t(v >> 8);
}
inline uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

/* The 64 header bytes in host order. */
struct header {
  char magic[4];
  uint16_t major_ver;
  uint16_t minor_ver;
  uint32_t pack_type;
  uint32_t block_len;
  uint32_t sector_size;
  int64_t file_len;
  uint32_t off_blksize; /* 0 on disk is read as QNZ_OFF_BLKSIZE_DEFAULT */
  uint64_t off_cache;   /* file offset of the trailer, 0 none */
  uint8_t guid[16];
};

/* Entry i: the file offset of the record at logical i x step, 0 unknown
 * (entry 0 always stands for the first record, at QNZ_HEAD_SIZE). step is
 * the image's index step, or a multiple of it when the image has more
 * points than a handle keeps. */
struct off_cache {
  uint64_t *foff;
  uint32_t count;
  uint32_t known; /* entries below this hold a learned offset */
  uint64_t step;
};

/* The side file of an image being written. */
struct write_cache_info {
  os_file_t *file;
  uint32_t last_idx; /* entries in the file */
  uint64_t step;
};

}  // namespace qnz

struct qnz_handle {
  os_file_t *file;
  uint32_t oflag;
  bool big; /* the file is big-endian ("QNZ1") */
  bool writable;
  errp_t *errp;
  char *woff_path;

  bool final_;      /* the last block is short: nothing can be appended */
  bool is_new;      /* this open made the image from an empty file */
  bool hdr_pending; /* no header on disk yet */
  bool idx_built;
  bool side_open;
  bool dirty; /* the header's file_len is stale */
  /* A writer died before its close: file_len and append_pos are the true
   * end found behind the header's file_len (not stored yet), and bytes of a
   * record it cut short may lie past append_pos. */
  bool end_found;
  bool cut_tail;

  uint64_t append_pos;
  uint64_t walk_foff; /* where the record after the last one read starts; 0 unknown */
  uint64_t walk_loff;
  uint64_t pos;
  qnz::header hdr;

  bool codec_ready;
  zcomp_ctx z;
  /* One whole record (word, packed bytes, padding, word): as long as the
   * longest record read, 2 x block_len + 12 once the handle appends. */
  uint8_t *zrec;
  uint64_t zrec_cap;
  qnz::image_cache *shared; /* the image's decoded blocks; null until the first read */
  qnz::cache_key ident;     /* the file's part of their key, taken at the open */

  qnz::off_cache idx;
  qnz::write_cache_info wci;

  /* Record offsets learned while reading, one per group of blocks, so a
   * random read walks at most one group instead of one index step. Shared
   * by every handle on the image (its decoded-block cache holds them), so
   * a walk done by one connection serves all; null until the first walk. */
  qnz::learned_map learned;

  /* Length words are walked from one chunk of the file at a time. */
  uint64_t wchunk_off;
  uint32_t wchunk_len;
  uint8_t wchunk[qnz::kWalkChunk];
};

namespace qnz {

/* The reason of a failed system call, from errno. */
void sys_err(qnz_handle *h);
/* Where the record data ends: the trailer, or the append position. */
inline uint64_t data_end(const qnz_handle *h) { return h->hdr.off_cache != 0 ? h->hdr.off_cache : h->append_pos; }
/* Blocks holding file_len bytes; block_len is 1 or more. */
inline uint64_t blocks_of(uint64_t file_len, uint64_t block_len)
{
  return file_len / block_len + (file_len % block_len != 0 ? 1 : 0);
}
inline uint64_t index_step(uint32_t off_blksize, uint32_t block_len)
{
  return block_len == 0 ? 0 : uint64_t(off_blksize) / block_len * block_len;
}

/* Offset index. */
int off_cache_enable(qnz_handle *h); /* 0; -1 allocation; -2 damaged trailer */
void off_cache_free(qnz_handle *h);
void off_cache_add(qnz_handle *h, uint64_t loff, uint64_t foff);
/* The nearest known index point at or below offset; {0, 0} when none. */
void off_cache_find(qnz_handle *h, uint64_t offset, uint64_t *loff, uint64_t *foff);
/* The trailer's entries (os_free them); 0, -1 system error, -2 damaged. */
int trailer_read(qnz_handle *h, uint8_t **buf, uint32_t *len);

/* Side file. */
/* 0 when the side file is missing or belongs to the image; -1 (logged)
 * when a writable open must not take it. Changes nothing on disk. */
int wci_check(qnz_handle *h);
/* Opens the side file for appends, made (fresh: made anew) when missing. */
int wci_init(qnz_handle *h, bool fresh);
void wci_close(qnz_handle *h);
int wci_set(qnz_handle *h, uint64_t loff, uint64_t foff);
/* Drops the entries whose records lie at or past file_len: 0 or -1. */
int wci_trim(qnz_handle *h, uint64_t file_len);
/* 0 with the entries (os_free them, count may be 0), -1 missing or foreign. */
int wci_get(const char *path, const uint8_t guid[16], uint8_t **buf, uint32_t *len);

}  // namespace qnz
