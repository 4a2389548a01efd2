/* Thread pool: one queue per worker so workers never contend for work, and
 * per-worker pending counters whose sum only falls while the submitter waits,
 * so a sum of 0 means that every task of the batch has finished. */
#include "libpal/utils/thread_pool.h"

#include <errno.h>

#include <atomic>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char *kTag = "pal";
constexpr int kIdlePollMs = 200;  /* an idle worker looks at its flag this often */
constexpr int kStopWaitMs = 1000; /* then a busy worker is cancelled */
/* A cancelled worker leaves at its next cancellation point; until it has,
 * its record must stay valid, so the stop waits this long for that too. */
constexpr int kCancelWaitMs = 2000;

int32_t load(const int32_t *v) { return std::atomic_ref(*const_cast<int32_t *>(v)).load(std::memory_order_acquire); }
void store(int32_t *v, int32_t x) { std::atomic_ref(*v).store(x, std::memory_order_release); }

int32_t spare_max(const thread_pool *pool) { return pool->worker_count * 4 + 64; }

thread_pool_task *task_take(thread_pool *pool)
{
  thread_pool_task *t = nullptr;
  mutex_lock(pool->spare_lock);
  if (pool->spare != nullptr) {
    t = pool->spare;
    pool->spare = reinterpret_cast<thread_pool_task *>(t->link.next);
    pool->spare_count--;
  }
  mutex_unlock(pool->spare_lock);
  if (t == nullptr) t = static_cast<thread_pool_task *>(os_malloc(sizeof(thread_pool_task)));
  return t;
}

void task_give_back(thread_pool *pool, thread_pool_task *t)
{
  t->fn = nullptr;
  t->arg = nullptr;
  mutex_lock(pool->spare_lock);
  if (pool->spare_count < spare_max(pool)) {
    t->link.next = reinterpret_cast<queue_item_t *>(pool->spare);
    pool->spare = t;
    pool->spare_count++;
    t = nullptr;
  }
  mutex_unlock(pool->spare_lock);
  os_free(t);
}

/* Settles the running task even when a cancellation unwinds the worker
 * through it: the task counts as finished and its record is freed. */
class RunningTask {
 public:
  RunningTask(thread_pool_worker_t *w, thread_pool_task *t) : w_(w), t_(t) {}
  ~RunningTask()
  {
    if (t_ == nullptr) return;
    std::atomic_ref(w_->pending).fetch_sub(1, std::memory_order_acq_rel);
    os_free(t_);
  }
  void finish()
  {
    std::atomic_ref(w_->pending).fetch_sub(1, std::memory_order_acq_rel);
    task_give_back(w_->pool, t_);
    t_ = nullptr;
  }
  RunningTask(const RunningTask &) = delete;
  RunningTask &operator=(const RunningTask &) = delete;

 private:
  thread_pool_worker_t *w_;
  thread_pool_task *t_;
};

void drop_queued(thread_pool_worker_t *w)
{
  if (w->queue == nullptr) return;
  while (void *item = queue_try_pop(w->queue)) {
    std::atomic_ref(w->pending).fetch_sub(1, std::memory_order_acq_rel);
    os_free(item);
  }
  queue_close(w->queue);
  w->queue = nullptr;
}

/* Ends one worker's thread. False when the thread could not be seen to end
 * even after a cancellation: its record (and the pool) must then stay. */
bool stop_worker(thread_pool_worker_t *w)
{
  LOGV(kTag, "[%s]\n", w->name);
  if (w->thread == nullptr) return true;
  int ret = os_thread_wait(w->thread, kStopWaitMs, nullptr);
  bool ended = ret == 0;
  if (ret < 0) {
    os_thread_kill(w->thread);
    ended = os_thread_wait(w->thread, kCancelWaitMs, nullptr) == 0;
    LOGD(kTag, "os_thread_wait_kill_exit [%s] ret=%d\n", w->name, ret);
  }
  os_thread_exit(w->thread);
  w->thread = nullptr;
  return ended;
}

void free_pool(thread_pool *pool)
{
  while (thread_pool_task *t = pool->spare) {
    pool->spare = reinterpret_cast<thread_pool_task *>(t->link.next);
    os_free(t);
  }
  mutex_free(pool->spare_lock);
  pcond_free(pool->idle);
  os_free(pool->workers);
  os_free(pool);
}

/* Stops the workers in index order; frees the pool unless a worker thread
 * is still alive, which keeps using its record. */
void stop_all(thread_pool *pool)
{
  /* All flags first: idle workers then leave within one idle wait together
   * instead of one after another, and every worker stops taking queued
   * tasks when the stop begins, not only when the stop reaches it. */
  for (int32_t i = 0; i < pool->worker_count; i++) store(&pool->workers[i].running, 0);
  bool all_ended = true;
  for (int32_t i = 0; i < pool->worker_count; i++) {
    thread_pool_worker_t *w = &pool->workers[i];
    if (!stop_worker(w)) {
      all_ended = false;
      continue;
    }
    drop_queued(w);
  }
  if (!all_ended) {
    LOGE(kTag, "a worker of a stopped pool is still running: its pool is not freed\n");
    return;
  }
  free_pool(pool);
}

}  // namespace

