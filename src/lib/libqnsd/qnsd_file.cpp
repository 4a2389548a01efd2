/* Requests on one remote file of a qnsd session: open and close, reads and
 * writes in chunks of the session's block size packed by its codec, seek,
 * flush, truncate, the file information and the numbered file controls.
 * Every reply is checked against its question: a read gives exactly the
 * bytes its "len" names, never more than asked and fewer only at the file's
 * end, a write never more than it sent, a seek lands where it was sent. A
 * reply that fails a check may be a late answer to another request, so it
 * ends the session's transport rather than shift every later answer. */
#include <stdio.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"
#include "libqnsd/qnsd_int.h"

namespace {

/* Where a chunk goes: at the cached position (positional request) or at the
 * server's own position. */
struct io_mode {
  // Picks the command and the fields of each chunk: true sends QNSD_CMD_PREAD or QNSD_CMD_PWRITE
  // with an "offset" taken from f->pos, false sends QNSD_CMD_READ or QNSD_CMD_WRITE with no
  // "offset" at all.
  bool positional;
};

/* Offset handling shared by reads and writes: 0, or -1 after a failed seek. */
int place(qnsd_file_ctx *f, int64_t offset, io_mode *mode)
{
  mode->positional = false;
  // An offset of -1 means "go on from where the file stands": nothing is sent and f->pos keeps its
  // value, so the chunk goes to the server's own position.
  if (offset == -1) return 0;
  if (f->session->feat_pos_io) {
    // With feat_pos_io only the cached position moves, which saves a round trip; the offset
    // reaches the server inside each chunk's request.
    f->pos = static_cast<uint64_t>(offset);
    mode->positional = true;
    return 0;
  }
  // Without positional requests the server has to be moved first. The seek also stores the
  // confirmed offset in f->pos, which the end-of-file check of a read relies on, and it has
  // already filled the error record when it fails.
  return qnsd_cli_lseek(f, offset, 0) < 0 ? -1 : 0;
}

// Sends the read timeout once per file, just before its first read, and only if open left it
// pending. A failure ends the read, and since the flag is cleared only after success, the next
// read tries again.
int read_timeout_step(qnsd_file_ctx *f)
{
  if (!f->rtimeout_pending) return 0;
  // The file's limit is one second below the session's read timeout: 30000 ms in the session sends
  // 29000.
  const int ms = static_cast<int>(f->session->read_timeout_ms) - 1000;
  if (qnsd_cli_set_fd_read_timeout(f, ms) < 0) return -1;
  f->rtimeout_pending = 0;
  return 0;
}

// The write side of the same lazy step, with two differences: the session's value goes out
// unreduced, and a failure is only logged by fd_timeout. The flag is cleared either way, so the
// write goes on and the timeout is not sent a second time.
void write_timeout_step(qnsd_file_ctx *f)
{
  if (!f->wtimeout_pending) return;
  qnsd_cli_set_fd_write_timeout(f, static_cast<int>(f->session->write_timeout_ms));
  f->wtimeout_pending = 0;
}

/* The file's length as this handle knows it: taken from the file
 * information, moved by its own writes and truncates. */
void learn_end(qnsd_file_ctx *f, uint64_t end)
{
  // The value means something only while end_known is set; until then check_read_count accepts a
  // short read at any position.
  f->end = end;
  f->end_known = 1;
}
void written_to(qnsd_file_ctx *f, uint64_t pos)
{
  // A write can only push the end outwards. With end 10000, a write finishing at 12000 moves it to
  // 12000 and one finishing at 4000 leaves it alone. An unknown end stays unknown, because a write
  // shows nothing about what lies behind it.
  if (f->end_known && pos > f->end) f->end = pos;
}

/* A read reply of plain bytes at the cached position for a question of n
 * bytes: status. Fewer than asked only where the file ends. */
int check_read_count(qnsd_file_ctx *f, uint32_t n, uint32_t named, int64_t carried)
{
  // Must run before f->pos is advanced, since pos has to be the start of the chunk that was asked
  // for.
  qnsd_cli_ctx *s = f->session;
  if (named > n) return qnsd_refuse_reply(s, "len=%u, asked %u", named, n);
  if (carried != static_cast<int64_t>(named))
    return qnsd_refuse_reply(s, "len=%u carries %lld bytes", named, static_cast<long long>(carried));
  // Example: 4096 bytes asked at pos 8192 of a file ending at 10000. A reply of 1808 reaches
  // exactly 10000 and passes; a reply of 1000 stops at 9192 and is refused.
  if (named < n && f->end_known && f->pos + named < f->end)
    return qnsd_refuse_reply(s, "len=%u of %u at %llu, before the file's end %llu", named, n,
                             static_cast<unsigned long long>(f->pos), static_cast<unsigned long long>(f->end));
  return QNSD_OK;
}

// Sends one timeout control with the number as decimal text. The outcome goes into the session's
// error record, so a failure that the caller ignores stays there only until the next request sets
// it again.
int fd_timeout(qnsd_file_ctx *f, uint32_t code, int ms, const char *what)
{
  char text[32];
  snprintf(text, sizeof text, "%d", ms);
  qnsd_cli_ctx *s = f->session;
  const int st = qnsd_fctl(s, f->fd, code, text, -1);
  qnsd_cli_set_last_error(s, st);
  if (st != QNSD_OK) {
    LOGW(QNSD_TAG, "warn: %s %s\n", what, errp_msg(s->errp));
    return -1;
  }
  return 0;
}

/* Request 19 into info: status. */
int file_info(qnsd_cli_ctx *s, uint64_t fd, os_file_info_t *info)
{
  // The indexes into out follow the row order of qnsd_pol_finfo, where 0 and 1 are the errno rows
  // that qnsd_request handles itself; a change to that table has to be made here too. On any
  // failure info is left untouched.
  qnsd_req_begin(s);
  sd_blob_put_u64(&s->req, "fd", fd);
  sd_blob_attr *out[7];
  const int st = qnsd_request(s, QNSD_CMD_FINFO, qnsd_pol_finfo, 7, out);
  if (st == QNSD_OK) {
    info->type = static_cast<int32_t>(sd_blob_get_u32(out[2]));
    info->size = static_cast<int64_t>(sd_blob_get_u64(out[3]));
    info->offset = static_cast<int64_t>(sd_blob_get_u64(out[4]));
    info->block_size = static_cast<int32_t>(sd_blob_get_u32(out[5]));
    str_safecopy_trunc(info->media_name, sizeof info->media_name, sd_blob_get_string(out[6]));
  }
  return st;
}

}  // namespace

