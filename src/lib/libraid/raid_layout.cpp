/* RAID layouts: where an array block lives for each level and md layout,
 * parity (P) and the md RAID6 syndrome (Q), rebuilding reads of missing
 * roles, read-modify-write of parity, capacity, and the byte interface. */
#include <string.h>

#include <algorithm>
#include <array>

#include "libpal/string/str_safe.h"
#include "liblog/log2.h"
#include "libpal/utils/unit_lock.h"
#include "libraid/raid_int.h"

namespace {

constexpr raid_option kOptions[] = {
    {"jbod", "jbod", RAID_LEVEL_JBOD, 0},
    {"raid0", "raid0", 0, 0},
    {"raid1", "raid1", 1, 0},
    {"raid10", "raid10", 10, 0},
    {"raid4", "raid4", 4, 0},
    {"raid5_ls", "raid5_left-symmetric (default)", 5, 2},
    {"raid5_la", "raid5_left-asymmetric", 5, 0},
    {"raid5_ra", "raid5_right-asymmetric", 5, 1},
    {"raid5_rs", "raid5_right-symmetric", 5, 3},
    {"raid6_ls", "raid6_left-symmetric (default)", 6, 2},
    {"raid6_la", "raid6_left-asymmetric", 6, 0},
    {"raid6_ra", "raid6_right-asymmetric", 6, 1},
    {"raid6_rs", "raid6_right-symmetric", 6, 3},
};

/* exp/log tables of GF(2^8) over 0x11D with generator 2. */
struct GfTables {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  GfTables()
  {
    uint8_t x = 1;
    for (int i = 0; i < 255; i++) {
      exp[i] = exp[i + 255] = x;
      log[x] = i;
      x = raid6_gf_mul(x, 2);
    }
  }
};
const GfTables &gf()
{
  static const GfTables t;
  return t;
}
uint8_t gf_pow2(int t) { return gf().exp[t % 255]; }
uint8_t gf_inv(uint8_t a) { return gf().exp[255 - gf().log[a]]; }

/* dst ^= src over len bytes. Parity and rebuilt chunks are whole chunks:
 * 32 bytes a step in words (the byte loop is not vectorised at -O2 and cost
 * more than the member reads). */
void xor_into(uint8_t *dst, const uint8_t *src, size_t len)
{
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    uint64_t a[4], b[4];
    memcpy(a, dst + i, sizeof a);
    memcpy(b, src + i, sizeof b);
    for (int k = 0; k < 4; k++) a[k] ^= b[k];
    memcpy(dst + i, a, sizeof a);
  }
  for (; i < len; i++) dst[i] ^= src[i];
}

/* dst ^= c * src over len bytes. */
void gf_mul_xor(uint8_t *dst, const uint8_t *src, size_t len, uint8_t c)
{
  if (c == 0) return;
  if (c == 1) {
    xor_into(dst, src, len);
    return;
  }
  uint8_t row[256];
  const int lc = gf().log[c];
  row[0] = 0;
  for (int x = 1; x < 256; x++) row[x] = gf().exp[gf().log[x] + lc];
  for (size_t i = 0; i < len; i++) dst[i] ^= row[src[i]];
}

uint8_t *scratch(raid_ctx *set, int i, size_t len)
{
  auto &v = set->scratch[i];
  if (v.size() < len) v.resize(std::max<size_t>(len, 4096));
  return v.data();
}

/* Blocks [block, block + count) lie inside the capacity; else false with the
 * reason recorded. */
bool inside(raid_ctx *set, int64_t block, int32_t count)
{
  if (block >= 0 && count >= 0 && static_cast<uint64_t>(block) <= set->blocks &&
      static_cast<uint64_t>(count) <= set->blocks - static_cast<uint64_t>(block))
    return true;
  ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "lba=%lld count=%d beyond the set's %llu blocks",
           static_cast<long long>(block), count, static_cast<unsigned long long>(set->blocks));
  return false;
}

bool bytes_inside(raid_ctx *set, uint64_t len, uint64_t offset)
{
  const uint64_t size = set->blocks * 512;
  if (offset <= size && len <= size - offset) return true;
  ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "offset=%llu len=%llu beyond the set's %llu bytes",
           static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len),
           static_cast<unsigned long long>(size));
  return false;
}

int fail_level(raid_ctx *set, const char *what, int64_t block, int32_t count)
{
  LOGE(RAID_TAG, "failed level=%d lba=%lld size=%d err=%s\n", set->level, static_cast<long long>(block), count,
       errp_msg(set->errp));
  raid_debug_dump_ctx(set, what);
  return -1;
}

