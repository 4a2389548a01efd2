/* AVL tree map. Nodes come from a 40-byte slab, key and value copies from a
 * string pool. Balance is height(right) - height(left); the recursive insert
 * and delete report whether the subtree's height changed so each level fixes
 * its balance once. Rotations use the general balance formulas, valid for
 * insertion and deletion alike. */
#include "libpal/basic/avl.h"

#include <string.h>

#include <algorithm>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"

static_assert(sizeof(avl_node_t) == 40, "tree nodes fill 40-byte slab items");

namespace {

int compare_strings(const void *a, const void *b)
{
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int compare_unsigned(const void *a, const void *b)
{
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return (x > y) - (x < y);
}

int sign(int v) { return (v > 0) - (v < 0); }

// --- value and key storage -------------------------------------------------

void release_value(avl_t *t, void *v)
{
  if (!v) return;
  if (t->flags & AVL_F_VAL_COPY)
    mem_pool_mgr_free(t->hpool, v);
  else if (t->flags & AVL_F_VAL_FREE)
    os_free(v);
  else if ((t->flags & AVL_F_VAL_OWNED) && t->value_free)
    t->value_free(t->value_free_user, v);
}

void release_key(avl_t *t, const void *k)
{
  if (t->flags & AVL_F_KEY_COPY) mem_pool_mgr_free(t->hpool, const_cast<void *>(k));
}

// The value as stored: a pool copy with AVL_F_VAL_COPY. ok is false when the copy failed.
void *store_value(avl_t *t, void *value, bool &ok)
{
  ok = true;
  if (!(t->flags & AVL_F_VAL_COPY) || !value) return value;
  void *copy = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(value));
  ok = copy != nullptr;
  return copy;
}

const void *store_key(avl_t *t, const void *key, bool &ok)
{
  ok = true;
  if (!(t->flags & AVL_F_KEY_COPY)) return key;
  const void *copy = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(key));
  ok = copy != nullptr;
  return copy;
}

// --- rotations ------------------------------------------------------------

avl_node_t *rotate_left(avl_node_t *x)
{
  avl_node_t *y = x->right;
  x->right = y->left;
  y->left = x;
  x->balance = x->balance - 1 - std::max(y->balance, 0);
  y->balance = y->balance - 1 + std::min(x->balance, 0);
  return y;
}

avl_node_t *rotate_right(avl_node_t *x)
{
  avl_node_t *y = x->left;
  x->left = y->right;
  y->right = x;
  x->balance = x->balance + 1 - std::min(y->balance, 0);
  y->balance = y->balance + 1 + std::max(x->balance, 0);
  return y;
}

// Restores a node whose balance reached -2 or +2.
void rebalance(avl_node_t **pp)
{
  avl_node_t *n = *pp;
  if (n->balance < -1) {
    if (n->left->balance > 0) n->left = rotate_left(n->left);
    *pp = rotate_right(n);
  } else if (n->balance > 1) {
    if (n->right->balance < 0) n->right = rotate_right(n->right);
    *pp = rotate_left(n);
  }
}

// After the left (right) subtree lost one level: true when this subtree did too.
bool left_shrunk(avl_node_t **pp)
{
  avl_node_t *n = *pp;
  if (++n->balance == 1) return false;
  if (n->balance == 0) return true;
  const int child = n->right->balance;
  rebalance(pp);
  return child != 0;
}

bool right_shrunk(avl_node_t **pp)
{
  avl_node_t *n = *pp;
  if (--n->balance == -1) return false;
  if (n->balance == 0) return true;
  const int child = n->left->balance;
  rebalance(pp);
  return child != 0;
}

// --- insert ---------------------------------------------------------------

struct SetOp {
  avl_t *t;
  const void *key;
  void *value;
  int result;  // 1 added, 0 replaced, -1 failed
};

avl_node_t *new_node(SetOp &op)
{
  avl_t *t = op.t;
  auto *node = static_cast<avl_node_t *>(mem_slab_mgr_malloc(t->hslab));
  PL_CHK_ASSERT(node != NULL, nullptr);
  bool key_ok = false, value_ok = false;
  const void *key = store_key(t, op.key, key_ok);
  void *value = key_ok ? store_value(t, op.value, value_ok) : nullptr;
  if (!key_ok || !value_ok) {
    if (key_ok) release_key(t, key);
    mem_slab_mgr_free(t->hslab, node);
    return nullptr;
  }
  *node = avl_node_t{key, value, nullptr, nullptr, 0};
  return node;
}

void replace_entry(SetOp &op, avl_node_t *n)
{
  avl_t *t = op.t;
  bool ok = false;
  void *value = store_value(t, op.value, ok);
  if (!ok) return;
  const void *key = n->key;
  if (t->flags & AVL_F_KEY_COPY) {
    key = store_key(t, op.key, ok);
    if (!ok) {
      if (value != op.value) mem_pool_mgr_free(t->hpool, value);
      return;
    }
    release_key(t, n->key);
  }
  // Storing the owned value already held must not free it.
  if (n->value != value) release_value(t, n->value);
  n->key = key;
  n->value = value;
  op.result = 0;
}

