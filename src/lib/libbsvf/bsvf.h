/* Records as pcap packets: one record per packet, link type 146 + record
 * type, the file in the record type's byte order, each packet the record
 * without its leading time fields, which become the packet's time stamp.
 * Also the pcap hook through which the log file sink writes log records. */
#pragma once
#include <stdint.h>

#include "libbsv/bsv.h"
#include "liblog/log_file.h"
#include "libpal/mpcap/mpcap.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  BSVF_DLT_BASE = 146,
  BSVF_SNAPLEN = 65536,
  BSVF_TIME_SIZE = 12, /* sec and usec, which lead every record */
};

typedef struct bsvf_pcap {
  pcap_header *header;
  pcap_dumper *dumper;
  bsv_value_ctx *value;
} bsvf_pcap;

/* 146 + type for types 1 to 15, else -1 ("type=%d error\n"). */
int bsvf_type_2_dlt(int type);
bsvf_pcap *bsvf_pcap_create(const char *path, int type);
bsvf_pcap *bsvf_pcap_append(const char *path, int type);
bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type);
/* One packet, whole or not at all: 0, or -1 (records of 1 to 12 bytes fail
 * the check "len > 12"). */
int bsvf_pcap_write(bsvf_pcap *writer, const void *rec, int len);
int bsvf_pcap_set_fsize(bsvf_pcap *writer, int64_t cap);
int bsvf_pcap_flush(bsvf_pcap *writer);
void bsvf_pcap_close(bsvf_pcap *writer);

/* The log file sink's pcap hook: log records (type 1) to a pcap file. */
const log_file_pcap_ops *bsvf_log_pcap_ops(void);

#ifdef __cplusplus
}
#endif