/* Where a RAID5 stripe keeps P and its data chunk j. */
void map5(int32_t n, int32_t layout, int64_t s, int32_t j, raid_loc *loc)
{
  const int32_t r = static_cast<int32_t>(s % n);
  const int32_t p = (layout == 0 || layout == 2) ? (n - 1) - r : r;
  loc->parity = p;
  loc->member = (layout <= 1) ? (j >= p ? j + 1 : j) : (p + 1 + j) % n;
}

void map6(int32_t n, int32_t layout, int64_t s, int32_t j, raid_loc *loc)
{
  const int32_t r = static_cast<int32_t>(s % n);
  const int32_t r1 = static_cast<int32_t>(s % (n - 1));
  int32_t p = 0, q = 0, d = 0;
  switch (layout) {
    case 0:
    case 1:
      p = layout == 0 ? (n - 1) - r : r;
      q = p == n - 1 ? 0 : p + 1;
      d = p == n - 1 ? j + 1 : (j >= p ? j + 2 : j);
      break;
    case 16:
    case 17:
      p = layout == 16 ? (n - 2) - r1 : r1;
      q = n - 1;
      d = j >= p ? j + 1 : j;
      break;
    case 18:
    case 19:
      p = layout == 18 ? (n - 2) - r1 : r1;
      q = n - 1;
      d = (p + 1 + j) % (n - 1);
      break;
    case 3:
      p = r;
      q = (p + 1) % n;
      d = (p + 2 + j) % n;
      break;
    default: /* 2 */
      p = (n - 1) - r;
      q = (p + 1) % n;
      d = (p + 2 + j) % n;
      break;
  }
  loc->parity = p;
  loc->q = q;
  loc->member = d;
  loc->slot = raid6_slot(n, d, p, q);
}

bool present(const raid_ctx *set, int32_t role) { return role >= 0 && role < set->n && !raid_role_failed(set, role); }

int64_t role_size(const raid_ctx *set, int32_t role)
{
  const int32_t m = set->map[role];
  return m >= 0 ? set->dsize[m] : 0;
}

/* The rows [mblock, mblock + count) of role r as this request has read them
 * already (an extent of the same stripe), or null. */
const uint8_t *rows_read(const raid_extent *done, size_t ndone, int32_t r, int64_t mblock, int32_t count)
{
  for (size_t i = 0; i < ndone; i++) {
    const raid_extent &d = done[i];
    if (d.member == r && d.mblock <= mblock && d.mblock + d.count >= mblock + count)
      return d.buf + static_cast<size_t>(mblock - d.mblock) * 512;
  }
  return nullptr;
}

/* RAID4/5/6: data of ext rebuilt into ext->buf from the other roles of its
 * stripe. One missing data role uses P (or Q when P is gone too); two missing
 * data roles use P and Q together. Rows that the request read already (done,
 * the present extents of the same stripe) are not read again. */
int rebuild(raid_ctx *set, const raid_extent &e, const raid_extent *done = nullptr, size_t ndone = 0)
{
  const size_t len = static_cast<size_t>(e.count) * 512;
  uint8_t *tmp = scratch(set, 0, len);
  const bool six = set->level == 6;
  const bool p_ok = present(set, e.parity);
  const bool q_ok = six && present(set, e.q);
  int32_t other = -1; /* a second missing data role */
  for (int32_t r = 0; r < set->n; r++) {
    if (r != e.member && r != e.parity && r != e.q && !present(set, r)) other = r;
  }
  if (six) {
    LOGD(RAID_TAG, "raid6 reconstruct lba=%lld disk=%d p=%d q=%d block=%lld count=%d\n",
         static_cast<long long>(e.ablock), e.member, e.parity, e.q, static_cast<long long>(e.mblock), e.count);
  } else {
    LOGD(RAID_TAG, "raid%d reconstruct lba=%lld disk=%d parity=%d block=%lld count=%d\n", set->level,
         static_cast<long long>(e.ablock), e.member, e.parity, static_cast<long long>(e.mblock), e.count);
  }
  if (p_ok && other < 0) {
    /* P = XOR of the data: the missing chunk is the XOR of everything else,
     * the first row copied, the others XORed in. */
    bool first = true;
    for (int32_t r = 0; r < set->n; r++) {
      if (r == e.member || r == e.q) continue;
      const uint8_t *have = rows_read(done, ndone, r, e.mblock, e.count);
      if (have == nullptr) {
        if (disk_array_read(set, r, e.mblock, first ? e.buf : tmp, e.count) != 0) return -1;
        have = first ? e.buf : tmp;
      }
      if (first) {
        if (have != e.buf) memcpy(e.buf, have, len);
      } else {
        xor_into(e.buf, have, len);
      }
      first = false;
    }
    return 0;
  }
  memset(e.buf, 0, len);
  if (!q_ok || (other >= 0 && !p_ok)) {
    ERRP_SET(set->errp, VERR_DEV_IO_ERROR, "raid%d lba=%lld cannot be rebuilt", set->level,
             static_cast<long long>(e.ablock));
    return -1;
  }
  /* acc = Q ^ sum of g^t D over the present data: g^tx Dx (+ g^ty Dy). */
  uint8_t *pxy = scratch(set, 1, len);
  memset(pxy, 0, len);
  for (int32_t r = 0; r < set->n; r++) {
    if (r == e.member || r == other || r == e.parity) continue;
    if (disk_array_read(set, r, e.mblock, tmp, e.count) != 0) return -1;
    gf_mul_xor(e.buf, tmp, len, r == e.q ? 1 : gf_pow2(raid6_slot(set->n, r, e.parity, e.q)));
    if (other >= 0 && r != e.q) xor_into(pxy, tmp, len);
  }
  const uint8_t gx = gf_pow2(e.slot);
  if (other < 0) {
    /* Dx = acc / g^tx */
    std::copy(e.buf, e.buf + len, tmp);
    memset(e.buf, 0, len);
    gf_mul_xor(e.buf, tmp, len, gf_inv(gx));
    return 0;
  }
  /* Pxy = P ^ present data = Dx ^ Dy; acc = gx Dx ^ gy Dy;
   * Dx = (acc ^ gy Pxy) / (gx ^ gy). */
  if (disk_array_read(set, e.parity, e.mblock, tmp, e.count) != 0) return -1;
  xor_into(pxy, tmp, len);
  const uint8_t gy = gf_pow2(raid6_slot(set->n, other, e.parity, e.q));
  gf_mul_xor(e.buf, pxy, len, gy);
  std::copy(e.buf, e.buf + len, tmp);
  memset(e.buf, 0, len);
  gf_mul_xor(e.buf, tmp, len, gf_inv(static_cast<uint8_t>(gx ^ gy)));
  return 0;
}

