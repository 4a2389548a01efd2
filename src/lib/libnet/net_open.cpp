/* net_open3: a client transport from a URL (memory buffer, or TCP with its
 * time limits, proxy and TLS), the seams through which the TCP client and the
 * TLS client modules plug in, and the end of the network layer at exit. */
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "libnet/net_ctx.h"
#include "libnet/net_int.h"
#include "libnet/sock_srv.h"
#include "libpal/env/os_time.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_handle.h"
#include "libpal/pal.h"
#include "libnet/net_proxy.h"
#include "libnet/net_tcp_client.h"
#include "libpal/string/url_guard.h"
#include "libpal/string/url.h"
#include "libpal/value/value2.h"

namespace {

// Parsing comes first in net_open3, which then either hands out a memory transport at once or
// gathers time limits and proxy into one options record and passes it to connect_stream. That loop
// fills the caller's net_ctx: the handle from the TCP table, then the session from the TLS table
// for secure schemes. Both tables sit in process-wide atomic pointers, stored with release and
// loaded with acquire, so a table's fields must be filled before it is installed. Only the pointer
// is kept, so a table must outlive its use.
constexpr const char *kTag = "net";

/* The TCP client with its proxy tunnels; tests may put a table of their own
 * in its place. */
constexpr net_tcp_client_ops kDirectOps = {sock_tcp_connect, conf_proxy_get};

std::atomic<const net_tcp_client_ops *> g_tcp_ops{&kDirectOps};
std::atomic<const net_tls_client_ops *> g_tls_ops{nullptr};

int query_seconds(const char *url, const char *key, int def)
{
  return var_int_check(url_query_get_int(url, key, def), key, 1, 600, def);
}

// The zeroed handle makes a second call do nothing.
void close_socket(net_ctx *nc)
{
  if (nc->handle != 0) {
    os_socket_kill(nc->handle, 2);
    os_socket_exit(nc->handle);
    nc->handle = 0;
  }
}

/* Steps after the URL checks: connect, and for the secure schemes the TLS
 * handshake, tried once more when the server closed during the first one. */
int connect_stream(net_ctx *nc, const char *url, const str_url_info &info, uint16_t port, sock_tcp_opts *opts,
                   errp_t *errp)
{
  // Loaded once, so both attempts connect through the same table, while the TLS table is looked up
  // again in each round.
  const net_tcp_client_ops *tcp = g_tcp_ops.load(std::memory_order_acquire);
  for (int attempt = 0;; ++attempt) {
    nc->type = NET_TCP_TYPE;
    nc->handle = tcp->connect(info.host, port, opts, errp);
    // The reason in errp is the one connect left; only the log line is made here, from the log
    // form of the URL.
    if (nc->handle == 0) {
      char shown[512];
      url_log_form(url, shown, sizeof shown);
      LOGD(kTag, "tcp_connect %s error: %s\n", shown, errp_msg(errp));
      return -1;
    }
    if (!str_url_is_secure(&info)) return 0;

    const net_tls_client_ops *tls = g_tls_ops.load(std::memory_order_acquire);
    int err = -1;
    void *session = nullptr;
    if (tls == nullptr)
      LOGE(kTag, "[%s]: no TLS client installed\n", info.scheme);
    else
      session = tls->connect(nc, &err);
    if (session != nullptr) {
      nc->ssl = session;
      return 0;
    }
    LOGD(kTag, "ssl_cli_connect failed");
    close_socket(nc);
    // With the handle already 0 and nc->ssl not set on this path, clearing the hooks keeps the
    // failed session's functions from serving a later plain connection.
    nc->ssl_read = nullptr;
    nc->ssl_write = nullptr;
    // Attempt 0 failing with VERR_TRY_AGAIN leads to attempt 1; the same error there ends in -1,
    // so a server is contacted at most twice.
    if (attempt == 0 && err == VERR_TRY_AGAIN) {
      LOGD(kTag, "ssl_cli_connect aggin ...");
      // End-of-stream and stop marks left by the first connection would otherwise carry over to
      // the second.
      nc->eof = 0;
      net_stop_set(nc, NET_STOP_NONE);
      continue;
    }
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "ssl connection failed");
    return -1;
  }
}

}  // namespace

void net_tls_session_close(void *session)
{
  // The session goes to the table installed now, not the one that opened it, so tables must not be
  // swapped while sessions live.
  const net_tls_client_ops *tls = g_tls_ops.load(std::memory_order_acquire);
  if (tls != nullptr && tls->close != nullptr) tls->close(session);
}

