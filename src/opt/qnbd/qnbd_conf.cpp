/* qnbd's settings file "qnbd.ini" and its configuration dump ("-p" and the
 * shell variable "config"). A file that cannot be loaded, a line that does
 * not read, a key set twice or before any section header, a key nothing
 * reads in a section the service reads, a log level or syslog target that
 * names nothing, or a port that does not read, fails the load (the process
 * frame then stops the start); an invalid read-only flag keeps the exports
 * read-only. */
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log_net.h"
#include "libconf/conf.h"
#include "libpal/pal.h"
#include "libpal/string/log_guard.h"
#include "libpal/string/str_conv.h"
#include "opt/qnbd/qnbd_app.h"

namespace {

constexpr const char *kTag = "main";
constexpr size_t kQuotedSize = 4096;

/* Closes the handle on every path out. */
struct ConfGuard {
  conf_handle *h;
  ~ConfGuard() { conf_free(h); }
};

/* The keys each section the service reads holds; [log] is the logger's. */
constexpr const char *kQnbdKeys[] = {"nbd_server_port", "nbd_readonly", nullptr};
constexpr const char *kDebugKeys[] = {"shell_server_port", "shell_server_addr", "http_server_port", "http_server_addr",
                                      "http_server_user",  "http_server_pwd",   "panic_dump_dir",   nullptr};
struct Section {
  const char *name;
  const char *const *keys;
};
/* The nameless section ("[]") holds keys nothing reads, like those before
 * any header. */
constexpr const char *kNoKeys[] = {nullptr};
const Section kSections[] = {{"qnbd", kQnbdKeys}, {"debug", kDebugKeys}, {"log", log2_conf_keys()}, {"", kNoKeys}};

/* Names a user may give for a key of this file: the "-s" names and the
 * dump's lines, with what they should write instead. */
struct OtherName {
  const char *name;
  const char *meant;
};
constexpr OtherName kOtherNames[] = {
    {"nbd_readonly_flag", "nbd_readonly in [qnbd] (true or false)"},
    {"debug_server_port", "shell_server_port in [debug]"},
    {"debug_server_addr", "shell_server_addr in [debug]"},
    {"nbd_server_address", "none: the NBD port listens on every local address and no setting binds it to one"},
    {"nbd_server_addr", "none: the NBD port listens on every local address and no setting binds it to one"},
};

/* Edits (insert, delete, replace, swap of neighbours) from a to b, case ignored. */
size_t edits(std::string_view a, std::string_view b)
{
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

/* The key of a section the service reads that a name is nearest to (two
 * edits at most), the section prefer first among equals; key null when
 * nothing is near. */
struct KeyMatch {
  const char *key = nullptr;
  const char *section = nullptr;
};
KeyMatch nearest_key(std::string_view name, std::string_view prefer)
{
  KeyMatch best;
  size_t best_edits = 3;
  for (const Section &s : kSections) {
    for (const char *const *k = s.keys; *k != nullptr; k++) {
      const size_t n = edits(name, *k);
      const bool preferred = prefer == s.name && (best.section == nullptr || prefer != best.section);
      if (n < best_edits || (n == best_edits && preferred)) {
        best_edits = n;
        best = {*k, s.name};
      }
    }
  }
  return best;
}

/* What a key nothing reads was meant to be: another name for a key, the
 * key of that name in another section, or the nearest key of any section
 * (two edits at most); empty when nothing is near. */
std::string meant_for(const char *key)
{
  for (const OtherName &o : kOtherNames)
    if (strcasecmp(o.name, key) == 0) return o.meant;
  const KeyMatch m = nearest_key(key, {});
  return m.key != nullptr ? std::string(m.key) + " in [" + m.section + "]" : std::string();
}

std::string_view trim(std::string_view s)
{
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/* A line the reader could not take, split where a key's '=' was left out:
 * the first word and what follows it after blanks or ':'. */
struct WordAndRest {
  std::string_view word, rest;
};
WordAndRest split_word(std::string_view line)
{
  const size_t end = std::min(line.find_first_of(" \t:"), line.size());
  std::string_view rest = trim(line.substr(end));
  if (!rest.empty() && rest.front() == ':') rest = trim(rest.substr(1));
  return {line.substr(0, end), rest};
}

/* Client-written text for a log line: control bytes escaped, cut short. */
std::string shown(std::string_view text) { return str_log_escaped(text, 256); }

/* What a line the reader could not take was meant to be, where that is
 * plain: a section header left open or followed by more, or a key of the
 * service and its value with the '=' left out. Empty otherwise. */
std::string meant_for_line(std::string_view line, std::string_view section)
{
  if (!line.empty() && line.front() == '[') {
    const size_t close = line.find(']');
    const std::string name = shown(trim(line.substr(1, close == std::string_view::npos ? close : close - 1)));
    if (name.empty()) return {};
    return close == std::string_view::npos ? "[" + name + "]" : "[" + name + "] on a line of its own";
  }
  const WordAndRest w = split_word(line);
  if (w.word.empty() || w.rest.empty()) return {};
  const KeyMatch m = nearest_key(w.word, section);
  if (m.key == nullptr) return {};
  const bool secret = str_secret_name(m.key, strlen(m.key)) || str_secret_name(w.word.data(), w.word.size());
  std::string meant = std::string(m.key) + "=" + (secret ? std::string("***") : shown(w.rest));
  if (m.section != section) meant += std::string(" in [") + m.section + "]";
  return meant;
}

/* Lines outside every section, and lines in one the service reads, are the
 * service's: the unknown-key check's rule. */
bool service_reads(std::string_view section)
{
  if (section.empty()) return true;
  for (const Section &s : kSections)
    if (section == s.name) return true;
  return false;
}

/* Every line of the file reads as a section header, a key line, a comment
 * or a blank line, no key stands before the first header, and no key is
 * set twice in a section, as far as the service's sections go: the reader
 * goes past such lines, and the service would run otherwise than the file
 * says. A header that does not read changes the section of every line after
 * it, so it counts wherever it stands. */
bool check_lines(conf_handle *h, const char *path)
{
  const int total = conf_line_fault_count(h);
  if (total == 0) return true;
  int kept = 0, refused = 0;
  conf_line_fault f;
  for (; conf_line_fault_get(h, kept, &f) == 0; kept++) {
    const std::string_view text = f.text;
    const bool header = !text.empty() && text.front() == '[';
    if (!(f.kind == CONF_LINE_UNREADABLE && header) && !service_reads(f.section)) continue;
    refused++;
    const std::string section = shown(f.section);
    switch (f.kind) {
      case CONF_LINE_UNREADABLE: {
        const std::string meant = meant_for_line(text, f.section);
        LOGE(kTag, "settings file [%s] line %d: \"%s\" is no [section] header, name=value line or comment%s%s%s\n",
             path, f.line, shown(text).c_str(), meant.empty() ? "" : " (meant: ", meant.c_str(),
             meant.empty() ? "" : ")");
        break;
      }
      case CONF_LINE_NO_SECTION: {
        const std::string meant = meant_for(f.text);
        LOGE(kTag, "settings file [%s] line %d: key \"%s\" stands before any section header%s%s%s\n", path, f.line,
             shown(text).c_str(), meant.empty() ? "" : " (meant: ", meant.c_str(), meant.empty() ? "" : ")");
        break;
      }
      default:
        LOGE(kTag, "settings file [%s] line %d: key \"%s\" in [%s] is set again (also at line %d; keep one)\n",
             path, f.line, shown(text).c_str(), section.c_str(), f.earlier);
        break;
    }
  }
  /* More than are kept: the rest cannot be judged, and a file this broken
   * is not one to run on. */
  if (total > kept) {
    LOGE(kTag, "settings file [%s] holds %d lines that do not read or set a key again, too many to look at (the "
               "first %d are)\n", path, total, kept);
    return false;
  }
  return refused == 0;
}

bool known(const Section &s, const char *key)
{
  for (const char *const *k = s.keys; *k != nullptr; k++)
    if (strcmp(*k, key) == 0) return true;
  return false;
}

/* Every key of every section the service reads is one it reads, and the
 * logger's level and syslog target name something: a setting dropped in
 * silence would leave the service running otherwise than the file says. */
bool check_keys(conf_handle *h, const char *path)
{
  /* A section named like one the service reads but in another case
   * ("[QNBD]") is read by nothing, like a key in another case. */
  if (str_vector *names = h->ops->sections(h->handle); names != nullptr) {
    bool ok = true;
    for (uint64_t i = 0; i < names->count; i++) {
      const char *name = names->items[i];
      for (const Section &s : kSections) {
        if (*s.name == '\0' || strcmp(name, s.name) == 0 || strcasecmp(name, s.name) != 0) continue;
        ok = false;
        LOGE(kTag,
             "settings file [%s] line %d: section [%s] is read by nothing: names are matched exactly (meant: [%s])\n",
             path, conf_key_line(h, name, nullptr), shown(name).c_str(), s.name);
      }
    }
    str_vector_free(names);
    if (!ok) return false;
  }
  for (const Section &s : kSections) {
    str_vector *keys = conf_get_keys(h, s.name);
    if (keys == nullptr) continue;
    bool ok = true;
    for (uint64_t i = 0; ok && i < keys->count; i++) {
      const char *key = keys->items[i];
      if (known(s, key)) continue;
      ok = false;
      const std::string meant = meant_for(key);
      LOGE(kTag, "settings file [%s] line %d: unknown key \"%s\" in [%s]%s%s%s\n", path, conf_key_line(h, s.name, key),
           shown(str_secret_words_masked(key)).c_str(), s.name, meant.empty() ? "" : " (meant: ", meant.c_str(),
           meant.empty() ? "" : ")");
    }
    str_vector_free(keys);
    if (!ok) return false;
  }
  if (const char *level = conf_get(h, "log", "level", ""); *level != '\0' && log_str_2_level(level) < 0) {
    LOGE(kTag, "settings file [%s] line %d: level=%s in [log] is no log level (the levels: %s)\n", path,
         conf_key_line(h, "log", "level"), level, log_level_names());
    return false;
  }
  if (const char *target = conf_get(h, "log", "syslog", ""); *target != '\0' && !log_net_target_ok(target)) {
    LOGE(kTag, "settings file [%s] line %d: syslog=%s in [log] is not udp://HOST[:PORT] or tcp://HOST[:PORT]\n",
         path, conf_key_line(h, "log", "syslog"), target);
    return false;
  }
  return true;
}

void set_text(char **slot, const char *value)
{
  os_free(*slot);
  *slot = os_strdup(value != nullptr ? value : "");
}

/* A port key: def when absent or empty; false (logged with the key) when
 * its value is no port number, never a port picked by chance. */
bool read_port(conf_handle *h, const char *name, uint32_t def, uint32_t *port)
{
  const char *text = conf_get_str(h, name, nullptr);
  if (text == nullptr || text[strspn(text, " \t")] == '\0') {
    *port = def;
    return true;
  }
  int64_t v = 0;
  if (str_to_int_in(text, 0, 65535, &v) != 0) {
    LOGE(kTag, "error: %s=%s is not a port number (0 to 65535)\n", name, text);
    return false;
  }
  *port = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

extern "C" {

int app_conf_file_init(const char *path)
{
  conf_handle *h = path != nullptr ? conf_load(path) : nullptr;
  if (h == nullptr) {
    LOGD(kTag, "load [%s] error\n", path != nullptr ? path : "");
    return -1;
  }
  ConfGuard guard{h};
  if (!check_lines(h, path) || !check_keys(h, path)) return -1;

  /* Every port is read before any setting is stored: a refused file
   * changes nothing. */
  uint32_t nbd_port = 0, shell_port = 0, http_port = 0;
  if (!read_port(h, "qnbd:nbd_server_port", QNBD_NBD_PORT_DEFAULT, &nbd_port) ||
      !read_port(h, "debug:shell_server_port", 0, &shell_port) ||
      !read_port(h, "debug:http_server_port", 0, &http_port))
    return -1;

  g_qnbd_nbd_conf.port = nbd_port;
  const char *ro = conf_get_str(h, "qnbd:nbd_readonly", "true");
  switch (str_to_bool(ro)) {
    case 0:
      g_qnbd_nbd_conf.readonly = 0;
      break;
    case 1:
      g_qnbd_nbd_conf.readonly = 1;
      break;
    default:
      LOGW(kTag, "error: nbd_readonly=%s [true | false]\n", ro);
      g_qnbd_nbd_conf.readonly = 1;
      break;
  }

  /* A loaded file without a console port turns that console off. */
  g_app_opt.shell_port = shell_port;
  set_text(&g_app_opt.shell_addr, conf_get_str(h, "debug:shell_server_addr", ""));
  g_app_opt.http_port = http_port;
  set_text(&g_app_opt.http_addr, conf_get_str(h, "debug:http_server_addr", ""));
  set_text(&g_app_opt.http_user, conf_get_str(h, "debug:http_server_user", ""));
  set_text(&g_app_opt.http_pwd, conf_get_str(h, "debug:http_server_pwd", ""));
  set_text(&g_app_opt.panic_dump_dir, conf_get_str(h, "debug:panic_dump_dir", ""));
  return 0;
}

char *app_conf_dump_proc(void)
{
  str_buf *sb = str_buf_new();
  if (sb == nullptr) return nullptr;
  char quoted[kQuotedSize];
  auto q = [&](const char *text) { return str_quote_single_if(text, quoted, sizeof quoted); };

  str_buf_printf(sb, "nbd_server_port=%d\n", static_cast<int>(g_qnbd_nbd_conf.port));
  str_buf_printf(sb, "nbd_server_address=%s\n", q(g_qnbd_nbd_conf.addr));
  str_buf_printf(sb, "http_server_port=%d\n", static_cast<int>(g_app_opt.http_port));
  str_buf_printf(sb, "http_server_addr=%s\n", q(g_app_opt.http_addr));
  str_buf_printf(sb, "debug_server_port=%d\n", static_cast<int>(g_app_opt.shell_port));
  str_buf_printf(sb, "debug_server_addr=%s\n", q(g_app_opt.shell_addr));
  str_buf_printf(sb, "panic_dump_dir=%s\n", q(g_app_opt.panic_dump_dir));
  if (char *log = log2_dump_conf(nullptr); log != nullptr) {
    str_buf_printf(sb, "%s", log);
    os_free(log);
  }
  return str_buf_detach(sb);
}

}  // extern "C"