/* The sets whose stripe this thread holds, innermost last. A set that
 * reaches itself through a nested member (a project of its own geometry
 * naming one of its members and the set) is one open of it: its stripe
 * locks are the set's, and waiting there for a stripe this thread holds
 * would hang every open of the set that touches it. */
constexpr int kHeldMax = 32;
thread_local uint64_t t_held[kHeldMax];
thread_local int t_nheld = 0;

/* A stripe of the set, waited for at most raid_stripe_wait_ms: held(), or
 * the request gives up (stripe_busy). */
class stripe_hold {
 public:
  stripe_hold(raid_ctx *set, uint64_t stripe)
      : lock_(set->stripe_key, stripe, raid_stripe_wait_ms.load(std::memory_order_relaxed))
  {
    if (!lock_.held()) return;
    if (t_nheld < kHeldMax) t_held[t_nheld] = set->stripe_key;
    t_nheld++;
  }
  ~stripe_hold()
  {
    if (lock_.held()) t_nheld--;
  }
  stripe_hold(const stripe_hold &) = delete;
  stripe_hold &operator=(const stripe_hold &) = delete;
  bool held() const { return lock_.held(); }

 private:
  unit_lock lock_;
};

/* A stripe that another request held past the wait: -1 with the reason, the
 * members kept (they did nothing wrong). */
int stripe_busy(raid_ctx *set, int64_t stripe)
{
  raid_t_not_storage = true;
  const uint32_t ms = raid_stripe_wait_ms.load(std::memory_order_relaxed);
  LOGE(RAID_TAG, "raid%d stripe %lld busy for %u ms: request given up\n", set->level, static_cast<long long>(stripe),
       ms);
  ERRP_SET(set->errp, VERR_TIMEOUT, "raid%d stripe %lld busy for %u ms", set->level, static_cast<long long>(stripe),
           ms);
  return -1;
}

/* Whether this thread holds a stripe of this set already: the set reached
 * itself through its members, refused with the reason. */
bool holds_own_stripe(raid_ctx *set)
{
  if (set->stripe_key == 0 || t_nheld == 0) return false;
  for (int i = 0; i < std::min(t_nheld, kHeldMax); i++) {
    if (t_held[i] != set->stripe_key) continue;
    raid_t_not_storage = true;
    LOGE(RAID_TAG, "raid%d set reaches itself through a nested member\n", set->level);
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "raid%d set reaches itself through a nested member", set->level);
    return true;
  }
  return false;
}

/* RAID4/5/6 with a member missing, stripe by stripe under the stripe's lock:
 * the present chunks the request asks for first, then each missing chunk
 * from one pass over the other members, reusing the rows just read. */
