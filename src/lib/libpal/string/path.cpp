/* Path tests, in-place edits, joining, normalisation and resolution.
 * Paths written for other systems ("C:\dir", "\\.\dev") are understood;
 * every text lives in a caller buffer and every write is bounded by it. */
#include "libpal/string/path.h"

#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_env.h"
#include "libpal/env/pl_assert.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"

namespace {

// Edits path text in the caller's buffer and turns written paths into resolved ones.
// path_resolve_mode is the main route: it forms a full path in a local buffer from the path
// itself, the home directory, or a base or the current directory, rewrites separators and drive,
// then lets path_normalize_imp take out "." and ".." while writing the result. The work is on text
// alone, so symbolic links are not followed and the target need not exist. The smaller calls
// change their argument in place and return it, which lets them nest, as path_same_dir does.
constexpr size_t kPathSize = 4096;

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
bool has_drive(const char *p) { return is_alpha(p[0]) && p[1] == ':'; }

char *last_sep(const char *path)
{
  const char *last = nullptr;
  for (const char *p = path; *p; ++p)
    if (is_sep(*p)) last = p;
  return const_cast<char *>(last);
}

void backslash_to_slash(char *path)
{
  for (char *p = path; *p; ++p)
    if (*p == '\\') *p = '/';
}

/* The home directory: HOME, else the password entry, else "". */
const char *home_dir(char *buf, size_t size)
{
  const char *home = os_getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  struct passwd pw;
  struct passwd *found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf, size, &found) == 0 && found != nullptr && found->pw_dir != nullptr)
    return found->pw_dir;
  return "";
}

}  // namespace

