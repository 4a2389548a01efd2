/* Reads, writes and positions of a block device: the NBD request path.
 * Every transfer is turned into a device offset, held inside the device's
 * window, bridged to whole sectors on disks and fixed-size devices, and
 * passed through the cipher. Nothing here allocates or logs per call. */
#include <string.h>

#include <algorithm>

#include "libblock/bd_cipher.h"
#include "libblock/bd_int.h"
#include "libblock/bdrv_qni.h"
#include "libpal/utils/unit_lock.h"

namespace {

/* A transfer's device offset; -1 lets the driver use its own position. */
struct DevPos {
  int64_t d = -1;
  bool reseek = false; /* the driver's position must follow the transfer */
};

int drv_seek(bd_ctx *ctx, uint64_t d)
{
  bd_seek_t arg{d};
  if (ctx->drv->ioctl == nullptr) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, nullptr);
    return -1;
  }
  return ctx->drv->ioctl(ctx, ctx->handle, BD_IOCTL_SEEK, &arg, sizeof arg) == 0 ? 0 : -1;
}

/* Device offset of a volume-relative offset. A disk or a window needs an
 * explicit offset even for -1: the driver's position is then read here and
 * moved on after the transfer. */
int bd_offset_abs(bd_ctx *ctx, int64_t offset, DevPos *pos)
{
  if (offset < -1) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "offset=%lld invalid", static_cast<long long>(offset));
    return -1;
  }
  uint64_t rel;
  if (offset == -1) {
    if (!ctx->drv_positioned) {
      rel = ctx->offset;
    } else if (!ctx->bounded && !bd_fixed_type(ctx)) {
      pos->d = -1;
      return 0;
    } else {
      os_file_info_t info{};
      if (ctx->drv->ioctl == nullptr ||
          ctx->drv->ioctl(ctx, ctx->handle, BD_IOCTL_GET_DRV_INFO, &info, sizeof info) != 0)
        return -1;
      if (info.offset < 0 || static_cast<uint64_t>(info.offset) < ctx->vol_start) {
        BD_ERR(ctx, VERR_OUT_OF_RANGE, "position %lld before the volume start %llu",
               static_cast<long long>(info.offset), static_cast<unsigned long long>(ctx->vol_start));
        return -1;
      }
      pos->d = info.offset;
      pos->reseek = true;
      return 0;
    }
  } else {
    rel = static_cast<uint64_t>(offset);
  }
  if (rel > static_cast<uint64_t>(INT64_MAX) - ctx->vol_start) {
    BD_ERR(ctx, VERR_OUT_OF_RANGE, "offset=%llu out of range", static_cast<unsigned long long>(rel));
    return -1;
  }
  pos->d = static_cast<int64_t>(rel + ctx->vol_start);
  return 0;
}

/* Bytes of the device from a sector start on, at most one sector: the last
 * sector of a device whose size is not a multiple of the sector size is short. */
uint64_t sector_span(const bd_ctx *ctx, uint64_t a)
{
  return a < ctx->size ? std::min<uint64_t>(ctx->sector_size, ctx->size - a) : 0;
}

int64_t drv_read(bd_ctx *ctx, uint64_t d, void *buf, uint64_t len)
{
  return ctx->drv->read(ctx, ctx->handle, static_cast<int64_t>(d), buf, len);
}
int64_t drv_write(bd_ctx *ctx, uint64_t d, const void *buf, uint64_t len)
{
  return ctx->drv->write(ctx, ctx->handle, static_cast<int64_t>(d), buf, len);
}

/* Whole-sector read at any byte offset: partial head and tail sectors go
 * through the device's sector buffer, the middle straight into buf. The
 * range lies inside the device, so a driver that delivers fewer bytes has
 * lost some: an I/O error, and no byte of the sector buffer is copied. */
