/* Byte and text encodings: base64, hex (with "?" wildcards), percent-encoding
 * (query values, URL user information), JSON and tab escapes of NUL-separated
 * lists, C backslash escapes and quoting for shells. All work over caller
 * memory or new blocks. */
#include <stdio.h>
#include <string.h>

#include <array>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"

namespace {

constexpr const char *kTag = "pal";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

/* Decoding table: 0-63 for both base64 alphabets, 64 pad (stop), 255 bad. */
constexpr std::array<uint8_t, 256> make_b64_decode()
{
  std::array<uint8_t, 256> t{};
  for (auto &v : t) v = 255;
  // Fills in the standard alphabet; the two URL-safe characters are added after it. One table can
  // thus read both variants, even mixed in one text.
  for (int i = 0; i < 64; i++) t[uint8_t(kB64Std[i])] = uint8_t(i);
  t['-'] = 62;
  t['_'] = 63;
  t['='] = 64;
  t[','] = 64;
  return t;
}
constexpr auto kB64Decode = make_b64_decode();

/* Percent-encoding classes, one 256-bit row each (bit set: escape). */
constexpr bool url_class_escapes(int row, unsigned c)
{
  // The order of these tests matters: control bytes and the space are settled for all rows, then
  // bytes from 127 up for rows 0 to 4. Rows 5 and 6 let those high bytes reach the switch, where
  // they pass unescaped.
  if (c < 32 || c == ' ') return true;
  if (c >= 127 && row <= 4) return true;
  auto in = [c](const char *set) {
    for (; *set; set++)
      if (unsigned(uint8_t(*set)) == c) return true;
    return false;
  };
  switch (row) {
    case 0:
      return in("#%?");
    case 1:
      return in("#%&+;=?");
    case 2: {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      return c < 127 && !alnum && !in("-._~");
    }
    case 3:
      return in("\"#%'");
    case 4:
      return in("\"'");
    default:
      return in("%");
  }
}
constexpr std::array<std::array<uint64_t, 4>, 7> make_url_classes()
{
  std::array<std::array<uint64_t, 4>, 7> t{};
  for (int row = 0; row < 7; row++)
    for (unsigned c = 0; c < 256; c++)
      if (url_class_escapes(row, c)) t[row][c / 64] |= uint64_t(1) << (c % 64);
  return t;
}
constexpr auto kUrlClasses = make_url_classes();
// Ties the table to the public row count, which str_escape_url_imp uses as its bound before it
// looks anything up.
static_assert(kUrlClasses.size() == STR_URL_ESC_ROWS);

// Does not check row; the caller must have done so.
bool url_escapes(int row, uint8_t c) { return (kUrlClasses[size_t(row)][c / 64] >> (c % 64)) & 1; }

/* Writes pieces at a running position and, when one does not fit, hands it
 * to the strict append so the overflow record and the emptied output are
 * exactly those of the bounded-string calls. Size 0 means unbounded. */
struct piece_writer {
  char *out;
  size_t size;
  size_t pos = 0;
  bool failed = false;

