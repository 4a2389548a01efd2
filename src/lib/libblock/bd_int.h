/* Shared inside the block layer: the log tag, the window and type rules, and
 * the steps that the open, I/O and control files hand to each other. */
#pragma once
#include <stdint.h>

#include "libblock/bd.h"

#define BD_TAG "block2"

/* Bridging and sector checks apply to disks and fixed-size devices only. */
inline bool bd_fixed_type(const bd_ctx *ctx) { return ctx->type == BD_TYPE_DISK || ctx->type == BD_TYPE_BDEV; }
/* Opened for writing: the read-only bit wins, as it does for local files. */
inline bool bd_writable(const bd_ctx *ctx)
{
  return (ctx->oflag & OS_FILE_RDONLY) == 0 && OS_FILE_IS_WRITE(ctx->oflag);
}
inline bool bd_valid_sector_size(uint32_t s) { return s == 512 || s == 1024 || s == 2048 || s == 4096; }

/* The device's last error, set with the caller's place. */
#define BD_ERR(ctx, code, ...) ERRP_SET(&(ctx)->errp, (code), __VA_ARGS__)

/* Network time-outs a URL may ask for, in seconds: the range the client ini
 * allows. A larger value would hold a connection's thread on a stalled peer
 * long after its client left. */
#define BD_TIMEOUT_MIN 1
#define BD_TIMEOUT_MAX 600
/* The time-out option key of url held to that range; absent or 0: def (bd_open.cpp). */
extern "C" uint32_t bd_timeout_option(const char *url, const char *key, uint32_t def);

/* Driver information made layer-true: sector size, position, size (bd_ioctl.cpp). */
int bd_drv_info_raw(bd_ctx *ctx, os_file_info_t *info);
int bd_get_info_imp(bd_ctx *ctx, bd_info *info);

/* For drivers that keep no codec and no file of their own: the size fixed at
 * open, and the two control codes they answer (pack type 0, and the
 * information record with "bd_type=" and the driver's name); any other code
 * fails with -37 (bd_drv.cpp). */
int64_t bdrv_fixed_size(bd_ctx *ctx, void *h);
int bdrv_basic_ioctl(bd_ctx *ctx, const char *name, uint32_t code, void *arg, uint32_t arglen);

/* true when every key of url's query is read by the layer or by drv (or
 * goes on to the URL's server or to the source drv opens); else false with
 * the unknown key named in errp, -2 (bd_query.cpp). */
bool bd_query_check(const char *url, const bdrv_ops *drv, errp_t *errp);

/* The byte start and size of partition index (from 1) of url, which is
 * opened read-only for the opener user (as bd_open2s's); 0, or -1 with the
 * reason in errp: the open's own code,
 * -2 for an index the table does not have (bd_part.cpp). no_table: set to
 * whether the device holds no table (partition 1 is then the whole device). */
struct part_vol;
int bd_part_vol(const char *url, int index, part_vol *out, bool *no_table, void *user, errp_t *errp);

/* Attaches the cipher that the "alg" and "key" options ask for; 0, or -1 with
 * the reason in errp (bd_cipher.cpp). */
int bd_cipher_attach(bd_ctx *ctx, const char *url, errp_t *errp);
void bd_cipher_detach(bd_ctx *ctx);
