// Listening servers on the process-wide listen thread: binds on port 0 (or
// 1) over 0.0.0.0 and ::, address lists with their 32-field cap, refusals
// (bad addresses, ports out of range, a taken port), worker threads named
// after the server, 50 parallel clients, freeing a server while the listen
// thread is delivering to it, the descriptor limit, data events, and the
// round-trip probe.
#include "libnet/sock_srv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/liblog/log2_capture.h"
#include "lib/libnet/libnet_test_util.h"
#include "libnet/sock_srv_int.h"
#include "libpal/env/os_sync.h"

namespace {

[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new nettest::NetEnv);

// Records accepted peers and closes their sockets.
struct Accepted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> hosts;

  bool wait_for(size_t n)
  {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return hosts.size() >= n; });
  }
};

int record_and_close(uint64_t sock, const os_ipaddr *peer, void *user)
{
  auto *a = static_cast<Accepted *>(user);
  char host[OS_IPADDR_CSTR_MAXN];
  sock_ipaddr_host_cstr(peer, host, sizeof host);
  os_socket_exit(sock);
  {
    std::lock_guard<std::mutex> g(a->mu);
    a->hosts.push_back(host);
  }
  a->cv.notify_all();
  return 0;
}

sock_srv_conf conf_for(const char *name, Accepted *a, errp_t *e)
{
  sock_srv_conf c = {};
  c.name = name;
  c.log_bind = 1;
  c.reuse = 1;
  c.accept_proc = record_and_close;
  c.user = a;
  c.errp = e;
  return c;
}

// A plain client: 1 when the connect completed.
int connect_once(const char *ip, uint32_t port)
{
  net_ctx nc = {};
  errp_t e = {};
  const std::string host = strchr(ip, ':') ? std::string("[") + ip + "]" : std::string(ip);
  const std::string url = "tcp://" + host + ":" + std::to_string(port) + "?connect_timeout=2";
  const int r = net_open3(&nc, url.c_str(), nullptr, &e);
  net_close(&nc);
  return r == 0 ? 1 : 0;
}

TEST(SockServer, PortZeroOrOneBindsBothFamiliesOnOnePort)
{
  for (int port : {0, 1}) {
    SCOPED_TRACE(port);
    Accepted a;
    errp_t e = {};
    sock_srv_conf c = conf_for("both", &a, &e);
    sock_srv *srv = sock_server_bind_tcp(nullptr, port, &c);
    ASSERT_NE(srv, nullptr) << e.msg;
    EXPECT_EQ(srv->type, (uint32_t)SOCKET_TYPE_SERVER);
    EXPECT_EQ(srv->count, 2u);
    EXPECT_NE(c.port, 0u);
    EXPECT_NE(c.port, 1u);
    ASSERT_EQ(connect_once("127.0.0.1", c.port), 1);
    ASSERT_EQ(connect_once("::1", c.port), 1);
    ASSERT_TRUE(a.wait_for(2));
    EXPECT_EQ(a.hosts[0], "127.0.0.1");
    EXPECT_NE(a.hosts[1].find(':'), std::string::npos) << a.hosts[1];  // an IPv6 text
    sock_server_free(srv);
    EXPECT_EQ(connect_once("127.0.0.1", c.port), 0);  // closed with the server
  }
}

TEST(SockServer, AddressLists)
{
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += (i ? (i % 2 ? "," : ";") : "") + std::string("127.0.0.1");
  struct {
    const char *name;
    std::string addrs;
    uint64_t socks;
  } rows[] = {
      {"v4 and v6", "127.0.0.1;::1", 2},
      {"comma and empty fields", ",127.0.0.1,,;::1;", 2},
      {"forty fields bind the first 32", forty, 32},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    Accepted a;
    errp_t e = {};
    sock_srv_conf c = conf_for("list", &a, &e);
    sock_srv *srv = sock_server_bind_tcp(r.addrs.c_str(), 0, &c);
    ASSERT_NE(srv, nullptr) << e.msg;
    EXPECT_EQ(srv->count, r.socks);
    EXPECT_EQ(connect_once("127.0.0.1", c.port), 1);
    EXPECT_TRUE(a.wait_for(1));
    sock_server_free(srv);
  }
}

