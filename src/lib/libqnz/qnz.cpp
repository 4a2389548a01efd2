/* The qnz image: open and header checks, reads (whole blocks decoded straight
 * into the caller's buffer, partial ones through the image's shared cache, records
 * found by the walk cursor or from the nearest index point), tail-only
 * appends that never leave a partial record behind, and the finish step. */
#include <string.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>

#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"
#include "libqnz/qnz_int.h"

using namespace qnz;

namespace {

void encode_header(const qnz_handle *h, uint8_t *b)
{
  const header &hd = h->hdr;
  const bool big = h->big;
  memset(b, 0, QNZ_HEAD_SIZE);
  memcpy(b, hd.magic, 4);
  st16(b + 4, hd.major_ver, big);
  st16(b + 6, hd.minor_ver, big);
  st32(b + 8, hd.pack_type, big);
  st32(b + 12, hd.block_len, big);
  st32(b + 16, hd.sector_size, big);
  st64(b + 24, uint64_t(hd.file_len), big);
  st32(b + 32, hd.off_blksize, big);
  st64(b + 40, hd.off_cache, big);
  memcpy(b + 48, hd.guid, 16);
}

void decode_header(qnz_handle *h, const uint8_t *b)
{
  header &hd = h->hdr;
  const bool big = h->big;
  memcpy(hd.magic, b, 4);
  hd.major_ver = ld16(b + 4, big);
  hd.minor_ver = ld16(b + 6, big);
  hd.pack_type = ld32(b + 8, big);
  hd.block_len = ld32(b + 12, big);
  hd.sector_size = ld32(b + 16, big);
  hd.file_len = int64_t(ld64(b + 24, big));
  hd.off_blksize = ld32(b + 32, big);
  hd.off_cache = ld64(b + 40, big);
  memcpy(hd.guid, b + 48, 16);
  if (hd.off_blksize == 0) hd.off_blksize = QNZ_OFF_BLKSIZE_DEFAULT;
}

void new_header(qnz_handle *h)
{
  header &hd = h->hdr;
  hd = {};
  memcpy(hd.magic, "QNZ0", 4);
  hd.major_ver = 1;
  hd.pack_type = 1;
  hd.sector_size = 512;
  hd.off_blksize = QNZ_OFF_BLKSIZE_DEFAULT;
  guid_get_buf(hd.guid, 16);
  h->big = false;
  h->is_new = true;
  h->hdr_pending = true;
}

/* Record buffers above kRecordKeep are mappings of their own: given back,
 * their pages leave the process instead of staying in the allocator's
 * arena of the connection's thread. */
uint8_t *zrec_alloc(uint64_t n)
{
  if (n <= kRecordKeep) return static_cast<uint8_t *>(os_malloc(n));
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

void zrec_free(qnz_handle *h)
{
  if (h->zrec_cap > kRecordKeep)
    munmap(h->zrec, h->zrec_cap);
  else
    os_free(h->zrec);
  h->zrec = nullptr;
  h->zrec_cap = 0;
}

void learned_free(qnz_handle *h) { h->learned = {}; }

void codec_reset(qnz_handle *h)
{
  learned_free(h); /* held by the cache */
  cache_detach(h->shared);
  h->shared = nullptr;
  if (!h->codec_ready) return;
  zcomp_close(&h->z);
  zrec_free(h);
  h->codec_ready = false;
}

bool attach_cache(qnz_handle *h);

/* The image's learned offsets, from its shared cache (attached here when the
 * handle has not read yet: a walk at open or through qnz_preadz learns too). */
void learned_init(qnz_handle *h)
{
  const uint64_t bl = h->hdr.block_len;
  if (h->learned.entries != nullptr || bl == 0 || h->hdr.file_len <= 0) return;
  if (!attach_cache(h)) return; /* reads walk from the index points instead */
  cache_learned(h->shared, blocks_of(uint64_t(h->hdr.file_len), bl), &h->learned);
}

/* The record at logical loff starts at foff. */
void learn(qnz_handle *h, uint64_t loff, uint64_t foff)
{
  off_cache_add(h, loff, foff);
  const learned_map &m = h->learned;
  if (m.entries == nullptr) return;
  const uint64_t b = loff / h->hdr.block_len;
  if (b % m.group == 0 && b / m.group < m.count)
    std::atomic_ref<uint64_t>(m.entries[b / m.group]).store(foff, std::memory_order_relaxed);
}

void destroy(qnz_handle *h)
{
  learned_free(h);
  wci_close(h);
  off_cache_free(h);
  codec_reset(h);
  os_free(h->woff_path);
  if (h->file != nullptr) os_file_close(h->file);
  os_free(h);
}

/* Every block of file_len needs a record of kMinRecord bytes or more before
 * the data ends: a header that claims more cannot describe this file, and
 * nothing may be sized or divided by its fields. */
bool header_fits_file(qnz_handle *h, uint64_t size)
{
  const header &hd = h->hdr;
  const uint64_t end = hd.off_cache != 0 ? hd.off_cache : size;
  const uint64_t room = (end - QNZ_HEAD_SIZE) / kMinRecord;
  const uint64_t blocks = blocks_of(uint64_t(hd.file_len), hd.block_len);
  if (blocks <= room) return true;
  const auto fl = static_cast<long long>(hd.file_len);
  const auto need = static_cast<unsigned long long>(blocks), most = static_cast<unsigned long long>(room);
  LOGE(QNZ_TAG, "file_len=%lld block_len=%u needs %llu records, the file holds %llu at most\n", fl, hd.block_len, need,
       most);
  ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD,
           "damaged image: file_len %lld in blocks of %u needs %llu records, a file of %llu bytes holds %llu at most",
           fl, hd.block_len, need, static_cast<unsigned long long>(size), most);
  return false;
}

bool fail(errp_t *errp, int code)
{
  ERRP_SET(errp, code, nullptr);
  return false;
}

/* The codec, made once from the image's codec id. */
int pack_init(qnz_handle *h)
{
  if (h->codec_ready) return 0;
  if (h->hdr.block_len == 0) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  h->z = {};
  h->z.id = h->hdr.pack_type;
  if (zcomp_open_ex(&h->z) != 0) {
    LOGD(QNZ_TAG, "zcomp_open_ex pack_type=%d failed\n", int(h->hdr.pack_type));
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  h->codec_ready = true;
  return 0;
}

/* The record buffer grown to n bytes: sized by the records met, never by
 * what a header claims. */
bool zrec_reserve(qnz_handle *h, uint64_t n)
{
  if (h->zrec_cap >= n) return true;
  uint8_t *b = zrec_alloc(n);
  if (b == nullptr) return fail(h->errp, VERR_NO_MEMORY);
  zrec_free(h);
  h->zrec = b;
  h->zrec_cap = n;
  return true;
}

/* After a read: a record buffer above kRecordKeep goes back, so a handle
 * that met one long record does not hold it while its connection idles. A
 * handle that appends (its side file is open) keeps what every append
 * needs; one opened for writing that only reads keeps no more than a
 * reader. */
void zrec_trim(qnz_handle *h)
{
  const uint64_t keep = h->side_open ? std::max(kRecordKeep, 2 * uint64_t(h->hdr.block_len) + 12) : kRecordKeep;
  if (h->zrec_cap > keep) zrec_free(h);
}

file_state state_of(const os_file_attr_t &a)
{
  return {uint64_t(a.size), a.mtime.sec, a.mtime.nsec, a.ctime.sec, a.ctime.nsec};
}

}  // namespace

bool qnz::side_identify(const char *path, int fd, side_ident *out)
{
  *out = {};
  struct statx sx {};
  const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  const int r = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, mask, &sx) : statx(AT_FDCWD, path, 0, mask, &sx);
  if (r != 0) return false;
  out->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->ino = sx.stx_ino;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    out->btime_sec = sx.stx_btime.tv_sec;
    out->btime_nsec = sx.stx_btime.tv_nsec;
  }
  out->state = {sx.stx_size, sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec, sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  return true;
}

