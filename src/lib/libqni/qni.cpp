/* The qni container's entry: a "?wcache=" URL or a ".qni" project becomes a
 * cache or RAID engine behind one handle; the plug-in operations forward to
 * the engine's table. Also the default cache name and the written project. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_plugin.h"
#include "libconf/conf.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/path.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/string/url_guard.h"
#include "libpal/utils/unit_lock.h"
#include "liblog/log2.h"
#include "libqni/qni.h"
#include "libraid/raid.h"

namespace {

/* Projects may name projects. Each level of nesting costs stack (the opens
 * of members and sources through the block layer), so a chain ends at a
 * depth or before the thread's stack runs short, whichever comes first; a
 * project met again on the chain is refused by name. */
constexpr int kMaxDepth = 8;
constexpr uintptr_t kStackReserve = 96 * 1024;
thread_local int t_depth = 0;
thread_local std::vector<std::string> t_chain;

/* Depth alone leaves breadth open: a few projects per level, each listing
 * all of the next, multiply into thousands of open members. One open (the
 * outermost, with everything it nests) reaches at most this many members and
 * sources in all; each project's list is counted before any of it opens. */
constexpr uint32_t kMaxMembers = 256;
thread_local uint32_t t_members = 0;

/* Takes n more members of this open's budget: true, or false with the reason. */
bool take_members(uint32_t n, const char *project, errp_t *errp)
{
  if (n > kMaxMembers - t_members) {
    LOGE(QNI_TAG, "project [%s] would open %u members beyond the %u already open\n", project, n, t_members);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "project [%s] reaches more than %u members in one open", project,
             kMaxMembers);
    return false;
  }
  t_members += n;
  return true;
}

/* Bytes of stack left below the caller's frame on this thread. */
uintptr_t stack_left()
{
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return UINTPTR_MAX;
  void *low = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return UINTPTR_MAX;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto bottom = reinterpret_cast<uintptr_t>(low);
  return here > bottom ? here - bottom : 0;
}

/* The project's place on this thread's chain of opens, for as long as its
 * engine opens. */
class ChainEntry {
 public:
  ChainEntry(const char *path, errp_t *errp)
  {
    std::unique_ptr<char, void (*)(void *)> real(realpath(path, nullptr), free);
    name_ = real ? real.get() : path;
    if (std::find(t_chain.begin(), t_chain.end(), name_) != t_chain.end()) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "project [%s] lists itself", path);
      return;
    }
    t_chain.push_back(name_);
    ok_ = true;
  }
  ~ChainEntry()
  {
    if (ok_) t_chain.pop_back();
  }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
};

void *fcache_open_v(void *req) { return libfcache_open(static_cast<const fcache_open_req *>(req)); }
int fcache_close_v(void *h) { return libfcache_close(static_cast<fcache_ctx *>(h)); }
uint64_t fcache_size_v(void *h) { return libfcache_get_size(static_cast<fcache_ctx *>(h)); }
uint32_t fcache_sector_v(void *h) { return libfcache_get_sector_size(static_cast<fcache_ctx *>(h)); }
int64_t fcache_pread_v(void *h, void *b, uint64_t n, uint64_t o)
{
  return libfcache_pread(static_cast<fcache_ctx *>(h), b, n, o);
}
int64_t fcache_pwrite_v(void *h, const void *b, uint64_t n, uint64_t o)
{
  return libfcache_pwrite(static_cast<fcache_ctx *>(h), b, n, o);
}
int fcache_sync_v(void *h) { return libfcache_sync(static_cast<fcache_ctx *>(h)); }
uint64_t fcache_share_key_v(void *h) { return libfcache_share_key(static_cast<fcache_ctx *>(h)); }
int fcache_writable_v(void *h, errp_t *errp) { return libfcache_writable(static_cast<fcache_ctx *>(h), errp); }
int fcache_leaves_v(void *h, raid_leaf *out, int max)
{
  return libfcache_leaves(static_cast<fcache_ctx *>(h), out, max);
}

