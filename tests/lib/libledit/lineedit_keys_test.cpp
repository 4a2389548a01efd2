/* Key decoding: byte sequences of xterm-like terminals and the Linux console
 * to key codes, and what is left unread after each. */
#include <gtest/gtest.h>

#include <string>

#include "libledit/lineedit_int.h"

namespace {

// The position lives here, so successive lineedit_getkey calls on one object carry on where the
// last one stopped.
struct Bytes {
  std::string s;
  size_t at = 0;
};

// The cast through unsigned char keeps bytes from 0x80 up from turning negative where char is
// signed. Once the bytes run out, every further call reports the end of input.
int next_byte(void *user)
{
  auto *b = static_cast<Bytes *>(user);
  return b->at < b->s.size() ? static_cast<int>(static_cast<unsigned char>(b->s[b->at++]))
                             : static_cast<int>(LE_KEY_EOF);
}

constexpr int A = LE_MOD_ALT, C = LE_MOD_CTRL;

struct Case {
  const char *bytes;
  int key;
};

// In the longer forms the number after the semicolon is the modifier: 5 gives Ctrl and 3 gives
// Alt, so ESC [1;5A is Ctrl-Up. A second ESC in front also means Alt. Literals are split after
// \x1b where the next letter, such as b, would be read as another hex digit.
const Case kCases[] = {
    {"a", 'a'},
    {"\x01", 1},
    {"\x7f", LE_KEY_BACKSPACE},
    {"\x08", 8},
    {"\x1b"
     "b",
     A | 'b'},
    {"\x1b"
     "=",
     A | '='},
    {"\x1b\x7f", A | LE_KEY_BACKSPACE},
    {"\x1bOP", LE_KEY_F1},
    {"\x1bOS", LE_KEY_F4},
    {"\x1bOA", C | LE_KEY_UP},
    {"\x1bOD", C | LE_KEY_LEFT},
    {"\x1b[A", LE_KEY_UP},
    {"\x1b[B", LE_KEY_DOWN},
    {"\x1b[C", LE_KEY_RIGHT},
    {"\x1b[D", LE_KEY_LEFT},
    {"\x1b[H", LE_KEY_HOME},
    {"\x1b[F", LE_KEY_END},
    {"\x1b[[A", LE_KEY_F1},
    {"\x1b[[D", LE_KEY_F4},
    {"\x1b[1~", LE_KEY_HOME},
    {"\x1b[2~", LE_KEY_INSERT},
    {"\x1b[3~", LE_KEY_DELETE},
    {"\x1b[4~", LE_KEY_END},
    {"\x1b[5~", LE_KEY_PGUP},
    {"\x1b[6~", LE_KEY_PGDN},
    {"\x1b[1;5A", C | LE_KEY_UP},
    {"\x1b[1;5D", C | LE_KEY_LEFT},
    {"\x1b[1;3C", A | LE_KEY_RIGHT},
    {"\x1b[1;5H", C | LE_KEY_HOME},
    {"\x1b[1;3F", A | LE_KEY_END},
    {"\x1b[3;5~", C | LE_KEY_DELETE},
    {"\x1b[3;3~", A | LE_KEY_DELETE},
    {"\x1b[1;2A", LE_KEY_NONE}, /* Shift: no key */
    {"\x1b[5;5~", LE_KEY_NONE}, /* Ctrl-PgUp is not a key here */
    {"\x1b\x1b[A", A | LE_KEY_UP},
    {"\x1b\x1b[D", A | LE_KEY_LEFT},
    {"\x1b\x1b[H", A | LE_KEY_HOME},
    {"\x1b\x1b[4~", A | LE_KEY_END},
    {"\x1b\x1b[3~", A | LE_KEY_DELETE},
    {"\x1b\x1b\x7f", A | LE_KEY_BACKSPACE},
    {"\x1b\x1b[2~", LE_KEY_NONE},
    /* Unknown sequences are swallowed whole: no tail is typed as text. */
    {"\x1b[15~", LE_KEY_NONE},
    {"\x1b[1;10A", LE_KEY_NONE},
    {"\x1b[Z", LE_KEY_NONE},
};

TEST(LineeditKeys, SequencesDecodeToKeysAndAreConsumedWhole)
{
  for (const Case &c : kCases) {
    // The added z shows where decoding stopped: had ESC [15~ been left too early, the second call
    // would return part of its tail, and had it read too far, the end of input.
    Bytes b{std::string(c.bytes) + "z"};
    EXPECT_EQ(lineedit_getkey(next_byte, &b), c.key) << "bytes: " << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(lineedit_getkey(next_byte, &b), 'z')
        << "left over after: " << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(LineeditKeys, EndOfInputInsideASequenceIsEndOfInput)
{
  // Each string stops where more bytes are needed, so a lone ESC followed by the end is not
  // reported as a key.
  for (const char *cut : {"", "\x1b", "\x1b[", "\x1b[1", "\x1b[1;", "\x1b[1;5", "\x1bO", "\x1b\x1b", "\x1b[["}) {
    Bytes b{cut};
    EXPECT_EQ(lineedit_getkey(next_byte, &b), LE_KEY_EOF) << testing::PrintToString(std::string(cut));
  }
}

}  // namespace
