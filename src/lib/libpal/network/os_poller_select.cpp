/* The poller's select() back end: a read set and a write set of FD_SETSIZE
 * bits. Descriptors of FD_SETSIZE and above are registered but get no bit, so
 * they are never reported; os_poller_init therefore chooses the poll() back end. */
#include <errno.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "libpal/network/os_poller_int.h"
#include "libpal/pal.h"

namespace {

struct select_state {
  fd_set rd, wr;   /* watched */
  fd_set wrd, wwr; /* working copies of the last wait */
};

bool fits(int64_t fd) { return fd >= 0 && fd < FD_SETSIZE; }

void *select_create()
{
  auto *s = static_cast<select_state *>(os_malloc0(sizeof(select_state)));
  if (s != nullptr) {
    FD_ZERO(&s->rd);
    FD_ZERO(&s->wr);
    FD_ZERO(&s->wrd);
    FD_ZERO(&s->wwr);
  }
  return s;
}

void select_destroy(void *state) { os_free(state); }

void select_watch(void *state, int64_t fd, uint64_t flags)
{
  auto *s = static_cast<select_state *>(state);
  if (!fits(fd)) return;
  const int d = static_cast<int>(fd);
  if (flags & OS_POLLER_EVENT_READ)
    FD_SET(d, &s->rd);
  else
    FD_CLR(d, &s->rd);
  if (flags & OS_POLLER_EVENT_WRITE)
    FD_SET(d, &s->wr);
  else
    FD_CLR(d, &s->wr);
}

int select_wait_once(os_poller_core *core, int ms)
{
  auto *s = static_cast<select_state *>(core->state);
  mutex_lock(core->lock);
  s->wrd = s->rd;
  s->wwr = s->wr;
  /* Never past the sets' end, whatever descriptors were registered. */
  const int nfds = static_cast<int>(core->hi_fd + 1 < FD_SETSIZE ? core->hi_fd + 1 : FD_SETSIZE);
  mutex_unlock(core->lock);
  /* Rebuilt every cycle: the system rewrites it. */
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  return select(nfds, &s->wrd, &s->wwr, nullptr, ms < 0 ? nullptr : &tv);
}

uint64_t select_ready(void *state, int64_t fd, uint64_t flags)
{
  auto *s = static_cast<select_state *>(state);
  uint64_t bits = 0;
  if (fits(fd)) {
    const int d = static_cast<int>(fd);
    if ((flags & OS_POLLER_EVENT_READ) && FD_ISSET(d, &s->wrd)) bits |= OS_POLLER_EVENT_READ;
    if ((flags & OS_POLLER_EVENT_WRITE) && FD_ISSET(d, &s->wwr)) bits |= OS_POLLER_EVENT_WRITE;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
    bits |= OS_POLLER_EVENT_ERROR;
  return bits;
}

}  // namespace

const os_poller_backend_ops os_poller_select_backend = {
    OS_POLLER_BACKEND_SELECT,
    "os_poller_select_insert error: ",
    select_create,
    select_destroy,
    select_watch,
    select_wait_once,
    select_ready,
};
