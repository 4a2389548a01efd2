/* Pattern matching on texts: shell-style globs (with "|"-separated pattern
 * lists) and POSIX extended regular expressions. Results are 1 (match) or 0. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int pl_glob_match(const char *pattern, const char *text, int nocase, int log);
int str_glob_list_match(const char *text, const char *patterns, int nocase, int log);
int str_glob_list(const char *text, const char *patterns);
int str_glob_list_nocase(const char *text, const char *patterns);

int regmatch_imp(const char *pattern, const char *text, int icase);
int regmatch(const char *text, const char *pattern);
int regmatch_icase(const char *text, const char *pattern);

#ifdef __cplusplus
}
#endif
