/* Intrusive circular doubly linked list: a pl_list_t placed first in the
 * caller's element; an empty head points to itself both ways. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pl_list_t {
  struct pl_list_t *next;
  struct pl_list_t *prev;
} pl_list_t;

void pl_list_init(pl_list_t *head);
/* Links element in front of head, i.e. at the tail. */
void pl_list_add_tail(pl_list_t *head, pl_list_t *element);
/* Unlinks element; its own pointers are left as they were. */
void pl_list_del(pl_list_t *element);

#ifdef __cplusplus
}
#endif
