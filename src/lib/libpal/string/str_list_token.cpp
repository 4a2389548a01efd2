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

// Returns the position of the delimiter itself, or of the final NUL, so a caller reading several
// tokens must step over the delimiter. For "a=b" cut at "=", out gets "a" and the result points at
// "=".
const char *str_ctok(const char *text, const char *delims, char *out, size_t size)
{
  if (text == nullptr || out == nullptr) return nullptr;
  size_t n = delims ? strcspn(text, delims) : strlen(text);
  // The NUL needs a byte too, so n equal to size is already too long; out stays untouched on this
  // path.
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

// Matches delim as a whole string, not as a set of characters, and writes a NUL into the caller's
// text. "a--b" cut at "--" gives "a", then "b". Text ending in a delimiter yields no final empty
// token, because a cursor at NUL ends the walk.
char *str_sep_str(char **cursor, const char *delim)
{
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0' || delim == nullptr || *delim == '\0') return nullptr;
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
char *str_get_field(const char *text, const char *seps, int index, char *out, size_t size)
{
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
    // The text ran out before the wanted field: "a,,b" has fields 0 to 2, so index 3 gives null.
    if (start[len] == '\0') return nullptr;
    start += len + 1;
  }
}

// Anything after a second separator is dropped: "a=b=c" gives "a" and "b". On -1 key may already
// be filled.
int str_split_kv(const char *text, const char *seps, char *key, size_t ksize, char *value, size_t vsize)
{
  if (str_get_field(text, seps, 0, key, ksize) == nullptr) return -1;
  if (str_get_field(text, seps, 1, value, vsize) == nullptr) return -1;
  return 0;
}

// Passes fn slices of text that are not NUL-terminated, so the lengths must be used. A nonzero
// result from fn stops the scan and is returned.
int str_kv_scan(const char *text, const char *seps, char ch, str_kv_visit_fn fn, void *arg)
{
  if (text == nullptr || seps == nullptr || fn == nullptr) return -1;
  for (const char *p = text;;) {
    const size_t n = strcspn(p, seps);
    if (n != 0) {
      // Bounded by n, so a ch in a later token is not taken for this one.
      const void *hit = ch != '\0' ? memchr(p, ch, n) : nullptr;
      const char *sep = static_cast<const char *>(hit);
      const size_t klen = sep != nullptr ? static_cast<size_t>(sep - p) : n;
      const char *val = sep != nullptr ? sep + 1 : nullptr;
      // "k=" gives a non-null val with length 0, while "k" alone gives a null val.
      const size_t vlen = sep != nullptr ? n - klen - 1 : 0;
      const int r = fn(arg, p, klen, val, vlen);
      if (r != 0) return r;
    }
    if (p[n] == '\0') return 0;
    p += n + 1;
  }
}

namespace {

struct kv_find_state {
  const char *key;
  char *out;
  size_t size;
  int result;
};

/* Empty tokens are skipped; the first token without the separator ends the
 * search; keys and values are compared and copied trimmed. */
int kv_find_visit(void *arg, const char *key, size_t klen, const char *val, size_t vlen)
{
  auto *st = static_cast<kv_find_state *>(arg);
  // Rebuilds the full token length, 6 for "ab=cde"; the limit below then guarantees that key or
  // value fits tok with its NUL.
  const size_t n = val != nullptr ? klen + 1 + vlen : klen;
  if (n >= kTokenArea) {
    char head[32];
    str_get_head(key, head, sizeof(head));
    LOGE("pal", "need_len=%d req_len=%d head=[%s]\n", (int)(n + 1), (int)kTokenArea, head);
    pl_dump_stack();
    return 1;
  }
  if (val == nullptr) return 1;
  char tok[kTokenArea];
  memcpy(tok, key, klen);
  tok[klen] = '\0';
  // The key must be compared before tok is reused for the value.
  if (strcmp(str_trim(tok), st->key) != 0) return 0;
  memcpy(tok, val, vlen);
  tok[vlen] = '\0';
  st->result = str_safecopy(st->out, st->size, str_trim(tok)) == 0 ? 0 : -1;
  return 1;
}

}  // namespace

int str_kv_find(const char *text, const char *seps, char ch, const char *key, char *out, size_t size)
{
  if (out != nullptr && size > 0) out[0] = '\0';
  if (text == nullptr || seps == nullptr || key == nullptr || out == nullptr || size == 0 || ch == '\0') return -1;
  // The result starts at -1, so a scan that ends without a match reports failure.
  kv_find_state st{key, out, size, -1};
  str_kv_scan(text, seps, ch, kv_find_visit, &st);
  return st.result;
}

int str_kv_get(const char *text, const char *seps, const char *key, char *out, size_t size)
{
  return str_kv_find(text, seps, '=', key, out, size);
}

int str_kv_get_bracket(const char *text, const char *key, char *out, size_t size)
{
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  char value[kTokenArea];
  if (str_kv_find(text, "\n", '=', key, value, sizeof(value)) != 0) return -1;
  const char *open = strchr(value, '[');
  // Searching from the end keeps inner brackets: "[a[1]]" gives "a[1]".
  const char *close = strrchr(value, ']');
  if (open == nullptr || close == nullptr || close < open) return -1;
  size_t len = (size_t)(close - open - 1);
  if (len + 1 > size) return -1;
  memcpy(out, open + 1, len);
  out[len] = '\0';
  return 0;
}

/* Parts are not masked to 16 bits: an oversized part spills into the next. */
uint64_t str_version_to_u64(const char *text)
{
  if (text == nullptr) return 0;
  // At most three dots means at most four parts, which keeps n inside the array.
  if (str_count_set(text, ".") > 3) return 0;
  std::string copy(text);
  uint64_t parts[4] = {0, 0, 0, 0};
  for (size_t start = 0, n = 0;; n++) {
    size_t dot = copy.find('.', start);
    // Ends the part here so the conversion below sees only its digits.
    if (dot != std::string::npos) copy[dot] = '\0';
    parts[n] = (uint64_t)(int64_t)str_atoi(copy.c_str() + start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A leading zero part gives the same 0 as unusable text, so "0.9" and "0.1" compare equal.
  if (parts[0] == 0) return 0;
  return parts[0] * (1ULL << 48) + parts[1] * (1ULL << 32) + parts[2] * (1ULL << 16) + parts[3];
}

int str_version_cmp(const char *a, const char *b)
{
  uint64_t va = str_version_to_u64(a), vb = str_version_to_u64(b);
  return va < vb ? -1 : (va > vb ? 1 : 0);
}

}  // extern "C"
