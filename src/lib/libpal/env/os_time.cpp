/* Clocks, sleeps, deadlines and time texts.
 * The time texts feed every log line, so they format straight into the
 * caller's buffer and take the process's local time zone through localtime_r. */
#include "libpal/env/os_time.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "libpal/env/pal_log.h"

extern "C" {

int os_clock_gettime(int clock, os_time_t *out)
{
  struct timespec ts;
  if (clock_gettime(static_cast<clockid_t>(clock), &ts) != 0) {
    // A failed read still leaves out defined, as zero.
    out->sec = 0;
    out->nsec = 0;
    return -1;
  }
  out->sec = ts.tv_sec;
  out->nsec = ts.tv_nsec;
  return 0;
}

int os_clock_realtime(os_time_t *out) { return os_clock_gettime(CLOCK_REALTIME, out); }

uint64_t os_tick_ns(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so the product is computed in 64 bits; nanoseconds fit there for
  // more than 500 years.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t os_tick_ms(void) { return os_tick_ns() / 1000000ULL; }

void os_usleep(uint32_t us) { usleep(us); }

void os_sleep_ms(int ms)
{
  if (ms < 0) {
    // pause returns after each handled signal, so only the loop makes this endless.
    for (;;) pause();
  }
  // Split because POSIX lets usleep reject a million microseconds or more: 2500 ms becomes
  // sleep(2) and usleep(500000).
  if (ms >= 1000) sleep(static_cast<unsigned>(ms / 1000));
  if (ms % 1000 != 0) usleep(static_cast<useconds_t>(ms % 1000) * 1000);
}

void os_sleep(int s)
{
  // This call does not return, so the cast to unsigned below sees no negative count.
  if (s < 0) os_sleep_ms(-1);
  /* Sleep whole seconds here so that a large count cannot overflow the
   * millisecond form. */
  sleep(static_cast<unsigned>(s));
}

void os_time_deadline(os_time_t *out, int ms)
{
  os_clock_realtime(out);
  // Any negative ms means no limit, and returning here keeps the additions below from overflowing
  // the maximum.
  if (ms < 0) {
    out->sec = INT64_MAX;
    out->nsec = 0;
    return;
  }
  // With nsec at 600000000 and ms 1500, the sum 1100000000 wraps to 100000000 and carries one
  // second; the whole second of ms follows, so sec grows by 2. The remainder is under a second, so
  // there is at most one carry.
  out->nsec += static_cast<int64_t>(ms % 1000) * 1000000;
  if (out->nsec >= 1000000000) {
    out->nsec -= 1000000000;
    out->sec += 1;
  }
  out->sec += ms / 1000;
}

// The builtin is undefined for 0, hence the guard. For 1000 it counts 22 leading zeros, giving 9,
// as 512 is the highest power of two that fits.
int pl_log2(uint32_t n) { return n <= 1 ? 0 : 31 - __builtin_clz(n); }

// Only the fraction comes from t, so lt must have been made from the same moment. Fractions are
// cut, not rounded: nsec 123456789 gives 123 ms or 123456 us. The length is snprintf's, so a
// result of size or more means that the text was truncated.
int os_get_time_type2(const struct tm *lt, const os_time_t *t, uint32_t type, char *buf, size_t size)
{
  const int y = lt->tm_year + 1900, mo = lt->tm_mon + 1, d = lt->tm_mday;
  const int h = lt->tm_hour, mi = lt->tm_min, s = lt->tm_sec;
  const int ns = static_cast<int>(t->nsec);
  int n;
  switch (type) {
    case OS_TIME_DATE_TIME:
      n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
      break;
    case OS_TIME_DATE_TIME_MS:
      n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ns / 1000000);
      break;
    case OS_TIME_DATE_TIME_US:
      n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, mo, d, h, mi, s, ns / 1000);
      break;
    case OS_TIME_DATE_TIME_NS:
      n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%09d", y, mo, d, h, mi, s, ns);
      break;
    case OS_TIME_TIME:
      n = snprintf(buf, size, "%02d:%02d:%02d", h, mi, s);
      break;
    case OS_TIME_TIME_MS:
      n = snprintf(buf, size, "%02d:%02d:%02d.%03d", h, mi, s, ns / 1000000);
      break;
    case OS_TIME_DIGITS:
      n = snprintf(buf, size, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
      break;
    case OS_TIME_DIGITS_MS:
      n = snprintf(buf, size, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s, ns / 1000000);
      break;
    case OS_TIME_DIGITS_US:
      n = snprintf(buf, size, "%04d%02d%02d%02d%02d%02d%06d", y, mo, d, h, mi, s, ns / 1000);
      break;
    default:
      LOGE("pal", "invalid type=%d", static_cast<int>(type));
      return -1;
  }
  return n;
}

char *os_time_to_str(const os_time_t *t, uint32_t type, char *buf, size_t size)
{
  if (buf == nullptr || size == 0) return buf;
  // Emptied first so that a failed conversion or an unknown type gives the caller an empty string
  // instead of old bytes.
  buf[0] = '\0';
  time_t sec = static_cast<time_t>(t->sec);
  struct tm lt;
  if (localtime_r(&sec, &lt) == nullptr) return buf;
  os_get_time_type2(&lt, t, type, buf, size);
  return buf;
}

char *os_time_now_str(uint32_t type, char *buf, size_t size)
{
  os_time_t now;
  os_clock_realtime(&now);
  return os_time_to_str(&now, type, buf, size);
}

}  // extern "C"
