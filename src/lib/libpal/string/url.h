/* The URL model: one text names every device, server, proxy and log target.
 * It is split into its fields inside one caller buffer, rebuilt, classified,
 * and its query options (key=value joined by "&") are read and rewritten. */
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defaults of the time-out query keys of client URLs, in seconds
 * ("connect_timeout", "read_timeout", "write_timeout"): the one place every
 * client (sockets, block drivers, the client ini, qnsd) takes them from. */
enum {
  URL_CONNECT_TIMEOUT_DEF = 6,
  URL_READ_TIMEOUT_DEF = 15,
  URL_WRITE_TIMEOUT_DEF = 8,
};

#ifdef __cplusplus
#endif

/* Every URL text buffer of the system, and the field buffer of a parse. */
#define STR_URL_BUF_SIZE 8192

/* A parsed URL. The texts live one after the other in buf (scheme, user,
 * passwd, host, path, query, fragment); absent parts of a local path point at
 * a constant empty text. The record owns nothing. */
typedef struct str_url_info {
  char *scheme;   /* as written; "file" for a local path, "name" for "///session" */
  char *user;     /* empty when absent */
  char *passwd;   /* empty when absent */
  char *host;     /* an IPv6 address without its brackets */
  uint16_t port;  /* 0 when none was written */
  char *path;     /* "/" when a "://" URL has none */
  char *query;    /* raw text after "?", up to "#" */
  char *fragment; /* text after the "#" that follows the query */
  char *buf;      /* caller's buffer, STR_URL_BUF_SIZE bytes */
  uint64_t buf_size;
} str_url_info;

/* Scheme codes of str_url_type. */
enum {
  STR_URL_TYPE_NONE = 0,
  STR_URL_TYPE_FILE = 1,
  STR_URL_TYPE_TCP = 2,
  STR_URL_TYPE_UDP = 3,
  STR_URL_TYPE_HTTP = 20,
  STR_URL_TYPE_FTP = 21,
  STR_URL_TYPE_NAME = 100,
  STR_URL_TYPE_DEV = 101,
  STR_URL_TYPE_NET = 102,
  STR_URL_TYPE_QNP = 110,
};

/* Modes of url_set_query. */
enum {
  URL_QUERY_SET_ALWAYS = 1,    /* replace every item of the key, or add one */
  URL_QUERY_SET_NOT_EXIST = 2, /* add the item only when the key is absent */
  URL_QUERY_SET_EXIST = 3,     /* replace the items of the key only when present */
  URL_QUERY_DEL_EXIST = 4,     /* remove every item of the key */
};

/* Parsing and rebuilding. Pass a buffer of STR_URL_BUF_SIZE bytes and its
 * size; nothing is written past min(size, STR_URL_BUF_SIZE). Any text parses
 * (0); a text whose fields do not fit becomes an empty local path with an
 * overflow record. -1 only without record, buffer or text. */
int url_parser(str_url_info *info, char *buf, uint64_t size, const char *text);
int url_parser_imp(str_url_info *info, const char *text);
/* out holds STR_URL_BUF_SIZE bytes; it is left empty when the text does not fit. */
char *str_url_build(const str_url_info *info, char *out);
/* The written port, else 80 for "http" and 443 for "https" (any case), else 0. */
uint16_t str_url_port(const str_url_info *info);
bool str_url_is_stream(const str_url_info *info);
bool str_url_is_secure(const str_url_info *info);

/* One field of a text: 0, or -1 when the text does not parse, the field does
 * not fit, or (host, path) the field is empty. out of scheme and host: 4096 bytes. */
int url_get_scheme(const char *text, char *out);
int url_get_host(const char *text, char *out);
int url_get_path(const char *text, char *out, size_t size);
int str_url_type(const char *text);

/* Query readers. url is a URL, or a bare query when it holds no "?". Values
 * are percent-decoded; a NULL default reads as "". */
bool url_query_has(const char *url, const char *key);
int url_query_get_or(const char *url, const char *key, const char *def, char *out, size_t size);
char *url_query_get(const char *url, const char *key, const char *def, char *out, size_t size);
char *url_query_dup(const char *url, const char *key, const char *def); /* os_free */
int32_t url_query_get_int(const char *url, const char *key, int32_t def);
int64_t url_query_get_int64(const char *url, const char *key, int64_t def);
uint64_t url_query_get_size(const char *url, const char *key, uint64_t def);
/* Where the readers look for options: the text after the first "?", or the
 * whole text when it holds none. */
const char *url_query_text(const char *url);
/* The password of a "://" or "///" text, as the parser finds it, as the byte
 * span [begin, end) of the text as written; false when there is none. */
bool url_passwd_span(const char *text, size_t *begin, size_t *end);
/* The user of a "://" or "///" text that gives a user and no password, or
 * an empty one ("https://TOKEN@host/"): such a user is a token. The same span; false when
 * there is none. */
bool url_lone_user_span(const char *text, size_t *begin, size_t *end);
/* The value of key in a bare query (no "?" search): 0, or -1 when absent. */
int url_query_find(const char *query, const char *key, char *out, size_t size);

/* Query writers on a URL buffer of STR_URL_BUF_SIZE bytes, changed in place:
 * 0, or -1 with a record and the URL unchanged. */
int url_set_query(char *url, const char *key, const char *val, int escape, int mode);
int url_set_query_mode(char *url, const char *key, const char *val, int mode);
int url_set_query_always(char *url, const char *key, const char *val);
int url_set_query_int(char *url, const char *key, int value, int mode);
int url_del_query(char *url, const char *key);
int url_add_query(char *url, const char *item);
int url_add_path(char *url, const char *component);

/* Text calls. */
char *str_url_clean(char *text); /* unquote, backslashes to "/"; returns text */
bool str_url_is_plain_path(const char *text);
bool str_has_digit_colon_prefix(const char *text);
/* "///name/rest" into name and rest; both outputs STR_URL_BUF_SIZE bytes. */
int str_url_split_name(const char *text, char *name_out, char *path_out, int keep_slash);

#ifdef __cplusplus
}
#endif
