/* The VDI reader: header checks at open, the block map read lazily one 4 KiB
 * page at a time into a cache of at most kCachePages pages, and reads split at
 * block boundaries so that each piece is either a slice of one allocated
 * block or zeros. The header's block count says how large the map is, not
 * how much memory an open may take: a small (sparse) file claiming 2^32
 * blocks costs no more than an image of 256 GiB.
 *
 * Invariant kept from open on: every disk offset below the disk size falls
 * in a block that has a map entry, the whole map lies inside the file, and
 * every file offset the map can yield fits an int64_t. */
#include "libvdi/vdi.h"

#include <endian.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_le.h"
#include "libpal/os/os_file.h"
#include "liblog/log2.h"

#define VDI_TAG "vdi"

namespace {

constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kSignature = 0xBEDA107Fu;
constexpr uint32_t kSigOffset = 64;
constexpr uint32_t kVersionField = 68;
constexpr uint32_t kImageTypeField = 76;
constexpr uint32_t kBlockExtraField = 380;
constexpr uint32_t kMapOffsetField = 340;
constexpr uint32_t kDataOffsetField = 344;
constexpr uint32_t kDiskSizeField = 368;
constexpr uint32_t kBlockSizeField = 376;
constexpr uint32_t kBlockCountField = 384;

constexpr uint32_t kTypeDynamic = 1; /* blocks allocated on first write */
constexpr uint32_t kTypeFixed = 2;   /* every block allocated at creation */

constexpr uint32_t kPageEntries = 1024; /* map entries per lazily read page */
constexpr uint32_t kPageBytes = kPageEntries * 4;
/* Map pages held at once (1 MiB): the whole map of an image up to 256 GiB
 * with the usual 1 MiB blocks. A page goes to slot page % slots. */
constexpr uint32_t kCachePages = 256;
constexpr uint32_t kNoPage = 0xFFFFFFFFu;
constexpr uint32_t kBlockFree = 0xFFFFFFFFu; /* never allocated */
constexpr uint32_t kBlockZero = 0xFFFFFFFEu; /* discarded: reads as zeros */

/* Where a disk offset's bytes come from. */
enum class Where { kZeros, kFile, kError };

}  // namespace

struct vdi_ctx {
  uint8_t header[kHeaderSize]; /* as read */
  os_file_t *file;
  uint64_t position;
  uint32_t *cache;      /* slots x kPageEntries host-order map entries */
  uint32_t *cache_page; /* the map page each slot holds, or kNoPage */
  uint32_t slots;
  errp_t *errp;

  /* Header fields, checked at open. */
  uint64_t map_offset;
  uint64_t data_offset;
  uint64_t disk_size;
  uint64_t block_size;
  uint32_t blocks;
  uint32_t used_blocks; /* the blocks that hold the disk: the entries looked up */
};

