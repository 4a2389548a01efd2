/* The log record: its encoding, decoding and read-back text line, the record
 * sinks of one log call (network callback, file callback, channels), the log
 * readers and the table through which the logger reaches all of this. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>

#include "libbsv/bsv.h"
#include "libbsv/bsv_int.h"
#include "libbsv/bsv_type_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_sync.h"

namespace {

// Packs each log call into one binary record and hands it in turn to the network callback, the
// file callback and the reader channels. Integers are stored low byte first and six NUL-ended
// texts follow, which is the layout that unpacking expects. On the other side, a reader owns a
// channel and a decoder: it pulls batches from the ring, steps through the length-prefixed records
// and can print each as a text line. Pointers handed out by the reading calls lead into the
// reader's own batch, so they hold only until the next read or close.
constexpr const char *kTag = "bsv";
/* The build root of the product's source tree, cut from source paths. */
constexpr const char kBuildRoot[] = "/qnbd/build/";
static_assert(sizeof kBuildRoot - 1 == 12);
constexpr size_t kBatchSize = 4096;

// Shifting keeps the stored order independent of the host: put_le(p, 0x1234, 2) writes 34 then 12.
void put_le(uint8_t *p, uint64_t v, int size)
{
  for (int i = 0; i < size; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

/* Appends the texts in order; a text that does not fit is cut, ends with its
 * NUL in the last byte, and the texts after it are left out. */
class TextPacker {
 public:
  TextPacker(char *p, size_t room) : p_(p), room_(room) {}
  void add(const char *s)
  {
    if (full_) return;
    if (s == nullptr) s = "";
    const size_t n = strlen(s) + 1;
    if (n <= room_ - used_) {
      memcpy(p_ + used_, s, n);
      used_ += n;
      return;
    }
    // With 6 bytes left, "defghij" needs 8, so 5 characters and a NUL are stored and the packer is
    // full. With no byte left nothing is written, and the previous text keeps its own NUL.
    const size_t fit = room_ - used_;
    if (fit > 0) {
      memcpy(p_ + used_, s, fit - 1);
      p_[used_ + fit - 1] = '\0';
      used_ += fit;
    }
    full_ = true;
  }
  size_t used() const { return used_; }

 private:
  char *p_;
  size_t room_;
  size_t used_ = 0;
  bool full_ = false;
};

/* Bounded appends that cut what does not fit and never report more than
 * they wrote. */
class LineOut {
 public:
  // The size must be at least 1, since the terminator is written at once.
  LineOut(char *buf, size_t size) : p_(buf), size_(size) { p_[0] = '\0'; }
  void addf(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
  {
    if (len_ + 1 >= size_) return;
    va_list ap;
    va_start(ap, fmt);
    const int r = vsnprintf(p_ + len_, size_ - len_, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored. With size 16, 11 characters
    // present and 13 more wanted, the length becomes min(24, 15) = 15, leaving the last byte for
    // the NUL.
    if (r > 0) len_ = std::min(len_ + static_cast<size_t>(r), size_ - 1);
    p_[len_] = '\0';
  }
  size_t len() const { return len_; }

 private:
  char *p_;
  size_t size_;
  size_t len_ = 0;
};

void dispatch(uint32_t word, const char *tag, const char *file, int line, const char *func, const char *msg)
{
  bsv_log_dispatch(word, tag, file, line, func, msg);
}

const log2_record_ops kOps = {dispatch, bsv_exit, bsv_set_udp_sink, bsv_set_file_sink, bsv_set_udps};

}  // namespace

// The bytes from pos up to fill are records already taken from the ring but not yet returned. The
// reader owns both the channel and the decoder.
struct bsv_log_reader {
  bsv_chan *chan;
  bsv_value_ctx *value;
  uint8_t batch[kBatchSize];
  uint32_t fill;
  uint32_t pos;
};

extern "C" {

// The buffer must hold BSV_LOG_FIXED_SIZE + BSV_LOG_TEXT_MAX bytes. Returns the bytes used, which
// vary with the texts, or -1 for a null buffer.
int bsv_log_pack(void *buf, int level, const char *tag, const char *file, int line, const char *func, const char *msg)
{
  if (buf == nullptr) return -1;
  auto *p = static_cast<uint8_t *>(buf);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  put_le(p, static_cast<uint64_t>(ts.tv_sec), 8);
  put_le(p + 8, static_cast<uint64_t>(ts.tv_nsec / 1000), 4);
  put_le(p + 12, static_cast<uint32_t>(os_getpid()), 4);
  put_le(p + 16, os_thread_id(), 4);
  p[20] = static_cast<uint8_t>(level);

  char tid_name[256];
  char line_text[16];
  os_thread_name_get(tid_name, sizeof tid_name);
  snprintf(line_text, sizeof line_text, "%d", line);
  TextPacker texts(reinterpret_cast<char *>(p + BSV_LOG_FIXED_SIZE), BSV_LOG_TEXT_MAX);
  // The order must match the text fields of the log schema, as texts are found by counting NULs.
  // The message comes last, so an overlong one is cut without costing the texts before it.
  for (const char *t :
       {tag, static_cast<const char *>(tid_name), file, static_cast<const char *>(line_text), func, msg})
    texts.add(t);
  return BSV_LOG_FIXED_SIZE + static_cast<int>(texts.used());
}

// Copies no text: the pointers in out lead into rec, or to an empty string for a text that is
// absent, so rec must outlive out. The context must be built from the log schema, because the
// indexes are positions in it.
int bsv_log_unpack(const void *rec, int len, bsv_value_ctx *ctx, bsv_log_t *out)
{
  if (rec == nullptr || ctx == nullptr || out == nullptr || len <= 0) return -1;
  auto num = [&](int idx) { return bsv_value_get(ctx, rec, len, idx); };
  auto text = [&](int idx) { return reinterpret_cast<const char *>(static_cast<uintptr_t>(num(idx))); };
  out->sec = num(BSV_LOG_SEC);
  out->usec = static_cast<uint32_t>(num(BSV_LOG_USEC));
  out->pid = static_cast<uint32_t>(num(BSV_LOG_PID));
  out->tid = static_cast<uint32_t>(num(BSV_LOG_TID));
  out->level = static_cast<uint32_t>(num(BSV_LOG_LEVEL));
  out->tag = text(BSV_LOG_TAG);
  out->tid_name = text(BSV_LOG_TID_NAME);
  out->file = text(BSV_LOG_FILE);
  out->line = text(BSV_LOG_LINE);
  out->func = text(BSV_LOG_FUNC);
  out->msg = text(BSV_LOG_MSG);
  return 0;
}

void bsv_log_dispatch(uint32_t word, const char *tag, const char *file, int line, const char *func, const char *msg)
{
  // This layer logs under "bsv" itself, even while the registry mutex is held (a filter's decoder
  // is made under it). Dispatching such a record would lock that mutex again and hang.
  if (tag != nullptr && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0)) return;
  bsv_reg_log();
  // "/qnbd/build/src/a.cpp" is recorded as "src/a.cpp"; other paths stay whole.
  if (file != nullptr && strncmp(file, kBuildRoot, sizeof kBuildRoot - 1) == 0) file += sizeof kBuildRoot - 1;

  uint8_t rec[BSV_LOG_REC_MAX];
  const int len = bsv_log_pack(rec, static_cast<int>(word & 0xff), tag, file, line, func, msg);
  if (len <= 0) return;

  // The callback may be removed between this check and the call. That is harmless, since call_udp
  // looks again under the lock; the check only saves packing a datagram nobody takes.
  if ((word & (LOG2_F_BSV | LOG2_F_BSV_ONLY)) != 0 && bsvi::have_udp()) {
    uint8_t dgram[BSV_UDP_MAX];
    const int n = bsv_udp_pack(dgram, 0, rec, len);
    if (n > 0) bsvi::call_udp(word, dgram, n);
  }
  bsvi::call_file(word, rec, len);
  // The reader count is tested without the registry mutex, so a log call with no readers never
  // waits for it.
  if (bsvi::log_has_readers()) bsvi::write_channels(bsvi::log_kind(), rec, len);
}

const log2_record_ops *bsv_log_record_ops(void) { return &kOps; }

bsv_log_reader *bsv_open_log(void)
{
  // bsv_open finds kinds by name, so the log kind must be registered first. After bsv_exit this
  // call registers it again.
  bsv_reg_log();
  char err[BSV_ERR_SIZE] = "";
  bsv_chan *chan = bsv_open("log", err);
  if (chan == nullptr) {
    LOGE(kTag, "bsv_open(log), error: %s\n", err);
    return nullptr;
  }
  bsv_value_ctx *value = bsv_value_init(BSV_LOG_SCHEMA, 0);
  if (value == nullptr) {
    LOGE(kTag, "bsv_value_init(log) [%s], failed\n", BSV_LOG_SCHEMA);
    bsv_close(chan);
    return nullptr;
  }
  auto *r = static_cast<bsv_log_reader *>(os_malloc0(sizeof(bsv_log_reader)));
  if (r == nullptr) {
    bsv_value_exit(value);
    bsv_close(chan);
    return nullptr;
  }
  r->chan = chan;
  r->value = value;
  return r;
}

void bsv_close_log(bsv_log_reader *reader)
{
  if (reader == nullptr) return;
  bsv_close(reader->chan);
  bsv_value_exit(reader->value);
  os_free(reader);
}

// Returns the record's length, 0 when there is nothing to read, or -1 on an error. The ring is
// read again only once the current batch is used up.
int bsv_read_raw_log(bsv_log_reader *h, const void **out)
{
  BSV_CHK("h != NULL", h != nullptr, -1);
  if (h->pos >= h->fill) {
    h->pos = h->fill = 0;
    if (h->chan->ring == nullptr) return 0;
    const int64_t n = rbuf_read(h->chan->ring, h->batch, sizeof h->batch);
    if (n <= 0) return 0;
    h->fill = static_cast<uint32_t>(n);
  }
  uint16_t vlen = 0;
  if (h->fill - h->pos < sizeof vlen) {
    h->pos = h->fill;
    return 0;
  }
  memcpy(&vlen, h->batch + h->pos, sizeof vlen);
  // The check above leaves at least two bytes, so this unsigned subtraction cannot wrap. With pos
  // 0, fill 50 and a length of 30, the record starts at byte 2 and the next prefix at 32.
  if (vlen == 0 || vlen > h->fill - h->pos - sizeof vlen) {
    /* The rest of this batch cannot be trusted. */
    h->pos = h->fill;
    BSV_CHK("vlen != 0", false, -1);
  }
  if (out != nullptr) *out = h->batch + h->pos + sizeof vlen;
  h->pos += vlen + sizeof vlen;
  return vlen;
}

int bsv_read_log(bsv_log_reader *h, int *log_level, char *text, int size)
{
  BSV_CHK("h != NULL", h != nullptr, -1);
  BSV_CHK("log_level != NULL", log_level != nullptr, -1);
  if (text == nullptr || size <= 0) return -1;
  // Cleared before reading, so the caller finds an empty string when no record comes back.
  text[0] = '\0';
  const void *rec = nullptr;
  const int n = bsv_read_raw_log(h, &rec);
  if (n <= 0) return n;
  bsv_log_t v;
  if (bsv_log_unpack(rec, n, h->value, &v) != 0) return -1;
  *log_level = static_cast<int>(v.level);

  const time_t sec = static_cast<time_t>(v.sec);
  struct tm tm;
  localtime_r(&sec, &tm);
  LineOut out(text, static_cast<size_t>(size));
  out.addf("%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  out.addf("%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(v.usec / 1000));
  out.addf("%-5s %d --- [%s] %s %s(): %s", log_level_2_upper(static_cast<int>(v.level)), static_cast<int>(v.pid),
           v.tid_name, v.tag, v.func, v.msg);
  return static_cast<int>(out.len());
}

}  // extern "C"