int read_degraded(raid_ctx *set)
{
  const std::vector<raid_extent> &ext = set->ext;
  for (size_t i = 0; i < ext.size();) {
    const int64_t stripe = ext[i].mblock / set->chunk;
    size_t j = i + 1;
    while (j < ext.size() && ext[j].mblock / set->chunk == stripe && ext[j].parity == ext[i].parity) j++;
    /* The set's identity and the stripe: every open of the set meets on
     * it, whichever members its project lists as present. */
    if (holds_own_stripe(set)) return -1;
    const stripe_hold guard(set, static_cast<uint64_t>(stripe));
    if (!guard.held()) return stripe_busy(set, stripe);
    /* A writer that failed a member of this stripe while this reader waited
     * left it inconsistent: that member is not rebuilt from. */
    raid_shared_poll(set);
    for (size_t k = i; k < j; k++) {
      const raid_extent &e = ext[k];
      if (present(set, e.member) && disk_array_read(set, e.member, e.mblock, e.buf, e.count) != 0) return -1;
    }
    for (size_t k = i; k < j; k++) {
      if (!present(set, ext[k].member) && rebuild(set, ext[k], &ext[i], j - i) != 0) return -1;
    }
    i = j;
  }
  return 0;
}

/* RAID4/5/6 with every member, small chunks: each member's chunks of the
 * request are read in one transfer of its span (the parity chunks between
 * them included) into the scratch buffer and copied out: one transfer per
 * member instead of one per chunk, for a chunk in n - 1 read more and a copy
 * (at 64 KiB chunks over page-cached files as fast or a little faster). With
 * large chunks the transfers are few anyway and the copy would cost. */
constexpr int32_t kSpanChunkMax = 128; /* blocks: chunks up to 64 KiB */
constexpr int64_t kSpanMax = 2048;     /* blocks of one member read at once */
int read_spans(raid_ctx *set)
{
  const std::vector<raid_extent> &ext = set->ext;
  for (int32_t m = 0; m < set->n; m++) {
    size_t k = 0;
    while (k < ext.size()) {
      if (ext[k].member != m) {
        k++;
        continue;
      }
      /* The extents of m from k on that fit one span. */
      const int64_t lo = ext[k].mblock;
      int64_t hi = lo + ext[k].count;
      size_t last = k;
      for (size_t j = k + 1; j < ext.size(); j++) {
        if (ext[j].member != m) continue;
        const int64_t end = ext[j].mblock + ext[j].count;
        if (ext[j].mblock < hi || end - lo > kSpanMax) break;
        hi = end;
        last = j;
      }
      if (last == k) {
        if (disk_array_read(set, m, ext[k].mblock, ext[k].buf, ext[k].count) != 0) return -1;
        k++;
        continue;
      }
      uint8_t *span = scratch(set, 0, static_cast<size_t>(hi - lo) * 512);
      /* A span that fails (a bad sector in a parity chunk between the data
       * too) fails the member: the read is then served without it. */
      if (disk_array_read(set, m, lo, span, static_cast<int32_t>(hi - lo)) != 0) return -1;
      for (size_t j = k; j <= last; j++) {
        if (ext[j].member != m) continue;
        memcpy(ext[j].buf, span + static_cast<size_t>(ext[j].mblock - lo) * 512,
               static_cast<size_t>(ext[j].count) * 512);
      }
      k = last + 1;
    }
  }
  return 0;
}

int read_extents(raid_ctx *set)
{
  if (set->level == 4 || set->level == 5 || set->level == 6) {
    for (int32_t r = 0; r < set->n; r++) {
      if (!present(set, r)) return read_degraded(set);
    }
    if (set->ext.size() > 1 && set->chunk <= kSpanChunkMax) return read_spans(set);
  }
  for (const raid_extent &e : set->ext) {
    if (set->level == 10) {
      if (present(set, e.member)) {
        if (disk_array_read(set, e.member, e.mblock, e.buf, e.count) == 0) continue;
        LOGE(RAID_TAG, "read fallback lba=%lld disk=%d mirror=%d block=%lld count=%d err=%s\n",
             static_cast<long long>(e.ablock), e.member, e.parity, static_cast<long long>(e.mblock), e.count,
             errp_msg(set->errp));
      }
      if (disk_array_read(set, e.parity, e.mblock, e.buf, e.count) != 0) return -1;
      continue;
    }
    if (disk_array_read(set, e.member, e.mblock, e.buf, e.count) != 0) return -1;
  }
  return 0;
}

int read_1(raid_ctx *set, int64_t block, void *buf, int32_t count)
{
  bool tried = false;
  for (int32_t r = 0; r < set->n; r++) {
    if (!present(set, r)) continue;
    if (disk_array_read(set, r, block, buf, count) == 0) return 0;
    tried = true;
    LOGE(RAID_TAG, "raid1 read fallback lba=%lld size=%d disk=%d err=%s\n", static_cast<long long>(block), count, r,
         errp_msg(set->errp));
  }
  if (!tried) ERRP_SET(set->errp, VERR_DEV_IO_ERROR, "raid1 has no member left to read");
  return -1;
}

