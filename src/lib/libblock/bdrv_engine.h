/* The frame shared by the drivers whose whole work is done by a storage
 * engine (qnz, vdi, qnsd): a probe by file-name extension, the argument check
 * of the control codes, and the answer to a code the engine does not take.
 * Each driver maps its slots one to one onto its engine and hands the engine
 * the device's last error, so engine failures need no translation here. */
#pragma once
#include <stdint.h>

#include "libblock/bd_int.h"

/* 0 when url is a local file ("file" scheme or a plain path) whose path ends
 * in ext, compared in any case; else -1. */
int bdrv_probe_file_ext(const char *url, const char *ext);

/* The argument record of a control code, or null with -2 in the last error
 * when it is missing or too short. */
template <typename T>
T *bdrv_arg(bd_ctx *ctx, void *arg, uint32_t arglen)
{
  if (arg == nullptr || arglen < sizeof(T)) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  return static_cast<T *>(arg);
}

/* -37 "Not supported." in the last error; -1. */
int bdrv_not_supported(bd_ctx *ctx);
