/* The TLS client of the encrypted stream schemes (tcps, https, qnps): a TLS 1.2
 * handshake over a connected net_ctx, after which net_read and net_write carry
 * application data through the session. All sessions share one process-wide
 * client configuration; the server's certificate is not verified. */
#pragma once
#include <stddef.h>

#include "libnet/net_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entropy source, CTR-DRBG seeded with "ssl_client" and the client settings. */
typedef struct ssl_cli_conf ssl_cli_conf;
/* The library's session type; one per encrypted connection (net_ctx.ssl). */
struct mbedtls_ssl_context;

/* Creates the process-wide configuration once (a failure is logged and leaves
 * encrypted connections impossible) and installs this client behind
 * net_open3. Always 0. */
int libssl_init(void);
/* Frees the process-wide configuration (at process exit). */
void libssl_exit(void);

ssl_cli_conf *ssl_cli_conf_new(void);
void ssl_cli_conf_free(ssl_cli_conf *conf);

/* Handshake over the connected context nc (null conf: the process-wide one,
 * created when missing). The session with the TLS hooks installed in nc (the
 * caller stores it in nc->ssl), or null with *err = -52 when the server
 * closed the connection during the handshake, else -1. */
struct mbedtls_ssl_context *ssl_cli_connect2(ssl_cli_conf *conf, net_ctx *nc, int *err);
/* The hooks: bytes moved (fewer after the context's time limit, or after the
 * end of the stream, which sets eof), or -1. */
int ssl_recv_proc(net_ctx *nc, void *buf, size_t len);
int ssl_send_proc(net_ctx *nc, const void *data, size_t len);
/* Close-notify, then the session is freed; null does nothing. */
void ssl_cli_close(struct mbedtls_ssl_context *session);

/* The library's transport; ctx is the net_ctx. Bytes moved, or -1. */
int ssl_bio_send(void *ctx, const unsigned char *data, size_t len);
int ssl_bio_recv(void *ctx, unsigned char *buf, size_t len);

#ifdef __cplusplus
}
#endif
