/* The debug web console: its start and stop, the "http_cli" worker pool,
 * the login gate and the page token, and the seven entries (the page, "cmd",
 * "log", "config", "update", "metrics", "favicon.ico"). A stop may run on one
 * of its own connection threads (an "exit" sent through "/cmd"): that thread
 * answers its request first, then a thread "http_stop" joins every
 * connection, that one included, and frees the server. */
#include "libdbg/dbg_http.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libbsv/bsv.h"
#include "libdbg/dbg_life.h"
#include "libhttpd/httpd.h"
#include "libnet/net_tcp_client.h"
#include "libnet/sock_srv.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_thread.h"
#include "libpal/pal.h"
#include "libpal/string/url_guard.h"
#include "libpal/value/var_reg.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh.h"

namespace {

constexpr const char *kTag = "dbg";
constexpr const char *kTagLog = "bsv";
/* Commands run host programs: without a configured list only this host may
 * reach the console. */
constexpr const char *kLocalAddrs = "127.0.0.1;::1";
constexpr const char *kRealm = "tavik";

struct Conf {
  libpwd_db *db = nullptr;
  std::string title = "";
  std::string user, pwd;
  std::string prompt = ">";
};
Conf g_conf;

/* What a running console owns; torn down together after the connections. */
struct Parts {
  sock_tcp_pool *pool = nullptr;
  httpd_server *httpd = nullptr;
  char *file_page = nullptr; /* "debug.html" when it was read */
};

using dbgsh::ServerLife;
using dbgsh::State;

/* The stopper is "http_stop". */
struct Console : ServerLife {
  Parts parts;
  sock_srv *srv = nullptr;
};
Console g_con;
sock_srv_conf g_srv_conf;
/* Set before the listener opens, read by the connection threads. */
char g_token[DBG_HTTP_TOKEN_LEN + 1] = "";
const char *g_page = nullptr;
/* The configured listen addresses, lower case: names a request's Host may
 * give besides the loopback ones. Set before the listener opens. */
std::vector<std::string> g_listen_names;

thread_local bool tl_in_request = false;
/* Set on the connection thread whose request ran the stop. */
thread_local Parts *tl_teardown = nullptr;

/* ---- texts ---- */

std::string html_escape(const std::string &s)
{
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      case '\'':
        o += "&#39;";
        break;
      default:
        o.push_back(c);
    }
  }
  return o;
}

/* Length of the valid UTF-8 sequence at p (n bytes left), 0 when invalid. */
size_t utf8_len(const uint8_t *p, size_t n)
{
  const uint8_t c = p[0];
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F; /* no surrogates */
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

/* JSON string body of n bytes: escapes as JSON wants, and every byte that
 * is not part of valid UTF-8 becomes U+FFFD, so the reply always parses. */
void add_json(std::string &o, const char *text, size_t n)
{
  static const char kHex[] = "0123456789abcdef";
  const auto *p = reinterpret_cast<const uint8_t *>(text);
  for (size_t i = 0; i < n;) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          o += "\\\"";
          break;
        case '\\':
          o += "\\\\";
          break;
        case '\n':
          o += "\\n";
          break;
        case '\r':
          o += "\\r";
          break;
        case '\t':
          o += "\\t";
          break;
        case '\b':
          o += "\\b";
          break;
        case '\f':
          o += "\\f";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            o += "\\u00";
            o.push_back(kHex[c >> 4]);
            o.push_back(kHex[c & 15]);
          } else {
            o.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    const size_t len = utf8_len(p + i, n - i);
    if (len == 0) {
      o += "\\ufffd";
      i++;
    } else {
      o.append(text + i, len);
      i += len;
    }
  }
}

std::string json_str(const char *text)
{
  std::string o;
  add_json(o, text, text != nullptr ? strlen(text) : 0);
  return o;
}

/* Compares without an early exit, so the time taken says nothing of where
 * two texts differ. */
bool same_secret(const char *a, const std::string &b)
{
  const size_t na = a != nullptr ? strlen(a) : 0;
  unsigned diff = na != b.size() ? 1u : 0u;
  for (size_t i = 0; i < b.size(); i++)
    diff |= static_cast<unsigned>(static_cast<uint8_t>(i < na ? a[i] : 0) ^ static_cast<uint8_t>(b[i]));
  return diff == 0;
}

/* ---- replies ---- */

