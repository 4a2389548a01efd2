/* Conversion between UTF-16 (either byte order), UCS-4 and UTF-8, one code
 * point at a time, with iconv-like cursors and errno reporting; and the
 * UTF-16LE to UTF-8 helper used for names read from disks. */
#include <errno.h>
#include <string.h>

#include "libpal/string/str_conv.h"

namespace {

enum decode_rc { DEC_OK, DEC_ILSEQ, DEC_CUT };

uint32_t load16(const uint8_t *p, bool big) { return big ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0]; }

bool bad_code_point(uint32_t cp) { return cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF); }

/* Decodes one code point of UTF-16; `used` gets the bytes it took. */
decode_rc decode_utf16(const uint8_t *p, size_t n, bool big, uint32_t &cp, size_t &used)
{
  if (n < 2) return DEC_CUT;
  uint32_t u = load16(p, big);
  if (u >= 0xDC00 && u <= 0xDFFF) return DEC_ILSEQ; /* low surrogate first */
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (n < 4) return DEC_CUT;
    uint32_t lo = load16(p + 2, big);
    if (lo < 0xDC00 || lo > 0xDFFF) return DEC_ILSEQ;
    cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
    used = 4;
    return DEC_OK;
  }
  cp = u;
  used = 2;
  return DEC_OK;
}

