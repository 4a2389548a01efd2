/* The terminal side of the line editor: the byte source, raw mode kept for a
 * whole edit, the screen size, colour and cursor sequences and the paging of
 * long listings. */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "libledit/lineedit_int.h"

namespace {

// Reads bytes from the terminal, switches its raw mode and writes text, colours and cursor moves
// through buffered standard output. read_byte serves an installed source or standard input, while
// RawGuard counts nested users so that the first saves the attributes and the last restores them.
// Listings pass through print_line to lineedit_paging_check, which adds up screen rows and waits
// in lineedit_getch when a page is full. All this state is process-wide and unlocked.
le_byte_fn g_input = nullptr;
void *g_input_user = nullptr;
lineedit_wait_fn g_wait_hook = nullptr;

int g_raw_depth = 0;
bool g_raw_set = false; /* the attributes below were saved and changed */
struct termios g_saved;

int g_prompt_color = 0;
int g_page_rows = 0;

constexpr int kWaitSliceMs = 1000;

void raw_enter()
{
  // TCSADRAIN waits for output already handed to the terminal, so stdio's buffer has to be emptied
  // first.
  ledit::flush();
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) {
    perror("tcsetattr");
    return;
  }
  struct termios raw = g_saved;
  // Without ICANON bytes arrive before Enter, without ECHO the editor draws the text itself, and
  // without ISIG Ctrl-C arrives as byte 3 instead of raising a signal.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
    perror("tcsetattr");
    return;
  }
  g_raw_set = true;
}

void raw_leave()
{
  ledit::flush();
  if (!g_raw_set) return;
  // Makes a second call harmless, as when a guard ends after raw_suspend. The flag also stays
  // false if saving failed, so unsaved attributes are never written back.
  g_raw_set = false;
  if (tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved) != 0) perror("tcsetattr");
}

}  // namespace

namespace ledit {

void set_input(le_byte_fn fn, void *user)
{
  g_input = fn;
  g_input_user = user;
}

bool custom_input() { return g_input != nullptr; }

lineedit_wait_fn wait_hook() { return g_wait_hook; }

/* Standard input, waiting in slices so the wait hook can give the line up. */
int read_byte()
{
  if (g_input != nullptr) return g_input(g_input_user);
  for (;;) {
    if (g_wait_hook != nullptr) {
      struct pollfd p = {STDIN_FILENO, POLLIN, 0};
      const int r = poll(&p, 1, kWaitSliceMs);
      if (r < 0 && errno != EINTR) return LE_KEY_EOF;
      // A timeout or an interrupting signal gives the hook its turn; ready input skips it.
      if (r <= 0) {
        if (g_wait_hook() != 0) return LE_KEY_CANCEL;
        continue;
      }
    }
    // Unsigned, so bytes 128 to 255 cannot be mistaken for the negative key codes.
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return LE_KEY_EOF;
  }
}

RawGuard::RawGuard()
{
  // The destructor makes the same test, so the input source must not be switched while a guard
  // lives, or the depth no longer balances.
  if (g_input != nullptr) return;
  if (g_raw_depth++ == 0) raw_enter();
}

RawGuard::~RawGuard()
{
  if (g_input != nullptr) return;
  if (g_raw_depth > 0 && --g_raw_depth == 0) raw_leave();
}

void raw_suspend()
{
  // The depth is kept, which is how raw_resume knows whether to enter again.
  if (g_raw_depth > 0) raw_leave();
}

void raw_resume()
{
  // Call after raw_suspend; while still raw, raw_enter would save the raw attributes as those to
  // restore.
  if (g_raw_depth > 0 && g_input == nullptr) raw_enter();
}

bool stdin_tty() { return isatty(STDIN_FILENO) == 1; }
bool stdout_tty() { return isatty(STDOUT_FILENO) == 1; }

void out(const char *text, size_t len) { fwrite(text, 1, len, stdout); }
void out(const char *text) { fputs(text, stdout); }
void out(const std::string &s) { fwrite(s.data(), 1, s.size(), stdout); }
void flush() { fflush(stdout); }

std::string color_text(int color)
{
  std::string s;
  if (!stdout_tty()) return s;
  // Starts from a reset so that earlier attributes do not carry over.
  s = "\33[m";
  if (color == 0) return s;
  char seq[16];
  const int f = color & 0x7f;
  if (f != 0) {
    // Word 0x281 has foreground 1 with the bright bit, 29 + 1 + 60 = 90, and background 2, 39 + 2
    // = 41.
    snprintf(seq, sizeof seq, "\33[%dm", 29 + f + ((color & LINEEDIT_COLOR_BRIGHT) ? 60 : 0));
    s += seq;
  }
  const int b = (color >> LINEEDIT_COLOR_BG_SHIFT) & 0x7f;
  if (b != 0) {
    snprintf(seq, sizeof seq, "\33[%dm", 39 + b + ((color & LINEEDIT_COLOR_BG_BRIGHT) ? 60 : 0));
    s += seq;
  }
  if (color & LINEEDIT_COLOR_UNDERLINE) s += "\33[4m";
  return s;
}

int prompt_color() { return g_prompt_color; }

int screen_cols()
{
  int rows = 0, cols = 0;
  lineedit_screen_get(&rows, &cols);
  return cols;
}

void paging_reset() { g_page_rows = 0; }

bool print_line(const std::string &line)
{
  out(line);
  out("\n");
  return lineedit_paging_check(line.size());
}

}  // namespace ledit

