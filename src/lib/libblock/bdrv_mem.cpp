/* The "mem" driver: a RAM disk ("dev://umem_disk?size=...") held in a sparse
 * memory disk, so only what is written costs memory. A size of 1 to 99 is a
 * percentage of the free memory. */
#include <strings.h>

#include <algorithm>

#include "libblock/bd_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

int bdrv_mem_probe(const char *url, uint32_t, const comm_plugin_ops *)
{
  char host[4096];
  if (str_url_type(url) != STR_URL_TYPE_DEV || url_get_host(url, host) != 0) return -1;
  return strcasecmp(host, "umem_disk") == 0 ? 0 : -1;
}

void *bdrv_mem_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  uint64_t size = url_query_get_size(url, "size", 0);
  if (size < 1) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER,
           "failed to get mem disk size: size must be a byte count or 1-99 (%% of free memory)");
    return nullptr;
  }
  if (size <= 99) {
    const uint64_t scaled = os_mem_free() * size;
    if (scaled <= 99) {
      BD_ERR(ctx, VERR_GENERAL_FAILURE, "failed to get kmem disk size");
      return nullptr;
    }
    size = scaled / 100;
  }
  mem_disk *disk = mem_disk_alloc(size);
  if (disk == nullptr) {
    BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  ctx->size = size;
  ctx->type = BD_TYPE_BDEV;
  return disk;
}

int bdrv_mem_close(void *h)
{
  mem_disk_free(static_cast<mem_disk *>(h));
  return 0;
}

/* The count that lies inside the disk; 0 at or past its end. */
uint64_t in_disk(const bd_ctx *ctx, int64_t offset, uint64_t len)
{
  if (offset < 0 || static_cast<uint64_t>(offset) >= ctx->size) return 0;
  return std::min(len, ctx->size - static_cast<uint64_t>(offset));
}

int64_t bdrv_mem_read(bd_ctx *ctx, void *h, int64_t offset, void *buf, uint64_t len)
{
  const uint64_t n = in_disk(ctx, offset, len);
  if (n == 0) return 0;
  return mem_disk_read(static_cast<mem_disk *>(h), buf, n, offset);
}

int64_t bdrv_mem_write(bd_ctx *ctx, void *h, int64_t offset, const void *buf, uint64_t len)
{
  const uint64_t n = in_disk(ctx, offset, len);
  if (n == 0) return 0;
  const int64_t got = mem_disk_write(static_cast<mem_disk *>(h), buf, n, offset);
  if (got < 0) BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
  return got;
}

int bdrv_mem_ioctl(bd_ctx *ctx, void *, uint32_t code, void *arg, uint32_t arglen)
{
  /* Memory is as stable as this disk gets: a flush (and so a FUA write,
   * whose data was already written) has nothing left to do. Failing it would
   * report written data as lost to a client that was told flushes work. */
  if (code == BD_IOCTL_SYNC) return 0;
  return bdrv_basic_ioctl(ctx, "mem", code, arg, arglen);
}

constexpr bdrv_ops kMemDrv = {
    .type = BDRV_MEM,
    .plugin = nullptr,
    .name = "mem",
    .probe = bdrv_mem_probe,
    .open = bdrv_mem_open,
    .close = bdrv_mem_close,
    .read = bdrv_mem_read,
    .readz = nullptr,
    .write = bdrv_mem_write,
    .writez = nullptr,
    .size = bdrv_fixed_size,
    .ioctl = bdrv_mem_ioctl,
};

}  // namespace

extern "C" const bdrv_ops *bdrv_mem_drv(void) { return &kMemDrv; }
