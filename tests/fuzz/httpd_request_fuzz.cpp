// The web console's HTTP server over a connection that sends the input as
// its request: the head is read and parsed (request line, target, query
// variables, Basic credentials, Host and Origin), the entry for its path
// runs, the reply is written and the connection is closed, as the console's
// connection threads do.
#include <stdint.h>
#include <string.h>

#include <thread>

#include "fuzz_common.h"
#include "fuzz_peer.h"
#include "libhttpd/httpd.h"

namespace {

httpd_server *g_server = nullptr;

/* A page that shows what the request carried through the server's own
 * template and header calls. */
void on_page(httpd_server *, httpd_request *r)
{
  httpd_set_content_type(r, "text/html");
  (void)httpd_add_header(r, "Cache-Control: no-store");
  if (r->host_state < 0 || r->origin_state < 0) {
    httpd_send_status(r, "403 Forbidden");
    return;
  }
  (void)httpd_output(r, "<p>$name $token $cmd $$ $</p>");
  if (const char *v = httpd_var_value(r, "cmd")) (void)httpd_write_body(r, v);
  for (httpd_var *v = r->vars; v != nullptr; v = v->next)
    for (httpd_var *w = v; w != nullptr; w = w->next_value) (void)httpd_write_str(r, w->value);
}

/* A login-guarded entry, as the console's are when a login is set. */
void on_guarded(httpd_server *, httpd_request *r)
{
  if (r->auth_state != 1 || strcmp(r->user, "admin") != 0 || strcmp(r->password, "secret") != 0) {
    httpd_force_auth(r, "fuzz");
    return;
  }
  httpd_set_response(r, "200 OK");
  (void)httpd_write_body(r, r->path);
}

void on_bytes(httpd_server *, httpd_request *r)
{
  httpd_set_content_type(r, "application/octet-stream");
  (void)httpd_send_default_headers(r);
  (void)httpd_write_bytes(r, r->query, strlen(r->query));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::init();
  g_server = httpd_server_new();
  const struct {
    const char *dir, *name;
    httpd_callback fn;
  } entries[] = {{"/", "", on_page},           {"/", "cmd", on_page},         {"/", "log", on_guarded},
                 {"/", "config", on_guarded},  {"/", "favicon.ico", on_bytes}, {"/a/b", "c", on_page},
                 {"/a/b", "update", on_guarded}};
  for (const auto &e : entries)
    if (httpd_add_ccontent(g_server, e.dir, e.name, e.fn) != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz::SocketPair pair;
  if (!pair.open()) return 0;
  std::thread peer([&] { fuzz::peer_feed_and_drain(pair.peer, data, size); });
  httpd_request *r = httpdAccpetConnection(pair.code, g_server);
  if (r == nullptr) {
    os_socket_exit(pair.code);
  } else {
    strcpy(r->client, "127.0.0.1");
    if (httpdReadRequest(g_server, r) == 0) httpdProcessRequest(g_server, r);
    httpd_request_free(r);
  }
  peer.join();
  os_socket_exit(pair.peer);
  return 0;
}
