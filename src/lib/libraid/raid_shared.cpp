/* What every open of one RAID set in the process shares, whichever project
 * opened it and whichever members it lists as present: the set's identity
 * (its stripe locks and storage key). And the members that failed at run
 * time in any set, by the leaf storages they reach: a member that failed in
 * one open is failed in every open that reaches it from then on, for the
 * life of the process: nothing on the members records it. */
#include <string.h>

#include <algorithm>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/utils/unit_lock.h"
#include "libraid/raid_int.h"

std::atomic<uint32_t> g_raid_failures{0};

namespace {

/* Never destroyed: connections may still close sets while the process
 * exits. */
struct registry {
  std::mutex m;
  std::vector<raid_shared *> sets;
  uint64_t next = 0;
  /* Each failed member as the leaf storages it reached, kept for the life
   * of the process whatever opens come and go. */
  std::vector<std::vector<raid_leaf>> failed;
};
registry &reg()
{
  static registry *r = new registry;
  return *r;
}

/* The open whose members are being opened on this thread, if any. */
thread_local raid_ctx *t_collect = nullptr;

bool same_leaf(const raid_leaf &a, const raid_leaf &b)
{
  return a.key != 0 && a.key == b.key && a.start == b.start && a.size == b.size;
}

bool any_overlap(const std::vector<raid_leaf> &a, const std::vector<raid_leaf> &b)
{
  return std::any_of(a.begin(), a.end(), [&](const raid_leaf &x) {
    return std::any_of(b.begin(), b.end(), [&](const raid_leaf &y) { return raid_leaf_overlap(x, y); });
  });
}

/* Whether a member's leaves reach a failed member's storage: a byte in
 * common, or a window of it cut to nothing where the failed one lay (a file
 * truncated to 0 bytes is still the file that failed, its bytes lost). */
bool reaches_failed(const std::vector<raid_leaf> &leaves, const std::vector<raid_leaf> &failed)
{
  return std::any_of(leaves.begin(), leaves.end(), [&](const raid_leaf &x) {
    return std::any_of(failed.begin(), failed.end(), [&](const raid_leaf &f) {
      if (raid_leaf_overlap(x, f)) return true;
      return x.size == 0 && x.key != 0 && x.key == f.key && x.start >= f.start && x.start < f.start + f.size;
    });
  });
}

bool striped(int32_t level) { return level == 0 || level == 4 || level == 5 || level == 6 || level == 10; }

/* Blocks of each member's data area the set uses: what every role of a
 * striped or mirrored set holds, taken from the members present whatever
 * failed since (jbod: -1, each role its own member's). */
int64_t data_area(const raid_ctx *set)
{
  if (set->level == RAID_LEVEL_JBOD) return -1;
  if (set->type == RAID_TYPE_MDADM && set->level != 0) return static_cast<int64_t>(set->md_size);
  int64_t m = -1;
  for (int32_t r = 0; r < set->n; r++) {
    const int32_t k = set->map[r];
    if (k < 0 || set->disk[k] == nullptr) continue;
    int64_t sz = set->dsize[k];
    if (striped(set->level) && set->chunk > 0) sz -= sz % set->chunk;
    m = m < 0 ? sz : std::min(m, sz);
  }
  return std::max<int64_t>(m, 0);
}

/* Per role, the byte window its data lies in: the member's own window
 * moved by its data offset, as long as the set's data area (key 0 for a
 * role without a member). Whatever the project type, a name or a nesting
 * that reaches the same bytes gives the same window. */
std::vector<raid_leaf> role_windows(const raid_ctx *set)
{
  std::vector<raid_leaf> w(static_cast<size_t>(set->n), raid_leaf{});
  const int64_t area = data_area(set);
  for (int32_t r = 0; r < set->n; r++) {
    const int32_t k = set->map[r];
    if (k < 0 || set->disk[k] == nullptr || set->ident[k].key == 0) continue;
    const uint64_t blocks = static_cast<uint64_t>(area >= 0 ? area : set->dsize[k]);
    w[static_cast<size_t>(r)] =
        raid_leaf{set->ident[k].key, set->ident[k].start + static_cast<uint64_t>(set->doff[k]) * 512, blocks * 512};
  }
  return w;
}

/* What the set's geometry maps: the chunk only where blocks stripe, the
 * layout only where it places parity. */
bool same_geometry(const raid_shared *e, const raid_ctx *set)
{
  if (e->level != set->level || e->n != set->n) return false;
  if (striped(set->level) && e->chunk != set->chunk) return false;
  return (set->level != 5 && set->level != 6) || e->layout == set->layout;
}

/* Two windows of one role that map alike. A striped or mirrored level
 * places each block by its number alone, so a role's window is known by
 * where it starts: its length is the data area the open could see, and an
 * open that lists the smallest member missing sees more of the others than
 * the set uses. A jbod's roles follow each other: their lengths count. */
bool same_role(int32_t level, const raid_leaf &a, const raid_leaf &b)
{
  if (level == RAID_LEVEL_JBOD) return same_leaf(a, b);
  return a.key != 0 && a.key == b.key && a.start == b.start;
}

/* One set in two opens: the same geometry, at least one role in common and
 * no role that both name in different windows. The roles of a mirror hold
 * alike whatever their order: each window must be one of the record's, or
 * fill a role no open named yet. */
bool same_set(const raid_shared *e, const raid_ctx *set, const std::vector<raid_leaf> &w)
{
  if (!same_geometry(e, set)) return false;
  int common = 0;
  if (set->level == 1) {
    int unmatched = 0;
    const auto known = [&](const raid_leaf &x) {
      return std::any_of(e->windows.begin(), e->windows.end(), [&](const raid_leaf &y) { return same_role(1, x, y); });
    };
    for (const raid_leaf &x : w) {
      if (x.key == 0) continue;
      if (known(x)) {
        common++;
      } else {
        unmatched++;
      }
    }
    const auto empty =
        std::count_if(e->windows.begin(), e->windows.end(), [](const raid_leaf &y) { return y.key == 0; });
    return common > 0 && unmatched <= empty;
  }
  for (size_t r = 0; r < w.size(); r++) {
    if (w[r].key == 0) continue;
    for (size_t o = 0; o < w.size(); o++) {
      if (o != r && raid_leaf_overlap(w[r], e->windows[o])) return false; /* another role's data */
    }
    if (e->windows[r].key == 0) continue;
    if (!same_role(set->level, w[r], e->windows[r])) return false;
    common++;
  }
  return common > 0;
}

/* Fills the roles this open names and no open names now, and counts the
 * open in each window it names. */
void take_windows(raid_shared *e, raid_ctx *set, const std::vector<raid_leaf> &w)
{
  for (size_t r = 0; r < w.size(); r++) {
    if (w[r].key == 0) continue;
    size_t slot = r;
    if (set->level == 1) {
      const auto known = std::find_if(e->windows.begin(), e->windows.end(),
                                      [&](const raid_leaf &y) { return same_role(1, w[r], y); });
      const auto empty =
          std::find_if(e->windows.begin(), e->windows.end(), [](const raid_leaf &y) { return y.key == 0; });
      const auto at = known != e->windows.end() ? known : empty;
      if (at == e->windows.end()) continue;
      slot = static_cast<size_t>(at - e->windows.begin());
    }
    if (e->windows[slot].key == 0) e->windows[slot] = w[r];
    e->window_opens[slot]++;
    set->windows_named.push_back(static_cast<int32_t>(slot));
  }
}

/* Counts one more open of e held by the set whose record key is holder (0:
 * on its own): false when e is held by another too. */
bool hold(raid_shared *e, uint64_t holder)
{
  bool alone = true;
  bool found = false;
  for (auto &h : e->holders) {
    if (h.first == holder) {
      h.second++;
      found = true;
    } else if (h.second > 0) {
      alone = false;
    }
  }
  if (!found) e->holders.emplace_back(holder, 1);
  return alone;
}

/* A holder whose last open closed is dropped: the sets over this one come
 * and go (each a new record key) while it stays open. */
void unhold(raid_shared *e, uint64_t holder)
{
  for (auto &h : e->holders) {
    if (h.first == holder && h.second > 0) h.second--;
  }
  e->holders.erase(std::remove_if(e->holders.begin(), e->holders.end(), [](const auto &h) { return h.second == 0; }),
                   e->holders.end());
}

bool inside(const raid_leaf &x, const std::vector<raid_leaf> &f)
{
  return std::any_of(f.begin(), f.end(), [&](const raid_leaf &l) {
    return x.key != 0 && x.key == l.key && x.start >= l.start && x.start + x.size <= l.start + l.size;
  });
}

/* The present members of this open that reach any storage of a failed
 * member, in a set that reaches storage beyond it: a set that lies wholly in
 * a failed member (the member's own set, opened again) is not what failed,
 * its members are not either. */
void apply_failed(raid_ctx *set, const std::vector<std::vector<raid_leaf>> &failed)
{
  if (failed.empty()) return;
  for (const std::vector<raid_leaf> &f : failed) {
    const bool within = std::all_of(set->leaves.begin(), set->leaves.end(), [&](const std::vector<raid_leaf> &l) {
      return std::all_of(l.begin(), l.end(), [&](const raid_leaf &x) { return inside(x, f); });
    });
    if (within) continue;
    for (int32_t m = 0; m < set->nmembers; m++) {
      if (set->disk[m] == nullptr || !reaches_failed(set->leaves[static_cast<size_t>(m)], f)) continue;
      LOGW(RAID_TAG, "raid%d idx=%d path=[%s] failed in another open: degraded\n", set->level, m,
           set->paths[m].c_str());
      raid_mark_failed(set, m);
    }
  }
}

/* The first member whose storage e's opens reach too, or -1. */
int32_t member_in(const raid_ctx *set, const raid_shared *e)
{
  for (int32_t m = 0; m < set->nmembers; m++) {
    if (any_overlap(set->leaves[static_cast<size_t>(m)], e->leaves)) return m;
  }
  return -1;
}

void refuse_writes(raid_ctx *set, const std::string &why)
{
  if (!set->no_writes.empty()) return;
  set->no_writes = why;
  LOGW(RAID_TAG, "%s: no writes\n", why.c_str());
}

std::string set_name(const raid_ctx *set) { return "raid" + std::to_string(set->level); }

/* Whether the open may take writes, as far as its join can tell: opened for
 * writing, every role present, no reason found against. */
bool may_write(const raid_ctx *set)
{
  if ((set->oflag & (OS_FILE_WRONLY | OS_FILE_RDWR)) == 0 || !set->no_writes.empty()) return false;
  for (int32_t r = 0; r < set->n; r++) {
    if (set->map[r] < 0 || set->disk[set->map[r]] == nullptr) return false;
  }
  return true;
}

}  // namespace

