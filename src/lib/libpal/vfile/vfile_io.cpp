/* Reading, writing, seeking and flushing a virtual file through its buffer.
 * The buffer is either a read buffer (unread bytes in [rpos, rend)) or a
 * write buffer (pending bytes in [wbase, wpos)), never both at once. */
#include <stdio.h>
#include <string.h>

#include "libpal/pal.h"
#include "libpal/vfile/vfile_int.h"

namespace {

uint64_t unread(const VFILE *f) { return f->rpos != nullptr ? static_cast<uint64_t>(f->rend - f->rpos) : 0; }
void drop_read(VFILE *f) { f->rpos = f->rend = nullptr; }
void drop_write(VFILE *f) { f->wbase = f->wpos = f->wend = nullptr; }
bool pending_write(const VFILE *f) { return f->wpos != f->wbase; }

struct file_guard {
  VFILE *f;
  explicit file_guard(VFILE *file) : f(file) { qnlock(f); }
  ~file_guard() { qnunlock(f); }
  file_guard(const file_guard &) = delete;
  file_guard &operator=(const file_guard &) = delete;
};

/* Unread buffered bytes go back to the driver, so its position is the one
 * the caller has reached. Drivers that cannot seek (pipes) lose them, as the
 * C library's streams do. */
void give_back_read(VFILE *f)
{
  uint64_t n = unread(f);
  if (n != 0 && f->ops->seek != nullptr) f->ops->seek(f->handle, -static_cast<int64_t>(n), SEEK_CUR);
  drop_read(f);
}

/* Before a driver read: pending writes out, then the checks. 0 or -1. */
int prepare_read(VFILE *f)
{
  if (f->wbase != nullptr) {
    bool failed = pending_write(f) && __qnile_writv(f, nullptr, 0) < 0;
    drop_write(f);
    if (failed) return -1;
  }
  if (f->flags & VFILE_F_NO_READ) {
    f->flags |= VFILE_F_ERR;
    return -1;
  }
  if (f->flags & VFILE_F_EOF) return -1;
  if (f->ops->read == nullptr) {
    f->flags |= VFILE_F_ERR;
    return -1;
  }
  return 0;
}

/* One driver result: the end-of-file or error flag for 0 or a negative count. */
bool read_ok(VFILE *f, int64_t r)
{
  if (r > 0) return true;
  f->flags |= r == 0 ? VFILE_F_EOF : VFILE_F_ERR;
  return false;
}

/* Delivers up to n (>= 1) bytes into dst with the read buffer empty: n - 1
 * bytes straight from the driver, then a buffer's worth of which the first
 * byte completes dst and the rest stays buffered. The direct read is skipped
 * when it would ask for 0 bytes, since a driver answers that with 0, which
 * would read as end of file. Returns the bytes delivered. */
uint64_t fill(VFILE *f, uint8_t *dst, uint64_t n)
{
  uint64_t direct = n - 1;
  if (direct != 0) {
    int64_t r = f->ops->read(f->handle, dst, direct);
    if (!read_ok(f, r)) return 0;
    if (static_cast<uint64_t>(r) < direct) return static_cast<uint64_t>(r);
  }
  int64_t r = f->ops->read(f->handle, f->buf, f->buf_size);
  if (!read_ok(f, r)) return direct;
  dst[direct] = f->buf[0];
  f->rpos = f->buf + 1;
  f->rend = f->buf + r;
  return n;
}

int getc_raw(VFILE *f)
{
  if (f->rpos != nullptr && f->rpos < f->rend) return *f->rpos++;
  if (prepare_read(f) < 0) return -1;
  uint8_t c;
  return fill(f, &c, 1) == 1 ? c : -1;
}

bool total_bytes(VFILE *f, size_t size, size_t count, uint64_t *total)
{
  if (__builtin_mul_overflow(static_cast<uint64_t>(size), static_cast<uint64_t>(count), total)) {
    f->flags |= VFILE_F_ERR;
    return false;
  }
  return true;
}

uint64_t read_binary(VFILE *f, uint8_t *dst, uint64_t total)
{
  uint64_t left = total;
  uint64_t take = unread(f) < left ? unread(f) : left;
  if (take != 0) {
    memcpy(dst, f->rpos, take);
    f->rpos += take;
    dst += take;
    left -= take;
  }
  while (left != 0 && prepare_read(f) == 0) {
    uint64_t got = fill(f, dst, left);
    if (got == 0) break;
    dst += got;
    left -= got;
  }
  return total - left;
}

/* Text mode drops every carriage return, wherever it stands. */
uint64_t read_text(VFILE *f, uint8_t *dst, uint64_t total)
{
  uint64_t got = 0;
  while (got < total) {
    if (unread(f) == 0) {
      int c = getc_raw(f);
      if (c < 0) break;
      if (c != '\r') dst[got++] = static_cast<uint8_t>(c);
      continue;
    }
    while (f->rpos < f->rend && got < total) {
      uint8_t c = *f->rpos++;
      if (c != '\r') dst[got++] = c;
    }
  }
  return got;
}

}  // namespace

