/* Command lines: splitting one text into an argument vector by the backslash
 * and quote rules (a counting pass, then a storing pass into caller memory),
 * the quoting join, and the command-name helpers. */
#include <string.h>

#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_quote(char c) { return c == '"' || c == '\''; }

/* Counts what a split needs; stores as well when argv/buf are given. */
struct ArgSink {
  char **argv = nullptr;
  char *buf = nullptr;
  int argc = 0;
  int nchars = 0;

  void begin()
  {
    if (argv) argv[argc] = buf + nchars;
    argc++;
  }
  void put(char c)
  {
    if (buf) buf[nchars] = c;
    nchars++;
  }
  void put_n(char c, int n)
  {
    for (int i = 0; i < n; i++) put(c);
  }
};

/* The program name: quotes group blanks, backslashes are plain characters. */
const char *split_first(const char *p, ArgSink &out)
{
  bool quoted = false;
  out.begin();
  for (; *p && (quoted || !is_blank(*p)); p++) {
    if (is_quote(*p))
      quoted = !quoted;
    else
      out.put(*p);
  }
  out.put('\0');
  return p;
}

/* Further arguments: 2n backslashes before a quote give n backslashes and a
 * quote that toggles the quoted state (or, doubled inside quotes, one literal
 * quote); 2n+1 give n backslashes and a literal quote; other backslashes are
 * plain characters. */
const char *split_next(const char *p, ArgSink &out)
{
  bool quoted = false;
  out.begin();
  while (*p && (quoted || !is_blank(*p))) {
    int run = 0;
    while (p[run] == '\\') run++;
    const char *q = p + run;
    if (!is_quote(*q)) {
      out.put_n('\\', run);
      if (run == 0) out.put(*p);
      p = run ? q : p + 1;
      continue;
    }
    out.put_n('\\', run / 2);
    if (run % 2) {
      out.put(*q);
      p = q + 1;
    } else if (quoted && is_quote(q[1])) {
      out.put(*q);
      p = q + 2;
    } else {
      quoted = !quoted;
      p = q + 1;
    }
  }
  out.put('\0');
  return p;
}

void split_all(const char *p, ArgSink &out)
{
  while (is_blank(*p)) p++;
  if (*p == '\0') return;
  p = split_first(p, out);
  for (;;) {
    while (is_blank(*p)) p++;
    if (*p == '\0') break;
    p = split_next(p, out);
  }
}

}  // namespace

extern "C" {

/* With argv and buf NULL, reports the room needed: argc (arguments + 1 for
 * the NULL) and nchars (characters with their NULs). With argv and buf, those
 * two values are the room given; too little room fails before any write. */
int str_cmdline_split(const char *cmdline, char **argv, char *buf, int *argc, int *nchars)
{
  if (cmdline == nullptr || argc == nullptr || nchars == nullptr) return -1;
  ArgSink need;
  split_all(cmdline, need);
  if (argv == nullptr && buf == nullptr) {
    *argc = need.argc + 1;
    *nchars = need.nchars;
    return 0;
  }
  if (argv == nullptr || (buf == nullptr && need.nchars > 0) || *argc < need.argc + 1 || *nchars < need.nchars)
    return -1;
  ArgSink out;
  out.argv = argv;
  out.buf = buf;
  split_all(cmdline, out);
  argv[out.argc] = nullptr;
  *argc = out.argc + 1;
  *nchars = out.nchars;
  return 0;
}

int str_argv_join(int argc, char *const *argv, char *out, size_t size)
{
  if (out == nullptr || size == 0 || (argv == nullptr && argc > 0)) return -1;
  out[0] = '\0';
  for (int i = 0; i < argc; i++) {
    if (argv[i] == nullptr) continue;
    bool quote = strchr(argv[i], ' ') != nullptr;
    if ((quote && str_safecat(out, size, "\"") != 0) || str_safecat(out, size, argv[i]) != 0 ||
        (quote && str_safecat(out, size, "\"") != 0) || str_safecat(out, size, " ") != 0)
      return -1;
  }
  return 0;
}

char *str_cmd_name(const char *cmdline, char *out, size_t size)
{
  if (cmdline == nullptr || out == nullptr || size == 0) return nullptr;
  const char *sp = strchr(cmdline, ' ');
  if (sp != nullptr) {
    size_t n = (size_t)(sp - cmdline);
    if (n > size - 1) n = size - 1;
    memcpy(out, cmdline, n);
    out[n] = '\0';
    return out;
  }
  return str_safecopy(out, size, cmdline) == 0 ? out : nullptr;
}

char *str_cmd_replace_name(const char *cmdline, const char *name, char *out, size_t size)
{
  if (cmdline == nullptr || name == nullptr || out == nullptr || size == 0) return nullptr;
  const char *sp = strchr(cmdline, ' ');
  int n = str_sprintf_s(out, size, "%s%s", name, sp ? sp : "");
  return (n >= 0 && (size_t)n < size) ? out : nullptr;
}

}  // extern "C"
