/* Text handling beyond bounded copies: string vectors and maps with behaviour
 * flags, owning string lists, splitting and joining (command lines included),
 * key/value lookups, in-place edits, comparisons, replacement and versions. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/regex/pl_regex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Behaviour flags, one word shared by vectors and maps. */
enum {
  STR_VEC_F_OWN = 0x1,          /* strings duplicated on push, freed on clear; map keys inside the entry */
  STR_VEC_F_CMP_PTR = 0x20,     /* compare items by address */
  STR_VEC_F_MAP_ENTRY = 0x40,   /* items are map entries whose first field points to the key */
  STR_VEC_F_NOCASE = 0x80,      /* compare without regard to case */
  STR_VEC_F_SKIP_EMPTY = 0x100, /* pushing "" does nothing */
  STR_VEC_F_UNIQUE = 0x200,     /* pushing a string already present does nothing */
  STR_VEC_F_SORTED = 0x400,     /* kept sorted (maps: binary search, re-sorted after each add) */
  STR_MAP_F_STR_VAL = 0x10000,  /* map values are texts stored inside the entry */
  STR_MAP_F_OWN_VAL = 0x20000,  /* map pointer values are freed on replace and destroy */
};

/* Growable array of strings. After a split, items[count] is NULL. */
typedef struct str_vector {
  char **items;
  uint64_t count;
  uint64_t capacity;
  uint32_t flags;
  uint32_t heap;   /* 1 when allocated by str_vector_new */
  char *split_buf; /* private copy of the text the split items point into */
  uint64_t split_size;
} str_vector;

/* String-keyed map in the vector record; each item is one heap entry whose
 * layout follows STR_VEC_F_OWN and STR_MAP_F_STR_VAL. */
typedef str_vector str_map;

/* Simple owning list; items stay NULL-terminated. */
typedef struct str_list {
  char **items;
  uint64_t count;
  uint64_t capacity;
  uint32_t flags; /* 1: strings are owned copies */
} str_list;

/* Vectors */
void str_vector_init(str_vector *vec, uint32_t flags);
str_vector *str_vector_new(uint32_t flags);
void str_vector_clear(str_vector *vec);
void str_vector_free(str_vector *vec);
int str_vector_push_back(str_vector *vec, const char *s);
int64_t str_vector_find(const str_vector *vec, const char *s);
void str_vector_sort(str_vector *vec);
char **str_vector_dup_items(const str_vector *vec); /* free with pl_strv_free */
int str_vector_split(const char *text, const char *delims, str_vector *vec);
int str_vector_split_n(const char *text, const char *delims, int multi, int limit, str_vector *vec);
int str_split_escape(const char *text, const char *delims, const char *quotes, str_vector *vec);

/* Maps */
void str_map_init(str_map *map, uint32_t flags);
void str_map_destroy(str_map *map);
void str_map_clear(str_map *map);
int64_t str_map_find(const str_map *map, const char *key);
int _str_map_add_impl(str_map *map, const char *key, const void *value);
int str_map_set(str_map *map, const char *key, const void *value);
void *str_map_get(const str_map *map, const char *key);
const char *str_map_get_key(const str_map *map, uint64_t i);
void *str_map_value_at(const str_map *map, uint64_t i);
void str_map_sort(str_map *map);

/* Lists */
str_list *str_list_new(uint64_t capacity, uint32_t flags);
int str_list_push(str_list *list, const char *s);
void str_list_truncate(str_list *list, uint64_t first);
void str_list_free(str_list *list);
str_list *str_list_split(const char *text, const char *delims);

/* Command lines */
int str_cmdline_split(const char *cmdline, char **argv, char *buf, int *argc, int *nchars);
int str_argv_join(int argc, char *const *argv, char *out, size_t size);
char *str_cmd_name(const char *cmdline, char *out, size_t size);
char *str_cmd_replace_name(const char *cmdline, const char *name, char *out, size_t size);

/* Tokens and key/value lists */
const char *str_ctok(const char *text, const char *delims, char *out, size_t size);
char *str_sep_str(char **cursor, const char *delim);
char *str_get_field(const char *text, const char *seps, int index, char *out, size_t size);
int str_split_kv(const char *text, const char *seps, char *key, size_t ksize, char *value, size_t vsize);
/* The one tokeniser of key/value lists (URL queries among them): calls fn for
 * every non-empty token between separators, with the key and the value as
 * slices of text, untrimmed (val is null for a token without ch). A non-zero
 * result of fn ends the scan and is returned; 0 after the last token. */
typedef int (*str_kv_visit_fn)(void *arg, const char *key, size_t klen, const char *val, size_t vlen);
int str_kv_scan(const char *text, const char *seps, char ch, str_kv_visit_fn fn, void *arg);
/* Value of key (both trimmed); the first token without ch ends the search. */
int str_kv_find(const char *text, const char *seps, char ch, const char *key, char *out, size_t size);
int str_kv_get(const char *text, const char *seps, const char *key, char *out, size_t size);
int str_kv_get_bracket(const char *text, const char *key, char *out, size_t size);

/* Edits in place; each returns the text */
char *str_tolower(char *text);
char *str_trim_by(char *text, int (*pred)(int), char ch);
char *str_trim(char *text);
char *str_trim_quotes(char *text);
char *str_rtrim_set(char *text, const char *set);
char *str_rtrim_space(char *text);
char *str_remove_set(char *text, const char *set);
char *str_remove_chr(char *text, char ch);
char *str_remove_chrs(char *text, const char *set);
char *str_collapse_chr(char *text, char ch);
char *str_strip_ends(char *text);
char *str_strip_pair(char *text, char first, char last);
char *str_strip_suffix(char *text, const char *suffix);
char *str_delete(char *text, size_t pos, size_t n);
char *str_replace_chr(char *text, char from, char to);
int str_add_chr_not_exist_tail(char *text, size_t size, char ch);

/* Comparisons and searches (predicates return 1 or 0) */
int str_equal_nocase(const char *a, const char *b);
int str_starts_with(const char *text, const char *prefix);
int str_starts_with_nocase(const char *text, const char *prefix);
int str_ends_with(const char *text, const char *suffix);
int str_ends_with_nocase(const char *text, const char *suffix);
int str_is_all_chr(const char *text, char ch);
int str_in_list(const char *text, const char *list, char sep);
char *str_find_word(const char *text, const char *word);
char *str_find_word_nocase(const char *text, const char *word);
char *str_istr(const char *text, const char *sub);
char *str_pbrk_set(const char *text, const char *set);
char *str_rpbrk(const char *text, const char *set);
size_t str_count_set(const char *text, const char *set);
char *str_get_head(const char *text, char *buf, size_t size);

/* New strings, freed with os_free */
char *str_concat_dup(const char *a, const char *b);
char *str_add_chr_dup(const char *s, char ch);
char *str_replace_all(const char *text, const char *pattern, const char *repl, int limit, char *out, size_t size);
char *str_relace(const char *text, const char *pattern, const char *repl);

/* Versions "a.b.c.d" */
uint64_t str_version_to_u64(const char *text);
int str_version_cmp(const char *a, const char *b);

#ifdef __cplusplus
}
#endif
