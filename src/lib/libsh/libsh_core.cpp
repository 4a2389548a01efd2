/* The shell itself: its process-wide state and start/stop, the registries it
 * owns, and the execution of input lines and commands (';' separation,
 * comments, aliases, NAME=VALUE assignments, the argument vector and the
 * dispatch to the built-in commands). */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_list.h"
#include "libpal/string/url_guard.h"
#include "libsh/libsh_int.h"

namespace libsh {

State g_sh;

void sh_write(libsh_ctx *s, const char *text)
{
  if (s != nullptr && s->write_cb != nullptr && text != nullptr) s->write_cb(s->io, text, strlen(text));
}

}  // namespace libsh

using namespace libsh;

namespace {

constexpr size_t kWordSize = 256;

/* Replaces an alias at the start of cmd. Kept out of exec_command2's frame:
 * commands nest (source), and every level's stack counts on a session
 * thread. */
[[gnu::noinline]] void expand_alias(char *cmd, const char *word, const char *rest)
{
  char expanded[LIBSH_LINE_SIZE];
  if (alias_expand(word, rest, expanded, sizeof expanded)) memcpy(cmd, expanded, sizeof expanded);
}

/* A line buffer on the heap: "source" nests command execution, and the
 * session threads have small stacks. */
struct HeapLine {
  char *p = static_cast<char *>(os_malloc(LIBSH_LINE_SIZE));
  HeapLine() = default;
  HeapLine(const HeapLine &) = delete;
  HeapLine &operator=(const HeapLine &) = delete;
  ~HeapLine() { os_free(p); }
};

}  // namespace

namespace libsh {

bool Argv::split(const char *cmd)
{
  int slots = 0, nchars = 0;
  if (str_cmdline_split(cmd, nullptr, nullptr, &slots, &nchars) != 0) return false;
  bool empty = slots < 2;
  if (empty) {
    slots = 2;
    nchars = 1;
  }
  size_t head = size_t(slots) * sizeof(char *);
  argv = static_cast<char **>(os_malloc0(head + size_t(nchars)));
  if (argv == nullptr) return false;
  char *chars = reinterpret_cast<char *>(argv) + head;
  if (empty) {
    argv[0] = chars; /* "" */
    argc = 1;
    return true;
  }
  int room = slots;
  if (str_cmdline_split(cmd, argv, chars, &room, &nchars) != 0) return false;
  argc = room - 1;
  return true;
}

/* Nothing of what does not fit the line buffer is run: the session gets one
 * message and one end mark, and the next empty line repeats nothing. */
int refuse_long(libsh_ctx *s, size_t len)
{
  LOGE(kTag, "line of %zu bytes refused\n", len);
  SH_PRINTF(s, "error: line too long (%zu bytes, at most %d)\n", len, LIBSH_LINE_SIZE - 1);
  s->last_line[0] = '\0';
  libsh_end_reply(s);
  return -1;
}

}  // namespace libsh

