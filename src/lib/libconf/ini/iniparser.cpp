/* The ini reader and writer. Reading keeps every comment and blank line as
 * text attached to the entry that follows it (the rest is the dictionary's
 * trailing comment), so that a dump reproduces the file's layout. Files and
 * texts are both read through virtual files, which turn CR LF into LF and
 * pass over a leading byte-order mark. A line that is no header, key line,
 * comment or blank (also a header with more after its first ']', and a
 * line holding a NUL byte), a key read again and a key before the first
 * header are read past as always and kept as the dictionary's faults, for a
 * caller that must refuse them. */
#include "libconf/ini/iniparser.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/string/log_guard.h"
#include "libpal/vfile/vfile.h"

namespace {

constexpr const char *kTag = "conf";
/* One line and its CR LF: a line of INIPARSER_LINE_MAX characters must fit
 * together with its line end, or it would be taken for a longer one. */
constexpr int kLineBuf = INIPARSER_LINE_MAX + 3;

std::atomic<iniparser_dat_fn> g_dat_transform{nullptr};

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s)
{
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

/* A key line: key '=' then a value in double or single quotes (kept exactly,
 * the rest of the line ignored), or a plain value up to the first ';' or '#'
 * (trimmed; "" and '' mean empty), or nothing but a comment. False for a
 * line without a key before its first '='. */
bool parse_key_line(std::string_view line, std::string &key, std::string &value)
{
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  key.assign(trim(line.substr(0, eq)));
  std::string_view rest = line.substr(eq + 1);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);

  for (char quote : {'"', '\''}) {
    if (rest.empty() || rest.front() != quote) continue;
    std::string_view inner = rest.substr(1);
    inner = inner.substr(0, inner.find(quote));
    if (!inner.empty()) {
      value.assign(inner);
      return true;
    }
  }
  if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
    std::string_view v = trim(rest.substr(0, rest.find_first_of(";#")));
    if (v == "\"\"" || v == "''") v = {};
    value.assign(v);
    return true;
  }
  value.clear();
  return true;
}

class Reader {
 public:
  explicit Reader(ini_dictionary *d) : d_(d) {}

  /* False when reading must stop (the dictionary could not grow). joins:
   * where in text each joined continuation line begins. */
  bool line(std::string_view text, int lineno, const std::vector<size_t> &joins = {})
  {
    const bool after_secret = secret_next_;
    secret_next_ = false;
    const std::string_view t = trim(text);
    if (t.empty()) {
      pending_ += '\n';
      return true;
    }
    if (t.front() == '#' || t.front() == ';') {
      pending_.append(text);
      pending_ += '\n';
      return true;
    }
    std::vector<size_t> at;
    for (size_t j : joins)
      if (const size_t lead = static_cast<size_t>(t.data() - text.data()); j > lead && j - lead < t.size())
        at.push_back(j - lead);
    if (t.front() == '[' && t.back() == ']') {
      /* Read as the header of the name up to the first ']', as always;
       * more after it is a fault of the section before it. */
      const size_t close = t.find(']');
      if (close != t.size() - 1) unreadable(t, lineno, at, false);
      section_.assign(trim(t.substr(1, close - 1)));
      in_section_ = true;
      return set(section_.c_str(), nullptr, lineno);
    }
    std::string key, value;
    if (!parse_key_line(t, key, value)) {
      secret_next_ = unreadable(t, lineno, at, after_secret);
      return true;
    }
    /* A password or key of the configuration: no log message may show it. */
    if (str_secret_name(key.data(), key.size())) {
      add_value(value);
      secret_next_ = value.empty();
    }
    std::string full = section_;
    full += '\t';
    full += key;
    if (!in_section_) ini_dict_add_fault(d_, INI_LINE_NO_SECTION, lineno, 0, "", shown_key(key).c_str());
    if (const int32_t earlier = ini_dict_line(d_, full.c_str()); earlier > 0)
      ini_dict_add_fault(d_, INI_LINE_REPEATED, lineno, earlier, section_.c_str(), shown_key(key).c_str());
    return set(full.c_str(), value.c_str(), lineno);
  }

