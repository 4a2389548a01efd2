/* The fixed-newstyle NBD handshake: the greeting, then options until an
 * export is entered (NBD_OPT_EXPORT_NAME or NBD_OPT_GO) or the connection
 * ends. Each option consumes exactly the data length it announced, so the
 * stream stays in step whatever the client sends. */
#include <string.h>

#include <array>

#include "libnbd/nbd_int.h"
#include "libnbd/nbd_proto.h"
#include "liblog/log2.h"
#include "liblsblk/lsblk.h"
#include "libpal/env/os_malloc.h"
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

enum opt_result { OPT_NEXT, OPT_ENTER, OPT_END };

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
  put_be16(out + 8, ctx->readonly ? NBD_EXPORT_FLAGS_RO : NBD_EXPORT_FLAGS_RW);
}

bool send_rep_info(cli_ctx *ctx, uint32_t opt)
{
  uint8_t data[2 + NBD_EXPORT_INFO_LEN];
  put_be16(data, NBD_INFO_EXPORT);
  export_info(ctx, data + 2);
  return send_opt_reply(ctx, opt, NBD_REP_INFO, data, sizeof(data));
}

bool recv_u32(cli_ctx *ctx, uint32_t *v)
{
  uint8_t b[4];
  if (nbd_recv(ctx, b, 4) != 4) return false;
  *v = get_be32(b);
  return true;
}

bool recv_u16(cli_ctx *ctx, uint16_t *v)
{
  uint8_t b[2];
  if (nbd_recv(ctx, b, 2) != 2) return false;
  *v = get_be16(b);
  return true;
}

/* Reads a name of len bytes into the context. 1 read, 0 short read, -1 no memory. */
int recv_name(cli_ctx *ctx, uint32_t len, int *got)
{
  *got = 0;
  if (cli_buf_reserve(ctx, len + 1) != 0) return -1;
  char *name = reinterpret_cast<char *>(cli_data(ctx));
  if (len != 0) {
    *got = nbd_recv(ctx, name, len);
    if (*got != static_cast<int>(len)) return 0;
  }
  return cli_set_name(ctx, name, len) == 0 ? 1 : -1;
}

