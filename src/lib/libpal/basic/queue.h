/* queue_t: a bounded blocking FIFO from any number of producers to one
 * consumer at a time. Producers append to their own list under the mutex;
 * the consumer takes that whole list only when its own list runs dry. */
#pragma once
#include <stdint.h>

#include "libpal/env/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with (user, item) for items dropped by queue_clear. */
typedef void (*queue_free_fn)(void *user, void *item);

typedef struct queue_conf_t {
  void *user;
  int32_t max;       /* 0: unbounded */
  uint8_t intrusive; /* items start with a queue_item_t link */
  queue_free_fn free_item;
} queue_conf_t;

/* The link an intrusive item starts with (and the head of a list cell). */
typedef struct queue_item_t {
  struct queue_item_t *next;
} queue_item_t;

typedef struct queue_t {
  queue_free_fn free_item;
  queue_item_t *push_head; /* producers' list */
  queue_item_t *push_tail;
  queue_item_t *pop_head; /* consumer's list */
  int32_t max;
  int32_t count; /* changed atomically */
  mutex_t *lock;
  pcond_t *not_empty;
  pcond_t *not_full;
  uint8_t intrusive;
  void *user;
} queue_t;

/* conf may be NULL (unbounded, not intrusive). NULL on failure. */
queue_t *queue_create(const queue_conf_t *conf);
/* 0; a negative wait result (-2 time-out, -1 error) when the queue stayed
 * full; -1 when a list cell cannot be allocated. timeout_ms -1 waits for ever. */
int queue_push_wait(queue_t *hq, void *node, int timeout_ms);
/* The oldest item, or NULL when none came within the time-out. */
void *queue_pop_wait(queue_t *hq, int timeout_ms);
void *queue_try_pop(queue_t *hq);
/* Drops every item (free_item for non-intrusive ones); no consumer may run. */
void queue_clear(queue_t *hq);
void queue_close(queue_t *hq);

#ifdef __cplusplus
}
#endif
