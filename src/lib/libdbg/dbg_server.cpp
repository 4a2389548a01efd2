/* The debug shell server "netsh": a listener on the shared listen thread and
 * a worker pool that runs one shell session per TCP connection on its own
 * thread ("netsh_srv_XXXX"). Its stop may run on one of those threads (an
 * "exit" typed in a session runs the stop procedure there): the pool is then
 * torn down by a thread of its own once that session is over.
 *
 * Idle sessions cannot lock the shell out: when every place is taken, a new
 * connection takes the place of the session idle the longest, once that one
 * has been idle for the yield time; the pool itself has room for the
 * sessions that are ending that way. */
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "libdbg/dbg_int.h"
#include "libdbg/dbg_life.h"
#include "libdbg/dbg_shell.h"
#include "libnet/net_tcp_client.h"
#include "libnet/sock_srv.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_thread.h"
#include "libpal/pal.h"

using namespace dbgsh;

namespace {

/* Without a configured address list the shell is reachable from this host
 * only. */
constexpr const char *kLocalAddrs = "127.0.0.1;::1";

struct NetshRec {
  libsh_loop_ctx loop;
};

/* The sessions that hold a place (evicted ones no longer do). */
struct Places {
  std::mutex lock;
  std::vector<NetshRec *> held;
};
Places g_places;
std::atomic<uint32_t> g_yield_ms{DBG_SHELL_IDLE_YIELD_MS};
std::atomic<uint32_t> g_end_ms{DBG_SHELL_IDLE_END_MS};

/* Room in the pool beyond the places, for evicted sessions still ending
 * (each within one read slice). */
constexpr uint32_t kEndingRoom = DBG_SHELL_SESSIONS_MAX;

void drop_place(NetshRec *rec)
{
  std::lock_guard<std::mutex> g(g_places.lock);
  auto &v = g_places.held;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == rec) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

/* A place for a new session: a free one, or the one of the session idle
 * the longest, when that has been idle for the yield time (it is told to
 * end). False when every place is held by a session that is busy or was
 * idle for less. Called with g_places.lock held. */
bool find_place()
{
  auto &v = g_places.held;
  if (v.size() < DBG_SHELL_SESSIONS_MAX) return true;
  const uint64_t now = os_tick_ms();
  size_t pick = v.size();
  uint64_t oldest = 0;
  for (size_t i = 0; i < v.size(); i++) {
    const uint64_t since = std::atomic_ref<uint64_t>(v[i]->loop.idle_since_ms).load();
    if (since == 0 || now - since < g_yield_ms.load()) continue;
    if (pick == v.size() || since < oldest) {
      pick = i;
      oldest = since;
    }
  }
  if (pick == v.size()) return false;
  LOGD(kTag, "every session place taken: the one idle for %llu ms makes room\n",
       static_cast<unsigned long long>(now - oldest));
  std::atomic_ref<uint32_t>(v[pick]->loop.evict).store(1);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(pick));
  return true;
}

/* Run on the new context before its thread starts: it holds a place from
 * here on. */
int take_place(sock_tcp_ctx *ctx, void *)
{
  auto *rec = static_cast<NetshRec *>(sock_tcp_ctx_user(ctx));
  std::atomic_ref<uint64_t>(rec->loop.idle_since_ms).store(os_tick_ms());
  rec->loop.idle_end_ms = g_end_ms.load();
  std::lock_guard<std::mutex> g(g_places.lock);
  if (!find_place()) return -1;
  g_places.held.push_back(rec);
  return 0;
}

void ctx_closed(sock_tcp_ctx *ctx) { drop_place(static_cast<NetshRec *>(sock_tcp_ctx_user(ctx))); }

/* The stopper is "netsh_stop". */
struct Server : ServerLife {
  sock_tcp_pool *pool = nullptr;
  sock_srv *srv = nullptr;
};

Server g_srv;
sock_srv_conf g_conf;

/* Set on a connection thread while its session runs. */
thread_local bool tl_in_session = false;
/* Set on the connection thread whose session ran the stop. */
thread_local sock_tcp_pool *tl_teardown = nullptr;

int stop_proc(void *arg)
{
  /* Takes every context, the stopping session's one included, ends and
   * joins their threads and frees the pool. */
  sock_tcp_ctx_exit(static_cast<sock_tcp_pool *>(arg));
  g_srv.set_off();
  return 0;
}

