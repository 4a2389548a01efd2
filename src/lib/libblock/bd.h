/* The block device layer: a device URL becomes an open bd_ctx with one
 * positional read/write/size/flush/control interface whatever the storage.
 * Drivers (bdrv_ops tables) move bytes; the layer chooses the driver, keeps
 * the partition or sector-offset window, bridges unaligned I/O on disk-like
 * devices, encrypts, and answers the device control codes it owns.
 *
 * Offsets are volume-relative; -1 means the current position. Reads and
 * writes return byte counts or -1 with the reason in the device's last error;
 * opens return null with the reason in the caller's errp_t. */
#pragma once
#include <stdint.h>

#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/utils/pwritex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BD_MAGIC 0x474D4442u /* "BDMG" in memory */
#define BD_SECTOR_MAX 4096u

/* Device types (os_file_info_t numbering, extended). */
enum {
  BD_TYPE_DIR = 1,
  BD_TYPE_FILE = 2,    /* regular file or growing image */
  BD_TYPE_DEV = 3,     /* other device */
  BD_TYPE_FILE_UL = 4, /* file of unlimited size */
  BD_TYPE_DISK = 5,    /* block device, finished image */
  BD_TYPE_BDEV = 6,    /* fixed-size device (RAM disk, image) */
};

/* Size classes of bd_info. */
enum { BD_SIZE_FIXED = 1, BD_SIZE_EXTENSIBLE = 2, BD_SIZE_UNLIMITED = 3 };

/* Driver ids (bdrv_ops.type). */
enum {
  BDRV_FILE = 1,
  BDRV_KMEM = 2,
  BDRV_MEM = 3,
  BDRV_QNSD = 4,
  BDRV_CURL = 5,
  BDRV_QNZ = 6,
  BDRV_QNI = 7,
  BDRV_VDI = 8,
  BDRV_VMDK2 = 9,
  BDRV_SMIF = 10,
  BDRV_AFF4 = 11,
};

/* Device control codes, shared with the drivers and the storage engines. */
enum {
  BD_IOCTL_SYNC = 5,
  BD_IOCTL_SEEK = 6,             /* bd_seek_t, volume-relative */
  BD_IOCTL_SEEK_WHENCE = 7,      /* bd_seek_whence_t */
  BD_IOCTL_GET_OFFSET = 8,       /* uint64_t out */
  BD_IOCTL_TRUNCATE = 9,         /* bd_truncate_t */
  BD_IOCTL_GET_SECTOR_SIZE = 10, /* uint32_t out */
  BD_IOCTL_GET_SIZE_TYPE = 11,   /* uint32_t out: size class */
  BD_IOCTL_FINISH = 12,          /* finish a written image */
  BD_IOCTL_GET_PACK_TYPE = 13,   /* uint32_t out: codec id, 0 uncompressed */
  BD_IOCTL_GET_PACK_PARAM = 14,  /* bd_pack_param_t */
  BD_IOCTL_SET_PACK_PARAM = 15,  /* bd_pack_param_t */
  BD_IOCTL_GET_VOLUME = 16,      /* bd_volume_t out */
  BD_IOCTL_CHAIN_SUPPORT = 17,   /* uint32_t out */
  BD_IOCTL_CPREAD_BUF = 18,      /* bd_chain_buf_t */
  BD_IOCTL_CPWRITE_BUF = 19,     /* bd_chain_buf_t */
  BD_IOCTL_PWRITEX = 20,         /* bd_pwritex_t */
  BD_IOCTL_HASH_INIT = 21,
  BD_IOCTL_HASH_GET = 22,
  BD_IOCTL_HASH_CTL = 23,
  BD_IOCTL_HASH_GET2 = 24,
  BD_IOCTL_BCOUNT_INIT = 25,
  BD_IOCTL_BCOUNT_GET = 26,
  BD_IOCTL_PWRITEX_INIT = 27, /* bd_pwritex_init_t */
  BD_IOCTL_PWRITEX_MAX = 28,  /* uint64_t out */
  BD_IOCTL_GET_DRV_INFO = 29, /* os_file_info_t */
  BD_IOCTL_GET_INFO = 30,     /* bd_info */
  BD_IOCTL_GET_ERRP = 31,     /* errp_t out */
  BD_IOCTL_GET_URL = 32,      /* const char * out */
  BD_IOCTL_QNI_CACHE_NAME = 33,
};

