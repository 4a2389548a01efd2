/* TLS sessions over a connected net_ctx: the handshake, the read and write
 * hooks net_read and net_write call, close-notify, and the transport the
 * library reads and writes through (the context's sliced socket calls, so the
 * context's time limit, stop flag and abort hook hold inside TLS too; the
 * limit bounds each whole read, write and handshake). */
#include <limits.h>

#include <algorithm>

#include <mbedtls/error.h>

#include "libpal/env/os_time.h"
#include "libpal/pal.h"
#include "libssl/ssl_cli_int.h"

namespace {

constexpr const char *kTag = SSL_CLI_TAG;
/* What the transport hands the library on any failure; its own error is
 * then already in the context. */
constexpr int kBioError = -1;

/* A session bound to the configuration, or null. */
mbedtls_ssl_context *ssl_context_malloc(ssl_cli_conf *conf)
{
  auto *ssl = static_cast<mbedtls_ssl_context *>(os_calloc(1, sizeof(mbedtls_ssl_context)));
  if (ssl == nullptr) return nullptr;
  mbedtls_ssl_init(ssl);
  if (mbedtls_ssl_setup(ssl, &conf->conf) != 0) {
    LOGE(kTag, "mbedtls_ssl_setup failed");
    mbedtls_ssl_free(ssl);
    os_free(ssl);
    return nullptr;
  }
  return ssl;
}

void release(mbedtls_ssl_context *ssl)
{
  mbedtls_ssl_free(ssl);
  os_free(ssl);
}

/* The call's limit from its start; a negative limit never expires. */
bool expired(uint64_t start, int32_t timeout_ms)
{
  return timeout_ms >= 0 && os_tick_ms() - start >= static_cast<uint64_t>(timeout_ms);
}

/* Records a failure of the library itself; a transport failure has already
 * put its own reason in the context. */
void record_failure(net_ctx *nc, const char *what, int ret)
{
  if (ret == kBioError) return;
  char text[512];
  mbedtls_strerror(ret, text, sizeof text);
  ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "%s = %d [%s]", what, ret, text);
}

size_t chunk(size_t rest) { return std::min(rest, static_cast<size_t>(INT_MAX)); }

/* The end of the read, write or handshake in progress on this thread (0:
 * none). One record can take the library many transport calls, each of
 * which would wait the context's whole limit: a peer that sends or takes a
 * byte now and then would stretch the call without end. */
thread_local uint64_t t_deadline = 0;

/* The context's limit for one whole call, for as long as it runs. */
class CallLimit {
 public:
  explicit CallLimit(const net_ctx *nc) : saved_(t_deadline)
  {
    t_deadline = nc->timeout_ms >= 0 ? os_tick_ms() + static_cast<uint64_t>(nc->timeout_ms) : 0;
  }
  ~CallLimit() { t_deadline = saved_; }
  CallLimit(const CallLimit &) = delete;
  CallLimit &operator=(const CallLimit &) = delete;

 private:
  uint64_t saved_;
};

/* One transport call within what is left of the whole call's limit: past it,
 * the call takes only what is there at once. */
template <typename Io>
int within_limit(net_ctx *nc, Io io)
{
  if (t_deadline == 0 || nc->timeout_ms < 0) return io();
  const uint64_t now = os_tick_ms();
  const int32_t full = nc->timeout_ms;
  nc->timeout_ms = now >= t_deadline ? 0 : static_cast<int32_t>(std::min<uint64_t>(t_deadline - now, full));
  const int n = io();
  nc->timeout_ms = full;
  return n;
}

}  // namespace

