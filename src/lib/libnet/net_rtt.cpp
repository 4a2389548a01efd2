/* The round-trip probe: three timed requests give the mean round trip, and
 * the mean gives the transfer block size (large blocks on fast links, small
 * ones on slow links). */
#include "libnet/sock_srv.h"
#include "libpal/env/os_time.h"
#include "libpal/pal.h"

extern "C" {

int net_rtt_block_size(double mean_ms)
{
  if (mean_ms < 0) return -1;
  if (mean_ms < 2.0) return 2097152;
  if (mean_ms > 100.0) return 16384;
  return 65536;
}

int net_measure_rtt_bs(net_rtt_probe_fn probe, void *arg, double *mean)
{
  PL_CHK_ASSERT(probe != NULL, -1);
  uint64_t sum = 0;
  for (int i = 0; i < 3; ++i) {
    const uint64_t t0 = os_tick_ms();
    if (probe(arg) < 0) return -1;
    sum += os_tick_ms() - t0;
    if (i < 2) os_sleep_ms(100);
  }
  const double m = static_cast<double>(sum) / 3.0;
  const int bs = net_rtt_block_size(m);
  if (bs < 0) return -1;
  if (mean != nullptr) *mean = m;
  return bs;
}

}  // extern "C"
