/* The block driver "aff4": ".aff4" images served read-only through an AFF4
 * library loaded at run time ("libaff4.dll", then "libaff4.so"). */
#pragma once
#include "libblock/bd.h"

#ifdef __cplusplus
extern "C" {
#endif

const bdrv_ops *bdrv_aff4_drv(void);

#ifdef __cplusplus
}
#endif