int64_t bridged_read(bd_ctx *ctx, uint8_t *buf, uint64_t len, uint64_t d)
{
  const uint64_t s = ctx->sector_size;
  const uint64_t p = d % s;
  uint64_t a = d - p;
  uint64_t done = 0;
  if (p != 0) {
    const uint64_t want = sector_span(ctx, a);
    const int64_t got = drv_read(ctx, a, ctx->sector_buf, want);
    if (got < 0) return -1;
    if (static_cast<uint64_t>(got) != want) {
      BD_ERR(ctx, VERR_DEV_IO_ERROR, "head read failed: offset=%lld exp=%d got=%d", static_cast<long long>(a),
             static_cast<int>(want), static_cast<int>(got));
      return -1;
    }
    done = std::min(len, s - p);
    memcpy(buf, ctx->sector_buf + p, done);
    a += s;
  }
  if (len - done >= s) {
    const uint64_t m = (len - done) / s * s;
    const int64_t got = drv_read(ctx, a, buf + done, m);
    if (got < 0) return -1;
    if (static_cast<uint64_t>(got) != m) {
      BD_ERR(ctx, VERR_DEV_IO_ERROR, "middle read failed: offset=%lld exp=%d got=%d", static_cast<long long>(a),
             static_cast<int>(m), static_cast<int>(got));
      return -1;
    }
    done += m;
    a += m;
  }
  if (done < len) {
    const uint64_t want = sector_span(ctx, a);
    const int64_t got = drv_read(ctx, a, ctx->sector_buf, want);
    if (got < 0) return -1;
    if (static_cast<uint64_t>(got) != want || want < len - done) {
      BD_ERR(ctx, VERR_DEV_IO_ERROR, "tail read failed: offset=%lld exp=%d got=%d", static_cast<long long>(a),
             static_cast<int>(want), static_cast<int>(got));
      return -1;
    }
    memcpy(buf + done, ctx->sector_buf, len - done);
  }
  return static_cast<int64_t>(len);
}

/* A read-modify-write of a partial sector must not interleave with another
 * on the same sector through any other handle (another connection on the
 * same storage): the later write would put back the bytes the earlier one
 * changed. The lock is the storage's 4096-byte block, so handles with
 * different sector sizes on one disk still meet on the same lock. */
/* Read-modify-write of one partial sector at a: n bytes of src go to byte p. */
int rmw_sector(bd_ctx *ctx, uint64_t a, uint64_t p, const uint8_t *src, uint64_t n, const char *read_fmt,
               const char *write_fmt, bool head)
{
  const unit_lock guard(ctx->share_key, a / BD_SECTOR_MAX);
  const uint64_t want = sector_span(ctx, a);
  if (p != 0 || n != want) { /* a write that covers the whole (short) sector needs no read */
    const int64_t got = drv_read(ctx, a, ctx->sector_buf, want);
    if (got < 0) return -1;
    if (static_cast<uint64_t>(got) != want) {
      BD_ERR(ctx, VERR_GENERAL_FAILURE, read_fmt, static_cast<long long>(a), static_cast<int>(want),
             static_cast<int>(got));
      return -1;
    }
  }
  memcpy(ctx->sector_buf + p, src, n);
  const int64_t got = drv_write(ctx, a, ctx->sector_buf, want);
  if (got < 0 && !head) return -1;
  if (static_cast<uint64_t>(got) != want) {
    BD_ERR(ctx, VERR_GENERAL_FAILURE, write_fmt, static_cast<long long>(a), static_cast<int>(want),
           static_cast<int>(got));
    return -1;
  }
  return 0;
}

int64_t bridged_write(bd_ctx *ctx, const uint8_t *buf, uint64_t len, uint64_t d)
{
  const uint64_t s = ctx->sector_size;
  const uint64_t p = d % s;
  uint64_t a = d - p;
  uint64_t done = 0;
  if (p != 0) {
    done = std::min(len, s - p);
    if (rmw_sector(ctx, a, p, buf, done, "head r-m-w read failed: offset=%lld exp=%d got=%d",
                   "head r-m-w write failed: offset=%lld exp=%d got=%d", true) != 0)
      return -1;
    a += s;
  }
  if (len - done >= s) {
    const uint64_t m = (len - done) / s * s;
    const int64_t got = drv_write(ctx, a, buf + done, m);
    if (got < 0) return -1;
    if (static_cast<uint64_t>(got) != m) {
      BD_ERR(ctx, VERR_GENERAL_FAILURE, "middle write failed: offset=%lld exp=%d got=%d", static_cast<long long>(a),
             static_cast<int>(m), static_cast<int>(got));
      return -1;
    }
    done += m;
    a += m;
  }
  if (done < len) {
    if (rmw_sector(ctx, a, 0, buf + done, len - done, "tail r-m-w read failed: offset=%lld exp=%d got=%d",
                   "tail r-m-w write failed: offset=%lld exp=%d got=%d", false) != 0)
      return -1;
  }
  return static_cast<int64_t>(len);
}

