/* The block driver "qnz": qnz compressed images (".qnz" paths) read at any
 * offset and written at the tail through the qnz engine. */
#pragma once
#include "libblock/bd.h"

#ifdef __cplusplus
extern "C" {
#endif

const bdrv_ops *bdrv_qnz_drv(void);

#ifdef __cplusplus
}
#endif
