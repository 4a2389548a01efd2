/* Private to the shell: the process-wide state, the built-in command table,
 * the output helpers the handlers share and the handlers of the aliases and
 * of the shell environment. */
#pragma once
#include "libsh/libsh.h"
#include "libpal/env/os_malloc.h"
#include "liblog/log2.h"

namespace libsh {

constexpr const char *kTag = "mish";

/* A built-in command's handler; usage texts end with the row's help text. */
typedef int (*cmd_fn)(libsh_ctx *session, int argc, char **argv);
typedef void (*compl_fn)(const char words[][256], int nwords, char last, libsh_compl_list *list);

/* How "help X" shows X's help without running X. */
enum HelpKind {
  HELP_OPT,  /* X parses "-h" itself: run ‘X -h’ */
  HELP_BARE, /* X without arguments prints its help and list */
  HELP_TEXT, /* X has no help form: the name and the help text */
};

struct Cmd {
  const char *name;
  cmd_fn handler;
  compl_fn completer;
  const char *help;
  HelpKind help_kind;
};

/* The 16 rows in their fixed order (help and completion colours follow it). */
const Cmd *cmd_table(int *count);
const Cmd *cmd_find(const char *name);
const char *cmd_help(const char *name);

struct State {
  int initialised;
  char prompt[LIBSH_PROMPT_SIZE];
  dvar_mgr *dvars;
  rvar_mgr *rvars;
  fvar_mgr *fvars;
  libsh_exit_cb_fn exit_cb;
};
extern State g_sh;

/* Registers the shell's own read-only variables. */
void rvar_init();
/* Registers the shell's test functions ("call kill", "call tlog", ...). */
int libsh_fvar_init();

/* Output through a session's callbacks; nothing when the callback is absent. */
#define SH_PRINTF(s, ...)                                                                  \
  do {                                                                                     \
    if ((s) != nullptr && (s)->printf_cb != nullptr) (s)->printf_cb((s)->io, __VA_ARGS__); \
  } while (0)
void sh_write(libsh_ctx *session, const char *text);

/* An argument vector by the command-line rules, with its characters, in one
 * block; an empty command gives one empty argument. */
struct Argv {
  char **argv = nullptr;
  int argc = 0;
  Argv() = default;
  Argv(const Argv &) = delete;
  Argv &operator=(const Argv &) = delete;
  ~Argv() { os_free(argv); }
  /* false when the block cannot be allocated. */
  bool split(const char *cmd);
};

/* Refuses a line of LIBSH_LINE_SIZE bytes or more: -1. */
int refuse_long(libsh_ctx *session, size_t len);

/* The alias of word followed by rest (may be null) into out by strict copy
 * and append; false when word is no alias. */
bool alias_expand(const char *word, const char *rest, char *out, size_t size);
int cmd_alias(libsh_ctx *session, int argc, char **argv);
int cmd_unalias(libsh_ctx *session, int argc, char **argv);
int cmd_env(libsh_ctx *session, int argc, char **argv);
int cmd_unset(libsh_ctx *session, int argc, char **argv);

/* Completers of show, set and call. */
void compl_show(const char words[][256], int nwords, char last, libsh_compl_list *list);
void compl_set(const char words[][256], int nwords, char last, libsh_compl_list *list);
void compl_call(const char words[][256], int nwords, char last, libsh_compl_list *list);

}  // namespace libsh