  /* A line that holds a NUL byte (shown as "\x00"): whatever is read of it,
   * the rest is lost. */
  void nul_line(std::string_view text, int lineno)
  {
    std::string shown;
    for (char c : trim(text)) {
      if (c == '\0')
        shown += "\\x00";
      else
        shown += c;
    }
    unreadable(shown, lineno, {}, secret_next_);
  }

  void finish()
  {
    if (!pending_.empty()) ini_dict_set_trailing(d_, os_strdup(pending_.c_str()));
  }

 private:
  /* A key read again keeps the line it was last read from. */
  bool set(const char *key, const char *value, int lineno)
  {
    if (ini_dict_set(d_, key, value, pending_.empty() ? nullptr : pending_.c_str()) != 0) {
      LOGE(kTag, "memory allocation failure\n");
      return false;
    }
    ini_dict_set_line(d_, key, lineno);
    pending_.clear();
    return true;
  }

  /* What follows a secret's name, up to a comment as in a key line, is a
   * secret for every later log message. */
  static void add_secret(std::string_view rest)
  {
    rest = trim(rest);
    if (!rest.empty() && rest.front() == ':') rest = rest.substr(1);
    rest = trim(rest.substr(0, rest.find_first_of(";#")));
    if (!rest.empty()) add_value(rest);
  }

  /* Registers a secret value read. The service's own files (read with no
   * client's open under way) pin it; a file read for a client's open (a
   * project, a cache's project) does not: the few pinned places are for the
   * service's own secrets, which a client's file with many secret lines
   * would otherwise push out. */
  static void add_value(std::string_view value)
  {
    log_secret_add(value.data(), value.size(), log_secret_owner() == nullptr ? LOG_SECRET_PINNED : 0);
  }

  /* A key as a fault shows it: what follows a secret's name in it ("pwd x ;
   * note" before a '=') is masked. */
  static std::string shown_key(const std::string &key)
  {
    std::string shown = str_secret_words_masked(key);
    if (shown != key) add_secret(std::string_view(key).substr(shown.size() - 4));
    return shown;
  }

  /* Dropped from the dictionary, as always, but kept as a fault, as a log
   * line may show it: after a word that names a secret the rest is masked
   * like the value of a key line, also where a continuation line joined it
   * (after "pwd\" the next line is its value), and so is the whole of a line
   * right after a secret's name without a value (the value put on the next
   * line) unless it opens like a header. True when the line ends in a
   * secret's name without a value. */
  bool unreadable(std::string_view t, int lineno, const std::vector<size_t> &joins, bool after_secret)
  {
    std::string shown;
    bool named = false, bare = false;
    size_t secret_from = t.size(); /* where the masked part begins */
    /* A header left open is still a header to a caller that must refuse it. */
    if (after_secret && t.front() != '[') {
      shown = "***";
      secret_from = 0;
    } else {
      size_t start = 0;
      for (size_t k = 0; k <= joins.size() && !named; k++) {
        const size_t end = k < joins.size() ? joins[k] : t.size();
        const std::string_view part = t.substr(start, end - start);
        const std::string masked = str_secret_words_masked(part, &named);
        if (named) {
          const bool more = !trim(t.substr(end)).empty();
          shown = std::string(t.substr(0, start)) + masked;
          if (masked.size() == part.size() && more) shown += " ***";
          bare = masked.size() == part.size() && !more;
          secret_from = masked.size() != part.size() ? start + masked.size() - 4 : end;
        }
        start = end;
      }
      if (!named) shown.assign(t);
    }
    add_secret(t.substr(std::min(secret_from, t.size())));
    LOGD(kTag, "syntax error in (%d): -> %s\n", lineno, shown.c_str());
    ini_dict_add_fault(d_, INI_LINE_UNREADABLE, lineno, 0, section_.c_str(), shown.c_str());
    return bare;
  }