const qni_engine_ops kCacheEngine = {"cache_wfile",  fcache_open_v,      fcache_close_v,    nullptr,
                                     fcache_size_v,  fcache_sector_v,    fcache_pread_v,    fcache_pwrite_v,
                                     fcache_sync_v,  fcache_share_key_v, fcache_writable_v, nullptr,
                                     fcache_leaves_v};
const qni_engine_ops kRaidEngine = {
    "raid",      nullptr,   raid_close_engine, raid_get_info, raid_get_size, raid_get_sector_size, raid_pread,
    raid_pwrite, raid_sync, raid_share_key,    raid_writable, raid_identity, raid_leaves};

/* Members through the block layer. */
void *bd_member_open(const char *path, uint32_t oflag, void *user, errp_t *errp)
{
  return bd_open2s(path, oflag, user, errp);
}
int bd_member_close(void *h) { return bd_close(static_cast<bd_ctx *>(h)); }
int bd_member_error(void *h, errp_t *e) { return bd_get_errp(static_cast<bd_ctx *>(h), e); }
int bd_member_info(void *h, os_file_info_t *i) { return bd_get_drv_info(static_cast<bd_ctx *>(h), i); }
int64_t bd_member_pwrite(void *h, const void *b, uint64_t n, int64_t o)
{
  return bd_pwrite(static_cast<bd_ctx *>(h), b, n, o);
}
int64_t bd_member_pread(void *h, void *b, uint64_t n, int64_t o) { return bd_pread(static_cast<bd_ctx *>(h), b, n, o); }
int bd_member_sync(void *h) { return bd_sync(static_cast<bd_ctx *>(h)); }
uint64_t bd_member_key(void *h) { return static_cast<bd_ctx *>(h)->share_key; }
/* Whether a member takes writes, asked once at open. */
int bd_member_writable(void *h, errp_t *errp);

qni_handle *handle_of(void *h) { return static_cast<qni_handle *>(h); }

/* The qni handle under a block-layer device, or null for other drivers. */
const qni_handle *qni_under(const bd_ctx *ctx)
{
  if (ctx == nullptr || ctx->drv == nullptr || ctx->drv->plugin == nullptr || ctx->drv->plugin->open != qni_open)
    return nullptr;
  return static_cast<const qni_handle *>(static_cast<const comm_plugin_handle *>(ctx->handle)->engine);
}

int bd_member_identity(void *h, raid_leaf *id) { return qni_bd_identity(h, id); }
/* The member's window as its storage holds it now: a local file shrinks
 * when something cuts it (asked of the file itself); other devices keep
 * the size they opened with. */
int64_t bd_member_size(void *h)
{
  auto *ctx = static_cast<bd_ctx *>(h);
  const bool file = ctx->drv != nullptr && ctx->drv->type == BDRV_FILE && ctx->drv->size != nullptr &&
                    (ctx->type == BD_TYPE_FILE || ctx->type == BD_TYPE_FILE_UL);
  if (!file) return static_cast<int64_t>(ctx->vol_size != 0 ? ctx->vol_size : ctx->size);
  const int64_t now = ctx->drv->size(ctx, ctx->handle);
  if (now < 0) return -1;
  const uint64_t held = static_cast<uint64_t>(now) > ctx->vol_start ? static_cast<uint64_t>(now) - ctx->vol_start : 0;
  return static_cast<int64_t>(ctx->vol_size != 0 ? std::min(held, ctx->vol_size) : held);
}
int bd_member_leaves(void *h, raid_leaf *out, int max) { return qni_bd_leaves(h, out, max); }