/* Writes one copy to each present role of `roles`. A write that a copy
 * refused is not done, whatever the others took: the copies may differ now.
 * A role that fails while another took the data is failed at once, so this
 * open never serves its old data (and, missing a member, takes no more
 * writes). */
int write_copies(raid_ctx *set, const int32_t *roles, int nroles, int64_t block, const void *buf, int32_t count)
{
  int ok = 0;
  int32_t failed[RAID_MAX_DISKS];
  int nfailed = 0;
  for (int i = 0; i < nroles; i++) {
    if (!present(set, roles[i])) continue;
    if (disk_array_write(set, roles[i], block, buf, count) == 0) {
      ok++;
    } else {
      failed[nfailed++] = roles[i];
    }
  }
  if (nfailed == 0) return 0;
  if (ok > 0) {
    errp_t keep;
    errp_copy(&keep, set->errp);
    for (int i = 0; i < nfailed; i++) {
      const int32_t m = set->map[failed[i]];
      if (m >= 0 && set->disk[m] != nullptr) disk_array_fail_disk(set, m);
    }
    errp_copy(set->errp, &keep);
  }
  return -1;
}

/* A member that failed a write of a stripe with parity may hold part of it
 * while the stripe's other members hold theirs: the stripe no longer adds
 * up. The member is failed for this open, so that it is neither read nor
 * rebuilt from (and the set, missing a member, takes no more writes). */
int refuse_member(raid_ctx *set, int32_t role)
{
  const int32_t m = set->map[role];
  if (m >= 0 && set->disk[m] != nullptr) {
    errp_t keep;
    errp_copy(&keep, set->errp);
    disk_array_fail_disk(set, m);
    errp_copy(set->errp, &keep);
  }
  return -1;
}

/* P and Q of a stripe whose data took its part: each is written, whatever
 * the other did, so that the one that took it matches the data. */
int write_syndromes(raid_ctx *set, int32_t p, int32_t q, int64_t mblock, const uint8_t *pbuf, const uint8_t *qbuf,
                    int32_t count)
{
  int rc = 0;
  if (disk_array_write(set, p, mblock, pbuf, count) != 0) rc = refuse_member(set, p);
  if (qbuf != nullptr && disk_array_write(set, q, mblock, qbuf, count) != 0) rc = refuse_member(set, q);
  return rc;
}

int write_parity(raid_ctx *set, const raid_extent &e)
{
  const size_t len = static_cast<size_t>(e.count) * 512;
  uint8_t *old = scratch(set, 0, len);
  uint8_t *p = scratch(set, 1, len);
  if (disk_array_read(set, e.member, e.mblock, old, e.count) != 0) return -1;
  if (disk_array_read(set, e.parity, e.mblock, p, e.count) != 0) return -1;
  uint8_t *q = nullptr;
  if (set->level == 6) {
    q = scratch(set, 2, len);
    if (disk_array_read(set, e.q, e.mblock, q, e.count) != 0) return -1;
  }
  /* old becomes the data delta D_old ^ D_new. */
  xor_into(old, e.buf, len);
  xor_into(p, old, len);
  if (q != nullptr) gf_mul_xor(q, old, len, gf_pow2(e.slot));
  if (disk_array_write(set, e.member, e.mblock, e.buf, e.count) != 0) return refuse_member(set, e.member);
  return write_syndromes(set, e.parity, e.q, e.mblock, p, q, e.count);
}

int32_t data_roles(const raid_ctx *set) { return set->n - (set->level == 6 ? 2 : 1); }

/* A write that covers one whole stripe: P (and Q) from the new data alone,
 * nothing read. */
int write_full_stripe(raid_ctx *set, int64_t first, const uint8_t *buf)
{
  const int32_t c = set->chunk;
  const size_t len = static_cast<size_t>(c) * 512;
  uint8_t *p = scratch(set, 1, len);
  uint8_t *q = set->level == 6 ? scratch(set, 2, len) : nullptr;
  raid_loc loc;
  for (int32_t j = 0; j < data_roles(set); j++) {
    raid_map_block(set, first + static_cast<int64_t>(j) * c, &loc);
    const uint8_t *d = buf + static_cast<size_t>(j) * len;
    if (j == 0) {
      memcpy(p, d, len);
      if (q != nullptr) memset(q, 0, len);
    } else {
      xor_into(p, d, len);
    }
    if (q != nullptr) gf_mul_xor(q, d, len, gf_pow2(loc.slot));
    if (disk_array_write(set, loc.member, loc.mblock, d, c) != 0) return refuse_member(set, loc.member);
  }
  return write_syndromes(set, loc.parity, loc.q, loc.mblock, p, q, c);
}

