// The URL model: splitting texts into fields inside one bounded buffer,
// rebuilding them, scheme classes, and the query option readers and writers
// (which must refuse, not cut, a result that does not fit).
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/os_malloc.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"
#include "lib/liblog/log2_capture.h"

extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using log_capture = log2test::text_capture;

// A URL buffer of exactly STR_URL_BUF_SIZE bytes on the heap, so that the
// sanitizer sees any write past it.
struct url_buf {
  std::vector<char> mem = std::vector<char>(STR_URL_BUF_SIZE, 'Z');
  explicit url_buf(const std::string &text) { memcpy(mem.data(), text.c_str(), text.size() + 1); }
  char *get() { return mem.data(); }
  std::string str() const { return mem.data(); }
};

struct parse_case {
  const char *text;
  const char *scheme, *user, *passwd, *host;
  unsigned port;
  const char *path, *query, *fragment;
};

TEST(UrlParse, Fields)
{
  const parse_case cases[] = {
      // Local paths: no "://"; "#" has no meaning, the query runs to the end.
      {"C:\\dir\\img.raw?sector_size=4096", "file", "", "", "", 0, "C:/dir/img.raw", "sector_size=4096", ""},
      {"/data/img.raw", "file", "", "", "", 0, "/data/img.raw", "", ""},
      {" \"/q d/x.img\" ", "file", "", "", "", 0, "/q d/x.img", "", ""},
      {"img?a=1#b", "file", "", "", "", 0, "img", "a=1#b", ""},
      {"?a=1", "file", "", "", "", 0, "", "a=1", ""},
      // Network forms.
      {"http://h", "http", "", "", "h", 0, "/", "", ""},
      {"HTTP://Host:8080/a/b?x=1#frag", "HTTP", "", "", "Host", 8080, "/a/b", "x=1", "frag"},
      {"tcp:\\\\h:1\\p\\q", "tcp", "", "", "h", 1, "/p/q", "", ""},
      {"://h/p", "", "", "", "h", 0, "/p", "", ""},
      {"///sess/dir/f", "name", "", "", "sess", 0, "/dir/f", "", ""},
      {"\\\\\\sess", "name", "", "", "sess", 0, "/", "", ""},
      // IPv6 hosts lose their brackets; a port follows only right after "]".
      {"tcp://[fe80::1]:6688/x", "tcp", "", "", "fe80::1", 6688, "/x", "", ""},
      {"tcp://[::1]/x", "tcp", "", "", "::1", 0, "/x", "", ""},
      {"tcp://[::1", "tcp", "", "", "::1", 0, "/", "", ""},
      // User and password.
      {"qnp://u@h", "qnp", "u", "", "h", 0, "/", "", ""},
      {"qnp://u:p:q@h", "qnp", "u", "p:q", "h", 0, "/", "", ""},
      {"qnp://u:p@h:7000/d", "qnp", "u", "p", "h", 7000, "/d", "", ""},
      {"qnp://u:pa#ss@h", "qnp", "u", "pa#ss", "h", 0, "/", "", ""},
      // An "@" outside the authority belongs to the path or the query.
      {"http://h/img?password=p@ss", "http", "", "", "h", 0, "/img", "password=p@ss", ""},
      {"http://h/p?m=a@b", "http", "", "", "h", 0, "/p", "m=a@b", ""},
      {"http://h:81/dir/img@2x.raw", "http", "", "", "h", 81, "/dir/img@2x.raw", "", ""},
      // Fragments exist only behind a query.
      {"http://h/p#x", "http", "", "", "h", 0, "/p", "", ""},
      {"http://h/p?q#x", "http", "", "", "h", 0, "/p", "q", "x"},
      {"http://h/p#f?q#g", "http", "", "", "h", 0, "/p", "q", "g"},
      {"http://h?? a=1", "http", "", "", "h", 0, "/", "a=1", ""},
      // Where the host ends, and ports taken modulo 65536.
      {"http://h&x/p", "http", "", "", "h", 0, "&x/p", "", ""},
      {"net://h  /p", "net", "", "", "h", 0, "/p", "", ""},
      {"http://h:/p", "http", "", "", "h", 0, "/p", "", ""},
      {"http://h:70000/p", "http", "", "", "h", 4464, "/p", "", ""},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.text);
    char buf[STR_URL_BUF_SIZE];
    str_url_info info;
    ASSERT_EQ(url_parser(&info, buf, sizeof buf, c.text), 0);
    EXPECT_STREQ(info.scheme, c.scheme);
    EXPECT_STREQ(info.user, c.user);
    EXPECT_STREQ(info.passwd, c.passwd);
    EXPECT_STREQ(info.host, c.host);
    EXPECT_EQ(info.port, c.port);
    EXPECT_STREQ(info.path, c.path);
    EXPECT_STREQ(info.query, c.query);
    EXPECT_STREQ(info.fragment, c.fragment);
  }
}

