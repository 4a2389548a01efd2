/* What a URL from a client may hold and what the log may show of it: the
 * secrets it carries are found with the very parsers that read them (so what
 * the block layer takes as a key or password is what gets masked), control
 * bytes that would end up in a header, URL or command line are refused, and
 * client text is escaped before it reaches a log line (log_guard.h). */
#pragma once
#include <stdbool.h>
#include <stddef.h>

#include "libpal/string/log_guard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Query keys whose values are secrets: those str_secret_name names ("key",
 * "password", "cookie", "api_key", "X-Amz-Signature", ...) and "proxy_url"
 * (a proxy URL that may hold credentials), in any case. A URL's query key is
 * also taken percent-decoded ("pass%77ord" goes to a web server as
 * "password"). */
bool url_secret_key(const char *key, size_t len);

/* Registers with the log's secret registry (log_secret_add) every secret
 * value url holds: the password of its "user:password@" part (or the user
 * given alone, "TOKEN@": a token), the values of its secret query keys, and
 * inside a "proxy_url" the proxy URL's own. */
void url_register_secrets(const char *url);
/* The same values held for *hold (log_secret_hold_add) until the caller's
 * log_secret_release: what an open device does for as long as it is open.
 * 0, or the LOG_SECRET_REFUSED_* code of the registry's refusal to hold one
 * more (values already held stay in *hold). */
int url_hold_secrets(const char *url, log_secret_hold **hold);

/* The Basic credential the service sends for user and passwd (the base64
 * of "user:passwd", passwd possibly empty; also without its padding) held
 * for *hold like the name's own secrets: a server that echoes it must not
 * put it into the log.
 * 0 (also for no user), or the LOG_SECRET_REFUSED_* code of a refusal. */
int url_hold_basic_credential(const char *user, const char *passwd, log_secret_hold **hold);

/* Copy of url with the value of every secret query key and the password of
 * its "user:password@" part (or a user given alone) replaced by "***"; out
 * gets at most size - 1 characters. */
void url_mask_secrets(const char *url, char *out, size_t size);

/* Replaces in text, in place, every secret value that url holds, as written,
 * trimmed and percent-decoded, with "***" (for messages that quote a value). */
void url_scrub_secrets(const char *url, char *text, size_t size);

/* The form of a client's URL for a log line: secrets masked, control bytes
 * written as "\n", "\r", "\t" or "\xNN", and a text longer than out cut with
 * "...". out gets at most size - 1 characters. */
void url_log_form(const char *url, char *out, size_t size);

/* Refuses control bytes (below 0x20, and 0x7f) anywhere in url: as written,
 * percent-encoded, or inside the base64 "proxy_url" value. 0, or -1 with the
 * place ("URL" or the query key) and the byte written into msg:
 * "control byte 0x0d in \"cookie\" refused". */
int url_check_ctl(const char *url, char *msg, size_t size);

#ifdef __cplusplus
}

#endif
