/* The block driver "qni": "?wcache=" URLs and ".qni" projects, served by the
 * qni container through the plug-in adapter. Probed before every other driver. */
#pragma once
#include "libblock/bd_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

const bdrv_ops *bdrv_qni_drv(void);
/* 0 accepts, -1 refuses; looks at the URL text only. */
int bdrv_qni_probe(const char *url, uint32_t oflag, const comm_plugin_ops *plugin);
/* Whether a device this driver opened takes writes: 1, or 0 with the reason in errp. */
int bdrv_qni_writable(const bd_ctx *ctx, errp_t *errp);

#ifdef __cplusplus
}
#endif