void json_reply(httpd_request *r, const std::string &body)
{
  httpd_set_content_type(r, "application/json");
  httpd_add_header(r, "X-Content-Type-Options: nosniff");
  httpd_write_bytes(r, body.data(), body.size());
}

std::string update_reply(bool ok, const std::string &msg)
{
  return ok ? "{ \"success\" : true, \"msg\" : \"ok\" }"
            : "{ \"success\" : false, \"msg\" : \"" + json_str(msg.c_str()) + "\" }";
}

/* The login gate; false when the request was answered with 401. */
bool gate(httpd_request *r)
{
  /* Off only when neither is configured: the credentials a client sends are
   * then not looked at, however long. */
  const bool login = g_conf.db != nullptr || !g_conf.user.empty() || !g_conf.pwd.empty();
  if (!login) return true;
  if (r->auth_state < 0) {
    LOGD(kTag, "authentication error: %s\n", "credentials too long");
    httpd_force_auth(r, kRealm);
    return false;
  }
  if (g_conf.db != nullptr) {
    char msg[LIBPWD_MSG_SIZE] = "";
    if (libpwd_check_user_pwd(g_conf.db, r->client, r->user, r->password, msg) != 0) {
      LOGD(kTag, "authentication error: %s\n", str_log_escaped(msg).c_str());
      httpd_force_auth(r, kRealm);
      return false;
    }
    return true;
  }
  /* A user without a password (or the reverse) must still be matched. */
  const bool user_ok = same_secret(r->user, g_conf.user);
  const bool pwd_ok = same_secret(r->password, g_conf.pwd);
  if (r->auth_state == 1 && user_ok && pwd_ok) return true;
  LOGD(kTag, "Status page requested, forcing authentication\n");
  httpd_force_auth(r, kRealm);
  return false;
}

/* The page token; false when the request was answered with 403. */
bool token_ok(httpd_request *r)
{
  const char *t = httpd_var_value(r, "token");
  if (g_token[0] != '\0' && same_secret(t, g_token)) return true;
  LOGD(kTag, "page token missing or wrong: request refused\n");
  httpd_set_response(r, "403 Forbidden");
  json_reply(r, update_reply(false, "Forbidden: the page token does not match; reload the page"));
  return false;
}

/* ---- who is asking ---- */

std::string lower(std::string_view v)
{
  std::string o(v);
  for (char &c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

/* The host of a Host value without its port and brackets ("[::1]:80" gives
 * "::1"), lower case; empty when it is malformed. */
std::string host_name_of(std::string_view v)
{
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return "";
    const std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    return lower(v.substr(1, close - 1));
  }
  const size_t colon = v.find(':');
  std::string h = lower(v.substr(0, colon));
  if (!h.empty() && h.back() == '.') h.pop_back(); /* "localhost." names the same host */
  return h;
}

/* An address text (v4 or v6) that names this host's loopback, or the local
 * address of the connection (a console bound to a wildcard address is
 * reached under the address that was connected to). */
bool own_address(const std::string &h, uint64_t sock)
{
  uint8_t a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) {
    if (a[0] == 127) return true;
  } else if (inet_pton(AF_INET6, h.c_str(), a) == 1) {
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a, kLoop6, 16) == 0 || (memcmp(a, kMapped, 12) == 0 && a[12] == 127)) return true;
  } else {
    return false;
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(static_cast<int>(sock - 1), reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&ss)->sin_addr, text, sizeof text);
  else if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_addr, text, sizeof text);
  uint8_t b[16];
  const int fam = ss.ss_family == AF_INET ? AF_INET : AF_INET6;
  const size_t n = fam == AF_INET ? 4 : 16;
  return inet_pton(fam, h.c_str(), a) == 1 && inet_pton(fam, text, b) == 1 && memcmp(a, b, n) == 0;
}

/* The Host names this console: a page served under any other name (a name
 * an attacker's DNS points at this host, say) gets nothing. A request
 * without Host comes from no browser and is let through; false when the
 * request was answered with 403. */
bool host_ok(httpd_request *r, uint64_t sock)
{
  if (r->host_state == 0) return true;
  const std::string h = r->host_state > 0 ? host_name_of(r->host) : std::string();
  bool ok = h == "localhost" || own_address(h, sock);
  for (size_t i = 0; !ok && i < g_listen_names.size(); i++) ok = !h.empty() && h == g_listen_names[i];
  if (ok) return true;
  LOGD(kTag, "Host [%s] is not this console's: request refused\n", str_log_escaped(r->host).c_str());
  httpd_send_status(r, "403 Forbidden");
  return false;
}