  ini_dictionary *d_;
  std::string section_;
  bool in_section_ = false;  /* a section header was read */
  bool secret_next_ = false; /* the line before ended in a secret's name without a value */
  std::string pending_;
};

/* Where qngets ended the line it just read into buf + from: buf was filled
 * with non-NUL bytes before, so the last NUL is the end qngets wrote. As it
 * writes every byte it takes (a CR LF as a LF and a NUL), the line took
 * that many bytes of the file. */
size_t line_end(const char *buf, size_t from)
{
  size_t end = kLineBuf;
  while (end > from && buf[end - 1] != '\0') end--;
  return end > from ? end - 1 : from;
}

/* Whether the line read into buf + from, ended at term, holds a NUL byte
 * (a NUL just before term is a line end qngets took off). */
bool holds_nul(const char *buf, size_t from, size_t term)
{
  size_t end = term;
  while (end > from && buf[end - 1] == '\0') end--;
  return memchr(buf + from, '\0', end - from) != nullptr;
}

/* Reads every line of in, at most max bytes of it (the refusal names
 * path). Continuation lines (a line ending in '\') are joined in the line
 * buffer; the joined line obeys the same length limit. */
ini_dictionary *parse(VFILE *in, uint64_t max = UINT64_MAX, const char *path = nullptr)
{
  ini_dictionary *d = ini_dict_new(INI_DICT_MIN_SIZE);
  if (d == nullptr) return nullptr;
  Reader reader(d);
  char buf[kLineBuf];
  int lineno = 0;
  size_t last = 0;           /* where a continuation line goes */
  std::vector<size_t> joins; /* where each continuation line went */
  uint64_t read = 0;         /* bytes of in read so far */

  for (;;) {
    memset(buf + last, '\n', kLineBuf - last);
    if (qngets(buf + last, static_cast<int>(kLineBuf - last), in) == nullptr) {
      /* A continuation mark on the last line: the line still counts. */
      if (last > 0) {
        while (last > 0 && is_space(buf[last - 1])) last--;
        if (!reader.line(std::string_view(buf, last), lineno, joins)) {
          ini_dict_free(d);
          return nullptr;
        }
      }
      break;
    }
    lineno++;
    const size_t term = line_end(buf, last);
    read += term - last;
    if (read > max) {
      conf_file_too_large(path);
      ini_dict_free(d);
      return nullptr;
    }
    /* Read past up to the NUL as always, but kept as a fault whole. */
    if (holds_nul(buf, last, term)) {
      size_t end = kLineBuf;
      while (end > 0 && buf[end - 1] != '\0') end--;
      end--; /* the NUL qngets ended the line with */
      if (end >= 2 && buf[end - 1] == '\0' && buf[end - 2] == '\n')
        end -= 2; /* a CR LF it made a LF */
      else if (end >= 1 && buf[end - 1] == '\n')
        end--;
      reader.nul_line(std::string_view(buf, end), lineno);
    }
    size_t len = strlen(buf);
    if (len <= 1) {
      reader.line({}, lineno);
      last = 0;
      joins.clear();
      continue;
    }
    size_t content = len;
    if (buf[content - 1] == '\n') content--;
    if (content > 0 && buf[content - 1] == '\r') content--;
    if (content > INIPARSER_LINE_MAX) {
      LOGE(kTag, "input line too long in (%d): \n", lineno);
      ini_dict_free(d);
      return nullptr;
    }
    while (len > 0 && (buf[len - 1] == '\n' || is_space(buf[len - 1]))) buf[--len] = '\0';
    if (len > 0 && buf[len - 1] == '\\') {
      LOGD(kTag, "null_line_3\n");
      last = len - 1;
      joins.push_back(last);
      continue;
    }
    last = 0;
    /* A line that could not be kept (no memory) fails the load: a part of
     * the file must not pass for all of it. */
    if (!reader.line(std::string_view(buf, len), lineno, joins)) {
      ini_dict_free(d);
      return nullptr;
    }
    joins.clear();
  }
  reader.finish();
  return d;
}

