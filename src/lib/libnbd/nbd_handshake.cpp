/* The fixed-newstyle NBD handshake: the greeting, then options until an
 * export is entered (NBD_OPT_EXPORT_NAME or NBD_OPT_GO) or the connection
 * ends. Each option consumes exactly the data length it announced, so the
 * stream stays in step whatever the client sends. */
#include <string.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "libnbd/nbd_int.h"
#include "libnbd/nbd_proto.h"
#include "liblog/log2.h"
#include "liblsblk/lsblk.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"

namespace nbd {

namespace {

constexpr const char *kTextListData = "NBD_OPT_LIST with nonzero data length is not a valid request";
constexpr const char *kTextNoTls = "This nbd-server was compiled without TLS support";
constexpr const char *kTextUnknownOpt = "The given option is unknown to this server implementation";
constexpr const char *kTextInfoShort = "An OPT_INFO request cannot be smaller than the length of the name + 6";
constexpr const char *kTextNameTooLong = "export name too long";

/* Longest name of the export list. */
constexpr size_t kListNameMax = 1020;
/* How long a built export list is answered from before it is built anew:
 * short enough that a disk plugged in shows up at once to a person. */
constexpr uint64_t kListKeepMs = 1000;

enum opt_result { OPT_NEXT, OPT_ENTER, OPT_END };

/* The reply class of each refused export, by the open's error code. Codes
 * not listed are sources that exist but cannot be served (an unreadable
 * image, a peer that fails): the same class as a source of a kind this
 * server does not serve.
 *
 * That class is NBD_REP_ERR_POLICY, not NBD_REP_ERR_UNSUP: clients read
 * UNSUP to NBD_OPT_GO as "this server does not know NBD_OPT_GO" and retry
 * with NBD_OPT_EXPORT_NAME, whose refusal can only close the connection, so
 * the reason would never reach them. */
struct refusal_row {
  int verr;
  uint32_t reply;
};
constexpr refusal_row kRefusals[] = {
    /* The name names nothing. */
    {VERR_FILE_NOT_FOUND, NBD_REP_ERR_UNKNOWN},
    {VERR_PATH_NOT_FOUND, NBD_REP_ERR_UNKNOWN},
    {VERR_NOT_FOUND, NBD_REP_ERR_UNKNOWN},
    {VERR_IO_NO_SUCH_DEVICE, NBD_REP_ERR_UNKNOWN},
    {VERR_NET_HOST_NOT_FOUND, NBD_REP_ERR_UNKNOWN},
    {VERR_NET_PATH_NOT_FOUND, NBD_REP_ERR_UNKNOWN},
    /* A value of the name that cannot be taken (an option, a key, an index). */
    {VERR_INVALID_PARAMETER, NBD_REP_ERR_INVALID},
    {VERR_INVALID_FLAGS, NBD_REP_ERR_INVALID},
    {VERR_INVALID_NAME, NBD_REP_ERR_INVALID},
    {VERR_FILENAME_TOO_LONG, NBD_REP_ERR_INVALID},
    {VERR_PATH_ZERO_LENGTH, NBD_REP_ERR_INVALID},
    {VERR_PARSE_ERROR, NBD_REP_ERR_INVALID},
    {VERR_OUT_OF_RANGE, NBD_REP_ERR_INVALID},
    {VERR_NUMBER_TOO_BIG, NBD_REP_ERR_INVALID},
    {VERR_NO_DIGITS, NBD_REP_ERR_INVALID},
    {VERR_NEGATIVE_UNSIGNED, NBD_REP_ERR_INVALID},
    {VERR_TRAILING_CHARS, NBD_REP_ERR_INVALID},
    {VERR_TRAILING_SPACES, NBD_REP_ERR_INVALID},
    {VERR_NOT_POWER_OF_TWO, NBD_REP_ERR_INVALID},
    {VERR_INVALID_BASE64_ENCODING, NBD_REP_ERR_INVALID},
    {VERR_INVALID_UTF8_ENCODING, NBD_REP_ERR_INVALID},
};
/* Everything else the server's policy refuses: permission, a source in use
 * elsewhere, a limit reached, and sources that cannot be served. */

}  // namespace

uint32_t nbd_rep_err_of(int verr)
{
  for (const refusal_row &row : kRefusals)
    if (row.verr == verr) return row.reply;
  return NBD_REP_ERR_POLICY;
}

namespace {

/* One option reply; header and data leave in one send. */
bool send_opt_reply(cli_ctx *ctx, uint32_t opt, uint32_t type, const void *data, uint32_t len)
{
  std::array<uint8_t, NBD_OPT_REPLY_HDR_LEN + 4 + kListNameMax + 4> out;
  if (len > out.size() - NBD_OPT_REPLY_HDR_LEN) return false;
  put_be64(out.data(), NBD_REP_MAGIC);
  put_be32(out.data() + 8, opt);
  put_be32(out.data() + 12, type);
  put_be32(out.data() + 16, len);
  if (len != 0) memcpy(out.data() + NBD_OPT_REPLY_HDR_LEN, data, len);
  const size_t total = NBD_OPT_REPLY_HDR_LEN + len;
  return nbd_send(ctx, out.data(), total) == static_cast<int>(total);
}

bool send_opt_error(cli_ctx *ctx, uint32_t opt, uint32_t type, const char *text)
{
  /* Error texts are sent without a terminating zero. */
  size_t len = strlen(text);
  if (len > kListNameMax) len = kListNameMax;
  return send_opt_reply(ctx, opt, type, text, static_cast<uint32_t>(len));
}

/* u64 size and u16 transmission flags. */
void export_info(const cli_ctx *ctx, uint8_t *out)
{
  put_be64(out, ctx->size);
  put_be16(out + 8, ctx->export_ro ? NBD_EXPORT_FLAGS_RO : NBD_EXPORT_FLAGS_RW);
}

bool send_rep_info(cli_ctx *ctx, uint32_t opt)
{
  uint8_t data[2 + NBD_EXPORT_INFO_LEN];
  put_be16(data, NBD_INFO_EXPORT);
  export_info(ctx, data + 2);
  return send_opt_reply(ctx, opt, NBD_REP_INFO, data, sizeof(data));
}

/* The block sizes of an export whose device refuses smaller or unaligned
 * requests (an encrypted one), so that clients align theirs: minimum the
 * device's unit, preferred 4096, maximum the request limit. Where any size
 * works nothing is sent: the protocol's defaults hold. true when nothing
 * was to be sent or it was sent. */
bool send_rep_block_size(cli_ctx *ctx, uint32_t opt)
{
  const uint32_t unit = bd_io_unit(ctx->dev);
  if (unit <= 1) return true;
  uint8_t data[2 + NBD_BLOCK_SIZE_INFO_LEN];
  put_be16(data, NBD_INFO_BLOCK_SIZE);
  put_be32(data + 2, unit);
  put_be32(data + 6, unit > NBD_PREFERRED_BLOCK ? unit : NBD_PREFERRED_BLOCK);
  put_be32(data + 10, kMaxRequest / unit * unit);
  return send_opt_reply(ctx, opt, NBD_REP_INFO, data, sizeof(data));
}

/* The option's data: every read of it goes through opt_read and opt_skip,
 * which keep ctx->opt_left and refuse to read past the announced length, so
 * no handler can take bytes of the next option or leave some behind. */

/* n bytes of the option's data: false when the option holds fewer or they
 * did not all come (*got, when given, says how many did). */
bool opt_read(cli_ctx *ctx, void *buf, uint32_t n, int *got = nullptr)
{
  if (got != nullptr) *got = 0;
  if (n > ctx->opt_left) return false;
  if (n == 0) return true;
  const int r = nbd_recv(ctx, buf, n);
  if (got != nullptr) *got = r;
  if (r > 0) ctx->opt_left -= static_cast<uint32_t>(r);
  return r == static_cast<int>(n);
}

bool opt_read_u32(cli_ctx *ctx, uint32_t *v)
{
  uint8_t b[4];
  if (!opt_read(ctx, b, sizeof(b))) return false;
  *v = get_be32(b);
  return true;
}

bool opt_read_u16(cli_ctx *ctx, uint16_t *v)
{
  uint8_t b[2];
  if (!opt_read(ctx, b, sizeof(b))) return false;
  *v = get_be16(b);
  return true;
}

/* Drops what is left of the option's data: false when it did not all come. */
bool opt_skip(cli_ctx *ctx)
{
  const uint32_t n = ctx->opt_left;
  ctx->opt_left = 0;
  return nbd_sock_skip(ctx, n) == 0;
}

/* The rest of the option dropped, then an error reply. */
opt_result opt_refuse(cli_ctx *ctx, uint32_t opt, uint32_t type, const char *text)
{
  if (!opt_skip(ctx)) return OPT_END;
  return send_opt_error(ctx, opt, type, text) ? OPT_NEXT : OPT_END;
}

/* Reads a name of len bytes of the option into the context. 1 read, 0 short
 * read (*got bytes came), -1 no memory. */
int opt_read_name(cli_ctx *ctx, uint32_t len, int *got)
{
  *got = 0;
  if (cli_buf_reserve(ctx, len + 1) != 0) return -1;
  char *name = reinterpret_cast<char *>(cli_data(ctx));
  if (!opt_read(ctx, name, len, got)) return 0;
  return cli_set_name(ctx, name, len) == 0 ? 1 : -1;
}

/* The whole option data is the name. */
opt_result opt_export_name(cli_ctx *ctx, uint32_t cflags)
{
  LOGD(kTag, "NBD_OPT_EXPORT_NAME\n");
  if (ctx->opt_left > kNameMax) {
    LOGD(kTag, "namelen=%u too long\n", ctx->opt_left);
    return OPT_END;
  }
  int got = 0;
  if (opt_read_name(ctx, ctx->opt_left, &got) != 1) return OPT_END;
  errp_t err{};
  if (block_open_file(ctx, &err) != 0) return OPT_END;
  LOGD(kTag, "export_name=%s\n", ctx->log_name != nullptr ? ctx->log_name : "***");
  ctx->cflags = cflags;
  uint8_t out[NBD_EXPORT_INFO_LEN + NBD_EXPORT_PAD_LEN] = {};
  export_info(ctx, out);
  const size_t total = (ctx->state & CLI_STATE_NO_ZEROES) ? NBD_EXPORT_INFO_LEN : sizeof(out);
  if (nbd_send(ctx, out, total) != static_cast<int>(total)) return OPT_END;
  return OPT_ENTER;
}

/* The replies to NBD_OPT_LIST (one NBD_REP_SERVER per listed device, then
 * the ACK) as the bytes sent. Listing the devices takes milliseconds of
 * work, and a client may ask thousands of times per handshake before it has
 * shown any right to an export: the bytes are built once and shared by every
 * connection for kListKeepMs, so each answer costs one send. */
struct list_cache {
  std::mutex lock;
  std::shared_ptr<const std::string> replies;
  uint64_t built_ms = 0;
};
list_cache g_list;

void append_opt_reply(std::string *out, uint32_t type, const void *data, uint32_t len)
{
  uint8_t hdr[NBD_OPT_REPLY_HDR_LEN];
  put_be64(hdr, NBD_REP_MAGIC);
  put_be32(hdr + 8, NBD_OPT_LIST);
  put_be32(hdr + 12, type);
  put_be32(hdr + 16, len);
  out->append(reinterpret_cast<const char *>(hdr), sizeof(hdr));
  if (len != 0) out->append(static_cast<const char *>(data), len);
}

/* The list's replies built now; when no list can be made, only the ACK. */
std::shared_ptr<const std::string> build_list_replies()
{
  auto out = std::make_shared<std::string>();
  char *text = vdev_add();
  if (text != nullptr) {
    for (int n = 0;; ++n) {
      char key[32];
      str_sprintf_s(key, sizeof(key), "dev[%d].name", n);
      char value[kListNameMax + 4];
      if (str_kv_get_bracket(text, key, value, sizeof(value)) != 0) break;
      char name[kListNameMax + 1];
      str_safecopy_trunc(name, sizeof(name), value);
      str_tolower(name);
      LOGV(kTag, "name=[%s] alias=[%s]\n", name, value);
      const uint32_t nlen = static_cast<uint32_t>(strlen(name));
      uint8_t data[4 + kListNameMax];
      put_be32(data, nlen);
      memcpy(data + 4, name, nlen);
      append_opt_reply(out.get(), NBD_REP_SERVER, data, 4 + nlen);
    }
    os_free(text);
  }
  append_opt_reply(out.get(), NBD_REP_ACK, nullptr, 0);
  return out;
}

std::shared_ptr<const std::string> list_replies()
{
  std::lock_guard<std::mutex> guard(g_list.lock);
  const uint64_t now = os_tick_ms();
  if (g_list.replies == nullptr || now - g_list.built_ms >= kListKeepMs) {
    g_list.replies = build_list_replies();
    g_list.built_ms = now;
  }
  return g_list.replies;
}

opt_result opt_list(cli_ctx *ctx)
{
  LOGD(kTag, "NBD_OPT_LIST\n");
  if (ctx->opt_left != 0) {
    LOGD(kTag, "len=%d\n", static_cast<int>(ctx->opt_left));
    return opt_refuse(ctx, NBD_OPT_LIST, NBD_REP_ERR_INVALID, kTextListData);
  }
  const std::shared_ptr<const std::string> replies = list_replies();
  return nbd_send(ctx, replies->data(), replies->size()) == static_cast<int>(replies->size()) ? OPT_NEXT : OPT_END;
}

/* Data: u32 name length, the name, u16 request count, the u16 requests. */
opt_result opt_info_go(cli_ctx *ctx, uint32_t opt, uint32_t cflags)
{
  LOGD(kTag, "NBD_OPT_INFO||NBD_OPT_GO\n");
  LOGD(kTag, "opt=[%x] cflags=[%x]\n", opt, cflags);
  LOGD(kTag, "len=%d\n", static_cast<int>(ctx->opt_left));
  /* Not even a name length: nothing of it can be read as one. */
  if (ctx->opt_left < 4) return opt_refuse(ctx, opt, NBD_REP_ERR_INVALID, kTextInfoShort);
  uint32_t namelen = 0;
  if (!opt_read_u32(ctx, &namelen)) return OPT_END;
  LOGD(kTag, "namelen=%d\n", static_cast<int>(namelen));
  if (static_cast<uint64_t>(ctx->opt_left) < static_cast<uint64_t>(namelen) + 2)
    return opt_refuse(ctx, opt, NBD_REP_ERR_INVALID, kTextInfoShort);
  if (namelen > kNameMax) return opt_refuse(ctx, opt, NBD_REP_ERR_UNKNOWN, kTextNameTooLong);
  int got = 0;
  const int r = opt_read_name(ctx, namelen, &got);
  if (r < 0) return OPT_END;
  if (r == 0) {
    LOGD(kTag, "sock_read client->name len=%d ret=%d\n", static_cast<int>(namelen), got);
    return OPT_NEXT;
  }
  errp_t err{};
  const bool open = block_open_file(ctx, &err) == 0;
  uint16_t count = 0;
  if (!opt_read_u16(ctx, &count)) return OPT_END;
  /* The reply says what kind of refusal it is; the text says why. */
  if (!open) return opt_refuse(ctx, opt, nbd_rep_err_of(err.code), errp_msg(&err));
  if (opt == NBD_OPT_GO) {
    LOGD(kTag, "NBD_OPT_GO\n");
    ctx->cflags = cflags;
  }
  /* Requests the data really holds; anything beyond them is dropped. */
  const uint32_t nreq = count < ctx->opt_left / 2 ? count : ctx->opt_left / 2;
  int sent_export = 0;
  for (uint32_t i = 0; i < nreq; ++i) {
    uint16_t type = 0;
    if (!opt_read_u16(ctx, &type)) return OPT_END;
    if (type != NBD_INFO_EXPORT) continue;
    if (!send_rep_info(ctx, opt)) return OPT_END;
    ++sent_export;
  }
  if (!opt_skip(ctx)) return OPT_END;
  if (sent_export == 0) {
    if (!send_rep_info(ctx, opt)) return OPT_END;
  }
  /* Sent whether asked for or not: a client that did not ask may still
   * honour it, and one that does not would have its unaligned requests
   * refused either way. */
  if (!send_rep_block_size(ctx, opt)) return OPT_END;
  LOGD(kTag, "sent_export=%d\n", sent_export);
  if (!send_opt_reply(ctx, opt, NBD_REP_ACK, nullptr, 0)) return OPT_END;
  return opt == NBD_OPT_GO ? OPT_ENTER : OPT_NEXT;
}

}  // namespace

void nbd_list_cache_free(void)
{
  std::lock_guard<std::mutex> guard(g_list.lock);
  g_list.replies.reset();
  g_list.built_ms = 0;
}

int negotiate(cli_ctx *ctx)
{
  uint8_t greeting[NBD_GREETING_LEN];
  put_be64(greeting, NBD_INIT_MAGIC);
  put_be64(greeting + 8, NBD_OPTS_MAGIC);
  put_be16(greeting + 16, NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
  if (nbd_send(ctx, greeting, sizeof(greeting)) != static_cast<int>(sizeof(greeting))) return 0;
  uint8_t b[8];
  if (nbd_recv(ctx, b, 4) != 4) return 0;
  const uint32_t cflags = get_be32(b);
  LOGV(kTag, "cflags=0x%x\n", cflags);
  /* A client that asks for something this server does not know would go on
   * believing it got it: the protocol has the connection dropped instead. */
  if (cflags & ~NBD_CLIENT_FLAGS_KNOWN) {
    LOGD(kTag, "unknown client flags 0x%x: connection ended\n", cflags & ~NBD_CLIENT_FLAGS_KNOWN);
    return 0;
  }
  if (cflags & NBD_FLAG_C_NO_ZEROES) ctx->state |= CLI_STATE_NO_ZEROES;

  for (uint32_t count = 0;; count++) {
    /* Options cost a reply each and hold the connection before any export
     * is entered: a client that never ends them is cut off. */
    if (count >= kMaxOptions) {
      LOGD(kTag, "more than %u options: connection ended\n", kMaxOptions);
      return 0;
    }
    int r = nbd_recv(ctx, b, 8);
    if (r != 8) {
      LOGD(kTag, "sock_read(magic) len=%d error\n", r);
      return 0;
    }
    const uint64_t magic = get_be64(b);
    if (magic != NBD_OPTS_MAGIC) {
      LOGD(kTag, "!magic=%llx %llx\n", static_cast<unsigned long long>(magic),
           static_cast<unsigned long long>(NBD_OPTS_MAGIC));
      LOGE(kTag, "Negotiation failed/5a: magic mismatch\n");
      return 0;
    }
    r = nbd_recv(ctx, b, 4);
    if (r != 4) {
      LOGD(kTag, "sock_read(opt) len=%d error\n", r);
      return 0;
    }
    const uint32_t opt = get_be32(b);
    /* The data length: from here on the option's data is read through the
     * opt_* helpers only. */
    if (nbd_recv(ctx, b, 4) != 4) return 0;
    ctx->opt_left = get_be32(b);
    if (opt == NBD_OPT_ABORT) {
      /* Acknowledged, then closed; a client that has gone already misses
       * nothing. */
      LOGD(kTag, "NBD_OPT_ABORT: session terminated by client\n");
      if (opt_skip(ctx)) send_opt_reply(ctx, opt, NBD_REP_ACK, nullptr, 0);
      return 0;
    }
    opt_result res = OPT_END;
    switch (opt) {
      case NBD_OPT_EXPORT_NAME:
        res = opt_export_name(ctx, cflags);
        break;
      case NBD_OPT_LIST:
        res = opt_list(ctx);
        break;
      case NBD_OPT_STARTTLS:
        LOGD(kTag, "NBD_OPT_STARTTLS\n");
        res = opt_refuse(ctx, opt, NBD_REP_ERR_PLATFORM, kTextNoTls);
        break;
      case NBD_OPT_INFO:
      case NBD_OPT_GO:
        res = opt_info_go(ctx, opt, cflags);
        break;
      default:
        LOGD(kTag, "error: default=%x\n", opt);
        res = opt_refuse(ctx, opt, NBD_REP_ERR_UNSUP, kTextUnknownOpt);
        break;
    }
    if (res == OPT_ENTER) return 1;
    if (res == OPT_END) return 0;
    /* An option cut short by a slow or lost peer: the stream stays in step
     * only when the rest of its data is dropped too. */
    if (ctx->opt_left != 0 && !opt_skip(ctx)) return 0;
  }
}

}  // namespace nbd
