/* The process's memory budget of open images and its shares per client
 * address (see bdrv_image_mem.h). The allocator is asked to give freed pages
 * back once a large open closes: glibc keeps freed heap memory (its mmap
 * threshold rises with each large block freed), so the units of closed
 * connections would stay resident. */
#include "libblock/bdrv_image_mem.h"

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "libpal/os/os_sysinfo.h"

namespace smif_mem {

namespace {

/* An open that held this much has its freed pages handed back at close. */
constexpr uint64_t kTrimAfter = 16u << 20;

std::mutex g_lock;
uint64_t g_held = 0;   /* guarded by g_lock */
uint64_t g_budget = 0; /* guarded by g_lock; 0: not decided yet */
/* Held by the opens of each address; guarded by g_lock, no zero entries.
 * Looked up by the text itself: only an address new to it is copied. */
std::map<std::string, uint64_t, std::less<>> g_by_peer;

uint64_t default_budget()
{
  const uint64_t total = os_mem_total();
  return total == 0 ? kMaxBudget : std::min(kMaxBudget, total / 4);
}

/* The budget of all opens and the share of one address's opens. */
struct budget {
  uint64_t total;
  uint64_t per_peer;
};

/* The budget, decided at the first use; the caller holds g_lock. */
budget parts()
{
  if (g_budget == 0) g_budget = default_budget();
  return {g_budget, share_of(g_budget)};
}

}  // namespace

bool take(const char *peer, uint64_t n, figures *why)
{
  const std::string_view who(peer);
  std::lock_guard<std::mutex> g(g_lock);
  const budget b = parts();
  const auto it = g_by_peer.find(who);
  const uint64_t mine = it != g_by_peer.end() ? it->second : 0;
  const bool over_total = n > b.total || g_held > b.total - n;
  const bool over_peer = n > b.per_peer || mine > b.per_peer - n;
  if (over_total || over_peer) {
    if (why != nullptr) *why = over_total ? figures{false, g_held, b.total} : figures{true, mine, b.per_peer};
    return false;
  }
  if (n == 0) return true;
  g_held += n;
  if (it != g_by_peer.end()) {
    it->second += n;
  } else {
    g_by_peer.emplace(who, n);
  }
  return true;
}

void give(const char *peer, uint64_t n)
{
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_held -= std::min(n, g_held);
    if (const auto it = g_by_peer.find(std::string_view(peer)); it != g_by_peer.end()) {
      it->second -= std::min(n, it->second);
      if (it->second == 0) g_by_peer.erase(it);
    }
  }
  if (n >= kTrimAfter) malloc_trim(0);
}

uint64_t held(const char *peer)
{
  std::lock_guard<std::mutex> g(g_lock);
  if (peer == nullptr) return g_held;
  const auto it = g_by_peer.find(std::string_view(peer));
  return it != g_by_peer.end() ? it->second : 0;
}

void set_budget(uint64_t n)
{
  std::lock_guard<std::mutex> g(g_lock);
  g_budget = n != 0 ? n : default_budget();
}

}  // namespace smif_mem