void *open_project(const char *url, uint32_t oflag, void *user, errp_t *errp, const qni_engine_ops **ops)
{
  struct Texts {
    char path[4096];
    char abs[4096];
    char purl[STR_URL_BUF_SIZE];
  };
  std::unique_ptr<Texts> t(new (std::nothrow) Texts{});
  if (!t) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  char *path = t->path;
  if (url_get_path(url, path, sizeof t->path) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid project url [%s]", url);
    return nullptr;
  }
  /* Members and sources are taken relative to the project's own directory,
   * also when the project was named by a relative path. */
  if (!path_is_absolute(path) && path_resolve(path, nullptr, t->abs, sizeof t->abs) != nullptr) {
    str_safecopy(path, sizeof t->path, t->abs);
  }
  ChainEntry entry(path, errp);
  if (!entry.ok()) return nullptr;
  conf_handle *conf = conf_load(path);
  if (conf == nullptr) {
    LOGE(QNI_TAG, "conf_load [%s] failed\n", path);
    ERRP_SET(errp, os_verr_get(errno), "conf_load [%s] failed", path);
    return nullptr;
  }
  const char *type = conf_get(conf, "base", "type", "");
  void *engine = nullptr;
  if (strcmp(type, "cache_wfile") == 0) {
    const char *q = strchr(url, '?');
    char *purl = t->purl;
    /* The project URL with the absolute path, so its directory is right. */
    str_sprintf_s(purl, sizeof t->purl, "%s%s", path, q != nullptr ? q : "");
    fcache_open_req req{};
    req.source = conf_get(conf, "cache_wfile", "raw_file", "");
    if (*req.source == '\0') {
      /* An empty source would open the project's own directory. */
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "project [%s] names no raw_file", path);
      conf_free(conf);
      return nullptr;
    }
    req.cache_file = conf_get(conf, "cache_wfile", "cache_file", "");
    req.project_url = purl;
    req.project_query = q != nullptr ? q + 1 : "";
    req.oflag = oflag;
    req.user = user;
    req.errp = errp;
    *ops = &kCacheEngine;
    if (take_members(1, path, errp)) engine = libfcache_open(&req);
  } else if (strcmp(type, "raid_raw") == 0 || strcmp(type, "raid_mdadm") == 0) {
    *ops = &kRaidEngine;
    /* A set passes no query on to its members: a key the block layer does
     * not read would be read by nothing, and the set served as if it were
     * not there. */
    if (bd_query_check_keys(url, nullptr, errp) == 0) engine = qni_raid_open(type, conf, path, oflag, user, errp);
  } else {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type);
  }
  conf_free(conf);
  return engine;
}

}  // namespace

extern "C" void qni_lib_init(void) {}

extern "C" const qni_engine_ops *qni_cache_wfile_engine(void) { return &kCacheEngine; }
extern "C" const qni_engine_ops *qni_raid_engine(void) { return &kRaidEngine; }

namespace {

/* What the block layer says of the member: a qni device answers for what
 * lies under it; a device that opened for writing may still take none
 * inside it (a qnz image is written at its end only). */
int bd_member_writable(void *h, errp_t *errp) { return bd_takes_writes(static_cast<bd_ctx *>(h), errp) == 1 ? 1 : 0; }

}  // namespace

/* A device's own window on its storage; a qni device is what its engine
 * says, narrowed to the device's window when it has one. A cipher over it
 * shows other bytes of the same storage (its leaves stay the storage's):
 * another identity for each key. */
extern "C" int qni_bd_identity(void *h, raid_leaf *id)
{
  const auto *ctx = static_cast<const bd_ctx *>(h);
  const qni_handle *q = qni_under(ctx);
  if (q == nullptr || qni_identity(const_cast<qni_handle *>(q), id) != 0) {
    *id = raid_leaf{ctx->share_key, ctx->vol_start, ctx->vol_size};
  } else if (ctx->vol_start != 0 || ctx->vol_size != id->size) {
    id->start += ctx->vol_start;
    id->size = ctx->vol_size;
  }
  if (ctx->cipher_view != 0 && id->key != 0)
    id->key = unit_lock_key_derive(id->key ^ ctx->cipher_view, 0x43495048u /* "CIPH" */);
  return 0;
}

