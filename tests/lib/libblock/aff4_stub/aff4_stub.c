/* A stand-in AFF4 library for the tests of the "aff4" block driver: it serves
 * the raw bytes of the file at the path it is given. Knobs in the environment
 * make it misbehave on demand; calls out of order abort the process. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "libblock/aff4_api.h"

/* Knobs, read by AFF4_init:
 *   AFF4_STUB_MAX_READ=K       at most K bytes per AFF4_read (a short count)
 *   AFF4_STUB_FAIL_AT=OFF      an AFF4_read whose range holds byte OFF fails
 *   AFF4_STUB_READ_ERRNO=E     errno of that failure (default EIO; 0 allowed)
 *   AFF4_STUB_OPEN_ERRNO=E     every AFF4_open fails with errno E (0 allowed)
 *   AFF4_STUB_INIT_DELAY_MS=N  AFF4_init sleeps N ms before it returns */
static atomic_int g_init_calls;
static atomic_int g_init_done;
static uint64_t g_max_read;
static long long g_fail_at = -1;
static int g_read_errno = EIO;
static int g_open_errno = -1;

static long long knob(const char *name, long long dflt)
{
  const char *v = getenv(name);
  return v != NULL && *v != '\0' ? strtoll(v, NULL, 0) : dflt;
}

const char *AFF4_version(void) { return "aff4-stub 1.0"; }

void AFF4_init(void)
{
  if (atomic_fetch_add(&g_init_calls, 1) != 0) abort(); /* called twice */
  g_max_read = (uint64_t)knob("AFF4_STUB_MAX_READ", 0);
  g_fail_at = knob("AFF4_STUB_FAIL_AT", -1);
  g_read_errno = (int)knob("AFF4_STUB_READ_ERRNO", EIO);
  g_open_errno = (int)knob("AFF4_STUB_OPEN_ERRNO", -1);
  const long long ms = knob("AFF4_STUB_INIT_DELAY_MS", 0);
  if (ms > 0) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  atomic_store(&g_init_done, 1);
}

/* The handle is the file descriptor itself. */
int AFF4_open(const char *path)
{
  if (!atomic_load(&g_init_done)) abort(); /* open before init returned */
  if (g_open_errno >= 0) {
    errno = g_open_errno;
    return -1;
  }
  return open(path, O_RDONLY | O_CLOEXEC);
}

int AFF4_close(int handle) { return close(handle); }

uint64_t AFF4_object_size(int handle)
{
  struct stat st;
  return fstat(handle, &st) == 0 ? (uint64_t)st.st_size : 0;
}

#ifndef AFF4_STUB_NO_READ
int AFF4_read(int handle, uint64_t offset, void *buf, uint32_t length)
{
  if (!atomic_load(&g_init_done)) abort();
  uint64_t n = length;
  if (g_max_read > 0 && n > g_max_read) n = g_max_read;
  if (g_fail_at >= 0 && (uint64_t)g_fail_at >= offset && (uint64_t)g_fail_at < offset + n) {
    errno = g_read_errno;
    return -1;
  }
  if (n > 0x7fffffff) n = 0x7fffffff;
  return (int)pread(handle, buf, (size_t)n, (off_t)offset);
}
#endif