// True when the subtree at *pp grew by one level.
bool insert(SetOp &op, avl_node_t **pp)
{
  avl_node_t *n = *pp;
  if (!n) {
    if (!(*pp = new_node(op))) return false;
    op.t->count++;
    op.result = 1;
    return true;
  }
  const int c = sign(op.t->compare(op.key, n->key));
  if (c == 0) {
    replace_entry(op, n);
    return false;
  }
  if (c < 0) {
    if (!insert(op, &n->left)) return false;
    if (--n->balance == 0) return false;
  } else {
    if (!insert(op, &n->right)) return false;
    if (++n->balance == 0) return false;
  }
  if (n->balance == -1 || n->balance == 1) return true;
  rebalance(pp);  // after an insertion a rotation restores the old height
  return false;
}

// --- delete ---------------------------------------------------------------

// Unlinks the rightmost (leftmost) node of the subtree into *out.
bool detach_max(avl_node_t **pp, avl_node_t **out)
{
  avl_node_t *n = *pp;
  if (n->right) return detach_max(&n->right, out) && right_shrunk(pp);
  *out = n;
  *pp = n->left;
  return true;
}

bool detach_min(avl_node_t **pp, avl_node_t **out)
{
  avl_node_t *n = *pp;
  if (n->left) return detach_min(&n->left, out) && left_shrunk(pp);
  *out = n;
  *pp = n->right;
  return true;
}

// True when the subtree at *pp lost one level.
bool remove(avl_t *t, const void *key, avl_node_t **pp, bool &found)
{
  avl_node_t *n = *pp;
  if (!n) return false;
  const int c = sign(t->compare(key, n->key));
  if (c < 0) return remove(t, key, &n->left, found) && left_shrunk(pp);
  if (c > 0) return remove(t, key, &n->right, found) && right_shrunk(pp);

  found = true;
  release_key(t, n->key);
  release_value(t, n->value);
  t->count--;
  bool shrunk;
  if (!n->left || !n->right) {
    *pp = n->left ? n->left : n->right;
    shrunk = true;
  } else {
    // The replacement comes from the taller side (the left one when even).
    avl_node_t *rep = nullptr;
    const bool from_left = n->balance <= 0;
    const bool sub_shrunk = from_left ? detach_max(&n->left, &rep) : detach_min(&n->right, &rep);
    rep->left = n->left;
    rep->right = n->right;
    rep->balance = n->balance;
    *pp = rep;
    shrunk = sub_shrunk && (from_left ? left_shrunk(pp) : right_shrunk(pp));
  }
  mem_slab_mgr_free(t->hslab, n);
  return shrunk;
}

void release_values(avl_t *t, avl_node_t *n)
{
  if (!n) return;
  release_values(t, n->left);
  release_values(t, n->right);
  release_value(t, n->value);
}

// --- iteration ------------------------------------------------------------

void push_path(avl_iter_t *iter, avl_node_t *n)
{
  while (n) {
    PL_ASSERT(iter->depth < AVL_ITER_DEPTH);
    iter->stack[iter->depth++] = n;
    n = iter->descending ? n->right : n->left;
  }
}

}  // namespace

extern "C" {

avl_t *avl_new(const avl_conf_t *conf)
{
  avl_conf_t defaults{};
  if (!conf) conf = &defaults;
  auto *t = static_cast<avl_t *>(os_malloc0(sizeof(avl_t)));
  if (!t) return nullptr;
  t->flags = conf->flags;
  t->compare = conf->compare;
  if (!t->compare) t->compare = (t->flags & (AVL_F_KEY_COPY | AVL_F_KEY_STR)) ? compare_strings : compare_unsigned;
  t->value_free = conf->value_free;
  t->value_free_user = conf->value_free_user;
  t->hslab = mem_slab_mgr_init(conf->slab_type, conf->mgr_list, sizeof(avl_node_t));
  t->hpool = mem_pool_mgr_init(conf->pool_type, conf->mgr_list);
  if (!t->hslab || !t->hpool) {
    mem_slab_mgr_exit(t->hslab);
    mem_pool_mgr_exit(t->hpool);
    os_free(t);
    return nullptr;
  }
  return t;
}

void avl_free(avl_t *t)
{
  if (!t) return;
  // Pool copies go with the pool; only values owned elsewhere need a call.
  if (!(t->flags & AVL_F_VAL_COPY)) release_values(t, t->root);
  mem_slab_mgr_exit(t->hslab);  // frees every node
  mem_pool_mgr_exit(t->hpool);  // and every key and value copy
  os_free(t);
}

int avl_set(avl_t *t, const void *key, void *value)
{
  if (!t) return -1;
  SetOp op{t, key, value, -1};
  insert(op, &t->root);
  return op.result;
}

void *avl_get(const avl_t *t, const void *key)
{
  if (!t) return nullptr;
  for (const avl_node_t *n = t->root; n;) {
    const int c = t->compare(key, n->key);
    if (c == 0) return n->value;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

int avl_del(avl_t *t, const void *key)
{
  if (!t) return 0;
  bool found = false;
  remove(t, key, &t->root, found);
  return found ? 1 : 0;
}

uint64_t avl_count(const avl_t *t) { return t ? t->count : 0; }

avl_node_t *avl_iter_first(avl_iter_t *iter, const avl_t *t, int descending)
{
  PL_ASSERT(iter != NULL);
  iter->node = nullptr;
  iter->depth = 0;
  iter->descending = descending ? 1 : 0;
  if (t) push_path(iter, t->root);
  return avl_iter_next(iter);
}

avl_node_t *avl_iter_next(avl_iter_t *iter)
{
  PL_ASSERT(iter != NULL);
  if (iter->depth == 0) return iter->node = nullptr;
  avl_node_t *n = iter->stack[--iter->depth];
  push_path(iter, iter->descending ? n->left : n->right);
  return iter->node = n;
}

}  // extern "C"
