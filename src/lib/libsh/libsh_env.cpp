/* The shell's own environment: a copy of the process environment taken at
 * start plus the NAME=VALUE assignments typed at the shell, shown by env and
 * trimmed by unset. Nothing else reads it; the process environment is never
 * changed. */
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libsh/libsh_int.h"

namespace {

constexpr size_t kNameMax = 255;
constexpr size_t kValueMax = 255;

/* Sessions on several threads assign, list and unset: one lock, and output
 * written only after it is released. */
std::mutex g_lock;
char **g_envv; /* null-terminated array of owned "NAME=VALUE" texts */

size_t count_entries(char **v)
{
  size_t n = 0;
  while (v != nullptr && v[n] != nullptr) n++;
  return n;
}

/* The entry of name: it begins with name followed by '='. The lock is held. */
char **find_slot(const char *name)
{
  size_t len = strlen(name);
  for (char **p = g_envv; p != nullptr && *p != nullptr; p++)
    if (strncmp(*p, name, len) == 0 && (*p)[len] == '=') return p;
  return nullptr;
}

/* The array grows by one slot per new name; the lock is held. */
void set_locked(const char *name, const char *value)
{
  char *text = nullptr;
  if (os_asprintf(&text, "%s=%s", name, value != nullptr ? value : "") < 0 || text == nullptr) return;
  if (char **slot = find_slot(name)) {
    os_free(*slot);
    *slot = text;
    return;
  }
  size_t n = count_entries(g_envv);
  auto **grown = static_cast<char **>(os_malloc0((n + 2) * sizeof(char *)));
  if (grown == nullptr) {
    os_free(text);
    return;
  }
  if (n > 0) memcpy(grown, g_envv, n * sizeof(char *));
  grown[n] = text;
  os_free(g_envv);
  g_envv = grown;
}

void free_locked()
{
  for (char **p = g_envv; p != nullptr && *p != nullptr; p++) os_free(*p);
  os_free(g_envv);
  g_envv = nullptr;
}

}  // namespace

extern "C" {

void init_envv(char **env)
{
  std::lock_guard<std::mutex> guard(g_lock);
  free_locked();
  size_t n = count_entries(env);
  g_envv = static_cast<char **>(os_malloc0((n + 1) * sizeof(char *)));
  if (g_envv == nullptr) return;
  for (size_t i = 0; i < n; i++) {
    g_envv[i] = os_strdup(env[i]);
    if (g_envv[i] == nullptr) {
      LOGE(libsh::kTag, "strdup error\n");
      break;
    }
  }
}

void envv_set(const char *name, const char *value)
{
  if (name == nullptr) return;
  std::lock_guard<std::mutex> guard(g_lock);
  set_locked(name, value);
}

int envv_assign(const char *text)
{
  if (text == nullptr) return -1;
  char name[kNameMax + 1];
  char value[kValueMax + 1];
  size_t nlen = 0, vlen = 0;
  bool seen_eq = false;
  for (const char *p = text; *p; p++) {
    if (!seen_eq) {
      if (*p == '=') {
        seen_eq = true;
      } else if (*p == ' ' || *p == '\t' || nlen == kNameMax) {
        return -1;
      } else {
        name[nlen++] = *p;
      }
    } else {
      if (*p == '=' || vlen == kValueMax) return -1;
      value[vlen++] = *p;
    }
  }
  if (!seen_eq || nlen == 0 || vlen == 0) return -1;
  name[nlen] = '\0';
  value[vlen] = '\0';
  envv_set(name, value);
  return 0;
}

const char *envv_get(const char *name)
{
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(g_lock);
  char **slot = find_slot(name);
  return slot != nullptr ? *slot : nullptr;
}

void envv_free(void)
{
  std::lock_guard<std::mutex> guard(g_lock);
  free_locked();
}

}  // extern "C"

namespace libsh {

int cmd_env(libsh_ctx *s, int, char **)
{
  std::vector<std::string> entries;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (char **p = g_envv; p != nullptr && *p != nullptr; p++) entries.emplace_back(*p);
  }
  for (const std::string &e : entries) SH_PRINTF(s, "%s\n", e.c_str());
  return 0;
}

int cmd_unset(libsh_ctx *s, int argc, char **argv)
{
  int c;
  while ((c = getopt_r(&s->opt, argc, argv, "h")) != -1) {
    if (c == 'h') {
      SH_PRINTF(s, "unset [var ...]\n%s\n\t-h Display this help\n", cmd_help("unset"));
      return 0;
    }
  }
  if (s->opt.optind >= argc) {
    SH_PRINTF(s, "unsetenv: Too few arguments\n");
    return -1;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  for (int i = s->opt.optind; i < argc; i++) {
    while (char **slot = find_slot(argv[i])) {
      os_free(*slot);
      do {
        slot[0] = slot[1];
      } while (*slot++ != nullptr);
    }
  }
  return 0;
}

}  // namespace libsh
