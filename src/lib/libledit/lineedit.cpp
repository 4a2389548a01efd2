/* The line editor proper: one edit call in raw mode (keys, drawing of a line
 * that may wrap over several rows, history moves, cut and paste, completion,
 * history search) and lineedit_readline with its plain fgets fallback. */
#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "libledit/lineedit_int.h"
#include "libpal/os/posix/os_proc.h"

namespace {

// Every punctuation mark here ends a word, '_' included, so the word keys stop inside "a_b" and
// "dir/name". A tab is not in the set and counts as part of a word.
constexpr const char kDelims[] = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// Set by the signal handler and read by the edit loop, so it is limited to a type that may be
// written from a handler.
volatile sig_atomic_t g_winch = 0;
bool g_winch_installed = false;
lineedit_completion_fn g_compl = nullptr;
// One cut buffer for all edit calls, the nested prompts included. It outlives a call, so text cut
// from one line can be pasted into the next.
char g_cut[LINEEDIT_TEXT_SIZE];
lineedit_completions g_list; /* large: filled by one Tab at a time */

// strchr also finds the terminating NUL of the set, so '\0' has to be ruled out first or it would
// pass for a delimiter.
bool is_delim(char c) { return c != '\0' && strchr(kDelims, c) != nullptr; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

void on_winch(int) { g_winch = 1; }

// Runs at the start of each edit call but installs the handler once; after a failed sigaction the
// next call tries again. SA_RESTART lets restartable system calls go on after a resize instead of
// failing with EINTR.
void install_winch()
{
  if (g_winch_installed) return;
  struct sigaction sa = {};
  sa.sa_handler = on_winch;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGWINCH, &sa, nullptr) == 0) g_winch_installed = true;
}

int byte_source(void *) { return ledit::read_byte(); }

enum class Act { Go, Accept, Abort };

// State of one edit call over the caller's buffer. Between keys 0 <= pos <= len < size holds and
// buf[len] is NUL; the memmove calls below count on that NUL and carry it along. hist_pos equal to
// history_count() means that the edit line itself is shown, a smaller value names a history entry.
struct Edit {
  char *buf = nullptr;
  int size = 0; /* the line holds at most size - 1 characters */
  int len = 0;
  int pos = 0;
  const char *prompt = "";
  int plen = 0;
  int cols = 80;
  int cur_row = 0; /* cursor row below the prompt's first row, as last drawn */
  int shown = 0;   /* characters of the line on the screen */
  unsigned hist_pos = 0;
  std::string saved; /* the line being edited while history is shown */
  bool internal = false;
};

// Callers pass only n > 0, because terminals take a count of 0 in a cursor move as 1. The 24 bytes
// hold any int.
void fmt_seq(std::string &s, const char *fmt, int n)
{
  char seq[24];
  snprintf(seq, sizeof seq, fmt, n);
  s += seq;
}

/* After the text is out: wrap at an exact right edge, then move from the end
 * of what was written to the cursor. */
void place(Edit &e, std::string &s, int extent)
{
  // Positions count from the prompt's first column. With cols 10, plen 2 and 8 characters, end is
  // 10: the terminal holds the cursor at the right edge until more is written, so the newline
  // forces it to row 1, column 0. For pos 3 the target is row 0, column 5, reached by one row up
  // and five columns right.
  const int end = e.plen + extent;
  if (end > 0 && end % e.cols == 0) s += "\n";
  const int erow = end / e.cols, ecol = end % e.cols;
  const int target = e.plen + e.pos;
  const int trow = target / e.cols, tcol = target % e.cols;
  if (erow > trow) fmt_seq(s, "\33[%dA", erow - trow);
  if (tcol > ecol) fmt_seq(s, "\33[%dC", tcol - ecol);
  if (tcol < ecol) fmt_seq(s, "\33[%dD", ecol - tcol);
  // The next refresh_full climbs this many rows to find the prompt, so every drawing has to end
  // here.
  e.cur_row = trow;
  e.shown = e.len;
}

