// Mutexes, auto-reset events, ids and the thread-name registry.
#include "libpal/env/os_sync.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "libpal/env/os_time.h"

namespace {

TEST(Mutex, NullIsAllowedAndLockReportsSuccess)
{
  // Null is accepted as "no lock" and returns 0; a real mutex returns 1, so the result tells
  // whether a lock was taken.
  EXPECT_EQ(mutex_lock(nullptr), 0);
  EXPECT_EQ(mutex_unlock(nullptr), 0);
  mutex_free(nullptr);

  mutex_t *m = mutex_malloc();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mutex_lock(m), 1);
  std::atomic<bool> got{false};
  std::thread other([&] {
    mutex_lock(m);
    got = true;
    mutex_unlock(m);
  });
  // The pause gives the other thread time to reach the lock. If it starts later than that, the
  // check still passes, so a slow machine cannot cause a false failure.
  usleep(10000);
  EXPECT_FALSE(got.load()); /* excluded while we hold it */
  EXPECT_EQ(mutex_unlock(m), 1);
  other.join();
  EXPECT_TRUE(got.load());
  mutex_free(m);
}

TEST(Event, PendingSignalSatisfiesExactlyOneWait)
{
  pcond_t *e = pcond_new();
  ASSERT_NE(e, nullptr);
  // A timeout of 0 polls without blocking, and -2 means that no signal was pending.
  EXPECT_EQ(pcond_wait(e, 0), -2);

  EXPECT_EQ(pcond_signal(e), 0);
  // A successful wait consumes the signal, so the same poll right after it times out.
  EXPECT_EQ(pcond_wait(e, 0), 0);
  EXPECT_EQ(pcond_wait(e, 0), -2);

  /* Signals do not add up: two before a wait satisfy one wait. */
  pcond_signal(e);
  pcond_signal(e);
  EXPECT_EQ(pcond_wait(e, 0), 0);
  EXPECT_EQ(pcond_wait(e, 0), -2);

  /* Reset drops a pending signal. */
  pcond_signal(e);
  EXPECT_EQ(pcond_reset(e), 0);
  EXPECT_EQ(pcond_wait(e, 0), -2);
  pcond_free(e);
}

TEST(Event, TimedWaitTimesOutNoEarlierThanAsked)
{
  pcond_t *e = pcond_new();
  ASSERT_NE(e, nullptr);
  uint64_t t0 = os_tick_ms();
  EXPECT_EQ(pcond_wait(e, 30), -2);
  // The check has a lower bound only, because the scheduler may wake the thread later than the 30
  // ms asked for.
  EXPECT_GE(os_tick_ms() - t0, 30u);
  pcond_free(e);
}

TEST(Event, WakesAWaiterOnAnotherThread)
{
  pcond_t *ready = pcond_new();
  pcond_t *go = pcond_new();
  // 99 is neither the success value nor the timeout value, so a result that was never stored would
  // be noticed.
  std::atomic<int> result{99};
  std::thread waiter([&] {
    pcond_signal(ready);
    // A timeout of -1 waits without a limit, so the thread ends only after go is signalled.
    result = pcond_wait(go, -1);
  });
  // This proves that the waiter is running, not that it already waits on go. A signal sent in that
  // gap stays pending and is picked up by the wait, so none is lost.
  ASSERT_EQ(pcond_wait(ready, 5000), 0);
  EXPECT_EQ(pcond_signal(go), 0);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  pcond_free(ready);
  pcond_free(go);
}

TEST(Ids, ThreadIdIsTheKernelId)
{
  // The id is compared with gettid, the kernel's number, which is also what the /proc paths below
  // are built from.
  EXPECT_EQ(os_thread_id(), static_cast<uint32_t>(gettid()));
  EXPECT_EQ(os_getpid(), getpid());
  uint32_t other = 0;
  std::thread([&] { other = os_thread_id(); }).join();
  EXPECT_NE(other, os_thread_id());
}

std::string name_of_this_thread()
{
  char buf[300];
  return os_thread_name_get(buf, sizeof(buf));
}

