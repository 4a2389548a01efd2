/* Amiga rigid disk block: an "RDSK" block in one of the first 15 blocks names
 * the first of a chain of "PART" blocks, each giving one partition in
 * cylinders. The chain is untrusted: it is walked for at most 128 blocks and
 * stops at a block that links to itself. */
#include "libpart/libpart_int.h"

#include <string.h>

#include "liblog/log2.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr int kRdskSearch = 15;

/* The first n big-endian words sum to 0; n is the summed-long count, 128 at most. */
bool checksum_ok(const uint8_t *b)
{
  uint32_t n = part_be32(b + 4);
  if (n >= 128) n = 128;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; i++) sum += part_be32(b + 4 * i);
  return sum == 0;
}

bool is_block(const uint8_t *b, const char *id) { return memcmp(b, id, 4) == 0 && checksum_ok(b); }

/* Reads block n (512 bytes at n sectors): PART_READ_*. */
int read_block(part_scan *st, uint64_t n) { return part_read(st, n * st->ss, st->sec.data(), 512); }

void add_partition(part_scan *st, const uint8_t *b)
{
  const uint64_t surfaces = part_be32(b + 140);
  const uint64_t per_track = part_be32(b + 148);
  const uint64_t low = part_be32(b + 164);
  const uint64_t high = part_be32(b + 168);
  uint64_t per_cyl, start, length;
  if (high < low || __builtin_mul_overflow(surfaces, per_track, &per_cyl) ||
      __builtin_mul_overflow(low, per_cyl, &start) || __builtin_mul_overflow(high - low + 1, per_cyl, &length)) {
    LOGD(PART_TAG, "amiga partition low=%llu high=%llu out of range, skipped\n", static_cast<unsigned long long>(low),
         static_cast<unsigned long long>(high));
    return;
  }
  part_add(st, start, length);
}

}  // namespace

int amiga_get_parts(part_scan *st)
{
  const uint8_t *b = st->sec.data();
  for (int n = 0; n < kRdskSearch; n++) {
    const int r = read_block(st, static_cast<uint64_t>(n));
    if (r == PART_READ_FAILED) return -2;
    if (r == PART_READ_OUTSIDE) return -1;
    if (!is_block(b, "RDSK")) continue;

    uint32_t block = part_be32(b + 28);
    if (block == kNone) return -1;
    for (uint32_t walked = 0;; walked++) {
      if (walked == kPartMaxChain) {
        LOGW(PART_TAG, "too much nesting exit\n");
        return 0;
      }
      const int pr = read_block(st, block);
      if (pr == PART_READ_FAILED) return -2;
      if (pr == PART_READ_OUTSIDE || !is_block(b, "PART")) return -1;
      add_partition(st, b);
      const uint32_t next = part_be32(b + 16);
      if (next == kNone) return 0;
      if (next == block) {
        LOGW(PART_TAG, "enter circular read exit\n");
        return 0;
      }
      block = next;
    }
  }
  return -1;
}