decode_rc decode_utf8(const uint8_t *p, size_t n, uint32_t &cp, size_t &used)
{
  uint8_t b = p[0];
  if (b < 0x80) {
    cp = b;
    used = 1;
    return DEC_OK;
  }
  size_t len;
  uint32_t v;
  uint8_t lo2 = 0x80, hi2 = 0xBF; /* allowed range of the second byte */
  if (b < 0xC2) return DEC_ILSEQ; /* stray continuation or overlong C0/C1 */
  if (b < 0xE0) {
    len = 2;
    v = b & 0x1F;
  } else if (b < 0xF0) {
    len = 3;
    v = b & 0x0F;
    if (b == 0xE0)
      lo2 = 0xA0; /* overlong */
    else if (b == 0xED)
      hi2 = 0x9F; /* encoded surrogates */
  } else if (b < 0xF5) {
    len = 4;
    v = b & 0x07;
    if (b == 0xF0)
      lo2 = 0x90; /* overlong */
    else if (b == 0xF4)
      hi2 = 0x8F; /* above 10FFFF */
  } else {
    return DEC_ILSEQ; /* beyond 10FFFF, and the old 5- and 6-byte forms */
  }
  /* Check the bytes that are present before calling the form cut off. */
  for (size_t i = 1; i < len && i < n; i++) {
    uint8_t lo = i == 1 ? lo2 : 0x80, hi = i == 1 ? hi2 : 0xBF;
    if (p[i] < lo || p[i] > hi) return DEC_ILSEQ;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if (n < len) return DEC_CUT;
  if (v == 0xFFFE || v == 0xFFFF) return DEC_ILSEQ;
  cp = v;
  used = len;
  return DEC_OK;
}

/* Encodes cp into out (at least 4 bytes); returns the byte count. */
size_t encode(int to, uint32_t cp, uint8_t *out)
{
  switch (to) {
    case STR_UTF8:
      if (cp < 0x80) {
        out[0] = uint8_t(cp);
        return 1;
      }
      if (cp < 0x800) {
        out[0] = uint8_t(0xC0 | cp >> 6);
        out[1] = uint8_t(0x80 | (cp & 0x3F));
        return 2;
      }
      if (cp < 0x10000) {
        out[0] = uint8_t(0xE0 | cp >> 12);
        out[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        out[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
      }
      out[0] = uint8_t(0xF0 | cp >> 18);
      out[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
      out[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
      out[3] = uint8_t(0x80 | (cp & 0x3F));
      return 4;
    case STR_UTF16BE:
    case STR_UTF16LE: {
      bool big = to == STR_UTF16BE;
      auto put = [big](uint8_t *o, uint32_t u) {
        o[big ? 0 : 1] = uint8_t(u >> 8);
        o[big ? 1 : 0] = uint8_t(u);
      };
      if (cp < 0x10000) {
        put(out, cp);
        return 2;
      }
      cp -= 0x10000;
      put(out, 0xD800 | (cp >> 10));
      put(out + 2, 0xDC00 | (cp & 0x3FF));
      return 4;
    }
    default: /* STR_UCS4 */
      memcpy(out, &cp, 4);
      return 4;
  }
}

bool known_code(int code) { return code == STR_UTF16BE || code == STR_UTF16LE || code == STR_UCS4 || code == STR_UTF8; }

}  // namespace

extern "C" {

int64_t str_utf_convert(int from, int to, const char **src, size_t *src_len, char **dst, size_t *dst_len)
{
  if (!known_code(to) || !known_code(from) || !src || !*src || !src_len) {
    errno = EBADF;
    return -1;
  }
  const bool count_only = !dst || !*dst;
  const uint8_t *in = reinterpret_cast<const uint8_t *>(*src);
  size_t left = *src_len;
  int64_t produced = 0;
  while (left > 0) {
    uint32_t cp = 0;
    size_t used = 0;
    decode_rc rc;
    if (from == STR_UTF8) {
      rc = decode_utf8(in, left, cp, used);
    } else if (from == STR_UCS4) {
      if (left < 4) {
        rc = DEC_CUT;
      } else {
        memcpy(&cp, in, 4);
        used = 4;
        rc = DEC_OK;
      }
    } else {
      rc = decode_utf16(in, left, from == STR_UTF16BE, cp, used);
    }
    if (rc == DEC_OK && bad_code_point(cp)) rc = DEC_ILSEQ;
    if (rc == DEC_ILSEQ) {
      errno = EILSEQ;
      return -1;
    }
    if (rc == DEC_CUT) {
      errno = EINVAL;
      return produced;
    }
    uint8_t buf[4];
    size_t n = encode(to, cp, buf);
    if (!count_only) {
      if (!dst_len || *dst_len < n) {
        errno = E2BIG;
        return -1;
      }
      memcpy(*dst, buf, n);
      *dst += n;
      *dst_len -= n;
    }
    produced += int64_t(n);
    in += used;
    left -= used;
    *src = reinterpret_cast<const char *>(in);
    *src_len = left;
  }
  return produced;
}

size_t str_u16_len(const uint16_t *units)
{
  if (!units) return 0;
  /* Byte reads: names often sit at odd offsets inside on-disk records. */
  const uint8_t *p = reinterpret_cast<const uint8_t *>(units);
  size_t n = 0;
  while (p[2 * n] || p[2 * n + 1]) n++;
  return n;
}

char *str_utf16le_to_utf8_imp(const uint16_t *units, char *out, size_t size)
{
  if (!out || size == 0) return nullptr;
  out[0] = '\0';
  if (!units) return nullptr;
  const char *src = reinterpret_cast<const char *>(units);
  size_t src_len = (str_u16_len(units) + 1) * 2; /* the terminator too */
  char *dst = out;
  size_t dst_len = size;
  int64_t r = str_utf_convert(STR_UTF16LE, STR_UTF8, &src, &src_len, &dst, &dst_len);
  if (r >= 0 && src_len == 0) return out;
  /* Failed: keep what was converted, terminated at a whole character. */
  size_t pos = size_t(dst - out);
  if (pos >= size) {
    pos = size - 1;
    while (pos > 0 && (uint8_t(out[pos]) & 0xC0) == 0x80) pos--;
  }
  out[pos] = '\0';
  return nullptr;
}

char *str_utf16le_to_utf8(const uint16_t *units, char *out, size_t size)
{
  if (out && size > 0) out[0] = '\0';
  str_utf16le_to_utf8_imp(units, out, size);
  return out;
}

}  // extern "C"
