/* The "file" driver, the block layer's default: local files, directories and
 * system block devices through os_file_t. It keeps its own position and the
 * highest end written, so a finished image is cut to what was written. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "libblock/bd_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_handle.h"
#include "libpal/string/url.h"
#include "libpal/utils/cpbuf.h"
#include "libpal/utils/unit_lock.h"
#include "liblog/log2.h"

namespace {

struct file_handle {
  os_file_t *file;
  os_file_info_t info; /* as read at open */
  file_chain_iov iov;  /* for the chained copies */
  uint64_t hw;         /* size at open, raised by every write's end */
};

void sys_error(bd_ctx *ctx) { os_file_last_vperror(nullptr, &ctx->errp); }

void raise_hw(file_handle *h, int64_t end)
{
  if (end > 0) h->hw = std::max(h->hw, static_cast<uint64_t>(end));
}

/* A time-out option in seconds as milliseconds; the URL is the client's text. */
int timeout_ms(const char *url, const char *key, uint32_t def)
{
  return static_cast<int>(bd_timeout_option(url, key, def) * 1000);
}

/* The same storage gives the same key through every handle and every name
 * (a link, another path), and a new file under a reused inode another:
 * taken from the file that was opened, whatever its name names by now. */
uint64_t share_key_of(os_file_t *f) { return unit_lock_key_of_fd(os_handle_fd(os_file_handle_of(f))); }

int bdrv_file_probe(const char *, uint32_t, const comm_plugin_ops *) { return 0; }

/* A directory opens read-only like a file, as a small device whose every
 * read fails: it is refused as what it is. */
void *refuse_directory(bd_ctx *ctx, os_file_t *f, const char *path)
{
  if (f != nullptr) os_file_close(f);
  BD_ERR(ctx, VERR_IS_A_DIRECTORY, "%s is a directory", path);
  return nullptr;
}

void *bdrv_file_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  char path[STR_URL_BUF_SIZE];
  if (url_get_path(url, path, sizeof path) != 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  os_errno_clear();
  os_file_t *f = os_file_open(path, req->oflag);
  if (f == nullptr) {
    LOG2(LOG2_VERB | LOG2_F_ERRNO, BD_TAG, "os_file_open [%s] error: ", path);
    char made[STR_URL_BUF_SIZE] = "";
    if ((req->oflag & (OS_FILE_WRONLY | OS_FILE_RDWR | OS_FILE_CREAT)) != 0)
      os_mkdirs_parent_made(path, made, sizeof made);
    f = os_file_open(path, req->oflag | OS_FILE_SHWRIT);
    if (f == nullptr) {
      const int e = errno;
      LOG2(LOG2_VERB | LOG2_F_ERRNO, BD_TAG, "os_file_open [%s] SHWRIT error: ", path);
      /* A failed open leaves the file system as it was: the directories made
       * for it go again. */
      os_rmdirs_parent(path, made);
      if (e == EISDIR) return refuse_directory(ctx, nullptr, path);
      errno = e;
      BD_ERR(ctx, os_verr_get(e), "%s", os_file_last_error_str());
      return nullptr;
    }
  }
  os_file_info_t info{};
  if (os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info) != 1) {
    const int e = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, BD_TAG, "OS_FILE_GET_INFO error: ");
    errno = e;
    sys_error(ctx);
    os_file_close(f);
    return nullptr;
  }
  if (info.type == BD_TYPE_DIR) return refuse_directory(ctx, f, path);
  os_file_set_read_timeout(f, timeout_ms(url, "read_timeout", URL_READ_TIMEOUT_DEF));
  os_file_set_write_timeout(f, timeout_ms(url, "write_timeout", URL_WRITE_TIMEOUT_DEF));

  auto *h = static_cast<file_handle *>(os_malloc0(sizeof(file_handle)));
  if (h == nullptr) {
    os_file_close(f);
    BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->file = f;
  h->info = info;
  h->info.media_name[sizeof h->info.media_name - 1] = '\0';
  h->iov = {os_file_pread, os_file_pwrit, os_file_last_vperror};
  h->hw = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;

  if (ctx->sector_size == 0) ctx->sector_size = static_cast<uint32_t>(info.block_size);
  ctx->size = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
  ctx->type = static_cast<uint32_t>(info.type);
  ctx->drv_positioned = 1;
  ctx->share_key = share_key_of(f);
  return h;
}

int bdrv_file_close(void *hp)
{
  auto *h = static_cast<file_handle *>(hp);
  if (h == nullptr) return 0;
  os_file_close(h->file);
  os_free(h);
  return 0;
}

int64_t bdrv_file_read(bd_ctx *ctx, void *hp, int64_t offset, void *buf, uint64_t len)
{
  auto *h = static_cast<file_handle *>(hp);
  const int64_t n = offset == -1 ? os_file_read(h->file, buf, len) : os_file_pread(h->file, buf, len, offset);
  if (n < 0) sys_error(ctx);
  return n;
}

