/* SHA-1 (FIPS 180): streaming context and one-shot digest. Used for the
 * "{SHA}" password form and the SHA1 value of created disk images. */
#include "libpal/hash/hash.h"
#include "libpal/hash/md_update.h"

#include <string.h>

namespace {

// Computes SHA-1 over big-endian words, keeping five state words, the bit count and a partial
// block in the context between updates. Calls run init, any number of updates, then final, which
// wipes the context; sha1_buf does all of it for one buffer.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}

void sha1_block(uint32_t st[5], const uint8_t *p)
{
  uint32_t w[80];
  for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
  // Word 16 comes from words 13, 8, 2 and 0, so the array must be filled in rising order.
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // Computed from the old five words before they shift down.
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
}

}  // namespace

extern "C" {

void sha1_init(sha1_ctx *ctx)
{
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = ctx->count[1] = 0;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void sha1_update(sha1_ctx *ctx, const void *bytes, uint32_t length) { md_update(ctx, bytes, length, sha1_block); }

void sha1_final(sha1_ctx *ctx, uint8_t digest[20])
{
  uint8_t tail[8];
  // High word first, unlike MD5, and taken before the padding changes count: a 3-byte message
  // stores 24 in the last byte.
  store_be32(tail, ctx->count[1]);
  store_be32(tail + 4, ctx->count[0]);
  uint32_t used = (ctx->count[0] >> 3) & 63;
  static const uint8_t pad[64] = {0x80};
  // With used 56 the 0x80 byte and the count no longer fit in this block, so 64 bytes of padding
  // run into the next one.
  sha1_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
  sha1_update(ctx, tail, 8);
  for (int i = 0; i < 5; i++) store_be32(digest + 4 * i, ctx->state[i]);
  explicit_bzero(ctx, sizeof *ctx);
}

void sha1_buf(const void *bytes, size_t length, uint8_t digest[20])
{
  sha1_ctx ctx;
  sha1_init(&ctx);
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  constexpr size_t kPiece = 1u << 30;
  // A length of exactly kPiece skips the loop and goes whole to the last update.
  for (; length > kPiece; p += kPiece, length -= kPiece) sha1_update(&ctx, p, kPiece);
  sha1_update(&ctx, p, static_cast<uint32_t>(length));
  sha1_final(&ctx, digest);
}

}  // extern "C"
