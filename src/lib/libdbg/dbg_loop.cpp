/* The read-execute loop of a shell session over a transport (terminal, debug
 * shell connection, named pipe), its output binding with the reply ends, and
 * the terminal's line reader over the line editor. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "libdbg/dbg_int.h"
#include "libdbg/dbg_shell.h"
#include "libledit/lineedit.h"
#include "libpal/app/app.h"
#include "libpal/env/os_time.h"
#include "libpal/pal.h"
#include "libpal/string/str_list.h"
#include "libpal/string/url_guard.h"

using namespace dbgsh;

namespace {

constexpr int kPromptColor = 131;

libsh_loop_ctx *loop_of(void *io) { return reinterpret_cast<libsh_loop_ctx *>(io); }

int loop_raw_write(void *dst, const void *data, size_t len)
{
  libsh_loop_ctx *loop = loop_of(dst);
  if (len > 0) loop->output_since_mark = 1;
  return net_write(loop->io, data, len);
}

int write_mark(libsh_loop_ctx *loop)
{
  static const char nul = '\0';
  loop->line_marks++;
  loop->output_since_mark = 0;
  return net_write(loop->io, &nul, 1);
}

/* exit and quit end their reply and are then ended once more by the shell;
 * a peer that counts one NUL per command would read the second one as the
 * reply to its next line. That second end (the session is ending, nothing was
 * written since the first) is not sent. */
int loop_end(void *io)
{
  libsh_loop_ctx *loop = loop_of(io);
  if (loop->sh.exit_flag && loop->line_marks > 0 && !loop->output_since_mark) return 0;
  return write_mark(loop);
}

const char *mode_name(int mode)
{
  switch (mode) {
    case STDIO_MODE:
      return "STDIO_MODE";
    case NET_MODE:
      return "NET_MODE";
    case PIPE_MODE:
      return "PIPE_MODE";
    default:
      return "?";
  }
}

/* The shell's completion, handed to the line editor in its own list form. */
void complete_glue(const char *line, lineedit_completions *out)
{
  static libsh_compl_list list;
  memset(&list, 0, sizeof list);
  libsh_complete(line, &list);
  for (int i = 0; i < list.count && i < LIBSH_COMPL_MAX; i++) {
    const libsh_compl_item &it = list.items[i];
    lineedit_completion_add_color(out, it.word, it.word_color, it.help, it.help_color);
  }
}

int stop_hook() { return stop_requested() ? 1 : 0; }

/* The reader behind libsh_gets: the editor's null result becomes -1 with
 * the editor's errno. */
int editor_read(const char *prompt, char *buffer, int size)
{
  if (lineedit_readline(prompt, buffer, size) != nullptr) return static_cast<int>(strlen(buffer));
  return -1;
}

/* A terminal line: its length; 0 when no line was given (Ctrl-D on an empty
 * line, Ctrl-G: the loop prompts again); -1 when the service stopped. Once
 * standard input is exhausted (a service started with no terminal) the
 * session stays until the service stops, without spinning. */
int terminal_line(const char *prompt, char *buffer, int size)
{
  const int n = libsh_gets(prompt, buffer, size);
  if (n >= 0) return n;
  const int why = errno;
  if (why == ECANCELED) return -1;
  if (why == ENODATA) {
    while (!stop_requested()) os_sleep_ms(LIBSH_LOOP_TIMEOUT_MS);
    return -1;
  }
  return 0;
}

}  // namespace

namespace dbgsh {

bool stop_requested() { return std::atomic_ref<uint32_t>(g_app.stop_flag).load() != 0; }

}  // namespace dbgsh

