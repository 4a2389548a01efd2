/* Block codec table: "none" copies, "lz4" packs raw LZ4 blocks with one
 * reused stream state per context. */
#include "libqnz/zcomp.h"

#include <lz4.h>
#include <string.h>

#include "libpal/env/os_malloc.h"

// One opened codec: a row of the constant table plus the state its create returned, which only
// that row's free may release.
struct zcomp_inst {
  const zcomp_codec *codec;
  void *state;
};

namespace {

constexpr int32_t kLz4MaxInput = 0x7E000000;
constexpr int kLz4Acceleration = 17; /* speed over ratio for block traffic */
// Its address serves as the state of "none", which needs none, because zcomp_open_ex takes a null
// state for a failed create.
int g_none_marker;

void *none_create(void *) { return &g_none_marker; }
void none_free(void *) {}
/* Like the lz4 rows, "none" never writes past the destination's capacity:
 * a source that does not fit packs to 0 and unpacks to a negative count. */
int32_t none_copy(const void *src, int32_t src_len, void *dst)
{
  // A zero or negative length copies nothing and is returned as it came; memmove allows the
  // buffers to overlap.
  if (src_len > 0) memmove(dst, src, size_t(src_len));
  return src_len;
}
int32_t none_pack(void *, const void *src, int32_t src_len, void *dst, int32_t dst_cap)
{
  return src_len > dst_cap ? 0 : none_copy(src, src_len, dst);
}
int32_t none_unpack(void *, const void *src, int32_t src_len, void *dst, int32_t dst_cap)
{
  return src_len > dst_cap ? -1 : none_copy(src, src_len, dst);
}

void *lz4_create(void *) { return LZ4_createStream(); }
void lz4_free(void *state) { LZ4_freeStream(static_cast<LZ4_stream_t *>(state)); }
int32_t lz4_pack(void *state, const void *src, int32_t src_len, void *dst, int32_t dst_cap)
{
  // The call resets the state first, so each block unpacks on its own; the state is scratch
  // memory, so two threads must not pack through one context at once.
  return LZ4_compress_fast_extState(state, static_cast<const char *>(src), static_cast<char *>(dst), src_len, dst_cap,
                                    kLz4Acceleration);
}
int32_t lz4_unpack(void *, const void *src, int32_t src_len, void *dst, int32_t dst_cap)
{
  return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), src_len, dst_cap);
}

constexpr zcomp_codec kCodecs[] = {
    {"none", 0, none_create, none_free, none_pack, none_unpack},
    {"lz4", 1, lz4_create, lz4_free, lz4_pack, lz4_unpack},
};

}  // namespace

int zcomp_close(zcomp_ctx *ctx)
{
  // Clearing inst makes a second close harmless; id and name stay, so the context can be opened
  // again with the same choice.
  if (ctx->inst) {
    ctx->inst->codec->free(ctx->inst->state);
    os_free(ctx->inst);
    ctx->inst = nullptr;
  }
  return 0;
}

int zcomp_open_ex(zcomp_ctx *ctx)
{
  // Releases an earlier instance, so inst must be null or valid here; a failed open leaves the
  // context without one.
  zcomp_close(ctx);
  const zcomp_codec *row = nullptr;
  // A name outranks the id: "lz4" with id 0 opens lz4 and sets id to 1.
  bool by_name = ctx->name[0] != '\0';
  for (const auto &c : kCodecs) {
    if (by_name ? strncmp(c.name, ctx->name, sizeof ctx->name) == 0 : c.id == ctx->id) {
      row = &c;
      break;
    }
  }
  if (!row) return -1;
  auto *inst = static_cast<zcomp_inst *>(os_malloc0(sizeof(zcomp_inst)));
  if (!inst) return -1;
  inst->codec = row;
  inst->state = row->create(&ctx->param);
  if (!inst->state) {
    os_free(inst);
    return -1;
  }
  ctx->inst = inst;
  ctx->id = row->id;
  return 0;
}

int32_t zcomp_pack(zcomp_ctx *ctx, const void *src, int32_t src_len, void *dst, int32_t dst_cap)
{
  if (!ctx->inst) return -1;
  return ctx->inst->codec->pack(ctx->inst->state, src, src_len, dst, dst_cap);
}

int32_t zcomp_unpack(zcomp_ctx *ctx, const void *src, int32_t src_len, void *dst, int32_t dst_cap)
{
  if (!ctx->inst) return -1;
  return ctx->inst->codec->unpack(ctx->inst->state, src, src_len, dst, dst_cap);
}

int32_t zcomp_bound(int32_t len)
{
  // The limit also keeps the sum within int32_t; 65536 gives 65536 + 257 + 16 = 65809.
  if (len < 0 || len > kLz4MaxInput) return 0;
  return len + len / 255 + 16;
}

int zcomp_lib_init(void) { return 0; }
