/* Frames of the qnsd protocol and the request cycle every request runs: an
 * 8-byte header whose last word is the payload's own first word, two writes
 * out, two reads back into a reply buffer that only grows. A receive that
 * loses the frame boundary closes the transport, and so do bytes nobody asked
 * for (a duplicated or stale reply) and a reply that does not answer the
 * request sent (another command, rows missing): the session then fails at
 * once instead of taking a late reply for the answer to a later request. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/string/log_guard.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"
#include "libqnsd/qnsd_int.h"

namespace {

constexpr const char *kStatusNames[] = {
    "ok",           "net error",       "net data error",    "timeout error",  "qnsd srv error",
    "memory error", "user stop error", "unpack data error", "data len error",
};

inline uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

void drop_transport(qnsd_cli_ctx *s) { qnsd_drop_transport(s); }

/* Requests and replies take strict turns: at a frame boundary nothing may be
 * waiting on the connection, nor in the TLS session that reads it (a record
 * can hold more than the reply). Bytes there are a reply to no request sent
 * (a duplicate, or one that came too late), and every later reply would be
 * read one answer behind. */
bool bytes_unasked(const qnsd_cli_ctx *s) { return net_bytes_waiting(&s->net) != 0; }

/* errno of a failed transport call, unless the failure was our own stop. */
void note_net_errno(qnsd_cli_ctx *s, int eno)
{
  s->net_errno = (s->net.err.code == VERR_STOPPED || eno == EAGAIN) ? 0 : eno;
}

}  // namespace

#define ROW(n, t) \
  {               \
    n, t          \
  }
const sd_blob_policy qnsd_pol_base[2] = {ROW("errno", SD_BLOB_INT32), ROW("errno_str", SD_BLOB_STRING)};
const sd_blob_policy qnsd_pol_login[3] = {ROW("errno", SD_BLOB_INT32), ROW("errno_str", SD_BLOB_STRING),
                                          ROW("os_type", SD_BLOB_INT32)};
const sd_blob_policy qnsd_pol_login2[4] = {ROW("errno", SD_BLOB_INT32), ROW("errno_str", SD_BLOB_STRING),
                                           ROW("ver", SD_BLOB_INT32), ROW("cert", SD_BLOB_STRING)};
const sd_blob_policy qnsd_pol_info[3] = {ROW("errno", SD_BLOB_INT32), ROW("errno_str", SD_BLOB_STRING),
                                         ROW("info", SD_BLOB_STRING)};
const sd_blob_policy qnsd_pol_open[3] = {ROW("errno", SD_BLOB_INT32), ROW("errno_str", SD_BLOB_STRING),
                                         ROW("fd", SD_BLOB_INT64)};
const sd_blob_policy qnsd_pol_read[5] = {ROW("errno", SD_BLOB_INT32), ROW("errno_str", SD_BLOB_STRING),
                                         ROW("len", SD_BLOB_INT32), ROW("flags", SD_BLOB_INT32),
                                         ROW("data", SD_BLOB_BINARY)};
const sd_blob_policy qnsd_pol_write[3] = {ROW("errno", SD_BLOB_INT32), ROW("errno_str", SD_BLOB_STRING),
                                          ROW("len", SD_BLOB_INT32)};
const sd_blob_policy qnsd_pol_seek[3] = {ROW("errno", SD_BLOB_INT32), ROW("errno_str", SD_BLOB_STRING),
                                         ROW("offset", SD_BLOB_INT64)};
const sd_blob_policy qnsd_pol_finfo[7] = {ROW("errno", SD_BLOB_INT32),  ROW("errno_str", SD_BLOB_STRING),
                                          ROW("type", SD_BLOB_INT32),   ROW("len", SD_BLOB_INT64),
                                          ROW("offset", SD_BLOB_INT64), ROW("sector_bytes", SD_BLOB_INT32),
                                          ROW("info", SD_BLOB_STRING)};
const sd_blob_policy qnsd_pol_data[3] = {ROW("errno", SD_BLOB_INT32), ROW("errno_str", SD_BLOB_STRING),
                                         ROW("data", SD_BLOB_BINARY)};
#undef ROW