TEST(SockServer, RefusedBindsReportTheReason)
{
  nettest::Listener taken;
  struct {
    const char *name;
    const char *addrs;
    int port;
    int code;
    std::string msg;
  } rows[] = {
      {"every field bad", "999.1.1.1;nonsense", 0, VERR_INVALID_PARAMETER, "addr [999.1.1.1]:0 error"},
      /* A server up on some of its addresses would refuse the others' clients. */
      {"a bad field among good ones", "127.0.0.1;nonsense", 0, VERR_INVALID_PARAMETER, "addr [nonsense]:"},
      {"port 65535", "127.0.0.1", 65535, VERR_INVALID_PARAMETER, "port 65535 out of range"},
      {"port above 16 bits", "127.0.0.1", 70000, VERR_INVALID_PARAMETER, "port 70000 out of range"},
      {"negative port", nullptr, -5, VERR_INVALID_PARAMETER, "port -5 out of range"},
      {"port in use", "127.0.0.1", taken.port(), VERR_NET_ADDRESS_IN_USE,
       "127.0.0.1:" + std::to_string(taken.port()) + ": " + strerror(EADDRINUSE)},
      {"port in use on the second address", "::1;127.0.0.1", taken.port(), VERR_NET_ADDRESS_IN_USE,
       "127.0.0.1:" + std::to_string(taken.port()) + ": " + strerror(EADDRINUSE)},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    Accepted a;
    errp_t e = {};
    sock_srv_conf c = conf_for("bad", &a, &e);
    c.reuse = 0;
    EXPECT_EQ(sock_server_bind_tcp(r.addrs, r.port, &c), nullptr);
    EXPECT_EQ(e.code, r.code) << e.msg;
    EXPECT_EQ(std::string(e.msg).rfind(r.msg, 0), 0u) << e.msg;  // the message starts so
  }
  // Nothing of a refused server stays bound: the good address is free again.
  {
    Accepted a;
    errp_t e = {};
    sock_srv_conf c = conf_for("bad", &a, &e);
    c.reuse = 0;
    ASSERT_EQ(sock_server_bind_tcp("127.0.0.1;nonsense", 0, &c), nullptr);
    ASSERT_NE(c.port, 0u);  // the port the first address had
    EXPECT_EQ(connect_once("127.0.0.1", c.port), 0);
  }
  // sock_bind alone refuses a bad port the same way, without ending the process.
  errp_t e = {};
  sock_srv_conf c = {};
  c.errp = &e;
  int family = 0;
  EXPECT_EQ(sock_bind("127.0.0.1", 65535, SOCK_SRV_PROTO_TCP, &family, &c), 0u);
  EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
}

TEST(SockServer, BindOneSocketReportsFamilyAndPort)
{
  struct {
    const char *addr;
    int family;
  } rows[] = {{"127.0.0.1", 1}, {"::1", 2}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.addr);
    errp_t e = {};
    sock_srv_conf c = {};
    c.errp = &e;
    c.recv_buf = 40960;
    c.send_buf = 40960;
    int family = 0;
    const uint64_t s = sock_bind(r.addr, 0, SOCK_SRV_PROTO_TCP, &family, &c);
    ASSERT_NE(s, 0u) << e.msg;
    EXPECT_EQ(family, r.family);
    EXPECT_NE(c.port, 0u);
    os_socket_exit(s);
  }
}

// Without an accept procedure each connection runs on a detached thread
// named after the server.
std::mutex g_work_mu;
std::condition_variable g_work_cv;
std::vector<std::string> g_work_names;

int work_echo_name(uint64_t sock)
{
  char name[64] = {};
  os_thread_name_get(name, sizeof name);
  net_ctx nc = {};
  nc.handle = sock;
  nc.timeout_ms = 2000;
  net_write(&nc, name, strlen(name));
  net_close(&nc);
  {
    std::lock_guard<std::mutex> g(g_work_mu);
    g_work_names.push_back(name);
  }
  g_work_cv.notify_all();
  return 0;
}

TEST(SockServer, WorkProcRunsOnAThreadNamedAfterTheServer)
{
  sock_srv_conf c = {};
  c.name = "wsrv";
  c.work_proc = work_echo_name;
  sock_srv *srv = sock_server_bind_tcp("127.0.0.1", 0, &c);
  ASSERT_NE(srv, nullptr);
  for (int i = 0; i < 3; ++i) {
    net_ctx nc = {};
    errp_t e = {};
    ASSERT_EQ(net_open3(&nc, ("tcp://127.0.0.1:" + std::to_string(c.port) + "?read_timeout=3").c_str(), nullptr, &e),
              0);
    char buf[64] = {};
    const int n = net_read(&nc, buf, sizeof buf - 1);  // until the worker closes
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(buf).rfind("wsrv_work", 0), 0u) << buf;
    net_close(&nc);
  }
  std::unique_lock<std::mutex> lk(g_work_mu);
  EXPECT_TRUE(g_work_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_work_names.size() == 3; }));
  lk.unlock();
  sock_server_free(srv);
}