// Draws prompt and line anew, starting from the row that place recorded. clear_below wipes
// everything after the prompt, needed after a resize, when the old rows may have wrapped
// differently.
void refresh_full(Edit &e, bool clear_below = false)
{
  // The width is read only here; refresh_from and row_of go on with this value until the next full
  // drawing.
  e.cols = ledit::screen_cols();
  std::string s;
  if (e.cur_row > 0) fmt_seq(s, "\33[%dA", e.cur_row);
  s += "\r";
  const int pc = ledit::prompt_color();
  if (pc != 0) s += ledit::color_text(pc);
  s += e.prompt;
  if (pc != 0) s += ledit::color_text(0);
  if (clear_below) s += "\33[J";
  s.append(e.buf, static_cast<size_t>(e.len));
  int extent = e.len;
  // A line that got shorter leaves old characters on the screen, so blanks go over them. With 9
  // shown and 7 left, two blanks are written and place counts the cursor's way back from 9.
  if (e.shown > e.len) {
    s.append(static_cast<size_t>(e.shown - e.len), ' ');
    extent = e.shown;
  }
  place(e, s, extent);
  ledit::out(s);
}

/* The screen cursor stands at index from: only the rest of the line is written. */
void refresh_from(Edit &e, int from)
{
  std::string s(e.buf + from, static_cast<size_t>(e.len - from));
  int extent = e.len;
  if (e.shown > e.len) {
    s.append(static_cast<size_t>(e.shown - e.len), ' ');
    extent = e.shown;
  }
  place(e, s, extent);
  ledit::out(s);
}

/* Output that left the cursor at the start of a fresh row: draw anew there. */
void redraw_below(Edit &e)
{
  // Row 0 keeps refresh_full from climbing into the output above, and shown 0 keeps it from
  // writing blanks over text that is not on this row.
  e.cur_row = 0;
  e.shown = 0;
  refresh_full(e);
}

void to_end_and_newline(Edit &e)
{
  // The cursor goes to the end first; from an upper row of a wrapped line the newline would land
  // inside the text. The caller's cursor position is lost.
  e.pos = e.len;
  refresh_full(e);
  ledit::out("\n");
}

// Replaces the line, cut to size - 1 characters, and puts the cursor at its end without drawing.
// text must not point into e.buf, which is why callers hand in copies or history entries.
void set_text(Edit &e, const char *text)
{
  snprintf(e.buf, static_cast<size_t>(e.size), "%s", text);
  e.len = e.pos = static_cast<int>(strlen(e.buf));
}

void insert_char(Edit &e, char c)
{
  // One byte stays free for the NUL: with size 8 the eighth character is ignored.
  if (e.len + 1 >= e.size) return;
  memmove(e.buf + e.pos + 1, e.buf + e.pos, static_cast<size_t>(e.len - e.pos + 1));
  e.buf[e.pos] = c;
  e.len++;
  // The screen cursor still stands where the character goes in, which is what refresh_from
  // requires, so the part before it need not be written again.
  const int from = e.pos++;
  refresh_from(e, from);
}

void backspace(Edit &e)
{
  if (e.pos == 0) return;
  memmove(e.buf + e.pos - 1, e.buf + e.pos, static_cast<size_t>(e.len - e.pos + 1));
  e.pos--;
  e.len--;
  refresh_full(e);
}

void delete_at(Edit &e)
{
  if (e.pos >= e.len) return;
  memmove(e.buf + e.pos, e.buf + e.pos + 1, static_cast<size_t>(e.len - e.pos));
  e.len--;
  refresh_full(e);
}

// Skips delimiters first, then the word before them: in "foo bar, " from the end it passes ", "
// and "bar" and returns 4. word_end_right does the same in the other direction.
int word_start_left(const Edit &e)
{
  int i = e.pos;
  while (i > 0 && is_delim(e.buf[i - 1])) i--;
  while (i > 0 && !is_delim(e.buf[i - 1])) i--;
  return i;
}

int word_end_right(const Edit &e)
{
  int i = e.pos;
  while (i < e.len && is_delim(e.buf[i])) i++;
  while (i < e.len && !is_delim(e.buf[i])) i++;
  return i;
}

// Takes any position and clamps it to the line, so callers may pass pos - 1 or pos + cols
// unchecked. It always redraws, and thus also shows changes made to the text just before.
void move_to(Edit &e, int pos)
{
  e.pos = std::clamp(pos, 0, e.len);
  refresh_full(e);
}

int row_of(const Edit &e, int pos) { return (e.plen + pos) / e.cols; }

void row_up(Edit &e)
{
  // The column is kept by moving a whole screen width. With plen 5, cols 10 and pos 7 the target
  // is -3, a place inside the prompt, and move_to makes it 0.
  if (row_of(e, e.pos) > 0) move_to(e, e.pos - e.cols);
}

void row_down(Edit &e)
{
  if (row_of(e, e.pos) < row_of(e, e.len)) move_to(e, e.pos + e.cols);
}

enum class Case { Upper, Lower, Capital };

