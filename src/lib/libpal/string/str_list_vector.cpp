/* String vectors (growable arrays of strings with behaviour flags), the
 * splitters that fill them, and the simple owning string list. Split items
 * point into the vector's private copy of the text unless the vector owns
 * copies of its strings. */
#include <string.h>
#include <strings.h>

#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/string/str_list.h"

namespace {

/* The item array grows by the container rule (16, then x4, then x2). */
int grow_items(str_vector *v)
{
  void *items = v->items;
  if (pl_array_grow(&items, &v->capacity, sizeof(char *)) != 0) return -1;
  v->items = (char **)items;
  return 0;
}

/* Frees owned strings and forgets the items; the array and split copy stay. */
void drop_items(str_vector *vec)
{
  if (vec->flags & STR_VEC_F_OWN) {
    for (uint64_t i = 0; i < vec->count; i++) os_free(vec->items[i]);
  }
  vec->count = 0;
}

/* Copies text into the vector's split buffer, reusing it when large enough. */
char *load_split_buf(str_vector *vec, const char *text)
{
  size_t need = strlen(text) + 1;
  if (vec->split_buf == nullptr || vec->split_size < need) {
    char *p = (char *)os_malloc(need);
    if (p == nullptr) return nullptr;
    os_free(vec->split_buf);
    vec->split_buf = p;
    vec->split_size = need;
  }
  memcpy(vec->split_buf, text, need);
  return vec->split_buf;
}

/* A NULL after the last item, so the items can serve as an argv. */
int terminate_items(str_vector *vec)
{
  if (vec->count >= vec->capacity) {
    uint64_t cap = vec->capacity ? vec->capacity * 2 : 16;
    void *p = os_realloc(vec->items, cap * sizeof(char *));
    if (p == nullptr) return -1;
    vec->items = (char **)p;
    vec->capacity = cap;
  }
  vec->items[vec->count] = nullptr;
  return 0;
}

/* Removes one enclosing pair of the same quote character. */
char *unquote_token(char *tok, const char *quotes)
{
  size_t len = strlen(tok);
  if (len >= 2 && tok[0] == tok[len - 1] && strchr(quotes, tok[0]) != nullptr) {
    tok[len - 1] = '\0';
    return tok + 1;
  }
  return tok;
}

int list_grow(str_list *list)
{
  uint64_t cap = list->capacity ? list->capacity * 2 : 8;
  void *p = os_realloc(list->items, (cap + 1) * sizeof(char *));
  if (p == nullptr) return -1;
  list->items = (char **)p;
  memset(list->items + list->capacity + 1, 0, (cap - list->capacity) * sizeof(char *));
  list->capacity = cap;
  return 0;
}

}  // namespace