extern "C" {

int32_t thread_pool_pending(thread_pool *pool)
{
  int32_t sum = 0;
  for (int32_t i = 0; i < pool->worker_count; i++) sum += load(&pool->workers[i].pending);
  return sum;
}

int thread_pool_worker(void *arg)
{
  auto *w = static_cast<thread_pool_worker_t *>(arg);
  thread_pool *pool = w->pool;
  LOGV(kTag, "==>\n");
  while (load(&w->running)) {
    auto *t = static_cast<thread_pool_task *>(queue_try_pop(w->queue));
    if (t == nullptr) {
      if (thread_pool_pending(pool) == 0) pcond_signal(pool->idle);
      t = static_cast<thread_pool_task *>(queue_pop_wait(w->queue, kIdlePollMs));
      if (t == nullptr) continue;
    }
    RunningTask running(w, t);
    if (t->fn != nullptr) t->fn(t->arg);
    running.finish();
  }
  LOGV(kTag, "<==\n");
  return 0;
}

thread_pool *thread_pool_init(thread_pool_param *param)
{
  PL_CHK_ASSERT(param != NULL, nullptr);
  auto *pool = static_cast<thread_pool *>(os_malloc0(sizeof(thread_pool)));
  if (pool == nullptr) return nullptr;
  int32_t count = param->worker_count;
  if (count <= 0) {
    count = os_cpu_count();
    param->worker_count = count;
  }
  pool->workers =
      static_cast<thread_pool_worker_t *>(os_calloc(static_cast<size_t>(count), sizeof(thread_pool_worker_t)));
  if (pool->workers == nullptr) {
    LOGE(kTag, "malloc workq failed!\n");
    os_free(pool);
    return nullptr;
  }
  /* Workers read the count (for the pending sum) as soon as they start. */
  pool->worker_count = count;
  pool->idle = pcond_new();
  pool->spare_lock = mutex_malloc();
  bool ok = pool->idle != nullptr && pool->spare_lock != nullptr;
  const char *name = param->name != nullptr ? param->name : "";
  for (int32_t i = 0; ok && i < count; i++) {
    thread_pool_worker_t *w = &pool->workers[i];
    str_sprintf_s(w->name, sizeof w->name, "%s_%d", name, i);
    queue_conf_t conf{};
    conf.intrusive = 1;
    w->queue = queue_create(&conf);
    w->pool = pool;
    w->running = 1;
    if (w->queue == nullptr) {
      ok = false;
      break;
    }
    w->thread = os_thread_init2(w->name, thread_pool_worker, w, 0, param->thread_opts);
    ok = w->thread != nullptr;
  }
  if (!ok) {
    /* A worker without its queue or thread would never run its tasks. The
     * caller learns why from errno (a thread or memory limit). */
    const int err = errno != 0 ? errno : ENOMEM;
    LOGE(kTag, "thread pool [%s] could not start its workers\n", name);
    stop_all(pool);
    errno = err;
    return nullptr;
  }
  pool->submit_counter = 0;
  return pool;
}

int thead_ctx_create(thread_pool *pool, thread_pool_fn fn, void *arg)
{
  PL_CHK_ASSERT(pool != NULL, -1);
  /* A signal left over from the last idle period must not end the next wait early. */
  if (thread_pool_pending(pool) == 0) pcond_reset(pool->idle);
  /* Kept in range, so the index stays valid and W submissions in a row
   * always reach W different workers. */
  const uint32_t next = (static_cast<uint32_t>(pool->submit_counter) + 1u) % static_cast<uint32_t>(pool->worker_count);
  pool->submit_counter = static_cast<int32_t>(next);
  thread_pool_worker_t *w = &pool->workers[next];

  thread_pool_task *t = task_take(pool);
  if (t == nullptr) return -1;
  t->fn = fn;
  t->arg = arg;
  /* Counted before it is queued: a fast worker must not take the count below 0. */
  std::atomic_ref(w->pending).fetch_add(1, std::memory_order_acq_rel);
  if (queue_push_wait(w->queue, t, 0) != 0) {
    std::atomic_ref(w->pending).fetch_sub(1, std::memory_order_acq_rel);
    LOGE(kTag, "Failed to push task to queue");
    task_give_back(pool, t);
    return -1;
  }
  return 0;
}

int thread_pool_wait_idle(thread_pool *pool, int timeout_ms)
{
  PL_CHK_ASSERT(pool != NULL, -1);
  const uint64_t start = os_tick_ms();
  pcond_wait(pool->idle, timeout_ms);
  for (;;) {
    if (thread_pool_pending(pool) == 0) return 0;
    if (timeout_ms >= 0 && os_tick_ms() - start >= static_cast<uint64_t>(timeout_ms)) return -2;
    pcond_wait(pool->idle, 1);
  }
}

int thread_ctx_exit(thread_pool *pool)
{
  if (pool == nullptr) return 0;
  stop_all(pool);
  return 0;
}

}  // extern "C"