// Works on the rest of the word from the cursor, or on the next word if the cursor is on a
// delimiter, and leaves the cursor behind it. Capital changes the first character only: "fOO"
// becomes "FOO".
void change_case(Edit &e, Case mode)
{
  int i = e.pos;
  while (i < e.len && is_delim(e.buf[i])) i++;
  bool first = true;
  for (; i < e.len && !is_delim(e.buf[i]); i++) {
    auto *c = reinterpret_cast<unsigned char *>(e.buf + i);
    if (mode == Case::Upper || (mode == Case::Capital && first))
      *c = static_cast<unsigned char>(toupper(*c));
    else if (mode == Case::Lower)
      *c = static_cast<unsigned char>(tolower(*c));
    first = false;
  }
  move_to(e, i);
}

// Removes the whole run of blanks and tabs around the cursor, on both sides of it, without
// touching the cut buffer.
void delete_blanks(Edit &e)
{
  int from = e.pos, to = e.pos;
  while (from > 0 && is_blank(e.buf[from - 1])) from--;
  while (to < e.len && is_blank(e.buf[to])) to++;
  if (to == from) return;
  memmove(e.buf + from, e.buf + to, static_cast<size_t>(e.len - to + 1));
  e.len -= to - from;
  move_to(e, from);
}

void transpose(Edit &e)
{
  char *b = e.buf;
  const int p = e.pos;
  // Inside a word the characters before and under the cursor change places and the cursor moves
  // on: "teh" with the cursor on 'h' becomes "the". Behind a word the two characters before the
  // cursor are swapped and it stays. Delimiters are never swapped.
  if (p > 0 && p < e.len && !is_delim(b[p]) && !is_delim(b[p - 1])) {
    std::swap(b[p - 1], b[p]);
    move_to(e, p + 1);
  } else if (p >= 2 && !is_delim(b[p - 1]) && !is_delim(b[p - 2])) {
    std::swap(b[p - 2], b[p - 1]);
    refresh_full(e);
  }
}

void cut(Edit &e, int from, int to)
{
  // An empty range returns before the copy, so a cut with nothing to take leaves the earlier cut
  // text available.
  if (to <= from) return;
  const size_t n = std::min<size_t>(static_cast<size_t>(to - from), sizeof g_cut - 1);
  memcpy(g_cut, e.buf + from, n);
  g_cut[n] = '\0';
  memmove(e.buf + from, e.buf + to, static_cast<size_t>(e.len - to + 1));
  e.len -= to - from;
  move_to(e, from);
}

void paste(Edit &e)
{
  const int n = static_cast<int>(strlen(g_cut));
  // All or nothing: with size 10 and 6 characters in the line, a cut text of 3 goes in and one of
  // 4 is refused, as the NUL needs the last byte.
  if (n == 0 || e.len + n >= e.size) return;
  memmove(e.buf + e.pos + n, e.buf + e.pos, static_cast<size_t>(e.len - e.pos + 1));
  memcpy(e.buf + e.pos, g_cut, static_cast<size_t>(n));
  e.len += n;
  move_to(e, e.pos + n);
}

/* ---- history moves ---- */

void show_entry(Edit &e, unsigned k)
{
  const char *text = ledit::history_get(k);
  set_text(e, text != nullptr ? text : "");
  refresh_full(e);
}

// Saves the line only when it is the one on screen; changes made to a shown history entry are not
// kept when moving on. It also brings hist_pos back to the count if the history has shrunk below
// it.
void leave_edit_line(Edit &e)
{
  if (e.hist_pos >= ledit::history_count()) {
    e.hist_pos = ledit::history_count();
    e.saved.assign(e.buf, static_cast<size_t>(std::min(e.len, LINEEDIT_TEXT_SIZE - 1)));
  }
}

void hist_prev(Edit &e)
{
  leave_edit_line(e);
  // Entries are numbered from history_oldest() to history_count() - 1, so the move stops at the
  // oldest one rather than at 0.
  if (e.hist_pos == 0 || e.hist_pos <= ledit::history_oldest()) return;
  show_entry(e, --e.hist_pos);
}

void back_to_edit_line(Edit &e)
{
  e.hist_pos = ledit::history_count();
  set_text(e, e.saved.c_str());
  refresh_full(e);
}

void hist_next(Edit &e)
{
  const unsigned count = ledit::history_count();
  if (e.hist_pos >= count) return;
  // Stepping past the newest entry brings back the saved line: with a count of 5, going on from
  // entry 4 reaches 5.
  if (++e.hist_pos == count)
    back_to_edit_line(e);
  else
    show_entry(e, e.hist_pos);
}

