// The NBD server's side of one connection, from the accept on: the input's
// first byte says whether the server is read-only (bit 0) and whether the
// buffer budget all connections share is nearly spent (bit 1: then only
// (byte >> 2) * 64 KiB of it is left, so large READs go out in pieces and
// large WRITEs are drained and refused), the rest is everything
// the client sends (handshake flags, options, the export name as a device
// URL, then requests and write payloads). The connection goes through the
// server's own accept procedure and client pool; the harness reads what the
// server sends until it closes the connection, then stops the pool as the
// server's stop does, which waits until the connection has let go of all it
// held (so the next input, and the leak check, start from nothing).
#include <stdint.h>

#include "fuzz_common.h"
#include "fuzz_peer.h"
#include "libnbd/nbd_int.h"
#include "libnbd/nbdsrv.h"

namespace {

/* Read by each new connection: the server's read-only setting. */
uint32_t g_readonly = 1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
  fuzz::block_init();
  fuzz::sandbox(*argc, *argv, fuzz::mem_dir());
  nbdsrv_set_readonly_src(&g_readonly);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0) return 0;
  g_readonly = data[0] & 1;
  /* No request ever waits for the budget here: one connection alone would
   * only wait out the time. */
  nbd::cli_budget_set((data[0] & 2) != 0 ? (data[0] >> 2) * 65536ull : nbd::kPayloadBudget, 0);
  fuzz::SocketPair pair;
  if (!pair.open()) return 0;
  if (nbd::cli_mgr_init() != 0) __builtin_trap();
  /* The pool takes the socket (and closes it) whatever it decides. */
  nbd::accept_proc(pair.code, nullptr, nullptr);
  fuzz::peer_feed_and_drain(pair.peer, data + 1, size - 1);
  nbd::cli_mgr_exit();
  os_socket_exit(pair.peer);
  return 0;
}
