/* Callable shell functions: a name, one line of help and a function that
 * takes the session and the command's arguments ("call"). */
#include "libpal/env/pl_assert.h"
#include "libpal/value/var_reg.h"
#include "libpal/value/var_reg_int.h"

using var_reg::kTag;
using var_reg::show;

// Keeps shell functions under their names and runs one on request: fvar_add lets a record in,
// fvar_find scans for it, and fvar_call goes through that lookup to the record's func. Records are
// held by pointer, so they must stay alive while the manager is in use.
struct fvar_mgr {
  var_reg::Registry<fvar_t> reg;
};

extern "C" {

fvar_mgr *fvar_mgr_new(void) { return var_reg::mgr_new<fvar_mgr>(); }

void fvar_mgr_free(fvar_mgr *mgr) { var_reg::mgr_free(mgr); }

int fvar_add(fvar_mgr *mgr, fvar_t *var)
{
  PL_CHK_ASSERT(mgr!=NULL && var!=NULL && var->name!=NULL, -1);
  // A name already taken skips this test, so that reg.add reports it as a duplicate whatever its
  // func is.
  if (mgr->reg.find(var->name) == nullptr && var->func == nullptr) {
    LOGE(kTag, "var=%s init error\n", var->name);
    return -1;
  }
  return mgr->reg.add(var);
}

fvar_t *fvar_find(const fvar_mgr *mgr, const char *name) { return mgr != nullptr ? mgr->reg.find(name) : nullptr; }

int fvar_exists(const fvar_mgr *mgr, const char *name) { return fvar_find(mgr, name) != nullptr; }

str_list *fvar_names(const fvar_mgr *mgr) { return mgr != nullptr ? mgr->reg.names() : nullptr; }

char *fvar_help(const fvar_mgr *mgr, const char *prefix)
{
  PL_CHK_ASSERT(mgr!=NULL, nullptr);
  str_buf *sb = str_buf_new();
  for (uint64_t i = 0; sb != nullptr && i < mgr->reg.count(); i++) {
    const fvar_t *v = mgr->reg.at(i);
    str_buf_printf(sb, "%s %s%s%s\n", show(prefix), v->name, var_reg::desc_sep(v->desc), show(v->desc));
  }
  return var_reg::take_text(sb);
}

int fvar_call(const fvar_mgr *mgr, const char *name, struct libsh_ctx *session, int argc, char **argv)
{
  const fvar_t *v = fvar_find(mgr, name);
  // No null test on func: fvar_add refused records without one, so func must stay set after
  // registration.
  return v != nullptr ? v->func(session, argc, argv) : -12;
}

}  // extern "C"
