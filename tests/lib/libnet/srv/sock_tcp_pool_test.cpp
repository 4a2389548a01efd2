// The worker-context pool behind a real server: each connection gets a
// zero-filled context with its user area and a thread named after the pool;
// a worker that ends gives its context back once; the pool's exit stops
// workers blocked in reads (no time limit) and frees their contexts exactly
// once, even when the workers close their transports themselves before
// giving the contexts back; a worker that ignores the stop is cancelled, or,
// in a pool made with keep_slow, left to end and give its context back itself
// (the last one frees the pool: the leak checker watches); a pool with a cap
// closes connections beyond it at once.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib/libnet/libnet_test_util.h"
#include "libnet/sock_srv.h"
#include "libpal/env/os_sync.h"

namespace {

[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new nettest::NetEnv);

struct UserArea {
  char thread_name[64];
  int read_result;
  int err_code;
  uint8_t zero_check[32];
};

std::atomic<int> g_started{0};
std::atomic<int> g_closed{0};
std::atomic<int> g_ended{0};
std::atomic<bool> g_zeroed{true};
std::atomic<bool> g_release{false};  // ends the slow worker's wait
std::atomic<bool> g_slow_close{false};  // the close callback takes its time
std::atomic<int> g_in_close{0};

void reset()
{
  g_release = false;
  g_slow_close = false;
  g_in_close = 0;
  g_started = 0;
  g_closed = 0;
  g_ended = 0;
  g_zeroed = true;
}

void on_close(sock_tcp_ctx *ctx)
{
  auto *u = static_cast<UserArea *>(sock_tcp_ctx_user(ctx));
  EXPECT_EQ(u->read_result, -1);
  if (g_slow_close) {
    ++g_in_close;
    os_sleep_ms(300);
  }
  ++g_closed;
}

// Blocks in a read without a time limit, records how it ended, closes its
// own transport (which clears the stop flag) and gives the context back.
int blocked_reader(sock_tcp_ctx *ctx)
{
  auto *u = static_cast<UserArea *>(sock_tcp_ctx_user(ctx));
  for (uint8_t b : u->zero_check)
    if (b != 0) g_zeroed = false;
  os_thread_name_get(u->thread_name, sizeof u->thread_name);
  ctx->nc.timeout_ms = -1;
  ++g_started;
  char c;
  u->read_result = net_read(&ctx->nc, &c, 1);
  u->err_code = ctx->nc.err.code;
  EXPECT_EQ(u->read_result, -1);
  EXPECT_EQ(u->err_code, VERR_STOPPED);
  EXPECT_EQ(std::string(u->thread_name).rfind("netsh_srv_", 0), 0u) << u->thread_name;
  net_close(&ctx->nc);
  ++g_ended;
  sock_tcp_ctx_close(ctx->pool, ctx);
  return 0;
}

// Answers one line, then gives the context back.
int one_line(sock_tcp_ctx *ctx)
{
  auto *u = static_cast<UserArea *>(sock_tcp_ctx_user(ctx));
  ctx->nc.timeout_ms = 3000;
  char line[64];
  if (net_read_line(&ctx->nc, line, sizeof line) > 0) net_write(&ctx->nc, "ok\n", 3);
  u->read_result = -1;  // what on_close expects
  ++g_ended;
  sock_tcp_ctx_close(ctx->pool, ctx);
  return 0;
}

// Never looks at its transport: only cancellation ends it.
int stubborn(sock_tcp_ctx *ctx)
{
  static_cast<UserArea *>(sock_tcp_ctx_user(ctx))->read_result = -1;
  ++g_started;
  for (;;) os_sleep_ms(20);
  return 0;
}

// Busy whatever the stop says (a slow device) until released, at most a
// minute, then gives the context back.
int slow_worker(sock_tcp_ctx *ctx)
{
  static_cast<UserArea *>(sock_tcp_ctx_user(ctx))->read_result = -1;
  ++g_started;
  for (int i = 0; i < 6000 && !g_release.load(); ++i) os_sleep_ms(10);
  ++g_ended;
  sock_tcp_ctx_close(ctx->pool, ctx);
  return 0;
}

// Gives its context back at once.
int quick_worker(sock_tcp_ctx *ctx)
{
  static_cast<UserArea *>(sock_tcp_ctx_user(ctx))->read_result = -1;
  ++g_started;
  sock_tcp_ctx_close(ctx->pool, ctx);
  return 0;
}

int pool_accept(uint64_t sock, const os_ipaddr *, void *user)
{
  if (sock_tcp_ctx_open(static_cast<sock_tcp_pool *>(user), sock) == nullptr) os_socket_exit(sock);
  return 0;
}

struct Server {
  sock_tcp_pool *pool = nullptr;
  sock_srv *srv = nullptr;
  sock_srv_conf conf = {};

