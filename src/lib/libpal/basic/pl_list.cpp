/* Intrusive circular list: the three link operations the locked lists and
 * the callers' own element chains are built on. */
#include "libpal/basic/pl_list.h"

extern "C" {

void pl_list_init(pl_list_t *head)
{
  head->next = head;
  head->prev = head;
}

void pl_list_add_tail(pl_list_t *head, pl_list_t *element)
{
  pl_list_t *last = head->prev;
  element->next = head;
  element->prev = last;
  last->next = element;
  head->prev = element;
}

void pl_list_del(pl_list_t *element)
{
  element->prev->next = element->next;
  element->next->prev = element->prev;
}

}  // extern "C"