namespace {

/* The file's identity and state and its side file's, for the key of the
 * decoded-block cache; taken at every open, before the header is read. */
void identify(qnz_handle *h)
{
  cache_key &k = h->ident;
  k = {};
  os_file_attr_t attr{};
  if (os_file_ioctl(h->file, OS_FILE_GET_ATTR, &attr, sizeof attr) != 1) { /* a file of its own */
    k.dev = ~uint64_t(0);
    k.ino = reinterpret_cast<uintptr_t>(h);
    return;
  }
  k.dev = attr.dev;
  k.ino = attr.ino;
  k.image = state_of(attr);
  side_identify(h->woff_path, -1, &k.side); /* the one read for the index replaces it */
}

/* The image's decoded-block cache, shared with every other handle on the
 * same file, in the same state and with the same header in the process. */
bool attach_cache(qnz_handle *h)
{
  if (h->shared != nullptr) return true;
  cache_key key = h->ident;
  memcpy(key.guid, h->hdr.guid, 16);
  key.block_len = h->hdr.block_len;
  key.pack_type = h->hdr.pack_type;
  key.big = h->big ? 1 : 0;
  const int64_t size = os_file_size(h->file);
  h->shared = cache_attach(key, size > 0 ? uint64_t(size) : 0);
  return h->shared != nullptr;
}

bool share(qnz_handle *h) { return attach_cache(h) || fail(h->errp, VERR_NO_MEMORY); }

/* One length word during a walk, from the chunk of the file last read.
 * 1 with the word, 0 past the end of the file, -1 on a failed read. */
int walk_word(qnz_handle *h, uint64_t foff, uint32_t *word)
{
  if (foff < h->wchunk_off || foff + 4 > h->wchunk_off + h->wchunk_len) {
    const int64_t r = os_file_pread(h->file, h->wchunk, kWalkChunk, int64_t(foff));
    if (r < 0) {
      sys_err(h);
      h->wchunk_len = 0;
      return -1;
    }
    h->wchunk_off = foff;
    h->wchunk_len = uint32_t(r);
    if (r < 4) return 0;
  }
  *word = ld32(h->wchunk + (foff - h->wchunk_off), h->big);
  return 1;
}

/* File offset of the record at a block-aligned logical offset: >0, 0 when
 * the records end before it, -1 on failure. */
int64_t locate(qnz_handle *h, uint64_t offset)
{
  if (offset == 0) {
    h->walk_foff = QNZ_HEAD_SIZE;
    h->walk_loff = 0;
    return QNZ_HEAD_SIZE;
  }
  if (h->walk_foff != 0 && offset == h->walk_loff) {
    learn(h, h->walk_loff, h->walk_foff);
    return int64_t(h->walk_foff);
  }
  uint64_t l, f;
  off_cache_find(h, offset, &l, &f);
  if (f == 0) f = QNZ_HEAD_SIZE;
  if (l > offset) {
    LOGD(QNZ_TAG, "op.boff=%llu > offset=%llu error\n", static_cast<unsigned long long>(l),
         static_cast<unsigned long long>(offset));
    ERRP_SET(h->errp, VERR_INVALID_FILE_BODY, nullptr);
    return -1;
  }
  const uint64_t bl = h->hdr.block_len;
  /* Closer starts than the index point: a record learned earlier in the
   * same group, or the cursor when the read goes forward. */
  learned_init(h);
  if (const learned_map &m = h->learned; m.entries != nullptr) {
    const uint64_t i = std::min<uint64_t>(offset / bl / m.group, m.count - 1);
    const uint64_t li = i * m.group * bl;
    const uint64_t at = std::atomic_ref<uint64_t>(m.entries[i]).load(std::memory_order_relaxed);
    if (at != 0 && li <= offset && li > l) {
      l = li;
      f = at;
    }
  }
  if (h->walk_foff != 0 && h->walk_loff <= offset && h->walk_loff > l) {
    l = h->walk_loff;
    f = h->walk_foff;
  }
  const uint64_t end = data_end(h);
  while (l < offset) {
    uint32_t w = 0;
    const int r = f + 4 <= end ? walk_word(h, f, &w) : 0;
    if (r < 0) return -1;
    if (r == 0 || (w & kTrailerBit) != 0) return 0; /* the records end early */
    /* An empty record is damage: walking a sparse run of zeros 8 bytes at a
     * time would never end. */
    if (w == 0 || w > 2 * bl) {
      LOGE(QNZ_TAG, "zlen=0x%x data baby error!\n", w);
      ERRP_SET(h->errp, VERR_INVALID_FILE_BODY, nullptr);
      return -1;
    }
    f += round4(w) + 8;
    l += bl;
    learn(h, l, f);
  }
  h->walk_foff = f;
  h->walk_loff = l;
  return int64_t(f);
}

/* The records end before file_len says they do: the image is damaged. */
int missing_record(qnz_handle *h, uint64_t off)
{
  ERRP_SET(h->errp, VERR_INVALID_FILE_BODY, "damaged image: no record for the block at %llu",
           static_cast<unsigned long long>(off));
  return -1;
}

/* One record as found: where it starts, its packed and its plain length. */
struct record {
  uint64_t foff;
  uint64_t zlen;
  uint64_t blen;
};

/* Finds the record of the block at a block-aligned offset below file_len
 * and checks its length word against the block length and the end of the
 * data: 0, or -1 with the reason. */
int find_record(qnz_handle *h, uint64_t off, record *rec)
{
  const uint64_t flen = uint64_t(h->hdr.file_len);
  const uint64_t bl = h->hdr.block_len;
  const int64_t at = locate(h, off);
  if (at < 0) return -1;
  if (at == 0) return missing_record(h, off);
  const uint64_t foff = uint64_t(at);
  const uint64_t blen = std::min(flen - off, bl);
  const auto lo = static_cast<unsigned long long>(off);
  const auto fo = static_cast<unsigned long long>(foff);

  uint8_t wb[4];
  const int64_t r = os_file_pread(h->file, wb, 4, int64_t(foff));
  if (r == 0) {
    LOGD(QNZ_TAG, "offset=%llu foffset=%llu pread ret=0\n", lo, fo);
    return missing_record(h, off);
  }
  if (r != 4) {
    if (r < 0)
      sys_err(h);
    else
      ERRP_SET(h->errp, VERR_DEV_IO_ERROR, nullptr);
    return -1;
  }
  const uint32_t zlen = ld32(wb, h->big);
  if ((zlen & kTrailerBit) != 0) {
    if ((zlen & ~kTrailerBit) > 2 * bl)
      LOGE(QNZ_TAG, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", lo, fo, zlen);
    else
      LOGD(QNZ_TAG, "offset=%llu foffset=%llu last_file_off ret=0\n", lo, fo);
    return missing_record(h, off);
  }
  if (zlen == 0) {
    LOGD(QNZ_TAG, "zlen==0 bad block\n");
    ERRP_SET(h->errp, VERR_DEV_IO_ERROR, nullptr);
    h->walk_foff = foff + 8; /* an empty record is two length words */
    h->walk_loff = off + blen;
    return -1;
  }
  if (zlen > 2 * bl || foff + 8 + round4(zlen) > data_end(h)) {
    LOGE(QNZ_TAG, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", lo, fo, zlen);
    ERRP_SET(h->errp, VERR_INVALID_FILE_BODY, nullptr);
    return -1;
  }
  /* Decided before any buffer is sized by the claim: "none" stores the
   * block itself, and LZ4 never packs blen bytes into more than its bound. */
  if (h->hdr.pack_type == 0 ? zlen != blen : zlen > uint64_t(zcomp_bound(int32_t(blen)))) {
    LOGE(QNZ_TAG, "offset=%llu foffset=%llu zlen=0x%x for a block of %llu\n", lo, fo, zlen,
         static_cast<unsigned long long>(blen));
    ERRP_SET(h->errp, VERR_DEV_IO_ERROR, "damaged image: a record of %u bytes for the %llu bytes of the block at %llu",
             zlen, static_cast<unsigned long long>(blen), lo);
    return -1;
  }
  *rec = {foff, zlen, blen};
  return 0;
}

/* Reads the packed bytes of a record found by find_record into dst and
 * moves the walk cursor past it: 0 or -1. */
int read_record(qnz_handle *h, uint64_t off, const record &rec, uint8_t *dst)
{
  const int64_t d = os_file_pread(h->file, dst, rec.zlen, int64_t(rec.foff + 4));
  if (d < 0) {
    sys_err(h);
    return -1;
  }
  if (uint64_t(d) != rec.zlen) {
    ERRP_SET(h->errp, VERR_DEV_IO_ERROR, nullptr);
    h->walk_foff = 0;
    return -1;
  }
  h->walk_foff = rec.foff + round4(rec.zlen) + 8;
  h->walk_loff = off + rec.blen;
  if (h->walk_loff < uint64_t(h->hdr.file_len)) learn(h, h->walk_loff, h->walk_foff);
  return 0;
}

/* Finds and reads one packed record: its plain length, 0 at the end, -1. */
int64_t preadz_imp(qnz_handle *h, int64_t offset, uint8_t *dst, uint64_t cap, uint64_t *packed)
{
  if (cap == 0) return 0;
  if (offset == -1) offset = int64_t(h->walk_loff);
  if (offset < 0) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  const uint64_t off = uint64_t(offset);
  if (off >= uint64_t(h->hdr.file_len)) {
    LOGD(QNZ_TAG, "offset=%llu>=f_len return 0\n", static_cast<unsigned long long>(off));
    return 0;
  }
  if (off % h->hdr.block_len != 0) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  record rec{};
  if (find_record(h, off, &rec) != 0) return -1;
  if (rec.zlen > cap) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  if (read_record(h, off, rec, dst) != 0) return -1;
  *packed = rec.zlen;
  return int64_t(rec.blen);
}

/* A record found by find_record (its length checked) and where its block
 * starts: what a miss of the cache decodes. */
struct found {
  qnz_handle *h;
  uint64_t off;
  record rec;
};

/* Decodes the record found for the block into dst (rec.blen bytes): 0 or
 * -1. A record must decode to exactly its plain length. */
int decode_found(const found &f, uint8_t *dst)
{
  qnz_handle *h = f.h;
  if (!zrec_reserve(h, f.rec.zlen) || read_record(h, f.off, f.rec, h->zrec) != 0) return -1;
  const int32_t n = zcomp_unpack(&h->z, h->zrec, int32_t(f.rec.zlen), dst, int32_t(f.rec.blen));
  if (n != int64_t(f.rec.blen)) {
    ERRP_SET(h->errp, VERR_DEV_IO_ERROR, nullptr);
    return -1;
  }
  return 0;
}

int64_t decode_for_cache(void *arg, uint64_t, uint8_t *dst, uint64_t len)
{
  const auto *f = static_cast<const found *>(arg);
  return decode_found(*f, dst) == 0 ? int64_t(len) : -1;
}

/* n bytes from byte from on of the block at a block-aligned offset (blen
 * plain bytes) into out: 0 or -1. A block missing from the cache has its
 * record found and checked before any memory is taken for it; a whole one
 * is then decoded straight into out, a part of one through the cache. */
int copy_from_block(qnz_handle *h, uint64_t bo, uint64_t blen, uint64_t from, uint8_t *out, uint64_t n)
{
  const uint64_t index = bo / h->hdr.block_len;
  cached_block b{};
  int r = cache_get(h->shared, index, blen, nullptr, nullptr, &b);
  if (r == kCacheMiss) {
    found f{h, bo, {}};
    if (find_record(h, bo, &f.rec) != 0) return -1;
    if (from == 0 && n == blen) return decode_found(f, out);
    r = cache_get(h->shared, index, blen, decode_for_cache, &f, &b);
  }
  if (r == 0) {
    memcpy(out, b.data + from, n);
    cache_release(&b);
    return 0;
  }
  if (r == kCacheNoMemory) ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
  if (r == kCacheChanged) ERRP_SET(h->errp, VERR_INVALID_FILE_BODY, "the image changed while open");
  return -1;
}

bool update_len(qnz_handle *h)
{
  uint8_t b[8];
  st64(b, uint64_t(h->hdr.file_len), h->big);
  if (os_file_pwrit(h->file, b, 8, 24) != 8) {
    LOGD(QNZ_TAG, "os_file_pwrit 8 error\n");
    sys_err(h);
    return false;
  }
  h->dirty = false;
  return true;
}

bool write_off_cache_field(qnz_handle *h, uint64_t off)
{
  uint8_t b[8];
  st64(b, off, h->big);
  if (os_file_pwrit(h->file, b, 8, 40) != 8) {
    sys_err(h);
    return false;
  }
  h->hdr.off_cache = off;
  return true;
}

/* Appending to a finished image: the trailer's entries go back into a fresh
 * side file, then the file is cut where the trailer began, then the header
 * forgets the trailer. A crash between the steps leaves a readable image (a
 * trailer offset at the end of the file is taken as none). */
int reopen_from_trailer(qnz_handle *h)
{
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  if (trailer_read(h, &buf, &len) != 0) {
    os_free(buf);
    return -1;
  }
  const uint64_t cut = h->hdr.off_cache;
  int r = wci_init(h, true);
  if (r == 0 && len > 0) {
    if (os_file_pwrit(h->wci.file, buf, len, 16) == int64_t(len)) {
      h->wci.last_idx = len / 8;
    } else {
      r = -1;
    }
  }
  os_free(buf);
  if (r == 0 && os_file_ftruncate(h->file, int64_t(cut)) != 1) {
    sys_err(h);
    r = -1;
  }
  if (r == 0) {
    h->append_pos = cut;
    h->wchunk_len = 0;
    if (!write_off_cache_field(h, 0)) r = -1;
  }
  if (r != 0) wci_close(h); /* the next append starts over */
  return r;
}

/* The packed length of a whole record at foff (both length words equal,
 * all of it inside the file), or 0. */
uint32_t whole_record_at(qnz_handle *h, uint64_t foff, uint64_t size)
{
  uint32_t w = 0, w2 = 0;
  if (foff + 8 > size || walk_word(h, foff, &w) != 1) return 0;
  if (w == 0 || (w & kTrailerBit) != 0 || w > 2 * uint64_t(h->hdr.block_len)) return 0;
  const uint64_t end = foff + round4(w) + 8;
  if (end > size || walk_word(h, end - 4, &w2) != 1 || w2 != w) return 0;
  return w;
}

/* The plain length of the record at foff holding zlen packed bytes, 0 when
 * it does not decode to a block. A length no block packs to is refused
 * before any buffer is sized by it; the buffers go back before the return,
 * so an open that appends nothing keeps none. */
uint64_t plain_length_at(qnz_handle *h, uint64_t foff, uint32_t zlen)
{
  const uint64_t bl = h->hdr.block_len;
  if (h->z.id == 0) return zlen <= bl ? zlen : 0; /* "none": the record is the block */
  if (zlen > uint64_t(zcomp_bound(int32_t(bl)))) return 0;
  auto *rec = static_cast<uint8_t *>(os_malloc(zlen));
  auto *plain = rec != nullptr ? static_cast<uint8_t *>(os_malloc(bl)) : nullptr;
  int32_t n = -1;
  if (plain != nullptr && os_file_pread(h->file, rec, zlen, int64_t(foff + 4)) == int64_t(zlen))
    n = zcomp_unpack(&h->z, rec, int32_t(zlen), plain, int32_t(bl));
  os_free(plain);
  os_free(rec);
  return n > 0 ? uint64_t(n) : 0;
}

/* A writer that dies before its close leaves whole records behind the
 * header's file_len. A writable open walks them from the record at
 * file_len: each is a block of block_len bytes but the last, which is
 * decoded for its length (a short one made the image final). Appends then
 * go behind them, and the first drops what follows them (a record cut
 * short). Nothing changes on disk here. 0, or -1 when the records end
 * before file_len: an append would land at the wrong logical offset. */
int find_true_end(qnz_handle *h, uint64_t size)
{
  const header &hd = h->hdr;
  const uint64_t flen = uint64_t(hd.file_len), bl = hd.block_len;
  const int64_t at = locate(h, flen);
  if (at <= 0) {
    if (at == 0)
      ERRP_SET(h->errp, VERR_INVALID_FILE_BODY, "damaged image: the records end before file_len %llu",
               static_cast<unsigned long long>(flen));
    return -1;
  }
  if (uint64_t(at) > size) {
    ERRP_SET(h->errp, VERR_INVALID_FILE_BODY, "damaged image: the last record runs past the end of the file");
    return -1;
  }
  uint64_t f = uint64_t(at), last = 0, blocks = 0;
  uint32_t zlen = 0, last_zlen = 0;
  const uint64_t most = (uint64_t(INT64_MAX) - flen) / bl;
  while (blocks < most && (zlen = whole_record_at(h, f, size)) != 0) {
    if (blocks > 0) learn(h, flen + blocks * bl, f);
    last = f;
    last_zlen = zlen;
    f += round4(zlen) + 8;
    blocks++;
  }
  uint64_t tail = 0;
  if (blocks > 0) {
    if (pack_init(h) != 0) return -1;
    tail = plain_length_at(h, last, last_zlen);
    if (tail == 0) { /* not a block after all: the end is before it */
      f = last;
      blocks--;
      tail = bl;
    }
  }
  h->cut_tail = f < size;
  if (blocks == 0 && !h->cut_tail) return 0;
  const uint64_t found = flen + (blocks == 0 ? 0 : (blocks - 1) * bl + tail);
  LOGI(QNZ_TAG, "unclean end: file_len=%llu in the header, %llu in whole records, %llu bytes after them\n",
       static_cast<unsigned long long>(flen), static_cast<unsigned long long>(found),
       static_cast<unsigned long long>(size - f));
  h->hdr.file_len = int64_t(found);
  h->final_ = found % bl != 0;
  h->append_pos = f;
  h->end_found = true;
  return 0;
}

/* The true end found at open reaches the disk with the first append or the
 * finish step: the bytes past it go, and file_len is stored with the next
 * header write. */
bool adopt_true_end(qnz_handle *h)
{
  if (h->cut_tail) {
    if (os_file_ftruncate(h->file, int64_t(h->append_pos)) != 1) {
      sys_err(h);
      return false;
    }
    h->cut_tail = false;
  }
  if (h->end_found) h->dirty = true;
  h->end_found = false;
  return true;
}

/* The checks of every append, made before anything on disk changes (a
 * refused write leaves the image and its side file as they were): 1 go on,
 * 0 nothing to write, -1 refused. */
int append_check(qnz_handle *h, int64_t *offset, uint64_t plain, uint64_t packed)
{
  if (!h->writable || h->final_) return fail(h->errp, VERR_WRITE_PROTECT), -1;
  if (*offset == -1) *offset = h->hdr.file_len;
  if (*offset != h->hdr.file_len) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
    return -1;
  }
  if (plain == 0) return 0;
  if (plain > h->hdr.block_len || packed > 2 * uint64_t(h->hdr.block_len))
    return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  return pack_init(h) == 0 && zrec_reserve(h, 2 * uint64_t(h->hdr.block_len) + 12) ? 1 : -1;
}

/* What the first append of an open changes before its record: the side
 * file is opened (made for a new image, given back the trailer's entries
 * of a finished one). */
bool append_prepare(qnz_handle *h)
{
  if (h->side_open) return true;
  const int r = h->hdr.off_cache != 0 ? reopen_from_trailer(h) : wci_init(h, h->hdr_pending);
  if (r != 0) {
    ERRP_SET(h->errp, VERR_WRITE_PROTECT, nullptr);
    return false;
  }
  /* Entries past the data (a writer died, or damage) would index the
   * blocks appended now at records that are not theirs; points of records
   * found behind the header's file_len go in. */
  if (wci_trim(h, uint64_t(h->hdr.file_len)) != 0) return false;
  if (h->idx.step == h->wci.step) /* else the index keeps only some of the points */
    for (uint64_t i = uint64_t(h->wci.last_idx) + 1; i < h->idx.known; i++) wci_set(h, i * h->idx.step, h->idx.foff[i]);
  return adopt_true_end(h);
}

/* Writes the record laid out in zrec (packed bytes at zrec + 4). */
int64_t append_record(qnz_handle *h, uint64_t plain, uint64_t zlen)
{
  if (!append_prepare(h)) return -1;
  if (h->hdr_pending) {
    uint8_t b[QNZ_HEAD_SIZE];
    encode_header(h, b);
    if (os_file_pwrit(h->file, b, QNZ_HEAD_SIZE, 0) != QNZ_HEAD_SIZE) {
      sys_err(h);
      os_file_ftruncate(h->file, 0);
      return -1;
    }
    h->append_pos = QNZ_HEAD_SIZE;
    h->hdr_pending = false;
  }
  uint8_t *rec = h->zrec;
  const uint64_t body = round4(zlen);
  st32(rec, uint32_t(zlen), h->big);
  memset(rec + 4 + zlen, 0, body - zlen);
  st32(rec + 4 + body, uint32_t(zlen), h->big);
  const uint64_t total = body + 8;
  const uint64_t loff = uint64_t(h->hdr.file_len);
  h->wchunk_len = 0;
  const int64_t w = os_file_pwrit(h->file, rec, total, int64_t(h->append_pos));
  if (w != int64_t(total)) {
    if (w < 0)
      sys_err(h);
    else
      ERRP_SET(h->errp, VERR_DEV_IO_ERROR, nullptr);
    os_file_ftruncate(h->file, int64_t(h->append_pos));
    return -1;
  }
  h->hdr.file_len += int64_t(plain);
  h->dirty = true;
  if (plain < h->hdr.block_len) {
    h->final_ = true;
    if (!update_len(h)) {
      h->hdr.file_len = int64_t(loff);
      h->final_ = false;
      os_file_ftruncate(h->file, int64_t(h->append_pos));
      return -1;
    }
  }
  wci_set(h, loff, h->append_pos);
  learn(h, loff, h->append_pos);
  h->append_pos += total;
  h->pos = uint64_t(h->hdr.file_len);
  return int64_t(plain);
}

bool params_open(const qnz_handle *h) { return h->is_new && h->hdr_pending; }
bool codec_known(uint32_t id)
{
  zcomp_ctx z{};
  z.id = id;
  const bool ok = zcomp_open_ex(&z) == 0;
  zcomp_close(&z);
  return ok;
}
bool sector_size_valid(uint32_t s) { return s == 512 || s == 1024 || s == 2048 || s == 4096; }
bool block_len_valid(uint64_t len)
{
  if (len >= QNZ_SET_BLOCK_LEN_LIMIT) {
    LOGE(QNZ_TAG, "len=%u error: max=%u\n", unsigned(std::min<uint64_t>(len, UINT32_MAX)), QNZ_SET_BLOCK_LEN_LIMIT);
    return false;
  }
  return len != 0;
}

/* A handle for path with the flags of its file (write access becomes
 * OS_FILE_RDWR, OS_FILE_APPEND goes), its side-file path and the file
 * open; null with the reason. */
qnz_handle *open_handle(const char *path, uint32_t oflag, errp_t *errp)
{
  const bool writable = (oflag & OS_FILE_RDONLY) == 0 && OS_FILE_IS_WRITE(oflag);
  uint32_t fflags = oflag & ~uint32_t(OS_FILE_WRONLY | OS_FILE_RDWR | OS_FILE_APPEND);
  if (writable) fflags = (fflags & ~uint32_t(OS_FILE_RDONLY)) | OS_FILE_RDWR;

  auto *h = static_cast<qnz_handle *>(os_malloc0(sizeof(qnz_handle)));
  if (h == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->errp = errp;
  h->oflag = fflags;
  h->writable = writable;
  const size_t plen = strlen(path) + 5;
  h->woff_path = static_cast<char *>(os_malloc(plen));
  if (h->woff_path == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    destroy(h);
    return nullptr;
  }
  str_sprintf_s(h->woff_path, plen, "%s_off", path);
  h->file = os_file_open2s(path, fflags, 0, errp);
  if (h->file == nullptr) {
    destroy(h);
    return nullptr;
  }
  return h;
}

bool refuse(qnz_handle *h, int code)
{
  ERRP_SET(h->errp, code, nullptr);
  return false;
}

/* The 64 header bytes of a file of size bytes (1 or more), decoded in the
 * byte order its magic names: false with the reason. */
bool read_header(qnz_handle *h, int64_t size)
{
  if (size < int64_t(QNZ_HEAD_SIZE)) return refuse(h, VERR_INVALID_FILE_HEAD);
  uint8_t b[QNZ_HEAD_SIZE];
  const int64_t r = os_file_pread(h->file, b, QNZ_HEAD_SIZE, 0);
  if (r < 0) {
    sys_err(h);
    return false;
  }
  if (r < int64_t(QNZ_HEAD_SIZE)) return refuse(h, VERR_INVALID_FILE_HEAD);
  if (memcmp(b, "QNZ0", 4) == 0) {
    h->big = false;
  } else if (memcmp(b, "QNZ1", 4) == 0) {
    h->big = true;
  } else {
    return refuse(h, VERR_INVALID_MAGIC);
  }
  decode_header(h, b);
  return true;
}

/* The header's fields on their own and against the file's size (a trailer
 * offset that does not fit is only dropped), then the state they give:
 * false with the reason. */
bool check_header(qnz_handle *h, uint64_t size)
{
  header &hd = h->hdr;
  if (hd.block_len < 1 || hd.block_len > QNZ_BLOCK_LEN_MAX) {
    LOGE(QNZ_TAG, "block_len=%u error\n", hd.block_len);
    if (hd.block_len == 0) return refuse(h, VERR_INVALID_FILE_HEAD);
    ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD,
             "block_len %u is above %u, the largest block the decoded-block cache (%u MiB) takes", hd.block_len,
             QNZ_BLOCK_LEN_MAX, QNZ_CACHE_BYTES >> 20);
    return false;
  }
  if (hd.file_len < 0) {
    LOGE(QNZ_TAG, "file_len=%lld < 0 error\n", static_cast<long long>(hd.file_len));
    return refuse(h, VERR_INVALID_FILE_HEAD);
  }
  if (int64_t(hd.off_cache) < 0) {
    LOGE(QNZ_TAG, "off_cache=%lld < 0 error\n", static_cast<long long>(hd.off_cache));
    return refuse(h, VERR_INVALID_FILE_HEAD);
  }
  if (hd.off_cache != 0) {
    if (hd.off_cache < QNZ_HEAD_SIZE || hd.off_cache + 8 >= size) {
      LOGE(QNZ_TAG, "off_cache=%llu error\n", static_cast<unsigned long long>(hd.off_cache));
      hd.off_cache = 0;
    } else if ((size - hd.off_cache) % 8 != 0) {
      LOGE(QNZ_TAG, "off_cache=%llu error2\n", static_cast<unsigned long long>(hd.off_cache));
      hd.off_cache = 0;
    }
  }
  if (!header_fits_file(h, size)) return false;
  h->final_ = uint64_t(hd.file_len) % hd.block_len != 0;
  h->append_pos = size;
  return true;
}

/* A read-only open builds the offset index; a damaged trailer fails it. */
bool open_for_reading(qnz_handle *h)
{
  LOGD(QNZ_TAG, "ro flag\n");
  const int e = off_cache_enable(h);
  return e == 0 || refuse(h, e == -1 ? VERR_NO_MEMORY : VERR_INVALID_FILE_BODY);
}

/* Every writable open resumes the side file (OS_FILE_APPEND or not): it is
 * the only index of an unfinished image and is never emptied. A foreign
 * one is refused here; it is opened (or made) by the first append only, so
 * an open that writes nothing changes nothing. A finished image gets its
 * side file back from the trailer then. An unfinished image's true end is
 * found behind an unclean one. */
bool open_for_writing(qnz_handle *h, const char *path, uint64_t size)
{
  const bool growing = !h->final_ && h->hdr.off_cache == 0;
  if (growing && wci_check(h) != 0) return refuse(h, VERR_INVALID_FILE_HEAD);
  if (off_cache_enable(h) != 0) off_cache_free(h); /* the index only speeds up reads */
  if (growing && find_true_end(h, size) != 0) {
    LOGE(QNZ_TAG, "%s: %s\n", path, errp_msg(h->errp));
    return false;
  }
  return true;
}

void log_header(const qnz_handle *h, uint64_t size)
{
  const header &hd = h->hdr;
  const uint64_t trailer_size = hd.off_cache != 0 ? size - hd.off_cache - 8 : 0;
  LOGD(QNZ_TAG, "endian=%d major_ver=%u minor_ver=%u\n", h->big ? 1 : 0, hd.major_ver, hd.minor_ver);
  LOGD(QNZ_TAG, "pack_type=%u block_len=%u  read_only=%u\n", hd.pack_type, hd.block_len, h->final_ ? 1u : 0u);
  LOGD(QNZ_TAG, "file_len=%llu sector_size=%u\n", static_cast<unsigned long long>(hd.file_len), hd.sector_size);
  LOGD(QNZ_TAG, "off_cache=%llu off_cache_size=%u off_blksize=%u\n", static_cast<unsigned long long>(hd.off_cache),
       unsigned(trailer_size), hd.off_blksize);
}

}  // namespace

/* Open, read and check the header, then take the image for reading or for
 * writing; an empty file is a new image. */
extern "C" qnz_handle *qnz_open(const char *path, uint32_t oflag, errp_t *errp)
{
  qnz_handle *h = open_handle(path, oflag, errp);
  if (h == nullptr) return nullptr;
  identify(h);
  const int64_t size = os_file_size(h->file);
  if (size < 0) {
    sys_err(h);
    destroy(h);
    return nullptr;
  }
  if (size == 0) {
    new_header(h);
    return h;
  }
  const bool ok = read_header(h, size) && check_header(h, uint64_t(size)) &&
                  (h->writable ? open_for_writing(h, path, uint64_t(size)) : open_for_reading(h));
  if (!ok) {
    destroy(h);
    return nullptr;
  }
  log_header(h, uint64_t(size));
  return h;
}

extern "C" int qnz_close(qnz_handle *h)
{
  if (h == nullptr) return 0;
  LOGD(QNZ_TAG, "h=0x%p oflag=%x\n", static_cast<void *>(h), h->oflag);
  /* Blocks appended since the last header write are readable only once
   * file_len counts them: failing to store it fails the close. */
  int rc = 0;
  if (h->writable && h->dirty && !update_len(h)) {
    LOGE(QNZ_TAG, "close: file_len=%lld not stored: %s\n", static_cast<long long>(h->hdr.file_len), errp_msg(h->errp));
    rc = -1;
  }
  destroy(h);
  return rc;
}

extern "C" int64_t qnz_preadz(qnz_handle *h, int64_t offset, void *buf, uint64_t cap, uint64_t *packed)
{
  if (cap == 0) return 0;
  if (offset == -1) offset = int64_t(h->pos);
  if (offset >= 0 && uint64_t(offset) >= uint64_t(h->hdr.file_len)) return 0;
  if (cap < 2 * uint64_t(h->hdr.block_len)) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  uint64_t z = 0;
  const int64_t r = preadz_imp(h, offset, static_cast<uint8_t *>(buf), cap, &z);
  if (r > 0) {
    if (packed != nullptr) *packed = z;
    h->pos = uint64_t(offset) + uint64_t(r);
  }
  return r;
}

extern "C" int64_t qnz_pread(qnz_handle *h, int64_t offset, void *buf, uint64_t len)
{
  if (offset == -1) offset = int64_t(h->pos);
  if (offset < 0) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  const uint64_t off = uint64_t(offset);
  const uint64_t flen = uint64_t(h->hdr.file_len);
  if (off >= flen || len == 0) return 0;
  const uint64_t n = std::min(len, flen - off);
  if (pack_init(h) != 0 || !share(h)) return -1;
  const uint64_t bl = h->hdr.block_len;
  auto *out = static_cast<uint8_t *>(buf);
  int rc = 0;
  for (uint64_t done = 0; done < n && rc == 0;) {
    const uint64_t at = off + done, bo = at - at % bl;
    const uint64_t blen = std::min(flen - bo, bl);
    const uint64_t c = std::min(n - done, blen - (at - bo));
    rc = copy_from_block(h, bo, blen, at - bo, out + done, c);
    done += c;
  }
  zrec_trim(h);
  if (rc != 0) return -1;
  h->pos = off + n;
  return int64_t(n);
}

extern "C" int64_t qnz_pwrite(qnz_handle *h, int64_t offset, const void *buf, uint64_t len)
{
  if (len == 0) return 0;
  if (len > h->hdr.block_len) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  const int c = append_check(h, &offset, len, 0);
  if (c <= 0) return c;
  const int32_t z = zcomp_pack(&h->z, buf, int32_t(len), h->zrec + 4, int32_t(2 * len));
  if (z <= 0) {
    ERRP_SET(h->errp, VERR_GENERAL_FAILURE, "pack failed: len=%llu", static_cast<unsigned long long>(len));
    return -1;
  }
  return append_record(h, len, uint64_t(z));
}

extern "C" int64_t qnz_pwritez(qnz_handle *h, int64_t offset, const void *buf, uint64_t plain_len, uint64_t packed_len)
{
  if (packed_len == 0) return qnz_pwrite(h, offset, buf, plain_len);
  const int c = append_check(h, &offset, plain_len, packed_len);
  if (c <= 0) return c;
  memcpy(h->zrec + 4, buf, packed_len);
  return append_record(h, plain_len, packed_len);
}

extern "C" int64_t qnz_size(qnz_handle *h)
{
  LOGD(QNZ_TAG, "file_len=%lld\n", static_cast<long long>(h->hdr.file_len));
  return h->hdr.file_len;
}

extern "C" int qnz_set_offset(qnz_handle *h, int64_t offset)
{
  if (offset < 0) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  if (h->writable && offset > h->hdr.file_len) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Offset cannot be greater than file length");
    return -1;
  }
  h->pos = uint64_t(offset);
  return 0;
}

