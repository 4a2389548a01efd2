/* The line editor's history: a ring of 256 lines (entry k lives in slot
 * k % 256, so the newest 256 stay reachable), the numbered listing and the
 * pattern search behind Ctrl-R. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <string>

#include "libledit/lineedit_int.h"

namespace {

// Stores entered lines and finds them again by entry number, by slot or by pattern. history_add
// writes at the running count and history_get maps an entry number back to its slot, refusing
// overwritten ones. lineedit_history_dump walks the slots from oldest to newest and hands back
// slot numbers, which history_slot turns into text; these hold until a later add reuses the slot
// or the history is cleared. Nothing here takes a lock.
char g_ring[LINEEDIT_HISTORY_MAX][LINEEDIT_TEXT_SIZE];
unsigned g_count = 0; /* lines ever added */

constexpr int kMaxPatterns = 16;

struct Pattern {
  bool exclude = false;
  std::string text; /* lower case */
};

std::string lower(const char *s)
{
  std::string r(s);
  // The unsigned char cast matters because tolower is undefined for negative values other than
  // EOF.
  for (char &c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return r;
}

/* Blank-separated patterns; "..." (also after '-') may hold blanks. */
int parse_patterns(const char *text, std::array<Pattern, kMaxPatterns> &out)
{
  int n = 0;
  const char *p = text;
  // Patterns after the sixteenth are ignored.
  while (*p != '\0' && n < kMaxPatterns) {
    while (*p == ' ') p++;
    if (*p == '\0') break;
    Pattern pat;
    if (*p == '-') {
      pat.exclude = true;
      p++;
    }
    std::string word;
    if (*p == '"') {
      const char *end = strchr(p + 1, '"');
      // An unclosed quote takes the rest of the text.
      if (end == nullptr) end = p + strlen(p);
      word.assign(p + 1, end);
      p = *end == '"' ? end + 1 : end;
    } else {
      const char *end = strchr(p, ' ');
      if (end == nullptr) end = p + strlen(p);
      word.assign(p, end);
      p = end;
    }
    // Drops a lone '-' or "": an empty text is found in every entry, so excluding it would hide
    // the whole history.
    if (word.empty()) continue;
    pat.text = lower(word.c_str());
    out[n++] = pat;
  }
  return n;
}

// Slot of the oldest line: after 300 adds it is 300 % 256 = 44, the same entry history_oldest
// gives.
unsigned first_slot() { return g_count >= LINEEDIT_HISTORY_MAX ? g_count % LINEEDIT_HISTORY_MAX : 0; }

}  // namespace

namespace ledit {

unsigned history_count() { return g_count; }

unsigned history_oldest() { return g_count > LINEEDIT_HISTORY_MAX ? g_count - LINEEDIT_HISTORY_MAX : 0; }

const char *history_get(unsigned k)
{
  if (k >= g_count || k < history_oldest()) return nullptr;
  return g_ring[k % LINEEDIT_HISTORY_MAX];
}

const char *history_slot(int slot) { return slot >= 0 && slot < LINEEDIT_HISTORY_MAX ? g_ring[slot] : ""; }

void history_add(const char *line)
{
  // The command that lists the history is itself not recorded, nor are empty lines, which lets an
  // empty slot mean unused.
  if (line == nullptr || line[0] == '\0' || strcmp(line, "history") == 0) return;
  if (g_count > 0 && strncmp(g_ring[(g_count - 1) % LINEEDIT_HISTORY_MAX], line, LINEEDIT_TEXT_SIZE) == 0) return;
  char *slot = g_ring[g_count % LINEEDIT_HISTORY_MAX];
  snprintf(slot, LINEEDIT_TEXT_SIZE, "%s", line);
  g_count++;
}

void history_clear()
{
  // Resetting the count alone is not enough, since lineedit_history_dump tells used slots by their
  // first byte.
  memset(g_ring, 0, sizeof g_ring);
  g_count = 0;
}

}  // namespace ledit

int lineedit_history_dump(const char *patterns, int *slots)
{
  using namespace ledit;
  std::array<Pattern, kMaxPatterns> pats;
  const int npat = parse_patterns(patterns != nullptr ? patterns : "", pats);
  int n = 0;
  const unsigned start = first_slot();
  for (unsigned i = 0; i < LINEEDIT_HISTORY_MAX; i++) {
    const unsigned slot = (start + i) % LINEEDIT_HISTORY_MAX;
    if (g_ring[slot][0] == '\0') continue;
    const std::string entry = lower(g_ring[slot]);
    bool ok = true;
    // An entry must pass every pattern; with no patterns all entries pass.
    for (int j = 0; j < npat && ok; j++) {
      const bool found = entry.find(pats[j].text) != std::string::npos;
      ok = pats[j].exclude ? !found : found;
    }
    if (!ok) continue;
    // Stored before printing, so the line shown as number n is slots[n - 1] even when the reader
    // stops there.
    slots[n++] = static_cast<int>(slot);
    char num[16];
    snprintf(num, sizeof num, "%4d  ", n);
    if (print_line(std::string(num) + g_ring[slot])) break;
  }
  return n;
}

extern "C" void lineedit_history_show(void)
{
  ledit::paging_reset();
  int n = 0;
  for (unsigned k = ledit::history_oldest(); k < g_count; k++) {
    char num[16];
    snprintf(num, sizeof num, "%4d  ", ++n);
    if (ledit::print_line(std::string(num) + ledit::history_get(k))) break;
  }
  ledit::flush();
}
