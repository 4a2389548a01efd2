/* Entry of the qnbd service: everything happens in qnbd_main; this file only
 * adds what the executable itself needs. */
#include "opt/qnbd/qnbd_app.h"

#if defined(__SANITIZE_ADDRESS__)
/* The fault handler must own SEGV and BUS to end the process with status 254
 * after its last log records; AddressSanitizer would otherwise keep them. */
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options()
{
  return "allow_user_segv_handler=1";
}
#endif

int main(int argc, char **argv) { return qnbd_main(argc, argv); }