extern "C" int64_t qnz_get_offset(qnz_handle *h) { return int64_t(h->pos); }

extern "C" int qnz_truncate(qnz_handle *h, uint64_t length)
{
  if (length != 0) return fail(h->errp, VERR_NOT_IMPLEMENTED);
  if (!h->writable) return fail(h->errp, VERR_WRITE_PROTECT);
  if (os_file_ftruncate(h->file, 0) != 1) {
    sys_err(h);
    return 0;
  }
  /* A new image: header pending, its own guid, no side file, no index. */
  wci_close(h);
  os_remove(h->woff_path);
  off_cache_free(h);
  learned_free(h);
  h->hdr.file_len = 0;
  h->hdr.off_cache = 0;
  guid_get_buf(h->hdr.guid, 16);
  h->is_new = true;
  h->hdr_pending = true;
  h->final_ = false;
  h->dirty = false;
  h->append_pos = 0;
  h->walk_foff = h->walk_loff = 0;
  h->pos = 0;
  /* Other handles on the old image must not be served its blocks. */
  if (h->shared != nullptr) cache_forget(h->shared);
  cache_detach(h->shared);
  h->shared = nullptr;
  h->wchunk_len = 0;
  return 1;
}

extern "C" int qnz_sync(qnz_handle *h)
{
  if (!h->writable || h->final_) return 1; /* nothing can have changed */
  if (h->dirty && !update_len(h)) return 0;
  if (os_file_fsync(h->file) != 1) {
    sys_err(h);
    return 0;
  }
  return 1;
}

