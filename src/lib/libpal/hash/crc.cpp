/* CRC-8, CRC-16, CRC-32 and CRC-32C. CRC-32C takes the SSE4.2 instruction when
 * the processor has it (asked once per process) and the table otherwise; the
 * instruction path is compiled for SSE4.2 alone, so the build needs no -msse4.2. */
#include "libpal/hash/hash.h"

#include <cpuid.h>
#include <nmmintrin.h>
#include <string.h>

#include <array>

#include "libpal/env/pl_assert.h"

namespace {

using Table = std::array<uint32_t, 256>;
using Slices = std::array<Table, 8>;

/* Slicing-by-8 tables of a reflected 32-bit CRC: slice k advances a byte
 * through k further zero bytes, so eight bytes cost eight lookups. */
constexpr Slices make_reflected_slices(uint32_t poly)
{
  Slices t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // The reflected form takes the low bit first, so the register shifts right and poly must be
    // given bit-reversed.
    for (int b = 0; b < 8; b++) c = (c >> 1) ^ ((c & 1) ? poly : 0);
    t[0][i] = c;
  }
  // Each slice is the one before it pushed through one more zero byte, so slice 0 must be complete
  // first.
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

constexpr Slices kCrc32 = make_reflected_slices(0xEDB88320u);
// The SSE4.2 instruction has this same polynomial built in, which is why both CRC-32C paths give
// equal results.
constexpr Slices kCrc32c = make_reflected_slices(0x82F63B78u);

constexpr std::array<uint8_t, 256> make_crc8_table()
{
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint8_t c = static_cast<uint8_t>(i);
    // Takes the high bit first. Entry 1 shifts up to 0x80 in seven steps, and the eighth drops
    // that bit and leaves 0x07.
    for (int b = 0; b < 8; b++) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint16_t, 256> make_crc16_table()
{
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    // The byte enters at the top of the register, as the high bit goes out first; entry 1 ends as
    // 0x8005.
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; b++) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc8 = make_crc8_table();
constexpr auto kCrc16 = make_crc16_table();

inline uint64_t load_le64(const uint8_t *p)
{
  uint64_t v;
  // memcpy permits an unaligned p. The value is little-endian because the x86 processor is.
  memcpy(&v, p, 8);
  return v;
}

/* Works on the raw (already inverted) register. */
uint32_t crc32_slices(const Slices &t, uint32_t crc, const uint8_t *p, size_t n)
{
  for (; n >= 8; p += 8, n -= 8) {
    // The register covers the first four bytes of the word. The lowest byte is the oldest, with
    // seven more to pass, so it uses slice 7; the newest uses slice 0.
    uint64_t w = load_le64(p) ^ crc;
    crc = t[7][w & 0xff] ^ t[6][(w >> 8) & 0xff] ^ t[5][(w >> 16) & 0xff] ^ t[4][(w >> 24) & 0xff] ^
          t[3][(w >> 32) & 0xff] ^ t[2][(w >> 40) & 0xff] ^ t[1][(w >> 48) & 0xff] ^ t[0][w >> 56];
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return crc;
}

uint32_t crc32c_table(uint32_t crc, const uint8_t *p, size_t n) { return crc32_slices(kCrc32c, crc, p, n); }

// Call it only when cpu_has_sse42 returns 1, since elsewhere the instruction faults. Like the
// table path it takes the raw register and leaves the inversion to the caller.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const uint8_t *p, size_t n)
{
  uint64_t c = crc;
  // Unrolling does not change the result: 77 bytes go as one block of 64, one word of 8 and five
  // single bytes.
  for (; n >= 64; p += 64, n -= 64) {
    c = _mm_crc32_u64(c, load_le64(p));
    c = _mm_crc32_u64(c, load_le64(p + 8));
    c = _mm_crc32_u64(c, load_le64(p + 16));
    c = _mm_crc32_u64(c, load_le64(p + 24));
    c = _mm_crc32_u64(c, load_le64(p + 32));
    c = _mm_crc32_u64(c, load_le64(p + 40));
    c = _mm_crc32_u64(c, load_le64(p + 48));
    c = _mm_crc32_u64(c, load_le64(p + 56));
  }
  for (; n >= 8; p += 8, n -= 8) c = _mm_crc32_u64(c, load_le64(p));
  // The 64-bit form leaves the upper half zero, so nothing is lost here.
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

int probe_sse42()
{
  if (__get_cpuid_max(0, nullptr) < 1) return 0;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  return (c & bit_SSE4_2) ? 1 : 0;
}

using Crc32cFn = uint32_t (*)(uint32_t, const uint8_t *, size_t);

}  // namespace

extern "C" {

int cpu_has_sse42(void)
{
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const int has = probe_sse42();
  return has;
}

uint8_t hash_crc8(const void *data, size_t length, uint32_t initial)
{
  // Null is logged and gives 0 here, even for length 0, whereas the other CRCs return the value
  // passed in.
  PL_CHK_ASSERT(data, 0);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint8_t crc = static_cast<uint8_t>(initial);
  while (length--) crc = kCrc8[crc ^ *p++];
  return crc;
}

uint16_t hash_crc16(const void *bytes, size_t length, uint16_t initial)
{
  if (!bytes) return initial;
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  // The register runs high byte first but values cross the interface byte-swapped: the single byte
  // 0x01 from initial 0 gives register 0x8005 and returns 0x0580. Swapping on entry as well lets a
  // result be passed back as initial to continue over the next block.
  uint16_t crc = __builtin_bswap16(initial);
  while (length--) crc = static_cast<uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ *p++) & 0xff]);
  return __builtin_bswap16(crc);
}

uint32_t hash_crc32(const void *bytes, size_t length, uint32_t previous)
{
  if (!bytes) return previous;
  // Inverting on entry and exit makes calls chain: the next call's entry inversion cancels this
  // one's exit. A previous of 0 starts from all ones, and length 0 returns previous unchanged.
  return ~crc32_slices(kCrc32, ~previous, static_cast<const uint8_t *>(bytes), length);
}

uint32_t hash_crc32c_sw(const void *bytes, size_t length, uint32_t previous)
{
  if (!bytes) return previous;
  return ~crc32c_table(~previous, static_cast<const uint8_t *>(bytes), length);
}

uint32_t hash_crc32c(const void *bytes, size_t length, uint32_t previous)
{
  // Chosen at the first call and kept, so later calls pay only for an indirect call.
  static const Crc32cFn fn = cpu_has_sse42() ? crc32c_sse42 : crc32c_table;
  if (!bytes) return previous;
  return ~fn(~previous, static_cast<const uint8_t *>(bytes), length);
}

}  // extern "C"
