/* The ini backend's dictionary. Lookups scan every slot and compare hash and
 * key: files are small and slot order is the order entries are written back,
 * so no index is kept beside the arrays. */
#include "libconf/ini/dictionary.h"

#include <string.h>

#include "libpal/env/os_malloc.h"

namespace {

char *dup_or_null(const char *text) { return text != nullptr ? os_strdup(text) : nullptr; }

/* Doubles the five arrays; on any failure the old arrays stay in place. */
bool grow(ini_dictionary *d)
{
  const uint64_t size = d->size * 2;
  auto **values = static_cast<char **>(os_malloc0(size * sizeof(char *)));
  auto **keys = static_cast<char **>(os_malloc0(size * sizeof(char *)));
  auto **comments = static_cast<char **>(os_malloc0(size * sizeof(char *)));
  auto *hashes = static_cast<uint32_t *>(os_malloc0(size * sizeof(uint32_t)));
  auto *lines = static_cast<int32_t *>(os_malloc0(size * sizeof(int32_t)));
  if (values == nullptr || keys == nullptr || comments == nullptr || hashes == nullptr || lines == nullptr) {
    os_free(values);
    os_free(keys);
    os_free(comments);
    os_free(hashes);
    os_free(lines);
    return false;
  }
  memcpy(values, d->values, d->size * sizeof(char *));
  memcpy(keys, d->keys, d->size * sizeof(char *));
  memcpy(comments, d->comments, d->size * sizeof(char *));
  memcpy(hashes, d->hashes, d->size * sizeof(uint32_t));
  memcpy(lines, d->lines, d->size * sizeof(int32_t));
  os_free(d->values);
  os_free(d->keys);
  os_free(d->comments);
  os_free(d->hashes);
  os_free(d->lines);
  d->values = values;
  d->keys = keys;
  d->comments = comments;
  d->hashes = hashes;
  d->lines = lines;
  d->size = size;
  return true;
}

void free_slot(ini_dictionary *d, uint64_t i)
{
  os_free(d->keys[i]);
  os_free(d->values[i]);
  os_free(d->comments[i]);
  d->keys[i] = nullptr;
  d->values[i] = nullptr;
  d->comments[i] = nullptr;
  d->hashes[i] = 0;
  d->lines[i] = 0;
  d->n--;
}

}  // namespace

