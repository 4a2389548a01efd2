/* Software RAID over member devices: jbod, RAID 0, 1, 4, 5, 6 and 10 with
 * Linux md's layouts, so sets made by md are read (and written) in place.
 * A set is described by a project (raw layout or md superblocks), opened with
 * all its members, and served as one device of 512-byte blocks. */
#pragma once
#include <stdint.h>

#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RAID_TAG "raid"
#define RAID_MAX_DISKS 128
#define RAID_MISSING_SLOT "raid://slot/missing"

enum { RAID_TYPE_RAW = 0, RAID_TYPE_MDADM = 1 };
enum { RAID_LEVEL_JBOD = 100 };

/* A byte window of one storage (file or device identity as unit_lock keys,
 * first byte, byte count): where a member's bytes live, at the bottom of any
 * nesting. */
typedef struct raid_leaf {
  uint64_t key;
  uint64_t start;
  uint64_t size;
} raid_leaf;

/* How members are reached: the block layer's device calls, or plain files
 * when open is left empty (raid_disk_ops_default). */
typedef struct raid_disk_ops {
  void *(*open)(const char *path, uint32_t oflag, void *user, errp_t *errp);
  int (*close)(void *h);
  int (*error)(void *h, errp_t *errp);        /* copies the member's last error */
  int (*info)(void *h, os_file_info_t *info); /* size in bytes and block_size are used */
  int64_t (*pwrite)(void *h, const void *buf, uint64_t len, int64_t offset);
  int64_t (*pread)(void *h, void *buf, uint64_t len, int64_t offset);
  int (*sync)(void *h);
  /* Identity of the member's storage, the same through every open of it
   * (optional; 0 or a null op: the member's path stands for it). Writers of
   * one stripe through any set over the same members exclude each other by
   * it. */
  uint64_t (*key)(void *h);
  /* Whether the member and everything under it take writes: 1, or 0 with
   * the reason in errp (optional; a null op: it does). Asked once, at open. */
  int (*writable)(void *h, errp_t *errp);
  /* The member as one storage (optional; a null op: its key and whole
   * size): the window of the leaf it passes straight through to (a project
   * of one storage), else an identity of its own. Two opens of a set meet
   * on it, however a project names the member. */
  int (*identity)(void *h, raid_leaf *id);
  /* Every leaf storage the member's bytes live in, through every level of
   * nesting, up to max into out: their number (more than max: out is full),
   * or -1 (optional; a null op: the identity's leaf alone). */
  int (*leaves)(void *h, raid_leaf *out, int max);
  /* The member's size in bytes as its storage holds it now (optional; a
   * null op: as at open), or -1. Asked around each write: a member cut
   * short while served is failed before a write past its end leaves a hole
   * that reads back as zeros. */
  int64_t (*size)(void *h);
} raid_disk_ops;

typedef struct raid_open_req {
  uint32_t type; /* RAID_TYPE_* */
  uint32_t oflag;
  int32_t level; /* raid_raw: from the option */
  int32_t layout;
  int64_t chunk; /* raid_raw: bytes */
  char work_dir[4096];
  char **disks; /* member paths or RAID_MISSING_SLOT */
  uint32_t ndisks;
  void *user;
  errp_t *errp;
  raid_disk_ops ops;
  char desc[64];
} raid_open_req;

/* One row of the option table. */
typedef struct raid_option {
  const char *name;
  const char *desc;
  int32_t level;
  int32_t layout;
} raid_option;

typedef struct raid_ctx raid_ctx;
struct conf_handle;

/* The option table and its lookup (any case): 0, or -1 with
 * "invalid raid option: [%s]" in req->errp. */
const raid_option *raid_options(uint32_t *count);
int raid_init_option(const char *name, raid_open_req *req);

/* Project keys of "raid_raw" / "raid_mdadm" into req: 0 or -1. The member
 * list is owned by req afterwards (raid_req_free). */
int raid_init_type_conf(struct conf_handle *conf, const char *project_path, const char *type, raid_open_req *req);
void raid_req_free(raid_open_req *req);
void raid_disk_ops_default(raid_disk_ops *ops);

/* The set; null with the reason in req->errp. */
raid_ctx *raid_open(raid_open_req *req);
int raid_close(raid_ctx *set);

/* Array blocks of 512 bytes: 0 or -1. */
int raid_read(raid_ctx *set, int64_t block, void *buf, int32_t count);
int raid_write(raid_ctx *set, int64_t block, int32_t count, const void *buf);
/* Any byte range: len or -1. */
int64_t raid_pread(void *set, void *buf, uint64_t len, uint64_t offset);
int64_t raid_pwrite(void *set, const void *buf, uint64_t len, uint64_t offset);

uint64_t raid_get_size(void *set); /* bytes */
uint32_t raid_get_sector_size(void *set);
int raid_get_info(void *set, char *text, uint32_t size);
int raid_sync(void *set);
/* The set's storage identity: every open of one set in the process gives the
 * same key, whichever members its project lists as present and however it
 * names them (0 when no member has an identity). */
uint64_t raid_share_key(void *set);
/* The set as a member of another: its single member's window when it passes
 * straight through to it (jbod, RAID0 or RAID1 of one member), else the
 * set's identity over its capacity. 0. */
int raid_identity(void *set, raid_leaf *id);
/* The leaf storages of the present members, through every level: their
 * number (see raid_disk_ops.leaves). */
int raid_leaves(void *set, raid_leaf *out, int max);
/* Whether the set takes writes: 1, or 0 with the reason in errp (a missing
 * member, or a member at any depth that takes none). A write to a set that
 * takes none is refused before any member changes. */
int raid_writable(void *set, errp_t *errp);
int raid_close_engine(void *set);

/* Product in GF(2^8) with the polynomial 0x11D. */
uint8_t raid6_gf_mul(uint8_t a, uint8_t b);

#ifdef __cplusplus
}
#endif