TEST(UrlParse, FieldsFollowEachOtherInTheBuffer)
{
  char buf[STR_URL_BUF_SIZE];
  str_url_info info;
  ASSERT_EQ(url_parser(&info, buf, sizeof buf, "s://u:p@h:1/p?q#f"), 0);
  const char *order[] = {info.scheme, info.user, info.passwd, info.host, info.path, info.query, info.fragment};
  const char *expect = buf;
  for (const char *field : order) {
    EXPECT_EQ(field, expect);
    expect += strlen(field) + 1;
  }
  EXPECT_EQ(info.buf, buf);
  EXPECT_EQ(info.buf_size, sizeof buf);

  // Without "@" user and password share one empty slot.
  ASSERT_EQ(url_parser(&info, buf, sizeof buf, "s://h"), 0);
  EXPECT_EQ(info.user, info.passwd);
  EXPECT_EQ(info.user, buf + 2);
}

TEST(UrlParse, FailsOnlyWithoutBufferOrText)
{
  log_capture log;
  str_url_info info;
  EXPECT_EQ(url_parser(&info, nullptr, 0, "http://h"), -1);
  EXPECT_TRUE(log.has("expr[user && passwd && p]: chk_assert failed")) << log.all();
  EXPECT_TRUE(log.has("expr[p]: chk_assert failed")) << log.all();
  char buf[STR_URL_BUF_SIZE];
  EXPECT_EQ(url_parser(&info, buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(url_parser(nullptr, buf, sizeof buf, "x"), -1);
}

// Texts at and past the buffer's capacity: never a write outside the buffer,
// never a field cut short.
TEST(UrlParse, LongTexts)
{
  const std::string host = "http://h";
  struct long_case {
    std::string text;
    const char *scheme;
    std::string path;
    const char *record;  // part of the expected overflow record, or null
  };
  std::string fits_path = "/" + std::string(8180, 'a');  // fields need exactly 8192 bytes
  std::string over_path = "/" + std::string(8182, 'a');  // 8191 characters in all
  const long_case cases[] = {
      {host + fits_path, "http", fits_path, nullptr},
      {host + over_path, "file", "", "buf_size=8192 need_size=8194"},
      {"http://" + std::string(8184, 'h'), "file", "", "buf_size=8192 need_size=8195"},
      {std::string(8191, 'p'), "file", "", "buf_size=8187 need_size=8192"},
      {std::string(8192, 'p'), "file", "", "buf_size=8192 need_size=8193"},
  };
  for (const long_case &c : cases) {
    SCOPED_TRACE(c.text.size());
    log_capture log;
    std::vector<char> buf(STR_URL_BUF_SIZE);
    str_url_info info;
    ASSERT_EQ(url_parser(&info, buf.data(), buf.size(), c.text.c_str()), 0);
    EXPECT_STREQ(info.scheme, c.scheme);
    EXPECT_EQ(std::string(info.path), c.path);
    if (c.record)
      EXPECT_TRUE(log.has(c.record)) << log.all();
    else
      EXPECT_EQ(log.all(), "");
  }
}

TEST(UrlParse, SmallBufferIsNeverOverrun)
{
  log_capture log;
  for (size_t size : {1, 4, 7, 16, 64}) {
    SCOPED_TRACE(size);
    std::vector<char> buf(size);
    str_url_info info;
    ASSERT_EQ(url_parser(&info, buf.data(), size, "http://user:pw@host:8080/some/path?query=1#f"), 0);
    ASSERT_EQ(url_parser(&info, buf.data(), size, "/some/local/path?with=query"), 0);
    EXPECT_STREQ(info.scheme, "file");
  }
  std::vector<char> buf(64);
  str_url_info info;
  ASSERT_EQ(url_parser(&info, buf.data(), buf.size(), "tcp://h:1/p"), 0);
  EXPECT_STREQ(info.host, "h");
  EXPECT_STREQ(info.path, "/p");
}

TEST(UrlBuild, Rebuild)
{
  const struct {
    const char *text, *built;
  } cases[] = {
      {"tcp://[fe80::1]:6688/x", "tcp://fe80::1:6688/x"},
      {"C:\\dir\\img.raw?sector_size=4096", "file://C:/dir/img.raw"},
      {"qnp://u:p@h:7000/a?x=1#f", "qnp://u:p@h:7000/a?x=1#f"},
      {"qnp://u@h", "qnp://u@h/"},
      {"qnp://:p@h", "qnp://h/"},
      {"http://h/p#f", "http://h/p"},
      {"///sess/d", "name://sess/d"},
  };
  for (const auto &c : cases) {
    char buf[STR_URL_BUF_SIZE];
    char out[STR_URL_BUF_SIZE];
    str_url_info info;
    ASSERT_EQ(url_parser(&info, buf, sizeof buf, c.text), 0);
    EXPECT_STREQ(str_url_build(&info, out), c.built) << c.text;
  }
}

TEST(UrlBuild, TooLongGivesEmptyNotCut)
{
  log_capture log;
  std::string host(5000, 'h'), path = "/" + std::string(4000, 'p');
  str_url_info info{};
  info.scheme = const_cast<char *>("http");
  info.user = info.passwd = info.query = info.fragment = const_cast<char *>("");
  info.host = host.data();
  info.path = path.data();
  std::vector<char> out(STR_URL_BUF_SIZE, 'Z');
  EXPECT_STREQ(str_url_build(&info, out.data()), "");
  EXPECT_TRUE(log.has("buf_size=8192")) << log.all();
}

TEST(UrlScheme, PortStreamSecureType)
{
  const struct {
    const char *text;
    unsigned port;
    bool stream, secure;
    int type;
  } cases[] = {
      {"http://h", 80, true, false, 20},        {"HTTPS://h", 443, false, false, 20},  // the class lists compare case
      {"https://h:8443", 8443, true, true, 20}, {"tcp://h", 0, true, false, 2},
      {"tcps://h:1", 1, true, true, 0},         {"qnps://h", 0, true, true, 110},
      {"QNP://h", 0, false, false, 110},        {"udp://h", 0, false, false, 3},
      {"ftps://h", 0, false, false, 21},        {"dev://umem_disk", 0, false, false, 101},
      {"net://h", 0, false, false, 102},        {"///sess", 0, false, false, 100},
      {"file:///x", 0, false, false, 1},        {"C:\\x", 0, false, false, 1},
      {"smb://h", 0, false, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char buf[STR_URL_BUF_SIZE];
    str_url_info info;
    ASSERT_EQ(url_parser(&info, buf, sizeof buf, c.text), 0);
    EXPECT_EQ(str_url_port(&info), c.port);
    EXPECT_EQ(str_url_is_stream(&info), c.stream);
    EXPECT_EQ(str_url_is_secure(&info), c.secure);
    EXPECT_EQ(str_url_type(c.text), c.type);
  }
  EXPECT_EQ(str_url_type(nullptr), 0);
}

TEST(UrlGet, OneField)
{
  char out[4096];
  EXPECT_EQ(url_get_scheme("HTTP://h/p", out), 0);
  EXPECT_STREQ(out, "HTTP");
  EXPECT_EQ(url_get_host("tcp://[::1]:5/x", out), 0);
  EXPECT_STREQ(out, "::1");
  EXPECT_EQ(url_get_host("/local/file", out), -1);
  EXPECT_EQ(url_get_path("http://h", out, sizeof out), 0);
  EXPECT_STREQ(out, "/");
  EXPECT_EQ(url_get_path("/a/b.qnz?x=1", out, sizeof out), 0);
  EXPECT_STREQ(out, "/a/b.qnz");
  EXPECT_EQ(url_get_path("?only=query", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  // A path that does not fit is a failure, not an empty success.
  strcpy(out, "old");
  EXPECT_EQ(url_get_path("/a/long/path", out, 5), -1);
  EXPECT_STREQ(out, "");
}

TEST(UrlQuery, Readers)
{
  const struct {
    const char *url, *key;
    bool has;
    const char *value;  // with the default "dflt"
  } cases[] = {
      {"x?a=1&b=2", "b", true, "2"},
      {"x?a=1&b=2", "c", false, "dflt"},
      {"a=1&&b=2", "b", true, "2"},           // a bare query; empty items skipped
      {"a&b=1", "b", false, "dflt"},          // an item without "=" ends the search
      {"x?k=%41%20b&k=2", "k", true, "A b"},  // the first item, decoded
      {"x? k = v &z=1", "k", true, "v"},      // key and value trimmed
      {"x?K=1", "k", false, "dflt"},          // keys compare case
      {"x?k=", "k", true, ""},
      {"x?a=1#frag", "a", true, "1#frag"},  // the query is raw to the end
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.key);
    EXPECT_EQ(url_query_has(c.url, c.key), c.has);
    char out[64];
    EXPECT_EQ(url_query_get_or(c.url, c.key, "dflt", out, sizeof out), 0);
    EXPECT_STREQ(out, c.value);
    EXPECT_EQ(url_query_get(c.url, c.key, "dflt", out, sizeof out), out);
    char *dup = url_query_dup(c.url, c.key, "dflt");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, c.value);
    os_free(dup);
  }
  char out[8];
  EXPECT_FALSE(url_query_has(nullptr, "a"));
  EXPECT_EQ(url_query_get_or(nullptr, "a", "d", out, sizeof out), 0);
  EXPECT_STREQ(out, "d");
  // A value too long for the caller's buffer leaves it empty (no default).
  EXPECT_EQ(url_query_get_or("x?a=123456789", "a", "d", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

TEST(UrlQuery, NumericReaders)
{
  std::string long_value = "x?n=" + std::string(64, '1');
  EXPECT_EQ(url_query_get_int("x?n=42", "n", 7), 42);
  EXPECT_EQ(url_query_get_int("x?m=42", "n", 7), 7);
  EXPECT_EQ(url_query_get_int("x?n=", "n", 7), 7);
  EXPECT_EQ(url_query_get_int("x?n=-3&n=4", "n", 7), -3);
  EXPECT_EQ(url_query_get_int(long_value.c_str(), "n", 7), 7);
  EXPECT_EQ(url_query_get_int64("x?n=5000000000", "n", 1), 5000000000LL);
  EXPECT_EQ(url_query_get_size("x?s=4K", "s", 1), 4096u);
  EXPECT_EQ(url_query_get_size("x?s=1.5M", "s", 1), 1572864u);
  EXPECT_EQ(url_query_get_size("x", "s", 512), 512u);
  log_capture log;
  EXPECT_EQ(url_query_get_int("x?n=12a", "n", 7), 0);
  EXPECT_TRUE(log.has("illegal char [12a]")) << log.all();
}

TEST(UrlQuery, FindInBareQuery)
{
  char out[16];
  EXPECT_EQ(url_query_find("a=1&b=x%26y", "b", out, sizeof out), 0);
  EXPECT_STREQ(out, "x&y");
  EXPECT_EQ(url_query_find("a=1&b=2", "c", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(url_query_find("x?b=2", "b", out, sizeof out), -1);  // no "?" search
  EXPECT_EQ(url_query_find("b=0123456789abcdefgh", "b", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
}

struct set_case {
  const char *url, *key, *val;
  int escape, mode, ret;
  const char *after;
};

TEST(UrlQuery, SetModes)
{
  const set_case cases[] = {
      {"x?a=1&k=2&k=2", "k", "v", 1, 1, 0, "x?a=1&k=v"},  // repeated items are dropped
      {"x?k=1&k=2", "k", "v", 1, 1, 0, "x?k=v&k=v"},      // every item is replaced
      {"x?a=1", "k", "v", 1, 1, 0, "x?a=1&k=v"},
      {"x?", "k", "v", 1, 1, 0, "x?k=v"},
      {"x", "k", "v", 1, 1, 0, "x?k=v"},
      {"x?ka=1&k=2", "k", "v", 1, 1, 0, "x?ka=1&k=v"},
      {"x?k=1", "k", "v", 1, 2, 0, "x?k=1"},
      {"x?a=1", "k", "v", 1, 2, 0, "x?a=1&k=v"},
      {"x", "k", "v", 1, 2, 0, "x?k=v"},
      {"x?a=1&k=2", "k", "v", 1, 3, 0, "x?a=1&k=v"},
      {"x?a=1", "k", "v", 1, 3, 0, "x?a=1"},
      {"x", "k", "v", 1, 3, 0, "x"},
      {"x?k=1", "k", "", 1, 4, 0, "x"},
      {"x?k=2&a=1", "k", "", 1, 4, 0, "x?a=1"},
      {"x?a=1&k=2&b=3&k=4", "k", "", 1, 4, 0, "x?a=1&b=3"},
      {"x?", "k", "", 1, 4, 0, "x"},
      {"x?a=1", "k", "", 1, 4, 0, "x?a=1"},
      // A key is the key the readers find: blanks around it do not count.
      {"x?a=1& k=2", "k", "", 1, 4, 0, "x?a=1"},
      {"x?a=1&k =2&b=3", "k", "v", 1, 1, 0, "x?a=1&k=v&b=3"},
      {"x?a=1& k=2", "k", "v", 1, 2, 0, "x?a=1& k=2"},
      // Values are escaped unless told not to; only the low byte of the flag counts.
      {"x", "k", "a b&c", 1, 1, 0, "x?k=a%20b%26c"},
      {"x", "k", "a b", 0, 1, 0, "x?k=a b"},
      {"x", "k", "a b", 0x100, 1, 0, "x?k=a b"},
  };
  for (const set_case &c : cases) {
    SCOPED_TRACE(std::string(c.url) + " mode " + std::to_string(c.mode));
    url_buf url(c.url);
    EXPECT_EQ(url_set_query(url.get(), c.key, c.val, c.escape, c.mode), c.ret);
    EXPECT_EQ(url.str(), c.after);
  }
}

TEST(UrlQuery, SetRefusals)
{
  const struct {
    const char *key, *val;
    int escape, mode;
    const char *record;
  } cases[] = {
      {nullptr, "v", 1, 1, "val=[v] escape=[1] mode=[set_always] error: key or val cannot be null\n"},
      {"k", nullptr, 1, 1, "error: key or val cannot be null\n"},
      {"", "v", 1, 1, "error: key cannot be empty\n"},
      {"a=b", "v", 1, 1, "error: key cannot contain [;/\\\"'?:@# &=]\n"},
      {"a b", "v", 1, 2, "mode=[set_not_exist] error: key cannot contain ["},
      /* The log masks whatever follows "key=", a key's name too. */
      {"k", "", 1, 1, "url=[x?a=1] key=[*] val=[] escape=[1] mode=[set_always] error: val cannot be empty\n"},
      {"k", "", 0, 3, "mode=[set_exist] error: val cannot be empty\n"},
      {"k", "a&b", 0, 1, "escape=[0] mode=[set_always] error: escape_val cannot contain [&]\n"},
      {"k", "a&b", 0x100, 1, "error: escape_val cannot contain [&]\n"},
      {"k", "v", 1, 9, "error: mode invalid\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.record);
    log_capture log;
    url_buf url("x?a=1");
    EXPECT_EQ(url_set_query(url.get(), c.key, c.val, c.escape, c.mode), -1);
    EXPECT_EQ(url.str(), "x?a=1");
    EXPECT_TRUE(log.has(c.record)) << log.all();
  }
}

// A result that does not fit the URL buffer is refused and the URL kept whole.
TEST(UrlQuery, SetTooLongKeepsUrl)
{
  const std::string with_query = "x?a=" + std::string(8180, 'q');
  const std::string without_query = std::string(8186, 'u');
  const std::string trailing_q = std::string(8186, 'u') + "?";
  for (const std::string &text : {with_query, without_query, trailing_q}) {
    SCOPED_TRACE(text.size());
    log_capture log;
    url_buf url(text);
    EXPECT_EQ(url_set_query_always(url.get(), "key", "value"), -1);
    EXPECT_EQ(url.str(), text);
    // The record leads with the URL, so the logger's line limit cuts the rest.
    EXPECT_TRUE(log.has("url=[" + text.substr(0, 64))) << log.all().substr(0, 200);
  }
  // The largest result that fits is taken.
  url_buf url(std::string(8185, 'u'));
  EXPECT_EQ(url_set_query_always(url.get(), "k", "v"), 0);
  EXPECT_EQ(url.str(), std::string(8185, 'u') + "?k=v");
}

TEST(UrlQuery, SetShorthands)
{
  url_buf url("qnp://h/x?read_timeout=3");
  EXPECT_EQ(url_set_query_int(url.get(), "read_timeout", 15, URL_QUERY_SET_NOT_EXIST), 0);
  EXPECT_EQ(url_set_query_int(url.get(), "connect_timeout", 6, URL_QUERY_SET_NOT_EXIST), 0);
  EXPECT_EQ(url.str(), "qnp://h/x?read_timeout=3&connect_timeout=6");
  EXPECT_EQ(url_set_query_always(url.get(), "proxy", "http://p:1"), 0);
  EXPECT_EQ(url.str(), "qnp://h/x?read_timeout=3&connect_timeout=6&proxy=http://p:1");
  char value[64];
  EXPECT_STREQ(url_query_get(url.get(), "proxy", "", value, sizeof value), "http://p:1");
  EXPECT_EQ(url_set_query_mode(url.get(), "read_timeout", "9", URL_QUERY_SET_EXIST), 0);
  EXPECT_EQ(url_del_query(url.get(), "connect_timeout"), 0);
  EXPECT_EQ(url_del_query(url.get(), "proxy"), 0);
  EXPECT_EQ(url.str(), "qnp://h/x?read_timeout=9");
}

TEST(UrlEdit, AddQueryAndPath)
{
  const struct {
    const char *url, *item, *after;
  } queries[] = {{"x", "a=1", "x?a=1"}, {"x?b=2", "a=1", "x?b=2&a=1"}};
  for (const auto &c : queries) {
    url_buf url(c.url);
    EXPECT_EQ(url_add_query(url.get(), c.item), 0);
    EXPECT_EQ(url.str(), c.after);
  }
  const struct {
    const char *url, *component, *after;
  } paths[] = {
      {"qnp://h:1?p=1", "dir/f", "qnp://h:1/dir/f?p=1"},
      {"qnp://h?p=1", "/dir", "qnp://h/dir?p=1"},
      {"qnp://h?p=1", "\\dir", "qnp://h\\dir?p=1"},
      {"qnp://h/", "dir", "qnp://h/dir"},
      {"", "/local/f", "/local/f"},
  };
  for (const auto &c : paths) {
    url_buf url(c.url);
    EXPECT_EQ(url_add_path(url.get(), c.component), 0);
    EXPECT_EQ(url.str(), c.after);
  }
}

TEST(UrlEdit, AddTooLongKeepsUrl)
{
  const std::string text = "qnp://h?" + std::string(8180, 'q');
  log_capture log;
  url_buf url(text);
  EXPECT_EQ(url_add_path(url.get(), "some/dir"), -1);
  EXPECT_EQ(url.str(), text);
  EXPECT_EQ(url_add_query(url.get(), "abc=def"), -1);
  EXPECT_EQ(url.str(), text);
  EXPECT_TRUE(log.has("buf_size=8192")) << log.all();
  EXPECT_EQ(url_add_query(url.get(), "a"), 0);
  EXPECT_EQ(url.str(), text + "&a");
}

TEST(UrlText, CleanPlainDigitColon)
{
  char text[64] = " \"C:\\a\\b\" ";
  EXPECT_STREQ(str_url_clean(text), "C:/a/b");
  const struct {
    const char *text;
    bool plain;
  } plain[] = {
      {"///sess/x", true}, {"C:\\x", true}, {"/x?u=a://b", false}, {"http://h", false}, {" 'http:\\\\h' ", false}};
  for (const auto &c : plain) EXPECT_EQ(str_url_is_plain_path(c.text), c.plain) << c.text;
  EXPECT_TRUE(str_has_digit_colon_prefix("1:x"));
  EXPECT_FALSE(str_has_digit_colon_prefix("a:x"));
  EXPECT_FALSE(str_has_digit_colon_prefix("1"));
  EXPECT_FALSE(str_has_digit_colon_prefix(""));
}

TEST(UrlText, SplitName)
{
  const struct {
    const char *text;
    int keep;
    const char *name, *path;
  } cases[] = {
      {"///sess/dir/f", 1, "sess", "/dir/f"},
      {"///sess/dir/f", 0, "sess", "dir/f"},
      {"///sess", 1, "sess", ""},
      {"///sess", 0, "sess", "/"},
      {" \\\\\\sess\\d?x=1 ", 1, "sess", "/d?x=1"},
      {"/local/f", 1, "", "/local/f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> name(STR_URL_BUF_SIZE), path(STR_URL_BUF_SIZE);
    EXPECT_EQ(str_url_split_name(c.text, name.data(), path.data(), c.keep), 0);
    EXPECT_STREQ(name.data(), c.name);
    EXPECT_STREQ(path.data(), c.path);
  }
}

}  // namespace
