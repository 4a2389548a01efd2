/* MD5 (RFC 1321): streaming context and one-shot digest, also the "md5"
 * algorithm of the file hashes. */
#include "libpal/hash/hash.h"
#include "libpal/hash/md_update.h"

#include <string.h>

namespace {

// Computes MD5 by mixing 64-byte blocks into four state words. md5_init sets the state, md5_update
// may be called repeatedly and carries a partial block and the bit count in the context, and
// md5_final pads, writes the digest and wipes the context, so reuse needs md5_init again. md5_buf
// runs that whole sequence.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The row is the round, the column the step modulo 4: step 17 takes row 1, column 1, so 9.
constexpr uint8_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void md5_block(uint32_t st[4], const uint8_t *p)
{
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = load_le32(p + 4 * i);

  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    switch (i >> 4) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        // Steps 16, 17 and 18 read words 1, 6 and 11; the round still reads each of the 16 words
        // once.
        g = (5 * i + 1) & 15;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
        break;
    }
    // Uses the old a, so it must come before the words shift down.
    f += a + kSine[i] + m[g];
    a = d;
    d = c;
    c = b;
    b += rol(f, kShift[i >> 4][i & 3]);
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

}  // namespace

extern "C" {

void md5_init(md5_ctx *ctx)
{
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = ctx->count[1] = 0;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md5_update(md5_ctx *ctx, const void *bytes, uint32_t length) { md_update(ctx, bytes, length, md5_block); }

void md5_final(md5_ctx *ctx, uint8_t digest[16])
{
  uint8_t tail[8];
  // Saved before padding, because md5_update adds the padding to count as well.
  memcpy(tail, &ctx->count[0], 4);
  memcpy(tail + 4, &ctx->count[1], 4);
  uint32_t used = (ctx->count[0] >> 3) & 63;
  static const uint8_t pad[64] = {0x80};
  // Pads to 56 bytes modulo 64, leaving 8 for the count: used 3 adds 53, used 60 adds 60. The
  // result is between 1 and 64, so the 0x80 byte is always added and pad is never overrun.
  md5_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
  md5_update(ctx, tail, 8);
  memcpy(digest, ctx->state, 16);
  explicit_bzero(ctx, sizeof *ctx);
}

void md5_buf(const void *bytes, size_t length, uint8_t digest[16])
{
  md5_ctx ctx;
  md5_init(&ctx);
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  // md5_update takes a 32-bit length; a piece that is a multiple of 64 leaves no partial block
  // between calls.
  constexpr size_t kPiece = 1u << 30;
  for (; length > kPiece; p += kPiece, length -= kPiece) md5_update(&ctx, p, kPiece);
  md5_update(&ctx, p, static_cast<uint32_t>(length));
  md5_final(&ctx, digest);
}

}  // extern "C"
