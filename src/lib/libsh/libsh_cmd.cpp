/* The built-in commands of the shell and their table: show, set, call, pwd,
 * echo, source, system2, system3, exit, quit and help (alias, unalias, env
 * and unset live with their tables). Every handler writes through its
 * session's callbacks; system2 and system3 print what they capture on the
 * process's standard streams. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libpal/comm/verr.h"
#include "libpal/os/posix/os_proc.h"
#include "libpal/string/str_conv.h"
#include "libpal/vfile/vfile.h"
#include "libsh/libsh_int.h"

using namespace libsh;

namespace {

const char *help_of(const char *name)
{
  const char *h = cmd_help(name);
  return h != nullptr ? h : "";
}

/* True when the parse met -h. */
bool saw_h(libsh_ctx *s, int argc, char **argv, const char *optstring)
{
  int c;
  bool h = false;
  while ((c = getopt_r(&s->opt, argc, argv, optstring)) != -1)
    if (c == 'h') h = true;
  return h;
}

int cmd_show(libsh_ctx *s, int argc, char **argv)
{
  if (argc == 2) {
    const rvar_t *v = rvar_find(g_sh.rvars, argv[1]);
    if (v == nullptr) {
      SH_PRINTF(s, "error: The show variable '%s' does not exist\n", argv[1]);
      return -12;
    }
    char *text = v->getter();
    if (text != nullptr) {
      sh_write(s, text);
      os_free(text);
    }
    return 0;
  }
  char *list = g_sh.rvars != nullptr ? rvar_help(g_sh.rvars) : nullptr;
  SH_PRINTF(s, "%s\n%s", help_of("show"), list != nullptr ? list : "");
  os_free(list);
  return 0;
}

int cmd_set(libsh_ctx *s, int argc, char **argv)
{
  if (argc == 3) {
    char err[DVAR_ERR_SIZE] = "";
    int ret = dvar_set(g_sh.dvars, argv[1], argv[2], err);
    if (ret < 0) SH_PRINTF(s, "error: %s\n", err);
    return ret;
  }
  char *list = g_sh.dvars != nullptr ? dvar_help(g_sh.dvars) : nullptr;
  SH_PRINTF(s, "%s\n%s", help_of("set"), list != nullptr ? list : "");
  os_free(list);
  return argc == 2 && strcmp(argv[1], "-h") == 0 ? 0 : -1;
}

int cmd_call(libsh_ctx *s, int argc, char **argv)
{
  if (argc >= 2) {
    const fvar_t *f = fvar_find(g_sh.fvars, argv[1]);
    if (f == nullptr) {
      SH_PRINTF(s, "error: The call func '%s' does not exist\n", argv[1]);
      return -12;
    }
    return f->func(s, argc - 1, argv + 1);
  }
  char *list = g_sh.fvars != nullptr ? fvar_help(g_sh.fvars, "call") : nullptr;
  SH_PRINTF(s, "%s\n%s", help_of("call"), list != nullptr ? list : "");
  os_free(list);
  return -1;
}

int cmd_pwd(libsh_ctx *s, int argc, char **argv)
{
  if (saw_h(s, argc, argv, "h")) {
    SH_PRINTF(s, "pwd\n%s\n\t-h Display this help\n", help_of("pwd"));
    return 0;
  }
  char dir[4096];
  if (os_getcwd(dir, sizeof dir) == nullptr) {
    char text[256];
    SH_PRINTF(s, "os_getcwd err: [%s]\n", os_errno_str(errno, text, sizeof text));
    return -1;
  }
  SH_PRINTF(s, "%s\n", dir);
  return 0;
}

/* Options are leading words of '-' and the letters n, e, E, h only. */
bool is_echo_opt(const char *a) { return a[0] == '-' && a[1] != '\0' && a[1 + strspn(a + 1, "neEh")] == '\0'; }

