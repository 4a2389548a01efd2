/* Password helpers: the "{SHA}" password form, the challenge login key of
 * the storage server, and a user/password check for network consoles with a
 * per-address lockout after repeated failures and an optional login log. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/pl_map.h"
#include "libpal/env/os_sync.h"
#include "liblog/log_file_txt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LIBPWD_SHA_LEN = 33, /* "{SHA}" and 28 base64 characters */
  LIBPWD_KEY_LEN = 40, /* lower-case hex of a SHA-1 digest */
  LIBPWD_MSG_SIZE = 4096,
};

/* One client address. Times are os_tick_ms() values. */
typedef struct libpwd_lock_entry {
  uint64_t created;
  uint64_t last_failure; /* 0: no failure yet */
  uint64_t unlock_time;
  int failures;
} libpwd_lock_entry;

/* The lockout; its creator fills it. The map holds address text (copied
 * keys) -> libpwd_lock_entry (os_malloc, owned by the map). */
typedef struct libpwd_lock {
  log_txt *login_log; /* may be null */
  pl_map_t *entries;
  mutex_t *lock; /* guards entries */
  int max_entries;
  int max_failures; /* 0 switches the lockout off */
  int lock_minutes;
} libpwd_lock;

/* A user record: its first field is the stored password, plain or in the
 * "{SHA}" form. */
typedef struct libpwd_user {
  const char *password;
} libpwd_user;

/* The user database, owned by its creator. users maps user name ->
 * libpwd_user; it is read without a lock and must not change while checks
 * run. */
typedef struct libpwd_db {
  libpwd_lock lock;
  pl_map_t *users;
} libpwd_db;

/* The "{SHA}" form of password into out (emptied first; stays empty for a
 * null or empty password, or when out cannot hold the 34 bytes). */
char *libpwd_sha_encode(const char *password, char *out, size_t size);
/* The login key (40 hex characters) into out, which must hold 41 bytes:
 * a smaller buffer is a fatal assertion. Returns 0. */
int libpwd_build_key(const char *user, const char *password, const char *text, char *out, size_t size);

/* 0 accepted, 1 wrong user or password, 2 address locked out; msg
 * (LIBPWD_MSG_SIZE bytes) receives the reason. */
int libpwd_check_user_pwd(libpwd_db *db, const char *addr, const char *user, const char *password, char *msg);
/* 0, or 2 while the address is locked out (msg says for how long). */
int libpwd_lock_check(libpwd_lock *lock, const char *addr, char *msg);
void libpwd_login_ok(libpwd_lock *lock, const char *addr, const char *user);
void libpwd_login_failed(libpwd_lock *lock, const char *addr, const char *user);

#ifdef __cplusplus
}
#endif
