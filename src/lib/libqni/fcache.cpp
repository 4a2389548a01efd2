/* The "cache_wfile" engine: a copy-on-write cache of 1 MiB blocks over a
 * read-only source, in a "QNI0"/"QNI1" file or in memory. Every connection's
 * open of one cache file shares one store (its file, its table, its locks);
 * each connection keeps its own source handle. A block copy reaches the disk
 * before its table entry does: entries are written at flush, after the
 * copies were synced, so the file is consistent at every moment. */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libblock/bd.h"
#include "libpal/hash/hash.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_handle.h"
#include "libpal/string/path.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/string/url_guard.h"
#include "libpal/utils/unit_lock.h"
#include "libpal/utils/var_expand.h"
#include "liblog/log2.h"
#include "libqncli/qncli.h"
#include "libqni/qni.h"

namespace {

/* The source record after the table: what the cache caches, so that a cache
 * file is never served under another source (two names whose default cache
 * names collide, a project edited to name another source, the same URL with
 * another token). It holds a random salt and a keyed digest of the source's
 * identity, secrets included, and never the source's text. Files written
 * before it existed have a block copy or nothing there, and still open.
 * Files of an earlier writer hold the source's log form (secrets masked)
 * under kNamedMagic: opened only for a source that has no secret to mask. */
constexpr char kRecordMagic[4] = {'Q', 'N', 'I', 'H'};
constexpr char kNamedMagic[4] = {'Q', 'N', 'I', 'S'};
constexpr uint64_t kRecordHead = 24; /* magic, length, source size, name length, CRC-32 */
constexpr uint64_t kNameMax = 4096;
constexpr uint64_t kSaltLen = 16;
constexpr uint64_t kDigestRecord = kSaltLen + SHA1_DIGEST_SIZE;
/* Block copies start on a page boundary after the record. */
constexpr uint64_t kCopyAlign = 4096;

/* What an open's source is known by: its identity (every spelling of one
 * source gives the same text, secrets included: never logged), and its log
 * form as an earlier writer recorded it, with whether that form names the
 * source whole (it masked nothing, and nothing but it makes the source). */
struct source_names {
  std::string ident;
  std::string shown;
  bool unmasked = false;
};

/* What a store's file holds, in host order. */
struct cache_head {
  char magic[4] = {'Q', 'N', 'I', '0'};
  uint16_t major = 1, minor = 0;
  uint32_t sector = 512, block = QNI_BLOCK_SIZE;
  uint64_t size = 0;
  int8_t endian = 0; /* 0 little, 1 big */
  uint64_t count = 0;
};

/* One cache: shared by every open of the same file in this process (file
 * mode, registered by the file's identity), or private (memory mode, a
 * read-only open, an open without a file). */
struct cache_store {
  cache_head h;
  std::string path;
  os_file_t *file = nullptr;
  bool writable = false; /* file opened read-write and locked */
  bool memory = false;
  bool registered = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uint64_t share_key = 0;
  uint64_t file_key = 0; /* the cache file's own identity */
  std::string ident; /* the source this store caches now (holds its secrets: never logged) */
  enum { kNone, kDigest, kNamed } recorded = kNone;
  uint8_t salt[kSaltLen] = {};
  uint8_t mac[SHA1_DIGEST_SIZE] = {}; /* of ident under salt */
  std::string named;                  /* an earlier writer's record: a log form */
  uint64_t max_cache = 0; /* read caching limit, 0: none */
  int refs = 0;

  std::mutex m; /* everything below */
  std::condition_variable copied;
  bool head_written = false;              /* header and record are in the file */
  uint64_t end = 0;                       /* where the next copy goes */
  std::unordered_map<uint64_t, uint64_t> table;          /* block -> copy offset */
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> mem; /* memory mode copies */
  std::unordered_set<uint64_t> copying;   /* blocks whose copy is being made */
  std::unordered_set<uint64_t> undurable; /* entries whose copy was not synced */
  uint64_t cached = 0;                    /* bytes copied by read caching */

  std::mutex flush_m; /* one flush at a time: entries only after their sync */
};

std::mutex g_stores_m;
std::vector<cache_store *> g_stores; /* registered stores */

}  // namespace