extern "C" {

// Not the exact opposite of path_is_relative: "C:dir" passes both tests, since here a drive alone
// is enough, while there a separator must follow it.
bool path_is_absolute(const char *path)
{
  PL_CHK_ASSERT(path, false);
  return is_sep(path[0]) || has_drive(path) || strstr(path, "://") != nullptr || strstr(path, ":\\\\") != nullptr;
}

bool path_is_relative(const char *path)
{
  PL_CHK_ASSERT(path, false);
  const char *p = path;
  while (is_scheme_char(*p)) ++p;
  if (p != path && strncmp(p, "://", 3) == 0) return false;
  if (has_drive(path) && is_sep(path[2])) return false;
  if (path[0] == '\\' && path[1] == '\\') return false;
  return !is_sep(path[0]);
}

bool path_has_tail_sep(const char *path)
{
  size_t len = path ? strlen(path) : 0;
  return len > 0 && is_sep(path[len - 1]);
}

bool path_same_dir(const char *a, const char *b)
{
  if (a == nullptr || b == nullptr) return false;
  // Copies, because path_dirname and path_clean write into their argument. The comparison is of
  // text: "/a/x" and "/a/y" both give "/a/", but a ".." is not worked out and case counts.
  char da[kPathSize];
  char db[kPathSize];
  /* Two paths too long to compare are not the same directory. */
  if (str_safecopy(da, sizeof da, a) != 0 || str_safecopy(db, sizeof db, b) != 0) return false;
  path_clean(path_dirname(da));
  path_clean(path_dirname(db));
  return strcmp(da, db) == 0;
}

// Keeps the separator: "/a/b" becomes "/a/", and a bare name becomes "". path_cut_last drops it
// instead ("/a") and leaves a bare name as it is.
char *path_dirname(char *path)
{
  if (path == nullptr) return nullptr;
  char *sep = last_sep(path);
  if (sep != nullptr)
    sep[1] = '\0';
  else
    path[0] = '\0';
  return path;
}

char *path_basename(const char *path)
{
  if (path == nullptr) return nullptr;
  char *sep = last_sep(path);
  return sep ? sep + 1 : const_cast<char *>(path);
}

char *path_cut_last(char *path)
{
  if (path == nullptr) return nullptr;
  char *sep = last_sep(path);
  if (sep != nullptr) *sep = '\0';
  return path;
}

char *path_strip_ext(char *path)
{
  if (path == nullptr) return nullptr;
  // Searching from the base name keeps a dot in a directory from matching: "/a.d/b" is unchanged.
  // One extension goes ("x.tar.gz" to "x.tar"), and a name such as ".rc" becomes empty.
  char *dot = strrchr(path_basename(path), '.');
  if (dot != nullptr) *dot = '\0';
  return path;
}

char *path_strip_tail_sep(char *path)
{
  if (path == nullptr) return nullptr;
  size_t len = strlen(path);
  // The length test keeps a lone "/" from becoming an empty path; one separator is removed, not a
  // run.
  if (len > 1 && is_sep(path[len - 1])) path[len - 1] = '\0';
  return path;
}

char *path_unify_sep(char *path, char sep)
{
  if (path == nullptr) return nullptr;
  char other = sep == '/' ? '\\' : '/';
  char *w = path;
  for (const char *r = path; *r; ++r) {
    char c = *r == other ? sep : *r;
    // Compares with the last character written, not read, so mixed runs shrink too: with '/',
    // "a\//b" becomes "a/b". The write position never passes the read position, which makes the
    // in-place edit possible.
    if (c == sep && w != path && w[-1] == sep) continue;
    *w++ = c;
  }
  *w = '\0';
  return path;
}

char *path_unify_slash(char *path) { return path_unify_sep(path, '/'); }

char *path_clean(char *path)
{
  if (path == nullptr) return nullptr;
  str_trim(path);
  str_unquote(path);
  backslash_to_slash(path);
  // A path of nothing but slashes is the root and is cut to a single "/".
  if (path[0] != '\0' && path[strspn(path, "/")] == '\0') {
    path[1] = '\0';
    return path;
  }
  if (strncmp(path, "file://", 7) == 0) memmove(path, path + 7, strlen(path + 7) + 1);
  str_collapse_chr(path, '/');
  return path;
}

char *path_fix_drive(char *path, size_t size)
{
  if (path == nullptr) return nullptr;
  str_trim(path);
  backslash_to_slash(path);
  str_collapse_chr(path, '/');
  size_t len = strlen(path);
  // A drive becomes an ordinary directory name: "/C:/x" and "C:/x" both end as "/C_/x". The first
  // form keeps its length; the second grows by one.
  if (len >= 3 && path[0] == '/' && path[2] == ':') {
    path[2] = '_';
  } else if (len >= 2 && path[1] == ':') {
    path[1] = '_';
    // One byte for the new leading slash and one for the terminator: "C:/x" has length 4 and needs
    // 6.
    if (len + 2 > size) {
      /* As a strict write: the text that does not fit is not kept. */
      LOGE("pal", "buf_size=%u need_size=%u head=[%.31s]\n", static_cast<unsigned>(size),
           static_cast<unsigned>(len + 2), path);
      pl_dump_stack();
      path[0] = '\0';
      return path;
    }
    memmove(path + 1, path, len + 1);
    path[0] = '/';
  }
  return path;
}

int path_append(char *path, size_t size, const char *component)
{
  PL_CHK_ASSERT(path && size > 0, -1);
  // An empty path has no tail separator, so it gets one: "" and "a" give "/a", and so does
  // path_join with a null or empty base.
  if (!path_has_tail_sep(path) && str_safecat(path, size, "/") != 0) return -1;
  const char *c = component ? component : "";
  // Skips one leading separator, so "/a" and "/b" give "/a/b"; a rooted component does not replace
  // the path.
  if (is_sep(c[0])) ++c;
  return str_safecat(path, size, c) == 0 ? 0 : -1;
}

int path_join(char *out, size_t size, const char *base, const char *component)
{
  PL_CHK_ASSERT(out && size > 0, -1);
  if (str_safecopy(out, size, base ? base : "") != 0) return -1;
  return path_append(out, size, component);
}

// Splits at '/' alone, so callers convert backslashes first. A tail slash is dropped, and null is
// returned when the result does not fit or too many components are open at once.
char *path_normalize_imp(char *out, size_t size, const char *path)
{
  if (out == nullptr || path == nullptr || size == 0) return nullptr;
  size_t w = 0;
  bool absolute = path[0] == '/';
  if (absolute) {
    if (size < 2) return nullptr;
    out[w++] = '/';
  }

  /* Where each written component starts (its separator included), so ".."
   * can take it back; a ".." kept in a relative path is never taken back. */
  struct entry {
    size_t start;
    bool dotdot;
  };
  entry stack[PATH_MAX_COMPONENTS];
  size_t depth = 0;

  auto fail = [&]() -> char * {
    out[0] = '\0';
    return nullptr;
  };
  auto push = [&](const char *name, size_t n, bool dotdot) {
    if (depth == PATH_MAX_COMPONENTS) return false;
    // Records the position before the separator is written, so taking a component back removes
    // both. For "/a/b/..", "b" starts at 2, and going back there leaves "/a".
    stack[depth++] = {w, dotdot};
    bool sep = w > 0 && out[w - 1] != '/';
    /* Every character written leaves room for the terminator. */
    if (w + sep + n >= size) return false;
    if (sep) out[w++] = '/';
    memcpy(out + w, name, n);
    w += n;
    return true;
  };

  const char *p = path;
  for (;;) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char *name = p;
    while (*p != '\0' && *p != '/') ++p;
    size_t n = static_cast<size_t>(p - name);
    if (n == 1 && name[0] == '.') continue;
    if (n == 2 && name[0] == '.' && name[1] == '.') {
      // A kept ".." must stay: "../.." goes up two levels, and letting the second cancel the first
      // would give ".".
      if (depth > 0 && !stack[depth - 1].dotdot) {
        w = stack[--depth].start;
        continue;
      }
      if (absolute) continue; /* nothing goes above the root */
      if (!push(name, n, true)) return fail();
      continue;
    }
    if (!push(name, n, false)) return fail();
  }
  // Reached by a relative path that cancels out, such as "a/..", or an empty one; an absolute path
  // always keeps its root slash.
  if (w == 0) {
    if (size < 2) return fail();
    out[w++] = '.';
  }
  out[w] = '\0';
  return out;
}