extern "C" {

void net_set_tcp_client_ops(const net_tcp_client_ops *ops)
{
  // Null brings back the built-in table, so g_tcp_ops is never null and its users call through it
  // unchecked.
  g_tcp_ops.store(ops != nullptr ? ops : &kDirectOps, std::memory_order_release);
}

void net_set_tls_client_ops(const net_tls_client_ops *ops) { g_tls_ops.store(ops, std::memory_order_release); }

int net_bytes_waiting(const net_ctx *nc)
{
  if (nc == nullptr || nc->handle == 0 || (nc->type != NET_TCP_TYPE && nc->type != NET_TCP2_TYPE)) return 0;
  // Bytes the TLS client has already taken off the socket are invisible to recv, so its pending
  // count is asked first.
  if (nc->ssl != nullptr) {
    const net_tls_client_ops *tls = g_tls_ops.load(std::memory_order_acquire);
    if (tls != nullptr && tls->pending != nullptr && tls->pending(nc->ssl) > 0) return 1;
  }
  char b;
  // Peeking leaves the byte for the next read. End of stream (0) and nothing there (-1) both give
  // 0.
  return recv(os_handle_fd(nc->handle), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? 1 : 0;
}

int net_open3(net_ctx *nc, const char *url, sock_tcp_opts *opts, errp_t *errp)
{
  PL_ASSERT(errp!=NULL);
  PL_CHK_ASSERT(nc != NULL && url != NULL, -1);

  char buf[STR_URL_BUF_SIZE];
  str_url_info info;
  if (url_parser(&info, buf, sizeof buf, url) != 0) {
    char shown[512];
    url_log_form(url, shown, sizeof shown);
    LOGE(kTag, "url [%s] syntax error\n", shown);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
    return -1;
  }

  if (strcmp(info.scheme, "net") == 0 && strcmp(info.host, "mem") == 0) {
    net_mem *m = net_mem_new(4096);
    if (m == nullptr) {
      /* The context is left as it was. */
      ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
      return -1;
    }
    nc->type = NET_MEM_TYPE;
    // The handle carries a net_mem pointer here, not a socket, so nc->type must be checked before
    // it is used as one.
    nc->handle = reinterpret_cast<uint64_t>(m);
    return 0;
  }

  // A limit the caller already set wins over the URL; otherwise read_timeout=5 becomes 5000 ms.
  if (nc->timeout_ms == 0) nc->timeout_ms = query_seconds(url, "read_timeout", URL_READ_TIMEOUT_DEF) * 1000;

  if (!str_url_is_stream(&info)) {
    LOGE(kTag, "unkouwn protocol [%s]\n", info.scheme);
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "unkouwn protocol");
    return -1;
  }

  /* Large (two proxy credentials): kept off the stack of small worker threads. */
  struct OwnOpts {
    sock_tcp_opts *p = nullptr;
    ~OwnOpts() { os_free(p); }
  } own;
  // The URL's connect_timeout counts only when the caller passes no options; own frees the record
  // on every return.
  if (opts == nullptr) {
    own.p = static_cast<sock_tcp_opts *>(os_malloc0(sizeof(sock_tcp_opts)));
    if (own.p == nullptr) {
      ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
      return -1;
    }
    own.p->connect_timeout_ms =
        static_cast<uint32_t>(query_seconds(url, "connect_timeout", URL_CONNECT_TIMEOUT_DEF)) * 1000u;
    own.p->abort = nc->abort;
    opts = own.p;
  }

  char proxy_name[256];
  char proxy_url[256];
  url_query_get(url, "proxy", "", proxy_name, sizeof proxy_name);
  url_query_get(url, "proxy_url", "", proxy_url, sizeof proxy_url);
  // Cleared so that a code of 0 after a failed proxy_get proves that no reason was given, and a
  // general one is filled in.
  errp->code = 0;
  errp->msg[0] = '\0';
  const net_tcp_client_ops *tcp = g_tcp_ops.load(std::memory_order_acquire);
  // Only a negative result is an error: 1 means no proxy applies and leaves opts->proxy as it was.
  // A proxy that is found is written into the caller's own options.
  if (tcp->proxy_get(proxy_url, proxy_name, &opts->proxy, errp) < 0) {
    if (errp->code == 0) ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy failed");
    LOGE(kTag, "conf_proxy_get [%s] error: %s", proxy_name, errp_msg(errp));
    return -1;
  }

  const uint16_t port = str_url_port(&info);
  if (port == 0) {
    LOGE(kTag, "needs to specify the port");
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "needs to specify the port");
    return -1;
  }
  return connect_stream(nc, url, info, port, opts, errp);
}

void net_lib_exit(void)
{
  const net_tls_client_ops *tls = g_tls_ops.load(std::memory_order_acquire);
  // The TLS client shuts down first, while the socket layer is still up.
  if (tls != nullptr && tls->lib_exit != nullptr) tls->lib_exit();
  sock_env_exit();
}

}  // extern "C"
