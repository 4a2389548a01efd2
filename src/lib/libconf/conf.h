/* Configuration files through one handle type: conf_handle over
 * interchangeable backends described by a table of operations (conf_ops).
 * The backend is chosen by the file name; lookups by section and key always
 * take a default. The ini backend is the only one. */
#pragma once
#include <stdint.h>

#include "libpal/string/str_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A line the backend read past that a strict reader refuses: the reader of
 * every file goes on as it always has, and a caller that must not run on
 * settings other than the file says refuses the file for it. */
enum {
  CONF_LINE_UNREADABLE = 1, /* no section header, key=value pair, comment or blank line: left out;
                               also a header with more after its first ']' (read as the
                               name up to it) and a line holding a NUL byte (read up to it) */
  CONF_LINE_REPEATED = 2,   /* a key read again in its section: the later value stands */
  CONF_LINE_NO_SECTION = 3, /* a key before the first section header */
};
typedef struct conf_line_fault {
  int32_t kind;        /* CONF_LINE_* */
  int32_t line;        /* line of the file */
  int32_t earlier;     /* CONF_LINE_REPEATED: the line the key was read from before; else 0 */
  const char *section; /* the section the line stood in; "" before the first header */
  const char *text;    /* CONF_LINE_UNREADABLE: the line, trimmed (any bytes but line
                          ends; a NUL shows as "\x00"); else the key. As a log line
                          may quote it: a secret's value shows as "***"
                          (str_secret_words_masked; a line right after a
                          secret's name without a value, "***" whole). Owned
                          by the handle. */
} conf_line_fault;

/* One backend. Slot order is fixed. */
typedef struct conf_ops {
  int32_t type; /* the ini backend is 0 */
  /* 0 when the backend takes a file of that name. */
  int (*probe)(const char *name);
  /* Backend handle or null; create asks for an empty file when none exists. */
  void *(*open_file)(const char *path, int create);
  void *(*open_text)(const char *text);
  void (*close)(void *h);
  /* The value text (owned by the handle), or def itself. */
  const char *(*get)(void *h, const char *section, const char *key, const char *def);
  int (*set)(void *h, const char *section, const char *key, const char *value); /* 0 or -1 */
  str_vector *(*sections)(void *h);                                             /* new vector or null */
  str_vector *(*keys)(void *h, const char *section);                            /* new vector or null */
  int (*delete_section)(void *h, const char *section);                          /* 0 when something was deleted */
  int (*delete_key)(void *h, const char *section, const char *key);             /* 0 or -1 */
  int (*rename_section)(void *h, const char *old_name, const char *new_name);   /* 0 or negative */
  int (*rename_key)(void *h, const char *section, const char *old_name, const char *new_name);
  char *(*dump)(void *h); /* new text, freed by the caller with os_free */
  int (*save)(void *h);   /* 0 or -1 */
  /* Line of the file the key (or, with a null key, the section) was read
   * from; 0 when it was not read from a file. */
  int (*line)(void *h, const char *section, const char *key);
  /* Faults met while reading (also those not kept), and the i-th kept one in
   * file order (0, or -1 past the last kept). Null: the backend keeps none. */
  int (*fault_count)(void *h);
  int (*fault)(void *h, int i, conf_line_fault *out);
} conf_ops;

typedef struct conf_handle {
  void *handle;
  const conf_ops *ops;
} conf_handle;

/* Type id of the ini backend, for conf_load_str. */
enum { CONF_TYPE_INI = 0 };

/* Largest settings or project file read: a larger one (also one that grows
 * past it while read, or a pipe that brings more) is refused before it is
 * read whole or parsed further. A client names such files. */
enum { CONF_FILE_MAX = 16 * 1024 * 1024 };
/* A settings or project file whole, NUL-terminated, its length to *length;
 * freed with os_free. Null when it cannot be read, and with errno EFBIG (the
 * refusal on standard error) when it holds more than CONF_FILE_MAX bytes. */
void *conf_file_read(const char *path, uint64_t *length);
/* The refusal of a settings or project file past CONF_FILE_MAX, on standard
 * error; errno is set to EFBIG. */
void conf_file_too_large(const char *path);

conf_handle *conf_load(const char *path);
/* The first registered backend whose probe takes the name opens the file;
 * null when none takes it or the open fails. */
conf_handle *conf_load_imp(const char *name, int create);
/* Configuration text through the backend of that type id. */
conf_handle *conf_load_str(const char *text, int32_t type);
int conf_free(conf_handle *h); /* 0 */

const char *conf_get(conf_handle *h, const char *section, const char *key, const char *def);
/* name is "section<TAB>key", or "section:key" when it holds no TAB; a name
 * with neither gives def. */
const char *conf_get_str(conf_handle *h, const char *name, const char *def);
int32_t conf_get_int(conf_handle *h, const char *name, int32_t def);
int32_t conf_get_sec_int(conf_handle *h, const char *section, const char *key, int32_t def);
/* A size with a unit suffix ("4G", "512k"); 64 bits wide so sizes of 2 GiB and
 * more come back whole. */
int64_t conf_get_size(conf_handle *h, const char *name, int64_t def);
/* Values of the section's keys that are all decimal digits, in key order,
 * without empty or repeated values; a new vector, or null. */
str_vector *conf_get_section_values(conf_handle *h, const char *section);
int conf_has_section(conf_handle *h, const char *section); /* 1 or 0 */
/* The section's keys in file order; a new vector, or null. */
str_vector *conf_get_keys(conf_handle *h, const char *section);
/* Line of the file the key was read from, or 0. */
int conf_key_line(conf_handle *h, const char *section, const char *key);

/* How many faulty lines the file held: every one counts, though only the
 * first few are kept (conf_line_fault_get); 0 for a handle made otherwise. */
int conf_line_fault_count(conf_handle *h);
/* The i-th kept fault, in file order: 0, or -1 (out zeroed) past the last. */
int conf_line_fault_get(conf_handle *h, int i, conf_line_fault *out);

/* The reader the logger takes for its "log" section (a log2_conf_ops table;
 * install it with log2_set_conf_ops). */
const struct log2_conf_ops *conf_log2_reader(void);

#ifdef __cplusplus
}
#endif