raid_ctx *raid_nest_enter(raid_ctx *set)
{
  raid_ctx *prev = t_collect;
  t_collect = set;
  return prev;
}

void raid_nest_leave(raid_ctx *prev) { t_collect = prev; }

int raid_shared_join(raid_ctx *set)
{
  const std::vector<raid_leaf> w = role_windows(set);
  std::vector<raid_leaf> mine;
  for (const auto &l : set->leaves) mine.insert(mine.end(), l.begin(), l.end());
  std::vector<std::vector<raid_leaf>> failed;
  {
    const std::lock_guard<std::mutex> hold_reg(reg().m);
    raid_shared *e = nullptr;
    /* A set that passes through to its member set (a jbod of one member)
     * maps what that set maps, but it holds that set: it is never an open
     * of it. */
    const auto holds = [&](const raid_shared *s) {
      return std::any_of(set->nested.begin(), set->nested.end(), [&](const raid_ctx *c) {
        return c->shared == s || std::find(c->below.begin(), c->below.end(), s->key) != c->below.end();
      });
    };
    for (raid_shared *s : reg().sets) {
      if (!holds(s) && same_set(s, set, w)) {
        e = s;
        break;
      }
    }
    if (e == nullptr) {
      e = new (std::nothrow) raid_shared;
      if (e == nullptr) {
        ERRP_SET(set->errp, VERR_NO_MEMORY, nullptr);
        return -1;
      }
      e->key = unit_lock_key_derive(++reg().next, 0x52414944u /* "RAID" */);
      e->level = set->level;
      e->layout = set->layout;
      e->chunk = set->chunk;
      e->n = set->n;
      e->windows.assign(static_cast<size_t>(set->n), raid_leaf{});
      e->window_opens.assign(static_cast<size_t>(set->n), 0);
      reg().sets.push_back(e);
    }
    take_windows(e, set, w);
    for (const raid_leaf &l : mine) {
      if (std::none_of(e->leaves.begin(), e->leaves.end(), [&](const raid_leaf &x) { return same_leaf(x, l); }))
        e->leaves.push_back(l);
    }
    e->refs++;
    set->shared = e;
    /* The sets opened as members: this one holds them now. One that another
     * set (or an open of its own) holds too is written around this one. */
    for (raid_ctx *c : set->nested) {
      c->collector = nullptr;
      set->below.push_back(c->shared->key);
      set->below.insert(set->below.end(), c->below.begin(), c->below.end());
      c->holder = e->key;
      c->held = true;
      if (!hold(c->shared, e->key))
        refuse_writes(set, set_name(set) + " has a member set that is open apart from it too");
    }
    set->nested.clear();
    if (t_collect != nullptr) {
      /* A member of a set that is opening: that set decides, over all its
       * storage, whether it shares any with another set. */
      set->collector = t_collect;
      t_collect->nested.push_back(set);
    } else {
      set->holder = 0;
      set->held = true;
      if (!hold(e, 0)) refuse_writes(set, set_name(set) + " is open as a member of another set");
      /* Another set over any of the same storage maps its bytes otherwise:
       * with both writing, each breaks the other's data and parity. The
       * one that may write first keeps writing. */
      std::vector<uint64_t> keys;
      for (const raid_leaf &l : mine) keys.push_back(l.key);
      std::sort(keys.begin(), keys.end());
      for (const raid_shared *s : reg().sets) {
        if (s == e || s->writers == 0 || std::find(set->below.begin(), set->below.end(), s->key) != set->below.end())
          continue;
        /* Storage in common first by key alone: a join looks at every open
         * set, and most share nothing with this one. */
        const bool common = std::any_of(s->leaves.begin(), s->leaves.end(), [&](const raid_leaf &l) {
          return std::binary_search(keys.begin(), keys.end(), l.key);
        });
        if (!common) continue;
        const int32_t m = member_in(set, s);
        if (m < 0) continue;
        refuse_writes(set, set_name(set) + " member idx=" + std::to_string(m) + " [" + set->paths[m] +
                               "] holds storage that another open set writes");
        break;
      }
      if (may_write(set)) {
        set->writer = true;
        e->writers++;
      }
    }
    set->failed_seen = g_raid_failures.load(std::memory_order_relaxed);
    failed = reg().failed;
  }
  set->stripe_key = unit_lock_key_derive(set->shared->key, 0x5354524950455321ull /* "STRIPES!" */);
  apply_failed(set, failed);
  return 0;
}