extern "C" int qnz_woff_cache_write_to_file(qnz_handle *h)
{
  LOGV(QNZ_TAG, "==>\n");
  if (!h->writable) return fail(h->errp, VERR_WRITE_PROTECT), -1;
  wci_close(h);
  if (h->hdr_pending) return 0; /* nothing written */
  if (!adopt_true_end(h)) return -1;
  if (h->dirty && !update_len(h)) return -1;
  if (h->hdr.off_cache != 0) return 0; /* finished, and nothing appended since */
  uint8_t *entries = nullptr;
  uint32_t len = 0;
  if (wci_get(h->woff_path, h->hdr.guid, &entries, &len) != 0) {
    ERRP_SET(h->errp, VERR_INVALID_FILE_BODY, "%s: no usable offset cache", h->woff_path);
    return -1;
  }
  if (len > 0) {
    len = std::min(len, QNZ_TRAILER_MAX);
    const uint64_t at = h->append_pos;
    auto *t = static_cast<uint8_t *>(os_malloc(size_t(len) + 8));
    bool ok = t != nullptr;
    if (ok) {
      st32(t, len | kTrailerBit, h->big);
      memcpy(t + 4, entries, len);
      st32(t + 4 + len, len | kTrailerBit, h->big);
      ok = os_file_pwrit(h->file, t, uint64_t(len) + 8, int64_t(at)) == int64_t(len) + 8;
      if (!ok) sys_err(h);
    } else {
      ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
    }
    os_free(t);
    if (ok) ok = write_off_cache_field(h, at);
    if (!ok) {
      os_file_ftruncate(h->file, int64_t(at));
      os_free(entries);
      return -1;
    }
  }
  os_free(entries);
  os_remove(h->woff_path);
  return 0;
}

