/* The HTTP server over a socketpair: a table of raw requests and the exact
 * bytes that come back (Date lines masked), the path normalisation and the
 * query decoding as the handlers see them, the refusals of over-long input
 * and of a head that drips in past its deadline. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libhttpd/httpd.h"
#include "libpal/network/os_socket.h"
#include "libpal/pal.h"

namespace {

/* What the handler saw. */
struct Seen {
  // Copies, not pointers: serve() frees the request before the test looks at what was seen.
  std::string entry, user, password, query, host, origin;
  // Each state is 1 for a value taken, 0 for a header that is absent or of no use, -1 for one that
  // was refused.
  int auth_state = 0, host_state = 0, origin_state = 0;
  std::vector<std::pair<std::string, std::string>> vars;
};
// Handlers are plain functions with no way to reach the fixture, so what they record goes through
// this global.
Seen g_seen;

// Handlers call this before they do anything else, so a variable they add themselves, such as
// title in on_tmpl, does not show up in vars. The pairs are appended, so g_seen has to be reset
// between requests.
void record(const char *entry, httpd_request *r)
{
  g_seen.entry = entry;
  g_seen.user = r->user;
  g_seen.password = r->password;
  g_seen.auth_state = r->auth_state;
  g_seen.query = r->query;
  g_seen.host = r->host;
  g_seen.origin = r->origin;
  g_seen.host_state = r->host_state;
  g_seen.origin_state = r->origin_state;
  for (httpd_var *v = r->vars; v != nullptr; v = v->next) g_seen.vars.emplace_back(v->name, v->value);
}

void on_d(httpd_server *, httpd_request *r)
{
  record("d", r);
  httpd_write_str(r, "D");
}

void on_root(httpd_server *, httpd_request *r)
{
  record("root", r);
  httpd_write_str(r, "ok");
}

// Shows both sides of the substitution: $title becomes T, while $nosuch, which has no variable,
// goes out as written.
void on_tmpl(httpd_server *, httpd_request *r)
{
  record("tmpl", r);
  httpd_var_add(r, "title", "T");
  httpd_output(r, "$title and $nosuch");
}

// Writes nothing itself: the whole 401 reply, with the realm given here, comes from
// httpd_force_auth.
void on_auth(httpd_server *, httpd_request *r)
{
  record("auth", r);
  httpd_force_auth(r, "tavik");
}

class Httpd : public testing::Test {
 protected:
  void SetUp() override
  {
    g_seen = Seen{};
    srv_ = httpd_server_new();
    ASSERT_NE(srv_, nullptr);
    // Directory and name are registered apart: this one answers /a/b/d, and the empty name below
    // answers / itself.
    ASSERT_EQ(httpd_add_ccontent(srv_, "/a/b", "d", on_d), 0);
    ASSERT_EQ(httpd_add_ccontent(srv_, "/", "", on_root), 0);
    ASSERT_EQ(httpd_add_ccontent(srv_, "/", "tmpl", on_tmpl), 0);
    ASSERT_EQ(httpd_add_ccontent(srv_, "/", "auth", on_auth), 0);
  }
  void TearDown() override { httpd_server_free(srv_); }

