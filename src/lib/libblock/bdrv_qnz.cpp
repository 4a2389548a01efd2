/* The block driver "qnz": puts a qnz compressed image behind the block
 * interface. The image keeps its own position (offset -1 reads and writes
 * there) and writes its failures into the device's last error. Images are
 * written at the tail only, block by block, then finished (BD_IOCTL_FINISH). */
#include "libblock/bdrv_qnz.h"

#include "libblock/bdrv_engine.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"
#include "libqnz/qnz.h"

namespace {

// Each open pairs one engine image with a small heap handle, and the layer passes that handle back
// as hp in every later call. Reads and writes first turn the offset into a real position, then go
// straight to the engine. The device context is the shared state: open records the size and the
// positioning mode in it, and a successful change of the pack parameters refreshes its sector
// size. Close ends the image and the handle together.
struct qnz_drv_handle {
  qnz_handle *image;
};

qnz_handle *image_of(void *hp) { return static_cast<qnz_drv_handle *>(hp)->image; }
// With the engine's position at 4096, offset -1 becomes 4096, while 0 stays 0. Other negative
// offsets pass through unchanged.
int64_t at(qnz_handle *image, int64_t offset) { return offset == -1 ? qnz_get_offset(image) : offset; }

// The open flags are ignored, so read-only and writable opens of a matching path both come here.
int bdrv_qnz_probe(const char *url, uint32_t, const comm_plugin_ops *) { return bdrv_probe_file_ext(url, ".qnz"); }

void *bdrv_qnz_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  char path[STR_URL_BUF_SIZE];
  if (url_get_path(url, path, sizeof path) != 0) return nullptr;
  path_clean(path);
  qnz_handle *image = qnz_open(path, req->oflag, &ctx->errp);
  if (image == nullptr) return nullptr;
  // The size is taken before the handle is allocated, so from here on a failure has only the image
  // to close.
  const int64_t size = qnz_size(image);
  if (size < 0) {
    LOGE(BD_TAG, "qnz_size failed\n");
    qnz_close(image);
    return nullptr;
  }
  auto *h = static_cast<qnz_drv_handle *>(os_malloc0(sizeof(qnz_drv_handle)));
  if (h == nullptr) {
    qnz_close(image);
    BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
    return nullptr;
  }
  h->image = image;
  ctx->size = static_cast<uint64_t>(size);
  // Marks the position as kept by the driver, which is why offset -1 can reach the read and write
  // calls.
  ctx->drv_positioned = 1;
  return h;
}

int bdrv_qnz_close(void *hp)
{
  if (hp == nullptr) return 0;
  // The result is kept until the handle is freed. The handle goes even when the engine reports a
  // failure, so a close cannot be retried.
  const int rc = qnz_close(image_of(hp));
  os_free(hp);
  return rc;
}

int64_t bdrv_qnz_read(bd_ctx *, void *hp, int64_t offset, void *buf, uint64_t len)
{
  qnz_handle *image = image_of(hp);
  return qnz_pread(image, at(image, offset), buf, len);
}

int64_t bdrv_qnz_readz(bd_ctx *, void *hp, int64_t offset, void *buf, uint64_t cap, uint64_t *packed)
{
  qnz_handle *image = image_of(hp);
  return qnz_preadz(image, at(image, offset), buf, cap, packed);
}

int64_t bdrv_qnz_write(bd_ctx *, void *hp, int64_t offset, const void *buf, uint64_t len)
{
  qnz_handle *image = image_of(hp);
  return qnz_pwrite(image, at(image, offset), buf, len);
}

// Both lengths have the same type, so the compiler would not notice a swap: plain length first,
// packed length second.
int64_t bdrv_qnz_writez(bd_ctx *, void *hp, int64_t offset, const void *buf, uint64_t plain_len, uint64_t packed_len)
{
  qnz_handle *image = image_of(hp);
  return qnz_pwritez(image, at(image, offset), buf, plain_len, packed_len);
}

// Asks the engine on each call, whereas ctx->size is set here only at open.
int64_t bdrv_qnz_size(bd_ctx *, void *hp) { return qnz_size(image_of(hp)); }

int bdrv_qnz_ioctl(bd_ctx *ctx, void *hp, uint32_t code, void *arg, uint32_t arglen)
{
  qnz_handle *image = image_of(hp);
  switch (code) {
    case BD_IOCTL_SYNC:
      // Sync and truncate return nonzero for success, but seek and the parameter setter return 0,
      // hence the opposite tests.
      return qnz_sync(image) ? 0 : -1;
    case BD_IOCTL_SEEK: {
      auto *a = bdrv_arg<bd_seek_t>(ctx, arg, arglen);
      return a != nullptr && qnz_set_offset(image, static_cast<int64_t>(a->offset)) == 0 ? 0 : -1;
    }
    case BD_IOCTL_TRUNCATE: {
      auto *a = bdrv_arg<bd_truncate_t>(ctx, arg, arglen);
      return a != nullptr && qnz_truncate(image, a->length) ? 0 : -1;
    }
    case BD_IOCTL_FINISH:
      // The engine's result is returned as it is, not reduced to 0 or -1.
      return qnz_woff_cache_write_to_file(image);
    case BD_IOCTL_GET_PACK_TYPE: {
      auto *a = bdrv_arg<uint32_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      *a = qnz_get_pack_type(image);
      return 0;
    }
    case BD_IOCTL_GET_PACK_PARAM: {
      auto *a = bdrv_arg<bd_pack_param_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      a->new_image = static_cast<uint32_t>(qnz_is_new(image));
      a->codec = qnz_get_pack_type(image);
      a->sector_size = ctx->sector_size;
      a->block_len = qnz_get_block_len(image);
      return 0;
    }
    case BD_IOCTL_SET_PACK_PARAM: {
      /* All three or none: the engine checks them before it changes any. */
      auto *a = bdrv_arg<bd_pack_param_t>(ctx, arg, arglen);
      if (a == nullptr || qnz_set_pack_param(image, a->codec, a->block_len, a->sector_size) != 0) return -1;
      // Read back from the engine so that later queries, which report ctx->sector_size, agree with
      // it. A refused change leaves the old value.
      ctx->sector_size = qnz_get_sector_size(image);
      return 0;
    }
    case BD_IOCTL_GET_DRV_INFO: {
      auto *a = bdrv_arg<os_file_info_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      a->type = qnz_get_type(image);
      a->size = qnz_size(image);
      a->offset = qnz_get_offset(image);
      a->block_size = static_cast<int32_t>(ctx->sector_size);
      str_safecopy(a->media_name, sizeof a->media_name, "bd_type=qnz");
      return 0;
    }
    default:
      return bdrv_not_supported(ctx);
  }
}

constexpr bdrv_ops kQnzDrv = {
    .type = BDRV_QNZ,
    .plugin = nullptr,
    .name = "qnz",
    .probe = bdrv_qnz_probe,
    .open = bdrv_qnz_open,
    .close = bdrv_qnz_close,
    .read = bdrv_qnz_read,
    .readz = bdrv_qnz_readz,
    .write = bdrv_qnz_write,
    .writez = bdrv_qnz_writez,
    .size = bdrv_qnz_size,
    .ioctl = bdrv_qnz_ioctl,
};

}  // namespace

// The table is constant and needs no set-up, so this may be called at any time and repeatedly.
extern "C" const bdrv_ops *bdrv_qnz_drv(void) { return &kQnzDrv; }
