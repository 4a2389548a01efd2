/* The block driver "vdi": puts the VDI reader behind the block interface.
 * Read-only; the layer keeps the position, so every read comes with its
 * offset. The reader writes its failures into the device's last error. */
#include "libblock/bdrv_vdi.h"

#include <algorithm>

#include "libblock/bd_int.h"
#include "libblock/bdrv_engine.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libvdi/vdi.h"

namespace {

struct vdi_handle {
  vdi_ctx *image;
  uint64_t size; /* recorded at open */
};

int bdrv_vdi_probe(const char *url, uint32_t, const comm_plugin_ops *) { return bdrv_probe_file_ext(url, ".vdi"); }

void *bdrv_vdi_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  if ((req->oflag & OS_FILE_ACCESS_MASK) != OS_FILE_RDONLY) {
    BD_ERR(ctx, VERR_WRITE_PROTECT, "oflag=0x%x Only read-only open files are supported", req->oflag);
    return nullptr;
  }
  char path[STR_URL_BUF_SIZE];
  if (url_get_path(url, path, sizeof path) != 0) return nullptr;
  path_clean(path);
  auto *h = static_cast<vdi_handle *>(os_malloc0(sizeof(vdi_handle)));
  if (h == nullptr) {
    BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
    return nullptr;
  }
  h->image = vdi_open(path, req->oflag, &ctx->errp);
  if (h->image == nullptr) {
    os_free(h);
    return nullptr;
  }
  const int64_t size = vdi_get_size(h->image);
  if (size < 0) {
    BD_ERR(ctx, VERR_GENERAL_FAILURE, "failed to get VDI file size");
    vdi_close(h->image);
    os_free(h);
    return nullptr;
  }
  h->size = static_cast<uint64_t>(size);
  ctx->size = h->size;
  ctx->type = BD_TYPE_BDEV;
  return h;
}

int bdrv_vdi_close(void *hp)
{
  auto *h = static_cast<vdi_handle *>(hp);
  if (h == nullptr) return 0;
  vdi_close(h->image);
  os_free(h);
  return 0;
}

/* Stops at the end of the disk: the reader itself would pad with zeros. The
 * layer keeps the position, so offset is never -1 here; a negative offset
 * fails in the seek. */
int64_t bdrv_vdi_read(bd_ctx *, void *hp, int64_t offset, void *buf, uint64_t len)
{
  auto *h = static_cast<vdi_handle *>(hp);
  const uint64_t off = static_cast<uint64_t>(offset);
  const uint64_t n = offset >= 0 ? std::min(off < h->size ? h->size - off : 0, len) : len;
  if (n == 0) return 0;
  if (vdi_seek(h->image, offset, 0) < 0) return -1;
  return vdi_read(h->image, buf, n) < 0 ? -1 : static_cast<int64_t>(n);
}

int64_t bdrv_vdi_write(bd_ctx *ctx, void *, int64_t, const void *, uint64_t) { return bdrv_not_supported(ctx); }

int64_t bdrv_vdi_size(bd_ctx *, void *hp) { return static_cast<int64_t>(static_cast<vdi_handle *>(hp)->size); }

int bdrv_vdi_ioctl(bd_ctx *ctx, void *hp, uint32_t code, void *arg, uint32_t arglen)
{
  auto *h = static_cast<vdi_handle *>(hp);
  switch (code) {
    case BD_IOCTL_SYNC:
      return 0; /* the image is never written: nothing to flush */
    case BD_IOCTL_GET_PACK_TYPE: {
      auto *a = bdrv_arg<uint32_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      *a = 0;
      return 0;
    }
    case BD_IOCTL_GET_DRV_INFO: {
      auto *info = bdrv_arg<os_file_info_t>(ctx, arg, arglen);
      if (info == nullptr) return -1;
      info->type = BD_TYPE_BDEV;
      info->size = static_cast<int64_t>(h->size);
      info->offset = 0; /* the layer keeps the position */
      info->block_size = static_cast<int32_t>(ctx->sector_size);
      str_safecopy(info->media_name, sizeof info->media_name, "bd_type=vdi");
      return 0;
    }
    default:
      return bdrv_not_supported(ctx);
  }
}

constexpr bdrv_ops kVdiDrv = {
    .type = BDRV_VDI,
    .plugin = nullptr,
    .name = "vdi",
    .probe = bdrv_vdi_probe,
    .open = bdrv_vdi_open,
    .close = bdrv_vdi_close,
    .read = bdrv_vdi_read,
    .readz = nullptr,
    .write = bdrv_vdi_write,
    .writez = nullptr,
    .size = bdrv_vdi_size,
    .ioctl = bdrv_vdi_ioctl,
};

}  // namespace

extern "C" const bdrv_ops *bdrv_vdi_drv(void) { return &kVdiDrv; }
