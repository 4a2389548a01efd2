/* Serial line reads and writes. Waiting uses poll(), which serves descriptors
 * of any number; the whole read is bounded by its time-out, so a line that
 * stops half-way through a request cannot hold the caller forever. */
#include "libpal/os/posix/os_serial.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "libpal/pal.h"

#define TAG "pal"

namespace {

int64_t now_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* 1 ready, 0 timed out, -1 error. A negative time waits without end. */
int wait_for(int fd, short events, int64_t deadline)
{
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
}

}  // namespace

extern "C" {

int64_t os_serial_read(int fd, void *buffer, size_t size, int timeout_ms)
{
  PL_CHK_ASSERT(fd >= 0 && buffer, -1);
  int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  auto *p = static_cast<uint8_t *>(buffer);
  size_t got = 0;
  while (got < size) {
    int ready = wait_for(fd, POLLIN, deadline);
    if (ready < 0) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "select error: ");
      return got > 0 ? static_cast<int64_t>(got) : -1;
    }
    if (ready == 0) break;
    ssize_t n = read(fd, p + got, size - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      /* Bytes already taken from the line are not thrown away. */
      return got > 0 ? static_cast<int64_t>(got) : -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

int64_t os_serial_write(int fd, const void *bytes, size_t length)
{
  PL_CHK_ASSERT(fd >= 0 && (bytes || length == 0), -1);
  auto *p = static_cast<const uint8_t *>(bytes);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, p + done, length - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    /* The line is full: wait up to a second for room, then try again. */
    if (wait_for(fd, POLLOUT, now_ms() + 1000) < 0 && errno != EINTR) return -1;
  }
  return static_cast<int64_t>(length);
}

}  // extern "C"
