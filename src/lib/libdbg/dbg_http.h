/* The debug web console: one page with three tabs (command console, live log,
 * settings) and the JSON entries behind it, on the small HTTP server, with a
 * worker pool of "http_cli" threads (one per connection).
 *
 * Access: without an address list only 127.0.0.1 and ::1 listen (commands
 * run host programs). Login is off only when the configured user and password
 * are both empty (credentials a client sends are then not looked at);
 * otherwise both must match (HTTP Basic, realm "tavik"). The
 * page carries a token drawn at each start; "cmd", "update" and "log" run
 * only with it ("403 Forbidden" otherwise), so another web page cannot make a
 * browser run commands through a link. A request whose Host is neither a
 * loopback name or address, nor a configured listen address, nor the address
 * the connection reached, gets 403 whatever its path (a page that has a name
 * of its own pointed at this host learns no token); "cmd", "update" and "log"
 * also refuse an Origin other than "http://" and that Host. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_safe.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DBG_HTTP_CMD_MAX = 4095,        /* bytes of one command line */
  DBG_HTTP_UPDATE_MAX = 63,       /* bytes of an "update" name or value */
  DBG_HTTP_LOG_REPLY_MAX = 16384, /* one "/log" answer */
  DBG_HTTP_TOKEN_LEN = 32,
  DBG_HTTP_CONN_MAX = 64, /* connections at once; one beyond them is closed at once */
};

struct libpwd_db;

/* Given by the application before the start (texts copied). */
typedef struct dbg_http_conf {
  struct libpwd_db *db; /* checks logins when given */
  const char *title;
  const char *user;
  const char *pwd;
  const char *prompt;
} dbg_http_conf;

int dbg_http_server_set_conf(const dbg_http_conf *conf);
/* Starts the console on addrs (';' or ',' separated; null or empty: loopback
 * only) and port (0: nothing is started). 0 or -1. It serves at most
 * DBG_HTTP_CONN_MAX connections at once, each request head within
 * HTTPD_HEAD_DEADLINE_MS, and closes a connection at once when it would take
 * one of the descriptors the service keeps in reserve. */
int debug_http_server_init(const char *addrs, uint32_t port);
/* Stops it; 0. On one of its own connection threads (an "exit" run through
 * "/cmd") it only closes the listener; once that request has been answered
 * a thread "http_stop" joins every connection and frees the rest. */
int dbg_http_server_stop(void);
/* The port listened on, 0 when off. */
int debug_http_server_port(void);
/* Waits up to ms (-1: without limit) until the console is fully stopped: 0
 * or -2. */
int debug_http_server_wait_stopped(int ms);
/* The current page token (empty when off). */
const char *dbg_http_token(void);

/* Runs one shell line in an in-memory session and appends the JSON reply to
 * reply: one {"resp": ...} per command run, "[]" when none ran. The line's
 * result. */
int http_exec_cmd(const char *line, str_buf *reply);
/* The records logged since the last call as a JSON list (at most max bytes;
 * a record that does not fit waits for the next call). -1 when the feed is
 * not open. */
int http_log_read_json(str_buf *out, size_t max);
/* Opens and closes the log feed (the console's start and stop do it). */
int http_log_init(void);
int http_log_exit(void);

/* The built-in page and icon. */
const char *dbg_http_page(void);
const void *dbg_http_icon(size_t *len);

#ifdef __cplusplus
}
#endif
