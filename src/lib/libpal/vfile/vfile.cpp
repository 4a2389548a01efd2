/* Opening and closing virtual files, the driver registry, the open-file list
 * and the standard streams. Every writable file sits in the open-file list
 * from its open to its close, so qnflush(NULL) and the layer's exit reach it. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "libpal/basic/pl_array.h"
#include "libpal/env/pl_init.h"
#include "libpal/os/os_file.h"
#include "libpal/pal.h"
#include "libpal/string/url.h"
#include "libpal/vfile/vfile_int.h"

VFILE *qn_stdin = nullptr;
VFILE *qn_stdout = nullptr;
VFILE *qn_stderr = nullptr;
qnile_cipher_create_fn g_qnile_cipher_create = nullptr;
qnile_cipher_free_fn g_qnile_cipher_free = nullptr;
qnile_cipher_apply_fn g_qnile_cipher_apply = nullptr;

namespace {

constexpr char kTag[] = "pal";
constexpr int kShareDefault = 0;
constexpr int kShareDrv = 32;

pl_array_t *g_write_fp_array = nullptr;
pl_array_t *g_vfs_mount_array = nullptr;
/* Guards g_write_fp_array. Taken before any file's mutex, never after one,
 * and nothing logs while holding it (the logger's file is in the list). */
mutex_t *g_fp_lock = nullptr;

struct drv_row {
  int id;
  const qnile_drv_ops *ops;
};
constexpr drv_row kDrivers[] = {
    {QNILE_DRV_FILE, &g_qnile_file_ops},
    {QNILE_DRV_TMP, &g_qnile_tmp_ops},
    {QNILE_DRV_MEM, &g_qnile_mem_ops},
    {QNILE_DRV_STR, &g_qnile_str_ops},
    {QNILE_DRV_CMD, &g_qnile_cmd_ops},
    {QNILE_DRV_FD, &g_qnile_fd_ops},
    {-1, nullptr},
};

struct list_guard {
  list_guard() { mutex_lock(g_fp_lock); }
  ~list_guard() { mutex_unlock(g_fp_lock); }
  list_guard(const list_guard &) = delete;
  list_guard &operator=(const list_guard &) = delete;
};

struct open_mode {
  uint32_t oflags;
  uint32_t vflags;
};

/* fopen-style mode text; false when the first character is no access. */
bool parse_mode(const char *mode, open_mode *m)
{
  if (mode == nullptr) return false;
  switch (mode[0]) {
    case 'r':
      *m = {OS_FILE_RDONLY, VFILE_F_NO_WRITE};
      break;
    case 'w':
      *m = {OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC, VFILE_F_NO_READ};
      break;
    case 'a':
      *m = {OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_APPEND, VFILE_F_NO_READ | VFILE_F_APPEND};
      break;
    default:
      return false;
  }
  bool plus = false, binary = false;
  for (const char *p = mode + 1; *p != '\0'; ++p) {
    if (*p == '+' && !plus) {
      m->oflags = (m->oflags & ~OS_FILE_ACCESS_MASK) | OS_FILE_RDWR;
      m->vflags &= ~static_cast<uint32_t>(VFILE_F_NO_READ | VFILE_F_NO_WRITE);
      plus = true;
    } else if (*p == 'b' && !binary) {
      m->vflags |= VFILE_F_BINARY;
      binary = true;
    } else if (*p != 't' || binary) {
      break;
    }
  }
  return true;
}

/* Share code to open flags; false for a code without meaning. */
bool add_share(int share, open_mode *m)
{
  if (share == 0) share = (m->oflags & OS_FILE_ACCESS_MASK) == OS_FILE_RDONLY ? 64 : 32;
  switch (share) {
    case 16:
      return true;
    case 32:
      m->oflags |= OS_FILE_SHREAD;
      return true;
    case 48:
      m->oflags |= OS_FILE_SHWRIT;
      return true;
    case 64:
      m->oflags |= OS_FILE_SHREAD | OS_FILE_SHWRIT | OS_FILE_SHDEL;
      return true;
    case 128:
      if (m->oflags == OS_FILE_RDONLY) m->oflags |= OS_FILE_SHREAD;
      return true;
    default:
      return false;
  }
}