void hist_first(Edit &e)
{
  leave_edit_line(e);
  const unsigned count = ledit::history_count();
  if (count == 0 || e.hist_pos == ledit::history_oldest()) return;
  e.hist_pos = ledit::history_oldest();
  show_entry(e, e.hist_pos);
}

void hist_last(Edit &e)
{
  if (e.hist_pos >= ledit::history_count()) return;
  back_to_edit_line(e);
}

/* ---- completion ---- */

size_t common_nocase(const char *a, const char *b)
{
  size_t i = 0;
  while (a[i] != '\0' && b[i] != '\0' &&
         tolower(static_cast<unsigned char>(a[i])) == tolower(static_cast<unsigned char>(b[i])))
    i++;
  return i;
}

// With help texts each candidate gets a row of its own, otherwise they are set in columns. A true
// result from the paging check ends the list early.
void list_candidates(const lineedit_completions &l)
{
  size_t longest = 0;
  bool any_help = false;
  for (int i = 0; i < l.count; i++) {
    longest = std::max(longest, strlen(l.items[i].word));
    any_help = any_help || l.items[i].help[0] != '\0';
  }
  const size_t width = longest + 4;
  ledit::paging_reset();
  if (any_help) {
    for (int i = 0; i < l.count; i++) {
      const lineedit_compl_item &it = l.items[i];
      std::string s = ledit::color_text(it.word_color) + it.word;
      s.append(width - strlen(it.word), ' ');
      s += ledit::color_text(it.help_color) + it.help + ledit::color_text(0) + "\n";
      ledit::out(s);
      if (lineedit_paging_check(width + strlen(it.help))) return;
    }
    return;
  }
  const int cols = ledit::screen_cols();
  // The last column needs no padding, so it is counted apart: cols 80 and a longest word of 10
  // give width 14 and 69 / 14 + 1 = 5 per row. For a word wider than the screen the division
  // truncates to 0, so the result stays at least 1 and the loop advances.
  const int per_row = (cols - static_cast<int>(longest) - 1) / static_cast<int>(width) + 1;
  for (int i = 0; i < l.count; i += per_row) {
    std::string s;
    for (int j = i; j < l.count && j < i + per_row; j++) {
      const lineedit_compl_item &it = l.items[j];
      s += ledit::color_text(it.word_color) + it.word + ledit::color_text(0);
      if (j + 1 < l.count && j + 1 < i + per_row) s.append(width - strlen(it.word), ' ');
    }
    ledit::out(s + "\n");
    if (lineedit_paging_check(width * static_cast<size_t>(per_row))) return;
  }
}

// Completes only at the end of the line and only with a callback registered. With tab set the line
// is first lengthened by what the candidates share; a single match ends there, several are listed.
// Without tab the candidates are only listed.
void complete(Edit &e, bool tab)
{
  if (g_compl == nullptr || e.internal || e.pos != e.len) return;
  g_list.count = 0;
  e.buf[e.len] = '\0';
  g_compl(e.buf, &g_list);
  const int n = g_list.count;
  if (tab && n >= 1) {
    const char *first = g_list.items[0].word;
    size_t cp = strlen(first);
    for (int i = 1; i < n; i++) cp = std::min(cp, common_nocase(first, g_list.items[i].word));
    // Finds how much of the first candidate is already typed, as the longest tail of the line that
    // begins it. For "sh ru" with "running" and "runtime", cp is 3 and k ends at 2 ("ru"), so the
    // line becomes "sh run". With k 0 the shared part is simply appended.
    size_t k = std::min(static_cast<size_t>(e.len), strlen(first));
    for (; k > 0; k--)
      if (strncasecmp(e.buf + e.len - k, first, k) == 0) break;
    /* Only ever lengthens the line: typed text is not taken back. */
    if (k <= cp && static_cast<size_t>(e.len) - k + cp < static_cast<size_t>(e.size)) {
      // Copies from the start of the match, so the typed letters take the candidate's upper and
      // lower case.
      memcpy(e.buf + e.len - k, first, cp);
      e.len = static_cast<int>(static_cast<size_t>(e.len) - k + cp);
      e.buf[e.len] = '\0';
    }
    if (n == 1 && e.len + 1 < e.size) {
      e.buf[e.len++] = ' ';
      e.buf[e.len] = '\0';
    }
    move_to(e, e.len);
    if (n == 1) return;
  }
  if (n == 0) return;
  ledit::out("\n");
  list_candidates(g_list);
  redraw_below(e);
}

