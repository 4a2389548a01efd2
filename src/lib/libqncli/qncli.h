/* The client ini "qn_client.ini": named remote sessions and network defaults
 * shared by the client tools. The block layer finds it once at start-up and
 * reads it again on every device open, so edits apply at the next open. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/verr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QNCLI_CONF_FILE "qn_client.ini"
#define QNCLI_PROXY_FILE "qn_proxy.ini"

/* Session kinds, from the "prot" key. */
enum { QNCLI_KIND_LOC = 2, QNCLI_KIND_NET = 3, QNCLI_KIND_QNP = 4 };

/* One "session/<name>" section. A value longer than its field is stored empty. */
typedef struct qncli_session_info {
  uint32_t kind;
  char name[256];
  uint8_t use_ssl;
  char ip[256]; /* "_" stands for ":" */
  char port[32];
  char user[256];
  char pwd[256];
  char proxy[256];
} qncli_session_info;

/* Locates the client ini once: the directory of "QN_ENV_CONF_DIR", the
 * working directory, the executable's directory (taken even without the file). */
void qncli_find_conf_env(void);
/* Makes directory the home of both ini files; exports "QN_PROXY_FILE" and,
 * from "cache_dir", "QN_CACHE". 0, or -1 when the paths do not fit. */
int qn_set_conf_env(const char *directory);

/* "QN_CACHE" when set, else the executable's directory and "var/cache/". 0 or -1. */
int qncli_cache_dir(char *buffer, size_t size);
/* A key of section "conf", cleaned as a path ("" when absent); for "cache_dir"
 * a set "QN_CACHE" wins. 0, or -1 when it does not fit (buffer empty). */
int qncli_conf_get(const char *key, char *buffer, size_t size);
/* Adds "connect_timeout", "read_timeout" and "write_timeout" (client ini,
 * else 6, 15, 8 seconds) where the URL (a STR_URL_BUF_SIZE buffer) lacks them. 0 or -1. */
int qncli_url_add_timeouts(char *url);

/* Reads one session entry: 0, or -1 with the reason in errp. */
int qn_conf_client_get_info(const char *name, qncli_session_info *entry, errp_t *errp);
/* The URL of an entry (user and password percent-encoded): 0, or -1 for an
 * unknown kind (buffer untouched) or a URL that does not fit (buffer empty). */
int qncli_session_to_url(const qncli_session_info *entry, char *buffer, size_t size);
/* buffer holds STR_URL_BUF_SIZE bytes. An empty name gives an empty URL. 0 or -1. */
int qncli_session_url(const char *name, char *buffer, errp_t *errp);
/* url with a leading "///session" expanded into buffer (STR_URL_BUF_SIZE
 * bytes); any other URL is copied cleaned. 0, or -1 with the reason in errp. */
int qncli_url_resolve(const char *url, char *buffer, errp_t *errp);

#ifdef __cplusplus
}
#endif
