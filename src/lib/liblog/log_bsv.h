/* The network record sink: each log record selected for the network, already
 * sealed in its UDP envelope by the record layer, goes out as one datagram to
 * the collector named by a URL. The socket is opened by the thread "bsvnet",
 * so that opening never waits for a name lookup under the logger's lock; one
 * record that arrives meanwhile is kept and sent once the socket is open. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "liblog/log2_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_BSV_URL_SIZE 8192
#define LOG_BSV_DEFAULT_PORT 514
#define LOG_BSV_PENDING_SIZE 8192

/* Socket, pending record and connect-thread state: shared with the thread,
 * which may outlive the sink's interest in it. */
struct log_bsv_link;

typedef struct log_bsv_ctx {
  char url[LOG_BSV_URL_SIZE];  /* as configured; empty when closed */
  char host[LOG_BSV_URL_SIZE]; /* from the URL */
  uint16_t port;               /* from the URL, else LOG_BSV_DEFAULT_PORT */
  struct log_bsv_link *link;   /* none before the first open */
} log_bsv_ctx;

/* Parses the URL, stores it and starts the thread "bsvnet" that opens a
 * connected UDP socket to its host and port. 0, or -1 when it does not parse. */
int log_bsv_udp_open(log_bsv_ctx *sink, const char *url);
/* The network record callback: one sealed datagram. Kept as the pending
 * record while the socket is being opened (one at most), else sent at once
 * when the socket is open, else dropped. The bytes sent, or 0. */
int log_bsv_udp_send(uint32_t word, const void *datagram, int length, void *sink);
/* Sends when the socket is open and the datagram is not empty: the send's
 * result; the length otherwise. */
int log_bsv_udp_write(const void *datagram, int length, log_bsv_ctx *sink);
/* Closes the socket (a thread still connecting closes its own) and clears
 * the URL. */
void log_bsv_udp_close(log_bsv_ctx *sink);
/* After a fork: keeps the socket when it is still the one opened, else
 * forgets it without closing it and starts the connect thread again. 0, or
 * -1 when the thread cannot be started. */
int log_bsv_udp_reopen(log_bsv_ctx *sink);

/* The logger's table for LOG2_SINK_BSV. */
extern const log2_sink_ops log_bsv_sink_ops;

#ifdef __cplusplus
}
#endif
