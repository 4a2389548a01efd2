/* The command shell: one process-wide shell (prompt, the three registries of
 * shell variables, aliases, its own environment, the exit hook) and any
 * number of sessions. A session (libsh_ctx) hands the shell one input line at
 * a time and receives every command's output through its three callbacks. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_safe.h"
#include "libpal/utils/getopt_r.h"
#include "libpal/value/var_reg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  STDIO_MODE = 0, /* terminal */
  NET_MODE = 1,   /* debug shell connection */
  WEB_MODE = 2,   /* web console command runner (no loop) */
  PIPE_MODE = 3,  /* named-pipe connection */
};

enum {
  LIBSH_LINE_SIZE = 4096, /* input lines and commands, NUL included */
  LIBSH_PROMPT_SIZE = 32,
  LIBSH_SOURCE_DEPTH = 8, /* "source" files nested at most this deep */
};

/* Output callbacks; io is the session's io. printf: formatted output. write:
 * a finished text (terminal-style sessions write it up to its NUL, buffer
 * sessions append exactly len bytes). end: marks the end of one command's
 * reply. Each returns the writer's result. */
typedef int (*libsh_printf_fn)(void *io, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
typedef int (*libsh_write_fn)(void *io, const char *text, size_t len);
typedef int (*libsh_end_fn)(void *io);

/* One session; caller-owned and zeroed before use. */
typedef struct libsh_ctx {
  int mode;      /* *_MODE */
  int exit_flag; /* set by exit and quit; the session ends after the line */
  void *io;      /* first argument of the three callbacks */
  libsh_printf_fn printf_cb;
  libsh_write_fn write_cb;
  libsh_end_fn end_cb;
  getopt_data opt;                 /* reset before every built-in handler */
  char last_line[LIBSH_LINE_SIZE]; /* repeated by an empty line */
  /* Reply ends sent through libsh_end_reply so far: lets a transport see how
   * many end marks a line produced. Never reset by the shell. */
  uint64_t end_marks;
  int source_depth; /* files of "source" being read on this session */
} libsh_ctx;

/* Ends one command's reply: end_cb with io (when set) and end_marks + 1.
 * Every end mark of the shell and of the callable functions goes through it. */
int libsh_end_reply(libsh_ctx *session);

/* ---- process-wide shell ---- */

/* Once per process (later calls return 0 at once). argv[0] is the prompt (at
 * most 31 characters, else empty; ">" when argv[0] is null); argv null leaves
 * the prompt empty. Copies the process environment, creates the aliases and
 * the three registries ("log.level" and the read-only variables included). */
int libsh_init(char **argv);
int libsh_exit(void);
int libsh_is_init(void);
const char *libsh_get_prompt(void);

/* Registration of caller-owned records: 0, or -1 (refused by the registry, or
 * the shell is not started). */
int libsh_dvar_add(dvar_t *var);
int libsh_rvar_add(rvar_t *var);
int libsh_fvar_add(fvar_t *var);
/* The settings list of the web console: a new text (os_free), or null. */
char *libsh_dvar_json(void);
/* Sets a settable variable; err holds DVAR_ERR_SIZE bytes and starts empty. */
int libsh_dvar_set(const char *name, const char *value, char *err);

/* The hook that "exit" runs on the session's thread (the stop procedure). */
typedef int (*libsh_exit_cb_fn)(void);
int libsh_set_exit_cb(libsh_exit_cb_fn hook);

/* One line with the prompt, the one entry point of every interactive reader
 * (the terminal session, the "-e" client). Starts the shell first when it is
 * not. The line's length (0 for an empty line); -1 when no line was read,
 * with errno telling why: 0 Ctrl-D on an empty line, EAGAIN Ctrl-G, ENODATA
 * the end of input, ECANCELED the reader gave up. Reads through the
 * installed reader, else a plain line from standard input. */
int libsh_gets(const char *prompt, char *buffer, int size);
/* The reader behind libsh_gets, with its contract; null restores the plain
 * one. The shell cannot depend on the line editor: the debug shell module
 * installs it here. */
typedef int (*libsh_gets_fn)(const char *prompt, char *buffer, int size);
void libsh_gets_hook_set(libsh_gets_fn reader);

/* Executes one input line: commands separated by ';' outside quotes, '#'
 * comments, NAME=VALUE assignments, aliases; an empty line repeats the last
 * one. The result of the last command run; 0 for a line without commands; -1
 * for unbalanced quotes (no end mark) and for a line of LIBSH_LINE_SIZE bytes
 * or more (refused with a message and one end mark, nothing run). */
int libsh_exec_line(libsh_ctx *session, const char *line);
/* Executes one command: 0, the handler's result, -12 (not found) or -1. */
int exec_command2(libsh_ctx *session, const char *command);

/* Host pipeline: the items joined with " |" and run as one argument vector
 * (no host shell); the captured texts (null when empty, os_free). The exit
 * status, or -1. */
int libsh_system2(const char *pipeline, char **out, char **err);
/* In-memory pipeline of built-in commands: the process's standard streams
 * are rebound to memory streams (input, then each item's output as the next
 * item's input). Pipelines never overlap; one inside another is refused (-1). */
int libsh_system3(libsh_ctx *session, const char *pipeline, const char *input, char **out, char **err);

/* ---- session bindings ---- */

/* Terminal-style sessions (terminal, debug shell): each output piece has its
 * "\n" turned into "\r\n" and its trailing blanks, tabs, vertical tabs and
 * form feeds removed before it is written; a reply ends with one NUL byte. */
typedef int (*libsh_raw_write_fn)(void *dst, const void *data, size_t len);
typedef struct libsh_term_io {
  void *dst;
  libsh_raw_write_fn raw_write;
} libsh_term_io;
/* Binds session to term (kept by the caller): mode, callbacks, io = term;
 * exit_flag cleared. */
void libsh_ctx_bind_term(libsh_ctx *session, int mode, libsh_term_io *term);
/* The terminal form of one output piece: a new text (os_free), or null. */
char *libsh_term_text(const char *text);

/* Buffer sessions (the web console's command runner): output appended as it
 * is, a reply ends with one NUL byte. Mode WEB_MODE, io = sb. */
void libsh_ctx_bind_buf(libsh_ctx *session, str_buf *sb);

/* ---- aliases and the shell environment ----
 * Both tables are process-wide and shared by all sessions; each takes its
 * own lock, so sessions on different threads may change them. */

int alias_init(void);
/* Defines or replaces an alias (name and value copied). */
void libsh_alias_set(const char *name, const char *value);
/* The value, or null; valid until the alias is changed or removed. */
const char *alias_get(const char *name);
/* 0, or -1 when there is no such alias. */
int alias_del(const char *name);
void alias_clear(void);
void alias_exit(void);

/* The shell's own environment: a copy of env plus the assignments typed at
 * the shell; the process environment is never changed. */
void init_envv(char **env);
/* NAME=VALUE (a null value stores "NAME="). */
void envv_set(const char *name, const char *value);
/* 0 when text is an assignment (and it was made), -1 otherwise. */
int envv_assign(const char *text);
/* The entry text "NAME=VALUE", or null; valid until the entry changes. */
const char *envv_get(const char *name);
void envv_free(void);

/* ---- completion ---- */

enum {
  LIBSH_COMPL_MAX = 1024,
  LIBSH_COMPL_WORD = 64,  /* 63 characters */
  LIBSH_COMPL_HELP = 256, /* 255 characters */
};
typedef struct libsh_compl_item {
  char word[LIBSH_COMPL_WORD];
  int word_color;
  char help[LIBSH_COMPL_HELP];
  int help_color;
} libsh_compl_item;
/* Candidates of one Tab; zero it before use. */
typedef struct libsh_compl_list {
  int count;
  libsh_compl_item items[LIBSH_COMPL_MAX];
} libsh_compl_list;
/* Appends a candidate (cut to the field sizes); ignored when the list or the
 * word is null or the list is full. */
void libsh_compl_add_color(libsh_compl_list *list, const char *word, int word_color, const char *help, int help_color);
void libsh_compl_add(libsh_compl_list *list, const char *word, const char *help);
/* The completion of line (the cursor at its end) into list. */
void libsh_complete(const char *line, libsh_compl_list *list);

#ifdef __cplusplus
}
#endif
