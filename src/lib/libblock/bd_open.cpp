/* Opening and closing a block device: the URL's session name and options are
 * resolved into a working URL, the driver is chosen and opened, and the
 * layer's own state (sector size, window, cipher) is set on the new bd_ctx. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "libblock/bd_cipher.h"
#include "libblock/bd_int.h"
#include "libblock/bd_part.h"
#include "libblock/bdrv_image_fds.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/string/url_guard.h"
#include "liblog/log2.h"
#include "libnet/net_ctx.h"
#include "libqncli/qncli.h"

/* What an open made for a client holds of the descriptor budget. */
struct bd_fds_hold {
  smif_fds::account account;
};

namespace {

/* Longest URL the layer takes: the rest of its buffer is room for the
 * options it adds (time-outs, "vol_idx"). */
constexpr size_t kUrlMax = STR_URL_BUF_SIZE - 256;

/* Write, create and their companions: what a read-only open must never get
 * from the URL's "flags" option. */
constexpr uint32_t kWidening = OS_FILE_WRONLY | OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC | OS_FILE_APPEND;

/* Frees a device whose driver is not open (or already closed). */
void bd_free(bd_ctx *ctx)
{
  if (ctx->fds != nullptr) {
    smif_fds::give_back(&ctx->fds->account);
    os_free(ctx->fds);
    ctx->fds = nullptr;
  }
  bd_cipher_detach(ctx);
  pwritex_exit(&ctx->pwx);
  log_secret_release(ctx->secrets);
  ctx->secrets = nullptr;
  os_free(ctx->url);
  ctx->magic = 0;
  os_free(ctx);
}

struct CtxFree {
  void operator()(bd_ctx *ctx) const { bd_free(ctx); }
};
using CtxPtr = std::unique_ptr<bd_ctx, CtxFree>;

/* After the driver's open: the device is closed through its driver. */
bd_ctx *fail_open(bd_ctx *ctx, errp_t *errp)
{
  errp_copy(errp, &ctx->errp);
  bd_close(ctx);
  return nullptr;
}

/* The "flags" option joins the caller's flags; it narrows access but never
 * widens a read-only open. */
uint32_t apply_flags_option(const char *url, uint32_t oflag)
{
  char text[256];
  url_query_get(url, "flags", "", text, sizeof text);
  if (text[0] == '\0') return oflag;
  uint32_t extra = os_sflag2pf(text);
  const bool writable = (oflag & OS_FILE_RDONLY) == 0 && OS_FILE_IS_WRITE(oflag);
  if (!writable && (extra & kWidening) != 0) {
    LOGD(BD_TAG, "flags=0x%x ignored on a read-only open\n", extra & kWidening);
    extra &= ~kWidening;
  }
  return oflag | extra;
}

/* The window "vol_idx" asks for. Its table is read where "sector_offset"
 * puts the start (a disk image stored inside a device), so that the
 * partition's start counts from the offset. When there is no table there,
 * the table at the start of the device counts and the offset is taken inside
 * its partition (inside set): partition 1 of an MBR disk with sector_offset=8
 * is that partition from its sector 8, never the whole disk from sector 8.
 * Only a device with no table at all has a partition 1 that is the whole
 * device, and the log says so. */
struct PartWindow {
  part_vol vol{};
  bool inside = false;
};

int read_partition(char *work, int vol_idx, PartWindow *win, void *user, errp_t *errp)
{
  bool no_table = false;
  const int rc = bd_part_vol(work, vol_idx, &win->vol, &no_table, user, errp);
  if (!no_table) return rc;
  char offset[64];
  url_query_get(work, "sector_offset", "0", offset, sizeof offset);
  if (url_query_get_int64(work, "sector_offset", 0) == 0) {
    if (rc == 0) LOGI(BD_TAG, "vol_idx=%d: no partition table, the whole device is served\n", vol_idx);
    return rc;
  }
  if (url_set_query_always(work, "sector_offset", "0") != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url too long");
    return -1;
  }
  part_vol from_start{};
  const int rc_start = bd_part_vol(work, vol_idx, &from_start, &no_table, user, errp);
  url_set_query_always(work, "sector_offset", offset);
  if (no_table) {
    if (rc == 0)
      LOGI(BD_TAG, "vol_idx=%d: no partition table, the whole device from sector_offset=%s is served\n", vol_idx,
           offset);
    return rc;
  }
  if (rc_start != 0) return -1;
  LOGI(BD_TAG, "vol_idx=%d: no partition table at sector_offset=%s: partition %d of the table at sector 0, from its "
               "sector %s\n", vol_idx, offset, vol_idx, offset);
  win->vol = from_start;
  win->inside = true;
  return 0;
}

/* Reads partition vol_idx of the working URL (opened without "vol_idx", for
 * the opener user: its stop, and the peer what the open holds is charged
 * to). */
int find_partition(char *work, int vol_idx, PartWindow *win, void *user, errp_t *errp)
{
  if (url_set_query_int(work, "vol_idx", 0, URL_QUERY_SET_ALWAYS) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url too long");
    return -1;
  }
  int rc = read_partition(work, vol_idx, win, user, errp);
  url_set_query_int(work, "vol_idx", vol_idx, URL_QUERY_SET_ALWAYS);
  if (rc != 0) {
    /* The reason goes to the client and the log: no secret of the URL in it. */
    if (errp != nullptr) url_scrub_secrets(work, errp->msg, sizeof errp->msg);
    LOGE(BD_TAG, "libpart_get_vol vol_idx=%d error: %s", vol_idx, errp != nullptr ? errp_msg(errp) : "");
    return -1;
  }
  return 0;
}

/* What the layer refuses before it reads a single option, each with one
 * clear reason: a URL that leaves no room for the options the layer adds
 * (every later step would fail on it, each with its own log record), and
 * control bytes, which drivers would carry into request headers, URLs and
 * protocol command lines (a cookie holding CR LF writes lines of its own). */
bool url_acceptable(const char *url, errp_t *errp)
{
  const size_t len = strlen(url);
  if (len > kUrlMax) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "URL too long (%zu bytes, at most %zu)", len, kUrlMax);
    return false;
  }
  char msg[256];
  if (url_check_ctl(url, msg, sizeof msg) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", msg);
    return false;
  }
  return true;
}

