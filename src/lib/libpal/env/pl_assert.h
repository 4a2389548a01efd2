/* Argument checks. PL_ASSERT is fatal: it logs "expr[%s]: assert failed\n" at
 * level err and ends the process through the fault handler (status 254).
 * PL_CHK_ASSERT is recoverable: it logs "expr[%s]: chk_assert failed\n" at
 * level err with the call stack and returns ret. */
#pragma once
#include "libpal/env/pal_log.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Stores to address 0; the fault handler turns the fault into exit status 254. */
[[noreturn]] void pl_assert_crash(void);
/* Logs the call stack where the platform gives one; this one gives none. */
void pl_dump_stack(void);
#ifdef __cplusplus
}
#endif

#define PL_ASSERT(expr)                                \
  do {                                                 \
    if (!(expr)) {                                     \
      LOGE("pal", "expr[%s]: assert failed\n", #expr); \
      pl_assert_crash();                               \
    }                                                  \
  } while (0)

#define PL_CHK_ASSERT(expr, ret)                           \
  do {                                                     \
    if (!(expr)) {                                         \
      LOGE("pal", "expr[%s]: chk_assert failed\n", #expr); \
      pl_dump_stack();                                     \
      return ret;                                          \
    }                                                      \
  } while (0)
