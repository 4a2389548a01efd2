/* Device control of the block layer: the codes that the layer answers itself
 * (positions, window, sector size, device and driver information, pattern
 * writes, the last error), the ones it passes on to the driver, and the
 * small calls built on them (size, sync, truncate, error texts). */
#include <string.h>

#include <string_view>

#include "libblock/bd_int.h"
#include "libqni/qni.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char *kSizeClassNames[] = {"error size type", "fixed size type", "extensible size type",
                                           "unlimited size type"};

const char *type_name(uint32_t type)
{
  switch (type) {
    case BD_TYPE_DIR:
    case BD_TYPE_FILE:
    case BD_TYPE_FILE_UL:
      return "file";
    case BD_TYPE_DEV:
      return "dev";
    case BD_TYPE_DISK:
      return "disk";
    case BD_TYPE_BDEV:
      return "bdev";
    default:
      return "unknown";
  }
}

uint32_t size_class(uint32_t type)
{
  if (type == BD_TYPE_DISK || type == BD_TYPE_BDEV) return BD_SIZE_FIXED;
  if (type == BD_TYPE_FILE) return BD_SIZE_EXTENSIBLE;
  return BD_SIZE_UNLIMITED;
}

/* A window that leaves part of the device outside: driver-level operations
 * that take raw file offsets would reach past it. */
bool windowed(const bd_ctx *ctx) { return ctx->vol_start != 0 || (ctx->bounded && ctx->vol_size < ctx->size); }

/* The argument record of a code, or null (-2 in the last error) when the
 * caller's record is missing or too small. */
template <typename T>
T *arg_as(bd_ctx *ctx, void *arg, uint32_t arglen)
{
  if (arg == nullptr || arglen < sizeof(T)) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  return static_cast<T *>(arg);
}

/* The value of item key in a "k=v;k=v" text. */
void item_value(std::string_view text, std::string_view key, char *out, size_t size)
{
  out[0] = '\0';
  while (!text.empty()) {
    const size_t end = text.find(';');
    const std::string_view item = text.substr(0, end);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) {
      const std::string_view v = item.substr(eq + 1);
      str_safecopy_imp(out, size, v.data(), v.size(), 0);
      return;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

constexpr std::string_view kBdTypePrefix = "bd_type=";

int drv_ioctl(bd_ctx *ctx, uint32_t code, void *arg, uint32_t arglen)
{
  if (ctx->drv->ioctl == nullptr) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, nullptr);
    return -1;
  }
  return ctx->drv->ioctl(ctx, ctx->handle, code, arg, arglen);
}

int64_t pwx_write(void *target, void *buf, uint64_t len, int64_t offset)
{
  return bd_pwrite(static_cast<bd_ctx *>(target), buf, len, offset);
}
int pwx_error(void *target, errp_t *errp) { return bd_get_errp(static_cast<bd_ctx *>(target), errp); }

/* The driver's information as callers see it: a "bd_type=...;info=..." text
 * is reduced to the value of its "info" item. */
int bd_get_drv_info_imp(bd_ctx *ctx, os_file_info_t *info)
{
  if (bd_drv_info_raw(ctx, info) != 0) return -1;
  const std::string_view text(info->media_name);
  if (text.substr(0, kBdTypePrefix.size()) == kBdTypePrefix) {
    char value[sizeof info->media_name];
    item_value(text, "info", value, sizeof value);
    memcpy(info->media_name, value, sizeof value);
  }
  return 0;
}

/* Where the device stands: offset (and the seek), sector size, size class,
 * the window, and whether chained copies can take its raw bytes. */
