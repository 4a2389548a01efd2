/* Heap mutexes, auto-reset events, the thread-name registry and ids.
 * A thread never acts on a cancellation request while it holds a mutex_t,
 * so cancelling a thread cannot leave one of these locks held. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mutex_t mutex_t;
typedef struct pcond_t pcond_t;

/* Plain non-recursive mutex. lock/unlock return 1 on success, 0 when m is
 * null (which is allowed and does nothing) or the operation failed. */
mutex_t *mutex_malloc(void);
void mutex_free(mutex_t *m);
int mutex_lock(mutex_t *m);
int mutex_unlock(mutex_t *m);

/* Auto-reset event: a signal given while nobody waits stays pending and
 * satisfies exactly one later wait. */
pcond_t *pcond_new(void);
void pcond_free(pcond_t *e);
int pcond_signal(pcond_t *e);
int pcond_reset(pcond_t *e);
int pcond_wait(pcond_t *e, int ms); /* 0 signalled, -2 timeout, -1 error; ms -1 waits without limit */

/* Low 32 bits of the kernel's id of the calling thread. */
uint32_t os_thread_id(void);
int os_getpid(void);

/* Thread-name registry: every thread of the system shows a readable name in
 * the log. Names are kept whole; the kernel's copy holds 15 characters. */
int os_thread_name_init(void);
int os_thread_name_set(const char *name);
char *os_thread_name_get(char *buf, size_t size);
int os_thread_name_del(void);
void os_thread_name_exit(void);

#ifdef __cplusplus
}
#endif
