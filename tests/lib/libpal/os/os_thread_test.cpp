// Named threads: results, waits with time-outs, the handle's single owner,
// stack sizes, kernel names and cancellation that never strands a lock.
#include "libpal/os/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"

namespace {

int return_arg(void *arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

/* Blocks until the event is signalled. */
int wait_event(void *arg)
{
  pcond_wait(static_cast<pcond_t *>(arg), -1);
  return 5;
}

TEST(Thread, WaitReturnsTheFunctionsResult)
{
  os_thread_t *t = os_thread_init2("ret", return_arg, reinterpret_cast<void *>(intptr_t{-42}), 0, nullptr);
  ASSERT_NE(t, nullptr);
  int code = 0;
  EXPECT_EQ(os_thread_wait(t, -1, &code), 0);
  EXPECT_EQ(code, -42);
  /* Already joined: 0 and code 0 again, without touching the thread. */
  code = 7;
  EXPECT_EQ(os_thread_wait(t, 0, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(os_thread_exit(t), 0);
}

TEST(Thread, ZeroWaitOnARunningThreadTimesOutAtOnce)
{
  pcond_t *go = pcond_new();
  os_thread_t *t = os_thread_init("blocked", wait_event, go, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_wait(t, 0, nullptr), -2);
  EXPECT_EQ(os_thread_wait(t, 20, nullptr), -2);
  pcond_signal(go);
  int code = 0;
  EXPECT_EQ(os_thread_wait(t, 5000, &code), 0);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(os_thread_exit(t), 0);
  pcond_free(go);
}

TEST(Thread, ExitOnARunningThreadLeavesTheHandleToTheThread)
{
  pcond_t *go = pcond_new();
  pcond_t *done = pcond_new();
  struct ctx {
    pcond_t *go, *done;
  } c{go, done};
  os_thread_t *t = os_thread_init(
      "handoff",
      [](void *p) {
        auto *c = static_cast<ctx *>(p);
        pcond_wait(c->go, -1);
        pcond_signal(c->done);
        return 0;
      },
      &c, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_exit(t), -1); /* still running: the thread frees the handle */
  pcond_signal(go);
  ASSERT_EQ(pcond_wait(done, 5000), 0);
  /* The leak checker at exit proves the handle was freed. */
  usleep(1000);
  pcond_free(go);
  pcond_free(done);
}

/* Start and end many threads both ways round; under the address sanitizer a
 * handle freed twice or never is reported. */
TEST(Thread, TenThousandStartsAndEndsLeaveNothingBehind)
{
  std::atomic<int> ran{0};
  for (int i = 0; i < 10000; i++) {
    os_thread_t *t = os_thread_init(
        "churn",
        [](void *p) {
          static_cast<std::atomic<int> *>(p)->fetch_add(1);
          return 1;
        },
        &ran, 0);
    ASSERT_NE(t, nullptr) << i;
    switch (i % 3) {
      case 0: { /* join, then give up */
        int code = 0;
        ASSERT_EQ(os_thread_wait(t, -1, &code), 0);
        ASSERT_EQ(code, 1);
        ASSERT_EQ(os_thread_exit(t), 0);
        break;
      }
      case 1: /* give up at once: race between the owner and the ending thread */
        os_thread_exit(t);
        break;
      default: /* the poll-then-join path */
        ASSERT_EQ(os_thread_wait_kill_exit(t, 5000, nullptr), 0);
        break;
    }
  }
  /* Detached threads may still be ending; wait until all have run. */
  for (int spin = 0; ran.load() < 10000 && spin < 5000; spin++) usleep(1000);
  EXPECT_EQ(ran.load(), 10000);
  usleep(20000);
}

size_t stack_size_of_new_thread()
{
  size_t size = 0;
  os_thread_t *t = os_thread_init(
      "stack",
      [](void *p) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, static_cast<size_t *>(p));
        pthread_attr_destroy(&attr);
        return 0;
      },
      &size, 0);
  os_thread_wait_kill_exit(t, -1, nullptr);
  return size;
}

TEST(Thread, DefaultStackSizeAndTheEnvironmentOverride)
{
  unsetenv("QN_THREAD_STACK_SIZE");
  EXPECT_EQ(stack_size_of_new_thread(), 262144u);
  setenv("QN_THREAD_STACK_SIZE", "1M", 1);
  EXPECT_EQ(stack_size_of_new_thread(), 1048576u);
  setenv("QN_THREAD_STACK_SIZE", "0", 1);
  EXPECT_EQ(stack_size_of_new_thread(), 262144u);
  unsetenv("QN_THREAD_STACK_SIZE");
}

TEST(Thread, NamesAreRegisteredAndVisibleToTheKernel)
{
  struct seen {
    std::string name, comm;
  } s;
  // The thread that creates the registry keeps its kernel name: create it here,
  // as the process's main thread does at start.
  ASSERT_EQ(os_thread_name_init(), 0);
  os_thread_t *t = os_thread_init(
      "nbd_client_worker",
      [](void *p) {
        auto *s = static_cast<seen *>(p);
        char buf[300];
        s->name = os_thread_name_get(buf, sizeof(buf));
        std::ifstream f("/proc/self/task/" + std::to_string(os_thread_id()) + "/comm");
        std::getline(f, s->comm);
        return 0;
      },
      &s, 0);
  ASSERT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
  EXPECT_EQ(s.name.rfind("nbd_client_worker_", 0), 0u) << s.name;
  EXPECT_EQ(s.comm, "nbd_client_work");
}

/* A cancellation request must wait until the thread has let go of every
 * mutex_t: otherwise the lock stays held for good. */
TEST(Thread, KillNeverStrandsAHeldMutex)
{
  struct ctx {
    mutex_t *m;
    pcond_t *locked, *release;
    std::atomic<bool> unwound{false};
  } c;
  c.m = mutex_malloc();
  c.locked = pcond_new();
  c.release = pcond_new();
  struct unwind_mark {
    std::atomic<bool> *flag;
    ~unwind_mark() { flag->store(true); }
  };
  os_thread_t *t = os_thread_init(
      "holder",
      [](void *p) {
        auto *c = static_cast<ctx *>(p);
        unwind_mark mark{&c->unwound};
        mutex_lock(c->m);
        pcond_signal(c->locked);
        /* usleep is a cancellation point, reached with the lock held. */
        while (pcond_wait(c->release, 0) != 0) usleep(1000);
        mutex_unlock(c->m);
        for (;;) usleep(1000); /* cancelled here, after the unlock */
        return 0;
      },
      &c, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(pcond_wait(c.locked, 5000), 0);
  EXPECT_EQ(os_thread_kill(t), 0);
  usleep(20000);
  EXPECT_FALSE(c.unwound.load()); /* the request is held back while the lock is held */
  pcond_signal(c.release);
  int code = 0;
  EXPECT_EQ(os_thread_wait(t, 5000, &code), 0);
  EXPECT_EQ(code, -1); /* ended by the cancellation */
  EXPECT_TRUE(c.unwound.load());
  EXPECT_EQ(os_thread_exit(t), 0);
  EXPECT_EQ(mutex_lock(c.m), 1);
  mutex_unlock(c.m);
  mutex_free(c.m);
  pcond_free(c.locked);
  pcond_free(c.release);
}

TEST(Thread, WaitKillExitCancelsAThreadThatDoesNotEnd)
{
  std::atomic<bool> unwound{false};
  struct unwind_mark {
    std::atomic<bool> *flag;
    ~unwind_mark() { flag->store(true); }
  };
  os_thread_t *t = os_thread_init(
      "sleeper",
      [](void *p) {
        unwind_mark mark{static_cast<std::atomic<bool> *>(p)};
        os_sleep_ms(-1);
        return 0;
      },
      &unwound, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_wait_kill_exit(t, 10, nullptr), -2);
  for (int i = 0; !unwound.load() && i < 5000; i++) usleep(1000);
  EXPECT_TRUE(unwound.load());
  usleep(10000);
}

void install_fault_exit()
{
  /* Stands in for the process's fault handler: a memory fault ends with 254. */
  struct sigaction sa = {};
  sa.sa_handler = [](int) { _exit(254); };
  sigaction(SIGSEGV, &sa, nullptr);
}

TEST(ThreadDeathTest, NullNameOrFunctionFailsTheFatalCheck)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_fault_exit();
        os_thread_init(nullptr, return_arg, nullptr, 0);
      },
      ::testing::ExitedWithCode(254), "expr\\[name!=NULL\\]: assert failed");
  EXPECT_EXIT(
      {
        install_fault_exit();
        os_thread_init("x", nullptr, nullptr, 0);
      },
      ::testing::ExitedWithCode(254), "expr\\[func!=NULL\\]: assert failed");
}

}  // namespace
