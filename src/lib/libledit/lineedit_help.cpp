/* The key help of F1 and the pattern help of the history search, printed
 * with paging. */
#include <string>

#include "libledit/lineedit_int.h"

namespace {

// Prints two fixed help texts on standard output: a table of editing keys and the pattern rules of
// the history search. The key table is plain data, drawn in array order: a title opens a boxed
// section, and every other row becomes a two-cell line built by row_text and pad. Each line goes
// out through print_line, whose true answer means the reader stopped at the page prompt; both
// public functions turn that into false and print nothing more. They share the page row count with
// the other listings, so each sets it to zero before its first line.
struct Row {
  const char *keys; /* null: a section title in text */
  const char *text;
};

// Its cells must match the widths in row_text: 25 for keys and 50 for text. With borders and the
// leading blank a line is 79 characters, so on an 80-column terminal it counts as one row for
// paging.
constexpr const char *kSep = " +-------------------------+--------------------------------------------------+";

/* Continuation rows start their keys with blanks and carry a parenthesised
 * text that fills the cell. */
constexpr Row kRows[] = {
    {nullptr, " Misc Commands"},
    {"F1", "Show edit shortcuts help."},
    {"Ctrl-^", "Enter keyboard debugging mode."},
    {nullptr, " Move Commands"},
    {"Ctrl-B, Left", "Move back a character."},
    {"Ctrl-F, Right", "Move forward a character."},
    {"Up, ESC+Up", "Move cursor to up line. (For multiple lines)"},
    {"  Ctrl-Up, Alt-Up", "(Ctrl-Up, Alt-Up only supports Windows/Xterm)"},
    {"Down, ESC+Down", "Move cursor to down line. (For multiple lines)"},
    {"  Ctrl-Down, Alt-Down", "(Ctrl-Down, Alt-Down only support Windows/Xterm)"},
    {"Alt-B, ESC+Left", "Move back a word."},
    {"  Ctrl-Left, Alt-Left", "(Ctrl-Left, Alt-Left only support Windows/Xterm)"},
    {"Alt-F, ESC+Right", "Move forward a word."},
    {"  Ctrl-Right, Alt-Right", "(Ctrl-Right,Alt-Right only support Windows/Xterm)"},
    {"Ctrl-A, Home", "Move cursor to start of line."},
    {"Ctrl-E, End", "Move cursor to end of line."},
    {"Ctrl-L", "Clear screen and redisplay line."},
    {nullptr, " Edit Commands"},
    {"Ctrl-H, Backspace", "Delete character before cursor."},
    {"Ctrl-D, DEL", "Delete character under cursor."},
    {"Alt-U", "Uppercase current or following word."},
    {"Alt-L", "Lowercase current or following word."},
    {"Alt-C", "Capitalize current or following word."},
    {"Alt-\\", "Delete whitespace around cursor."},
    {"Ctrl-T", "Transpose character."},
    {nullptr, " Cut&Paste Commands"},
    {"Ctrl-K, ESC+End", "Cut from cursor to end of line."},
    {"  Ctrl-End, Alt-End", "(Ctrl-End, Alt-End only support Windows/Xterm)"},
    {"Ctrl-U, ESC+Home", "Cut from start of line to cursor."},
    {"  Ctrl-Home, Alt-Home", "(Ctrl-Home, Alt-Home only support Windows/Xterm)"},
    {"Ctrl-X", "Cut whole line."},
    {"Alt-Backspace, Ctrl-_", "Cut word to left of cursor."},
    {"   Esc+Backspace", "(Clt-Backspace only supports Windows/Xterm)"},
    {"Alt-D, ESC+Del", "Cut word following cursor."},
    {"  Alt-Del, Ctrl-Del", "(Alt-Del,Ctrl-Del only support Windows/Xterm)"},
    {"Ctrl-W", "Cut to left till whitespace (not word)."},
    {"Ctrl-Y, Ctrl-V, Insert", "Paste last cut text."},
    {nullptr, " Complete Commands"},
    {"TAB, Ctrl-I", "Autocomplete."},
    {"Alt-=, Alt-?", "List possible completions."},
    {nullptr, " History Commands"},
    {"Ctrl-P, Up", "Fetch previous line in history."},
    {"Ctrl-N, Down", "Fetch next line in history."},
    {"Alt-<, PgUp", "Move to first line in history."},
    {"Alt->, PgDn", "Move to end of input history."},
    {"Ctrl-R, Ctrl-S", "Search history."},
    {"F4", "Search history with current input."},
    {"F2", "Show history."},
    {"F3", "Clear history (need confirm)."},
    {nullptr, " Control Commands"},
    {"Enter, Ctrl-J, Ctrl-M", "EOL and accept line."},
    {"Ctrl-C, Ctrl-G", "EOF and abort line."},
    {"Ctrl-D", "EOF if line is empty."},
    {"Alt-R", "Revert line."},
    {"Ctrl-Z", "Suspend Job. (Linux Only, fg will resume edit)"},
};

// Printed below the closed table without cells, so these lines may wrap. The first is 105
// characters long and counts as two rows on 80 columns.
constexpr const char *kNotes[] = {
    " Note: If Alt-key doesn't work, an alternate way is to press ESC first then press key, see above ESC+Key.",
    " Note: In multiple lines:",
    "       Up/Down and Ctrl/Alt-Up, Ctrl/Alt-Down will move between lines.",
    "       Up key will fetch history when cursor in first line or end of last line(for quick history move)",
    "       Down key will fetch history when cursor in last line.",
    "       Ctrl/Alt-Up, Ctrl/Alt-Down will just move between lines.",
};

// Describes the syntax that parse_patterns reads and lineedit_history_dump applies. Nothing ties
// this text to that code, so a change to the pattern rules has to be made in both places.
constexpr const char *kSearchHelp[] = {
    "Patterns are separated by ' ', patter match is case insensitive:",
    "  (Hint: use Ctrl-Y/Ctrl-V/Insert to paste last paterns)",
    "    select:   choose line including 'select'",
    "    -select:  choose line excluding 'select'",
    "    \"select from\":  choose line including \"select from\"",
    "    -\"select from\": choose line excluding \"select from\"",
    "Example:",
    "    \"select from\" where -\"order by\" -limit:  ",
    "         choose line including \"select from\" and 'where'",
    "         and excluding \"order by\" or 'limit'",
};

// Fills up and never cuts: a string already at or over the width comes back unchanged, and in a
// table cell an overlong one would push the right border out. The size test also keeps the
// unsigned subtraction from wrapping.
std::string pad(std::string s, size_t width)
{
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Takes a key row, never a section title, because a null keys pointer must not reach the
// std::string constructor.
std::string row_text(const Row &r)
{
  // A text in parentheses gets one leading blank instead of two. The longest, for Ctrl-Right, has
  // 49 characters, so one blank makes exactly 50 and a second would break the border.
  const bool cont = r.text[0] == '(';
  return " |" + pad(std::string(" ") + r.keys, 25) + "|" + pad(std::string(cont ? " " : "  ") + r.text, 50) + "|";
}

}  // namespace

namespace ledit {

/* The whole key table; false when the reader stopped the listing. */
bool print_key_help()
{
  paging_reset();
  // True once a section has been started, which means its box still lacks a bottom line.
  bool open = false;
  for (const Row &r : kRows) {
    if (r.keys == nullptr) {
      // The next title closes the section before it; the first title has none to close.
      if (open && print_line(kSep)) return false;
      if (print_line(r.text) || print_line(kSep)) return false;
      open = true;
      continue;
    }
    if (print_line(row_text(r))) return false;
  }
  // No title follows the last section, so its bottom line is drawn here.
  if (open && print_line(kSep)) return false;
  for (const char *note : kNotes)
    if (print_line(note)) return false;
  return true;
}

bool print_search_help()
{
  // Starts a fresh page, so rows counted for an earlier listing do not bring the page prompt too
  // soon.
  paging_reset();
  for (const char *line : kSearchHelp)
    if (print_line(line)) return false;
  return true;
}

}  // namespace ledit
