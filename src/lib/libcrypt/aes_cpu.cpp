/* The processor probe that picks the AES path once per process. CPUID runs
 * under a SIGILL guard; the guard saves and restores the whole previous
 * SIGILL action (flags and mask included), so the process's own fault
 * handler is left exactly as it was. */
#include <cpuid.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <mutex>

#include "libcrypt/aes.h"

namespace {

std::atomic<int> g_probe_done{0};
std::atomic<int> g_aesni{0};

/* One guard at a time: the SIGILL action is process-wide. */
std::mutex g_guard_lock;
struct sigaction g_prev_action;
thread_local sigjmp_buf t_return_point;
thread_local volatile sig_atomic_t t_armed = 0;

void cpu_sigill_handler(int)
{
  if (t_armed) {
    t_armed = 0;
    siglongjmp(t_return_point, 1);
  }
  /* Another thread's fault while the guard stands: hand it to the previous
   * action, which takes it when the instruction runs again. */
  sigaction(SIGILL, &g_prev_action, nullptr);
}

struct CpuidCall {
  uint32_t leaf;
  uint32_t *out;
};

void run_cpuid(void *arg)
{
  auto *c = static_cast<CpuidCall *>(arg);
  unsigned a = 0, b = 0, cx = 0, d = 0;
  __cpuid_count(c->leaf, 0, a, b, cx, d);
  c->out[0] = a;
  c->out[1] = b;
  c->out[2] = cx;
  c->out[3] = d;
}

}  // namespace

extern "C" {

int cpu_call_guarded(void (*fn)(void *arg), void *arg)
{
  std::lock_guard<std::mutex> lock(g_guard_lock);
  struct sigaction sa {};
  sa.sa_handler = cpu_sigill_handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGILL, &sa, &g_prev_action) != 0) return 0;
  volatile int ok = 0;
  /* The mask is saved too: the jump leaves the handler with SIGILL unblocked. */
  if (sigsetjmp(t_return_point, 1) == 0) {
    t_armed = 1;
    fn(arg);
    t_armed = 0;
    ok = 1;
  }
  sigaction(SIGILL, &g_prev_action, nullptr);
  return ok;
}

int cpu_cpuid_guarded(uint32_t leaf, uint32_t out[4])
{
  CpuidCall call{leaf, out};
  return cpu_call_guarded(run_cpuid, &call);
}

void cpu_probe_features(void)
{
  uint32_t l0[4] = {0, 0, 0, 0};
  uint32_t l1[4] = {0, 0, 0, 0};
  if (!cpu_cpuid_guarded(0, l0) || !cpu_cpuid_guarded(1, l1)) return;
  const uint32_t ecx = l1[2], edx = l1[3];
  const bool sse2 = ((edx >> 26) & 1u) != 0 && ((ecx >> 27) & 1u) != 0; /* SSE2, OSXSAVE */
  g_aesni.store(sse2 && ((ecx >> 25) & 1u) != 0 ? 1 : 0);
  g_probe_done.store(1);
}

int cpu_aesni_available(void)
{
  if (!g_probe_done.load()) cpu_probe_features();
  return g_aesni.load();
}

}  // extern "C"