bool is_dat(const char *path) { return str_glob_list_nocase(path, "*.dat") != 0; }

ini_dictionary *load_dat(const char *path)
{
  uint64_t len = 0;
  char *buf = static_cast<char *>(conf_file_read(path, &len));
  if (buf == nullptr) return nullptr;
  ini_dictionary *d = nullptr;
  iniparser_dat_fn transform = g_dat_transform.load();
  if (transform != nullptr && len > 1) {
    transform(buf, len);
    buf[len - 1] = '\0';
    d = iniparser_load_str(buf);
  }
  os_free(buf);
  return d;
}

/* A value that the reader would not give back as it is goes out in quotes:
 * one with ';' or '#' (a comment would cut it), with white space at either
 * end (trimmed), starting with a quote (taken for quoting) or ending in '\'
 * (taken for a continuation). Others are written bare, as always. */
void put_value(std::string &out, const char *value)
{
  if (value == nullptr || *value == '\0') return;
  const size_t n = strlen(value);
  const bool needs = strpbrk(value, ";#") != nullptr || is_space(value[0]) || is_space(value[n - 1]) ||
                     value[0] == '"' || value[0] == '\'' || value[n - 1] == '\\';
  char quote = 0;
  if (needs) {
    if (strchr(value, '"') == nullptr)
      quote = '"';
    else if (strchr(value, '\'') == nullptr)
      quote = '\'';
  }
  if (quote != 0) out += quote;
  out += value;
  if (quote != 0) out += quote;
}

/* The key entries of one section, in slot order: those keyed "name<TAB>...".
 * A section name holds no TAB, so the name is all before a key's first TAB. */
using SectionKeys = std::unordered_map<std::string_view, std::vector<uint64_t>>;

SectionKeys keys_by_section(const ini_dictionary *d)
{
  SectionKeys by;
  for (uint64_t i = 0; i < d->size; i++) {
    const char *key = d->keys[i];
    if (const char *tab = key != nullptr ? strchr(key, '\t') : nullptr; tab != nullptr)
      by[std::string_view(key, static_cast<size_t>(tab - key))].push_back(i);
  }
  return by;
}

void put_entries(std::string &out, const ini_dictionary *d, const SectionKeys &by, std::string_view name)
{
  const auto it = by.find(name);
  if (it == by.end()) return;
  for (uint64_t i : it->second) {
    if (d->comments[i] != nullptr) out += d->comments[i];
    out += d->keys[i] + name.size() + 1;
    out += '=';
    put_value(out, d->values[i]);
    out += '\n';
  }
}

}  // namespace

void iniparser_set_dat_transform(iniparser_dat_fn fn) { g_dat_transform.store(fn); }

ini_dictionary *iniparser_load(const char *path)
{
  if (path == nullptr) return nullptr;
  if (is_dat(path)) return load_dat(path);
  /* A device that never ends (a project name planted over /dev/zero) is no
   * text: its lines would be read for ever. */
  os_file_t *of = os_file_open(path, OS_FILE_RDONLY);
  if (of != nullptr && os_file_is_endless(of)) {
    os_file_close(of);
    of = nullptr;
    errno = EINVAL;
  }
  /* A file too large for a settings or project file is refused by its
   * size before a line is read; one that grows, or a pipe, once its lines
   * pass the cap. */
  struct stat st;
  if (of != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > CONF_FILE_MAX) {
    os_file_close(of);
    conf_file_too_large(path);
    return nullptr;
  }
  /* The virtual file owns the handle from here, and closes it also when
   * it cannot be made. */
  VFILE *f = of != nullptr ? qnopen_handle(of, QNILE_DRV_FILE, 1, "r") : nullptr;
  if (f == nullptr) {
    fprintf(stderr, "iniparser: cannot open %s\n", path);
    return nullptr;
  }
  ini_dictionary *d = parse(f, CONF_FILE_MAX, path);
  /* A read that failed part-way (a directory, an I/O error) must not pass
   * for the end of a shorter file. */
  if (d != nullptr && qnerror(f)) {
    fprintf(stderr, "iniparser: cannot open %s\n", path);
    ini_dict_free(d);
    d = nullptr;
  }
  qnclose(f);
  return d;
}

