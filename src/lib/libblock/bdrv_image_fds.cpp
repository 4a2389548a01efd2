/* The one budget of descriptors for the files of open images (see
 * bdrv_image_fds.h): its definition from RLIMIT_NOFILE, and the one place
 * where opens are charged and given back. */
#include "libblock/bdrv_image_fds.h"

#include <sys/resource.h>

#include <map>
#include <mutex>
#include <string>

#include "libpal/string/str_safe.h"

namespace smif_fds {
namespace {

/* Taken for a limit that cannot be read or is unlimited. */
constexpr uint64_t kAssumedLimit = 1024;

std::mutex g_lock;
uint64_t g_used;                          /* guarded by g_lock */
std::map<std::string, uint64_t> g_by_peer; /* guarded by g_lock; no zero entries */

}  // namespace

budget now()
{
  struct rlimit rl;
  uint64_t limit = kAssumedLimit;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  const uint64_t total = limit / 2;
  return {total, total / 4};
}

bool take(account *a, uint64_t n, char *why, size_t size)
{
  const budget b = now();
  std::lock_guard<std::mutex> lock(g_lock);
  uint64_t &mine = g_by_peer[a->peer];
  const bool over_peer = mine + n > b.per_peer;
  const bool over_total = g_used + n > b.total;
  if (over_peer || over_total) {
    if (over_peer) {
      str_sprintf_s(why, size,
                    "image file descriptor budget spent: %llu more would exceed the share of one client address "
                    "(%llu of %llu in use)",
                    static_cast<unsigned long long>(n), static_cast<unsigned long long>(mine),
                    static_cast<unsigned long long>(b.per_peer));
    } else {
      str_sprintf_s(why, size,
                    "image file descriptor budget spent: %llu more would exceed the budget of all images "
                    "(%llu of %llu in use)",
                    static_cast<unsigned long long>(n), static_cast<unsigned long long>(g_used),
                    static_cast<unsigned long long>(b.total));
    }
    if (mine == 0) g_by_peer.erase(a->peer);
    return false;
  }
  mine += n;
  g_used += n;
  a->held += n;
  if (mine == 0) g_by_peer.erase(a->peer);
  return true;
}

void give_back(account *a)
{
  if (a->held == 0) return;
  std::lock_guard<std::mutex> lock(g_lock);
  g_used -= a->held;
  auto it = g_by_peer.find(a->peer);
  if (it != g_by_peer.end()) {
    it->second -= a->held;
    if (it->second == 0) g_by_peer.erase(it);
  }
  a->held = 0;
}

uint64_t in_use()
{
  std::lock_guard<std::mutex> lock(g_lock);
  return g_used;
}

}  // namespace smif_fds