/* ---- the editor's own prompts ---- */

Act nested_failed() { return errno == ECANCELED || errno == ENODATA ? Act::Abort : Act::Go; }

// Asks for a pattern, lists the matching entries and asks for the number of one, each through a
// nested lineedit_edit whose internal flag bars further searches and history additions. A prompt
// given up by the user brings the old line back; a cancelled or ended input aborts the outer edit
// too.
Act search(Edit &e, bool with_line)
{
  // A copy, since the line must come back unless an entry is chosen.
  const std::string before(e.buf, static_cast<size_t>(e.len));
  to_end_and_newline(e);
  char pat[LINEEDIT_TEXT_SIZE];
  snprintf(pat, sizeof pat, "%s", with_line ? before.c_str() : "");
  bool replaced = false;
  if (lineedit_edit(pat, sizeof pat, "Input Patterns <F1> help: ", with_line, true) == nullptr) {
    if (nested_failed() == Act::Abort) return Act::Abort;
  } else {
    // The pattern becomes the cut text, so it can be pasted into the line afterwards.
    snprintf(g_cut, sizeof g_cut, "%s", pat);
    ledit::paging_reset();
    int slots[LINEEDIT_HISTORY_MAX];
    const int n = lineedit_history_dump(pat, slots);
    if (n > 0) {
      char id[32] = "1";
      // With a single hit the prompt keeps the "1" already in id, so accepting it is enough; with
      // more hits it starts empty.
      if (lineedit_edit(id, sizeof id, "Input history id: ", n == 1, true) == nullptr) {
        if (nested_failed() == Act::Abort) return Act::Abort;
      } else {
        char *end = nullptr;
        const long v = strtol(id, &end, 10);
        // The whole text must be a number from 1 to n, so "2x" and an empty answer are refused.
        // The ids shown count from 1 and slots from 0: id 2 takes slots[1].
        if (id[0] == '\0' || *end != '\0' || v < 1 || v > n) {
          std::string msg = std::string("Invalid history id: ") + id + "\n";
          ledit::out(msg);
        } else {
          set_text(e, ledit::history_slot(slots[v - 1]));
          replaced = true;
        }
      }
    }
  }
  if (!replaced) set_text(e, before.c_str());
  redraw_below(e);
  return Act::Go;
}

void clear_history_confirm(Edit &e)
{
  ledit::out("\n!!! Confirm to clear history [y]: ");
  ledit::flush();
  // Reads one raw byte without an editor; anything but 'y', a failed read included, keeps the
  // history.
  if (ledit::read_byte() == 'y') {
    ledit::history_clear();
    e.hist_pos = 0;
    ledit::out("\nHistory are cleared!");
  }
  ledit::out("\n");
  redraw_below(e);
}

void keyboard_debug(Edit &e)
{
  ledit::out("\nEnter keyboard debug mode, <Ctrl-C> to exit debug\n");
  // Shows single bytes, not decoded keys, so a key that sends an escape sequence prints several
  // rows.
  for (;;) {
    ledit::flush();
    const int c = ledit::read_byte();
    if (c < 0 || c == 3) break;
    char line[32];
    snprintf(line, sizeof line, "%3d 0x%02x (%c)\n", c, c, isprint(c) ? c : ' ');
    ledit::out(line);
  }
  redraw_below(e);
}

// _exit runs no destructors, so the RawGuard in lineedit_edit would not restore the terminal;
// raw_suspend has to be called first.
[[noreturn]] void abort_process(Edit &e)
{
  to_end_and_newline(e);
  ledit::flush();
  ledit::raw_suspend();
  _exit(1);
}

// Raw mode must be off before the stop, as the shell takes over the terminal then. SIGSTOP cannot
// be caught, and the lines after kill run once the process is continued.
void suspend(Edit &e)
{
  ledit::flush();
  ledit::raw_suspend();
  kill(getpid(), SIGSTOP);
  ledit::raw_resume();
  ledit::out("\n");
  redraw_below(e);
}

/* The key handlers, one per kind of key; each returns the editor's next
 * step for a key of its kind and nothing for any other key. */
using Step = std::optional<Act>;