/* A browser's Origin, when it sends one, must be the console's own page:
 * "http://" and the Host it was asked under. False when the request was
 * answered with 403. */
bool origin_ok(httpd_request *r)
{
  if (r->origin_state == 0) return true;
  if (r->origin_state > 0 && r->host_state > 0 && lower(r->origin) == "http://" + lower(r->host)) return true;
  LOGD(kTag, "Origin [%s] is not this console's: request refused\n", str_log_escaped(r->origin).c_str());
  httpd_set_response(r, "403 Forbidden");
  json_reply(r, update_reply(false, "Forbidden: the request comes from another site's page"));
  return false;
}

/* The command runner's session: a buffer session whose end marks are
 * counted, so the second end that exit and quit get (nothing written since
 * the first) does not become a reply of its own. */
struct WebRun {
  libsh_ctx sh;
  str_buf *out;
  uint64_t marks;
  uint64_t len_at_mark;
};
/* The run of this thread's command line: the callbacks all receive the
 * buffer as their io. */
thread_local WebRun *tl_run = nullptr;

int web_end(void *)
{
  WebRun *run = tl_run;
  if (run->sh.exit_flag && run->marks > 0 && run->out->len == run->len_at_mark) return 0;
  run->marks++;
  const int ret = str_buf_add_chr(run->out, '\0');
  run->len_at_mark = run->out->len;
  return ret;
}

/* ---- entries ---- */

void on_page(httpd_server *, httpd_request *r)
{
  LOGV(kTag, "[%s]\n", str_log_escaped(r->query).c_str());
  if (!gate(r)) return;
  /* Only the console's own values reach the page, never a query variable. */
  httpd_var_clear(r);
  httpd_var_add(r, "title", html_escape(g_conf.title).c_str());
  httpd_var_add(r, "sh_psa", html_escape(g_conf.prompt).c_str());
  httpd_var_add(r, "token_value", g_token);
  httpd_output(r, g_page);
}

void on_cmd(httpd_server *, httpd_request *r)
{
  LOGV(kTag, "[%s]\n", str_log_escaped(r->query).c_str());
  if (!origin_ok(r) || !gate(r) || !token_ok(r)) return;
  /* The query value is decoded already: decoding again would turn a typed
   * "+" into a blank and "%25" into "%". */
  const char *cmd = httpd_var_value(r, "command");
  if (cmd == nullptr) cmd = "";
  if (strlen(cmd) > DBG_HTTP_CMD_MAX) {
    httpd_send_status(r, "414 URI Too Long");
    return;
  }
  LOGV(kTag, "ucmd=[%s]\n", str_log_escaped(cmd).c_str());
  str_buf *reply = str_buf_new();
  if (reply == nullptr) {
    httpd_send_status(r, "500 Internal Server Error");
    return;
  }
  http_exec_cmd(cmd, reply);
  const char *text = str_buf_data(reply);
  LOGV(kTag, "ret=[%s]\n", str_log_escaped(text != nullptr ? text : "").c_str());
  json_reply(r, text != nullptr ? std::string(text, reply->len) : std::string("[]"));
  str_buf_free(reply);
}

void on_log(httpd_server *, httpd_request *r)
{
  if (!origin_ok(r) || !gate(r) || !token_ok(r)) return;
  str_buf *out = str_buf_new();
  if (out == nullptr || http_log_read_json(out, DBG_HTTP_LOG_REPLY_MAX) < 0) {
    str_buf_free(out);
    json_reply(r, "[]");
    return;
  }
  json_reply(r, std::string(str_buf_data(out), out->len));
  str_buf_free(out);
}

void on_config(httpd_server *, httpd_request *r)
{
  LOGV(kTag, "[%s]\n", str_log_escaped(r->query).c_str());
  if (!gate(r)) return;
  char *list = libsh_dvar_json();
  json_reply(r, list != nullptr ? list : "[]");
  os_free(list);
}

