/* Virtual-file driver 2: an anonymous temporary file of the C library; the
 * path and the open flags are ignored. */
#include <stdio.h>

#include "libpal/env/os_malloc.h"
#include "libpal/vfile/vfile_int.h"

namespace {

/* The C library wants a positioning call between output and input on one
 * stream; the record remembers which one came last. */
struct tmp_file {
  FILE *fp;
  int last; /* 0 none, 1 read, 2 write */
};

tmp_file *tf(void *h) { return static_cast<tmp_file *>(h); }

void switch_to(tmp_file *t, int op)
{
  if (t->last != 0 && t->last != op) fseeko(t->fp, 0, SEEK_CUR);
  t->last = op;
}

void *tmp_open(void *, const char *, uint32_t)
{
  auto *t = static_cast<tmp_file *>(os_malloc(sizeof(tmp_file)));
  if (t == nullptr) return nullptr;
  t->fp = tmpfile();
  t->last = 0;
  if (t->fp == nullptr) {
    os_free(t);
    return nullptr;
  }
  return t;
}
int tmp_close(void *h)
{
  int r = fclose(tf(h)->fp) == 0 ? 0 : -1;
  os_free(h);
  return r;
}
int64_t tmp_size(void *) { return 0; }
int64_t tmp_seek(void *h, int64_t offset, int whence)
{
  tf(h)->last = 0;
  if (fseeko(tf(h)->fp, offset, whence) != 0) return -1;
  return ftello(tf(h)->fp);
}
int64_t tmp_read(void *h, void *buf, uint64_t n)
{
  switch_to(tf(h), 1);
  size_t r = fread(buf, 1, n, tf(h)->fp);
  return r == 0 && ferror(tf(h)->fp) ? -1 : static_cast<int64_t>(r);
}
int64_t tmp_write(void *h, const void *data, uint64_t n)
{
  switch_to(tf(h), 2);
  size_t r = fwrite(data, 1, n, tf(h)->fp);
  return r == 0 && n != 0 ? -1 : static_cast<int64_t>(r);
}
int tmp_flush(void *h) { return fflush(tf(h)->fp) == 0 ? 0 : -1; }

}  // namespace

extern "C" const qnile_drv_ops g_qnile_tmp_ops = {
    nullptr, nullptr, tmp_open, tmp_close, tmp_size, tmp_seek, tmp_read, tmp_write, tmp_flush, nullptr,
};
