/* The syslog client sink: each text line of the logger as one RFC 3164
 * message ("<PRI>Mmm dd hh:mm:ss host tag[pid]: text") over UDP or TCP to
 * the collector named by a URL. The logger drives it through
 * log_net_sink_ops, always under its own lock, so nothing here waits: sends
 * never block, and connects (name lookup, TCP handshake) run on the thread
 * "syslognet", retried with a growing pause while the collector is away.
 * Records logged during a connect wait in a small queue; while the
 * collector is away or its socket is full beyond that queue they are
 * dropped and counted, and the count is sent once it takes records again. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "liblog/log2_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_NET_URL_SIZE 8192

/* Transports. */
enum {
  LOG_NET_UDP = 2,
  LOG_NET_TCP = 4,
};

/* States. */
enum {
  LOG_NET_CLOSED = 0,
  LOG_NET_CONFIGURED = 1, /* opened, the next line connects */
  LOG_NET_CONNECTED = 2,  /* connect attempted */
};

/* Socket, queue, drop count and connect-thread state: shared with the
 * thread, which may outlive the sink's interest in it. */
struct log_net_link;

typedef struct log_net_ctx {
  char url[LOG_NET_URL_SIZE];  /* as configured */
  char host[LOG_NET_URL_SIZE]; /* from the URL */
  uint16_t port;               /* from the URL; 0: the service "syslog" or "syslog-conn" */
  int32_t transport;           /* LOG_NET_UDP or LOG_NET_TCP */
  uint64_t sock;               /* a socket a caller gave for syslog_write; closed with the sink */
  int32_t state;               /* LOG_NET_* state */
  log2_ctx *owner;             /* the logger context, for its prefix flags */
  struct log_net_link *link;   /* the connection to the collector; none before the first line */
} log_net_ctx;

/* 1 when the text names a collector: "udp://HOST[:PORT]" or
 * "tcp://HOST[:PORT]" (scheme in any case); 0 for any other text. */
int log_net_target_ok(const char *url);
/* Stores and parses the URL ("tcp://" for TCP, "udp://" for UDP), lets go
 * of any connection; the next line connects. 0, or -1 when the text names
 * no collector (log_net_target_ok): such a sink would drop every line. */
int log_net_open(log_net_ctx *sink, const char *url);
void log_net_close(log_net_ctx *sink);
/* One text line of the logger (its time prefix dropped), without waiting:
 * sent, queued while a connect runs or the socket is full, or dropped and
 * counted. A UDP collector given by address is connected at once (no
 * lookup, no handshake); any other connect starts the thread, at the
 * earliest 1 s after a failed one, the pause doubling up to 60 s. The bytes
 * sent now, 0 when closed, queued or dropped, -1 when it could not be sent. */
int log_net_write(log_net_ctx *sink, uint32_t word, const char *tag, const char *line, int len);
/* After a fork: keeps the socket when it is still the one connected, else
 * forgets it without closing it; the next line connects again. 0. */
int log_net_reopen(log_net_ctx *sink);
/* Records dropped since the last count was sent (for tests). */
uint64_t log_net_dropped(const log_net_ctx *sink);

/* Resolves host with the port text (null: the service "syslog" for UDP,
 * "syslog-conn" for TCP) and connects a socket to the first address: its
 * descriptor, or -1 with the reason on standard error. */
int syslog_open(const char *host, const char *port, int transport);
/* Formats one message with the facility and priority text ("user.crit";
 * a text without "." is a priority of "user") and sends it with its
 * terminating NUL on sock (a connected descriptor) without waiting. The
 * bytes sent, or -1. */
int syslog_write(log_net_ctx *sink, int sock, const char *prio, const char *tag, const char *line);
/* "panic", "alert", "crit", "error", "warn", "notice", "info", "debug"
 * for the levels 0 to 8 (8 is "debug" too); null above. */
const char *syslog_prio_name(int level);

typedef struct syslog_code_t {
  const char *name;
  int32_t code;
} syslog_code_t;
/* Facility and priority names of the BSD syslog header; null-terminated. */
extern const syslog_code_t syslog_facility_names[];
extern const syslog_code_t syslog_priority_names[];
/* Code of a name (any case) or of a decimal text equal to a code of the
 * table; -1 for null, empty or any other text. */
int syslog_code_lookup(const char *text, const syslog_code_t *table);

/* The logger's table for LOG2_SINK_SYSLOG. */
extern const log2_sink_ops log_net_sink_ops;

#ifdef __cplusplus
}
#endif
