/* The NBD transmission phase: requests are read, checked in one place
 * (validate_request) before anything touches the device, carried out
 * (handle_request) and answered with simple replies. A device error is turned
 * into the NBD error number in one function, nbd_errno_of. */
#include <string.h>

#include <atomic>
#include <mutex>

#include "libnbd/nbd_int.h"
#include "libnbd/nbd_proto.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"

namespace nbd {

namespace {

/* The zero source of NBD_CMD_WRITE_ZEROES: one buffer for the process,
 * never written after it is made (bd_pwrite leaves its source untouched). */
std::mutex g_zero_mutex;
uint8_t *g_zero_buf = nullptr;
uint32_t g_zero_len = 0;

constexpr uint32_t kZeroMax = 64u * 1024 * 1024;
constexpr int kZeroTries = 8;

const uint8_t *zero_buffer(uint32_t *len)
{
  std::lock_guard<std::mutex> guard(g_zero_mutex);
  if (g_zero_buf == nullptr) {
    uint32_t size = kZeroMax;
    for (int i = 0; i < kZeroTries && g_zero_buf == nullptr; ++i, size /= 2) {
      g_zero_buf = static_cast<uint8_t *>(os_malloc0(size));
      if (g_zero_buf != nullptr) g_zero_len = size;
    }
  }
  *len = g_zero_len;
  return g_zero_buf;
}

struct nbd_request {
  uint32_t magic;
  uint16_t flags;
  uint16_t type;
  uint64_t handle;
  uint64_t from;
  uint32_t len;
};

void parse_request(const uint8_t *b, nbd_request *req)
{
  req->magic = get_be32(b);
  req->flags = get_be16(b + 4);
  req->type = get_be16(b + 6);
  req->handle = get_be64(b + 8);
  req->from = get_be64(b + 16);
  req->len = get_be32(b + 24);
}

const char *log_name(const cli_ctx *ctx) { return ctx->log_name != nullptr ? ctx->log_name : "***"; }

/* Every check a request passes before the device sees it: 0 or the NBD error. */
uint32_t validate_request(const cli_ctx *ctx, const nbd_request *req)
{
  if (req->flags & ~(NBD_CMD_FLAG_FUA | NBD_CMD_FLAG_NO_HOLE)) {
    LOGE(kTag, "E: received invalid flag %d on command %d, ignoring\n", req->flags, req->type);
    return NBD_EINVAL;
  }
  switch (req->type) {
    case NBD_CMD_READ:
    case NBD_CMD_WRITE:
      /* Refuse over-large reads and writes rather than buffer any u32. */
      if (req->len > kMaxRequest) {
        LOGD(kTag, "request len=%u above the limit %u\n", req->len, kMaxRequest);
        return NBD_EINVAL;
      }
      break;
    case NBD_CMD_FLUSH:
      return 0;
    case NBD_CMD_TRIM:
    case NBD_CMD_WRITE_ZEROES:
      break;
    default:
      LOGE(kTag, "received unknown command %d of type, ignoring\n", req->type);
      return NBD_EINVAL;
  }
  /* A read-only export refuses every change, whatever the client was told. */
  if (ctx->export_ro && req->type != NBD_CMD_READ) return NBD_EPERM;
  if (req->from > ctx->size || req->len > ctx->size - req->from) {
    LOGD(kTag, "offset=%llu len=%u beyond size=%llu\n", static_cast<unsigned long long>(req->from), req->len,
         static_cast<unsigned long long>(ctx->size));
    return NBD_EINVAL;
  }
  return 0;
}

/* The same write path for NBD_CMD_WRITE and every piece of write zeroes. */
uint32_t expwrite(cli_ctx *ctx, const void *buf, uint32_t len, uint64_t offset)
{
  const int64_t ret = bd_pwrite(ctx->dev, buf, len, static_cast<int64_t>(offset));
  if (ret == static_cast<int64_t>(len)) {
    LOGV(kTag, "req->ret=%d\n", static_cast<int>(ret));
    return 0;
  }
  LOGE(kTag, "bd_write [%s] offset=%lli len=%u error: %s\n", log_name(ctx), static_cast<long long>(offset), len,
       ret < 0 ? bd_strerror(ctx->dev) : "short write");
  return ret < 0 ? nbd_errno_of(bd_errno(ctx->dev)) : NBD_EIO;
}

/* The same read path for a whole READ and every piece of one: 0 or the NBD
 * error. */
uint32_t expread(cli_ctx *ctx, void *buf, uint32_t len, uint64_t offset)
{
  const int64_t ret = bd_pread(ctx->dev, buf, len, static_cast<int64_t>(offset));
  if (ret < 0) {
    LOGE(kTag, "bd_pread [%s] offset=%lli len=%u errno=%d error: %s\n", log_name(ctx), static_cast<long long>(offset),
         len, bd_errno(ctx->dev), bd_strerror(ctx->dev));
    return nbd_errno_of(bd_errno(ctx->dev));
  }
  if (ret != static_cast<int64_t>(len)) {
    /* Never announce success and then send fewer bytes than asked. */
    LOGE(kTag, "offset=0x%llx ret=%d len=%u ret!=len\n", static_cast<unsigned long long>(offset), static_cast<int>(ret),
         len);
    return NBD_EIO;
  }
  return 0;
}

uint32_t write_zeroes_exec(cli_ctx *ctx, uint64_t offset, uint32_t len)
{
  uint32_t zlen = 0;
  const uint8_t *zero = zero_buffer(&zlen);
  if (zero == nullptr) return NBD_ENOMEM;
  while (len > 0) {
    const uint32_t n = len < zlen ? len : zlen;
    const uint32_t err = expwrite(ctx, zero, n, offset);
    if (err != 0) return err;
    offset += n;
    len -= n;
  }
  return 0;
}

uint32_t sync_device(cli_ctx *ctx)
{
  if (bd_sync(ctx->dev) >= 0) return 0;
  LOGE(kTag, "sync: [%s] error:%s\n", log_name(ctx), bd_strerror(ctx->dev));
  return nbd_errno_of(bd_errno(ctx->dev));
}

/* Carries out a valid request: 0 or the NBD error. A READ leaves its data in
 * the request buffer. */
uint32_t handle_request(cli_ctx *ctx, const nbd_request *req)
{
  const bool fua = (req->flags & NBD_CMD_FLAG_FUA) != 0;
  uint32_t err = 0;
  switch (req->type) {
    case NBD_CMD_READ:
      LOGV(kTag, "NBD_CMD_READ\n");
      return req->len == 0 ? 0 : expread(ctx, cli_data(ctx), req->len, req->from);
    case NBD_CMD_WRITE:
      LOGV(kTag, "NBD_CMD_WRITE\n");
      if (req->len != 0) err = expwrite(ctx, cli_data(ctx), req->len, req->from);
      break;
    case NBD_CMD_FLUSH:
      LOGV(kTag, "NBD_CMD_FLUSH\n");
      return sync_device(ctx);
    case NBD_CMD_TRIM:
      /* Trimming is a hint: the range keeps its data, the rest is untouched. */
      LOGV(kTag, "NBD_CMD_TRIM\n");
      return 0;
    case NBD_CMD_WRITE_ZEROES:
      LOGV(kTag, "NBD_CMD_WRITE_ZEROES\n");
      err = write_zeroes_exec(ctx, req->from, req->len);
      break;
    default:
      return NBD_EINVAL;
  }
  /* FUA: the data is on stable storage before the reply says so. */
  if (err == 0 && fua) err = sync_device(ctx);
  return err;
}

/* Drops a refused write's payload through the request buffer. */
int skip_payload(cli_ctx *ctx, uint32_t len)
{
  while (len > 0) {
    const uint32_t n = len < ctx->buf_cap ? len : ctx->buf_cap;
    if (nbd_recv(ctx, cli_data(ctx), n) != static_cast<int>(n)) return -1;
    len -= n;
  }
  return 0;
}

/* The tick by which a request waits for the shared budget at the latest. */
uint64_t budget_wait_until(const cli_ctx *ctx)
{
  const uint64_t until = os_tick_ms() + cli_budget_wait_ms();
  return ctx->req_deadline != 0 && ctx->req_deadline < until ? ctx->req_deadline : until;
}

/* A WRITE's payload into the request buffer, which grows (doubling) with
 * the bytes that came rather than with the length the header claims: a
 * client holds no more memory than it has sent. Each growth that finds the
 * budget spent waits for it from then on: a payload that comes slowly is
 * not refused at once for the time its first bytes took. 0 whole; 1 no
 * memory or budget for the rest, which was read and dropped (the request is
 * then answered ENOMEM); -1 the payload did not all come. */
int read_payload(cli_ctx *ctx, uint32_t len)
{
  uint32_t got = 0;
  while (got < len) {
    if (got == ctx->buf_cap) {
      const uint32_t next = ctx->buf_cap < len / 2 ? ctx->buf_cap * 2 : len;
      if (cli_buf_grow(ctx, next, budget_wait_until(ctx)) != 0) {
        /* Refused for a request of an address within its share: what the
         * buffer holds of the budget goes to it now, not once the rest
         * (which the client may send as slowly as its deadline allows) is
         * dropped. */
        if ((ctx->state & CLI_STATE_GAVE_WAY) != 0) cli_buf_trim(ctx, kOwnBuf);
        return skip_payload(ctx, len - got) == 0 ? 1 : -1;
      }
    }
    const uint32_t want = (len < ctx->buf_cap ? len : ctx->buf_cap) - got;
    if (nbd_recv(ctx, cli_data(ctx) + got, want) != static_cast<int>(want)) return -1;
    got += want;
  }
  return 0;
}

/* The simple reply, with the data of a successful READ in the same send. */
bool send_reply(cli_ctx *ctx, const nbd_request *req, uint32_t err)
{
  const bool with_data = err == 0 && req->type == NBD_CMD_READ && req->len != 0;
  uint8_t small[NBD_REPLY_LEN];
  uint8_t *hdr = with_data ? ctx->buf + kReplyRoom - NBD_REPLY_LEN : small;
  put_be32(hdr, NBD_REPLY_MAGIC);
  put_be32(hdr + 4, err);
  put_be64(hdr + 8, req->handle);
  const size_t total = NBD_REPLY_LEN + (with_data ? req->len : 0);
  const int ret = nbd_send(ctx, hdr, total);
  if (ret == static_cast<int>(total)) return true;
  if (ret < 0)
    LOGE(kTag, "sock_write error:%s\n", ctx->nc.err.msg);
  else
    LOGE(kTag, "sock_write ret=%d req->len=%d\n", ret, static_cast<int>(req->len));
  return false;
}

/* A READ whose buffer the budget cannot give at once, sent in pieces
 * through the connection's own buffer: a client that reads its replies
 * slowly holds what the budget gave it (until its address, when above its
 * share, gives way to one that waits), but not the reads of others. The
 * first piece is read before the reply goes out, so its error is answered;
 * a later one can only end the connection (a simple reply cannot take back
 * the success it announced). true when the reply went out. */
bool send_read_in_pieces(cli_ctx *ctx, const nbd_request *req)
{
  uint64_t from = req->from;
  uint32_t left = req->len;
  bool first = true;
  while (left > 0) {
    const uint32_t n = left < ctx->buf_cap ? left : ctx->buf_cap;
    const uint32_t err = expread(ctx, cli_data(ctx), n, from);
    if (err != 0) return first && send_reply(ctx, req, err);
    uint8_t *out = cli_data(ctx);
    size_t total = n;
    if (first) {
      out -= NBD_REPLY_LEN;
      total += NBD_REPLY_LEN;
      put_be32(out, NBD_REPLY_MAGIC);
      put_be32(out + 4, 0);
      put_be64(out + 8, req->handle);
    }
    if (nbd_send(ctx, out, total) != static_cast<int>(total)) return false;
    first = false;
    from += n;
    left -= n;
  }
  return true;
}

/* Why a request's read ended: its deadline, or else what (when given). */
void log_read_end(const cli_ctx *ctx, const char *otherwise)
{
  if (cli_request_expired(ctx))
    LOGD(kTag, "ip=[%s] request not whole within its deadline: connection closed\n", ctx->peer);
  else if (otherwise != nullptr)
    LOGD(kTag, "%s", otherwise);
}

}  // namespace

uint32_t nbd_errno_of(int verr)
{
  /* A remote device's transport failing, timing out or breaking its
   * protocol is an I/O error to the client, not a wrong request; so is an
   * image whose data or tables are damaged. */
  if (verr <= VERR_NET_IO_ERROR && verr > VERR_NET_IO_ERROR - 100) return NBD_EIO;
  switch (verr) {
    case VERR_DEV_IO_ERROR:
    case VERR_IO_CRC:
    case VERR_INVALID_FILE_BODY:
    case VERR_TIMEOUT:
    case VERR_BROKEN_PIPE:
    case VERR_STOPPED: /* a transfer the connection's end or the service's stop cut short */
      return NBD_EIO;
    case VERR_DISK_FULL:
    case VERR_FILE_TOO_BIG:
      return NBD_ENOSPC;
    case VERR_ACCESS_DENIED:
      return NBD_EPERM;
    case VERR_NO_MEMORY:
      return NBD_ENOMEM;
    default:
      return NBD_EINVAL;
  }
}

void nbd_zero_buf_free(void)
{
  std::lock_guard<std::mutex> guard(g_zero_mutex);
  os_free(g_zero_buf);
  g_zero_buf = nullptr;
  g_zero_len = 0;
}

void mainloop_threaded(cli_ctx *ctx)
{
  LOGD(kTag, "Entering request loop\n");
  uint8_t b[NBD_REQUEST_LEN];
  for (;;) {
    /* Between requests the connection may stay idle as long as it likes
     * (it gives its place away only when every place is taken and its
     * address holds more than its share); from a request's first byte on,
     * the request has its deadline. */
    std::atomic_ref<uint64_t> idle_since(ctx->idle_since_ms);
    if (idle_since.load(std::memory_order_relaxed) == 0) idle_since.store(os_tick_ms(), std::memory_order_release);
    int ret = nbd_recv(ctx, b, 1);
    if (ret < 0) {
      LOGD(kTag, "sock read error break\n");
      break;
    }
    if (ret == 0) {
      /* Idle for a whole time-out (a closed peer fails the next read): what
       * the buffer holds of the shared budget goes back to it. */
      cli_buf_trim(ctx, kOwnBuf);
      continue;
    }
    idle_since.store(0, std::memory_order_release);
    const uint64_t start = os_tick_ms();
    cli_request_deadline(ctx, start, kRequestMs);
    cli_request_busy(ctx, 1);
    ret = nbd_recv(ctx, b + 1, sizeof(b) - 1);
    if (ret < 0) {
      log_read_end(ctx, "sock read error break\n");
      break;
    }
    if (ret != static_cast<int>(sizeof(b)) - 1) {
      LOGE(kTag, "ret=%d sizeof(struct nbd_request)=%d\n", ret + 1, static_cast<int>(sizeof(b)));
      break;
    }
    nbd_request req;
    parse_request(b, &req);
    if (req.magic != NBD_REQUEST_MAGIC) {
      LOGD(kTag, "req.magic=0x%x NBD_REQUEST_MAGIC=0x%x\n", req.magic, NBD_REQUEST_MAGIC);
      LOGD(kTag, "Protocol error: not enough magic.\n");
      /* Whatever follows cannot be placed: a write's payload would be read
       * as requests. The stream is lost, so is the connection. */
      break;
    }
    LOGV(kTag, "type=0x%x form=0x%llx  len=0x%x\n", req.type, static_cast<unsigned long long>(req.from), req.len);
    if (req.type == NBD_CMD_DISC) {
      LOGD(kTag, "NBD_CMD_DISC\n");
      break;
    }
    uint32_t err = validate_request(ctx, &req);
    bool pieces = false;
    if (err == 0 && req.type == NBD_CMD_READ && cli_buf_reserve(ctx, req.len) != 0) {
      if (cli_buf_reserve(ctx, kOwnBuf) == 0)
        pieces = true;
      else
        err = NBD_ENOMEM;
    }
    if (req.type == NBD_CMD_WRITE) {
      /* The payload always follows the request: read it, or drop it when
       * the request is refused, so the next request is found. Its time
       * grows with its length. */
      cli_request_deadline(ctx, start, kRequestMs + static_cast<uint64_t>(req.len) * 1000 / kPayloadRate);
      if (err == 0) {
        const int r = read_payload(ctx, req.len);
        if (r < 0) {
          LOGD(kTag, "NBD_CMD_WRITE err: req.len=%d payload not whole\n", static_cast<int>(req.len));
          log_read_end(ctx, nullptr);
          break;
        }
        if (r > 0) err = NBD_ENOMEM;
      } else if (skip_payload(ctx, req.len) != 0) {
        LOGD(kTag, "NBD_CMD_WRITE err: req.len=%d payload not read\n", static_cast<int>(req.len));
        log_read_end(ctx, nullptr);
        break;
      }
    }
    cli_request_done(ctx);
    if (pieces) {
      if (!send_read_in_pieces(ctx, &req)) break;
    } else {
      if (err == 0) err = handle_request(ctx, &req);
      if (!send_reply(ctx, &req, err)) break;
    }
    cli_request_busy(ctx, 0);
    cli_buf_trim(ctx, kKeepBuf);
  }
}

}  // namespace nbd
