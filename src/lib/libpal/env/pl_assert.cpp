/* The end of a failed fatal check and the stack dump of failed checks.
 * The crash is a real memory fault so that the fault handler, not this
 * code, decides how the process ends. */
#include "libpal/env/pl_assert.h"

#include <stdint.h>

extern "C" {

/* The null pointer is laundered through an asm barrier so the compiler cannot
 * turn the store into a trap instruction (SIGILL instead of SIGSEGV), and the
 * sanitizer's null check is off because the fault is the point. */
__attribute__((no_sanitize("undefined"))) void pl_assert_crash(void)
{
  volatile int *p = nullptr;
  asm volatile("" : "+r"(p));
  *p = 0;
  for (;;) {
    /* Only reached when something ignored the fault. */
    asm volatile("" ::: "memory");
  }
}

/* No stack text is available on this platform, so nothing is logged. */
void pl_dump_stack(void) {}

}  // extern "C"
