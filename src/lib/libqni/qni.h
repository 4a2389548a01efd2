/* The qni container: a copy-on-write block cache over another device (a
 * "?wcache=" URL or a "cache_wfile" project) or a software-RAID set (a
 * "raid_raw" / "raid_mdadm" project), presented as one device. The source of
 * a cache is never written. Failures after open go into the error record
 * handed to the open, which must outlive the handle. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/verr.h"
#include "libraid/raid.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QNI_TAG "qni"
#define QNI_BLOCK_SIZE 0x100000u
#define QNI_HEAD_SIZE 24u

/* One table per engine. */
typedef struct qni_engine_ops {
  const char *name;
  void *(*open)(void *req);
  int (*close)(void *h);
  int (*info)(void *h, char *text, uint32_t size); /* optional */
  uint64_t (*size)(void *h);
  uint32_t (*sector_size)(void *h);
  int64_t (*pread)(void *h, void *buf, uint64_t len, uint64_t offset);
  int64_t (*pwrite)(void *h, const void *buf, uint64_t len, uint64_t offset);
  int (*sync)(void *h);
  uint64_t (*share_key)(void *h); /* the storage's identity (bd_ctx.share_key), 0: none */
  /* optional: 1 when writes are taken, 0 with the reason in errp */
  int (*writable)(void *h, errp_t *errp);
  /* optional: the device as one storage and the leaf storages under it
   * (raid_disk_ops.identity and .leaves); null: its share key */
  int (*identity)(void *h, raid_leaf *id);
  int (*leaves)(void *h, raid_leaf *out, int max);
} qni_engine_ops;

typedef struct qni_handle {
  const qni_engine_ops *ops;
  void *engine;
} qni_handle;

/* What qni_open hands to libfcache_open. */
typedef struct fcache_open_req {
  const char *source;      /* wcache: the cache URL; project: "raw_file" */
  const char *caller_url;  /* wcache: as the block layer's caller gave it */
  const char *cache_file;  /* "wcache" / "cache_file": path, "memory" or "" */
  const char *project_url; /* project mode */
  const char *project_query;
  uint32_t oflag;
  uint64_t max_read_cache; /* "wcache_max_size", 0: no limit */
  uint8_t read_cache;      /* low byte of "wcache_read" */
  void *user;
  errp_t *errp;
} fcache_open_req;

typedef struct fcache_ctx fcache_ctx;

void qni_lib_init(void);

/* The plug-in operations. */
void *qni_open(const char *url, uint32_t oflag, void *user, errp_t *errp, const char *caller_url);
int qni_close(void *h);
int qni_get_info(void *h, char *text, uint32_t size);
uint64_t qni_get_size(void *h);
uint32_t qni_get_sector_size(void *h);
int64_t qni_pread(void *h, void *buf, uint64_t len, uint64_t offset);
int64_t qni_pwrite(void *h, const void *buf, uint64_t len, uint64_t offset);
int qni_sync(void *h);
uint64_t qni_share_key(void *h);
/* Whether the device takes writes, asked by a set over it: 1, or 0 with the
 * reason in errp (a set missing a member at any depth, a read-only cache). */
int qni_writable(void *h, errp_t *errp);
/* The device as one storage, and the leaf storages under it at any depth
 * (see raid_disk_ops): 0 / their number, or -1 when the engine cannot tell. */
int qni_identity(void *h, raid_leaf *id);
int qni_leaves(void *h, raid_leaf *out, int max);
/* The same for a block-layer device (a bd_ctx): a qni device answers through
 * its engine, any other device is its storage's window. */
int qni_bd_identity(void *bd, raid_leaf *id);
int qni_bd_leaves(void *bd, raid_leaf *out, int max);

/* The cache engine. */
fcache_ctx *libfcache_open(const fcache_open_req *req);
int libfcache_close(fcache_ctx *ctx);
int64_t libfcache_pread(fcache_ctx *ctx, void *buf, uint64_t len, uint64_t offset);
int64_t libfcache_pwrite(fcache_ctx *ctx, const void *buf, uint64_t len, uint64_t offset);
int libfcache_sync(fcache_ctx *ctx);
uint64_t libfcache_get_size(fcache_ctx *ctx);
uint32_t libfcache_get_sector_size(fcache_ctx *ctx);
/* The cache file's identity as the device's share key; 0 in memory mode. */
uint64_t libfcache_share_key(fcache_ctx *ctx);
/* 1 when this open takes writes (into the cache: the source is never
 * written, whatever it is), else 0 with the reason in errp. */
int libfcache_writable(fcache_ctx *ctx, errp_t *errp);
/* The storages a cache's bytes come from: its cache file and its source's. */
int libfcache_leaves(fcache_ctx *ctx, raid_leaf *out, int max);

/* The identity of the source a cache over url caches: every spelling of one
 * source (escapes, the order of the query's keys, the case of scheme and
 * host, a local file's links) gives the same text, two sources never do.
 * It holds the source's secrets: it is compared, never shown nor stored.
 * 0, or -1 when it does not fit out. */
int qni_source_ident(const char *url, char *out, size_t size);
/* "%x.cache" of the CRC-32 of text; 0, or -1 when it does not fit. */
int qni_cache_file_name(const char *text, char *buffer, size_t size);
/* Writes a "cache_wfile" project: 0, or negative. */
int qni_create_wcache_proj(const char *project_path, const char *source_url, const char *cache_path);

const qni_engine_ops *qni_cache_wfile_engine(void);
const qni_engine_ops *qni_raid_engine(void);

/* A RAID set from a project (raid_ctx, or null with the reason in errp). */
struct conf_handle;
void *qni_raid_open(const char *type, struct conf_handle *conf, const char *project_path, uint32_t oflag, void *user,
                    errp_t *errp);

#ifdef __cplusplus
}
#endif
