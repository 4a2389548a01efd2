/* SGI disk volume header: 512 bytes at the start of the device, big-endian,
 * with 16 partition entries; entry 10 describes the whole volume and is not
 * a partition of its own. */
#include "libpart/libpart_int.h"

namespace {

constexpr uint32_t kDvhMagic = 0x0BE5A941;
constexpr uint32_t kDvhEntries = 312; /* 16 entries of {u32 blocks; u32 first; u32 type} */
constexpr int kVolumeEntry = 10;

}  // namespace

int dvh_get_parts(part_scan *st)
{
  uint8_t *b = st->sec.data();
  const int r = part_read(st, 0, b, 512);
  if (r != PART_READ_OK) return r == PART_READ_FAILED ? -2 : -1;
  if (part_be32(b) != kDvhMagic) return -1;
  uint32_t sum = 0;
  for (int i = 0; i < 128; i++) sum += part_be32(b + 4 * i);
  if (sum != 0) return -1;
  for (int i = 0; i < 16; i++) {
    const uint8_t *e = b + kDvhEntries + 12 * i;
    const uint32_t blocks = part_be32(e);
    if (blocks == 0 || i == kVolumeEntry) continue;
    part_add(st, part_be32(e + 4), blocks);
  }
  return 0;
}