extern "C" int qni_bd_leaves(void *h, raid_leaf *out, int max)
{
  const auto *ctx = static_cast<const bd_ctx *>(h);
  const qni_handle *q = qni_under(ctx);
  if (q != nullptr) {
    const int n = qni_leaves(const_cast<qni_handle *>(q), out, max);
    if (n >= 0) return n;
  }
  if (ctx->share_key == 0) return 0; /* storage no other handle reaches */
  if (max > 0) out[0] = raid_leaf{ctx->share_key, ctx->vol_start, ctx->vol_size};
  return 1;
}

extern "C" void *qni_raid_open(const char *type, conf_handle *conf, const char *project_path, uint32_t oflag,
                               void *user, errp_t *errp)
{
  raid_open_req req{};
  req.oflag = oflag;
  req.user = user;
  req.errp = errp;
  req.ops = raid_disk_ops{bd_member_open,     bd_member_close,    bd_member_error,  bd_member_info,
                          bd_member_pwrite,   bd_member_pread,    bd_member_sync,   bd_member_key,
                          bd_member_writable, bd_member_identity, bd_member_leaves, bd_member_size};
  raid_ctx *set = nullptr;
  if (raid_init_type_conf(conf, project_path, type, &req) == 0) {
    uint32_t members = 0;
    for (uint32_t i = 0; i < req.ndisks; i++) members += strcasecmp(req.disks[i], RAID_MISSING_SLOT) != 0 ? 1 : 0;
    if (take_members(members, project_path, errp)) set = raid_open(&req);
  }
  raid_req_free(&req);
  return set;
}

extern "C" void *qni_open(const char *url, uint32_t oflag, void *user, errp_t *errp, const char *caller_url)
{
  const uintptr_t left = stack_left();
  /* A name's secrets masked where they are, also those too short to be
   * masked by their value. */
  char shown[512];
  url_log_form(url, shown, sizeof shown);
  if (t_depth >= kMaxDepth || left < kStackReserve) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "qni nesting too deep at depth %d [%s]", t_depth, shown);
    return nullptr;
  }
  LOGD(QNI_TAG, "open depth=%d stack_left=%llu [%s]\n", t_depth, static_cast<unsigned long long>(left), shown);
  if (t_depth == 0) t_members = 0; /* a new outermost open */
  struct Depth {
    Depth() { t_depth++; }
    ~Depth() { t_depth--; }
  } depth;
  const qni_engine_ops *ops = nullptr;
  void *engine = nullptr;
  if (url_query_has(url, "wcache")) {
    std::unique_ptr<char, void (*)(void *)> cache(url_query_dup(url, "wcache", ""), os_free);
    if (!cache) {
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
      return nullptr;
    }
    char max_size[64];
    url_query_get(url, "wcache_max_size", "0", max_size, sizeof max_size);
    fcache_open_req req{};
    req.source = url;
    req.caller_url = caller_url != nullptr ? caller_url : url;
    req.cache_file = cache.get();
    req.oflag = oflag;
    req.max_read_cache = str_to_size(max_size);
    req.read_cache = static_cast<uint8_t>(url_query_get_int(url, "wcache_read", 0) & 0xff);
    req.user = user;
    req.errp = errp;
    ops = &kCacheEngine;
    if (take_members(1, "?wcache= source", errp)) engine = libfcache_open(&req);
  } else {
    engine = open_project(url, oflag, user, errp, &ops);
  }
  if (engine == nullptr) return nullptr;
  auto *h = static_cast<qni_handle *>(os_malloc0(sizeof(qni_handle)));
  if (h == nullptr) {
    ops->close(engine);
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->ops = ops;
  h->engine = engine;
  return h;
}

extern "C" int qni_close(void *hp)
{
  qni_handle *h = handle_of(hp);
  if (h == nullptr) return 0;
  const int rc = h->ops->close(h->engine);
  os_free(h);
  return rc;
}

extern "C" int qni_writable(void *hp, errp_t *errp)
{
  const qni_handle *h = handle_of(hp);
  return h->ops->writable != nullptr ? h->ops->writable(h->engine, errp) : 1;
}

