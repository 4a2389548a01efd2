/* A small HTTP/1.x server: one request per connection, a tree of paths whose
 * leaves are callback entries, a response header written once before the
 * first byte of the body, '$name' templates and request variables from the
 * query string, and Basic credentials for the handlers to check.
 *
 * Limits: a request target of HTTPD_TARGET_MAX bytes or more gets "414 URI
 * Too Long", a head over HTTPD_HEAD_MAX bytes "431 Request Header Fields Too
 * Large"; Basic credentials that decode to more than 99 bytes are refused
 * (auth_state -1), never cut; so are Host and Origin values of 256 bytes or
 * more, and repeated ones (state -1). Every status and header line ends in "\r\n". */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libnet/net_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  HTTPD_METHOD_NONE = 0,
  HTTPD_METHOD_GET = 1,
  HTTPD_METHOD_POST = 2,
};

enum {
  HTTPD_READ_BUF_SIZE = 4096,
  HTTPD_READ_TIMEOUT_MS = 2000, /* the first byte of each read */
  HTTPD_READ_REST_MS = 200,     /* the rest of what arrives */
  HTTPD_HEAD_DEADLINE_MS = 10000, /* the whole request head, however it drips in */
  HTTPD_LINE_MAX = 65535,
  HTTPD_HEAD_MAX = 65536,
  HTTPD_TARGET_MAX = 16384, /* path and query, NUL included */
  HTTPD_AUTH_MAX = 99,      /* decoded Basic credentials */
  HTTPD_CRED_SIZE = 128,
  HTTPD_TEXT_SIZE = 1024, /* status text and extra header lines */
  HTTPD_CLIENT_SIZE = 80,
  HTTPD_VAR_NAME_MAX = 79, /* longer template names stay as they are */
  HTTPD_CTYPE_SIZE = 128,
  HTTPD_HOST_SIZE = 256, /* a Host or Origin value of up to 255 bytes */
};

typedef struct httpd_server httpd_server;
typedef struct httpd_request httpd_request;
typedef void (*httpd_callback)(httpd_server *server, httpd_request *request);

typedef struct httpd_var {
  char *name;
  char *value;
  struct httpd_var *next_value; /* further values of the same name */
  struct httpd_var *next;
} httpd_var;

struct httpd_request {
  net_ctx *io;    /* the connection: own_io, or a caller's context */
  net_ctx own_io; /* used when the request owns its socket */
  int owns_io;
  uint8_t rbuf[HTTPD_READ_BUF_SIZE];
  uint32_t rfill, rpos;
  int read_end;                 /* nothing more can be read */
  uint64_t head_deadline;       /* tick by which the head must be in; 0 while none is read */
  int head_late;                /* the head was not in by then */
  int method;                   /* HTTPD_METHOD_* */
  char path[HTTPD_TARGET_MAX];  /* normalised, without the query */
  char query[HTTPD_TARGET_MAX]; /* the text after '?' */
  char user[HTTPD_CRED_SIZE];
  char password[HTTPD_CRED_SIZE];
  int auth_state; /* 0 none, 1 Basic credentials given, -1 refused (too long) */
  /* The Host and Origin headers, blanks trimmed: state 0 absent, 1 given,
   * -1 unusable (given twice, or longer than the room), text empty then. */
  char host[HTTPD_HOST_SIZE];
  char origin[HTTPD_HOST_SIZE];
  int host_state;
  int origin_state;
  httpd_var *vars;
  int sent;                      /* the response header has been written */
  char headers[HTTPD_TEXT_SIZE]; /* extra header lines, each ended by "\r\n" */
  char status[HTTPD_TEXT_SIZE];  /* ended by "\r\n" */
  char content_type[HTTPD_CTYPE_SIZE];
  char client[HTTPD_CLIENT_SIZE]; /* peer address text, filled by the caller */
};

httpd_server *httpd_server_new(void);
void httpd_server_free(httpd_server *server);
/* A callback entry under dir ("/" or "/a/b"), missing nodes created: 0 or -1. */
int httpd_add_ccontent(httpd_server *server, const char *dir, const char *name, httpd_callback callback);

/* A request over an accepted socket, which it owns from here on (closed by
 * httpd_request_free); null when it cannot be allocated. */
httpd_request *httpdAccpetConnection(uint64_t sock, httpd_server *server);
/* A request over a caller's transport (a worker context): the caller closes
 * it after httpd_request_free. */
httpd_request *httpd_request_new_io(net_ctx *io, httpd_server *server);
/* Reads and parses the head: 0, or -1 when the request was refused and
 * answered here (501 for another method than GET and POST, 414, 431, and
 * "408 Request Timeout" for a head not in within HTTPD_HEAD_DEADLINE_MS). */
int httpdReadRequest(httpd_server *server, httpd_request *request);
/* The entry's callback, the 404 page, or no reply for a path without '/'. */
int httpdProcessRequest(httpd_server *server, httpd_request *request);
/* Frees the variables; shuts the connection for writing and reads what the
 * peer still sends (briefly) so that unread request bytes cannot reset the
 * reply; closes an owned socket; frees the request. */
void httpd_request_free(httpd_request *request);

/* For handlers. */
httpd_var *httpd_var_find(httpd_request *request, const char *name);
const char *httpd_var_value(httpd_request *request, const char *name); /* null when absent */
int httpd_var_add(httpd_request *request, const char *name, const char *value);
void httpd_var_clear(httpd_request *request);
/* Status text such as "404 Not Found" (at most 1021 characters; "\r\n" is
 * made the line's end). */
void httpd_set_response(httpd_request *request, const char *status);
/* One header line "Name: value" (CR and LF inside it are refused). */
int httpd_add_header(httpd_request *request, const char *line);
void httpd_set_content_type(httpd_request *request, const char *type);
int httpd_send_default_headers(httpd_request *request);
/* '$name' replaced by the first request variable of that name; unknown
 * names and names of 80 characters or more stay as they are. */
int httpd_output(httpd_request *request, const char *tmpl);
int httpd_write_bytes(httpd_request *request, const void *bytes, size_t len);
int httpd_write_str(httpd_request *request, const char *text);
int httpd_write_body(httpd_request *request, const char *text);
/* 401 with "WWW-Authenticate: Basic realm=..." and an empty body. */
void httpd_force_auth(httpd_request *request, const char *realm);
/* A status answer with a short text body ("403 Forbidden", ...). */
void httpd_send_status(httpd_request *request, const char *status);

/* Internal steps, exposed for tests. */
void httpd_normalise_path(char *path);
/* '+' becomes a blank, '%' and two hex digits one byte (never NUL); in place. */
void httpd_url_decode(char *text);
/* The response header as it would be sent (Date from now). */
void httpd_format_headers(httpd_request *request, long length, char *out, size_t size);

#ifdef __cplusplus
}
#endif
