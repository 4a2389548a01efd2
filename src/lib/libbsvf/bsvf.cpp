/* The record-to-pcap layer: the writer of one record type and the hook that
 * gives the log file sink its pcap files of log records. */
#include "libbsvf/bsvf.h"

#include "libbsv/bsv_int.h"
#include "libpal/env/os_malloc.h"

namespace {

// Writes records of one type to a pcap file, moving each record's leading time into the packet
// header and storing the rest as packet data. A writer joins a decoder for the time fields, a pcap
// handle carrying the link type, and the dumper that owns the output. The hook table wraps the
// same calls for the log file sink, passing the writer as an untyped pointer.
constexpr const char *kTag = "bsvf";

void *hook_open(const char *path, int append) { return bsvf_pcap_create_imp(path, append, bsv_log_type()); }

// The result is that of the write alone; the size cap and the flush follow for each record, even
// after a failed write. A null writer counts as success here.
int hook_write(void *w, const void *rec, int len, int32_t cap)
{
  auto *writer = static_cast<bsvf_pcap *>(w);
  if (writer == nullptr) return 0;
  const int r = bsvf_pcap_write(writer, rec, len);
  bsvf_pcap_set_fsize(writer, cap);
  bsvf_pcap_flush(writer);
  return r;
}

void hook_close(void *w) { bsvf_pcap_close(static_cast<bsvf_pcap *>(w)); }

int hook_reopen(void *w)
{
  auto *writer = static_cast<bsvf_pcap *>(w);
  return writer != nullptr ? pcap_dump_reopen(writer->dumper) : 0;
}

const log_file_pcap_ops kHook = {hook_open, hook_write, hook_close, hook_reopen};

}  // namespace

extern "C" {

// Types 1 to 15 map to BSVF_DLT_BASE + type; 0 and 16 are refused with -1.
int bsvf_type_2_dlt(int type)
{
  if (type < 1 || type > 15) {
    LOGE(kTag, "type=%d error\n", type);
    return -1;
  }
  return BSVF_DLT_BASE + type;
}

bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type)
{
  if (path == nullptr) return nullptr;
  const int dlt = bsvf_type_2_dlt(type);
  if (dlt < 0) return nullptr;
  // The zeroed memory lets each failure below call bsvf_pcap_close, which skips the handles not
  // yet made.
  auto *w = static_cast<bsvf_pcap *>(os_malloc0(sizeof(bsvf_pcap)));
  if (w == nullptr) return nullptr;
  w->value = bsv_type_open_value(type);
  if (w->value == nullptr) {
    LOGD(kTag, "bsv_value_init_form_type failed.\n");
    bsvf_pcap_close(w);
    return nullptr;
  }
  w->header = pcap_open_dead(dlt, BSVF_SNAPLEN, bsv_type_get_os_endian(type));
  if (w->header == nullptr) {
    LOGD(kTag, "pcap_open_dead failed.\n");
    bsvf_pcap_close(w);
    return nullptr;
  }
  w->dumper = append != 0 ? pcap_dump_open_append(w->header, path) : pcap_dump_open(w->header, path);
  if (w->dumper == nullptr) {
    LOGD(kTag, "pcap_dump_open failed.\n");
    bsvf_pcap_close(w);
    return nullptr;
  }
  return w;
}

bsvf_pcap *bsvf_pcap_create(const char *path, int type) { return bsvf_pcap_create_imp(path, 0, type); }

bsvf_pcap *bsvf_pcap_append(const char *path, int type) { return bsvf_pcap_create_imp(path, 1, type); }

int bsvf_pcap_write(bsvf_pcap *w, const void *rec, int len)
{
  if (w == nullptr || rec == nullptr || len <= 0) return -1;
  // A record with nothing after its time is refused as well, so a packet is never empty.
  if (!(len > BSVF_TIME_SIZE)) {
    LOGE(kTag, "expr[%s]: chk_assert failed\n", "len > 12");
    pl_dump_stack();
    return -1;
  }
  pcap_pkthdr h;
  // The first two schema fields must be seconds and microseconds. The pcap header holds 32-bit
  // seconds, so the upper half is dropped.
  h.sec = static_cast<uint32_t>(bsv_value_get(w->value, rec, len, 0));
  h.usec = static_cast<uint32_t>(bsv_value_get(w->value, rec, len, 1));
  // The time is not stored twice: a 100-byte record becomes an 88-byte packet.
  h.caplen = h.len = static_cast<uint32_t>(len - BSVF_TIME_SIZE);
  return pcap_dump_write(w->dumper, &h, static_cast<const uint8_t *>(rec) + BSVF_TIME_SIZE);
}

int bsvf_pcap_set_fsize(bsvf_pcap *w, int64_t cap) { return w != nullptr ? pcap_dump_set_fsize(w->dumper, cap) : -1; }

int bsvf_pcap_flush(bsvf_pcap *w) { return w != nullptr ? pcap_dump_flush(w->dumper) : -1; }

// Also takes a half-built writer. The dumper is closed before the handle it was opened from.
void bsvf_pcap_close(bsvf_pcap *w)
{
  if (w == nullptr) return;
  if (w->value != nullptr) bsv_value_exit(w->value);
  if (w->dumper != nullptr) pcap_dump_close(w->dumper);
  if (w->header != nullptr) pcap_close(w->header);
  os_free(w);
}

const log_file_pcap_ops *bsvf_log_pcap_ops(void) { return &kHook; }

}  // extern "C"
