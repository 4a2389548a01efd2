/* The memory that the open images of the disk-image driver may hold, one
 * budget for the whole process: each open takes what its library's unit
 * caches and the driver's checks may come to hold at once, and gives it
 * back at its close. Per-open bounds alone would let connections multiply
 * them. */
#pragma once
#include <stdint.h>

namespace smif_mem {

/* The budget: a quarter of the machine's memory, at most this. */
constexpr uint64_t kMaxBudget = 1ull << 30;

/* Takes n bytes of the budget: true, or false (nothing taken) when they do
 * not fit beside what is held. *held and *budget (when not null) get the
 * figures the decision was made on. */
bool take(uint64_t n, uint64_t *held = nullptr, uint64_t *budget = nullptr);
void give(uint64_t n);

/* Tests set another budget; 0 restores the default. */
void set_budget(uint64_t n);

}  // namespace smif_mem
