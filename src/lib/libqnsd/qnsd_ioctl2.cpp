/* The extended controls (command 8) of a qnsd file: chained copy, pattern
 * writes, hash and block-count jobs. Each is a text request with a reply
 * copied into the caller's buffer; the version gates refuse what an older
 * server cannot do. */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "liblog/log2.h"
#include "libqnsd/qnsd_int.h"

namespace {

/* A wrapper's result: the output length, or -1. */
int call(qnsd_file_ctx *f, uint32_t code, const char *text, void *out, uint64_t cap)
{
  // Stays 0 unless the request succeeds, and a success sets it to the bytes copied, after clipping
  // to the capacity.
  uint32_t got = 0;
  // The reply limit travels as a 32-bit field, so a larger capacity is held at the maximum instead
  // of losing its high bits: 0x100000010 would otherwise go out as 16.
  const uint32_t c = cap > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(cap);
  if (qnsd_cli_ioctl2(f, code, text, -1, out, c, &got) != 0) return -1;
  return static_cast<int>(got);
}

}  // namespace

extern "C" {

// Takes a session or a file handle. The request carries fd, code, data and the caller's capacity,
// and the third field of the reply is copied out. Gives 0 or -1. Both out and out_len may be null,
// and on failure neither is written.
int qnsd_cli_ioctl2(void *handle, uint32_t code, const void *text, int len, void *out, uint32_t cap, uint32_t *out_len)
{
  uint64_t fd = 0;
  // A session handle yields fd 0 and a file handle its own fd. An unknown handle ends here, before
  // there is a session whose error record could be set.
  qnsd_cli_ctx *s = cli_get_ctx(handle, &fd);
  if (s == nullptr) return -1;
  // A length of -1 means NUL-terminated text, and the terminator is sent too: "12" goes out as 3
  // bytes. Null text becomes an empty data field.
  if (len == -1) len = text ? static_cast<int>(strlen(static_cast<const char *>(text)) + 1) : 0;
  qnsd_req_begin(s);
  sd_blob_put_u64(&s->req, "fd", fd);
  sd_blob_put_u32(&s->req, "cmd", code);
  sd_blob_put(&s->req, SD_BLOB_BINARY, "data", text, len);
  sd_blob_put_u32(&s->req, "olen", cap);
  sd_blob_attr *rows[3];
  // The rows point into the session's reply buffer, so the data must be copied out before another
  // request runs on this session.
  const int st = qnsd_request(s, QNSD_CMD_IOCTL2, qnsd_pol_data, 3, rows);
  qnsd_cli_set_last_error(s, st);
  if (st != QNSD_OK) return -1;
  int64_t n = sd_blob_data_len(rows[2]);
  // The server is told the capacity but not relied on to keep to it: a 600-byte reply to a
  // 512-byte buffer gives 512 bytes, and out_len says 512.
  if (n > cap) n = cap;
  if (out != nullptr && n > 0) memcpy(out, sd_blob_data(rows[2]), static_cast<size_t>(n));
  if (out_len) *out_len = static_cast<uint32_t>(n);
  return 0;
}

// Starts a hash job. Servers from 1.5.9 take it, but a value of 1024 or more in a needs 1.6.3. A
// refused call records the upgrade error and sends nothing.
int qnsd_cli_hash_init(qnsd_file_ctx *f, uint32_t a, uint64_t b, int8_t c, const char *text)
{
  qnsd_cli_ctx *s = f->session;
  if (!qnsd_ver_at_least(s, "1.5.9") || (a >= 1024 && !qnsd_ver_at_least(s, "1.6.3"))) {
    qnsd_set_upgrade_error(s, "qnsd_cli_hash_init");
    return -1;
  }
  char req[4096];
  // Tab-separated fields with the fd in hex. Only the low 32 bits of b are sent. The signed c is
  // widened before the unsigned print, so -1 appears as 4294967295, whereas qnsd_cli_bcount_init
  // prints the same value as -1.
  snprintf(req, sizeof req, "%llx\t%u\t%u\t%u\t%s", static_cast<unsigned long long>(f->fd), a, static_cast<unsigned>(b),
           static_cast<unsigned>(static_cast<int>(c)), text ? text : "");
  // With no output buffer and capacity 0, a success comes back as 0.
  return call(f, QNSD_IOCTL2_HASH_INIT, req, nullptr, 0);
}

int qnsd_cli_hash_get(qnsd_file_ctx *f, uint64_t a, uint64_t b, void *out, uint64_t cap)
{
  char req[64];
  // The text leaves out the fd, which qnsd_cli_ioctl2 adds as a field of its own. The 64-bit a is
  // printed signed and b is cut to 32 bits.
  snprintf(req, sizeof req, "%lld\t%u", static_cast<long long>(a), static_cast<unsigned>(b));
  return call(f, QNSD_IOCTL2_HASH_GET, req, out, cap);
}

int qnsd_cli_hash_ctl(qnsd_file_ctx *f, uint32_t a, void *out, uint64_t cap)
{
  char req[32];
  snprintf(req, sizeof req, "%u", a);
  return call(f, QNSD_IOCTL2_HASH_CTL, req, out, cap);
}

int qnsd_cli_hash_get2(qnsd_file_ctx *f, void *out, uint64_t cap)
{
  // Without a buffer this is a successful no-op, decided before the version gate, so even an old
  // server gives 0 here.
  if (out == nullptr) return 0;
  if (!qnsd_ver_at_least(f->session, "1.6.8")) {
    qnsd_set_upgrade_error(f->session, "qnsd_cli_hash_get2");
    return -1;
  }
  return call(f, QNSD_IOCTL2_HASH_GET2, nullptr, out, cap);
}

int qnsd_cli_bcount_init(qnsd_file_ctx *f, uint32_t a, uint64_t b, int8_t c, const char *text)
{
  if (!qnsd_ver_at_least(f->session, "1.6.2")) {
    qnsd_set_upgrade_error(f->session, "qnsd_cli_bcount_init");
    return -1;
  }
  char req[4096];
  snprintf(req, sizeof req, "%llx\t%d\t%u\t%d\t%s", static_cast<unsigned long long>(f->fd), static_cast<int>(a),
           static_cast<unsigned>(b), static_cast<int>(c), text ? text : "");
  return call(f, QNSD_IOCTL2_BCOUNT_INIT, req, nullptr, 0);
}

int qnsd_cli_bcount_get(qnsd_file_ctx *f, uint64_t a, uint64_t b, void *out, uint64_t cap)
{
  char req[64];
  snprintf(req, sizeof req, "%lld\t%u", static_cast<long long>(a), static_cast<unsigned>(b));
  return call(f, QNSD_IOCTL2_BCOUNT_GET, req, out, cap);
}

// Writes a repeated pattern and gives the count written, or -1. From 1.6.2 a text request carries
// only offset and length, and the fill value travels in the request of qnsd_cli_pwritex_init.
// Older servers get the fill with every call through the binary command.
int64_t qnsd_cli_pwritex(qnsd_file_ctx *f, uint32_t fill, uint64_t length, int64_t offset)
{
  qnsd_cli_ctx *s = f->session;
  if (!qnsd_ver_at_least(s, "1.5.2")) {
    qnsd_set_upgrade_error(s, "qnsd_cli_pwritex");
    return -1;
  }
  // A write limit not yet passed on goes to the server before the write it should govern. The flag
  // is cleared whatever that call gives, so it is tried once.
  if (f->wtimeout_pending) {
    qnsd_cli_set_fd_write_timeout(f, static_cast<int>(s->write_timeout_ms));
    f->wtimeout_pending = 0;
  }
  if (qnsd_ver_at_least(s, "1.6.2")) {
    char req[64];
    // One byte more than the capacity passed below, so the terminator at out[n] still fits when
    // the reply fills all 512.
    char out[513] = "";
    snprintf(req, sizeof req, "%lld\t%u", static_cast<long long>(offset), static_cast<unsigned>(length));
    const int n = call(f, QNSD_IOCTL2_PWRITEX, req, out, 512);
    if (n < 0) return -1;
    out[n] = '\0';
    /* The count written, as for the older request: a decimal number no
     * larger than the length asked. */
    char *end = out;
    // strtoll reports overflow through errno but leaves it alone on success, so an older value has
    // to be cleared first.
    errno = 0;
    const long long done = strtoll(out, &end, 10);
    while (*end != '\0' && isspace(static_cast<unsigned char>(*end))) end++;
    // Asked for 65536, "65536\n" passes because trailing white space was skipped, while "65536x",
    // an empty text, "-1" and "65537" are refused. The comparison uses the 32-bit length, since
    // that is what was sent.
    if (end == out || *end != '\0' || errno != 0 || done < 0 ||
        static_cast<unsigned long long>(done) > static_cast<unsigned>(length)) {
      // Refusing also closes the transport, so later requests on this session fail at once.
      const int st = qnsd_refuse_reply(s, "pattern write count [%.32s], asked %u", out, static_cast<unsigned>(length));
      qnsd_cli_set_last_error(s, st);
      return -1;
    }
    return done;
  }
  qnsd_req_begin(s);
  sd_blob_put_u64(&s->req, "fd", f->fd);
  sd_blob_put_u32(&s->req, "mode", fill);
  sd_blob_put_u32(&s->req, "len", static_cast<uint32_t>(length));
  sd_blob_put_u64(&s->req, "offset", static_cast<uint64_t>(offset));
  sd_blob_attr *rows[3];
  int st = qnsd_request(s, QNSD_CMD_PATTERN, qnsd_pol_write, 3, rows);
  // The same bound as on the text route: a count above the length asked cannot answer this
  // request.
  if (st == QNSD_OK && sd_blob_get_u32(rows[2]) > static_cast<uint32_t>(length))
    st = qnsd_refuse_reply(s, "len=%u, asked %u", sd_blob_get_u32(rows[2]), static_cast<uint32_t>(length));
  qnsd_cli_set_last_error(s, st);
  return st == QNSD_OK ? static_cast<int64_t>(sd_blob_get_u32(rows[2])) : -1;
}

int qnsd_cli_pwritex_init(qnsd_file_ctx *f, uint32_t fill, uint64_t chunk)
{
  // Success without traffic: below 1.6.2 qnsd_cli_pwritex sends the fill value itself, so there is
  // nothing to prepare.
  if (!qnsd_ver_at_least(f->session, "1.6.2")) return 0;
  char req[96];
  snprintf(req, sizeof req, "%llx\t%u\t%u", static_cast<unsigned long long>(f->fd), fill, static_cast<unsigned>(chunk));
  return call(f, QNSD_IOCTL2_PWRITEX_INIT, req, nullptr, 0);
}

// Servers below 1.6.3 are not asked and get the fixed limit. Newer ones answer in hexadecimal, so
// "400" means 1024. On failure the limit is left as it was.
int qnsd_cli_pwritex_max(qnsd_file_ctx *f, uint64_t *limit)
{
  if (!qnsd_ver_at_least(f->session, "1.6.3")) {
    *limit = 1023;
    return 0;
  }
  char out[257] = "";
  const int n = call(f, QNSD_IOCTL2_PWRITEX_MAX, nullptr, out, 256);
  if (n < 0) return -1;
  out[n] = '\0';
  *limit = strtoull(out, nullptr, 16);
  return 0;
}

int qnsd_cli_cpread_buf(qnsd_file_ctx *f, const void *text, uint64_t len, void *out, uint64_t cap)
{
  uint32_t got = 0;
  // The length is passed explicitly, so the request may hold NUL bytes, unlike the text requests
  // that go through call().
  if (qnsd_cli_ioctl2(f, QNSD_IOCTL2_CPREAD, text, static_cast<int>(len), out,
                      cap > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(cap), &got) != 0)
    return -1;
  return static_cast<int>(got);
}

int qnsd_cli_cpwrite_buf(qnsd_file_ctx *f, const void *text, uint64_t len, void *out, uint64_t cap)
{
  uint32_t got = 0;
  // The same exchange as qnsd_cli_cpread_buf under another code, with the result again the number
  // of bytes copied out.
  if (qnsd_cli_ioctl2(f, QNSD_IOCTL2_CPWRITE, text, static_cast<int>(len), out,
                      cap > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(cap), &got) != 0)
    return -1;
  return static_cast<int>(got);
}

}  // extern "C"
