// The log boundary's cleaning: keyword masking in every spelling a message
// may carry (quoted, bracketed, FTP's PASS), the registry of the process's
// secrets with its bounds, and the escaping of every control byte but the
// line feed that ends a message.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "libpal/string/log_guard.h"

namespace {

/* What log_text_clean makes of bytes, with size bytes of room. */
std::string clean(const std::string &bytes, size_t size = 8192)
{
  std::string buf(std::max(size, bytes.size() + 1), '\0');
  memcpy(buf.data(), bytes.data(), bytes.size());
  buf.resize(log_text_clean(buf.data(), bytes.size(), size));
  return buf;
}

class LogGuard : public ::testing::Test {
 protected:
  void SetUp() override { log_secret_clear(); }
  void TearDown() override { log_secret_clear(); }
};

TEST_F(LogGuard, KeywordValuesAreMaskedInEverySpelling)
{
  struct Case {
    const char *text;
    const char *want;
  } cases[] = {
      {"password=\"two words\" next", "password=\"***\" next"},
      {"pwd='abc' x", "pwd='***' x"},
      {"token=[0123abcd] x", "token=[***] x"},
      {"token={0123abcd}", "token={***}"},
      {"token=(0123abcd)&x=1", "token=(***)&x=1"},
      {"password=<s3cr3t>", "password=<***>"},
      {"password=\"unclosed secret to the end\nnext line", "password=\"***\\nnext line"},
      {"passwd=hunter22;", "passwd=***;"},
      {"password = spaced out", "password = *** out"},
      {"{\"password\": \"json-pw\", \"user\": \"u\"}", "{\"password\": \"***\", \"user\": \"u\"}"},
      {"curl > PASS my secret pw\ncurl > TYPE I", "curl > PASS ***\\ncurl > TYPE I"},
      {"PASS hunter2", "PASS ***"},
      {"xyPASS hunter2", "xyPASS ***"},
      {"> pAsS hunter2", "> pAsS ***"},
      {"Bypass the cache, a compass heading", "Bypass the cache, a compass heading"},
      {"Proxy-Authorization: Basic dTpw", "Proxy-Authorization: ***"},
      {"Set-Cookie: a=1; b=2\nnext", "Set-Cookie: ***\\nnext"},
      {"wrong password: hunter2", "wrong password: ***"},
      {"api_key=0011aabb&monkey=ba`nana`", "api_key=***&monkey=**`nana`"},
      {"secret = `ba ck` SECRET:{x y}", "secret = `***` SECRET:{***}"},
      {"{'Token': 'abc'}", "{'Token': '***'}"},
      {"open ftp://alice:hunter22@h:21/x and http://h:80/y@z", "open ftp://alice:***@h:21/x and http://h:80/y@z"},
      {"socks5://u:p%40ss%3Aw@proxy", "socks5://u:***@proxy"},
      {"http://only-user@h/", "http://***@h/"},
      {"HTTPS://tok3n@h/x ftp://anon@h/x", "HTTPS://***@h/x ftp://anon@h/x"},
      // A value that runs into another key: that key's secret goes with it.
      {"S=PWD=?$dpassword: hunter22 end", "S=PWD=*** end"},
      {"token=a/pwd:\"two words\" end", "token=***\" end"},
      {"key=x/PASS hunter22\nnext", "key=***\\nnext"},
      {"loTOKen=key={hunter22} x", "loTOKen=***} x"},
      {"token=x.Cookie: a b\nnext", "token=***\\nnext"},
      {"key=token=pass=(s e c) tail", "key=***) tail"},
  };
  for (const Case &c : cases) EXPECT_EQ(clean(c.text), c.want) << c.text;
}

/* A message of keywords, each running into the next, is masked in time
 * linear in its length: the cleaning runs under the logger's lock, on whole
 * messages of any length, which a peer's text may fill. 128 KiB of them took
 * half a minute in the instrumented build when every keyword's value was
 * looked through to its end. */
TEST_F(LogGuard, ChainedKeywordsAreMaskedInLinearTime)
{
  struct Case {
    const char *unit;
    const char *want;
  } cases[] = {
      {"key=", "key=***"},
      {"Cookie:", "Cookie:***"},
      {"token=(", "token=(***"},
      {"pwd=\"", "pwd=\"***"},
      {"PASS x", "PASS ***"},
  };
  for (const Case &c : cases) {
    std::string text;
    while (text.size() < (512u << 10)) text += c.unit;
    const std::clock_t begun = std::clock();
    const std::string out = log_text_cleaned(text + "\nend");
    const double seconds = static_cast<double>(std::clock() - begun) / CLOCKS_PER_SEC;
    EXPECT_EQ(out, std::string(c.want) + "\\nend") << c.unit;
    EXPECT_LT(seconds, 10.0) << c.unit;  // a hang: linear takes under 0.5 s
  }
}

TEST_F(LogGuard, RegisteredSecretIsMaskedInEverySpelling)
{
  const std::string pw = "p@ss w\"rd";
  log_secret_add(pw.data(), pw.size(), 0);
  struct Case {
    const char *text;
    const char *want;
  } cases[] = {
      {"login p@ss w\"rd failed", "login *** failed"},
      {"url ftp://u:p%40ss%20w%22rd@h/x", "url ftp://u:***@h/x"},
      {"lower p%40ss%20w%22rd", "lower ***"},
      {"form p%40ss+w%22rd", "form ***"},
      {"quoted \"p@ss w\\\"rd\"", "quoted \"***\""},
      {"bracketed [p@ss w\"rd]", "bracketed [***]"},
      {"twice p@ss w\"rdp@ss w\"rd", "twice ******"},
      {"only part p@ss", "only part p@ss"},
  };
  for (const Case &c : cases) EXPECT_EQ(clean(c.text), c.want) << c.text;
  /* The hex of a percent-encoding in either case. */
  const std::string sig = "a/b+c=";
  log_secret_add(sig.data(), sig.size(), 0);
  EXPECT_EQ(clean("sig a%2Fb%2Bc%3D and a%2fb%2bc%3d"), "sig *** and ***");
  /* Registered as the URL writes it, the decoded form goes as well. */
  const std::string raw = "k%7Bey%7D9";
  log_secret_add(raw.data(), raw.size(), 0);
  EXPECT_EQ(clean("k{ey}9 k%7Bey%7D9 k%7bey%7d9"), "*** *** ***");
}

TEST_F(LogGuard, ShortSecretsAreLeftToTheKeywordsAndLongestWins)
{
  log_secret_add("abc", 3, 0);
  EXPECT_EQ(clean("abc password=abc"), "abc password=***");
  log_secret_add("abcd", 4, 0);
  log_secret_add("abcdefgh", 8, 0);
  EXPECT_EQ(clean("abcdefgh abcdxy"), "*** ***xy");
  const std::string huge(LOG_SECRET_MAX_LEN + 1, 'z');
  log_secret_add(huge.data(), huge.size(), 0);
  size_t values = 0;
  log_secret_stats(&values, nullptr, nullptr);
  EXPECT_EQ(values, 2u);
}

TEST_F(LogGuard, RegistryIsBoundedAndClientsCannotPushOutPinnedSecrets)
{
  const std::string pinned = "console-token-0123";
  log_secret_add(pinned.data(), pinned.size(), LOG_SECRET_PINNED);
  /* A client asking for ever new export names, each with its password. */
  for (int i = 0; i < 5000; ++i) {
    const std::string pw = "client-pw-" + std::to_string(i) + std::string(static_cast<size_t>(i % 900), '%');
    log_secret_add(pw.data(), pw.size(), 0);
  }
  size_t values = 0, bytes = 0, pins = 0;
  log_secret_stats(&values, &bytes, &pins);
  EXPECT_LE(values, size_t{LOG_SECRET_MAX_ENTRIES + LOG_SECRET_MAX_PINNED});
  EXPECT_LE(bytes, size_t{LOG_SECRET_MAX_BYTES + LOG_SECRET_MAX_PINNED_BYTES});
  EXPECT_EQ(pins, 1u);
  EXPECT_EQ(clean("token " + pinned), "token ***");
  log_secret_add("client-pw-last", 14, 0);
  EXPECT_EQ(clean("newest client-pw-last"), "newest ***");
  /* Dropped long ago: the automata were rebuilt without it since. */
  EXPECT_EQ(clean("oldest client-pw-0 x"), "oldest client-pw-0 x");

  /* Asked again, a value moves to the newest place instead of taking another. */
  log_secret_clear();
  for (int i = 0; i < LOG_SECRET_MAX_ENTRIES; ++i) {
    const std::string pw = "again-" + std::to_string(i);
    log_secret_add(pw.data(), pw.size(), 0);
    log_secret_add("again-0", 7, 0);
  }
  log_secret_stats(&values, nullptr, nullptr);
  EXPECT_EQ(values, size_t{LOG_SECRET_MAX_ENTRIES});
  log_secret_add("one-more", 8, 0);
  log_secret_stats(&values, nullptr, nullptr);
  EXPECT_EQ(values, size_t{LOG_SECRET_MAX_ENTRIES});
  /* The oldest went ("again-1"); a value just dropped may stay masked until
   * its automaton is rebuilt, "again-0" stays masked for sure. */
  EXPECT_EQ(clean("again-0 one-more"), "*** ***");
}

/* Registers n values of other clients, unheld or held and released. */
void flood(const std::string &tag, int n)
{
  for (int i = 0; i < n; ++i) {
    const std::string pw = tag + "-" + std::to_string(i);
    if (i % 2 == 0) {
      log_secret_add(pw.data(), pw.size(), 0);
      continue;
    }
    log_secret_hold *h = nullptr;
    ASSERT_EQ(log_secret_hold_add(&h, pw.data(), pw.size()), 0);
    log_secret_release(h);
  }
}

/* A value an open device holds stays masked however many names other
 * clients open; one held by two devices until both let go. Released values
 * are the newest of the pool, then dropped oldest first like any other. */
TEST_F(LogGuard, HeldValuesSurviveEveryFloodUntilReleased)
{
  log_secret_hold *a = nullptr, *b = nullptr;
  ASSERT_EQ(log_secret_hold_add(&a, "only-a-holds-1", 14), 0);
  ASSERT_EQ(log_secret_hold_add(&a, "both-hold-2", 11), 0);
  ASSERT_EQ(log_secret_hold_add(&a, "both-hold-2", 11), 0); /* held once per hold */
  ASSERT_EQ(log_secret_hold_add(&b, "both-hold-2", 11), 0);
  log_secret_add("only-a-holds-1", 14, 0); /* a name parsed again keeps its hold */
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  flood("first", 5000);
  EXPECT_EQ(clean("x only-a-holds-1 both-hold-2 first-4999"), "x *** *** ***");
  size_t values = 0, bytes = 0;
  log_secret_stats(&values, &bytes, nullptr);
  EXPECT_EQ(values, size_t{LOG_SECRET_MAX_ENTRIES} + 2);
  EXPECT_LE(bytes, size_t{LOG_SECRET_MAX_BYTES} + 1024);

  log_secret_release(a);
  EXPECT_EQ(clean("x only-a-holds-1 both-hold-2"), "x *** ***");
  flood("second", 2 * LOG_SECRET_MAX_ENTRIES);
  EXPECT_EQ(clean("x only-a-holds-1 both-hold-2"), "x only-a-holds-1 ***");
  log_secret_release(b);
  flood("third", 2 * LOG_SECRET_MAX_ENTRIES);
  EXPECT_EQ(clean("x both-hold-2 first-4999"), "x both-hold-2 first-4999");
  log_secret_stats(&values, nullptr, nullptr);
  EXPECT_EQ(values, size_t{LOG_SECRET_MAX_ENTRIES});

  /* Values not registered by their length, and pinned ones, need no hold. */
  log_secret_hold *none = nullptr;
  log_secret_add("pinned-value", 12, LOG_SECRET_PINNED);
  EXPECT_EQ(log_secret_hold_add(&none, "abc", 3), 0);
  EXPECT_EQ(log_secret_hold_add(&none, "pinned-value", 12), 0);
  EXPECT_EQ(none, nullptr);
  log_secret_release(nullptr);
}

/* Past the held cap a new hold is refused with nothing changed (the value is
 * not registered); a value already held takes no more room for one more
 * hold, and a release makes room again. */
TEST_F(LogGuard, HoldsPastTheCapAreRefused)
{
  /* Blanks are encoded in several spellings: some 40 KiB each, all alike. */
  auto value = [](int i) {
    char head[16];
    snprintf(head, sizeof head, "v%03dv", i);
    return head + std::string(LOG_SECRET_MAX_LEN - 8, ' ');
  };
  std::vector<log_secret_hold *> holds;
  std::string big;
  int refused_at = -1;
  for (int i = 0; i < 400 && refused_at < 0; ++i) {
    big = value(i);
    log_secret_hold *h = nullptr;
    if (log_secret_hold_add(&h, big.data(), big.size()) != 0) {
      EXPECT_EQ(h, nullptr);
      refused_at = i;
      break;
    }
    holds.push_back(h);
  }
  ASSERT_GT(refused_at, 0);
  size_t values = 0, bytes = 0;
  log_secret_stats(&values, &bytes, nullptr);
  EXPECT_EQ(values, holds.size());
  EXPECT_LE(bytes, size_t{LOG_SECRET_MAX_HELD_BYTES});
  EXPECT_EQ(clean(big).find("***"), std::string::npos);

  const std::string first = value(0);
  log_secret_hold *again = nullptr;
  EXPECT_EQ(log_secret_hold_add(&again, first.data(), first.size()), 0);
  log_secret_hold *fresh = nullptr;
  EXPECT_NE(log_secret_hold_add(&fresh, big.data(), big.size()), 0);
  log_secret_release(holds[0]);
  EXPECT_NE(log_secret_hold_add(&fresh, big.data(), big.size()), 0); /* "again" still holds it */
  log_secret_release(again);
  EXPECT_EQ(log_secret_hold_add(&fresh, big.data(), big.size()), 0);
  EXPECT_EQ(clean(big), "***");
  log_secret_release(fresh);
  for (size_t i = 1; i < holds.size(); ++i) log_secret_release(holds[i]);
}

/* One hold, and the holds of one owner, keep at most their shares; a
 * refusal names which cap and changes nothing; the holds of other owners,
 * and of the process's own opens, still have room. */
TEST_F(LogGuard, OneOpenAndOneOwnerHoldAtMostTheirShares)
{
  auto value = [](const std::string &tag, int i) { return "zz" + tag + "-" + std::to_string(i) + "-value"; };
  auto fill = [&](log_secret_hold **h, const std::string &tag, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string v = value(tag, i);
      const int rc = log_secret_hold_add(h, v.data(), v.size());
      if (rc != 0) return rc;
    }
    return 0;
  };
  const char *prev = log_secret_owner_set("10.0.0.1");
  std::vector<log_secret_hold *> holds(LOG_SECRET_MAX_OWNER_HELD / LOG_SECRET_MAX_OPEN_HELD);
  /* One open: its share, then a refusal that holds nothing more. */
  ASSERT_EQ(fill(&holds[0], "o0", LOG_SECRET_MAX_OPEN_HELD), 0);
  const std::string extra = value("o0", LOG_SECRET_MAX_OPEN_HELD);
  EXPECT_EQ(log_secret_hold_add(&holds[0], extra.data(), extra.size()), LOG_SECRET_REFUSED_OPEN);
  EXPECT_EQ(clean(extra), extra);
  /* A value another hold keeps costs this hold as much. */
  log_secret_hold *twice = nullptr;
  const std::string shared = value("o0", 0);
  ASSERT_EQ(log_secret_hold_add(&twice, shared.data(), shared.size()), 0);
  /* Bytes count as well: a few long values fill one open's share. */
  log_secret_hold *wide = nullptr;
  int wide_refused = 0;
  for (int i = 0; i < LOG_SECRET_MAX_OPEN_HELD && wide_refused == 0; ++i) {
    const std::string v = value("wide", i) + std::string(LOG_SECRET_MAX_LEN - 32, 'w');
    wide_refused = log_secret_hold_add(&wide, v.data(), v.size());
  }
  EXPECT_EQ(wide_refused, LOG_SECRET_REFUSED_OPEN);
  log_secret_release(wide);
  log_secret_release(twice);
  /* The owner: every hold at its share until the owner's is spent. */
  int refused = 0;
  size_t full = 1;
  for (; full < holds.size() + 1 && refused == 0; ++full) {
    log_secret_hold *h = nullptr;
    refused = fill(&h, "o" + std::to_string(full), LOG_SECRET_MAX_OPEN_HELD);
    if (full < holds.size()) holds[full] = h;
    else log_secret_release(h);
  }
  EXPECT_EQ(refused, LOG_SECRET_REFUSED_OWNER);
  /* Another owner, and the process's own opens, still hold. */
  log_secret_owner_set("10.0.0.2");
  log_secret_hold *other = nullptr;
  EXPECT_EQ(fill(&other, "other", LOG_SECRET_MAX_OPEN_HELD), 0);
  log_secret_owner_set(nullptr);
  log_secret_hold *own = nullptr;
  EXPECT_EQ(fill(&own, "own", LOG_SECRET_MAX_OPEN_HELD), 0);
  EXPECT_EQ(clean(value("other", 3) + " " + value("own", 5) + " " + value("o1", 7)), "*** *** ***");
  /* A release gives the owner its room back. */
  log_secret_owner_set("10.0.0.1");
  log_secret_release(holds[1]);
  holds[1] = nullptr;
  EXPECT_EQ(fill(&holds[1], "again", LOG_SECRET_MAX_OPEN_HELD), 0);
  log_secret_owner_set(prev);
  for (log_secret_hold *h : holds) log_secret_release(h);
  log_secret_release(other);
  log_secret_release(own);
}

