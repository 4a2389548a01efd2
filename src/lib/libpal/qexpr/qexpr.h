/* Filter expressions over named, typed fields: the verdict of a condition
 * list for one record, the comparison operators and their names. A record
 * channel asks the filter whether to drop each record. Nothing here builds a
 * filter from text: whoever makes one fills the structures below. */
#pragma once
#include <stdint.h>

#include "libpal/env/os_sync.h"
#include "libpal/string/str_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value types: the field type codes of the record decoder. */
enum {
  QEXPR_VT_U8 = 2,
  QEXPR_VT_U16 = 6,
  QEXPR_VT_U32 = 10,
  QEXPR_VT_U64 = 14,
  QEXPR_VT_STR = 28,
};

/* Operators: an even code and the one after it; from 2 on, code + 2 is the
 * case-insensitive form of a case-sensitive code. */
enum {
  QEXPR_FINDHEX = 0,
  QEXPR_NFINDHEX = 1,
  QEXPR_EQ = 2,
  QEXPR_NE = 3,
  QEXPR_EQ_I = 4,
  QEXPR_NE_I = 5,
  QEXPR_LT = 6,
  QEXPR_GT = 7,
  QEXPR_LT_I = 8,
  QEXPR_GT_I = 9,
  QEXPR_LE = 10,
  QEXPR_GE = 11,
  QEXPR_LE_I = 12,
  QEXPR_GE_I = 13,
  QEXPR_FIND = 14,
  QEXPR_NFIND = 15,
  QEXPR_FIND_I = 16,
  QEXPR_NFIND_I = 17,
  QEXPR_GFIND = 18,
  QEXPR_NGFIND = 19,
  QEXPR_GFIND_I = 20,
  QEXPR_NGFIND_I = 21,
  QEXPR_STARTS = 22,
  QEXPR_NSTARTS = 23,
  QEXPR_STARTS_I = 24,
  QEXPR_NSTARTS_I = 25,
  QEXPR_ENDS = 26,
  QEXPR_NENDS = 27,
  QEXPR_ENDS_I = 28,
  QEXPR_NENDS_I = 29,
  QEXPR_GLOB = 30,
  QEXPR_NGLOB = 31,
  QEXPR_GLOB_I = 32,
  QEXPR_NGLOB_I = 33,
  QEXPR_MATCH = 34,
  QEXPR_NMATCH = 35,
  QEXPR_MATCH_I = 36,
  QEXPR_NMATCH_I = 37,
  QEXPR_OP_COUNT = 38,
};

/* Condition kinds. */
enum {
  QEXPR_PLAIN = 0,
  QEXPR_NEGATED = 1,
  QEXPR_OFF = 2,
};

/* One field's value: u (numbers, widened to 64 bits) or str (texts), by type. */
typedef struct qexpr_value {
  uint64_t u;
  const char *str;
  uint32_t type;
} qexpr_value;

/* Fills out for the named field: 0, or negative when the field does not exist. */
typedef int (*qexpr_getter)(const char *name, qexpr_value *out, void *context);

typedef struct qexpr_cond {
  struct qexpr_cond *next;
  int enabled;
  char *name; /* os_malloc'd; freed with the filter */
  int op;
  char *pattern; /* os_malloc'd; freed with the filter */
  int kind;      /* QEXPR_PLAIN, QEXPR_NEGATED, QEXPR_OFF */
} qexpr_cond;

/* The filter's own settings and, for evaluation without a getter, its two
 * maps: name to qexpr_value * (typed) and name to text. */
typedef struct qexpr_conf {
  int trace;
  int ignore_case;
  str_map *typed;
  str_map *texts;
} qexpr_conf;

typedef struct qexpr_filter {
  qexpr_conf *conf; /* none: case-insensitive, no trace */
  int mode;         /* 0: stop at the first true comparison; 1: at the first false one */
  mutex_t *lock;
  qexpr_cond *list[2];
} qexpr_filter;

/* The verdict for one record: 1 drop, 0 keep. getter null: the filter's maps. */
int qexpr_filter_drop(qexpr_filter *filter, qexpr_getter getter, void *context, int flags);
/* One comparison of value with pattern by op: 1 when it holds. */
int qexpr_cmp(const qexpr_value *value, const char *pattern, int op);
/* The operator's name; "unkown(%d)" for a code without one. */
const char *qexpr_op_name(int code);
/* Frees the conditions (names, patterns), the mutex, the configuration with
 * its maps, and the filter. Null does nothing. */
void qexpr_filter_free(qexpr_filter *filter);

#ifdef __cplusplus
}
#endif
