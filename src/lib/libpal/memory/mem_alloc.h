/* Slab (fixed item size) and pool (any size) allocator managers over an lbuf;
 * the tree map takes its nodes and string copies from them. Exiting a
 * manager frees everything still allocated from it. */
#pragma once
#include <stdint.h>

#include "libpal/memory/lbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mem_alloc_mgr mem_alloc_mgr;
struct mem_alloc_mgr {
  uint32_t type; /* must be 0 */
  lbuf *list;
  uint64_t item_size;
  void *(*malloc_op)(mem_alloc_mgr *m, uint64_t size);
  void (*free_op)(mem_alloc_mgr *m, void *p);
  void (*clear_op)(mem_alloc_mgr *m);
  void (*exit_op)(mem_alloc_mgr *m);
};

/* type must be 0 (fatal check otherwise); list is not used. */
mem_alloc_mgr *mem_slab_mgr_init(int type, void *list, uint64_t item_size);
mem_alloc_mgr *mem_pool_mgr_init(int type, void *list);

void *mem_slab_mgr_malloc(mem_alloc_mgr *m);
void mem_slab_mgr_free(mem_alloc_mgr *m, void *p);
void mem_slab_mgr_exit(mem_alloc_mgr *m);

void *mem_pool_mgr_malloc(mem_alloc_mgr *m, uint64_t size);
void mem_pool_mgr_free(mem_alloc_mgr *m, void *p);
/* Copy of text and its NUL in one pool block; NULL when allocation fails. */
char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *text);
void mem_pool_mgr_exit(mem_alloc_mgr *m);

#ifdef __cplusplus
}
#endif
