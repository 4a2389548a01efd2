/* The offset index of a qnz image and the two places it is kept: the side
 * file ("_off") written while the image grows, and the trailer that the
 * finish step copies it into. Both are checked here, at the edge, so the
 * reader can trust every learned entry. */
#include <string.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_handle.h"
#include "libqnz/qnz_int.h"

namespace qnz {

void sys_err(qnz_handle *h)
{
  const int e = errno;
  if (e == 0) {
    ERRP_SET(h->errp, VERR_DEV_IO_ERROR, nullptr);
    return;
  }
  ERRP_SET(h->errp, os_verr_get(e), "%s", os_last_error_str());
}

void off_cache_free(qnz_handle *h)
{
  os_free(h->idx.foff);
  h->idx = {};
  h->idx_built = false;
}

void off_cache_add(qnz_handle *h, uint64_t loff, uint64_t foff)
{
  off_cache &c = h->idx;
  if (loff == 0 || c.count == 0 || c.known >= c.count) return;
  if (loff == uint64_t(c.known) * c.step) c.foff[c.known++] = foff;
}

void off_cache_find(qnz_handle *h, uint64_t offset, uint64_t *loff, uint64_t *foff)
{
  const off_cache &c = h->idx;
  *loff = 0;
  *foff = 0;
  if (offset == 0 || c.count == 0 || offset < c.step) return;
  uint64_t i = std::min<uint64_t>({offset / c.step, c.known, c.count - 1});
  for (; i > 0; i--) {
    if (c.foff[i] != 0) {
      *loff = i * c.step;
      *foff = c.foff[i];
      return;
    }
  }
}

namespace {

/* Entries 1..n (bytes / 8) of a trailer or a side file, read from f at byte
 * at one chunk at a time; every k-th is kept. Entries must rise inside the
 * record area; loading stops at the first that does not, so a damaged list
 * only costs the index from there on. The bytes read go into digest when
 * one is given. 0, -1 on a failed read, -2 when the list is longer than the
 * data has points (decided before any read). */
int off_cache_load(qnz_handle *h, os_file_t *f, uint64_t at, uint64_t bytes, uint64_t points, uint64_t k,
                   sha1_ctx *digest = nullptr)
{
  off_cache &c = h->idx;
  const uint64_t n = bytes / 8;
  if (n >= points) {
    LOGD(QNZ_TAG, "last_idx=%llu max_idx=%llu\n", static_cast<unsigned long long>(n + 1),
         static_cast<unsigned long long>(points));
    return -2;
  }
  const uint64_t end = data_end(h);
  uint64_t prev = QNZ_HEAD_SIZE;
  uint8_t buf[kWalkChunk];
  for (uint64_t i = 1; i <= n;) {
    const uint64_t m = std::min<uint64_t>(n - i + 1, sizeof buf / 8);
    if (os_file_pread(f, buf, m * 8, int64_t(at + 8 * (i - 1))) != int64_t(m * 8)) {
      sys_err(h);
      return -1;
    }
    if (digest != nullptr) sha1_update(digest, buf, uint32_t(m * 8));
    for (uint64_t j = 0; j < m; j++, i++) {
      const uint64_t v = ld64(buf + 8 * j, h->big);
      if (v <= prev || v >= end) {
        LOGD(QNZ_TAG, "off cache entry %llu=%llu error\n", static_cast<unsigned long long>(i),
             static_cast<unsigned long long>(v));
        return 0;
      }
      prev = v;
      if (i % k == 0) {
        c.foff[i / k] = v;
        c.known = uint32_t(i / k + 1);
      }
    }
  }
  return 0;
}

/* The trailer's length words checked against each other and the file: 0
 * with the length of its entries (they start 4 bytes past off_cache), -1
 * system error, -2 damaged. */
int trailer_check(qnz_handle *h, uint32_t *len)
{
  *len = 0;
  const int64_t size = os_file_size(h->file);
  if (size < 0) {
    sys_err(h);
    return -1;
  }
  const uint64_t off = h->hdr.off_cache;
  if (off + 8 >= uint64_t(size)) return -2;
  uint8_t w[4], w1[4];
  if (os_file_pread(h->file, w, 4, int64_t(off)) != 4 || os_file_pread(h->file, w1, 4, size - 4) != 4) {
    sys_err(h);
    return -1;
  }
  const uint32_t tlen = ld32(w, h->big), tlen1 = ld32(w1, h->big);
  const uint32_t l = tlen & ~kTrailerBit;
  if (tlen != tlen1) {
    LOGD(QNZ_TAG, "off_cache tlen=%x != tlen1=%x\n", tlen, tlen1);
    return -2;
  }
  if ((tlen & kTrailerBit) == 0) {
    LOGD(QNZ_TAG, "off cache len data error\n");
    return -2;
  }
  if (l < 8 || l > QNZ_TRAILER_MAX) {
    LOGD(QNZ_TAG, "tlen=%u off cache len data error2\n", l);
    return -2;
  }
  if (l != uint64_t(size) - off - 8) {
    LOGD(QNZ_TAG, "len=%u tlen=%u off cache len data error3\n", unsigned(uint64_t(size) - off - 8), l);
    return -2;
  }
  *len = l;
  return 0;
}

/* The side file at path opened for reading when it belongs to the image
 * (guid): 0 with the file and the length of its entries (they start at
 * byte 16, len may be 0), -1 missing or foreign. */
int side_file_open(const char *path, const uint8_t guid[16], os_file_t **out, uint32_t *len)
{
  *out = nullptr;
  *len = 0;
  os_file_t *f = os_file_open(path, OS_FILE_RDONLY);
  if (f == nullptr) {
    LOGD(QNZ_TAG, "name=%s error: %s\n", path, os_last_error_str());
    return -1;
  }
  const int64_t size = os_file_size(f);
  uint8_t g[16];
  bool ok = false;
  if (size < 16 || size % 8 != 0 || uint64_t(size) - 16 > QNZ_TRAILER_MAX) {
    LOGE(QNZ_TAG, "cache_file len=%d error\n", int(size));
  } else if (os_file_pread(f, g, 16, 0) != 16) {
    LOGE(QNZ_TAG, "os_file_pread error: %s\n", os_last_error_str());
  } else {
    ok = memcmp(g, guid, 16) == 0;
  }
  if (!ok) {
    os_file_close(f);
    return -1;
  }
  *out = f;
  *len = uint32_t(size - 16);
  return 0;
}

}  // namespace

int trailer_read(qnz_handle *h, uint8_t **buf, uint32_t *len)
{
  *buf = nullptr;
  uint32_t l = 0;
  const int r = trailer_check(h, &l);
  *len = 0;
  if (r != 0) return r;
  auto *b = static_cast<uint8_t *>(os_malloc(l));
  if (b == nullptr) {
    ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  if (os_file_pread(h->file, b, l, int64_t(h->hdr.off_cache + 4)) != int64_t(l)) {
    sys_err(h);
    os_free(b);
    return -1;
  }
  *buf = b;
  *len = l;
  return 0;
}

int off_cache_enable(qnz_handle *h)
{
  off_cache_free(h);
  const header &hd = h->hdr;
  const uint64_t step = index_step(hd.off_blksize, hd.block_len);
  if (step == 0) {
    /* Index points closer than one block cannot be kept: read by walking. */
    LOGD(QNZ_TAG, "off_blksize=%u < block_len=%u: no index\n", hd.off_blksize, hd.block_len);
    return 0;
  }
  /* One point per step of logical data, but never more than the records the
   * file can hold, nor more than a trailer can list. A handle keeps
   * kIndexMax of them at most, every k-th, and walks between them: each
   * connection has a handle of its own, and an image of tiny blocks with a
   * point at every one would otherwise cost each a copy of its list. */
  const uint64_t end = data_end(h);
  const uint64_t records = end > QNZ_HEAD_SIZE ? (end - QNZ_HEAD_SIZE) / kMinRecord : 0;
  const uint64_t points = std::min<uint64_t>(
      {uint64_t(hd.file_len) / step + 1, records / (step / hd.block_len) + 1, QNZ_TRAILER_MAX / 8 + 1});
  const uint64_t k = (points + kIndexMax - 1) / kIndexMax;
  const uint64_t count = (points + k - 1) / k;
  h->idx.foff = static_cast<uint64_t *>(os_calloc(uint32_t(count), sizeof(uint64_t)));
  if (h->idx.foff == nullptr) return -1;
  h->idx.count = uint32_t(count);
  h->idx.known = 1;
  h->idx.step = step * k;
  h->idx_built = true;

  uint32_t len = 0;
  if (hd.off_cache != 0) {
    int r = trailer_check(h, &len);
    if (r == 0) r = off_cache_load(h, h->file, hd.off_cache + 4, len, points, k);
    if (r != 0) {
      LOGD(QNZ_TAG, "qnz_off_cache_init_form_file failed\n");
      off_cache_free(h);
      return -2;
    }
    return 0;
  }
  LOGD(QNZ_TAG, "load woff_name %s\n", h->woff_path);
  os_file_t *f = nullptr;
  if (side_file_open(h->woff_path, hd.guid, &f, &len) == 0) {
    /* The handle follows these points and teaches every handle on the image
     * what it walks from them: the image's shared offsets and blocks are
     * those of this side file, as it was read, whatever name reached it. */
    sha1_ctx digest;
    sha1_init(&digest);
    const int r = len > 0 ? off_cache_load(h, f, 16, len, points, k, &digest) : 0;
    LOGD(QNZ_TAG, "off_cache_load woff_wlen=%u ret=%d\n", len, r);
    side_identify(nullptr, os_handle_fd(os_file_handle_of(f)), &h->ident.side);
    sha1_final(&digest, h->ident.side.digest);
    os_file_close(f);
  }
  return 0;
}

void wci_close(qnz_handle *h)
{
  if (h->wci.file != nullptr) os_file_close(h->wci.file);
  h->wci = {};
  h->side_open = false;
}

namespace {

/* The size of a side file that belongs to this image (empty, or the guid
 * and whole entries); -1 when it is not one, after a log. */
int64_t side_size(qnz_handle *h, os_file_t *f)
{
  const int64_t size = os_file_size(f);
  if (size < 0) {
    LOGE(QNZ_TAG, "os_file_size error: %s\n", os_last_error_str());
    return -1;
  }
  if (size == 0) return 0;
  if (size < 16 || size % 8 != 0) {
    LOGE(QNZ_TAG, "cache_file len=%d error\n", int(size));
    return -1;
  }
  uint8_t guid[16];
  if (os_file_pread(f, guid, 16, 0) != 16) {
    LOGE(QNZ_TAG, "os_file_pread error: %s\n", os_last_error_str());
    return -1;
  }
  if (memcmp(guid, h->hdr.guid, 16) != 0) {
    LOGE(QNZ_TAG, "guid unequal error\n");
    return -1;
  }
  return size;
}

}  // namespace

int wci_check(qnz_handle *h)
{
  os_file_t *f = os_file_open(h->woff_path, OS_FILE_RDONLY);
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  const int r = side_size(h, f) < 0 ? -1 : 0;
  os_file_close(f);
  return r;
}

int wci_init(qnz_handle *h, bool fresh)
{
  wci_close(h);
  constexpr uint32_t kCreate = OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC;
  os_file_t *f = fresh ? nullptr : os_file_open(h->woff_path, OS_FILE_RDWR);
  if (f == nullptr) f = os_file_open(h->woff_path, kCreate);
  if (f == nullptr) {
    LOGE(QNZ_TAG, "name=%s error: %s\n", h->woff_path, os_last_error_str());
    return -1;
  }
  int64_t size = side_size(h, f);
  if (size == 0) {
    if (os_file_pwrit(f, h->hdr.guid, 16, 0) == 16) {
      size = 16;
    } else {
      LOGE(QNZ_TAG, "os_file_pwrite error: %s\n", os_last_error_str());
      size = -1;
    }
  }
  if (size < 0) {
    os_file_close(f);
    return -1;
  }
  h->wci.file = f;
  h->wci.step = index_step(h->hdr.off_blksize, h->hdr.block_len);
  h->wci.last_idx = uint32_t((size - 16) / 8);
  h->side_open = true;
  LOGV(QNZ_TAG, "ctx->last_idx=%d\n", int(h->wci.last_idx));
  return 0;
}

int wci_set(qnz_handle *h, uint64_t loff, uint64_t foff)
{
  write_cache_info &w = h->wci;
  if (w.file == nullptr) return -1;
  if (w.step == 0 || loff != (uint64_t(w.last_idx) + 1) * w.step) return 0;
  uint8_t b[8];
  st64(b, foff, h->big);
  if (os_file_pwrit(w.file, b, 8, int64_t(16 + 8 * uint64_t(w.last_idx))) != 8) {
    LOGE(QNZ_TAG, "error: %s\n", os_last_error_str());
    return 0;
  }
  w.last_idx++;
  return 0;
}

int wci_trim(qnz_handle *h, uint64_t file_len)
{
  write_cache_info &w = h->wci;
  if (w.file == nullptr || w.step == 0) return 0;
  const uint64_t keep = file_len == 0 ? 0 : (file_len - 1) / w.step; /* entry i holds the record at i x step */
  if (w.last_idx <= keep) return 0;
  LOGI(QNZ_TAG, "side file: %u entries, the data holds %llu\n", w.last_idx, static_cast<unsigned long long>(keep));
  if (os_file_ftruncate(w.file, int64_t(16 + 8 * keep)) != 1) {
    sys_err(h);
    return -1;
  }
  w.last_idx = uint32_t(keep);
  return 0;
}

int wci_get(const char *path, const uint8_t guid[16], uint8_t **buf, uint32_t *len)
{
  *buf = nullptr;
  os_file_t *f = nullptr;
  uint32_t n = 0;
  if (side_file_open(path, guid, &f, &n) != 0) return -1;
  int r = 0;
  if (n > 0) {
    auto *b = static_cast<uint8_t *>(os_malloc(n));
    if (b != nullptr && os_file_pread(f, b, n, 16) == int64_t(n)) {
      *buf = b;
    } else {
      LOGE(QNZ_TAG, "os_file_pread error: %s\n", os_last_error_str());
      os_free(b);
      n = 0;
      r = -1;
    }
  } else {
    LOGD(QNZ_TAG, "no off_cache data\n");
  }
  *len = n;
  os_file_close(f);
  return r;
}

}  // namespace qnz
