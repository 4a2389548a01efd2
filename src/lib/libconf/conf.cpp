/* The configuration front end: a registry of backends (filled once, with the
 * ini backend), the choice of backend by file name, and lookups by
 * "section:key" names that always fall back to a default. */
#include "libconf/conf.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "liblog/log2.h"
#include "liblog/log2_backend.h"
#include "libconf/ini/ini_conf.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_conv.h"

namespace {

/* Section parts of a name are cut to this many characters. */
constexpr size_t kSectionMax = 8191;
/* Default that tells "no value" apart from every value a caller could pass. */
constexpr const char *kNotExist = "NOT_EXIST_VAL_!!!";

// Unused slots stay null and both load loops skip them; the order of the slots is the order in
// which backends are asked.
std::array<const conf_ops *, 4> g_backends{};
std::once_flag g_registered;

// Both loaders call this before they read g_backends. std::call_once makes a second thread wait
// until the slot is filled, so the array is read afterwards without a lock.
void register_backends()
{
  std::call_once(g_registered, [] { g_backends[0] = &ini_conf_ops; });
}

// Takes over the backend handle: if the outer handle cannot be allocated, the backend is closed
// here, as the caller has no other pointer to it. A null backend, meaning a failed open, passes
// through as null.
conf_handle *wrap(void *backend, const conf_ops *ops)
{
  if (backend == nullptr) return nullptr;
  auto *h = static_cast<conf_handle *>(os_malloc0(sizeof(conf_handle)));
  if (h == nullptr) {
    ops->close(backend);
    return nullptr;
  }
  h->handle = backend;
  h->ops = ops;
  return h;
}

/* The value of a "section:key" name, or kNotExist. */
const char *find_value(conf_handle *h, const char *name)
{
  const char *v = conf_get_str(h, name, kNotExist);
  // Null from here means "use the default". That covers a key stored without a value, a name
  // without a separator, and a file value spelled exactly like the marker.
  return (v == nullptr || v == kNotExist || strcmp(v, kNotExist) == 0) ? nullptr : v;
}

/* Reader of the logger's "log" section, over the ini backend. */
void *log_load_file(const char *path) { return conf_load(path); }
void *log_load_str(const char *text) { return conf_load_str(text, CONF_TYPE_INI); }
const char *log_get(void *h, const char *section, const char *key, const char *def)
{
  return conf_get(static_cast<conf_handle *>(h), section, key, def);
}
void log_release(void *h) { conf_free(static_cast<conf_handle *>(h)); }
// Filled by position, so the order must stay that of the fields of log2_conf_ops.
const log2_conf_ops kLogReader = {log_load_file, log_load_str, log_get, log_release};

}  // namespace

void conf_file_too_large(const char *path)
{
  fprintf(stderr, "iniparser: %s is larger than the %d MiB a settings or project file may be\n", path,
          CONF_FILE_MAX >> 20);
  // Set last, because fprintf may itself change errno; callers tell this refusal from other
  // failures by EFBIG.
  errno = EFBIG;
}

void *conf_file_read(const char *path, uint64_t *length)
{
  void *buf = os_file_read_all_max(path, CONF_FILE_MAX, length);
  // errno is looked at only after a null result, since a successful read need not clear an older
  // value. Other failures print nothing here.
  if (buf == nullptr && errno == EFBIG) conf_file_too_large(path);
  return buf;
}

conf_handle *conf_load(const char *path) { return conf_load_imp(path, 0); }

conf_handle *conf_load_imp(const char *name, int create)
{
  PL_CHK_ASSERT(name != NULL, nullptr);
  register_backends();
  // The first probe that returns 0 settles the choice: if that backend then fails to open the
  // file, the result is null and no later backend is tried.
  for (const conf_ops *ops : g_backends) {
    if (ops == nullptr || ops->probe(name) != 0) continue;
    return wrap(ops->open_file(name, create), ops);
  }
  return nullptr;
}

conf_handle *conf_load_str(const char *text, int32_t type)
{
  register_backends();
  for (const conf_ops *ops : g_backends) {
    if (ops == nullptr || ops->type != type) continue;
    return wrap(ops->open_text(text), ops);
  }
  return nullptr;
}

// The backend goes first, while the ops table can still be reached through h. Value texts got from
// this handle die with it.
int conf_free(conf_handle *h)
{
  if (h == nullptr) return 0;
  h->ops->close(h->handle);
  os_free(h);
  return 0;
}

const char *conf_get(conf_handle *h, const char *section, const char *key, const char *def)
{
  if (h == nullptr) return def;
  return h->ops->get(h->handle, section, key, def);
}