extern "C" uint32_t qnz_get_block_len(qnz_handle *h) { return h->hdr.block_len; }
extern "C" uint32_t qnz_get_pack_type(qnz_handle *h) { return h->hdr.pack_type; }
extern "C" uint32_t qnz_get_sector_size(qnz_handle *h) { return h->hdr.sector_size; }
extern "C" int qnz_is_new(qnz_handle *h) { return h->is_new ? 1 : 0; }
extern "C" int qnz_get_type(qnz_handle *h) { return h->final_ ? 5 : 2; }

extern "C" int qnz_set_pack_param(qnz_handle *h, uint32_t codec, uint64_t block_len, uint32_t sector_size)
{
  if (!params_open(h) || !codec_known(codec) || !block_len_valid(block_len) || !sector_size_valid(sector_size))
    return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  codec_reset(h);
  h->hdr.pack_type = codec;
  h->hdr.block_len = uint32_t(block_len);
  h->hdr.sector_size = sector_size;
  return 0;
}

extern "C" int qnz_set_block_len(qnz_handle *h, uint32_t len)
{
  return qnz_set_pack_param(h, h->hdr.pack_type, len, h->hdr.sector_size);
}
extern "C" int qnz_set_pack_type(qnz_handle *h, uint32_t codec)
{
  if (!params_open(h) || !codec_known(codec)) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  codec_reset(h);
  h->hdr.pack_type = codec;
  return 0;
}
extern "C" int qnz_set_sector_size(qnz_handle *h, uint32_t size)
{
  if (!params_open(h) || !sector_size_valid(size)) return fail(h->errp, VERR_INVALID_PARAMETER), -1;
  h->hdr.sector_size = size;
  return 0;
}
