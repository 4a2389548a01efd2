/* Inside the RAID engine: the open set, one mapped run of blocks, and the
 * steps that the layout, member and md superblock files share. */
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>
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

  /* Per member, the leaf storages it reaches at every depth, taken once its
   * members are open (failed members keep theirs: the set's bytes were
   * there), and whether they all fit. */
  std::vector<std::vector<raid_leaf>> leaves;
  std::vector<char> leaves_whole;

  /* What every open of this set in the process shares (raid_shared.cpp):
   * its identity, its stripe locks. */
  raid_shared *shared = nullptr;
  uint64_t stripe_key = 0;  /* the stripe locks' key, from the identity */
  uint32_t failed_seen = 0; /* the member failures this open has applied */
  /* Sets opened as this one's members (at any depth, on this thread) until
   * it joins its own record; the open that collects this one meanwhile; the
   * record of the set this one is a member of (0: opened on its own). */
  std::vector<raid_ctx *> nested;
  std::vector<uint64_t> below; /* their records' keys */
  raid_ctx *collector = nullptr;
  uint64_t holder = 0;
  bool held = false;
  bool writer = false; /* counted among its record's writers */
  std::vector<int32_t> windows_named; /* the record's windows this open counts in */
  /* A failed member whose writes could not be synced before it was closed:
   * the next sync reports it ("" when none). */
  std::string unsynced;
  /* The records this open's edges in the order of stripe locks point to
   * (raid_order.cpp): those of its nested sets, once it took its place. */
  std::vector<uint64_t> ordered;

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
  int32_t level = 0, layout = 0, chunk = 0, n = 0;
  /* Per role, the window of the data area that holds it (key 0: no open
   * names it now): two opens are one set only when every role they both
   * name lies in the same window. And how many opens name each: a window
   * none names is forgotten (a nested set's window moves when its record
   * is made anew). */
  std::vector<raid_leaf> windows;
  std::vector<int> window_opens;
  std::vector<raid_leaf> leaves; /* every leaf storage its opens reach */
  /* Who holds the opens of this set: the record of the set it is a member
   * of (0: opened on its own), and how many. */
  std::vector<std::pair<uint64_t, int>> holders;
  int refs = 0;
  int writers = 0; /* opens on their own that may take writes */
};
/* Members failed at run time in any set, for the life of the process. */
extern std::atomic<uint32_t> g_raid_failures;

/* Joins the set to the state of the other opens of it in the process (the
 * same data area behind every role they both name), or starts that state;
 * an open that shares storage with another set takes no writes; the members
 * failed before in any set are failed in this one: 0 or -1. */
int raid_shared_join(raid_ctx *set);
/* Once the open decided whether it takes writes: an open that counted as
 * one that may write, and takes none, counts no more. */
void raid_shared_settle(raid_ctx *set);
void raid_shared_leave(raid_ctx *set);
/* Member m failed in this open: failed, by the leaf storages it reaches, in
 * every open that reaches them all until the process ends. */
void raid_shared_fail(raid_ctx *set, int32_t m);
/* Applies the failures recorded since this open last looked. */
void raid_shared_apply(raid_ctx *set);
/* The hot path's check: one atomic load. */
inline void raid_shared_poll(raid_ctx *set)
{
  if (set->shared != nullptr && g_raid_failures.load(std::memory_order_acquire) != set->failed_seen)
    raid_shared_apply(set);
}
/* Sets opened while set opens its members are its nested sets: between
 * these two calls, on this thread (raid_nest_scope). */
raid_ctx *raid_nest_enter(raid_ctx *set);
void raid_nest_leave(raid_ctx *prev);
struct raid_nest_scope {
  explicit raid_nest_scope(raid_ctx *set) : prev(raid_nest_enter(set)) {}
  ~raid_nest_scope() { raid_nest_leave(prev); }
  raid_nest_scope(const raid_nest_scope &) = delete;
  raid_nest_scope &operator=(const raid_nest_scope &) = delete;
  raid_ctx *prev;
};
/* Syncs member m when it took writes since its last sync, then closes it;
 * a sync that fails is kept for the next raid_sync. */
void raid_retire_member(raid_ctx *set, int32_t m);
/* Retires member m and marks every role it holds failed. */
void raid_mark_failed(raid_ctx *set, int32_t m);

/* Takes every member's leaf storages (set->leaves), once its members are
 * open. */
void raid_take_leaves(raid_ctx *set);

/* Stripe locks nest as sets do: a thread holding a stripe of a set reads
 * its members, which may be sets taking stripes of their own. Every open
 * records the sets open under it (set->below, its nested sets at any
 * depth), and a set whose record would reach itself through them, directly
 * or through the records of other opens, is refused: the records form no
 * cycle, so no two threads wait on each other's stripes. Registers the
 * open's place in the order, once it has joined its record: 0, or -1 with
 * the reason in set->errp. */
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
