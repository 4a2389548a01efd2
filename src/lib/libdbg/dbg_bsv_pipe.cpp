/* The record pipe stub: registers the log record kind at start, so the
 * live-log readers can open their channels; starts no server. */
#include "libdbg/dbg_bsv.h"

#include "libbsv/bsv.h"
#include "liblog/log2.h"

extern "C" {

int debug_bsv_pipe_srv_init(const char *)
{
  bsv_log_type();
  LOGV("dbg", "==>\n");
  return -1;
}

int debug_bsv_pipe_srv_exit(void) { return 0; }

}  // extern "C"
