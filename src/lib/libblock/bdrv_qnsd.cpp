/* The block driver "qnsd": one remote file per device, on its own session.
 * The open connects (the NBD connection's abort record rides along, so a stop
 * ends a pending remote request), opens the path and takes the file's
 * information; reads, writes and control codes map one to one onto the
 * qnsd client, which writes every failure into the device's last error. */
#include "libblock/bdrv_qnsd.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "libblock/bd_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/string/url_guard.h"
#include "libpal/utils/unit_lock.h"
#include "liblog/log2.h"
#include "libqnsd/qnsd_cli.h"

namespace {

struct qnsd_drv_handle {
  qnsd_cli_ctx *session;
  qnsd_file_ctx *file;
  os_file_info_t info; /* taken at open */
};

/* The URL for log records: secrets masked, client bytes escaped. */
void log_url(const char *url, char *out) { url_log_form(url, out, STR_URL_BUF_SIZE); }

/* The remote file's identity in this process: the server's host and the
 * path, without credentials or options, so every connection's device on it
 * locks the same sectors. Two servers on one host that serve the same path
 * only share locks they did not need. */
uint64_t remote_share_key(const char *url)
{
  std::string host(4096, '\0'), path(4096, '\0');
  if (url_get_host(url, host.data()) != 0 || url_get_path(url, path.data(), path.size()) != 0) return 0;
  std::string id(host.c_str());
  for (char &ch : id) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  id += '/';
  id += path.c_str();
  uint8_t digest[16];
  hash_xxh3_128(id.data(), id.size(), digest);
  uint64_t key = 0;
  memcpy(&key, digest, sizeof key);
  return unit_lock_key_derive(key != 0 ? key : 1, 0x514E5344u /* "QNSD" */);
}

int bdrv_qnsd_probe(const char *url, uint32_t, const comm_plugin_ops *)
{
  if (url == nullptr) return -1;
  return (strncasecmp(url, "qnp://", 6) == 0 || strncasecmp(url, "qnps://", 7) == 0) ? 0 : -1;
}

void *bdrv_qnsd_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  char shown[STR_URL_BUF_SIZE];
  qnsd_cli_ctx *s = qnsd_cli_connect(url, static_cast<net_abort_ops *>(req->user), &ctx->errp);
  if (s == nullptr) {
    log_url(url, shown);
    LOGD(BD_TAG, "qnsd_cli_connect [%s] failed\n", shown);
    return nullptr;
  }
  char path[4096];
  if (url_get_path(url, path, sizeof path) != 0) {
    log_url(url, shown);
    LOGD(BD_TAG, "url_get_path [%s] failed\n", shown);
    qnsd_cli_exit(s);
    return nullptr;
  }
  qnsd_file_ctx *f = qnsd_cli_open(s, path, req->oflag);
  if (f == nullptr) {
    log_url(url, shown);
    LOGD(BD_TAG, "qnsd_cli_open [%s] oflag=0x%x error: %s\n", shown, req->oflag, qnsd_cli_last_error_str(s));
    qnsd_cli_exit(s);
    /* The server's refusal carries its errno: as a code of this service, a
     * file the server does not have is "no such export", as over HTTP. */
    if (ctx->errp.code > 0) ctx->errp.code = os_verr_get(ctx->errp.code);
    return nullptr;
  }
  auto *h = static_cast<qnsd_drv_handle *>(os_malloc0(sizeof(qnsd_drv_handle)));
  if (h == nullptr || qnsd_cli_ioctl(f, 0, &h->info, sizeof h->info) != 0) {
    if (h == nullptr)
      BD_ERR(ctx, VERR_NO_MEMORY, nullptr);
    else
      LOGD(BD_TAG, "qnsd_cli_ioctl get_info error: %s\n", qnsd_cli_last_error_str(f));
    /* Closing talks to the server: keep the reason of this failure. */
    auto *saved = static_cast<errp_t *>(os_malloc(sizeof(errp_t)));
    if (saved != nullptr) errp_copy(saved, &ctx->errp);
    qnsd_cli_close(f);
    qnsd_cli_exit(s);
    if (saved != nullptr) errp_copy(&ctx->errp, saved);
    os_free(saved);
    os_free(h);
    return nullptr;
  }
  if (h->info.size < 0) {
    /* The wire's 64-bit length beyond what any offset here can reach. Closing
     * talks to the server and sets the last error: the reason comes after. */
    const auto size = static_cast<unsigned long long>(h->info.size);
    qnsd_cli_close(f);
    qnsd_cli_exit(s);
    os_free(h);
    BD_ERR(ctx, VERR_FILE_TOO_BIG, "remote file size %llu is beyond the largest device (2^63 - 1 bytes)", size);
    return nullptr;
  }
  h->session = s;
  h->file = f;
  if (ctx->sector_size == 0) ctx->sector_size = static_cast<uint32_t>(h->info.block_size);
  ctx->size = static_cast<uint64_t>(h->info.size);
  ctx->type = static_cast<uint32_t>(h->info.type);
  ctx->drv_positioned = 1;
  ctx->share_key = remote_share_key(url);
  return h;
}

