/* Heap mutexes, auto-reset events, the thread-name registry and ids. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mutex_t mutex_t;
typedef struct pcond_t pcond_t;

mutex_t *mutex_malloc(void);
void mutex_free(mutex_t *m);
int mutex_lock(mutex_t *m);
int mutex_unlock(mutex_t *m);

pcond_t *pcond_new(void);
void pcond_free(pcond_t *e);
int pcond_signal(pcond_t *e);
int pcond_reset(pcond_t *e);
int pcond_wait(pcond_t *e, int ms); /* 0 signalled, -2 timeout, -1 error */

uint32_t os_thread_id(void);
int os_getpid(void);

#ifdef __cplusplus
}
#endif
