/* What a log message may carry to a sink: the process's registry of secret
 * values (passwords, keys and tokens it holds, in every spelling a message may
 * quote them), keyword masking, and the escaping of control bytes. The log call
 * passes every message through log_text_clean before any sink sees it. */
#pragma once
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Secrets shorter than this are not masked by value (every "abc" of a log
 * would go); keyword masking still covers them. Longer than the maximum are
 * not registered either: a value that large is no password. */
enum { LOG_SECRET_MIN_LEN = 4, LOG_SECRET_MAX_LEN = 4096 };

/* The registry's bounds: a client registers values by the export names it
 * asks for, so what it may hold is capped, the oldest dropped first. A value
 * an open device holds (log_secret_hold_add) is never dropped while held:
 * held values are bounded by the open devices, and past the HELD caps a new
 * hold is refused (the open fails) rather than a secret logged unmasked.
 * One hold (one open device) may keep at most the OPEN_HELD caps, and all
 * the holds of one owner (a peer address) at most the OWNER_HELD caps, so
 * no one client can take the room every other client's secrets need.
 * Pinned values (the process's own: ini passwords, the console token) have
 * their own, smaller pool that clients cannot push them out of. Bytes count
 * every stored spelling; the automata that find them take some twenty times
 * as much again, so the byte caps are what bounds the registry's memory. */
enum {
  LOG_SECRET_MAX_ENTRIES = 256,
  LOG_SECRET_MAX_BYTES = 256 * 1024,
  LOG_SECRET_MAX_HELD = 16384,
  LOG_SECRET_MAX_HELD_BYTES = 1024 * 1024,
  LOG_SECRET_MAX_OPEN_HELD = 64,
  LOG_SECRET_MAX_OPEN_HELD_BYTES = 64 * 1024,
  LOG_SECRET_MAX_OWNER_HELD = LOG_SECRET_MAX_HELD / 4,
  LOG_SECRET_MAX_OWNER_HELD_BYTES = LOG_SECRET_MAX_HELD_BYTES / 4,
  LOG_SECRET_MAX_PINNED = 64,
  LOG_SECRET_MAX_PINNED_BYTES = 64 * 1024,
};

/* Why a hold was refused: every hold together, this hold, or its owner
 * would pass its caps. */
enum {
  LOG_SECRET_REFUSED_ALL = -1,
  LOG_SECRET_REFUSED_OPEN = -2,
  LOG_SECRET_REFUSED_OWNER = -3,
};

enum { LOG_SECRET_PINNED = 1 };

/* Registers a secret value (len bytes; as written in a URL or decoded):
 * the value, its percent-decoded form, both percent-encoded forms (upper and
 * lower hex, blanks also as '+'; also encoded twice), its backslash-quoted
 * form and, for a value with a control byte, its escaped form are masked in
 * every later log message. A value already held is moved to the newest place.
 * Values outside LOG_SECRET_MIN_LEN..LOG_SECRET_MAX_LEN are ignored. */
void log_secret_add(const char *value, size_t len, unsigned flags);

/* The values one open device keeps masked for as long as it is open. */
typedef struct log_secret_hold log_secret_hold;

/* log_secret_add of a client's value, held for *hold (made on first use,
 * charged to the calling thread's owner then) until log_secret_release: a
 * held value is not dropped for newer ones, and one held by several holds
 * stays held while any of them is (each pays for it). 0 (also for a value
 * not registered by its length, or one already held by *hold or pinned);
 * a LOG_SECRET_REFUSED_* code with nothing changed when the hold, its owner
 * or all holds together would pass their caps. */
int log_secret_hold_add(log_secret_hold **hold, const char *value, size_t len);
/* The owner (a peer address) the holds this thread makes from now on are
 * charged to; null or "": none (the process's own opens). The text must
 * outlive the calls that make holds. Returns the previous owner. */
const char *log_secret_owner_set(const char *owner);
/* The owner this thread's holds are charged to now; null: none. */
const char *log_secret_owner(void);
/* Ends a hold (null: nothing). The values it alone held stay registered as
 * the newest of those not held, dropped oldest first like any other. */
void log_secret_release(log_secret_hold *hold);

/* What the registry holds: values and the bytes of all their spellings. */
void log_secret_stats(size_t *values, size_t *bytes, size_t *pinned);
/* Empties the registry (tests). */
void log_secret_clear(void);

/* A setting or query key whose value is a secret: its last word (words split
 * at characters other than letters and digits, and where a lower-case letter
 * meets an upper-case one) is, in any case, one of "key", "pwd", "passwd",
 * "password", "pass", "token", "secret", "cookie", "sig", "signature",
 * "credential" or "auth". So "api_key", "X-Amz-Signature", "http_server_pwd"
 * are secret; "keys", "monkey", "key_id" are not. */
bool str_secret_name(const char *name, size_t len);

/* Masks, in place, the secrets a log message may quote from a request or a
 * configuration. The value after every "password", "passwd", "pwd", "pass",
 * "token", "secret", "cookie", "signature", "sig" and "key" (any case, also inside a longer name:
 * "api_key", "page_token") followed by "=" or ":" (blanks around it, or a
 * quote before it: "\"password\": ") becomes "***": up to a blank, '&', a
 * quote, a bracket, ';', ',' or '\\', or, for a value that begins with a
 * quote or bracket, up to the one that closes it. The rest of the line is
 * masked after "Authorization:", "Cookie:" and FTP's "PASS " command, and so
 * is the password of every "scheme://user:password@". The new length (never
 * more than len); text stays NUL-ended when it was. */
size_t str_mask_log_secrets(char *text, size_t len);

/* Client text (any bytes, len of them) for a log line: control bytes escaped
 * as "\n", "\r", "\t" or "\xNN" (NUL and DEL included), cut with "..." to fit
 * out. */
void str_log_escape(const char *text, size_t len, char *out, size_t size);

/* The log boundary. Masks in text (len bytes, room for size) every registered
 * secret and every keyword secret, then escapes every control byte except a
 * single line feed that ends the text, cutting the escaped text to size - 1
 * bytes without splitting an escape; NUL-ends it and returns its length. A
 * text with nothing to do costs one scan. */
size_t log_text_clean(char *text, size_t len, size_t size);
/* log_text_clean of the whole text (len bytes, room for size > len), cut
 * to at most max bytes: a secret across the cut is masked whole. */
size_t log_text_clean_cut(char *text, size_t len, size_t size, size_t max);

#ifdef __cplusplus
}

#include <string.h>

#include <string>
#include <string_view>
#include <vector>

/* str_log_escape of text as a string of at most max - 1 characters, for a
 * log argument: "LOGD(tag, "[%s]", str_log_escaped(text).c_str())". */
inline std::string str_log_escaped(std::string_view text, size_t max = 512)
{
  std::string out(max, '\0');
  str_log_escape(text.data(), text.size(), out.data(), max);
  out.resize(strlen(out.c_str()));
  return out;
}

/* A line of a settings file that did not read as name=value, or a key, as a
 * log line may quote it: after the first word (letters, digits, '_', '-' and
 * '.') that names a secret (str_secret_name) the rest shows as " ***" when
 * anything but blanks follows, wherever the word stands ("set api_key X",
 * "[debug] pwd X"). *named (may be null): such a word was found. */
std::string str_secret_words_masked(std::string_view text, bool *named = nullptr);

/* log_secret_add of every value of a list, the automata rebuilt once. */
void log_secret_add_all(const std::vector<std::string_view> &values, unsigned flags);

/* log_text_clean of a text of any length, without a cut. */
std::string log_text_cleaned(std::string_view text);
#endif
