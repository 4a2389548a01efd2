/* Byte-pattern search: a quick-search (Sunday) scan for plain patterns, a
 * straight scan for patterns with wildcard bytes, and the hex front end used
 * by the filter expressions. */
#include <string.h>

#include <array>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_conv.h"
#include "libpal/utils/mem_stream.h"

extern "C" {

const void *mem_find_bytes(const void *data, size_t len, const void *pattern, size_t plen)
{
  if (plen == 0 || plen > len || data == nullptr || pattern == nullptr) return nullptr;
  const auto *d = static_cast<const uint8_t *>(data);
  const auto *p = static_cast<const uint8_t *>(pattern);
  /* Shift by the byte just after the window: past it when the pattern lacks
   * it, else to line up its last place in the pattern. */
  std::array<size_t, 256> shift;
  shift.fill(plen + 1);
  for (size_t i = 0; i < plen; i++) shift[p[i]] = plen - i;
  size_t at = 0;
  while (at + plen <= len) {
    if (memcmp(d + at, p, plen) == 0) return d + at;
    if (at + plen == len) break; /* the byte after the window is outside the data */
    at += shift[d[at + plen]];
  }
  return nullptr;
}

const void *mem_find_masked(const void *data, size_t len, const void *bytes, size_t plen, const char *mask)
{
  if (plen == 0 || plen > len || data == nullptr || bytes == nullptr) return nullptr;
  if (mask != nullptr && strnlen(mask, plen) < plen) return nullptr;
  const auto *d = static_cast<const uint8_t *>(data);
  const auto *p = static_cast<const uint8_t *>(bytes);
  for (size_t at = 0; at + plen <= len; at++) {
    size_t i = 0;
    while (i < plen && ((mask != nullptr && mask[i] == '?') || d[at + i] == p[i])) i++;
    if (i == plen) return d + at;
  }
  return nullptr;
}

const void *mem_find_hex_pattern(const void *data, size_t len, const char *hex_text)
{
  if (hex_text == nullptr) return nullptr;
  const void *found = nullptr;
  if (strchr(hex_text, '?') == nullptr) {
    size_t n = 0;
    void *bytes = str_hex2bin_dup(hex_text, &n);
    if (bytes == nullptr) return nullptr;
    found = mem_find_bytes(data, len, bytes, n);
    os_free(bytes);
  } else {
    uint8_t *bytes = nullptr;
    char *mask = nullptr;
    int n = 0;
    if (str_hex_mask_dup(hex_text, &bytes, &n, &mask) < 0) return nullptr;
    found = mem_find_masked(data, len, bytes, size_t(n), mask);
    os_free(bytes);
    os_free(mask);
  }
  return found;
}

}  // extern "C"
