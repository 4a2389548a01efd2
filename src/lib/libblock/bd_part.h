/* Partition tables of a device URL: the partition reader run over a device
 * that the block layer opens read-only. This is how the "vol_idx" option of
 * a device URL finds its window. */
#pragma once
#include "libpart/libpart.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0; -1 when the device cannot be opened or is smaller than one sector; -2
 * when a table reader could not read the device. msg (4096 bytes, may be
 * null) gets the reason. Free the list with libpart_free. */
int libpart_get(const char *url, part_vols *list, char *msg);
/* 0 with the byte start and size of partition index (from 1), or -1 with
 * the reason in msg. */
int libpart_get_vol(const char *url, int index, part_vol *out, char *msg);

#ifdef __cplusplus
}
#endif
