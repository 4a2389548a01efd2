/* Read-only shell variables: a name, one line of help and a getter that
 * produces the current value as a new text ("show"). */
#include "libpal/env/pl_assert.h"
#include "libpal/value/var_reg.h"
#include "libpal/value/var_reg_int.h"

using var_reg::kTag;
using var_reg::show;

// Produces a variable's text on demand: rvar_get finds the record by name and runs its getter,
// with nothing cached in between. rvar_help walks the same registry but runs no getter.
struct rvar_mgr {
  var_reg::Registry<rvar_t> reg;
};

extern "C" {

// The handle is zeroed memory on which no constructor runs, so rvar_mgr may hold only members that
// can start that way.
rvar_mgr *rvar_mgr_new(void) { return var_reg::mgr_new<rvar_mgr>(); }

void rvar_mgr_free(rvar_mgr *mgr) { var_reg::mgr_free(mgr); }

int rvar_add(rvar_mgr *mgr, rvar_t *var)
{
  PL_CHK_ASSERT(mgr!=NULL && var!=NULL && var->name!=NULL, -1);
  if (mgr->reg.find(var->name) == nullptr && var->getter == nullptr) {
    LOGE(kTag, "var=%s init error\n", var->name);
    return -1;
  }
  return mgr->reg.add(var);
}

rvar_t *rvar_find(const rvar_mgr *mgr, const char *name) { return mgr != nullptr ? mgr->reg.find(name) : nullptr; }

int rvar_exists(const rvar_mgr *mgr, const char *name) { return rvar_find(mgr, name) != nullptr; }

str_list *rvar_names(const rvar_mgr *mgr) { return mgr != nullptr ? mgr->reg.names() : nullptr; }

char *rvar_help(const rvar_mgr *mgr)
{
  PL_CHK_ASSERT(mgr!=NULL, nullptr);
  str_buf *sb = str_buf_new();
  for (uint64_t i = 0; sb != nullptr && i < mgr->reg.count(); i++) {
    const rvar_t *v = mgr->reg.at(i);
    str_buf_printf(sb, "show %s%s%s\n", v->name, var_reg::desc_sep(v->desc), show(v->desc));
  }
  return var_reg::take_text(sb);
}

char *rvar_get(const rvar_mgr *mgr, const char *name)
{
  const rvar_t *v = rvar_find(mgr, name);
  // Null means an unknown name or a getter that gave null itself; rvar_exists tells the two apart.
  // The getter is called untested because rvar_add refuses a record without one.
  return v != nullptr ? v->getter() : nullptr;
}

}  // extern "C"