/* Keys that end the line: accept, abort, end of input, or the process's end. */
Step end_line(Edit &e, int key)
{
  switch (key) {
    case 3:
      abort_process(e);
    case 4:
      // On an empty line this key means end of input, reported as a null result with errno 0;
      // otherwise it deletes the character under the cursor.
      if (e.len == 0) {
        ledit::out("\n");
        errno = 0;
        return Act::Abort;
      }
      delete_at(e);
      return Act::Go;
    case 7:
      to_end_and_newline(e);
      e.len = e.pos = 0;
      e.buf[0] = '\0';
      // EAGAIN marks a line given up by the user; nested_failed lets the outer edit go on in that
      // case.
      errno = EAGAIN;
      return Act::Abort;
    case 10:
    case 13:
      return Act::Accept;
    default:
      return std::nullopt;
  }
}

/* Keys that move the cursor by characters, words or rows. Up and Down leave
 * the line for the history at its first or last row. */
Step move_cursor(Edit &e, int key, bool hist)
{
  switch (key) {
    case 1:
    case LE_KEY_HOME:
      move_to(e, 0);
      break;
    case 2:
    case LE_KEY_LEFT:
      move_to(e, e.pos - 1);
      break;
    case 5:
    case LE_KEY_END:
      move_to(e, e.len);
      break;
    case 6:
    case LE_KEY_RIGHT:
      move_to(e, e.pos + 1);
      break;
    case LE_KEY_UP:
      // A shown entry has its cursor at the end, so repeated Up keeps walking the history even
      // when entries wrap over several rows.
      if (hist && (row_of(e, e.pos) == 0 || e.pos == e.len))
        hist_prev(e);
      else
        row_up(e);
      break;
    case LE_MOD_CTRL | LE_KEY_UP:
    case LE_MOD_ALT | LE_KEY_UP:
      row_up(e);
      break;
    case LE_KEY_DOWN:
      if (hist && row_of(e, e.pos) == row_of(e, e.len))
        hist_next(e);
      else
        row_down(e);
      break;
    case LE_MOD_CTRL | LE_KEY_DOWN:
    case LE_MOD_ALT | LE_KEY_DOWN:
      row_down(e);
      break;
    case LE_MOD_ALT | 'b':
    case LE_MOD_ALT | 'B':
    case LE_MOD_CTRL | LE_KEY_LEFT:
    case LE_MOD_ALT | LE_KEY_LEFT:
      move_to(e, word_start_left(e));
      break;
    case LE_MOD_ALT | 'f':
    case LE_MOD_ALT | 'F':
    case LE_MOD_CTRL | LE_KEY_RIGHT:
    case LE_MOD_ALT | LE_KEY_RIGHT:
      move_to(e, word_end_right(e));
      break;
    default:
      return std::nullopt;
  }
  return Act::Go;
}

/* Keys that change the text: deletes, cuts and the paste, case and blanks. */
Step change_text(Edit &e, int key)
{
  switch (key) {
    case 8:
    case LE_KEY_BACKSPACE:
      backspace(e);
      break;
    case LE_KEY_DELETE:
      delete_at(e);
      break;
    case 11:
    case LE_MOD_CTRL | LE_KEY_END:
    case LE_MOD_ALT | LE_KEY_END:
      cut(e, e.pos, e.len);
      break;
    case 21:
    case LE_MOD_CTRL | LE_KEY_HOME:
    case LE_MOD_ALT | LE_KEY_HOME:
      cut(e, 0, e.pos);
      break;
    case 23: {
      // Stops only at blanks, unlike word_start_left: from the end of "cp a/b" it cuts "a/b",
      // where key 31 cuts just "b".
      int i = e.pos;
      while (i > 0 && e.buf[i - 1] == ' ') i--;
      while (i > 0 && e.buf[i - 1] != ' ') i--;
      cut(e, i, e.pos);
      break;
    }
    case 24:
      cut(e, 0, e.len);
      break;
    case 31:
    case LE_MOD_ALT | LE_KEY_BACKSPACE:
      cut(e, word_start_left(e), e.pos);
      break;
    case LE_MOD_ALT | 'd':
    case LE_MOD_ALT | 'D':
    case LE_MOD_ALT | LE_KEY_DELETE:
    case LE_MOD_CTRL | LE_KEY_DELETE:
      cut(e, e.pos, word_end_right(e));
      break;
    case 22:
    case 25:
    case LE_KEY_INSERT:
      paste(e);
      break;
    case 20:
      transpose(e);
      break;
    case LE_MOD_ALT | 'u':
    case LE_MOD_ALT | 'U':
      change_case(e, Case::Upper);
      break;
    case LE_MOD_ALT | 'l':
    case LE_MOD_ALT | 'L':
      change_case(e, Case::Lower);
      break;
    case LE_MOD_ALT | 'c':
    case LE_MOD_ALT | 'C':
      change_case(e, Case::Capital);
      break;
    case LE_MOD_ALT | '\\':
      delete_blanks(e);
      break;
    case LE_MOD_ALT | 'r':
    case LE_MOD_ALT | 'R':
      // Empties the line without a cut, so the cut buffer keeps its text.
      e.len = e.pos = 0;
      e.buf[0] = '\0';
      refresh_full(e);
      break;
    default:
      return std::nullopt;
  }
  return Act::Go;
}

