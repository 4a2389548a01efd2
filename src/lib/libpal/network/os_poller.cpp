/* The poller's generic part: front-end calls, the registration list sorted by
 * descriptor, the wake pair, and the wait cycle that gathers ready sockets and
 * calls back. The back end (poll() or select(), one file each) is chosen in
 * os_poller_init. */
#include "libpal/network/os_poller.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "libpal/env/os_time.h"
#include "libpal/network/os_poller_int.h"
#include "libpal/network/os_socket.h"
#include "libpal/network/os_socket_int.h"
#include "libpal/pal.h"

namespace {

constexpr const char *kTag = "pal";
constexpr uint64_t kWatchBits = OS_POLLER_EVENT_READ | OS_POLLER_EVENT_WRITE;
constexpr uint16_t kSupported = OS_POLLER_EVENT_READ | OS_POLLER_EVENT_WRITE | OS_POLLER_EVENT_ONESHOT;

class Lock {
 public:
  explicit Lock(mutex_t *m) : m_(m) { mutex_lock(m_); }
  ~Lock() { mutex_unlock(m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  mutex_t *m_;
};

os_poller_core *core_of(os_poller_t *p) { return static_cast<os_poller_core *>(p->priv); }

/* Index of the first entry whose descriptor is not below fd. */
uint64_t lower_bound(const os_poller_core *c, int64_t fd)
{
  uint64_t lo = 0, hi = c->count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (c->list[mid].fd < fd)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

os_poller_entry *find(os_poller_core *c, int64_t fd)
{
  const uint64_t i = lower_bound(c, fd);
  return (i < c->count && c->list[i].fd == fd) ? &c->list[i] : nullptr;
}

/* Insert or update under the lock. create: a missing entry may be added. */
bool set_entry(os_poller_core *c, int64_t fd, uint64_t flags, void *user)
{
  if (os_poller_entry *e = find(c, fd); e != nullptr) {
    e->flags = flags;
    e->user = user;
    c->be->watch(c->state, fd, flags & kWatchBits);
    return true;
  }
  /* The count is the number of entries, so the list can never outgrow its room. */
  if (c->count >= OS_POLLER_MAX_REGS) return false;
  if (c->list == nullptr) {
    c->list = static_cast<os_poller_entry *>(os_malloc(sizeof(os_poller_entry) * OS_POLLER_MAX_REGS));
    if (c->list == nullptr) return false;
  }
  const uint64_t i = lower_bound(c, fd);
  memmove(&c->list[i + 1], &c->list[i], (c->count - i) * sizeof c->list[0]);
  c->list[i] = os_poller_entry{fd, user, flags};
  ++c->count;
  if (fd > c->hi_fd) c->hi_fd = fd;
  c->be->watch(c->state, fd, flags & kWatchBits);
  return true;
}

void drop_entry(os_poller_core *c, int64_t fd)
{
  c->be->watch(c->state, fd, 0);
  const uint64_t i = lower_bound(c, fd);
  if (i < c->count && c->list[i].fd == fd) {
    memmove(&c->list[i], &c->list[i + 1], (c->count - i - 1) * sizeof c->list[0]);
    --c->count;
  }
}

int64_t object_fd(const os_poller_object_t *o) { return os_handle_fd(o->handle); }

/* Operations of the table. */

int op_insert(os_poller_t *p, const os_poller_object_t *o, uint64_t flags, void *user)
{
  os_poller_core *c = core_of(p);
  Lock g(c->lock);
  return set_entry(c, object_fd(o), flags, user) ? 1 : 0;
}

int op_modify(os_poller_t *p, const os_poller_object_t *o, uint64_t flags, void *user)
{
  return op_insert(p, o, flags, user);
}

int op_remove(os_poller_t *p, const os_poller_object_t *o)
{
  os_poller_core *c = core_of(p);
  Lock g(c->lock);
  drop_entry(c, object_fd(o));
  return 1;
}

int send_wake(os_poller_t *p, char byte)
{
  os_poller_core *c = core_of(p);
  Lock g(c->lock);
  if (c->wake[0] == 0) return 0;
  /* A full pair already holds a pending wake-up. */
  return os_socket_send(c->wake[0], &byte, 1) >= 0 ? 1 : 0;
}

int op_kill(os_poller_t *p) { return send_wake(p, 'k'); }
int op_spak(os_poller_t *p) { return send_wake(p, 'p'); }

void close_pair(os_poller_core *c)
{
  for (uint64_t &h : c->wake) {
    if (h != 0) os_socket_exit(h);
    h = 0;
  }
}

/* A new wake pair, its reading end registered. Called without the lock;
 * failures are logged under the caller's name. */
bool make_pair(os_poller_core *c, const char *func)
{
  constexpr uint32_t kWord = static_cast<uint32_t>(LOG2_ERR) | LOG2_F_ERRNO;
  uint64_t pair[2];
  if (!os_socket_pair(OS_SOCKET_TYPE_STREAM, pair)) {
    pal_log_printf(nullptr, kWord, kTag, __FILE__, __LINE__, func, "os_socket_pair error: ");
    return false;
  }
  Lock g(c->lock);
  c->wake[0] = pair[0];
  c->wake[1] = pair[1];
  if (!set_entry(c, os_handle_fd(pair[1]), OS_POLLER_EVENT_READ, nullptr)) {
    pal_log_printf(nullptr, kWord, kTag, __FILE__, __LINE__, func, "%s", c->be->insert_error);
    close_pair(c);
    return false;
  }
  return true;
}

/* Rebuilds the wake pair after its reading end failed. */
bool os_poller_reset_pair(os_poller_core *c)
{
  {
    Lock g(c->lock);
    if (c->wake[1] != 0) drop_entry(c, os_handle_fd(c->wake[1]));
    close_pair(c);
  }
  return make_pair(c, __func__);
}

void op_exit(os_poller_t *p)
{
  os_poller_core *c = core_of(p);
  close_pair(c);
  os_free(c->list);
  if (c->be->destroy != nullptr) c->be->destroy(c->state);
  mutex_free(c->lock);
  os_free(c);
  os_free(p);
}

int op_wait(os_poller_t *p, os_poller_cb func, int ms)
{
  os_poller_core *c = core_of(p);
  const uint64_t deadline = os_tick_ms() + static_cast<uint64_t>(ms < 0 ? 0 : ms);
  for (;;) {
    int slice = -1;
    if (ms >= 0) {
      const uint64_t now = os_tick_ms();
      if (now >= deadline) return 0;
      /* The rest of the caller's time, not a new full period each cycle. */
      slice = static_cast<int>(deadline - now);
    }
    const int r = c->be->wait_once(c, slice);
    if (r == 0) return 0;
    if (r < 0) return errno == EINTR ? 0 : -1;

    /* Walk the registrations in descriptor order and gather what is ready. */
    int nev = 0;
    bool killed = false, woken = false, broken = false;
    {
      Lock g(c->lock);
      const int64_t wake_fd = c->wake[1] != 0 ? os_handle_fd(c->wake[1]) : -1;
      for (uint64_t i = 0; i < c->count; ++i) {
        const os_poller_entry &e = c->list[i];
        if (e.fd == wake_fd) {
          if ((c->be->ready(c->state, e.fd, OS_POLLER_EVENT_READ) & OS_POLLER_EVENT_READ) == 0) continue;
          char byte = 0;
          const int n = os_socket_recv(c->wake[1], &byte, 1);
          if (n != 1) {
            LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "recv ret=%d error: ", n);
            broken = true;
            break;
          }
          if (byte == 'k') {
            killed = true;
            break;
          }
          woken = true;
          continue;
        }
        if (nev == OS_POLLER_MAX_EVENTS) continue; /* the rest stay ready for the next cycle */
        const uint64_t bits = c->be->ready(c->state, e.fd, e.flags);
        if (bits != 0) c->events[nev++] = os_poller_event{e.fd, bits};
      }
    }
    if (broken) {
      if (os_poller_reset_pair(c)) return 0;
      killed = true; /* deliver what was gathered, then fail */
    }

    /* Deliver in descriptor order. The registration is looked up again: a
     * callback (or another thread) may have removed or replaced it since. */
    int delivered = 0;
    for (int k = 0; k < nev; ++k) {
      void *user = nullptr;
      {
        Lock g(c->lock);
        os_poller_entry *e = find(c, c->events[k].fd);
        if (e == nullptr) continue;
        user = e->user;
        if (e->flags & OS_POLLER_EVENT_ONESHOT) drop_entry(c, c->events[k].fd);
      }
      const os_poller_object_t obj = {OS_POLLER_OBJECT_SOCK, os_handle_of_fd(static_cast<int>(c->events[k].fd))};
      func(p, &obj, c->events[k].bits & ~static_cast<uint64_t>(OS_POLLER_EVENT_ONESHOT), user);
      ++delivered;
    }
    if (killed) return -1;
    if (delivered > 0) return delivered;
    if (woken) return 0;
  }
}

}  // namespace

os_poller_t *os_poller_init_backend(void *owner, const os_poller_backend_ops *be)
{
  PL_CHK_ASSERT(be, nullptr);
  auto *p = static_cast<os_poller_t *>(os_malloc0(sizeof(os_poller_t)));
  auto *c = static_cast<os_poller_core *>(os_malloc0(sizeof(os_poller_core)));
  mutex_t *lock = mutex_malloc();
  void *state = be->create();
  if (p == nullptr || c == nullptr || lock == nullptr || state == nullptr) {
    if (state != nullptr) be->destroy(state);
    mutex_free(lock);
    os_free(c);
    os_free(p);
    return nullptr;
  }
  c->be = be;
  c->state = state;
  c->lock = lock;
  c->hi_fd = -1;
  p->owner = owner;
  p->backend = be->id;
  p->support = kSupported;
  p->exit = op_exit;
  p->kill = op_kill;
  p->spak = op_spak;
  p->wait = op_wait;
  p->insert = op_insert;
  p->remove = op_remove;
  p->modify = op_modify;
  p->attach = nullptr;
  p->priv = c;
  if (!make_pair(c, "os_poller_init")) {
    op_exit(p);
    return nullptr;
  }
  return p;
}

extern "C" {

os_poller_t *os_poller_init(void *owner)
{
  /* The one place that chooses the back end: poll() serves descriptors of
   * any number, select() only those below 1024. */
  return os_poller_init_backend(owner, &os_poller_poll_backend);
}

void os_poller_exit(os_poller_t *poller)
{
  PL_CHK_ASSERT(poller && poller->exit, );
  os_poller_kill(poller);
  poller->exit(poller);
}

int os_poller_kill(os_poller_t *poller)
{
  PL_CHK_ASSERT(poller && poller->kill, 0);
  return poller->kill(poller);
}

int os_poller_spak(os_poller_t *poller)
{
  PL_CHK_ASSERT(poller && poller->spak, 0);
  return poller->spak(poller);
}

int os_poller_support(os_poller_t *poller, uint64_t events)
{
  PL_CHK_ASSERT(poller, 0);
  return (events & ~static_cast<uint64_t>(poller->support)) == 0 ? 1 : 0;
}

int os_poller_insert(os_poller_t *poller, const os_poller_object_t *object, uint64_t flags, void *user)
{
  PL_CHK_ASSERT(poller && poller->insert && object, 0);
  PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
  /* A handle must name a descriptor: registering none would fail every later cycle. */
  PL_CHK_ASSERT(object->handle != 0 && object->handle <= 0x80000000ull, 0);
  return poller->insert(poller, object, flags, user);
}

int os_poller_remove(os_poller_t *poller, const os_poller_object_t *object)
{
  PL_CHK_ASSERT(poller && poller->remove && object, 0);
  PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
  return poller->remove(poller, object);
}

int os_poller_wait(os_poller_t *poller, os_poller_cb func, int ms)
{
  PL_CHK_ASSERT(poller && poller->wait && func, -1);
  return poller->wait(poller, func, ms);
}

int os_poller_attach(os_poller_t *poller)
{
  PL_CHK_ASSERT(poller, 0);
  return poller->attach != nullptr ? poller->attach(poller) : 1;
}

}  // extern "C"
