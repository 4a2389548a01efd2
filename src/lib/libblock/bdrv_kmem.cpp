/* The "kmem" driver ("dev://kmem_disk?size=..."): a device of the given size
 * that holds no data. It only checks that the memory it stands for is free;
 * one sector at offset 0 reads as zeros, every other transfer fails. */
#include <string.h>
#include <strings.h>

#include "libblock/bd_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"

namespace {

// The kKmemDrv table ties these functions together: the probe accepts a URL, the open turns its
// size query into a byte count, and reads, writes and control codes then work from the bd_ctx
// alone. The handle carries no state; it gives the open a non-null result, since null means
// failure, and the close frees it.
struct kmem_handle {
  uint8_t unused;
};

int bdrv_kmem_probe(const char *url, uint32_t, const comm_plugin_ops *)
{
  char host[4096];
  if (str_url_type(url) != STR_URL_TYPE_DEV || url_get_host(url, host) != 0) return -1;
  return strcasecmp(host, "kmem_disk") == 0 ? 0 : -1;
}

void *bdrv_kmem_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  uint64_t size = url_query_get_size(url, "size", 0);
  if (size < 1) {
    LOGE(BD_TAG, "failed to get mem disk size");
    BD_ERR(ctx, VERR_INVALID_PARAMETER,
           "failed to get mem disk size: size must be a byte count or 1-99 (%% of free memory)");
    return nullptr;
  }
  // Free memory is sampled once and nothing is reserved, so it may be used up by others after the
  // open.
  const uint64_t avail = os_mem_free();
  if (avail == 0) {
    LOGE(BD_TAG, "failed to get phy memory size");
    BD_ERR(ctx, VERR_GENERAL_FAILURE, "failed to get phy memory size");
    return nullptr;
  }
  // 1 to 99 is a percentage: 25 with 8000000000 bytes free gives 2000000000. From 100 up the value
  // is bytes and must not exceed the free memory.
  if (size <= 99) {
    LOGD(BD_TAG, "memory Percentage mode");
    size = size * avail / 100;
  } else if (size > avail) {
    LOGE(BD_TAG, "size=%lld avail=%lld size need <= avail", static_cast<long long>(size),
         static_cast<long long>(avail));
    BD_ERR(ctx, VERR_NO_MEMORY, "kmem disk size %llu is more than the free memory (%llu bytes)",
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(avail));
    return nullptr;
  }
  auto *h = static_cast<kmem_handle *>(os_malloc0(sizeof(kmem_handle)));
  if (h == nullptr) {
    BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  // Set only once nothing can fail any more, so a refused open leaves size and type untouched.
  ctx->size = size;
  ctx->type = BD_TYPE_BDEV;
  return h;
}

int bdrv_kmem_close(void *h)
{
  os_free(h);
  return 0;
}

int64_t bdrv_kmem_read(bd_ctx *ctx, void *, int64_t offset, void *buf, uint64_t len)
{
  // The length must match exactly: with 512-byte sectors, 1024 bytes at offset 0 fail outright
  // instead of returning a short count.
  if (offset != 0 || len != ctx->sector_size) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "kmem disk reads only sector 0");
    return -1;
  }
  /* The device holds no data: what it reads is zeros, never stale memory. */
  memset(buf, 0, len);
  return static_cast<int64_t>(len);
}

// Fails whatever the offset or length, even for zero bytes.
int64_t bdrv_kmem_write(bd_ctx *ctx, void *, int64_t, const void *, uint64_t)
{
  BD_ERR(ctx, VERR_NOT_SUPPORTED, "kmem disk cannot be written");
  return -1;
}

int bdrv_kmem_ioctl(bd_ctx *ctx, void *, uint32_t code, void *arg, uint32_t arglen)
{
  return bdrv_basic_ioctl(ctx, "kmem", code, arg, arglen);
}

constexpr bdrv_ops kKmemDrv = {
    .type = BDRV_KMEM,
    .plugin = nullptr,
    .name = "kmem",
    .probe = bdrv_kmem_probe,
    .open = bdrv_kmem_open,
    .close = bdrv_kmem_close,
    .read = bdrv_kmem_read,
    .readz = nullptr,
    .write = bdrv_kmem_write,
    .writez = nullptr,
    .size = bdrv_fixed_size,
    .ioctl = bdrv_kmem_ioctl,
};

}  // namespace

extern "C" const bdrv_ops *bdrv_kmem_drv(void) { return &kKmemDrv; }