/* RAID4/5/6 writes, stripe by stripe under the stripe's lock: a whole stripe
 * in one pass, a part by read-modify-write of its chunks' parity. */
int write_parity_stripes(raid_ctx *set, int64_t block, int32_t count, const uint8_t *buf)
{
  const int64_t c = set->chunk;
  const int64_t sd = c * data_roles(set);
  int64_t b = block;
  int32_t left = count;
  while (left > 0) {
    const int64_t s = b / sd;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, (s + 1) * sd - b));
    const uint8_t *p = buf + static_cast<size_t>(b - block) * 512;
    if (holds_own_stripe(set)) return -1;
    const stripe_hold guard(set, static_cast<uint64_t>(s));
    if (!guard.held()) return stripe_busy(set, s);
    /* A member that another open failed while this one waited for the
     * stripe left it inconsistent: the set is degraded now. */
    if (raid_check_writable(set, set->errp) != 0) return -1;
    if (n == sd) {
      if (write_full_stripe(set, b, p) != 0) return -1;
    } else {
      if (raid_map(set, b, const_cast<uint8_t *>(p), n) < 0) return -1;
      for (const raid_extent &e : set->ext) {
        if (write_parity(set, e) != 0) return -1;
      }
    }
    b += n;
    left -= n;
  }
  return 0;
}

}  // namespace

extern "C" const raid_option *raid_options(uint32_t *count)
{
  if (count != nullptr) *count = static_cast<uint32_t>(std::size(kOptions));
  return kOptions;
}

extern "C" int raid_init_option(const char *name, raid_open_req *req)
{
  req->level = -1;
  req->layout = 2;
  for (const raid_option &o : kOptions) {
    if (name != nullptr && strcasecmp(name, o.name) == 0) {
      req->level = o.level;
      req->layout = o.layout;
      str_safecopy(req->desc, sizeof req->desc, o.desc);
      return 0;
    }
  }
  if (req->errp != nullptr) ERRP_SET(req->errp, VERR_GENERAL_FAILURE, "invalid raid option: [%s]", name ? name : "");
  return -1;
}

extern "C" uint8_t raid6_gf_mul(uint8_t a, uint8_t b)
{
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) r ^= a;
    b >>= 1;
    const bool carry = (a & 0x80) != 0;
    a = static_cast<uint8_t>(a << 1);
    if (carry) a ^= 0x1D;
  }
  return r;
}

int32_t raid6_slot(int32_t n, int32_t role, int32_t p, int32_t q)
{
  int32_t slot = 0;
  for (int32_t i = 1; i < n; i++) {
    const int32_t r = (q + i) % n;
    if (r == p) continue;
    if (r == role) return slot;
    slot++;
  }
  return slot;
}

int64_t raid_map_block(const raid_ctx *set, int64_t b, raid_loc *loc)
{
  const int32_t n = set->n;
  const int64_t c = set->chunk;
  *loc = raid_loc{};
  switch (set->level) {
    case RAID_LEVEL_JBOD: {
      int64_t base = 0;
      for (int32_t r = 0; r < n; r++) {
        const int64_t sz = role_size(set, r);
        if (b < base + sz) {
          loc->member = r;
          loc->mblock = b - base;
          return base + sz - b;
        }
        base += sz;
      }
      return 0;
    }
    case 1:
      loc->member = 0;
      loc->mblock = b;
      return INT64_MAX / 2;
    case 0: {
      const int64_t s = b % (c * n);
      loc->member = static_cast<int32_t>(s / c);
      loc->mblock = (s % c) + c * (b / (c * n));
      return c - b % c;
    }
    case 10: {
      const int32_t pairs = n / 2;
      const int64_t k = b / c;
      const int32_t p = static_cast<int32_t>(k % pairs);
      loc->member = 2 * p;
      loc->parity = 2 * p + 1;
      loc->mblock = (k / pairs) * c + b % c;
      return c - b % c;
    }
    case 4: {
      const int32_t d = n - 1;
      loc->mblock = (b % c) + c * (b / (c * d));
      loc->member = static_cast<int32_t>((b / c) % d);
      loc->parity = n - 1;
      return c - b % c;
    }
    case 5: {
      if (set->layout < 0 || set->layout > 3) return 0;
      const int32_t d = n - 1;
      const int64_t s = b / (c * d);
      const int32_t j = static_cast<int32_t>((b % (c * d)) / c);
      loc->mblock = s * c + b % c;
      map5(n, set->layout, s, j, loc);
      return c - b % c;
    }
    case 6: {
      const int32_t d = n - 2;
      const int64_t s = b / (c * d);
      const int32_t j = static_cast<int32_t>((b % (c * d)) / c);
      loc->mblock = s * c + b % c;
      map6(n, set->layout, s, j, loc);
      return c - b % c;
    }
    default:
      return 0;
  }
}