/* One character per output piece, so terminal sessions trim a lone blank. */
int cmd_echo(libsh_ctx *s, int argc, char **argv)
{
  bool newline = true, escapes = false;
  int i = 1;
  for (; i < argc && is_echo_opt(argv[i]); i++) {
    for (const char *p = argv[i] + 1; *p; p++) {
      switch (*p) {
        case 'n':
          newline = false;
          break;
        case 'e':
          escapes = true;
          break;
        case 'E':
          escapes = false;
          break;
        default:
          SH_PRINTF(s, "echo [opt] [string|var]...\n%s\n\t-h Display this help\n", help_of("echo"));
          return 1;
      }
    }
  }
  for (int first = i; i < argc; i++) {
    if (i > first) SH_PRINTF(s, "%c", ' ');
    for (const char *p = argv[i]; *p != '\0';) {
      int ch = static_cast<unsigned char>(*p++);
      if (escapes && ch == '\\') {
        if (*p == 'c') {
          newline = false;
          p++;
          continue;
        }
        ch = str_unescape_c_char(&p);
      }
      SH_PRINTF(s, "%c", ch);
    }
  }
  if (newline) SH_PRINTF(s, "\n");
  return 0;
}

/* Reads one line of a script into line (LIBSH_LINE_SIZE bytes): 1 for a
 * line, 0 at the end, -1 for a line too long to run (skipped, its length in
 * *len). */
int read_script_line(FILE *f, char *line, size_t *len)
{
  if (fgets(line, LIBSH_LINE_SIZE, f) == nullptr) return 0;
  size_t n = strlen(line);
  if (n < LIBSH_LINE_SIZE - 1 || line[n - 1] == '\n') return 1;
  int ch = fgetc(f);
  if (ch == EOF || ch == '\n') return 1; /* exactly the longest line */
  for (n++; (ch = fgetc(f)) != EOF && ch != '\n';) n++;
  *len = n;
  return -1;
}

int source_file(libsh_ctx *s, const char *path)
{
  FILE *f = os_fopen(path, "r");
  if (f == nullptr) {
    char text[256];
    SH_PRINTF(s, "open:[%s] error:%s\n", path, os_errno_str(errno, text, sizeof text));
    return -1;
  }
  /* On the heap: each nested file would otherwise hold a line on the stack. */
  char *line = static_cast<char *>(os_malloc(LIBSH_LINE_SIZE));
  size_t len = 0;
  int r;
  while (line != nullptr && !s->exit_flag && (r = read_script_line(f, line, &len)) != 0) {
    if (r < 0)
      refuse_long(s, len);
    else
      libsh_exec_line(s, line);
  }
  os_free(line);
  fclose(f);
  return 0;
}

/* The nesting limit keeps a script that sources itself from exhausting the
 * stack. */
int cmd_source(libsh_ctx *s, int argc, char **argv)
{
  bool h = saw_h(s, argc, argv, "h");
  if (h || s->opt.optind >= argc) {
    SH_PRINTF(s, "source [opt] [file]...\n%s\n-h: Display this help\n", help_of("source"));
    return h ? 0 : 1;
  }
  if (s->source_depth >= LIBSH_SOURCE_DEPTH) {
    LOGE(kTag, "source nested deeper than %d files\n", LIBSH_SOURCE_DEPTH);
    SH_PRINTF(s, "error: source nested deeper than %d files\n", LIBSH_SOURCE_DEPTH);
    return -1;
  }
  s->source_depth++;
  int ret = 0;
  for (int i = s->opt.optind; i < argc && ret == 0 && !s->exit_flag; i++) ret = source_file(s, argv[i]);
  s->source_depth--;
  return ret;
}

/* Captured texts go to the process's standard streams (the virtual files
 * when they exist, so an in-memory pipeline captures them in turn). */
void print_std(char *text, VFILE *vf, FILE *cf)
{
  if (text == nullptr) return;
  size_t n = strlen(text);
  if (vf != nullptr) {
    qnwrite(text, 1, n, vf);
    qnflush(vf);
  } else {
    fwrite(text, 1, n, cf);
    fflush(cf);
  }
  os_free(text);
}

int run_pipeline(libsh_ctx *s, int argc, char **argv, bool in_memory)
{
  const char *name = in_memory ? "system3" : "system2";
  bool h = saw_h(s, argc, argv, "h");
  if (h || s->opt.optind >= argc) {
    /* system3 shares the usage text of system2, with its own help text. */
    SH_PRINTF(s, "system2 \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n", help_of(name));
    return h ? 0 : 1;
  }
  char *out = nullptr, *err = nullptr;
  const char *pipeline = argv[s->opt.optind];
  int ret = in_memory ? libsh_system3(s, pipeline, "", &out, &err) : libsh_system2(pipeline, &out, &err);
  print_std(out, qn_stdout, stdout);
  print_std(err, qn_stderr, stderr);
  return ret;
}

