/* The fill-pattern writer. The chunk buffer is filled once per preparation for
 * a byte pattern; only the random pattern is drawn again for every piece. */
#include "libpal/utils/pwritex.h"

#include <errno.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/memory/mem_util.h"
#include "libpal/env/pal_log.h"

int pwritex_init(pwritex *ctx, void *target, uint32_t fill, uint64_t chunk_size)
{
  PL_ASSERT(ctx != nullptr);
  // buf must be null or a block from an earlier preparation, so a context needs its buf cleared
  // before first use.
  os_free(ctx->buf);
  ctx->buf = nullptr;
  // Stays 0 until the new buffer exists, so pwritex_exec after a failed preparation reports
  // VERR_INVALID_STATE.
  ctx->chunk_size = 0;
  /* A chunk of 0 would never advance the offset. */
  if (chunk_size == 0 || fill > PWRITEX_FILL_RANDOM) {
    LOGE("pal", "fill=%u chunk_size=%llu invalid param\n", fill, (unsigned long long)chunk_size);
    ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return -1;
  }
  if (chunk_size > SIZE_MAX || (ctx->buf = static_cast<uint8_t *>(os_malloc(chunk_size))) == nullptr) {
    ERRP_SET(ctx->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return -1;
  }
  ctx->target = target;
  ctx->fill = fill;
  ctx->chunk_size = chunk_size;
  // For the random fill the buffer stays unset here, since pwritex_exec fills it before each
  // write.
  if (fill < PWRITEX_FILL_RANDOM) memset(ctx->buf, static_cast<int>(fill), chunk_size);
  return 0;
}

int64_t pwritex_exec(pwritex *ctx, uint64_t length, uint64_t offset)
{
  PL_ASSERT(ctx != nullptr);
  if (ctx->buf == nullptr || ctx->chunk_size == 0) {
    ERRP_SET(ctx->errp, VERR_INVALID_STATE, "%s", verr2str(VERR_INVALID_STATE));
    return -1;
  }
  /* Every piece's offset must stay a valid signed file offset. */
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) {
    ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "offset=%llu len=%llu out of range", (unsigned long long)offset,
             (unsigned long long)length);
    return -1;
  }
  // Cannot wrap, because the range check above keeps the sum within INT64_MAX.
  const uint64_t end = offset + length;
  int64_t total = 0;
  while (offset < end) {
    // With length 10 and chunk_size 4 the pieces are 4, 4 and 2 bytes.
    const uint64_t piece = end - offset < ctx->chunk_size ? end - offset : ctx->chunk_size;
    if (ctx->fill >= PWRITEX_FILL_RANDOM) memory_random(ctx->buf, piece);
    int64_t written;
    if (ctx->write != nullptr) {
      written = ctx->write(ctx->target, ctx->buf, piece, static_cast<int64_t>(offset));
      if (written < 0) {
        PL_ASSERT(ctx->vperror!=NULL);
        ctx->vperror(ctx->target, ctx->errp);
        // The total is dropped on failure, so -1 does not mean that nothing was written: earlier
        // pieces may already be in the target.
        return -1;
      }
    } else {
      written = os_file_pwrit(static_cast<os_file_t *>(ctx->target), ctx->buf, piece, static_cast<int64_t>(offset));
      if (written < 0) {
        // Saved first, because the calls that build the message may change errno.
        const int eno = errno;
        char text[256];
        os_errno_str(eno, text, sizeof text);
        ERRP_SET(ctx->errp, os_verr_get(eno), "%s", text);
        return -1;
      }
    }
    total += written;
    // Ends the loop after a short write, including one of 0 bytes that would otherwise repeat
    // forever. A last piece smaller than the chunk stops here too, with the range already
    // complete.
    if (static_cast<uint64_t>(written) < ctx->chunk_size) break;
    offset += static_cast<uint64_t>(written);
  }
  return total;
}

void pwritex_exit(pwritex *ctx)
{
  if (ctx == nullptr) return;
  // Only the buffer is released; target and the callbacks stay set, and a second call finds buf
  // null.
  os_free(ctx->buf);
  ctx->buf = nullptr;
  ctx->chunk_size = 0;
}
