/* Variable expansion for log-file names, cache paths and the shell: a small
 * state machine over the text for the "$" forms, a scan for "%name%". Names
 * and results grow in string buffers, so no name or text length overflows. */
#include "libpal/utils/var_expand.h"

#include <string.h>

#include <string_view>

#include "libpal/env/os_env.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/env/pal_log.h"

namespace {

// Rewrites a text by handing the names found in it to a lookup callback and appending what comes
// back. The env and glob entry points differ in the callback they pass to an expander; those that
// fill a caller's buffer then give the new string to copy_out, which frees it. Values are appended
// as they are and not scanned again, so a '$' or '%' inside a value stays literal.
constexpr const char *kTag = "pal";

/* Owns a str_buf for the span of one expansion. */
struct Buf {
  str_buf *sb = str_buf_new();
  ~Buf() { str_buf_free(sb); }
  Buf() = default;
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;

  // Check this before other use: empty, text and take read through sb without a test.
  bool ok() const { return sb != nullptr; }
  bool empty() const { return sb->len == 0; }
  const char *text() const { return sb->len != 0 ? sb->data : ""; }
  void add(std::string_view s) { str_buf_add(sb, s.data(), s.size()); }
  void add(char c) { str_buf_add_chr(sb, c); }
  void reset() { str_buf_reset(sb); }

  /* The text as a new string; an empty text is a new empty string. */
  char *take()
  {
    if (sb->len == 0) return os_strdup("");
    char *out = str_buf_detach(sb); /* frees the handle */
    // Without this the destructor would free the handle a second time.
    sb = nullptr;
    return out;
  }
};

// Other characters, a dot or a blank included, belong to the name: "$a.log" looks up "a.log",
// while "$a/log" looks up "a".
bool ends_bare_name(char c) { return c == '$' || c == '-' || c == '/' || c == ':' || c == '=' || c == '\\'; }

// Takes ownership of text. Null leaves out empty and returns 0, as an empty expansion does.
int copy_out(char *text, char *out, size_t size)
{
  PL_ASSERT(out!=NULL && size>0);
  if (text == nullptr) {
    out[0] = '\0';
    return 0;
  }
  int rc = str_safecopy(out, size, text);
  os_free(text);
  return rc;
}

}  // namespace

extern "C" {

int str_var_get(str_buf *out, const char *text, const char *name, str_var_lookup_fn lookup, void *user)
{
  char *value = lookup(name, user);
  if (value == nullptr) {
    LOGE(kTag, "[%s] var=[%s] get_failed", text, name);
    // The braces are added whatever form the text used: "$x/a" with no value for x becomes
    // "${x}/a".
    str_buf_printf(out, "${%s}", name);
    return -1;
  }
  str_buf_add_str(out, value);
  os_free(value);
  return 0;
}

char *str_expand_vars_imp(const char *text, str_var_lookup_fn lookup, void *user)
{
  PL_CHK_ASSERT(text!=NULL && lookup!=NULL, nullptr);
  Buf out, name;
  if (!out.ok() || !name.ok()) return nullptr;
  enum { kLiteral, kBare, kBraced } state = kLiteral;
  auto look_up = [&] {
    // An empty name is not looked up, so "${}" adds nothing.
    if (!name.empty()) str_var_get(out.sb, text, name.text(), lookup, user);
    name.reset();
  };

  for (const char *p = text; *p; p++) {
    const char c = *p;
    switch (state) {
      case kLiteral: {
        if (c == '$') {
          state = kBare;
          break;
        }
        size_t run = strcspn(p, "$");
        out.add(std::string_view(p, run));
        // The loop's own p++ makes the last step: in "ab$x" run is 2, p moves to 'b', and the next
        // round sees the '$'.
        p += run - 1;
        break;
      }
      case kBare:
        if (c == '{') {
          state = kBraced;
        } else if (ends_bare_name(c)) {
          look_up();
          // A '$' that ends one name also opens the next, so "$a$b" stays in kBare; the other end
          // characters are kept as text.
          if (c != '$') {
            out.add(c);
            state = kLiteral;
          }
        } else {
          name.add(c);
        }
        break;
      case kBraced:
        if (c == '}') {
          look_up();
          state = kLiteral;
        } else {
          name.add(c);
        }
        break;
    }
  }
  if (state == kBraced) {
    LOGE(kTag, "[%s] syntax error", text);
    out.add("${");
    out.add(std::string_view(name.text()));
  } else if (state == kBare) {
    // The end of the text ends a bare name too.
    look_up();
  }
  return out.take();
}

char *str_env_lookup(const char *name, void *)
{
  const char *value = os_getenv(name);
  // Copied because the expander frees the value it receives, and the environment's own string must
  // not be freed.
  return value != nullptr ? os_strdup(value) : nullptr;
}

char *str_glob_lookup(const char *, void *) { return os_strdup("?*"); }

char *str_expand_env(const char *text) { return str_expand_vars_imp(text, str_env_lookup, nullptr); }

char *str_expand_glob(const char *text) { return str_expand_vars_imp(text, str_glob_lookup, nullptr); }

int str_expand_env_copy(const char *text, char *out, size_t size) { return copy_out(str_expand_env(text), out, size); }

int str_expand_vars_glob(const char *text, char *out, size_t size)
{
  return copy_out(str_expand_glob(text), out, size);
}

char *str_expand_pct_vars(const char *text, str_var_lookup_fn lookup, void *user)
{
  PL_CHK_ASSERT(text!=NULL && lookup!=NULL, nullptr);
  Buf out, name;
  if (!out.ok() || !name.ok()) return nullptr;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t open = rest.find('%');
    // Without a '%' open is npos, and substr then takes the whole rest.
    out.add(rest.substr(0, open));
    if (open == std::string_view::npos) break;
    size_t close = rest.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.add(rest.substr(open)); /* an unmatched '%' stays with what follows */
      break;
    }
    std::string_view var = rest.substr(open + 1, close - open - 1);
    if (!var.empty()) {
      name.reset();
      // The lookup takes a NUL-terminated name, which a view into the text is not.
      name.add(var);
      char *value = lookup(name.text(), user);
      if (value != nullptr) {
        out.add(std::string_view(value));
        os_free(value);
      } else {
        out.add(rest.substr(open, close - open + 1));
      }
    }
    // The closing '%' is used up even when the name had no value, so it cannot open another: in
    // "5% of %x%" the name tried is " of ", and x is never looked up.
    rest.remove_prefix(close + 1);
  }
  return out.take();
}

char *str_expand_pct_env(const char *text) { return str_expand_pct_vars(text, str_env_lookup, nullptr); }

int str_expand_pct_env_copy(const char *text, char *out, size_t size)
{
  return copy_out(str_expand_pct_env(text), out, size);
}

}  // extern "C"
