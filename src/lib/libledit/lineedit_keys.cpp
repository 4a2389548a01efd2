/* Key decoding: turns the byte sequences of xterm-like terminals (and the
 * Linux console's F-keys) into one key code, Alt and Ctrl forms included. */
#include "libledit/lineedit_int.h"

namespace {

bool is_final(int c) { return c >= 0x40 && c <= 0x7e; }

/* Swallows the rest of an unknown control sequence, so that its tail is not
 * taken for typed text. */
int skip_to_final(int c, le_byte_fn next, void *user)
{
  while (c >= 0 && !is_final(c)) c = next(user);
  return c < 0 ? c : LE_KEY_NONE;
}

int letter_key(int c)
{
  switch (c) {
    case 'A':
      return LE_KEY_UP;
    case 'B':
      return LE_KEY_DOWN;
    case 'C':
      return LE_KEY_RIGHT;
    case 'D':
      return LE_KEY_LEFT;
    case 'H':
      return LE_KEY_HOME;
    case 'F':
      return LE_KEY_END;
    default:
      return LE_KEY_NONE;
  }
}

constexpr int kTildeKeys[] = {LE_KEY_HOME, LE_KEY_INSERT, LE_KEY_DELETE, LE_KEY_END, LE_KEY_PGUP, LE_KEY_PGDN};

/* After ESC '['. */
int decode_csi(le_byte_fn next, void *user)
{
  int c = next(user);
  if (c < 0) return c;
  if (c == '[') { /* Linux console F1..F4 */
    c = next(user);
    if (c < 0) return c;
    return c >= 'A' && c <= 'D' ? LE_KEY_F1 + (c - 'A') : LE_KEY_NONE;
  }
  if (int k = letter_key(c); k != LE_KEY_NONE) return k;
  if (c < '1' || c > '6') return skip_to_final(c, next, user);
  const int d = c;
  c = next(user);
  if (c < 0) return c;
  if (c == '~') return kTildeKeys[d - '1'];
  if (c != ';') return skip_to_final(c, next, user);
  const int m = next(user);
  if (m < 0) return m;
  const int x = next(user);
  if (x < 0) return x;
  if (!is_final(x)) return skip_to_final(x, next, user);
  int key = LE_KEY_NONE;
  if (x == '~')
    key = d == '3' ? LE_KEY_DELETE : LE_KEY_NONE;
  else
    key = letter_key(x);
  if (key == LE_KEY_NONE) return LE_KEY_NONE;
  if (m == '5') return LE_MOD_CTRL | key;
  if (m == '3') return LE_MOD_ALT | key;
  return LE_KEY_NONE;
}

/* After ESC 'O'. */
int decode_ss3(le_byte_fn next, void *user)
{
  const int c = next(user);
  if (c < 0) return c;
  if (c >= 'P' && c <= 'S') return LE_KEY_F1 + (c - 'P');
  if (c >= 'A' && c <= 'D') return LE_MOD_CTRL | letter_key(c);
  return LE_KEY_NONE;
}

int base_key(int key) { return key & ~(LE_MOD_ALT | LE_MOD_CTRL); }

/* ESC ESC: the Alt form of the key that follows. */
int decode_esc_esc(le_byte_fn next, void *user)
{
  const int c = next(user);
  if (c < 0) return c;
  if (c == 127 || c == 8) return LE_MOD_ALT | LE_KEY_BACKSPACE;
  int key = LE_KEY_NONE;
  if (c == '[')
    key = decode_csi(next, user);
  else if (c == 'O')
    key = decode_ss3(next, user);
  if (key < 0) return key;
  switch (base_key(key)) {
    case LE_KEY_UP:
    case LE_KEY_DOWN:
    case LE_KEY_RIGHT:
    case LE_KEY_LEFT:
    case LE_KEY_HOME:
    case LE_KEY_END:
    case LE_KEY_DELETE:
      return LE_MOD_ALT | base_key(key);
    default:
      return LE_KEY_NONE;
  }
}

}  // namespace

int lineedit_getkey(le_byte_fn next, void *user)
{
  int c = next(user);
  if (c < 0) return c;
  if (c == 127) return LE_KEY_BACKSPACE;
  if (c != 27) return c;
  c = next(user);
  if (c < 0) return c;
  switch (c) {
    case '[':
      return decode_csi(next, user);
    case 'O':
      return decode_ss3(next, user);
    case 27:
      return decode_esc_esc(next, user);
    case 127:
      return LE_MOD_ALT | LE_KEY_BACKSPACE;
    default:
      return LE_MOD_ALT | c;
  }
}