extern "C" {

void dbg_editor_install(void)
{
  static std::once_flag once;
  std::call_once(once, [] {
    if (!libsh_is_init()) libsh_init(nullptr);
    lineedit_completion_register(complete_glue);
    lineedit_prompt_color_set(kPromptColor);
    libsh_gets_hook_set(editor_read);
  });
}

int libsh_loop_ctx_init(libsh_loop_ctx *loop, net_ctx *io, int mode, uint64_t handle)
{
  PL_CHK_ASSERT(loop != NULL && io != NULL, -1);
  uint32_t type;
  switch (mode) {
    case STDIO_MODE:
      type = NET_STDIO_TYPE;
      break;
    case NET_MODE:
      type = NET_TCP_TYPE;
      break;
    case PIPE_MODE:
      type = NET_PIPE_SRV_TYPE;
      break;
    default:
      LOGE(kTagLoop, "mode=%d invalid\n", mode);
      return -1;
  }
  io->timeout_ms = LIBSH_LOOP_TIMEOUT_MS;
  io->handle = handle;
  io->type = type;
  if (mode == STDIO_MODE) {
    os_sleep_ms(300);
    fputs("\nType `help` to learn how to use prompt\n", stdout);
    fflush(stdout);
  }
  loop->io = io;
  loop->line_marks = 0;
  loop->output_since_mark = 0;
  libsh_ctx_bind_term(&loop->sh, mode, &loop->term);
  loop->term.dst = loop;
  loop->term.raw_write = loop_raw_write;
  loop->sh.end_cb = loop_end;
  return 0;
}

int libsh_loop_imp(libsh_loop_ctx *loop)
{
  PL_CHK_ASSERT(loop != NULL && loop->io != NULL, -1);
  const int mode = loop->sh.mode;
  if (mode != STDIO_MODE && mode != NET_MODE && mode != PIPE_MODE) return -1;
  LOGV(kTagLoop, "%s ==>\n", mode_name(mode));
  char line[LIBSH_LOOP_BUF_SIZE];
  for (;;) {
    memset(line, 0, sizeof line);
    int n;
    if (mode == STDIO_MODE) {
      const char *prompt = libsh_get_prompt();
      n = terminal_line(prompt != nullptr && prompt[0] != '\0' ? prompt : ">", line, LIBSH_LOOP_BUF_SIZE);
    } else {
      n = net_read_line(loop->io, line, LIBSH_LOOP_BUF_SIZE - 1);
    }
    if (n > 0 && line[0] != '\0') LOGV(kTagLoop, "ret=%d cmd=[%s]\n", n, str_log_escaped(line).c_str());
    if (n < 0) {
      LOGV(kTagLoop, "gets return failed break\n");
      net_close(loop->io);
      return 0;
    }
    if (n == 0) continue;
    str_trim(line);
    if (mode == STDIO_MODE && strcmp(line, "q") == 0) strcpy(line, "e");
    loop->line_marks = 0;
    loop->output_since_mark = 0;
    libsh_exec_line(&loop->sh, line);
    /* Every line gets its reply end, also one that ran no command. */
    if (loop->line_marks == 0) write_mark(loop);
    if (loop->sh.exit_flag) {
      LOGV(kTagLoop, "ctx.exit_flag break\n");
      net_close(loop->io);
      return 0;
    }
  }
}

int libsh_loop_run(int mode, uint64_t handle)
{
  libsh_loop_ctx loop;
  net_ctx io;
  memset(&loop, 0, sizeof loop);
  memset(&io, 0, sizeof io);
  if (libsh_loop_ctx_init(&loop, &io, mode, handle) != 0) return -1;
  return libsh_loop_imp(&loop);
}

int libsh_stdio_loop(void)
{
  dbg_editor_install();
  lineedit_wait_hook_set(stop_hook);
  const int ret = libsh_loop_run(STDIO_MODE, 0);
  lineedit_wait_hook_set(nullptr);
  /* A stop begun elsewhere (a debug shell "exit", a signal) is let finish,
   * so the process does not go down under the sessions still ending. */
  if (stop_requested()) debug_shell_server_wait_stopped(10000);
  return ret;
}

}  // extern "C"
