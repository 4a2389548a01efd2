/* Directory listings: each name is examined relative to the open directory,
 * links are followed once for their target's type, and the extras (attribute
 * list, file and value hashes) are added on request. One thread per handle. */
#include "libpal/os/os_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpal/hash/file_hash2.h"
#include "libpal/pal.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/string/path.h"

// Walks a directory with readdir and turns each accepted name into the one entry kept inside the
// handle. os_dir_open_ex resolves the path, opens the stream and notes its device; os_readdir
// drops dot names and names outside the filter, then has examine stat and classify the rest. The
// entry and its extras belong to the handle and last until the next os_readdir or os_dir_close.
// os_dir_prune is built on these calls, while os_dir_is_has_subdir reads a stream of its own.
#define TAG "pal"

struct os_dir_t {
  uint32_t flags;
  char path[4096]; /* the listed directory, a link replaced by its target */
  char *filter;    /* null: every name */
  uint64_t dev;    /* device of the listed directory */
  DIR *dir;
  // Owned by dir: closedir closes it too, so it must not be closed separately.
  int fd; /* descriptor of dir */
  // Made under OS_DIR_F_HASH and then shared by the file hashes and attribute hashes of every
  // entry.
  mfile_hash_ctx *hash;
  os_dir_entry_t entry;
  uint64_t count; /* names read */
};