/* Argument records of the control codes. */
typedef struct bd_seek_t {
  uint64_t offset;
} bd_seek_t;
typedef struct bd_seek_whence_t {
  uint64_t result; /* out: the new position */
  uint64_t offset;
  uint32_t whence; /* SEEK_SET, SEEK_CUR, SEEK_END */
} bd_seek_whence_t;
typedef struct bd_truncate_t {
  uint64_t length;
} bd_truncate_t;
typedef struct bd_pack_param_t {
  uint32_t new_image;
  uint32_t codec;
  uint32_t sector_size;
  uint64_t block_len;
} bd_pack_param_t;
typedef struct bd_volume_t {
  uint64_t start;
  uint64_t size;
} bd_volume_t;
typedef struct bd_chain_buf_t {
  const void *req;
  uint64_t req_len;
  void *reply;
  uint64_t reply_cap;
  int64_t reply_len; /* out: bytes of reply used */
} bd_chain_buf_t;
typedef struct bd_pwritex_t {
  uint32_t fill; /* not used: the fill comes from BD_IOCTL_PWRITEX_INIT */
  uint64_t offset;
  uint64_t length;
} bd_pwritex_t;
typedef struct bd_pwritex_init_t {
  uint32_t fill; /* 0..255 a byte value, 256 random */
  uint64_t chunk_size;
} bd_pwritex_init_t;
typedef struct bd_qni_cache_name_t {
  const char *path;
  char *out;
  uint32_t size;
} bd_qni_cache_name_t;

/* Largest length of one BD_IOCTL_PWRITEX call, in MiB. */
#define BD_PWRITEX_MAX 8191u

/* Device information (BD_IOCTL_GET_INFO). */
typedef struct bd_info {
  uint32_t type;
  uint32_t size_class;
  uint32_t sector_size; /* 512 when the device's is not valid */
  uint64_t vol_start;
  uint64_t size;
  uint64_t offset; /* volume-relative position */
  const char *size_class_name;
  char bd_type[64];
  char info[128];
} bd_info;

struct bd_ctx;
struct bdrv_ops;
struct comm_plugin_ops;

/* What a driver's open gets. */
typedef struct bdrv_open_req {
  void *user; /* the opener's net_abort_ops (its stop, the peer it opens for), or null */
  uint32_t oflag;   /* after the "flags" option */
  uint32_t vol_idx; /* 0: none */
  struct bd_ctx *ctx;
  const struct comm_plugin_ops *plugin;
  const char *url; /* as the caller gave it */
} bdrv_open_req;

/* One table per driver, filled by its registration function. The driver
 * moves bytes; bounds, windows, bridging and encryption are the layer's. */
typedef struct bdrv_ops {
  uint32_t type; /* BDRV_* */
  const struct comm_plugin_ops *plugin;
  const char *name;
  /* 0 accepts the URL; decides from the URL text, flags and plug-in only. */
  int (*probe)(const char *url, uint32_t oflag, const struct comm_plugin_ops *plugin);
  /* Sets size and type of req->ctx (the sector size when still 0, the
   * driver-positioned flag when it keeps its own position); null with the
   * reason in req->ctx->errp on failure. */
  void *(*open)(const char *url, bdrv_open_req *req);
  int (*close)(void *h);
  /* Device offsets; -1 reads or writes at the driver's own position. */
  int64_t (*read)(struct bd_ctx *ctx, void *h, int64_t offset, void *buf, uint64_t len);
  /* One block in packed form, neither packed nor unpacked by the layer (which
   * never calls these): readz gives the plain length and the packed length
   * in *packed; writez takes both. Only compressing drivers fill them. */
  int64_t (*readz)(struct bd_ctx *ctx, void *h, int64_t offset, void *buf, uint64_t cap, uint64_t *packed);
  int64_t (*write)(struct bd_ctx *ctx, void *h, int64_t offset, const void *buf, uint64_t len);
  int64_t (*writez)(struct bd_ctx *ctx, void *h, int64_t offset, const void *buf, uint64_t plain_len,
                    uint64_t packed_len);
  int64_t (*size)(struct bd_ctx *ctx, void *h); /* -1 with the reason in the last error */
  /* 0 or -1; unsupported codes set -37. Must answer BD_IOCTL_GET_DRV_INFO. */
  int (*ioctl)(struct bd_ctx *ctx, void *h, uint32_t code, void *arg, uint32_t arglen);
} bdrv_ops;

struct bd_cipher_ops;
struct log_secret_hold;
struct bd_fds_hold;

/* An open block device. The fields up to errp are shared with the drivers;
 * the rest belongs to the layer. Used by one thread at a time. */