ini_dictionary *iniparser_load_str(const char *text)
{
  VFILE *f = text != nullptr ? qnopen_str(text) : nullptr;
  if (f == nullptr) {
    fprintf(stderr, "iniparser: cannot open [str]\n");
    return nullptr;
  }
  ini_dictionary *d = parse(f);
  qnclose(f);
  return d;
}

char *iniparser_dump(const ini_dictionary *d)
{
  if (d == nullptr) return nullptr;
  std::string out;
  if (ini_dict_nsections(d) == 0) {
    for (uint64_t i = 0; i < d->size; i++) {
      if (d->keys[i] == nullptr) continue;
      out += d->keys[i];
      out += " = ";
      put_value(out, d->values[i]);
      out += '\n';
    }
    return os_strdup(out.c_str());
  }
  /* One pass groups the keys by section: a scan of every slot for each
   * section would cost a file of many sections its square. */
  const SectionKeys by = keys_by_section(d);
  /* Keys that stood before the first section header come first, unless an
   * empty-named section header exists to hold them. */
  if (ini_dict_find(d, "") < 0) put_entries(out, d, by, "");
  bool first = true;
  for (uint64_t i = 0; i < d->size; i++) {
    const char *name = d->keys[i];
    if (name == nullptr || strchr(name, '\t') != nullptr) continue;
    if (d->comments[i] != nullptr)
      out += d->comments[i];
    else if (!first)
      out += '\n';
    first = false;
    out += '[';
    out += name;
    out += "]\n";
    put_entries(out, d, by, name);
  }
  out += d->trailing_comment != nullptr ? d->trailing_comment : "\n";
  return os_strdup(out.c_str());
}

int iniparser_save(const ini_dictionary *d, const char *path)
{
  if (d == nullptr || path == nullptr) return -1;
  char *text = iniparser_dump(d);
  if (text == nullptr) return -1;
  const size_t len = strlen(text);

  char tmp[8192];
  os_file_t *created = os_file_open_unique(path, tmp, sizeof tmp);
  if (created == nullptr) {
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "fopen [%s] err: ", path);
    os_free(text);
    return -1;
  }
  os_file_close(created);
  /* The new file replaces the old one: it gets the old one's permissions
   * before anything is written to it, so a private file stays private. */
  struct stat st;
  if (stat(path, &st) == 0) chmod(tmp, st.st_mode & 07777);

  VFILE *f = qnopen_drv(QNILE_DRV_FILE, tmp, "w+");
  if (f == nullptr) {
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "fopen [%s] err: ", tmp);
    unlink(tmp);
    os_free(text);
    return -1;
  }
  static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
  bool ok = qnwrite(kBom, 1, sizeof kBom, f) == sizeof kBom;
  if (ok && len > 0) ok = qnwrite(text, 1, len, f) == len;
  if (ok) ok = qnflush(f) == 0;
  if (qnclose(f) != 0) ok = false;
  os_free(text);
  if (!ok) {
    unlink(tmp);
    return -1;
  }
  const int r = rename(tmp, path);
  if (r != 0) {
    const int err = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "rename [%s] to [%s] err: ", tmp, path);
    unlink(tmp);
    errno = err;
    return r;
  }
  return 0;
}