// Echo workers from the worker-context pool serve many clients at once.
int echo_worker(sock_tcp_ctx *ctx)
{
  ctx->nc.timeout_ms = 5000;
  char line[128];
  const int n = net_read_line(&ctx->nc, line, sizeof line);
  if (n > 0) {
    strcat(line, "\n");
    net_write(&ctx->nc, line, strlen(line));
  }
  sock_tcp_ctx_close(ctx->pool, ctx);
  return 0;
}

int pool_accept(uint64_t sock, const os_ipaddr *, void *user)
{
  if (sock_tcp_ctx_open(static_cast<sock_tcp_pool *>(user), sock) == nullptr) os_socket_exit(sock);
  return 0;
}

TEST(SockServer, FiftyParallelClients)
{
  const sock_tcp_pool_conf pc = {"echo", 0, nullptr, echo_worker, 0, 0};
  sock_tcp_pool *pool = sock_tcp_ctx_init(&pc);
  ASSERT_NE(pool, nullptr);
  errp_t e = {};
  sock_srv_conf c = {};
  c.name = "echo";
  c.reuse = 1;
  c.backlog = 64;
  c.accept_proc = pool_accept;
  c.user = pool;
  c.errp = &e;
  sock_srv *srv = sock_server_bind_tcp("127.0.0.1;::1", 0, &c);
  ASSERT_NE(srv, nullptr) << e.msg;

  constexpr int kClients = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([i, port = c.port, &ok] {
      const char *host = i % 2 ? "[::1]" : "127.0.0.1";
      net_ctx nc = {};
      errp_t ce = {};
      const std::string url = std::string("tcp://") + host + ":" + std::to_string(port) + "?read_timeout=10";
      if (net_open3(&nc, url.c_str(), nullptr, &ce) != 0) return;
      const std::string msg = "client " + std::to_string(i) + "\n";
      char line[128];
      if (net_write(&nc, msg.data(), msg.size()) == (int)msg.size() && net_read_line(&nc, line, sizeof line) > 0 &&
          msg == std::string(line) + "\n")
        ++ok;
      net_close(&nc);
    });
  }
  for (auto &t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  sock_server_free(srv);
  sock_tcp_ctx_exit(pool);
}

// An accept procedure held on the listen thread while another thread frees
// its server: the free must wait for the delivery to end, and nothing is
// delivered afterwards.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<int> calls{0};
};

int held_accept(uint64_t sock, const os_ipaddr *, void *user)
{
  auto *h = static_cast<Held *>(user);
  os_socket_exit(sock);
  ++h->calls;
  std::unique_lock<std::mutex> lk(h->mu);
  h->inside = true;
  h->cv.notify_all();
  h->cv.wait(lk, [h] { return h->release; });
  return 0;
}

TEST(SockServer, FreeWaitsForADeliveryInProgress)
{
  Held h;
  sock_srv_conf c = {};
  c.name = "held";
  c.accept_proc = held_accept;
  c.user = &h;
  sock_srv *srv = sock_server_bind_tcp("127.0.0.1", 0, &c);
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(connect_once("127.0.0.1", c.port), 1);
  {
    std::unique_lock<std::mutex> lk(h.mu);
    ASSERT_TRUE(h.cv.wait_for(lk, std::chrono::seconds(30), [&] { return h.inside; }));
  }
  std::atomic<bool> freed{false};
  std::thread freer([&] {
    sock_server_free(srv);
    freed = true;
  });
  os_sleep_ms(300);
  EXPECT_FALSE(freed.load());  // still delivering to it
  {
    std::lock_guard<std::mutex> g(h.mu);
    h.release = true;
  }
  h.cv.notify_all();
  freer.join();
  EXPECT_TRUE(freed.load());
  EXPECT_EQ(connect_once("127.0.0.1", c.port), 0);
  EXPECT_EQ(h.calls.load(), 1);
}

// A server freed by its own accept procedure, on the listen thread.
int free_self(uint64_t sock, const os_ipaddr *, void *user)
{
  os_socket_exit(sock);
  auto **srv = static_cast<sock_srv **>(user);
  sock_server_free(*srv);
  __atomic_store_n(srv, nullptr, __ATOMIC_RELEASE);
  return 0;
}