namespace {

void ctx_free(vdi_ctx *ctx)
{
  if (ctx == nullptr) return;
  if (ctx->file != nullptr) os_file_close(ctx->file);
  os_free(ctx->cache);
  os_free(ctx->cache_page);
  os_free(ctx);
}

struct CtxFree {
  void operator()(vdi_ctx *ctx) const { ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<vdi_ctx, CtxFree>;

/* The system error of the failed call, with errno kept across the logging. */
void sys_error(errp_t *errp, const char *func)
{
  const int e = errno;
  errp_set(errp, __FILE__, __LINE__, func, os_verr_get(e), "%s", os_last_error_str());
  errno = e;
}

/* Reads until len bytes or the end of the file; bytes read, or -1. */
int64_t pread_full(os_file_t *f, uint8_t *buf, uint64_t len, uint64_t off)
{
  uint64_t done = 0;
  while (done < len) {
    const int64_t n = os_file_pread(f, buf + done, len - done, static_cast<int64_t>(off + done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

/* Refuses a header this reader would misread (another layout, an image
 * that needs its parent, blocks with a prefix before their data) or whose
 * geometry would let a lookup leave the map or the file offsets overflow;
 * the allocation of the map is then bounded by the file's own size. 0, or
 * -1 with the reason in errp. */
int check_geometry(vdi_ctx *ctx, int64_t file_size)
{
  const char *why = nullptr;
  uint64_t span = 0, data_end = 0;
  const uint32_t version = mem_get_le32(ctx->header + kVersionField);
  const uint32_t type = mem_get_le32(ctx->header + kImageTypeField);
  if (version >> 16 != 1) {
    why = "version not 1.x";
  } else if (type != kTypeDynamic && type != kTypeFixed) {
    why = "image type neither dynamic nor fixed";
  } else if (mem_get_le32(ctx->header + kBlockExtraField) != 0) {
    why = "block extra data not 0";
  } else if (ctx->block_size == 0) {
    why = "block size 0";
  } else if (ctx->disk_size > static_cast<uint64_t>(INT64_MAX)) {
    why = "disk size too large";
  } else if ((span = ctx->block_size * ctx->blocks) < ctx->disk_size) {
    /* u32 x u32 cannot overflow 64 bits. */
    why = "block map does not cover the disk";
  } else if (__builtin_add_overflow(ctx->data_offset, span, &data_end) || data_end > static_cast<uint64_t>(INT64_MAX)) {
    why = "data area out of range";
  } else if (file_size < 0 ||
             ctx->map_offset + static_cast<uint64_t>(ctx->blocks) * 4 > static_cast<uint64_t>(file_size)) {
    why = "block map past the end of the file";
  }
  if (why == nullptr) return 0;
  LOGE(VDI_TAG,
       "Invalid header: %s (version=0x%x type=%u extra=%u disk=%llu block=%llu blocks=%u map=%llu data=%llu "
       "file=%lld)\n",
       why, version, type, mem_get_le32(ctx->header + kBlockExtraField),
       static_cast<unsigned long long>(ctx->disk_size), static_cast<unsigned long long>(ctx->block_size), ctx->blocks,
       static_cast<unsigned long long>(ctx->map_offset), static_cast<unsigned long long>(ctx->data_offset),
       static_cast<long long>(file_size));
  ERRP_SET(ctx->errp, VERR_INVALID_FILE_HEAD, "VDI header invalid: %s", why);
  return -1;
}

/* The map entries of block b's page, read into its cache slot unless the
 * slot holds that page already; null with the reason in errp. */
const uint32_t *load_page(vdi_ctx *ctx, uint32_t b)
{
  const uint32_t page = b / kPageEntries;
  const uint32_t slot = page % ctx->slots;
  uint32_t *entries = ctx->cache + static_cast<uint64_t>(slot) * kPageEntries;
  if (ctx->cache_page[slot] == page) return entries;
  ctx->cache_page[slot] = kNoPage; /* until the page is whole */
  const uint32_t first = page * kPageEntries;
  const uint32_t count = std::min(kPageEntries, ctx->used_blocks - first);
  const uint64_t bytes = static_cast<uint64_t>(count) * 4;
  const int64_t n = pread_full(ctx->file, reinterpret_cast<uint8_t *>(entries), bytes,
                               ctx->map_offset + static_cast<uint64_t>(page) * kPageBytes);
  if (n < 0) {
    sys_error(ctx->errp, "vdi_read");
    return nullptr;
  }
  if (static_cast<uint64_t>(n) != bytes) {
    /* The file shrank below the map since open: the entries are unknown. */
    ERRP_SET(ctx->errp, VERR_INVALID_FILE_BODY, "VDI block map page %u short (%lld of %llu bytes)", page,
             static_cast<long long>(n), static_cast<unsigned long long>(bytes));
    return nullptr;
  }
  for (uint32_t i = 0; i < count; i++) entries[i] = le32toh(entries[i]);
  ctx->cache_page[slot] = page;
  return entries;
}

/* vdi_map_offset: the file offset of the position's bytes. */
Where map_offset(vdi_ctx *ctx, uint64_t pos, uint64_t *file_off)
{
  if (pos >= ctx->disk_size) return Where::kZeros;
  const uint64_t block = pos / ctx->block_size; /* < used_blocks: checked at open */
  const auto b = static_cast<uint32_t>(block);
  const uint32_t *entries = load_page(ctx, b);
  if (entries == nullptr) return Where::kError;
  const uint32_t entry = entries[b % kPageEntries];
  if (entry == kBlockFree || entry == kBlockZero) return Where::kZeros;
  if (entry >= ctx->blocks) {
    /* No block can own a slot past the data area: a corrupt map. */
    LOGD(VDI_TAG, "block %u maps to slot %u of %u\n", b, entry, ctx->blocks);
    ERRP_SET(ctx->errp, VERR_INVALID_FILE_BODY, "VDI block %u maps to slot %u out of range (%u blocks)", b, entry,
             ctx->blocks);
    return Where::kError;
  }
  *file_off = ctx->data_offset + static_cast<uint64_t>(entry) * ctx->block_size + (pos - block * ctx->block_size);
  return Where::kFile;
}

}  // namespace

extern "C" vdi_ctx *vdi_open(const char *path, uint32_t oflag, errp_t *errp)
{
  if (path == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  CtxPtr ctx(static_cast<vdi_ctx *>(os_malloc0(sizeof(vdi_ctx))));
  if (!ctx) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  ctx->errp = errp;

  os_errno_clear();
  ctx->file = os_file_open(path, oflag);
  if (ctx->file == nullptr) {
    const int e = errno;
    LOG2(LOG2_ERR | LOG2_F_ERRNO, VDI_TAG, "Error opening file.\n");
    errno = e;
    sys_error(errp, __func__);
    return nullptr;
  }

  const int64_t got = pread_full(ctx->file, ctx->header, kHeaderSize, 0);
  if (got < 0) {
    sys_error(errp, __func__);
    return nullptr;
  }
  if (got != kHeaderSize || mem_get_le32(ctx->header + kSigOffset) != kSignature) {
    LOGE(VDI_TAG, "Unexpected header size or the magic number has lost its magic.\n");
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, nullptr);
    return nullptr;
  }
  ctx->map_offset = mem_get_le32(ctx->header + kMapOffsetField);
  ctx->data_offset = mem_get_le32(ctx->header + kDataOffsetField);
  ctx->disk_size = mem_get_le64(ctx->header + kDiskSizeField);
  ctx->block_size = mem_get_le32(ctx->header + kBlockSizeField);
  ctx->blocks = mem_get_le32(ctx->header + kBlockCountField);
  if (check_geometry(ctx.get(), os_file_size(ctx->file)) != 0) return nullptr;

  /* Entries past the disk are never looked up; at least one slot, so that an
   * empty disk still opens. */
  ctx->used_blocks = static_cast<uint32_t>((ctx->disk_size + ctx->block_size - 1) / ctx->block_size);
  const uint64_t pages = (static_cast<uint64_t>(ctx->used_blocks) + kPageEntries - 1) / kPageEntries;
  ctx->slots = static_cast<uint32_t>(std::clamp<uint64_t>(pages, 1, kCachePages));
  ctx->cache = static_cast<uint32_t *>(os_malloc(static_cast<uint64_t>(ctx->slots) * kPageBytes));
  ctx->cache_page = static_cast<uint32_t *>(os_malloc(static_cast<uint64_t>(ctx->slots) * sizeof(uint32_t)));
  if (ctx->cache == nullptr || ctx->cache_page == nullptr) {
    LOGE(VDI_TAG, "Error allocating the block map cache.\n");
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  std::fill_n(ctx->cache_page, ctx->slots, kNoPage);
  ctx->position = 0;
  return ctx.release();
}

extern "C" void vdi_close(vdi_ctx *ctx) { ctx_free(ctx); }

extern "C" int64_t vdi_get_size(vdi_ctx *ctx)
{
  if (ctx == nullptr || ctx->disk_size > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(ctx->disk_size);
}

extern "C" int64_t vdi_seek(vdi_ctx *ctx, int64_t offset, int whence)
{
  if (ctx == nullptr) return -1;
  /* disk_size fits int64_t: checked at open. */
  const int64_t base = whence == 0   ? 0
                       : whence == 1 ? static_cast<int64_t>(ctx->position)
                                     : static_cast<int64_t>(ctx->disk_size);
  int64_t pos;
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0 || static_cast<uint64_t>(pos) >= ctx->disk_size) {
    ERRP_SET(ctx->errp, VERR_SEEK, "VDI seek offset=%lld whence=%d out of range", static_cast<long long>(offset),
             whence);
    return -1;
  }
  ctx->position = static_cast<uint64_t>(pos);
  return pos;
}

extern "C" int64_t vdi_read(vdi_ctx *ctx, void *buf, uint64_t length)
{
  if (ctx == nullptr || (buf == nullptr && length != 0) || length > static_cast<uint64_t>(INT64_MAX)) {
    if (ctx != nullptr) ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  auto *out = static_cast<uint8_t *>(buf);
  uint64_t done = 0;
  while (done < length) {
    uint64_t piece = std::min(length - done, ctx->block_size - ctx->position % ctx->block_size);
    /* The last block may run past the disk: its tail is not disk data. */
    if (ctx->position < ctx->disk_size) piece = std::min(piece, ctx->disk_size - ctx->position);
    uint64_t file_off = 0;
    switch (map_offset(ctx, ctx->position, &file_off)) {
      case Where::kError:
        return -1;
      case Where::kZeros:
        memset(out + done, 0, piece);
        break;
      case Where::kFile: {
        const int64_t n = pread_full(ctx->file, out + done, piece, file_off);
        if (n < 0) {
          sys_error(ctx->errp, __func__);
          return -1;
        }
        /* An allocated block that the file does not hold is lost data, not
         * zeros. */
        if (static_cast<uint64_t>(n) != piece) {
          ERRP_SET(ctx->errp, VERR_DEV_IO_ERROR,
                   "VDI data of disk offset %llu past the end of the file (%lld of %llu bytes)",
                   static_cast<unsigned long long>(ctx->position), static_cast<long long>(n),
                   static_cast<unsigned long long>(piece));
          return -1;
        }
        break;
      }
    }
    done += piece;
    ctx->position += piece;
  }
  return static_cast<int64_t>(length);
}