void raid_shared_settle(raid_ctx *set)
{
  if (!set->writer || may_write(set)) return;
  const std::lock_guard<std::mutex> hold_reg(reg().m);
  set->shared->writers--;
  set->writer = false;
}

void raid_shared_leave(raid_ctx *set)
{
  const std::lock_guard<std::mutex> hold_reg(reg().m);
  if (set->collector != nullptr) {
    auto &v = set->collector->nested;
    v.erase(std::remove(v.begin(), v.end(), set), v.end());
    set->collector = nullptr;
  }
  raid_shared *e = set->shared;
  if (e == nullptr) return;
  set->shared = nullptr;
  if (set->held) unhold(e, set->holder);
  set->held = false;
  if (set->writer) e->writers--;
  set->writer = false;
  for (const int32_t slot : set->windows_named) {
    if (--e->window_opens[static_cast<size_t>(slot)] == 0) e->windows[static_cast<size_t>(slot)] = raid_leaf{};
  }
  set->windows_named.clear();
  if (--e->refs > 0) return;
  reg().sets.erase(std::find(reg().sets.begin(), reg().sets.end(), e));
  delete e;
}

void raid_shared_fail(raid_ctx *set, int32_t m)
{
  const std::vector<raid_leaf> &leaves = set->leaves[static_cast<size_t>(m)];
  if (leaves.empty()) return; /* storage that no other open reaches */
  {
    const std::lock_guard<std::mutex> hold_reg(reg().m);
    auto &failed = reg().failed;
    const bool known = std::any_of(failed.begin(), failed.end(), [&](const std::vector<raid_leaf> &f) {
      return f.size() == leaves.size() && std::equal(f.begin(), f.end(), leaves.begin(), same_leaf);
    });
    if (!known) failed.push_back(leaves);
    g_raid_failures.fetch_add(1, std::memory_order_release); /* this open applies it too, finding it closed */
  }
  LOGE(RAID_TAG, "raid%d member idx=%d [%s] failed: the set is degraded in every open until the service restarts\n",
       set->level, m, set->paths[m].c_str());
}

void raid_shared_apply(raid_ctx *set)
{
  std::vector<std::vector<raid_leaf>> failed;
  {
    const std::lock_guard<std::mutex> hold_reg(reg().m);
    set->failed_seen = g_raid_failures.load(std::memory_order_relaxed);
    failed = reg().failed;
  }
  apply_failed(set, failed);
}