extern "C" {

int ssl_bio_send(void *ctx, const unsigned char *data, size_t len)
{
  auto *nc = static_cast<net_ctx *>(ctx);
  const int n = within_limit(nc, [&] { return net_sock_write(nc, data, len); });
  return n < 0 ? kBioError : n;
}

int ssl_bio_recv(void *ctx, unsigned char *buf, size_t len)
{
  auto *nc = static_cast<net_ctx *>(ctx);
  const int n = within_limit(nc, [&] { return net_sock_read(nc, buf, len); });
  return n < 0 ? kBioError : n;
}

mbedtls_ssl_context *ssl_cli_connect2(ssl_cli_conf *conf, net_ctx *nc, int *err)
{
  PL_CHK_ASSERT(nc != NULL && err != NULL, nullptr);
  if (conf == nullptr) conf = ssl_cli_conf_shared();
  if (conf == nullptr) return nullptr;

  mbedtls_ssl_context *ssl = ssl_context_malloc(conf);
  if (ssl == nullptr) {
    *err = VERR_GENERAL_FAILURE;
    return nullptr;
  }
  /* No receive-with-timeout: every transport call runs under what is left of
   * the context's own limit for the whole handshake, and a read that gets
   * nothing in time reads as end of stream. */
  mbedtls_ssl_set_bio(ssl, nc, ssl_bio_send, ssl_bio_recv, nullptr);
  int ret;
  {
    CallLimit limit(nc);
    ret = mbedtls_ssl_handshake(ssl);
  }
  if (ret == 0) {
    net_sock_set_ssl_procs(nc, ssl_recv_proc, ssl_send_proc);
    return ssl;
  }
  *err = ret == MBEDTLS_ERR_SSL_CONN_EOF ? VERR_TRY_AGAIN : VERR_GENERAL_FAILURE;
  char text[512];
  mbedtls_strerror(ret, text, sizeof text);
  LOGD(kTag, "mbedtls_ssl_handshake eno=%d err=[%s]", ret, text);
  release(ssl);
  return nullptr;
}

int ssl_recv_proc(net_ctx *nc, void *buf, size_t len)
{
  PL_CHK_ASSERT(nc != NULL && nc->ssl != NULL, -1);
  auto *ssl = static_cast<mbedtls_ssl_context *>(nc->ssl);
  auto *p = static_cast<unsigned char *>(buf);
  const CallLimit limit(nc);
  const uint64_t start = os_tick_ms();
  size_t got = 0;
  while (got < len) {
    const int ret = mbedtls_ssl_read(ssl, p + got, chunk(len - got));
    if (ret > 0) {
      got += static_cast<size_t>(ret);
    } else if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
      /* End of stream (or nothing within the limit, whose -40 the transport
       * has recorded): what was read is returned, as on a plain socket.
       * Reading again would only spin. */
      if (ret != 0) nc->eof = 1;
      break;
    } else {
      LOGV(kTag, "mbedtls_ssl_read = %d\n", ret);
      record_failure(nc, "mbedtls_ssl_read", ret);
      return -1;
    }
    if (expired(start, nc->timeout_ms)) break;
  }
  return static_cast<int>(got);
}

int ssl_send_proc(net_ctx *nc, const void *data, size_t len)
{
  PL_CHK_ASSERT(nc != NULL && nc->ssl != NULL, -1);
  auto *ssl = static_cast<mbedtls_ssl_context *>(nc->ssl);
  const auto *p = static_cast<const unsigned char *>(data);
  const CallLimit limit(nc);
  const uint64_t start = os_tick_ms();
  size_t sent = 0;
  while (sent < len) {
    const int ret = mbedtls_ssl_write(ssl, p + sent, chunk(len - sent));
    if (ret > 0) {
      sent += static_cast<size_t>(ret);
    } else if (ret == 0) {
      break; /* the transport took nothing: time limit or peer gone */
    } else {
      LOGV(kTag, "mbedtls_ssl_write = %d\n", ret);
      record_failure(nc, "mbedtls_ssl_write", ret);
      return -1;
    }
    if (expired(start, nc->timeout_ms)) break;
  }
  return static_cast<int>(sent);
}

void ssl_cli_close(mbedtls_ssl_context *session)
{
  if (session == nullptr) return;
  mbedtls_ssl_close_notify(session);
  release(session);
}

}  // extern "C"
