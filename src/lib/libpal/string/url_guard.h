/* What a URL from a client may hold and what the log may show of it: the
 * secrets it carries are found with the very parsers that read them (so what
 * the block layer takes as a key or password is what gets masked), control
 * bytes that would end up in a header, URL or command line are refused, and
 * client text is escaped before it reaches a log line. */
#pragma once
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Query keys whose values are secrets: "key", "password", "cookie" and
 * "proxy_url" (a proxy URL that may hold credentials), in any case. */
bool url_secret_key(const char *key, size_t len);

/* Copy of url with the value of every secret query key and the password of
 * its "user:password@" part replaced by "***"; out gets at most size - 1
 * characters. */
void url_mask_secrets(const char *url, char *out, size_t size);

/* Replaces in text, in place, every secret value that url holds, as written,
 * trimmed and percent-decoded, with "***" (for messages that quote a value). */
void url_scrub_secrets(const char *url, char *text, size_t size);

/* The form of a client's URL for a log line: secrets masked, control bytes
 * written as "\n", "\r", "\t" or "\xNN", and a text longer than out cut with
 * "...". out gets at most size - 1 characters. */
void url_log_form(const char *url, char *out, size_t size);

/* Masks, in place, the secrets a log message may quote from a request: the
 * value after every "token=", "password=" and "pwd=" (any case, up to a
 * blank, '&', a quote, a bracket, ';', ',' or '\\') becomes "***", and so
 * does the rest of the line after "Authorization:". The log call passes
 * every message through it, so no level and no sink holds those values.
 * The new length (never more than len); text stays NUL-ended when it was. */
size_t str_mask_log_secrets(char *text, size_t len);

/* Client text (any bytes, len of them) for a log line: control bytes escaped
 * as above, cut with "..." to fit out. */
void str_log_escape(const char *text, size_t len, char *out, size_t size);

/* Refuses control bytes (below 0x20, and 0x7f) anywhere in url: as written,
 * percent-encoded, or inside the base64 "proxy_url" value. 0, or -1 with the
 * place ("URL" or the query key) and the byte written into msg:
 * "control byte 0x0d in \"cookie\" refused". */
int url_check_ctl(const char *url, char *msg, size_t size);

#ifdef __cplusplus
}

#include <string.h>

#include <string>
#include <string_view>

/* str_log_escape of text as a string of at most max - 1 characters, for a
 * log argument: "LOGD(tag, "[%s]", str_log_escaped(text).c_str())". */
inline std::string str_log_escaped(std::string_view text, size_t max = 512)
{
  std::string out(max, '\0');
  str_log_escape(text.data(), text.size(), out.data(), max);
  out.resize(strlen(out.c_str()));
  return out;
}
#endif
