/* In-place text edits (trims, case, removal, collapse, stripping), comparisons
 * and searches, and the few calls that build new strings (concatenation,
 * replacement). Characters are bytes; only ASCII letters fold. */
#include <ctype.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/string/str_list.h"

namespace {

// Edits, searches and builds NUL-terminated byte strings in plain C style. The in-place edits
// write over the caller's buffer and return the same pointer; removals go through one copying
// filter and trims through one predicate-driven routine, so both kinds only shorten the text.
// Case-insensitive searches and comparisons share one ASCII folding helper, and the two whole-word
// searches share a template that takes the substring search as a parameter. Building calls measure
// the result first, then allocate or check the room, then copy. No state is kept between calls.
inline int lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Takes unsigned char so that bytes of 128 and above reach isalnum as values it accepts, not as
// negative numbers.
inline bool is_word_char(unsigned char c) { return isalnum(c) || c == '_'; }

// strchr also matches the terminator of the set, so NUL is excluded first; otherwise it would
// count as a member of every set. A null set has no members.
inline bool in_set(const char *set, char c) { return c != '\0' && set != nullptr && strchr(set, c) != nullptr; }

int is_quote(int c) { return c == '"' || c == '\''; }

int is_space(int c) { return isspace(c); }

/* Keeps the bytes for which keep() holds, in order. */
template <typename Keep>
char *filter(char *text, Keep keep)
{
  if (text == nullptr) return nullptr;
  // The write position never passes the read position, so copying within the same buffer cannot
  // overwrite bytes still to be read.
  char *w = text;
  for (const char *r = text; *r; r++)
    if (keep(*r)) *w++ = *r;
  *w = '\0';
  return text;
}

/* strstr with ASCII case folding. */
const char *find_nocase(const char *text, const char *sub)
{
  size_t n = strlen(sub);
  for (const char *p = text; *p; p++) {
    // The inner loop cannot run past the end of text: its NUL differs from every byte of sub
    // before n.
    size_t i = 0;
    while (i < n && lower(p[i]) == lower(sub[i])) i++;
    if (i == n) return p;
  }
  // Reached with n == 0 only when text is empty; like strstr, an empty sub then matches at the
  // start.
  return n == 0 ? text : nullptr;
}

// Finds an occurrence whose neighbours on both sides are not letters, digits or underscores. With
// "cat" in "concat cat", the hit at 3 is rejected because 'n' precedes it, and the hit at 7 is
// returned.
template <typename Find>
char *find_word(const char *text, const char *word, Find find)
{
  if (text == nullptr || word == nullptr || *word == '\0') return nullptr;
  size_t n = strlen(word);
  // A rejected hit moves the search on by one byte, so overlapping occurrences are tried too. The
  // word is not empty, so p + 1 is at most the terminator.
  for (const char *p = find(text, word); p != nullptr; p = find(p + 1, word)) {
    bool left_ok = p == text || !is_word_char(p[-1]);
    if (left_ok && !is_word_char(p[n])) return const_cast<char *>(p);
  }
  return nullptr;
}

}  // namespace