opt_result opt_export_name(cli_ctx *ctx, uint32_t cflags)
{
  LOGD(kTag, "NBD_OPT_EXPORT_NAME\n");
  uint32_t len = 0;
  if (!recv_u32(ctx, &len)) return OPT_END;
  if (len > kNameMax) {
    LOGD(kTag, "namelen=%u too long\n", len);
    return OPT_END;
  }
  int got = 0;
  if (recv_name(ctx, len, &got) != 1) return OPT_END;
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

opt_result opt_list(cli_ctx *ctx)
{
  LOGD(kTag, "NBD_OPT_LIST\n");
  uint32_t len = 0;
  if (!recv_u32(ctx, &len)) return OPT_END;
  if (len != 0) {
    LOGD(kTag, "len=%d\n", static_cast<int>(len));
    if (nbd_sock_skip(ctx, len) != 0) return OPT_END;
    return send_opt_error(ctx, NBD_OPT_LIST, NBD_REP_ERR_INVALID, kTextListData) ? OPT_NEXT : OPT_END;
  }
  char *text = vdev_add();
  if (text != nullptr) {
    bool ok = true;
    for (int n = 0; ok; ++n) {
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
      ok = send_opt_reply(ctx, NBD_OPT_LIST, NBD_REP_SERVER, data, 4 + nlen);
    }
    os_free(text);
    if (!ok) return OPT_END;
  }
  return send_opt_reply(ctx, NBD_OPT_LIST, NBD_REP_ACK, nullptr, 0) ? OPT_NEXT : OPT_END;
}

/* Options answered with an error after their data is dropped. */
opt_result opt_refuse(cli_ctx *ctx, uint32_t opt, uint32_t type, const char *text)
{
  uint32_t len = 0;
  if (!recv_u32(ctx, &len)) return OPT_END;
  if (nbd_sock_skip(ctx, len) != 0) return OPT_END;
  return send_opt_error(ctx, opt, type, text) ? OPT_NEXT : OPT_END;
}

opt_result opt_info_go(cli_ctx *ctx, uint32_t opt, uint32_t cflags)
{
  LOGD(kTag, "NBD_OPT_INFO||NBD_OPT_GO\n");
  LOGD(kTag, "opt=[%x] cflags=[%x]\n", opt, cflags);
  uint32_t len = 0;
  if (!recv_u32(ctx, &len)) return OPT_END;
  LOGD(kTag, "len=%d\n", static_cast<int>(len));
  if (len < 4) {
    /* Not even a name length: nothing of it can be read as one. */
    if (nbd_sock_skip(ctx, len) != 0) return OPT_END;
    return send_opt_error(ctx, opt, NBD_REP_ERR_INVALID, kTextInfoShort) ? OPT_NEXT : OPT_END;
  }
  uint32_t namelen = 0;
  if (!recv_u32(ctx, &namelen)) return OPT_END;
  LOGD(kTag, "namelen=%d\n", static_cast<int>(namelen));
  if (static_cast<uint64_t>(len) < static_cast<uint64_t>(namelen) + 6) {
    if (nbd_sock_skip(ctx, len - 4) != 0) return OPT_END;
    return send_opt_error(ctx, opt, NBD_REP_ERR_INVALID, kTextInfoShort) ? OPT_NEXT : OPT_END;
  }
  /* What follows the name: the request count, the requests and anything
   * the client added beyond them. */
  const uint64_t tail = static_cast<uint64_t>(len) - 4 - namelen;
  if (namelen > kNameMax) {
    if (nbd_sock_skip(ctx, static_cast<uint64_t>(namelen) + tail) != 0) return OPT_END;
    return send_opt_error(ctx, opt, NBD_REP_ERR_UNKNOWN, kTextNameTooLong) ? OPT_NEXT : OPT_END;
  }
  int got = 0;
  const int r = recv_name(ctx, namelen, &got);
  if (r < 0) return OPT_END;
  if (r == 0) {
    LOGD(kTag, "sock_read client->name len=%d ret=%d\n", static_cast<int>(namelen), got);
    return OPT_NEXT;
  }
  errp_t err{};
  const bool open = block_open_file(ctx, &err) == 0;
  uint16_t count = 0;
  if (!recv_u16(ctx, &count)) return OPT_END;
  /* Requests the data length really holds; the rest of the data is dropped. */
  const uint64_t room = (tail - 2) / 2;
  const uint32_t nreq = count < room ? count : static_cast<uint32_t>(room);
  const uint64_t extra = tail - 2 - 2ull * nreq;
  if (!open) {
    if (nbd_sock_skip(ctx, 2ull * nreq + extra) != 0) return OPT_END;
    return send_opt_error(ctx, opt, NBD_REP_ERR_UNKNOWN, errp_msg(&err)) ? OPT_NEXT : OPT_END;
  }
  if (opt == NBD_OPT_GO) {
    LOGD(kTag, "NBD_OPT_GO\n");
    ctx->cflags = cflags;
  }
  int sent_export = 0;
  for (uint32_t i = 0; i < nreq; ++i) {
    uint16_t type = 0;
    if (!recv_u16(ctx, &type)) return OPT_END;
    if (type != NBD_INFO_EXPORT) continue;
    if (!send_rep_info(ctx, opt)) return OPT_END;
    ++sent_export;
  }
  if (nbd_sock_skip(ctx, extra) != 0) return OPT_END;
  if (sent_export == 0) {
    if (!send_rep_info(ctx, opt)) return OPT_END;
  }
  LOGD(kTag, "sent_export=%d\n", sent_export);
  if (!send_opt_reply(ctx, opt, NBD_REP_ACK, nullptr, 0)) return OPT_END;
  return opt == NBD_OPT_GO ? OPT_ENTER : OPT_NEXT;
}

}  // namespace

int negotiate(cli_ctx *ctx)
{
  uint8_t greeting[NBD_GREETING_LEN];
  put_be64(greeting, NBD_INIT_MAGIC);
  put_be64(greeting + 8, NBD_OPTS_MAGIC);
  put_be16(greeting + 16, NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
  if (nbd_send(ctx, greeting, sizeof(greeting)) != static_cast<int>(sizeof(greeting))) return 0;
  uint32_t cflags = 0;
  if (!recv_u32(ctx, &cflags)) return 0;
  LOGV(kTag, "cflags=0x%x\n", cflags);
  if (cflags & NBD_FLAG_C_NO_ZEROES) ctx->state |= CLI_STATE_NO_ZEROES;

  for (;;) {
    uint8_t b[8];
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
    opt_result res = OPT_END;
    switch (opt) {
      case NBD_OPT_EXPORT_NAME:
        res = opt_export_name(ctx, cflags);
        break;
      case NBD_OPT_ABORT:
        LOGD(kTag, "NBD_OPT_ABORT\n");
        LOGD(kTag, "Session terminated by client\n");
        res = OPT_END;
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
  }
}

}  // namespace nbd