/* Every secret a name carries (passwords, keys, tokens, signatures) is
 * masked in the log from here on, whatever spelling a message quotes, and
 * stays masked while the device is open: held for it, however many other
 * names are registered meanwhile. Past a cap of the registry (what one open
 * may hold, what one address may hold, what all opens together may hold)
 * the open is refused rather than have a secret of an open device logged
 * unmasked. */
bool hold_secrets(const char *url, log_secret_hold **hold, errp_t *errp)
{
  const int rc = url_hold_secrets(url, hold);
  if (rc == 0) return true;
  /* Still masked while the refusal is logged: registered, only not held. */
  url_register_secrets(url);
  if (rc == LOG_SECRET_REFUSED_OPEN) {
    ERRP_SET(errp, VERR_TOO_MANY_OPENS,
             "too many secret values in one device name: one open holds at most %d (%d KiB in all their spellings)",
             LOG_SECRET_MAX_OPEN_HELD, LOG_SECRET_MAX_OPEN_HELD_BYTES / 1024);
  } else if (rc == LOG_SECRET_REFUSED_OWNER) {
    ERRP_SET(errp, VERR_TOO_MANY_OPENS,
             "too many secret values held for this address: its open devices hold at most %d (%d KiB in all their "
             "spellings)",
             LOG_SECRET_MAX_OWNER_HELD, LOG_SECRET_MAX_OWNER_HELD_BYTES / 1024);
  } else {
    ERRP_SET(errp, VERR_TOO_MANY_OPENS,
             "too many secret values held by open devices: the open is refused rather than log one unmasked");
  }
  return false;
}

/* The working URL: the caller's, resolved through the client ini; the
 * caller's and the result are both checked, and their secrets held for the
 * device in *hold. */
bool working_url(const char *url, char *work, log_secret_hold **hold, errp_t *errp)
{
  if (url == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return false;
  }
  if (url[strspn(url, " \t")] == '\0') {
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "empty device name: ask for an absolute path (/data/disk.img), a URL (http://..., qnp://...) or a RAM "
             "disk (dev://umem_disk?size=1G)");
    return false;
  }
  if (!hold_secrets(url, hold, errp) || !url_acceptable(url, errp)) return false;
  if (qncli_url_resolve(url, work, errp) != 0) return false;
  /* A session from the client ini adds its own text: checked as well. */
  return hold_secrets(work, hold, errp) && url_acceptable(work, errp);
}

