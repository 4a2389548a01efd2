/* The event poller: many registered sockets, one waiting thread, a callback
 * per ready socket. A socket pair inside lets other threads wake (spak) or
 * stop (kill) a running wait. The poller is a table of operations over one
 * back end (poll() here; a select() back end exists for the same table). */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Back end codes. */
enum {
  OS_POLLER_BACKEND_SELECT = 5,
  OS_POLLER_BACKEND_POLL = 6,
};

/* Object types. */
enum {
  OS_POLLER_OBJECT_SOCK = 1,
  OS_POLLER_OBJECT_PROC = 3, /* refused */
};

/* Event and registration bits. */
enum {
  OS_POLLER_EVENT_READ = 0x1,
  OS_POLLER_EVENT_WRITE = 0x2,
  OS_POLLER_EVENT_ONESHOT = 0x20, /* registration flag: removed just before its first event */
  OS_POLLER_EVENT_ERROR = 0x200,  /* reported when the socket has a pending error */
};

/* Upper bounds: registrations per poller (the wake socket included) and
 * events delivered per wait cycle. */
#define OS_POLLER_MAX_REGS 1024
#define OS_POLLER_MAX_EVENTS 512

typedef struct os_poller_object_t {
  uint8_t type;
  uint64_t handle; /* socket handle: descriptor + 1 */
} os_poller_object_t;

typedef struct os_poller_t os_poller_t;

/* Called on the waiting thread for each ready socket; may insert and remove.
 * The result is ignored. */
typedef int (*os_poller_cb)(os_poller_t *poller, const os_poller_object_t *object, uint64_t events, void *user);

struct os_poller_t {
  void *owner;      /* given at creation, for the caller's use */
  uint16_t backend; /* OS_POLLER_BACKEND_* */
  uint16_t support; /* events the back end supports: 0x23 */
  void (*exit)(os_poller_t *poller);
  int (*kill)(os_poller_t *poller);
  int (*spak)(os_poller_t *poller);
  int (*wait)(os_poller_t *poller, os_poller_cb func, int ms);
  int (*insert)(os_poller_t *poller, const os_poller_object_t *object, uint64_t flags, void *user);
  int (*remove)(os_poller_t *poller, const os_poller_object_t *object);
  int (*modify)(os_poller_t *poller, const os_poller_object_t *object, uint64_t flags, void *user);
  int (*attach)(os_poller_t *poller); /* null when the back end needs none */
  void *priv;                         /* registrations, wake pair and back-end state */
};

/* A poller with its wake pair, or null (logged). */
os_poller_t *os_poller_init(void *owner);
/* Kill, then free everything. The thread that waits must have ended. */
void os_poller_exit(os_poller_t *poller);
/* Any thread: the running (or next) wait ends with -1 after its cycle. */
int os_poller_kill(os_poller_t *poller);
/* Any thread: the running (or next) wait ends after its cycle, 0 when no
 * event came; used after registrations so that the next cycle sees them. */
int os_poller_spak(os_poller_t *poller);
/* 1 when every requested bit is supported. */
int os_poller_support(os_poller_t *poller, uint64_t events);
/* Registration of a socket for flags (read, write, one-shot); any thread.
 * 1, or 0 when refused (the table is full). Registering again updates. */
int os_poller_insert(os_poller_t *poller, const os_poller_object_t *object, uint64_t flags, void *user);
int os_poller_remove(os_poller_t *poller, const os_poller_object_t *object);
/* Events delivered, 0 (time-out or spak) or -1 (kill or failure). ms < 0
 * waits without limit; ms = 0 returns 0 at once. */
int os_poller_wait(os_poller_t *poller, os_poller_cb func, int ms);
int os_poller_attach(os_poller_t *poller);

#ifdef __cplusplus
}
#endif
