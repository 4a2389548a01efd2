/* Filter evaluation and the comparison operators. Numbers compare as
 * unsigned values, search their bytes with "findhex" and otherwise act
 * through their decimal text; texts use the string helpers of the library
 * (globs, regular expressions, whole-word search, hex byte patterns). */
#include "libpal/qexpr/qexpr.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_conv.h"
#include "libpal/utils/mem_stream.h"

namespace {

constexpr const char *kTag = "pal";

// Only the case-sensitive spellings are listed; the case-insensitive forms that fold_op produces
// have no entry of their own.
const pl_code_t kOpNames[] = {
    {QEXPR_EQ, "=="},
    {QEXPR_NE, "!="},
    {QEXPR_LT, "<"},
    {QEXPR_LE, "<="},
    {QEXPR_GT, ">"},
    {QEXPR_GE, ">="},
    {QEXPR_FIND, "find"},
    {QEXPR_NFIND, "!find"},
    {QEXPR_GFIND, "gfind"},
    {QEXPR_NGFIND, "!gfind"},
    {QEXPR_FINDHEX, "findhex"},
    {QEXPR_NFINDHEX, "!findhex"},
    {QEXPR_STARTS, "startswith"},
    {QEXPR_NSTARTS, "!startswith"},
    {QEXPR_ENDS, "endswith"},
    {QEXPR_NENDS, "!endswith"},
    {QEXPR_GLOB, "glob"},
    {QEXPR_NGLOB, "!glob"},
    {QEXPR_MATCH, "match"},
    {QEXPR_NMATCH, "!match"},
};

bool is_number(uint32_t type)
{
  return type == QEXPR_VT_U8 || type == QEXPR_VT_U16 || type == QEXPR_VT_U32 || type == QEXPR_VT_U64;
}

// Only reached for number types, so the default stands for the 64-bit one.
size_t width_of(uint32_t type)
{
  switch (type) {
    case QEXPR_VT_U8:
      return 1;
    case QEXPR_VT_U16:
      return 2;
    case QEXPR_VT_U32:
      return 4;
    default:
      return 8;
  }
}

/* The case-sensitive codes (2, 3, 6, 7, ...) have a case-insensitive form two
 * codes on; the insensitive ones stay where they are. */
bool case_sensitive(int op) { return op >= 2 && op < QEXPR_OP_COUNT && (op % 4 == 2 || op % 4 == 3); }

// Gives the operator used when the filter ignores case. Numbers keep their equality and ordering
// codes, where case means nothing, but the text searches from QEXPR_FIND on are folded for them
// too, since those run on the decimal text. On a text, "==" (2) becomes 4 and "<" (6) becomes 8.
int fold_op(int op, uint32_t type)
{
  if (!case_sensitive(op)) return op;
  if (is_number(type) && op < QEXPR_FIND) return op;
  return op + 2;
}

/* Operators 2..37 on texts, before negation (the odd code of each pair is
 * handled by the caller). */
bool text_holds(const char *v, const char *p, int base)
{
  switch (base) {
    case QEXPR_EQ:
      return strcmp(v, p) == 0;
    case QEXPR_EQ_I:
      return strcasecmp(v, p) == 0;
    case QEXPR_FIND:
      return strstr(v, p) != nullptr;
    case QEXPR_FIND_I:
      return strlen(p) <= strlen(v) && str_istr(v, p) != nullptr;
    case QEXPR_GFIND:
      return str_find_word(v, p) != nullptr;
    case QEXPR_GFIND_I:
      return str_find_word_nocase(v, p) != nullptr;
    case QEXPR_STARTS:
      // A value shorter than the pattern fails at its terminating NUL, and an empty pattern
      // matches every value.
      return strncmp(v, p, strlen(p)) == 0;
    case QEXPR_STARTS_I:
      return strncasecmp(v, p, strlen(p)) == 0;
    case QEXPR_ENDS:
    case QEXPR_ENDS_I: {
      const size_t vl = strlen(v), pl = strlen(p);
      // Without this test the offset vl - pl would wrap and the comparison would start outside the
      // value. For "filter" and "ter" the offset is 6 - 3 = 3.
      if (pl > vl) return false;
      return base == QEXPR_ENDS ? memcmp(v + vl - pl, p, pl) == 0 : strcasecmp(v + vl - pl, p) == 0;
    }
    case QEXPR_GLOB:
      return str_glob_list_match(v, p, 0, 0) != 0;
    case QEXPR_GLOB_I:
      return str_glob_list_match(v, p, 1, 0) != 0;
    case QEXPR_MATCH:
      // The regular expression goes first here, while the other helpers take the value first.
      return regmatch_imp(p, v, 0) != 0;
    case QEXPR_MATCH_I:
      return regmatch_imp(p, v, 1) != 0;
    default:
      return false;
  }
}

/* The ordering operators come as "<" 6, ">" 7, "<=" 10, ">=" 11 and their
 * case-insensitive forms; c is the comparison's sign. */
bool order_holds(int op, int c)
{
  switch (op) {
    case QEXPR_LT:
    case QEXPR_LT_I:
      return c < 0;
    case QEXPR_GT:
    case QEXPR_GT_I:
      return c > 0;
    case QEXPR_LE:
    case QEXPR_LE_I:
      return c <= 0;
    case QEXPR_GE:
    case QEXPR_GE_I:
      return c >= 0;
    default:
      return false;
  }
}

bool is_order(int op) { return op >= QEXPR_LT && op <= QEXPR_GE_I; }

int cmp_text(const char *v, const char *p, int op)
{
  if (op == QEXPR_FINDHEX || op == QEXPR_NFINDHEX) {
    const bool hit = mem_find_hex_pattern(v, strlen(v), p) != nullptr;
    return (op == QEXPR_FINDHEX) == hit ? 1 : 0;
  }
  // Ordering has to be settled before the pair rule below: "<" (6) and ">" (7) share a pair but
  // are not opposites. Treated as a negation, ">" would also hold for equal texts.
  if (is_order(op)) {
    const bool icase = op == QEXPR_LT_I || op == QEXPR_GT_I || op == QEXPR_LE_I || op == QEXPR_GE_I;
    return order_holds(op, icase ? strcasecmp(v, p) : strcmp(v, p)) ? 1 : 0;
  }
  // Clearing the low bit gives the positive operator of the pair, and a set low bit inverts its
  // result: "!=" (3) is evaluated as "==" (2) and then negated.
  const int base = op & ~1;
  const bool hit = text_holds(v, p, base);
  return (op & 1) ? !hit : hit;
}

// The pattern is parsed as a number for equality and ordering only; the remaining text operators
// go to cmp_text with the value printed in decimal, so 8080 "startswith" 80 holds.
int cmp_number(const qexpr_value *value, const char *p, int op)
{
  const uint64_t v = value->u;
  if (op == QEXPR_FINDHEX || op == QEXPR_NFINDHEX) {
    /* The field's bytes as they lie in a native (little-endian) record. */
    uint8_t bytes[8];
    const size_t w = width_of(value->type);
    // Lowest byte first, whatever the host's byte order: a 16-bit 0x1234 is searched as 34 12.
    // Bits above the type's width are left out.
    for (size_t i = 0; i < w; i++) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    const bool hit = mem_find_hex_pattern(bytes, w, p) != nullptr;
    return (op == QEXPR_FINDHEX) == hit ? 1 : 0;
  }
  if (op == QEXPR_EQ || op == QEXPR_NE || op == QEXPR_EQ_I || op == QEXPR_NE_I) {
    const bool eq = v == str_parse_u64(p);
    return (op & 1) ? !eq : eq;
  }
  if (is_order(op)) {
    const uint64_t q = str_parse_u64(p);
    // The sign comes from two comparisons because an unsigned difference would wrap: 1 - 2 is a
    // huge positive number.
    return order_holds(op, v < q ? -1 : (v > q ? 1 : 0)) ? 1 : 0;
  }
  // The largest 64-bit value has 20 digits, so the text always fits.
  char text[32];
  snprintf(text, sizeof text, "%" PRIu64, v);
  return cmp_text(text, p, op);
}

void value_text(const qexpr_value *v, char *buf, size_t size)
{
  if (is_number(v->type))
    snprintf(buf, size, "%" PRIu64, v->u);
  else
    snprintf(buf, size, "%s", v->str != nullptr ? v->str : "");
}

// The list owns its nodes with their name and pattern; next is read before the node is released.
void free_list(qexpr_cond *c)
{
  while (c != nullptr) {
    qexpr_cond *next = c->next;
    os_free(c->name);
    os_free(c->pattern);
    os_free(c);
    c = next;
  }
}

/* The field's value from the filter's own maps: 0, or -1 when neither holds it. */
int map_get(const qexpr_conf *conf, const char *name, qexpr_value *out)
{
  if (conf == nullptr) return -1;
  if (conf->typed != nullptr) {
    // Typed values win over texts of the same name. A text pointer handed out still belongs to the
    // map, so it must be used while the entry exists.
    if (const auto *v = static_cast<const qexpr_value *>(str_map_get(conf->typed, name)); v != nullptr) {
      *out = *v;
      return 0;
    }
  }
  if (conf->texts != nullptr) {
    if (const auto *t = static_cast<const char *>(str_map_get(conf->texts, name)); t != nullptr) {
      out->type = QEXPR_VT_STR;
      out->str = t;
      out->u = 0;
      return 0;
    }
  }
  return -1;
}

// Holds a mutex for the length of a scope, so every return path releases it. A null mutex means no
// locking; copying is forbidden because two owners would unlock twice.
class Locked {
 public:
  explicit Locked(mutex_t *m) : m_(m)
  {
    if (m_ != nullptr) mutex_lock(m_);
  }
  ~Locked()
  {
    if (m_ != nullptr) mutex_unlock(m_);
  }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  mutex_t *m_;
};

}  // namespace

