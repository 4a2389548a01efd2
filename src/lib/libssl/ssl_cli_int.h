/* Private to the TLS client: the configuration record and the process-wide
 * configuration the sessions share. */
#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include "libssl/ssl_cli.h"

/* Created and freed together; read-only once made, so sessions of every
 * thread share it (the DRBG locks itself: the library is built threaded). */
struct ssl_cli_conf {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
};

/* The process-wide configuration, created on first use; null when it could
 * not be created or has been freed at exit. */
ssl_cli_conf *ssl_cli_conf_shared(void);

#define SSL_CLI_TAG "sslcli"
