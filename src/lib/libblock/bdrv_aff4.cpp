/* The block driver "aff4": ".aff4" images read through an AFF4 library that
 * is not part of qnbd. The library is loaded on the first AFF4 open, once per
 * process, and never unloaded; a load that failed is not tried again. */
#include "libblock/bdrv_aff4.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "libblock/aff4_api.h"
#include "libblock/bd_int.h"
#include "libblock/bdrv_engine.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_dl.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_handle.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"

namespace {

/* The library's entry points, written once inside the call_once below and
 * only read after it: every open passes the call_once first, so an open on
 * another thread waits for a load in progress instead of calling entry
 * points that are not resolved yet. */
struct aff4_lib {
  bool ok;
  decltype(&AFF4_version) version;
  decltype(&AFF4_init) init;
  decltype(&AFF4_open) open;
  decltype(&AFF4_close) close;
  decltype(&AFF4_object_size) object_size;
  decltype(&AFF4_read) read;
};

aff4_lib g_lib{};
std::once_flag g_lib_once;

/* One AFF4_read call takes a u32 length: larger reads go in pieces. */
constexpr uint64_t kMaxPiece = 1ull << 30;

template <typename Fn>
bool resolve(void *dl, const char *name, Fn *out)
{
  *out = reinterpret_cast<Fn>(os_dlsym(dl, name));
  if (*out == nullptr) LOGD(BD_TAG, "os_dlsym %s failed\n", name);
  return *out != nullptr;
}

/* Loads the library and resolves its entry points; g_lib.ok tells the outcome. */
void libaff4_init()
{
  LOGD(BD_TAG, "==>\n");
  void *dl = os_dlopen2("libaff4.dll");
  if (dl == nullptr) {
    /* dlerror is cleared when read: keep the text of the first name's failure. */
    const char *why = dlerror();
    char reason[1024];
    str_safecopy_trunc(reason, sizeof reason, why != nullptr ? why : "not found");
    dl = os_dlopen2("libaff4.so");
    if (dl == nullptr) {
      LOGE(BD_TAG, "os_dlopen2 libaff4.dll error: %s\n", reason);
      return;
    }
  }
  aff4_lib lib{};
  if (!resolve(dl, "AFF4_version", &lib.version)) return;
  const char *version = lib.version();
  LOGD(BD_TAG, "aff4_version=[%s]\n", version != nullptr ? version : "");
  if (!resolve(dl, "AFF4_init", &lib.init)) return;
  lib.init();
  if (!resolve(dl, "AFF4_open", &lib.open) || !resolve(dl, "AFF4_close", &lib.close) ||
      !resolve(dl, "AFF4_object_size", &lib.object_size) || !resolve(dl, "AFF4_read", &lib.read))
    return;
  lib.ok = true;
  g_lib = lib;
  LOGD(BD_TAG, "<==\n");
}

struct aff4_handle {
  uint32_t h; /* the library's handle */
};

int bdrv_aff4_probe(const char *url, uint32_t, const comm_plugin_ops *) { return bdrv_probe_file_ext(url, ".aff4"); }

/* A failed library call: its errno, or when it left errno at 0 the fallback,
 * so a failure never reads as code 0 (success). */
void set_call_error(bd_ctx *ctx, int eno, int fallback_code, const char *fallback_msg)
{
  if (eno == 0) {
    BD_ERR(ctx, fallback_code, "%s", fallback_msg);
    return;
  }
  char text[256];
  BD_ERR(ctx, os_verr_get(eno), "%s", os_errno_str(eno, text, sizeof text));
}

void *bdrv_aff4_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  LOGD(BD_TAG, "==>\n");
  if ((req->oflag & OS_FILE_ACCESS_MASK) != OS_FILE_RDONLY) {
    BD_ERR(ctx, VERR_WRITE_PROTECT, "Only read-only operations are supported");
    return nullptr;
  }
  std::call_once(g_lib_once, libaff4_init);
  if (!g_lib.ok) {
    BD_ERR(ctx, VERR_GENERAL_FAILURE, "libaff4 init failed\n");
    return nullptr;
  }
  char path[STR_URL_BUF_SIZE];
  if (str_url_type(url) != STR_URL_TYPE_FILE || url_get_path(url, path, sizeof path) != 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  path_clean(path);
  /* The library opens the name it is given, and may wait in that open (a
   * FIFO, a device) past every deadline of the connection. It is given the
   * /proc name of the driver's own open of the file instead, made without
   * waiting and kept only when it is a regular file. */
  int h = -1;
  int eno = 0;
  os_file_t *own = os_file_open(path, OS_FILE_RDONLY);
  struct stat st;
  if (own == nullptr) {
    eno = errno;
  } else if (fstat(os_handle_fd(os_file_handle_of(own)), &st) != 0 || !S_ISREG(st.st_mode)) {
    os_file_close(own);
    LOGD(BD_TAG, "open [%s]: not a regular file\n", path);
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "image file %s is not a regular file", path);
    return nullptr;
  } else {
    char name[64];
    str_sprintf_s(name, sizeof name, "/proc/self/fd/%d", os_handle_fd(os_file_handle_of(own)));
    errno = 0;
    h = g_lib.open(name);
    eno = errno;
    os_file_close(own);
  }
  LOGD(BD_TAG, "open [%s] h=%d errno=%d\n", path, h, eno);
  if (h < 0) {
    set_call_error(ctx, eno, VERR_GENERAL_FAILURE, "AFF4_open failed");
    return nullptr;
  }
  auto *rec = static_cast<aff4_handle *>(os_malloc0(sizeof(aff4_handle)));
  if (rec == nullptr) {
    g_lib.close(h);
    BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
    return nullptr;
  }
  rec->h = static_cast<uint32_t>(h);
  ctx->size = g_lib.object_size(h);
  ctx->type = BD_TYPE_BDEV;
  return rec;
}

