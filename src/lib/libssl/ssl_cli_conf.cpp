/* The TLS client configuration: entropy, a CTR-DRBG seeded with "ssl_client",
 * client defaults with TLS 1.2 as the lowest version, the default suites and
 * no certificate verification. One process-wide instance, made exactly once
 * even when the first handshakes of several threads race. */
#include <atomic>
#include <mutex>

#include "libpal/pal.h"
#include "libssl/ssl_cli_int.h"

namespace {

constexpr const char *kTag = SSL_CLI_TAG;
constexpr char kPersonalisation[] = "ssl_client";

std::once_flag g_once;
std::atomic<ssl_cli_conf *> g_conf{nullptr};

void *tls_connect(net_ctx *nc, int *err) { return ssl_cli_connect2(nullptr, nc, err); }
void tls_close(void *session) { ssl_cli_close(static_cast<mbedtls_ssl_context *>(session)); }
size_t tls_pending(void *session) { return mbedtls_ssl_get_bytes_avail(static_cast<mbedtls_ssl_context *>(session)); }

constexpr net_tls_client_ops kTlsOps = {tls_connect, tls_close, libssl_exit, tls_pending};

}  // namespace

ssl_cli_conf *ssl_cli_conf_shared(void)
{
  libssl_init();
  return g_conf.load(std::memory_order_acquire);
}

extern "C" {

ssl_cli_conf *ssl_cli_conf_new(void)
{
  LOGV(kTag, "==>");
  auto *c = static_cast<ssl_cli_conf *>(os_calloc(1, sizeof(ssl_cli_conf)));
  if (c == nullptr) return nullptr;
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_ctr_drbg_init(&c->drbg);
  mbedtls_entropy_init(&c->entropy);

  if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                            reinterpret_cast<const unsigned char *>(kPersonalisation),
                            sizeof kPersonalisation - 1) != 0) {
    LOGE(kTag, "mbedtls_ctr_drbg_seed failed");
    ssl_cli_conf_free(c);
    return nullptr;
  }
  if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    LOGE(kTag, "mbedtls_ssl_config_defaults failed");
    ssl_cli_conf_free(c);
    return nullptr;
  }
  /* The library still offers TLS 1.0 and 1.1 by default. */
  mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  /* Set once here: sessions of other threads read the configuration, so it
   * is never written again while they may use it. */
  mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
  mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
  mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
  return c;
}

void ssl_cli_conf_free(ssl_cli_conf *conf)
{
  if (conf == nullptr) return;
  mbedtls_ssl_config_free(&conf->conf);
  mbedtls_ctr_drbg_free(&conf->drbg);
  mbedtls_entropy_free(&conf->entropy);
  os_free(conf);
}

int libssl_init(void)
{
  std::call_once(g_once, [] {
    ssl_cli_conf *c = ssl_cli_conf_new();
    if (c == nullptr) LOGE(kTag, "ssl_cli_conf_new failed\n");
    g_conf.store(c, std::memory_order_release);
    net_set_tls_client_ops(&kTlsOps);
  });
  return 0;
}

void libssl_exit(void) { ssl_cli_conf_free(g_conf.exchange(nullptr, std::memory_order_acq_rel)); }

}  // extern "C"
