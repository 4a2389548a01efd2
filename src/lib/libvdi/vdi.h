/* Read-only reader of VDI disk images: a 512-byte header, a block map of one
 * u32 slot index per block and a data area of fixed-size blocks. Blocks the
 * image never allocated read as zeros. Failures after open are written into
 * the error record the caller handed to vdi_open. */
#pragma once
#include <stdint.h>

#include "libpal/comm/verr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open image; used by one thread at a time. */
typedef struct vdi_ctx vdi_ctx;

/* Opens the image at path with the os_file open flags. errp receives the
 * reason of a failed open and, while the image is open, of every later
 * failure: it must outlive the context. Null on failure. */
vdi_ctx *vdi_open(const char *path, uint32_t oflag, errp_t *errp);
void vdi_close(vdi_ctx *ctx);

/* Disk size in bytes from the header; -1 when it does not fit an int64_t. */
int64_t vdi_get_size(vdi_ctx *ctx);
/* whence 0: offset; 1: position + offset; any other: disk size + offset.
 * The new position, or -1 (position unchanged) when outside [0, disk size). */
int64_t vdi_seek(vdi_ctx *ctx, int64_t offset, int whence);
/* Reads length bytes at the position and advances it; bytes past the end of
 * the disk read as zeros, an allocated block that the file does not hold
 * fails the read (VERR_DEV_IO_ERROR). length, or -1 with the reason in the
 * error record. */
int64_t vdi_read(vdi_ctx *ctx, void *buf, uint64_t length);

#ifdef __cplusplus
}
#endif
