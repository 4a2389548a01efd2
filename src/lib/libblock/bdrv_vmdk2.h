/* The block driver "vmdk2": writable opens of ".vmdk" paths create or
 * continue a streamOptimized VMDK image through the stream writer; read-only
 * opens of the same paths are left to the disk-image driver. */
#pragma once
#include "libblock/bd_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

const bdrv_ops *bdrv_vmdk2_drv(void);
/* 0 accepts, -1 refuses; looks at the URL text and the flags only. */
int bdrv_vmdk2_probe(const char *url, uint32_t oflag, const comm_plugin_ops *plugin);

#ifdef __cplusplus
}
#endif
