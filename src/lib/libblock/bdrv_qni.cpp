/* The block driver "qni": any URL carrying the query key "wcache", or a local
 * path ending in ".qni" (any case), goes to the qni container (cache or RAID
 * set) through the plug-in adapter. */
#include "libblock/bdrv_qni.h"

#include "libblock/bdrv_engine.h"
#include "libpal/string/url.h"
#include "libqni/qni.h"

namespace {

bdrv_ops g_qni_drv;
comm_plugin_ops g_qni_plugin;

}  // namespace

extern "C" int bdrv_qni_probe(const char *url, uint32_t, const comm_plugin_ops *)
{
  if (url_query_has(url, "wcache")) return 0;
  return bdrv_probe_file_ext(url, ".qni");
}

/* Filled during the single-threaded start-up (twice: first-probed and
 * registered driver are the same tables). */
extern "C" const bdrv_ops *bdrv_qni_drv(void)
{
  g_qni_plugin = comm_plugin_ops{
      .version = COMM_PLUGIN_VERSION,
      .drv = &g_qni_drv,
      .open = qni_open,
      .close = qni_close,
      .info = qni_get_info,
      .size = qni_get_size,
      .sector_size = qni_get_sector_size,
      .type = nullptr,
      .pread = qni_pread,
      .pwrite = qni_pwrite,
      .sync = qni_sync,
      .share_key = qni_share_key,
  };
  qni_lib_init();
  return comm_plugin_driver(&g_qni_drv, &g_qni_plugin, BDRV_QNI, "qni", bdrv_qni_probe);
}

extern "C" int bdrv_qni_writable(const bd_ctx *ctx, errp_t *errp)
{
  const auto *h = static_cast<const comm_plugin_handle *>(ctx->handle);
  return h != nullptr ? qni_writable(h->engine, errp) : 1;
}
