/* Checks of the replies of libqcow and libvmdk (see bdrv_image_grain.h). The
 * checker reads the image's tables itself, through the descriptor its
 * library reads: one small read of the first-level entry when the read moves
 * to another second-level table, and for each of its look and its judgement
 * one read of the second-level entries that the read covers and of the bytes
 * of each unit it covers (a compressed one, whose look's decode is kept for
 * the judgement, only once). */
#include "libblock/bdrv_image_grain.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"

namespace smif_grain {

namespace {

constexpr uint32_t kQcowMagic = 0x514649fb; /* "QFI\xfb", big-endian */
constexpr uint32_t kVmdkMagic = 0x564d444b; /* "KDMV", little-endian */
constexpr uint32_t kVmdkCompressed = 1u << 16;
constexpr uint64_t kGdAtEnd = UINT64_MAX; /* the header is the footer's */
constexpr uint64_t kQcowOffsetMask = 0x00fffffffffffe00ull;
constexpr uint64_t kQcowCompressed = 1ull << 62;
constexpr uint64_t kQcow1OffsetMask = 0x7fffffffffffffffull;
constexpr uint64_t kQcow1Compressed = 1ull << 63;
constexpr size_t kSliceEntries = 512; /* second-level entries read at once */
constexpr size_t kPlainPiece = 64u << 10; /* plain bytes compared at once */
/* Units decoded before the library reads are kept, up to this many bytes
 * (one unit at least), for the judgement of its reply to the same read. */
constexpr uint64_t kKeepBytes = 256u << 10;
constexpr size_t kMaxKept = 64;

uint32_t be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
uint64_t be64(const uint8_t *p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }
uint32_t le32(const uint8_t *p) { return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]; }
uint64_t le64(const uint8_t *p) { return (uint64_t{le32(p + 4)} << 32) | le32(p); }

constexpr uint64_t kMaxQcowL1 = 32u << 20; /* bytes: the largest first-level table qemu writes */
constexpr uint32_t kMaxQcowBackingName = 1023; /* bytes: the longest backing file name the format allows */
constexpr uint64_t kMaxVmdkDirectory = 1u << 16; /* grain directory entries */

}  // namespace

/* One qcow file or VMDK sparse extent. */
struct extent {
  os_file_t *file = nullptr; /* the caller's */
  uint64_t file_size = 0;
  uint64_t disk_start = 0;  /* disk bytes it serves */
  uint64_t disk_len = 0;
  uint64_t unit = 0;        /* cluster or grain bytes */
  uint64_t per_table = 0;   /* entries of one second-level table */
  uint64_t top_offset = 0;  /* the first-level table (qcow2 L1, VMDK grain directory) */
  uint64_t top_entries = 0; /* entries the first-level table has */
  uint64_t disk_bytes = UINT64_MAX; /* a VMDK's capacity: its last grain may be short */
  uint32_t cluster_bits = 0;
  uint32_t version = 2; /* of a qcow file */
  bool plain = false; /* a VMDK extent of uncompressed grains */
  uint64_t cached_top = UINT64_MAX; /* first-level index whose entry is below */
  uint64_t cached_table = 0;        /* file offset of its second-level table; 0: none */
};

/* A unit decoded whole by the look before a read, at out + out_at. */
struct kept_unit {
  const extent *e;
  uint64_t unit, at, len, out_at;
};

struct checker {
  kind k = kQcow;
  std::vector<extent> ext;
  uint64_t max_unit = 0;
  std::array<uint8_t, kSliceEntries * 8> slice{};
  z_stream zs{};
  bool zs_ready = false;
  uint8_t *in = nullptr; /* compressed bytes of one unit, allocated at the first */
  uint64_t in_cap = 0;
  uint8_t *out = nullptr; /* units decoded: those kept, and the last out_cap - unit bytes as scratch */
  uint64_t out_cap = 0;
  std::array<kept_unit, kMaxKept> kept{}; /* of the read under way, by ascending out_at */
  size_t kept_count = 0;
  std::array<uint8_t, kPlainPiece> plain{}; /* plain bytes of the file, as read now */
};

