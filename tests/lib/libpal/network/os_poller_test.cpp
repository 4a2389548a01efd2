// The event poller over both back ends: delivery with user pointers, wake-ups
// from other threads, one-shot entries, the registration limit, descriptors
// above 1024, registrations made by other threads during a wait, removals by
// callbacks, pending socket errors and the rebuilt wake pair.
#include "libpal/network/os_poller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "libpal/env/os_time.h"
#include "libpal/network/os_poller_int.h"
#include "libpal/network/os_socket.h"
#include "net_test_util.h"

namespace {

struct Event {
  uint64_t handle;
  uint64_t events;
  void *user;
};

// What the callbacks saw, with an optional action run inside the callback.
struct Seen {
  std::vector<Event> events;
  std::function<void(os_poller_t *, const Event &)> action;
};

int record(os_poller_t *p, const os_poller_object_t *o, uint64_t events, void *user)
{
  auto *seen = static_cast<Seen *>(p->owner);
  EXPECT_EQ(o->type, OS_POLLER_OBJECT_SOCK);
  const Event e{o->handle, events, user};
  seen->events.push_back(e);
  if (seen->action) seen->action(p, e);
  return 0;
}

os_poller_object_t sock_obj(uint64_t h) { return os_poller_object_t{OS_POLLER_OBJECT_SOCK, h}; }

uint64_t registrations(os_poller_t *p) { return static_cast<os_poller_core *>(p->priv)->count; }

struct Backend {
  const char *name;
  const os_poller_backend_ops *ops;
  bool serves_high_fds;
};

class PollerTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override
  {
    os_socket_init_env();
    p_ = os_poller_init_backend(&seen_, GetParam().ops);
    ASSERT_NE(p_, nullptr);
  }
  void TearDown() override
  {
    if (p_ != nullptr) os_poller_exit(p_);
    for (uint64_t h : socks_) os_socket_exit(h);
  }
  // A connected pair; both ends are closed by the fixture.
  void pair(uint64_t out[2])
  {
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, out), 1);
    socks_.push_back(out[0]);
    socks_.push_back(out[1]);
  }

  os_poller_t *p_ = nullptr;
  Seen seen_;
  std::vector<uint64_t> socks_;
};

TEST(Poller, DefaultBackEndIsPoll)
{
  os_poller_t *p = os_poller_init(nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->backend, OS_POLLER_BACKEND_POLL);
  EXPECT_EQ(os_poller_support(p, OS_POLLER_EVENT_READ | OS_POLLER_EVENT_WRITE | OS_POLLER_EVENT_ONESHOT), 1);
  EXPECT_EQ(os_poller_support(p, 0x10), 0);
  EXPECT_EQ(os_poller_attach(p), 1);
  const os_poller_object_t proc = {OS_POLLER_OBJECT_PROC, 5};
  EXPECT_EQ(os_poller_insert(p, &proc, OS_POLLER_EVENT_READ, nullptr), 0);
  const os_poller_object_t none = sock_obj(0);
  EXPECT_EQ(os_poller_insert(p, &none, OS_POLLER_EVENT_READ, nullptr), 0);
  EXPECT_EQ(os_poller_wait(p, nullptr, 0), -1);
  os_poller_exit(p);
}

TEST_P(PollerTest, DeliversReadyEventsWithTheirUserPointers)
{
  uint64_t a[2], b[2];
  pair(a);
  pair(b);
  int ua = 1, ub = 2;
  const os_poller_object_t ra = sock_obj(a[1]), wb = sock_obj(b[0]);
  ASSERT_EQ(os_poller_insert(p_, &ra, OS_POLLER_EVENT_READ, &ua), 1);
  ASSERT_EQ(os_poller_insert(p_, &wb, OS_POLLER_EVENT_WRITE, &ub), 1);
  ASSERT_EQ(os_socket_send(a[0], "r", 1), 1);

  ASSERT_EQ(os_poller_wait(p_, record, 5000), 2);
  ASSERT_EQ(seen_.events.size(), 2u);
  // In descriptor order.
  const bool a_first = a[1] < b[0];
  const Event &ea = seen_.events[a_first ? 0 : 1], &eb = seen_.events[a_first ? 1 : 0];
  EXPECT_EQ(ea.handle, a[1]);
  EXPECT_EQ(ea.events, (uint64_t)OS_POLLER_EVENT_READ);
  EXPECT_EQ(ea.user, &ua);
  EXPECT_EQ(eb.handle, b[0]);
  EXPECT_EQ(eb.events, (uint64_t)OS_POLLER_EVENT_WRITE);
  EXPECT_EQ(eb.user, &ub);

  // Removed: no longer reported; nothing else ready, so the wait times out.
  EXPECT_EQ(os_poller_remove(p_, &wb), 1);
  char c;
  ASSERT_EQ(os_socket_recv(a[1], &c, 1), 1);
  seen_.events.clear();
  const uint64_t t0 = os_tick_ms();
  EXPECT_EQ(os_poller_wait(p_, record, 50), 0);
  EXPECT_GE(os_tick_ms() - t0, 45u);
  EXPECT_TRUE(seen_.events.empty());
}

