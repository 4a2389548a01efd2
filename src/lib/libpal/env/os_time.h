/* Clocks, sleeps, wait deadlines and the time texts of the logger and the
 * process frame. Time texts are in local time. */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A point on a clock: whole seconds and the nanoseconds within the second. */
typedef struct os_time_t {
  int64_t sec;
  int64_t nsec;
} os_time_t;

/* clock is a POSIX clock id (CLOCK_REALTIME, CLOCK_MONOTONIC, ...); 0 or -1. */
int os_clock_gettime(int clock, os_time_t *out);
int os_clock_realtime(os_time_t *out);
uint64_t os_tick_ns(void); /* monotonic */
uint64_t os_tick_ms(void); /* monotonic */

void os_usleep(uint32_t us);
/* A negative count sleeps for ever. */
void os_sleep_ms(int ms);
void os_sleep(int s);

/* Wall-clock time now plus ms; ms -1 gives the farthest representable time. */
void os_time_deadline(os_time_t *out, int ms);

/* Floor of log2(n); 0 for 0 and 1. */
int pl_log2(uint32_t n);

/* Time-text types. */
enum {
  OS_TIME_DATE_TIME = 0,    /* 2026-07-14 08:05:09 */
  OS_TIME_DATE_TIME_MS = 1, /* 2026-07-14 08:05:09.123 */
  OS_TIME_DATE_TIME_US = 2, /* 2026-07-14 08:05:09.123456 */
  OS_TIME_DATE_TIME_NS = 3, /* 2026-07-14 08:05:09.123456789 */
  OS_TIME_TIME = 4,         /* 08:05:09 */
  OS_TIME_TIME_MS = 5,      /* 08:05:09.123 */
  OS_TIME_DIGITS = 6,       /* 20260714080509 */
  OS_TIME_DIGITS_MS = 7,    /* 20260714080509123 */
  OS_TIME_DIGITS_US = 8,    /* 20260714080509123456 */
};

/* Formats the broken-down local time lt with the fraction of t by type; an
 * unknown type logs and leaves buf untouched (-1). Returns the length. */
int os_get_time_type2(const struct tm *lt, const os_time_t *t, uint32_t type, char *buf, size_t size);
/* Empties buf, then formats t as local time; returns buf. */
char *os_time_to_str(const os_time_t *t, uint32_t type, char *buf, size_t size);
char *os_time_now_str(uint32_t type, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