/* Keys of the history and of completion; the editor's own prompts (search,
 * history id) have neither, so there these keys do nothing. */
Step use_history(Edit &e, int key, bool hist)
{
  switch (key) {
    case 9:
      if (hist) complete(e, true);
      break;
    case LE_MOD_ALT | '=':
    case LE_MOD_ALT | '?':
      if (hist) complete(e, false);
      break;
    case 14:
      if (hist) hist_next(e);
      break;
    case 16:
      if (hist) hist_prev(e);
      break;
    case LE_MOD_ALT | '<':
    case LE_KEY_PGUP:
      if (hist) hist_first(e);
      break;
    case LE_MOD_ALT | '>':
    case LE_KEY_PGDN:
      if (hist) hist_last(e);
      break;
    case 18:
    case 19:
      if (hist) return search(e, false);
      break;
    case LE_KEY_F4:
      if (hist) return search(e, true);
      break;
    case LE_KEY_F2:
      if (hist && ledit::history_count() > 0) {
        ledit::out("\n");
        lineedit_history_show();
        redraw_below(e);
      }
      break;
    case LE_KEY_F3:
      if (hist) clear_history_confirm(e);
      break;
    default:
      return std::nullopt;
  }
  return Act::Go;
}

/* Keys for the screen and the process: clear, help, suspend, key codes. */
Step control_screen(Edit &e, int key)
{
  switch (key) {
    case 12:
      // Pending output goes out first; otherwise it could appear after the screen was cleared by
      // the other process.
      ledit::flush();
      os_system("clear");
      redraw_below(e);
      break;
    case LE_KEY_F1:
      ledit::out("\n");
      if (e.internal)
        ledit::print_search_help();
      else
        ledit::print_key_help();
      redraw_below(e);
      break;
    case 26:
      suspend(e);
      break;
    case 30:
      keyboard_debug(e);
      break;
    default:
      return std::nullopt;
  }
  return Act::Go;
}

/* One key: the first handler of its kind acts on it; any other printable
 * character is typed into the line. */
Act act(Edit &e, int key)
{
  const bool hist = !e.internal;
  // Each handler claims its keys even when they have no effect, so a key never reaches two of
  // them. Codes that none claims and that lie outside 0x20 to 0x7e are ignored.
  if (const Step step = end_line(e, key)) return *step;
  if (const Step step = move_cursor(e, key, hist)) return *step;
  if (const Step step = change_text(e, key)) return *step;
  if (const Step step = use_history(e, key, hist)) return *step;
  if (const Step step = control_screen(e, key)) return *step;
  if (key >= 0x20 && key < 0x7f) insert_char(e, static_cast<char>(key));
  return Act::Go;
}

bool term_supported()
{
  const char *term = getenv("TERM");
  // An unset TERM counts as supported; only the listed names lead to the plain fallback.
  if (term == nullptr) return true;
  for (const char *bad : {"dumb", "cons25", "emacs"})
    if (strcasecmp(term, bad) == 0) return false;
  return true;
}

/* Whether stdio already holds input that a poll of the descriptor would miss. */
bool stdin_buffered() { return stdin->_IO_read_ptr < stdin->_IO_read_end; }

// Reads a line without editing or history. The prompt is printed only on a terminal, so piped
// input leaves no prompts in the output.
char *plain_line(const char *prompt, char *buffer, int size)
{
  if (ledit::stdin_tty()) {
    fputs(prompt, stdout);
    fflush(stdout);
  }
  if (lineedit_wait_fn hook = ledit::wait_hook()) {
    // Several lines can arrive in one read and wait inside stdio, where poll cannot see them, so
    // the buffer is checked first. Otherwise the hook is asked after each second without input,
    // and a nonzero answer cancels the read with ECANCELED.
    while (!stdin_buffered()) {
      struct pollfd p = {STDIN_FILENO, POLLIN, 0};
      const int r = poll(&p, 1, 1000);
      if (r > 0 || (r < 0 && errno != EINTR)) break;
      if (r == 0 && hook() != 0) {
        buffer[0] = '\0';
        errno = ECANCELED;
        return nullptr;
      }
    }
  }
  for (;;) {
    if (fgets(buffer, size, stdin) != nullptr) break;
    // A signal can break the read; the error flag is cleared and the read repeated. End of file
    // and other errors give an empty buffer and ENODATA.
    if (ferror(stdin) && errno == EINTR) {
      clearerr(stdin);
      continue;
    }
    buffer[0] = '\0';
    errno = ENODATA;
    return nullptr;
  }
  size_t n = strlen(buffer);
  /* The rest of a line that does not fit is dropped, never taken as a line of its own. */
  if (n == static_cast<size_t>(size - 1) && buffer[n - 1] != '\n') {
    // With size 6, "abcdefgh" is returned as "abcde" and the loop reads away "fgh" and the
    // newline.
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') {
    }
  }
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
  return buffer;
}

}  // namespace