const char *conf_get_str(conf_handle *h, const char *name, const char *def)
{
  if (h == nullptr || name == nullptr) return def;
  // A TAB wins over a colon, so a section name may hold colons: "a:b<TAB>c" is section "a:b", key
  // "c". Without a TAB the first colon splits, so "a:b:c" is section "a", key "b:c".
  const char *sep = strchr(name, '\t');
  if (sep == nullptr) sep = strchr(name, ':');
  if (sep == nullptr) return def;
  char section[kSectionMax + 1];
  // At most 8191 characters are copied, which leaves the last byte of the buffer for the NUL. The
  // key is not copied or cut; it is the rest of name.
  const size_t n = std::min(static_cast<size_t>(sep - name), kSectionMax);
  memcpy(section, name, n);
  section[n] = '\0';
  return conf_get(h, section, sep + 1, def);
}

int32_t conf_get_int(conf_handle *h, const char *name, int32_t def)
{
  const char *v = find_value(h, name);
  return v != nullptr ? str_atoi(v) : def;
}

// Section and key come apart here, so neither the split at a colon nor the cut of long section
// names in conf_get_str applies.
int32_t conf_get_sec_int(conf_handle *h, const char *section, const char *key, int32_t def)
{
  const char *v = conf_get(h, section, key, kNotExist);
  if (v == nullptr || v == kNotExist || strcmp(v, kNotExist) == 0) return def;
  return str_atoi(v);
}

int64_t conf_get_size(conf_handle *h, const char *name, int64_t def)
{
  const char *v = find_value(h, name);
  if (v == nullptr) return def;
  const uint64_t size = str_to_size(v);
  // Sizes above INT64_MAX are held at it; a plain cast would turn them negative.
  return size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size);
}

str_vector *conf_get_section_values(conf_handle *h, const char *section)
{
  if (h == nullptr) return nullptr;
  str_vector *keys = h->ops->keys(h->handle, section);
  if (keys == nullptr) return nullptr;
  str_vector *values = str_vector_new(STR_VEC_F_OWN | STR_VEC_F_SKIP_EMPTY | STR_VEC_F_UNIQUE);
  // A failed allocation of values, here or after a failed push below, ends the loop, and keys is
  // still freed on the way out.
  for (uint64_t i = 0; values != nullptr && i < keys->count; i++) {
    const char *key = keys->items[i];
    // strspn counts the leading digits, so only an all-digit key passes: "12" gives 2 of 2, "1a"
    // gives 1 of 2 and is skipped. The empty key needs its own test, as 0 equals 0.
    if (*key == '\0' || strspn(key, "0123456789") != strlen(key)) continue;
    const char *v = conf_get(h, section, key, nullptr);
    if (v != nullptr && str_vector_push_back(values, v) != 0) {
      str_vector_free(values);
      values = nullptr;
    }
  }
  str_vector_free(keys);
  return values;
}

int conf_has_section(conf_handle *h, const char *section)
{
  if (h == nullptr || section == nullptr) return 0;
  str_vector *sections = h->ops->sections(h->handle);
  if (sections == nullptr) return 0;
  int found = 0;
  // Names are compared exactly, case included. Each call builds and frees a full list of sections,
  // so its cost grows with the file.
  for (uint64_t i = 0; i < sections->count && !found; i++) found = strcmp(sections->items[i], section) == 0;
  str_vector_free(sections);
  return found;
}

str_vector *conf_get_keys(conf_handle *h, const char *section)
{
  // Null is an error, not an empty section: the ini backend answers an unknown section with an
  // empty vector. The caller frees the result with str_vector_free.
  if (h == nullptr || section == nullptr) return nullptr;
  return h->ops->keys(h->handle, section);
}

int conf_key_line(conf_handle *h, const char *section, const char *key)
{
  // The line slot may be null in a backend's table. A null key is passed on and asks for the line
  // of the section itself.
  if (h == nullptr || section == nullptr || h->ops->line == nullptr) return 0;
  return h->ops->line(h->handle, section, key);
}

int conf_line_fault_count(conf_handle *h)
{
  if (h == nullptr || h->ops->fault_count == nullptr) return 0;
  return h->ops->fault_count(h->handle);
}

int conf_line_fault_get(conf_handle *h, int i, conf_line_fault *out)
{
  // out is cleared before the other checks, so after a failure its section and text are null
  // instead of left over from an earlier call.
  if (out == nullptr) return -1;
  *out = {};
  if (h == nullptr || h->ops->fault == nullptr) return -1;
  return h->ops->fault(h->handle, i, out);
}

const struct log2_conf_ops *conf_log2_reader(void) { return &kLogReader; }
