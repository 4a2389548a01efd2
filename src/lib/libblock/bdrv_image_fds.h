/* The descriptors that the disk-image driver's opens hold, taken from one
 * budget of the process: image files cannot take the descriptors that
 * accept, the log and the other connections need, and no client address can
 * take the whole budget from the others. */
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace smif_fds {

/* Room of an address text (an IPv6 address with its zone fits). */
constexpr size_t kPeerMax = 80;

/* What one open holds: the address it is charged to ("" for opens made on
 * the service's own behalf) and the descriptors it took. Zeroed: holds
 * nothing. */
struct account {
  char peer[kPeerMax];
  uint64_t held;
};

/* The budget, derived from the process's open-file limit at the time asked:
 * image files of all opens together take at most half of the limit, those of
 * the opens of one address a quarter of that. */
struct budget {
  uint64_t total;
  uint64_t per_peer;
};
budget now();

/* Charges n more descriptors to a (whose peer is set). True when taken;
 * otherwise nothing is charged and why (size bytes) says which part of the
 * budget it would exceed. */
bool take(account *a, uint64_t n, char *why, size_t size);
/* Gives back everything a holds. */
void give_back(account *a);

/* In use now by every open. */
uint64_t in_use();

}  // namespace smif_fds