int position_ioctl(bd_ctx *ctx, uint32_t code, void *arg, uint32_t arglen)
{
  if (code == BD_IOCTL_SEEK) {
    auto *a = arg_as<bd_seek_t>(ctx, arg, arglen);
    if (a == nullptr) return -1;
    if (a->offset > static_cast<uint64_t>(INT64_MAX)) {
      BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
      return -1;
    }
    return bd_set_offset(ctx, static_cast<int64_t>(a->offset));
  }
  if (code == BD_IOCTL_GET_VOLUME) {
    auto *a = arg_as<bd_volume_t>(ctx, arg, arglen);
    if (a == nullptr) return -1;
    a->start = ctx->vol_start;
    a->size = ctx->vol_size;
    return 0;
  }
  if (code == BD_IOCTL_CHAIN_SUPPORT) {
    auto *a = arg_as<uint32_t>(ctx, arg, arglen);
    if (a == nullptr) return -1;
    /* Chained copies move raw file bytes: not through a window or a cipher. */
    *a = ctx->drv->type == BDRV_FILE && !windowed(ctx) && ctx->cipher == nullptr ? 1 : 0;
    return 0;
  }
  /* BD_IOCTL_GET_OFFSET, BD_IOCTL_GET_SECTOR_SIZE, BD_IOCTL_GET_SIZE_TYPE */
  bd_info info;
  if (code == BD_IOCTL_GET_OFFSET ? arg_as<uint64_t>(ctx, arg, arglen) == nullptr
                                  : arg_as<uint32_t>(ctx, arg, arglen) == nullptr)
    return -1;
  if (bd_get_info_imp(ctx, &info) != 0) return -1;
  if (code == BD_IOCTL_GET_OFFSET)
    *static_cast<uint64_t *>(arg) = info.offset;
  else
    *static_cast<uint32_t *>(arg) = code == BD_IOCTL_GET_SECTOR_SIZE ? info.sector_size : info.size_class;
  return 0;
}

/* Codes the driver acts on with raw file offsets or by writing: refused on
 * a window, an encrypted device or a read-only open where they would reach
 * past the layer, then passed on. */
int guarded_drv_ioctl(bd_ctx *ctx, uint32_t code, void *arg, uint32_t arglen)
{
  const bool chained = code == BD_IOCTL_CPREAD_BUF || code == BD_IOCTL_CPWRITE_BUF;
  if (chained && (windowed(ctx) || ctx->cipher != nullptr)) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "chained copies are not supported on a volume window or an encrypted device");
    return -1;
  }
  if (code != BD_IOCTL_CPREAD_BUF && !bd_writable(ctx)) {
    BD_ERR(ctx, VERR_ACCESS_DENIED, "device is opened read-only");
    return -1;
  }
  if (code == BD_IOCTL_TRUNCATE && windowed(ctx)) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "truncate is not supported on a volume window");
    return -1;
  }
  return drv_ioctl(ctx, code, arg, arglen);
}

/* The pattern writer: prepared once, then each write fills its whole range. */
int pwritex_ioctl(bd_ctx *ctx, uint32_t code, void *arg, uint32_t arglen)
{
  if (code == BD_IOCTL_PWRITEX_MAX) {
    auto *a = arg_as<uint64_t>(ctx, arg, arglen);
    if (a == nullptr) return -1;
    *a = BD_PWRITEX_MAX;
    return 0;
  }
  if (code == BD_IOCTL_PWRITEX_INIT) {
    auto *a = arg_as<bd_pwritex_init_t>(ctx, arg, arglen);
    if (a == nullptr) return -1;
    ctx->pwx.write = pwx_write;
    ctx->pwx.vperror = pwx_error;
    ctx->pwx.errp = &ctx->errp;
    return pwritex_init(&ctx->pwx, ctx, a->fill, a->chunk_size);
  }
  /* BD_IOCTL_PWRITEX */
  auto *a = arg_as<bd_pwritex_t>(ctx, arg, arglen);
  if (a == nullptr) return -1;
  if (ctx->pwx.buf == nullptr) {
    BD_ERR(ctx, VERR_INVALID_STATE, "pattern writer not prepared");
    return -1;
  }
  const int64_t n = pwritex_exec(&ctx->pwx, a->length, a->offset);
  if (n < 0) return -1;
  if (static_cast<uint64_t>(n) != a->length) {
    BD_ERR(ctx, VERR_WRITE_ERROR, "pattern write short: %lld of %llu bytes", static_cast<long long>(n),
           static_cast<unsigned long long>(a->length));
    return -1;
  }
  return 0;
}

