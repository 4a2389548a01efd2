/* The block driver "vmdk2": the VMDK stream writer behind the plug-in
 * adapter. Only writable opens are taken; a read-only open of the same path
 * goes on to the disk-image driver, which reads VMDK images. */
#include "libblock/bdrv_vmdk2.h"

#include "libpal/string/str_list.h"
#include "libpal/string/url.h"
#include "libvmdk/vmdk_writer.h"

namespace {

bdrv_ops g_vmdk2_drv;
comm_plugin_ops g_vmdk2_plugin;

}  // namespace

extern "C" int bdrv_vmdk2_probe(const char *url, uint32_t oflag, const comm_plugin_ops *) {
  if ((oflag & OS_FILE_RDONLY) != 0) return -1;
  if (str_url_type(url) != STR_URL_TYPE_FILE) return -1;
  char path[4096];
  if (url_get_path(url, path, sizeof path) != 0) return -1;
  return str_ends_with_nocase(path, ".vmdk") ? 0 : -1;
}

/* Filled during the single-threaded start-up; the plug-in table and the
 * driver point at each other. */
extern "C" const bdrv_ops *bdrv_vmdk2_drv(void) {
  g_vmdk2_plugin = comm_plugin_ops{
      .version = COMM_PLUGIN_VERSION,
      .drv = &g_vmdk2_drv,
      .open = vmdk_plug_open,
      .close = vmdk_close,
      .info = nullptr,
      .size = vmdk_get_size,
      .sector_size = vmdk_get_sector_size,
      .type = vmdk_get_type,
      .pread = vmdk_pread,
      .pwrite = vmdk_pwrite,
      .sync = vmdk_sync,
  };
  g_vmdk2_drv = bdrv_ops{
      .type = BDRV_VMDK2,
      .plugin = &g_vmdk2_plugin,
      .name = "vmdk2",
      .probe = bdrv_vmdk2_probe,
      .open = comm_plugin_open,
      .close = comm_plugin_close,
      .read = comm_plugin_read,
      .readz = nullptr,
      .write = comm_plugin_write,
      .writez = nullptr,
      .size = comm_plugin_size,
      .ioctl = comm_plugin_ioctl,
  };
  return &g_vmdk2_drv;
}