struct fcache_ctx {
  errp_t *errp = nullptr;
  bd_ctx *src = nullptr;
  cache_store *store = nullptr;
  bool ro = true;           /* this open may not write */
  uint8_t read_cache = 0;
  std::vector<uint8_t> buf; /* one block, for copies of partly written blocks */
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

bool big(const cache_head &h) { return h.endian == 1; }
uint64_t table_end(const cache_head &h) { return QNI_HEAD_SIZE + 8 * h.count; }

int sys_fail(errp_t *errp, int code, const char *what)
{
  LOGE(QNI_TAG, "%s error: %s\n", what, os_last_error_str());
  ERRP_SET(errp, code, "%s failed [%s]", what, os_last_error_str());
  return -1;
}

bool write_all(os_file_t *f, const void *buf, uint64_t len, uint64_t off)
{
  return os_file_pwrit(f, buf, len, static_cast<int64_t>(off)) == static_cast<int64_t>(len);
}

/* Bytes of the record for a name, padded so that copies start on a page. */
uint64_t record_len(const cache_head &h, uint64_t name_len)
{
  const uint64_t at = table_end(h);
  const uint64_t need = at + kRecordHead + name_len;
  return (need + kCopyAlign - 1) / kCopyAlign * kCopyAlign - at;
}

uint32_t record_crc(const uint8_t *head, const char *name, uint64_t n)
{
  uint8_t h[kRecordHead];
  memcpy(h, head, kRecordHead);
  memset(h + 20, 0, 4);
  return hash_crc32(name, n, hash_crc32(h, sizeof h, 0));
}

/* HMAC-SHA-1 of a source's identity under a cache file's salt: what the
 * file records, so the file tells sources apart without holding any. */
void source_mac(const uint8_t salt[kSaltLen], const std::string &ident, uint8_t out[SHA1_DIGEST_SIZE])
{
  uint8_t pad[64];
  uint8_t inner[SHA1_DIGEST_SIZE];
  sha1_ctx c;
  for (int round = 0; round < 2; round++) {
    const uint8_t x = round == 0 ? 0x36 : 0x5c;
    for (size_t i = 0; i < sizeof pad; i++) pad[i] = static_cast<uint8_t>((i < kSaltLen ? salt[i] : 0) ^ x);
    sha1_init(&c);
    sha1_update(&c, pad, sizeof pad);
    if (round == 0) {
      sha1_update(&c, ident.data(), static_cast<uint32_t>(ident.size()));
      sha1_final(&c, inner);
    } else {
      sha1_update(&c, inner, sizeof inner);
      sha1_final(&c, out);
    }
  }
}

/* A new file's header, source record and (sparse) zero table: the file is
 * extended over the table, not written, so a huge source costs no disk. */
int write_head(cache_store *s, errp_t *errp)
{
  const bool be = big(s->h);
  uint8_t head[QNI_HEAD_SIZE];
  memcpy(head, s->h.magic, 4);
  put16(&head[4], s->h.major, be);
  put16(&head[6], s->h.minor, be);
  put32(&head[8], s->h.sector, be);
  put32(&head[12], s->h.block, be);
  put64(&head[16], s->h.size, be);
  const uint64_t n = kDigestRecord;
  const uint64_t rlen = record_len(s->h, n);
  std::vector<uint8_t> rec(kRecordHead + n, 0);
  guid_get_buf(s->salt, kSaltLen);
  source_mac(s->salt, s->ident, s->mac);
  memcpy(rec.data(), kRecordMagic, 4);
  put32(&rec[4], static_cast<uint32_t>(rlen), be);
  put64(&rec[8], s->h.size, be);
  put32(&rec[16], static_cast<uint32_t>(n), be);
  memcpy(rec.data() + kRecordHead, s->salt, kSaltLen);
  memcpy(rec.data() + kRecordHead + kSaltLen, s->mac, sizeof s->mac);
  put32(&rec[20], record_crc(rec.data(), reinterpret_cast<const char *>(rec.data() + kRecordHead), n), be);
  if (os_file_ftruncate(s->file, static_cast<int64_t>(table_end(s->h) + rlen)) != 1 ||
      !write_all(s->file, rec.data(), rec.size(), table_end(s->h)) || !write_all(s->file, head, sizeof head, 0))
    return sys_fail(errp, VERR_DISK_FULL, "pwrit");
  s->recorded = cache_store::kDigest;
  s->head_written = true;
  s->end = table_end(s->h) + rlen;
  return 0;
}

/* Alignment and range of a request: whole sectors, except a last sector that
 * the source's size cuts short; 0, or -1 with the reason. */
int check(fcache_ctx *c, uint64_t len, uint64_t off)
{
  const cache_head &h = c->store->h;
  const uint64_t limit = h.count * h.block;
  const bool range = off <= limit && len <= limit - off;
  const bool whole = off % h.sector == 0 && (len % h.sector == 0 || (range && off + len == h.size));
  if (!range || !whole) {
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    return -1;
  }
  return 0;
}

int source_read(fcache_ctx *c, void *buf, uint64_t len, uint64_t off)
{
  if (len == 0) return 0;
  if (bd_pread(c->src, buf, len, static_cast<int64_t>(off)) == static_cast<int64_t>(len)) return 0;
  bd_get_errp(c->src, c->errp);
  if (c->errp != nullptr && c->errp->code == 0) ERRP_SET(c->errp, VERR_READ_ERROR, "source short read");
  return -1;
}

/* ---- block copies ---- */

/* Where block i's copy is, claiming the block for a new copy when it has
 * none: 1 cached (*at set), 0 claimed (*at is the new copy's place, memory
 * mode: 0), -1 failed. A block another connection is copying is waited for. */
int find_or_claim(fcache_ctx *c, uint64_t i, uint64_t *at, errp_t *errp)
{
  cache_store *s = c->store;
  std::unique_lock<std::mutex> guard(s->m);
  for (;;) {
    auto it = s->table.find(i);
    if (it != s->table.end()) {
      *at = it->second;
      return 1;
    }
    if (s->copying.count(i) == 0) break;
    s->copied.wait(guard);
  }
  if (!s->memory && !s->head_written && write_head(s, errp) != 0) return -1;
  s->copying.insert(i);
  *at = s->end;
  if (!s->memory) s->end += s->h.block;
  return 0;
}

void finish_claim(cache_store *s, uint64_t i, bool made, uint64_t at, std::unique_ptr<uint8_t[]> blk)
{
  {
    std::lock_guard<std::mutex> guard(s->m);
    if (made) {
      if (s->memory) {
        s->table[i] = reinterpret_cast<uintptr_t>(blk.get());
        s->mem[i] = std::move(blk);
      } else {
        s->table[i] = at;
        s->undurable.insert(i);
      }
    }
    s->copying.erase(i);
  }
  s->copied.notify_all();
}

/* Block i's first write: a copy of the block that holds n bytes of data at
 * in, the rest from the source. Only the parts the write does not cover are
 * read; a write of the whole block reads nothing and is written as it is. */
int make_copy(fcache_ctx *c, uint64_t i, uint64_t at, const uint8_t *data, uint64_t in, uint64_t n)
{
  cache_store *s = c->store;
  const uint64_t start = i * s->h.block;
  const uint64_t valid = std::min<uint64_t>(s->h.block, s->h.size - start);
  const uint64_t tail = in + n;
  if (s->memory) {
    std::unique_ptr<uint8_t[]> blk(new (std::nothrow) uint8_t[s->h.block]);
    if (!blk) {
      LOGE(QNI_TAG, "malloc %d failed\n", static_cast<int>(s->h.block));
      ERRP_SET(c->errp, VERR_DISK_FULL, nullptr);
      return -1;
    }
    if (source_read(c, blk.get(), in, start) != 0 || source_read(c, blk.get() + tail, valid - tail, start + tail) != 0)
      return -1;
    memcpy(blk.get() + in, data, n);
    memset(blk.get() + valid, 0, s->h.block - valid);
    finish_claim(s, i, true, 0, std::move(blk));
    return 0;
  }
  if (in == 0 && n == s->h.block) {
    if (!write_all(s->file, data, n, at)) return sys_fail(c->errp, VERR_DISK_FULL, "pwrit");
  } else {
    /* Every copy is a whole block in the file, the last one padded with
     * zeros past the source's end. */
    if (c->buf.size() < s->h.block) c->buf.resize(s->h.block);
    uint8_t *b = c->buf.data();
    if (source_read(c, b, in, start) != 0 || source_read(c, b + tail, valid - tail, start + tail) != 0) return -1;
    memcpy(b + in, data, n);
    memset(b + valid, 0, s->h.block - valid);
    if (!write_all(s->file, b, s->h.block, at)) return sys_fail(c->errp, VERR_DISK_FULL, "pwrit");
  }
  finish_claim(s, i, true, at, nullptr);
  return 0;
}

/* n bytes at in of block i. */
int write_piece(fcache_ctx *c, uint64_t i, const uint8_t *data, uint64_t in, uint64_t n)
{
  cache_store *s = c->store;
  uint64_t at = 0;
  const int found = find_or_claim(c, i, &at, c->errp);
  if (found < 0) return -1;
  if (found == 0) {
    if (make_copy(c, i, at, data, in, n) == 0) return 0;
    finish_claim(s, i, false, 0, nullptr);
    return -1;
  }
  if (s->memory) {
    memcpy(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(at)) + in, data, n);
    return 0;
  }
  if (!write_all(s->file, data, n, at + in)) return sys_fail(c->errp, VERR_DISK_FULL, "pwrit");
  return 0;
}

