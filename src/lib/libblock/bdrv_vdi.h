/* The block driver "vdi": VDI disk images (".vdi" paths) opened read-only
 * through the VDI reader. */
#pragma once
#include "libblock/bd.h"

#ifdef __cplusplus
extern "C" {
#endif

const bdrv_ops *bdrv_vdi_drv(void);

#ifdef __cplusplus
}
#endif