int netsh_thread(sock_tcp_ctx *ctx)
{
  LOGV(kTag, "==>\n");
  sock_tcp_pool *pool = ctx->pool;
  auto *rec = static_cast<NetshRec *>(sock_tcp_ctx_user(ctx));
  tl_in_session = true;
  if (libsh_loop_ctx_init(&rec->loop, &ctx->nc, NET_MODE, ctx->nc.handle) == 0) libsh_loop_imp(&rec->loop);
  tl_in_session = false;
  if (sock_tcp_pool *own = tl_teardown) {
    tl_teardown = nullptr;
    LOGV(kTag, "<==\n");
    /* This session ran the stop. Its context stays in the pool: the pool's
     * exit, on another thread, joins this one like every other session. */
    {
      std::lock_guard<std::mutex> g(g_srv.lock);
      g_srv.stopper = os_thread_init2("netsh_stop", stop_proc, own, 0, nullptr);
      if (g_srv.stopper != nullptr) return 0;
    }
    LOGE(kTag, "netsh_stop not started: the session's thread frees the pool\n");
    sock_tcp_ctx_close(own, ctx); /* given back, the exit waits only for the others */
    sock_tcp_ctx_exit(own);
    g_srv.set_off();
    return 0;
  }
  sock_tcp_ctx_close(pool, ctx);
  LOGV(kTag, "<==\n");
  return 0;
}

int accept_proc(uint64_t sock, const os_ipaddr *, void *user)
{
  auto *pool = static_cast<sock_tcp_pool *>(user);
  if (sock_fd_reserve_ok(sock, kFdReserve) && sock_tcp_ctx_open2(pool, sock, take_place, nullptr) != nullptr) return 0;
  /* A flood would log a line per connection: verbose only. */
  LOGV(kTag, "connection refused: every place held by a session not idle long enough, or descriptors kept\n");
  sock_tcp_close(sock);
  return -1;
}

}  // namespace

extern "C" {

int debug_shell_server_init(const char *addrs, uint32_t port)
{
  LOGV(kTag, "==>\n");
  if (!g_srv.may_start()) {
    LOGE(kTag, "debug shell server already running\n");
    return -1;
  }
  sock_tcp_pool_conf pc = {};
  pc.name = "netsh_srv";
  pc.ctx_size = static_cast<uint32_t>(sizeof(sock_tcp_ctx) + sizeof(NetshRec));
  pc.proc = netsh_thread;
  pc.close_cb = ctx_closed;
  pc.max_ctx = DBG_SHELL_SESSIONS_MAX + kEndingRoom;
  sock_tcp_pool *pool = sock_tcp_ctx_init(&pc);
  if (pool == nullptr) return -1;

  memset(&g_conf, 0, sizeof g_conf);
  g_conf.name = "netsh";
  g_conf.log_bind = 1;
  g_conf.reuse = 1;
  g_conf.accept_proc = accept_proc;
  g_conf.user = pool;
  if (addrs == nullptr || addrs[0] == '\0') addrs = kLocalAddrs;
  sock_srv *srv = sock_server_bind_tcp(addrs, static_cast<int>(port), &g_conf);
  if (srv == nullptr) {
    sock_tcp_ctx_exit(pool);
    return -1;
  }
  std::lock_guard<std::mutex> g(g_srv.lock);
  g_srv.pool = pool;
  g_srv.srv = srv;
  g_srv.set_running(static_cast<int>(g_conf.port));
  return 0;
}

int debug_shell_server_exit(void)
{
  LOGV(kTag, "==>\n");
  sock_srv *srv;
  sock_tcp_pool *pool;
  {
    std::lock_guard<std::mutex> g(g_srv.lock);
    if (g_srv.state != State::Running) return 0;
    srv = g_srv.srv;
    pool = g_srv.pool;
    g_srv.srv = nullptr;
    g_srv.pool = nullptr;
    g_srv.state = State::Stopping;
  }
  /* No accept procedure runs once this returns: no session starts any more. */
  sock_server_free(srv);
  if (tl_in_session) {
    /* Called by one of this server's sessions: waiting for every session
     * here would wait for (and in the end cancel) this very thread. The
     * teardown starts when this session is over. */
    tl_teardown = pool;
    return 0;
  }
  sock_tcp_ctx_exit(pool);
  g_srv.set_off();
  return 0;
}

int debug_shell_server_port(void) { return g_srv.running_port(); }

void debug_shell_server_set_idle(uint32_t yield_ms, uint32_t end_ms)
{
  if (yield_ms != 0) g_yield_ms.store(yield_ms);
  if (end_ms != 0) g_end_ms.store(end_ms);
}

int debug_shell_server_wait_stopped(int ms) { return g_srv.wait_stopped(ms); }

}  // extern "C"
