/* Argument checks. PL_ASSERT is fatal: it logs "expr[%s]: assert failed\n" and
 * ends the process through the fault handler (status 254). PL_CHK_ASSERT is
 * recoverable: it logs "expr[%s]: chk_assert failed\n" and returns ret. */
#pragma once
#include "liblog/log2.h"

#ifdef __cplusplus
extern "C" {
#endif
[[noreturn]] void pl_assert_crash(void);
void pl_dump_stack(void);
#ifdef __cplusplus
}
#endif

#define PL_ASSERT(expr)                                                  \
  do {                                                                   \
    if (!(expr)) {                                                       \
      LOG2(LOG2_CRIT | LOG2_F_NOEXIT, "pal", "expr[%s]: assert failed\n", #expr); \
      pl_assert_crash();                                                 \
    }                                                                    \
  } while (0)

#define PL_CHK_ASSERT(expr, ret)                                         \
  do {                                                                   \
    if (!(expr)) {                                                       \
      LOGE("pal", "expr[%s]: chk_assert failed\n", #expr);               \
      pl_dump_stack();                                                   \
      return ret;                                                        \
    }                                                                    \
  } while (0)