/* The file driver ends every probe, but it serves only local paths and
 * "file://": with another scheme it would open whatever local file the
 * URL's path happens to name. */
bool file_driver_takes(const char *work, errp_t *errp)
{
  const int type = str_url_type(work);
  if (type == STR_URL_TYPE_FILE) return true;
  char text[4096] = "";
  if (type == STR_URL_TYPE_DEV) {
    url_get_host(work, text);
    ERRP_SET(errp, VERR_FILE_NOT_FOUND, "no device \"%.64s\": dev:// names umem_disk (RAM disk) or kmem_disk", text);
  } else {
    url_get_scheme(work, text);
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "no driver serves the scheme \"%.32s\"", text);
  }
  return false;
}

/* The driver for the working URL: a plain path is a file unless a block
 * device is asked for; other names go through the probes. */
const bdrv_ops *choose_driver(const char *url, const char *work, uint32_t oflag, errp_t *errp)
{
  const bdrv_ops *drv =
      (str_url_is_plain_path(work) && (oflag & OS_FILE_BDEV) == 0) ? bdrv_file_drv() : bd_drv_probe(work, oflag);
  if (drv == nullptr) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "no driver for [%s]", url);
    return nullptr;
  }
  if (drv->type == BDRV_FILE && !file_driver_takes(work, errp)) return nullptr;
  return drv;
}

/* The layer's own options onto the new device: the cipher ("alg" and
 * "key") and the sector size ("sector_size"). */
bool take_layer_options(bd_ctx *ctx, const bdrv_ops *drv, const char *work, errp_t *errp)
{
  char alg[STR_URL_BUF_SIZE];
  url_query_get(work, "alg", "", alg, sizeof alg);
  if (alg[0] == '\0' && url_query_has(work, "alg")) {
    /* "alg=" (an unset shell variable): served as stored, the cipher's key
     * would go to a web server as its own. */
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key \"alg\" has no value: an encrypted device takes alg=aes");
    return false;
  }
  if (alg[0] != '\0') {
    if (drv->type == BDRV_KMEM) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
      return false;
    }
    if (bd_cipher_attach(ctx, work, errp) != 0) return false;
  } else if (url_query_has(work, "key") && !(drv->type == BDRV_CURL && str_url_type(work) == STR_URL_TYPE_HTTP)) {
    /* Without a cipher the key would be read by nothing and the device
     * served as it is stored. A web server's URL keeps it: it is the
     * server's own (an API key), and goes to it. */
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key \"key\" without \"alg\": an encrypted device needs alg=aes");
    return false;
  }
  ctx->sector_size = static_cast<uint32_t>(url_query_get_int(work, "sector_size", 0));
  return true;
}

/* A local file the open would create is empty: a window that needs bytes
 * is refused before the file exists. */
bool new_file_fits(const char *work, uint32_t oflag, errp_t *errp)
{
  if ((oflag & OS_FILE_CREAT) == 0 || (oflag & OS_FILE_RDONLY) != 0 || str_url_type(work) != STR_URL_TYPE_FILE)
    return true;
  char path[STR_URL_BUF_SIZE];
  struct stat st {};
  if (url_get_path(work, path, sizeof path) != 0 || stat(path, &st) == 0 || errno != ENOENT) return true;
  return bd_window_check(work, 0, 512, errp) == 0;
}

/* A device opened for a client holds a descriptor at least, and a set's
 * members are devices of their own: each is charged to the client's address
 * in the budget of image files (bdrv_image_fds.h) before its driver opens, so
 * that no address can take the process's descriptors with sets of many
 * members. The image driver charges each of its files itself. false with
 * the reason. */
bool charge_descriptor(bd_ctx *ctx, const bdrv_ops *drv, void *user, errp_t *errp)
{
  const auto *hook = static_cast<const net_abort_ops *>(user);
  if (hook == nullptr || hook->peer == nullptr || drv->type == BDRV_SMIF) return true;
  auto *hold = static_cast<bd_fds_hold *>(os_malloc0(sizeof(bd_fds_hold)));
  if (hold == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return false;
  }
  str_safecopy_trunc(hold->account.peer, sizeof hold->account.peer, hook->peer);
  char why[256];
  if (!smif_fds::take(&hold->account, 1, why, sizeof why)) {
    os_free(hold);
    ERRP_SET(errp, VERR_TOO_MANY_OPEN_FILES, "%s", why);
    return false;
  }
  ctx->fds = hold;
  return true;
}

