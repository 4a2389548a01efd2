/* Heap mutexes and auto-reset events (module env/cond), thread and process ids.
 * Holding a mutex_t blocks cancellation of the holder, so a cancelled thread
 * never leaves one locked; events wait on the monotonic clock, so a step of
 * the wall clock neither cuts a wait short nor stretches it. */
#include "libpal/env/os_sync.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_cancel.h"
#include "libpal/env/os_malloc.h"

struct mutex_t {
  pthread_mutex_t mutex;
};

// The flag signalled, guarded by mutex, is the event itself; cond only wakes a waiter to look at
// it again.
struct pcond_t {
  pthread_cond_t cond;
  mutex_t *mutex;
  int32_t signalled;
};

namespace pal {

namespace {
// Nesting depth for the calling thread: a thread holding two mutexes has depth 2, and only the
// outermost enter and leave touch the cancel state.
thread_local int t_nocancel_depth = 0;
thread_local int t_nocancel_saved = PTHREAD_CANCEL_ENABLE;
}  // namespace

void nocancel_enter()
{
  if (t_nocancel_depth++ == 0) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t_nocancel_saved);
}

void nocancel_leave()
{
  // A leave without a matching enter does nothing. The last leave restores the state found by the
  // first enter, so a thread that had cancellation disabled beforehand keeps it disabled.
  if (t_nocancel_depth > 0 && --t_nocancel_depth == 0) {
    int ignored;
    pthread_setcancelstate(t_nocancel_saved, &ignored);
  }
}

}  // namespace pal

extern "C" {

mutex_t *mutex_malloc(void)
{
  auto *m = static_cast<mutex_t *>(os_malloc_align(sizeof(mutex_t), 8));
  if (m == nullptr) return nullptr;
  if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
    os_free_align(m);
    return nullptr;
  }
  return m;
}

void mutex_free(mutex_t *m)
{
  if (m == nullptr) return;
  pthread_mutex_destroy(&m->mutex);
  os_free_align(m);
}

int mutex_lock(mutex_t *m)
{
  if (m == nullptr) return 0;
  // Cancellation goes off before the lock is taken, so there is no moment at which the thread
  // holds the mutex and can still be cancelled. A failed lock undoes the step to keep the depth
  // balanced.
  pal::nocancel_enter();
  if (pthread_mutex_lock(&m->mutex) != 0) {
    pal::nocancel_leave();
    return 0;
  }
  return 1;
}

int mutex_unlock(mutex_t *m)
{
  if (m == nullptr) return 0;
  int ret = pthread_mutex_unlock(&m->mutex);
  if (ret == 0) pal::nocancel_leave();
  return ret == 0 ? 1 : 0;
}

pcond_t *pcond_new(void)
{
  // The block must be zeroed: signalled then starts at 0 and a first wait does not return at once.
  auto *e = static_cast<pcond_t *>(os_malloc_align0(sizeof(pcond_t), 8));
  if (e == nullptr) return nullptr;
  e->mutex = mutex_malloc();
  if (e->mutex == nullptr) {
    os_free_align(e);
    return nullptr;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the same clock that pcond_wait reads for its deadline, since the timed wait compares
  // that absolute time against the clock set here.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int ret = pthread_cond_init(&e->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (ret != 0) {
    mutex_free(e->mutex);
    os_free_align(e);
    return nullptr;
  }
  return e;
}

void pcond_free(pcond_t *e)
{
  if (e == nullptr) return;
  pthread_cond_destroy(&e->cond);
  mutex_free(e->mutex);
  os_free_align(e);
}

int pcond_signal(pcond_t *e)
{
  if (e == nullptr) return -1;
  mutex_lock(e->mutex);
  // Setting the flag under the mutex closes the gap between a waiter's check of it and its going
  // to sleep; without the lock the wake-up could fall in that gap and be lost.
  e->signalled = 1;
  int ret = pthread_cond_signal(&e->cond);
  mutex_unlock(e->mutex);
  return ret;
}

int pcond_reset(pcond_t *e)
{
  if (e == nullptr) return -1;
  mutex_lock(e->mutex);
  e->signalled = 0;
  mutex_unlock(e->mutex);
  return 0;
}

int pcond_wait(pcond_t *e, int ms)
{
  if (e == nullptr) return -1;
  struct timespec deadline;
  if (ms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    // At 10 s 700000000 ns, a wait of 2500 ms gives 12 s 1200000000 ns, which carries to 13 s
    // 200000000 ns. Both parts are below one second, so one carry is enough.
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_nsec -= 1000000000L;
      deadline.tv_sec += 1;
    }
  }
  mutex_lock(e->mutex);
  for (;;) {
    // Tested before sleeping, so a pending signal satisfies even a wait of 0 ms. Clearing the flag
    // under the mutex lets one waiter consume it.
    if (e->signalled) {
      e->signalled = 0;
      mutex_unlock(e->mutex);
      return 0;
    }
    int ret = ms < 0 ? pthread_cond_wait(&e->cond, &e->mutex->mutex)
                     : pthread_cond_timedwait(&e->cond, &e->mutex->mutex, &deadline);
    // A wake-up alone proves nothing, as it may be spurious or another waiter may have taken the
    // signal. The deadline is absolute, so going round again does not lengthen the wait.
    if (ret == 0) continue;
    mutex_unlock(e->mutex);
    if (ret == ETIMEDOUT) return -2;
    LOGE("pal", "pthread_cond_timedwait error ret=%d", ret);
    return -1;
  }
}

uint32_t os_thread_id(void) { return static_cast<uint32_t>(gettid()); }

int os_getpid(void) { return static_cast<int>(getpid()); }

}  // extern "C"