char *path_resolve_mode(int mode, const char *path, const char *base, char *out, size_t size)
{
  PL_CHK_ASSERT(out && size > 0, nullptr);
  // Empties out before path is read, so path and base must not lie in out.
  out[0] = '\0';
  PL_CHK_ASSERT(path, nullptr);

  char work[kPathSize];
  bool formed;
  if (path_is_absolute(path)) {
    /* A bare drive or a device name ("\\.\name") is not a directory path. */
    bool drive_only = has_drive(path) && path[2] == '\0';
    if (drive_only || strncmp(path, "\\\\.\\", 4) == 0) return str_safecopy(out, size, path) == 0 ? out : nullptr;
    formed = str_safecopy(work, sizeof work, path) == 0;
  } else if (path[0] == '~') {
    char pwbuf[kPathSize];
    // The text after '~' is joined directly to the home directory, its own slash serving as
    // separator: "~/x" with home "/home/u" gives "/home/u/x".
    int r = str_sprintf_s(work, sizeof work, "%s%s", home_dir(pwbuf, sizeof pwbuf), path + 1);
    formed = r >= 0 && static_cast<size_t>(r) < sizeof work;
  } else {
    char cwd[kPathSize];
    if (base == nullptr && getcwd(cwd, sizeof cwd) == nullptr) {
      LOG2(static_cast<uint32_t>(LOG2_ERR) | LOG2_F_ERRNO, "pal", "getcwd [%s] error\n", path);
      return nullptr;
    }
    formed = path_join(work, sizeof work, base ? base : cwd, path) == 0;
  }
  /* A path too long to form must not be normalised into "." or a parent. */
  if (!formed) return nullptr;

  char *done;
  if (mode == 1) {
    path_fix_drive(work, sizeof work);
    done = path_normalize_imp(out, size, work);
  } else {
    path_clean(work);
    if (has_drive(work)) {
      // The drive is kept away from the normaliser, which would treat "C:" as a component that
      // ".." can remove. "C:/../x" thus gives "C:/x". The two drive characters are filled in after
      // success, so a failure leaves out empty.
      done = size > 2 ? path_normalize_imp(out + 2, size - 2, work + 2) : nullptr;
      if (done != nullptr) {
        out[0] = work[0];
        out[1] = work[1];
        done = out;
      }
    } else {
      done = path_normalize_imp(out, size, work);
    }
  }
  if (done == nullptr) {
    LOGE("pal", "path_normalize_imp [%s] error", work);
    pl_dump_stack();
    out[0] = '\0';
  }
  return done;
}

char *path_resolve(const char *path, const char *base, char *out, size_t size)
{
  return path_resolve_mode(0, path, base, out, size);
}

}  // extern "C"
