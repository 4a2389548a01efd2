/* Glob matching ("*", "?", "[...]" classes, backslash escapes) that backtracks
 * only to the most recent "*", so it runs in O(pattern x text) without
 * recursion; "|"-separated pattern lists; POSIX extended regex matching. */
#include <errno.h>
#include <regex.h>
#include <string.h>

#include <string>

#include "libpal/env/pal_log.h"
#include "libpal/regex/pl_regex.h"

namespace {

inline unsigned char fold(unsigned char c, bool nocase)
{
  return (nocase && c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

/* Matches text character c against the class whose first span starts at
 * cls (after "[" and any "!"). Sets *end past the closing "]"; returns -1
 * when the pattern ends inside the class (the "[" is then a literal). */
int match_class(const unsigned char *cls, unsigned char c, bool nocase, const unsigned char **end)
{
  bool hit = false;
  unsigned char a = *cls++;
  do {
    if (a == '\0') return -1;
    unsigned char b = a;
    if (cls[0] == '-' && cls[1] != ']') {
      b = cls[1];
      if (b == '\0') return -1;
      cls += 2;
    }
    unsigned char la = fold(a, nocase), lb = fold(b, nocase);
    if (la <= c && c <= lb) hit = true;
  } while ((a = *cls++) != ']');
  *end = cls;
  return hit ? 1 : 0;
}

bool glob(const char *pattern, const char *text, bool nocase, bool log)
{
  auto pat = (const unsigned char *)pattern;
  auto str = (const unsigned char *)text;
  const unsigned char *back_pat = nullptr, *back_str = nullptr;
  for (;;) {
    unsigned char c = fold(*str++, nocase);
    unsigned char d = *pat++;
    bool literal = false;
    switch (d) {
      case '?':
        if (c == '\0') {
          if (log) LOGD("pal", "Wildcard: anything but nul");
          return false;
        }
        continue;
      case '*':
        if (*pat == '\0') return true;
        back_pat = pat;
        back_str = --str; /* the run may be empty */
        continue;
      case '[': {
        if (c == '\0') {
          if (log) LOGD("pal", "Character class: No possible match");
          return false;
        }
        bool inverted = *pat == '!';
        const unsigned char *end = nullptr;
        int r = match_class(pat + inverted, c, nocase, &end);
        if (r < 0) {
          literal = true; /* unterminated class: "[" stands for itself */
          break;
        }
        if ((r == 1) != inverted) {
          pat = end;
          continue;
        }
        break; /* mismatch */
      }
      case '\\':
        /* A backslash that ends the pattern stands for itself. */
        if (*pat != '\0') d = *pat++;
        literal = true;
        break;
      default:
        literal = true;
        break;
    }
    if (literal) {
      d = fold(d, nocase);
      if (c == d) {
        if (d == '\0') return true;
        continue;
      }
    }
    if (c == '\0' || back_pat == nullptr) {
      if (log) LOGD("pal", "d=[%c] c=[%c] back_pat=%d return false", d ? d : ' ', c ? c : ' ', back_pat != nullptr);
      return false;
    }
    /* Let the last "*" take one more character and retry from there. */
    pat = back_pat;
    str = ++back_str;
  }
}

}  // namespace

extern "C" {

int pl_glob_match(const char *pattern, const char *text, int nocase, int log)
{
  if (pattern == nullptr || text == nullptr) return 0;
  return glob(pattern, text, nocase != 0, log != 0) ? 1 : 0;
}

int str_glob_list_match(const char *text, const char *patterns, int nocase, int log)
{
  if (text == nullptr || patterns == nullptr) return 0;
  /* Each pattern is matched in place: the "|" that ends it is copied out
   * only when needed, so short lists need no allocation. */
  char one[512];
  for (const char *p = patterns;;) {
    const char *bar = strchr(p, '|');
    size_t len = bar ? (size_t)(bar - p) : strlen(p);
    if (bar == nullptr) return pl_glob_match(p, text, nocase, log);
    std::string big;
    const char *pat = one;
    if (len < sizeof(one)) {
      memcpy(one, p, len);
      one[len] = '\0';
    } else {
      big.assign(p, len);
      pat = big.c_str();
    }
    if (pl_glob_match(pat, text, nocase, log)) return 1;
    p = bar + 1;
  }
}

int str_glob_list(const char *text, const char *patterns) { return str_glob_list_match(text, patterns, 0, 0); }

int str_glob_list_nocase(const char *text, const char *patterns) { return str_glob_list_match(text, patterns, 1, 0); }

int regmatch_imp(const char *pattern, const char *text, int icase)
{
  if (pattern == nullptr || text == nullptr) return 0;
  regex_t re;
  int flags = REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0);
  if (regcomp(&re, pattern, flags) != 0) {
    errno = EINVAL; /* regcomp reports through its return code only */
    LOG2((uint32_t)LOG2_ERR | LOG2_F_ERRNO, "pal", "regcomp");
    return 0;
  }
  int r = regexec(&re, text, 0, nullptr, 0);
  regfree(&re);
  return r == 0 ? 1 : 0;
}

int regmatch(const char *text, const char *pattern) { return regmatch_imp(pattern, text, 0); }

int regmatch_icase(const char *text, const char *pattern) { return regmatch_imp(pattern, text, 1); }

}  // extern "C"
