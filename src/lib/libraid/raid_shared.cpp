/* What every open of one RAID set in the process shares, whichever project
 * opened it and whichever members it lists as present: the set's identity
 * (its stripe locks and storage key) and the members that failed at run
 * time. A member that failed in one open is failed in every open from then
 * on, for the life of the process: nothing on the members records it. */
#include <string.h>

#include <algorithm>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/utils/unit_lock.h"
#include "libraid/raid_int.h"

namespace {

/* Never destroyed: connections may still close sets while the process
 * exits, and a set's record outlives its opens. */
struct registry {
  std::mutex m;
  std::vector<raid_shared *> sets;
  uint64_t next = 0;
};
registry &reg()
{
  static registry *r = new registry;
  return *r;
}

bool same_leaf(const raid_leaf &a, const raid_leaf &b)
{
  return a.key != 0 && a.key == b.key && a.start == b.start && a.size == b.size;
}

bool is_failed(const raid_shared *e, const raid_leaf &id)
{
  return std::any_of(e->failed.begin(), e->failed.end(), [&](const raid_leaf &f) { return same_leaf(f, id); });
}

/* One set in two opens: the same geometry, and the md set's uuid or a role
 * held by the same member in both (any role of a mirror: its copies are
 * alike whatever their order). */
bool same_set(const raid_shared *e, const raid_ctx *set)
{
  if (e->type != set->type || e->level != set->level || e->layout != set->layout || e->chunk != set->chunk ||
      e->n != set->n)
    return false;
  if (e->has_uuid && set->has_uuid) return memcmp(e->uuid, set->md_uuid, sizeof e->uuid) == 0;
  for (int32_t r = 0; r < set->n; r++) {
    const int32_t m = set->map[r];
    if (m < 0 || set->disk[m] == nullptr) continue;
    for (int32_t o = 0; o < e->n; o++) {
      if ((o == r || set->level == 1) && same_leaf(e->roles[static_cast<size_t>(o)], set->ident[m])) return true;
    }
  }
  return false;
}

/* Marks the roles of member m failed in this open (md: every role it maps). */
void mark_failed(raid_ctx *set, int32_t m)
{
  if (set->type == RAID_TYPE_MDADM) {
    for (int32_t r = 0; r < set->n; r++) {
      if (set->map[r] == m) set->fail[r] = -1;
    }
  } else if (m < set->n) {
    set->fail[m] = -1;
  }
}

/* Whether member m reads any byte of a failed member: it is that member by
 * another name, or reads through it (a cache over it, a nested project). */
bool reads_failed(const raid_ctx *set, int32_t m, const std::vector<raid_leaf> &failed)
{
  auto hit = [&](const raid_leaf &l) {
    return std::any_of(failed.begin(), failed.end(), [&](const raid_leaf &f) { return raid_leaf_overlap(f, l); });
  };
  if (hit(set->ident[m])) return true;
  std::vector<raid_leaf> leaves;
  raid_member_leaves(set, m, leaves);
  return std::any_of(leaves.begin(), leaves.end(), hit);
}

/* The present members of this open that another open failed. */
void apply_failed(raid_ctx *set, const std::vector<raid_leaf> &failed)
{
  if (failed.empty()) return;
  for (int32_t m = 0; m < set->nmembers; m++) {
    if (set->disk[m] == nullptr || !reads_failed(set, m, failed)) continue;
    LOGW(RAID_TAG, "raid%d idx=%d path=[%s] failed in another open of the set: degraded\n", set->level, m,
         set->paths[m].c_str());
    raid_retire_member(set, m);
    mark_failed(set, m);
  }
}

}  // namespace

int raid_shared_join(raid_ctx *set)
{
  std::vector<raid_leaf> failed;
  {
    const std::lock_guard<std::mutex> hold(reg().m);
    raid_shared *e = nullptr;
    int matches = 0;
    for (raid_shared *s : reg().sets) {
      if (!same_set(s, set)) continue;
      if (e == nullptr) e = s;
      matches++;
    }
    if (e == nullptr) {
      e = new (std::nothrow) raid_shared;
      if (e == nullptr) {
        ERRP_SET(set->errp, VERR_NO_MEMORY, nullptr);
        return -1;
      }
      e->key = unit_lock_key_derive(++reg().next, 0x52414944u /* "RAID" */);
      e->type = set->type;
      e->level = set->level;
      e->layout = set->layout;
      e->chunk = set->chunk;
      e->n = set->n;
      e->has_uuid = set->has_uuid;
      memcpy(e->uuid, set->md_uuid, sizeof e->uuid);
      e->roles.assign(static_cast<size_t>(set->n), raid_leaf{});
      reg().sets.push_back(e);
    }
    /* Roles this open holds and no open named before. */
    for (int32_t r = 0; r < set->n; r++) {
      const int32_t m = set->map[r];
      if (m >= 0 && set->disk[m] != nullptr && e->roles[static_cast<size_t>(r)].key == 0)
        e->roles[static_cast<size_t>(r)] = set->ident[m];
    }
    e->refs++;
    set->shared = e;
    set->failed_seen = e->failures.load(std::memory_order_relaxed);
    failed = e->failed;
    if (matches > 1 && set->no_writes.empty()) {
      /* Opens of this set that shared no member until now lock stripes
       * apart: the one that joins them could write under one lock while a
       * reader of the other rebuilds. */
      set->no_writes =
          "raid" + std::to_string(set->level) + " members are open in " + std::to_string(matches) + " sets apart";
    }
  }
  set->stripe_key = unit_lock_key_derive(set->shared->key, 0x5354524950455321ull /* "STRIPES!" */);
  apply_failed(set, failed);
  return 0;
}

void raid_shared_leave(raid_ctx *set)
{
  raid_shared *e = set->shared;
  if (e == nullptr) return;
  set->shared = nullptr;
  const std::lock_guard<std::mutex> hold(reg().m);
  /* A set with a failed member keeps its record: the member's data is stale
   * for every later open in this process too. */
  if (--e->refs > 0 || !e->failed.empty()) return;
  reg().sets.erase(std::find(reg().sets.begin(), reg().sets.end(), e));
  delete e;
}

void raid_shared_fail(raid_ctx *set, int32_t m)
{
  raid_shared *e = set->shared;
  if (e == nullptr || set->ident[m].key == 0) return;
  {
    const std::lock_guard<std::mutex> hold(reg().m);
    if (!is_failed(e, set->ident[m])) e->failed.push_back(set->ident[m]);
    e->failures.fetch_add(1, std::memory_order_release); /* this open applies it too, finding it closed */
  }
  LOGE(RAID_TAG, "raid%d member idx=%d [%s] failed: the set is degraded in every open until the service restarts\n",
       set->level, m, set->paths[m].c_str());
}

void raid_shared_apply(raid_ctx *set)
{
  std::vector<raid_leaf> failed;
  {
    const std::lock_guard<std::mutex> hold(reg().m);
    set->failed_seen = set->shared->failures.load(std::memory_order_relaxed);
    failed = set->shared->failed;
  }
  apply_failed(set, failed);
}
