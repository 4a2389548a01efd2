/* The HTTP server's request side and response side: the path tree, the head
 * reader (request line, normalisation of the path, Basic credentials, query
 * variables), dispatch, the response header and the template output. */
#include "libhttpd/httpd.h"

#include <string.h>
#include <time.h>

#include <string>
#include <string_view>

#include "libpal/env/os_time.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_conv.h"
#include "libpal/pal.h"
#include "libpal/string/url_guard.h"

namespace {

constexpr const char *kTag = "httpd";

struct httpd_content {
  char *name;
  int kind; /* 2: callback */
  httpd_callback callback;
  httpd_content *next;
};

struct httpd_dir {
  char *name;
  httpd_content *entries;
  httpd_dir *child;
  httpd_dir *next;
};

bool ieq_prefix(std::string_view text, std::string_view prefix)
{
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool ieq(std::string_view a, std::string_view b) { return a.size() == b.size() && ieq_prefix(a, b); }

void dir_free(httpd_dir *d)
{
  while (d != nullptr) {
    httpd_dir *next = d->next;
    dir_free(d->child);
    for (httpd_content *c = d->entries; c != nullptr;) {
      httpd_content *cn = c->next;
      os_free(c->name);
      os_free(c);
      c = cn;
    }
    os_free(d->name);
    os_free(d);
    d = next;
  }
}

httpd_dir *dir_new(const char *name, size_t n)
{
  auto *d = static_cast<httpd_dir *>(os_malloc0(sizeof(httpd_dir)));
  if (d == nullptr) return nullptr;
  d->name = static_cast<char *>(os_malloc(n + 1));
  if (d->name == nullptr) {
    os_free(d);
    return nullptr;
  }
  memcpy(d->name, name, n);
  d->name[n] = '\0';
  return d;
}

/* The child of parent named seg, created when create is set. */
httpd_dir *dir_child(httpd_dir *parent, std::string_view seg, bool create)
{
  for (httpd_dir *c = parent->child; c != nullptr; c = c->next)
    if (seg == c->name) return c;
  if (!create) return nullptr;
  httpd_dir *d = dir_new(seg.data(), seg.size());
  if (d == nullptr) return nullptr;
  d->next = parent->child;
  parent->child = d;
  return d;
}

/* Walks dir ('/'-separated names, empty ones skipped) from root. */
httpd_dir *dir_walk(httpd_dir *root, std::string_view dir, bool create)
{
  httpd_dir *d = root;
  size_t pos = 0;
  while (d != nullptr && pos <= dir.size()) {
    size_t end = dir.find('/', pos);
    if (end == std::string_view::npos) end = dir.size();
    if (end > pos) d = dir_child(d, dir.substr(pos, end - pos), create);
    pos = end + 1;
  }
  return d;
}

/* The date form of the header lines. */
std::string http_date(time_t t)
{
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", &tm);
  return buf;
}

int hexval(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* ---- reading ---- */

/* The next byte, or -1 when nothing more comes. */
int read_char(httpd_request *r)
{
  if (r->rpos >= r->rfill) {
    if (r->read_end) return -1;
    r->rpos = r->rfill = 0;
    bool last_wait = false; /* this wait ends at the deadline */
    if (r->head_deadline != 0) {
      /* A peer that drips its head byte by byte still ends by the deadline. */
      const uint64_t now = os_tick_ms();
      if (now >= r->head_deadline) {
        r->head_late = 1;
        r->read_end = 1;
        return -1;
      }
      const uint64_t left = r->head_deadline - now;
      last_wait = left <= HTTPD_READ_TIMEOUT_MS;
      r->io->timeout_ms = last_wait ? static_cast<int32_t>(left) : HTTPD_READ_TIMEOUT_MS;
    }
    const int n = net_read_first(r->io, r->rbuf, sizeof r->rbuf, HTTPD_READ_REST_MS);
    const bool peer_ended = r->io->eof != 0;
    /* A peer that has only shut its sending side still reads the reply:
     * the end of its request is no reason to stop writing to it. */
    r->io->eof = 0;
    if (n <= 0) {
      /* The last wait before the deadline ran out: the head is late. */
      if (last_wait && !peer_ended) r->head_late = 1;
      r->read_end = 1;
      return -1;
    }
    r->rfill = static_cast<uint32_t>(n);
  }
  return r->rbuf[r->rpos++];
}

/* One line (ended by LF or a byte of 0x80 or above, CRs dropped): 1 with the
 * line, 0 when nothing more came. *bytes counts every byte taken. A line of
 * HTTPD_LINE_MAX characters ends there. */
int read_line(httpd_request *r, std::string &line, size_t *bytes)
{
  line.clear();
  int c = read_char(r);
  if (c < 0) return 0;
  for (;;) {
    (*bytes)++;
    if (c == '\n' || c >= 0x80) return 1;
    if (c != '\r') line.push_back(static_cast<char>(c));
    if (line.size() >= HTTPD_LINE_MAX) return 1;
    c = read_char(r);
    if (c < 0) return 1;
  }
}

void send_raw(httpd_request *r, std::string_view text)
{
  if (!text.empty()) net_write(r->io, text.data(), text.size());
}

/* Basic credentials from the value after "Basic ". */
void parse_basic(httpd_request *r, std::string_view v)
{
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  size_t n = 0;
  auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  while (n < v.size() && in_alphabet(v[n])) n++;
  if (n * 6 / 8 > HTTPD_AUTH_MAX) {
    /* Cutting would check a different user than the one sent. */
    r->auth_state = -1;
    r->user[0] = r->password[0] = '\0';
    return;
  }
  std::string enc(v.substr(0, n));
  char dec[HTTPD_AUTH_MAX + 2] = "";
  int64_t len = str_base64_decode(enc.c_str(), dec, HTTPD_AUTH_MAX + 1);
  if (len < 0) len = 0;
  dec[len] = '\0';
  std::string_view d(dec, strlen(dec));
  const size_t colon = d.find(':');
  std::string_view u = d.substr(0, colon);
  str_safecopy_trunc(r->user, sizeof r->user, std::string(u).c_str());
  if (colon != std::string_view::npos)
    str_safecopy_trunc(r->password, sizeof r->password, std::string(d.substr(colon + 1)).c_str());
  else
    r->password[0] = '\0';
  r->auth_state = 1;
}

std::string_view trim_blanks(std::string_view v)
{
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

/* A Host or Origin value. One that cannot be kept whole, or a second one,
 * leaves the field unusable rather than cut or replaced: the console decides
 * on it who may run commands. */
void keep_origin_field(char (&out)[HTTPD_HOST_SIZE], int *state, std::string_view v)
{
  v = trim_blanks(v);
  if (*state != 0 || v.size() >= HTTPD_HOST_SIZE) {
    *state = -1;
    out[0] = '\0';
    return;
  }
  memcpy(out, v.data(), v.size());
  out[v.size()] = '\0';
  *state = 1;
}

void parse_header(httpd_request *r, std::string_view line)
{
  constexpr std::string_view kAuth = "authorization:";
  constexpr std::string_view kHost = "host:";
  constexpr std::string_view kOrigin = "origin:";
  if (ieq_prefix(line, kHost)) {
    keep_origin_field(r->host, &r->host_state, line.substr(kHost.size()));
    return;
  }
  if (ieq_prefix(line, kOrigin)) {
    keep_origin_field(r->origin, &r->origin_state, line.substr(kOrigin.size()));
    return;
  }
  if (!ieq_prefix(line, kAuth)) return;
  std::string_view v = line.substr(kAuth.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (!ieq_prefix(v, "basic ")) return;
  parse_basic(r, v.substr(6));
}

void parse_query(httpd_request *r)
{
  std::string_view q(r->query);
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t end = q.find('&', pos);
    if (end == std::string_view::npos) end = q.size();
    std::string_view pair = q.substr(pos, end - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string name(pair.substr(0, eq));
      std::string value(pair.substr(eq + 1));
      httpd_url_decode(value.data());
      httpd_var_add(r, name.c_str(), value.c_str());
    }
    pos = end + 1;
  }
}

/* A refusal with its status line, the header and a one-line body. */
void refuse(httpd_request *r, const char *status) { httpd_send_status(r, status); }

void send_headers(httpd_request *r, long length)
{
  if (r->sent) return;
  char buf[4096];
  httpd_format_headers(r, length, buf, sizeof buf);
  r->sent = 1;
  send_raw(r, buf);
}

/* Ends the line with "\r\n" whatever it ended with. */
std::string crlf_line(const char *text)
{
  std::string s(text != nullptr ? text : "");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s + "\r\n";
}

}  // namespace

struct httpd_server {
  httpd_dir *root;
  time_t start;
};

extern "C" {

httpd_server *httpd_server_new(void)
{
  auto *s = static_cast<httpd_server *>(os_malloc0(sizeof(httpd_server)));
  if (s == nullptr) return nullptr;
  s->root = dir_new("", 0);
  if (s->root == nullptr) {
    os_free(s);
    return nullptr;
  }
  s->start = time(nullptr);
  return s;
}

void httpd_server_free(httpd_server *server)
{
  if (server == nullptr) return;
  dir_free(server->root);
  os_free(server);
}

int httpd_add_ccontent(httpd_server *server, const char *dir, const char *name, httpd_callback callback)
{
  PL_CHK_ASSERT(server != NULL && dir != NULL && name != NULL && callback != NULL, -1);
  httpd_dir *d = dir_walk(server->root, dir, true);
  if (d == nullptr) return -1;
  auto *c = static_cast<httpd_content *>(os_malloc0(sizeof(httpd_content)));
  if (c == nullptr) return -1;
  c->name = os_strdup(name);
  if (c->name == nullptr) {
    os_free(c);
    return -1;
  }
  c->kind = 2;
  c->callback = callback;
  c->next = d->entries;
  d->entries = c;
  return 0;
}

httpd_request *httpd_request_new_io(net_ctx *io, httpd_server *)
{
  auto *r = static_cast<httpd_request *>(os_malloc0(sizeof(httpd_request)));
  if (r == nullptr) return nullptr;
  r->io = io;
  r->io->timeout_ms = HTTPD_READ_TIMEOUT_MS;
  return r;
}

httpd_request *httpdAccpetConnection(uint64_t sock, httpd_server *server)
{
  auto *r = static_cast<httpd_request *>(os_malloc0(sizeof(httpd_request)));
  if (r == nullptr) return nullptr;
  r->own_io.type = NET_TCP_TYPE;
  r->own_io.handle = sock;
  r->own_io.timeout_ms = HTTPD_READ_TIMEOUT_MS;
  r->owns_io = 1;
  r->io = &r->own_io;
  (void)server;
  return r;
}

int httpdReadRequest(httpd_server *, httpd_request *r)
{
  PL_CHK_ASSERT(r != NULL, -1);
  /* No reply of this server is shown inside another site's frame (a page
   * that frames the console could make its user click into it). */
  str_safecopy(r->headers, sizeof r->headers,
               "Server: TAVIK Http Server\r\nX-Frame-Options: DENY\r\n"
               "Content-Security-Policy: frame-ancestors 'none'\r\n");
  str_safecopy(r->status, sizeof r->status, "200 Output Follows\r\n");
  str_safecopy(r->content_type, sizeof r->content_type, "text/html");
  r->sent = 0;
  r->method = HTTPD_METHOD_NONE;
  r->path[0] = r->query[0] = '\0';
  r->host[0] = r->origin[0] = '\0';
  r->host_state = r->origin_state = 0;

  std::string line;
  size_t head = 0;
  r->head_late = 0;
  r->head_deadline = os_tick_ms() + HTTPD_HEAD_DEADLINE_MS;
  struct DeadlineEnd {
    httpd_request *r;
    ~DeadlineEnd() { r->head_deadline = 0; }
  } deadline_end{r};
  if (read_line(r, line, &head) == 0 || line.empty()) {
    if (r->head_late) refuse(r, "408 Request Timeout");
    return r->head_late ? -1 : 0;
  }
  if (r->head_late) {
    refuse(r, "408 Request Timeout");
    return -1;
  }
  if (line.size() >= HTTPD_LINE_MAX) {
    refuse(r, "414 URI Too Long");
    return -1;
  }

  /* Request line: method, blanks, target; the version is not used. */
  std::string_view rl(line);
  size_t m = 0;
  while (m < rl.size() && ((rl[m] >= 'A' && rl[m] <= 'Z') || (rl[m] >= 'a' && rl[m] <= 'z'))) m++;
  std::string method(rl.substr(0, m));
  if (ieq(method, "GET")) {
    r->method = HTTPD_METHOD_GET;
  } else if (ieq(method, "POST")) {
    r->method = HTTPD_METHOD_POST;
  } else {
    if (method.size() > 64) method.resize(64);
    LOGV(kTag, "r->request.method [%s] invalid\n", method.c_str());
    httpd_set_response(r, "501 Not Implemented");
    httpd_send_default_headers(r);
    send_raw(r, "\n<B>ERROR : Method Not Implemented</B>\n\n");
    send_raw(r, method);
    return -1;
  }
  size_t p = m;
  while (p < rl.size() && (rl[p] == ' ' || rl[p] == '\t')) p++;
  size_t e = p;
  while (e < rl.size() && rl[e] != ' ' && rl[e] != '\t') e++;
  const std::string target_text(rl.substr(p, e - p)); /* line is reused below */
  std::string_view target(target_text);
  if (target.size() >= HTTPD_TARGET_MAX) {
    refuse(r, "414 URI Too Long");
    return -1;
  }

  for (;;) {
    const int got = read_line(r, line, &head);
    if (head > HTTPD_HEAD_MAX) {
      refuse(r, "431 Request Header Fields Too Large");
      return -1;
    }
    if (got == 0 || line.empty()) break;
    parse_header(r, line);
  }
  if (r->head_late) {
    /* A head cut by the deadline is not run as if it were whole. */
    refuse(r, "408 Request Timeout");
    return -1;
  }

  /* The query is cut first: normalisation is a matter of the path alone. */
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  memcpy(r->path, path.data(), path.size());
  r->path[path.size()] = '\0';
  httpd_normalise_path(r->path);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    memcpy(r->query, query.data(), query.size());
    r->query[query.size()] = '\0';
    parse_query(r);
  }
  return 0;
}

int httpdProcessRequest(httpd_server *server, httpd_request *r)
{
  PL_CHK_ASSERT(server != NULL && r != NULL, -1);
  std::string_view path(r->path);
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos) {
    LOGD(kTag, "Invalid request path '%s'\n", str_log_escaped(r->path).c_str());
    return -1;
  }
  std::string_view dir = last == 0 ? std::string_view("/") : path.substr(0, last);
  std::string_view name = path.substr(last + 1);
  httpd_dir *d = dir_walk(server->root, dir, false);
  if (d != nullptr) {
    for (httpd_content *c = d->entries; c != nullptr; c = c->next) {
      if (name == c->name) {
        c->callback(server, r);
        return 0;
      }
    }
  }
  httpd_set_response(r, "404 Not Found");
  httpd_send_default_headers(r);
  send_raw(r,
           "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
           "<BODY><H1>The request URL was not found!</H1>\n"
           "</BODY></HTML>\n");
  return 0;
}

void httpd_request_free(httpd_request *r)
{
  if (r == nullptr) return;
  httpd_var_clear(r);
  net_ctx *io = r->io;
  if (io != nullptr && io->handle != 0 && (io->type == NET_TCP_TYPE || io->type == NET_TCP2_TYPE)) {
    /* The reply is complete: say so, then take what the peer still sends (an
     * unread body) until it closes, so closing with unread bytes cannot
     * reset the connection and lose the reply. Bounded in time and size. */
    os_socket_kill(io->handle, 1);
    uint8_t sink[4096];
    const uint64_t until = os_tick_ms() + 2000;
    size_t total = 0;
    io->timeout_ms = 200;
    while (!io->eof && total < (1u << 20) && os_tick_ms() < until) {
      const int n = net_read(io, sink, sizeof sink);
      if (n < 0 || (n == 0 && io->err.code != -40)) break;
      total += static_cast<size_t>(n);
    }
  }
  if (r->owns_io) net_close(&r->own_io);
  os_free(r);
}

httpd_var *httpd_var_find(httpd_request *r, const char *name)
{
  if (r == nullptr || name == nullptr) return nullptr;
  for (httpd_var *v = r->vars; v != nullptr; v = v->next)
    if (strcmp(v->name, name) == 0) return v;
  return nullptr;
}

const char *httpd_var_value(httpd_request *r, const char *name)
{
  httpd_var *v = httpd_var_find(r, name);
  return v != nullptr ? v->value : nullptr;
}

int httpd_var_add(httpd_request *r, const char *name, const char *value)
{
  PL_CHK_ASSERT(r != NULL && name != NULL, -1);
  while (*name == ' ' || *name == '\t') name++;
  auto *v = static_cast<httpd_var *>(os_malloc0(sizeof(httpd_var)));
  if (v == nullptr) return -1;
  v->name = os_strdup(name);
  v->value = os_strdup(value != nullptr ? value : "");
  if (v->name == nullptr || v->value == nullptr) {
    os_free(v->name);
    os_free(v->value);
    os_free(v);
    return -1;
  }
  if (httpd_var_find(r, name) != nullptr) {
    httpd_var *first = httpd_var_find(r, name);
    httpd_var *t = first;
    while (t->next_value != nullptr) t = t->next_value;
    t->next_value = v;
    return 0;
  }
  httpd_var **tail = &r->vars;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = v;
  return 0;
}

void httpd_var_clear(httpd_request *r)
{
  if (r == nullptr) return;
  for (httpd_var *v = r->vars; v != nullptr;) {
    httpd_var *next = v->next;
    for (httpd_var *w = v; w != nullptr;) {
      httpd_var *nv = w->next_value;
      os_free(w->name);
      os_free(w->value);
      os_free(w);
      w = nv;
    }
    v = next;
  }
  r->vars = nullptr;
}

void httpd_set_response(httpd_request *r, const char *status)
{
  PL_CHK_ASSERT(r != NULL, );
  std::string s = crlf_line(status);
  if (s.size() >= sizeof r->status) s = "500 Internal Server Error\r\n";
  str_safecopy(r->status, sizeof r->status, s.c_str());
}

int httpd_add_header(httpd_request *r, const char *line)
{
  PL_CHK_ASSERT(r != NULL && line != NULL, -1);
  std::string s = crlf_line(line);
  /* A header line holds no line break of its own. */
  if (s.find_first_of("\r\n") != s.size() - 2) return -1;
  if (strlen(r->headers) + s.size() >= sizeof r->headers) return -1;
  return str_safecat(r->headers, sizeof r->headers, s.c_str()) == 0 ? 0 : -1;
}

void httpd_set_content_type(httpd_request *r, const char *type)
{
  PL_CHK_ASSERT(r != NULL && type != NULL, );
  if (strpbrk(type, "\r\n") != nullptr) return;
  str_safecopy_trunc(r->content_type, sizeof r->content_type, type);
}

void httpd_format_headers(httpd_request *r, long length, char *out, size_t size)
{
  const time_t now = time(nullptr);
  std::string h = "HTTP/1.1 ";
  h += r->status;
  h += r->headers;
  h += "Date: " + http_date(now) + "\r\n";
  h += "Connection: close\r\nContent-Type: ";
  h += r->content_type;
  h += "\r\n";
  h += "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n";
  if (length > 0) h += "Content-Length: " + std::to_string(length) + "\r\nLast-Modified: " + http_date(now) + "\r\n";
  h += "\r\n";
  str_safecopy_trunc(out, size, h.c_str());
}

int httpd_send_default_headers(httpd_request *r)
{
  PL_CHK_ASSERT(r != NULL, -1);
  send_headers(r, 0);
  return 0;
}

int httpd_output(httpd_request *r, const char *tmpl)
{
  PL_CHK_ASSERT(r != NULL && tmpl != NULL, -1);
  std::string out;
  out.reserve(strlen(tmpl) + 256);
  for (const char *p = tmpl; *p;) {
    if (*p != '$') {
      const char *d = strchr(p, '$');
      size_t n = d != nullptr ? static_cast<size_t>(d - p) : strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    const char *s = p + 1;
    const char *e = s;
    while ((*e >= 'a' && *e <= 'z') || (*e >= 'A' && *e <= 'Z') || (*e >= '0' && *e <= '9') || *e == '_') e++;
    const size_t n = static_cast<size_t>(e - s);
    const char *value = nullptr;
    if (n > 0 && n <= HTTPD_VAR_NAME_MAX) value = httpd_var_value(r, std::string(s, n).c_str());
    if (value != nullptr) {
      out += value;
    } else {
      out.append(p, static_cast<size_t>(e - p));
    }
    p = e;
  }
  return httpd_write_bytes(r, out.data(), out.size());
}

int httpd_write_bytes(httpd_request *r, const void *bytes, size_t len)
{
  PL_CHK_ASSERT(r != NULL, -1);
  send_headers(r, 0);
  if (len == 0) return 0;
  return net_write(r->io, bytes, len);
}

int httpd_write_str(httpd_request *r, const char *text)
{
  return httpd_write_bytes(r, text, text != nullptr ? strlen(text) : 0);
}

int httpd_write_body(httpd_request *r, const char *text)
{
  PL_CHK_ASSERT(r != NULL, -1);
  if (text == nullptr || *text == '\0') return 0;
  return net_write(r->io, text, strlen(text));
}

void httpd_force_auth(httpd_request *r, const char *realm)
{
  PL_CHK_ASSERT(r != NULL, );
  char line[255];
  str_sprintf_s(line, sizeof line, "WWW-Authenticate: Basic realm=\"%s\"", realm != nullptr ? realm : "");
  httpd_set_response(r, "401 Please Authenticate");
  httpd_add_header(r, line);
  httpd_output(r, "\n");
}

void httpd_send_status(httpd_request *r, const char *status)
{
  PL_CHK_ASSERT(r != NULL && status != NULL, );
  httpd_set_response(r, status);
  httpd_set_content_type(r, "text/plain");
  httpd_send_default_headers(r);
  send_raw(r, std::string(status) + "\n");
}

void httpd_normalise_path(char *path)
{
  if (path == nullptr) return;
  std::string s(path);
  std::string t;
  for (char c : s)
    if (c != '/' || t.empty() || t.back() != '/') t.push_back(c);
  for (size_t i; (i = t.find("/./")) != std::string::npos;) t.erase(i, 2);
  for (size_t i; (i = t.find("/../")) != std::string::npos;) {
    if (i == 0) {
      t.erase(0, 3);
      continue;
    }
    const size_t j = t.rfind('/', i - 1);
    const size_t from = j == std::string::npos ? 0 : j;
    t.erase(from, i + 3 - from);
  }
  memcpy(path, t.c_str(), t.size() + 1);
}

void httpd_url_decode(char *text)
{
  if (text == nullptr) return;
  char *o = text;
  for (const char *p = text; *p;) {
    if (*p == '+') {
      *o++ = ' ';
      p++;
    } else if (*p == '%' && hexval(p[1]) >= 0 && hexval(p[2]) >= 0 && (hexval(p[1]) | hexval(p[2])) != 0) {
      *o++ = static_cast<char>(hexval(p[1]) << 4 | hexval(p[2]));
      p += 3;
    } else {
      *o++ = *p++;
    }
  }
  *o = '\0';
}

}  // extern "C"
