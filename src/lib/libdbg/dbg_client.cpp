/* The client side of the debug shell protocol, used by "-e": command lines
 * from the option (split at ';' outside quotes) or typed at a prompt, each
 * sent with its NUL and answered by exactly one NUL-ended reply. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>

#include "libdbg/dbg_int.h"
#include "libdbg/dbg_shell.h"
#include "libledit/lineedit.h"
#include "libnet/net_tcp_client.h"
#include "libpal/app/app.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/posix/os_pipe.h"
#include "libpal/pal.h"
#include "libpal/string/str_list.h"
#include "libpal/string/url.h"

using namespace dbgsh;

namespace {

constexpr int kNoLine = -2; /* the reader gave no line (Ctrl-G): ask again */

// puts adds a newline of its own, which is why the exchange loop strips one from the reply first.
// An empty reply prints nothing, not a blank line.
int default_print(const char *text)
{
  if (text != nullptr && text[0] != '\0') puts(text);
  fflush(stdout);
  return 0;
}

// Gives the length without line endings, or -1 when nothing more can be read. Input longer than
// the buffer is not lost: fgets leaves the rest for the next call, where it counts as a separate
// line.
int default_read_line(char *buffer, int size)
{
  if (fgets(buffer, size, stdin) == nullptr) return -1;
  size_t n = strlen(buffer);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
  return static_cast<int>(n);
}

/* Editor lines: Ctrl-D on an empty line and the end of input end the
 * exchange; Ctrl-G asks again. */
int editor_line(const char *prompt, char *buffer, int size)
{
  dbg_editor_install();
  const int n = libsh_gets(prompt, buffer, size);
  if (n >= 0) return n;
  // errno must be read straight after libsh_gets, before another call can change it; it alone
  // tells "ask again" from the end of input.
  return errno == EAGAIN ? kNoLine : -1;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

/* The next interactive line: -1 at the end of input, else 0 with the line's
 * commands queued (an empty line is queued as it is: the server repeats the
 * previous line). */
int read_interactive(dbgcli_opt *opt, char *buf, std::deque<std::string> &queue)
{
  for (;;) {
    int n;
    if (opt->use_editor) {
      n = editor_line(opt->prompt != nullptr ? opt->prompt : ">", buf, DBGCLI_LINE_SIZE);
    } else {
      // Only the built-in reader gets its prompt printed here; a caller's own read_line has to
      // show one itself. The flush is needed because the prompt has no newline.
      if (opt->read_line == default_read_line) {
        fputs(opt->prompt != nullptr ? opt->prompt : ">", stdout);
        fflush(stdout);
      }
      n = opt->read_line(buf, DBGCLI_LINE_SIZE);
    }
    if (n == kNoLine) continue;
    if (n < 0) return -1;
    // A caller's read_line may fill the buffer without ending it, and the string functions below
    // need the NUL.
    buf[DBGCLI_LINE_SIZE - 1] = '\0';
    // Copied before str_trim works on the buffer, so the split sees the line as it was typed.
    std::string whole(buf);
    if (str_trim(buf)[0] == '\0') {
      queue.emplace_back();
      return 0;
    }
    for (std::string &c : split_commands(whole.c_str())) {
      std::string t = c;
      // The test trims a copy; the command is queued untrimmed and the exchange loop trims it
      // before sending.
      if (str_trim(t.data())[0] == '\0') continue;
      queue.push_back(std::move(c));
    }
    // A line such as ";" holds only blank commands, so nothing is queued and the prompt comes
    // again, unlike an empty line, which is sent.
    if (!queue.empty()) return 0;
  }
}

}  // namespace

namespace dbgsh {

// Cuts at each ';' outside quotes and keeps the quotes in the pieces: a;"b;c";d gives a, "b;c" and
// d. Blank pieces are kept too, so "a;" gives a and an empty string; dropping them is up to the
// caller. Null gives no pieces.
std::vector<std::string> split_commands(const char *text)
{
  std::vector<std::string> out;
  if (text == nullptr) return out;
  size_t quotes = 0;
  for (const char *p = text; *p != '\0'; p++) quotes += is_quote(*p);
  // With an odd number of quotes there is no telling which ';' is quoted, so the text stays one
  // command. Both quote characters count alike: "it's" in double quotes has three.
  if (quotes % 2 != 0) {
    out.emplace_back(text);
    return out;
  }
  bool quoted = false;
  std::string cur;
  for (const char *p = text; *p != '\0'; p++) {
    if (is_quote(*p)) {
      quoted = !quoted;
    } else if (!quoted && *p == ';') {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is emptied before being filled again.
      cur.clear();
      continue;
    }
    cur += *p;
  }
  out.push_back(std::move(cur));
  return out;
}

}  // namespace dbgsh