typedef struct bd_ctx {
  uint32_t magic; /* BD_MAGIC while open */
  void *handle;   /* the driver's */
  uint64_t size;  /* device size in bytes */
  uint32_t type;  /* BD_TYPE_* */
  uint32_t sector_size;
  char *url;              /* as the caller passed it */
  uint8_t drv_positioned; /* the driver keeps its own position */
  uint64_t offset;        /* volume-relative position kept by the layer */
  uint64_t vol_start;     /* window on the device */
  uint64_t vol_size;
  void *cipher;
  pwritex pwx;
  const bdrv_ops *drv;
  errp_t errp; /* last error */

  uint32_t oflag;  /* open flags the driver got */
  uint8_t bounded; /* I/O is held inside [0, vol_size) */
  const struct bd_cipher_ops *cipher_ops;
  uint8_t *crypt_buf;                /* encrypted copy of a write, BD_CRYPT_CHUNK bytes */
  uint8_t sector_buf[BD_SECTOR_MAX]; /* head/tail sector of a bridged transfer */
  /* Identity of the storage under the device, the same for every handle open
   * on it, in any connection (set by a driver's open: the file driver's is
   * the device number of a block device, else the file's device and inode;
   * a plug-in engine's comes from its storage, a RAID set's from its
   * members'); 0 when no other handle can reach the storage (a RAM disk).
   * Partial-sector writes lock by it (libpal/utils/unit_lock.h). */
  uint64_t share_key;
  /* Which bytes a cipher over the storage shows: a digest of its key under a
   * salt of this process (bd_cipher.cpp), 0 without a cipher. Two devices
   * over one storage show the same bytes only when these match. */
  uint64_t cipher_view;
  /* The secrets of the name it was opened by, kept masked in the log until
   * it closes (libpal/string/log_guard.h). */
  struct log_secret_hold *secrets;
  /* The descriptor charged for an open made for a client (bd_open.cpp), or
   * null. */
  struct bd_fds_hold *fds;
} bd_ctx;

/* Once per process: drivers registered, the client ini located. */
void bd_lib_init(void);
/* Adds a driver: probed before every driver registered earlier; the file
 * driver is the default, the qni driver is probed first. 0 or -1. */
int bd_drv_register(const bdrv_ops *drv);
/* The driver that would open url (probes only), or null. */
const bdrv_ops *bd_drv_probe(const char *url, uint32_t oflag);
/* Type id of the driver that would open url as a read-only open; 0 when a
 * session name cannot be expanded. */
int bd_url_drv_type(const char *url);

bd_ctx *bd_open2s(const char *url, uint32_t oflag, void *user, errp_t *errp);
/* msg (4096 bytes, may be null) gets the failure's message. */
bd_ctx *bd_open(const char *url, uint32_t oflag, char *msg);
int bd_close(bd_ctx *ctx);

int64_t bd_pread(bd_ctx *ctx, void *buf, uint64_t len, int64_t offset);
/* Never changes buf, also on encrypted devices. */
int64_t bd_pwrite(bd_ctx *ctx, const void *buf, uint64_t len, int64_t offset);
/* Any byte range, read one whole sector at a time: len, or -1 (also for a
 * range that runs past the end of the device). */
int64_t bd_pread_buf(bd_ctx *ctx, void *buf, uint64_t len, int64_t offset);

int64_t bd_size(bd_ctx *ctx);
int bd_sync(bd_ctx *ctx);
int bd_truncate(bd_ctx *ctx, uint64_t length);
int bd_ioctl(bd_ctx *ctx, uint32_t code, void *arg, uint32_t arglen);
int bd_get_info(bd_ctx *ctx, bd_info *info);
/* The driver's own answer to BD_IOCTL_GET_DRV_INFO with the layer's size,
 * position and sector size. */
int bd_get_drv_info(bd_ctx *ctx, os_file_info_t *info);
int bd_get_errp(bd_ctx *ctx, errp_t *errp);
int bd_get_sector_size(bd_ctx *ctx);
/* The data unit of an encrypted device: transfers are whole units at unit
 * offsets. */
#define BD_CRYPT_UNIT 512u
/* The smallest transfer the device takes, at offsets that are multiples of
 * it: 1 when any byte range works (disks are bridged to whole sectors by
 * the layer), BD_CRYPT_UNIT on an encrypted device; 0 for a bad handle. */
uint32_t bd_io_unit(bd_ctx *ctx);
/* Whether writes inside the device's extent can succeed: 1; 0 with the
 * reason in errp for a read-only open, a qnz image (written at its end only,
 * through this interface) and a qni device that takes none (a RAID set
 * missing a member at any depth); -1 for a bad handle. An NBD export of a
 * device that takes no writes is read-only. */
int bd_takes_writes(bd_ctx *ctx, errp_t *errp);
int bd_errno(bd_ctx *ctx);
const char *bd_strerror(bd_ctx *ctx);

/* Volume-relative positioning; 0 or -1. */
int bd_seek(bd_ctx *ctx, int64_t offset);
int bd_set_offset(bd_ctx *ctx, int64_t offset);

/* The refusal of a name's "sector_offset" on a device of size bytes in
 * sectors of sector_size (an invalid one counts as 512): 0, or -1 with the
 * reason in errp. The layer decides it once the driver is open; a driver
 * that creates or changes a file at its open decides it first, from the
 * size the device will have, so a refused name changes nothing. */
int bd_window_check(const char *url, uint64_t size, uint32_t sector_size, errp_t *errp);

/* Nonzero (and logged) for a handle that is not an open device; a null
 * handle is a fatal argument error. */
int bd_is_invalid_handle(const bd_ctx *ctx);

/* The drivers of this library. */
const bdrv_ops *bdrv_file_drv(void);
const bdrv_ops *bdrv_mem_drv(void);
const bdrv_ops *bdrv_kmem_drv(void);

#ifdef __cplusplus
}
#endif
