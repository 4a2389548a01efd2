/* Path facts, directory creation, links and the executable's place. Thin
 * wrappers over the system calls: failures are results with errno set, and
 * only the executable lookup logs. */
#include "libpal/os/os_fs.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/os/os_sysinfo_linux.h"
#include "libpal/pal.h"
#include "libpal/string/path.h"

// Directory creation funnels into one single-level step that accepts an existing directory as
// success, so the multi-level and parent forms can be repeated safely. They cut the path on a
// stack copy, ending it at each level in turn. One variant also reports the topmost level it had
// to create, and that path can be handed back as the limit when the empty levels are removed
// again. The link functions read one link at a time and refuse a target that does not fit instead
// of returning it cut.
#define TAG "pal"

namespace {

// Counts the terminator, so the longest path these buffers hold is 4095 bytes.
constexpr size_t kPathSize = 4096;

inline bool is_sep(char c) { return c == '/' || c == '\\'; }

os_file_time_t time_of(const struct timespec &ts)
{
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

}  // namespace

extern "C" {

void os_file_attr_from_stat(const struct stat *st, os_file_attr_t *attr)
{
  if (st == nullptr || attr == nullptr) return;
  memset(attr, 0, sizeof(*attr));
  // The link type can only appear when st came from lstat, because stat follows links.
  if (S_ISDIR(st->st_mode))
    attr->type = OS_ATTR_TYPE_DIR;
  else if (S_ISLNK(st->st_mode))
    attr->type = OS_ATTR_TYPE_LINK;
  else
    attr->type = OS_ATTR_TYPE_FILE;
  attr->mode = st->st_mode;
  attr->uid = st->st_uid;
  attr->gid = st->st_gid;
  attr->size = st->st_size;
  attr->atime = time_of(st->st_atim);
  attr->mtime = time_of(st->st_mtim);
  attr->ctime = time_of(st->st_ctim);
  attr->nlink = st->st_nlink;
  attr->dev = st->st_dev;
  attr->rdev = st->st_rdev;
  attr->ino = st->st_ino;
  attr->blksize = static_cast<uint64_t>(st->st_blksize);
  attr->blocks = static_cast<uint64_t>(st->st_blocks);
}

// Returns 0 for a directory, 1 for any other object, 2 when nothing is there and -1 on other
// errors. A dangling link gives 2, since stat follows it.
int os_path_type(const char *path)
{
  struct stat st;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (stat(path, &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 2 : -1;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

// Unlike os_path_type, a directory is 1 here and a missing path is -1.
int os_is_dir(const char *path)
{
  struct stat st;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

// A directory that already exists is left with its mode and owner untouched. For a new one the
// process umask still trims mode.
int os_mkdir_ex(const char *path, int mode, int uid, int gid)
{
  PL_CHK_ASSERT(path, -1);
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = EACCES;
    return -1;
  }
  if (mkdir(path, static_cast<mode_t>(mode)) != 0) {
    /* Another process may have made it since the stat. */
    if (errno == EEXIST && os_is_dir(path) == 1) return 0;
    return -1;
  }
  // The owner is set only when both ids are given; -1 in either skips the chown.
  if (uid != -1 && gid != -1 && chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) return -1;
  return 0;
}

int os_mkdir(const char *path) { return os_mkdir_ex(path, 0755, -1, -1); }

int os_mkdirs(const char *path)
{
  PL_CHK_ASSERT(path, -1);
  /* Either separator is accepted on input; the kernel knows only "/". */
  char dir[kPathSize];
  if (str_safecopy(dir, sizeof(dir), path) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  path_unify_slash(dir);
  if (dir[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  // Starting at 1 keeps a leading "/" from becoming an empty name. For "/a/b/c" the loop handles
  // "/a" and "/a/b", and the call after it makes "/a/b/c".
  for (size_t i = 1; dir[i] != '\0'; i++) {
    if (dir[i] != '/') continue;
    dir[i] = '\0';
    struct stat st;
    int r = (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : os_mkdir(dir);
    dir[i] = '/';
    if (r != 0) return -1;
  }
  return os_mkdir(dir);
}

int os_mkdirs_parent(const char *path)
{
  PL_CHK_ASSERT(path, -1);
  const char *last = nullptr;
  for (const char *p = path; *p; p++)
    if (is_sep(*p)) last = p;
  // A bare name such as "f.txt" is an error here, not a reference to the current directory.
  if (last == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (last == path) return 0; /* the root */
  char dir[kPathSize];
  size_t len = static_cast<size_t>(last - path);
  if (len >= sizeof(dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(dir, path, len);
  dir[len] = '\0';
  return os_mkdirs(dir);
}

namespace {

/* The text before the last separator of path into dir; false without one. */
bool parent_of(const char *path, char *dir, size_t size)
{
  const char *last = nullptr;
  for (const char *p = path; *p; p++)
    if (is_sep(*p)) last = p;
  // A parent that is the root also counts as none, so callers get false for "/f" as well as for
  // "f".
  if (last == nullptr || last == path) return false;
  const size_t len = static_cast<size_t>(last - path);
  if (len >= size) return false;
  memcpy(dir, path, len);
  dir[len] = '\0';
  return true;
}

}  // namespace

int os_mkdirs_parent_made(const char *path, char *made, size_t size)
{
  PL_CHK_ASSERT(path && made && size > 0, -1);
  made[0] = '\0';
  char dir[kPathSize];
  // os_mkdirs_parent settles the result and errno for these paths; made stays empty.
  if (!parent_of(path, dir, sizeof(dir))) return os_mkdirs_parent(path);
  path_unify_slash(dir);
  /* The first missing level, from the top: the one os_mkdirs will make first. */
  for (size_t i = 1;; i++) {
    const char c = dir[i];
    if (c != '/' && c != '\0') continue;
    dir[i] = '\0';
    struct stat st;
    const bool missing = stat(dir, &st) != 0;
    if (missing) str_safecopy(made, size, dir);
    dir[i] = c;
    if (missing || c == '\0') break;
  }
  const int r = os_mkdirs_parent(path);
  // After a failure made is kept if that level does exist, so a partly built chain can still be
  // removed.
  if (r != 0 && made[0] != '\0' && os_is_dir(made) != 1) made[0] = '\0';
  return r;
}

// Works from the deepest parent upwards and ends with top itself. rmdir refuses a directory with
// entries, so the first one still in use stops the climb.
void os_rmdirs_parent(const char *path, const char *top)
{
  if (path == nullptr || top == nullptr || top[0] == '\0') return;
  char dir[kPathSize];
  char unified_top[kPathSize];
  if (str_safecopy(unified_top, sizeof(unified_top), top) != 0) return;
  path_unify_slash(unified_top);
  if (!parent_of(path, dir, sizeof(dir))) return;
  path_unify_slash(dir);
  // The byte at top_len must end dir or be a separator: for top "/a/b" that admits "/a/b/c" but
  // not "/a/bc".
  const size_t top_len = strlen(unified_top);
  /* Only levels inside top are removed, never above it. */
  while (strncmp(dir, unified_top, top_len) == 0 && (dir[top_len] == '\0' || dir[top_len] == '/')) {
    if (rmdir(dir) != 0) return;
    if (dir[top_len] == '\0') return;
    char *slash = strrchr(dir, '/');
    if (slash == nullptr || slash == dir) return;
    *slash = '\0';
  }
}

// The buffer needs PATH_MAX bytes, as realpath is given no size. Failure shows as an empty string;
// null comes back only for a null buffer.
char *os_realpath(const char *path, char *buffer)
{
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  if (path == nullptr || realpath(path, buffer) == nullptr) buffer[0] = '\0';
  return buffer;
}

int os_readlink(const char *path, char *buffer, size_t size)
{
  PL_CHK_ASSERT(path && buffer && size > 0, -1);
  ssize_t n = readlink(path, buffer, size - 1);
  if (n < 0) {
    buffer[0] = '\0';
    return -1;
  }
  // A full buffer may be an exact fit or a cut, so a larger read decides. With size 5, "abcd"
  // passes and "abcde" is refused.
  if (static_cast<size_t>(n) >= size - 1) {
    /* readlink cuts silently; a cut target names another file. */
    char probe[kPathSize + 1];
    ssize_t full = readlink(path, probe, sizeof(probe));
    if (full < 0 || static_cast<size_t>(full) >= size) {
      buffer[0] = '\0';
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int os_readlink_abs(const char *path, char *buffer, size_t size)
{
  PL_CHK_ASSERT(path && buffer && size > 0, -1);
  char target[kPathSize];
  if (os_readlink(path, target, sizeof(target)) < 0) {
    buffer[0] = '\0';
    return -1;
  }
  if (target[0] == '/') {
    if (str_safecopy(buffer, size, target) != 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    return 0;
  }
  char dir[kPathSize];
  if (str_safecopy(dir, sizeof(dir), path) != 0) {
    buffer[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  // A relative target counts from the directory holding the link, not from the working directory.
  path_dirname(dir);
  if (path_join(buffer, size, dir, target) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// Follows one link only, so the result may itself be a link. A path that lstat cannot find is
// copied unchanged and succeeds.
int os_path_deref(const char *path, char *buffer, size_t size)
{
  PL_CHK_ASSERT(path && buffer && size > 0, -1);
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return os_readlink_abs(path, buffer, size);
  if (str_safecopy(buffer, size, path) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int os_remove(const char *path) { return remove(path); }

int os_rename(const char *from, const char *to) { return rename(from, to); }

mode_t os_umask(mode_t mask) { return umask(mask); }

int os_exe_get_name(char *buffer, size_t size)
{
  PL_CHK_ASSERT(buffer && size > 0, -1);
  return os_exe_path(buffer, size) < 0 ? -1 : 0;
}

int os_exe_get_dir(char *buffer, size_t size)
{
  PL_CHK_ASSERT(buffer && size > 0, -1);
  if (os_exe_get_name(buffer, size) != 0) {
    LOG2(LOG2_VERB | LOG2_F_ERRNO, TAG, "os_exe_get_name error:");
    return -1;
  }
  char *slash = strrchr(buffer, '/');
  // Keeps the trailing slash: "/opt/app/prog" becomes "/opt/app/".
  if (slash != nullptr) slash[1] = '\0';
  return 0;
}

}  // extern "C"
