/* Allocations that cannot fail for their callers: when memory runs out they
 * log a crit record, which ends the process, instead of returning NULL. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"

extern "C" void *safe_malloc(size_t size)
{
  void *p = os_malloc(size);
  if (p != nullptr) {
    memset(p, 0, size);
    return p;
  }
  int eno = errno;
  LOGC("pal", "Failed to malloc %zu bytes of memory: %s. Bailing out", size, strerror(eno));
  /* The crit record ends the process; never hand out the missing block. */
  exit(1);
}

extern "C" char *safe_strdup(const char *text)
{
  if (text == nullptr) {
    LOGC("pal", "safe_strdup called with NULL which would have crashed strdup. Bailing out");
    exit(1);
  }
  char *copy = os_strdup(text);
  if (copy == nullptr) {
    int eno = errno;
    LOGC("pal", "Failed to duplicate a string: %s. Bailing out", strerror(eno));
    exit(1);
  }
  return copy;
}
