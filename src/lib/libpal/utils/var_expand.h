/* Expansion of variables in a text: "$name", "${name}" and "%name%", through
 * the environment or a lookup the caller supplies. Expansion never fails: a
 * variable without a value stays visible in the result. */
#pragma once
#include <stddef.h>

#include "libpal/string/str_safe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new string (freed by the expander with os_free), or NULL for no value. */
typedef char *(*str_var_lookup_fn)(const char *name, void *user);

/* "$" forms; a new string (os_free), empty when the result is empty. */
char *str_expand_vars_imp(const char *text, str_var_lookup_fn lookup, void *user);
/* Appends the value of name to out, or "${name}" with a record when it has
 * none (text is the whole text, for the record). 0, or -1 when no value. */
int str_var_get(str_buf *out, const char *text, const char *name, str_var_lookup_fn lookup, void *user);

/* A copy of the environment value, or NULL. */
char *str_env_lookup(const char *name, void *user);
/* "?*" for every name: expansion then gives a glob pattern. */
char *str_glob_lookup(const char *name, void *user);

char *str_expand_env(const char *text);
char *str_expand_glob(const char *text);
/* The expansion copied into out with the strict copy: 0, or 34 when it does
 * not fit (out is then empty). */
int str_expand_env_copy(const char *text, char *out, size_t size);
int str_expand_vars_glob(const char *text, char *out, size_t size);

/* "%" forms: "%name%" is replaced by its value or left as it is; "%%" gives
 * nothing. */
char *str_expand_pct_vars(const char *text, str_var_lookup_fn lookup, void *user);
char *str_expand_pct_env(const char *text);
int str_expand_pct_env_copy(const char *text, char *out, size_t size);

#ifdef __cplusplus
}
#endif
