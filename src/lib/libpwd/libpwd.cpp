/* Password helpers: the "{SHA}" form, the challenge login key, and the
 * console login check with its per-address lockout. */
#include "libpwd/libpwd.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"
#include "libpal/hash/hash.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_guard.h"
#include "liblog/log2.h"

namespace {

// Checks a console login against a user map and counts failures per address, and derives two SHA-1
// based texts from passwords. libpwd_check_user_pwd drives the check: libpwd_lock_check runs first
// and creates the address's entry, then the password is compared, then libpwd_login_ok deletes the
// entry or libpwd_login_failed counts against it. That order matters, because a failure is counted
// only on an entry that already exists. Each step takes the mutex by itself, so an entry may
// change or vanish between steps.
constexpr const char kTag[] = "pwd";
constexpr const char kKeyPrefix[] = "PLOVA";
constexpr const char kWrong[] = "Wrong user or password";
constexpr int FALSE = 0;

// Accepts a null mutex, in which case nothing is locked. Copying is deleted because a second
// destructor would unlock the same mutex again.
struct MutexGuard {
  explicit MutexGuard(mutex_t *m) : m_(m)
  {
    if (m_) mutex_lock(m_);
  }
  ~MutexGuard()
  {
    if (m_) mutex_unlock(m_);
  }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;
  mutex_t *m_;
};

// Null and empty text become the same value, so callers with a null address share the entry under
// the empty key.
const char *nz(const char *s) { return s ? s : ""; }

void set_msg(char *msg, const char *text)
{
  if (msg) str_safecopy(msg, LIBPWD_MSG_SIZE, text);
}

/* Makes room for one more address: one pass in map order keeps a running
 * minimum of the last-failure times (a running 0 gives way to the next
 * entry's time), then every entry at that minimum goes. */
void evict_oldest(pl_map_t *map)
{
  pl_map_iter_t it;
  bool have = false;
  uint64_t min = 0;
  for (int ok = pl_map_first(map, &it, 0); ok; ok = pl_map_next(map, &it)) {
    const auto *e = static_cast<const libpwd_lock_entry *>(it.value);
    if (!have || min == 0 || e->last_failure < min) min = e->last_failure;
    have = true;
  }
  if (!have) return;
  // The keys are copied out first so that no entry is deleted while the iterator walks the map.
  // Entries tied at the minimum all go, so one call can free several places.
  std::vector<std::string> victims;
  for (int ok = pl_map_first(map, &it, 0); ok; ok = pl_map_next(map, &it)) {
    const auto *e = static_cast<const libpwd_lock_entry *>(it.value);
    if (e->last_failure == min) victims.emplace_back(static_cast<const char *>(it.key));
  }
  for (const auto &k : victims) pl_map_del(map, k.c_str());
}

}  // namespace

char *libpwd_sha_encode(const char *password, char *out, size_t size)
{
  if (!out || size == 0) return out;
  out[0] = '\0';
  // The 34 bytes are 5 for the tag, 28 for the base64 of 20 digest bytes, and the terminator.
  if (!password || !*password || size < LIBPWD_SHA_LEN + 1) return out;
  uint8_t digest[20];
  sha1_buf(password, strlen(password), digest);
  memcpy(out, "{SHA}", 5);
  if (str_base64_encode(digest, sizeof digest, out + 5, size - 5) < 0) out[0] = '\0';
  return out;
}

int libpwd_build_key(const char *user, const char *password, const char *text, char *out, size_t size)
{
  str_buf *sb = str_buf_new();
  PL_ASSERT(sb != NULL);
  // The digest covers prefix, user, password and text joined in this order with no separator;
  // changing the order or the prefix changes every key.
  int rc = str_buf_add_str(sb, kKeyPrefix);
  rc |= str_buf_add_str(sb, nz(user));
  rc |= str_buf_add_str(sb, nz(password));
  rc |= str_buf_add_str(sb, nz(text));
  PL_ASSERT(rc == 0);
  uint8_t digest[20];
  sha1_buf(sb->data, sb->len, digest);
  /* The joined text holds the password: wipe it before the block goes back. */
  str_buf_wipe_free(sb);
  int ret = str_hex_encode(digest, sizeof digest, out, size);
  PL_ASSERT(ret != FALSE);
  return 0;
}