int raid_map(raid_ctx *set, int64_t block, uint8_t *buf, int32_t count)
{
  set->ext.clear();
  int64_t b = block;
  int32_t left = count;
  while (left > 0) {
    raid_loc loc;
    const int64_t run = raid_map_block(set, b, &loc);
    if (run <= 0 || loc.member < 0 || loc.member >= set->n) {
      ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "idx=%d invalid disk", loc.member);
      return -1;
    }
    const int32_t len = static_cast<int32_t>(std::min<int64_t>(run, left));
    uint8_t *p = buf + static_cast<size_t>(b - block) * 512;
    if (!set->ext.empty()) {
      raid_extent &e = set->ext.back();
      if (e.member == loc.member && e.mblock + e.count == loc.mblock && e.parity == loc.parity && e.q == loc.q &&
          e.slot == loc.slot) {
        e.count += len;
        b += len;
        left -= len;
        continue;
      }
    }
    set->ext.push_back(raid_extent{loc.member, loc.mblock, b, len, p, loc.parity, loc.q, loc.slot});
    b += len;
    left -= len;
  }
  /* The open checked every member against the capacity: a run past a
   * present role's end is an error, never a shorter transfer. */
  for (const raid_extent &e : set->ext) {
    for (int32_t r : {e.member, e.parity, e.q}) {
      if (r < 0 || !present(set, r)) continue;
      if (role_size(set, r) - e.mblock < e.count) {
        ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "raid%d lba=%lld count=%d beyond member idx=%d", set->level,
                 static_cast<long long>(e.ablock), e.count, r);
        return -1;
      }
    }
  }
  return static_cast<int>(set->ext.size());
}

int raid_calc_capacity(raid_ctx *set)
{
  const int64_t c = set->chunk;
  const bool striped = set->level == 0 || set->level == 4 || set->level == 5 || set->level == 6 || set->level == 10;
  int64_t m = -1;
  for (int32_t r = 0; r < set->n; r++) {
    if (set->map[r] < 0 || set->fail[r] != 0) continue;
    int64_t sz = set->dsize[set->map[r]];
    if (striped && set->type == RAID_TYPE_MDADM && c > 0) sz -= sz % c;
    m = m < 0 ? sz : std::min(m, sz);
  }
  if (m < 0) m = 0;
  if (set->type == RAID_TYPE_MDADM && set->level != 0 && set->level != RAID_LEVEL_JBOD)
    m = static_cast<int64_t>(set->md_size);
  if (striped && c > 0) m -= m % c;
  const int64_t n = set->n;
  int64_t blocks = 0;
  bool over = false;
  switch (set->level) {
    case RAID_LEVEL_JBOD:
      for (int32_t r = 0; r < set->n; r++) over |= __builtin_add_overflow(blocks, role_size(set, r), &blocks);
      break;
    /* md sets of unequal members would need md's zones: serve the part that
     * stripes over every member. */
    case 0:
      over = __builtin_mul_overflow(m, n, &blocks);
      break;
    case 1:
      blocks = m;
      break;
    case 4:
    case 5:
      over = __builtin_mul_overflow(m, n - 1, &blocks);
      break;
    case 6:
      over = __builtin_mul_overflow(m, n - 2, &blocks);
      break;
    case 10:
      if (n % 2 != 0) {
        ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "RAID10 requires even disks");
        return -1;
      }
      over = __builtin_mul_overflow(m, n / 2, &blocks);
      break;
    default:
      ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "unknown raid level=%d", set->level);
      return -1;
  }
  /* Byte offsets of the set must fit a signed 64-bit offset. */
  if (over || blocks < 0 || blocks > INT64_MAX / 512) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "raid%d capacity too large", set->level);
    return -1;
  }
  set->blocks = static_cast<uint64_t>(blocks);
  LOGD(RAID_TAG, "raid[%d] min_blocks=%lld raid_blocks=%lld sector=%d\n", set->level, static_cast<long long>(m),
       static_cast<long long>(set->blocks), set->sector);
  return 0;
}

namespace {

int32_t failed_roles(const raid_ctx *set)
{
  int32_t n = 0;
  for (int32_t r = 0; r < set->n; r++) n += set->fail[r] != 0;
  return n;
}

}  // namespace

