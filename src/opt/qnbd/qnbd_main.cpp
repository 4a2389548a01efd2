/* Entry of the qnbd service: everything happens in qnbd_main; this file only
 * adds what the executable itself needs. */
#include <malloc.h>
#include <stdlib.h>

#include "opt/qnbd/qnbd_app.h"

#if defined(__SANITIZE_ADDRESS__)
/* The fault handler must own SEGV and BUS to end the process with status 254
 * after its last log records; AddressSanitizer would otherwise keep them. */
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options()
{
  return "allow_user_segv_handler=1";
}
#endif

namespace {

/* glibc gives each new thread a malloc arena of its own, up to eight per
 * processor, and each reserves 64 MiB of address space: every connection
 * thread and cipher worker would hold one for the life of the process, and
 * under an address-space limit new connections would be refused. The request
 * paths allocate nothing per request, so a few shared arenas cost no
 * contention. MALLOC_ARENA_MAX, when set, still decides. */
constexpr int kMallocArenas = 4;

void limit_malloc_arenas()
{
  if (getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace

int main(int argc, char **argv)
{
  limit_malloc_arenas();
  return qnbd_main(argc, argv);
}