int libpwd_lock_check(libpwd_lock *lock, const char *addr, char *msg)
{
  if (!lock || lock->max_failures == 0 || !lock->entries) return 0;
  addr = nz(addr);
  uint64_t now = os_tick_ms();
  MutexGuard g(lock->lock);
  auto *e = static_cast<libpwd_lock_entry *>(pl_map_get(lock->entries, addr));
  if (e) {
    // This test comes before the time test, so an unlock_time left from an earlier lockout has no
    // effect once failures is back at 0.
    if (e->failures < lock->max_failures) return 0;
    if (now < e->unlock_time) {
      if (msg)
        snprintf(msg, LIBPWD_MSG_SIZE, "Login failed %d times, Please try again in %0.2f minutes", e->failures,
                 double(e->unlock_time - now) / 60000.0);
      return 2;
    }
    // The lockout has run out: the address gets a full new set of attempts instead of being locked
    // again by its next failure.
    e->failures = 0;
    return 0;
  }
  if (pl_map_count(lock->entries) >= lock->max_entries) evict_oldest(lock->entries);
  auto *n = static_cast<libpwd_lock_entry *>(os_malloc0(sizeof(libpwd_lock_entry)));
  if (!n) return 0;
  n->created = now;
  // On success the map owns the entry; on failure it is still ours to free.
  if (pl_map_set(lock->entries, addr, n) != 0) os_free(n);
  return 0;
}

void libpwd_login_ok(libpwd_lock *lock, const char *addr, const char *user)
{
  if (!lock) return;
  addr = nz(addr);
  if (lock->login_log)
    log_txt_printf(lock->login_log, "\tinfo\t%s\tlogin\tlogin from %s\n", str_log_escaped(nz(user), 128).c_str(), addr);
  if (lock->max_failures == 0 || !lock->entries) return;
  MutexGuard g(lock->lock);
  // Dropping the entry forgets earlier failures; the next check starts a new one at 0.
  pl_map_del(lock->entries, addr);
}

void libpwd_login_failed(libpwd_lock *lock, const char *addr, const char *user)
{
  if (!lock) return;
  addr = nz(addr);
  if (lock->login_log)
    log_txt_printf(lock->login_log, "\twarn\t%s\tlogin\tlogin failed form %s\n", str_log_escaped(nz(user), 128).c_str(),
                   addr);
  if (lock->max_failures == 0 || !lock->entries) return;
  uint64_t now = os_tick_ms();
  MutexGuard g(lock->lock);
  auto *e = static_cast<libpwd_lock_entry *>(pl_map_get(lock->entries, addr));
  if (!e) return;
  e->last_failure = now;
  e->failures++;
  // Equality sets the time once, so a failure from a check already under way does not extend the
  // lockout. With max_failures 5 and lock_minutes 10, the fifth failure sets now + 600000 ms. The
  // cast widens before multiplying, so the product cannot overflow an int.
  if (e->failures == lock->max_failures) e->unlock_time = now + uint64_t(lock->lock_minutes) * 60000u;
}

int libpwd_check_user_pwd(libpwd_db *db, const char *addr, const char *user, const char *password, char *msg)
{
  if (msg) msg[0] = '\0';
  addr = nz(addr);
  user = nz(user);
  password = nz(password);
  /* The name comes from a client's login: escaped, it cannot forge lines. */
  const std::string shown = str_log_escaped(user, 128);
  // A locked address is turned away before the password is looked at, and the refusal is not
  // counted as another failure.
  int rc = libpwd_lock_check(&db->lock, addr, msg);
  if (rc != 0) {
    LOGW(kTag, "ip=[%s] user=[%s] err: %s\n", addr, shown.c_str(), msg ? msg : "");
    return rc;
  }
  const auto *rec = db->users ? static_cast<const libpwd_user *>(pl_map_get(db->users, user)) : nullptr;
  if (rec) {
    const char *stored = nz(rec->password);
    char sha[LIBPWD_SHA_LEN + 1];
    libpwd_sha_encode(password, sha, sizeof sha);
    // sha is empty when no encoded form was made; testing sha[0] keeps that from matching an empty
    // stored password.
    if (strcmp(stored, password) == 0 || (sha[0] && strcmp(stored, sha) == 0)) {
      libpwd_login_ok(&db->lock, addr, user);
      LOGD(kTag, "ip=[%s] user=[%s] login_ok\n", addr, shown.c_str());
      return 0;
    }
    LOGW(kTag, "ip=[%s] user=[%s] err: wrong pwd\n", addr, shown.c_str());
    set_msg(msg, kWrong);
  } else {
    set_msg(msg, kWrong);
    // This name gets the usual refusal but returns before the failure is logged or counted.
    if (strcmp(user, ":") == 0) return 1;
    LOGW(kTag, "ip=[%s] user=[%s] err: user does not exist\n", addr, shown.c_str());
  }
  libpwd_login_failed(&db->lock, addr, user);
  return 1;
}