/* A read caches n bytes at in of block i that it took from the source.
 * The fill claims the block as a write does and is dropped where the block
 * has a copy already: a write that was acknowledged while the source was
 * being read is never put back to the source's bytes. 1 copied, 0 dropped,
 * -1 failed. */
int fill_piece(fcache_ctx *c, uint64_t i, const uint8_t *data, uint64_t in, uint64_t n)
{
  uint64_t at = 0;
  const int found = find_or_claim(c, i, &at, c->errp);
  if (found != 0) return found > 0 ? 0 : -1;
  if (make_copy(c, i, at, data, in, n) == 0) return 1;
  finish_claim(c->store, i, false, 0, nullptr);
  return -1;
}

/* ---- durability ---- */

/* Writes the entries of the blocks in idx (sorted), whose copies are synced:
 * neighbours go out in one write; a gap between them is filled with what
 * the file holds there (durable entries, zeros for the rest). */
int write_entries(cache_store *s, const std::vector<uint64_t> &idx, errp_t *errp)
{
  constexpr uint64_t kGap = 64; /* entries bridged between two runs */
  const bool be = big(s->h);
  std::vector<uint8_t> run;
  for (size_t a = 0; a < idx.size();) {
    size_t b = a;
    while (b + 1 < idx.size() && idx[b + 1] - idx[b] <= kGap) b++;
    const uint64_t first = idx[a], last = idx[b];
    run.assign(8 * (last - first + 1), 0);
    {
      std::lock_guard<std::mutex> guard(s->m);
      for (uint64_t i = first; i <= last; i++) {
        auto it = s->table.find(i);
        if (it == s->table.end()) continue;
        const bool ours = std::binary_search(idx.begin() + static_cast<long>(a), idx.begin() + static_cast<long>(b) + 1, i);
        if (ours || s->undurable.count(i) == 0) put64(&run[8 * (i - first)], it->second, be);
      }
    }
    if (!write_all(s->file, run.data(), run.size(), QNI_HEAD_SIZE + 8 * first))
      return sys_fail(errp, VERR_DISK_FULL, "pwrit");
    a = b + 1;
  }
  return 0;
}

/* Copies first, then their entries: sync, entries, sync. */
int flush_store(cache_store *s, errp_t *errp)
{
  if (s->file == nullptr) return 0;
  std::lock_guard<std::mutex> one(s->flush_m);
  std::vector<uint64_t> idx;
  {
    std::lock_guard<std::mutex> guard(s->m);
    idx.assign(s->undurable.begin(), s->undurable.end());
  }
  std::sort(idx.begin(), idx.end());
  if (os_file_fsync2(s->file) != 0) {
    errp_set(errp, __FILE__, __LINE__, "libfcache_sync", os_verr_get(errno), "%s", os_last_error_str());
    return -1;
  }
  if (idx.empty()) return 0;
  if (write_entries(s, idx, errp) != 0) return -1;
  if (os_file_fsync2(s->file) != 0) {
    errp_set(errp, __FILE__, __LINE__, "libfcache_sync", os_verr_get(errno), "%s", os_last_error_str());
    return -1;
  }
  std::lock_guard<std::mutex> guard(s->m);
  for (uint64_t i : idx) s->undurable.erase(i);
  return 0;
}

/* ---- opening a store ---- */

void store_free(cache_store *s)
{
  if (s->file != nullptr) os_file_close(s->file);
  explicit_bzero(s->ident.data(), s->ident.size());
  delete s;
}

/* Drops one open; the last one writes what is still pending. */
int store_release(cache_store *s, errp_t *errp)
{
  /* Held to the end: an open of the same file meanwhile would find the file
   * still locked, and refuse it as busy. */
  std::lock_guard<std::mutex> reg(g_stores_m);
  if (--s->refs > 0) return 0;
  if (s->registered) g_stores.erase(std::find(g_stores.begin(), g_stores.end(), s));
  int rc = 0;
  if (s->writable) {
    bool pending;
    {
      std::lock_guard<std::mutex> guard(s->m);
      pending = !s->undurable.empty();
    }
    if (pending) rc = flush_store(s, errp);
  }
  store_free(s);
  return rc;
}

/* The header of an existing file, checked against the file and the source. */
int read_head(cache_store *s, uint64_t fsize, uint64_t src_size, errp_t *errp)
{
  uint8_t h[QNI_HEAD_SIZE];
  const int64_t got = os_file_pread(s->file, h, sizeof h, 0);
  if (got < 0) {
    LOGE(QNI_TAG, "os_file_pread url=%s error: %s\n", s->path.c_str(), os_last_error_str());
    ERRP_SET(errp, os_verr_get(errno), "read [%s] failed [%s]", s->path.c_str(), os_last_error_str());
    return -1;
  }
  if (got < static_cast<int64_t>(sizeof h)) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head", s->path.c_str());
    return -1;
  }
  cache_head &c = s->h;
  if (memcmp(h, "QNI0", 4) == 0) {
    c.endian = 0;
  } else if (memcmp(h, "QNI1", 4) == 0) {
    c.endian = 1;
  } else {
    ERRP_SET(errp, VERR_INVALID_MAGIC, "[%s] invalid magic", s->path.c_str());
    return -1;
  }
  LOGD(QNI_TAG, "endian=%d\n", c.endian);
  memcpy(c.magic, h, 4);
  c.major = static_cast<uint16_t>(get(h + 4, 2, big(c)));
  c.minor = static_cast<uint16_t>(get(h + 6, 2, big(c)));
  c.sector = static_cast<uint32_t>(get(h + 8, 4, big(c)));
  c.block = static_cast<uint32_t>(get(h + 12, 4, big(c)));
  c.size = get(h + 16, 8, big(c));
  /* No writer makes blocks larger than QNI_BLOCK_SIZE: a larger one would
   * only cost memory for every connection. */
  const bool sector_ok = c.sector == 512 || c.sector == 1024 || c.sector == 2048 || c.sector == 4096;
  if (!sector_ok || c.block == 0 || c.block % c.sector != 0 || c.block > QNI_BLOCK_SIZE) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head sizes sector=%u block=%u", s->path.c_str(), c.sector,
             c.block);
    return -1;
  }
  if (c.size != src_size) {
    ERRP_SET(errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", s->path.c_str());
    return -1;
  }
  c.count = c.size / c.block + (c.size % c.block != 0 ? 1 : 0);
  if (fsize < table_end(c)) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", s->path.c_str());
    return -1;
  }
  return 0;
}

