/* Dynamic libraries through dlopen/dlsym. A bare file name is searched by the
 * loader only in its own paths; libraries shipped with the service sit beside
 * its executable, so os_dlopen2 looks there as well. */
#include "libpal/os/os_dl.h"

#include <dlfcn.h>
#include <string.h>

#include "libpal/os/os_fs.h"
#include "libpal/pal.h"

#define TAG "pal"

extern "C" {

void *os_dlopen(const char *name)
{
  PL_CHK_ASSERT(name, nullptr);
  return dlopen(name, RTLD_LAZY);
}

void *os_dlsym(void *h, const char *name)
{
  PL_CHK_ASSERT(h && name, nullptr);
  return dlsym(h, name);
}

void *os_dlopen2(const char *name)
{
  PL_CHK_ASSERT(name, nullptr);
  LOGV(TAG, "dll=%s\n", name);
  void *h = os_dlopen(name);
  if (h != nullptr) return h;
  /* dlerror clears itself when read: keep the first failure's text. */
  const char *why = dlerror();
  char reason[1024];
  str_safecopy_trunc(reason, sizeof(reason), why != nullptr ? why : "");
  if (strchr(name, '/') == nullptr) {
    char path[4096];
    if (os_exe_get_dir(path, sizeof(path)) == 0 && str_safecat(path, sizeof(path), name) == 0) {
      h = os_dlopen(path);
      if (h != nullptr) return h;
    }
  }
  LOGV(TAG, "os_dlopen %s error: %s\n", name, reason);
  return nullptr;
}

}  // extern "C"
