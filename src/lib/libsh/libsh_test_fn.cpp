/* The shell's test functions ("call kill", "call null", ...): they let an
 * operator exercise the process's exit, fault handling, thread start and
 * logging paths from any shell session. */
#include <stdlib.h>
#include <string.h>

#include "libpal/env/pl_assert.h"
#include "libpal/os/os_thread.h"
#include "libsh/libsh_int.h"

namespace {

using libsh::kTag;

/* Stack of the test threads and the part of it stack_over fills. */
constexpr size_t kStackSize = OS_THREAD_STACK_DEFAULT;
constexpr size_t kStackFill = 221184;
static_assert(kStackFill < kStackSize, "the fill must leave room for the thread's own frames");

/* A real processor fault (SIGSEGV) on the calling thread, the same in every
 * build: the store to address 0 that fatal checks end with. */
[[noreturn]] void raise_fault() { pl_assert_crash(); }

int panic_thread(void *)
{
  LOGD(kTag, "==>\n");
  raise_fault();
}

/* Uses most of the thread's stack, writing every byte so that each page is
 * really touched. Kept out of the caller's frame so that the logging after
 * it runs on an unwound stack. */
[[gnu::noinline]] void fill_stack()
{
  char area[kStackFill];
  memset(area, 0x5a, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

int stack_over_thread(void *)
{
  fill_stack();
  LOGD(kTag, "stack_size=%d n_size=%d\n", int(kStackSize), int(kStackFill));
  LOGD(kTag, "<==\n");
  return 0;
}

/* A detached test thread: a start failure is logged by the thread layer. */
void start_detached(const char *name, os_thread_func fn)
{
  if (os_thread_t *t = os_thread_init(name, fn, nullptr, kStackSize)) os_thread_exit(t);
}

/* kill and null end the process before the shell could end the line's
 * reply, so they end it themselves (the one end mark of the line). The
 * others return, and the shell ends the reply as for any command. */
int fvar_kill_func(libsh_ctx *session, int, char **)
{
  LOGW(kTag, "user req exit!!\n");
  libsh_end_reply(session);
  exit(0);
}

int fvar_null_func(libsh_ctx *session, int, char **)
{
  LOGW(kTag, "user req null=0 !!\n");
  libsh_end_reply(session);
  raise_fault();
}

int fvar_thread_panic_func(libsh_ctx *, int, char **)
{
  LOGW(kTag, "test thread_panic\n");
  start_detached("panic_thread", panic_thread);
  return 0;
}

int fvar_stack_over_func(libsh_ctx *, int, char **)
{
  LOGW(kTag, "stack_over pass!\n");
  start_detached("stack_over", stack_over_thread);
  return 0;
}

int fvar_tlog_func(libsh_ctx *, int, char **)
{
  LOGV(kTag, "log_verb\n");
  LOGD(kTag, "log_debug\n");
  LOGI(kTag, "log_info\n");
  LOGN(kTag, "log_notice\n");
  LOGW(kTag, "log_warn\n");
  LOGE(kTag, "log_error\n");
  LOG2(LOG2_CRIT | LOG2_F_NOEXIT, kTag, "log_crit2\n");
  return 0;
}

/* The registry keeps pointers to these records. */
fvar_t g_test_fns[] = {
    {"kill", "Execute exit() to exit the process", fvar_kill_func},
    {"null", "null memory access exception", fvar_null_func},
    {"thread_except", "Thread exception handling test", fvar_thread_panic_func},
    {"stack_over", "Test thread stack exceeded limit", fvar_stack_over_func},
    {"tlog", "Test All log level output", fvar_tlog_func},
};

}  // namespace

namespace libsh {

int libsh_fvar_init()
{
  int ret = 0;
  for (fvar_t &f : g_test_fns)
    if (libsh_fvar_add(&f) != 0) ret = -1;
  return ret;
}

}  // namespace libsh
