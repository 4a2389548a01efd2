/* Private to the record layer: its recoverable check (logged with "bsv", so
 * the check's own record stays out of the record sinks). */
#pragma once
#include "liblog/log2.h"
#include "libpal/env/pl_assert.h"

#define BSV_CHK(text, cond, ret)                          \
  do {                                                    \
    if (!(cond)) {                                        \
      LOGE("bsv", "expr[%s]: chk_assert failed\n", text); \
      pl_dump_stack();                                    \
      return ret;                                         \
    }                                                     \
  } while (0)
