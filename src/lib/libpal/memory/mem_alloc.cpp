/* Slab and pool allocator managers: thin operation tables over an lbuf
 * without callbacks, so that exiting the manager frees every block at once. */
#include "libpal/memory/mem_alloc.h"

#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"

namespace {

// Hands out memory blocks through a manager record that owns one lbuf and carries its operations
// as function pointers. Both init calls build the record in mgr_new and differ in the item size
// and the allocation function: the slab form draws items of the list's fixed size, the pool form
// passes the requested size on. Later calls reach the list through those pointers.
void *slab_malloc(mem_alloc_mgr *m, uint64_t) { return lbuf_slab_malloc(m->list); }
void *pool_malloc(mem_alloc_mgr *m, uint64_t size) { return lbuf_malloc(m->list, size); }
void list_free(mem_alloc_mgr *m, void *p) { lbuf_free(m->list, p); }
void list_clear(mem_alloc_mgr *m) { lbuf_clear(m->list); }
void list_exit(mem_alloc_mgr *m)
{
  lbuf_exit(m->list);
  m->list = nullptr;
}

mem_alloc_mgr *mgr_new(int type, uint64_t item_size, void *(*malloc_op)(mem_alloc_mgr *, uint64_t))
{
  if (type != 0) PL_ASSERT(0);
  auto *m = static_cast<mem_alloc_mgr *>(os_malloc0(sizeof(mem_alloc_mgr)));
  if (!m) return nullptr;
  lbuf_desc_t desc{};
  desc.item_size = item_size;
  // The record is released here because a manager without a list is not handed to the caller.
  if (!(m->list = lbuf_init(&desc))) {
    os_free(m);
    return nullptr;
  }
  m->type = 0;
  m->item_size = item_size;
  m->malloc_op = malloc_op;
  m->free_op = list_free;
  m->clear_op = list_clear;
  m->exit_op = list_exit;
  return m;
}

void mgr_exit(mem_alloc_mgr *m)
{
  if (!m) return;
  // The list goes first: exit_op reaches it through the record that is freed next.
  if (m->exit_op) m->exit_op(m);
  os_free(m);
}

}  // namespace

extern "C" {

mem_alloc_mgr *mem_slab_mgr_init(int type, void *, uint64_t item_size) { return mgr_new(type, item_size, slab_malloc); }

mem_alloc_mgr *mem_pool_mgr_init(int type, void *) { return mgr_new(type, 0, pool_malloc); }

void *mem_slab_mgr_malloc(mem_alloc_mgr *m) { return m ? m->malloc_op(m, m->item_size) : nullptr; }

void mem_slab_mgr_free(mem_alloc_mgr *m, void *p)
{
  if (m && m->free_op) m->free_op(m, p);
}

void mem_slab_mgr_exit(mem_alloc_mgr *m) { mgr_exit(m); }

void *mem_pool_mgr_malloc(mem_alloc_mgr *m, uint64_t size) { return m ? m->malloc_op(m, size) : nullptr; }

void mem_pool_mgr_free(mem_alloc_mgr *m, void *p)
{
  if (m && m->free_op) m->free_op(m, p);
}

// The manager must come from mem_pool_mgr_init. slab_malloc ignores the size passed to it, so a
// slab item could be shorter than the n bytes copied here; "abc" needs n = 4.
char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *text)
{
  if (!m || !text) return nullptr;
  const size_t n = strlen(text) + 1;
  auto *copy = static_cast<char *>(m->malloc_op(m, n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

void mem_pool_mgr_exit(mem_alloc_mgr *m) { mgr_exit(m); }

}  // extern "C"
