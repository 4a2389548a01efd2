/* The debug shell server "netsh": a listener on the shared listen thread and
 * a worker pool that runs one shell session per TCP connection on its own
 * thread ("netsh_srv_XXXX"). Its stop may run on one of those threads (an
 * "exit" typed in a session runs the stop procedure there): the pool is then
 * torn down by a thread of its own once that session is over. */
#include <string.h>

#include <mutex>

#include "libdbg/dbg_int.h"
#include "libdbg/dbg_life.h"
#include "libdbg/dbg_shell.h"
#include "libnet/net_tcp_client.h"
#include "libnet/sock_srv.h"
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
  return accept_capped(static_cast<sock_tcp_pool *>(user), sock, kTag);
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
  pc.max_ctx = DBG_SHELL_SESSIONS_MAX;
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

int debug_shell_server_wait_stopped(int ms) { return g_srv.wait_stopped(ms); }

}  // extern "C"