// Returns the raw status and leaves the error record to the caller, as fd_timeout and
// qnsd_cli_ioctl do. A len of -1 treats data as a C string and counts its NUL, so "29000" goes out
// as 6 bytes; null data with -1 goes out with length 0.
int qnsd_fctl(qnsd_cli_ctx *s, uint64_t fd, uint32_t code, const void *data, int len)
{
  if (len == -1) len = data ? static_cast<int>(strlen(static_cast<const char *>(data)) + 1) : 0;
  qnsd_req_begin(s);
  sd_blob_put_u64(&s->req, "fd", fd);
  sd_blob_put_u32(&s->req, "cmd", code);
  sd_blob_put_u32(&s->req, "len", static_cast<uint32_t>(len));
  sd_blob_put(&s->req, SD_BLOB_BINARY, "data", data, len);
  sd_blob_attr *out[2];
  return qnsd_request(s, QNSD_CMD_FCTL, qnsd_pol_base, 2, out);
}

extern "C" {

qnsd_file_ctx *qnsd_cli_open(qnsd_cli_ctx *s, const char *path, uint32_t flags)
{
  // Flags that need a newer server are turned down before anything is allocated or sent, so the
  // connection is as usable afterwards as before.
  if (((flags & QNSD_OFLAG_VSS) && !qnsd_ver_at_least(s, "1.6.7")) ||
      ((flags & QNSD_OFLAG_CHAIN) && !qnsd_ver_at_least(s, "1.8.2"))) {
    qnsd_set_upgrade_error(s, "qnsd_cli_open");
    return nullptr;
  }
  // Zeroed memory matters here: pos starts at 0 and end_known at 0, so no file length is assumed
  // until the file information has been asked for.
  auto *f = static_cast<qnsd_file_ctx *>(os_malloc0(sizeof(qnsd_file_ctx)));
  if (f == nullptr || (f->path = os_strdup(path)) == nullptr) {
    os_free(f);
    ERRP_SET(s->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  f->kind = QNSD_KIND_FILE;
  f->session = s;
  f->flags = flags;
  // Marks both timeouts as still to be sent; the first read and the first write send their own.
  // When srv_windows is 0, neither is sent on its own.
  f->rtimeout_pending = f->wtimeout_pending = s->srv_windows;

  LOGV(QNSD_TAG, "%s mode=%d\n", path, static_cast<int>(flags));
  int st = QNSD_OK;
  char escaped[4096];
  const char *sent = path;
  if (flags & QNSD_OFLAG_LIST) {
    /* A NUL-separated list ending in an empty item, sent as one escaped text. */
    size_t n = 0;
    while (path[n] != '\0') n += strlen(path + n) + 1;
    // n stops at the empty item, and n + 1 takes in its NUL: for "a", "b" and the empty item n is
    // 4 and 5 bytes are escaped. A failed escape leaves an empty text, which the test below turns
    // into QNSD_EMPTY_LIST, so no request goes out.
    if (str_escape_tab_zz_buf(path, static_cast<int>(n + 1), escaped, sizeof escaped) < 0) escaped[0] = '\0';
    sent = escaped;
    if (strcmp(escaped, "\\0\\0") == 0 || escaped[0] == '\0') st = QNSD_EMPTY_LIST;
  }
  sd_blob_attr *out[3];
  if (st == QNSD_OK) {
    qnsd_req_begin(s);
    sd_blob_put_string(&s->req, "path", sent);
    sd_blob_put_u64(&s->req, "mode", flags);
    st = qnsd_request(s, QNSD_CMD_OPEN, qnsd_pol_open, 3, out);
    if (st == QNSD_DATA_ERROR) LOGE(QNSD_TAG, "parse data error\n");
    if (st == QNSD_OK) f->fd = sd_blob_get_u64(out[2]);
  }
  // The record is set before the cleanup for every outcome. The handle joins s->files only once
  // the server has given an fd; otherwise it is freed here and the caller gets null.
  qnsd_cli_set_last_error(s, st);
  if (st != QNSD_OK || pl_array_add(&s->files, f) != 0) {
    if (st == QNSD_OK) ERRP_SET(s->errp, VERR_NO_MEMORY, nullptr);
    os_free(f->path);
    os_free(f);
    return nullptr;
  }
  return f;
}

// Frees the handle whatever the server answers, so f must not be used again even after -1. With
// the transport already gone there is nobody to tell: the local part is still cleaned up and 0 is
// returned.
int qnsd_cli_close(qnsd_file_ctx *f)
{
  if (f == nullptr) return -1;
  qnsd_cli_ctx *s = f->session;
  int st = QNSD_OK;
  if (qnsd_connected(s)) {
    qnsd_req_begin(s);
    sd_blob_put_u64(&s->req, "fd", f->fd);
    sd_blob_attr *out[2];
    st = qnsd_request(s, QNSD_CMD_CLOSE, qnsd_pol_base, 2, out);
    qnsd_cli_set_last_error(s, st);
  }
  pl_array_del(&s->files, f);
  os_free(f->path);
  os_free(f);
  return st == QNSD_OK ? 0 : -1;
}

// Returns the bytes read, which is less than len only when a chunk came back short. If a later
// chunk fails, the result is -1 although earlier chunks already lie in buf and f->pos has moved
// past them. A len of 0 sends no read request and returns 0.
int64_t qnsd_cli_pread(qnsd_file_ctx *f, void *buf, uint64_t len, int64_t offset)
{
  qnsd_cli_ctx *s = f->session;
  if (read_timeout_step(f) < 0) return -1;
  io_mode mode;
  if (place(f, offset, &mode) < 0) return -1;
  auto *dst = static_cast<uint8_t *>(buf);
  uint64_t total = 0;
  sd_blob_attr *out[5];
  while (total < len) {
    // With a block size of 65536, a len of 150000 is asked for as 65536, 65536 and 18928.
    const uint32_t n = static_cast<uint32_t>(len - total < s->block_size ? len - total : s->block_size);
    qnsd_req_begin(s);
    sd_blob_put_u64(&s->req, "fd", f->fd);
    sd_blob_put_u32(&s->req, "len", n);
    if (mode.positional) sd_blob_put_u64(&s->req, "offset", f->pos);
    int st = qnsd_request(s, mode.positional ? QNSD_CMD_PREAD : QNSD_CMD_READ, qnsd_pol_read, 5, out);
    int32_t got = 0;
    if (st == QNSD_OK) {
      const int64_t plen = sd_blob_data_len(out[4]);
      if (plen > 0) {
        /* Unpacked straight into the caller's buffer, never past this chunk. */
        got = zcomp_unpack(&s->codec, sd_blob_data(out[4]), static_cast<int32_t>(plen), dst + total,
                           static_cast<int32_t>(n));
        if (got < 0) {
          LOGD(QNSD_TAG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", static_cast<int>(plen), static_cast<int>(n),
               got);
          // A chunk that does not unpack is treated like a reply that fails its check: the
          // connection is given up, so no later request runs on it.
          qnsd_drop_transport(s);
          st = QNSD_UNPACK_ERROR;
        }
      }
      // An empty "data" leaves got at 0, so the reply passes only if its "len" is 0 as well and
      // the position is not before a known end.
      if (st == QNSD_OK) st = check_read_count(f, n, sd_blob_get_u32(out[2]), got);
    } else if (st == QNSD_DATA_ERROR) {
      LOGE(QNSD_TAG, "parse data error\n");
    }
    qnsd_cli_set_last_error(s, st);
    if (st != QNSD_OK) return -1;
    // Moved in both modes: the next positional chunk takes its offset from here, and the
    // end-of-file check needs it even when the server keeps its own position.
    f->pos += static_cast<uint32_t>(got);
    total += static_cast<uint32_t>(got);
    if (static_cast<uint32_t>(got) < n) break;
  }
  return static_cast<int64_t>(total);
}

// Cuts the data into chunks like qnsd_cli_pread and packs each one into its own request. A server
// that takes less than a chunk ends the loop, and the sum so far is returned; an error in a later
// chunk gives -1 even though earlier chunks were written.
int64_t qnsd_cli_pwrite(qnsd_file_ctx *f, const void *buf, uint64_t len, int64_t offset)
{
  qnsd_cli_ctx *s = f->session;
  write_timeout_step(f);
  io_mode mode;
  if (place(f, offset, &mode) < 0) return -1;
  const auto *src = static_cast<const uint8_t *>(buf);
  uint64_t total = 0;
  sd_blob_attr *out[3];
  while (total < len) {
    const uint32_t n = static_cast<uint32_t>(len - total < s->block_size ? len - total : s->block_size);
    int st = QNSD_OK;
    qnsd_req_begin(s);
    sd_blob_put_u64(&s->req, "fd", f->fd);
    sd_blob_put_u32(&s->req, "flags", 0);
    sd_blob_put_u32(&s->req, "len", n);
    if (mode.positional) sd_blob_put_u64(&s->req, "offset", f->pos);
    /* Reserve the worst case, pack in place, shrink: no second copy. */
    const int32_t bound = zcomp_bound(static_cast<int32_t>(n));
    void *data = nullptr;
    sd_blob_attr *attr = sd_blob_reserve_data(&s->req, "data", bound, &data);
    if (attr == nullptr) st = QNSD_MEM_ERROR;
    int32_t packed = 0;
    if (st == QNSD_OK) {
      packed = zcomp_pack(&s->codec, src + total, static_cast<int32_t>(n), data, bound);
      // A failure to reserve or to pack happens before anything is sent, so only this call fails
      // and the connection stays up.
      if (packed <= 0) st = QNSD_UNPACK_ERROR;
    }
    uint32_t done = 0;
    if (st == QNSD_OK) {
      sd_blob_nest_close(&s->req, attr, packed);
      st = qnsd_request(s, mode.positional ? QNSD_CMD_PWRITE : QNSD_CMD_WRITE, qnsd_pol_write, 3, out);
      if (st == QNSD_OK) {
        done = sd_blob_get_u32(out[2]);
        if (done > n) st = qnsd_refuse_reply(s, "len=%u, sent %u", done, n);
      } else if (st == QNSD_DATA_ERROR) {
        LOGE(QNSD_TAG, "parse data error\n");
      }
    }
    qnsd_cli_set_last_error(s, st);
    if (st != QNSD_OK) return -1;
    // The count is in plain bytes, not packed ones, so position, file end and total all advance by
    // what the server accepted.
    f->pos += done;
    written_to(f, f->pos);
    total += done;
    if (done < n) break;
  }
  return static_cast<int64_t>(total);
}

// Reads a single chunk and hands over its packed bytes without unpacking them. The return value
// and *plain are the unpacked size, while *packed tells how many bytes of buf are filled; both
// outputs are written only on success.
int64_t qnsd_cli_preadz(qnsd_file_ctx *f, void *buf, uint64_t len, uint32_t *plain, int64_t offset, uint32_t *packed)
{
  qnsd_cli_ctx *s = f->session;
  if (read_timeout_step(f) < 0) return -1;
  // Keeps len within 31 bits, so the 32-bit "len" field holds it whole; a larger request becomes a
  // short read.
  if (len > 0x7fffffffu) len = 0x7fffffffu;
  io_mode mode;
  if (place(f, offset, &mode) < 0) return -1;
  qnsd_req_begin(s);
  sd_blob_put_u64(&s->req, "fd", f->fd);
  sd_blob_put_u32(&s->req, "len", static_cast<uint32_t>(len));
  if (mode.positional) sd_blob_put_u64(&s->req, "offset", f->pos);
  sd_blob_attr *out[5];
  int st = qnsd_request(s, mode.positional ? QNSD_CMD_PREAD : QNSD_CMD_READ, qnsd_pol_read, 5, out);
  uint32_t p = 0;
  uint32_t z = 0;
  if (st == QNSD_OK) {
    p = sd_blob_get_u32(out[2]);
    z = static_cast<uint32_t>(sd_blob_data_len(out[4]));
    // Both size tests end the same way and differ only in the logged text. For a len of 4096, 9000
    // packed bytes fail the first test and 5000 fail the second.
    if (z > 2 * len) {
      LOGD(QNSD_TAG, "pack_len=%u > 2*len=%u\n", z, static_cast<uint32_t>(2 * len));
      qnsd_drop_transport(s);
      st = QNSD_UNPACK_ERROR;
    } else if (z > len) {
      /* Packed bytes are copied only when they fit the caller's buffer (len bytes). */
      LOGD(QNSD_TAG, "pack_len=%u > buf_len=%u\n", z, static_cast<uint32_t>(len));
      qnsd_drop_transport(s);
      st = QNSD_UNPACK_ERROR;
    } else {
      /* The packed bytes go on as they came: whoever unpacks them holds
       * them against "len"; here "len" is held against the question. */
      st = check_read_count(f, static_cast<uint32_t>(len), p, p);
      if (st == QNSD_OK) memcpy(buf, sd_blob_data(out[4]), z);
    }
  }
  qnsd_cli_set_last_error(s, st);
  if (st != QNSD_OK) return -1;
  if (plain) *plain = p;
  if (packed) *packed = z;
  return p;
}

// Sends data that the caller has already packed, in one request with no splitting: "len" carries
// the plain size and the blob carries packed bytes. The result counts plain bytes and may be lower
// than plain.
int64_t qnsd_cli_pwritez(qnsd_file_ctx *f, const void *data, uint32_t plain, uint32_t packed, int64_t offset)
{
  qnsd_cli_ctx *s = f->session;
  write_timeout_step(f);
  io_mode mode;
  if (place(f, offset, &mode) < 0) return -1;
  qnsd_req_begin(s);
  sd_blob_put_u64(&s->req, "fd", f->fd);
  sd_blob_put_u32(&s->req, "flags", 0);
  sd_blob_put_u32(&s->req, "len", plain);
  if (mode.positional) sd_blob_put_u64(&s->req, "offset", f->pos);
  sd_blob_put(&s->req, SD_BLOB_BINARY, "data", data, static_cast<int>(packed));
  sd_blob_attr *out[3];
  int st = qnsd_request(s, mode.positional ? QNSD_CMD_PWRITE : QNSD_CMD_WRITE, qnsd_pol_write, 3, out);
  uint32_t done = 0;
  if (st == QNSD_OK) {
    done = sd_blob_get_u32(out[2]);
    if (done > plain) st = qnsd_refuse_reply(s, "len=%u, sent %u", done, plain);
  }
  qnsd_cli_set_last_error(s, st);
  if (st != QNSD_OK) return -1;
  written_to(f, f->pos + done);
  return static_cast<int64_t>(done);
}

// Moves the server's position and caches the one it reports. After a failure f->pos still holds
// the old value.
int64_t qnsd_cli_lseek(qnsd_file_ctx *f, int64_t offset, int whence)
{
  qnsd_cli_ctx *s = f->session;
  LOGV(QNSD_TAG, "offset=%llu mode=%d\n", static_cast<unsigned long long>(offset), whence);
  qnsd_req_begin(s);
  sd_blob_put_u64(&s->req, "fd", f->fd);
  sd_blob_put_u64(&s->req, "offset", static_cast<uint64_t>(offset));
  // Widened through int64_t so that a negative whence would keep its sign in the 64-bit field.
  sd_blob_put_u64(&s->req, "mode", static_cast<uint64_t>(static_cast<int64_t>(whence)));
  sd_blob_attr *out[3];
  int st = qnsd_request(s, QNSD_CMD_SEEK, qnsd_pol_seek, 3, out);
  /* From the start, the server lands where it was sent. */
  if (st == QNSD_OK && whence == SEEK_SET && sd_blob_get_u64(out[2]) != static_cast<uint64_t>(offset))
    st = qnsd_refuse_reply(s, "offset=%llu, sent %llu", static_cast<unsigned long long>(sd_blob_get_u64(out[2])),
                           static_cast<unsigned long long>(offset));
  qnsd_cli_set_last_error(s, st);
  if (st != QNSD_OK) return -1;
  f->pos = sd_blob_get_u64(out[2]);
  return static_cast<int64_t>(f->pos);
}

int qnsd_cli_fsync(qnsd_file_ctx *f)
{
  qnsd_cli_ctx *s = f->session;
  qnsd_req_begin(s);
  sd_blob_put_u64(&s->req, "fd", f->fd);
  sd_blob_attr *out[2];
  const int st = qnsd_request(s, QNSD_CMD_FLUSH, qnsd_pol_base, 2, out);
  qnsd_cli_set_last_error(s, st);
  return st == QNSD_OK ? 0 : -1;
}

// A known end is set to len exactly, so it can shrink here, unlike after a write. The closing seek
// by 0 from the current position moves nothing but reloads f->pos from the server; if it fails,
// the result is -1 although the truncate itself went through.
int qnsd_cli_ftruncate(qnsd_file_ctx *f, uint64_t len)
{
  qnsd_cli_ctx *s = f->session;
  qnsd_req_begin(s);
  sd_blob_put_u64(&s->req, "fd", f->fd);
  sd_blob_put_u64(&s->req, "len", len);
  sd_blob_attr *out[2];
  const int st = qnsd_request(s, QNSD_CMD_TRUNCATE, qnsd_pol_base, 2, out);
  qnsd_cli_set_last_error(s, st);
  if (st != QNSD_OK) return -1;
  if (f->end_known) f->end = len;
  return qnsd_cli_lseek(f, 0, SEEK_CUR) < 0 ? -1 : 0;
}

// Takes any handle that cli_get_ctx resolves. Code 0 is answered through file_info and needs a
// buffer of at least sizeof(os_file_info_t), so the -1 length shorthand works only for the other
// codes.
int qnsd_cli_ioctl(void *handle, uint32_t code, void *data, int len)
{
  uint64_t fd = 0;
  qnsd_cli_ctx *s = cli_get_ctx(handle, &fd);
  if (s == nullptr) return -1;
  int st;
  if (code == 0) {
    if (data == nullptr || len < static_cast<int>(sizeof(os_file_info_t))) {
      ERRP_SET(s->errp, VERR_INVALID_PARAMETER, nullptr);
      return -1;
    }
    st = file_info(s, fd, static_cast<os_file_info_t *>(data));
    const auto *info = static_cast<const os_file_info_t *>(data);
    // Only a file handle has an end to remember, hence the look at the kind word before the cast;
    // a negative size is not taken as a length.
    if (st == QNSD_OK && *static_cast<const uint32_t *>(handle) == QNSD_KIND_FILE && info->size >= 0)
      learn_end(static_cast<qnsd_file_ctx *>(handle), static_cast<uint64_t>(info->size));
  } else {
    st = qnsd_fctl(s, fd, code, data, len);
  }
  qnsd_cli_set_last_error(s, st);
  return st == QNSD_OK ? 0 : -1;
}

// Asks the server on each call. As a side effect the size becomes the file's known end, so from
// then on a read that stops short before it is refused.
int64_t qnsd_cli_get_size(qnsd_file_ctx *f)
{
  os_file_info_t info{};
  if (qnsd_cli_ioctl(f, 0, &info, sizeof info) != 0) return -1;
  return info.size;
}

// Gives the offset the server reports, not the cached f->pos, and refreshes the known end just
// like qnsd_cli_get_size.
int64_t qnsd_cli_get_offset(qnsd_file_ctx *f)
{
  os_file_info_t info{};
  if (qnsd_cli_ioctl(f, 0, &info, sizeof info) != 0) return -1;
  return info.offset;
}

int qnsd_cli_set_fd_read_timeout(qnsd_file_ctx *f, int ms)
{
  return fd_timeout(f, QNSD_FCTL_RTIMEOUT, ms, "set_read_timeout");
}

int qnsd_cli_set_fd_write_timeout(qnsd_file_ctx *f, int ms)
{
  return fd_timeout(f, QNSD_FCTL_WTIMEOUT, ms, "set_write_timeout");
}

// The codec belongs to the session, so every file opened on it gives the same answer.
uint32_t qnsd_cli_get_pack_type(qnsd_file_ctx *f) { return f->session->codec.id; }

int qnsd_cli_srv_feature_v182(void *handle)
{
  if (handle == nullptr) return 0;
  const uint32_t kind = *static_cast<const uint32_t *>(handle);
  // The kind word is checked first, so a directory handle gets 0 without being resolved to its
  // session.
  if (kind != QNSD_KIND_SESSION && kind != QNSD_KIND_FILE) return 0;
  qnsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
  return s != nullptr && s->feat_chain_copy ? 1 : 0;
}

}  // extern "C"
