/* Typed records: schemas and their field decoder, the log record's encoding,
 * the registry of record kinds with their reader channels (rings that a live
 * log view reads), the read-back text line, and the UDP envelope in which a
 * record travels to a collector. Records tagged "bsv" or "net" never enter
 * the record sinks, so the sinks cannot feed themselves. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "liblog/log2_backend.h"
#include "libpal/qexpr/qexpr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record types. */
enum {
  BSV_TYPE_LOG = 1,    /* log record, native byte order */
  BSV_TYPE_LOG_BE = 2, /* log record, big-endian */
  BSV_TYPE_LOG_EX = 3, /* log record with processor and interrupt level */
  BSV_TYPE_UDP = 5,    /* envelope body */
  BSV_TYPE_UDP_BE = 6,
};

/* Field type codes (the filter's value types). */
enum {
  BSV_VT_U8 = QEXPR_VT_U8,
  BSV_VT_U16 = QEXPR_VT_U16,
  BSV_VT_U32 = QEXPR_VT_U32,
  BSV_VT_U64 = QEXPR_VT_U64,
  BSV_VT_STR = QEXPR_VT_STR,
};

#define BSV_LOG_SCHEMA "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"
#define BSV_LOG_EX_SCHEMA \
  "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str"
#define BSV_UDP_SCHEMA \
  "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str"

enum {
  BSV_LOG_FIXED_SIZE = 21,  /* sec, usec, pid, tid, level */
  BSV_LOG_TEXT_MAX = 1449,  /* the six texts with their NULs */
  BSV_LOG_REC_MAX = 1470,   /* BSV_LOG_FIXED_SIZE + BSV_LOG_TEXT_MAX */
  BSV_LOG_KIND_MAX = 1472,  /* largest block of the log kind's rings */
  BSV_UDP_HEADER_SIZE = 42, /* magic to type_id */
  BSV_UDP_BODY_MAX = 1430,  /* host name and record together */
  BSV_UDP_MAX = 1472,       /* datagram with its CRC byte */
  BSV_KIND_MAX = 8,
  BSV_READER_MAX = 8,
  BSV_ERR_SIZE = 4096,
  BSV_NAME_SIZE = 32,
};

/* Log record fields, in schema order. */
enum {
  BSV_LOG_SEC = 0,
  BSV_LOG_USEC,
  BSV_LOG_PID,
  BSV_LOG_TID,
  BSV_LOG_LEVEL,
  BSV_LOG_TAG,
  BSV_LOG_TID_NAME,
  BSV_LOG_FILE,
  BSV_LOG_LINE,
  BSV_LOG_FUNC,
  BSV_LOG_MSG,
  BSV_LOG_FIELDS,
};

/* Envelope flags. */
enum {
  BSV_UDP_F_CRC = 0x02,    /* a CRC-8 byte ends the datagram */
  BSV_UDP_F_CIPHER = 0x04, /* bytes from offset 4 on are enciphered (RC4) */
};

typedef struct bsv_field {
  char name[BSV_NAME_SIZE];
  int32_t type;   /* BSV_VT_* */
  int32_t size;   /* -1 for texts */
  int32_t offset; /* fixed fields; the first text's for texts */
} bsv_field;

/* The field decoder of one schema. */
typedef struct bsv_value_ctx {
  const void *rec; /* the record last read */
  char *schema;
  int32_t first_text; /* index of the first text field; count_idx when none */
  int32_t order;      /* 0 native, 1 swapped */
  int32_t count_idx;  /* number of fields */
  bsv_field *val;
  int32_t text_offset; /* where the texts start */
} bsv_value_ctx;

/* A decoded log record; the texts point into the record ("" when missing). */
typedef struct bsv_log_t {
  uint64_t sec;
  uint32_t usec;
  uint32_t pid;
  uint32_t tid;
  uint32_t level;
  const char *tag;
  const char *tid_name;
  const char *file;
  const char *line;
  const char *func;
  const char *msg;
} bsv_log_t;

typedef struct bsv_chan bsv_chan;
typedef struct bsv_log_reader bsv_log_reader;

/* Registered record kind. */
typedef struct bsv_reg {
  const char *name;
  const char *schema;
  uint16_t type;
  int32_t order;
  uint32_t max_size;
  uint32_t slots;
  uint32_t readers;
  bsv_chan **chan;
} bsv_reg;

