// The ini reader over any text: load it (a key named as a secret registers
// its value with the log), read every key of every section and the settings
// the service reads with its typed readers and the line of each, walk the
// lines it read past, then dump it again; then edit it (rename the first
// section to the last one's name, which may give two slots one key, delete a
// key and a section, set a key) and check that every key is still found at
// the lowest slot holding it.
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "fuzz_common.h"
#include "libconf/conf.h"
#include "libconf/ini/dictionary.h"
#include "libconf/ini/ini_conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/log_guard.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  conf_handle* h = conf_load_str(text.c_str(), CONF_TYPE_INI);
  if (!h) return 0;
  if (str_vector* sections = h->ops->sections(h->handle)) {
    for (size_t i = 0; i < sections->count; i++) {
      const char* section = sections->items[i];
      (void)conf_key_line(h, section, nullptr);
      if (str_vector* keys = conf_get_keys(h, section)) {
        for (size_t k = 0; k < keys->count; k++) {
          (void)conf_get(h, section, keys->items[k], "");
          (void)conf_key_line(h, section, keys->items[k]);
        }
        str_vector_free(keys);
      }
    }
    str_vector_free(sections);
  }
  (void)conf_get_size(h, "qnbd:nbd_port", 0);
  (void)conf_get_size(h, "raid_conf:chunk", 0x80000);
  (void)conf_get_int(h, "qnbd:nbd_server_port", 0);
  (void)conf_get_str(h, "debug:http_server_pwd", "");
  (void)conf_get_sec_int(h, "proxy", "port", 0);
  (void)conf_has_section(h, "proxy");
  if (str_vector* values = conf_get_section_values(h, "raid_dlist")) str_vector_free(values);
  /* The lines read past: in file order, within the count, with texts (a
   * line as read, but a NUL shown as "\x00" and a secret's value masked). */
  const int faults = conf_line_fault_count(h);
  conf_line_fault f;
  int kept = 0, last_line = 0;
  for (; conf_line_fault_get(h, kept, &f) == 0; kept++) {
    if (f.line < last_line || f.section == nullptr || f.text == nullptr ||
        strlen(f.text) > 4 * (INIPARSER_LINE_MAX + 3) || (f.kind == CONF_LINE_REPEATED) != (f.earlier > 0) ||
        f.earlier >= f.line)
      __builtin_trap();
    last_line = f.line;
  }
  if (kept > faults || (kept < faults && kept != INI_LINE_FAULTS_MAX)) __builtin_trap();
  if (char* dump = h->ops->dump(h->handle)) os_free(dump);
  if (str_vector* sections = h->ops->sections(h->handle)) {
    if (sections->count > 0) {
      const std::string first = sections->items[0], last = sections->items[sections->count - 1];
      if (str_vector* keys = conf_get_keys(h, last.c_str())) {
        if (keys->count > 0) (void)h->ops->delete_key(h->handle, last.c_str(), keys->items[0]);
        str_vector_free(keys);
      }
      (void)h->ops->rename_section(h->handle, first.c_str(), last.c_str());
      (void)h->ops->rename_section(h->handle, first.c_str(), (first + "x").c_str());
      (void)h->ops->set(h->handle, last.c_str(), "added", "1");
      if (sections->count > 2) (void)h->ops->delete_section(h->handle, sections->items[1]);
    }
    str_vector_free(sections);
  }
  const ini_dictionary* d = static_cast<ini_conf*>(h->handle)->dict;
  std::unordered_map<std::string, int64_t> lowest;
  for (uint64_t i = 0; i < d->size; i++)
    if (d->keys[i] != nullptr) lowest.emplace(d->keys[i], static_cast<int64_t>(i));
  for (const auto& [key, slot] : lowest)
    if (ini_dict_find(d, key.c_str()) != slot) __builtin_trap();
  if (char* dump = h->ops->dump(h->handle)) os_free(dump);
  conf_free(h);
  /* The next input starts without this one's secrets. */
  log_secret_clear();
  return 0;
}
