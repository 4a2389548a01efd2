/* The NBD server's life: its settings, the listener "nbd" on the platform's
 * socket server (the listen thread calls accept_proc for each connection),
 * and the stop that frees the listener before it stops the clients. */
#include "libnbd/nbdsrv.h"

#include <sys/socket.h>

#include <mutex>

#include "libnbd/nbd_int.h"
#include "libnet/sock_srv.h"
#include "liblog/log2.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_safe.h"

extern "C" {
nbd_conf_t nbd_conf = {{0}, NBD_DEFAULT_PORT, 1};
}

namespace {

constexpr uint32_t kSockBuf = 40960;

std::mutex g_srv_mutex;
sock_srv *g_srv = nullptr;
uint32_t g_port = 0;
errp_t g_bind_err;
sock_srv_conf g_srv_conf;

}  // namespace

extern "C" {

void nbdsrv_set_readonly_src(const uint32_t *flag) { nbd::nbd_readonly_src_set(flag); }

void nbdsrv_init(void)
{
  nbd_conf.addr[0] = '\0';
  nbd_conf.port = NBD_DEFAULT_PORT;
  nbd_conf.readonly = 1;
  bd_lib_init();
}

int nbdsrv_bind(const char *addr, uint32_t port)
{
  std::lock_guard<std::mutex> guard(g_srv_mutex);
  if (g_srv != nullptr) return 0;
  g_srv_conf = sock_srv_conf{};
  g_srv_conf.name = "nbd";
  g_srv_conf.log_bind = 1;
  g_srv_conf.reuse = 1;
  g_srv_conf.recv_buf = kSockBuf;
  g_srv_conf.send_buf = kSockBuf;
  /* A burst of clients must wait in the queue, not be dropped by it. */
  g_srv_conf.backlog = SOMAXCONN;
  g_srv_conf.accept_proc = nbd::accept_proc;
  g_srv_conf.errp = &g_bind_err;
  sock_srv *srv =
      sock_server_bind_tcp(addr != nullptr && addr[0] != '\0' ? addr : nullptr, static_cast<int>(port), &g_srv_conf);
  if (srv == nullptr) {
    LOGE(nbd::kTag, "bind port %u error: %s: the NBD listener does not start\n", port, errp_msg(&g_bind_err));
    return -1;
  }
  g_srv = srv;
  g_port = g_srv_conf.port;
  return 0;
}

uint32_t nbdsrv_port(void)
{
  std::lock_guard<std::mutex> guard(g_srv_mutex);
  return g_srv != nullptr ? g_port : 0;
}

int nbd_start_server(void)
{
  if (nbd::cli_mgr_init() != 0) return -1;
  return nbdsrv_bind(nbd_conf.addr, nbd_conf.port);
}

int nbd_stop_server(void)
{
  std::lock_guard<std::mutex> guard(g_srv_mutex);
  if (g_srv == nullptr) return -1;
  sock_server_free(g_srv);
  g_srv = nullptr;
  g_port = 0;
  return 0;
}

void nbdsrv_exit(void)
{
  nbd_stop_server();
  nbd::cli_mgr_exit();
}

int nbdsrv_wait_exit(void)
{
  for (int i = 0; i < 10; ++i) {
    if (nbd::cli_mgr_all_stopped()) return 0;
    os_sleep_ms(200);
  }
  LOGD(nbd::kTag, "wait timeout\n");
  return -1;
}

}  // extern "C"