int64_t bdrv_file_write(bd_ctx *ctx, void *hp, int64_t offset, const void *buf, uint64_t len)
{
  auto *h = static_cast<file_handle *>(hp);
  if (offset == -1) {
    const int64_t n = os_file_write(h->file, buf, len);
    if (n < 0) {
      sys_error(ctx);
      return n;
    }
    /* A sequential write ends at the file's new position. */
    raise_hw(h, os_file_offset(h->file));
    return n;
  }
  const int64_t n = os_file_pwrit(h->file, buf, len, offset);
  if (n < 0) {
    sys_error(ctx);
    return n;
  }
  raise_hw(h, offset + n);
  return n;
}

int64_t bdrv_file_size(bd_ctx *ctx, void *hp)
{
  auto *h = static_cast<file_handle *>(hp);
  const int64_t n = os_file_size(h->file);
  if (n < 0) {
    sys_error(ctx);
    return -1;
  }
  return n;
}

template <typename T>
T *record(bd_ctx *ctx, void *arg, uint32_t arglen)
{
  if (arg == nullptr || arglen < sizeof(T)) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  return static_cast<T *>(arg);
}

int bdrv_file_ioctl(bd_ctx *ctx, void *hp, uint32_t code, void *arg, uint32_t arglen)
{
  auto *h = static_cast<file_handle *>(hp);
  switch (code) {
    case BD_IOCTL_SYNC:
      if (os_file_fsync(h->file) != 1) break;
      return 0;
    case BD_IOCTL_SEEK: {
      auto *a = record<bd_seek_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      if (os_file_seek(h->file, static_cast<int64_t>(a->offset), SEEK_SET) < 0) break;
      return 0;
    }
    case BD_IOCTL_SEEK_WHENCE: {
      auto *a = record<bd_seek_whence_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      const int64_t pos = os_file_seek(h->file, static_cast<int64_t>(a->offset), static_cast<int>(a->whence));
      if (pos < 0) break;
      a->result = static_cast<uint64_t>(pos);
      return 0;
    }
    case BD_IOCTL_TRUNCATE: {
      auto *a = record<bd_truncate_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      if (os_file_ftruncate(h->file, static_cast<int64_t>(a->length)) != 1) break;
      h->hw = std::min(h->hw, a->length);
      return 0;
    }
    case BD_IOCTL_FINISH: {
      /* Cuts a pre-extended image back to its data; never below what the
       * file held at open or what was written since. */
      const int64_t size = os_file_size(h->file);
      if (size < 0) break;
      if (static_cast<uint64_t>(size) == h->hw) return 0;
      if (os_file_ftruncate(h->file, static_cast<int64_t>(h->hw)) != 1) break;
      return 0;
    }
    case BD_IOCTL_GET_PACK_TYPE: {
      auto *a = record<uint32_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      *a = 0;
      return 0;
    }
    case BD_IOCTL_CPREAD_BUF:
    case BD_IOCTL_CPWRITE_BUF: {
      auto *a = record<bd_chain_buf_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      a->reply_len =
          code == BD_IOCTL_CPREAD_BUF
              ? file_chain_cpread_buf(h->file, &h->iov, a->req, a->req_len, a->reply, a->reply_cap, &ctx->errp)
              : file_chain_cpwrite_buf(h->file, &h->iov, a->req, a->req_len, a->reply, a->reply_cap, &ctx->errp);
      if (code == BD_IOCTL_CPWRITE_BUF) raise_hw(h, os_file_size(h->file));
      return a->reply_len < 0 ? -1 : 0;
    }
    case BD_IOCTL_GET_DRV_INFO: {
      auto *a = record<os_file_info_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      const int64_t pos = os_file_offset(h->file);
      if (pos < 0) break;
      const int64_t size = bdrv_file_size(ctx, h);
      if (size < 0) return -1;
      a->type = h->info.type;
      a->size = size;
      a->offset = pos;
      a->block_size = static_cast<int32_t>(ctx->sector_size);
      memcpy(a->media_name, h->info.media_name, sizeof a->media_name);
      return 0;
    }
    default:
      BD_ERR(ctx, VERR_NOT_SUPPORTED, nullptr);
      return -1;
  }
  sys_error(ctx);
  return -1;
}

constexpr bdrv_ops kFileDrv = {
    .type = BDRV_FILE,
    .plugin = nullptr,
    .name = "file",
    .probe = bdrv_file_probe,
    .open = bdrv_file_open,
    .close = bdrv_file_close,
    .read = bdrv_file_read,
    .readz = nullptr,
    .write = bdrv_file_write,
    .writez = nullptr,
    .size = bdrv_file_size,
    .ioctl = bdrv_file_ioctl,
};

}  // namespace

extern "C" const bdrv_ops *bdrv_file_drv(void) { return &kFileDrv; }