int bdrv_qnsd_close(void *p)
{
  auto *h = static_cast<qnsd_drv_handle *>(p);
  if (h == nullptr) return 0;
  qnsd_cli_close(h->file);
  qnsd_cli_exit(h->session);
  os_free(h);
  return 0;
}

/* A transfer the client itself could not finish for a reason of its own
 * (code -1: the server's data did not unpack, a status it does not know) is
 * an I/O error of the remote device; other codes already say what failed. */
int64_t io_result(bd_ctx *ctx, int64_t r)
{
  if (r < 0 && ctx->errp.code == VERR_GENERAL_FAILURE) ctx->errp.code = VERR_DEV_IO_ERROR;
  return r;
}

int64_t bdrv_qnsd_read(bd_ctx *ctx, void *p, int64_t offset, void *buf, uint64_t len)
{
  return io_result(ctx, qnsd_cli_pread(static_cast<qnsd_drv_handle *>(p)->file, buf, len, offset));
}

int64_t bdrv_qnsd_write(bd_ctx *ctx, void *p, int64_t offset, const void *buf, uint64_t len)
{
  return io_result(ctx, qnsd_cli_pwrite(static_cast<qnsd_drv_handle *>(p)->file, buf, len, offset));
}

/* Packed transfers pass straight on to the client: the plain length is the
 * result, the packed length goes out through *packed. */
int64_t bdrv_qnsd_readz(bd_ctx *ctx, void *p, int64_t offset, void *buf, uint64_t cap, uint64_t *packed)
{
  uint32_t plain = 0;
  uint32_t z = 0;
  const int64_t got =
      io_result(ctx, qnsd_cli_preadz(static_cast<qnsd_drv_handle *>(p)->file, buf, cap, &plain, offset, &z));
  if (got >= 0 && packed != nullptr) *packed = z;
  return got;
}

int64_t bdrv_qnsd_writez(bd_ctx *ctx, void *p, int64_t offset, const void *buf, uint64_t plain_len, uint64_t packed_len)
{
  /* The wire carries both lengths as 32-bit words. */
  if (plain_len > UINT32_MAX || packed_len > UINT32_MAX) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "plain=%llu packed=%llu too long", static_cast<unsigned long long>(plain_len),
           static_cast<unsigned long long>(packed_len));
    return -1;
  }
  return io_result(ctx, qnsd_cli_pwritez(static_cast<qnsd_drv_handle *>(p)->file, buf, static_cast<uint32_t>(plain_len),
                                         static_cast<uint32_t>(packed_len), offset));
}

int64_t bdrv_qnsd_size(bd_ctx *, void *p) { return qnsd_cli_get_size(static_cast<qnsd_drv_handle *>(p)->file); }

