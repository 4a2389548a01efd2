/* Console services of the platform library: coloured output, a line from
 * standard input, the joined command line, and the key=value option table
 * behind the "-s" settings. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "libpal/os/os_fs.h"
#include "libpal/pal.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_list.h"

// Prints to the console and collects "key=value" settings in a caller's table that ends with a
// null-key row. os_console_printf formats into a fixed buffer and passes the text to
// os_console_print, which adds colour and flushes. Settings move in three steps: os_opt_kv_get
// keeps a copy of the value in its row, os_opt_kv_apply writes the rows to their targets, and
// os_opt_kv_free drops the rows' copies.
#define TAG "pal"

namespace {

/* Escape sequence (after the escape character) of each colour code. */
constexpr std::string_view kColours[] = {
    "", "[37m", "[07;37m", "[32m", "[37m", "[36m", "[37m", "[01;33m", "[01;31m", "[01;07;31m",
};
// Used for codes outside kColours, which is indexed by the colour code itself: 8 picks "[01;31m",
// while 12 or -1 ends up here.
constexpr std::string_view kOtherColour = "[37m";

constexpr size_t kJoinSize = 4096;
constexpr size_t kFormatSize = 8192;
constexpr size_t kKvSize = 256;

}  // namespace

extern "C" {

int os_argv_join(int argc, char *const *argv, char *buffer, size_t size)
{
  PL_CHK_ASSERT(buffer && size > 0, -1);
  char work[kJoinSize];
  // The line is built in work first, so it must fit kJoinSize as well as size, however large the
  // caller's buffer is.
  if (str_argv_join(argc, argv, work, sizeof(work)) != 0 || str_safecopy(buffer, size, work) != 0) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}

char *os_stdin_gets(char *buffer, int size)
{
  PL_CHK_ASSERT(buffer && size > 0, nullptr);
  return fgets(buffer, size, stdin);
}

int os_console_print(FILE *stream, int colour, const char *text)
{
  if (stream == nullptr || text == nullptr) return 0;
  if (colour == OS_COLOUR_NONE) {
    fputs(text, stream);
  } else {
    // The lower bound is tested before indexing, so a negative code cannot reach the table. Colour
    // 3 with "ok" writes escape, "[32m", "ok", escape, "[0m".
    std::string_view seq =
        colour > 0 && colour < static_cast<int>(std::size(kColours)) ? kColours[colour] : kOtherColour;
    fprintf(stream, "\033%.*s%s\033[0m", static_cast<int>(seq.size()), seq.data(), text);
  }
  fflush(stream);
  return 0;
}

int os_console_printf(FILE *stream, int colour, const char *fmt, ...)
{
  char text[kFormatSize];
  va_list ap;
  va_start(ap, fmt);
  // Longer output is cut to 8191 bytes and still printed; only a formatting error, a negative n,
  // prints nothing.
  int n = vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  return os_console_print(stream, colour, text);
}

int os_opt_kv_get(os_opt_kv_t *table, const char *text)
{
  PL_CHK_ASSERT(table && text, -1);
  if (strcmp(text, "list") == 0) {
    fputs("support the following key settings\n", stderr);
    for (os_opt_kv_t *row = table; row->key != nullptr; row++) fprintf(stderr, "%s\n", row->key);
    fflush(stderr);
    exit(0);
  }
  char key[kKvSize], value[kKvSize];
  if (str_split_kv(text, "=", key, sizeof(key), value, sizeof(value)) != 0) {
    LOGE(TAG, "%s syntax error Example: k=v\n", text);
    return -1;
  }
  for (os_opt_kv_t *row = table; row->key != nullptr; row++) {
    if (strcasecmp(row->key, key) != 0) continue;
    // The copy is made before the old value is freed, so a failed allocation leaves the row as it
    // was. Giving a key twice keeps the later value.
    char *copy = os_strdup(value);
    if (copy == nullptr) return -1;
    os_free(row->value);
    row->value = copy;
    return 0;
  }
  LOGE(TAG, "unsupported key [%s]\n", key);
  return -1;
}

int os_opt_kv_apply(os_opt_kv_t *table)
{
  if (table == nullptr) return 0;
  int ret = 0;
  for (os_opt_kv_t *row = table; row->key != nullptr; row++) {
    // A row that was never given a value is skipped, so its target keeps the default it already
    // holds.
    if (row->value == nullptr || row->target == nullptr) continue;
    if (row->type == OS_OPT_KV_INT || row->type == OS_OPT_KV_PORT) {
      /* A number that does not read is refused, never taken as 0: a port 0
       * would listen on a port nobody knows, a flag 0 turn a safe default off. */
      const bool port = row->type == OS_OPT_KV_PORT;
      int64_t v = 0;
      // Parsing goes through 64 bits with the limits of the row's type, so the cast to int below
      // loses nothing. "70000" fails for a port but passes for a plain number.
      if (str_to_int_in(row->value, port ? 0 : INT32_MIN, port ? 65535 : INT32_MAX, &v) != 0) {
        LOGE(TAG, "-s %s=%s: not %s\n", row->key, row->value, port ? "a port number (0 to 65535)" : "a number");
        ret = -1;
        continue;
      }
      *static_cast<int *>(row->target) = static_cast<int>(v);
    } else {
      *static_cast<char **>(row->target) = os_strdup(row->value);
    }
  }
  return ret;
}

void os_opt_kv_free(os_opt_kv_t *table)
{
  if (table == nullptr) return;
  for (os_opt_kv_t *row = table; row->key != nullptr; row++) {
    os_free(row->value);
    // Clearing the pointer lets the table be filled again, and a second call does not release the
    // same text twice. Texts stored by os_opt_kv_apply are separate copies and stay with their
    // targets.
    row->value = nullptr;
  }
}

}  // extern "C"