/* Opens the chosen driver on the device. */
bool open_driver(bd_ctx *ctx, const bdrv_ops *drv, const char *url, char *work, uint32_t oflag, int vol_idx,
                 void *user, errp_t *errp)
{
  ctx->drv = drv;
  ctx->oflag = oflag;
  bdrv_open_req req{user, oflag, static_cast<uint32_t>(vol_idx), ctx, drv->plugin, url};
  void *h = drv->open(work, &req);
  if (h == nullptr) {
    if (ctx->errp.code == 0 && ctx->errp.msg[0] == '\0') BD_ERR(ctx, VERR_OPEN_FAILED, "open [%s] failed", url);
    errp_copy(errp, &ctx->errp);
    return false;
  }
  ctx->handle = h;
  return true;
}

/* The window of an opened device: "sector_offset" sectors in, then the
 * partition found there (or the partition the offset lies in, when the table
 * is at the device's start), or all that follows. false with the device's
 * last error set. */
bool set_window(bd_ctx *dev, const char *work, int vol_idx, const PartWindow &win)
{
  /* An invalid "sector_size" option or driver value both give 512. */
  if (!bd_valid_sector_size(dev->sector_size)) dev->sector_size = 512;
  if (bd_window_check(work, dev->size, dev->sector_size, &dev->errp) != 0) return false;
  const uint64_t byte_off = static_cast<uint64_t>(url_query_get_int64(work, "sector_offset", 0)) * dev->sector_size;

  if (vol_idx == 0) {
    dev->vol_start = byte_off;
    dev->vol_size = dev->size - byte_off;
    dev->bounded = bd_fixed_type(dev) ? 1 : 0;
    return true;
  }
  const part_vol &part = win.vol;
  uint64_t length = part.length;
  if (win.inside) {
    if (byte_off >= part.length) {
      BD_ERR(dev, VERR_INVALID_PARAMETER, "sector_offset=%llu is not inside partition %d (%llu sectors)",
             static_cast<unsigned long long>(byte_off / dev->sector_size), vol_idx,
             static_cast<unsigned long long>(part.length / dev->sector_size));
      return false;
    }
    length -= byte_off;
  }
  /* Table at the offset: the partition's start counts from it; table at the
   * device's start: the offset counts from the partition's start. Either way
   * the window starts at their sum. */
  const uint64_t start = part.start + byte_off;
  uint64_t size = start < dev->size ? dev->size - start : 0;
  if (length < size) size = length;
  if (start < part.start || size == 0) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]",
           static_cast<unsigned long long>(start), 0ULL);
    return false;
  }
  dev->vol_start = start;
  dev->vol_size = size;
  dev->bounded = 1;
  return true;
}

/* An encrypted device is read and written in whole 512-byte units: a
 * partial unit at its end could be neither read nor written, so the window
 * ends at the last whole one, and the log says how many bytes are left out. */
bool whole_units_only(bd_ctx *dev, const char *url)
{
  const uint64_t rest = dev->vol_size % BD_CRYPT_UNIT;
  if (dev->cipher == nullptr || rest == 0) return true;
  const uint64_t whole = dev->vol_size - rest;
  char shown[512];
  url_log_form(url, shown, sizeof shown);
  if (whole == 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "encrypted device of %llu bytes holds no whole 512-byte unit",
           static_cast<unsigned long long>(dev->vol_size));
    return false;
  }
  LOGW(BD_TAG,
       "open [%s]: encrypted size %llu is not a whole number of 512-byte units: only the first %llu bytes (%llu "
       "units) are served, the last %llu bytes are not\n",
       shown, static_cast<unsigned long long>(dev->vol_size), static_cast<unsigned long long>(whole),
       static_cast<unsigned long long>(whole / BD_CRYPT_UNIT), static_cast<unsigned long long>(rest));
  dev->vol_size = whole;
  dev->bounded = 1;
  return true;
}

}  // namespace