/* Every registered spelling is masked wherever it starts, also inside,
 * across or beside another one: spans that overlap become one mask. */
TEST_F(LogGuard, OverlappingAndNestedSpellingsAreMaskedWhole)
{
  for (const char *v : {"abcd1234", "1234wxyz", "d123", "zzzzzzzz", "zzzz-key", "zz-zz-zz"}) log_secret_add(v, strlen(v), 0);
  struct Case {
    const char *text;
    const char *want;
  } cases[] = {
      {"x abcd1234wxyz y", "x *** y"},           /* two that overlap */
      {"x abcd1234abcd1234 y", "x ****** y"},    /* two side by side */
      {"x zd1234 y", "x z***4 y"},               /* one inside a near miss */
      {"zzzzzzzzzzzz-key!", "***!"},             /* repeats of a prefix */
      {"zz-zz-zz-zz-zz zzz-", "*** zzz-"},       /* a spelling that overlaps itself */
      {"abcd12 1234wxy zzzzzzz", "abcd12 1234wxy zzzzzzz"},
  };
  for (const Case &c : cases) EXPECT_EQ(clean(c.text), c.want) << c.text;
}

/* Threads log while others hold and release: every held value is masked in
 * every text cleaned while it is held. */
TEST_F(LogGuard, MaskingWhileOthersHoldAndRelease)
{
  std::atomic<bool> stop{false};
  std::atomic<int> leaked{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        log_secret_hold *h = nullptr;
        for (int v = 0; v < 16; ++v) {
          const std::string s = "churn-" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::to_string(v);
          log_secret_hold_add(&h, s.data(), s.size());
        }
        log_secret_release(h);
      }
    });
  }
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string mine = "logger-" + std::to_string(t) + "-held-" + std::to_string(i);
        log_secret_hold *h = nullptr;
        if (log_secret_hold_add(&h, mine.data(), mine.size()) != 0) continue;
        if (clean("a " + mine + " b") != "a *** b") leaked++;
        log_secret_release(h);
      }
    });
  }
  for (std::thread &t : loggers) t.join();
  stop = true;
  for (std::thread &t : churn) t.join();
  EXPECT_EQ(leaked.load(), 0);
}

