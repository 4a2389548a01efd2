// The resident memory of the test process, for tests that show an operation
// costs little memory: a count that load on the machine cannot change.
#pragma once

#include <stdio.h>

namespace rsstest {

/* Resident memory of this process, in KiB, or -1. */
inline long rss_kib()
{
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  fclose(f);
  return kib;
}

}  // namespace rsstest