/* The non-zero entries of the table, read past the holes of a sparse one. */
int read_table(cache_store *s, uint64_t fsize, errp_t *errp)
{
  const int fd = os_handle_fd(os_file_handle_of(s->file));
  const uint64_t tend = table_end(s->h);
  /* Every entry points at its own whole copy: no more of them than copies fit. */
  const uint64_t most = (fsize - tend) / s->h.block;
  std::vector<uint8_t> chunk(65536);
  uint64_t pos = QNI_HEAD_SIZE;
  while (pos < tend) {
    off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break; /* the rest is a hole */
    if (data < 0) data = static_cast<off_t>(pos);
    if (static_cast<uint64_t>(data) >= tend) break;
    if (static_cast<uint64_t>(data) > pos) pos = QNI_HEAD_SIZE + (static_cast<uint64_t>(data) - QNI_HEAD_SIZE) / 8 * 8;
    const uint64_t n = std::min<uint64_t>(chunk.size(), tend - pos);
    const int64_t got = os_file_pread(s->file, chunk.data(), n, static_cast<int64_t>(pos));
    if (got < 0) {
      ERRP_SET(errp, os_verr_get(errno), "read [%s] failed [%s]", s->path.c_str(), os_last_error_str());
      return -1;
    }
    if (static_cast<uint64_t>(got) < n) {
      ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", s->path.c_str());
      return -1;
    }
    for (uint64_t k = 0; k < n; k += 8) {
      const uint64_t e = get(&chunk[k], 8, big(s->h));
      if (e == 0) continue;
      const uint64_t i = (pos + k - QNI_HEAD_SIZE) / 8;
      if (s->table.size() >= most || e < tend || e > fsize || fsize - e < s->h.block) {
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid table entry %llu", s->path.c_str(),
                 static_cast<unsigned long long>(i));
        return -1;
      }
      s->table.emplace(i, e);
    }
    pos += n;
  }
  return 0;
}

/* The source record. A file written before records existed holds nothing
 * there (the file ends at the table, or zeros) or a block copy its table
 * points at, and opens without one. Anything else there is a record, and a
 * damaged one is refused with what is wrong with it: taken for no record, the
 * cache would be served under any source. No entry may point into a record. */
int read_record(cache_store *s, uint64_t fsize, errp_t *errp)
{
  const uint64_t at = table_end(s->h);
  if (fsize <= at) return 0;
  for (const auto &e : s->table) {
    if (e.second < at + kRecordHead) return 0; /* an older writer's copy lies there */
  }
  uint8_t head[kRecordHead] = {};
  const uint64_t have = std::min<uint64_t>(sizeof head, fsize - at);
  if (os_file_pread(s->file, head, have, static_cast<int64_t>(at)) != static_cast<int64_t>(have))
    return sys_fail(errp, VERR_READ_ERROR, "read");
  if (std::all_of(head, head + have, [](uint8_t b) { return b == 0; })) return 0;

  const bool be = big(s->h);
  auto damaged = [&](const char *why) {
    LOGE(QNI_TAG, "cache_file=[%s] damaged source record: %s\n", s->path.c_str(), why);
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] damaged source record: %s", s->path.c_str(), why);
    return -1;
  };
  if (have < sizeof head) return damaged("cut short");
  const bool digest = memcmp(head, kRecordMagic, 4) == 0;
  if (!digest && memcmp(head, kNamedMagic, 4) != 0) return damaged("bad magic");
  const uint64_t rlen = get(head + 4, 4, be);
  const uint64_t n = get(head + 16, 4, be);
  if (n > kNameMax || (digest && n != kDigestRecord)) return damaged("name length out of range");
  if (rlen != record_len(s->h, n)) return damaged("record length does not match the name length");
  if (fsize < at + rlen) return damaged("cut short");
  std::string name(n, '\0');
  if (os_file_pread(s->file, name.data(), n, static_cast<int64_t>(at + kRecordHead)) != static_cast<int64_t>(n))
    return sys_fail(errp, VERR_READ_ERROR, "read");
  if (get(head + 20, 4, be) != record_crc(head, name.data(), n)) return damaged("CRC mismatch");
  for (const auto &e : s->table) {
    if (e.second < at + rlen) return damaged("a block copy lies in it");
  }
  if (get(head + 8, 8, be) != s->h.size) {
    ERRP_SET(errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", s->path.c_str());
    return -1;
  }
  if (digest) {
    memcpy(s->salt, name.data(), kSaltLen);
    memcpy(s->mac, name.data() + kSaltLen, sizeof s->mac);
    s->recorded = cache_store::kDigest;
  } else {
    s->named = std::move(name);
    s->recorded = cache_store::kNamed;
  }
  return 0;
}

/* Another source's open of a cache it does not cache is refused. A record
 * of an earlier writer holds a log form: it names one source only when that
 * form masked nothing (two tokens of one URL share a log form). */
int check_source(const cache_store *s, const source_names &src, errp_t *errp)
{
  bool same = true;
  if (s->recorded == cache_store::kDigest) {
    uint8_t mac[SHA1_DIGEST_SIZE];
    source_mac(s->salt, src.ident, mac);
    same = memcmp(mac, s->mac, sizeof mac) == 0;
  } else if (s->recorded == cache_store::kNamed) {
    same = s->named == src.shown;
    if (same && !src.unmasked) {
      LOGE(QNI_TAG, "cache_file=[%s] records its source without its secrets: [%s] may be another source\n",
           s->path.c_str(), src.shown.c_str());
      ERRP_SET(errp, VERR_VERSION_MISMATCH,
               "cache_file=[%s] records its source without its secrets, so it may cache another source: it is "
               "not served under a source with secrets",
               s->path.c_str());
      return -1;
    }
  }
  if (same) return 0;
  LOGE(QNI_TAG, "cache_file=[%s] caches another source than [%s]\n", s->path.c_str(), src.shown.c_str());
  ERRP_SET(errp, VERR_VERSION_MISMATCH, "cache_file=[%s] caches another source", s->path.c_str());
  return -1;
}

struct StoreFree {
  void operator()(cache_store *s) const { store_free(s); }
};
using StorePtr = std::unique_ptr<cache_store, StoreFree>;

/* A new cache file, readable by this service's user only: it holds the
 * source's bytes, which its secrets guard. Made empty and exclusively here
 * (a file there already stays as it is); the open that follows takes it. */
bool create_private(const char *path)
{
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST;
  close(fd);
  return true;
}

/* Whether the file is a new cache's that its writer was killed making:
 * write_head sizes it for the table and the record first and writes its
 * header last, and no block is placed before the header is written. So a
 * file of exactly that size whose header and table are zeros holds no
 * block (what lies in the record's place does not count); a file of zeros
 * of any other size may be another's. */
