/* In-process plug-in engines behind the block layer: an engine exports one
 * comm_plugin_ops table, and a driver carries that table in its bdrv_ops and
 * uses the comm_plugin_* adapter operations for its own slots. The adapter
 * holds what every such driver needs: the size recorded at open, reads
 * clamped to it, writes cut on fixed-size devices, and the control codes. */
#pragma once
#include <stdint.h>

#include "libblock/bd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COMM_PLUGIN_VERSION 1u

/* One static table per engine. Members marked optional may be null. */
typedef struct comm_plugin_ops {
  uint32_t version;    /* COMM_PLUGIN_VERSION */
  const bdrv_ops *drv; /* the owning driver; its name is the "bd_type" */
  /* url: the block layer's working URL with its query; errp: the opening
   * device's last error, kept by the engine for every later failure; curl:
   * the URL as the caller gave it. Null with the reason in errp. */
  void *(*open)(const char *url, uint32_t oflag, void *user, errp_t *errp, const char *curl);
  int (*close)(void *h);                           /* 0, or -1 when a final write failed */
  int (*info)(void *h, char *text, uint32_t size); /* optional: free text, "" for none */
  uint64_t (*size)(void *h);                       /* device size in bytes */
  uint32_t (*sector_size)(void *h);
  uint32_t (*type)(void *h);                                                  /* optional: BD_TYPE_*; 6 without it */
  int64_t (*pread)(void *h, void *buf, uint64_t len, uint64_t offset);        /* bytes or negative */
  int64_t (*pwrite)(void *h, const void *buf, uint64_t len, uint64_t offset); /* bytes or negative */
  int (*sync)(void *h);                                                       /* optional; negative on failure */
  /* optional: identity of the storage behind the engine handle, the same for
   * every open of it (the bd_ctx's share_key); 0 or absent: none */
  uint64_t (*share_key)(void *h);
} comm_plugin_ops;

/* The adapter's driver handle. */
typedef struct comm_plugin_handle {
  void *engine;
  uint32_t type; /* device type as the adapter reports it */
  const comm_plugin_ops *ops;
} comm_plugin_handle;

/* The bdrv_ops slots of a plug-in driver. */
void *comm_plugin_open(const char *url, bdrv_open_req *req);
int comm_plugin_close(void *h);
int64_t comm_plugin_read(bd_ctx *ctx, void *h, int64_t offset, void *buf, uint64_t len);
int64_t comm_plugin_write(bd_ctx *ctx, void *h, int64_t offset, const void *buf, uint64_t len);
int64_t comm_plugin_size(bd_ctx *ctx, void *h);
int comm_plugin_ioctl(bd_ctx *ctx, void *h, uint32_t code, void *arg, uint32_t arglen);

/* Fills a plug-in driver: every slot of drv with the adapter operations,
 * carrying the engine's table (whose drv points back at drv). Called from
 * the driver's registration function; returns drv. */
const bdrv_ops *comm_plugin_driver(bdrv_ops *drv, const comm_plugin_ops *plugin, uint32_t type, const char *name,
                                   int (*probe)(const char *url, uint32_t oflag, const comm_plugin_ops *plugin));

/* For an engine whose URL's query is the service's alone: 0 when every key
 * of url's query is one the block layer reads or one of keys (a list ended
 * by null; null for none), else -1 with the first other key named in errp
 * (VERR_INVALID_PARAMETER). */
int bd_query_check_keys(const char *url, const char *const *keys, errp_t *errp);

#ifdef __cplusplus
}
#endif