bool prepare_open(const char *mode, int share, open_mode *m)
{
  qnile_check_api();
  if (!parse_mode(mode, m)) {
    errno = EINVAL;
    return false;
  }
  if (!add_share(share, m)) {
    os_errno_set_verr(VERR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

/* A leading byte-order mark of a readable text file is passed over. A driver
 * that cannot seek back keeps the bytes in the read buffer instead, so a pipe
 * loses nothing. */
void skip_bom(VFILE *f)
{
  if (f->ops->read == nullptr) return;
  uint8_t head[3];
  uint64_t got = 0;
  while (got < sizeof head) {
    int64_t r = f->ops->read(f->handle, head + got, sizeof head - got);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  if (got == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
    f->code_page = VFILE_CP_UTF8;
    return;
  }
  if (got == 0) return;
  if (f->ops->seek != nullptr && f->ops->seek(f->handle, 0, SEEK_SET) == 0) return;
  memcpy(f->buf, head, got);
  f->rpos = f->buf;
  f->rend = f->buf + got;
}

void close_handle(const qnile_drv_ops *ops, void *handle)
{
  if (ops->close != nullptr) ops->close(handle);
}

/* The VFILE around an open driver handle; null (the handle closed when owned)
 * when it cannot be made. buf_size is the buffer's size (VFILE_BUF_SIZE at
 * most). */
VFILE *make_vfile(const qnile_drv_ops *ops, void *handle, uint32_t vflags, int own, int code_page, bool bom,
                  uint64_t buf_size = VFILE_BUF_SIZE)
{
  auto *f = static_cast<VFILE *>(os_malloc(sizeof(VFILE) + buf_size));
  mutex_t *lock = f != nullptr ? mutex_malloc() : nullptr;
  if (lock == nullptr) {
    os_free(f);
    if (own) close_handle(ops, handle);
    errno = ENOMEM;
    return nullptr;
  }
  memset(f, 0, sizeof *f);
  f->magic = VFILE_MAGIC;
  f->flags = vflags;
  f->ops = ops;
  f->buf = reinterpret_cast<uint8_t *>(f + 1);
  f->buf_size = buf_size;
  f->lock = lock;
  f->buf_mode = -1;
  f->own_handle = own;
  f->code_page = code_page;
  f->handle = handle;
  if (!(vflags & VFILE_F_NO_WRITE) && g_write_fp_array != nullptr) {
    int r;
    {
      list_guard g;
      r = pl_array_push(g_write_fp_array, f);
    }
    if (r < 0) {
      mutex_free(lock);
      os_free(f);
      if (own) close_handle(ops, handle);
      errno = ENOMEM;
      return nullptr;
    }
  }
  if (bom && !(vflags & (VFILE_F_NO_READ | VFILE_F_BINARY))) skip_bom(f);
  return f;
}

void attach_cipher(VFILE *f, const char *query)
{
  if (g_qnile_cipher_create == nullptr || query == nullptr) return;
  char alg[128], key[256];
  if (url_query_find(query, "alg", alg, sizeof alg) < 0 || alg[0] == '\0') return;
  if (url_query_find(query, "key", key, sizeof key) < 0) key[0] = '\0';
  f->cipher = g_qnile_cipher_create(alg, key);
}

/* The text an open hands to its driver: the whole text for a URL of another
 * scheme, else its path part, optionally with the "type" query. */
bool open_target(const str_url_info &u, const char *path, const char *type, char *out, size_t size)
{
  if (strcmp(u.scheme, "file") != 0) return str_safecopy(out, size, path) == 0;
  if (str_safecopy(out, size, u.path) != 0) return false;
  if (type != nullptr && type[0] != '\0')
    return str_safecat(out, size, "?type=") == 0 && str_safecat(out, size, type) == 0;
  return true;
}

}  // namespace

extern "C" {

const qnile_drv_ops *qnile_get_drv(int id)
{
  for (const drv_row *r = kDrivers; r->id != -1; ++r)
    if (r->id == id) return r->ops;
  return nullptr;
}

VFILE *qnopen(const char *path, const char *mode, int share)
{
  open_mode m;
  if (!prepare_open(mode, share, &m)) return nullptr;
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char ubuf[STR_URL_BUF_SIZE];
  str_url_info u;
  url_parser(&u, ubuf, sizeof ubuf, path);
  if (strcmp(u.scheme, "file") == 0 && str_has_digit_colon_prefix(u.path)) {
    /* Volume paths name archive items; no volume is ever mounted here. */
    int idx = u.path[0] - '0';
    int count = g_vfs_mount_array != nullptr ? static_cast<int>(g_vfs_mount_array->count) : 0;
    if (idx >= count) LOGE(kTag, "vol_idx=%d > max_vol_count=%d", idx, count);
    os_errno_set_verr(VERR_PATH_NOT_FOUND);
    return nullptr;
  }
  char target[4096];
  if (!open_target(u, path, nullptr, target, sizeof target)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  const qnile_drv_ops *ops = &g_qnile_file_ops;
  void *h = ops->open(ops->user, target, m.oflags);
  if (h == nullptr) return nullptr;
  VFILE *f = make_vfile(ops, h, m.vflags, 1, VFILE_CP_UTF8, true);
  if (f != nullptr) attach_cipher(f, u.query);
  return f;
}

VFILE *qnopen_ops(const char *path, const char *mode, const qnile_drv_ops *ops)
{
  open_mode m;
  if (!prepare_open(mode, kShareDefault, &m)) return nullptr;
  if (path == nullptr || ops == nullptr || ops->open == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char ubuf[STR_URL_BUF_SIZE];
  str_url_info u;
  url_parser(&u, ubuf, sizeof ubuf, path);
  char type[256] = "";
  if (url_query_find(u.query, "type", type, sizeof type) == 0 && type[0] != '\0') m.oflags |= OS_FILE_TYPED;
  int code_page = VFILE_CP_UTF8;
  char cp[32];
  if (url_query_find(u.query, "cp", cp, sizeof cp) == 0 && cp[0] != '\0')
    code_page = static_cast<int>(strtol(cp, nullptr, 10));
  char target[4096];
  if (!open_target(u, path, type, target, sizeof target)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  void *h = ops->open(ops->user, target, m.oflags);
  if (h == nullptr) return nullptr;
  VFILE *f = make_vfile(ops, h, m.vflags, 1, code_page, true);
  if (f != nullptr) attach_cipher(f, u.query);
  return f;
}

VFILE *qnopen_drv(int id, const char *path, const char *mode)
{
  open_mode m;
  if (!prepare_open(mode, kShareDrv, &m)) return nullptr;
  const qnile_drv_ops *ops = qnile_get_drv(id);
  if (ops == nullptr || ops->open == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  void *h = ops->open(ops->user, path, m.oflags);
  if (h == nullptr) return nullptr;
  /* A text in memory needs no buffer larger than itself: readers that parse
   * many short texts (a project's member lines, one by one) would otherwise
   * allocate and clear the full buffer for each. */
  uint64_t buf_size = VFILE_BUF_SIZE;
  if (id == QNILE_DRV_STR) buf_size = std::clamp<uint64_t>(strlen(path) + 1, 4096, VFILE_BUF_SIZE);
  return make_vfile(ops, h, m.vflags, 1, VFILE_CP_UTF8, true, buf_size);
}

VFILE *qnopen_str(const char *text) { return qnopen_drv(QNILE_DRV_STR, text, "r"); }

VFILE *qnopen_handle(void *handle, int id, int own_handle, const char *mode)
{
  open_mode m;
  if (!prepare_open(mode, kShareDrv, &m)) return nullptr;
  const qnile_drv_ops *ops = qnile_get_drv(id);
  if (ops == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  bool is_stdin =
      (id == QNILE_DRV_FILE && handle == g_pl_stdin && handle != nullptr) || (id == QNILE_DRV_FD && handle == nullptr);
  return make_vfile(ops, handle, m.vflags, own_handle, VFILE_CP_UTF8, !is_stdin);
}

int qnclose(VFILE *f)
{
  PL_ASSERT(f!=NULL);
  PL_ASSERT(f->magic==VFILE_MAGIC);
  /* Out of the list first: qnflush(NULL) holds the list lock while it takes
   * file locks, so taking them in the other order could deadlock. */
  if (g_write_fp_array != nullptr) {
    list_guard g;
    pl_array_remove(g_write_fp_array, f);
  }
  int ret = 0;
  qnlock(f);
  /* Buffered output is written whether or not the file owns its handle: a
   * standard stream closed at exit must not lose its last lines. */
  if (qnflush_unlock(f) < 0) {
    LOGD(kTag, "qnflush_unlock fail");
    ret = -1;
  }
  if (f->own_handle && f->ops->close != nullptr && f->ops->close(f->handle) < 0) {
    LOGD(kTag, "close fail");
    ret = -1;
  }
  if (f->archive != nullptr && !(f->flags & VFILE_F_VOLUME) && f->ops->free_priv != nullptr)
    f->ops->free_priv(f->archive);
  if (f->cipher != nullptr && g_qnile_cipher_free != nullptr) g_qnile_cipher_free(f->cipher);
  f->magic = 0;
  mutex_t *lock = f->lock;
  mutex_unlock(lock);
  mutex_free(lock);
  if (f == qn_stdin) qn_stdin = nullptr;
  if (f == qn_stdout) qn_stdout = nullptr;
  if (f == qn_stderr) qn_stderr = nullptr;
  os_free(f);
  return ret;
}

int qnflush(VFILE *f)
{
  if (f != nullptr) {
    qnlock(f);
    int r = qnflush_unlock(f);
    qnunlock(f);
    return r;
  }
  if (g_write_fp_array == nullptr) return 0;
  int ret = 0;
  list_guard g;
  for (uint64_t i = 0; i < g_write_fp_array->count; ++i) {
    auto *item = static_cast<VFILE *>(g_write_fp_array->items[i]);
    qnlock(item);
    if (qnflush_unlock(item) < 0) ret = -1;
    qnunlock(item);
  }
  return ret;
}

int qnile_set_cipher(VFILE *f, const char *alg, const char *key)
{
  if (f == nullptr || g_qnile_cipher_create == nullptr) return -1;
  void *ctx = g_qnile_cipher_create(alg, key);
  if (ctx == nullptr) return -1;
  qnlock(f);
  if (f->cipher != nullptr && g_qnile_cipher_free != nullptr) g_qnile_cipher_free(f->cipher);
  f->cipher = ctx;
  qnunlock(f);
  return 0;
}

void qnile_init_std_env(void)
{
  if (qn_stdin == nullptr) qn_stdin = qnopen_handle(g_pl_stdin, QNILE_DRV_FILE, 0, "r");
  PL_ASSERT(qn_stdin!=NULL);
  if (qn_stdout == nullptr) qn_stdout = qnopen_handle(g_pl_stdout, QNILE_DRV_FILE, 0, "w");
  PL_ASSERT(qn_stdout!=NULL);
  if (qn_stderr == nullptr) qn_stderr = qnopen_handle(g_pl_stderr, QNILE_DRV_FILE, 0, "w");
  PL_ASSERT(qn_stderr!=NULL);
  /* The standard input may have been rebound: what was buffered from the old
   * source must not be read from the new one, even when it cannot seek. */
  qnlock(qn_stdin);
  qnseek_unlock(qn_stdin, 0, SEEK_SET);
  qn_stdin->rpos = qn_stdin->rend = nullptr;
  qn_stdin->flags &= ~static_cast<uint32_t>(VFILE_F_EOF);
  qnunlock(qn_stdin);
}

int qnile_init(void)
{
  if (g_write_fp_array != nullptr) return 0;
  g_fp_lock = mutex_malloc();
  PL_ASSERT(g_fp_lock!=NULL);
  g_write_fp_array = pl_array_new(8);
  PL_ASSERT(g_write_fp_array!=NULL);
  g_vfs_mount_array = pl_array_new(8);
  PL_ASSERT(g_vfs_mount_array!=NULL);
  qn_stdin = qnopen_handle(g_pl_stdin, QNILE_DRV_FILE, 0, "r");
  qn_stdout = qnopen_handle(g_pl_stdout, QNILE_DRV_FILE, 0, "w");
  qn_stderr = qnopen_handle(g_pl_stderr, QNILE_DRV_FILE, 0, "w");
  return 0;
}

void qnile_exit(void)
{
  if (g_write_fp_array == nullptr) return;
  qnflush(nullptr);
  if (qn_stdin != nullptr) qnclose(qn_stdin);
  if (qn_stdout != nullptr) qnclose(qn_stdout);
  if (qn_stderr != nullptr) qnclose(qn_stderr);
  {
    list_guard g;
    pl_array_free(g_write_fp_array);
    g_write_fp_array = nullptr;
  }
  pl_array_free(g_vfs_mount_array);
  g_vfs_mount_array = nullptr;
  mutex_free(g_fp_lock);
  g_fp_lock = nullptr;
}

void qnile_check_api(void)
{
  if (g_write_fp_array != nullptr) return;
  LOGW(kTag, "pl_init must call..");
  pl_init();
  if (g_pl_stdin == nullptr) pl_file_init();
  qnile_init();
}

}  // extern "C"