extern "C" const char *qnsd_cli_status_name(int status)
{
  if (status >= 0 && status < static_cast<int>(sizeof kStatusNames / sizeof kStatusNames[0]))
    return kStatusNames[status];
  return "unkown error";
}

bool qnsd_connected(const qnsd_cli_ctx *s) { return s->net.handle != 0; }

void qnsd_drop_transport(qnsd_cli_ctx *s)
{
  if (s->net.handle != 0) net_close(&s->net);
}

int qnsd_refuse_reply(qnsd_cli_ctx *s, const char *fmt, ...)
{
  char why[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, sizeof why, fmt, ap);
  va_end(ap);
  LOGV(QNSD_TAG, "reply to command %d refused: %s\n", static_cast<int>(s->asked_cmd), why);
  s->net_errno = 0;
  qnsd_drop_transport(s);
  return QNSD_DATA_ERROR;
}

int qnsd_send_request(qnsd_cli_ctx *s, uint8_t cmd, const void *payload, uint32_t len)
{
  if (len < 4) {
    LOGD(QNSD_TAG, "reqest need len >= 4 [len=%d]\n", static_cast<int>(len));
    return 0;
  }
  if (!qnsd_connected(s)) return 0;
  if (bytes_unasked(s)) {
    LOGV(QNSD_TAG, "bytes before the request: the stream lost its turns\n");
    s->net_errno = 0;
    drop_transport(s);
    return 0;
  }
  s->asked_cmd = cmd;
  uint8_t head[8] = {'Q', 'N', 1, cmd};
  memcpy(head + 4, payload, 4);
  int n = net_write(&s->net, head, sizeof head);
  if (n != static_cast<int>(sizeof head)) {
    LOGV(QNSD_TAG, "net_write head len=%d error\n", n);
    note_net_errno(s, errno);
    drop_transport(s);
    return 0;
  }
  if (len > 4) {
    n = net_write(&s->net, static_cast<const uint8_t *>(payload) + 4, len - 4);
    if (n != static_cast<int>(len - 4)) {
      LOGV(QNSD_TAG, "net_write data len=%d error\n", n);
      note_net_errno(s, errno);
      drop_transport(s);
    }
  }
  return 0;
}

int client_recv_response_imp(qnsd_cli_ctx *s, uint32_t *len)
{
  if (!qnsd_connected(s)) {
    s->net_errno = 0;
    return QNSD_NET_ERROR;
  }
  uint8_t head[8];
  errno = 0;
  int n = net_read(&s->net, head, sizeof head);
  if (n < 0) {
    note_net_errno(s, errno);
    drop_transport(s);
    return QNSD_NET_ERROR;
  }
  if (n == 0) {
    drop_transport(s);
    return QNSD_TIMEOUT;
  }
  if (n != static_cast<int>(sizeof head)) {
    LOGV(QNSD_TAG, "net_read head len=%d need=%d\n", n, static_cast<int>(sizeof head));
    drop_transport(s);
    return QNSD_DATA_LEN_ERROR;
  }
  if (head[0] != 'Q' || head[1] != 'N') {
    LOGV(QNSD_TAG, "magic error %02x %02x\n", head[0], head[1]);
    drop_transport(s);
    return QNSD_DATA_ERROR;
  }
  if (head[3] != s->asked_cmd) {
    /* The server names the command it answers: another one is the reply to
     * some other request. */
    LOGV(QNSD_TAG, "reply to command %d, asked %d\n", head[3], s->asked_cmd);
    drop_transport(s);
    return QNSD_DATA_ERROR;
  }
  if (s->srv_frame_ver == 0) s->srv_frame_ver = head[2];
  uint32_t word;
  memcpy(&word, head + 4, 4);
  const uint32_t raw = ntohl(word) & SD_BLOB_LEN_MASK;
  if (raw < 4) {
    /* Shorter than its own header word: nothing after it can be trusted. */
    LOGV(QNSD_TAG, "reply len=%u < 4\n", raw);
    drop_transport(s);
    return QNSD_DATA_ERROR;
  }
  const uint32_t l = round4(raw);
  if (s->reply_cap < l + 4) {
    os_free(s->reply);
    s->reply = static_cast<uint8_t *>(os_malloc(l + 4));
    if (s->reply == nullptr) {
      LOGE(QNSD_TAG, "malloc [%d] erorr\n", static_cast<int>(l));
      s->reply_cap = 0;
      drop_transport(s);
      return QNSD_MEM_ERROR;
    }
    s->reply_cap = l + 4;
  }
  if (l > 4) {
    n = net_read(&s->net, s->reply + 4, l - 4);
    if (n < 0) {
      note_net_errno(s, errno);
      drop_transport(s);
      return QNSD_NET_ERROR;
    }
    if (n != static_cast<int>(l - 4)) {
      LOGD(QNSD_TAG, "net_read len=%d need=%d\n", n, static_cast<int>(l - 4));
      drop_transport(s);
      return QNSD_DATA_LEN_ERROR;
    }
  }
  if (bytes_unasked(s)) {
    LOGV(QNSD_TAG, "bytes after the reply: the stream lost its turns\n");
    drop_transport(s);
    return QNSD_DATA_ERROR;
  }
  memcpy(s->reply, head + 4, 4);
  *len = l;
  return QNSD_OK;
}