bool half_made(cache_store *s, uint64_t fsize, uint64_t src_size)
{
  cache_head h;
  h.size = src_size;
  h.count = src_size / h.block + (src_size % h.block != 0 ? 1 : 0);
  const uint64_t tend = table_end(h);
  if (fsize != tend + record_len(h, kDigestRecord)) return false;
  const int fd = os_handle_fd(os_file_handle_of(s->file));
  std::vector<uint8_t> chunk(65536);
  for (uint64_t pos = 0; pos < tend;) {
    const off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return true; /* holes to the end */
    if (data > 0 && static_cast<uint64_t>(data) > pos) pos = static_cast<uint64_t>(data);
    if (pos >= tend) return true;
    const uint64_t n = std::min<uint64_t>(chunk.size(), tend - pos);
    if (os_file_pread(s->file, chunk.data(), n, static_cast<int64_t>(pos)) != static_cast<int64_t>(n)) return false;
    if (!std::all_of(chunk.begin(), chunk.begin() + static_cast<long>(n), [](uint8_t b) { return b == 0; }))
      return false;
    pos += n;
  }
  return true;
}

/* The header, table and record of an existing file, or a new cache. */
int load_store(cache_store *s, uint64_t src_size, uint32_t src_sector, uint64_t max_cache, errp_t *errp)
{
  const int64_t fsize = s->file != nullptr ? os_file_size(s->file) : 0;
  if (fsize < 0) return sys_fail(errp, os_verr_get(errno), "size");
  if (fsize > 0 && !half_made(s, static_cast<uint64_t>(fsize), src_size)) {
    if (read_head(s, static_cast<uint64_t>(fsize), src_size, errp) != 0) return -1;
    if (read_table(s, static_cast<uint64_t>(fsize), errp) != 0) return -1;
    if (read_record(s, static_cast<uint64_t>(fsize), errp) != 0) return -1;
    s->head_written = true;
    s->end = std::max(static_cast<uint64_t>(fsize), table_end(s->h));
    return 0;
  }
  if (fsize > 0)
    LOGW(QNI_TAG, "cache_file=[%s] was left half made (its writer stopped before its header): made anew\n",
         s->path.c_str());
  s->h.sector = src_sector;
  s->h.size = src_size;
  s->h.count = src_size / s->h.block + (src_size % s->h.block != 0 ? 1 : 0);
  s->max_cache = max_cache;
  return 0;
}

/* The store of the cache file at path: the one this process has open for
 * it, or a new one (locked against other processes when it writes). */
cache_store *open_store(const char *path, bool want_write, const source_names &src, uint64_t src_size,
                        uint32_t src_sector, uint64_t max_cache, errp_t *errp)
{
  std::lock_guard<std::mutex> reg(g_stores_m);
  const int kind = os_path_type(path);
  if (kind == 0) {
    LOGE(QNI_TAG, "cache_file=[%s] is_dir\n", path);
    ERRP_SET(errp, VERR_IS_A_DIRECTORY, "cache_file=[%s] is_dir", path);
    return nullptr;
  }
  struct stat st {};
  if (kind == 1 && stat(path, &st) == 0) {
    for (cache_store *s : g_stores) {
      if (s->dev != st.st_dev || s->ino != st.st_ino) continue;
      if (s->h.size != src_size) {
        ERRP_SET(errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", path);
        return nullptr;
      }
      /* Open now for one source: another is refused, recorded or not. */
      if (s->ident != src.ident) {
        LOGE(QNI_TAG, "cache_file=[%s] is in use for another source than [%s]\n", path, src.shown.c_str());
        ERRP_SET(errp, VERR_SHARING_VIOLATION, "cache_file=[%s] is busy: in use for another source", path);
        return nullptr;
      }
      s->refs++;
      return s;
    }
  }
  StorePtr s(new (std::nothrow) cache_store);
  if (!s) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  s->path = path;
  s->ident = src.ident;
  s->refs = 1;
  if (kind == 1 || want_write) {
    const uint32_t flags = want_write ? OS_FILE_RDWR : (OS_FILE_RDONLY | OS_FILE_SHWRIT);
    if (kind != 1) os_mkdirs_parent(path);
    s->file = kind == 1 || create_private(path) ? os_file_open(path, flags) : nullptr;
    if (s->file == nullptr) {
      const int code = os_verr_get(errno);
      LOGE(QNI_TAG, "os_file_open url=%s oflag=0x%x error: %s\n", path, flags, os_last_error_str());
      ERRP_SET(errp, code, "open %s failed [%s]", path, os_last_error_str());
      return nullptr;
    }
    const int fd = os_handle_fd(os_file_handle_of(s->file));
    /* One process writes a cache file; its connections share this store. */
    if (want_write && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      LOGE(QNI_TAG, "cache_file=[%s] is in use by another process\n", path);
      ERRP_SET(errp, VERR_SHARING_VIOLATION, "cache_file=[%s] is busy: in use by another process", path);
      return nullptr;
    }
    if (fstat(fd, &st) != 0) {
      sys_fail(errp, os_verr_get(errno), "fstat");
      return nullptr;
    }
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->mode = st.st_mode;
    s->file_key = unit_lock_key_of_fd(fd);
    s->share_key = unit_lock_key_derive(s->file_key, 0x514E4943u /* "QNIC" */);
    s->writable = want_write;
  }
  if (load_store(s.get(), src_size, src_sector, max_cache, errp) != 0) return nullptr;
  if (check_source(s.get(), src, errp) != 0) return nullptr;
  /* The source's bytes are for this service's user only, also in a cache
   * an earlier writer left readable to others. */
  if (s->writable && S_ISREG(s->mode) && (s->mode & 077) != 0 &&
      fchmod(os_handle_fd(os_file_handle_of(s->file)), s->mode & 0700) != 0)
    LOGW(QNI_TAG, "cache_file=[%s] stays readable by others: %s\n", path, os_last_error_str());
  if (s->writable) {
    s->registered = true;
    g_stores.push_back(s.get());
  }
  return s.release();
}

cache_store *memory_store(uint64_t src_size, uint32_t src_sector, uint64_t max_cache)
{
  auto *s = new (std::nothrow) cache_store;
  if (s == nullptr) return nullptr;
  s->memory = true;
  s->refs = 1;
  s->h.sector = src_sector;
  s->h.size = src_size;
  s->h.count = src_size / s->h.block + (src_size % s->h.block != 0 ? 1 : 0);
  s->max_cache = max_cache;
  return s;
}

/* ---- the open's steps ---- */

/* The source URL: the outer device applies these keys, so they are removed. */
void strip_outer_keys(char *url)
{
  for (const char *k : {"wcache", "wcache_read", "wcache_max_size", "flags", "sector_offset", "vol_idx", "alg", "key"})
    url_del_query(url, k);
}

/* Time-outs say how to reach a source, not which one it is. */
void strip_timeouts(char *url)
{
  for (const char *k : {"connect_timeout", "read_timeout", "write_timeout"}) url_del_query(url, k);
}

/* ---- the source's identity ---- */

bool unreserved(unsigned char c) { return isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~'; }
int hex_value(char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10); }

bool escape_at(std::string_view in, size_t i)
{
  return in[i] == '%' && i + 2 < in.size() && isxdigit(static_cast<unsigned char>(in[i + 1])) != 0 &&
         isxdigit(static_cast<unsigned char>(in[i + 2])) != 0;
}

/* One field of a URL in one spelling of its escapes: an escaped character
 * that needs no escape is written plainly, hex digits in upper case. Only
 * what every reader decodes alike is merged: a character written plainly
 * keeps its form (a reserved one may mean something else to a server, and
 * the option readers trim a blank that is written plainly, not an escaped
 * one), and a field with a '%' that starts no escape stays as written (the
 * readers drop such a '%' with what follows it: "%%41" is read as "%41",
 * "%A" as nothing). */
std::string pct_canon(std::string_view in)
{
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') continue;
    if (!escape_at(in, i)) return std::string(in);
    i += 2;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (!escape_at(in, i)) {
      out += in[i];
      continue;
    }
    const auto b = static_cast<unsigned char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
    if (unreserved(b)) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    i += 2;
  }
  return out;
}