namespace {

bool pread_all(extent *c, void *buf, uint64_t len, uint64_t at, bool *io_error)
{
  auto *p = static_cast<uint8_t *>(buf);
  uint64_t done = 0;
  while (done < len) {
    const int64_t n = os_file_pread(c->file, p + done, len - done, static_cast<int64_t>(at + done));
    if (n < 0) *io_error = true;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

/* The first-level table must lie in the file, as every writer puts it: its
 * size, taken from the header, is then bounded by the file's. */
bool top_in_file(const extent *c, uint64_t width)
{
  return c->top_offset != 0 && c->top_offset < c->file_size && c->top_entries <= (c->file_size - c->top_offset) / width;
}

/* libqcow reads the backing file's name (in both versions) into a buffer
 * sized by the header before it reads a byte of it: the name must be no
 * longer than the format allows and lie in the file. */
bool backing_name_in_file(const extent *c, const uint8_t *h)
{
  const uint64_t at = be64(h + 8);
  const uint32_t len = be32(h + 16);
  return len == 0 || (len <= kMaxQcowBackingName && at < c->file_size && len <= c->file_size - at);
}

/* The first qcow version: cluster and second-level table sizes as powers
 * of two in single bytes, a first-level table sized by the disk, and
 * compressed clusters sized in bytes (see compressed_at). */
bool open_qcow1(extent *c, const uint8_t *h)
{
  const uint32_t bits = h[32];
  const uint32_t table_bits = h[33];
  /* A second-level table of 2^table_bits 8-byte entries: at most one unit. */
  if (bits < 9 || bits > 21 || table_bits < 1 || table_bits > 18) return false;
  c->version = 1;
  c->cluster_bits = bits;
  c->unit = 1ull << bits;
  c->per_table = 1ull << table_bits;
  const uint64_t span = c->unit << table_bits; /* disk bytes of one second-level table */
  c->top_entries = be64(h + 24) / span + 1;
  c->top_offset = be64(h + 40);
  return c->top_entries <= kMaxQcowL1 / 8 && top_in_file(c, 8) && backing_name_in_file(c, h);
}

/* A header that its library took but this check cannot follow would have
 * its compressed clusters served unchecked: every such header is refused. */
bool open_qcow(extent *c, header_bytes *j)
{
  judged &piece = j->piece[0];
  uint8_t *h = piece.bytes;
  bool io = false;
  piece.len = static_cast<uint32_t>(std::min<uint64_t>(112, c->file_size));
  if (c->file_size < 72 || !pread_all(c, h, piece.len, 0, &io)) return false;
  j->count = 1;
  if (be32(h) != kQcowMagic) return false;
  const uint32_t version = be32(h + 4);
  if (version == 1) return open_qcow1(c, h);
  const uint32_t bits = be32(h + 20);
  if ((version != 2 && version != 3) || bits < 9 || bits > 21) return false;
  if (version == 3) {
    const uint64_t incompatible = be64(h + 72);
    const uint32_t header_len = be32(h + 100);
    /* Extended L2 entries, or clusters compressed with anything but
     * deflate: a form whose clusters this check cannot decode. */
    const bool other_codec = (incompatible & (1u << 3)) != 0 && header_len > 104 && h[104] != 0;
    if ((incompatible & (1u << 4)) != 0 || other_codec) return false;
  }
  c->cluster_bits = bits;
  c->unit = 1ull << bits;
  c->per_table = c->unit / 8;
  c->top_entries = be32(h + 36);
  c->top_offset = be64(h + 40);
  return c->top_entries <= kMaxQcowL1 / 8 && top_in_file(c, 8) && backing_name_in_file(c, h);
}

/* A sparse extent as libvmdk reads it: the grain directory at the header's
 * gdOffset (libvmdk serves it whatever the flags say of the redundant one,
 * which is left alone), grains compressed when the header's flag says so
 * (deflate, whether compressAlgorithm says 0 or 1). Everything else, and
 * every size out of bounds, is refused. */
bool open_vmdk(extent *c, header_bytes *j)
{
  judged *piece = j->piece;
  const uint8_t *h = piece[0].bytes;
  bool io = false;
  piece[0].len = sizeof piece[0].bytes;
  if (!pread_all(c, piece[0].bytes, piece[0].len, 0, &io) || le32(h) != kVmdkMagic) return false;
  j->count = 1;
  /* A stream's grain directory is known only from the footer, a copy of the
   * header at the end of the file: of the same capacity, as libvmdk takes
   * the header's. */
  const uint64_t header_capacity = le64(h + 12);
  if (le64(h + 56) == kGdAtEnd) {
    if (c->file_size < 1024) return false;
    piece[1].at = c->file_size - 1024;
    piece[1].len = sizeof piece[1].bytes;
    h = piece[1].bytes;
    if (!pread_all(c, piece[1].bytes, piece[1].len, piece[1].at, &io) || le32(h) != kVmdkMagic ||
        le64(h + 56) == kGdAtEnd || le64(h + 12) != header_capacity)
      return false;
    j->count = 2;
  }
  const uint32_t flags = le32(h + 8);
  const uint64_t grain_sectors = le64(h + 20);
  const uint32_t per_table = le32(h + 44);
  const uint16_t algorithm = static_cast<uint16_t>(h[77] | (h[78] << 8));
  c->plain = (flags & kVmdkCompressed) == 0;
  if (algorithm > 1 || grain_sectors == 0 || grain_sectors > kMaxUnit / 512 || per_table == 0 ||
      per_table > kMaxUnit / 4)
    return false;
  c->unit = grain_sectors * 512;
  c->per_table = per_table;
  if (le64(h + 56) > UINT64_MAX / 512) return false;
  c->top_offset = le64(h + 56) * 512;
  const uint64_t capacity = le64(h + 12); /* sectors */
  if (capacity > UINT64_MAX / 512) return false;
  c->disk_bytes = capacity * 512;
  const uint64_t grains = capacity / grain_sectors + 1;
  c->top_entries = grains / per_table + 1;
  /* libvmdk keeps an element per directory entry, grown one at a time: the
   * 2 TiB a sparse extent can address at 64 KiB grains is the most taken. */
  return c->top_entries <= kMaxVmdkDirectory && top_in_file(c, 4);
}

/* File offset of the second-level table of first-level index t; 0 for none. */
uint64_t table_of(const checker *k, extent *c, uint64_t t, bool *io)
{
  if (t == c->cached_top) return c->cached_table;
  uint64_t table = 0;
  if (t < c->top_entries) {
    uint8_t e[8];
    const uint64_t width = k->k == kQcow ? 8 : 4;
    if (pread_all(c, e, width, c->top_offset + t * width, io))
      table =
          k->k != kQcow ? uint64_t{le32(e)} * 512 : be64(e) & (c->version == 1 ? kQcow1OffsetMask : kQcowOffsetMask);
    if (*io) return 0;
  }
  c->cached_top = t;
  c->cached_table = table;
  return table;
}

/* libqcow reads a second-level table from the start of the cluster that
 * holds the place its first-level entry gives, which every writer puts on a
 * cluster boundary: a table elsewhere would have libqcow read other entries
 * than those judged here. */
bool misplaced(const checker *k, const extent *c, uint64_t table)
{
  return k->k == kQcow && (table & (c->unit - 1)) != 0;
}

/* Where the compressed bytes of a unit lie: false for a unit that is not
 * compressed or not allocated. */
bool compressed_at(const checker *k, extent *c, const uint8_t *entry, uint64_t *at, uint64_t *len, bool *io)
{
  if (k->k == kQcow) {
    const uint64_t e = be64(entry);
    if (c->version == 1) {
      /* The flag in the top bit, then the stream's length in bytes. */
      if ((e & kQcow1Compressed) == 0) return false;
      const uint32_t x = 63 - c->cluster_bits;
      *at = e & ((1ull << x) - 1);
      *len = (e >> x) & (c->unit - 1);
      return true;
    }
    if ((e & kQcowCompressed) == 0) return false;
    const uint32_t x = 62 - (c->cluster_bits - 8);
    *at = e & ((1ull << x) - 1);
    const uint64_t sectors = ((e >> x) & ((1ull << (c->cluster_bits - 8)) - 1)) + 1;
    /* Counted in whole sectors from the first byte's sector; the stream
     * may end anywhere in the last one. */
    *len = sectors * 512 - (*at & 511);
    return true;
  }
  const uint64_t sector = le32(entry);
  if (sector <= 1 || c->plain) return false; /* not allocated, a grain of zeros, or not compressed */
  /* A compressed grain starts with its disk sector (8 bytes) and the length
   * of its deflate stream (4 bytes). */
  uint8_t marker[12];
  if (!pread_all(c, marker, sizeof marker, sector * 512, io)) {
    *at = sector * 512;
    *len = 0;
    return true;
  }
  *at = sector * 512 + sizeof marker;
  *len = le32(marker + 8);
  return true;
}

/* Inflates [at, at + len) of the file into one unit: its decoded length, or
 * UINT64_MAX when the bytes are no stream that fits the unit. */
uint64_t decoded_length(checker *k, extent *c, uint64_t at, uint64_t len, uint8_t *out, bool *io)
{
  if (at >= c->file_size) return UINT64_MAX;
  len = std::min(len, c->file_size - at);
  if (len == 0 || len > k->in_cap || c->unit > k->max_unit) return UINT64_MAX;
  if (!pread_all(c, k->in, len, at, io)) return UINT64_MAX;
  if (inflateReset2(&k->zs, k->k == kQcow ? -15 : 15) != Z_OK) return UINT64_MAX;
  k->zs.next_in = k->in;
  k->zs.avail_in = static_cast<uInt>(len);
  k->zs.next_out = out;
  k->zs.avail_out = static_cast<uInt>(c->unit);
  const int rc = inflate(&k->zs, Z_FINISH);
  const uint64_t got = c->unit - k->zs.avail_out;
  if (rc == Z_STREAM_END) return got;
  /* A qcow2 cluster is whole once its buffer is full, as qemu takes it; a
   * VMDK grain's zlib stream must also end there, its check value read. */
  if (rc == Z_BUF_ERROR && got == c->unit) return k->k == kQcow ? got : UINT64_MAX;
  return rc == Z_BUF_ERROR ? got : UINT64_MAX; /* the stream ran out early */
}

/* qcow2 sizes a compressed cluster in sectors, up to twice the cluster;
 * deflate grows a grain by a few bytes in a thousand at worst. One pair of
 * buffers, of the largest unit, serves every extent. */
uint64_t in_capacity(const checker *c) { return c->k == kQcow ? 2 * c->max_unit : c->max_unit + c->max_unit / 8 + 1024; }

bool buffers_ready(checker *c)
{
  if (c->out != nullptr) return true;
  c->in_cap = in_capacity(c);
  c->in = static_cast<uint8_t *>(os_malloc(c->in_cap));
  c->out_cap = std::max(c->max_unit, kKeepBytes);
  c->out = static_cast<uint8_t *>(os_malloc(c->out_cap));
  if (!c->zs_ready) c->zs_ready = inflateInit2(&c->zs, 15) == Z_OK;
  if (c->in != nullptr && c->out != nullptr && c->zs_ready) return true;
  os_free(c->in);
  os_free(c->out);
  c->in = c->out = nullptr;
  return false;
}

/* Where the unit u of extent c, stored at [at, at + len), is decoded: kept
 * for the judgement of the same read when keep and there is room, else in
 * the scratch at the end of the buffer (what was kept there is dropped). */
uint8_t *decode_slot(checker *k, const extent *c, uint64_t u, uint64_t at, uint64_t len, bool keep)
{
  const uint64_t end = k->kept_count == 0 ? 0 : k->kept[k->kept_count - 1].out_at + k->kept[k->kept_count - 1].e->unit;
  if (keep && k->kept_count < kMaxKept && end + c->unit <= k->out_cap) {
    k->kept[k->kept_count++] = kept_unit{c, u, at, len, end};
    return k->out + end;
  }
  const uint64_t scratch = k->out_cap - c->unit;
  while (k->kept_count > 0 && k->kept[k->kept_count - 1].out_at + k->kept[k->kept_count - 1].e->unit > scratch)
    k->kept_count--;
  return k->out + scratch;
}

/* The decode of unit u kept by this read's look, when it was of the same
 * stored bytes' place; null otherwise. */
const uint8_t *kept_decode(const checker *k, const extent *c, uint64_t u, uint64_t at, uint64_t len)
{
  for (size_t i = 0; i < k->kept_count; i++) {
    const kept_unit &x = k->kept[i];
    if (x.e == c && x.unit == u && x.at == at && x.len == len) return k->out + x.out_at;
  }
  return nullptr;
}

}  // namespace

checker *create(kind k)
{
  auto *c = new (std::nothrow) checker{};
  if (c != nullptr) c->k = k;
  return c;
}

bool add(checker *c, os_file_t *file, uint64_t size, uint64_t disk_start, uint64_t disk_len, uint64_t *vmdk_bytes,
         header_bytes *judged)
{
  header_bytes local{};
  header_bytes *j = judged != nullptr ? judged : &local;
  *j = header_bytes{};
  extent e;
  e.file = file;
  e.file_size = size;
  e.disk_start = disk_start;
  e.disk_len = disk_len;
  if (size == 0 || disk_len == 0 || !(c->k == kQcow ? open_qcow(&e, j) : open_vmdk(&e, j))) return false;
  /* Buffers are sized by the largest unit once the first is allocated. */
  if (c->out != nullptr && e.unit > c->max_unit) return false;
  try {
    c->ext.push_back(e);
  } catch (const std::bad_alloc &) {
    return false;
  }
  c->max_unit = std::max(c->max_unit, e.unit);
  if (vmdk_bytes != nullptr) *vmdk_bytes = e.disk_bytes;
  return true;
}

std::vector<layout> layouts(const checker *c)
{
  std::vector<layout> out;
  try {
    for (const extent &e : c->ext)
      out.push_back({e.unit, e.per_table, e.per_table * (c->k == kQcow ? 8 : 4), e.top_entries, e.disk_len});
  } catch (const std::bad_alloc &) {
    out.clear();
  }
  return out;
}

uint64_t buffer_bytes(const checker *c)
{
  /* The inflate state with its 32 KiB window, about 7 KiB more. */
  constexpr uint64_t kInflateState = 40u << 10;
  return c->max_unit == 0 ? 0 : in_capacity(c) + c->max_unit + kInflateState;
}

void close(checker *c)
{
  if (c == nullptr) return;
  if (c->zs_ready) inflateEnd(&c->zs);
  os_free(c->in);
  os_free(c->out);
  delete c;
}

namespace {

/* The second-level entries of the units [u, u + *count) of extent c, read
 * into k->slice: from u on up to last, inside u's table and one slice.
 * *table is that table's place in the file (0: the units have none, and
 * nothing is read); *have true when the file held every entry, *io set when
 * it could not be read. -1 with f set for a table off a cluster boundary,
 * whose entries the library would read from another place than these. */
int read_slice(checker *k, extent *c, uint64_t u, uint64_t last, uint64_t *count, uint64_t *table, bool *io,
               bool *have, fault *f)
{
  const uint64_t width = k->k == kQcow ? 8 : 4;
  const uint64_t first_entry = u % c->per_table;
  *count = std::min({last - u + 1, c->per_table - first_entry, uint64_t{kSliceEntries}});
  *table = table_of(k, c, u / c->per_table, io);
  if (!*io && misplaced(k, c, *table)) {
    *f = fault{u * c->unit, UINT64_MAX, c->unit, false, false, true};
    return -1;
  }
  *have = *table != 0 && !*io && pread_all(c, k->slice.data(), *count * width, *table + first_entry * width, io);
  return 0;
}

/* look() for the extent's own bytes [offset, offset + len); the fault's
 * offsets are the extent's, too. */
int look_extent(checker *k, extent *c, uint64_t offset, uint64_t len, fault *f)
{
  const uint64_t width = k->k == kQcow ? 8 : 4;
  const uint64_t last = (offset + len - 1) / c->unit;
  for (uint64_t u = offset / c->unit; u <= last;) {
    bool io = false;
    uint64_t count = 0;
    uint64_t table = 0;
    bool have = false;
    /* Unreadable or missing tables are the library's to report: only the
     * data of a unit is looked at here. */
    if (read_slice(k, c, u, last, &count, &table, &io, &have, f) != 0) return -1;
    for (uint64_t i = 0; have && i < count; i++) {
      uint64_t at = 0;
      uint64_t clen = 0;
      *f = fault{(u + i) * c->unit, UINT64_MAX, c->unit, false, false, false};
      if (c->plain) {
        /* An uncompressed grain: the part the read needs must be in the file. */
        const uint64_t sector = le32(k->slice.data() + i * width);
        const uint64_t start = (u + i) * c->unit;
        const uint64_t from = std::max(offset, start) - start;
        const uint64_t to = std::min(offset + len, start + c->unit) - start;
        if (sector <= 1 || sector * 512 + to <= c->file_size) continue;
        f->got = c->file_size > sector * 512 + from ? c->file_size - sector * 512 - from : 0;
        f->want = to - from;
        return -1;
      }
      if (!compressed_at(k, c, k->slice.data() + i * width, &at, &clen, &io)) continue;
      if (!io && !buffers_ready(k)) {
        f->io_error = true;
        return -1;
      }
      const uint64_t start = (u + i) * c->unit;
      const uint64_t want = start < c->disk_bytes ? std::min(c->unit, c->disk_bytes - start) : c->unit;
      uint8_t *out = io ? nullptr : decode_slot(k, c, u + i, at, clen, true);
      const uint64_t got = io ? UINT64_MAX : decoded_length(k, c, at, clen, out, &io);
      f->io_error = io;
      f->got = got;
      f->want = want;
      if (got != want) return -1;
    }
    if (io) {
      *f = fault{u * c->unit, UINT64_MAX, c->unit, true, false, false};
      return -1;
    }
    u += count;
  }
  return 0;
}

/* What the reply must hold for the disk bytes [from, to) of the unit at
 * entry i of the slice: 0 when it does, -1 with *f filled otherwise. */
int judge_unit(checker *k, extent *c, uint64_t unit, const uint8_t *entry, uint64_t from, uint64_t to,
               const uint8_t *reply, fault *f)
{
  const uint64_t start = unit * c->unit;
  *f = fault{start, UINT64_MAX, c->unit, false, false, false};
  uint64_t at = 0;
  uint64_t clen = 0;
  bool io = false;
  if (compressed_at(k, c, entry, &at, &clen, &io)) {
    if (!io && !buffers_ready(k)) {
      f->io_error = true;
      return -1;
    }
    const uint64_t want = start < c->disk_bytes ? std::min(c->unit, c->disk_bytes - start) : c->unit;
    /* Decoded whole by this read's look at the same place, or now. */
    const uint8_t *decoded = io ? nullptr : kept_decode(k, c, unit, at, clen);
    if (decoded == nullptr) {
      uint8_t *out = decode_slot(k, c, unit, at, clen, false);
      const uint64_t got = io ? UINT64_MAX : decoded_length(k, c, at, clen, out, &io);
      f->io_error = io;
      f->got = got;
      f->want = want;
      if (got != want) return -1;
      decoded = out;
    }
    /* The reply is this decode, or the library served other bytes than
     * those judged. */
    f->differs = memcmp(reply, decoded + from, to - from) != 0;
    return f->differs ? -1 : 0;
  }
  if (io) {
    f->io_error = true;
    return -1;
  }
  uint64_t place = 0;     /* file offset of the unit's bytes; 0: zeros */
  bool zeros_too = false; /* zeros are as good as the bytes at place */
  if (k->k == kQcow) {
    const uint64_t e = be64(entry);
    place = e & (c->version == 1 ? kQcow1OffsetMask : kQcowOffsetMask);
    /* qcow2's zero flag: the cluster reads as zeros, whatever place it keeps. */
    zeros_too = c->version != 1 && (e & 1) != 0 && place != 0;
  } else {
    const uint64_t sector = le32(entry);
    place = sector * 512;
    zeros_too = sector == 1; /* a zero grain, where the header allows them */
  }
  if (place == 0) {
    f->differs = std::any_of(reply, reply + (to - from), [](uint8_t b) { return b != 0; });
    return f->differs ? -1 : 0;
  }
  if (zeros_too && std::all_of(reply, reply + (to - from), [](uint8_t b) { return b == 0; })) return 0;
  /* Plain data: the reply is the file's bytes at the unit's place. */
  for (uint64_t done = from; done < to;) {
    const uint64_t n = std::min<uint64_t>(to - done, k->plain.size());
    if (place + done >= c->file_size || n > c->file_size - place - done ||
        !pread_all(c, k->plain.data(), n, place + done, &io)) {
      f->io_error = io;
      f->got = c->file_size > place + from ? c->file_size - place - from : 0;
      f->want = to - from;
      return -1;
    }
    if (memcmp(reply + (done - from), k->plain.data(), n) != 0) {
      f->differs = true;
      return -1;
    }
    done += n;
  }
  return 0;
}

/* check() for the extent's own bytes [offset, offset + len), whose reply
 * is at reply; the fault's offsets are the extent's, too. */
int check_extent(checker *k, extent *c, uint64_t offset, uint64_t len, const uint8_t *reply, fault *f)
{
  const uint64_t width = k->k == kQcow ? 8 : 4;
  const uint64_t last = (offset + len - 1) / c->unit;
  static constexpr uint8_t kNoEntry[8] = {};
  for (uint64_t u = offset / c->unit; u <= last;) {
    bool io = false;
    uint64_t count = 0;
    uint64_t table = 0;
    bool have = false;
    /* A unit without a second-level table reads as zeros; a table the file
     * holds only in part is judged by nothing an earlier read left behind. */
    if (read_slice(k, c, u, last, &count, &table, &io, &have, f) != 0) return -1;
    if (io || (table != 0 && !have)) {
      *f = fault{u * c->unit, UINT64_MAX, c->unit, true, false, false};
      return -1;
    }
    for (uint64_t i = 0; i < count; i++) {
      const uint64_t start = (u + i) * c->unit;
      const uint64_t from = std::max(offset, start) - start;
      const uint64_t to = std::min(offset + len, start + c->unit) - start;
      const uint8_t *entry = table != 0 ? k->slice.data() + i * width : kNoEntry;
      if (judge_unit(k, c, u + i, entry, from, to, reply + (start + from - offset), f) != 0) return -1;
    }
    u += count;
  }
  return 0;
}

}  // namespace

int look(checker *c, uint64_t offset, uint64_t len, fault *f)
{
  c->kept_count = 0;
  if (len == 0) return 0;
  for (extent &e : c->ext) {
    if (offset + len <= e.disk_start || (offset >= e.disk_start && offset - e.disk_start >= e.disk_len)) continue;
    const uint64_t from = std::max(offset, e.disk_start) - e.disk_start;
    const uint64_t to = std::min(offset + len - e.disk_start, e.disk_len);
    if (look_extent(c, &e, from, to - from, f) != 0) {
      f->unit_offset += e.disk_start;
      return -1;
    }
  }
  return 0;
}

int check(checker *c, uint64_t offset, uint64_t len, const uint8_t *reply, fault *f)
{
  int rc = 0;
  for (extent &e : c->ext) {
    if (len == 0) break;
    if (offset + len <= e.disk_start || (offset >= e.disk_start && offset - e.disk_start >= e.disk_len)) continue;
    const uint64_t from = std::max(offset, e.disk_start) - e.disk_start;
    const uint64_t to = std::min(offset + len - e.disk_start, e.disk_len);
    if (check_extent(c, &e, from, to - from, reply + (e.disk_start + from - offset), f) != 0) {
      f->unit_offset += e.disk_start;
      rc = -1;
      break;
    }
  }
  c->kept_count = 0; /* nothing decoded for one read serves another */
  return rc;
}

}  // namespace smif_grain