int client_recv_response(qnsd_cli_ctx *s, uint32_t *len)
{
  const int st = client_recv_response_imp(s, len);
  if (st != QNSD_OK && st != QNSD_MEM_ERROR) LOGV(QNSD_TAG, "ret=%d error:[%s]\n", st, qnsd_cli_status_name(st));
  return st;
}

int qnsd_req_begin(qnsd_cli_ctx *s) { return sd_blob_buf_init(&s->req, SD_BLOB_TABLE); }

int qnsd_request(qnsd_cli_ctx *s, uint8_t cmd, const sd_blob_policy *pol, int count, sd_blob_attr **out)
{
  if (s->req.head == nullptr) return QNSD_MEM_ERROR;
  int st = qnsd_send_request(s, cmd, s->req.head, sd_blob_pad_len(s->req.head));
  if (st != QNSD_OK) return st;
  uint32_t len = 0;
  st = client_recv_response(s, &len);
  if (st != QNSD_OK) return st;
  if (cli_blobmsg_parse(pol, count, out, s->reply + 4, static_cast<int64_t>(len) - 4) != 0)
    return qnsd_refuse_reply(s, "rows missing or malformed");
  const uint32_t e = sd_blob_get_u32(out[QNSD_POL_ERRNO]);
  if (e != 0) {
    s->srv_errno = static_cast<int32_t>(e);
    /* The server's own words travel on in the device's last error (to the
     * log, to NBD clients, to the console): its control bytes go escaped. */
    const char *text = sd_blob_get_string(out[QNSD_POL_ERRSTR]);
    str_log_escape(text, text != nullptr ? strlen(text) : 0, s->srv_errstr, sizeof s->srv_errstr);
    return QNSD_SRV_ERROR;
  }
  s->srv_errno = 0;
  return QNSD_OK;
}

extern "C" void qnsd_cli_set_last_error(qnsd_cli_ctx *s, int status)
{
  errp_t *e = s->errp;
  if (e == nullptr) return;
  switch (status) {
    case QNSD_OK:
      e->code = 0;
      e->msg[0] = '\0';
      break;
    case QNSD_NET_ERROR:
      if (s->net_errno != 0) {
        char text[256];
        os_errno_str(s->net_errno, text, sizeof text);
        ERRP_SET(e, os_verr_get(s->net_errno), "%s", text);
      } else {
        ERRP_SET(e, VERR_NET_IO_ERROR, "read data net error");
      }
      break;
    case QNSD_DATA_ERROR:
    case QNSD_DATA_LEN_ERROR:
      ERRP_SET(e, VERR_NET_PROTOCOL_ERROR, "read data content error");
      break;
    case QNSD_TIMEOUT:
      ERRP_SET(e, VERR_TIMEOUT, "read data timeout");
      break;
    case QNSD_SRV_ERROR:
      ERRP_SET(e, s->srv_errno, "%s", s->srv_errstr);
      break;
    case QNSD_MEM_ERROR:
      ERRP_SET(e, VERR_NO_MEMORY, "memory allocation failed");
      break;
    default:
      ERRP_SET(e, -1, "unkown error=%d", status);
      break;
  }
}