extern "C" int raid_read(raid_ctx *set, int64_t block, void *buf, int32_t count)
{
  raid_shared_poll(set);
  if (!inside(set, block, count)) return fail_level(set, "raid_read_err", block, count);
  int rc;
  /* A member that fails this read is failed for the set: the read starts
   * again without it (rebuilt, from a mirror), until it is served or no
   * member more fails. */
  for (;;) {
    const int32_t failed = failed_roles(set);
    switch (set->level) {
      case 1:
        rc = read_1(set, block, buf, count);
        break;
      case RAID_LEVEL_JBOD:
      case 0:
      case 4:
      case 5:
      case 6:
      case 10:
        rc = raid_map(set, block, static_cast<uint8_t *>(buf), count) < 0 ? -1 : read_extents(set);
        break;
      default:
        ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "unknown raid level=%d", set->level);
        rc = -1;
    }
    if (rc == 0 || failed_roles(set) == failed) break;
  }
  return rc == 0 ? 0 : fail_level(set, "raid_read_err", block, count);
}

extern "C" int raid_write(raid_ctx *set, int64_t block, int32_t count, const void *buf)
{
  if (raid_check_writable(set, set->errp) != 0) return -1;
  if (!inside(set, block, count)) return fail_level(set, "raid_write_err", block, count);
  const auto *in = static_cast<const uint8_t *>(buf);
  int rc = 0;
  if (set->level == 1) {
    int32_t roles[RAID_MAX_DISKS];
    for (int32_t r = 0; r < set->n; r++) roles[r] = r;
    rc = write_copies(set, roles, set->n, block, buf, count);
  } else if (set->level == 4 || set->level == 5 || set->level == 6) {
    rc = write_parity_stripes(set, block, count, in);
  } else if (raid_map(set, block, const_cast<uint8_t *>(in), count) < 0) {
    rc = -1;
  } else {
    for (const raid_extent &e : set->ext) {
      if (set->level == 10) {
        const int32_t roles[2] = {e.member, e.parity};
        rc = write_copies(set, roles, 2, e.mblock, e.buf, e.count);
      } else {
        rc = disk_array_write(set, e.member, e.mblock, e.buf, e.count);
      }
      if (rc != 0) break;
    }
  }
  return rc == 0 ? 0 : fail_level(set, "raid_write_err", block, count);
}

extern "C" int64_t raid_pread(void *h, void *buf, uint64_t len, uint64_t offset)
{
  auto *set = static_cast<raid_ctx *>(h);
  if (!bytes_inside(set, len, offset)) return -1;
  auto *out = static_cast<uint8_t *>(buf);
  uint64_t done = 0;
  const uint64_t head = offset % 512;
  if (head != 0 && len > 0) {
    if (raid_read(set, static_cast<int64_t>(offset / 512), set->blk, 1) != 0) return -1;
    done = std::min<uint64_t>(len, 512 - head);
    memcpy(out, set->blk + head, done);
  }
  const uint64_t whole = (len - done) / 512;
  for (uint64_t i = 0; i < whole;) {
    /* Cut into runs that fit the block count's type. */
    const uint64_t n = std::min<uint64_t>(whole - i, 1u << 20);
    if (raid_read(set, static_cast<int64_t>((offset + done) / 512), out + done, static_cast<int32_t>(n)) != 0)
      return -1;
    done += n * 512;
    i += n;
  }
  if (done < len) {
    if (raid_read(set, static_cast<int64_t>((offset + done) / 512), set->blk, 1) != 0) return -1;
    memcpy(out + done, set->blk, len - done);
  }
  return static_cast<int64_t>(len);
}

extern "C" int64_t raid_pwrite(void *h, const void *buf, uint64_t len, uint64_t offset)
{
  auto *set = static_cast<raid_ctx *>(h);
  /* Refused before the head's read-modify-write changes anything. */
  if (raid_check_writable(set, set->errp) != 0 || !bytes_inside(set, len, offset)) return -1;
  const auto *in = static_cast<const uint8_t *>(buf);
  uint64_t done = 0;
  const uint64_t head = offset % 512;
  if (head != 0 && len > 0) {
    const int64_t b = static_cast<int64_t>(offset / 512);
    if (raid_read(set, b, set->blk, 1) != 0) return -1;
    done = std::min<uint64_t>(len, 512 - head);
    memcpy(set->blk + head, in, done);
    if (raid_write(set, b, 1, set->blk) != 0) return -1;
  }
  const uint64_t whole = (len - done) / 512;
  for (uint64_t i = 0; i < whole;) {
    const uint64_t n = std::min<uint64_t>(whole - i, 1u << 20);
    if (raid_write(set, static_cast<int64_t>((offset + done) / 512), static_cast<int32_t>(n), in + done) != 0)
      return -1;
    done += n * 512;
    i += n;
  }
  if (done < len) {
    const int64_t b = static_cast<int64_t>((offset + done) / 512);
    if (raid_read(set, b, set->blk, 1) != 0) return -1;
    memcpy(set->blk, in + done, len - done);
    if (raid_write(set, b, 1, set->blk) != 0) return -1;
  }
  return static_cast<int64_t>(len);
}
