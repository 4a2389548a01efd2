/* The disk-image driver "smif": VMDK, VHD/VHDX, EWF segment sets, split raw
 * and QCOW images read through their image libraries, chosen by file name;
 * EWF images can also be created. */
#pragma once
#include "libblock/bd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's table; the first call fills the format table. */
const bdrv_ops *bdrv_smif_drv(void);

#ifdef __cplusplus
}
#endif