extern "C" {

// Unusable input gives 0 even for a negated operator: "!=" against a null pattern does not hold. A
// null text in a string value, by contrast, counts as empty.
int qexpr_cmp(const qexpr_value *value, const char *pattern, int op)
{
  if (value == nullptr || pattern == nullptr || op < 0 || op >= QEXPR_OP_COUNT) return 0;
  if (is_number(value->type)) return cmp_number(value, pattern, op);
  if (value->type != QEXPR_VT_STR) return 0;
  return cmp_text(value->str != nullptr ? value->str : "", pattern, op);
}

const char *qexpr_op_name(int code) { return pl_code2str(code, kOpNames, sizeof kOpNames / sizeof kOpNames[0]); }

// Returns 1 to drop the record and 0 to keep it. The lock is held throughout, including while the
// getter runs. When a getter is given, the filter's own maps are not consulted.
int qexpr_filter_drop(qexpr_filter *filter, qexpr_getter getter, void *context, int)
{
  if (filter == nullptr) return 0;
  Locked guard(filter->lock);
  const qexpr_conf *conf = filter->conf;
  // Case is ignored unless a configuration explicitly turns that off.
  const bool fold = conf == nullptr || conf->ignore_case != 0;
  const bool trace = conf != nullptr && conf->trace != 0;
  // The answer when no condition could be evaluated: mode 1 keeps the record, any other mode drops
  // it.
  const int empty_verdict = filter->mode == 1 ? 0 : 1;
  int verdict = empty_verdict;
  int counted = 0;
  for (qexpr_cond *head : filter->list) {
    for (qexpr_cond *c = head; c != nullptr; c = c->next) {
      if (!c->enabled || c->kind == QEXPR_OFF || c->name == nullptr) continue;
      counted++;
      qexpr_value v = {0, nullptr, 0};
      if (getter != nullptr) {
        if (getter(c->name, &v, context) < 0) {
          LOGE(kTag, "var_proc get_arg1 [%s] failed\n", c->name);
          // A field without a value leaves the verdict of the earlier conditions as it was.
          continue;
        }
      } else if (map_get(conf, c->name, &v) != 0) {
        continue;
      }
      const int op = fold ? fold_op(c->op, v.type) : c->op;
      const int r = qexpr_cmp(&v, c->pattern != nullptr ? c->pattern : "", op);
      if (trace) {
        char vt[256];
        value_text(&v, vt, sizeof vt);
        // Logs the operator as configured, not the folded one that was applied.
        LOGD(kTag, "%s%s %s[%s] [%s] = %d\n", c->kind == QEXPR_NEGATED ? "!" : "", qexpr_op_name(c->op), c->name, vt,
             c->pattern != nullptr ? c->pattern : "", r);
      }
      // A plain condition keeps the record when it holds, a negated one when it does not.
      const bool keep = (c->kind == QEXPR_PLAIN) == (r != 0);
      verdict = keep ? 0 : 1;
      // Mode 0 stops at the first comparison that holds: a plain match keeps, a negated match
      // drops. Mode 1 drops at the first plain condition that fails. If nothing stops the walk,
      // the last evaluated condition decides.
      if ((filter->mode == 0 && r != 0) || (filter->mode == 1 && r == 0)) return verdict;
    }
  }
  return counted == 0 ? empty_verdict : verdict;
}

// The filter owns its lists, lock, configuration and both maps. The lock is destroyed without
// being taken, so no other thread may still be using the filter.
void qexpr_filter_free(qexpr_filter *filter)
{
  if (filter == nullptr) return;
  for (qexpr_cond *&head : filter->list) {
    free_list(head);
    head = nullptr;
  }
  if (filter->lock != nullptr) mutex_free(filter->lock);
  if (qexpr_conf *conf = filter->conf; conf != nullptr) {
    if (conf->typed != nullptr) {
      // Destroying a map leaves the map record itself allocated, hence the separate release after
      // it.
      str_map_destroy(conf->typed);
      os_free(conf->typed);
    }
    if (conf->texts != nullptr) {
      str_map_destroy(conf->texts);
      os_free(conf->texts);
    }
    os_free(conf);
  }
  os_free(filter);
}

}  // extern "C"
