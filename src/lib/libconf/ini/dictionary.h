/* The ini backend's dictionary: parallel arrays of keys, values and the
 * comment lines that stood before each entry, so a file can be written back
 * with its comments, and an index that finds a key's slot in constant time
 * on average. Section entries have the section name as key and no value;
 * key entries are keyed "section<TAB>key". */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A line the reader took past that a strict reader refuses (the kinds are
 * the configuration front end's CONF_LINE_*): kept so that a caller that
 * must not run on settings other than the file says can name them. */
enum {
  INI_LINE_UNREADABLE = 1, /* no section header, key=value pair, comment or blank line */
  INI_LINE_REPEATED = 2,   /* a key read again in its section: the later value stands */
  INI_LINE_NO_SECTION = 3, /* a key before the first section header */
};
typedef struct ini_line_fault {
  int32_t kind;
  int32_t line;    /* line of the file */
  int32_t earlier; /* INI_LINE_REPEATED: the line the key was read from before; else 0 */
  char *section;   /* the section the line stood in; "" before the first header */
  char *text;      /* INI_LINE_UNREADABLE: the line, trimmed; else the key; as a log
                      line may quote it (see conf_line_fault) */
} ini_line_fault;

/* Faults kept with their text; past these only the count grows, so a file
 * of nothing but garbage costs no more than its first lines. */
enum { INI_LINE_FAULTS_MAX = 256 };

typedef struct ini_dictionary {
  int32_t n;       /* entries in use */
  uint64_t size;   /* slots */
  char **values;   /* null for a section entry */
  char **keys;     /* null marks a free slot */
  char **comments; /* comment and blank lines before the entry, or null */
  uint32_t *hashes;
  int32_t *lines;         /* line of the file the entry was read from; 0 when set otherwise */
  char *trailing_comment; /* comment and blank lines after the last entry, or null */
  ini_line_fault *faults; /* the first INI_LINE_FAULTS_MAX, in file order, or null */
  int32_t nfaults;        /* kept in faults */
  int32_t faults_total;   /* met while reading, also those not kept */
  /* Open-addressing table (linear probing) of slot numbers plus one, 0 for
   * an empty cell, over index_mask + 1 cells: a key's place in it comes from
   * a hash keyed with a secret of the process, so a file cannot pile its
   * keys onto one probe run. Kept by the functions below only. */
  uint32_t *index;
  uint64_t index_mask;
} ini_dictionary;

enum { INI_DICT_MIN_SIZE = 128 };

/* One-at-a-time hash over the key's bytes taken as signed characters; 0 for null. */
uint32_t ini_dict_hash(const char *key);

/* A dictionary of size slots (INI_DICT_MIN_SIZE when smaller); null on failure. */
ini_dictionary *ini_dict_new(uint64_t size);
void ini_dict_free(ini_dictionary *d);

/* Slot index of the key (the lowest, should a rekey have made two slots
 * hold it), or -1. */
int64_t ini_dict_find(const ini_dictionary *d, const char *key);
/* The stored value text, or def when the key is missing (a section entry gives null). */
const char *ini_dict_get(const ini_dictionary *d, const char *key, const char *def);
const char *ini_dict_get_comment(const ini_dictionary *d, const char *key);
/* Replaces the value of an existing key (its comment stays) or adds a new
 * entry with copies of key, value and comment; 0, or -1 when memory runs out
 * (the dictionary is then unchanged). */
int ini_dict_set(ini_dictionary *d, const char *key, const char *value, const char *comment);
/* Line of the file the entry was read from: 0 for an entry set by a caller
 * or a key that is missing. Setting it on a missing key does nothing. */
int32_t ini_dict_line(const ini_dictionary *d, const char *key);
void ini_dict_set_line(ini_dictionary *d, const char *key, int32_t line);
/* Frees the slot of the key, if any. */
void ini_dict_unset(ini_dictionary *d, const char *key);
/* Replaces the key of slot i, keeping value and comment; 0 or -1. */
int ini_dict_rekey(ini_dictionary *d, uint64_t i, const char *key);
/* Takes over text (allocated with os_malloc) as the trailing comment. */
void ini_dict_set_trailing(ini_dictionary *d, char *text);

/* Counts a fault of the reading and keeps a copy of it while fewer than
 * INI_LINE_FAULTS_MAX are kept (section and text may be null: ""). A copy
 * that cannot be made is only counted. */
void ini_dict_add_fault(ini_dictionary *d, int32_t kind, int32_t line, int32_t earlier, const char *section,
                        const char *text);

/* Index cells this thread has looked at in lookups so far: what a lookup
 * costs, counted for tests. */
uint64_t ini_dict_probes(void);

/* Section entries (keys without a TAB) in slot order. */
int ini_dict_nsections(const ini_dictionary *d);
const char *ini_dict_section_name(const ini_dictionary *d, int i);

#ifdef __cplusplus
}
#endif