bool lineedit_paging_check(size_t chars)
{
  using namespace ledit;
  if (!stdin_tty() || !stdout_tty()) return false;
  int rows = 0, cols = 0;
  lineedit_screen_get(&rows, &cols);
  const size_t c = static_cast<size_t>(cols);
  // Counts wrapped rows by rounding up: 200 characters on 80 columns give 279 / 80 = 3. An empty
  // line still takes one.
  g_page_rows += chars == 0 ? 1 : static_cast<int>((chars + c - 1) / c);
  // Leaves a row for the prompt: a 24-row screen pauses once 23 are counted.
  if (g_page_rows < rows - 1) return false;
  out("*** Press <Space> or <Enter> to continue . . .");
  int key;
  do key = lineedit_getch();
  while (key == 0);
  out("\b \b");
  g_page_rows = 0;
  // The -1 of ended input also stops the listing.
  return !(key == ' ' || key == '\r' || key == '\n');
}

extern "C" {

void lineedit_wait_hook_set(lineedit_wait_fn hook) { g_wait_hook = hook; }

void lineedit_prompt_color_set(int color) { g_prompt_color = color; }

int lineedit_screen_get(int *rows, int *columns)
{
  struct winsize ws = {};
  const int r = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
  int h = r == 0 ? ws.ws_row : 0;
  int w = r == 0 ? ws.ws_col : 0;
  // The fallback also keeps the paging division away from a zero width.
  if (h < 2) h = 24;
  if (w < 2) w = 160;
  if (rows != nullptr) *rows = h;
  if (columns != nullptr) *columns = w;
  return r == 0 ? 0 : -1;
}

int lineedit_getch(void)
{
  ledit::flush();
  ledit::RawGuard raw;
  const int c = ledit::read_byte();
  // End of input and a wait hook that gave up both become -1 here.
  return c >= 0 ? c : -1;
}

void lineedit_color_set(int color) { ledit::out(ledit::color_text(color)); }

void lineedit_cursor_move(int rows, int columns)
{
  char seq[24];
  // Zero writes nothing, because terminals treat a count of 0 as 1.
  if (rows < 0) snprintf(seq, sizeof seq, "\33[%dA", -rows), ledit::out(seq);
  if (rows > 0) snprintf(seq, sizeof seq, "\33[%dB", rows), ledit::out(seq);
  if (columns > 0) snprintf(seq, sizeof seq, "\33[%dC", columns), ledit::out(seq);
  if (columns < 0) snprintf(seq, sizeof seq, "\33[%dD", -columns), ledit::out(seq);
}

void lineedit_screen_clear(void)
{
  ledit::out("\33[H\33[2J");
  ledit::flush();
}

}  // extern "C"