TEST_P(PollerTest, ModifyChangesFlagsAndUser)
{
  uint64_t s[2];
  pair(s);
  int u1 = 1, u2 = 2;
  const os_poller_object_t o = sock_obj(s[0]);
  ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_EVENT_READ, &u1), 1);
  EXPECT_EQ(os_poller_wait(p_, record, 50), 0);  // nothing to read
  ASSERT_EQ(p_->modify(p_, &o, OS_POLLER_EVENT_WRITE, &u2), 1);
  EXPECT_EQ(registrations(p_), 2u);
  ASSERT_EQ(os_poller_wait(p_, record, 5000), 1);
  EXPECT_EQ(seen_.events[0].events, (uint64_t)OS_POLLER_EVENT_WRITE);
  EXPECT_EQ(seen_.events[0].user, &u2);
}

TEST_P(PollerTest, SpakAndKillFromAnotherThread)
{
  std::thread waker([this] { os_poller_spak(p_); });
  EXPECT_EQ(os_poller_wait(p_, record, -1), 0);
  waker.join();
  std::thread killer([this] { os_poller_kill(p_); });
  EXPECT_EQ(os_poller_wait(p_, record, -1), -1);
  killer.join();
  EXPECT_TRUE(seen_.events.empty());
}

TEST_P(PollerTest, OneShotIsDeliveredOnceAndUnregisteredFirst)
{
  uint64_t s[2];
  pair(s);
  const os_poller_object_t o = sock_obj(s[1]);
  ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_EVENT_READ | OS_POLLER_EVENT_ONESHOT, nullptr), 1);
  ASSERT_EQ(registrations(p_), 2u);  // with the wake socket
  uint64_t regs_in_callback = 99;
  seen_.action = [&](os_poller_t *p, const Event &) { regs_in_callback = registrations(p); };
  ASSERT_EQ(os_socket_send(s[0], "x", 1), 1);

  ASSERT_EQ(os_poller_wait(p_, record, 5000), 1);
  ASSERT_EQ(seen_.events.size(), 1u);
  EXPECT_EQ(seen_.events[0].events, (uint64_t)OS_POLLER_EVENT_READ);  // the one-shot bit is not passed on
  EXPECT_EQ(regs_in_callback, 1u);
  // The data is still there, but the entry is gone.
  EXPECT_EQ(os_poller_wait(p_, record, 50), 0);
  EXPECT_EQ(seen_.events.size(), 1u);
}