int bdrv_aff4_close(void *hp)
{
  auto *rec = static_cast<aff4_handle *>(hp);
  if (rec == nullptr) return 0;
  g_lib.close(static_cast<int>(rec->h));
  os_free(rec);
  return 0;
}

/* The layer keeps the position, so offset is an explicit device offset. A
 * short count from the library is read on: the layer asks for whole sectors
 * and takes anything less as a failure. */
int64_t bdrv_aff4_read(bd_ctx *ctx, void *hp, int64_t offset, void *buf, uint64_t len)
{
  auto *rec = static_cast<aff4_handle *>(hp);
  if (offset < 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "offset=%lld invalid", static_cast<long long>(offset));
    return -1;
  }
  const uint64_t off = static_cast<uint64_t>(offset);
  const uint64_t n = off < ctx->size ? std::min(ctx->size - off, len) : 0;
  auto *out = static_cast<uint8_t *>(buf);
  uint64_t done = 0;
  while (done < n) {
    const auto piece = static_cast<uint32_t>(std::min(n - done, kMaxPiece));
    errno = 0;
    const int got = g_lib.read(static_cast<int>(rec->h), off + done, out + done, piece);
    if (got < 0) {
      set_call_error(ctx, errno, VERR_DEV_IO_ERROR, "AFF4_read failed");
      return -1;
    }
    if (got == 0) break;
    done += std::min(static_cast<uint32_t>(got), piece);
  }
  return static_cast<int64_t>(done);
}

int bdrv_aff4_ioctl(bd_ctx *ctx, void *, uint32_t code, void *arg, uint32_t arglen)
{
  return bdrv_basic_ioctl(ctx, "aff4", code, arg, arglen);
}

constexpr bdrv_ops kAff4Drv = {
    .type = BDRV_AFF4,
    .plugin = nullptr,
    .name = "aff4",
    .probe = bdrv_aff4_probe,
    .open = bdrv_aff4_open,
    .close = bdrv_aff4_close,
    .read = bdrv_aff4_read,
    .readz = nullptr,
    .write = nullptr,
    .writez = nullptr,
    .size = bdrv_fixed_size,
    .ioctl = bdrv_aff4_ioctl,
};

}  // namespace

extern "C" const bdrv_ops *bdrv_aff4_drv(void) { return &kAff4Drv; }
