// Client URLs made safe for the log and for the drivers: masking follows the
// option readers (every value they would read as a key or password is
// masked), control bytes are refused wherever they hide, and client text is
// escaped and cut before it reaches a log line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/liblog/log2_capture.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/url.h"
#include "libpal/string/url_guard.h"

namespace {

std::string masked(const std::string &url)
{
  char out[1024];
  url_mask_secrets(url.c_str(), out, sizeof out);
  return out;
}

std::string b64(const std::string &s)
{
  char out[512];
  const int64_t n = str_base64_encode(s.data(), s.size(), out, sizeof out);
  return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
}

TEST(UrlGuard, WhatTheReadersTakeAsASecretIsMasked)
{
  struct Case {
    const char *url;
    const char *secret; /* what url_query_get reads for the key, or "" */
    const char *key;
    const char *want;
  } cases[] = {
      {"/data/disk.img", "", "key", "/data/disk.img"},
      {"/data/enc.img?alg=aes&key=00112233", "00112233", "key", "/data/enc.img?alg=aes&key=***"},
      {"/d.img?x=1& key=K1", "K1", "key", "/d.img?x=1& key=***"},
      {"/d.img?key =K2", "K2", "key", "/d.img?key =***"},
      {"/d.img?x=1#&key=K3", "K3", "key", "/d.img?x=1#&key=***"},
      {"/d.img? password=PW4", "PW4", "password", "/d.img? password=***"},
      {"/d.img?key=%41%42", "AB", "key", "/d.img?key=***"},
      {"http://h/x?cookie=sess%3Dabc", "sess=abc", "cookie", "http://h/x?cookie=***"},
      {"http://h/x?proxy_url=aHR0cA==", "aHR0cA==", "proxy_url", "http://h/x?proxy_url=***"},
      {"/d.img?KEY=abc&vol_idx=2&Password=pw", "", "key", "/d.img?KEY=***&vol_idx=2&Password=***"},
      {"/d.img?keys=1&monkey=2", "", "key", "/d.img?keys=1&monkey=2"},
      {"/d.img?size=1G&key=1", "1", "key", "/d.img?size=1G&key=***"},
      /* The readers stop at a token without "="; the mask goes on. */
      {"/d.img?x&key=K6", "", "key", "/d.img?x&key=***"},
      /* A key with a letter encoded reaches a web server decoded. */
      {"http://h/x?pass%77ord=PW7&%6Bey=K7", "", "password", "http://h/x?pass%77ord=***&%6Bey=***"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(masked(c.url), c.want) << c.url;
    char read[256];
    url_query_get(c.url, c.key, "", read, sizeof read);
    EXPECT_STREQ(read, c.secret) << c.url;
  }
}

TEST(UrlGuard, PasswordOfTheAuthorityIsMaskedWhereTheParserFindsIt)
{
  struct Case {
    const char *url;
    const char *want;
  } cases[] = {
      {"http://user:s3cret@host/x.img", "http://user:***@host/x.img"},
      {"http://user:PW#@host/x.img", "http://user:***@host/x.img"},
      {"http:\\\\user:PW@host\\x", "http:\\\\user:***@host\\x"},
      {"ftp://u:p%40ss@host/x?password=q", "ftp://u:***@host/x?password=***"},
      {"///sess/x.img?key=K", "///sess/x.img?key=***"},
      {"qnp://bob@host:6688/x", "qnp://bob@host:6688/x"},
      /* A web server takes a user given alone as a credential: a token. */
      {"https://ghp_T0KEN@host/x.img", "https://***@host/x.img"},
      {"http://T0KEN:@host/x.img", "http://***:@host/x.img"},
      {"http://host/x?q=a@b:c", "http://host/x?q=a@b:c"},
      /* Quotes come off only in matched pairs, as the parser takes them. */
      {"'///x th://u:s3cret@h/y", "'///x th://u:***@h/y"},
      {" \"'///u:pw99@h/y'\" ", " \"'///u:***@h/y'\" "},
  };
  for (const Case &c : cases) EXPECT_EQ(masked(c.url), c.want) << c.url;
  /* The parser agrees on the password that was masked. */
  for (const auto &[url, pw] : {std::pair{"http://user:PW#@host/x.img", "PW#"}, std::pair{"'///x th://u:s3cret@h/y", "s3cret"},
                                std::pair{" \"'///u:pw99@h/y'\" ", "pw99"}}) {
    char buf[STR_URL_BUF_SIZE];
    str_url_info info;
    ASSERT_EQ(url_parser(&info, buf, sizeof buf, url), 0);
    EXPECT_STREQ(info.passwd, pw) << url;
  }
}

TEST(UrlGuard, MessagesLoseEveryFormOfASecret)
{
  const char *url = "/d.img?alg=aes&key=%7A%7A%7Azz& password = pw pw &cookie=c1";
  char text[256] = "invalid encryption key: zzzzz; raw %7A%7A%7Azz; pw pw; c1; kept";
  url_scrub_secrets(url, text, sizeof text);
  EXPECT_STREQ(text, "invalid encryption key: ***; raw ***; ***; ***; kept");
}

/* Values made of the mask's own characters end: each place is masked once. */
TEST(UrlGuard, SecretsOfMaskCharactersAreScrubbedOnce)
{
  struct Case {
    const char *url;
    const char *text;
    const char *want;
  } cases[] = {
      {"dev://umem_disk?size=0&key=*", "bad key [*] in [key=*]", "bad key [***] in [key=***]"},
      {"dev://umem_disk?key=**&password=*", "** * ***", "*** *** ******"},
      {"http://u:*@h/x", "login * failed", "login *** failed"},
  };
  for (const Case &c : cases) {
    char text[256];
    snprintf(text, sizeof text, "%s", c.text);
    url_scrub_secrets(c.url, text, sizeof text);
    EXPECT_STREQ(text, c.want) << c.url;
  }
}

TEST(UrlGuard, LogSecretsAreMaskedInFreeText)
{
  struct Case {
    const char *text;
    const char *want;
  } cases[] = {
      {"[token=0123abcd&command=show%20info]", "[token=***&command=show%20info]"},
      {"[command=x&token=0123abcd]", "[command=x&token=***]"},
      {"Token=ab12cd34 and TOKEN=ef56", "Token=*** and TOKEN=***"},
      {"name=http_server_pwd&value=x http_server_pwd=s3cret;", "name=http_server_pwd&value=x http_server_pwd=***;"},
      {"url password=pw9\\x0d rest", "url password=***\\x0d rest"},
      {"Authorization: Basic dTpw\nnext", "Authorization: ***\nnext"},
      {"token=a", "token=*"}, /* never longer than the text */
      {"token=", "token="},
      {"no secrets: keys=abc tok=1", "no secrets: keys=abc tok=1"},
  };
  for (const Case &c : cases) {
    std::string t = c.text;
    const size_t n = str_mask_log_secrets(t.data(), t.size());
    EXPECT_EQ(t.substr(0, n), c.want) << c.text;
    EXPECT_LE(n, strlen(c.text));
  }
}

// An opened name's secrets are registered for the log: its password, its
// secret query values (the service's and a web server's own) and the
// password inside a proxy_url, each masked wherever a message quotes it.
TEST(UrlGuard, RegisteredSecretsOfANameAreMaskedInAnyMessage)
{
  log_secret_clear();
  const std::string url = "ftp://u:p%40ss-77@h/x?api_key=AKX-1&X-Amz-Signature=S%2Bg9&user=kept1&proxy_url=" +
                          b64("http://pu:PPW-9@127.0.0.1:3128");
  url_register_secrets(url.c_str());
  EXPECT_EQ(log_text_cleaned("p@ss-77 p%40ss-77 AKX-1 S+g9 S%2bg9 PPW-9 kept1"), "*** *** *** *** *** *** kept1");
  log_secret_clear();
}

// What a web server gets is registered as what the service sends: a key
// passed on under a name with a letter encoded, a token given as the user,
// and the Basic credential built of a user and password (which a server may
// echo in a header).
TEST(UrlGuard, WhatAWebServerGetsIsRegisteredAsItIsSent)
{
  log_secret_clear();
  log_secret_hold *hold = nullptr;
  ASSERT_EQ(url_hold_secrets("http://UT0K-9@h/x?pass%77ord=PW%2D77&x=1", &hold), 0);
  ASSERT_EQ(url_hold_basic_credential("eve", "PW-77", &hold), 0);
  ASSERT_EQ(url_hold_basic_credential("UT0K-9", "", &hold), 0);
  EXPECT_EQ(url_hold_basic_credential("", "ignored", &hold), 0);
  const std::string echo = "X-Seen: Basic " + b64("eve:PW-77") + " and " + b64("UT0K-9:");
  EXPECT_EQ(log_text_cleaned("GET /x?password=PW-77 by UT0K-9; " + echo),
            "GET /x?password=*** by ***; X-Seen: Basic *** and ***");
  /* Echoed without its padding, the credential is still masked. */
  std::string bare = b64("UT0K-9:");
  ASSERT_EQ(bare.back(), '=');
  while (bare.back() == '=') bare.pop_back();
  EXPECT_EQ(log_text_cleaned("seen " + bare + "."), "seen ***.");
  log_secret_release(hold);
  log_secret_clear();
}

// A user given alone to a web server is sent as the Basic credential
// "TOKEN:" whether the URL or the "username" key gives it, and libcurl's
// trace names it ("Server auth using Basic with user 'TOKEN'"): a token
// either way. With a password, or for another scheme, it is a user name.
TEST(UrlGuard, AUserKeyGivenAloneToAWebServerIsAToken)
{
  struct Case {
    const char *url;
    bool secret;
  } cases[] = {
      {"http://h/x?username=QT0K-31", true},
      {"http://h/x?username=QT0K%2D38", true},
      {"HTTPS://h/x?debug=1&username=QT0K-32", true},
      {"http://h/x?username=QT0K-33&password=", true},
      {"http://h/x?username=quser-34&password=PW-34", false},
      {"http://u:PW-35@h/x?username=quser-35", false},
      {"ftp://h/x?username=quser-36", false},
  };
  for (const Case &c : cases) {
    log_secret_clear();
    log_secret_hold *hold = nullptr;
    ASSERT_EQ(url_hold_secrets(c.url, &hold), 0) << c.url;
    char user[64];
    url_query_get(c.url, "username", "", user, sizeof user);
    const std::string line = std::string("Server auth using Basic with user '") + user + "'";
    EXPECT_EQ(log_text_cleaned(line) == "Server auth using Basic with user '***'", c.secret) << c.url;
    /* The name as written, as an open logs it. */
    const std::string url = c.url;
    const size_t at = url.find("username=") + 9;
    const std::string raw = url.substr(at, url.find('&', at) - at);
    EXPECT_EQ(log_text_cleaned(url).find(raw) == std::string::npos, c.secret) << c.url;
    log_secret_release(hold);
  }
  log_secret_clear();
}

// A '%' without two hex digits after it: the option readers drop it (and a
// digit after it), so the value a driver reads is neither the value as
// written nor its plain decoding, and a message may quote it.
TEST(UrlGuard, SecretsAsTheReadersDecodeThemAreMasked)
{
  const std::string url = "dev://umem_disk/?size=1M&alg=aes&key=ab%zcd-ef&password=pw%4xyz-99%";
  char key[64], pwd[64];
  url_query_get(url.c_str(), "key", "", key, sizeof key);
  url_query_get(url.c_str(), "password", "", pwd, sizeof pwd);
  const std::string read = std::string(key) + " " + pwd;
  ASSERT_EQ(read, "abzcd-ef pwyz-99");

  log_secret_clear();
  log_secret_hold *hold = nullptr;
  ASSERT_EQ(url_hold_secrets(url.c_str(), &hold), 0);
  EXPECT_EQ(log_text_cleaned("bad key " + read), "bad key *** ***");
  log_secret_release(hold);
  log_secret_clear();

  char text[128];
  snprintf(text, sizeof text, "invalid key: %s", read.c_str());
  url_scrub_secrets(url.c_str(), text, sizeof text);
  EXPECT_STREQ(text, "invalid key: *** ***");
}

// A URL without "?" is its own query: the password may run over a secret
// query value, and each is a secret of its own, not only the two joined.
TEST(UrlGuard, OverlappingSecretsAreEachMasked)
{
  const char *url = "ftp://u:pa55&proxy_url=zz9@h/x";
  log_secret_clear();
  log_secret_hold *hold = nullptr;
  ASSERT_EQ(url_hold_secrets(url, &hold), 0);
  EXPECT_EQ(log_text_cleaned("login pa55&proxy_url=zz9 failed"), "login *** failed");
  log_secret_release(hold);
  log_secret_clear();

  char text[128] = "login pa55&proxy_url=zz9 failed";
  url_scrub_secrets(url, text, sizeof text);
  EXPECT_STREQ(text, "login *** failed");
}

TEST(UrlGuard, LogFormEscapesControlBytesAndCutsLongText)
{
  char out[64];
  url_log_form("/x\nCRIT forged\r\t\x01\x7f?key=K", out, sizeof out);
  EXPECT_STREQ(out, "/x\\nCRIT forged\\r\\t\\x01\\x7f?key=***");
  const std::string longname(9000, 'a');
  url_log_form(longname.c_str(), out, sizeof out);
  EXPECT_EQ(strlen(out), sizeof out - 1);
  EXPECT_EQ(std::string(out).substr(sizeof out - 4), "...");
  /* A cut never leaves half an escape behind. */
  const std::string ctl = std::string(58, 'b') + std::string(10, '\n');
  url_log_form(ctl.c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), std::string(58, 'b') + "\\n" + "...") << out;
}

TEST(UrlGuard, ControlBytesAreRefusedWhereverTheyHide)
{
  struct Case {
    std::string url;
    const char *msg; /* "" when accepted */
  } cases[] = {
      {"http://127.0.0.1:1/x?cookie=a%0d%0asystem2%20%22touch%22%0d%0ab", "control byte 0x0d in \"cookie\" refused"},
      {"http://127.0.0.1:1/x?username=u%0a", "control byte 0x0a in \"username\" refused"},
      {"http://127.0.0.1:1/x?password=%00pw", "control byte 0x00 in \"password\" refused"},
      {"http://127.0.0.1:1/x?ftpport=%7f", "control byte 0x7f in \"ftpport\" refused"},
      {"ftp://u%0d%0aDELE%20x:p@127.0.0.1/x", "control byte 0x0d in \"URL\" refused"},
      {"/data/a\nb.img", "control byte 0x0a in \"URL\" refused"},
      {"http://h/x?proxy_url=" + b64("http://u:p\r\nX: y@127.0.0.1:3128"),
       "control byte 0x0d in \"proxy_url\" refused"},
      {"http://h/x?cookie=a%3Db%3B%20c%3Dd&password=p%40ss", ""},
      {"http://h/x?proxy_url=" + b64("http://u:p@127.0.0.1:3128"), ""},
      {"/data/disk%2520name.img?key=00ff", ""},
  };
  for (const Case &c : cases) {
    char msg[128];
    EXPECT_EQ(url_check_ctl(c.url.c_str(), msg, sizeof msg), c.msg[0] != '\0' ? -1 : 0) << c.url;
    EXPECT_STREQ(msg, c.msg) << c.url;
  }
}

// The URL writer's refusal quotes the URL: masked, and shortened when long.
TEST(UrlGuard, RefusedQueryChangesLogNoSecret)
{
  log2test::text_capture cap;
  char url[STR_URL_BUF_SIZE];
  snprintf(url, sizeof url, "http://u:SECRETPW@h/x?key=SECRETKEY&pad=%s", std::string(8150, 'p').c_str());
  EXPECT_EQ(url_set_query(url, "bad key", "15", 1, URL_QUERY_SET_NOT_EXIST), -1);
  EXPECT_EQ(url_set_query(url, "password", "SECRETNEW", 1, URL_QUERY_SET_ALWAYS), -1);
  ASSERT_EQ(cap.lines().size(), 2u);
  for (const std::string &l : cap.lines()) {
    EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    EXPECT_LT(l.size(), 1200u);
    EXPECT_NE(l.find("pppp...]"), std::string::npos) << l;
  }
}

}  // namespace