extern "C" {

// Runs the exchange over a connected nc and closes it once the loop ends, so the caller must not
// go on using it. Gives the length of the last reply, 0 when no command was sent, or a negative
// value on failure. Null callbacks in opt are replaced by the defaults in the caller's own struct.
int debug_shell_exec_loop(net_ctx *nc, dbgcli_opt *opt)
{
  PL_CHK_ASSERT(nc != NULL && opt != NULL, -1);
  if (opt->print == nullptr) opt->print = default_print;
  if (opt->read_line == nullptr) opt->read_line = default_read_line;
  const int timeout = opt->timeout_ms != 0 ? opt->timeout_ms : DBGCLI_TIMEOUT_MS_DEF;
  // No command, or exactly "sh", means the interactive prompt; other text is run as a script.
  const bool script = opt->cmd != nullptr && strcmp(opt->cmd, "sh") != 0;

  std::unique_ptr<char[]> line(new char[DBGCLI_LINE_SIZE]);
  std::unique_ptr<char[]> reply(new char[DBGCLI_REPLY_SIZE]);
  std::vector<std::string> fields;
  if (script) fields = split_commands(opt->cmd);
  std::deque<std::string> queue;
  int result = 0;
  for (size_t i = 0;; i++) {
    if (script) {
      if (i >= fields.size()) break;
      const std::string &f = fields[i];
      // The copy below takes f.size() + 1 bytes, so this limit keeps it inside the line buffer.
      if (f.size() > DBGCLI_LINE_SIZE - 2) {
        LOGE(kTag, "command of %zu bytes is too long\n", f.size());
        result = -1;
        break;
      }
      memcpy(line.get(), f.c_str(), f.size() + 1);
      // A blank field ends the script, whereas the prompt skips it: "a;;b" sends only a.
      if (str_trim(line.get())[0] == '\0') break;
    } else {
      // Commands left from the last typed line go first; a new line is read only when the queue is
      // empty.
      if (queue.empty() && read_interactive(opt, line.get(), queue) < 0) break;
      snprintf(line.get(), DBGCLI_LINE_SIZE, "%s", queue.front().c_str());
      queue.pop_front();
      str_trim(line.get());
    }
    // Handled on this side: neither word is sent to the server.
    if (strcmp(line.get(), "quit") == 0 || strcmp(line.get(), "q") == 0) break;

    const size_t len = strlen(line.get()) + 1; /* with its NUL */
    const int w = net_write(nc, line.get(), len);
    // A partial write counts as failure, as the server would be left with a command that has no
    // NUL.
    if (w != static_cast<int>(len)) {
      LOGE(kTag, "error: execution command failed\n");
      result = w < 0 ? w : -1;
      break;
    }
    nc->timeout_ms = timeout;
    // Cleared so that a code left by an earlier call cannot pass for a timeout of this read.
    nc->err.code = 0;
    const int r = net_read_cstr(nc, reply.get(), DBGCLI_REPLY_SIZE);
    LOGV(kTag, "ret=%d\n", r);
    if (r == 0 && !nc->eof && nc->err.code == VERR_TIMEOUT) {
      /* A reply that comes later would be taken for the next line's. */
      LOGE(kTag, "read command returns timeout\n");
      result = VERR_TIMEOUT;
      break;
    }
    // What remains here is a closed connection or a read error; both end the exchange with -1.
    if (r <= 0) {
      LOGD(kTag, "read command returns error\n");
      result = -1;
      break;
    }
    char *text = reply.get();
    size_t n = strlen(text);
    // Just one newline is removed, so further blank lines at the end of a reply survive. "ok\n"
    // becomes "ok" and result is 2.
    if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    result = static_cast<int>(n);
    // With a reply buffer the exchange ends after one answer: for "a;b" only a is sent, and its
    // reply is copied, not printed.
    if (opt->reply != nullptr && opt->reply_size > 0) {
      if (str_safecopy(opt->reply, opt->reply_size, text) != 0) result = -1;
      break;
    }
    opt->print(text);
  }
  net_close(nc);
  return result;
}

int debug_shell_connet_exec_cmd(const char *host, uint16_t port, dbgcli_opt *opt)
{
  PL_CHK_ASSERT(host != NULL && opt != NULL, -1);
  LOGV(kTag, "ip=%s port=%d cmd=[%s]\n", host, port, opt->cmd != nullptr ? opt->cmd : "");
  sock_tcp_opts o;
  memset(&o, 0, sizeof o);
  o.connect_timeout_ms = DBGCLI_CONNECT_TIMEOUT_MS;
  o.buf_size = 40;
  errp_t err;
  memset(&err, 0, sizeof err);
  const uint64_t sock = sock_tcp_connect(host, port, &o, &err);
  if (sock == 0) {
    LOGE(kTag, "sock_connect %s:%u error: %s\n", host, static_cast<unsigned>(port), err.msg);
    return -1;
  }
  net_ctx nc;
  memset(&nc, 0, sizeof nc);
  nc.type = NET_TCP_TYPE;
  nc.handle = sock;
  nc.timeout_ms = DBGCLI_TIMEOUT_MS_DEF;
  // The loop closes nc on its way out, so the socket is not closed here.
  return debug_shell_exec_loop(&nc, opt);
}

int dbgcli_exec_cmd(const char *url, const char *cmd, char *reply, size_t reply_size)
{
  PL_CHK_ASSERT(url != NULL, -1);
  std::unique_ptr<char[]> buf(new char[STR_URL_BUF_SIZE]);
  str_url_info info;
  if (url_parser(&info, buf.get(), STR_URL_BUF_SIZE, url) != 0) {
    LOGE(kTag, "url_parse error\n");
    return -1;
  }
  char prompt[128];
  if (g_app.app_name != nullptr && g_app.app_name[0] != '\0')
    snprintf(prompt, sizeof prompt, "%s>", g_app.app_name);
  else
    snprintf(prompt, sizeof prompt, ">");
  dbgcli_opt opt;
  // The zeros matter: null print and read_line select the default functions, and timeout_ms 0 the
  // default timeout.
  memset(&opt, 0, sizeof opt);
  opt.prompt = prompt;
  opt.cmd = cmd;
  opt.use_editor = 1;
  opt.reply = reply;
  opt.reply_size = reply_size;

  if (strcmp(info.scheme, "tcp") == 0) return debug_shell_connet_exec_cmd(info.host, str_url_port(&info), &opt);
  if (strcmp(info.scheme, "pipe") == 0) {
    std::string name(info.path);
    // Slashes of both kinds are dropped wherever they stand, leaving a bare pipe name: "/abc"
    // gives "abc", and "/a/b" gives "ab".
    std::erase_if(name, [](char c) { return c == '\\' || c == '/'; });
    os_name_pipe_cli *pipe = os_name_pipe_cli_open(name.c_str());
    if (pipe == nullptr) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_name_pipe_cli_open [%s] error: ", name.c_str());
      return -1;
    }
    net_ctx nc;
    memset(&nc, 0, sizeof nc);
    nc.type = NET_PIPE_CLI_TYPE;
    nc.handle = reinterpret_cast<uint64_t>(pipe);
    nc.timeout_ms = DBGCLI_TIMEOUT_MS_DEF;
    const int ret = debug_shell_exec_loop(&nc, &opt);
    os_name_pipe_cli_close(pipe);
    return ret;
  }
  LOGE(kTag, "not supprot [%s]", info.scheme);
  return -1;
}

// The pipe name wins when both are given; the port is used only without one, and then on the
// loopback address.
int dbgcli_connect_cmd(const char *pipe_name, uint32_t port, const char *cmd)
{
  char url[512];
  if (pipe_name != nullptr && pipe_name[0] != '\0') {
    snprintf(url, sizeof url, "pipe://./%s", pipe_name);
  } else if (port != 0) {
    snprintf(url, sizeof url, "tcp://127.0.0.1:%u", port);
  } else {
    os_console_print(stdout, 0, "error: No debugging interface defined\n");
    return -1;
  }
  // Without a reply buffer, answers are printed and a script can run through all its commands.
  return dbgcli_exec_cmd(url, cmd, nullptr, 0);
}

}  // extern "C"
