/* The driver list of the block layer: filled once at start-up, then only read.
 * A URL is given to the first driver whose probe accepts it: the qni driver
 * first, then the registered drivers newest first, so the file driver, which
 * accepts everything and is registered first, ends every probe. */
#include <mutex>

#include "libblock/bd_int.h"
#include "libpal/pal.h"
#include "libblock/bdrv_aff4.h"
#include "libblock/bdrv_curl.h"
#include "libblock/bdrv_image.h"
#include "libblock/bdrv_qni.h"
#include "libblock/bdrv_qnsd.h"
#include "libblock/bdrv_qnz.h"
#include "libblock/bdrv_vdi.h"
#include "libblock/bdrv_vmdk2.h"
#include "libpal/basic/pl_array.h"
#include "libpal/env/pl_init.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"
#include "libqncli/qncli.h"

namespace {

pl_array_t g_drivers{};                /* const bdrv_ops *, in registration order */
const bdrv_ops *g_first_drv = nullptr; /* probed before the list (qni) */

/* Registration functions in registration order. */
constexpr const bdrv_ops *(*kDrivers[])(void) = {
    bdrv_file_drv, bdrv_mem_drv, bdrv_kmem_drv, bdrv_qnsd_drv,  bdrv_qnz_drv,
    bdrv_qni_drv,                                               /* also the first-probed driver */
    bdrv_curl_drv, bdrv_vdi_drv, bdrv_smif_drv, bdrv_vmdk2_drv, /* after smif: writable ".vmdk" opens are probed here
                                                                   first */
    bdrv_aff4_drv,
};

}  // namespace

extern "C" int bd_drv_register(const bdrv_ops *drv)
{
  if (drv == nullptr || drv->probe == nullptr || drv->open == nullptr) return -1;
  if (g_drivers.items == nullptr && pl_array_init(&g_drivers, 16) != 0) return -1;
  if (pl_array_add(&g_drivers, const_cast<bdrv_ops *>(drv)) != 0) return -1;
  if (drv->type == BDRV_QNI) g_first_drv = drv;
  LOGV(BD_TAG, "driver %s type=%u registered\n", drv->name, drv->type);
  return 0;
}

extern "C" void bd_lib_init(void)
{
  static std::once_flag once;
  std::call_once(once, [] {
    pl_init();
    qncli_find_conf_env();
    for (auto reg : kDrivers) {
      if (bd_drv_register(reg()) != 0) LOGE(BD_TAG, "driver registration failed\n");
    }
  });
}

extern "C" const bdrv_ops *bd_drv_probe(const char *url, uint32_t oflag)
{
  if (url == nullptr) return nullptr;
  if (g_first_drv != nullptr && g_first_drv->probe(url, oflag, g_first_drv->plugin) == 0) return g_first_drv;
  for (uint64_t i = g_drivers.count; i-- > 0;) {
    auto *drv = static_cast<const bdrv_ops *>(g_drivers.items[i]);
    if (drv == g_first_drv) continue;
    if (drv->probe(url, oflag, drv->plugin) == 0) return drv;
  }
  return nullptr;
}

extern "C" int bd_url_drv_type(const char *url)
{
  if (url == nullptr) return 0;
  char work[STR_URL_BUF_SIZE];
  errp_t err;
  if (qncli_url_resolve(url, work, &err) != 0) return 0;
  const bdrv_ops *drv = bd_drv_probe(work, OS_FILE_RDONLY);
  return drv != nullptr ? static_cast<int>(drv->type) : 0;
}

int64_t bdrv_fixed_size(bd_ctx *ctx, void *) { return static_cast<int64_t>(ctx->size); }

int bdrv_basic_ioctl(bd_ctx *ctx, const char *name, uint32_t code, void *arg, uint32_t arglen)
{
  if (code == BD_IOCTL_GET_PACK_TYPE && arg != nullptr && arglen >= sizeof(uint32_t)) {
    *static_cast<uint32_t *>(arg) = 0;
    return 0;
  }
  if (code == BD_IOCTL_GET_DRV_INFO && arg != nullptr && arglen >= sizeof(os_file_info_t)) {
    auto *info = static_cast<os_file_info_t *>(arg);
    info->type = BD_TYPE_BDEV;
    info->size = static_cast<int64_t>(ctx->size);
    str_sprintf_s(info->media_name, sizeof info->media_name, "bd_type=%s", name);
    return 0;
  }
  BD_ERR(ctx, VERR_NOT_SUPPORTED, nullptr);
  return -1;
}