TEST(SockServer, AcceptProcMayFreeItsOwnServer)
{
  sock_srv *srv = nullptr;
  sock_srv_conf c = {};
  c.name = "self";
  c.accept_proc = free_self;
  c.user = &srv;
  srv = sock_server_bind_tcp("127.0.0.1", 0, &c);
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(connect_once("127.0.0.1", c.port), 1);
  for (int i = 0; i < 600 && __atomic_load_n(&srv, __ATOMIC_ACQUIRE) != nullptr; ++i) os_sleep_ms(50);
  EXPECT_EQ(__atomic_load_n(&srv, __ATOMIC_ACQUIRE), nullptr);
  EXPECT_EQ(connect_once("127.0.0.1", c.port), 0);
}

// Many binds and frees racing with clients: with the sanitizer on, any
// delivery to a freed server shows.
TEST(SockServer, BindFreeChurnUnderConnects)
{
  Accepted a;
  std::atomic<uint32_t> port{0};
  std::atomic<bool> done{false};
  std::thread client([&] {
    while (!done) {
      if (uint32_t p = port.load(); p != 0) connect_once("127.0.0.1", p);
    }
  });
  for (int i = 0; i < 30; ++i) {
    errp_t e = {};
    sock_srv_conf c = conf_for("churn", &a, &e);
    sock_srv *srv = sock_server_bind_tcp("127.0.0.1", 0, &c);
    ASSERT_NE(srv, nullptr) << e.msg;
    port = c.port;
    os_sleep_ms(20);
    sock_server_free(srv);
  }
  done = true;
  client.join();
}

// Out of descriptors, a pending connection cannot be accepted and its
// listening socket stays readable: the listen thread must pause between
// attempts instead of spinning, log the episode once, and accept the
// connection as soon as descriptors are free again.
double cpu_seconds()
{
  rusage ru = {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(SockServer, DescriptorLimitBacksOffLogsOnceAndRecovers)
{
  Accepted a;
  errp_t e = {};
  sock_srv_conf c = conf_for("emfile", &a, &e);
  sock_srv *srv = sock_server_bind_tcp("127.0.0.1", 0, &c);
  ASSERT_NE(srv, nullptr) << e.msg;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(c.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int client = socket(AF_INET, SOCK_STREAM, 0);  // made while descriptors remain
  ASSERT_GE(client, 0);

  log2test::text_capture cap;
  rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(client)) >= 0;) fillers.push_back(fd);
  // The kernel completes the connect in the backlog; accept() now fails.
  const int rc = connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to);
  const double cpu0 = cpu_seconds();
  os_sleep_ms(1000);
  const double cpu = cpu_seconds() - cpu0;
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(rc, 0) << strerror(errno);

  EXPECT_LT(cpu, 0.4) << "the listen thread spins at the descriptor limit";
  EXPECT_TRUE(a.wait_for(1)) << "the pending connection is accepted once descriptors are free";
  sock_server_free(srv);
  close(client);
  size_t starved = 0;
  for (const std::string &l : cap.lines())
    if (l.find("accept error") != std::string::npos) ++starved;
  EXPECT_EQ(starved, 1u) << cap.all();
}

// Data events.
struct EventLog {
  std::atomic<int> calls{0};
  std::atomic<int> result{0};
};

int on_data(uint64_t sock, uint64_t, void *user)
{
  auto *log = static_cast<EventLog *>(user);
  char buf[64];
  os_socket_recv(sock, buf, sizeof buf);
  ++log->calls;
  return log->result.load();
}

// True when the far end of a pair sees the near end closed within 3 s.
bool closed_soon(uint64_t far)
{
  net_ctx nc = {};
  nc.handle = far;
  nc.timeout_ms = 30000;  // a hang bound
  char c;
  while (net_read(&nc, &c, 1) == 1) {
  }
  return nc.eof == 1;
}

TEST(SockServer, DescriptorReserveRefusesTheTopNumbers)
{
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur < 256) GTEST_SKIP() << "no usable descriptor limit";
  const int limit = static_cast<int>(rl.rlim_cur);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct Case {
    int number;
    uint32_t reserve;
    int ok;
  };
  const Case cases[] = {
      {limit - 1, 16, 0},  {limit - 16, 16, 0}, {limit - 17, 16, 1}, {limit - 17, 0, 1},
      {limit / 2, 0xffffffffu, 0}, /* the reserve is at most half the limit */
      {limit / 2 - 1, 0xffffffffu, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_EQ(dup2(fd, c.number), c.number);
    EXPECT_EQ(sock_fd_reserve_ok(static_cast<uint64_t>(c.number) + 1, c.reserve), c.ok);
    close(c.number);
  }
  close(fd);
}