  // Adds n bytes, at most 7, since tmp must hold them with a NUL. After the first refusal all
  // further calls do nothing, so a loop may stop or go on with the same outcome.
  bool put(const char *piece, size_t n)
  {
    if (failed) return false;
    // The extra 1 keeps a byte for the NUL. It also means pos stays below a non-zero size, so the
    // terminator written on failure is within the buffer.
    if (size != 0 && pos + n + 1 > size) {
      out[pos] = '\0';
      char tmp[8];
      memcpy(tmp, piece, n);
      tmp[n] = '\0';
      str_safecat(out, size, tmp);
      failed = true;
      return false;
    }
    memcpy(out + pos, piece, n);
    pos += n;
    return true;
  }
  // Must be called once the pieces are in, as put leaves the text unterminated while all goes
  // well. The length returned does not include the NUL.
  int64_t finish()
  {
    if (failed) return -1;
    out[pos] = '\0';
    return int64_t(pos);
  }
};

/* Escapes one JSON byte into piece; returns its length. */
size_t json_piece(uint8_t c, char *piece)
{
  switch (c) {
    case '\b':
      memcpy(piece, "\\b", 2);
      return 2;
    case '\t':
      memcpy(piece, "\\t", 2);
      return 2;
    case '\n':
      memcpy(piece, "\\n", 2);
      return 2;
    case '\f':
      memcpy(piece, "\\f", 2);
      return 2;
    case '\r':
      memcpy(piece, "\\r", 2);
      return 2;
    case '"':
      memcpy(piece, "\\\"", 2);
      return 2;
    case '\\':
      memcpy(piece, "\\\\", 2);
      return 2;
    default:
      break;
  }
  if (c < 32) {
    memcpy(piece, "\\u00", 4);
    piece[4] = kHexUpper[c >> 4];
    piece[5] = kHexUpper[c & 15];
    return 6;
  }
  piece[0] = char(c);
  return 1;
}

/* Escapes one byte of a NUL-separated list. */
size_t zz_piece(uint8_t c, char *piece)
{
  // Stored first because the escapes below share the backslash; an ordinary byte overwrites it at
  // the end. No result is longer than two bytes, which is the size of the caller's buffer.
  piece[0] = '\\';
  switch (c) {
    case 0:
      piece[1] = '0';
      return 2;
    case '\b':
      piece[1] = 'b';
      return 2;
    case '\t':
      piece[1] = 't';
      return 2;
    case '\n':
      piece[1] = 'n';
      return 2;
    case '\f':
      piece[1] = 'f';
      return 2;
    case '\r':
      piece[1] = 'r';
      return 2;
    case '\\':
      piece[1] = '\\';
      return 2;
    default:
      break;
  }
  if (c < 32) {
    piece[1] = char(c);
    return 2;
  }
  piece[0] = char(c);
  return 1;
}

}  // namespace

