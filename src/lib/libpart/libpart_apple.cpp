/* Apple partition map: a driver descriptor "ER" with the block size at the
 * start of the device, then map entries "PM" one block after another; the
 * first entry gives the number of entries. */
#include "libpart/libpart_int.h"

#include "liblog/log2.h"

namespace {

constexpr uint16_t kDdMagic = 0x4552; /* "ER" */
constexpr uint16_t kPmMagic = 0x504D; /* "PM" */

}  // namespace

int apple_get_parts(part_scan *st)
{
  uint8_t *b = st->sec.data();
  int r = part_read(st, 0, b, 4);
  if (r != PART_READ_OK) return r == PART_READ_FAILED ? -2 : -1;
  if (part_be16(b) != kDdMagic) {
    LOGD(PART_TAG, "bad magic (found 0x%x; wanted 0x%x)\n", part_be16(b), kDdMagic);
    return -1;
  }
  const uint64_t block_size = part_be16(b + 2);
  uint64_t entries = 1; /* until the first entry tells */
  for (uint64_t i = 1; i <= entries && i <= kPartMaxSlots; i++) {
    r = part_read(st, i * block_size, b, 512);
    if (r == PART_READ_FAILED) return -2;
    if (r == PART_READ_OUTSIDE) break;
    if (part_be16(b) != kPmMagic) {
      LOGD(PART_TAG, "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", static_cast<int>(i), part_be16(b),
           kPmMagic);
      break;
    }
    if (i == 1) entries = part_be32(b + 4);
    part_add(st, part_be32(b + 8) * block_size / st->ss, part_be32(b + 12) * block_size / st->ss);
  }
  return -1;
}
