/* GUID partition table behind a protective MBR. The header is looked for at
 * the sector that begins at byte (sector size << s), s = 0..6, so a table
 * written for another sector size is found and read in device sectors. The
 * header is untrusted: the entry size must hold an entry, the walk is bounded
 * by the device end and kPartMaxSlots, and entries may straddle sectors. */
#include "libpart/libpart_int.h"

#include <string.h>

#include "liblog/log2.h"

namespace {

constexpr int kMaxShift = 6;
constexpr uint32_t kMinEntrySize = 128; /* the smallest size a GPT may use */
constexpr uint32_t kEntryHead = 48;     /* type GUID, unique GUID, first and last sector */

/* The sector buffer as a cache of one device sector while walking entries. */
struct EntryReader {
  part_scan *st;
  uint64_t cached = UINT64_MAX;

  /* Copies len bytes at a byte offset through the cache: PART_READ_*. */
  int copy(uint64_t offset, uint8_t *out, uint32_t len)
  {
    const uint32_t ss = st->ss;
    while (len > 0) {
      const uint64_t sector = offset / ss;
      const uint32_t in = static_cast<uint32_t>(offset % ss);
      if (sector != cached) {
        cached = UINT64_MAX;
        const int r = part_read(st, sector * ss, st->sec.data(), ss);
        if (r != PART_READ_OK) return r;
        cached = sector;
      }
      const uint32_t step = ss - in < len ? ss - in : len;
      memcpy(out, st->sec.data() + in, step);
      out += step;
      offset += step;
      len -= step;
    }
    return PART_READ_OK;
  }
};

}  // namespace

int gpt_get_parts(part_scan *st)
{
  const uint32_t ss = st->ss;
  uint8_t *b = st->sec.data();
  int shift = -1;
  for (int s = 0; s <= kMaxShift; s++) {
    const int r = part_read(st, static_cast<uint64_t>(ss) << s, b, ss);
    if (r == PART_READ_FAILED) return -2;
    if (r == PART_READ_OK && memcmp(b, "EFI PART", 8) == 0) {
      shift = s;
      break;
    }
  }
  if (shift < 0) return -1;

  const uint64_t array_lba = part_le64(b + 72);
  const uint32_t count = part_le32(b + 80);
  const uint32_t entry_size = part_le32(b + 84);
  LOGD(PART_TAG, "gpt shift=%d array=%llu count=%u entry_size=%u\n", shift, static_cast<unsigned long long>(array_lba),
       count, entry_size);
  if (entry_size < kMinEntrySize || array_lba > (UINT64_MAX >> shift) || (array_lba << shift) > st->dev->size / ss) {
    LOGD(PART_TAG, "gpt header out of range\n");
    return -1;
  }
  const uint64_t array_at = (array_lba << shift) * ss;
  EntryReader reader{st};
  const uint32_t slots = count < kPartMaxSlots ? count : kPartMaxSlots;
  for (uint32_t i = 0; i < slots; i++) {
    uint8_t e[kEntryHead];
    /* i * entry_size < 2^48; only a device near 2^64 bytes could wrap. */
    const uint64_t at = array_at + static_cast<uint64_t>(i) * entry_size;
    if (at < array_at) break;
    const int r = reader.copy(at, e, kEntryHead);
    if (r == PART_READ_FAILED) return -2;
    if (r == PART_READ_OUTSIDE) break; /* the count runs past the device end */
    static constexpr uint8_t kEmpty[16] = {};
    if (memcmp(e, kEmpty, 16) == 0) continue;
    const uint64_t first = part_le64(e + 32);
    const uint64_t last = part_le64(e + 40);
    if (last < first || last - first == UINT64_MAX || first > (UINT64_MAX >> shift) ||
        last - first + 1 > (UINT64_MAX >> shift)) {
      LOGD(PART_TAG, "gpt entry %u first=%llu last=%llu out of range, skipped\n", i,
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
      continue;
    }
    part_add(st, first << shift, (last - first + 1) << shift);
  }
  return 0;
}
