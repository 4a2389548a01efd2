/* The read-execute loop of a shell session over a transport (terminal, debug
 * shell connection, named pipe), its output binding with the reply ends, and
 * the terminal's line reader over the line editor. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string_view>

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

/* RFC 9110 token characters: what a method or header name is made of. */
bool tchar(char c)
{
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

bool iprefix(std::string_view text, std::string_view prefix)
{
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

/* "METHOD SP target SP HTTP/d.d" (also "HTTP/d"). */
bool request_line(std::string_view line)
{
  size_t m = 0;
  while (m < line.size() && tchar(line[m])) m++;
  if (m == 0 || m >= line.size() || line[m] != ' ') return false;
  const size_t t = m + 1;
  const size_t sp = line.find(' ', t);
  if (sp == std::string_view::npos || sp == t) return false;
  std::string_view v = line.substr(sp + 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() < 6 || v.substr(0, 5) != "HTTP/" || !digit(v[5])) return false;
  v.remove_prefix(6);
  return v.empty() || (v.size() == 2 && v[0] == '.' && digit(v[1]));
}

/* The header names a browser puts on a cross-site form post or fetch; a
 * name that ends at its prefix ("Accept", "Sec-Fetch-Mode") matches too. */
constexpr std::string_view kBrowserHeaders[] = {
    "host",         "origin",        "referer",          "user-agent", "accept",     "accept-",  "content-",
    "connection",   "cookie",        "sec-",             "upgrade-",   "cache-control", "pragma",
    "authorization", "transfer-encoding", "access-control-request-", "dnt", "priority", "te",
};

bool header_line(std::string_view line)
{
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  for (char c : name)
    if (!tchar(c)) return false;
  for (std::string_view h : kBrowserHeaders) {
    const bool prefix = h.back() == '-';
    if (prefix ? iprefix(name, h) : (name.size() == h.size() && iprefix(name, h))) return true;
  }
  return false;
}

/* A byte no typed line holds: a C0 control other than TAB and ESC (CRs are
 * dropped already). A TLS hello starts with one, and so does almost every
 * binary protocol; the text such a hello carries (a session ticket a hostile
 * server handed the browser earlier) must not run as lines. */
bool binary_line(std::string_view line)
{
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != 0x1b) return true;
  }
  return false;
}

/* A line of blanks only: it runs as an empty one. */
bool blank_line(std::string_view line)
{
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

/* Why a connection session ends while it waits for a line, or null. */
const char *idle_end(libsh_loop_ctx *loop)
{
  if (std::atomic_ref<uint32_t>(loop->evict).load() != 0)
    return "session closed: idle, and its place was taken by a new session\r\n";
  const uint64_t since = std::atomic_ref<uint64_t>(loop->idle_since_ms).load();
  if (loop->idle_end_ms != 0 && since != 0 && os_tick_ms() - since >= loop->idle_end_ms)
    return "session closed: idle for too long\r\n";
  return nullptr;
}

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

/* A connection's line, read as net_read_line reads it (up to LF or NUL or a
 * pause of one read slice, every CR dropped; -1 when it does not fit, though
 * it is consumed all the same), except that the session's idle rules are
 * looked at between two bytes: a peer that drips a line that never ends is as
 * idle as one that sends nothing, gives its place away and ends like one.
 * *why gets the reason the session ends (the result is then 0). */
int session_line(libsh_loop_ctx *loop, char *buf, size_t size, const char **why)
{
  *why = nullptr;
  buf[0] = '\0';
  int got = 0;
  int c = net_read_byte(loop->io, &got);
  if (c < 0) return -1;
  if (!got) return 0;
  if (c == 0 || c == '\n') return 1;
  size_t n = 0;
  for (;;) {
    if (n < size) buf[n++] = static_cast<char>(c);
    if ((*why = idle_end(loop)) != nullptr) return 0;
    c = net_read_byte(loop->io, &got);
    if (c < 0) return -1;
    if (!got || c == 0 || c == '\n') break;
  }
  if (n == size) {
    buf[0] = '\0';
    return -1;
  }
  size_t w = 0;
  for (size_t r = 0; r < n; ++r)
    if (buf[r] != '\r') buf[w++] = buf[r];
  buf[w] = '\0';
  return static_cast<int>(w);
}

/* Ends a connection session with a line saying why: 0. */
int end_session(libsh_loop_ctx *loop, const char *why)
{
  LOGD(kTagLoop, "%s", why);
  net_write(loop->io, why, strlen(why));
  net_close(loop->io);
  return 0;
}

}  // namespace

namespace dbgsh {

bool stop_requested() { return std::atomic_ref<uint32_t>(g_app.stop_flag).load() != 0; }

bool http_line(std::string_view line) { return request_line(line) || header_line(line); }

bool foreign_line(std::string_view line) { return http_line(line) || binary_line(line); }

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
  std::atomic_ref<uint64_t>(loop->idle_since_ms).store(os_tick_ms());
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
    bool typed = true;
    if (mode == STDIO_MODE) {
      const char *prompt = libsh_get_prompt();
      n = terminal_line(prompt != nullptr && prompt[0] != '\0' ? prompt : ">", line, LIBSH_LOOP_BUF_SIZE);
    } else if (mode == NET_MODE) {
      const char *why = nullptr;
      n = session_line(loop, line, LIBSH_LOOP_BUF_SIZE - 1, &why);
      if (why != nullptr) return end_session(loop, why);
    } else {
      n = net_read_line(loop->io, line, LIBSH_LOOP_BUF_SIZE - 1);
    }
    if (n > 0 && line[0] != '\0') LOGV(kTagLoop, "ret=%d cmd=[%s]\n", n, str_log_escaped(line).c_str());
    if (n < 0) {
      LOGV(kTagLoop, "gets return failed break\n");
      net_close(loop->io);
      return 0;
    }
    if (mode != STDIO_MODE) {
      if (n == 0) {
        if (const char *why = idle_end(loop); why != nullptr) return end_session(loop, why);
        continue;
      }
      /* A browser made to post to this port by a web page (or to open it
       * as https://): its body would run as commands. Nothing more is read
       * from the connection. */
      if (dbgsh::foreign_line(line)) {
        LOGW(kTagLoop, "%s reached the shell, connection closed: [%s]\n",
             dbgsh::http_line(line) ? "an HTTP request" : "another protocol's bytes",
             str_log_escaped(line, 160).c_str());
        net_close(loop->io);
        return 0;
      }
      /* An empty line (it repeats the last one) is no sign of anyone at the
       * other end: a peer sending nothing else keeps the session idle, so it
       * still gives its place away and ends like one that sends nothing. */
      typed = !blank_line(line);
      if (typed) std::atomic_ref<uint64_t>(loop->idle_since_ms).store(0);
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
    if (mode != STDIO_MODE) {
      /* Told to give its place away while a line ran: it ends now. */
      if (const char *why = idle_end(loop); why != nullptr) return end_session(loop, why);
      if (typed) std::atomic_ref<uint64_t>(loop->idle_since_ms).store(os_tick_ms());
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
