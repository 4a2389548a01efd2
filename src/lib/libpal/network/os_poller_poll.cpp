/* The poller's poll() back end: the watch set is rebuilt from the registration
 * list before each wait, so descriptors of any number are served and no bit
 * set limits them. */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "libpal/network/os_poller_int.h"
#include "libpal/pal.h"

namespace {

struct poll_state {
  struct pollfd fds[OS_POLLER_MAX_REGS];
  uint64_t n; /* sorted by descriptor, as the list is */
};

/* Entries that watch nothing stay in the array with a negative descriptor,
 * which poll() skips; this gives the descriptor back for the lookup. */
int64_t key(const struct pollfd &p) { return p.fd < 0 ? ~static_cast<int64_t>(p.fd) : p.fd; }

short poll_events(uint64_t flags)
{
  short ev = 0;
  if (flags & OS_POLLER_EVENT_READ) ev |= POLLIN;
  if (flags & OS_POLLER_EVENT_WRITE) ev |= POLLOUT;
  return ev;
}

void *poll_create() { return os_malloc0(sizeof(poll_state)); }
void poll_destroy(void *state) { os_free(state); }

/* The array is rebuilt from the list on each wait; nothing to keep here. */
void poll_watch(void *, int64_t, uint64_t) {}

int poll_wait_once(os_poller_core *core, int ms)
{
  auto *s = static_cast<poll_state *>(core->state);
  mutex_lock(core->lock);
  uint64_t n = 0;
  const os_poller_entry *list = os_poller_core_entries(core, &n);
  for (uint64_t i = 0; i < n; ++i) {
    const short ev = poll_events(list[i].flags);
    const int fd = static_cast<int>(list[i].fd);
    /* Watching nothing: skip it, or a hang-up would wake every cycle. */
    s->fds[i] = pollfd{ev != 0 ? fd : ~fd, ev, 0};
  }
  s->n = n;
  mutex_unlock(core->lock);
  return poll(s->fds, static_cast<nfds_t>(n), ms < 0 ? -1 : ms);
}

uint64_t poll_ready(void *state, int64_t fd, uint64_t flags)
{
  auto *s = static_cast<const poll_state *>(state);
  uint64_t lo = 0, hi = s->n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (key(s->fds[mid]) < fd)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == s->n || key(s->fds[lo]) != fd) return 0; /* registered after the wait began */
  const short re = s->fds[lo].revents;
  if (re == 0) return 0;

  /* The same readiness select() reports: hang-up and error count as
   * readable; a hang-up also ends a writer's wait, its next send fails. */
  uint64_t bits = 0;
  if ((flags & OS_POLLER_EVENT_READ) && (re & (POLLIN | POLLHUP | POLLERR))) bits |= OS_POLLER_EVENT_READ;
  if ((flags & OS_POLLER_EVENT_WRITE) && (re & (POLLOUT | POLLHUP | POLLERR))) bits |= OS_POLLER_EVENT_WRITE;

  int err = 0;
  socklen_t len = sizeof err;
  /* A descriptor closed while registered (POLLNVAL) reports as an error. */
  if ((re & POLLNVAL) || getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    bits |= OS_POLLER_EVENT_ERROR;
  return bits;
}

}  // namespace

const os_poller_backend_ops os_poller_poll_backend = {
    OS_POLLER_BACKEND_POLL,
    "os_poller_poll_insert error: ",
    poll_create,
    poll_destroy,
    poll_watch,
    poll_wait_once,
    poll_ready,
};