namespace {

constexpr size_t kHashText = sizeof(os_dir_entry_t{}.hash);

bool is_dot(const char *name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

/* Listing type of a mode: 1 directory, 2 file or link, 3 special. */
uint32_t type_of_mode(const os_dir_t *d, const char *name, mode_t mode)
{
  if (S_ISDIR(mode)) return OS_ATTR_TYPE_DIR;
  // A link's own mode gives type 2 here; examine asks again with the target's mode, so a link with
  // a missing target keeps 2.
  if (S_ISREG(mode) || S_ISLNK(mode)) return OS_ATTR_TYPE_FILE;
  if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) return OS_ATTR_TYPE_SPECIAL;
  LOGE(TAG, "dir=[%s] item=[%s] unrecognized mode 0x%x", d->path, name, static_cast<unsigned>(mode));
  return OS_ATTR_TYPE_FILE;
}

/* The attribute names of path (NUL-separated); empty when there are none or
 * they cannot be read. The list may grow between the two calls: ask again. */
std::string list_names(const char *path)
{
  for (int tries = 0; tries < 4; tries++) {
    ssize_t n = llistxattr(path, nullptr, 0);
    if (n <= 0) return {};
    std::string names(static_cast<size_t>(n), '\0');
    ssize_t got = llistxattr(path, names.data(), names.size());
    if (got >= 0) {
      // The list may also have shrunk since the size was asked, so the unused tail is cut off.
      names.resize(static_cast<size_t>(got));
      return names;
    }
    if (errno != ERANGE) return {};
  }
  return {};
}

/* "name\tX\tlength[\thash]\n" for every attribute whose length can be read. */
char *build_extras(os_dir_t *d, const char *path)
{
  std::string names = list_names(path);
  std::string text;
  char line[512];
  // Each step passes one name and its NUL: for "user.a\0user.bc\0" pos goes 0, 7, 15 and the loop
  // ends.
  for (size_t pos = 0; pos < names.size();) {
    const char *name = names.c_str() + pos;
    pos += strlen(name) + 1;
    if (*name == '\0') continue;
    // Asks for the length alone and does not follow a link. An attribute removed since the listing
    // fails here and is left out.
    ssize_t len = lgetxattr(path, name, nullptr, 0);
    if (len < 0) continue;
    text += name;
    snprintf(line, sizeof(line), "\t%s\t%lld", "X", static_cast<long long>(len));
    text += line;
    if ((d->flags & OS_DIR_F_HASH) != 0) {
      char hash[kHashText];
      mfile_hash_xattr(d->hash, path, name, static_cast<uint64_t>(len), hash, sizeof(hash));
      text += '\t';
      text += hash;
    }
    text += '\n';
  }
  // The copy is handed to entry.extras, which the next os_readdir or os_dir_close frees.
  return text.empty() ? nullptr : os_strdup(text.c_str());
}

/* Fills the entry for one name; false when the listing flags skip it. */
bool examine(os_dir_t *d, const char *name)
{
  os_dir_entry_t *e = &d->entry;
  // The entry is reused, so whatever the previous name left must go before the early returns
  // below. The extras were already released by os_readdir.
  memset(&e->attr, 0, sizeof(e->attr));
  e->link[0] = '\0';
  e->hash[0] = '\0';
  str_safecopy_trunc(e->name, sizeof(e->name), name);

  char full[4096];
  struct stat st;
  /* A name that cannot be examined is still listed, with type 0. */
  if (path_join(full, sizeof(full), d->path, name) != 0) return true;
  if (fstatat(d->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;

  uint32_t type = type_of_mode(d, name, st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    if ((d->flags & OS_DIR_F_LINK_ABS) != 0)
      os_readlink_abs(full, e->link, sizeof(e->link));
    else
      os_readlink(full, e->link, sizeof(e->link));
    struct stat target;
    // stat follows the link to its end. A link to a directory becomes 1 with the link bit 0x100
    // added, 0x101.
    if (stat(full, &target) == 0) type = type_of_mode(d, name, target.st_mode);
    type |= OS_ATTR_F_LINK;
  }

  // The low byte is the target's type for a link, so the two filters treat a link to a directory
  // as a directory.
  uint32_t low = type & 0xff;
  if ((d->flags & OS_DIR_F_NO_DIRS) != 0 && low == OS_ATTR_TYPE_DIR) return false;
  if ((d->flags & OS_DIR_F_DIRS_ONLY) != 0 && low != OS_ATTR_TYPE_DIR) return false;

  // Tests the entry's own mode, so a link to a directory gets neither the mount nor the
  // subdirectory mark. The sparse test compares allocated 512-byte blocks with the size: a file of
  // 1048576 bytes with 8 blocks has 4096 allocated and is marked.
  if (S_ISDIR(st.st_mode)) {
    if ((d->flags & OS_DIR_F_MOUNTS) != 0 && st.st_dev != d->dev) {
      type |= OS_ATTR_F_LINK;
      str_safecopy(e->link, sizeof(e->link), ".");
    }
    if ((d->flags & OS_DIR_F_SUBDIR) != 0) {
      int r = os_dir_is_has_subdir(full);
      if (r == 1)
        type |= OS_ATTR_F_HAS_SUBDIR;
      else if (r < 0)
        LOG2(LOG2_VERB | LOG2_F_ERRNO, TAG, "os_dir_is_has_subdir [%s] err: ", full);
    }
  } else if (!S_ISLNK(st.st_mode) && static_cast<int64_t>(st.st_blocks) * 512 < st.st_size) {
    /* A link's size is its target text, never allocated: not sparse. */
    type |= OS_ATTR_F_SPARSE;
  }

  os_file_attr_from_stat(&st, &e->attr);
  e->attr.type = type;

  if ((d->flags & (OS_DIR_F_XATTR | OS_DIR_F_HASH)) != 0) {
    // The mask 0x1ff takes in the link bit, so a link to a file (0x102) is not hashed although its
    // low byte says file.
    if ((d->flags & OS_DIR_F_HASH) != 0 && (type & 0x1ff) == OS_ATTR_TYPE_FILE)
      mfile_hash_file(d->hash, full, static_cast<uint64_t>(st.st_size), e->hash, sizeof(e->hash));
    e->extras = build_extras(d, full);
  }
  return true;
}

}  // namespace

extern "C" {

os_dir_t *os_dir_open_ex(const os_dir_opts_t *opts)
{
  PL_CHK_ASSERT(opts && opts->path, nullptr);
  auto *d = static_cast<os_dir_t *>(os_malloc0(sizeof(os_dir_t)));
  if (d == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  d->flags = opts->flags;
  d->fd = -1;
  // Closing may change errno, so the cause is saved first; EINVAL stands in when no cause was set.
  auto fail = [d]() -> os_dir_t * {
    int e = errno;
    os_dir_close(d);
    errno = e != 0 ? e : EINVAL;
    return nullptr;
  };
  if ((d->flags & OS_DIR_F_HASH) != 0) {
    // Replaces a stale errno, so that a refused algorithm is reported as EINVAL unless the hash
    // code sets something else.
    errno = EINVAL;
    d->hash = mfile_hash_init(opts->hash_algo, opts->hash_param);
    if (d->hash == nullptr) return fail();
  }
  if (os_path_deref(opts->path, d->path, sizeof(d->path)) != 0) return fail();
  d->dir = opendir(d->path);
  if (d->dir == nullptr) return fail();
  d->fd = dirfd(d->dir);
  struct stat st;
  if (fstat(d->fd, &st) != 0) return fail();
  d->dev = st.st_dev;
  if (opts->filter != nullptr && opts->filter[0] != '\0') {
    d->filter = os_strdup(opts->filter);
    if (d->filter == nullptr) {
      errno = ENOMEM;
      return fail();
    }
  }
  return d;
}

os_dir_t *os_dir_open(const char *path) { return os_dir_open3(path, nullptr, 0); }

os_dir_t *os_dir_open_filter(const char *path, const char *filter) { return os_dir_open3(path, filter, 0); }

os_dir_t *os_dir_open3(const char *path, const char *filter, uint32_t flags)
{
  os_dir_opts_t opts = {flags, path, filter, nullptr, 0};
  return os_dir_open_ex(&opts);
}

os_dir_entry_t *os_readdir(os_dir_t *d)
{
  PL_CHK_ASSERT(d, nullptr);
  errno = 0;
  os_free(d->entry.extras);
  d->entry.extras = nullptr;
  d->entry.link[0] = '\0';
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared on each turn because examine may have left a value behind.
    errno = 0;
    struct dirent *de = readdir(d->dir);
    if (de == nullptr) return nullptr;
    d->count++;
    if (is_dot(de->d_name)) continue;
    if (d->filter != nullptr && !str_glob_list(de->d_name, d->filter)) continue;
    if (examine(d, de->d_name)) {
      errno = 0;
      return &d->entry;
    }
  }
}

int os_dir_close(os_dir_t *d)
{
  if (d == nullptr) return 0;
  // Null when opening failed early, since os_dir_open_ex releases a half-built handle through this
  // function.
  if (d->dir != nullptr) closedir(d->dir);
  os_free(d->entry.extras);
  mfile_hash_exit(d->hash);
  os_free(d->filter);
  os_free(d);
  return 0;
}

int os_dir_is_has_subdir(const char *path)
{
  PL_CHK_ASSERT(path, -1);
  DIR *dir = opendir(path);
  if (dir == nullptr) return -1;
  int found = 0;
  for (struct dirent *de; found == 0 && (de = readdir(dir)) != nullptr;) {
    if (is_dot(de->d_name)) continue;
    // The type from readdir spares a stat for each name; file systems that do not supply it report
    // DT_UNKNOWN. A link is neither case and so does not count.
    if (de->d_type == DT_DIR) {
      found = 1;
    } else if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) found = 1;
    }
  }
  int e = errno;
  closedir(dir);
  errno = e;
  return found;
}

int os_dir_prune(const char *dir, const char *filter, int keep)
{
  PL_CHK_ASSERT(dir && keep >= 0, -1);
  os_dir_t *d = os_dir_open_filter(dir, filter);
  if (d == nullptr) return -1;
  std::vector<std::string> names;
  // Names are gathered before anything is removed, as the entry is overwritten on each read. A
  // name that could not be examined has type 0 and is left alone.
  for (os_dir_entry_t *e; (e = os_readdir(d)) != nullptr;)
    if ((e->attr.type & 0xff) == OS_ATTR_TYPE_FILE) names.emplace_back(e->name);
  // Read before the close below can change it; nonzero means the listing broke off, and then
  // nothing is removed.
  int listed_errno = errno;
  // The path lives in the handle, so it is copied before the handle is freed.
  char base[sizeof(d->path)];
  str_safecopy(base, sizeof(base), d->path);
  os_dir_close(d);
  if (listed_errno != 0) {
    errno = listed_errno;
    return -1;
  }
  // Also keeps the unsigned subtraction in the loop below from wrapping round.
  if (names.size() <= static_cast<size_t>(keep)) return 0;
  std::sort(names.begin(), names.end());
  int result = 0;
  char full[4096];
  // With three names and keep 2 only index 0 goes. The order is by bytes, so "log10" sorts before
  // "log9" and counts as older; numbers in names need equal width.
  for (size_t i = 0; i < names.size() - static_cast<size_t>(keep); i++) {
    // A failure is remembered but does not stop the remaining removals. For a link, unlink removes
    // the link and not its target.
    if (path_join(full, sizeof(full), base, names[i].c_str()) != 0 || unlink(full) != 0) result = -1;
  }
  return result;
}

}  // extern "C"