std::string kernel_name(uint32_t tid)
{
  // Reads the name the kernel holds for one thread of this process, independently of the registry.
  // A thread that has ended has no such file, so call it while the thread is alive.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

TEST(ThreadNames, UnnamedThreadShowsItsBareId)
{
  std::string got;
  uint32_t tid = 0;
  // The work runs on a new thread because it certainly has no name yet. Its results are read after
  // the join.
  std::thread([&] {
    tid = os_thread_id();
    got = name_of_this_thread();
  }).join();
  EXPECT_EQ(got, std::to_string(tid));
}

TEST(ThreadNames, NameGetsSuffixAndIdAndKernelKeepsFifteenChars)
{
  // The registry is created here, on the main thread, because the creating thread keeps its kernel
  // name. The worker below is then not the creator and its kernel name does change.
  ASSERT_EQ(os_thread_name_init(), 0);
  std::string got, comm;
  uint32_t tid = 0;
  std::thread([&] {
    tid = os_thread_id();
    EXPECT_EQ(os_thread_name_set("a_rather_long_worker"), 0);
    got = name_of_this_thread();
    // The kernel name must be read inside the thread, before it ends and its /proc entry
    // disappears.
    comm = kernel_name(tid);
    EXPECT_EQ(os_thread_name_del(), 0);
    EXPECT_EQ(name_of_this_thread(), std::to_string(tid));
  }).join();
  std::smatch m;
  // The stored name is the given one, four hex digits and the decimal thread id, joined by
  // underscores.
  ASSERT_TRUE(std::regex_match(got, m, std::regex("a_rather_long_worker_([0-9a-f]{4})_([0-9]+)"))) << got;
  EXPECT_EQ(m[2].str(), std::to_string(tid));
  // Linux limits a thread name to 16 bytes with the terminator, so 15 characters remain. The
  // registry keeps the full name.
  EXPECT_EQ(comm, std::string("a_rather_long_w"));
}

TEST(ThreadNames, RenamingReplacesTheEntry)
{
  std::string first, second;
  std::thread([&] {
    os_thread_name_set("one");
    first = name_of_this_thread();
    // The second name is set without deleting the first, so the lookup must find the new entry and
    // not the old one.
    os_thread_name_set("two");
    second = name_of_this_thread();
    os_thread_name_del();
  }).join();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(first.rfind("one_", 0), 0u) << first;
  EXPECT_EQ(second.rfind("two_", 0), 0u) << second;
}

TEST(ThreadNames, ExitIsIdempotentAndTheRegistryComesBack)
{
  os_thread_name_set("before");
  os_thread_name_exit();
  os_thread_name_exit();
  /* After exit the old entries are gone ... */
  EXPECT_EQ(name_of_this_thread(), std::to_string(os_thread_id()));
  /* ... and the next call creates the registry again. */
  EXPECT_EQ(os_thread_name_set("after"), 0);
  EXPECT_EQ(name_of_this_thread().rfind("after_", 0), 0u);
  os_thread_name_del();
  os_thread_name_exit();
}

TEST(ThreadNames, TheCreatingThreadKeepsItsKernelName)
{
  // Drops any registry left by earlier tests, so that the next call creates it and makes this
  // thread the creator.
  os_thread_name_exit();
  std::string before = kernel_name(os_thread_id());
  ASSERT_EQ(os_thread_name_set("main"), 0);
  EXPECT_EQ(kernel_name(os_thread_id()), before);
  EXPECT_EQ(name_of_this_thread().rfind("main_", 0), 0u);
  os_thread_name_del();
}

TEST(ThreadNames, ConcurrentUseFromManyThreads)
{
  std::atomic<int> bad{0};
  std::thread ts[8];
  for (auto &t : ts) {
    t = std::thread([&] {
      for (int i = 0; i < 200; i++) {
        os_thread_name_set("busy");
        // Failures are counted in an atomic and checked once after the joins. The prefix test also
        // catches another thread removing or damaging this thread's entry.
        if (name_of_this_thread().rfind("busy_", 0) != 0) bad++;
        os_thread_name_del();
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

/* A fork while another thread registers names: the child's registry lock is
 * free, so the child can name itself and look names up. */
TEST(ThreadNames, AForkNeverInheritsTheRegistryLockHeld)
{
  // The flag ends the busy thread, which sets and deletes its name without pause so that many of
  // the forks fall while it is using the registry.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      os_thread_name_set("busy");
      os_thread_name_del();
    }
  });
  int hung = 0;
  // The state of the lock at the moment of a fork is a matter of chance, so it is tried up to 200
  // times, stopping at the first failure.
  for (int i = 0; i < 200 && hung == 0; i++) {
    const pid_t pid = fork();
    // Only the forking thread exists in the child. A lock held by the busy thread at that moment
    // would have no owner left to release it.
    if (pid == 0) {
      alarm(2); /* a child stuck on the lock ends here */
      os_thread_name_set("child");
      char name[64];
      os_thread_name_get(name, sizeof name);
      // _exit skips the exit handlers and buffers inherited from the test process. Status 0 means
      // the name was found and 3 that it was wrong.
      _exit(strncmp(name, "child_", 6) == 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by the alarm did not exit normally, so it counts as hung, and so does one that
    // exits with 3.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) hung++;
  }
  // The flag has to be set before the join, or the loop in the busy thread would never end.
  stop.store(true);
  busy.join();
  EXPECT_EQ(hung, 0);
}