extern "C" {

void str_vector_init(str_vector *vec, uint32_t flags)
{
  if (vec == nullptr) return;
  memset(vec, 0, sizeof(*vec));
  vec->flags = flags;
}

str_vector *str_vector_new(uint32_t flags)
{
  auto *vec = (str_vector *)os_malloc0(sizeof(str_vector));
  if (vec == nullptr) return nullptr;
  vec->flags = flags;
  vec->heap = 1;
  return vec;
}

void str_vector_clear(str_vector *vec)
{
  if (vec == nullptr) return;
  drop_items(vec);
  os_free(vec->items);
  os_free(vec->split_buf);
  vec->items = nullptr;
  vec->capacity = 0;
  vec->split_buf = nullptr;
  vec->split_size = 0;
}

void str_vector_free(str_vector *vec)
{
  if (vec == nullptr) return;
  str_vector_clear(vec);
  if (vec->heap) os_free(vec);
}

int str_vector_push_back(str_vector *vec, const char *s)
{
  const char *str = s;
  PL_CHK_ASSERT(str!=NULL, -1);
  if (vec == nullptr) return -1;
  if ((vec->flags & STR_VEC_F_SKIP_EMPTY) && *s == '\0') return 0;
  if ((vec->flags & STR_VEC_F_UNIQUE) && str_vector_find(vec, s) >= 0) return 0;
  if (vec->count >= vec->capacity && grow_items(vec) != 0) return -1;
  char *item = const_cast<char *>(s);
  if (vec->flags & STR_VEC_F_OWN) {
    item = os_strdup(s);
    if (item == nullptr) return -1;
  }
  vec->items[vec->count++] = item;
  return 0;
}

int64_t str_vector_find(const str_vector *vec, const char *s)
{
  if (vec == nullptr || s == nullptr) return -1;
  auto cmp = (vec->flags & STR_VEC_F_NOCASE) ? strcasecmp : strcmp;
  for (uint64_t i = 0; i < vec->count; i++)
    if (cmp(vec->items[i], s) == 0) return (int64_t)i;
  return -1;
}

void str_vector_sort(str_vector *vec)
{
  if (vec == nullptr || vec->count < 2) return;
  pl_qsort(vec->items, vec->count, sizeof(char *), cmp_flag_get_proc(vec->flags, nullptr, 0));
}

char **str_vector_dup_items(const str_vector *vec)
{
  if (vec == nullptr) return nullptr;
  auto **v = (char **)os_malloc0((vec->count + 1) * sizeof(char *));
  if (v == nullptr) return nullptr;
  for (uint64_t i = 0; i < vec->count; i++) {
    v[i] = os_strdup(vec->items[i]);
    if (v[i] == nullptr) {
      for (uint64_t j = 0; j < i; j++) os_free(v[j]);
      os_free(v);
      return nullptr;
    }
  }
  return v;
}

int str_vector_split_n(const char *text, const char *delims, int multi, int limit, str_vector *vec)
{
  if (vec == nullptr) return -1;
  drop_items(vec);
  if (text == nullptr || delims == nullptr) return -1;
  char *cursor = load_split_buf(vec, text);
  if (cursor == nullptr) return -1;
  if (limit == 1) {
    if (str_vector_push_back(vec, cursor) != 0) return -1;
    return terminate_items(vec);
  }
  int taken = 0;
  while (limit <= 1 || taken < limit - 1) {
    char *tok = multi ? str_sep_str(&cursor, delims) : strsep(&cursor, delims);
    if (tok == nullptr) break;
    if (str_vector_push_back(vec, tok) != 0) return -1;
    taken++;
  }
  /* The remainder after the last delimiter used is the limited last item. */
  if (limit > 1 && cursor != nullptr && str_vector_push_back(vec, cursor) != 0) return -1;
  return terminate_items(vec);
}

int str_vector_split(const char *text, const char *delims, str_vector *vec)
{
  return str_vector_split_n(text, delims, 0, 0, vec);
}

/* Delimiters inside a quoted section do not split. Any quote character opens
 * a section and the next one closes it, so a doubled quote inside a section
 * (close and reopen) keeps it open and an empty pair "" is one empty item. */
int str_split_escape(const char *text, const char *delims, const char *quotes, str_vector *vec)
{
  if (vec == nullptr) return -1;
  drop_items(vec);
  if (text == nullptr || delims == nullptr) return -1;
  if (quotes == nullptr || *quotes == '\0' || strpbrk(text, quotes) == nullptr)
    return str_vector_split_n(text, delims, 0, 0, vec);
  if (str_count_set(text, quotes) % 2 != 0) {
    LOGE("pal", "syntax error\n");
    return -1;
  }
  char *buf = load_split_buf(vec, text);
  if (buf == nullptr) return -1;
  bool quoted = false;
  char *tok = buf;
  for (char *p = buf; *p; p++) {
    if (strchr(quotes, *p) != nullptr) {
      quoted = !quoted;
    } else if (!quoted && strchr(delims, *p) != nullptr) {
      *p = '\0';
      if (str_vector_push_back(vec, unquote_token(tok, quotes)) != 0) return -1;
      tok = p + 1;
    }
  }
  if (*tok != '\0' && str_vector_push_back(vec, unquote_token(tok, quotes)) != 0) return -1;
  return terminate_items(vec);
}

str_list *str_list_new(uint64_t capacity, uint32_t flags)
{
  auto *list = (str_list *)os_malloc0(sizeof(str_list));
  if (list == nullptr) return nullptr;
  list->items = (char **)os_malloc0((capacity + 1) * sizeof(char *));
  if (list->items == nullptr) {
    os_free(list);
    return nullptr;
  }
  list->capacity = capacity;
  list->flags = flags;
  return list;
}

int str_list_push(str_list *list, const char *s)
{
  if (list == nullptr || s == nullptr) return -1;
  if (list->count >= list->capacity && list_grow(list) != 0) return -1;
  char *item = const_cast<char *>(s);
  if (list->flags & 1) {
    item = os_strdup(s);
    if (item == nullptr) return -1;
  }
  list->items[list->count++] = item;
  list->items[list->count] = nullptr;
  return 0;
}

void str_list_truncate(str_list *list, uint64_t first)
{
  if (list == nullptr || first >= list->count) return;
  for (uint64_t i = first; i < list->count; i++) {
    if (list->flags & 1) os_free(list->items[i]);
    list->items[i] = nullptr;
  }
  list->count = first;
}

void str_list_free(str_list *list)
{
  if (list == nullptr) return;
  str_list_truncate(list, 0);
  os_free(list->items);
  os_free(list);
}

str_list *str_list_split(const char *text, const char *delims)
{
  if (text == nullptr || delims == nullptr) return nullptr;
  char *copy = os_strdup(text);
  if (copy == nullptr) return nullptr;
  str_list *list = str_list_new(8, 1);
  char *cursor = copy;
  for (char *tok; list != nullptr && (tok = strsep(&cursor, delims)) != nullptr;) {
    if (str_list_push(list, tok) != 0) {
      str_list_free(list);
      list = nullptr;
    }
  }
  os_free(copy);
  return list;
}

}  // extern "C"
