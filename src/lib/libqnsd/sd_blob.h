/* Payload encoding of the qnsd protocol: a tree of typed, optionally named
 * attributes, big-endian and 4-byte aligned. Requests are built in one
 * growable buffer per session; replies are parsed in place by a table of
 * wanted fields. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type ids (bits 24-30 of the header word). */
enum {
  SD_BLOB_UNSPEC = 0,
  SD_BLOB_ARRAY = 1,
  SD_BLOB_TABLE = 2,
  SD_BLOB_BINARY = 3,
  SD_BLOB_STRING = 4,
  SD_BLOB_INT64 = 5,
  SD_BLOB_INT32 = 6,
  SD_BLOB_INT16 = 7,
  SD_BLOB_INT8 = 8,
  SD_BLOB_TYPE_MAX = 8,
};

#define SD_BLOB_NAMED 0x80000000u
#define SD_BLOB_LEN_MASK 0x00ffffffu
#define SD_BLOB_TYPE_SHIFT 24

/* One attribute on the wire: header word, then (named) u16 name length, the
 * name and its NUL, zeroes up to the data. */
typedef struct sd_blob_attr {
  uint32_t id_len; /* big-endian header word */
  uint8_t data[];
} sd_blob_attr;

typedef struct sd_blob_buf sd_blob_buf;
/* 1 when buf->buf has at least `missing` more bytes, 0 when it could not grow. */
typedef int (*sd_blob_grow_fn)(sd_blob_buf *buf, int missing);

/* The request buffer: starts zeroed (empty), only grows, reused per request. */
struct sd_blob_buf {
  sd_blob_attr *head; /* current top attribute */
  uint8_t *buf;
  uint32_t buflen;
  sd_blob_grow_fn grow;
};

/* One wanted reply field: null names are skipped; type 0 accepts any. */
typedef struct sd_blob_policy {
  const char *name;
  uint32_t type;
} sd_blob_policy;

/* Header-word fields (host order). */
uint32_t sd_blob_id(const sd_blob_attr *attr);
uint32_t sd_blob_raw_len(const sd_blob_attr *attr);
uint32_t sd_blob_pad_len(const sd_blob_attr *attr); /* rounded up to 4 */
int sd_blob_is_named(const sd_blob_attr *attr);
uint16_t sd_blob_name_len(const sd_blob_attr *attr); /* 0 when unnamed */
const char *sd_blob_name(const sd_blob_attr *attr);  /* "" when unnamed */
void *sd_blob_data(const sd_blob_attr *attr);
/* May be negative for a malformed attribute: check it first. */
int64_t sd_blob_data_len(const sd_blob_attr *attr);

/* Building: 0 / pointer on success, -1 / null when the buffer cannot grow. */
int sd_blob_buf_init(sd_blob_buf *buf, int type);
void sd_blob_buf_free(sd_blob_buf *buf);
int sd_blob_buf_grow_default(sd_blob_buf *buf, int missing);
sd_blob_attr *sd_blob_new_attr(sd_blob_buf *buf, sd_blob_attr **pos, int type, int data_len);
sd_blob_attr *sd_blob_append(sd_blob_buf *buf, int type, int data_len);
sd_blob_attr *sd_blob_new_named(sd_blob_buf *buf, int type, const char *name, int data_len, void **data);
int sd_blob_put(sd_blob_buf *buf, int type, const char *name, const void *src, int len);
int sd_blob_put_string(sd_blob_buf *buf, const char *name, const char *text);
int sd_blob_put_u32(sd_blob_buf *buf, const char *name, uint32_t v);
int sd_blob_put_u64(sd_blob_buf *buf, const char *name, uint64_t v);
sd_blob_attr *sd_blob_reserve_data(sd_blob_buf *buf, const char *name, int len, void **data);
void sd_blob_nest_close(sd_blob_buf *buf, sd_blob_attr *attr, int data_len);

/* Reading. */
int sd_blob_check_len(const void *data, int64_t len, int type);
int sd_blob_check_attr(const sd_blob_attr *attr, int name_required); /* 1 valid, 0 not */
int sd_blob_parse(const sd_blob_policy *policy, int count, sd_blob_attr **out, const void *data, int64_t len);
int cli_blobmsg_parse(const sd_blob_policy *policy, int count, sd_blob_attr **out, const void *data, int64_t len);
uint32_t sd_blob_get_u32(const sd_blob_attr *attr);
uint64_t sd_blob_get_u64(const sd_blob_attr *attr);
const char *sd_blob_get_string(const sd_blob_attr *attr);

#ifdef __cplusplus
}
#endif
