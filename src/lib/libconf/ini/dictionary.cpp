/* The ini backend's dictionary. Slot order is the order entries are written
 * back, so slots are never moved; a hash index beside them finds a key's slot
 * without a scan, as a client's file may hold any number of keys. */
#include "libconf/ini/dictionary.h"

#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"

namespace {

thread_local uint64_t t_probes = 0;

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

/* SipHash-1-3 of the key under a secret drawn once per process: the index
 * place of a key cannot be foreseen by whoever writes the file (the stored
 * one-at-a-time hash can be steered to collide at will). */
uint64_t place_hash(const char *key)
{
  static const uint64_t k0 = memory_random_next(), k1 = memory_random_next();
  uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  const size_t len = strlen(key);
  const char *p = key;
  for (size_t left = len; left >= 8; left -= 8, p += 8) {
    uint64_t m;
    memcpy(&m, p, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
  for (size_t j = 0; j < len % 8; j++) last |= static_cast<uint64_t>(static_cast<unsigned char>(p[j])) << (8 * j);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 3; r++) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

/* Cells for size slots: a power of two at least one and a half times size,
 * so the table is never more than two thirds full (half for the usual
 * power-of-two sizes). */
uint64_t index_cells(uint64_t size)
{
  uint64_t cells = 256;
  while (cells < size + size / 2) cells *= 2;
  return cells;
}

void index_insert(uint32_t *index, uint64_t mask, const char *key, uint64_t slot)
{
  uint64_t at = place_hash(key) & mask;
  while (index[at] != 0) at = (at + 1) & mask;
  index[at] = static_cast<uint32_t>(slot + 1);
}

/* Takes slot (whose key is still in place) out of the index, moving later
 * cells of its probe run back so no run is broken (no tombstones). */
void index_remove(ini_dictionary *d, uint64_t slot)
{
  const uint64_t mask = d->index_mask;
  uint64_t hole = place_hash(d->keys[slot]) & mask;
  while (d->index[hole] != slot + 1) hole = (hole + 1) & mask;
  for (uint64_t j = (hole + 1) & mask; d->index[j] != 0; j = (j + 1) & mask) {
    const uint64_t home = place_hash(d->keys[d->index[j] - 1]) & mask;
    /* A cell stays when its home lies cyclically in (hole, j]. */
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    d->index[hole] = d->index[j];
    hole = j;
  }
  d->index[hole] = 0;
}

char *dup_or_null(const char *text) { return text != nullptr ? os_strdup(text) : nullptr; }

/* Doubles the five arrays and rebuilds the index for them; on any failure
 * the old arrays and index stay in place. */
bool grow(ini_dictionary *d)
{
  const uint64_t size = d->size * 2;
  /* Slot numbers plus one must fit an index cell. */
  if (size >= UINT32_MAX) return false;
  const uint64_t cells = index_cells(size);
  auto *index = static_cast<uint32_t *>(os_malloc0(cells * sizeof(uint32_t)));
  if (index == nullptr) return false;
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
    os_free(index);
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
  os_free(d->index);
  d->index = index;
  d->index_mask = cells - 1;
  for (uint64_t i = 0; i < size; i++)
    if (d->keys[i] != nullptr) index_insert(d->index, d->index_mask, d->keys[i], i);
  return true;
}

void free_slot(ini_dictionary *d, uint64_t i)
{
  index_remove(d, i);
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
  if (size >= UINT32_MAX) return nullptr;
  auto *d = static_cast<ini_dictionary *>(os_malloc0(sizeof(ini_dictionary)));
  if (d == nullptr) return nullptr;
  d->size = size;
  d->values = static_cast<char **>(os_malloc0(size * sizeof(char *)));
  d->keys = static_cast<char **>(os_malloc0(size * sizeof(char *)));
  d->comments = static_cast<char **>(os_malloc0(size * sizeof(char *)));
  d->hashes = static_cast<uint32_t *>(os_malloc0(size * sizeof(uint32_t)));
  d->lines = static_cast<int32_t *>(os_malloc0(size * sizeof(int32_t)));
  const uint64_t cells = index_cells(size);
  d->index = static_cast<uint32_t *>(os_malloc0(cells * sizeof(uint32_t)));
  d->index_mask = cells - 1;
  if (d->values == nullptr || d->keys == nullptr || d->comments == nullptr || d->hashes == nullptr ||
      d->lines == nullptr || d->index == nullptr) {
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
  os_free(d->index);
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
  /* The whole probe run is looked at: a rekey may have given two slots one
   * key, and the lowest slot is the one a scan in slot order would find. */
  int64_t found = -1;
  for (uint64_t at = place_hash(key) & d->index_mask; d->index[at] != 0; at = (at + 1) & d->index_mask) {
    t_probes++;
    const uint64_t i = d->index[at] - 1;
    if (d->hashes[i] == h && strcmp(d->keys[i], key) == 0 && (found < 0 || i < static_cast<uint64_t>(found)))
      found = static_cast<int64_t>(i);
  }
  return found;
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
  index_insert(d->index, d->index_mask, k, i);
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
  index_remove(d, i);
  os_free(d->keys[i]);
  d->keys[i] = k;
  d->hashes[i] = ini_dict_hash(k);
  index_insert(d->index, d->index_mask, k, i);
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

uint64_t ini_dict_probes(void) { return t_probes; }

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
