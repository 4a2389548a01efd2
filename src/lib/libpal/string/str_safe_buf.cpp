/* The growable text buffer str_buf, the recent-lines ring line_ring and the
 * hex encoder. Neither buffer locks: its owner serialises use. */
#include <stdint.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint64_t k_str_buf_initial = 4096;
/* Below this capacity a buffer grows fourfold, from here on twofold. */
constexpr uint64_t k_str_buf_fast_growth = 0x10000;

}  // namespace

// Returns 1 on success and 0 on refusal. The output takes 2n digits plus the NUL, so 3 bytes need
// size 7; with size 6, (6 - 1) / 2 is 2 and the call leaves an empty string.
extern "C" int str_hex_encode(const void *bytes, size_t n, char *buf, size_t size)
{
  static constexpr char k_digits[] = "0123456789abcdef";
  if (buf == nullptr || size == 0) return 0;
  /* size < 2n + 1, written so that 2n cannot wrap. */
  if (n > (size - 1) / 2) {
    buf[0] = '\0';
    return 0;
  }
  // Read as unsigned so that a byte of 0x80 or more still shifts to an index from 0 to 15.
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < n; i++) {
    buf[2 * i] = k_digits[in[i] >> 4];
    buf[2 * i + 1] = k_digits[in[i] & 0x0f];
  }
  buf[2 * n] = '\0';
  return 1;
}

extern "C" str_buf *str_buf_new(void)
{
  str_buf *sb = static_cast<str_buf *>(os_malloc0(sizeof(str_buf)));
  if (sb == nullptr) return nullptr;
  sb->data = static_cast<char *>(os_malloc0(k_str_buf_initial));
  if (sb->data == nullptr) {
    os_free(sb);
    return nullptr;
  }
  sb->len = 0;
  sb->capacity = k_str_buf_initial;
  return sb;
}

// Returns 0, or -1 with the old contents intact. The bytes must not lie inside sb itself, because
// growing may move the block they are read from.
extern "C" int str_buf_add(str_buf *sb, const void *bytes, size_t n)
{
  if (n == 0) return 0;
  if (n > UINT64_MAX - 1 - sb->len) return -1;
  const uint64_t needed = sb->len + n + 1;
  if (needed > sb->capacity) {
    uint64_t c = sb->capacity;
    // Ends strictly above needed: with 4000 characters held and 200 added, needed is 4201 and one
    // fourfold step takes 4096 to 16384.
    while (c <= needed) {
      const uint64_t factor = c < k_str_buf_fast_growth ? 4 : 2;
      if (c > UINT64_MAX / factor || c > SIZE_MAX / factor) return -1;
      c *= factor;
    }
    char *grown = static_cast<char *>(os_realloc(sb->data, c));
    if (grown == nullptr) return -1;
    memset(grown + sb->capacity, 0, c - sb->capacity);
    // Stored only after the realloc succeeded; until then sb still owns its old block.
    sb->data = grown;
    sb->capacity = c;
  }
  memcpy(sb->data + sb->len, bytes, n);
  sb->len += n;
  sb->data[sb->len] = '\0';
  return 0;
}

extern "C" int str_buf_add_str(str_buf *sb, const char *text) { return str_buf_add(sb, text, strlen(text)); }

extern "C" int str_buf_add_chr(str_buf *sb, char ch) { return str_buf_add(sb, &ch, 1); }

extern "C" int str_buf_add_chr_unless_last(str_buf *sb, char ch)
{
  // An empty buffer has no last character, so ch is added there.
  if (sb->len > 0 && sb->data[sb->len - 1] == ch) return 0;
  return str_buf_add(sb, &ch, 1);
}

extern "C" int str_buf_vprintf(str_buf *sb, const char *fmt, va_list ap)
{
  char *text = nullptr;
  int r = os_vasprintf(&text, fmt, ap);
  if (r > 0) str_buf_add(sb, text, static_cast<size_t>(r));
  os_free(text);
  return r;
}

extern "C" int str_buf_printf(str_buf *sb, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int r = str_buf_vprintf(sb, fmt, ap);
  va_end(ap);
  return r;
}

// An empty buffer reads as NULL, not "". The pointer is good only until the next add, which may
// move the text.
extern "C" const char *str_buf_data(const str_buf *sb) { return sb->len == 0 ? nullptr : sb->data; }

extern "C" void str_buf_reset(str_buf *sb)
{
  sb->len = 0;
  sb->data[0] = '\0';
  sb->data[1] = '\0';
}

// Consumes sb in every case. The caller owns the returned text; an empty buffer gives NULL and its
// block is freed here.
extern "C" char *str_buf_detach(str_buf *sb)
{
  if (sb == nullptr) return nullptr;
  char *text = sb->data;
  const bool empty = sb->len == 0;
  os_free(sb);
  if (empty) {
    os_free(text);
    return nullptr;
  }
  return text;
}

extern "C" void str_buf_free(str_buf *sb)
{
  if (sb == nullptr) return;
  os_free(sb->data);
  os_free(sb);
}

extern "C" void str_buf_wipe_free(str_buf *sb)
{
  if (sb == nullptr) return;
  /* explicit_bzero: a plain memset before free may be optimised away. */
  if (sb->data != nullptr) explicit_bzero(sb->data, sb->len);
  str_buf_free(sb);
}

extern "C" void line_ring_init(line_ring *lr, char *buf, uint64_t size)
{
  lr->buf = buf;
  lr->size = size;
  lr->used = 0;
  if (size > 0) buf[0] = '\0';
}

// Keeps used below size, NUL included. With size 16 and "aaa\nbbb\nccc\n" held, adding "dddd\n"
// needs 18: the cut at 4 is below 5, the one at 8 is enough, so "ccc\n" stays and used becomes 9.
extern "C" void line_ring_add(line_ring *lr, const char *text)
{
  const uint64_t len = strlen(text);
  if (lr->used + len + 1 > lr->size) {
    /* Drop whole lines from the front until at least len characters went. */
    uint64_t cut = 0;
    bool found = false;
    for (uint64_t i = 0; i < lr->used; i++) {
      if (lr->buf[i] != '\n') continue;
      cut = i + 1;
      if (cut >= len) {
        found = true;
        break;
      }
    }
    // No line end lies far enough in, so the new text is dropped and the ring stays as it was.
    if (!found) return;
    const uint64_t rest = lr->used - cut;
    memmove(lr->buf, lr->buf + cut, rest);
    lr->buf[rest] = '\0';
    lr->used = rest;
  }
  memcpy(lr->buf + lr->used, text, len + 1);
  lr->used += len;
}
