/* Shared core of the three shell-variable registries: an array of record
 * pointers in registration order, exact-name lookup, the duplicate check and
 * the text helpers. Private to libpal/value. */
#pragma once
#include <string.h>

#include "libpal/basic/pl_array.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"

namespace var_reg {

constexpr const char *kTag = "pal";

/* Help lines never print "(null)": a missing text prints empty, and a
 * missing description drops the " -- " before it. */
inline const char *show(const char *text) { return text != nullptr ? text : ""; }
inline const char *desc_sep(const char *desc) { return desc != nullptr ? " -- " : ""; }

/* Records of kind T (each has a `name`). The registry owns the array only. */
template <class T>
struct Registry {
  pl_array_t vars;

  bool init()
  {
    memset(&vars, 0, sizeof vars);
    return pl_array_init_default(&vars) == 0;
  }
  void exit() { pl_array_exit(&vars); }

  uint64_t count() const { return vars.count; }
  T *at(uint64_t i) const { return static_cast<T *>(vars.items[i]); }

  T *find(const char *name) const
  {
    if (name == nullptr) return nullptr;
    for (uint64_t i = 0; i < count(); i++)
      if (strcmp(at(i)->name, name) == 0) return at(i);
    return nullptr;
  }

  /* The duplicate check; the caller has checked that the record can work. */
  int add(T *var)
  {
    if (find(var->name) != nullptr) {
      LOGE(kTag, "error: var=%s already exists\n", var->name);
      return -1;
    }
    return pl_array_add(&vars, var) == 0 ? 0 : -1;
  }

  str_list *names() const
  {
    str_list *list = str_list_new(count(), 1);
    if (list == nullptr) return nullptr;
    for (uint64_t i = 0; i < count(); i++) {
      if (str_list_push(list, at(i)->name) != 0) {
        str_list_free(list);
        return nullptr;
      }
    }
    return list;
  }
};

/* Manager handles are the registry itself; new/free pairs for each kind. */
template <class M>
M *mgr_new()
{
  auto *m = static_cast<M *>(os_malloc0(sizeof(M)));
  if (m != nullptr && !m->reg.init()) {
    os_free(m);
    m = nullptr;
  }
  return m;
}

template <class M>
void mgr_free(M *m)
{
  if (m == nullptr) return;
  m->reg.exit();
  os_free(m);
}

/* The text built so far as a new string: empty (not null) when nothing was
 * added, null only when memory ran out. */
inline char *take_text(str_buf *sb)
{
  if (sb == nullptr) return nullptr;
  if (str_buf_data(sb) == nullptr) {
    str_buf_free(sb);
    return os_strdup("");
  }
  return str_buf_detach(sb);
}

}  // namespace var_reg