extern "C" uint32_t bd_timeout_option(const char *url, const char *key, uint32_t def)
{
  const int64_t v = url_query_get_int64(url, key, 0);
  if (v == 0) return def;
  return static_cast<uint32_t>(std::clamp<int64_t>(v, BD_TIMEOUT_MIN, BD_TIMEOUT_MAX));
}

extern "C" int bd_window_check(const char *url, uint64_t size, uint32_t sector_size, errp_t *errp)
{
  const uint64_t ss = bd_valid_sector_size(sector_size) ? sector_size : 512;
  const int64_t so = url_query_get_int64(url, "sector_offset", 0);
  if (so == 0) return 0;
  if (so < 0 || static_cast<uint64_t>(so) > UINT64_MAX / ss || static_cast<uint64_t>(so) * ss >= size) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Sector offset (%llu sectors) exceeds device size (%llu sectors)",
             static_cast<unsigned long long>(so), static_cast<unsigned long long>(size / ss));
    return -1;
  }
  return 0;
}

extern "C" int bd_is_invalid_handle(const bd_ctx *ctx)
{
  PL_ASSERT(ctx!=NULL);
  if (ctx->magic != BD_MAGIC) {
    LOGE(BD_TAG, "invalid_handle=%zx\n", reinterpret_cast<size_t>(ctx));
    return 1;
  }
  return 0;
}

extern "C" bd_ctx *bd_open2s(const char *url, uint32_t oflag, void *user, errp_t *errp)
{
  /* The device exists first: it keeps the hold on its secrets, released
   * however the open ends. */
  CtxPtr ctx(static_cast<bd_ctx *>(os_malloc0(sizeof(bd_ctx))));
  if (!ctx) {
    url_register_secrets(url);
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  ctx->magic = BD_MAGIC;
  ctx->sector_size = 512;
  char work[STR_URL_BUF_SIZE];
  if (!working_url(url, work, &ctx->secrets, errp)) return nullptr;
  /* Every option is checked before anything is opened. */
  oflag = apply_flags_option(work, oflag);
  const bdrv_ops *drv = choose_driver(url, work, oflag, errp);
  if (drv == nullptr || !bd_query_check(work, drv, errp)) return nullptr;
  /* The ini's time-outs join the name's own keys once those are checked:
   * added after a token without "=", they would be taken for the name's. */
  qncli_url_add_timeouts(work);
  if (!url_acceptable(work, errp)) return nullptr;
  if (!take_layer_options(ctx.get(), drv, work, errp)) return nullptr;

  const int vol_idx = url_query_get_int(work, "vol_idx", 0);
  PartWindow part;
  if (vol_idx != 0 && find_partition(work, vol_idx, &part, user, errp) != 0) return nullptr;

  url_set_query_int(work, "connect_timeout", URL_CONNECT_TIMEOUT_DEF, URL_QUERY_SET_NOT_EXIST);
  url_set_query_int(work, "read_timeout", URL_READ_TIMEOUT_DEF, URL_QUERY_SET_NOT_EXIST);
  url_set_query_int(work, "write_timeout", URL_WRITE_TIMEOUT_DEF, URL_QUERY_SET_NOT_EXIST);
  if (!new_file_fits(work, oflag, errp) || !charge_descriptor(ctx.get(), drv, user, errp) ||
      !open_driver(ctx.get(), drv, url, work, oflag, vol_idx, user, errp))
    return nullptr;

  /* From here on the device is closed through its driver. */
  bd_ctx *dev = ctx.release();
  if (!set_window(dev, work, vol_idx, part) || !whole_units_only(dev, url) || bd_set_offset(dev, 0) != 0)
    return fail_open(dev, errp);
  dev->url = os_strdup(url);
  if (dev->url == nullptr) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return fail_open(dev, errp);
  }
  return dev;
}

extern "C" bd_ctx *bd_open(const char *url, uint32_t oflag, char *msg)
{
  errp_t err;
  err.code = 0;
  err.msg[0] = '\0';
  bd_ctx *ctx = bd_open2s(url, oflag, nullptr, &err);
  if (ctx == nullptr && msg != nullptr) str_safecopy_trunc(msg, 4096, errp_msg(&err));
  return ctx;
}

extern "C" int bd_close(bd_ctx *ctx)
{
  if (bd_is_invalid_handle(ctx)) return -1;
  int rc = ctx->drv->close(ctx->handle);
  ctx->handle = nullptr;
  bd_free(ctx);
  return rc;
}