TEST_F(LogGuard, ControlBytesAreEscapedAndOnlyTheFinalLineFeedStays)
{
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain message\n", "plain message\n"},
      {"plain without end", "plain without end"},
      {"a\r\n12:00:00 CRIT forged\n", "a\\r\\n12:00:00 CRIT forged\n"},
      {"esc \x1b[2J\x1b]0;title\x07 del \x7f tab\t\n", "esc \\x1b[2J\\x1b]0;title\\x07 del \\x7f tab\\t\n"},
      {std::string("nul \0 inside\n", 13), "nul \\x00 inside\n"},
      {"two ends\n\n", "two ends\\n\n"},
      {"\n", "\n"},
      {"high bytes \xc3\xa9 kept\n", "high bytes \xc3\xa9 kept\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(clean(c.text), c.want) << c.text;
}

TEST_F(LogGuard, EscapedTextIsCutWholeAndKeepsItsLineEnd)
{
  /* 16 bytes of room: 15 characters and the NUL. */
  EXPECT_EQ(clean("abcdefghij\x1b\x1b\x1b\n", 16), "abcdefghij...\n");
  EXPECT_EQ(clean("abcdefgh\x1b\n", 16), "abcdefgh\\x1b\n");
  EXPECT_EQ(clean("0123456789\r\r\r\r", 16), "0123456789\\r...");
  /* A full buffer of control bytes cannot overrun it. */
  const std::string ctl(8191, '\x01');
  const std::string out = clean(ctl, 8192);
  EXPECT_LE(out.size(), 8191u);
  EXPECT_EQ(out.substr(out.size() - 3), "...");
  EXPECT_EQ(out.find('\x01'), std::string::npos);
}

TEST_F(LogGuard, LongTextIsCleanedWithoutCut)
{
  const std::string pw = "long-path-secret";
  log_secret_add(pw.data(), pw.size(), 0);
  const std::string pad(20000, 'p');
  const std::string out = log_text_cleaned(pad + "\r\x1b " + pw + " token=t0k3n\n");
  EXPECT_EQ(out, pad + "\\r\\x1b *** token=***\n");
}

/* A registered value is masked whole even where a keyword's value stops
 * early (at a blank, ';', ',', '&' or a quote inside the secret), and a secret
 * holding a control byte is masked whether the message quotes it raw or
 * already escaped; so are values encoded twice and a signed URL's signature. */
TEST_F(LogGuard, SecretIsMaskedWholeInLessCommonSpellings)
{
  for (const std::string pw : {"correct horse battery", "abc;def;ghi", "pw,with,commas", "a&b&c&d", "q\"uo\"te"}) {
    log_secret_add(pw.data(), pw.size(), 0);
    for (const std::string key : {"password=", "pwd: ", "\"token\": "}) {
      const std::string out = clean("login " + key + pw + " end");
      EXPECT_EQ(out, "login " + key + "*** end") << pw << " after " << key;
    }
  }
  /* A URL quoted in another URL's query carries the value encoded twice. */
  const std::string slash = "s3cr/t pw!";
  log_secret_add(slash.data(), slash.size(), 0);
  EXPECT_EQ(clean("inner s3cr%252Ft%2520pw%2521 s3cr%252ft%2520pw%2521"), "inner *** ***");
  /* A signed URL's signature is masked like any secret query value. */
  EXPECT_EQ(clean("GET /b/o?X-Amz-Signature=0a1b2c&sig=9f8e&signature=771 ok"),
            "GET /b/o?X-Amz-Signature=***&sig=***&signature=*** ok");
  const std::string ctl = std::string("ctl\x01pass");
  log_secret_add(ctl.data(), ctl.size(), 0);
  EXPECT_EQ(clean("raw " + ctl), "raw ***");
  EXPECT_EQ(clean("escaped " + str_log_escaped(ctl)), "escaped ***");
}

TEST_F(LogGuard, SecretNamesByTheirLastWord)
{
  struct Case {
    const char *name;
    bool secret;
  } cases[] = {
      {"key", true},           {"KEY", true},          {"password", true},      {"http_server_pwd", true},
      {"api_key", true},       {"apiKey", true},       {"X-Amz-Signature", true}, {"sig", true},
      {"access_token", true},  {"client.secret", true}, {"cookie", true},       {"x-api-key", true},
      {"keys", false},         {"monkey", false},      {"key_id", false},       {"X-Amz-Date", false},
      {"sector_size", false},  {"username", false},    {"token_len ", false},   {"", false},
      /* A token passed as "auth" and a signed URL's credential. */
      {"auth", true},          {"X-Amz-Credential", true}, {"author", false},   {"oauth_version", false},
  };
  for (const Case &c : cases) EXPECT_EQ(str_secret_name(c.name, strlen(c.name)), c.secret) << c.name;
}

/* A settings line that did not read, or a key: whatever follows a word that
 * names a secret is masked, wherever the word stands and whatever parts it. */
TEST_F(LogGuard, SettingLineIsMaskedAfterEverySecretWord)
{
  struct Case {
    std::string text, shown;
    bool named;
  } cases[] = {
      {"http_server_pwd hunter2", "http_server_pwd ***", true},
      {"HTTP_SERVER_PWD\thunter2", "HTTP_SERVER_PWD ***", true},
      {"http_server_pwd\rhunter2", "http_server_pwd ***", true},
      {"http_server_pwd\x0bhunter2", "http_server_pwd ***", true},
      {"http_server_pwd\xc2\xa0hunter2", "http_server_pwd ***", true},
      {"\"http_server_pwd\" hunter2", "\"http_server_pwd ***", true},
      {"set http_server_pwd hunter2", "set http_server_pwd ***", true},
      {"[qnbd password hunter2", "[qnbd password ***", true},
      {"[debug] http_server_pwd hunter2", "[debug] http_server_pwd ***", true},
      {"http_server_user admin http_server_pwd hunter2", "http_server_user admin http_server_pwd ***", true},
      {"http_server_pwd hunter2 ; was", "http_server_pwd ***", true},
      /* Nothing to mask: the name alone, or no secret's name. */
      {"http_server_pwd  ", "http_server_pwd  ", true},
      {"nbd_readonly false", "nbd_readonly false", false},
      {"key_id 7 monkey keys", "key_id 7 monkey keys", false},
      {"", "", false},
  };
  for (const Case &c : cases) {
    bool named = !c.named;
    EXPECT_EQ(str_secret_words_masked(c.text, &named), c.shown) << c.text;
    EXPECT_EQ(named, c.named) << c.text;
  }
}

}  // namespace
