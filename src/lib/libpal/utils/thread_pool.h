/* thread_pool: a fixed set of named workers, each with a queue of its own,
 * that run short tasks handed to them round-robin, and a wait that blocks the
 * submitter until every task has finished. Calling order: init, batches of
 * submissions each followed by one wait, exit; one submitting thread at a time. */
#pragma once
#include <stdint.h>

#include "libpal/basic/queue.h"
#include "libpal/env/os_sync.h"
#include "libpal/os/os_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define THREAD_POOL_NAME_MAX 256

typedef int (*thread_pool_fn)(void *arg);

typedef struct thread_pool_param {
  int32_t worker_count;    /* 0: one per online processor; the count used is written back */
  const char *name;        /* worker i is named "<name>_<i>" */
  const void *thread_opts; /* handed unchanged to os_thread_init2; may be null */
} thread_pool_param;

struct thread_pool;

typedef struct thread_pool_worker_t {
  int32_t running; /* 1 while the worker is to keep going (atomic) */
  os_thread_t *thread;
  queue_t *queue;  /* this worker's tasks only */
  int32_t pending; /* submitted to this worker and not finished (atomic) */
  char name[THREAD_POOL_NAME_MAX];
  struct thread_pool *pool;
} thread_pool_worker_t;

/* A queued task; the records are kept for reuse, so a submission does not
 * allocate once the pool has run a batch of that size. */
typedef struct thread_pool_task {
  queue_item_t link;
  thread_pool_fn fn;
  void *arg;
} thread_pool_task;

typedef struct thread_pool {
  int32_t worker_count;
  int32_t submit_counter; /* round-robin position, always in 0..worker_count-1 after a submission */
  thread_pool_worker_t *workers;
  pcond_t *idle; /* auto-reset; signalled when the pool runs out of work */
  mutex_t *spare_lock;
  thread_pool_task *spare; /* finished task records kept for reuse */
  int32_t spare_count;
} thread_pool;

/* Starts the workers; null when the pool or any worker cannot be set up,
 * with errno saying why (EAGAIN: a thread limit). */
thread_pool *thread_pool_init(thread_pool_param *param);
/* Queues fn(arg) on the next worker in turn: 0, or -1 when nothing was queued.
 * A null fn is accepted and skipped. */
int thead_ctx_create(thread_pool *pool, thread_pool_fn fn, void *arg);
/* 0 once no task is pending, -2 when timeout_ms passed first (the tasks go
 * on running). A negative timeout waits without limit. */
int thread_pool_wait_idle(thread_pool *pool, int timeout_ms);
/* Stops every worker (a worker still busy after 1000 ms is cancelled), drops
 * the tasks still queued without running them and frees the pool. 0. */
int thread_ctx_exit(thread_pool *pool);
/* Tasks submitted and not yet finished, over all workers. */
int32_t thread_pool_pending(thread_pool *pool);
/* The body of each worker thread; arg is its thread_pool_worker_t. */
int thread_pool_worker(void *arg);

#ifdef __cplusplus
}
#endif