  explicit Server(sock_tcp_ctx_thread_fn proc, uint32_t keep_slow = 0, uint32_t max_ctx = 0)
  {
    const sock_tcp_pool_conf pc = {"netsh_srv", (uint32_t)(sizeof(sock_tcp_ctx) + sizeof(UserArea)), on_close, proc,
                                   keep_slow, max_ctx};
    pool = sock_tcp_ctx_init(&pc);
    conf.name = "netsh";
    conf.accept_proc = pool_accept;
    conf.user = pool;
    srv = sock_server_bind_tcp("127.0.0.1", 0, &conf);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(conf.port) + "?read_timeout=3"; }
};

// Clients that stay connected and silent; true once each sees its end.
struct Clients {
  std::vector<net_ctx> ncs;
  explicit Clients(const std::string &url, int n) : ncs(static_cast<size_t>(n))
  {
    for (auto &nc : ncs) {
      errp_t e = {};
      EXPECT_EQ(net_open3(&nc, url.c_str(), nullptr, &e), 0) << e.msg;
    }
  }
  ~Clients()
  {
    for (auto &nc : ncs) net_close(&nc);
  }
  bool all_see_end()
  {
    for (auto &nc : ncs) {
      char c;
      if (net_read(&nc, &c, 1) != 0 || nc.eof != 1) return false;
    }
    return true;
  }
};

// Frees the server, then the pool: how long the pool's exit took, in ms.
uint64_t timed_exit(Server &s)
{
  sock_server_free(s.srv);
  const uint64_t t0 = nettest::now_ms();
  sock_tcp_ctx_exit(s.pool);
  return nettest::now_ms() - t0;
}

bool wait_until(const std::atomic<int> &v, int n)
{
  for (int i = 0; i < 1500 && v.load() < n; ++i) os_sleep_ms(20);
  return v.load() >= n;
}

TEST(SockTcpPool, ExitStopsWorkersBlockedInReadsAndFreesEachContextOnce)
{
  reset();
  Server s(blocked_reader);
  ASSERT_NE(s.srv, nullptr);
  constexpr int kWorkers = 6;
  Clients clients(s.url(), kWorkers);
  ASSERT_TRUE(wait_until(g_started, kWorkers));
  os_sleep_ms(50);  // let the last one reach its wait

  sock_server_free(s.srv);
  sock_tcp_ctx_exit(s.pool);
  // All stopped by the flag: a worker that needed cancelling never counts as ended.
  EXPECT_EQ(g_ended.load(), kWorkers);
  EXPECT_EQ(g_closed.load(), kWorkers);  // the pool's close, once per context
  EXPECT_TRUE(g_zeroed.load());
  EXPECT_TRUE(clients.all_see_end());
}

TEST(SockTcpPool, WorkerThatEndsGivesItsContextBack)
{
  reset();
  Server s(one_line);
  ASSERT_NE(s.srv, nullptr);
  for (int i = 0; i < 3; ++i) {
    Clients c(s.url(), 1);
    ASSERT_EQ(net_write(&c.ncs[0], "hi\n", 3), 3);
    char line[8];
    EXPECT_EQ(net_read_line(&c.ncs[0], line, sizeof line), 2);
    EXPECT_TRUE(c.all_see_end());  // closed by the worker's give-back
  }
  EXPECT_TRUE(wait_until(g_closed, 3));
  sock_server_free(s.srv);
  sock_tcp_ctx_exit(s.pool);  // nothing left to take over
  EXPECT_EQ(g_closed.load(), 3);
}

TEST(SockTcpPool, ExitWaitsForAWorkerStillClosingItsContext)
{
  // The worker took its context off the list before the exit came and is
  // inside the close callback: the exit must not free the pool under it.
  reset();
  g_slow_close = true;
  Server s(quick_worker);
  ASSERT_NE(s.srv, nullptr);
  Clients c(s.url(), 1);
  ASSERT_TRUE(wait_until(g_in_close, 1));
  sock_server_free(s.srv);
  sock_tcp_ctx_exit(s.pool);
  EXPECT_EQ(g_closed.load(), 1);  // the close was over before the exit returned
}

TEST(SockTcpPool, ConnectionsBeyondTheCapAreRefusedUntilAWorkerGivesItsContextBack)
{
  reset();
  Server s(blocked_reader, 0, 3);
  ASSERT_NE(s.srv, nullptr);
  Clients held(s.url(), 3);
  ASSERT_TRUE(wait_until(g_started, 3));
  {
    // Closed at once: no context, no thread.
    Clients refused(s.url(), 4);
    EXPECT_TRUE(refused.all_see_end());
  }
  EXPECT_EQ(g_started.load(), 3);
  sock_server_free(s.srv);
  sock_tcp_ctx_exit(s.pool);
  EXPECT_EQ(g_closed.load(), 3);

  // A worker that ends makes room for the next connection.
  reset();
  Server t(one_line, 0, 1);
  ASSERT_NE(t.srv, nullptr);
  for (int i = 0; i < 3; ++i) {
    Clients c(t.url(), 1);
    ASSERT_EQ(net_write(&c.ncs[0], "hi\n", 3), 3);
    char line[8];
    EXPECT_EQ(net_read_line(&c.ncs[0], line, sizeof line), 2);
    EXPECT_TRUE(c.all_see_end());
    EXPECT_TRUE(wait_until(g_closed, i + 1));
  }
  sock_server_free(t.srv);
  sock_tcp_ctx_exit(t.pool);
}

TEST(SockTcpPool, WorkerIgnoringTheStopIsCancelled)
{
  reset();
  Server s(stubborn);
  ASSERT_NE(s.srv, nullptr);
  Clients clients(s.url(), 1);
  ASSERT_TRUE(wait_until(g_started, 1));
  const uint64_t took = timed_exit(s);
  EXPECT_GE(took, 1000u);
  EXPECT_LT(took, 30000u);  // a hang bound: without the cancel it never ends
  EXPECT_EQ(g_closed.load(), 1);
  EXPECT_TRUE(clients.all_see_end());
}

TEST(SockTcpPool, SlowWorkerOfAKeepSlowPoolIsLeftToEndAndReleasesItsContext)
{
  reset();
  Server s(slow_worker, 1);
  ASSERT_NE(s.srv, nullptr);
  Clients clients(s.url(), 1);
  ASSERT_TRUE(wait_until(g_started, 1));
  const uint64_t took = timed_exit(s);
  EXPECT_GE(took, 900u);
  EXPECT_LT(took, 30000u);  // not the minute the worker would take
  // Not cancelled, and not released under its worker.
  EXPECT_EQ(g_closed.load(), 0);
  g_release = true;
  ASSERT_TRUE(wait_until(g_ended, 1));
  ASSERT_TRUE(wait_until(g_closed, 1));
  EXPECT_TRUE(clients.all_see_end());
}

}  // namespace