int cmd_system2(libsh_ctx *s, int argc, char **argv) { return run_pipeline(s, argc, argv, false); }
int cmd_system3(libsh_ctx *s, int argc, char **argv) { return run_pipeline(s, argc, argv, true); }

int cmd_exit(libsh_ctx *s, int, char **)
{
  libsh_end_reply(s);
  if (g_sh.exit_cb != nullptr) g_sh.exit_cb();
  s->exit_flag = 1;
  return 0;
}

int cmd_quit(libsh_ctx *s, int, char **)
{
  libsh_end_reply(s);
  s->exit_flag = 1;
  return 0;
}

/* Shows a command's help; commands whose only form would act (exit, quit,
 * env) show their name and help text instead of running. */
int cmd_help_fn(libsh_ctx *s, int argc, char **argv);

constexpr Cmd kCmds[] = {
    {"show", cmd_show, compl_show, "Show the status of the program", HELP_BARE},
    {"set", cmd_set, compl_set, "Set public options", HELP_OPT},
    {"call", cmd_call, compl_call, "call application commands", HELP_BARE},
    {"pwd", cmd_pwd, nullptr, "Print working directory", HELP_OPT},
    {"alias", cmd_alias, nullptr, "Define or display alias", HELP_OPT},
    {"unalias", cmd_unalias, nullptr, "Delete the alias set by alias", HELP_OPT},
    {"unset", cmd_unset, nullptr, "Cancel environment variable", HELP_OPT},
    {"echo", cmd_echo, nullptr, "Echo the STRING(s) to output", HELP_OPT},
    {"env", cmd_env, nullptr, "Display all variables", HELP_TEXT},
    {"source", cmd_source, nullptr, "Exec commands from file", HELP_OPT},
    {"system2", cmd_system2, nullptr, "Execute a shell command", HELP_OPT},
    {"system3", cmd_system3, nullptr, "Execute a quick shell command", HELP_OPT},
    {"exit", cmd_exit, nullptr, "Exit the service program", HELP_TEXT},
    {"quit", cmd_quit, nullptr, "Quit the current session", HELP_TEXT},
    {"help", cmd_help_fn, nullptr, "Display this text", HELP_OPT},
    {"?", cmd_help_fn, nullptr, "Synonym for `help'", HELP_OPT},
};
constexpr int kCmdCount = int(sizeof kCmds / sizeof kCmds[0]);

int cmd_help_fn(libsh_ctx *s, int argc, char **argv)
{
  const Cmd *c = argc >= 2 ? cmd_find(argv[1]) : nullptr;
  if (c == nullptr) {
    for (const Cmd &row : kCmds) SH_PRINTF(s, "%-10s\t%s\n", row.name, row.help);
    SH_PRINTF(s, "\nFor more information, type 'help command' for each command.\n");
    SH_PRINTF(s, "e.g. help pwd\n");
    return 0;
  }
  if (c->help_kind == HELP_TEXT) {
    SH_PRINTF(s, "%s\n%s\n", c->name, c->help);
    return 0;
  }
  char text[LIBSH_LINE_SIZE];
  str_sprintf_s(text, sizeof text, c->help_kind == HELP_OPT ? "%s -h" : "%s", c->name);
  Argv args;
  if (!args.split(text)) return 1;
  getopt_data_init(&s->opt);
  c->handler(s, args.argc, args.argv);
  return 0;
}

}  // namespace

namespace libsh {

const Cmd *cmd_table(int *count)
{
  if (count != nullptr) *count = kCmdCount;
  return kCmds;
}

const Cmd *cmd_find(const char *name)
{
  if (name == nullptr) return nullptr;
  for (const Cmd &c : kCmds)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

const char *cmd_help(const char *name)
{
  const Cmd *c = cmd_find(name);
  return c != nullptr ? c->help : nullptr;
}

}  // namespace libsh
