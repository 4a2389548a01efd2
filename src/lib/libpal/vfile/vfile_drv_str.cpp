/* Virtual-file driver 1: reads a NUL-terminated text in memory (not copied,
 * so it must outlive the file), and the text cursor it shares with the
 * command-output driver. */
#include <stdio.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/vfile/vfile_int.h"

extern "C" {

int64_t qnile_text_seek(qnile_text_cursor *c, int64_t offset, int whence)
{
  int64_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<int64_t>(c->pos);
      break;
    case SEEK_END:
      base = static_cast<int64_t>(c->len);
      break;
    default:
      return static_cast<int64_t>(c->pos);
  }
  /* A position before the text would make the next read copy from outside it. */
  int64_t pos;
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) return -1;
  c->pos = static_cast<uint64_t>(pos);
  return pos;
}

int64_t qnile_text_read(qnile_text_cursor *c, void *buf, uint64_t n)
{
  if (c->pos >= c->len) return 0;
  uint64_t k = c->len - c->pos < n ? c->len - c->pos : n;
  memcpy(buf, c->text + c->pos, k);
  c->pos += k;
  return static_cast<int64_t>(k);
}

}  // extern "C"

namespace {

qnile_text_cursor *cur(void *h) { return static_cast<qnile_text_cursor *>(h); }

void *str_open(void *, const char *text, uint32_t)
{
  if (text == nullptr) return nullptr;
  auto *c = static_cast<qnile_text_cursor *>(os_malloc(sizeof(qnile_text_cursor)));
  if (c != nullptr) *c = {text, 0, strlen(text)};
  return c;
}
int str_close(void *h)
{
  os_free(h);
  return 0;
}
int64_t str_size(void *h) { return static_cast<int64_t>(cur(h)->len); }
int64_t str_seek(void *h, int64_t offset, int whence) { return qnile_text_seek(cur(h), offset, whence); }
int64_t str_read(void *h, void *buf, uint64_t n) { return qnile_text_read(cur(h), buf, n); }

}  // namespace

extern "C" const qnile_drv_ops g_qnile_str_ops = {
    nullptr, nullptr, str_open, str_close, str_size, str_seek, str_read, nullptr, nullptr, nullptr,
};
