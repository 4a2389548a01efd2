/* The plug-in adapter: the bdrv_ops slots of every driver whose engine is a
 * comm_plugin_ops table. Engines write their own failures into the device's
 * last error; the adapter adds texts only for what it refuses itself. */
#include "libblock/bd_plugin.h"

#include <algorithm>

#include "libblock/bd_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

comm_plugin_handle *handle_of(void *h) { return static_cast<comm_plugin_handle *>(h); }

/* Error records name the adapter operation that set them. */
#define PLUGIN_FAIL(ctx, code, ...) (BD_ERR((ctx), (code), __VA_ARGS__), -1)

}  // namespace

// The engine is opened first, then the handle is allocated, then the device facts are copied into
// the bd_ctx. Reads, writes, the size query and the driver information all rely on those copies,
// so none of them may run before this returns a handle.
extern "C" void *comm_plugin_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  // The version is compared before any slot is called, because a table of another version may be
  // laid out differently.
  const comm_plugin_ops *ops = req->plugin;
  if (ops == nullptr || ops->version != COMM_PLUGIN_VERSION) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "plug-in table missing or of an unknown version");
    return nullptr;
  }
  // The engine keeps the pointer to ctx->errp, so ctx has to outlive the engine handle.
  void *engine = ops->open(url, req->oflag, req->user, &ctx->errp, req->url);
  // The engine has already put its reason in ctx->errp, and a text added here would replace it.
  if (engine == nullptr) return nullptr;
  auto *h = static_cast<comm_plugin_handle *>(os_malloc0(sizeof(comm_plugin_handle)));
  if (h == nullptr) {
    // No handle exists yet to reach the engine through, so it is closed here or it would leak.
    ops->close(engine);
    BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
    return nullptr;
  }
  h->engine = engine;
  h->ops = ops;
  /* Without a type operation the device is fixed-size, and the device record
   * says so too, as the driver information does. */
  h->type = ops->type != nullptr ? ops->type(engine) : static_cast<uint32_t>(BD_TYPE_BDEV);
  ctx->type = h->type;
  // The adapter asks the engine for its size only here; later range checks use this recorded
  // value.
  ctx->size = ops->size(engine);
  ctx->sector_size = ops->sector_size(engine);
  ctx->share_key = ops->share_key != nullptr ? ops->share_key(engine) : 0;
  return h;
}

/* The engine's result: a failed final write reaches bd_close. */
extern "C" int comm_plugin_close(void *hp)
{
  comm_plugin_handle *h = handle_of(hp);
  if (h == nullptr) return 0;
  // The result is taken before the handle is freed, since both the table and the engine pointer
  // live in it.
  const int rc = h->ops->close(h->engine);
  os_free(h);
  return rc < 0 ? -1 : 0;
}

extern "C" int64_t comm_plugin_read(bd_ctx *ctx, void *hp, int64_t offset, void *buf, uint64_t len)
{
  comm_plugin_handle *h = handle_of(hp);
  if (offset < 0) return PLUGIN_FAIL(ctx, VERR_INVALID_PARAMETER, nullptr);
  const uint64_t off = static_cast<uint64_t>(offset);
  // With a size of 1000, a read of 200 bytes at 900 becomes 100. At offset 1000 or beyond the
  // count is 0, and testing off first keeps the unsigned subtraction from wrapping.
  const uint64_t n = std::min(off < ctx->size ? ctx->size - off : 0, len);
  if (n == 0) return 0;
  const int64_t got = h->ops->pread(h->engine, buf, n, off);
  return got < 0 ? -1 : got;
}