TEST_P(PollerTest, RegistrationLimitCountsEntriesOnly)
{
  // Descriptors that are never waited on: only the bookkeeping is tested.
  const uint64_t base = 3001;
  int accepted = 0;
  for (uint64_t h = base; h < base + 2000; ++h) {
    const os_poller_object_t o = sock_obj(h);
    if (!os_poller_insert(p_, &o, OS_POLLER_EVENT_READ, nullptr)) break;
    ++accepted;
  }
  EXPECT_EQ(accepted, OS_POLLER_MAX_REGS - 1);  // the wake socket holds one
  EXPECT_EQ(registrations(p_), (uint64_t)OS_POLLER_MAX_REGS);

  // Updating a registered socket is no new registration.
  const os_poller_object_t first = sock_obj(base);
  EXPECT_EQ(os_poller_insert(p_, &first, OS_POLLER_EVENT_WRITE, nullptr), 1);
  // Removing sockets that were never registered frees no room.
  for (uint64_t h = 9001; h < 9011; ++h) {
    const os_poller_object_t o = sock_obj(h);
    EXPECT_EQ(os_poller_remove(p_, &o), 1);
  }
  const os_poller_object_t extra = sock_obj(base + 5000);
  EXPECT_EQ(os_poller_insert(p_, &extra, OS_POLLER_EVENT_READ, nullptr), 0);
  EXPECT_EQ(os_poller_remove(p_, &first), 1);
  EXPECT_EQ(os_poller_insert(p_, &extra, OS_POLLER_EVENT_READ, nullptr), 1);
  EXPECT_EQ(registrations(p_), (uint64_t)OS_POLLER_MAX_REGS);
  // Free them before the fixture waits on nothing.
  for (uint64_t h = base; h < base + 2000; ++h) {
    const os_poller_object_t o = sock_obj(h);
    os_poller_remove(p_, &o);
  }
  os_poller_remove(p_, &extra);
  EXPECT_EQ(registrations(p_), 1u);
}

TEST_P(PollerTest, DescriptorAbove1024)
{
  ASSERT_TRUE(nettest::allow_fd(1600));
  uint64_t s[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, s), 1);
  const uint64_t high = nettest::move_handle(s[1], 1500);
  ASSERT_GT(high, 1025u);
  socks_.push_back(s[0]);
  socks_.push_back(high);
  const os_poller_object_t o = sock_obj(high);
  ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_EVENT_READ, nullptr), 1);
  ASSERT_EQ(os_socket_send(s[0], "h", 1), 1);
  if (GetParam().serves_high_fds) {
    ASSERT_EQ(os_poller_wait(p_, record, 5000), 1);
    EXPECT_EQ(seen_.events[0].handle, high);
  } else {
    EXPECT_EQ(os_poller_wait(p_, record, 50), 0);  // registered, never reported
    EXPECT_TRUE(seen_.events.empty());
  }
}

struct ChurnCount {
  std::atomic<int> good{0}, bad{0};
  uint64_t handle = 0;
  void *user = nullptr;
};

int count_event(os_poller_t *p, const os_poller_object_t *o, uint64_t, void *user)
{
  auto *c = static_cast<ChurnCount *>(p->owner);
  ((o->handle == c->handle && user == c->user) ? c->good : c->bad)++;
  return 0;
}

TEST_P(PollerTest, InsertFromAnotherThreadIsServedAfterSpak)
{
  ChurnCount count;
  p_->owner = &count;
  uint64_t s[2];
  pair(s);
  ASSERT_EQ(os_socket_send(s[0], "x", 1), 1);  // stays unread: every later cycle reports it
  int user = 7;
  count.handle = s[1];
  count.user = &user;

  // One thread registers the ready socket during a wait without limit and
  // wakes the waiter; another churns idle registrations all along. The list
  // must stay whole, and only the ready socket may be reported.
  std::vector<uint64_t> idle;
  for (int i = 0; i < 32; ++i) {
    uint64_t q[2];
    pair(q);
    idle.push_back(q[1]);
  }
  std::atomic<bool> churned{false};
  std::thread late([&] {
    const os_poller_object_t o = sock_obj(s[1]);
    os_poller_insert(p_, &o, OS_POLLER_EVENT_READ, &user);
    os_poller_spak(p_);
  });
  ASSERT_GE(os_poller_wait(p_, count_event, -1), 0);
  late.join();
  std::thread churn([&] {
    for (int round = 0; round < 300; ++round) {
      for (uint64_t h : idle) {
        const os_poller_object_t o = sock_obj(h);
        os_poller_insert(p_, &o, OS_POLLER_EVENT_READ, nullptr);
      }
      os_poller_spak(p_);
      for (uint64_t h : idle) {
        const os_poller_object_t o = sock_obj(h);
        os_poller_remove(p_, &o);
      }
    }
    churned = true;
  });
  while (!churned) ASSERT_GE(os_poller_wait(p_, count_event, 2000), 0);
  churn.join();
  // The churn may end before the loop above waits once, and the wake may
  // end a cycle before the socket is polled: the socket, still ready and
  // still registered, is reported by the waits that follow.
  for (int i = 0; i < 10 && count.good == 0; ++i) ASSERT_GE(os_poller_wait(p_, count_event, 2000), 0);
  EXPECT_GE(count.good, 1);
  EXPECT_EQ(count.bad, 0);
  p_->owner = &seen_;
}

