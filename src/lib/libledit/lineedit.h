/* The terminal line editor of the shell and of the debug shell client: one
 * line read from an xterm-like terminal with Emacs-style keys, a history ring
 * with search, completion through a callback, paging and colours; a plain
 * fgets line when standard input is no terminal or the terminal is "dumb".
 * Main thread only. */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LINEEDIT_HISTORY_MAX = 256, /* lines kept in the history ring */
  LINEEDIT_TEXT_SIZE = 4096,  /* a history line, the cut buffer, the saved edit line */
  LINEEDIT_COMPL_MAX = 1024,  /* candidates of one completion */
  LINEEDIT_COMPL_WORD = 64,   /* 63 characters */
  LINEEDIT_COMPL_HELP = 256,  /* 255 characters */
};

/* Colour word: bits 0-6 foreground 1-8, bit 7 bright foreground, bits 8-14
 * background 1-8, bit 15 bright background, bit 16 underline; 0 resets. */
enum {
  LINEEDIT_COLOR_BRIGHT = 0x80,
  LINEEDIT_COLOR_BG_SHIFT = 8,
  LINEEDIT_COLOR_BG_BRIGHT = 0x8000,
  LINEEDIT_COLOR_UNDERLINE = 0x10000,
};

typedef struct lineedit_compl_item {
  char word[LINEEDIT_COMPL_WORD];
  int word_color;
  char help[LINEEDIT_COMPL_HELP];
  int help_color;
} lineedit_compl_item;

/* Candidates of one completion; the editor empties it before each call. */
typedef struct lineedit_completions {
  int count;
  lineedit_compl_item items[LINEEDIT_COMPL_MAX];
} lineedit_completions;

/* Called at Tab (and Alt-=, Alt-?) with the line when the cursor is at its end. */
typedef void (*lineedit_completion_fn)(const char *line, lineedit_completions *list);

/* Polled about once a second while the editor waits for a key (and before a
 * plain line is read): a nonzero result gives up the line (null, errno
 * ECANCELED). Lets the terminal session end when the service stops. */
typedef int (*lineedit_wait_fn)(void);

/* One line into buffer (at most size - 1 characters). Null when no line was
 * read; errno then tells why: 0 Ctrl-D on an empty line, EAGAIN Ctrl-G,
 * ENODATA the end of input, ECANCELED the wait hook. Ctrl-C ends the process
 * with status 1. */
char *lineedit_readline(const char *prompt, char *buffer, int size);

void lineedit_completion_register(lineedit_completion_fn callback);
void lineedit_wait_hook_set(lineedit_wait_fn hook);
/* Append a candidate (cut to the field sizes); ignored when the list or the
 * word is null or the list is full. */
void lineedit_completion_add_color(lineedit_completions *list, const char *word, int word_color, const char *help,
                                   int help_color);
void lineedit_completion_add(lineedit_completions *list, const char *word, const char *help);
void lineedit_prompt_color_set(int color);

/* The history numbered on standard output (paging on a terminal). */
void lineedit_history_show(void);

/* The terminal size of standard output; 24 rows and 160 columns when a value
 * is below 2. 0, or -1 when the size could not be read (defaults given). */
int lineedit_screen_get(int *rows, int *columns);
/* One byte from standard input in raw mode; -1 at the end of input. */
int lineedit_getch(void);
/* SGR sequences of a colour word, written only when standard output is a terminal. */
void lineedit_color_set(int color);
/* Relative cursor move: positive rows down, positive columns right. */
void lineedit_cursor_move(int rows, int columns);
void lineedit_screen_clear(void);

#ifdef __cplusplus
}
#endif
