/* The block driver "qni": any URL carrying the query key "wcache", or a local
 * path ending in ".qni" (any case), goes to the qni container (cache or RAID
 * set) through the plug-in adapter. */
#include "libblock/bdrv_qni.h"

#include "libpal/string/str_list.h"
#include "libpal/string/url.h"
#include "libqni/qni.h"

namespace {

bdrv_ops g_qni_drv;
comm_plugin_ops g_qni_plugin;

}  // namespace

extern "C" int bdrv_qni_probe(const char *url, uint32_t, const comm_plugin_ops *) {
  if (url_query_has(url, "wcache")) return 0;
  if (str_url_type(url) != STR_URL_TYPE_FILE) return -1;
  char path[4096];
  if (url_get_path(url, path, sizeof path) != 0) return -1;
  return str_ends_with_nocase(path, ".qni") ? 0 : -1;
}

/* Filled during the single-threaded start-up (twice: first-probed and
 * registered driver are the same tables). */
extern "C" const bdrv_ops *bdrv_qni_drv(void) {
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
  };
  g_qni_drv = bdrv_ops{
      .type = BDRV_QNI,
      .plugin = &g_qni_plugin,
      .name = "qni",
      .probe = bdrv_qni_probe,
      .open = comm_plugin_open,
      .close = comm_plugin_close,
      .read = comm_plugin_read,
      .readz = nullptr,
      .write = comm_plugin_write,
      .writez = nullptr,
      .size = comm_plugin_size,
      .ioctl = comm_plugin_ioctl,
  };
  qni_lib_init();
  return &g_qni_drv;
}