TEST_P(PollerTest, CallbackRemovalCancelsAGatheredEvent)
{
  uint64_t a[2], b[2];
  pair(a);
  pair(b);
  const uint64_t lo = std::min(a[1], b[1]), hi = std::max(a[1], b[1]);
  const os_poller_object_t olo = sock_obj(lo), ohi = sock_obj(hi);
  ASSERT_EQ(os_poller_insert(p_, &olo, OS_POLLER_EVENT_READ, nullptr), 1);
  ASSERT_EQ(os_poller_insert(p_, &ohi, OS_POLLER_EVENT_READ, nullptr), 1);
  ASSERT_EQ(os_socket_send(a[0], "a", 1), 1);
  ASSERT_EQ(os_socket_send(b[0], "b", 1), 1);
  // The first callback drops the other socket, whose event was already gathered.
  seen_.action = [&](os_poller_t *p, const Event &) { os_poller_remove(p, &ohi); };
  EXPECT_EQ(os_poller_wait(p_, record, 5000), 1);
  ASSERT_EQ(seen_.events.size(), 1u);
  EXPECT_EQ(seen_.events[0].handle, lo);
}

TEST_P(PollerTest, PendingSocketErrorIsReported)
{
  const uint64_t closed = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_FAMILY_IPV4);
  socks_.push_back(closed);
  os_ipaddr a = {};
  os_ipaddr_ip_cstr_set(&a, "127.0.0.1", 0);
  ASSERT_EQ(os_socket_bind(closed, &a), 1);
  ASSERT_EQ(os_socket_local(closed, &a), 1);
  const uint64_t c = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_FAMILY_IPV4);
  socks_.push_back(c);
  if (os_socket_connect(c, &a) != 0) GTEST_SKIP() << "refused at once; nothing left pending";
  const os_poller_object_t o = sock_obj(c);
  ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_EVENT_WRITE, nullptr), 1);
  ASSERT_EQ(os_poller_wait(p_, record, 5000), 1);
  EXPECT_TRUE(seen_.events[0].events & OS_POLLER_EVENT_ERROR);
}

TEST_P(PollerTest, BrokenWakePairIsRebuilt)
{
  auto *core = static_cast<os_poller_core *>(p_->priv);
  const uint64_t old_read = core->wake[1];
  // The writing end vanishes: the reading end sees an orderly close.
  os_socket_exit(core->wake[0]);
  core->wake[0] = 0;
  EXPECT_EQ(os_poller_wait(p_, record, 5000), 0);
  EXPECT_NE(core->wake[0], 0u);
  EXPECT_EQ(registrations(p_), 1u);
  (void)old_read;
  // Usable again: a kill reaches the next wait.
  EXPECT_EQ(os_poller_kill(p_), 1);
  EXPECT_EQ(os_poller_wait(p_, record, 5000), -1);
}

TEST_P(PollerTest, MoreReadyThanOneCycleHoldsComeInTheNext)
{
  if (!GetParam().serves_high_fds) GTEST_SKIP() << "needs descriptors above 1024";
  ASSERT_TRUE(nettest::allow_fd(2000));
  const int n = OS_POLLER_MAX_EVENTS + 88;
  for (int i = 0; i < n; ++i) {
    uint64_t s[2];
    pair(s);
    const os_poller_object_t o = sock_obj(s[1]);
    ASSERT_EQ(os_poller_insert(p_, &o, OS_POLLER_EVENT_READ, nullptr), 1);
    ASSERT_EQ(os_socket_send(s[0], "m", 1), 1);
  }
  seen_.action = [](os_poller_t *, const Event &e) {
    char c;
    os_socket_recv(e.handle, &c, 1);
  };
  EXPECT_EQ(os_poller_wait(p_, record, 5000), OS_POLLER_MAX_EVENTS);
  EXPECT_EQ(os_poller_wait(p_, record, 5000), 88);
  EXPECT_EQ(seen_.events.size(), (size_t)n);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, PollerTest,
                         ::testing::Values(Backend{"poll", &os_poller_poll_backend, true},
                                           Backend{"select", &os_poller_select_backend, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
