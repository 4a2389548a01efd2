/* The ini backend behind conf_ops: a handle holds the file's canonical path
 * and its dictionary; key entries are looked up as "section<TAB>key". */
#include "libconf/ini/ini_conf.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "liblog/log2.h"
#include "libconf/ini/iniparser.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_fs.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/vfile/vfile.h"

namespace {

constexpr const char *kTag = "conf";

ini_conf *as_conf(void *h) { return static_cast<ini_conf *>(h); }

// The TAB is what tells key entries from section entries, whose key is the bare section name. Null
// parts count as empty, so two nulls give a lone TAB.
std::string joined(const char *section, const char *key)
{
  std::string k(section != nullptr ? section : "");
  k += '\t';
  k += key != nullptr ? key : "";
  return k;
}

// The TAB test keeps out sections that merely start alike: for section "net", the entry
// "netx<TAB>a" matches three characters but has 'x' next. Reading key[section.size()] stays in
// bounds, because the match proves key is at least that long.
bool is_section_key(const char *key, std::string_view section)
{
  return strncmp(key, section.data(), section.size()) == 0 && key[section.size()] == '\t';
}

// Owns d from the call on and frees it on failure, so callers can pass a parser result straight
// in, null included. A null path marks a handle made from text, which ini_save refuses.
ini_conf *wrap(ini_dictionary *d, const char *path)
{
  if (d == nullptr) return nullptr;
  auto *c = static_cast<ini_conf *>(os_malloc0(sizeof(ini_conf)));
  if (c == nullptr || (path != nullptr && (c->path = os_strdup(path)) == nullptr)) {
    os_free(c);
    ini_dict_free(d);
    return nullptr;
  }
  c->dict = d;
  return c;
}

// 0 means the name is taken, hence the inverted match result.
int ini_probe(const char *name)
{
  if (name == nullptr) return 1;
  return str_glob_list_nocase(name, "*.ini|*.qni|*.inf|*.cfg|*.dat") ? 0 : 1;
}

void *ini_open_file(const char *path, int create)
{
  if (path == nullptr) return nullptr;
  /* Only a missing file is created: "w+" would empty one that exists but
   * cannot be read. */
  struct stat st;
  if (create && stat(path, &st) != 0 && errno == ENOENT) {
    if (VFILE *f = qnopen_drv(QNILE_DRV_FILE, path, "w+"); f != nullptr) qnclose(f);
  }
  char real[4096];
  // Resolved after the creation above, so that a new file has a path to resolve. An empty result
  // falls back to the name as given; the name chosen is both loaded and kept for ini_save.
  const char *name = *os_realpath(path, real) != '\0' ? real : path;
  return wrap(iniparser_load(name), name);
}

void *ini_open_text(const char *text) { return wrap(iniparser_load_str(text), nullptr); }

void ini_close(void *h)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr) return;
  ini_dict_free(c->dict);
  os_free(c->path);
  os_free(c);
}

const char *ini_get(void *h, const char *section, const char *key, const char *def)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr) return def;
  // The joined string lives only for this statement, but the result is def or text in the
  // dictionary, never part of it. That text lasts until the key is set again or deleted, or the
  // handle is closed. A key stored with a null value gives null, not def.
  return ini_dict_get(c->dict, joined(section, key).c_str(), def);
}

int ini_set(void *h, const char *section, const char *key, const char *value)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr || section == nullptr || key == nullptr) return -1;
  // The section entry must exist first: ini_keys reports no keys for a section without one, and
  // ini_sections would not list it.
  if (ini_dict_find(c->dict, section) < 0 && ini_dict_set(c->dict, section, nullptr, nullptr) != 0) return -1;
  return ini_dict_set(c->dict, joined(section, key).c_str(), value, nullptr) == 0 ? 0 : -1;
}

str_vector *ini_sections(void *h)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr) return nullptr;
  str_vector *v = str_vector_new(STR_VEC_F_OWN);
  if (v == nullptr) return nullptr;
  const ini_dictionary *d = c->dict;
  for (uint64_t i = 0; i < d->size; i++) {
    if (d->keys[i] == nullptr || strchr(d->keys[i], '\t') != nullptr) continue;
    if (str_vector_push_back(v, d->keys[i]) != 0) {
      // A list cut short is never returned: the caller gets all sections or null.
      str_vector_free(v);
      return nullptr;
    }
  }
  return v;
}

str_vector *ini_keys(void *h, const char *section)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr || section == nullptr) return nullptr;
  str_vector *v = str_vector_new(STR_VEC_F_OWN);
  if (v == nullptr) return nullptr;
  const ini_dictionary *d = c->dict;
  // An unknown section gives an empty vector; null is left for bad arguments and failed
  // allocations.
  if (ini_dict_find(d, section) < 0) return v;
  const size_t n = strlen(section);
  for (uint64_t i = 0; i < d->size; i++) {
    if (d->keys[i] == nullptr || !is_section_key(d->keys[i], {section, n})) continue;
    // Skips the section name and the TAB: in "net<TAB>port" n is 3, so the text from offset 4,
    // "port", is stored.
    if (str_vector_push_back(v, d->keys[i] + n + 1) != 0) {
      str_vector_free(v);
      return nullptr;
    }
  }
  return v;
}

