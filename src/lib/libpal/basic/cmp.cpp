/* Comparators by value type and by string-vector flags. Descending forms
 * swap the arguments rather than negate, so no result can overflow. */
#include "libpal/basic/cmp.h"

#include <string.h>
#include <strings.h>

#include "libpal/env/pl_assert.h"
#include "libpal/env/pal_log.h"

namespace {

template <typename T>
int three_way(T a, T b)
{
  // Subtracting the two bool results gives exactly -1, 0 or 1 for every T, where a - b would wrap
  // for unsigned or wide values: 1 against 2 as uint64_t gives 0 - 1 = -1.
  return (a > b) - (a < b);
}

// Even types: the values themselves travel in the pointer arguments.
template <typename T>
int by_value(const void *a, const void *b)
{
  // The cast to T keeps only the low bits of the argument, so with int8_t a passed 0xFF compares
  // as -1 and sorts before 0.
  return three_way(static_cast<T>(reinterpret_cast<uintptr_t>(a)), static_cast<T>(reinterpret_cast<uintptr_t>(b)));
}

// Odd types: the arguments point to the values (possibly unaligned).
template <typename T>
int by_pointer(const void *a, const void *b)
{
  T x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return three_way(x, y);
}

// Loads the pointer stored at p. One call turns an array slot into its string; a second call on
// that result goes through an entry to the key pointer in its first field.
const char *text_at(const void *p)
{
  const char *s;
  memcpy(&s, p, sizeof s);
  return s;
}

int str_value(const void *a, const void *b)
{
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int str_value_nocase(const void *a, const void *b)
{
  return strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int str_pointer(const void *a, const void *b) { return strcmp(text_at(a), text_at(b)); }
int str_pointer_nocase(const void *a, const void *b) { return strcasecmp(text_at(a), text_at(b)); }
// Array slots holding map entries whose first field is the key pointer.
int entry_key(const void *a, const void *b) { return strcmp(text_at(text_at(a)), text_at(text_at(b))); }
int entry_key_nocase(const void *a, const void *b) { return strcasecmp(text_at(text_at(a)), text_at(text_at(b))); }

// F is a template argument, not a run-time one, so each instance is a plain function that fits
// pl_cmp_fn without carrying any state.
template <pl_cmp_fn F>
int reversed(const void *a, const void *b)
{
  return F(b, a);
}

struct Pair {
  pl_cmp_fn ascending;
  pl_cmp_fn descending;
};

template <pl_cmp_fn F>
constexpr Pair pair_of()
{
  return {F, reversed<F>};
}

struct TypeRow {
  int type;
  Pair cmp;
};

constexpr TypeRow kByType[] = {
    {CMP_VAL_U64, pair_of<by_value<uint64_t>>()},
    {CMP_VAL_PU64, pair_of<by_pointer<uint64_t>>()},
    {CMP_VAL_CHAR, pair_of<by_value<int8_t>>()},
    {CMP_VAL_PCHAR, pair_of<by_pointer<int8_t>>()},
    {CMP_VAL_I32, pair_of<by_value<int32_t>>()},
    {CMP_VAL_PI32, pair_of<by_pointer<int32_t>>()},
    {CMP_VAL_UPTR, pair_of<by_value<uintptr_t>>()},
    {CMP_VAL_PUPTR, pair_of<by_pointer<uintptr_t>>()},
    {CMP_VAL_STR, pair_of<str_value>()},
    {CMP_VAL_PSTR, pair_of<str_pointer>()},
};

pl_cmp_fn pick(const Pair &p, int descending) { return descending ? p.descending : p.ascending; }

}  // namespace

extern "C" {

pl_cmp_fn cmp_val_get_proc(int type, int descending)
{
  // An unlisted type falls out of the scan to the log and a null result, so callers must check
  // before calling through it.
  for (const TypeRow &row : kByType)
    if (row.type == type) return pick(row.cmp, descending);
  LOGE("pal", "val_type=%d not support\n", type);
  pl_dump_stack();
  return nullptr;
}

pl_cmp_fn cmp_str_get_proc(uint32_t flags) { return (flags & 0x80) ? str_value_nocase : str_value; }

pl_cmp_fn cmp_flag_get_proc(uint32_t flags, pl_cmp_fn custom, int descending)
{
  // A custom comparator is returned as is and descending is ignored, so it has to implement the
  // wanted direction itself.
  if (custom) return custom;
  static constexpr Pair by_address = pair_of<by_pointer<uintptr_t>>();
  static constexpr Pair via_entry = pair_of<entry_key>();
  static constexpr Pair via_entry_nocase = pair_of<entry_key_nocase>();
  static constexpr Pair text = pair_of<str_pointer>();
  static constexpr Pair text_nocase = pair_of<str_pointer_nocase>();
  const bool nocase = flags & 0x80;
  // The test order sets precedence: 0x20 wins over both others, so 0xA0 still compares addresses,
  // while 0xC0 takes the entry form without case.
  if (flags & 0x20) return pick(by_address, descending);
  if (flags & 0x40) return pick(nocase ? via_entry_nocase : via_entry, descending);
  return pick(nocase ? text_nocase : text, descending);
}

// The arguments are not interchangeable: key is the text itself, elem the address of a slot. The
// order is ascending and case-sensitive, so a binary search needs an array sorted that way.
int cmp_str_key(const void *key, const void *elem) { return strcmp(static_cast<const char *>(key), text_at(elem)); }

int cmp_str_pkey(const void *key, const void *elem)
{
  return strcmp(static_cast<const char *>(key), text_at(text_at(elem)));
}

}  // extern "C"