/* Copies of the layer's records: device and driver information, the last
 * error, the URL. */
int record_ioctl(bd_ctx *ctx, uint32_t code, void *arg, uint32_t arglen)
{
  switch (code) {
    case BD_IOCTL_GET_DRV_INFO: {
      auto *a = arg_as<os_file_info_t>(ctx, arg, arglen);
      return a != nullptr ? bd_get_drv_info_imp(ctx, a) : -1;
    }
    case BD_IOCTL_GET_INFO: {
      auto *a = arg_as<bd_info>(ctx, arg, arglen);
      return a != nullptr ? bd_get_info_imp(ctx, a) : -1;
    }
    case BD_IOCTL_GET_ERRP: {
      auto *a = arg_as<errp_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      errp_copy(a, &ctx->errp);
      return 0;
    }
    default: { /* BD_IOCTL_GET_URL */
      auto *a = arg_as<const char *>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      *a = ctx->url;
      return 0;
    }
  }
}

/* The codes the layer answers or guards, by kind; the rest is the driver's. */
int layer_ioctl(bd_ctx *ctx, uint32_t code, void *arg, uint32_t arglen)
{
  switch (code) {
    case BD_IOCTL_SEEK:
    case BD_IOCTL_GET_OFFSET:
    case BD_IOCTL_GET_SECTOR_SIZE:
    case BD_IOCTL_GET_SIZE_TYPE:
    case BD_IOCTL_GET_VOLUME:
    case BD_IOCTL_CHAIN_SUPPORT:
      return position_ioctl(ctx, code, arg, arglen);
    case BD_IOCTL_CPREAD_BUF:
    case BD_IOCTL_CPWRITE_BUF:
    case BD_IOCTL_TRUNCATE:
    case BD_IOCTL_FINISH:
      return guarded_drv_ioctl(ctx, code, arg, arglen);
    case BD_IOCTL_PWRITEX:
    case BD_IOCTL_PWRITEX_INIT:
    case BD_IOCTL_PWRITEX_MAX:
      return pwritex_ioctl(ctx, code, arg, arglen);
    case BD_IOCTL_GET_DRV_INFO:
    case BD_IOCTL_GET_INFO:
    case BD_IOCTL_GET_ERRP:
    case BD_IOCTL_GET_URL:
      return record_ioctl(ctx, code, arg, arglen);
    default:
      return drv_ioctl(ctx, code, arg, arglen);
  }
}

/* What the layer answers for a qnsd device; the rest is the driver's. */
bool qnsd_layer_code(uint32_t code)
{
  return code == BD_IOCTL_SEEK || code == BD_IOCTL_GET_OFFSET || code == BD_IOCTL_GET_SECTOR_SIZE ||
         code == BD_IOCTL_GET_SIZE_TYPE || code == BD_IOCTL_GET_VOLUME ||
         (code >= BD_IOCTL_GET_DRV_INFO && code <= BD_IOCTL_GET_URL);
}

}  // namespace

int bd_drv_info_raw(bd_ctx *ctx, os_file_info_t *info)
{
  memset(info, 0, sizeof *info);
  if (drv_ioctl(ctx, BD_IOCTL_GET_DRV_INFO, info, sizeof *info) != 0) return -1;
  info->media_name[sizeof info->media_name - 1] = '\0';
  info->block_size = static_cast<int32_t>(ctx->sector_size);
  if (ctx->drv_positioned) {
    const uint64_t pos = info->offset > 0 ? static_cast<uint64_t>(info->offset) : 0;
    info->offset = pos > ctx->vol_start ? static_cast<int64_t>(pos - ctx->vol_start) : 0;
  } else {
    info->offset = static_cast<int64_t>(ctx->offset);
  }
  if (ctx->vol_size != 0) info->size = static_cast<int64_t>(ctx->vol_size);
  return 0;
}

