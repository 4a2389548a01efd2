/* Private to the servers: the process-wide poller record of the listen
 * thread, its life and its dispatcher, and the delivery fence that lets
 * another thread be sure no more events reach a record it unregistered. */
#pragma once
#include <stdint.h>

#include "libnet/sock_srv.h"
#include "libpal/env/os_sync.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_thread.h"

typedef void (*sock_periodic_fn)(void *user);

/* One per process, created by the first bind. */
typedef struct poller_event {
  os_poller_t *poller;
  lbuf *events;               /* "events": the data events (sock_ectx) */
  os_thread_t *thread;        /* "listen" */
  uint32_t stop;              /* written with an atomic exchange */
  int32_t wait_ms;            /* 1000 */
  int32_t first_recv_timeout; /* ms; 0 = no limit */
  int32_t idle_timeout;       /* ms; 0 = no limit */
  sock_periodic_fn periodic;  /* run after every wait cycle when set */
  void *periodic_user;
  pcond_t *ready; /* signalled when the thread reaches its first wait */
} poller_event;

poller_event *poller_event_open(void);
int sock_events_thread(void *pe);
int sock_events_callback(os_poller_t *poller, const os_poller_object_t *object, uint64_t events, void *ectx);
void poller_event_stop(poller_event *pe);
void poller_event_release(poller_event *pe);

/* The running record, or null before the first bind and after exit. */
poller_event *sock_poller_get(void);

/* Listen thread only: unregisters, closes and frees a data event. */
void sock_del_event(poller_event *pe, sock_ectx *ectx);

/* Returns once the listen thread can no longer be delivering events for
 * registrations removed before the call: it waits for the end of the wait
 * cycle in progress. Immediate on the listen thread itself or when no
 * listen thread runs. */
void sock_events_fence(void);
