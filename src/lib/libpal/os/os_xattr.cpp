/* Extended-attribute calls over the no-follow l*xattr family, with bare
 * names placed in the "user." namespace (the only one unprivileged code may
 * write) and the portable set flags mapped to the system's. */
#include "libpal/os/os_xattr.h"

#include <errno.h>
#include <string.h>
#include <sys/xattr.h>

#include <string_view>

#include "libpal/pal.h"

#define TAG "pal"

namespace {

/* Longest attribute name the kernel takes (XATTR_NAME_MAX) plus a namespace. */
constexpr size_t kNameSize = 256 + 16;

/* The name as the system knows it; false when it does not fit. */
bool system_name(const char *name, char (&out)[kNameSize])
{
  std::string_view n(name);
  for (std::string_view ns : {"user.", "trusted.", "security.", "system."})
    if (n.substr(0, ns.size()) == ns) return str_safecopy(out, sizeof(out), name) == 0;
  int r = str_sprintf_s(out, sizeof(out), "user.%s", name);
  return r >= 0 && static_cast<size_t>(r) < sizeof(out);
}

}  // namespace

extern "C" {

int pl_setxattr_flag_2_os(int flag)
{
  switch (flag) {
    case OS_XATTR_ANY:
      return 0;
    case OS_XATTR_CREATE:
      return XATTR_CREATE;
    case OS_XATTR_REPLACE:
      return XATTR_REPLACE;
    default:
      LOGE(TAG, "flag=%d error: unspport\n", flag);
      return 0;
  }
}

int64_t os_getxattr(const char *path, const char *name, void *buffer, size_t size)
{
  PL_CHK_ASSERT(path && name, -1);
  char sys[kNameSize];
  if (!system_name(name, sys)) {
    errno = ERANGE;
    return -1;
  }
  return lgetxattr(path, sys, buffer, buffer != nullptr ? size : 0);
}

int os_setxattr(const char *path, const char *name, const void *data, size_t size, int flag)
{
  PL_CHK_ASSERT(path && name && (data || size == 0), -1);
  char sys[kNameSize];
  if (!system_name(name, sys)) {
    errno = ERANGE;
    return -1;
  }
  return lsetxattr(path, sys, data, size, pl_setxattr_flag_2_os(flag)) == 0 ? 0 : -1;
}

int64_t os_listxattr(const char *path, char *buffer, size_t size)
{
  PL_CHK_ASSERT(path, -1);
  return llistxattr(path, buffer, buffer != nullptr ? size : 0);
}

}  // extern "C"