int ini_delete_section(void *h, const char *section)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr || section == nullptr) return -2;
  ini_dictionary *d = c->dict;
  const size_t n = strlen(section);
  bool deleted = false;
  // Deleting during the scan works because ini_dict_unset only empties a slot and never moves the
  // others. The key pointer is dead after that call.
  for (uint64_t i = 0; i < d->size; i++) {
    const char *key = d->keys[i];
    if (key == nullptr || !(strcmp(key, section) == 0 || is_section_key(key, {section, n}))) continue;
    ini_dict_unset(d, key);
    deleted = true;
  }
  return deleted ? 0 : -2;
}

int ini_delete_key(void *h, const char *section, const char *key)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr) return -1;
  const std::string k = joined(section, key);
  // ini_dict_unset reports nothing, so the lookup comes first to tell a missing key from a deleted
  // one.
  if (ini_dict_find(c->dict, k.c_str()) < 0) return -1;
  ini_dict_unset(c->dict, k.c_str());
  return 0;
}

int ini_rename_section(void *h, const char *old_name, const char *new_name)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr || old_name == nullptr || new_name == nullptr) return -1;
  ini_dictionary *d = c->dict;
  // Copies, so the names stay valid even if a caller passed text that ini_dict_rekey frees below.
  const std::string from(old_name), to(new_name);
  // Renaming onto an existing section would mix the keys of both, so it is refused; so is renaming
  // an existing section to its own name.
  if (ini_dict_find(d, to.c_str()) >= 0) {
    LOGE(kTag, "nsec=%s exist error\n", to.c_str());
    return -1;
  }
  bool changed = false;
  for (uint64_t i = 0; i < d->size; i++) {
    const char *key = d->keys[i];
    if (key == nullptr || !(from == key || is_section_key(key, from))) continue;
    // Only the front of the key changes: from "net" to "lan", "net<TAB>port" becomes
    // "lan<TAB>port", and the section entry "net" becomes "lan" with nothing after it. Each entry
    // keeps its slot, and with it its value, comment, line and place in the order.
    const std::string renamed = to + (key + from.size());
    if (ini_dict_rekey(d, i, renamed.c_str()) != 0) return -1;
    changed = true;
  }
  return changed ? 0 : -2;
}

int ini_rename_key(void *, const char *, const char *, const char *)
{
  LOGW(kTag, "noimpl\n");
  return 0;
}

char *ini_dump(void *h)
{
  ini_conf *c = as_conf(h);
  return c != nullptr ? iniparser_dump(c->dict) : nullptr;
}

int ini_save(void *h)
{
  ini_conf *c = as_conf(h);
  // A handle made from text has no path and so nowhere to write.
  if (c == nullptr || c->path == nullptr) return -1;
  return iniparser_save(c->dict, c->path);
}

int ini_line(void *h, const char *section, const char *key)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr || section == nullptr) return 0;
  // A null key asks for the section's own entry, which is stored under the bare name.
  return ini_dict_line(c->dict, key != nullptr ? joined(section, key).c_str() : section);
}

/* The dictionary's fault kinds are the front end's. */
static_assert(int{CONF_LINE_UNREADABLE} == int{INI_LINE_UNREADABLE} && int{CONF_LINE_REPEATED} == int{INI_LINE_REPEATED} &&
              int{CONF_LINE_NO_SECTION} == int{INI_LINE_NO_SECTION});

int ini_fault_count(void *h)
{
  ini_conf *c = as_conf(h);
  // This may exceed what ini_fault can serve: with 300 faulty lines the count is 300, but at most
  // indexes 0 to 255 are kept. Callers must stop at -1, not at the count.
  return c != nullptr ? c->dict->faults_total : 0;
}

int ini_fault(void *h, int i, conf_line_fault *out)
{
  ini_conf *c = as_conf(h);
  if (c == nullptr || out == nullptr || i < 0 || i >= c->dict->nfaults) return -1;
  // The section and text pointers are handed out uncopied, so they are valid only until the handle
  // is closed.
  const ini_line_fault &f = c->dict->faults[i];
  *out = {f.kind, f.line, f.earlier, f.section, f.text};
  return 0;
}

}  // namespace

// Filled by position: a slot added to or moved in conf_ops must be matched here, as neighbours of
// the same signature would swap without a compile error.
const conf_ops ini_conf_ops = {
    CONF_TYPE_INI,  ini_probe,    ini_open_file, ini_open_text,      ini_close,      ini_get,
    ini_set,        ini_sections, ini_keys,      ini_delete_section, ini_delete_key, ini_rename_section,
    ini_rename_key, ini_dump,     ini_save,      ini_line,           ini_fault_count, ini_fault,
};
