/* Settable shell variables: set and read through the variable's own setter
 * and getter, or straight through its typed value; listed as help lines, as
 * "name=value" lines and as the JSON list of the web console's settings page. */
#include <limits.h>
#include <string.h>

#include <string_view>

#include "libpal/env/pl_assert.h"
#include "libpal/string/str_conv.h"
#include "libpal/value/var_reg.h"
#include "libpal/value/var_reg_int.h"

using var_reg::kTag;
using var_reg::show;

struct dvar_mgr {
  var_reg::Registry<dvar_t> reg;
};

namespace {

/* A typed value is usable when it has a tag (and, for the pointer form, a
 * target). The word itself may well be 0: zero is a value, not "unset". */
bool value_present(const value2 &v)
{
  if (v.tag == 0) return false;
  if (v.tag == VALUE2_I32_PTR) return v.v.ptr != nullptr;
  return true;
}

/* True when value is one of the '|'-separated items of range. */
bool in_range(std::string_view range, const char *value)
{
  if (value == nullptr) return false;
  const std::string_view want(value);
  for (size_t at = 0;;) {
    const size_t bar = range.find('|', at);
    if (range.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at) == want) return true;
    if (bar == std::string_view::npos) return false;
    at = bar + 1;
  }
}

/* Appends text with JSON escaping; nothing when memory runs out. */
void add_json_text(str_buf *sb, const char *text)
{
  char *esc = str_escape_json_dup(text);
  if (esc == nullptr) return;
  str_buf_add_str(sb, esc);
  os_free(esc);
}

}  // namespace

extern "C" {

dvar_mgr *dvar_mgr_new(void) { return var_reg::mgr_new<dvar_mgr>(); }

void dvar_mgr_free(dvar_mgr *mgr) { var_reg::mgr_free(mgr); }

int dvar_add(dvar_mgr *mgr, dvar_t *var)
{
  PL_CHK_ASSERT(mgr!=NULL && var!=NULL && var->name!=NULL, -1);
  if (mgr->reg.find(var->name) == nullptr && var->setter == nullptr && !value_present(var->value)) {
    LOGE(kTag, "var=%s set error\n", var->name);
    return -1;
  }
  return mgr->reg.add(var);
}

dvar_t *dvar_find(const dvar_mgr *mgr, const char *name) { return mgr != nullptr ? mgr->reg.find(name) : nullptr; }

str_list *dvar_names(const dvar_mgr *mgr) { return mgr != nullptr ? mgr->reg.names() : nullptr; }

char *dvar_help(const dvar_mgr *mgr)
{
  PL_CHK_ASSERT(mgr!=NULL, nullptr);
  str_buf *sb = str_buf_new();
  for (uint64_t i = 0; sb != nullptr && i < mgr->reg.count(); i++) {
    const dvar_t *v = mgr->reg.at(i);
    str_buf_printf(sb, "set %s [%s]%s%s\n", v->name, show(v->range), var_reg::desc_sep(v->desc), show(v->desc));
  }
  return var_reg::take_text(sb);
}

int dvar_set(const dvar_mgr *mgr, const char *name, const char *value, char *err)
{
  char scratch[DVAR_ERR_SIZE] = "";
  if (err == nullptr) err = scratch; /* setters may write their reason unchecked */
  dvar_t *v = dvar_find(mgr, name);
  if (v == nullptr) {
    str_sprintf_s(err, DVAR_ERR_SIZE, "The set variable '%s' does not exist", show(name));
    return -12;
  }
  if (v->setter != nullptr) return v->setter(value, err);
  if (!value_present(v->value)) return -1;
  /* A value set straight into its target is checked here: nothing else
   * stands between the text and the setting. Setters judge for themselves. */
  if (v->type == DVAR_TYPE_ENUM && v->range != nullptr && !in_range(v->range, value)) {
    str_sprintf_s(err, DVAR_ERR_SIZE, "invalid value [%s] for %s: one of [%s]", show(value), v->name, v->range);
    return -1;
  }
  return value2_set_str(&v->value, value);
}

void dvar_get(const dvar_t *var, char *buf, size_t size)
{
  PL_ASSERT(var!=NULL && buf!=NULL && size>0);
  buf[0] = '\0';
  if (var->getter != nullptr) {
    var->getter(buf, size > INT_MAX ? INT_MAX : int(size));
    buf[size - 1] = '\0'; /* a getter that fills the buffer may leave no NUL */
  } else if (value_present(var->value)) {
    if (value2_get_str(&var->value, buf, size) != 0) buf[0] = '\0';
  } else {
    str_safecopy_trunc(buf, size, "error: not support");
    LOGE(kTag, "error: var.name %s get=NULL error\n", var->name);
  }
}

str_list *dvar_range(const dvar_mgr *mgr, const char *name)
{
  const dvar_t *v = dvar_find(mgr, name);
  if (v == nullptr || v->range == nullptr) return nullptr;
  return str_list_split(v->range, "|");
}

char *dvar_dump(const dvar_mgr *mgr)
{
  PL_CHK_ASSERT(mgr!=NULL, nullptr);
  char value[DVAR_VALUE_SIZE];
  char quoted[DVAR_VALUE_SIZE + 2];
  str_buf *sb = str_buf_new();
  for (uint64_t i = 0; sb != nullptr && i < mgr->reg.count(); i++) {
    const dvar_t *v = mgr->reg.at(i);
    dvar_get(v, value, sizeof value);
    str_quote_single_if(value, quoted, sizeof quoted);
    str_buf_printf(sb, "%s=%s\n", v->name, quoted);
  }
  return var_reg::take_text(sb);
}

/* Every text is JSON-escaped: names, values and ranges may hold quotes,
 * backslashes or control characters that would break the list. */
char *dvar_json(const dvar_mgr *mgr)
{
  PL_CHK_ASSERT(mgr!=NULL, nullptr);
  char value[DVAR_VALUE_SIZE];
  str_buf *sb = str_buf_new();
  if (sb == nullptr) return nullptr;
  str_buf_add_chr(sb, '[');
  for (uint64_t i = 0; i < mgr->reg.count(); i++) {
    const dvar_t *v = mgr->reg.at(i);
    dvar_get(v, value, sizeof value);
    str_buf_add_str(sb, "{\"desc\":\"");
    add_json_text(sb, v->name);
    str_buf_add_str(sb, "\",\"name\":\"");
    add_json_text(sb, v->name);
    str_buf_add_str(sb, "\",\"value\":\"");
    add_json_text(sb, value);
    str_buf_printf(sb, "\",\"type\":\"%s\"", v->type == DVAR_TYPE_ENUM ? "enum" : "string");
    if (v->type == DVAR_TYPE_ENUM) {
      char range[DVAR_VALUE_SIZE];
      str_safecopy_trunc(range, sizeof range, v->range != nullptr ? v->range : "");
      for (char *p = range; *p; p++)
        if (*p == '|') *p = '/';
      str_buf_add_str(sb, ",\"range\":\"");
      add_json_text(sb, range);
      str_buf_add_chr(sb, '"');
    }
    str_buf_add_str(sb, "},");
  }
  if (sb->len > 1 && sb->data[sb->len - 1] == ',') sb->data[sb->len - 1] = ' ';
  str_buf_add_chr(sb, ']');
  return var_reg::take_text(sb);
}

}  // extern "C"