namespace ledit {

// Hands out the live array, so a later cut changes what the caller sees.
char *cut_buffer() { return g_cut; }

}  // namespace ledit

// Runs one edit: draws the line, then reads, acts and flushes key by key until the line is
// accepted or given up. Returns the caller's buffer, or null with errno ECANCELED, ENODATA, EAGAIN
// or 0 telling why. With keep the buffer's text is the starting line, otherwise it is emptied;
// internal turns off history and completion.
char *lineedit_edit(char *buffer, int size, const char *prompt, bool keep, bool internal)
{
  using namespace ledit;
  if (buffer == nullptr || size < 2) return nullptr;
  install_winch();
  Edit e;
  e.buf = buffer;
  e.size = size;
  e.prompt = prompt != nullptr ? prompt : "";
  e.plen = static_cast<int>(strlen(e.prompt));
  e.internal = internal;
  if (keep) {
    // Bounds the strlen that follows if the caller's text has no terminator.
    buffer[size - 1] = '\0';
    e.len = e.pos = static_cast<int>(strlen(buffer));
  } else {
    buffer[0] = '\0';
  }
  e.hist_pos = history_count();
  RawGuard raw;
  g_winch = 0;
  refresh_full(e);
  flush();
  for (;;) {
    const int key = lineedit_getkey(byte_source, nullptr);
    // The handler only sets a flag; the redraw happens here, after the key is read and before it
    // acts, so that row moves use the new width.
    if (g_winch) {
      g_winch = 0;
      refresh_full(e, true);
    }
    if (key < 0) {
      to_end_and_newline(e);
      flush();
      errno = key == LE_KEY_CANCEL ? ECANCELED : ENODATA;
      return nullptr;
    }
    const Act a = act(e, key);
    flush();
    if (a == Act::Abort) return nullptr;
    if (a == Act::Accept) break;
  }
  to_end_and_newline(e);
  flush();
  // One trailing blank is dropped, such as the one completion adds after a single match, so it
  // reaches neither the caller nor the history.
  if (e.len > 0 && e.buf[e.len - 1] == ' ') e.buf[--e.len] = '\0';
  e.buf[e.len] = '\0';
  if (!internal) history_add(e.buf);
  return e.buf;
}

extern "C" {

char *lineedit_readline(const char *prompt, char *buffer, int size)
{
  if (buffer == nullptr || size < 2) return nullptr;
  if (prompt == nullptr) prompt = "";
  if (ledit::custom_input() || (ledit::stdin_tty() && term_supported()))
    return lineedit_edit(buffer, size, prompt, false, false);
  return plain_line(prompt, buffer, size);
}

// One callback for the whole process: a new one replaces the last, and null turns completion off.
void lineedit_completion_register(lineedit_completion_fn callback) { g_compl = callback; }

void lineedit_completion_add_color(lineedit_completions *list, const char *word, int word_color, const char *help,
                                   int help_color)
{
  // Candidates beyond LINEEDIT_COMPL_MAX are dropped silently, so a callback may add without
  // checking for room. Longer words and help texts are cut to fit, and a null help is stored as an
  // empty one.
  if (list == nullptr || word == nullptr || list->count < 0 || list->count >= LINEEDIT_COMPL_MAX) return;
  lineedit_compl_item &it = list->items[list->count++];
  snprintf(it.word, sizeof it.word, "%s", word);
  snprintf(it.help, sizeof it.help, "%s", help != nullptr ? help : "");
  it.word_color = word_color;
  it.help_color = help_color;
}

void lineedit_completion_add(lineedit_completions *list, const char *word, const char *help)
{
  lineedit_completion_add_color(list, word, 0, help, 0);
}

}  // extern "C"