extern "C" {

void qnlock(VFILE *f)
{
  PL_ASSERT(f!=NULL);
  PL_ASSERT(f->magic==VFILE_MAGIC);
  mutex_lock(f->lock);
}

void qnunlock(VFILE *f) { mutex_unlock(f->lock); }

int64_t __qnile_writv(VFILE *f, const uint8_t *data, uint64_t n)
{
  const uint8_t *buffered = f->wbase;
  uint64_t nbuf = f->wbase != nullptr ? static_cast<uint64_t>(f->wpos - f->wbase) : 0;
  if (f->wbase != nullptr) f->wpos = f->wbase;
  struct piece {
    const uint8_t *p;
    uint64_t n;
  } pieces[2] = {{buffered, nbuf}, {data, n}};
  for (int i = 0; i < 2; ++i) {
    uint64_t done = 0;
    while (done < pieces[i].n) {
      int64_t r = f->ops->write != nullptr ? f->ops->write(f->handle, pieces[i].p + done, pieces[i].n - done) : -1;
      /* A driver that takes nothing would be retried for ever: a failure. */
      if (r <= 0) {
        f->flags |= VFILE_F_ERR;
        return i == 0 ? -1 : static_cast<int64_t>(done);
      }
      done += static_cast<uint64_t>(r);
    }
  }
  return static_cast<int64_t>(n);
}

size_t qnread_unlock(void *buf, size_t size, size_t count, VFILE *f)
{
  uint64_t total;
  if (size == 0 || count == 0 || !total_bytes(f, size, count, &total)) return 0;
  uint8_t *dst = static_cast<uint8_t *>(buf);
  uint64_t got = (f->flags & VFILE_F_BINARY) ? read_binary(f, dst, total) : read_text(f, dst, total);
  return got == total ? count : static_cast<size_t>(got / size);
}

size_t qnread(void *buf, size_t size, size_t count, VFILE *f)
{
  file_guard g(f);
  return qnread_unlock(buf, size, count, f);
}

int qngetc_unlock(VFILE *f)
{
  int c = getc_raw(f);
  if (!(f->flags & VFILE_F_BINARY))
    while (c == '\r') c = getc_raw(f);
  return c;
}

int qngetc(VFILE *f)
{
  file_guard g(f);
  return qngetc_unlock(f);
}

char *qngets_unlock(char *text, int n, VFILE *f)
{
  if (n <= 0) return nullptr;
  char *p = text;
  uint64_t room = static_cast<uint64_t>(n) - 1;
  while (room != 0) {
    uint64_t avail = unread(f);
    if (avail != 0) {
      uint64_t k = avail < room ? avail : room;
      const uint8_t *lf = static_cast<const uint8_t *>(memchr(f->rpos, '\n', k));
      if (lf != nullptr) k = static_cast<uint64_t>(lf - f->rpos) + 1;
      memcpy(p, f->rpos, k);
      f->rpos += k;
      p += k;
      room -= k;
      if (lf != nullptr) break;
      continue;
    }
    int c = qngetc_unlock(f);
    if (c < 0) {
      if (p == text) return nullptr;
      break;
    }
    *p++ = static_cast<char>(c);
    --room;
    if (c == '\n') break;
  }
  *p = '\0';
  size_t len = static_cast<size_t>(p - text);
  if (len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n') {
    text[len - 2] = '\n';
    text[len - 1] = '\0';
  } else if (len >= 1 && text[len - 1] == '\r') {
    text[len - 1] = '\0';
  }
  return text;
}

char *qngets(char *text, int n, VFILE *f)
{
  file_guard g(f);
  return qngets_unlock(text, n, f);
}

size_t qnwrite_unlock(const void *data, size_t size, size_t count, VFILE *f)
{
  uint64_t total;
  if (size == 0 || count == 0 || !total_bytes(f, size, count, &total)) return 0;
  if (f->wbase == nullptr) {
    if (f->flags & VFILE_F_NO_WRITE) {
      f->flags |= VFILE_F_ERR;
      return 0;
    }
    /* Reading moved the driver ahead of the caller: the write goes where
     * the caller stands. */
    give_back_read(f);
    f->wbase = f->wpos = f->buf;
    f->wend = f->buf + f->buf_size;
  }
  if (total <= static_cast<uint64_t>(f->wend - f->wpos)) {
    memcpy(f->wpos, data, total);
    f->wpos += total;
    return count;
  }
  int64_t r = __qnile_writv(f, static_cast<const uint8_t *>(data), total);
  if (r < 0) return 0;
  return static_cast<uint64_t>(r) == total ? count : static_cast<size_t>(static_cast<uint64_t>(r) / size);
}

size_t qnwrite(const void *data, size_t size, size_t count, VFILE *f)
{
  file_guard g(f);
  return qnwrite_unlock(data, size, count, f);
}

int qnflush_unlock(VFILE *f)
{
  if (f->wbase != nullptr && pending_write(f) && __qnile_writv(f, nullptr, 0) < 0) {
    drop_write(f);
    drop_read(f);
    return -1;
  }
  drop_write(f);
  give_back_read(f);
  return 0;
}

int qnseek_unlock(VFILE *f, int64_t offset, int whence)
{
  if (whence == SEEK_CUR) offset -= static_cast<int64_t>(unread(f));
  if (f->wbase != nullptr) {
    bool failed = pending_write(f) && __qnile_writv(f, nullptr, 0) < 0;
    drop_write(f);
    if (failed) return -1;
  }
  if (f->ops->seek == nullptr || f->ops->seek(f->handle, offset, whence) < 0) return -1;
  drop_read(f);
  f->flags &= ~static_cast<uint32_t>(VFILE_F_EOF);
  return 0;
}

int qnseek(VFILE *f, int64_t offset, int whence)
{
  file_guard g(f);
  return qnseek_unlock(f, offset, whence);
}

int64_t qntell_unlock(VFILE *f)
{
  if (f->wbase != nullptr && pending_write(f) && __qnile_writv(f, nullptr, 0) < 0) return -1;
  if (f->ops->seek == nullptr) return -1;
  int64_t pos = f->ops->seek(f->handle, 0, SEEK_CUR);
  if (pos < 0) return -1;
  return pos - static_cast<int64_t>(unread(f));
}

int64_t qntell(VFILE *f)
{
  file_guard g(f);
  return qntell_unlock(f);
}

int qneof(VFILE *f)
{
  file_guard g(f);
  return (f->flags & VFILE_F_EOF) != 0;
}

int qnerror(VFILE *f)
{
  file_guard g(f);
  return (f->flags & VFILE_F_ERR) != 0;
}

}  // extern "C"