template <typename T>
T *arg_of(bd_ctx *ctx, void *arg, uint32_t arglen)
{
  if (arg == nullptr || arglen < sizeof(T)) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  return static_cast<T *>(arg);
}

/* Seek and truncate: the remote file's position and length. */
int position_ioctl(bd_ctx *ctx, qnsd_file_ctx *f, uint32_t code, void *arg, uint32_t arglen)
{
  switch (code) {
    case BD_IOCTL_SEEK: {
      auto *a = arg_of<bd_seek_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      return qnsd_cli_lseek(f, static_cast<int64_t>(a->offset), 0) < 0 ? -1 : 0;
    }
    case BD_IOCTL_SEEK_WHENCE: {
      auto *a = arg_of<bd_seek_whence_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      const int64_t r = qnsd_cli_lseek(f, static_cast<int64_t>(a->offset), static_cast<int>(a->whence));
      if (r < 0) return -1;
      a->result = static_cast<uint64_t>(r);
      return 0;
    }
    default: { /* BD_IOCTL_TRUNCATE */
      auto *a = arg_of<bd_truncate_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      return qnsd_cli_ftruncate(f, a->length);
    }
  }
}

/* What the device is: codec, chained-copy support, type, size and position. */
int info_ioctl(bd_ctx *ctx, const qnsd_drv_handle *h, uint32_t code, void *arg, uint32_t arglen)
{
  qnsd_file_ctx *f = h->file;
  if (code == BD_IOCTL_GET_PACK_TYPE || code == BD_IOCTL_CHAIN_SUPPORT) {
    auto *a = arg_of<uint32_t>(ctx, arg, arglen);
    if (a == nullptr) return -1;
    *a = code == BD_IOCTL_GET_PACK_TYPE ? qnsd_cli_get_pack_type(f)
                                        : static_cast<uint32_t>(qnsd_cli_srv_feature_v182(f));
    return 0;
  }
  /* BD_IOCTL_GET_DRV_INFO */
  auto *a = arg_of<os_file_info_t>(ctx, arg, arglen);
  if (a == nullptr) return -1;
  const int64_t pos = qnsd_cli_get_offset(f);
  const int64_t size = pos < 0 ? -1 : qnsd_cli_get_size(f);
  if (pos < 0 || size < 0) return -1;
  a->offset = pos;
  a->size = size;
  a->type = h->info.type;
  str_safecopy_trunc(a->media_name, sizeof a->media_name, h->info.media_name);
  return 0;
}

/* Chained copies and pattern writes done by the server itself. */
int server_copy_ioctl(bd_ctx *ctx, qnsd_file_ctx *f, uint32_t code, void *arg, uint32_t arglen)
{
  switch (code) {
    case BD_IOCTL_CPREAD_BUF:
    case BD_IOCTL_CPWRITE_BUF: {
      auto *a = arg_of<bd_chain_buf_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      const int r = code == BD_IOCTL_CPREAD_BUF ? qnsd_cli_cpread_buf(f, a->req, a->req_len, a->reply, a->reply_cap)
                                                : qnsd_cli_cpwrite_buf(f, a->req, a->req_len, a->reply, a->reply_cap);
      a->reply_len = r;
      return r;
    }
    case BD_IOCTL_PWRITEX: {
      auto *a = arg_of<bd_pwritex_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      return static_cast<int>(qnsd_cli_pwritex(f, a->fill, a->length, static_cast<int64_t>(a->offset)));
    }
    case BD_IOCTL_PWRITEX_INIT: {
      auto *a = arg_of<bd_pwritex_init_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      return qnsd_cli_pwritex_init(f, a->fill, a->chunk_size);
    }
    default: { /* BD_IOCTL_PWRITEX_MAX */
      auto *a = arg_of<uint64_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      return qnsd_cli_pwritex_max(f, a);
    }
  }
}

