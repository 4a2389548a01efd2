/* The process's memory budget of open images (see bdrv_image_mem.h). The
 * allocator is asked to give freed pages back once a large open closes:
 * glibc keeps freed heap memory (its mmap threshold rises with each large
 * block freed), so the units of closed connections would stay resident. */
#include "libblock/bdrv_image_mem.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>

#include "libpal/os/os_sysinfo.h"

namespace smif_mem {

namespace {

/* An open that held this much has its freed pages handed back at close. */
constexpr uint64_t kTrimAfter = 16u << 20;

std::mutex g_lock;
uint64_t g_held = 0;
uint64_t g_budget = 0; /* 0: not decided yet */

uint64_t default_budget()
{
  const uint64_t total = os_mem_total();
  return total == 0 ? kMaxBudget : std::min(kMaxBudget, total / 4);
}

}  // namespace

bool take(uint64_t n, uint64_t *held, uint64_t *budget)
{
  std::lock_guard<std::mutex> g(g_lock);
  if (g_budget == 0) g_budget = default_budget();
  const bool fits = n <= g_budget && g_held <= g_budget - n;
  if (held != nullptr) *held = g_held;
  if (budget != nullptr) *budget = g_budget;
  if (fits) g_held += n;
  return fits;
}

void give(uint64_t n)
{
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_held -= std::min(n, g_held);
  }
  if (n >= kTrimAfter) malloc_trim(0);
}

void set_budget(uint64_t n)
{
  std::lock_guard<std::mutex> g(g_lock);
  g_budget = n != 0 ? n : default_budget();
}

}  // namespace smif_mem
