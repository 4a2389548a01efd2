/* Bounded copy, append and formatted output into caller buffers. Overflow in
 * strict mode empties the destination and logs what was needed; bad arguments
 * (null destination, size 0, null source, unterminated text) end the process. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"

namespace {

constexpr const char k_chk_dest[] = "(dest) != NULL && (size) > 0";
constexpr const char k_chk_src[] = "(src) != NULL";
constexpr const char k_chk_term[] = "(\"String is not null terminated\" && 0)";

[[noreturn]] void fatal_check(const char *cond)
{
  LOGE("pal", "expr[%s]: %s\n", "_Expr_val", cond);
  pl_assert_crash();
}

void check_dest(const char *dst, size_t size)
{
  if (dst == nullptr || size == 0) fatal_check(k_chk_dest);
}

/* Head of a text for overflow records: at most 31 characters (and never more
 * than limit, so a counted source is not read past its end), CR/LF removed. */
struct text_head {
  char text[32];
  text_head(const char *src, size_t limit)
  {
    size_t out = 0;
    for (size_t i = 0; i < sizeof(text) - 1 && i < limit && src[i] != '\0'; i++) {
      if (src[i] != '\r' && src[i] != '\n') text[out++] = src[i];
    }
    text[out] = '\0';
  }
};

int strict_overflow(char *dst, size_t size, size_t need, const char *src, size_t limit)
{
  text_head head(src, limit);
  LOGE("pal", "buf_size=%u need_size=%u head=[%s]\n", (unsigned)size, (unsigned)need, head.text);
  pl_dump_stack();
  dst[0] = '\0';
  errno = ERANGE;
  return ERANGE;
}

}  // namespace

extern "C" int str_safecopy_imp(char *dst, size_t size, const char *src, size_t n, int strict)
{
  if (dst == src) return 0;
  check_dest(dst, size);
  if (src == nullptr) {
    dst[0] = '\0';
    fatal_check(k_chk_src);
  }
  const bool whole = (n == STR_SAFE_ALL);
  /* Look at no more of the source than could be stored; memmove keeps
   * overlapping buffers intact. */
  const size_t len = strnlen(src, whole ? size : (n < size ? n : size));
  if (len < size) {
    memmove(dst, src, len);
    dst[len] = '\0';
    return 0;
  }
  if (!strict) {
    memmove(dst, src, size - 1);
    dst[size - 1] = '\0';
    return 0;
  }
  const size_t need = (whole ? strlen(src) : strnlen(src, n)) + 1;
  return strict_overflow(dst, size, need, src, n);
}

extern "C" int str_safecat_imp(char *dst, size_t size, const char *src, size_t n, int strict)
{
  check_dest(dst, size);
  if (src == nullptr) {
    dst[0] = '\0';
    fatal_check(k_chk_src);
  }
  const char *end = static_cast<const char *>(memchr(dst, '\0', size));
  if (end == nullptr) {
    dst[0] = '\0';
    fatal_check(k_chk_term);
  }
  const size_t k = static_cast<size_t>(end - dst);
  char *out = dst + k;
  const size_t room = size - k; /* positions left, the NUL included */
  const bool whole = (n == STR_SAFE_ALL);
  /* The counted form takes exactly n characters, NULs included. */
  const size_t len = whole ? strnlen(src, room) : n;
  if (len < room) {
    memmove(out, src, len);
    out[len] = '\0';
    return 0;
  }
  if (!strict) {
    memmove(out, src, room - 1);
    dst[size - 1] = '\0';
    return 0;
  }
  const size_t need = k + (whole ? strlen(src) : n) + 1;
  return strict_overflow(dst, size, need, src, n);
}

extern "C" int str_safecopy(char *dst, size_t size, const char *src)
{
  return str_safecopy_imp(dst, size, src, STR_SAFE_ALL, 1);
}

extern "C" int str_safecopy_trunc(char *dst, size_t size, const char *src)
{
  return str_safecopy_imp(dst, size, src, STR_SAFE_ALL, 0);
}

extern "C" size_t str_safecopy_len(char *dst, const char *src, size_t size)
{
  str_safecopy_imp(dst, size, src, STR_SAFE_ALL, 0);
  return strlen(dst);
}

extern "C" int str_safecat(char *dst, size_t size, const char *src)
{
  return str_safecat_imp(dst, size, src, STR_SAFE_ALL, 1);
}

extern "C" int str_safecat_trunc(char *dst, size_t size, const char *src)
{
  return str_safecat_imp(dst, size, src, STR_SAFE_ALL, 0);
}

extern "C" int str_safecat_n(char *dst, size_t size, const char *src, size_t n)
{
  return str_safecat_imp(dst, size, src, n, 1);
}

extern "C" int str_safecat_chr(char *dst, size_t size, char ch)
{
  const char one[2] = {ch, '\0'};
  return str_safecat_imp(dst, size, one, STR_SAFE_ALL, 1);
}

extern "C" int str_vsprintf_s_imp(char *dst, size_t size, const char *fmt, va_list ap, int strict)
{
  check_dest(dst, size);
  int r = os_vsnprintf(dst, size, fmt, ap);
  if (r < 0) {
    int eno = errno;
    dst[0] = '\0';
    LOGE("pal", "buf_size=%u fmt=[%s] eno=[%d] [%s]\n", (unsigned)size, fmt, eno, strerror(eno));
    pl_dump_stack();
    return r;
  }
  if (static_cast<size_t>(r) < size) return r;
  if (strict) {
    dst[0] = '\0';
    LOGE("pal", "buf_size=%u need_size=%u fmt=[%s]\n", (unsigned)size, (unsigned)r + 1, fmt);
    pl_dump_stack();
    return r;
  }
  return static_cast<int>(size - 1);
}

extern "C" int str_vsprintf_s(char *dst, size_t size, const char *fmt, va_list ap)
{
  return str_vsprintf_s_imp(dst, size, fmt, ap, 1);
}

extern "C" int str_sprintf_s(char *dst, size_t size, const char *fmt, ...)
{
  check_dest(dst, size);
  va_list ap;
  va_start(ap, fmt);
  int r = str_vsprintf_s_imp(dst, size, fmt, ap, 1);
  va_end(ap);
  return r;
}

extern "C" int strcat_vprintf(char *dst, size_t size, const char *fmt, va_list ap, int strict)
{
  check_dest(dst, size);
  const size_t len = strnlen(dst, size);
  if (len >= size) return -1;
  const size_t room = size - len;
  int r = str_vsprintf_s_imp(dst + len, room, fmt, ap, strict);
  /* A strict overflow or a failed format leaves the appended part empty (and
   * logged); the text already there stays, and the caller sees a failure. */
  if (r < 0 || static_cast<size_t>(r) >= room) return -1;
  return static_cast<int>(len) + r;
}

extern "C" int strcat_printf(char *dst, size_t size, const char *fmt, ...)
{
  check_dest(dst, size);
  va_list ap;
  va_start(ap, fmt);
  int r = strcat_vprintf(dst, size, fmt, ap, 1);
  va_end(ap);
  return r;
}

extern "C" int strcat_printf2(char *dst, size_t size, const char *fmt, ...)
{
  check_dest(dst, size);
  va_list ap;
  va_start(ap, fmt);
  int r = strcat_vprintf(dst, size, fmt, ap, 0);
  va_end(ap);
  return r;
}
