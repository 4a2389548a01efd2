// The ini reader over any text: load it, read every key of every section,
// then dump it again.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "libconf/conf.h"
#include "libpal/env/os_malloc.h"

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
      if (str_vector* keys = h->ops->keys(h->handle, section)) {
        for (size_t k = 0; k < keys->count; k++)
          (void)conf_get(h, section, keys->items[k], "");
        str_vector_free(keys);
      }
    }
    str_vector_free(sections);
  }
  (void)conf_get_size(h, "qnbd:nbd_port", 0);
  if (char* dump = h->ops->dump(h->handle)) os_free(dump);
  conf_free(h);
  return 0;
}
