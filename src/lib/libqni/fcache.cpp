/* The "cache_wfile" engine: a copy-on-write cache of 1 MiB blocks over a
 * read-only source, in a "QNI0"/"QNI1" file or in memory. Each block copy is
 * complete in the file before its table entry points at it, so the file is
 * consistent after every write; nothing is left to do at close. */
#include <errno.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "libblock/bd.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_handle.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/utils/unit_lock.h"
#include "libpal/utils/var_expand.h"
#include "liblog/log2.h"
#include "libqncli/qncli.h"
#include "libqni/qni.h"

struct fcache_ctx {
  uint8_t read_cache = 0;
  errp_t *errp = nullptr;
  bd_ctx *src = nullptr;
  os_file_t *file = nullptr;
  std::string path;
  /* header, host order */
  char magic[4] = {'Q', 'N', 'I', '0'};
  uint16_t major = 1, minor = 0;
  uint32_t sector = 512, block = QNI_BLOCK_SIZE;
  uint64_t size = 0;
  uint8_t memory = 0, dirty = 0, ro = 0;
  int8_t endian = -1; /* 0 little, 1 big */
  std::vector<uint64_t> table;
  std::vector<std::unique_ptr<uint8_t[]>> mem; /* memory mode: the copies */
  uint64_t max_cache = 0, cached = 0, count = 0;
  std::vector<uint8_t> buf; /* one block (file mode) */
  uint64_t share_key = 0;   /* the cache file's identity, 0 in memory mode */
};

