/* Private to the line editor: key codes and the escape-sequence decoder, the
 * byte source and raw mode, output and paging helpers, the history ring and
 * the editing call itself (also driven directly by the tests). */
#pragma once
#include <stddef.h>

#include <string>

#include "libledit/lineedit.h"

/* Keys: a plain byte is itself (0..255); the rest are named. */
enum : int {
  LE_KEY_EOF = -1,     /* end of input */
  LE_KEY_CANCEL = -2,  /* the wait hook gave up */
  LE_KEY_NONE = 0x100, /* a sequence that names no key: ignored */
  LE_KEY_UP,
  LE_KEY_DOWN,
  LE_KEY_RIGHT,
  LE_KEY_LEFT,
  LE_KEY_HOME,
  LE_KEY_END,
  LE_KEY_INSERT,
  LE_KEY_DELETE,
  LE_KEY_PGUP,
  LE_KEY_PGDN,
  LE_KEY_F1,
  LE_KEY_F2,
  LE_KEY_F3,
  LE_KEY_F4,
  LE_KEY_BACKSPACE,
  LE_MOD_ALT = 0x10000,
  LE_MOD_CTRL = 0x20000,
};

/* A byte (0..255), or a negative LE_KEY_EOF / LE_KEY_CANCEL. */
typedef int (*le_byte_fn)(void *user);

/* One key from the byte source: plain bytes, DEL as Backspace, and the
 * escape sequences of xterm-like terminals (ESC x is Alt-x). Negative values
 * of the source come back as they are. */
int lineedit_getkey(le_byte_fn next, void *user);

namespace ledit {

/* Byte source of the editor: standard input unless a test installs another
 * (raw mode and the wait hook then stay out of the way). */
void set_input(le_byte_fn fn, void *user);
bool custom_input();
int read_byte();
lineedit_wait_fn wait_hook();

/* Raw mode for as long as a guard lives; guards nest, the outermost one
 * restores the attributes it found. */
class RawGuard {
 public:
  RawGuard();
  ~RawGuard();
  RawGuard(const RawGuard &) = delete;
  RawGuard &operator=(const RawGuard &) = delete;
};
/* Leaves raw mode whatever the nesting (before the process ends or stops);
 * resume() enters it again at the same depth. */
void raw_suspend();
void raw_resume();

bool stdin_tty();
bool stdout_tty();
void out(const char *text, size_t len);
void out(const char *text);
void out(const std::string &s);
void flush();
/* The SGR text of a colour word (empty when standard output is no terminal). */
std::string color_text(int color);
int prompt_color();
int screen_cols();

/* Paging of listings: reset before each listing, then lineedit_paging_check
 * after each printed line. */
void paging_reset();
/* A line and a line end, then the paging check. */
bool print_line(const std::string &line);

/* History ring. */
unsigned history_count();
unsigned history_oldest();
const char *history_get(unsigned k); /* null outside the reachable entries */
void history_add(const char *line);
void history_clear();
const char *history_slot(int slot);

/* F1 texts: the key table, or the pattern help of the history search. */
bool print_key_help();
bool print_search_help();

/* Process-wide cut buffer. */
char *cut_buffer();

}  // namespace ledit

/* The editing call: keep = start from the buffer's text; internal = the
 * editor's own prompts (no history, completion or search). */
char *lineedit_edit(char *buffer, int size, const char *prompt, bool keep, bool internal);

/* After a listed line of chars characters: true when the reader asked to
 * stop the listing at the page prompt. */
bool lineedit_paging_check(size_t chars);

/* Lists the history entries that match the pattern text, numbered from 1
 * with paging; slots receives the ring slot of each listed entry (256 at
 * most). The number listed. */
int lineedit_history_dump(const char *patterns, int *slots);
