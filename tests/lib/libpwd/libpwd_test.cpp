/* Password helpers: the "{SHA}" form and the login key against digests made
 * once with python3 hashlib, and the console login check with its lockout. */
#include "libpwd/libpwd.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/liblog/log2_capture.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"

namespace {

// Checks the stored password form, the login key and the login check against fixed expected
// results. The encoding and key tests call the library straight from tables of literals. The login
// tests share a fixture that builds a new user map and lock map for each test, so failures counted
// in one never reach another. They log in through check(), which leaves the message in msg_, and
// then look at or change the address's lock entry through entry(). A test that reads the login log
// must attach it before its first login and fetch the text last, since fetching closes and removes
// the file.
TEST(LibpwdSha, MatchesPythonTable)
{
  /* "{SHA}" + base64.b64encode(hashlib.sha1(p.encode()).digest()) */
  const struct {
    std::string pwd;
    const char *form;
  } rows[] = {
      {"a", "{SHA}hvfkN/qlp/zhXR3cuerq6jd2Z7g="},
      {"password", "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g="},
      {"secret pass", "{SHA}O1hAcUlX7zkBbV+/3rmbDfUlbNM="},
      {"\xc3\xa4\xc3\xb6\xc3\xbc-utf8", "{SHA}znK/KGbm+9YhP1rrPkl3BPKN/Yc="},
      {std::string(200, 'x'), "{SHA}lCGMqumQTpOj179Xi/R5GSb8XoI="},
  };
  for (const auto &r : rows) {
    char out[64];
    // Filled with a marker so that the terminator has to come from the call and not from a zeroed
    // buffer.
    memset(out, '#', sizeof out);
    EXPECT_EQ(libpwd_sha_encode(r.pwd.c_str(), out, sizeof out), out);
    EXPECT_STREQ(out, r.form) << r.pwd;
    // A SHA-1 digest is 20 bytes, which is 28 base64 characters, and "{SHA}" adds 5: 33 for a
    // password of any length.
    EXPECT_EQ(strlen(out), size_t(LIBPWD_SHA_LEN));
  }
}

TEST(LibpwdSha, EmptyNullAndShortBufferGiveEmptyForm)
{
  // The old text shows that the call empties the buffer rather than leaving it alone.
  char out[64] = "stale";
  libpwd_sha_encode("", out, sizeof out);
  EXPECT_STREQ(out, "");
  strcpy(out, "stale");
  libpwd_sha_encode(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
  /* One byte short of the form and its NUL: nothing partial is left. */
  char small[LIBPWD_SHA_LEN + 2];
  memset(small, '#', sizeof small);
  libpwd_sha_encode("a", small, LIBPWD_SHA_LEN);
  EXPECT_STREQ(small, "");
  // The first byte past the size that was passed in. The marker must survive, or the call wrote
  // beyond its limit.
  EXPECT_EQ(small[LIBPWD_SHA_LEN], '#');
}

TEST(LibpwdKey, MatchesPythonTable)
{
  /* hashlib.sha1(("PLOVA" + user + pwd + text).encode()).hexdigest() */
  const struct {
    const char *user, *pwd, *text, *key;
  } rows[] = {
      {"admin", "pw", "12345", "99f14a8f80095ee3fe98e47cc7caa55a48eafeb2"},
      {"", "", "", "65c2ed6eaf6f1a8acfff53b5fbd85551c15a39e6"},
      {nullptr, nullptr, nullptr, "65c2ed6eaf6f1a8acfff53b5fbd85551c15a39e6"},
      {"user", "p@ss", "chal-ABC", "1a523c8b88d92f92e7e3eacbd25df69e9bc3dddc"},
  };
  for (const auto &r : rows) {
    // 40 hex digits and the NUL, the smallest buffer that is accepted.
    char out[LIBPWD_KEY_LEN + 1];
    EXPECT_EQ(libpwd_build_key(r.user, r.pwd, r.text, out, sizeof out), 0);
    EXPECT_STREQ(out, r.key);
  }
}

TEST(LibpwdKeyDeathTest, SmallBufferIsFatal)
{
  // One byte less than the key needs. Unlike the SHA form, which comes back empty, this ends the
  // process, so EXPECT_DEATH runs it in a child.
  char out[LIBPWD_KEY_LEN];
  EXPECT_DEATH(libpwd_build_key("u", "p", "t", out, sizeof out), "ret != FALSE");
}

/* A database with the lockout on: 3 failures lock an address for 5 minutes. */
class LibpwdCheck : public ::testing::Test {
 protected:
  void SetUp() override
  {
    pl_map_conf_t uc{};
    // The values are members of this fixture, so the map is not given DICT_F_VAL_OWNED. The lock
    // map is, as its entries are created by the library.
    uc.flags = DICT_F_KEY_COPY;
    db_.users = pl_map_new(&uc);
    pl_map_set(db_.users, "plain", &plain_);
    pl_map_set(db_.users, "hashed", &hashed_);
    pl_map_conf_t lc{};
    lc.flags = DICT_F_KEY_COPY | DICT_F_VAL_OWNED;
    db_.lock.entries = pl_map_new(&lc);
    db_.lock.lock = mutex_malloc();
    // High enough that eviction does not disturb the other tests; the one about a full map lowers
    // it.
    db_.lock.max_entries = 100;
    db_.lock.max_failures = 3;
    db_.lock.lock_minutes = 5;
  }
  // Runs before the fixture's members are destroyed, so plain_ and hashed_ still exist while the
  // map that points at them is freed.
  void TearDown() override
  {
    pl_map_free(db_.users);
    pl_map_free(db_.lock.entries);
    mutex_free(db_.lock.lock);
  }
  /* The login log goes to a file of the test's own from here on. */
  void attach_login_log()
  {
    // mkstemp replaces the X's in place, so log_path_ holds the real name afterwards.
    strcpy(log_path_, "/tmp/libpwd_log_XXXXXX");
    const int fd = mkstemp(log_path_);
    ASSERT_GE(fd, 0);
    // Only the name is needed, since the log opens the file by its path.
    close(fd);
    strcpy(login_log_.path, log_path_);
    db_.lock.login_log = &login_log_;
  }
  /* What the login log holds; the file is removed. */
  std::string login_log_text()
  {
    // Closing flushes lines that are still buffered; without it the read below could miss them.
    if (login_log_.fp) fclose(login_log_.fp);
    login_log_.fp = nullptr;
    std::string out;
    if (FILE *f = fopen(log_path_, "r")) {
      char buf[512];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      fclose(f);
    }
    unlink(log_path_);
    return out;
  }
  // Null when the address has no entry, which the tests use to see that one was removed. Do not
  // keep the pointer across a call that may remove it.
  libpwd_lock_entry *entry(const char *addr)
  {
    return static_cast<libpwd_lock_entry *>(pl_map_get(db_.lock.entries, addr));
  }
  // Each call reuses msg_, so look at the message before the next check.
  int check(const char *addr, const char *user, const char *pwd)
  {
    return libpwd_check_user_pwd(&db_, addr, user, pwd, msg_);
  }
  libpwd_user plain_{"open sesame"};
  libpwd_user hashed_{"{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g="}; /* "password" */
  libpwd_db db_{};
  log_txt login_log_{};
  char log_path_[32] = {};
  char msg_[LIBPWD_MSG_SIZE];
};

TEST_F(LibpwdCheck, StoredFormsAcceptTheRightPasswords)
{
  // rc is 0 for accepted and 1 for refused. An unknown user and a null one get the same message as
  // a wrong password, so the reply does not tell which part was wrong.
  const struct {
    const char *user, *pwd;
    int rc;
  } rows[] = {
      {"plain", "open sesame", 0},
      {"plain",
       "{SHA}"
       "x",
       1},
      {"plain", "", 1},
      {"hashed", "password", 0},
      {"hashed", "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", 0}, /* stored text equals the given one */
      {"hashed", "Password", 1},
      {"nobody", "password", 1},
      {nullptr, nullptr, 1},
  };
  for (const auto &r : rows) {
    // Null names are replaced before printing, because a null char pointer must not be streamed.
    EXPECT_EQ(check("10.0.0.9", r.user, r.pwd), r.rc) << (r.user ? r.user : "(null)") << "/" << (r.pwd ? r.pwd : "");
    EXPECT_STREQ(msg_, r.rc ? "Wrong user or password" : "");
    libpwd_login_ok(&db_.lock, "10.0.0.9", "reset"); /* keep the lockout out of this table */
  }
}

TEST_F(LibpwdCheck, ThirdFailureLocksUntilTheTimePasses)
{
  // The third failure still returns 1. The lock shows from the fourth call on, which returns 2.
  for (int i = 0; i < 3; i++) EXPECT_EQ(check("1.2.3.4", "plain", "bad"), 1);
  /* The right password is not even looked at while locked. */
  EXPECT_EQ(check("1.2.3.4", "plain", "open sesame"), 2);
  float minutes = 0;
  int count = 0;
  // Both numbers have to be parsed for the checks below to mean anything, hence the assertion on
  // 2.
  ASSERT_EQ(sscanf(msg_, "Login failed %d times, Please try again in %f minutes", &count, &minutes), 2) << msg_;
  EXPECT_EQ(count, 3);
  // The time left starts at 5 minutes and only shrinks. The lower bound allows about 6 seconds for
  // the test to get here.
  EXPECT_GT(minutes, 4.9f);
  EXPECT_LE(minutes, 5.0f);
  /* Other addresses are unaffected. */
  EXPECT_EQ(check("1.2.3.5", "plain", "open sesame"), 0);
  /* Move the unlock time into the past: the count starts again from 0. */
  entry("1.2.3.4")->unlock_time = os_tick_ms() - 1;
  // Returns 1 and not 2, so the lock has ended, and the count below is 1 and not 4.
  EXPECT_EQ(check("1.2.3.4", "plain", "bad"), 1);
  EXPECT_EQ(entry("1.2.3.4")->failures, 1);
  EXPECT_EQ(check("1.2.3.4", "plain", "open sesame"), 0);
}

TEST_F(LibpwdCheck, SuccessForgetsEarlierFailures)
{
  EXPECT_EQ(check("1.2.3.4", "plain", "bad"), 1);
  EXPECT_EQ(check("1.2.3.4", "plain", "bad"), 1);
  EXPECT_EQ(check("1.2.3.4", "plain", "open sesame"), 0);
  // A good login removes the entry altogether instead of setting its count to 0.
  EXPECT_EQ(entry("1.2.3.4"), nullptr);
  // With these two the address has failed four times, more than the limit of 3, yet the last login
  // passes because the success in between cleared the first two.
  EXPECT_EQ(check("1.2.3.4", "plain", "bad"), 1);
  EXPECT_EQ(check("1.2.3.4", "plain", "bad"), 1);
  EXPECT_EQ(check("1.2.3.4", "plain", "open sesame"), 0);
}

TEST_F(LibpwdCheck, ColonUserCountsNoFailure)
{
  // Five tries would exceed the limit of 3 if they counted, and the later ones would return 2.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(check("1.2.3.4", ":", "x"), 1);
    EXPECT_STREQ(msg_, "Wrong user or password");
  }
  // The address does get an entry; only its count stays at 0.
  ASSERT_NE(entry("1.2.3.4"), nullptr);
  EXPECT_EQ(entry("1.2.3.4")->failures, 0);
}

TEST_F(LibpwdCheck, LockoutOffRecordsNothing)
{
  // 0 means no limit rather than a lock at once, and no entry is made even for failed logins.
  db_.lock.max_failures = 0;
  for (int i = 0; i < 5; i++) EXPECT_EQ(check("1.2.3.4", "plain", "bad"), 1);
  EXPECT_EQ(pl_map_count(db_.lock.entries), 0);
  EXPECT_EQ(check("1.2.3.4", "plain", "open sesame"), 0);
}

TEST_F(LibpwdCheck, FullMapEvictsTheOldestFailures)
{
  db_.lock.max_entries = 3;
  // A check on a new address adds an entry for it, so three calls fill the map without any failed
  // login.
  libpwd_lock_check(&db_.lock, "a", msg_);
  libpwd_lock_check(&db_.lock, "b", msg_);
  libpwd_lock_check(&db_.lock, "c", msg_);
  // The times are set by hand to make b and c tie as the oldest, which real logins could not do
  // reliably.
  entry("a")->last_failure = 100;
  entry("b")->last_failure = 50;
  entry("c")->last_failure = 50;
  EXPECT_EQ(libpwd_lock_check(&db_.lock, "d", msg_), 0);
  // Both entries with the oldest time, 50, go and not just one of them, so a and the new d remain.
  EXPECT_EQ(pl_map_count(db_.lock.entries), 2);
  EXPECT_NE(entry("a"), nullptr);
  EXPECT_EQ(entry("b"), nullptr);
  EXPECT_EQ(entry("c"), nullptr);
  ASSERT_NE(entry("d"), nullptr);
  // The new entry is blank: the check alone records no failure and no failure time.
  EXPECT_EQ(entry("d")->failures, 0);
  EXPECT_EQ(entry("d")->last_failure, 0u);
}

TEST_F(LibpwdCheck, LoginLogLines)
{
  attach_login_log();
  EXPECT_EQ(check("9.9.9.9", "plain", "bad"), 1);
  EXPECT_EQ(check("9.9.9.9", "plain", "open sesame"), 0);
  // A refused login is logged as warn and an accepted one as info, in call order and with the
  // address at the end.
  EXPECT_EQ(login_log_text(),
            "\twarn\tplain\tlogin\tlogin failed form 9.9.9.9\n"
            "\tinfo\tplain\tlogin\tlogin from 9.9.9.9\n");
}

TEST_F(LibpwdCheck, AClientsUserNameForgesNoLogLine)
{
  attach_login_log();
  // Turned on before the login so that general log lines written during it are collected as well
  // as the login log.
  log2test::capture_on();
  /* A Basic login's user name is any bytes a client sends. */
  EXPECT_EQ(check("9.9.9.9", "eve\n\tinfo\tadmin\tlogin\tlogin from 10.0.0.1", "x"), 1);
  const auto lines = log2test::take();
  log2test::capture_off();
  // Each newline and tab in the name comes out as a backslash and a letter, so the result is one
  // line whose real tabs are only the field separators.
  EXPECT_EQ(login_log_text(), "\twarn\teve\\n\\tinfo\\tadmin\\tlogin\\tlogin from 10.0.0.1\tlogin\tlogin failed form 9.9.9.9\n");
  // Without any captured line the loop below would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const auto &l : lines) {
    // Trailing newlines are cut off, as they just end the line. If the text is nothing but
    // newlines, npos + 1 is 0 and the body is empty.
    const std::string body = l.text.substr(0, l.text.find_last_not_of('\n') + 1);
    EXPECT_EQ(body.find_first_of("\n\t"), std::string::npos) << l.text;
  }
}

}  // namespace
