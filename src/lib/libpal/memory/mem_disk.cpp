/* The sparse memory disk. Invariant: a page pointer is null or a whole page
 * of page_size bytes, and a piece of the table is null or holds
 * MEM_DISK_PIECE_PAGES such pointers; only writes allocate, so reads of
 * unwritten space cost no memory. Each access visits each page of its range
 * once. */
#include "libpal/memory/mem_disk.h"

#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pal_log.h"

namespace {

// Serves reads and writes at byte offsets from a two-level table: a piece is found first, then a
// page pointer within it. Both directions clip the range to the disk, then walk it page by page; a
// write fills in absent table entries, while a read supplies zeros for them. Page size and table
// length are fixed at allocation, and the calls take no lock, so callers that share a disk must
// serialise writes against other accesses.
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMaxPages = 1ull << 30;
constexpr uint64_t kMaxPageSize = 1ull << 31;

// Rounds up without adding to size first, which could wrap near the top of the range. 65537 bytes
// in 65536-byte pages give 1 + 1 = 2.
uint64_t pages_for(uint64_t size, uint64_t page) { return size / page + (size % page != 0 ? 1 : 0); }

/* The clipped length of an access, or -1 when it starts outside the disk. */
int64_t clip(const mem_disk *disk, uint64_t len, int64_t offset)
{
  if (disk == nullptr || offset < 0 || static_cast<uint64_t>(offset) >= disk->size) return -1;
  // Tested before clipping, so a huge length fails instead of being shortened to the room left.
  // Past this point the result fits int64_t: on a 100-byte disk, 20 bytes at offset 90 become 10.
  if (len > static_cast<uint64_t>(INT64_MAX - offset)) return -1;
  const uint64_t room = disk->size - static_cast<uint64_t>(offset);
  return static_cast<int64_t>(len < room ? len : room);
}

}  // namespace

mem_disk *mem_disk_alloc(uint64_t size)
{
  auto *disk = static_cast<mem_disk *>(os_malloc0(sizeof(mem_disk)));
  if (disk == nullptr) return nullptr;
  uint64_t page = size < kGiB           ? 64ull << 10
                  : size < (kGiB << 10) ? 256ull << 10
                  : size < (kGiB << 20) ? 1ull << 20
                                        : 16ull << 20;
  uint64_t count = pages_for(size, page);
  // Doubling starts above 2^54 bytes, where 16 MiB pages no longer suffice. 2^55 bytes need 2^31
  // such pages; one doubling to 32 MiB gives 2^30, which is allowed.
  while (count > kMaxPages) {
    page <<= 1;
    if (page > kMaxPageSize) {
      LOGD("pal", "size=%lld page_size overflow", static_cast<long long>(size));
      os_free(disk);
      return nullptr;
    }
    count = pages_for(size, page);
  }
  LOGD("pal", "size=%lld disk->page_size=%d", static_cast<long long>(size), static_cast<int>(page));
  // An empty disk still gets one piece entry, so the table allocation is never of zero bytes; clip
  // then refuses each offset on it.
  const uint64_t pieces = pages_for(count != 0 ? count : 1, MEM_DISK_PIECE_PAGES);
  disk->pieces = static_cast<uint8_t ***>(os_malloc0(pieces * sizeof(uint8_t **)));
  if (disk->pieces == nullptr) {
    os_free(disk);
    return nullptr;
  }
  disk->piece_count = pieces;
  disk->page_count = count;
  disk->size = size;
  disk->page_size = static_cast<uint32_t>(page);
  return disk;
}

void mem_disk_free(mem_disk *disk)
{
  if (disk == nullptr) return;
  /* Only what exists is visited: pieces never written are skipped whole. */
  for (uint64_t i = 0; i < disk->piece_count; i++) {
    uint8_t **piece = disk->pieces[i];
    if (piece == nullptr) continue;
    for (uint32_t j = 0; j < MEM_DISK_PIECE_PAGES; j++) os_free(piece[j]);
    os_free(piece);
  }
  os_free(disk->pieces);
  os_free(disk);
}

int64_t mem_disk_read(mem_disk *disk, void *buf, uint64_t len, int64_t offset)
{
  const int64_t n = clip(disk, len, offset);
  if (n < 0) return -1;
  auto *out = static_cast<uint8_t *>(buf);
  uint64_t pos = static_cast<uint64_t>(offset);
  uint64_t left = static_cast<uint64_t>(n);
  while (left > 0) {
    const uint64_t index = pos / disk->page_size;
    const uint64_t in_page = pos % disk->page_size;
    // The step stops at the page end or the range end, whichever is nearer. With 65536-byte pages,
    // 10 bytes at 65530 go as 6 from page 0 and 4 from page 1.
    const uint64_t step = disk->page_size - in_page < left ? disk->page_size - in_page : left;
    // Page 5000, for example, is entry 904 of piece 1.
    const uint8_t *const *piece = disk->pieces[index / MEM_DISK_PIECE_PAGES];
    const uint8_t *page = piece != nullptr ? piece[index % MEM_DISK_PIECE_PAGES] : nullptr;
    if (page != nullptr)
      memcpy(out, page + in_page, step);
    else
      memset(out, 0, step);
    out += step;
    pos += step;
    left -= step;
  }
  return n;
}

int64_t mem_disk_write(mem_disk *disk, const void *buf, uint64_t len, int64_t offset)
{
  const int64_t n = clip(disk, len, offset);
  if (n < 0) return -1;
  auto *in = static_cast<const uint8_t *>(buf);
  uint64_t pos = static_cast<uint64_t>(offset);
  uint64_t left = static_cast<uint64_t>(n);
  while (left > 0) {
    const uint64_t index = pos / disk->page_size;
    const uint64_t in_page = pos % disk->page_size;
    const uint64_t step = disk->page_size - in_page < left ? disk->page_size - in_page : left;
    // A reference into the table, so the allocation below is stored there at once and
    // mem_disk_free finds it even if the page allocation then fails.
    uint8_t **&piece = disk->pieces[index / MEM_DISK_PIECE_PAGES];
    if (piece == nullptr &&
        (piece = static_cast<uint8_t **>(os_malloc0(MEM_DISK_PIECE_PAGES * sizeof(uint8_t *)))) == nullptr)
      return -1;
    uint8_t *&page = piece[index % MEM_DISK_PIECE_PAGES];
    // The page must start zeroed: a write may cover just part of it, and the rest has to read as
    // zeros like unwritten space.
    if (page == nullptr && (page = static_cast<uint8_t *>(os_malloc0(disk->page_size))) == nullptr) return -1;
    memcpy(page + in_page, in, step);
    in += step;
    pos += step;
    left -= step;
  }
  return n;
}