/* What any reader of a query may take for one key: the option readers trim
 * it, a server decodes its escapes, some compare it in any case. */
std::string key_class(std::string_view key)
{
  std::string out;
  for (size_t i = 0; i < key.size(); i++) {
    if (escape_at(key, i)) {
      out += static_cast<char>(hex_value(key[i + 1]) * 16 + hex_value(key[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(tolower(static_cast<unsigned char>(key[i])));
    }
  }
  const size_t b = out.find_first_not_of(" \t");
  const size_t e = out.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

/* A query in one spelling: empty items left out, values in one spelling of
 * their escapes, keys as written (the option readers do not decode them:
 * "%70assword" goes to the server, "password" is the driver's). Items are
 * put in the order of their keys, except where that could change what is
 * read: items that any reader may take for one key keep their order (the
 * first one counts), and none crosses an item without "=" (the option
 * readers stop there). "k" and "k=" stay apart. */
std::string query_canon(std::string_view q)
{
  struct Item {
    std::string order, text;
  };
  std::vector<Item> items;
  std::string out;
  auto put_items = [&] {
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.order < b.order; });
    for (const Item &it : items) {
      if (!out.empty()) out += '&';
      out += it.text;
    }
    items.clear();
  };
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      put_items();
      if (!out.empty()) out += '&';
      out += item;
    } else {
      const std::string_view key = item.substr(0, eq);
      items.push_back({key_class(key), std::string(key) + "=" + pct_canon(item.substr(eq + 1))});
    }
  }
  put_items();
  return out;
}

std::string lower(std::string s)
{
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

/* A resolved URL in one spelling. A local file is its real path (every
 * link and "..", relative or not); any other URL its fields: scheme and
 * host in lower case, a default port left out, an empty path "/", escapes
 * and the query in one spelling, every secret as it is. */
std::string url_canon(const char *url)
{
  std::vector<char> a(STR_URL_BUF_SIZE), b(STR_URL_BUF_SIZE);
  if (str_url_type(url) == STR_URL_TYPE_FILE) {
    const char *q = strchr(url, '?');
    std::string path = url;
    if (url_get_path(url, a.data(), a.size()) == 0) {
      path = a.data();
      if (path_resolve(a.data(), nullptr, b.data(), b.size()) != nullptr) path = b.data();
      std::unique_ptr<char, void (*)(void *)> real(realpath(path.c_str(), nullptr), free);
      if (real) path = real.get();
    }
    std::string out = "file://" + path;
    if (q != nullptr && q[1] != '\0') out += "?" + query_canon(q + 1);
    return out;
  }
  str_url_info info{};
  if (url_parser(&info, a.data(), a.size(), url) != 0) return url;
  const uint16_t port = info.port;
  info.port = 0;
  const uint16_t default_port = str_url_port(&info);
  std::string out = lower(info.scheme) + "://";
  if (info.user[0] != '\0' || info.passwd[0] != '\0') {
    out += pct_canon(info.user);
    if (info.passwd[0] != '\0') out += ":" + pct_canon(info.passwd);
    out += "@";
  }
  const std::string host = lower(pct_canon(info.host));
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 0 && port != default_port) out += ":" + std::to_string(port);
  out += info.path[0] != '\0' ? pct_canon(info.path) : "/";
  if (info.query[0] != '\0') out += "?" + query_canon(info.query);
  if (info.fragment[0] != '\0') out += "#" + pct_canon(info.fragment);
  return out;
}

/* Opens nest (a cache over a project over a cache ...) on one thread's
 * stack: the texts live on the heap. */
struct OpenTexts {
  char dir[4096];
  char src[STR_URL_BUF_SIZE];
  char name[4096];
  char path[4096];
  char base[4096];
  char joined[4096];
  char proj[4096];
  char raw[STR_URL_BUF_SIZE];
  char abs[STR_URL_BUF_SIZE];
  char shown[STR_URL_BUF_SIZE];
};

/* The items of a query whose keys url does not have, added to url: the
 * source's own query in the project counts, and no key is given twice. */
struct AbsentKeys {
  char *url;
  std::string item;
};

int add_absent_key(void *arg, const char *key, size_t klen, const char *val, size_t vlen)
{
  auto *a = static_cast<AbsentKeys *>(arg);
  std::string k(key, klen);
  if (val != nullptr && strchr(a->url, '?') != nullptr && url_query_has(a->url, str_trim(k.data()))) return 0;
  a->item.assign(key, val != nullptr ? klen + 1 + vlen : klen);
  url_add_query(a->url, a->item.c_str());
  return 0;
}

void add_absent_keys(char *url, const char *query)
{
  AbsentKeys add{url, {}};
  str_kv_scan(query, "&", '=', add_absent_key, &add);
}

/* The URL the source is opened with: the project's "raw_file" (beside the
 * project when relative) with the project's query, or the cache URL. */
