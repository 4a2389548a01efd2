/* Runs the partition reader over a device opened through the block layer:
 * the device is opened read-only with the "bdev" flag, so every URL goes
 * through the driver probes, and is seen by the reader as a libpart_dev. */
#include "libblock/bd_part.h"

#include <memory>

#include "libblock/bd_int.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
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

/* The reader's view of an open device. */
void part_dev_of(bd_ctx *ctx, const bd_info &info, libpart_dev *dev)
{
  *dev = {};
  dev->user = ctx;
  dev->read = part_dev_read;
  dev->strerror = part_dev_strerror;
  dev->size = info.size;
  dev->sector_size = info.sector_size;
  /* A kmem device holds no data: it is one whole partition. */
  dev->no_tables = ctx->drv->type == BDRV_KMEM;
}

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
  part_dev_of(ctx, info, dev);
  return ctx;
}

struct CtxClose {
  void operator()(bd_ctx *ctx) const { bd_close(ctx); }
};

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

int bd_part_vol(const char *url, int index, part_vol *out, bool *no_table, void *user, errp_t *errp)
{
  *no_table = false;
  std::unique_ptr<bd_ctx, CtxClose> ctx(bd_open2s(url, kPartOpenFlags, user, errp));
  if (!ctx) return -1;
  bd_info info;
  if (bd_get_info(ctx.get(), &info) != 0) {
    bd_get_errp(ctx.get(), errp);
    return -1;
  }
  libpart_dev dev;
  part_dev_of(ctx.get(), info, &dev);
  part_vols list;
  char msg[4096];
  msg[0] = '\0';
  const int rc = libpart_get_dev(&dev, &list, msg);
  if (rc != 0) {
    /* -2: the device could not be read; -1: it has no room for a table. */
    ERRP_SET(errp, rc == -2 ? VERR_DEV_IO_ERROR : VERR_INVALID_PARAMETER, "%s", msg);
    return -1;
  }
  *no_table = list.no_table != 0;
  const bool valid = index >= 1 && static_cast<uint32_t>(index) <= list.count;
  if (valid) {
    out->start = list.vols[index - 1].start * list.sector_size;
    out->length = list.vols[index - 1].length * list.sector_size;
  } else if (list.no_table != 0) {
    /* A web, FTP or qnsd server's file is served as its bytes: a disk image
     * there is not decoded, and its partitions are not these. */
    const int type = str_url_type(url);
    const bool remote = type == STR_URL_TYPE_HTTP || type == STR_URL_TYPE_FTP || type == STR_URL_TYPE_QNP;
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "vol_idx=%d valid values: 0-1 (no partition table: 0 and 1 are both the whole disk%s)", index,
             remote ? "; a remote file is served as its own bytes, a disk image there is not decoded: copy it here "
                      "and name the local copy"
                    : "");
  } else {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "vol_idx=%d valid values: 0-%d (0: the whole disk)", index,
             static_cast<int>(list.count));
  }
  libpart_free(&list);
  return valid ? 0 : -1;
}
