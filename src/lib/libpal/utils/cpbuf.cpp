/* Chained segment copies between one file and a request buffer. Data moves
 * straight between the file and the caller's buffers, one call per segment.
 * The request comes from a peer: every bound is checked in 64 bits before a
 * byte is touched, and its integers may sit at any alignment. */
#include "libpal/utils/cpbuf.h"

#include <string.h>

#include "libpal/env/pl_assert.h"
#include "libpal/env/pal_log.h"

namespace {

constexpr uint64_t kHead = 8; /* u64 base, or the {u32 offset; u32 length} of a segment */

template <typename T>
T load(const uint8_t *p)
{
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

void store_u32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

int short_request(uint64_t left, errp_t *errp)
{
  LOGE("pal", "lbs=%d <8", static_cast<int>(left));
  ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", static_cast<int>(left));
  return -1;
}

/* base + offset as a file position; false when it is no valid signed offset. */
bool position(uint64_t base, uint32_t offset, int64_t *pos, errp_t *errp)
{
  if (base > static_cast<uint64_t>(INT64_MAX) - offset) {
    LOGE("pal", "base=%llu offset=%u out of range", static_cast<unsigned long long>(base), offset);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "base=%llu offset=%u out of range", static_cast<unsigned long long>(base),
             offset);
    return false;
  }
  *pos = static_cast<int64_t>(base + offset);
  return true;
}

void io_error(os_file_t *file, const file_chain_iov *iov, errp_t *errp)
{
  if (errp != nullptr && iov->vperror != nullptr) iov->vperror(file, errp);
}

}  // namespace

int64_t file_chain_cpread_buf(os_file_t *file, const file_chain_iov *iov, const void *req, uint64_t req_len,
                              void *reply, uint64_t reply_cap, errp_t *errp)
{
  PL_CHK_ASSERT(iov != nullptr && iov->pread != nullptr, -1);
  if (req_len < kHead) return short_request(req_len, errp);
  PL_CHK_ASSERT(req != nullptr, -1);
  const uint8_t *in = static_cast<const uint8_t *>(req);
  uint8_t *out = static_cast<uint8_t *>(reply);
  const uint64_t base = load<uint64_t>(in);
  uint64_t at = kHead;
  uint64_t used = 0;
  while (at < req_len) {
    if (req_len - at < kHead) return short_request(req_len - at, errp);
    const uint32_t offset = load<uint32_t>(in + at);
    const uint32_t len = load<uint32_t>(in + at + 4);
    at += kHead;
    if (used + 4 + len > reply_cap) {
      LOGE("pal", "len=%d error: Data may be incorrect", static_cast<int>(len));
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
      return -1;
    }
    int64_t pos;
    if (!position(base, offset, &pos, errp)) return -1;
    const int64_t got = iov->pread(file, out + used + 4, len, pos);
    if (got < 0) {
      io_error(file, iov, errp);
      return -1;
    }
    store_u32(out + used, static_cast<uint32_t>(got));
    used += 4 + static_cast<uint64_t>(got);
    if (static_cast<uint64_t>(got) < len) break;
  }
  return static_cast<int64_t>(used);
}

int64_t file_chain_cpwrite_buf(os_file_t *file, const file_chain_iov *iov, const void *req, uint64_t req_len,
                               void *reply, uint64_t reply_cap, errp_t *errp)
{
  PL_CHK_ASSERT(iov != nullptr && iov->pwrit != nullptr, -1);
  if (req_len < kHead) return short_request(req_len, errp);
  PL_CHK_ASSERT(req != nullptr, -1);
  const uint8_t *in = static_cast<const uint8_t *>(req);
  uint8_t *out = static_cast<uint8_t *>(reply);
  const uint64_t base = load<uint64_t>(in);
  uint64_t at = kHead;
  uint64_t served = 0;
  while (at < req_len) {
    if (req_len - at < kHead) return short_request(req_len - at, errp);
    if (4 * (served + 1) > reply_cap) {
      LOGE("pal", "olen=%d error: Data may be incorrect", static_cast<int>(reply_cap));
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
      return -1;
    }
    const uint32_t offset = load<uint32_t>(in + at);
    const uint32_t len = load<uint32_t>(in + at + 4);
    at += kHead;
    /* The data must lie wholly inside the request. */
    if (len > req_len - at) {
      LOGE("pal", "record=%llu len=%u left=%llu error: record runs past the request",
           static_cast<unsigned long long>(served), len, static_cast<unsigned long long>(req_len - at));
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "record=%llu len=%u runs past the request",
               static_cast<unsigned long long>(served), len);
      return -1;
    }
    int64_t pos;
    if (!position(base, offset, &pos, errp)) return -1;
    const int64_t put = iov->pwrit(file, in + at, len, pos);
    if (put < 0) {
      io_error(file, iov, errp);
      return -1;
    }
    store_u32(out + 4 * served, static_cast<uint32_t>(put));
    served++;
    if (static_cast<uint64_t>(put) < len) break;
    at += len;
  }
  return static_cast<int64_t>(4 * served);
}