void on_update(httpd_server *, httpd_request *r)
{
  if (!origin_ok(r) || !gate(r) || !token_ok(r)) return;
  const char *name = httpd_var_value(r, "name");
  const char *value = httpd_var_value(r, "value");
  if (name == nullptr) name = "";
  if (value == nullptr) value = "";
  if (strlen(name) > DBG_HTTP_UPDATE_MAX || strlen(value) > DBG_HTTP_UPDATE_MAX) {
    /* Cutting would store a value nobody typed. */
    json_reply(r, update_reply(false, "The name or value is too long (at most 63 bytes)"));
    return;
  }
  char err[DVAR_ERR_SIZE] = "";
  if (libsh_dvar_set(name, value, err) == 0) {
    json_reply(r, update_reply(true, ""));
    return;
  }
  if (err[0] == '\0') str_sprintf_s(err, sizeof err, "The value '%s' of '%s' was not taken", value, name);
  LOGD(kTag, "%s conf_set failed: %s\n", str_log_escaped(r->query).c_str(), str_log_escaped(err).c_str());
  json_reply(r, update_reply(false, err));
}

void on_metrics(httpd_server *, httpd_request *r)
{
  LOGV(kTag, "[%s]\n", str_log_escaped(r->query).c_str());
  if (!gate(r)) return;
  httpd_set_content_type(r, "text/plain");
  httpd_write_str(r, "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
}

void on_icon(httpd_server *, httpd_request *r)
{
  LOGV(kTag, "[%s]\n", str_log_escaped(r->query).c_str());
  size_t len = 0;
  const void *icon = dbg_http_icon(&len);
  httpd_set_content_type(r, "image/x-icon");
  httpd_write_bytes(r, icon, len);
}

/* ---- lifecycle ---- */

void peer_text(uint64_t sock, char *out, size_t size)
{
  out[0] = '\0';
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(static_cast<int>(sock - 1), reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return;
  os_ipaddr a;
  memset(&a, 0, sizeof a);
  if (os_sockaddr_save(&a, reinterpret_cast<struct sockaddr *>(&ss)) != 0) os_ipaddr_host_cstr(&a, out, size);
}

void free_parts(Parts &p)
{
  sock_tcp_ctx_exit(p.pool);
  httpd_server_free(p.httpd);
  os_free(p.file_page);
  http_log_exit();
  p = Parts{};
}

int stop_proc(void *arg)
{
  auto *p = static_cast<Parts *>(arg);
  free_parts(*p);
  delete p;
  g_con.set_off();
  return 0;
}

int http_cli_thread(sock_tcp_ctx *ctx)
{
  sock_tcp_pool *pool = ctx->pool;
  httpd_server *httpd = g_con.parts.httpd;
  tl_in_request = true;
  httpd_request *r = httpd_request_new_io(&ctx->nc, httpd);
  if (r == nullptr) {
    LOGE(kTag, "httpdAccpetConnection sock=%p error\n", reinterpret_cast<void *>(ctx->nc.handle));
  } else {
    peer_text(ctx->nc.handle, r->client, sizeof r->client);
    if (httpdReadRequest(httpd, r) != 0)
      LOGD(kTag, "No valid request received\n");
    else if (host_ok(r, ctx->nc.handle))
      httpdProcessRequest(httpd, r);
    httpd_request_free(r);
  }
  tl_in_request = false;
  if (Parts *own = tl_teardown) {
    tl_teardown = nullptr;
    /* This request ran the stop. Its context stays in the pool: the pool's
     * exit, on another thread, joins this one like every other. */
    {
      std::lock_guard<std::mutex> g(g_con.lock);
      g_con.stopper = os_thread_init2("http_stop", stop_proc, own, 0, nullptr);
      if (g_con.stopper != nullptr) return 0;
    }
    LOGE(kTag, "http_stop not started: the request's thread frees the console\n");
    sock_tcp_ctx_close(own->pool, ctx);
    free_parts(*own);
    delete own;
    g_con.set_off();
    return 0;
  }
  sock_tcp_ctx_close(pool, ctx);
  return 0;
}

int accept_proc(uint64_t sock, const os_ipaddr *, void *user)
{
  return dbgsh::accept_capped(static_cast<sock_tcp_pool *>(user), sock, kTag);
}

bool new_token()
{
  uint8_t bytes[DBG_HTTP_TOKEN_LEN / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  if (str_hex_encode(bytes, sizeof bytes, g_token, sizeof g_token) != 1) return false;
  /* Whoever holds it drives the console: no log message may show it. */
  log_secret_add(g_token, strlen(g_token), LOG_SECRET_PINNED);
  return true;
}

/* ---- log feed ---- */

struct Feed {
  std::mutex lock;
  bsv_log_reader *reader = nullptr;
  /* A record taken from the channel that did not fit the last answer. */
  std::string pending;
  bool has_pending = false;
};
Feed g_feed;

}  // namespace

extern "C" {

int dbg_http_server_set_conf(const dbg_http_conf *conf)
{
  if (conf == nullptr) return 0;
  g_conf.db = conf->db;
  g_conf.title = conf->title != nullptr ? conf->title : "";
  g_conf.user = conf->user != nullptr ? conf->user : "";
  g_conf.pwd = conf->pwd != nullptr ? conf->pwd : "";
  g_conf.prompt = conf->prompt != nullptr ? conf->prompt : "";
  return 0;
}

int debug_http_server_init(const char *addrs, uint32_t port)
{
  if (port == 0) return 0;
  if (!g_con.may_start()) {
    LOGE(kTag, "debug web console already running\n");
    return -1;
  }
  Parts p;
  p.file_page = os_file_read_text("debug.html");
  if (p.file_page != nullptr) LOGD(kTag, "load debug.html ok\n");
  if (http_log_init() != 0) {
    LOGD(kTag, "bsv_open_log failed\n");
    os_free(p.file_page);
    return -1;
  }
  if (!new_token()) {
    LOGE(kTag, "no random source for the page token: console not started\n");
    free_parts(p);
    return -1;
  }
  p.httpd = httpd_server_new();
  if (p.httpd == nullptr) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "Could not create web server: ");
    free_parts(p);
    return -1;
  }
  const struct {
    const char *name;
    httpd_callback fn;
  } entries[] = {{"", on_page},         {"cmd", on_cmd},         {"log", on_log},         {"config", on_config},
                 {"update", on_update}, {"metrics", on_metrics}, {"favicon.ico", on_icon}};
  for (const auto &e : entries) {
    if (httpd_add_ccontent(p.httpd, "/", e.name, e.fn) != 0) {
      free_parts(p);
      return -1;
    }
  }
  sock_tcp_pool_conf pc = {};
  pc.name = "http_cli";
  pc.ctx_size = static_cast<uint32_t>(sizeof(sock_tcp_ctx));
  pc.proc = http_cli_thread;
  pc.max_ctx = DBG_HTTP_CONN_MAX;
  p.pool = sock_tcp_ctx_init(&pc);
  if (p.pool == nullptr) {
    free_parts(p);
    return -1;
  }
  g_page = p.file_page != nullptr ? p.file_page : dbg_http_page();
  {
    std::lock_guard<std::mutex> g(g_con.lock);
    g_con.parts = p; /* read by the connection threads from the first accept on */
  }
  memset(&g_srv_conf, 0, sizeof g_srv_conf);
  g_srv_conf.name = "dbg_http";
  g_srv_conf.log_bind = 1;
  g_srv_conf.reuse = 1;
  g_srv_conf.accept_proc = accept_proc;
  g_srv_conf.user = p.pool;
  if (addrs == nullptr || addrs[0] == '\0') addrs = kLocalAddrs;
  g_listen_names.clear();
  for (std::string_view rest(addrs); !rest.empty();) {
    const size_t end = rest.find_first_of(";,");
    const std::string name = host_name_of(rest.substr(0, end));
    if (!name.empty()) g_listen_names.push_back(name);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  sock_srv *srv = sock_server_bind_tcp(addrs, static_cast<int>(port), &g_srv_conf);
  if (srv == nullptr) {
    {
      std::lock_guard<std::mutex> g(g_con.lock);
      g_con.parts = Parts{};
    }
    free_parts(p);
    g_token[0] = '\0';
    return -1;
  }
  std::lock_guard<std::mutex> g(g_con.lock);
  g_con.srv = srv;
  g_con.set_running(static_cast<int>(g_srv_conf.port));
  return 0;
}

int dbg_http_server_stop(void)
{
  LOGV(kTag, "==>\n");
  sock_srv *srv;
  Parts p;
  {
    std::lock_guard<std::mutex> g(g_con.lock);
    if (g_con.state != State::Running) return 0;
    srv = g_con.srv;
    p = g_con.parts;
    g_con.srv = nullptr;
    g_con.state = State::Stopping;
  }
  /* No accept procedure runs once this returns: no request starts any more. */
  sock_server_free(srv);
  if (tl_in_request) {
    /* Waiting here for every connection would wait for this very thread. */
    tl_teardown = new Parts(p);
    return 0;
  }
  free_parts(p);
  g_con.set_off();
  return 0;
}

int debug_http_server_port(void) { return g_con.running_port(); }

int debug_http_server_wait_stopped(int ms) { return g_con.wait_stopped(ms); }

const char *dbg_http_token(void) { return g_token; }

int http_exec_cmd(const char *line, str_buf *reply)
{
  PL_CHK_ASSERT(line != NULL && reply != NULL, -1);
  LOGV(kTag, "==>\n");
  LOGV(kTag, "cmd=%s\n", str_log_escaped(line).c_str());
  auto *run = static_cast<WebRun *>(os_malloc0(sizeof(WebRun)));
  str_buf *out = str_buf_new();
  if (run == nullptr || out == nullptr) {
    os_free(run);
    str_buf_free(out);
    return -1;
  }
  libsh_ctx_bind_buf(&run->sh, out);
  run->out = out;
  run->sh.end_cb = web_end;
  tl_run = run;
  const int ret = libsh_exec_line(&run->sh, line);
  tl_run = nullptr;
  if (ret < 0) LOGD(kTag, "exec [%s] failed\n", str_log_escaped(line).c_str());
  /* Every command's reply ends with a NUL: one element per command. */
  std::string json = "[";
  const char *d = str_buf_data(out);
  const size_t n = d != nullptr ? out->len : 0;
  size_t start = 0;
  auto element = [&](size_t from, size_t to) {
    if (json.size() > 1) json += ",";
    json += "{\"resp\":\"";
    add_json(json, d + from, to - from);
    json += "\"}";
  };
  for (size_t i = 0; i < n; i++) {
    if (d[i] != '\0') continue;
    element(start, i);
    start = i + 1;
  }
  if (start < n) element(start, n); /* output without its end mark */
  json += "]";
  str_buf_add(reply, json.data(), json.size());
  str_buf_free(out);
  os_free(run);
  LOGV(kTag, "<==\n");
  return ret;
}

int http_log_init(void)
{
  std::lock_guard<std::mutex> g(g_feed.lock);
  if (g_feed.reader != nullptr) return 0;
  g_feed.reader = bsv_open_log();
  g_feed.has_pending = false;
  g_feed.pending.clear();
  return g_feed.reader != nullptr ? 0 : -1;
}

int http_log_exit(void)
{
  std::lock_guard<std::mutex> g(g_feed.lock);
  if (g_feed.reader == nullptr) return -1;
  bsv_close_log(g_feed.reader);
  g_feed.reader = nullptr;
  g_feed.has_pending = false;
  g_feed.pending.clear();
  return 0;
}

int http_log_read_json(str_buf *out, size_t max)
{
  PL_CHK_ASSERT(out != NULL, -1);
  std::lock_guard<std::mutex> g(g_feed.lock);
  if (g_feed.reader == nullptr) return -1;
  std::string json = "[";
  char line[8192];
  int count = 0;
  for (;;) {
    std::string piece;
    if (g_feed.has_pending) {
      piece = g_feed.pending;
      g_feed.has_pending = false;
    } else {
      int level = 0;
      const int n = bsv_read_log(g_feed.reader, &level, line, sizeof line);
      if (n == 0) break;
      if (n < 0) {
        LOGV(kTagLog, "a record of the log channel could not be read\n");
        continue;
      }
      piece = "{\"log\":\"";
      add_json(piece, line, static_cast<size_t>(n));
      piece += "\",\"level\":\"";
      piece += log_level_2_css(level);
      piece += "\"}";
    }
    /* Room for the separator and the closing bracket; a record alone in an
     * answer always goes, so none is stuck. */
    if (count > 0 && json.size() + 1 + piece.size() + 1 > max) {
      g_feed.pending = std::move(piece);
      g_feed.has_pending = true;
      break;
    }
    if (count > 0) json += ",";
    json += piece;
    count++;
  }
  json += "]";
  str_buf_add(out, json.data(), json.size());
  return count;
}

}  // extern "C"