namespace {

void put16(uint8_t *p, uint16_t v, bool be)
{
  for (int i = 0; i < 2; i++) p[be ? 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t *p, uint32_t v, bool be)
{
  for (int i = 0; i < 4; i++) p[be ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v, bool be)
{
  for (int i = 0; i < 8; i++) p[be ? 7 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get(const uint8_t *p, int n, bool be)
{
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[be ? n - 1 - i : i]) << (8 * i);
  return v;
}

bool big(const fcache_ctx *c) { return c->endian == 1; }

int sys_fail(fcache_ctx *c, int code, const char *what)
{
  LOGE(QNI_TAG, "%s error: %s\n", what, os_last_error_str());
  ERRP_SET(c->errp, code, "%s failed [%s]", what, os_last_error_str());
  return -1;
}

int write_head(fcache_ctx *c)
{
  std::vector<uint8_t> h(QNI_HEAD_SIZE + 8 * c->count, 0);
  memcpy(h.data(), c->magic, 4);
  put16(&h[4], c->major, big(c));
  put16(&h[6], c->minor, big(c));
  put32(&h[8], c->sector, big(c));
  put32(&h[12], c->block, big(c));
  put64(&h[16], c->size, big(c));
  for (uint64_t i = 0; i < c->count; i++) put64(&h[QNI_HEAD_SIZE + 8 * i], c->table[i], big(c));
  if (os_file_pwrit(c->file, h.data(), h.size(), 0) != static_cast<int64_t>(h.size()))
    return sys_fail(c, VERR_DISK_FULL, "pwrit");
  c->dirty = 0;
  return 0;
}

/* Alignment and range of a request: 0, or -1 (-2 in the record). */
int check(fcache_ctx *c, uint64_t len, uint64_t off)
{
  if (off % c->sector != 0 || len % c->sector != 0 || off / c->block > c->count ||
      (off + len + c->block - 1) / c->block > c->count) {
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    return -1;
  }
  return 0;
}

int source_read(fcache_ctx *c, void *buf, uint64_t len, uint64_t off)
{
  if (bd_pread(c->src, buf, len, static_cast<int64_t>(off)) == static_cast<int64_t>(len)) return 0;
  bd_get_errp(c->src, c->errp);
  if (c->errp != nullptr && c->errp->code == 0) ERRP_SET(c->errp, VERR_READ_ERROR, "source short read");
  return -1;
}

/* The table entry of block i, making the block's copy first when needed. */
int make_copy(fcache_ctx *c, uint64_t i)
{
  const uint64_t start = i * c->block;
  const uint64_t n = std::min<uint64_t>(c->block, c->size - start);
  if (c->memory) {
    std::unique_ptr<uint8_t[]> blk(new (std::nothrow) uint8_t[c->block]());
    if (!blk) {
      LOGE(QNI_TAG, "malloc %d failed\n", static_cast<int>(c->block));
      ERRP_SET(c->errp, VERR_DISK_FULL, nullptr);
      return -1;
    }
    if (source_read(c, blk.get(), n, start) != 0) return -1;
    c->mem[i] = std::move(blk);
    c->table[i] = 1;
    return 0;
  }
  const int64_t at = os_file_size(c->file);
  if (at < 0 || os_file_ftruncate(c->file, at + c->block) != 1) {
    LOGE(QNI_TAG, "ftruncate error: %s\n", os_last_error_str());
    ERRP_SET(c->errp, VERR_DISK_FULL, "ftruncate failed [%s]", os_last_error_str());
    return -1;
  }
  memset(c->buf.data(), 0, c->block);
  if (source_read(c, c->buf.data(), n, start) != 0) return -1;
  if (os_file_pwrit(c->file, c->buf.data(), c->block, at) != static_cast<int64_t>(c->block))
    return sys_fail(c, VERR_DISK_FULL, "pwrit");
  /* Only a complete copy gets its entry. */
  uint8_t e[8];
  put64(e, static_cast<uint64_t>(at), big(c));
  if (os_file_pwrit(c->file, e, 8, static_cast<int64_t>(QNI_HEAD_SIZE + 8 * i)) != 8)
    return sys_fail(c, VERR_DISK_FULL, "pwrit");
  c->table[i] = static_cast<uint64_t>(at);
  return 0;
}

/* The source URL: the outer device applies these keys, so they are removed. */
void strip_outer_keys(char *url)
{
  for (const char *k : {"wcache", "wcache_read", "wcache_max_size", "flags", "sector_offset", "vol_idx", "alg", "key"})
    url_del_query(url, k);
}

int fail_open(fcache_ctx *c)
{
  libfcache_close(c);
  return 0;
}

}  // namespace

extern "C" fcache_ctx *libfcache_open(const fcache_open_req *req)
{
  LOGD(QNI_TAG, "==>\n");
  auto *c = new (std::nothrow) fcache_ctx;
  if (c == nullptr) {
    ERRP_SET(req->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  c->errp = req->errp;
  const bool project = req->project_url != nullptr;
  /* Opens nest (a cache over a project over a cache ...) on one thread's
   * stack: the texts live on the heap. */
  struct Texts {
    char dir[4096];
    char src[STR_URL_BUF_SIZE];
    char name[4096];
    char path[4096];
    char base[4096];
    char joined[4096];
    char proj[4096];
    char raw[STR_URL_BUF_SIZE];
    char abs[STR_URL_BUF_SIZE];
  };
  std::unique_ptr<Texts> t(new (std::nothrow) Texts{});
  if (!t) {
    ERRP_SET(req->errp, VERR_NO_MEMORY, nullptr);
    delete c;
    return nullptr;
  }
  char *dir = t->dir;
  char *src = t->src;
  if (project) {
    str_safecopy(dir, 4096, req->project_url);
    if (char *q = strchr(dir, '?')) *q = '\0';
    path_dirname(dir);
    LOGD(QNI_TAG, "raw_file=[%s] param=[%s]\n", req->source, req->project_query);
    if (path_is_absolute(req->source) || strstr(req->source, "://") != nullptr) {
      str_safecopy(src, STR_URL_BUF_SIZE, req->source);
    } else {
      str_sprintf_s(src, STR_URL_BUF_SIZE, "%s%s", dir, req->source);
    }
    if (req->project_query != nullptr && req->project_query[0] != '\0') url_add_query(src, req->project_query);
  } else {
    str_safecopy(src, STR_URL_BUF_SIZE, req->source);
  }
  strip_outer_keys(src);
  LOGD(QNI_TAG, "url=[%s]\n", src);
  const uint32_t src_flags = (req->oflag & ~0x3fu) | OS_FILE_RDONLY;
  c->src = bd_open2s(src, src_flags, req->user, c->errp);
  if (c->src == nullptr) {
    LOGE(QNI_TAG, "bd_open2s url=%s oflag=0x%x error: %s\n", src, src_flags, errp_msg(c->errp));
    fail_open(c);
    return nullptr;
  }
  bd_info bi;
  if (bd_get_info(c->src, &bi) != 0) {
    bd_get_errp(c->src, c->errp);
    fail_open(c);
    return nullptr;
  }
  const uint64_t src_size = bi.size;
  const uint32_t src_sector = bi.sector_size;
  LOGD(QNI_TAG, "cache_file=[%s]\n", req->cache_file);
  bool fresh = false;
  const bool want_write = OS_FILE_IS_WRITE(req->oflag) && (req->oflag & OS_FILE_RDONLY) == 0;
  c->ro = want_write ? 0 : 1;
  if (strcmp(req->cache_file, "memory") == 0) {
    c->memory = 1;
    fresh = true;
  } else {
    char *name = t->name;
    if (req->cache_file[0] == '\0') {
      qni_cache_file_name(project ? req->source : req->caller_url, name, 4096);
      LOGD(QNI_TAG, "cache_file= use default\n");
    } else {
      str_safecopy(name, 4096, req->cache_file);
    }
    char *path = t->path;
    if (str_expand_pct_env_copy(name, path, 4096) < 0) str_safecopy(path, 4096, name);
    path_clean(path);
    LOGD(QNI_TAG, "cache_file_2=[%s]\n", path);
    if (!path_is_absolute(path)) {
      char *base = t->base;
      if (project) {
        str_safecopy(base, 4096, dir);
      } else {
        qncli_cache_dir(base, 4096);
        LOGD(QNI_TAG, "t_path=[%s]\n", base);
      }
      path_join(t->joined, sizeof t->joined, base, path);
      str_safecopy(path, 4096, t->joined);
      path_clean(path);
    }
    c->path = path;
    if (!project && want_write) {
      /* The project beside the cache: the extension of the file name only is
       * replaced; a cache that is itself named ".qni" gets no project. A
       * read-only open creates nothing. */
      char *proj = t->proj;
      str_safecopy(proj, 4096, path);
      char *base = path_basename(proj);
      if (char *dot = strrchr(base, '.')) *dot = '\0';
      str_safecat(proj, 4096, ".qni");
      if (strcmp(proj, path) == 0) {
        LOGW(QNI_TAG, "cache_file=[%s] is a project name: no project written\n", path);
      } else {
        char *raw = t->raw;
        str_safecopy(raw, STR_URL_BUF_SIZE, req->caller_url);
        strip_outer_keys(raw);
        /* A local source is recorded with its absolute path. */
        if (str_url_is_plain_path(raw) && !path_is_absolute(raw)) {
          if (path_resolve(raw, nullptr, t->abs, sizeof t->abs) != nullptr) str_safecopy(raw, STR_URL_BUF_SIZE, t->abs);
        }
        if (qni_create_wcache_proj(proj, raw, path) < 0)
          LOGE(QNI_TAG, "qni_create_wcache_proj error: %s\n", os_last_error_str());
      }
    }
    LOGD(QNI_TAG, "cache_file_real=[%s]\n", path);
    const int kind = os_path_type(path);
    if (kind == 0) {
      LOGE(QNI_TAG, "cache_file=[%s] is_dir\n", path);
      ERRP_SET(c->errp, VERR_IS_A_DIRECTORY, "cache_file=[%s] is_dir", path);
      fail_open(c);
      return nullptr;
    }
    uint32_t flags = want_write ? OS_FILE_RDWR : (OS_FILE_RDONLY | OS_FILE_SHWRIT);
    if (kind != 1) {
      fresh = true;
      if (want_write) {
        flags |= OS_FILE_CREAT;
        os_mkdirs_parent(path);
      }
    }
    if (kind == 1 || want_write) {
      c->file = os_file_open(path, flags);
      if (c->file == nullptr) {
        const int code = os_verr_get(errno);
        LOGE(QNI_TAG, "os_file_open url=%s oflag=0x%x error: %s\n", path, flags, os_last_error_str());
        ERRP_SET(c->errp, code, "open %s failed [%s]", path, os_last_error_str());
        fail_open(c);
        return nullptr;
      }
      /* One writer per cache file: a second one would corrupt the table. */
      if (want_write && flock(static_cast<int>(os_file_handle_of(c->file)) - 1, LOCK_EX | LOCK_NB) != 0) {
        ERRP_SET(c->errp, VERR_SHARING_VIOLATION, "cache_file=[%s] is in use by another writer", path);
        fail_open(c);
        return nullptr;
      }
      if (os_file_size(c->file) == 0) fresh = true;
    }
  }
  if (fresh) {
    c->endian = 0;
    c->sector = src_sector;
    c->size = src_size;
    c->dirty = c->file != nullptr ? 1 : 0;
    c->max_cache = req->max_read_cache;
  } else {
    uint8_t h[QNI_HEAD_SIZE];
    const int64_t got = os_file_pread(c->file, h, sizeof h, 0);
    if (got < 0) {
      LOGE(QNI_TAG, "os_file_pread url=%s error: %s\n", c->path.c_str(), os_last_error_str());
      ERRP_SET(c->errp, os_verr_get(errno), "read [%s] failed [%s]", c->path.c_str(), os_last_error_str());
      fail_open(c);
      return nullptr;
    }
    if (got < static_cast<int64_t>(sizeof h)) {
      ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head", c->path.c_str());
      fail_open(c);
      return nullptr;
    }
    if (memcmp(h, "QNI0", 4) == 0) {
      c->endian = 0;
    } else if (memcmp(h, "QNI1", 4) == 0) {
      c->endian = 1;
    } else {
      ERRP_SET(c->errp, VERR_INVALID_MAGIC, "[%s] invalid magic", c->path.c_str());
      fail_open(c);
      return nullptr;
    }
    LOGD(QNI_TAG, "endian=%d\n", c->endian);
    memcpy(c->magic, h, 4);
    c->major = static_cast<uint16_t>(get(h + 4, 2, big(c)));
    c->minor = static_cast<uint16_t>(get(h + 6, 2, big(c)));
    c->sector = static_cast<uint32_t>(get(h + 8, 4, big(c)));
    c->block = static_cast<uint32_t>(get(h + 12, 4, big(c)));
    c->size = get(h + 16, 8, big(c));
    const bool sector_ok = c->sector == 512 || c->sector == 1024 || c->sector == 2048 || c->sector == 4096;
    if (!sector_ok || c->block == 0 || c->block % c->sector != 0 || c->block > (1u << 30)) {
      ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head sizes sector=%u block=%u", c->path.c_str(),
               c->sector, c->block);
      fail_open(c);
      return nullptr;
    }
    if (c->size != src_size) {
      ERRP_SET(c->errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", c->path.c_str());
      fail_open(c);
      return nullptr;
    }
  }
  c->count = (c->size + c->block - 1) / c->block;
  c->table.assign(c->count, 0);
  if (c->memory) c->mem.resize(c->count);
  if (!fresh) {
    std::vector<uint8_t> t(8 * c->count);
    const int64_t got = os_file_pread(c->file, t.data(), t.size(), QNI_HEAD_SIZE);
    if (got < 0) {
      ERRP_SET(c->errp, os_verr_get(errno), "read [%s] failed [%s]", c->path.c_str(), os_last_error_str());
      fail_open(c);
      return nullptr;
    }
    if (got < static_cast<int64_t>(t.size())) {
      ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", c->path.c_str());
      fail_open(c);
      return nullptr;
    }
    const uint64_t fsize = static_cast<uint64_t>(os_file_size(c->file));
    const uint64_t first = QNI_HEAD_SIZE + 8 * c->count;
    for (uint64_t i = 0; i < c->count; i++) {
      const uint64_t e = get(&t[8 * i], 8, big(c));
      /* An entry must point at a whole copy after the table. */
      if (e != 0 && (e < first || e > fsize || fsize - e < c->block)) {
        ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid table entry %llu", c->path.c_str(),
                 static_cast<unsigned long long>(i));
        fail_open(c);
        return nullptr;
      }
      c->table[i] = e;
    }
  }
  if (!c->memory) c->buf.assign(c->block, 0);
  if (c->file != nullptr) {
    /* Every connection's device over this cache file locks the same sectors. */
    struct stat st {};
    const int fd = os_handle_fd(os_file_handle_of(c->file));
    if (fd >= 0 && fstat(fd, &st) == 0) c->share_key = unit_lock_key_derive(unit_lock_key_of(st), 0x514E4943u);
  }
  c->read_cache = req->read_cache;
  LOGD(QNI_TAG, "cache_read=%d block_size=%d\n", c->read_cache, static_cast<int>(c->block));
  return c;
}

extern "C" int libfcache_close(fcache_ctx *c)
{
  if (c == nullptr) return 0;
  LOGD(QNI_TAG, "==>\n");
  if (c->src != nullptr) bd_close(c->src);
  if (c->file != nullptr) os_file_close(c->file);
  delete c;
  return 0;
}

extern "C" int64_t libfcache_pread(fcache_ctx *c, void *buf, uint64_t len, uint64_t off)
{
  if (check(c, len, off) != 0) return -2;
  auto *out = static_cast<uint8_t *>(buf);
  uint64_t done = 0;
  while (done < len) {
    const uint64_t pos = off + done;
    const uint64_t i = pos / c->block;
    const uint64_t in = pos % c->block;
    const uint64_t n = std::min<uint64_t>(len - done, c->block - in);
    if (c->table[i] == 0) {
      if (source_read(c, out + done, n, pos) != 0) return -1;
      if (c->read_cache && !c->ro && (c->max_cache == 0 || c->cached < c->max_cache)) {
        errp_t keep;
        errp_copy(&keep, c->errp);
        /* A failed caching attempt leaves the read as it was. */
        if (libfcache_pwrite(c, out + done, n, pos) == static_cast<int64_t>(n)) c->cached += n;
        errp_copy(c->errp, &keep);
      }
    } else if (c->memory) {
      memcpy(out + done, c->mem[i].get() + in, n);
    } else {
      const int64_t got = os_file_pread(c->file, out + done, n, static_cast<int64_t>(c->table[i] + in));
      if (got != static_cast<int64_t>(n)) {
        LOGE(QNI_TAG, "pread offset=%llilen=%d rlen=%d  error: %s\n", static_cast<long long>(pos), static_cast<int>(n),
             static_cast<int>(got), os_last_error_str());
        ERRP_SET(c->errp, VERR_IO_NO_SUCH_DEVICE, "cache short read at %llu", static_cast<unsigned long long>(pos));
        return -1;
      }
    }
    done += n;
  }
  return static_cast<int64_t>(len);
}

extern "C" int64_t libfcache_pwrite(fcache_ctx *c, const void *buf, uint64_t len, uint64_t off)
{
  if (check(c, len, off) != 0) return -2;
  if (!c->memory && (c->ro || c->file == nullptr)) {
    ERRP_SET(c->errp, VERR_DISK_FULL, "cache is read-only");
    return -1;
  }
  if (!c->memory && c->dirty && write_head(c) != 0) return -1;
  const auto *in = static_cast<const uint8_t *>(buf);
  uint64_t done = 0;
  while (done < len) {
    const uint64_t pos = off + done;
    const uint64_t i = pos / c->block;
    const uint64_t at = pos % c->block;
    const uint64_t n = std::min<uint64_t>(len - done, c->block - at);
    if (c->table[i] == 0 && make_copy(c, i) != 0) return -1;
    if (c->memory) {
      memcpy(c->mem[i].get() + at, in + done, n);
    } else if (os_file_pwrit(c->file, in + done, n, static_cast<int64_t>(c->table[i] + at)) !=
               static_cast<int64_t>(n)) {
      return sys_fail(c, VERR_DISK_FULL, "pwrit");
    }
    done += n;
  }
  return static_cast<int64_t>(len);
}

extern "C" int libfcache_sync(fcache_ctx *c)
{
  if (c->file == nullptr) return 0;
  if (os_file_fsync2(c->file) != 0) {
    errp_set(c->errp, __FILE__, __LINE__, "libfcache_sync", os_verr_get(errno), "%s", os_last_error_str());
    return -1;
  }
  return 0;
}

extern "C" uint64_t libfcache_get_size(fcache_ctx *c) { return c->size; }
extern "C" uint32_t libfcache_get_sector_size(fcache_ctx *c) { return c->sector; }
extern "C" uint64_t libfcache_share_key(fcache_ctx *c) { return c->share_key; }