extern "C" {

int libsh_end_reply(libsh_ctx *s)
{
  if (s == nullptr) return -1;
  s->end_marks++;
  return s->end_cb != nullptr ? s->end_cb(s->io) : 0;
}

int libsh_init(char **argv)
{
  if (g_sh.initialised) return 0;
  LOGV(kTag, "==>\n");
  g_sh.prompt[0] = '\0';
  if (argv != nullptr) {
    if (argv[0] == nullptr)
      str_safecopy(g_sh.prompt, sizeof g_sh.prompt, ">");
    else if (str_safecopy(g_sh.prompt, sizeof g_sh.prompt, argv[0]) != 0)
      g_sh.prompt[0] = '\0';
  }
  init_envv(environ);
  alias_init();
  g_sh.dvars = dvar_mgr_new();
  if (g_sh.dvars == nullptr) LOGC(kTag, "malloc failed\n");
  log_level_dvar_add(g_sh.dvars);
  g_sh.rvars = rvar_mgr_new();
  if (g_sh.rvars == nullptr) LOGC(kTag, "malloc failed\n");
  g_sh.fvars = fvar_mgr_new();
  if (g_sh.fvars == nullptr) LOGC(kTag, "malloc failed\n");
  rvar_init();
  libsh_fvar_init();
  g_sh.initialised = 1;
  return 0;
}

int libsh_exit(void)
{
  LOGV(kTag, "==>\n");
  if (g_sh.initialised) {
    g_sh.initialised = 0;
    alias_exit();
    envv_free();
    dvar_mgr_free(g_sh.dvars);
    rvar_mgr_free(g_sh.rvars);
    fvar_mgr_free(g_sh.fvars);
    g_sh.dvars = nullptr;
    g_sh.rvars = nullptr;
    g_sh.fvars = nullptr;
    LOGV(kTag, "<==\n");
  }
  return 0;
}

int libsh_is_init(void) { return g_sh.initialised; }

const char *libsh_get_prompt(void) { return g_sh.prompt; }

int libsh_dvar_add(dvar_t *var) { return g_sh.dvars != nullptr ? dvar_add(g_sh.dvars, var) : -1; }
int libsh_rvar_add(rvar_t *var) { return g_sh.rvars != nullptr ? rvar_add(g_sh.rvars, var) : -1; }
int libsh_fvar_add(fvar_t *var) { return g_sh.fvars != nullptr ? fvar_add(g_sh.fvars, var) : -1; }

char *libsh_dvar_json(void) { return g_sh.dvars != nullptr ? dvar_json(g_sh.dvars) : nullptr; }

int libsh_dvar_set(const char *name, const char *value, char *err) { return dvar_set(g_sh.dvars, name, value, err); }

int libsh_set_exit_cb(libsh_exit_cb_fn hook)
{
  g_sh.exit_cb = hook;
  return 0;
}

/* Set once by the module that owns the line editor, before its sessions
 * read; read on the thread that reads the terminal. */
static std::atomic<libsh_gets_fn> g_gets_hook{nullptr};

void libsh_gets_hook_set(libsh_gets_fn reader) { g_gets_hook.store(reader); }

/* Without a reader installed: the prompt (on a terminal only) and a plain
 * line. The end of input gives -1, so a reader never spins on it. */
int libsh_gets(const char *prompt, char *buffer, int size)
{
  if (!g_sh.initialised) libsh_init(nullptr);
  if (buffer == nullptr || size < 2) {
    errno = EINVAL;
    return -1;
  }
  if (libsh_gets_fn reader = g_gets_hook.load()) return reader(prompt, buffer, size);
  buffer[0] = '\0';
  if (isatty(0)) {
    fputs(prompt != nullptr ? prompt : "", stdout);
    fflush(stdout);
  }
  if (fgets(buffer, size, stdin) == nullptr) {
    buffer[0] = '\0';
    errno = feof(stdin) ? ENODATA : EIO;
    return -1;
  }
  size_t len = strlen(buffer);
  while (len > 0 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r')) buffer[--len] = '\0';
  return int(len);
}

int libsh_exec_line(libsh_ctx *s, const char *line)
{
  if (s == nullptr) return -1;
  if (line == nullptr) line = "";
  size_t len = strlen(line);
  if (len >= LIBSH_LINE_SIZE) return refuse_long(s, len);
  HeapLine line_buf;
  if (line_buf.p == nullptr) return -1;
  char *buf = line_buf.p;
  memcpy(buf, line, len + 1);
  str_trim(buf);
  if (buf[0] == '\0') {
    if (s->last_line[0] == '\0') {
      libsh_end_reply(s);
      return 0;
    }
    memcpy(buf, s->last_line, LIBSH_LINE_SIZE);
  }

  str_vector items;
  str_vector_init(&items, STR_VEC_F_SKIP_EMPTY);
  if (str_split_escape(buf, ";", "\"'", &items) != 0) {
    str_vector_clear(&items);
    s->last_line[0] = '\0';
    return -1;
  }
  memcpy(s->last_line, buf, LIBSH_LINE_SIZE);
  int ret = 0;
  for (uint64_t i = 0; i < items.count; i++) {
    ret = exec_command2(s, items.items[i]);
    if (ret < 0) break;
  }
  str_vector_clear(&items);
  return ret;
}

int exec_command2(libsh_ctx *s, const char *command)
{
  if (s == nullptr) return -1;
  if (command == nullptr) command = "";
  size_t len = strlen(command);
  if (len >= LIBSH_LINE_SIZE) return refuse_long(s, len);
  HeapLine cmd_buf;
  if (cmd_buf.p == nullptr) return -1;
  char *cmd = cmd_buf.p;
  memcpy(cmd, command, len + 1);
  str_trim(cmd);
  if (cmd[0] == '#') return 0;

  /* A first word longer than a word field cannot name an alias: cutting it
   * could match a different name. */
  char word[kWordSize];
  const char *blank = strchr(cmd, ' ');
  size_t wlen = blank != nullptr ? size_t(blank - cmd) : strlen(cmd);
  if (wlen < kWordSize) {
    memcpy(word, cmd, wlen);
    word[wlen] = '\0';
    expand_alias(cmd, word, blank);
  } else {
    str_safecopy_trunc(word, sizeof word, cmd);
  }

  if (envv_assign(cmd) == 0) return 0;

  Argv args;
  if (!args.split(cmd)) return -1;
  LOGV(kTag, "cmd=[%s] func=[%s]\n", str_log_escaped(cmd).c_str(), str_log_escaped(word).c_str());

  int ret;
  if (const Cmd *c = cmd_find(args.argv[0])) {
    getopt_data_init(&s->opt);
    ret = c->handler(s, args.argc, args.argv);
  } else {
    SH_PRINTF(s, "command not found: [%s]\n", args.argv[0]);
    SH_PRINTF(s, "Type `help` to learn how to use prompt\n");
    s->last_line[0] = '\0';
    ret = -12;
  }
  libsh_end_reply(s);
  return ret;
}

}  // extern "C"
