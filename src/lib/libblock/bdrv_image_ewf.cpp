/* EWF chunk tables checked before libewf reads the image: each segment file's
 * sections are walked, and a table entry whose chunk lies outside the file or
 * is larger than a chunk can be stored marks that chunk bad, so that the
 * driver fails its reads instead of letting libewf allocate what the entry
 * claims. The layout is the EWF (E01, S01) segment file: a 13-byte file
 * header, then sections of a 76-byte descriptor and their data. */
#include "libblock/bdrv_image_ewf.h"

#include <endian.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "libpal/os/os_file.h"
#include "libpal/memory/mem_le.h"

namespace smif_ewf {

namespace {

constexpr uint64_t kFileHeader = 13;
constexpr uint64_t kDescriptor = 76;
constexpr uint64_t kTableHeader = 24;
constexpr uint64_t kMaxSections = 1u << 20; /* a loop of "next" offsets ends here */
constexpr uint32_t kEntriesPerRead = 16384;
/* Bounds of what the walk keeps: writers put at most 65534 entries in one
 * table. Past them the walk stops, and the chunks from there on fail. */
constexpr uint64_t kMaxTableEntries = 1u << 20;
constexpr size_t kMaxBad = 1u << 22;
constexpr uint8_t kSignature[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
/* EWF2 (Ex01, Lx01): another section layout, which this walk does not know. */
constexpr uint8_t kSignature2[2][8] = {{'E', 'V', 'F', '2', 0x0d, 0x0a, 0x81, 0x00},
                                       {'L', 'E', 'F', '2', 0x0d, 0x0a, 0x81, 0x00}};

bool read_at(os_file_t *f, void *buf, uint64_t len, uint64_t off)
{
  auto *p = static_cast<uint8_t *>(buf);
  for (uint64_t done = 0; done < len;) {
    const int64_t n = os_file_pread(f, p + done, len - done, static_cast<int64_t>(off + done));
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

struct Section {
  uint64_t start;
  uint64_t next;
  uint64_t size;
  bool table;  /* "table": the entries of the next chunks */
  bool table2; /* "table2": a copy of the table before it */
  bool volume; /* "volume" or "disk": the media values */
};

/* The volume data of the EnCase formats; the shorter one of the EWF and SMART
 * formats (94 bytes) comes with tables that keep no checksum of their
 * entries. */
constexpr uint64_t kEnCaseVolume = 1052;

/* The sections of one segment file, in file order, as far as they can be
 * followed: libewf stops at a descriptor whose checksum fails too, and
 * takes the chunks after it as missing. *cut: the file ends, or can no
 * longer be followed, before its last section does. */
std::vector<Section> sections(os_file_t *f, uint64_t file_size, bool *cut)
{
  std::vector<Section> out;
  *cut = true;
  for (uint64_t at = kFileHeader; out.size() < kMaxSections && at + kDescriptor <= file_size;) {
    uint8_t d[kDescriptor];
    if (!read_at(f, d, sizeof d, at) || adler32(1, d, 72) != mem_get_le32(d + 72)) break;
    const char *type = reinterpret_cast<const char *>(d);
    const uint64_t next = mem_get_le64(d + 16);
    out.push_back({at, next, mem_get_le64(d + 24), strncmp(type, "table", 16) == 0, strncmp(type, "table2", 16) == 0,
                   strncmp(type, "volume", 16) == 0 || strncmp(type, "disk", 16) == 0});
    const bool last = strncmp(type, "done", 16) == 0 || strncmp(type, "next", 16) == 0;
    if (last || next <= at || next > file_size) {
      *cut = !last && next > file_size;
      break;
    }
    at = next;
  }
  return out;
}

/* One chunk table as read: its entry count, whether libewf takes it (its
 * header and, where the format keeps one, its entries' checksum hold; else
 * libewf takes the copy in "table2", or has the chunks read as damaged), and
 * its chunks, counted from the table's first, that lie out of bounds. */
struct Table {
  uint64_t n = 0;
  bool valid = false;
  bool too_big = false;
  std::vector<uint64_t> bad;
};

/* In a cut file the chunk after the last section start may run past the
 * end. smart: the tables keep no checksum of their entries. */
Table check_table(os_file_t *f, uint64_t file_size, bool cut, bool smart, const Section &s,
                  const std::vector<uint64_t> &starts, uint64_t chunk_size)
{
  Table t;
  uint8_t head[kTableHeader];
  if (!read_at(f, head, sizeof head, s.start + kDescriptor) || adler32(1, head, 20) != mem_get_le32(head + 20))
    return t;
  const uint64_t base = mem_get_le64(head + 8);
  const uint64_t data = s.start + kDescriptor + kTableHeader;
  const uint64_t end = s.next > s.start ? s.next : file_size;
  const uint64_t room = end > data ? (end - data) / 4 : 0;
  if (mem_get_le32(head) > kMaxTableEntries) {
    t.too_big = true;
    return t;
  }
  t.n = std::min<uint64_t>(mem_get_le32(head), room);
  if (t.n != mem_get_le32(head)) return t;

  /* The end of the last chunk: the next section that starts after it. */
  auto section_after = [&](uint64_t off) {
    auto it = std::upper_bound(starts.begin(), starts.end(), off);
    return it != starts.end() ? *it : cut ? UINT64_MAX : file_size;
  };
  std::vector<uint32_t> raw(std::min<uint64_t>(t.n, kEntriesPerRead) + 1);
  bool overflow = false; /* past 2 GiB the entries use all 32 bits */
  uint64_t prev = 0;
  bool have_prev = false;
  uLong sum = adler32(0, nullptr, 0);
  for (uint64_t i = 0; i < t.n;) {
    const uint64_t count = std::min<uint64_t>(t.n - i, kEntriesPerRead);
    /* One entry more, to size the last chunk of the piece. */
    const uint64_t want = std::min<uint64_t>(count + 1, t.n - i);
    if (!read_at(f, raw.data(), want * 4, data + i * 4)) return t;
    sum = adler32(sum, reinterpret_cast<const Bytef *>(raw.data()), static_cast<uInt>(count * 4));
    auto abs_of = [&](uint32_t e, uint64_t before, bool has_before) {
      e = le32toh(e);
      uint64_t off = base + (e & 0x7fffffffu);
      if (!overflow && has_before && off < before && base + e > before) overflow = true;
      if (overflow) off = base + e;
      return off;
    };
    for (uint64_t k = 0; k < count; k++) {
      const uint64_t off = abs_of(raw[k], prev, have_prev);
      prev = off;
      have_prev = true;
      uint64_t next_off;
      if (k + 1 < want) {
        const bool saved = overflow;
        next_off = abs_of(raw[k + 1], off, true);
        overflow = saved;
      } else {
        next_off = section_after(off);
      }
      /* An uncompressed chunk is the chunk and its checksum: only the last
       * chunk of the media may be shorter, and it is its table's last. */
      const bool plain = !overflow && (le32toh(raw[k]) & 0x80000000u) == 0;
      const bool last = i + k + 1 == t.n;
      if (off >= file_size || next_off <= off || next_off - off > max_stored_chunk(chunk_size) ||
          (plain && (last ? next_off - off > chunk_size + 4 : next_off - off != chunk_size + 4)))
        t.bad.push_back(i + k);
    }
    i += count;
  }
  uint8_t stored[4];
  t.valid = smart || (read_at(f, stored, sizeof stored, data + t.n * 4) && mem_get_le32(stored) == sum);
  return t;
}

}  // namespace

int bad_chunks(os_file_t *const *files, int count, uint64_t chunk_size, std::vector<uint64_t> *bad, uint64_t *covered,
               std::vector<uint64_t> *seg_first, std::vector<uint64_t> *table_first)
{
  bad->clear();
  if (seg_first != nullptr) seg_first->clear();
  if (table_first != nullptr) table_first->clear();
  *covered = 0;
  uint64_t first = 0; /* the chunk the next table starts at */
  bool smart = false; /* known from the volume section of the first segment */
  /* The last table read: libewf takes it, or its copy, or neither, when
   * all its chunks read as damaged. */
  struct Pending {
    uint64_t first, n;
    bool open, taken, copied;
  } pending{0, 0, false, false, false};
  /* Once a table has come without its copy, libewf no longer mends a later
   * table from its copy: it reads that table's own entries, checksum or
   * not. */
  bool uncopied = false;
  auto take = [&](uint64_t at, const Table &t) {
    for (uint64_t k : t.bad) bad->push_back(at + k);
  };
  auto settle = [&](Pending &p) {
    if (p.open && !p.taken)
      for (uint64_t k = 0; k < p.n; k++) bad->push_back(p.first + k);
    if (p.open && !p.copied) uncopied = true;
    p.open = false;
  };
  bool stopped = false;
  for (int seg = 0; seg < count && !stopped; seg++) {
    os_file_t *f = files[seg];
    const int64_t size = os_file_size(f);
    if (size < 0) return -1;
    const uint64_t file_size = static_cast<uint64_t>(size);
    uint8_t head[kFileHeader];
    const bool read = file_size >= kFileHeader && read_at(f, head, sizeof head, 0);
    for (const auto &s2 : kSignature2)
      if (read && memcmp(head, s2, sizeof s2) == 0) return -2;
    /* Any other kind of segment (logical evidence, delta, ...) has tables
     * this walk does not follow; libewf places each segment by the number in
     * its header, this walk by its place in the set: the two must agree. */
    if (!read || memcmp(head, kSignature, sizeof kSignature) != 0) return -3;
    if (mem_get_le16(head + 9) != static_cast<uint32_t>(seg) + 1) return -4;
    if (seg_first != nullptr) seg_first->push_back(first);
    bool cut = false;
    const std::vector<Section> secs = sections(f, file_size, &cut);
    std::vector<uint64_t> starts;
    for (const Section &s : secs) starts.push_back(s.start);
    std::sort(starts.begin(), starts.end());
    for (const Section &s : secs) {
      if (s.volume) smart = s.size < kDescriptor + kEnCaseVolume;
      if (s.table) {
        settle(pending);
        Table t = check_table(f, file_size, cut, smart, s, starts, chunk_size);
        if (t.too_big || bad->size() > kMaxBad) {
          stopped = true;
          break;
        }
        pending = {first, t.n, true, t.valid, false};
        if (t.valid) take(first, t);
        if (table_first != nullptr && t.n != 0) table_first->push_back(first);
        first += t.n;
      } else if (s.table2 && pending.open) {
        pending.copied = true;
        if (pending.taken || uncopied) continue;
        Table t = check_table(f, file_size, cut, smart, s, starts, chunk_size);
        if (!t.valid) continue;
        take(pending.first, t);
        /* libewf ends the last chunk of the copy at the copy: it would run
         * over the first table and fail its checksum. */
        if (t.n != 0) bad->push_back(pending.first + t.n - 1);
        pending.taken = true;
        if (t.n > pending.n) first = pending.first + t.n; /* the first copy's count was unreadable */
      }
    }
  }
  settle(pending);
  if (seg_first != nullptr) seg_first->push_back(first);
  /* A stop leaves the table it met unchecked: its chunks and all after them
   * count as uncovered. */
  *covered = first;
  std::sort(bad->begin(), bad->end());
  bad->erase(std::unique(bad->begin(), bad->end()), bad->end());
  return 0;
}

}  // namespace smif_ewf
