/* Completion of a shell line at the Tab key: command names with their help
 * texts, then the names of the read-only, settable and callable variables
 * and the range items of a settable one, as coloured candidates. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libpal/string/str_list.h"
#include "libsh/libsh_int.h"

using namespace libsh;

namespace {

constexpr int kWords = 4;
constexpr int kWordSize = 256;

constexpr int kColourCmd = 132;      /* rows 0 to 7 */
constexpr int kColourCmdLater = 135; /* the later rows */
constexpr int kColourName = 134;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

/* Splits line into at most kWords blank-separated words, each cut to fit
 * its field. */
int split_words(const char *line, char words[kWords][kWordSize])
{
  int n = 0;
  const char *p = line;
  while (n < kWords) {
    while (is_blank(*p)) p++;
    if (*p == '\0') break;
    size_t len = 0;
    while (p[len] != '\0' && !is_blank(p[len])) len++;
    size_t keep = len < kWordSize - 1 ? len : kWordSize - 1;
    memcpy(words[n], p, keep);
    words[n][keep] = '\0';
    n++;
    p += len;
  }
  return n;
}

/* Adds each name that begins with prefix (any case); an empty prefix with
 * exactly one candidate adds it once more without colours. */
void add_names(str_list *names, const char *prefix, libsh_compl_list *list)
{
  if (names == nullptr) return;
  int added = 0;
  const char *last = nullptr;
  for (uint64_t i = 0; i < names->count; i++) {
    const char *name = names->items[i];
    if (strncasecmp(name, prefix, strlen(prefix)) != 0) continue;
    libsh_compl_add_color(list, name, kColourName, nullptr, 0);
    last = name;
    added++;
  }
  if (prefix[0] == '\0' && added == 1) libsh_compl_add(list, last, nullptr);
  str_list_free(names);
}

void registry_names(str_list *names, const char words[][256], int n, char last, libsh_compl_list *list)
{
  if (n == 1 && is_blank(last))
    add_names(names, "", list);
  else if (n == 2 && !is_blank(last))
    add_names(names, words[1], list);
  else
    str_list_free(names);
}

}  // namespace

namespace libsh {

void compl_show(const char words[][256], int n, char last, libsh_compl_list *list)
{
  registry_names(rvar_names(g_sh.rvars), words, n, last, list);
}

void compl_call(const char words[][256], int n, char last, libsh_compl_list *list)
{
  registry_names(fvar_names(g_sh.fvars), words, n, last, list);
}

void compl_set(const char words[][256], int n, char last, libsh_compl_list *list)
{
  bool trailing = is_blank(last);
  if (n == 1 && trailing)
    add_names(dvar_names(g_sh.dvars), "", list);
  else if (n == 2 && !trailing)
    add_names(dvar_names(g_sh.dvars), words[1], list);
  else if (n == 2)
    add_names(dvar_range(g_sh.dvars, words[1]), "", list);
  else if (n == 3 && !trailing)
    add_names(dvar_range(g_sh.dvars, words[1]), words[2], list);
}

}  // namespace libsh

extern "C" {

void libsh_compl_add_color(libsh_compl_list *list, const char *word, int word_color, const char *help, int help_color)
{
  if (list == nullptr || word == nullptr || list->count < 0 || list->count >= LIBSH_COMPL_MAX) return;
  libsh_compl_item &it = list->items[list->count++];
  str_safecopy_trunc(it.word, sizeof it.word, word);
  it.word_color = word_color;
  str_safecopy_trunc(it.help, sizeof it.help, help != nullptr ? help : "");
  it.help_color = help_color;
}

void libsh_compl_add(libsh_compl_list *list, const char *word, const char *help)
{
  libsh_compl_add_color(list, word, 0, help, 0);
}

void libsh_complete(const char *line, libsh_compl_list *list)
{
  if (line == nullptr || list == nullptr) return;
  char words[kWords][kWordSize] = {};
  int n = split_words(line, words);
  size_t len = strlen(line);
  char last = len > 0 ? line[len - 1] : '\0';

  int count = 0;
  const Cmd *table = cmd_table(&count);
  const Cmd *cmd = n > 0 ? cmd_find(words[0]) : nullptr;
  if (cmd == nullptr) {
    if (n > 1) return;
    for (int i = 0; i < count; i++) {
      if (strncasecmp(table[i].name, line, len) != 0) continue;
      libsh_compl_add_color(list, table[i].name, i < 8 ? kColourCmd : kColourCmdLater, table[i].help,
                            i % 2 == 0 ? 7 : 8);
    }
    return;
  }
  if (cmd->completer != nullptr) cmd->completer(words, n, last, list);
}

}  // extern "C"
