/* Tokens, fields and key/value lookups in delimited texts (query strings,
 * "key=[value]" lists, command output), and dotted version numbers. */
#include <string.h>

#include <string>

#include "libpal/env/pl_assert.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"

namespace {

/* Room for one token of a key/value list. */
constexpr size_t kTokenArea = 8192;

}  // namespace

extern "C" {

const char *str_ctok(const char *text, const char *delims, char *out, size_t size) {
  if (text == nullptr || out == nullptr) return nullptr;
  size_t n = delims ? strcspn(text, delims) : strlen(text);
  if (n >= size) {
    char head[32];
    str_get_head(text, head, sizeof(head));
    LOGE("pal", "need_len=%d req_len=%d head=[%s]\n", (int)(n + 1), (int)size, head);
    pl_dump_stack();
    return nullptr;
  }
  memcpy(out, text, n);
  out[n] = '\0';
  return text + n;
}

char *str_sep_str(char **cursor, const char *delim) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0' || delim == nullptr || *delim == '\0')
    return nullptr;
  char *s = *cursor;
  char *hit = strstr(s, delim);
  if (hit != nullptr) {
    *hit = '\0';
    *cursor = hit + strlen(delim);
  } else {
    *cursor = nullptr;
  }
  return s;
}

/* Fields are cut at every separator, so adjacent separators give empty fields. */
char *str_get_field(const char *text, const char *seps, int index, char *out, size_t size) {
  if (text == nullptr || seps == nullptr || out == nullptr || index < 0) return nullptr;
  const char *start = text;
  for (int i = 0;; i++) {
    size_t len = strcspn(start, seps);
    if (i == index) {
      if (len + 1 > size) return nullptr;
      memcpy(out, start, len);
      out[len] = '\0';
      return out;
    }
    if (start[len] == '\0') return nullptr;
    start += len + 1;
  }
}

int str_split_kv(const char *text, const char *seps, char *key, size_t ksize, char *value, size_t vsize) {
  if (str_get_field(text, seps, 0, key, ksize) == nullptr) return -1;
  if (str_get_field(text, seps, 1, value, vsize) == nullptr) return -1;
  return 0;
}

/* Empty tokens are skipped; the first token without ch ends the search. */
int str_kv_find(const char *text, const char *seps, char ch, const char *key, char *out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (text == nullptr || seps == nullptr || key == nullptr || out == nullptr || size == 0) return -1;
  char tok[kTokenArea];
  for (const char *p = text;;) {
    const char *next = str_ctok(p, seps, tok, sizeof(tok));
    if (next == nullptr) return -1;
    if (tok[0] != '\0') {
      char *sep = strchr(tok, ch);
      if (sep == nullptr || ch == '\0') return -1;
      *sep = '\0';
      if (strcmp(str_trim(tok), key) == 0) return str_safecopy(out, size, str_trim(sep + 1)) == 0 ? 0 : -1;
    }
    if (*next == '\0') return -1;
    p = next + 1;
  }
}

int str_kv_get(const char *text, const char *seps, const char *key, char *out, size_t size) {
  return str_kv_find(text, seps, '=', key, out, size);
}

int str_kv_get_bracket(const char *text, const char *key, char *out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  char value[kTokenArea];
  if (str_kv_find(text, "\n", '=', key, value, sizeof(value)) != 0) return -1;
  const char *open = strchr(value, '[');
  const char *close = strrchr(value, ']');
  if (open == nullptr || close == nullptr || close < open) return -1;
  size_t len = (size_t)(close - open - 1);
  if (len + 1 > size) return -1;
  memcpy(out, open + 1, len);
  out[len] = '\0';
  return 0;
}

/* Parts are not masked to 16 bits: an oversized part spills into the next. */
uint64_t str_version_to_u64(const char *text) {
  if (text == nullptr) return 0;
  if (str_count_set(text, ".") > 3) return 0;
  std::string copy(text);
  uint64_t parts[4] = {0, 0, 0, 0};
  for (size_t start = 0, n = 0;; n++) {
    size_t dot = copy.find('.', start);
    if (dot != std::string::npos) copy[dot] = '\0';
    parts[n] = (uint64_t)(int64_t)str_atoi(copy.c_str() + start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts[0] == 0) return 0;
  return parts[0] * (1ULL << 48) + parts[1] * (1ULL << 32) + parts[2] * (1ULL << 16) + parts[3];
}

int str_version_cmp(const char *a, const char *b) {
  uint64_t va = str_version_to_u64(a), vb = str_version_to_u64(b);
  return va < vb ? -1 : (va > vb ? 1 : 0);
}

}  // extern "C"