extern "C" int qni_identity(void *hp, raid_leaf *id)
{
  const qni_handle *h = handle_of(hp);
  if (h->ops->identity != nullptr) return h->ops->identity(h->engine, id);
  *id = raid_leaf{qni_share_key(hp), 0, h->ops->size(h->engine)};
  return id->key != 0 ? 0 : -1;
}

extern "C" int qni_leaves(void *hp, raid_leaf *out, int max)
{
  const qni_handle *h = handle_of(hp);
  return h->ops->leaves != nullptr ? h->ops->leaves(h->engine, out, max) : -1;
}

extern "C" int qni_get_info(void *hp, char *text, uint32_t size)
{
  if (size > 0) text[0] = '\0';
  qni_handle *h = handle_of(hp);
  return h->ops->info != nullptr ? h->ops->info(h->engine, text, size) : 0;
}
extern "C" uint64_t qni_get_size(void *h) { return handle_of(h)->ops->size(handle_of(h)->engine); }
extern "C" uint32_t qni_get_sector_size(void *h) { return handle_of(h)->ops->sector_size(handle_of(h)->engine); }
extern "C" int64_t qni_pread(void *h, void *buf, uint64_t len, uint64_t offset)
{
  return handle_of(h)->ops->pread(handle_of(h)->engine, buf, len, offset);
}
extern "C" int64_t qni_pwrite(void *h, const void *buf, uint64_t len, uint64_t offset)
{
  return handle_of(h)->ops->pwrite(handle_of(h)->engine, buf, len, offset);
}
extern "C" int qni_sync(void *h) { return handle_of(h)->ops->sync(handle_of(h)->engine); }
extern "C" uint64_t qni_share_key(void *h)
{
  const qni_handle *q = handle_of(h);
  return q->ops->share_key != nullptr ? q->ops->share_key(q->engine) : 0;
}

extern "C" int qni_cache_file_name(const char *text, char *buffer, size_t size)
{
  if (text == nullptr || buffer == nullptr || size == 0) return -1;
  const uint32_t crc = hash_crc32(text, strlen(text), 0);
  return str_sprintf_s(buffer, size, "%x.cache", crc) < static_cast<int>(size) ? 0 : -1;
}

extern "C" int qni_create_wcache_proj(const char *project_path, const char *source_url, const char *cache_path)
{
  const char *cache = cache_path;
  if (path_same_dir(project_path, cache_path)) cache = path_basename(cache_path);
  std::string qsrc(STR_URL_BUF_SIZE, '\0'), qcache(4096, '\0');
  str_quote_double_if(source_url, qsrc.data(), qsrc.size());
  str_quote_double_if(cache, qcache.data(), qcache.size());
  const std::string text = std::string("[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=") + qsrc.c_str() +
                           "\ncache_file=" + qcache.c_str() + "\n";
  if (os_mkdirs_parent(project_path) != 0) { /* an existing directory is fine */
  }
  /* The project holds the source's URL with its secrets: it is readable by
   * this service's user only, also when an earlier writer left it open to
   * others. Its mode is changed through the file itself, never through a
   * link put in its place; a name that is no regular file (a link to
   * another) is written anew below. */
  std::unique_ptr<char, void (*)(void *)> old(
      static_cast<char *>(os_file_read_all_max(project_path, text.size(), nullptr)), os_free);
  if (old && text == old.get()) {
    const int fd = open(project_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const bool ok = (st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 0700) == 0;
      close(fd);
      return ok ? 0 : -1;
    }
    if (fd >= 0) close(fd);
  }
  /* Written beside it and renamed over it: a reader finds the old project
   * or the new one, never a part of either. */
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 64 && fd < 0; i++) {
    char tail[17];
    memory_random_str(tail, sizeof tail);
    tmp = std::string(project_path) + "_" + tail;
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  const bool put = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!put || os_rename(tmp.c_str(), project_path) != 0) {
    const int e = errno;
    os_remove(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}
