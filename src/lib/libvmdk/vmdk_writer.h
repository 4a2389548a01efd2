/* The streamOptimized VMDK writer: creates an image from data that arrives
 * front to back, deflating each 64 KiB grain once when it is complete, and
 * lets an image closed or flushed before it was full be continued later.
 * Memory follows the grains written, not the size of the disk. There is no
 * read path. Its operations form the "vmdk2" driver's plug-in table.
 *
 * Failures after open are written into the error record handed to the open;
 * it must outlive the writer. One thread at a time per writer. */
#pragma once
#include <stdint.h>

#include "libpal/comm/verr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vmdk_writer vmdk_writer;

/* URL query keys: "fsize" (required, bytes of the virtual disk), "pack_level"
 * (deflate level, default 0), "sector_size" (only 512). An empty file makes a
 * new image, an unfinished one is continued; the file is never created. */
vmdk_writer *vmdk_open(const char *url, uint32_t oflag, errp_t *errp);

/* The plug-in operations; h is a vmdk_writer. */
void *vmdk_plug_open(const char *url, uint32_t oflag, void *user, errp_t *errp, const char *curl);
/* Stores what was written, synced, lets go of the file first and frees the
 * writer in every case; 0 or -1. */
int vmdk_close(void *h);
/* Bytes taken (0 past the end), or -1: data must come in order. */
int64_t vmdk_pwrite(void *h, const void *buf, uint64_t len, uint64_t pos);
int64_t vmdk_pread(void *h, void *buf, uint64_t len, uint64_t pos); /* always 0 */
uint64_t vmdk_get_size(void *h);
uint32_t vmdk_get_sector_size(void *h);
uint32_t vmdk_get_type(void *h); /* 5 complete at open, else 2 */
/* What was taken so far, on disk so that a later open continues from it
 * (bytes taken rounded down to a whole grain), or the image complete when
 * every byte was taken; 0 or -1. */
int vmdk_sync(void *h);

/* Grains are deflated by one thread per processor the process may run on (at
 * most 8) and stored in order, so the image is the same whatever the count.
 * Tests fix the count for the writers opened after the call; 0 restores the
 * default. */
void vmdk_set_deflate_threads(int n);

#ifdef __cplusplus
}
#endif
