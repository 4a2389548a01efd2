/* Aliases of the shell: short names for command words, kept in a table of 39
 * hash chains (the listing order of "alias" depends on that count and on
 * the hash), and the built-in commands alias and unalias. */
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_conv.h"
#include "libsh/libsh_int.h"

namespace {

constexpr uint32_t kBuckets = 39;

struct Alias {
  Alias *next;
  char *name;
  char *value;
};

/* Sessions run on threads of their own and every command looks its first
 * word up here, so changes and lookups are serialised. Output is written
 * after the lock is released: a slow client must not stall other sessions. */
std::mutex g_lock;
Alias **g_alias; /* kBuckets chain heads, null before alias_init */

uint32_t bucket_of(const char *name)
{
  const auto *p = reinterpret_cast<const unsigned char *>(name);
  uint32_t h = uint32_t(p[0]) << 4;
  for (; *p; p++) h += *p;
  return h % kBuckets;
}

/* The lock is held. */
Alias *find(const char *name)
{
  if (g_alias == nullptr || name == nullptr) return nullptr;
  for (Alias *a = g_alias[bucket_of(name)]; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a;
  return nullptr;
}

void free_entry(Alias *a)
{
  os_free(a->name);
  os_free(a->value);
  os_free(a);
}

/* "name='value'\n" in the shell quoting; the quoted value may be three
 * times as long as the value. */
std::string alias_line(const Alias *a)
{
  std::string quoted(strlen(a->value) * 3 + 3, '\0');
  str_shell_quote(a->value, quoted.data(), quoted.size());
  quoted.resize(strlen(quoted.c_str()));
  return std::string(a->name) + "=" + quoted + "\n";
}

/* Frees entries outside the lock. */
void free_chain(Alias *a)
{
  while (a != nullptr) {
    Alias *next = a->next;
    free_entry(a);
    a = next;
  }
}

constexpr struct {
  const char *name, *value;
} kDefaults[] = {
    {"a", "alias"},        {"c", "call"},       {"e", "exit"},       {"s", "show"},       {"q", "quit"},
    {"sc", "show config"}, {"sd", "show dvar"}, {"si", "show info"}, {"sl", "show llog"}, {"sm", "show memory"},
};

}  // namespace

extern "C" {

int alias_init(void)
{
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_alias != nullptr) return 0;
    g_alias = static_cast<Alias **>(os_calloc(kBuckets, sizeof(Alias *)));
  }
  if (g_alias == nullptr) {
    LOGC(libsh::kTag, "malloc failed");
    return -1;
  }
  for (const auto &d : kDefaults) libsh_alias_set(d.name, d.value);
  return 0;
}

/* Entries come from the allocating calls that end the process when memory
 * runs out, so a definition never half-fails. */
void libsh_alias_set(const char *name, const char *value)
{
  if (name == nullptr) return;
  if (value == nullptr) value = "";
  char *copy = safe_strdup(value);
  auto *a = static_cast<Alias *>(safe_malloc(sizeof(Alias)));
  a->next = nullptr;
  a->name = safe_strdup(name);
  a->value = nullptr;
  std::unique_lock<std::mutex> guard(g_lock);
  if (g_alias == nullptr) {
    guard.unlock();
    os_free(copy);
    free_entry(a);
    return;
  }
  if (Alias *old = find(name)) {
    std::swap(old->value, copy);
    guard.unlock();
    os_free(copy);
    free_entry(a);
    return;
  }
  a->value = copy;
  Alias **tail = &g_alias[bucket_of(name)];
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = a;
}

const char *alias_get(const char *name)
{
  std::lock_guard<std::mutex> guard(g_lock);
  const Alias *a = find(name);
  return a != nullptr ? a->value : nullptr;
}

int alias_del(const char *name)
{
  Alias *gone = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_alias == nullptr || name == nullptr) return -1;
    for (Alias **link = &g_alias[bucket_of(name)]; *link != nullptr; link = &(*link)->next) {
      if (strcmp((*link)->name, name) == 0) {
        gone = *link;
        *link = gone->next;
        gone->next = nullptr;
        break;
      }
    }
  }
  free_chain(gone);
  return gone != nullptr ? 0 : -1;
}

void alias_clear(void)
{
  Alias *chains[kBuckets] = {};
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_alias == nullptr) return;
    for (uint32_t i = 0; i < kBuckets; i++) std::swap(chains[i], g_alias[i]);
  }
  for (Alias *chain : chains) free_chain(chain);
}

void alias_exit(void)
{
  alias_clear();
  std::lock_guard<std::mutex> guard(g_lock);
  os_free(g_alias);
  g_alias = nullptr;
}

}  // extern "C"

namespace libsh {

bool alias_expand(const char *word, const char *rest, char *out, size_t size)
{
  std::lock_guard<std::mutex> guard(g_lock);
  const Alias *a = find(word);
  if (a == nullptr) return false;
  if (str_safecopy(out, size, a->value) == 0 && rest != nullptr) str_safecat(out, size, rest);
  return true;
}

int cmd_alias(libsh_ctx *s, int argc, char **argv)
{
  int c;
  while ((c = getopt_r(&s->opt, argc, argv, "h")) != -1) {
    if (c == 'h') return 0;
  }
  int first = s->opt.optind;
  if (first >= argc) {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      for (uint32_t i = 0; g_alias != nullptr && i < kBuckets; i++)
        for (const Alias *a = g_alias[i]; a != nullptr; a = a->next) lines.push_back(alias_line(a));
    }
    for (const std::string &line : lines) SH_PRINTF(s, "%s", line.c_str());
    return 0;
  }
  int ret = 0;
  for (int i = first; i < argc; i++) {
    const char *arg = argv[i];
    const char *eq = arg[0] != '\0' ? strchr(arg + 1, '=') : nullptr;
    if (eq != nullptr) {
      libsh_alias_set(std::string(arg, size_t(eq - arg)).c_str(), eq + 1);
      continue;
    }
    std::string line;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      if (const Alias *a = find(arg)) line = alias_line(a);
    }
    if (!line.empty()) {
      SH_PRINTF(s, "%s", line.c_str());
    } else {
      SH_PRINTF(s, "%s not found\n", arg);
      ret = 1;
    }
  }
  return ret;
}

int cmd_unalias(libsh_ctx *s, int argc, char **argv)
{
  int c;
  while ((c = getopt_r(&s->opt, argc, argv, "ha")) != -1) {
    if (c == 'h') return 0;
    if (c == 'a') {
      alias_clear();
      return 0;
    }
  }
  int ret = 0;
  for (int i = s->opt.optind; i < argc; i++) {
    if (alias_del(argv[i]) != 0) {
      SH_PRINTF(s, "%s not found\n", argv[i]);
      ret = 1;
    }
  }
  return ret;
}

}  // namespace libsh
