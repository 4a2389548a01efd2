/* Named threads over pthreads.
 * A handle has one atomic state word. The owner's os_thread_exit and the
 * thread's own end each set their bit once; whichever comes second frees the
 * handle, so it is freed exactly once whatever the order. */
#include "libpal/os/os_thread.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <new>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"

namespace {

enum : uint32_t {
  kReleased = 1u, /* joined or detached: the pthread_t must not be used again */
  kGivenUp = 2u,  /* os_thread_exit ran: the owner no longer holds the handle */
  kFinished = 4u, /* the thread function has returned (or the thread was cancelled) */
};

constexpr size_t kNameMax = 256;

struct start_record {
  char name[kNameMax];
  os_thread_func func;
  void *arg;
  os_thread_t *handle;
};

void free_handle(os_thread_t *t);

}  // namespace

struct os_thread_t {
  pthread_t thread;
  std::atomic<uint32_t> state;
};

namespace {

void free_handle(os_thread_t *t)
{
  t->~os_thread_t();
  os_free_align(t);
}

/* Runs when the thread function returns and when a cancellation unwinds the
 * thread, so the name entry and the handle are settled either way. */
class ThreadEnd {
 public:
  explicit ThreadEnd(os_thread_t *t) : t_(t) {}
  ~ThreadEnd()
  {
    os_thread_name_del();
    uint32_t old = t_->state.fetch_or(kFinished, std::memory_order_acq_rel);
    if (old & kGivenUp) free_handle(t_);
  }
  ThreadEnd(const ThreadEnd &) = delete;
  ThreadEnd &operator=(const ThreadEnd &) = delete;

 private:
  os_thread_t *t_;
};

void *thread_main(void *p)
{
  /* No cancellation until the end guard stands, so a cancelled thread still
   * settles its handle. */
  int cancel_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  auto *rec = static_cast<start_record *>(p);
  os_thread_func func = rec->func;
  void *arg = rec->arg;
  ThreadEnd end(rec->handle);
  os_thread_name_set(rec->name);
  os_free(rec);
  pthread_setcancelstate(cancel_state, &cancel_state);

  int ret = func(arg);
  return reinterpret_cast<void *>(static_cast<intptr_t>(ret));
}

size_t default_stack_size()
{
  uint64_t env = os_getenv_size("QN_THREAD_STACK_SIZE");
  if (env != 0) {
    LOGV("pal", "QN_ENV_STACK_SIZE=%d", static_cast<int>(env));
    return static_cast<size_t>(env);
  }
  return OS_THREAD_STACK_DEFAULT;
}

}  // namespace

extern "C" {

os_thread_t *os_thread_init2(const char *name, os_thread_func func, void *arg, size_t stack_size, const void *options)
{
  (void)options;
  PL_ASSERT(name!=NULL);
  PL_ASSERT(func!=NULL);

  auto *rec = static_cast<start_record *>(os_malloc(sizeof(start_record)));
  if (rec == nullptr) return nullptr;
  snprintf(rec->name, sizeof(rec->name), "%s", name);
  rec->func = func;
  rec->arg = arg;
  void *block = os_malloc_align0(sizeof(os_thread_t), 8);
  if (block == nullptr) {
    os_free(rec);
    return nullptr;
  }
  auto *t = new (block) os_thread_t{};
  rec->handle = t;

  if (stack_size == 0) stack_size = default_stack_size();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  /* A size below the system minimum is refused; the default stack then stays. */
  pthread_attr_setstacksize(&attr, stack_size);
  int ret = pthread_create(&t->thread, &attr, thread_main, rec);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    errno = ret;
    LOG2(static_cast<uint32_t>(LOG2_ERR) | LOG2_F_ERRNO, "pal", "pthread_create name:%s error: ", name);
    os_free(rec);
    free_handle(t);
    return nullptr;
  }
  return t;
}

os_thread_t *os_thread_init(const char *name, os_thread_func func, void *arg, size_t stack_size)
{
  return os_thread_init2(name, func, arg, stack_size, nullptr);
}

int os_thread_wait(os_thread_t *t, int ms, int *code)
{
  PL_CHK_ASSERT(t != NULL, -1);
  if (code != nullptr) *code = 0;
  if (t->state.load(std::memory_order_acquire) & kReleased) return 0;

  if (ms >= 0) {
    /* Poll the finished mark; start with short steps so that a thread that
     * is about to end does not cost a whole millisecond. */
    uint64_t deadline = os_tick_ms() + static_cast<uint64_t>(ms);
    uint32_t step_us = 50;
    while (!(t->state.load(std::memory_order_acquire) & kFinished)) {
      if (os_tick_ms() >= deadline) return -2;
      os_usleep(step_us);
      if (step_us < 1000) step_us *= 2;
    }
  }

  void *result = nullptr;
  int ret = pthread_join(t->thread, &result);
  if (ret != 0) {
    LOGW("pal", "pthread_join ret=%d failed", ret);
    pthread_detach(t->thread);
    /* Detached now: a later os_thread_exit must not detach it again. */
    t->state.fetch_or(kReleased, std::memory_order_acq_rel);
    return -1;
  }
  t->state.fetch_or(kReleased, std::memory_order_acq_rel);
  if (code != nullptr) *code = result == PTHREAD_CANCELED ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(result));
  return 0;
}

int os_thread_exit(os_thread_t *t)
{
  PL_CHK_ASSERT(t != NULL, -1);
  /* Read before giving the handle up: once the mark is set the thread may free it. */
  pthread_t thread = t->thread;
  uint32_t old = t->state.fetch_or(kReleased | kGivenUp, std::memory_order_acq_rel);
  if (!(old & kReleased)) pthread_detach(thread);
  if (old & kFinished) {
    free_handle(t);
    return 0;
  }
  return -1;
}

int os_thread_kill(os_thread_t *t)
{
  PL_CHK_ASSERT(t != NULL, -1);
  if (t->state.load(std::memory_order_acquire) & kReleased) return -1;
  return pthread_cancel(t->thread) == 0 ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread_t *t, int ms, int *code)
{
  PL_CHK_ASSERT(t != NULL, -1);
  int ret = os_thread_wait(t, ms, code);
  if (ret < 0) os_thread_kill(t);
  os_thread_exit(t);
  return ret;
}

}  // extern "C"