uint32_t ini_dict_hash(const char *key)
{
  if (key == nullptr) return 0;
  uint32_t h = 0;
  for (const char *p = key; *p != '\0'; p++) {
    h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

ini_dictionary *ini_dict_new(uint64_t size)
{
  if (size < INI_DICT_MIN_SIZE) size = INI_DICT_MIN_SIZE;
  auto *d = static_cast<ini_dictionary *>(os_malloc0(sizeof(ini_dictionary)));
  if (d == nullptr) return nullptr;
  d->size = size;
  d->values = static_cast<char **>(os_malloc0(size * sizeof(char *)));
  d->keys = static_cast<char **>(os_malloc0(size * sizeof(char *)));
  d->comments = static_cast<char **>(os_malloc0(size * sizeof(char *)));
  d->hashes = static_cast<uint32_t *>(os_malloc0(size * sizeof(uint32_t)));
  d->lines = static_cast<int32_t *>(os_malloc0(size * sizeof(int32_t)));
  if (d->values == nullptr || d->keys == nullptr || d->comments == nullptr || d->hashes == nullptr ||
      d->lines == nullptr) {
    ini_dict_free(d);
    return nullptr;
  }
  return d;
}

void ini_dict_free(ini_dictionary *d)
{
  if (d == nullptr) return;
  for (uint64_t i = 0; i < d->size && d->keys != nullptr; i++) {
    os_free(d->keys[i]);
    if (d->values != nullptr) os_free(d->values[i]);
    if (d->comments != nullptr) os_free(d->comments[i]);
  }
  os_free(d->values);
  os_free(d->keys);
  os_free(d->comments);
  os_free(d->hashes);
  os_free(d->lines);
  os_free(d->trailing_comment);
  for (int32_t i = 0; i < d->nfaults; i++) {
    os_free(d->faults[i].section);
    os_free(d->faults[i].text);
  }
  os_free(d->faults);
  os_free(d);
}

int64_t ini_dict_find(const ini_dictionary *d, const char *key)
{
  if (d == nullptr || key == nullptr) return -1;
  const uint32_t h = ini_dict_hash(key);
  for (uint64_t i = 0; i < d->size; i++) {
    if (d->keys[i] != nullptr && d->hashes[i] == h && strcmp(d->keys[i], key) == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

const char *ini_dict_get(const ini_dictionary *d, const char *key, const char *def)
{
  const int64_t i = ini_dict_find(d, key);
  return i < 0 ? def : d->values[i];
}

const char *ini_dict_get_comment(const ini_dictionary *d, const char *key)
{
  const int64_t i = ini_dict_find(d, key);
  return i < 0 ? nullptr : d->comments[i];
}

int ini_dict_set(ini_dictionary *d, const char *key, const char *value, const char *comment)
{
  if (d == nullptr || key == nullptr) return -1;
  if (d->n > 0) {
    const int64_t i = ini_dict_find(d, key);
    if (i >= 0) {
      char *copy = dup_or_null(value);
      if (value != nullptr && copy == nullptr) return -1;
      os_free(d->values[i]);
      d->values[i] = copy;
      return 0;
    }
  }
  if (static_cast<uint64_t>(d->n) >= d->size && !grow(d)) return -1;

  char *k = os_strdup(key);
  char *v = dup_or_null(value);
  char *c = dup_or_null(comment);
  if (k == nullptr || (value != nullptr && v == nullptr) || (comment != nullptr && c == nullptr)) {
    os_free(k);
    os_free(v);
    os_free(c);
    return -1;
  }
  /* The first free slot at n or after it, wrapping: after deletions the
   * holes below n are reused only once the top is full. */
  uint64_t i = static_cast<uint64_t>(d->n);
  while (d->keys[i] != nullptr) i = (i + 1) % d->size;
  d->keys[i] = k;
  d->values[i] = v;
  d->comments[i] = c;
  d->hashes[i] = ini_dict_hash(key);
  d->n++;
  return 0;
}

int32_t ini_dict_line(const ini_dictionary *d, const char *key)
{
  const int64_t i = ini_dict_find(d, key);
  return i < 0 ? 0 : d->lines[i];
}

void ini_dict_set_line(ini_dictionary *d, const char *key, int32_t line)
{
  if (const int64_t i = ini_dict_find(d, key); i >= 0) d->lines[i] = line;
}

void ini_dict_unset(ini_dictionary *d, const char *key)
{
  const int64_t i = ini_dict_find(d, key);
  if (i >= 0) free_slot(d, static_cast<uint64_t>(i));
}

int ini_dict_rekey(ini_dictionary *d, uint64_t i, const char *key)
{
  if (d == nullptr || i >= d->size || d->keys[i] == nullptr || key == nullptr) return -1;
  char *k = os_strdup(key);
  if (k == nullptr) return -1;
  os_free(d->keys[i]);
  d->keys[i] = k;
  d->hashes[i] = ini_dict_hash(k);
  return 0;
}

void ini_dict_set_trailing(ini_dictionary *d, char *text)
{
  os_free(d->trailing_comment);
  d->trailing_comment = text;
}

void ini_dict_add_fault(ini_dictionary *d, int32_t kind, int32_t line, int32_t earlier, const char *section,
                        const char *text)
{
  if (d == nullptr) return;
  if (d->faults_total < INT32_MAX) d->faults_total++;
  if (d->nfaults >= INI_LINE_FAULTS_MAX) return;
  if (d->faults == nullptr) {
    d->faults = static_cast<ini_line_fault *>(os_malloc0(INI_LINE_FAULTS_MAX * sizeof(ini_line_fault)));
    if (d->faults == nullptr) return;
  }
  char *s = os_strdup(section != nullptr ? section : "");
  char *t = os_strdup(text != nullptr ? text : "");
  if (s == nullptr || t == nullptr) {
    os_free(s);
    os_free(t);
    return;
  }
  d->faults[d->nfaults++] = {kind, line, earlier, s, t};
}

int ini_dict_nsections(const ini_dictionary *d)
{
  if (d == nullptr) return 0;
  int count = 0;
  for (uint64_t i = 0; i < d->size; i++) {
    if (d->keys[i] != nullptr && strchr(d->keys[i], '\t') == nullptr) count++;
  }
  return count;
}

const char *ini_dict_section_name(const ini_dictionary *d, int n)
{
  if (d == nullptr || n < 0) return nullptr;
  for (uint64_t i = 0; i < d->size; i++) {
    if (d->keys[i] != nullptr && strchr(d->keys[i], '\t') == nullptr && n-- == 0) return d->keys[i];
  }
  return nullptr;
}
