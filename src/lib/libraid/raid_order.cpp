/* The order of stripe locks between nested sets: which set records lie under
 * which, from the opens of the process, and the refusal of an open that
 * would make two records (or one) reach each other, so that no two threads
 * ever wait on each other's stripes. */
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "liblog/log2.h"
#include "libraid/raid_int.h"

std::atomic<uint32_t> raid_stripe_wait_ms{30000};
thread_local bool raid_t_not_storage = false;

namespace {

/* Record above -> record below, once per open that puts it there. Never
 * destroyed: connections may still close sets while the process exits. */
struct order {
  std::mutex m;
  std::vector<std::pair<uint64_t, uint64_t>> edges;
};
order &ord()
{
  static order *o = new order;
  return *o;
}

/* Whether record `to` lies under record `from` (or is it). */
bool reaches(const std::vector<std::pair<uint64_t, uint64_t>> &edges, uint64_t from, uint64_t to)
{
  std::vector<uint64_t> todo{from}, seen;
  while (!todo.empty()) {
    const uint64_t k = todo.back();
    todo.pop_back();
    if (k == to) return true;
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    for (const auto &e : edges) {
      if (e.first == k) todo.push_back(e.second);
    }
  }
  return false;
}

}  // namespace

int raid_order_join(raid_ctx *set)
{
  /* Only parity sets lock stripes; what lies under any other set lies under
   * the set above it too (set->below holds every depth). */
  const uint64_t key = set->level == 4 || set->level == 5 || set->level == 6 ? raid_share_key(set) : 0;
  if (key == 0) return 0;
  std::vector<uint64_t> below = set->below;
  std::sort(below.begin(), below.end());
  below.erase(std::unique(below.begin(), below.end()), below.end());
  {
    const std::lock_guard<std::mutex> hold(ord().m);
    const bool self = std::binary_search(below.begin(), below.end(), key);
    if (self || std::any_of(below.begin(), below.end(), [&](uint64_t b) { return reaches(ord().edges, b, key); })) {
      const char *how = self ? "its own stripes through its members" : "a set under it whose stripes reach its own";
      LOGE(RAID_TAG, "raid%d set refused: it reaches %s\n", set->level, how);
      ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "raid%d set reaches %s", set->level, how);
      return -1;
    }
    for (const uint64_t b : below) ord().edges.emplace_back(key, b);
  }
  set->ordered = std::move(below);
  return 0;
}

void raid_order_leave(raid_ctx *set)
{
  if (set->ordered.empty()) return;
  const uint64_t key = raid_share_key(set); /* a parity set: others record no edge */
  const std::lock_guard<std::mutex> hold(ord().m);
  auto &edges = ord().edges;
  for (const uint64_t b : set->ordered) {
    const auto it = std::find(edges.begin(), edges.end(), std::make_pair(key, b));
    if (it != edges.end()) edges.erase(it);
  }
  set->ordered.clear();
}
