/* The memory that the open images of the disk-image driver may hold, one
 * budget for the whole process: each open takes what its library's unit
 * caches and the driver's checks may come to hold at once, and gives it
 * back at its close. Per-open bounds alone would let connections multiply
 * them, and a share per client address keeps one address from taking the
 * whole budget from the others. */
#pragma once
#include <stdint.h>

namespace smif_mem {

/* The budget: a quarter of the machine's memory, at most this, for the
 * opens of all addresses together. */
constexpr uint64_t kMaxBudget = 1ull << 30;

/* What the opens of one client address may hold of a budget of b bytes:
 * three quarters. One client copying a large image alone keeps most of the
 * budget (a split sparse VMDK is charged per extent, an EWF image per chunk
 * read), and a quarter always stays for the other addresses. */
constexpr uint64_t share_of(uint64_t b) { return b - b / 4; }

/* What a take was decided on: the part of the budget it would exceed (the
 * share of its address, or the budget of all), what that part holds and
 * what it may hold. */
struct figures {
  bool per_peer;
  uint64_t held;
  uint64_t limit;
};

/* Takes n bytes of the budget for an open charged to the address peer (""
 * for opens on the service's own behalf): true, or false (nothing taken)
 * when they do not fit beside what all opens, or those of peer, hold; then
 * *why (when not null) gets the figures of the part exceeded (the budget of
 * all when both are). */
bool take(const char *peer, uint64_t n, figures *why = nullptr);
/* Gives back n bytes taken for peer. */
void give(const char *peer, uint64_t n);

/* Held now by the opens of peer, or by all opens (null). */
uint64_t held(const char *peer = nullptr);

/* Tests set another budget; 0 restores the default. */
void set_budget(uint64_t n);

}  // namespace smif_mem