/* Hash and block-count jobs that run on the server. */
int job_ioctl(bd_ctx *ctx, qnsd_file_ctx *f, uint32_t code, void *arg, uint32_t arglen)
{
  switch (code) {
    case BD_IOCTL_HASH_INIT:
    case BD_IOCTL_BCOUNT_INIT: {
      auto *a = arg_of<bd_qnsd_job_init_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      return code == BD_IOCTL_HASH_INIT ? qnsd_cli_hash_init(f, a->a, a->b, a->c, a->text)
                                        : qnsd_cli_bcount_init(f, a->a, a->b, a->c, a->text);
    }
    case BD_IOCTL_HASH_GET:
    case BD_IOCTL_BCOUNT_GET: {
      auto *a = arg_of<bd_qnsd_job_get_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      return code == BD_IOCTL_HASH_GET ? qnsd_cli_hash_get(f, a->a, a->b, a->reply, a->reply_cap)
                                       : qnsd_cli_bcount_get(f, a->a, a->b, a->reply, a->reply_cap);
    }
    case BD_IOCTL_HASH_CTL: {
      auto *a = arg_of<bd_qnsd_job_ctl_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      return qnsd_cli_hash_ctl(f, a->a, a->reply, a->reply_cap);
    }
    default: { /* BD_IOCTL_HASH_GET2 */
      auto *a = arg_of<bd_qnsd_job_get2_t>(ctx, arg, arglen);
      if (a == nullptr) return -1;
      return qnsd_cli_hash_get2(f, a->reply, a->reply_cap);
    }
  }
}

/* Control codes, by what they act on. */
int bdrv_qnsd_ioctl(bd_ctx *ctx, void *p, uint32_t code, void *arg, uint32_t arglen)
{
  auto *h = static_cast<qnsd_drv_handle *>(p);
  switch (code) {
    case BD_IOCTL_SYNC:
      return qnsd_cli_fsync(h->file);
    case BD_IOCTL_FINISH:
      return 0;
    case BD_IOCTL_SEEK:
    case BD_IOCTL_SEEK_WHENCE:
    case BD_IOCTL_TRUNCATE:
      return position_ioctl(ctx, h->file, code, arg, arglen);
    case BD_IOCTL_GET_PACK_TYPE:
    case BD_IOCTL_CHAIN_SUPPORT:
    case BD_IOCTL_GET_DRV_INFO:
      return info_ioctl(ctx, h, code, arg, arglen);
    case BD_IOCTL_CPREAD_BUF:
    case BD_IOCTL_CPWRITE_BUF:
    case BD_IOCTL_PWRITEX:
    case BD_IOCTL_PWRITEX_INIT:
    case BD_IOCTL_PWRITEX_MAX:
      return server_copy_ioctl(ctx, h->file, code, arg, arglen);
    case BD_IOCTL_HASH_INIT:
    case BD_IOCTL_BCOUNT_INIT:
    case BD_IOCTL_HASH_GET:
    case BD_IOCTL_BCOUNT_GET:
    case BD_IOCTL_HASH_CTL:
    case BD_IOCTL_HASH_GET2:
      return job_ioctl(ctx, h->file, code, arg, arglen);
    default:
      BD_ERR(ctx, VERR_NOT_SUPPORTED, nullptr);
      LOGE(BD_TAG, "invliad cmd_code=%d\n", static_cast<int>(code));
      return -1;
  }
}

}  // namespace

extern "C" const bdrv_ops *bdrv_qnsd_drv(void)
{
  static const bdrv_ops ops = {
      BDRV_QNSD,      nullptr,         "qnsd",          bdrv_qnsd_probe,  bdrv_qnsd_open, bdrv_qnsd_close,
      bdrv_qnsd_read, bdrv_qnsd_readz, bdrv_qnsd_write, bdrv_qnsd_writez, bdrv_qnsd_size, bdrv_qnsd_ioctl,
  };
  qnsd_cli_init();
  return &ops;
}
