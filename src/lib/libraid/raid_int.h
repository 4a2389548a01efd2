/* Inside the RAID engine: the open set, one mapped run of blocks, and the
 * steps that the layout, member and md superblock files share. */
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "libraid/raid.h"

/* Where one array block lives. */
struct raid_loc {
  int32_t member = -1; /* role holding the data */
  int64_t mblock = 0;  /* block on that role (before the data offset) */
  int32_t parity = -1; /* P for RAID4/5/6, the mirror for RAID10 */
  int32_t q = -1;      /* RAID6 */
  int32_t slot = 0;    /* RAID6: syndrome slot of the data chunk */
};

/* One contiguous run on one role. */
struct raid_extent {
  int32_t member;
  int64_t mblock;
  int64_t ablock;
  int32_t count;
  uint8_t *buf;
  int32_t parity;
  int32_t q;
  int32_t slot;
};

struct raid_shared;

struct raid_ctx {
  uint32_t type = 0;
  uint32_t oflag = 0;
  int32_t level = 0;
  int32_t layout = 0;
  int32_t chunk = 0; /* blocks */
  int32_t sector = 512;
  errp_t *errp = nullptr;
  int32_t n = 0;        /* roles */
  int32_t nmembers = 0; /* list entries */
  std::string work_dir;
  std::vector<std::string> paths;
  raid_disk_ops ops{};
  void *user = nullptr;
  std::string desc;

  void *disk[RAID_MAX_DISKS] = {};
  uint64_t blocks = 0;                  /* capacity */
  int64_t dsize[RAID_MAX_DISKS] = {};   /* per member, blocks */
  int64_t doff[RAID_MAX_DISKS] = {};    /* per member, blocks */
  int32_t dsector[RAID_MAX_DISKS] = {}; /* per member, bytes */
  uint64_t key[RAID_MAX_DISKS] = {};    /* per member, its storage identity */
  raid_leaf ident[RAID_MAX_DISKS] = {}; /* per member, the member as one storage */
  bool dirty[RAID_MAX_DISKS] = {};      /* per member, written since its last sync */
  int64_t dend[RAID_MAX_DISKS] = {};    /* per member, bytes: where the set's data area on it ends */
  int32_t map[RAID_MAX_DISKS];          /* role -> member */
  int32_t fail[RAID_MAX_DISKS] = {};    /* per role: -1 failed or missing */
  /* Why the members take no writes, decided at open ("" when they do): a
   * member that is a set missing a member of its own, a read-only cache. */
  std::string no_writes;
  uint64_t md_size = 0;                 /* component size, blocks */
  int32_t md_version = 0;
  uint8_t md_uuid[16] = {};
  bool has_uuid = false;

  /* What every open of this set in the process shares (raid_shared.cpp):
   * its identity, its stripe locks, the members failed at run time. */
  raid_shared *shared = nullptr;
  uint64_t stripe_key = 0;  /* the stripe locks' key, from the identity */
  uint32_t failed_seen = 0; /* the shared failures this open has applied */
  /* A failed member whose writes could not be synced before it was closed:
   * the next sync reports it ("" when none). */
  std::string unsynced;
  /* The records of the sets open under this one's members, at any depth:
   * this open's edges in the order of stripe locks (raid_order.cpp). */
  std::vector<uint64_t> below;

  std::vector<uint8_t> scratch[3];
  std::vector<raid_extent> ext;
  uint8_t bounce[4096];
  uint8_t blk[512];

  raid_ctx()
  {
    for (auto &m : map) m = -1;
  }
};

/* Mapping of one array block for the set's level and layout; the number of
 * blocks from b on that keep mapping contiguously (to the chunk's end), or 0
 * when b maps nowhere (beyond jbod members, unknown RAID5 layout). */
int64_t raid_map_block(const raid_ctx *set, int64_t b, raid_loc *loc);
/* The set's extents for (block, buf, count) in set->ext: their number or -1. */
int raid_map(raid_ctx *set, int64_t block, uint8_t *buf, int32_t count);
/* Capacity from the members: 0 or -1 (set->errp). */
int raid_calc_capacity(raid_ctx *set);
/* Syndrome slot of a data role in a RAID6 stripe with parity p and q. */
int32_t raid6_slot(int32_t n, int32_t role, int32_t p, int32_t q);

/* Member I/O by role, in 512-byte blocks before the data offset: 0 or -1. */
int disk_array_read(raid_ctx *set, int32_t role, int64_t block, void *buf, int32_t count);
int disk_array_write(raid_ctx *set, int32_t role, int64_t block, const void *buf, int32_t count);
int disk_array_create(raid_ctx *set, raid_open_req *req);
int disk_array_fail_disk(raid_ctx *set, int32_t member);
/* Whether a write may start: 0, or -1 with the reason in set->errp (a role
 * missing now, or a member that takes no writes). */
