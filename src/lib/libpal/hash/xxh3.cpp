/* XXH3 128-bit digest from libxxhash, stored in its canonical byte order. */
#include "libpal/hash/hash.h"

#include <string.h>
#include <xxhash.h>

extern "C" void hash_xxh3_128(const void *bytes, size_t length, uint8_t digest[16])
{
  XXH128_canonical_t canon;
  XXH128_canonicalFromHash(&canon, XXH3_128bits(length ? bytes : "", length));
  memcpy(digest, canon.digest, sizeof canon.digest);
}
