/* Registries of shell variables: read-only variables (rvar_t, "show"),
 * settable variables (dvar_t, "set" and the web console's settings page) and
 * callable functions (fvar_t, "call"). A registry keeps pointers to records
 * its callers own, in the order of registration, and never frees them. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_list.h"
#include "libpal/value/value2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libsh_ctx; /* a shell session */

/* Read-only variable: the getter returns a new text (os_free) or null. */
typedef char *(*rvar_getter_fn)(void);
typedef struct rvar_t {
  const char *name;
  const char *desc;
  rvar_getter_fn getter;
} rvar_t;

/* Callable function: argv[0] is the function's name. */
typedef int (*fvar_func_fn)(struct libsh_ctx *session, int argc, char **argv);
typedef struct fvar_t {
  const char *name;
  const char *desc;
  fvar_func_fn func;
} fvar_t;

enum {
  DVAR_TYPE_ENUM = 1,     /* the value is one of the '|'-separated range items */
  DVAR_ERR_SIZE = 4096,   /* size of the error text of a set */
  DVAR_VALUE_SIZE = 8192, /* size of the buffer a getter receives */
};
/* 0, or non-zero with a reason in err (DVAR_ERR_SIZE bytes). */
typedef int (*dvar_setter_fn)(const char *value, char *err);
typedef void (*dvar_getter_fn)(char *buf, int size);
/* Settable variable. value is used when setter (to set) or getter (to read)
 * is null. */
typedef struct dvar_t {
  const char *name;
  int type;
  const char *range; /* may be null */
  const char *desc;  /* may be null */
  dvar_setter_fn setter;
  dvar_getter_fn getter;
  value2 value;
} dvar_t;

typedef struct rvar_mgr rvar_mgr;
typedef struct dvar_mgr dvar_mgr;
typedef struct fvar_mgr fvar_mgr;

/* Common rules: add returns 0, or -1 for a name already registered or a
 * record that cannot work (logged); names compare exactly; the list and text
 * results are new (str_list_free, os_free). */

rvar_mgr *rvar_mgr_new(void);
void rvar_mgr_free(rvar_mgr *mgr);
int rvar_add(rvar_mgr *mgr, rvar_t *var);
rvar_t *rvar_find(const rvar_mgr *mgr, const char *name);
int rvar_exists(const rvar_mgr *mgr, const char *name);
str_list *rvar_names(const rvar_mgr *mgr);
/* "show %s -- %s\n" per variable (no " -- " without a description). */
char *rvar_help(const rvar_mgr *mgr);
/* The getter's text, or null when the name is unknown. */
char *rvar_get(const rvar_mgr *mgr, const char *name);

dvar_mgr *dvar_mgr_new(void);
void dvar_mgr_free(dvar_mgr *mgr);
int dvar_add(dvar_mgr *mgr, dvar_t *var);
dvar_t *dvar_find(const dvar_mgr *mgr, const char *name);
str_list *dvar_names(const dvar_mgr *mgr);
/* "set %s [%s] -- %s\n" per variable (no " -- " without a description). */
char *dvar_help(const dvar_mgr *mgr);
/* The setter's result (or value2_set_str's); -12 with a reason in err for an
 * unknown name; -1 when the variable cannot be set. The value is not checked
 * against the range. */
int dvar_set(const dvar_mgr *mgr, const char *name, const char *value, char *err);
/* The current value as text into buf (DVAR_VALUE_SIZE bytes are passed by
 * the registry itself). */
void dvar_get(const dvar_t *var, char *buf, size_t size);
/* The range split at '|', or null when the name is unknown or has no range. */
str_list *dvar_range(const dvar_mgr *mgr, const char *name);
/* "%s=%s\n" per variable, the value quoted when it holds a blank, tab or ';'. */
char *dvar_dump(const dvar_mgr *mgr);
/* The JSON list of the settings page. */
char *dvar_json(const dvar_mgr *mgr);

fvar_mgr *fvar_mgr_new(void);
void fvar_mgr_free(fvar_mgr *mgr);
int fvar_add(fvar_mgr *mgr, fvar_t *var);
fvar_t *fvar_find(const fvar_mgr *mgr, const char *name);
int fvar_exists(const fvar_mgr *mgr, const char *name);
str_list *fvar_names(const fvar_mgr *mgr);
/* "%s %s -- %s\n" per function, with the prefix first (no " -- " without a
 * description). */
char *fvar_help(const fvar_mgr *mgr, const char *prefix);
/* The function's result, or -12 for an unknown name. */
int fvar_call(const fvar_mgr *mgr, const char *name, struct libsh_ctx *session, int argc, char **argv);

#ifdef __cplusplus
}
#endif
