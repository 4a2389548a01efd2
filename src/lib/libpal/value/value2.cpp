/* value2: reading and writing typed values (the integer settings behind
 * shell variables, the results of the number parser) and the clamp used
 * for integer settings read from configuration. */
#include "libpal/value/value2.h"

#include <math.h>

#include "libpal/env/pl_assert.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"

namespace {

constexpr const char *kTag = "pal";

int unsupported(const value2 *v, bool stack)
{
  LOGE(kTag, "unsupport type=%d\n", int(v->tag));
  if (stack) pl_dump_stack();
  return -1;
}

/* The pointer of tag 23; null (and a record) when the word holds none, so a
 * half-filled record cannot make us write through address 0. */
int32_t *int_target(const value2 *v)
{
  auto *p = static_cast<int32_t *>(v->v.ptr);
  if (p == nullptr) LOGE(kTag, "value type=%d without target\n", int(v->tag));
  return p;
}

}  // namespace

extern "C" {

int value2_set_str(value2 *value, const char *text)
{
  PL_ASSERT(value!=NULL);
  switch (value->tag) {
    case VALUE2_I32_PTR: {
      int32_t *p = int_target(value);
      if (p == nullptr) return -1;
      *p = str_atoi(text);
      return 0;
    }
    case VALUE2_I32_INLINE:
      /* Clear the whole word first: the upper half must not keep old bits. */
      value->v.u64 = 0;
      value->v.i32 = str_atoi(text);
      return 0;
    default:
      return unsupported(value, false);
  }
}

int value2_get_str(const value2 *value, char *buf, size_t size)
{
  PL_ASSERT(value!=NULL && buf!=NULL && size>0);
  switch (value->tag) {
    case VALUE2_I32_PTR: {
      const int32_t *p = int_target(value);
      if (p == nullptr) return -1;
      str_sprintf_s(buf, size, "%d", *p);
      return 0;
    }
    case VALUE2_I32_INLINE:
      str_sprintf_s(buf, size, "%d", value->v.i32);
      return 0;
    default:
      return unsupported(value, false);
  }
}

uint64_t value2_get_u64(const value2 *value)
{
  PL_ASSERT(value!=NULL);
  switch (value->tag) {
    case VALUE2_I32:
      return uint64_t(int64_t(value->v.i32));
    case VALUE2_U32:
      return value->v.u32;
    case VALUE2_I64:
    case VALUE2_U64:
      return value->v.u64;
    case VALUE2_DOUBLE: {
      /* Out-of-range conversions are undefined in C; clamp instead. */
      double d = value->v.d;
      if (isnan(d)) return 0;
      if (d >= 18446744073709551616.0) return UINT64_MAX;
      if (d < 0) return d <= -9223372036854775808.0 ? uint64_t(INT64_MIN) : uint64_t(int64_t(d));
      return uint64_t(d);
    }
    default:
      unsupported(value, true);
      return UINT64_MAX;
  }
}

/* Unsigned arithmetic keeps the negation of the minimum defined. */
int value2_minus(value2 *value)
{
  PL_ASSERT(value!=NULL);
  switch (value->tag) {
    case VALUE2_I32: {
      int r = value->v.i32 < 0 ? -2 : 0;
      value->v.u32 = 0u - value->v.u32;
      return r;
    }
    case VALUE2_I64: {
      int r = value->v.i64 < 0 ? -2 : 0;
      value->v.u64 = 0u - value->v.u64;
      return r;
    }
    case VALUE2_U32:
      value->v.u32 = 0u - value->v.u32;
      return 0;
    case VALUE2_U64:
      value->v.u64 = 0u - value->v.u64;
      return 0;
    case VALUE2_DOUBLE: {
      int r = signbit(value->v.d) ? -2 : 0;
      value->v.d = -value->v.d;
      return r;
    }
    default:
      return unsupported(value, true);
  }
}

int var_int_check(int value, const char *name, int min, int max, int fix)
{
  if (value < min) {
    if (name != nullptr) LOGW(kTag, "[%s]=%d < min=%d fix=%d", name, value, min, fix);
    return fix;
  }
  if (max != 0 && value > max) {
    if (name != nullptr) LOGW(kTag, "[%s]=%d > max=%d fix=%d", name, value, max, fix);
    return fix;
  }
  return value;
}

}  // extern "C"
