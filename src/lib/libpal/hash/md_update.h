/* The 64-byte block buffering that MD5 and SHA-1 share: the 64-bit bit count
 * in two words, the partial block kept in the context, whole blocks hashed
 * straight from the caller's bytes. */
#pragma once
#include <stdint.h>
#include <string.h>

template <typename Ctx, typename BlockFn>
inline void md_update(Ctx *ctx, const void *bytes, uint32_t length, BlockFn block)
{
  if (length == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  uint32_t used = (ctx->count[0] >> 3) & 63;
  uint32_t bits_lo = length << 3;
  ctx->count[0] += bits_lo;
  ctx->count[1] += (length >> 29) + (ctx->count[0] < bits_lo ? 1 : 0);

  if (used) {
    uint32_t take = 64 - used;
    if (length < take) {
      memcpy(ctx->buffer + used, p, length);
      return;
    }
    memcpy(ctx->buffer + used, p, take);
    block(ctx->state, ctx->buffer);
    p += take;
    length -= take;
  }
  for (; length >= 64; p += 64, length -= 64) block(ctx->state, p);
  if (length) memcpy(ctx->buffer, p, length);
}