  /* Sends raw (then ends the sending side), serves one request, returns
   * everything the server wrote with the Date values masked. */
  std::string serve(const std::string &raw, int *read_ret = nullptr)
  {
    // h[0] is the client end that the test writes and reads, h[1] the end handed to the server.
    uint64_t h[2] = {0, 0};
    EXPECT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, h), 1);
    size_t off = 0;
    // A send may take only part of the data, or nothing while the socket is full, hence the offset
    // and the wait. The server starts reading only after this loop, on the same thread, so the
    // socket must be able to hold the whole request; the largest case is about 80000 bytes.
    while (off < raw.size()) {
      const int n = os_socket_send(h[0], raw.data() + off, raw.size() - off);
      if (n < 0) break;
      if (n == 0) {
        os_socket_wait(h[0], 2, 100);
        continue;
      }
      off += static_cast<size_t>(n);
    }
    // Only the sending direction ends, as the reply is still read from h[0]. The server then meets
    // the end of input after the last byte, which the case with nothing sent depends on.
    os_socket_kill(h[0], 1);
    httpd_request *r = httpdAccpetConnection(h[1], srv_);
    EXPECT_NE(r, nullptr);
    const int rr = httpdReadRequest(srv_, r);
    if (read_ret != nullptr) *read_ret = rr;
    // A request that could not be read must not reach a handler; whatever reply it gets is sent
    // without this call.
    if (rr == 0) httpdProcessRequest(srv_, r);
    httpd_request_free(r);
    std::string out;
    char buf[4096];
    for (;;) {
      // Ends at the close of the other side or after two seconds of silence, so a connection left
      // open cannot hang the test.
      if (os_socket_wait(h[0], 1, 2000) <= 0) break;
      const int n = os_socket_recv(h[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    os_socket_exit(h[0]);
    // The match stops before the carriage return, so the line end stays and is still compared.
    return std::regex_replace(out, std::regex("Date: [^\r]*"), "Date: X");
  }

  httpd_server *srv_ = nullptr;
};

// The same bytes as head("200 Output Follows"), written out in full.
const std::string kHead200 =
    "HTTP/1.1 200 Output Follows\r\nServer: TAVIK Http Server\r\nX-Frame-Options: DENY\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\nDate: X\r\nConnection: close\r\n"
    "Content-Type: text/html\r\nCache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n\r\n";

// Builds the expected head in the order the server sends it, since replies are compared byte for
// byte. extra lands just before Date and must bring its own line end, as nothing is put between
// the two.
std::string head(const std::string &status, const std::string &extra = "", const std::string &type = "text/html")
{
  return "HTTP/1.1 " + status +
         "\r\nServer: TAVIK Http Server\r\nX-Frame-Options: DENY\r\n"
         "Content-Security-Policy: frame-ancestors 'none'\r\n" +
         extra +
         "Date: X\r\nConnection: close\r\n"
         "Content-Type: " +
         type + "\r\nCache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n\r\n";
}

const std::string k404Body =
    "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>The request URL was not found!</H1>\n</BODY></HTML>\n";

TEST_F(Httpd, RawRequestsAndTheirExactReplies)
{
  struct Case {
    const char *name;
    std::string request;
    std::string reply;
    const char *entry; /* handler reached, "" for none */
  };
  // 20480 letters in the target are enough for 414. The 431 case keeps its target short and goes
  // over the limit with two header lines of 40000 letters each.
  const std::string big(20 * 1024, 'a');
  // The entry tells apart replies that look alike or are empty: 401 comes from a handler, 404 and
  // 501 do not. Encoded dots give 404 because %2e%2e is not treated as a step up, and a target
  // without a slash gets no bytes at all.
  const Case cases[] = {
      {"normalised", "GET /a//b/./c/../d?x=1+2&y=%41 HTTP/1.1\r\n\r\n", kHead200 + "D", "d"},
      {"root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kHead200 + "ok", "root"},
      {"encoded dots stay a name", "GET /%2e%2e/x HTTP/1.1\r\n\r\n", head("404 Not Found") + k404Body, ""},
      {"no rising above the root", "GET /../../a/b/d HTTP/1.0\r\n\r\n", kHead200 + "D", "d"},
      {"dots in the query are not a path", "GET /tmpl?x=/../y HTTP/1.1\r\n\r\n", kHead200 + "T and $nosuch", "tmpl"},
      {"unknown", "GET /nosuch HTTP/1.0\r\n\r\n", head("404 Not Found") + k404Body, ""},
      {"trailing dots stay", "GET /a/b/.. HTTP/1.0\r\n\r\n", head("404 Not Found") + k404Body, ""},
      {"401", "GET /auth HTTP/1.1\r\n\r\n",
       head("401 Please Authenticate", "WWW-Authenticate: Basic realm=\"tavik\"\r\n") + "\n", "auth"},
      {"501", "PUT / HTTP/1.1\r\n\r\n", head("501 Not Implemented") + "\n<B>ERROR : Method Not Implemented</B>\n\nPUT",
       ""},
      {"post is served like get", "post /a/b/d HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", kHead200 + "D", "d"},
      {"no slash: no reply", "GET * HTTP/1.1\r\n\r\n", "", ""},
      {"nothing sent", "", "", ""},
      {"414", "GET /" + big + " HTTP/1.1\r\n\r\n", head("414 URI Too Long", "", "text/plain") + "414 URI Too Long\n",
       ""},
      {"431", "GET / HTTP/1.1\r\nX-A: " + std::string(40000, 'x') + "\r\nX-B: " + std::string(40000, 'y') + "\r\n\r\n",
       head("431 Request Header Fields Too Large", "", "text/plain") + "431 Request Header Fields Too Large\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case; without this a handler name left by the previous
    // case could satisfy or spoil the check below.
    g_seen = Seen{};
    EXPECT_EQ(serve(c.request), c.reply);
    EXPECT_EQ(g_seen.entry, c.entry);
  }
}

TEST_F(Httpd, QueryValuesAreDecodedOnceAndNamesNot)
{
  // x=1+2 gives "1 2". %2541 gives %41 and not A, which a second decoding would make of it. The
  // name z%41 stays as sent, bare has no equals sign and is dropped, and the second x does not
  // replace or join the first.
  serve("GET /a//b/./c/../d?x=1+2&y=%41&z%41=%2541&bare&x=again HTTP/1.1\r\n\r\n");
  ASSERT_EQ(g_seen.entry, "d");
  const std::vector<std::pair<std::string, std::string>> want = {{"x", "1 2"}, {"y", "A"}, {"z%41", "%41"}};
  EXPECT_EQ(g_seen.vars, want);
  // The query string itself is kept undecoded, with the parts that gave no variable.
  EXPECT_EQ(g_seen.query, "x=1+2&y=%41&z%41=%2541&bare&x=again");
}

TEST_F(Httpd, BasicCredentials)
{
  struct Case {
    const char *name;
    std::string header;
    int state;
    const char *user, *password;
  };
  const std::string b150(200, 'Q'); /* 150 bytes once decoded */
  // The split is at the first colon, so a password may hold further ones, as p:x does. Without a
  // colon everything is the user name. The header name matches in any case, and extra blanks after
  // Basic are skipped.
  const Case cases[] = {
      {"user and password", "Authorization: Basic dTpwOng=", 1, "u", "p:x"},
      {"no colon", "authorization: basic   dXNlcg==", 1, "user", ""},
      {"not basic", "Authorization: Bearer dTpw", 0, "", ""},
      {"none", "X-Other: 1", 0, "", ""},
      {"150 bytes are refused, not cut", "Authorization: Basic " + b150, -1, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = Seen{};
    serve("GET / HTTP/1.1\r\n" + c.header + "\r\n\r\n");
    // A state of -1 can only have come through record(), so a request with refused credentials
    // still reaches its handler, with user and password empty.
    EXPECT_EQ(g_seen.auth_state, c.state);
    EXPECT_EQ(g_seen.user, c.user);
    EXPECT_EQ(g_seen.password, c.password);
  }
}

TEST_F(Httpd, HostAndOriginAreKeptWholeOrNotAtAll)
{
  struct Case {
    const char *name;
    std::string headers;
    int host_state;
    const char *host;
    int origin_state;
    const char *origin;
  };
  // A second Host makes the state -1 and leaves the value empty, rather than keeping the first or
  // the last. The long Origin, 307 characters, is likewise dropped whole. X-Host must not be taken
  // for Host.
  const Case cases[] = {
      {"both", "Host: 127.0.0.1:80\r\nOrigin: http://127.0.0.1:80\r\n", 1, "127.0.0.1:80", 1, "http://127.0.0.1:80"},
      {"blanks trimmed, any case", "host:  localhost \t\r\nORIGIN:null\r\n", 1, "localhost", 1, "null"},
      {"none", "X-Host: a\r\n", 0, "", 0, ""},
      {"given twice", "Host: localhost\r\nHost: evil.example\r\n", -1, "", 0, ""},
      {"too long", "Origin: http://" + std::string(300, 'a') + "\r\n", 0, "", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = Seen{};
    // Each headers string ends its own lines, so a single line end here closes the head.
    serve("GET / HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(g_seen.host_state, c.host_state);
    EXPECT_EQ(g_seen.host, c.host);
    EXPECT_EQ(g_seen.origin_state, c.origin_state);
    EXPECT_EQ(g_seen.origin, c.origin);
  }
}

TEST_F(Httpd, AHeadThatDripsInIsCutAtTheDeadline)
{
  /* One byte every 500 ms: each read gets its byte in time, so only the
   * deadline of the whole head ends it (64 KiB would take 9 hours). */
  uint64_t h[2] = {0, 0};
  ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, h), 1);
  std::atomic<bool> stop{false};
  // serve() sends everything before the server reads, so a slow client needs its own thread. It
  // uses h and stop by reference and must be joined before they go out of scope.
  std::thread drip([&] {
    // No empty line follows, so the head would be incomplete even after the last byte.
    const std::string req = "GET /tmpl HTTP/1.1\r\nX-Slow: " + std::string(65000, 'a');
    for (size_t i = 0; i < req.size() && !stop; i++) {
      os_socket_send(h[0], &req[i], 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  httpd_request *r = httpdAccpetConnection(h[1], srv_);
  ASSERT_NE(r, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(httpdReadRequest(srv_, r), -1);
  /* Only a hang detector: the deadline is seconds, the drip hours. */
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(300));
  // Set before the join, which would otherwise wait for the rest of the drip; the thread notices
  // within about half a second.
  stop = true;
  drip.join();
  httpd_request_free(r);
  std::string out;
  char buf[4096];
  while (os_socket_wait(h[0], 1, 2000) > 0) {
    const int n = os_socket_recv(h[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  os_socket_exit(h[0]);
  // Finding the text at position 0 means the reply starts with it; the other headers are left
  // unchecked. The reply is there although httpdProcessRequest was not called.
  EXPECT_EQ(out.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << out;
  EXPECT_EQ(g_seen.entry, "");
}

TEST(HttpdText, NormaliseAndDecode)
{
  // A step up removes the name before it, and at the root it is simply dropped. A final /.. with
  // no slash after it is left alone.
  const std::pair<const char *, const char *> paths[] = {{"/a//b/./c/../d", "/a/b/d"}, {"/../x", "/x"},
                                                         {"/a/b/..", "/a/b/.."},       {"//", "/"},
                                                         {"/a/./././b", "/a/b"},       {"/a/b/c/../../d", "/a/d"}};
  for (auto [in, want] : paths) {
    // Both functions rewrite the string in place, so the literal is copied to a writable buffer;
    // inputs must stay below 64 characters.
    char buf[64];
    strcpy(buf, in);
    httpd_normalise_path(buf);
    EXPECT_STREQ(buf, want) << in;
  }
  // The plus sign made from %2B is not turned into a blank in the same pass. Broken escapes stay
  // as typed, and so does %00, which would otherwise end the string early.
  const std::pair<const char *, const char *> values[] = {
      {"a%2Bb%2525", "a+b%25"}, {"1+2", "1 2"}, {"%zz%4", "%zz%4"}, {"%00x", "%00x"}, {"%3c", "<"}};
  for (auto [in, want] : values) {
    char buf[64];
    strcpy(buf, in);
    httpd_url_decode(buf);
    EXPECT_STREQ(buf, want) << in;
  }
}

}  // namespace
