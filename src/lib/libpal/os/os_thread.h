/* Named threads: the only way the system's own code starts a thread.
 * Each handle must end with os_thread_exit (directly or through
 * os_thread_wait_kill_exit); the handle is then freed by whichever of the
 * owner and the finishing thread comes last. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_thread_t os_thread_t;
typedef int (*os_thread_func)(void *arg);

/* Default stack when neither the caller nor QN_THREAD_STACK_SIZE gives one. */
enum { OS_THREAD_STACK_DEFAULT = 256 * 1024 };

/* Starts func(arg) on a thread named name_XXXX in the thread-name registry.
 * stack_size 0 takes QN_THREAD_STACK_SIZE, else 256 KiB. options has no
 * effect. Null on failure. */
os_thread_t *os_thread_init2(const char *name, os_thread_func func, void *arg, size_t stack_size, const void *options);
os_thread_t *os_thread_init(const char *name, os_thread_func func, void *arg, size_t stack_size);

/* Waits up to ms (-1: without limit) for the thread and joins it; 0 with the
 * function's result in *code, -2 on time-out, -1 when the join failed. A
 * handle already joined or detached gives 0 and code 0. */
int os_thread_wait(os_thread_t *t, int ms, int *code);
/* Gives the handle up (detaching the thread unless it was joined): 0 when
 * the thread had finished and the handle is freed now, -1 when the thread
 * frees it when it finishes. The handle must not be used afterwards. */
int os_thread_exit(os_thread_t *t);
/* Cancellation: the last resort. The thread acts on it only while it holds
 * none of the platform library's locks. */
int os_thread_kill(os_thread_t *t);
/* Waits; a negative result cancels the thread; then os_thread_exit. */
int os_thread_wait_kill_exit(os_thread_t *t, int ms, int *code);

#ifdef __cplusplus
}
#endif