extern "C" int64_t comm_plugin_write(bd_ctx *ctx, void *hp, int64_t offset, const void *buf, uint64_t len)
{
  comm_plugin_handle *h = handle_of(hp);
  if (offset < 0) return PLUGIN_FAIL(ctx, VERR_INVALID_PARAMETER, nullptr);
  const uint64_t off = static_cast<uint64_t>(offset);
  // Only a fixed-size device is cut at ctx->size; for other types the engine gets the full length,
  // even past the recorded end.
  if (h->type == BD_TYPE_BDEV) {
    if (off > ctx->size) {
      LOGE(BD_TAG, "roffset=%ld > fsize=%ld\n", static_cast<long>(off), static_cast<long>(ctx->size));
      return 0;
    }
    // off is at most ctx->size here, so the subtraction cannot wrap. A write may come back short:
    // 200 bytes at 900 on a 1000-byte device pass on 100.
    len = std::min(len, ctx->size - off);
    if (len == 0) return 0;
  }
  const int64_t put = h->ops->pwrite(h->engine, buf, len, off);
  return put < 0 ? -1 : put;
}

extern "C" int64_t comm_plugin_size(bd_ctx *ctx, void *) { return static_cast<int64_t>(ctx->size); }

extern "C" int comm_plugin_ioctl(bd_ctx *ctx, void *hp, uint32_t code, void *arg, uint32_t arglen)
{
  comm_plugin_handle *h = handle_of(hp);
  switch (code) {
    case BD_IOCTL_SYNC:
      // A missing sync is reported as an error, so the caller does not take unflushed data for
      // flushed.
      if (h->ops->sync == nullptr) return PLUGIN_FAIL(ctx, VERR_NOT_SUPPORTED, "Not supported.");
      return h->ops->sync(h->engine) < 0 ? -1 : 0;
    case BD_IOCTL_GET_PACK_TYPE:
      if (arg == nullptr || arglen < sizeof(uint32_t)) return PLUGIN_FAIL(ctx, VERR_INVALID_PARAMETER, nullptr);
      *static_cast<uint32_t *>(arg) = 0;
      return 0;
    case BD_IOCTL_GET_DRV_INFO: {
      if (arg == nullptr || arglen < sizeof(os_file_info_t)) return PLUGIN_FAIL(ctx, VERR_INVALID_PARAMETER, nullptr);
      auto *info = static_cast<os_file_info_t *>(arg);
      info->type = static_cast<int32_t>(h->type);
      info->size = static_cast<int64_t>(ctx->size);
      str_sprintf_s(info->media_name, sizeof info->media_name, "%s=%s", "bd_type", h->ops->drv->name);
      if (h->ops->info != nullptr) {
        char text[256] = {};
        // The result is ignored: an engine that writes nothing leaves the zeroed text empty, and
        // no info item is added.
        h->ops->info(h->engine, text, sizeof text);
        text[sizeof text - 1] = '\0';
        if (text[0] != '\0') {
          /* A long text is cut to the record rather than emptying it. */
          char item[sizeof text + 8];
          // The item always fits: ";info=" takes 6 bytes, the text at most 255 and the terminator
          // 1, which is 262 of 264.
          str_sprintf_s(item, sizeof item, ";%s=%s", "info", text);
          str_safecat_trunc(info->media_name, sizeof info->media_name, item);
        }
      }
      return 0;
    }
    default:
      break; /* BD_IOCTL_TRUNCATE and every other code */
  }
  return PLUGIN_FAIL(ctx, VERR_NOT_SUPPORTED, "Not supported.");
}

extern "C" const bdrv_ops *comm_plugin_driver(bdrv_ops *drv, const comm_plugin_ops *plugin, uint32_t type,
                                              const char *name,
                                              int (*probe)(const char *, uint32_t, const comm_plugin_ops *))
{
  *drv = bdrv_ops{
      .type = type,
      .plugin = plugin,
      .name = name,
      .probe = probe,
      .open = comm_plugin_open,
      .close = comm_plugin_close,
      .read = comm_plugin_read,
      .readz = nullptr,
      .write = comm_plugin_write,
      .writez = nullptr,
      .size = comm_plugin_size,
      .ioctl = comm_plugin_ioctl,
  };
  return drv;
}