void source_url(const fcache_open_req *req, OpenTexts *t)
{
  if (req->project_url != nullptr) {
    str_safecopy(t->dir, sizeof t->dir, req->project_url);
    if (char *q = strchr(t->dir, '?')) *q = '\0';
    path_dirname(t->dir);
    {
      char shown_src[512], query[STR_URL_BUF_SIZE], shown_query[512];
      url_log_form(req->source, shown_src, sizeof shown_src);
      str_sprintf_s(query, sizeof query, "?%s", req->project_query != nullptr ? req->project_query : "");
      url_log_form(query, shown_query, sizeof shown_query);
      LOGD(QNI_TAG, "raw_file=[%s] param=[%s]\n", shown_src, shown_query[0] == '?' ? shown_query + 1 : shown_query);
    }
    if (path_is_absolute(req->source) || strstr(req->source, "://") != nullptr) {
      str_safecopy(t->src, sizeof t->src, req->source);
    } else {
      str_sprintf_s(t->src, sizeof t->src, "%s%s", t->dir, req->source);
    }
    /* The project's device applies its URL's own keys (window, cipher), so
     * only the rest of that query joins the source. Of raw_file's keys the
     * flags and the window are removed as a cache URL's are; a cipher or a
     * write cache named there is the source's own: the project's device
     * applies none of them. */
    for (const char *k : {"flags", "sector_offset", "vol_idx"}) url_del_query(t->src, k);
    if (req->project_query != nullptr && req->project_query[0] != '\0') {
      str_sprintf_s(t->raw, sizeof t->raw, "?%s", req->project_query);
      strip_outer_keys(t->raw);
      add_absent_keys(t->src, url_query_text(t->raw));
    }
  } else {
    str_safecopy(t->src, sizeof t->src, req->source);
    strip_outer_keys(t->src);
  }
  /* The source's secrets masked where they are, also those too short to be
   * masked by their value. */
  char shown[512];
  url_log_form(t->src, shown, sizeof shown);
  LOGD(QNI_TAG, "url=[%s]\n", shown);
}

/* The source as the project beside a cache names it: the caller's URL
 * without the outer keys, a local path made absolute. */
void recorded_source(const fcache_open_req *req, OpenTexts *t)
{
  if (req->project_url != nullptr) {
    /* The project's own source, without the options its URL adds. */
    if (path_is_absolute(req->source) || strstr(req->source, "://") != nullptr) {
      str_safecopy(t->raw, sizeof t->raw, req->source);
    } else {
      str_sprintf_s(t->raw, sizeof t->raw, "%s%s", t->dir, req->source);
    }
    strip_outer_keys(t->raw);
  } else {
    str_safecopy(t->raw, sizeof t->raw, req->caller_url);
    strip_outer_keys(t->raw);
    if (str_url_is_plain_path(t->raw) && !path_is_absolute(t->raw)) {
      if (path_resolve(t->raw, nullptr, t->abs, sizeof t->abs) != nullptr) str_safecopy(t->raw, sizeof t->raw, t->abs);
    }
  }
  /* An earlier writer recorded this log form; it names the source only
   * when it masked nothing. */
  str_safecopy(t->abs, sizeof t->abs, t->raw);
  strip_timeouts(t->abs);
  url_log_form(t->abs, t->shown, std::min<size_t>(sizeof t->shown, kNameMax + 1));
}

/* The cache file's path: the named or default file, relative ones in the
 * project's directory or the client cache directory. */
void cache_path(const fcache_open_req *req, OpenTexts *t)
{
  const bool project = req->project_url != nullptr;
  if (req->cache_file[0] == '\0') {
    qni_cache_file_name(project ? req->source : req->caller_url, t->name, sizeof t->name);
    LOGD(QNI_TAG, "cache_file= use default\n");
  } else {
    str_safecopy(t->name, sizeof t->name, req->cache_file);
  }
  if (str_expand_pct_env_copy(t->name, t->path, sizeof t->path) < 0) str_safecopy(t->path, sizeof t->path, t->name);
  path_clean(t->path);
  LOGD(QNI_TAG, "cache_file_2=[%s]\n", t->path);
  if (!path_is_absolute(t->path)) {
    if (project) {
      str_safecopy(t->base, sizeof t->base, t->dir);
    } else {
      qncli_cache_dir(t->base, sizeof t->base);
      LOGD(QNI_TAG, "t_path=[%s]\n", t->base);
    }
    path_join(t->joined, sizeof t->joined, t->base, t->path);
    str_safecopy(t->path, sizeof t->path, t->joined);
    path_clean(t->path);
  }
  LOGD(QNI_TAG, "cache_file_real=[%s]\n", t->path);
}

/* The project beside a cache opened for writing by its URL: the extension of
 * the file name only is replaced; a cache that is itself named ".qni" gets
 * none. Written once the cache is open, locked and checked. */
void write_project(OpenTexts *t)
{
  str_safecopy(t->proj, sizeof t->proj, t->path);
  char *base = path_basename(t->proj);
  if (char *dot = strrchr(base, '.')) *dot = '\0';
  str_safecat(t->proj, sizeof t->proj, ".qni");
  if (strcmp(t->proj, t->path) == 0) {
    LOGW(QNI_TAG, "cache_file=[%s] is a project name: no project written\n", t->path);
    return;
  }
  if (qni_create_wcache_proj(t->proj, t->raw, t->path) < 0)
    LOGE(QNI_TAG, "qni_create_wcache_proj error: %s\n", os_last_error_str());
}

/* The identity of the source opened by url: resolved through the client
 * ini as the block layer resolves it, without the keys that say how to
 * reach it or that the outer device applies, in one spelling. */
std::string source_ident(const char *url)
{
  std::vector<char> work(STR_URL_BUF_SIZE);
  errp_t e{};
  if (qncli_url_resolve(url, work.data(), &e) != 0) str_safecopy(work.data(), work.size(), url);
  strip_outer_keys(work.data());
  strip_timeouts(work.data());
  std::string id = url_canon(work.data());
  explicit_bzero(work.data(), work.size());
  return id;
}

/* Whether the log form an earlier writer recorded for the source (t->shown,
 * of t->abs) names the source opened (of identity ident) and no other: it
 * masked nothing and holds no mask ("***" may have been a password written
 * so), it names no client-ini session (whose URL and password live in the
 * ini, which may have changed since), and it is that source (a project's
 * query adds keys the form lacks). */
bool names_whole(const OpenTexts *t, const std::string &ident)
{
  if (strcmp(t->shown, t->abs) != 0 || strstr(t->abs, "***") != nullptr) return false;
  if (str_url_type(t->abs) == STR_URL_TYPE_NAME) return false;
  std::string own = source_ident(t->abs);
  const bool same = own == ident;
  explicit_bzero(own.data(), own.size());
  return same;
}

void close_ctx(fcache_ctx *c)
{
  if (c->src != nullptr) bd_close(c->src);
  delete c;
}

}  // namespace

