// thread_pool: worker count and names, round-robin placement (also after the
// submit counter wraps), batches and the idle wait, and the stop with queued
// tasks and with a task that will not finish.
#include "libpal/utils/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_sysinfo.h"

namespace {

struct PoolCloser {
  void operator()(thread_pool *p) const { EXPECT_EQ(thread_ctx_exit(p), 0); }
};
using PoolPtr = std::unique_ptr<thread_pool, PoolCloser>;

PoolPtr make_pool(int32_t count, const char *name = "tpool")
{
  thread_pool_param param{count, name, nullptr};
  return PoolPtr(thread_pool_init(&param));
}

/* The worker a task runs on, from its thread's name in the registry:
 * "<pool>_<i>", the registration suffix and the thread id. */
std::string worker_of_this_thread()
{
  char buf[300];
  os_thread_name_get(buf, sizeof buf);
  std::string s = buf;
  s = s.substr(0, s.rfind('_'));
  return s.substr(0, s.rfind('_'));
}

struct NameLog {
  std::mutex lock;
  std::vector<std::string> names;
};

int log_name(void *arg)
{
  auto *log = static_cast<NameLog *>(arg);
  std::string name = worker_of_this_thread();
  std::lock_guard<std::mutex> guard(log->lock);
  log->names.push_back(name);
  return 0;
}

TEST(ThreadPool, CountZeroMeansOneWorkerPerProcessorAndNamesCarryTheIndex)
{
  thread_pool_param param{0, "cipher_thread_pool", nullptr};
  PoolPtr pool(thread_pool_init(&param));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(param.worker_count, os_cpu_count());
  ASSERT_EQ(pool->worker_count, os_cpu_count());
  for (int i = 0; i < pool->worker_count; i++)
    EXPECT_STREQ(pool->workers[i].name, ("cipher_thread_pool_" + std::to_string(i)).c_str());
}

/* W submissions in a row reach W different workers, and each task runs on
 * the thread registered under its worker's name. The counter is also started
 * at the edges of its range, where a plain modulo would go wrong. */
TEST(ThreadPool, RoundRobinReachesEveryWorkerAlsoAfterTheCounterWraps)
{
  constexpr int kWorkers = 3;
  PoolPtr pool = make_pool(kWorkers);
  ASSERT_NE(pool, nullptr);
  for (int32_t start : {0, INT32_MAX - 1, INT32_MAX, -1, INT32_MIN}) {
    SCOPED_TRACE(start);
    pool->submit_counter = start;
    NameLog log;
    for (int i = 0; i < 2 * kWorkers; i++) ASSERT_EQ(thead_ctx_create(pool.get(), log_name, &log), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), 10000), 0);
    ASSERT_EQ(log.names.size(), 2u * kWorkers);
    std::set<std::string> distinct(log.names.begin(), log.names.end());
    EXPECT_EQ(distinct, (std::set<std::string>{"tpool_0", "tpool_1", "tpool_2"}));
    EXPECT_GE(pool->submit_counter, 0);
    EXPECT_LT(pool->submit_counter, kWorkers);
  }
  /* From a fresh start the first task goes to worker 1. */
  pool->submit_counter = 0;
  NameLog first;
  ASSERT_EQ(thead_ctx_create(pool.get(), log_name, &first), 0);
  ASSERT_EQ(thread_pool_wait_idle(pool.get(), 10000), 0);
  EXPECT_EQ(first.names, std::vector<std::string>{"tpool_1"});
}

struct Seq {
  std::vector<int> order;  // touched by the one worker only
  int next = 0;
};

TEST(ThreadPool, OneWorkerRunsTasksInOrder)
{
  PoolPtr pool = make_pool(1);
  ASSERT_NE(pool, nullptr);
  Seq seq;
  auto step = [](void *arg) {
    auto *s = static_cast<Seq *>(arg);
    s->order.push_back(s->next++);
    return 0;
  };
  for (int i = 0; i < 100; i++) ASSERT_EQ(thead_ctx_create(pool.get(), step, &seq), 0);
  ASSERT_EQ(thread_pool_wait_idle(pool.get(), 10000), 0);
  ASSERT_EQ(seq.order.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(seq.order[i], i);
}

/* The wait returns 0 only when every task of the batch has finished, however
 * the idle signals of earlier batches and idle workers fall. A null function
 * is skipped. */
TEST(ThreadPool, WaitIdleReturnsOnlyAfterTheWholeBatch)
{
  PoolPtr pool = make_pool(4);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> done{0};
  auto work = [](void *arg) {
    os_usleep(50);
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return 0;
  };
  for (int batch = 1; batch <= 20; batch++) {
    for (int i = 0; i < 37; i++) ASSERT_EQ(thead_ctx_create(pool.get(), work, &done), 0);
    ASSERT_EQ(thead_ctx_create(pool.get(), nullptr, nullptr), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), 20000), 0);
    ASSERT_EQ(done.load(), 37 * batch);
    ASSERT_EQ(thread_pool_pending(pool.get()), 0);
  }
}