/* A record callback: the network record sink gets the sealed datagram, the
 * file record sink the record. */
typedef log2_record_cb bsv_sink_cb;

/* ---- schemas and decoding ---- */
bsv_value_ctx *bsv_value_init(const char *schema, int order);
void bsv_value_exit(bsv_value_ctx *ctx);
/* The schema of a record type, or null ("type=%d error: not found\n"). */
const char *bsv_type_schema(int type);
bsv_value_ctx *bsv_type_open_value(int type);
int bsv_type_get_os_endian(int type);
/* A field's value (texts: the address of the text, "" when the record ends
 * before it). Reads never leave the record's length. */
uint64_t bsv_value_get(bsv_value_ctx *ctx, const void *rec, int len, int idx);
uint8_t bsv_value_get_u8(bsv_value_ctx *ctx, const void *rec, int len, int idx);
uint32_t bsv_value_get_u32(bsv_value_ctx *ctx, const void *rec, int len, int idx);
uint64_t bsv_value_get_u64(bsv_value_ctx *ctx, const void *rec, int len, int idx);
const char *bsv_value_get_str(bsv_value_ctx *ctx, const void *rec, int len, int idx);
/* Index of a field name, or -1. */
int bsv_value_find(const bsv_value_ctx *ctx, const char *name);
/* For filters: 0 with out filled, -1 when the name is no field. */
int bsv_value_get_by_name(bsv_value_ctx *ctx, const void *rec, int len, const char *name, qexpr_value *out);

/* ---- log records ---- */
/* Encodes into buf (BSV_LOG_REC_MAX bytes): the record's length, or -1. */
int bsv_log_pack(void *buf, int level, const char *tag, const char *file, int line, const char *func, const char *msg);
/* Decodes the eleven fields: 0, or -1. */
int bsv_log_unpack(const void *rec, int len, bsv_value_ctx *ctx, bsv_log_t *out);
/* The record sinks of one log record (network callback, file callback, channels). */
void bsv_log_dispatch(uint32_t word, const char *tag, const char *file, int line, const char *func, const char *msg);
/* The record layer as the logger's table. */
const log2_record_ops *bsv_log_record_ops(void);

/* ---- registry and channels ---- */
int bsv_reg_log(void);
/* Registers the log kind once; its type id (1). */
int bsv_log_type(void);
/* 0 (also when already registered), -1 when all slots are taken. */
int bsv_reg_add(bsv_reg *kind);
void bsv_set_udp_sink(bsv_sink_cb cb, void *sink);
void bsv_set_file_sink(bsv_sink_cb cb, void *sink);
void bsv_set_udps(int on);
int bsv_get_udps(void);
/* "kind[?bsv_rbuf_size=SIZE]": a reader channel, or null with the reason in
 * err (BSV_ERR_SIZE bytes): "name does not exist", "memory allocation
 * failed", "no free reader slot". */
bsv_chan *bsv_open(const char *name, char *err);
void bsv_close(bsv_chan *chan);
/* Hands a filter to the channel (which frees it); null removes the filter. */
void bsv_chan_set_filter(bsv_chan *chan, qexpr_filter *filter);
/* Bytes of the channel's ring. */
uint64_t bsv_chan_ring_size(const bsv_chan *chan);
void bsv_exit(void);

/* ---- log readers ---- */
bsv_log_reader *bsv_open_log(void);
void bsv_close_log(bsv_log_reader *reader);
/* The next record: its length with *out at its bytes, 0 when none waits, -1. */
int bsv_read_raw_log(bsv_log_reader *reader, const void **out);
/* The next record as one text line (cut to size) and its level: the
 * line's length, 0 when none waits, negative on error. */
int bsv_read_log(bsv_log_reader *reader, int *level, char *text, int size);

/* ---- the UDP envelope ---- */
/* Envelope around a record of type (0: the log kind's) in buf (BSV_UDP_MAX
 * bytes), sealed: the datagram's length, or -1 when it would be too long. */
int bsv_udp_pack(void *buf, int type, const void *rec, int len);
int bsv_app_name_2_id(const char *name);
/* The fixed envelope key, 16 bytes. */
const uint8_t *bsv_udp_key(void);

#ifdef __cplusplus
}
#endif
