/* Virtual-file driver 4: runs the path as a shell command and serves its
 * whole output (its error output when the standard output is empty) as a
 * read-only text; the child is closed with the file. */
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/posix/os_proc.h"
#include "libpal/vfile/vfile_int.h"

namespace {

struct cmd_out {
  qnile_text_cursor cur; /* over data.data */
  mem_buf data;
  os_popen_ctx *child;
};

cmd_out *co(void *h) { return static_cast<cmd_out *>(h); }

/* Both pipes are drained together: a child that fills its error pipe while
 * its output is still open would otherwise wait on us for ever. Binary
 * output is kept whole. */
bool drain(os_popen_ctx *p, mem_buf *out, mem_buf *err)
{
  struct pollfd fds[2] = {{p->fd, POLLIN, 0}, {p->fd_err, POLLIN, 0}};
  mem_buf *bufs[2] = {out, err};
  int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  char block[4096];
  while (open > 0) {
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1; /* ignored by poll from now on; os_pclose closes it */
        --open;
        continue;
      }
      if (mem_buf_append(bufs[i], block, static_cast<uint64_t>(n)) < 0) return false;
    }
  }
  return true;
}

void *cmd_open(void *, const char *cmd, uint32_t)
{
  if (cmd == nullptr) return nullptr;
  auto *c = static_cast<cmd_out *>(os_malloc0(sizeof(cmd_out)));
  if (c == nullptr) return nullptr;
  mem_buf err;
  mem_buf_zero(&err);
  mem_buf_zero(&c->data);
  c->child = os_popen(cmd, "r");
  if (c->child == nullptr || !drain(c->child, &c->data, &err)) {
    int e = errno;
    if (c->child != nullptr) os_pclose(c->child);
    mem_buf_release(&c->data);
    mem_buf_release(&err);
    os_free(c);
    errno = e;
    return nullptr;
  }
  if (c->data.length == 0) {
    mem_buf_release(&c->data);
    c->data = err;
  } else {
    mem_buf_release(&err);
  }
  c->cur = {reinterpret_cast<const char *>(c->data.data), 0, c->data.length};
  return c;
}
int cmd_close(void *h)
{
  os_pclose(co(h)->child);
  mem_buf_release(&co(h)->data);
  os_free(h);
  return 0;
}
int64_t cmd_size(void *h) { return static_cast<int64_t>(co(h)->cur.len); }
int64_t cmd_seek(void *h, int64_t offset, int whence) { return qnile_text_seek(&co(h)->cur, offset, whence); }
int64_t cmd_read(void *h, void *buf, uint64_t n) { return qnile_text_read(&co(h)->cur, buf, n); }

}  // namespace

extern "C" const qnile_drv_ops g_qnile_cmd_ops = {
    nullptr, nullptr, cmd_open, cmd_close, cmd_size, cmd_seek, cmd_read, nullptr, nullptr, nullptr,
};