extern "C" {

char *str_tolower(char *text)
{
  if (text == nullptr) return nullptr;
  for (char *p = text; *p; p++) *p = (char)lower(*p);
  return text;
}

/* Bytes of 128 and above are never trimmed: predicates from <ctype.h> are
 * undefined for them and they may be part of a UTF-8 sequence. */
char *str_trim_by(char *text, int (*pred)(int), char ch)
{
  if (text == nullptr) return nullptr;
  auto trims = [&](unsigned char c) {
    // The c != 0 test stops both scans at the terminator and also makes a ch of '\0' mean "no
    // extra character", which the wrappers below rely on.
    return c != 0 && c < 128 && ((pred != nullptr && pred(c)) || c == (unsigned char)ch);
  };
  char *start = text;
  while (trims(*start)) start++;
  // Measured after the leading skip, so a text made up only of trimmed characters gives 0 here and
  // ends up empty.
  size_t len = strlen(start);
  while (len > 0 && trims(start[len - 1])) len--;
  // The ranges may overlap, hence memmove. For "  ab " start is 2 bytes in and len is 2, so only
  // "ab" moves and the terminator is written separately.
  memmove(text, start, len);
  text[len] = '\0';
  return text;
}

char *str_trim(char *text) { return str_trim_by(text, is_space, '\0'); }

char *str_trim_quotes(char *text) { return str_trim_by(text, is_quote, '\0'); }

char *str_rtrim_set(char *text, const char *set)
{
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  while (len > 0 && in_set(set, text[len - 1])) len--;
  text[len] = '\0';
  return text;
}

// Carriage return and line feed are not in this set, so a text ending in a newline keeps it and
// the blanks before it.
char *str_rtrim_space(char *text) { return str_rtrim_set(text, " \t\v\f"); }

char *str_remove_set(char *text, const char *set)
{
  return filter(text, [set](char c) { return !in_set(set, c); });
}

char *str_remove_chr(char *text, char ch)
{
  return filter(text, [ch](char c) { return c != ch; });
}

char *str_remove_chrs(char *text, const char *set)
{
  // A null set leaves the text as it is. Each character of the set costs one full pass over the
  // text.
  if (text == nullptr || set == nullptr) return text;
  for (const char *s = set; *s; s++) str_remove_chr(text, *s);
  return text;
}

char *str_collapse_chr(char *text, char ch)
{
  if (text == nullptr) return nullptr;
  char prev = '\0';
  char *w = text;
  for (const char *r = text; *r; r++) {
    // Drops a ch only when the byte read just before was also ch, so "a//b///c" with '/' becomes
    // "a/b/c". Runs of other characters stay.
    if (!(*r == ch && prev == ch)) *w++ = *r;
    prev = *r;
  }
  *w = '\0';
  return text;
}

char *str_strip_ends(char *text)
{
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  // Removes the first and last byte whatever they are. Lengths 0 to 2 leave nothing, and handling
  // them here keeps len - 2 from wrapping below zero.
  if (len < 3) {
    text[0] = '\0';
    return text;
  }
  memmove(text, text + 1, len - 2);
  text[len - 2] = '\0';
  return text;
}

char *str_strip_pair(char *text, char first, char last)
{
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  // The length test keeps a single character, such as a lone quote, from serving as both ends of
  // the pair.
  if (len >= 2 && text[0] == first && text[len - 1] == last) {
    memmove(text, text + 1, len - 2);
    text[len - 2] = '\0';
  }
  return text;
}

char *str_strip_suffix(char *text, const char *suffix)
{
  // str_ends_with returns 0 for a null suffix, so strlen is not reached with one.
  if (text != nullptr && str_ends_with(text, suffix)) text[strlen(text) - strlen(suffix)] = '\0';
  return text;
}

char *str_delete(char *text, size_t pos, size_t n)
{
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  if (pos >= len) return text;
  // Comparing with len - pos rather than adding pos + n avoids overflow, so a huge n means "to the
  // end".
  if (n > len - pos) n = len - pos;
  // The + 1 carries the terminator along: deleting 3 at position 2 of "abcdef" moves 2 bytes, 'f'
  // and NUL, giving "abf".
  memmove(text + pos, text + pos + n, len - pos - n + 1);
  return text;
}

char *str_replace_chr(char *text, char from, char to)
{
  if (text == nullptr || from == '\0') return text;
  // With to as '\0' the scan still goes on to the original end, so every from becomes a terminator
  // and the text reads as cut at the first one.
  for (char *p = text; *p; p++)
    if (*p == from) *p = to;
  return text;
}

/* The result must fit the buffer: a text that fills it (length size - 1)
 * has its last character replaced instead of overflowing. */
int str_add_chr_not_exist_tail(char *text, size_t size, char ch)
{
  if (text == nullptr) return -1;
  // Bounded by size, so a buffer without a terminator gives len == size and fails the check below.
  size_t len = strnlen(text, size);
  size_t slen = size;
  if (!(len + 1 <= slen && slen >= 2)) {
    LOGE("pal", "expr[%s]: chk_assert failed\n", "len+1 <= slen || slen >= 2");
    pl_dump_stack();
    return -1;
  }
  if (len == 0) {
    text[0] = ch;
    text[1] = '\0';
  } else if (text[len - 1] != ch) {
    if (len + 1 == slen) {
      text[len - 1] = ch;
    } else {
      text[len] = ch;
      text[len + 1] = '\0';
    }
  }
  return 0;
}

int str_equal_nocase(const char *a, const char *b)
{
  // Two null pointers are equal; null and an empty text are not.
  if (a == nullptr || b == nullptr) return a == b;
  while (*a && lower(*a) == lower(*b)) a++, b++;
  // The loop stops at the end of a or at the first difference, so this holds only when both texts
  // ended together.
  return lower(*a) == lower(*b);
}

int str_starts_with(const char *text, const char *prefix)
{
  if (text == nullptr || prefix == nullptr) return 0;
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* A space in the text ends the comparison: only the first word is matched. */
int str_starts_with_nocase(const char *text, const char *prefix)
{
  if (text == nullptr || prefix == nullptr) return 0;
  size_t i = 0;
  for (; prefix[i] != '\0'; i++) {
    // Since a space in text always breaks, a prefix that itself contains a space never matches.
    if (text[i] == ' ' || lower(text[i]) != lower(prefix[i])) break;
  }
  return prefix[i] == '\0';
}

int str_ends_with(const char *text, const char *suffix)
{
  if (text == nullptr || suffix == nullptr) return 0;
  size_t tl = strlen(text), sl = strlen(suffix);
  return sl <= tl && memcmp(text + tl - sl, suffix, sl) == 0;
}

/* A space in either text ends the comparison: only the last word is matched. */
int str_ends_with_nocase(const char *text, const char *suffix)
{
  if (text == nullptr || suffix == nullptr) return 0;
  size_t ti = strlen(text), si = strlen(suffix);
  while (si > 0 && ti > 0) {
    char t = text[ti - 1], s = suffix[si - 1];
    if (t == ' ' || s == ' ' || lower(t) != lower(s)) break;
    ti--, si--;
  }
  return si == 0;
}

int str_is_all_chr(const char *text, char ch)
{
  if (text == nullptr || *text == '\0') return 0;
  for (; *text; text++)
    if (*text != ch) return 0;
  return 1;
}

// Returns 0 when text equals one whole item and -1 otherwise, unlike the 1 or 0 of the
// neighbouring predicates. Items are compared exactly, without trimming.
int str_in_list(const char *text, const char *list, char sep)
{
  if (text == nullptr || list == nullptr) return -1;
  size_t n = strlen(text);
  for (const char *item = list;;) {
    const char *end = strchr(item, sep);
    size_t len = end ? (size_t)(end - item) : strlen(item);
    if (len == n && memcmp(item, text, n) == 0) return 0;
    // For a sep of '\0', strchr returns the terminator rather than null, so the second test is
    // what keeps item from stepping past the end of the list.
    if (end == nullptr || sep == '\0') return -1;
    item = end + 1;
  }
}

char *str_find_word(const char *text, const char *word)
{
  return find_word(text, word, [](const char *t, const char *w) -> const char * { return strstr(t, w); });
}

char *str_find_word_nocase(const char *text, const char *word) { return find_word(text, word, find_nocase); }

char *str_istr(const char *text, const char *sub)
{
  const char *pstr = text, *psubstr = sub;
  PL_ASSERT(pstr!=NULL);
  PL_ASSERT(psubstr!=NULL);
  if (strlen(psubstr) > strlen(pstr)) return nullptr;
  return const_cast<char *>(find_nocase(pstr, psubstr));
}

char *str_pbrk_set(const char *text, const char *set)
{
  if (text == nullptr || set == nullptr) return nullptr;
  // The order of the set decides, not the position in text: for "a,b;c" and the set ";," the
  // result is the ';' at 3, although ',' comes earlier.
  for (const char *s = set; *s; s++) {
    const char *p = strchr(text, *s);
    if (p != nullptr) return const_cast<char *>(p);
  }
  return nullptr;
}

char *str_rpbrk(const char *text, const char *set)
{
  if (text == nullptr || set == nullptr) return nullptr;
  for (size_t i = strlen(text); i > 0; i--)
    if (in_set(set, text[i - 1])) return const_cast<char *>(text + i - 1);
  return nullptr;
}

size_t str_count_set(const char *text, const char *set)
{
  if (text == nullptr) return 0;
  size_t n = 0;
  for (; *text; text++) n += in_set(set, *text);
  return n;
}

char *str_get_head(const char *text, char *buf, size_t size)
{
  const char *info = text;
  size_t blen = size;
  PL_ASSERT(info!=NULL);
  PL_ASSERT(buf!=NULL);
  PL_ASSERT(blen>0);
  size_t w = 0;
  // The bound counts bytes read, including dropped line breaks: "ab\r\ncd" with size 5 reads four
  // bytes and gives "ab". Line breaks are skipped, not treated as an end.
  for (size_t r = 0; r + 1 < blen && info[r] != '\0'; r++)
    if (info[r] != '\r' && info[r] != '\n') buf[w++] = info[r];
  buf[w] = '\0';
  return buf;
}

char *str_concat_dup(const char *a, const char *b)
{
  if (a == nullptr) return nullptr;
  size_t la = strlen(a), lb = b ? strlen(b) : 0;
  char *p = (char *)os_malloc(la + lb + 1);
  if (p == nullptr) return nullptr;
  memcpy(p, a, la);
  if (lb) memcpy(p + la, b, lb);
  p[la + lb] = '\0';
  return p;
}

char *str_add_chr_dup(const char *s, char ch)
{
  if (s == nullptr || ch == '\0') return nullptr;
  size_t n = strlen(s);
  char *p = (char *)os_malloc(n + 2);
  if (p == nullptr) return nullptr;
  memcpy(p, s, n);
  p[n] = ch;
  p[n + 1] = '\0';
  return p;
}

/* An empty pattern occurs everywhere and nowhere: it is refused. A limit of
 * 0 or less replaces every occurrence. */
char *str_replace_all(const char *text, const char *pattern, const char *repl, int limit, char *out, size_t size)
{
  if (text == nullptr || pattern == nullptr || repl == nullptr) return nullptr;
  // With an empty pattern the counting loop below would never advance.
  PL_CHK_ASSERT(*pattern != '\0', nullptr);
  const size_t tl = strlen(text), pl = strlen(pattern), rl = strlen(repl);
  size_t count = 0;
  for (const char *p = strstr(text, pattern); p != nullptr && (limit <= 0 || count < (size_t)limit);
       p = strstr(p + pl, pattern))
    count++;
  // Hits do not overlap, so the subtraction cannot go below zero. Replacing "." by "--" in "a.b.c"
  // gives 5 - 2 + 4 = 7, and a caller buffer then needs 8 bytes.
  const size_t len = tl - count * pl + count * rl;
  if (out == nullptr) {
    out = (char *)os_malloc(len + 1);
    if (out == nullptr) return nullptr;
  } else if (size < len + 1) {
    return nullptr;
  }
  /* The source may not overlap a caller buffer; build left to right. */
  char *w = out;
  const char *r = text;
  for (size_t i = 0; i < count; i++) {
    // Repeats the scan of the counting loop from the same positions, so a hit exists for each of
    // the count rounds and needs no null check.
    const char *hit = strstr(r, pattern);
    memcpy(w, r, (size_t)(hit - r));
    w += hit - r;
    memcpy(w, repl, rl);
    w += rl;
    r = hit + pl;
  }
  memcpy(w, r, tl - (size_t)(r - text));
  w += tl - (size_t)(r - text);
  *w = '\0';
  return out;
}

char *str_relace(const char *text, const char *pattern, const char *repl)
{
  return str_replace_all(text, pattern, repl, 0, nullptr, 0);
}

}  // extern "C"
