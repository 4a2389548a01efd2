// The debug shell's connection session over a connection that sends the
// input: lines are cut at LF and NUL, carriage returns dropped, HTTP and
// binary lines refused, and every other line runs through the shell (';'
// lists, quotes, comments, assignments, aliases, the built-in commands) with
// its reply written back, until the input ends. The sandbox lets the
// process start no program: "system2" and its kin fail here instead of
// running what the fuzzer typed.
#include <stdint.h>
#include <string.h>

#include <thread>

#include "fuzz_common.h"
#include "fuzz_peer.h"
#include "libdbg/dbg_shell.h"
#include "libsh/libsh.h"

namespace {

int no_exit(void) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
  fuzz::init();
  fuzz::sandbox(*argc, *argv, fuzz::mem_dir());
  char prompt[] = "fuzz>";
  char *sh_argv[] = {prompt, nullptr};
  libsh_init(sh_argv);
  libsh_set_exit_cb(no_exit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz::SocketPair pair;
  if (!pair.open()) return 0;
  std::thread peer([&] { fuzz::peer_feed_and_drain(pair.peer, data, size); });
  libsh_loop_ctx loop;
  net_ctx io;
  memset(&loop, 0, sizeof loop);
  memset(&io, 0, sizeof io);
  if (libsh_loop_ctx_init(&loop, &io, NET_MODE, pair.code) == 0) {
    loop.idle_end_ms = DBG_SHELL_IDLE_END_MS;
    libsh_loop_imp(&loop);
  }
  if (io.handle != 0) net_close(&io);
  peer.join();
  os_socket_exit(pair.peer);
  /* The next input starts from the same shell. */
  alias_clear();
  return 0;
}
