// The ini reader over any text: load it (a key named as a secret registers
// its value with the log), read every key of every section and the settings
// the service reads with its typed readers and the line of each, then dump
// it again.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "libconf/conf.h"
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
  if (char* dump = h->ops->dump(h->handle)) os_free(dump);
  conf_free(h);
  /* The next input starts without this one's secrets. */
  log_secret_clear();
  return 0;
}