int bd_crypt_check(bd_ctx *ctx, uint64_t len, int64_t d)
{
  if (len % BD_CRYPT_UNIT != 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "len=%u crypt must 512 alignment", static_cast<unsigned>(len));
    return -1;
  }
  if (d == -1) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "offset=-1 crypt must 512 alignment");
    return -1;
  }
  if (d % BD_CRYPT_UNIT != 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "offset=%lld crypt must 512 alignment", static_cast<long long>(d));
    return -1;
  }
  return 0;
}

int64_t plain_write(bd_ctx *ctx, const uint8_t *buf, uint64_t len, int64_t d)
{
  if (bd_fixed_type(ctx)) return bridged_write(ctx, buf, len, static_cast<uint64_t>(d));
  return ctx->drv->write(ctx, ctx->handle, d, buf, len);
}

/* Encrypts into the device's own buffer one piece at a time, so the caller's
 * data stays plain. Pieces after the first start on a sector boundary. */
int64_t crypt_write(bd_ctx *ctx, const uint8_t *buf, uint64_t len, int64_t d)
{
  uint64_t done = 0;
  uint64_t piece = BD_CRYPT_CHUNK - static_cast<uint64_t>(d) % ctx->sector_size;
  while (done < len) {
    const uint64_t n = std::min<uint64_t>(len - done, piece);
    const uint64_t at = static_cast<uint64_t>(d) + done;
    if (ctx->cipher_ops->encrypt(ctx->cipher, at, buf + done, ctx->crypt_buf, n) != 0) {
      BD_ERR(ctx, VERR_GENERAL_FAILURE, "encrypt failed: offset=%llu len=%llu", static_cast<unsigned long long>(at),
             static_cast<unsigned long long>(n));
      return -1;
    }
    const int64_t got = plain_write(ctx, ctx->crypt_buf, n, static_cast<int64_t>(at));
    if (got < 0) return done != 0 ? static_cast<int64_t>(done) : -1;
    done += static_cast<uint64_t>(got);
    if (static_cast<uint64_t>(got) < n) break;
    piece = BD_CRYPT_CHUNK;
  }
  return static_cast<int64_t>(done);
}

}  // namespace

extern "C" uint32_t bd_io_unit(bd_ctx *ctx)
{
  if (bd_is_invalid_handle(ctx)) return 0;
  return ctx->cipher != nullptr ? BD_CRYPT_UNIT : 1;
}

extern "C" int bd_set_offset(bd_ctx *ctx, int64_t offset)
{
  if (bd_is_invalid_handle(ctx)) return -1;
  if (offset < 0 || static_cast<uint64_t>(offset) > static_cast<uint64_t>(INT64_MAX) - ctx->vol_start) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  const uint64_t d = static_cast<uint64_t>(offset) + ctx->vol_start;
  if (ctx->drv_positioned && drv_seek(ctx, d) != 0) return -1;
  ctx->offset = d - ctx->vol_start;
  return 0;
}

extern "C" int bd_seek(bd_ctx *ctx, int64_t offset) { return bd_set_offset(ctx, offset); }

extern "C" int64_t bd_pread(bd_ctx *ctx, void *buf, uint64_t len, int64_t offset)
{
  if (bd_is_invalid_handle(ctx)) return -1;
  if (buf == nullptr && len != 0) {
    BD_ERR(ctx, VERR_INVALID_POINTER, nullptr);
    return -1;
  }
  if (len == 0) return 0;
  DevPos pos;
  if (bd_offset_abs(ctx, offset, &pos) != 0) return -1;
  if (ctx->bounded) {
    /* Reads end at the end of the window, as reads at the end of a file do. */
    const uint64_t end = ctx->vol_start + ctx->vol_size;
    const uint64_t d = static_cast<uint64_t>(pos.d);
    if (d >= end) return 0;
    len = std::min(len, end - d);
  }
  if (ctx->cipher != nullptr && bd_crypt_check(ctx, len, pos.d) != 0) return -1;

  const int64_t got = bd_fixed_type(ctx)
                          ? bridged_read(ctx, static_cast<uint8_t *>(buf), len, static_cast<uint64_t>(pos.d))
                          : ctx->drv->read(ctx, ctx->handle, pos.d, buf, len);
  if (got < 0) return -1;
  if (pos.reseek && got > 0 && drv_seek(ctx, static_cast<uint64_t>(pos.d + got)) != 0) return -1;
  if (got > 0 && ctx->cipher != nullptr) {
    if (bd_crypt_check(ctx, static_cast<uint64_t>(got), pos.d) != 0) return -1;
    if (ctx->cipher_ops->decrypt(ctx->cipher, static_cast<uint64_t>(pos.d), buf, static_cast<uint64_t>(got)) != 0) {
      BD_ERR(ctx, VERR_GENERAL_FAILURE, "decrypt failed: offset=%lld len=%lld", static_cast<long long>(pos.d),
             static_cast<long long>(got));
      return -1;
    }
  }
  return got;
}