extern "C" fcache_ctx *libfcache_open(const fcache_open_req *req)
{
  LOGD(QNI_TAG, "==>\n");
  std::unique_ptr<fcache_ctx> c(new (std::nothrow) fcache_ctx);
  std::unique_ptr<OpenTexts> t(new (std::nothrow) OpenTexts{});
  if (!c || !t) {
    ERRP_SET(req->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  c->errp = req->errp;
  const bool want_write = OS_FILE_IS_WRITE(req->oflag) && (req->oflag & OS_FILE_RDONLY) == 0;
  c->ro = !want_write;
  c->read_cache = req->read_cache;

  source_url(req, t.get());
  const uint32_t src_flags = (req->oflag & ~0x3fu) | OS_FILE_RDONLY;
  c->src = bd_open2s(t->src, src_flags, req->user, c->errp);
  if (c->src == nullptr) {
    char shown[512];
    url_log_form(t->src, shown, sizeof shown);
    LOGE(QNI_TAG, "bd_open2s url=%s oflag=0x%x error: %s\n", shown, src_flags, errp_msg(c->errp));
    return nullptr;
  }
  bd_info bi;
  if (bd_get_info(c->src, &bi) != 0) {
    bd_get_errp(c->src, c->errp);
    close_ctx(c.release());
    return nullptr;
  }

  LOGD(QNI_TAG, "cache_file=[%s]\n", req->cache_file);
  if (strcmp(req->cache_file, "memory") == 0) {
    c->store = memory_store(bi.size, bi.sector_size, req->max_read_cache);
    if (c->store == nullptr) {
      ERRP_SET(c->errp, VERR_NO_MEMORY, nullptr);
      close_ctx(c.release());
      return nullptr;
    }
  } else {
    /* A cache opened for writing is made, and its project written, here:
     * a window the outer device refuses is refused first. */
    const char *outer = req->project_url != nullptr ? req->project_url : req->source;
    if (want_write && bd_window_check(outer, bi.size, bi.sector_size, c->errp) != 0) {
      close_ctx(c.release());
      return nullptr;
    }
    recorded_source(req, t.get());
    source_names names;
    names.shown = t->shown;
    names.ident = source_ident(t->src);
    names.unmasked = names_whole(t.get(), names.ident);
    cache_path(req, t.get());
    c->store = open_store(t->path, want_write, names, bi.size, bi.sector_size, req->max_read_cache, c->errp);
    explicit_bzero(names.ident.data(), names.ident.size());
    if (c->store == nullptr) {
      close_ctx(c.release());
      return nullptr;
    }
    if (req->project_url == nullptr && want_write) write_project(t.get());
  }
  LOGD(QNI_TAG, "cache_read=%d block_size=%d\n", c->read_cache, static_cast<int>(c->store->h.block));
  return c.release();
}

extern "C" int libfcache_close(fcache_ctx *c)
{
  if (c == nullptr) return 0;
  LOGD(QNI_TAG, "==>\n");
  int rc = 0;
  if (c->store != nullptr) rc = store_release(c->store, c->errp);
  close_ctx(c);
  return rc < 0 ? -1 : 0;
}

extern "C" int64_t libfcache_pread(fcache_ctx *c, void *buf, uint64_t len, uint64_t off)
{
  if (check(c, len, off) != 0) return -2;
  cache_store *s = c->store;
  auto *out = static_cast<uint8_t *>(buf);
  uint64_t done = 0;
  while (done < len) {
    const uint64_t pos = off + done;
    const uint64_t i = pos / s->h.block;
    const uint64_t in = pos % s->h.block;
    const uint64_t n = std::min<uint64_t>(len - done, s->h.block - in);
    uint64_t at = 0;
    {
      std::lock_guard<std::mutex> guard(s->m);
      auto it = s->table.find(i);
      if (it != s->table.end()) at = it->second;
    }
    if (at == 0) {
      if (source_read(c, out + done, n, pos) != 0) return -1;
      bool more = false;
      if (c->read_cache && !c->ro && (s->memory || s->writable)) {
        std::lock_guard<std::mutex> guard(s->m);
        more = s->max_cache == 0 || s->cached < s->max_cache;
      }
      if (more) {
        errp_t keep;
        errp_copy(&keep, c->errp);
        /* A failed caching attempt leaves the read as it was. */
        if (fill_piece(c, i, out + done, in, n) > 0) {
          std::lock_guard<std::mutex> guard(s->m);
          s->cached += n;
        }
        errp_copy(c->errp, &keep);
      }
    } else if (s->memory) {
      memcpy(out + done, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(at)) + in, n);
    } else {
      const int64_t got = os_file_pread(s->file, out + done, n, static_cast<int64_t>(at + in));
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
  cache_store *s = c->store;
  if (!s->memory && (c->ro || !s->writable)) {
    ERRP_SET(c->errp, VERR_DISK_FULL, "cache is read-only");
    return -1;
  }
  const auto *in = static_cast<const uint8_t *>(buf);
  uint64_t done = 0;
  while (done < len) {
    const uint64_t pos = off + done;
    const uint64_t i = pos / s->h.block;
    const uint64_t at = pos % s->h.block;
    const uint64_t n = std::min<uint64_t>(len - done, s->h.block - at);
    if (write_piece(c, i, in + done, at, n) != 0) return -1;
    done += n;
  }
  return static_cast<int64_t>(len);
}

extern "C" int libfcache_sync(fcache_ctx *c)
{
  cache_store *s = c->store;
  if (s->file == nullptr) return 0;
  return flush_store(s, c->errp);
}

extern "C" uint64_t libfcache_get_size(fcache_ctx *c) { return c->store->h.size; }
extern "C" uint32_t libfcache_get_sector_size(fcache_ctx *c) { return c->store->h.sector; }
extern "C" uint64_t libfcache_share_key(fcache_ctx *c) { return c->store->share_key; }

extern "C" int qni_source_ident(const char *url, char *out, size_t size)
{
  if (url == nullptr || out == nullptr || size == 0) return -1;
  std::string id = source_ident(url);
  const int rc = str_safecopy(out, size, id.c_str()) == 0 ? 0 : -1;
  explicit_bzero(id.data(), id.size());
  return rc;
}

extern "C" int libfcache_leaves(fcache_ctx *c, raid_leaf *out, int max)
{
  int total = 0;
  if (c->store->file_key != 0) {
    if (max > 0) out[0] = raid_leaf{c->store->file_key, 0, UINT64_MAX / 2};
    total = 1;
  }
  const int src = qni_bd_leaves(c->src, out + std::min(total, max), std::max(max - total, 0));
  return src < 0 ? -1 : total + src;
}

extern "C" int libfcache_writable(fcache_ctx *c, errp_t *errp)
{
  if (c->store->memory || (!c->ro && c->store->writable)) return 1;
  ERRP_SET(errp, VERR_DISK_FULL, "cache is read-only");
  return 0;
}