TEST(SockEvents, CallbackRunsAndANegativeResultClosesTheEvent)
{
  uint64_t pair[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, pair), 1);
  EventLog log;
  sock_ectx *e = sock_add_event(pair[0], on_data, &log);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->first_recv, 1);
  ASSERT_EQ(os_socket_send(pair[1], "a", 1), 1);
  for (int i = 0; i < 1500 && log.calls == 0; ++i) os_sleep_ms(20);
  EXPECT_EQ(log.calls.load(), 1);

  log.result = -1;
  ASSERT_EQ(os_socket_send(pair[1], "b", 1), 1);
  EXPECT_TRUE(closed_soon(pair[1]));  // removed on the listen thread, socket closed
  EXPECT_EQ(log.calls.load(), 2);
  os_socket_exit(pair[1]);
}

TEST(SockEvents, RemovalAskedByAnotherThread)
{
  uint64_t pair[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, pair), 1);
  EventLog log;
  sock_ectx *e = sock_add_event(pair[0], on_data, &log);
  ASSERT_NE(e, nullptr);
  sock_del_event_proc(e);
  EXPECT_TRUE(closed_soon(pair[1]));
  EXPECT_EQ(log.calls.load(), 0);
  os_socket_exit(pair[1]);
}

TEST(SockEvents, FirstReceiveAndIdleLimits)
{
  sock_poller_start();
  poller_event *pe = sock_poller_get();
  ASSERT_NE(pe, nullptr);
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle" : "first receive");
    uint64_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, pair), 1);
    EventLog log;
    __atomic_store_n(&pe->first_recv_timeout, idle ? 0 : 200, __ATOMIC_RELEASE);
    __atomic_store_n(&pe->idle_timeout, idle ? 200 : 0, __ATOMIC_RELEASE);
    ASSERT_NE(sock_add_event(pair[0], on_data, &log), nullptr);
    if (idle) {
      ASSERT_EQ(os_socket_send(pair[1], "a", 1), 1);
      for (int i = 0; i < 3000 && log.calls == 0; ++i) os_sleep_ms(10);
    }
    EXPECT_TRUE(closed_soon(pair[1]));
    os_socket_exit(pair[1]);
  }
  __atomic_store_n(&pe->first_recv_timeout, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&pe->idle_timeout, 0, __ATOMIC_RELEASE);
}

TEST(NetRtt, BlockSizeFromTheMean)
{
  struct {
    double mean;
    int bs;
  } rows[] = {{0.0, 2097152}, {1.5, 2097152}, {2.0, 65536},   {50.0, 65536},
              {100.0, 65536}, {100.5, 16384}, {900.0, 16384}, {-1.0, -1}};
  for (const auto &r : rows) EXPECT_EQ(net_rtt_block_size(r.mean), r.bs) << r.mean;
}

TEST(NetRtt, ThreeProbesOrAFailure)
{
  int calls = 0;
  auto ok = [](void *arg) -> int { return ++*static_cast<int *>(arg), 0; };
  double mean = -5;
  // A no-op probe is fast, but a loaded machine may still stretch it past
  // 2 ms: the block size must follow whatever mean was measured.
  const int bs = net_measure_rtt_bs(ok, &calls, &mean);
  EXPECT_EQ(calls, 3);
  EXPECT_GE(mean, 0.0);
  EXPECT_LT(mean, 100.0);
  EXPECT_EQ(bs, net_rtt_block_size(mean));

  // A probe that takes longer than 100 ms, whatever the load, gives small blocks.
  auto slow = [](void *) -> int { return os_sleep_ms(110), 0; };
  EXPECT_EQ(net_measure_rtt_bs(slow, nullptr, &mean), 16384);
  EXPECT_GE(mean, 110.0);

  calls = 0;
  auto fail_second = [](void *arg) -> int { return ++*static_cast<int *>(arg) == 2 ? -1 : 0; };
  EXPECT_EQ(net_measure_rtt_bs(fail_second, &calls, nullptr), -1);
  EXPECT_EQ(calls, 2);  // stops at the failing probe
}

}  // namespace
