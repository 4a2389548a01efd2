/* Code tables, host name and environment access.
 * Code tables serve both directions (code to name, name to code) from the
 * same rows; most tables are indexed by code, so the direct row is tried
 * before any search. */
#include "libpal/env/os_env.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"

namespace {

/* Per thread, so that two threads that miss at once cannot tear each other's text. */
thread_local char t_unknown[32];

// The result lasts until this thread's next miss, so two misses in one print call show the same
// text. The longest case, "unkown(-2147483648)", takes 20 bytes with its terminator and fits.
const char *unknown_code(int32_t code)
{
  snprintf(t_unknown, sizeof(t_unknown), "unkown(%d)", code);
  return t_unknown;
}

// Both bounds are tested before the row is read, and the final comparison proves that the row
// really holds the code. The table must not be null.
bool direct_row(int32_t code, const pl_code_t *table, uint32_t count)
{
  return code >= 0 && static_cast<uint32_t>(code) < count && table[code].code == code;
}

}  // namespace

extern "C" {

void pl_code_table_sort(pl_code_t *table, uint32_t count)
{
  if (table == nullptr) return;
  // Stable, so among rows with equal codes the first stays first and a lookup by search finds the
  // same one as before.
  std::stable_sort(table, table + count, [](const pl_code_t &a, const pl_code_t &b) { return a.code < b.code; });
}

const char *pl_code2str(int32_t code, const pl_code_t *table, uint32_t count)
{
  if (table == nullptr) return unknown_code(code);
  if (direct_row(code, table, count)) return table[code].name;
  for (uint32_t i = 0; i < count; i++) {
    if (table[i].code == code) return table[i].name;
  }
  return unknown_code(code);
}

const char *pl_code2str_sorted(int32_t code, const pl_code_t *table, uint32_t count)
{
  if (table == nullptr) return unknown_code(code);
  if (direct_row(code, table, count)) return table[code].name;
  const pl_code_t *end = table + count;
  // Needs rows in rising code order. With codes 2, 5, 9 and code 5, index 5 is out of range, so
  // the search lands on row 1; for code 6 it stops at 9, and the comparison below turns that into
  // a miss.
  const pl_code_t *it =
      std::lower_bound(table, end, code, [](const pl_code_t &row, int32_t c) { return row.code < c; });
  if (it != end && it->code == code) return it->name;
  return unknown_code(code);
}

int pl_code_table_set(int32_t code, pl_code_t *table, uint32_t count, const void *ptr)
{
  if (table == nullptr) return -1;
  if (direct_row(code, table, count)) {
    // Keeps the pointer without copying, so the target must outlive its use in the table.
    table[code].name = static_cast<const char *>(ptr);
    return 0;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (table[i].code == code) {
      table[i].name = static_cast<const char *>(ptr);
      return 0;
    }
  }
  return -1;
}

int32_t pl_str2code(const char *name, const pl_code_t *table, uint32_t count)
{
  if (name == nullptr || table == nullptr) return -1;
  for (uint32_t i = 0; i < count; i++) {
    // Rows may have a null name, which strcmp cannot take.
    if (table[i].name != nullptr && strcmp(table[i].name, name) == 0) return table[i].code;
  }
  return -1;
}

char *os_get_hostname(char *buf, size_t size)
{
  if (buf == nullptr || size == 0) return buf;
  char name[256] = {};
  // The array starts zeroed and its last byte is withheld from the call, so even a cut name is
  // terminated.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0' || strcmp(name, "(none)") == 0) {
    snprintf(buf, size, "%s", "none");
  } else {
    snprintf(buf, size, "%s", name);
  }
  return buf;
}

const char *os_getenv(const char *name) { return name == nullptr ? nullptr : getenv(name); }

int os_setenv(const char *name, const char *value, int overwrite) { return setenv(name, value, overwrite); }

int os_setenv_fmt(const char *name, const char *fmt, ...)
{
  char value[256];
  va_list ap;
  va_start(ap, fmt);
  str_vsprintf_s(value, sizeof(value), fmt, ap);
  va_end(ap);
  return setenv(name, value, 1);
}

int32_t os_getenv_int(const char *name)
{
  const char *v = os_getenv(name);
  // An unset variable and one set to "0" look alike to the caller.
  return v == nullptr ? 0 : str_atoi(v);
}

uint64_t os_getenv_size(const char *name)
{
  const char *v = os_getenv(name);
  return v == nullptr ? 0 : str_to_size(v);
}

}  // extern "C"
