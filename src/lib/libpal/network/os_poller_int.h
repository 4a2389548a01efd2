/* Private to the poller: the shared registration state and the table each
 * back end fills (one file per back end, the same hooks in each). The
 * generic part (os_poller.cpp) owns the list, the lock and the wake pair;
 * a back end only watches descriptors and reports their readiness. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/env/os_sync.h"
#include "libpal/network/os_poller.h"

struct os_poller_core;

struct os_poller_backend_ops {
  uint16_t id;              /* OS_POLLER_BACKEND_* */
  const char *insert_error; /* logged when the wake socket cannot be registered */
  void *(*create)(void);    /* the back end's state, or null */
  void (*destroy)(void *state);
  /* Descriptor fd is now watched for flags (0 stops watching it). Called with
   * the lock held. */
  void (*watch)(void *state, int64_t fd, uint64_t flags);
  /* One wait of at most ms (< 0: no limit) over what is watched: > 0 some
   * descriptor is ready, 0 time-out, -1 failure with errno. Takes the lock
   * only to read the watched set, never while it blocks. */
  int (*wait_once)(os_poller_core *core, int ms);
  /* After a wait: the event bits of a registered descriptor (read, write,
   * error). Called with the lock held. */
  uint64_t (*ready)(void *state, int64_t fd, uint64_t flags);
};

struct os_poller_entry {
  int64_t fd;
  void *user;
  uint64_t flags;
};

struct os_poller_event {
  int64_t fd;
  uint64_t bits;
};

/* Shared state. The lock guards the list, the watched sets and the wake
 * handles; the waiting thread never holds it while it blocks or while a
 * callback runs, so any thread may register at any time. */
struct os_poller_core {
  const os_poller_backend_ops *be;
  void *state;
  mutex_t *lock;
  uint64_t wake[2];      /* [0] written by kill/spak, [1] registered for reading */
  int64_t hi_fd;         /* highest descriptor ever registered */
  os_poller_entry *list; /* sorted by descriptor; room for OS_POLLER_MAX_REGS */
  uint64_t count;        /* registrations = entries in the list */
  os_poller_event events[OS_POLLER_MAX_EVENTS];
};

/* The list, for back ends that rebuild their watch set from it. */
inline const os_poller_entry *os_poller_core_entries(const os_poller_core *core, uint64_t *n)
{
  *n = core->count;
  return core->list;
}

extern const os_poller_backend_ops os_poller_select_backend;
extern const os_poller_backend_ops os_poller_poll_backend;

/* A poller over the given back end (os_poller_init chooses the back end). */
os_poller_t *os_poller_init_backend(void *owner, const os_poller_backend_ops *be);
