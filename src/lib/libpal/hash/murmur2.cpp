/* MurmurHash2 (32-bit) with the platform's fixed seed: the key hash of the
 * hash dictionary. */
#include "libpal/hash/hash.h"

#include <string.h>

extern "C" uint32_t hash_murmur2(const void *bytes, size_t length)
{
  if (!bytes || length == 0) return 0;
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  uint32_t h = 0xbadcafeu ^ static_cast<uint32_t>(length);

  for (; length >= 4; p += 4, length -= 4) {
    uint32_t k;
    memcpy(&k, p, 4); /* little-endian host */
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  }
  switch (length) {
    case 3:
      h ^= static_cast<uint32_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}