extern "C" int bd_takes_writes(bd_ctx *ctx, errp_t *errp)
{
  if (bd_is_invalid_handle(ctx)) return -1;
  if (ctx->drv->write == nullptr || !bd_writable(ctx)) {
    ERRP_SET(errp, VERR_WRITE_PROTECT, "device is opened read-only");
    return 0;
  }
  switch (ctx->drv->type) {
    case BDRV_QNZ:
      /* Its bytes are appended at its end, one block after another, and
       * finished: a write inside it could never succeed. */
      ERRP_SET(errp, VERR_WRITE_PROTECT, "a qnz image is written at its end only, through the block interface");
      return 0;
    case BDRV_QNI:
      return bdrv_qni_writable(ctx, errp) != 0 ? 1 : 0;
    default:
      return 1;
  }
}

extern "C" int64_t bd_pwrite(bd_ctx *ctx, const void *buf, uint64_t len, int64_t offset)
{
  if (bd_is_invalid_handle(ctx)) return -1;
  if (ctx->drv->write == nullptr) {
    BD_ERR(ctx, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  if (!bd_writable(ctx)) {
    BD_ERR(ctx, VERR_ACCESS_DENIED, "device is opened read-only");
    return -1;
  }
  if (buf == nullptr && len != 0) {
    BD_ERR(ctx, VERR_INVALID_POINTER, nullptr);
    return -1;
  }
  if (len == 0) return 0;
  DevPos pos;
  if (bd_offset_abs(ctx, offset, &pos) != 0) return -1;
  if (ctx->bounded) {
    /* Nothing is written past the window: not into the next partition, not
     * past the end of a fixed-size device. */
    const uint64_t d = static_cast<uint64_t>(pos.d) - ctx->vol_start;
    if (d > ctx->vol_size || len > ctx->vol_size - d) {
      BD_ERR(ctx, VERR_DISK_FULL, "write past the end of the volume: offset=%llu len=%llu size=%llu",
             static_cast<unsigned long long>(d), static_cast<unsigned long long>(len),
             static_cast<unsigned long long>(ctx->vol_size));
      return -1;
    }
  }
  int64_t got;
  if (ctx->cipher != nullptr) {
    if (bd_crypt_check(ctx, len, pos.d) != 0) return -1;
    got = crypt_write(ctx, static_cast<const uint8_t *>(buf), len, pos.d);
  } else {
    got = plain_write(ctx, static_cast<const uint8_t *>(buf), len, pos.d);
  }
  if (got < 0) return -1;
  if (pos.reseek && got > 0 && drv_seek(ctx, static_cast<uint64_t>(pos.d + got)) != 0) return -1;
  return got;
}

extern "C" int64_t bd_pread_buf(bd_ctx *ctx, void *buf, uint64_t len, int64_t offset)
{
  if (bd_is_invalid_handle(ctx)) return -1;
  if (offset < 0 || (buf == nullptr && len != 0)) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  uint8_t sector[BD_SECTOR_MAX];
  const uint64_t s = ctx->sector_size;
  uint64_t skip = static_cast<uint64_t>(offset) % s;
  uint64_t a = static_cast<uint64_t>(offset) - skip;
  uint64_t done = 0;
  auto *out = static_cast<uint8_t *>(buf);
  while (done < len) {
    const int64_t got = bd_pread(ctx, sector, s, static_cast<int64_t>(a));
    if (got < 0) return -1;
    /* The whole request or nothing: a caller never gets bytes it did not ask
     * about counted as read. */
    if (static_cast<uint64_t>(got) <= skip ||
        (static_cast<uint64_t>(got) < s && static_cast<uint64_t>(got) - skip < len - done)) {
      BD_ERR(ctx, VERR_GENERAL_FAILURE, "read past the end: offset=%lld len=%llu", static_cast<long long>(offset),
             static_cast<unsigned long long>(len));
      return -1;
    }
    const uint64_t n = std::min(static_cast<uint64_t>(got) - skip, len - done);
    memcpy(out + done, sector + skip, n);
    done += n;
    skip = 0;
    a += s;
  }
  return static_cast<int64_t>(done);
}