int bd_get_info_imp(bd_ctx *ctx, bd_info *info)
{
  os_file_info_t di;
  if (bd_drv_info_raw(ctx, &di) != 0) return -1;
  memset(info, 0, sizeof *info);
  /* A driver that leaves the device type open (qnz: growing or final) reports it. */
  info->type = ctx->type != 0 ? ctx->type : static_cast<uint32_t>(di.type);
  info->size_class = size_class(info->type);
  info->size_class_name = kSizeClassNames[info->size_class];
  info->sector_size = bd_valid_sector_size(ctx->sector_size) ? ctx->sector_size : 512;
  info->vol_start = ctx->vol_start;
  info->size = di.size > 0 ? static_cast<uint64_t>(di.size) : 0;
  info->offset = static_cast<uint64_t>(di.offset);
  const std::string_view text(di.media_name);
  if (text.substr(0, kBdTypePrefix.size()) == kBdTypePrefix) {
    item_value(text, "bd_type", info->bd_type, sizeof info->bd_type);
    item_value(text, "info", info->info, sizeof info->info);
  } else {
    str_safecopy_trunc(info->info, sizeof info->info, di.media_name);
    str_safecopy(info->bd_type, sizeof info->bd_type, type_name(info->type));
  }
  return 0;
}

extern "C" int bd_ioctl(bd_ctx *ctx, uint32_t code, void *arg, uint32_t arglen)
{
  /* The qni cache name needs no device; it is the qni engine's to answer. */
  if (code == BD_IOCTL_QNI_CACHE_NAME) {
    auto *a = static_cast<bd_qni_cache_name_t *>(arg);
    if (a == nullptr || arglen < sizeof *a || a->path == nullptr || a->out == nullptr) return VERR_INVALID_PARAMETER;
    return qni_cache_file_name(a->path, a->out, a->size) == 0 ? 0 : VERR_BUFFER_OVERFLOW;
  }
  if (bd_is_invalid_handle(ctx)) return -1;
  if (ctx->drv->type == BDRV_QNSD && !qnsd_layer_code(code)) return drv_ioctl(ctx, code, arg, arglen);
  return layer_ioctl(ctx, code, arg, arglen);
}

extern "C" int64_t bd_size(bd_ctx *ctx)
{
  if (bd_is_invalid_handle(ctx)) return -1;
  if (ctx->vol_size != 0) return static_cast<int64_t>(ctx->vol_size);
  return ctx->drv->size != nullptr ? ctx->drv->size(ctx, ctx->handle) : static_cast<int64_t>(ctx->size);
}

extern "C" int bd_sync(bd_ctx *ctx) { return bd_ioctl(ctx, BD_IOCTL_SYNC, nullptr, 0); }

extern "C" int bd_truncate(bd_ctx *ctx, uint64_t length)
{
  bd_truncate_t arg{length};
  return bd_ioctl(ctx, BD_IOCTL_TRUNCATE, &arg, sizeof arg);
}

extern "C" int bd_get_info(bd_ctx *ctx, bd_info *info) { return bd_ioctl(ctx, BD_IOCTL_GET_INFO, info, sizeof *info); }

extern "C" int bd_get_drv_info(bd_ctx *ctx, os_file_info_t *info)
{
  if (bd_is_invalid_handle(ctx)) return -1;
  if (info == nullptr) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  return bd_drv_info_raw(ctx, info);
}

extern "C" int bd_get_errp(bd_ctx *ctx, errp_t *errp) { return bd_ioctl(ctx, BD_IOCTL_GET_ERRP, errp, sizeof *errp); }

extern "C" int bd_get_sector_size(bd_ctx *ctx)
{
  uint32_t s = 0;
  return bd_ioctl(ctx, BD_IOCTL_GET_SECTOR_SIZE, &s, sizeof s) == 0 ? static_cast<int>(s) : -1;
}

extern "C" int bd_errno(bd_ctx *ctx)
{
  if (bd_is_invalid_handle(ctx)) return -1;
  return ctx->errp.code;
}

extern "C" const char *bd_strerror(bd_ctx *ctx)
{
  if (bd_is_invalid_handle(ctx)) return nullptr;
  return errp_msg(&ctx->errp);
}
