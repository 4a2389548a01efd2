/* The qnz compressed image: one file holding a device's bytes in blocks packed
 * with one codec of the codec table, written strictly at the tail and read at
 * any offset. A side file (image path + "_off") remembers where index points
 * start while the image grows; finishing copies it into a trailer.
 *
 * Every failure after the open is written into the error record handed to
 * qnz_open, which must outlive the handle. */
#pragma once
#include <stdint.h>

#include "libpal/comm/verr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QNZ_HEAD_SIZE 64u
#define QNZ_CACHE_BYTES 0x10000000u        /* decoded blocks kept by the process, all images together */
#define QNZ_BLOCK_LEN_MAX 0x8000000u       /* largest block_len a reader accepts: half of the above */
#define QNZ_SET_BLOCK_LEN_LIMIT 0x8000000u /* a new image takes block_len below this */
#define QNZ_OFF_BLKSIZE_DEFAULT 0x8000000u /* logical distance between index points */
#define QNZ_TRAILER_MAX 104857600u         /* bytes of trailer entries */

/* An open image; used by one thread at a time. The decoded blocks of an
 * image are shared by all its handles in the process. */
typedef struct qnz_handle qnz_handle;

/* os_file open flags. With write access (OS_FILE_WRONLY or OS_FILE_RDWR) the
 * file is opened OS_FILE_RDWR; an empty file is a new image. Null on failure
 * with the reason in errp. */
qnz_handle *qnz_open(const char *path, uint32_t oflag, errp_t *errp);
/* 0, or -1 when the header of an image written through h could not be
 * brought up to date (the reason in the error record); h is gone either way. */
int qnz_close(qnz_handle *h);

/* Offsets are logical; -1 is the handle's position. Bytes read, 0 at the end, -1. */
int64_t qnz_pread(qnz_handle *h, int64_t offset, void *buf, uint64_t len);
/* The packed record of the block at a block-aligned offset, unpacked nowhere:
 * its plain length (0 at the end, -1), the packed length in *packed. cap must
 * be 2 x block_len or more. */
int64_t qnz_preadz(qnz_handle *h, int64_t offset, void *buf, uint64_t cap, uint64_t *packed);
/* Packs and appends one block of at most block_len bytes at the end of the
 * logical data (offset -1 or file_len): len or -1. A block shorter than
 * block_len makes the image final. */
int64_t qnz_pwrite(qnz_handle *h, int64_t offset, const void *buf, uint64_t len);
/* Appends one block already packed with the image's codec; a packed length
 * of 0 means buf is plain and is packed here. The plain length or -1. */
int64_t qnz_pwritez(qnz_handle *h, int64_t offset, const void *buf, uint64_t plain_len, uint64_t packed_len);

int64_t qnz_size(qnz_handle *h);
int qnz_set_offset(qnz_handle *h, int64_t offset); /* 0 or -1 */
int64_t qnz_get_offset(qnz_handle *h);
/* Only 0: the image becomes a new, empty one. 1 or 0. */
int qnz_truncate(qnz_handle *h, uint64_t length);
/* 1 or 0; an image that can no longer change has nothing to flush (1). */
int qnz_sync(qnz_handle *h);
/* The finish step: the side file becomes the image's trailer; 0 or -1. */
int qnz_woff_cache_write_to_file(qnz_handle *h);

uint32_t qnz_get_block_len(qnz_handle *h);
uint32_t qnz_get_pack_type(qnz_handle *h);
uint32_t qnz_get_sector_size(qnz_handle *h);
/* The three parameters change only on a new image before its first record;
 * each setter gives 0 or -1. qnz_set_pack_param checks all three first and
 * changes nothing when one is refused. */
int qnz_set_block_len(qnz_handle *h, uint32_t len);
int qnz_set_pack_type(qnz_handle *h, uint32_t codec);
int qnz_set_sector_size(qnz_handle *h, uint32_t size);
int qnz_set_pack_param(qnz_handle *h, uint32_t codec, uint64_t block_len, uint32_t sector_size);
/* 1 for an image that this open created from an empty file. */
int qnz_is_new(qnz_handle *h);
/* 5 when the image is final (its last block is short), else 2. */
int qnz_get_type(qnz_handle *h);

#ifdef __cplusplus
}
#endif