int raid_check_writable(raid_ctx *set, errp_t *errp);
void raid_close_disks(raid_ctx *set);
bool raid_role_failed(const raid_ctx *set, int32_t role);
void raid_debug_dump_ctx(const raid_ctx *set, const char *name);
int mdadm_init(raid_ctx *set);

/* The process-wide state of open sets (raid_shared.cpp). */
struct raid_shared {
  uint64_t key = 0; /* the set's identity */
  uint32_t type = 0;
  int32_t level = 0, layout = 0, chunk = 0, n = 0;
  bool has_uuid = false;
  uint8_t uuid[16] = {};
  std::vector<raid_leaf> roles;  /* per role, the member that holds it (key 0: none seen) */
  std::vector<raid_leaf> failed; /* members failed at run time */
  int refs = 0;
  std::atomic<uint32_t> failures{0}; /* bumped with each member failed */
};
/* Joins the set to the state of the other opens of it in the process (one
 * role's member in common, or the md set's uuid), or starts that state; the
 * members failed by any open are failed in this one: 0 or -1. */
int raid_shared_join(raid_ctx *set);
void raid_shared_leave(raid_ctx *set);
/* Member m failed in this open: failed in every open of the set. */
void raid_shared_fail(raid_ctx *set, int32_t m);
/* Applies the failures other opens recorded since this open last looked. */
void raid_shared_apply(raid_ctx *set);
/* The hot path's check: one atomic load. */
inline void raid_shared_poll(raid_ctx *set)
{
  if (set->shared != nullptr && set->shared->failures.load(std::memory_order_acquire) != set->failed_seen)
    raid_shared_apply(set);
}
/* Syncs member m when it took writes since its last sync, then closes it;
 * a sync that fails is kept for the next raid_sync. */
void raid_retire_member(raid_ctx *set, int32_t m);

/* Stripe locks nest as sets do: a thread holding a stripe of a set reads
 * its members, which may be sets taking stripes of their own. Every open
 * records the sets open under it (each raid_open on the thread while its
 * members open), and a set whose record would reach itself through them,
 * directly or through the records of other opens, is refused: the records
 * form no cycle, so no two threads wait on each other's stripes. */
class raid_nest_frame {
 public:
  raid_nest_frame();
  ~raid_nest_frame();
  raid_nest_frame(const raid_nest_frame &) = delete;
  raid_nest_frame &operator=(const raid_nest_frame &) = delete;
  std::vector<uint64_t> below; /* records opened under this frame's set */
  raid_nest_frame *up;
};
/* Registers the open's place in the order, once it has joined its record:
 * 0, or -1 with the reason in set->errp. */
int raid_order_join(raid_ctx *set);
void raid_order_leave(raid_ctx *set);

/* How long a request waits for a stripe another request holds (ms): a
 * member that hangs holds its stripe, and the waiters give up with an I/O
 * error instead of keeping their threads for ever. Tests shorten it. */
extern std::atomic<uint32_t> raid_stripe_wait_ms;
/* Set on this thread when a set refused a request for its nesting or a
 * stripe that stayed busy, not for its storage: the set over it keeps the
 * member. Cleared before each member transfer. */
extern thread_local bool raid_t_not_storage;

/* The leaf storages of member m at every depth into out: false when there
 * are more than fit. Two windows of one storage that share a byte overlap. */
bool raid_member_leaves(const raid_ctx *set, int32_t m, std::vector<raid_leaf> &out);
bool raid_leaf_overlap(const raid_leaf &a, const raid_leaf &b);

/* Decoded md superblock of one member. */
struct mdadm_probe_info {
  int32_t version = 0; /* 10, 11, 12, 90 */
  int32_t level = 0;
  int32_t layout = 0;
  int32_t raid_disks = 0;
  int32_t chunk = 0; /* blocks */
  int32_t role = -1;
  int32_t dev_number = 0;
  uint64_t comp_size = 0;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
  uint64_t sb_offset = 0;
  uint8_t uuid[16] = {};
  uint64_t events = 0;
  bool recovering = false;
};
/* A 1.x superblock at byte_offset: 0 or -1 (not one we accept). */
int mdadm_parse_sb(const uint8_t *buf, int32_t version, uint64_t byte_offset, mdadm_probe_info *info);
int mdadm_parse_sb090(const uint8_t *buf, uint64_t byte_offset, mdadm_probe_info *info);
