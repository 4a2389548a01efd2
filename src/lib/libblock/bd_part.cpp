/* Runs the partition reader over a device opened through the block layer:
 * the device is opened read-only with the "bdev" flag, so every URL goes
 * through the driver probes, and is seen by the reader as a libpart_dev. */
#include "libblock/bd_part.h"

#include "libblock/bd_int.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_guard.h"
#include "liblog/log2.h"

namespace {

/* Read-only, "bdev", and the bit 0x80 that no driver reads. */
constexpr uint32_t kPartOpenFlags = 0x8081;

/* Whole-sector reads: the readers ask for 4 bytes, 512-byte blocks at any
 * block size, or table sectors, and an encrypted device decrypts only whole
 * 512-byte units at aligned offsets. */
int64_t part_dev_read(void *user, void *buf, uint64_t len, uint64_t offset)
{
  if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  return bd_pread_buf(static_cast<bd_ctx *>(user), buf, len, static_cast<int64_t>(offset));
}

const char *part_dev_strerror(void *user) { return bd_strerror(static_cast<bd_ctx *>(user)); }

/* Opens url for the reader; null with the reason in msg. */
bd_ctx *part_dev_open(const char *url, libpart_dev *dev, char *msg)
{
  char err[4096];
  bd_ctx *ctx = bd_open(url, kPartOpenFlags, err);
  if (ctx == nullptr) {
    char shown[512];
    url_log_form(url, shown, sizeof shown);
    url_scrub_secrets(url, err, sizeof err);
    LOGD("part", "open [%s] error: %s\n", shown, err);
    if (msg != nullptr) str_safecopy_trunc(msg, 4096, err);
    return nullptr;
  }
  bd_info info;
  if (bd_get_info(ctx, &info) != 0) {
    if (msg != nullptr) str_safecopy_trunc(msg, 4096, bd_strerror(ctx));
    bd_close(ctx);
    return nullptr;
  }
  *dev = {};
  dev->user = ctx;
  dev->read = part_dev_read;
  dev->strerror = part_dev_strerror;
  dev->size = info.size;
  dev->sector_size = info.sector_size;
  /* A kmem device holds no data: it is one whole partition. */
  dev->no_tables = ctx->drv->type == BDRV_KMEM;
  return ctx;
}

}  // namespace

extern "C" int libpart_get(const char *url, part_vols *list, char *msg)
{
  if (list != nullptr) *list = {};
  libpart_dev dev;
  bd_ctx *ctx = part_dev_open(url, &dev, msg);
  if (ctx == nullptr) return -1;
  int rc = libpart_get_dev(&dev, list, msg);
  bd_close(ctx);
  return rc;
}

extern "C" int libpart_get_vol(const char *url, int index, part_vol *out, char *msg)
{
  libpart_dev dev;
  bd_ctx *ctx = part_dev_open(url, &dev, msg);
  if (ctx == nullptr) return -1;
  int rc = libpart_get_vol_dev(&dev, index, out, msg);
  bd_close(ctx);
  return rc;
}