TEST(ThreadPool, WaitWithNothingSubmittedReturnsWithoutTheTimeout)
{
  PoolPtr pool = make_pool(2);
  ASSERT_NE(pool, nullptr);
  const uint64_t start = os_tick_ms();
  EXPECT_EQ(thread_pool_wait_idle(pool.get(), 60000), 0);
  EXPECT_LT(os_tick_ms() - start, 30000u);  // one idle cycle, not the minute
}

TEST(ThreadPool, TaskOutlivingTheTimeoutGivesMinus2AndKeepsRunning)
{
  PoolPtr pool = make_pool(2);
  ASSERT_NE(pool, nullptr);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  struct Gate {
    std::atomic<bool> *release, *finished;
  } gate{&release, &finished};
  auto wait_for_release = [](void *arg) {
    auto *g = static_cast<Gate *>(arg);
    while (!g->release->load()) os_usleep(1000);
    g->finished->store(true);
    return 0;
  };
  ASSERT_EQ(thead_ctx_create(pool.get(), wait_for_release, &gate), 0);
  EXPECT_EQ(thread_pool_wait_idle(pool.get(), 50), -2);
  EXPECT_EQ(thread_pool_pending(pool.get()), 1);
  EXPECT_FALSE(finished.load());
  release.store(true);
  EXPECT_EQ(thread_pool_wait_idle(pool.get(), 20000), 0);
  EXPECT_TRUE(finished.load());
}

/* Stopping drops queued tasks unrun (the sanitizer checks that their records
 * are freed). The first task holds its worker until the stop has begun. */
TEST(ThreadPool, StopDropsQueuedTasksWithoutRunningThem)
{
  thread_pool_param param{1, "drop", nullptr};
  thread_pool *pool = thread_pool_init(&param);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> ran{0};
  struct Hold {
    thread_pool_worker_t *worker;
    std::atomic<int> *ran;
  } hold{&pool->workers[0], &ran};
  auto until_stop = [](void *arg) {
    auto *h = static_cast<Hold *>(arg);
    while (__atomic_load_n(&h->worker->running, __ATOMIC_ACQUIRE)) os_usleep(1000);
    return 0;
  };
  auto count = [](void *arg) {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return 0;
  };
  ASSERT_EQ(thead_ctx_create(pool, until_stop, &hold), 0);
  for (int i = 0; i < 10; i++) ASSERT_EQ(thead_ctx_create(pool, count, &ran), 0);
  EXPECT_EQ(thread_ctx_exit(pool), 0);
  EXPECT_EQ(ran.load(), 0);
}

/* A task that does not end within the stop's second is cancelled: it never
 * reaches its end, and its record is freed on the way out. */
TEST(ThreadPool, StopCancelsAWorkerWhoseTaskRunsOn)
{
  thread_pool_param param{2, "stuck", nullptr};
  thread_pool *pool = thread_pool_init(&param);
  ASSERT_NE(pool, nullptr);
  static std::atomic<bool> started{false};
  static std::atomic<bool> reached_end{false};
  auto sleeper = [](void *) {
    started.store(true);
    os_sleep_ms(60000);
    reached_end.store(true);
    return 0;
  };
  ASSERT_EQ(thead_ctx_create(pool, sleeper, nullptr), 0);
  while (!started.load()) os_usleep(1000);
  const uint64_t start = os_tick_ms();
  EXPECT_EQ(thread_ctx_exit(pool), 0);
  EXPECT_LT(os_tick_ms() - start, 30000u);
  EXPECT_FALSE(reached_end.load());
}

}  // namespace
