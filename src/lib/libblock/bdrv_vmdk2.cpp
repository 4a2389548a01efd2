/* The block driver "vmdk2": the VMDK stream writer behind the plug-in
 * adapter. Only writable opens are taken; a read-only open of the same path
 * goes on to the disk-image driver, which reads VMDK images. */
#include "libblock/bdrv_vmdk2.h"

#include "libblock/bdrv_engine.h"
#include "libpal/string/url.h"
#include "libvmdk/vmdk_writer.h"

namespace {

bdrv_ops g_vmdk2_drv;
comm_plugin_ops g_vmdk2_plugin;

/* The writer stores its header when it is closed, also when the layer
 * closes it for a name it refuses after the open: the window is refused
 * here first, on the device the writer will be (fsize bytes, 512-byte
 * sectors). */
void *vmdk2_open(const char *url, uint32_t oflag, void *user, errp_t *errp, const char *curl)
{
  const int64_t fsize = url_query_get_int64(url, "fsize", 0);
  if (fsize > 0 && bd_window_check(url, static_cast<uint64_t>(fsize), 512, errp) != 0) return nullptr;
  return vmdk_plug_open(url, oflag, user, errp, curl);
}

}  // namespace

extern "C" int bdrv_vmdk2_probe(const char *url, uint32_t oflag, const comm_plugin_ops *)
{
  if ((oflag & OS_FILE_RDONLY) != 0) return -1;
  return bdrv_probe_file_ext(url, ".vmdk");
}

/* Filled during the single-threaded start-up; the plug-in table and the
 * driver point at each other. */
extern "C" const bdrv_ops *bdrv_vmdk2_drv(void)
{
  g_vmdk2_plugin = comm_plugin_ops{
      .version = COMM_PLUGIN_VERSION,
      .drv = &g_vmdk2_drv,
      .open = vmdk2_open,
      .close = vmdk_close,
      .info = nullptr,
      .size = vmdk_get_size,
      .sector_size = vmdk_get_sector_size,
      .type = vmdk_get_type,
      .pread = vmdk_pread,
      .pwrite = vmdk_pwrite,
      .sync = vmdk_sync,
      .share_key = nullptr, /* one stream writer per image */
  };
  return comm_plugin_driver(&g_vmdk2_drv, &g_vmdk2_plugin, BDRV_VMDK2, "vmdk2", bdrv_vmdk2_probe);
}