extern "C" {

/* ---- base64 ---- */

int64_t str_base64_encode_imp(const void *ib, size_t in, char *ob, size_t on, int url_safe)
{
  // PL_BASE64_ENCODE_LEN counts the NUL, so 3 bytes need 5 and even an empty input needs 1. The
  // loops below rely on this check and do not test the space again.
  PL_CHK_ASSERT(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
  const char *alpha = url_safe ? kB64Url : kB64Std;
  const char pad = url_safe ? ',' : '=';
  const uint8_t *p = static_cast<const uint8_t *>(ib);
  char *o = ob;
  size_t i = 0;
  for (; i + 3 <= in; i += 3) {
    uint32_t w = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    *o++ = alpha[w >> 18];
    *o++ = alpha[(w >> 12) & 63];
    *o++ = alpha[(w >> 6) & 63];
    *o++ = alpha[w & 63];
  }
  // One or two bytes remain; missing ones count as zero bits and their places are filled with pad.
  // "M" gives "TQ==" and "Ma" gives "TWE=". The URL-safe form pads with a comma.
  if (i < in) {
    uint32_t w = uint32_t(p[i]) << 16 | (i + 1 < in ? uint32_t(p[i + 1]) << 8 : 0);
    *o++ = alpha[w >> 18];
    *o++ = alpha[(w >> 12) & 63];
    *o++ = i + 1 < in ? alpha[(w >> 6) & 63] : pad;
    *o++ = pad;
  }
  *o = '\0';
  return o - ob;
}

int64_t str_base64_encode(const void *ib, size_t in, char *ob, size_t on)
{
  return str_base64_encode_imp(ib, in, ob, on, 0);
}

// Encodes a C string without its NUL. When it does not fit, the result is -1 and the overflow is
// handled by str_safecat, as for the other bounded strings.
int64_t str_base64_cstr(const char *text, char *out, size_t size)
{
  PL_ASSERT(text!=NULL && out!=NULL && size>0);
  out[0] = '\0';
  size_t n = strlen(text);
  // Whole groups of four characters that fit beside the NUL. With size 8 that is one group, so a
  // text of 6 bytes, needing two, takes the overflow path.
  size_t fit_groups = (size - 1) / 4;
  size_t groups = (n + 2) / 3;
  if (groups <= fit_groups) return str_base64_encode_imp(text, n, out, size, 0);
  /* Encode what fits, then let the strict append refuse the next group. */
  str_base64_encode_imp(text, fit_groups * 3, out, size, 0);
  char next[5];
  size_t rest = n - fit_groups * 3;
  // next is one group plus NUL. By the choice of fit_groups at least one input byte is left, and
  // the group produced from it is too long for the space left in out.
  str_base64_encode_imp(text + fit_groups * 3, rest < 3 ? rest : 3, next, sizeof next, 0);
  str_safecat(out, size, next);
  return -1;
}

// Stops at the NUL or a pad character, so padding is optional. Blanks and line breaks are invalid.
// The output is not terminated, and after -1 it may already hold some decoded bytes.
int64_t str_base64_decode(const char *ib, void *ob, size_t on)
{
  PL_CHK_ASSERT(ib && ob, -1);
  uint8_t *o = static_cast<uint8_t *>(ob);
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (const char *p = ib; *p; p++) {
    uint8_t v = kB64Decode[uint8_t(*p)];
    if (v == 64) break;
    if (v == 255) {
      LOGE(kTag, "invalid chr=0x%x [%c]", unsigned(uint8_t(*p)), *p);
      pl_dump_stack();
      return -1;
    }
    acc = (acc << 6) | v;
    bits += 6;
    // A byte is ready once 8 bits have gathered. For "TQ" acc is 19 * 64 + 16 = 1232 with 12 bits;
    // shifted right by 4 that is 77, "M". Leftover bits at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      // Tested only when a byte is about to be stored, so a result that fills ob exactly is
      // accepted.
      if (n >= on) return -1;
      o[n++] = uint8_t(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return int64_t(n);
}

/* ---- hex ---- */

int hex_digit_value(int ch)
{
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 255;
}

// With n of -1 the input is taken as a C string. A null out asks for the buffer size, which
// includes the NUL, whereas a finished conversion returns the number of digits without it.
int64_t str_bin2hex(const void *bytes, int64_t n, char *out, size_t size)
{
  if (!bytes) return -1;
  if (n == -1) n = int64_t(strlen(static_cast<const char *>(bytes)));
  if (n < 0) return -1;
  uint64_t need = uint64_t(n) * 2 + 1;
  if (!out) return int64_t(need);
  if (size < need) return -1;
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  for (int64_t i = 0; i < n; i++) {
    out[2 * i] = kHexLower[p[i] >> 4];
    out[2 * i + 1] = kHexLower[p[i] & 15];
  }
  out[2 * n] = '\0';
  return 2 * n;
}

int64_t str_hex2bin(const char *text, int nul, void *out, size_t size)
{
  if (!text) return -1;
  size_t len = strlen(text);
  if (len % 2) return -1;
  // All digits are checked before anything is written, so bad text leaves out untouched.
  for (size_t i = 0; i < len; i++)
    if (hex_digit_value(uint8_t(text[i])) > 15) return -1;
  size_t nbytes = len / 2;
  size_t need = nbytes + (nul ? 1 : 0);
  if (!out) return int64_t(need);
  if (size < need) return -1;
  uint8_t *o = static_cast<uint8_t *>(out);
  for (size_t i = 0; i < nbytes; i++)
    o[i] = uint8_t(hex_digit_value(uint8_t(text[2 * i])) << 4 | hex_digit_value(uint8_t(text[2 * i + 1])));
  if (nul) o[nbytes] = 0;
  return int64_t(nbytes);
}

void *str_hex2bin_dup(const char *text, size_t *len)
{
  // Asking for the NUL makes need at least 1 even for an empty text. The caller owns the block;
  // *len leaves the added zero byte out.
  int64_t need = str_hex2bin(text, 1, nullptr, 0);
  if (need < 0) return nullptr;
  void *block = os_malloc(size_t(need));
  if (!block) return nullptr;
  int64_t n = str_hex2bin(text, 1, block, size_t(need));
  if (len) *len = size_t(n);
  return block;
}

// "4d?0A" gives 3 units: bytes 4D 00 0A and mask "_?_". No NUL is added to mask, and on -1 the
// arrays may be partly filled, so size them with a counting call first.
int str_hex_mask(const char *text, uint8_t *bytes, char *mask)
{
  if (!text) return -1;
  int units = 0;
  for (const char *p = text; *p;) {
    if (*p == '?') {
      if (bytes) bytes[units] = 0;
      if (mask) mask[units] = '?';
      p++;
    } else {
      /* A pair of hex digits; anything else (bytes of 128 and above, a
       * lone digit at the end, a broken pair) makes the pattern invalid. */
      int hi = hex_digit_value(uint8_t(p[0]));
      // p[1] is read only after p[0] proved to be a digit and so not the NUL. If the text ends
      // there, the NUL itself counts as a bad second digit.
      int lo = hi <= 15 ? hex_digit_value(uint8_t(p[1])) : 255;
      if (lo > 15) return -1;
      if (bytes) bytes[units] = uint8_t(hi << 4 | lo);
      if (mask) mask[units] = '_';
      p += 2;
    }
    if (units == INT32_MAX) return -1;
    units++;
  }
  return units;
}

int str_hex_mask_dup(const char *text, uint8_t **bytes, int *len, char **mask)
{
  PL_ASSERT(bytes!=NULL && mask!=NULL);
  *bytes = nullptr;
  *mask = nullptr;
  int n = str_hex_mask(text, nullptr, nullptr);
  if (n < 0) return -1;
  uint8_t *b = static_cast<uint8_t *>(os_malloc(size_t(n) + 1));
  char *m = static_cast<char *>(os_malloc(size_t(n) + 1));
  // Either block may exist without the other, so both are released. The caller's pointers are
  // still null at this point.
  if (!b || !m) {
    os_free(b);
    os_free(m);
    return -1;
  }
  str_hex_mask(text, b, m);
  m[n] = '\0';
  *bytes = b;
  *mask = m;
  if (len) *len = n;
  return n;
}

/* ---- percent-encoding ---- */

int str_escape_url_imp(const char *text, char *out, size_t size, int row)
{
  PL_ASSERT(text!=NULL && out!=NULL && size>0);
  // This happens before text is measured, so out must not be the same buffer as text: the input
  // would be lost.
  out[0] = '\0';
  PL_CHK_ASSERT(row >= 0 && row < STR_URL_ESC_ROWS, -1);
  size_t bsize = size;
  size_t rlen = 1;
  // The exact size is counted first, so out gets the whole text or stays empty. For "a b" in row 1
  // the count is 6: "a%20b" and the NUL.
  for (const char *p = text; *p; p++) rlen += url_escapes(row, uint8_t(*p)) ? 3 : 1;
  PL_CHK_ASSERT(rlen<=bsize, -1);
  char *o = out;
  for (const char *p = text; *p; p++) {
    uint8_t c = uint8_t(*p);
    if (url_escapes(row, c)) {
      *o++ = '%';
      *o++ = kHexUpper[c >> 4];
      *o++ = kHexUpper[c & 15];
    } else {
      *o++ = char(c);
    }
  }
  *o = '\0';
  return 0;
}

int str_escape_url_args(const char *text, char *out, size_t size)
{
  return str_escape_url_imp(text, out, size, STR_URL_ESC_ARGS);
}

int str_unescape_url_args(const char *text, char *out, size_t size)
{
  PL_ASSERT(text!=NULL && out!=NULL && size>0);
  out[0] = '\0';
  size_t bsize = size;
  size_t len = strlen(text) + 1;
  // Decoding never lengthens the text, so room for the input is enough and the loop needs no
  // bound. The check is on the input length, even where the decoded text would be shorter.
  PL_CHK_ASSERT(len<=bsize, -1);
  char *o = out;
  for (const char *p = text; *p;) {
    if (*p != '%') {
      *o++ = *p++;
      continue;
    }
    p++;
    if (*p == '\0') break; /* a "%" cut off by the end */
    int hi = hex_digit_value(uint8_t(*p));
    if (hi > 15) {
      *o++ = *p++; /* the "%" is dropped, the character kept */
      continue;
    }
    p++;
    if (*p == '\0') break;
    int lo = hex_digit_value(uint8_t(*p));
    p++;
    if (lo > 15) continue; /* "%", a digit and a non-digit are all dropped */
    char c = char(hi << 4 | lo);
    // A decoded zero byte ends the result, since the output is a C string and nothing after it
    // could be seen.
    if (c == '\0') break;
    *o++ = c;
  }
  *o = '\0';
  return 0;
}

/* ---- JSON escape ---- */

int64_t str_escape_json_imp(const char *text, size_t n, char *out, size_t size)
{
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  char piece[8];
  if (!out) {
    uint64_t need = 1;
    for (size_t i = 0; i < n; i++) need += json_piece(p[i], piece);
    return int64_t(need);
  }
  piece_writer w{out, size};
  // json_piece fills piece before put starts to read it, because arguments are evaluated before
  // the call. Input runs for n bytes, so embedded NULs are escaped and do not end it.
  for (size_t i = 0; i < n; i++)
    if (!w.put(piece, json_piece(p[i], piece))) break;
  return w.finish();
}

int64_t str_escape_json(const char *text, char *dst, size_t size)
{
  PL_ASSERT(dst!=NULL);
  if (!text || !*text) {
    if (size > 0) dst[0] = '\0';
    return 0;
  }
  return str_escape_json_imp(text, strlen(text), dst, size);
}

char *str_escape_json_dup(const char *text)
{
  if (!text || !*text) return os_strdup("");
  size_t n = strlen(text);
  int64_t need = str_escape_json_imp(text, n, nullptr, 0);
  char *out = static_cast<char *>(os_malloc(size_t(need)));
  if (!out) return nullptr;
  // Size 0 turns the bound off. The block fits exactly because the count came from the same
  // json_piece over the same bytes.
  str_escape_json_imp(text, n, out, 0);
  return out;
}

/* ---- NUL-separated lists ---- */

int str_zz_end(const char *list, int size)
{
  if (!list) return -1;
  // Without a positive size the search is cut off after 65536 bytes. The result is the index of
  // the first of the two NULs: 5 for "ab", NUL, "cd", NUL, NUL.
  size_t limit = size <= 0 ? 65536 : size_t(size);
  for (size_t i = 0; i + 1 < limit; i++)
    if (list[i] == '\0' && list[i + 1] == '\0') return int(i);
  return -1;
}

int64_t str_escape_tab_zz_buf(const char *list, int list_size, char *out, size_t size)
{
  PL_ASSERT(out!=NULL && size>0);
  out[0] = '\0';
  int end = str_zz_end(list, list_size);
  if (end < 0) {
    LOGE(kTag, "[%s] error: not zz end", __func__);
    pl_dump_stack();
  }
  // An empty list and one without an end give the same four characters, a written-out double NUL;
  // only the latter is logged.
  if (end <= 0) return str_safecopy(out, size, "\\0\\0") == 0 ? 4 : -1;
  piece_writer w{out, size};
  char piece[2];
  const uint8_t *p = reinterpret_cast<const uint8_t *>(list);
  // Runs two past end so that both closing NULs are written out too: a list holding just "a"
  // becomes a\0\0, five characters.
  for (int i = 0; i < end + 2; i++)
    if (!w.put(piece, zz_piece(p[i], piece))) break;
  return w.finish();
}

// Stores pointers into str, which must outlive array. An empty item ends the list. On success
// *total is the list's size with its final NUL: "ab" and "c" give 2 items and a total of 6. On -1
// it is not set.
int str_split_zz(const char *str, const char **array, int max, int *total)
{
  PL_ASSERT(str!=NULL);
  PL_ASSERT(array!=NULL);
  int count = 0;
  const char *p = str;
  while (*p) {
    if (count >= max) {
      LOGE(kTag, "[%s] error: more '0' sep, max_sep=%d\n", __func__, max);
      pl_dump_stack();
      return -1;
    }
    array[count++] = p;
    p += strlen(p) + 1;
  }
  if (total) *total = int(p - str + 1);
  return count;
}

/* ---- C escapes ---- */

int str_unescape_c_char(const char **cursor)
{
  const char *p = *cursor;
  if (*p >= '0' && *p <= '7') {
    // Takes up to three octal digits. "101" is 65. "777" would be 511, so it is cut back to 63 and
    // the cursor stops before the third digit, which the caller then reads as plain text.
    int v = 0, n = 0;
    while (n < 3 && p[n] >= '0' && p[n] <= '7') v = v * 8 + (p[n++] - '0');
    if (v > 255) {
      /* Three digits beyond a byte: the last one is not part of it. */
      v /= 8;
      n--;
    }
    *cursor = p + n;
    return v;
  }
  static constexpr char kNames[] = "abfnrtv\\";
  static constexpr char kValues[] = {7, 8, 12, 10, 13, 9, 11, 92};
  // The end of the text needs its own test because strchr would find the NUL at the end of kNames.
  // For an unknown letter the cursor stays put and the backslash is returned as itself.
  if (*p) {
    if (const char *hit = strchr(kNames, *p)) {
      *cursor = p + 1;
      return kValues[hit - kNames];
    }
  }
  return '\\';
}

/* ---- quoting ---- */

char *str_quote_if(const char *text, const char *set, char quote, char *out, size_t size)
{
  if (!text || !*text) {
    str_sprintf_s(out, size, "%c%c", quote, quote);
  } else if (text[0] != quote && set && strpbrk(text, set)) {
    str_sprintf_s(out, size, "%c%s%c", quote, text, quote);
  } else {
    str_safecopy(out, size, text);
  }
  return out;
}

char *str_quote_single_if(const char *text, char *out, size_t size)
{
  return str_quote_if(text, " \t;", '\'', out, size);
}

char *str_quote_double_if(const char *text, char *out, size_t size)
{
  return str_quote_if(text, " #;", '"', out, size);
}

const char *str_shell_quote(const char *src, char *out, size_t size)
{
  PL_ASSERT(src!=NULL && out!=NULL);
  size_t pos = 0;
  auto put = [&](char c) {
    if (pos + 1 >= size) return false; /* keep room for the NUL */
    out[pos++] = c;
    return true;
  };
  const char *p = src;
  while (*p) {
    size_t run = 0;
    // Nothing can be escaped inside single quotes, so quotes are written between the quoted runs:
    // one as \' and several inside double quotes. it's becomes 'it'\''s', which a shell joins into
    // one word.
    if (*p == '\'') {
      while (p[run] == '\'') run++;
      bool ok = true;
      if (run == 1) {
        ok = put('\\') && put('\'');
      } else {
        ok = put('"');
        for (size_t i = 0; ok && i < run; i++) ok = put('\'');
        ok = ok && put('"');
      }
      if (!ok) break;
    } else {
      while (p[run] && p[run] != '\'') run++;
      bool ok = put('\'');
      for (size_t i = 0; ok && i < run; i++) ok = put(p[i]);
      if (!(ok && put('\''))) break;
    }
    p += run;
  }
  // The loops break before p moves past the run that did not fit, so a character left at p means
  // overflow. The partial text is dropped, as half a quotation would be unusable.
  if (*p) {
    if (size > 0) out[0] = '\0';
    return nullptr;
  }
  if (size == 0) return nullptr;
  out[pos] = '\0';
  return p;
}

void str_unquoted_span(const char *text, size_t len, size_t *begin, size_t *end)
{
  size_t s = 0, e = len;
  auto blank = [&](size_t i) { return text[i] == ' ' || (text[i] >= 9 && text[i] <= 13); };
  auto trim = [&]() {
    while (s < e && blank(s)) s++;
    while (e > s && blank(e - 1)) e--;
  };
  auto strip = [&](char q) {
    // The length test keeps a lone quote from serving as its own partner. Quotes that do not match
    // at both ends are kept.
    if (e - s >= 2 && text[s] == q && text[e - 1] == q) {
      s++;
      e--;
    }
  };
  for (;;) {
    const size_t before = e - s;
    trim();
    strip('"');
    strip('\'');
    trim();
    strip('"');
    strip('\'');
    // Each pass can only shrink the span, so the loop ends. For "'x'" the first pass takes off
    // both pairs and the second changes nothing.
    if (e - s == before) break;
  }
  *begin = s;
  *end = e;
}

char *str_unquote(char *text)
{
  if (!text) return text;
  size_t b = 0, e = 0;
  str_unquoted_span(text, strlen(text), &b, &e);
  // Source and target overlap, which memmove allows. The kept span is never longer than the text,
  // so the NUL stays within the caller's buffer.
  memmove(text, text + b, e - b);
  text[e - b] = '\0';
  return text;
}

}  // extern "C"
