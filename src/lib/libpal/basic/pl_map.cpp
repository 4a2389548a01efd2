/* pl_map_t: the dictionary or the tree behind one interface. The optional
 * mutex covers set, delete and get; counting and iteration are the caller's
 * to protect. */
#include "libpal/basic/pl_map.h"

#include <string.h>

#include "libpal/env/os_malloc.h"

namespace {

// Routes each map call to a hash dictionary or an AVL tree, chosen once in pl_map_new and kept in
// type. Set, delete and get take this scoped guard, pass the call on and bring the two result
// styles to one convention. Iteration keeps its state in the caller's iterator: a slot position
// for the dictionary, a node path for the tree. Freeing the map takes no lock, so other threads
// must have stopped using it.
class MapLock {
 public:
  explicit MapLock(const pl_map_t *m) : lock_(m->lock) { mutex_lock(lock_); }
  ~MapLock() { mutex_unlock(lock_); }
  MapLock(const MapLock &) = delete;
  MapLock &operator=(const MapLock &) = delete;

 private:
  mutex_t *lock_;
};

// impl is untyped, so this cast and the next are valid only after type has been checked.
dict_t *as_dict(const pl_map_t *m) { return static_cast<dict_t *>(m->impl); }
avl_t *as_tree(const pl_map_t *m) { return static_cast<avl_t *>(m->impl); }

// Copies the settings each implementation takes. The key_bytes and key_free fields go to the
// dictionary alone, the slab, pool and mgr_list fields to the tree alone. locked goes to neither,
// as locking is done in this layer.
void *make_impl(const pl_map_conf_t *conf, int type)
{
  if (type == PL_MAP_AVL) {
    avl_conf_t c{};
    c.flags = conf->flags;
    c.slab_type = conf->slab_type;
    c.pool_type = conf->pool_type;
    c.mgr_list = conf->mgr_list;
    c.compare = conf->compare;
    c.value_free = conf->value_free;
    c.value_free_user = conf->value_free_user;
    return avl_new(&c);
  }
  dict_conf_t c{};
  c.flags = conf->flags;
  c.key_bytes = conf->key_bytes;
  c.compare = conf->compare;
  c.key_free = conf->key_free;
  c.key_free_user = conf->key_free_user;
  c.value_free = conf->value_free;
  c.value_free_user = conf->value_free_user;
  return dict_new(&c);
}

int fill_iter(pl_map_iter_t *iter, const avl_node_t *n)
{
  iter->key = n ? n->key : nullptr;
  iter->value = n ? n->value : nullptr;
  return n != nullptr;
}

}  // namespace

extern "C" {

pl_map_t *pl_map_new(const pl_map_conf_t *conf)
{
  pl_map_conf_t defaults{};
  if (!conf) conf = &defaults;
  if (conf->type < 0 || conf->type > PL_MAP_AVL) return nullptr;
  auto *m = static_cast<pl_map_t *>(os_malloc0(sizeof(pl_map_t)));
  if (!m) return nullptr;
  // Type 0 is stored as PL_MAP_DICT, so later calls see just 1 or 2.
  m->type = conf->type == 0 ? PL_MAP_DICT : conf->type;
  if (conf->locked && !(m->lock = mutex_malloc())) {
    os_free(m);
    return nullptr;
  }
  if (!(m->impl = make_impl(conf, m->type))) {
    mutex_free(m->lock);
    os_free(m);
    return nullptr;
  }
  return m;
}

void pl_map_free(pl_map_t *m)
{
  if (!m) return;
  if (m->type == PL_MAP_AVL)
    avl_free(as_tree(m));
  else
    dict_exit(as_dict(m));
  mutex_free(m->lock);
  os_free(m);
}

int pl_map_set(pl_map_t *m, const void *key, void *value)
{
  if (!m) return -1;
  MapLock guard(m);
  // Any result of avl_set that is not negative counts as success here.
  if (m->type == PL_MAP_AVL) return avl_set(as_tree(m), key, value) < 0 ? -1 : 0;
  return dict_set(as_dict(m), key, value);
}

int pl_map_del(pl_map_t *m, const void *key)
{
  if (!m) return -1;
  MapLock guard(m);
  // avl_del reports success as non-zero, the opposite of this interface, so the result is turned
  // round.
  if (m->type == PL_MAP_AVL) return avl_del(as_tree(m), key) ? 0 : -1;
  return dict_del(as_dict(m), key);
}

// The mutex is released on return, so it does not protect the value while the caller uses it.
void *pl_map_get(pl_map_t *m, const void *key)
{
  if (!m) return nullptr;
  MapLock guard(m);
  if (m->type == PL_MAP_AVL) return avl_get(as_tree(m), key);
  return dict_get(as_dict(m), key, nullptr);
}

void *pl_map_get_def(pl_map_t *m, const void *key, void *def)
{
  void *v = pl_map_get(m, key);
  // A key stored with a NULL value also yields def, since the two cases look alike here.
  return v ? v : def;
}

int64_t pl_map_count(const pl_map_t *m)
{
  if (!m) return -1;
  if (m->type == PL_MAP_AVL) return int64_t(avl_count(as_tree(m)));
  if (m->type == PL_MAP_DICT) return int64_t(dict_count(as_dict(m)));
  return -1;
}

int pl_map_first(const pl_map_t *m, pl_map_iter_t *iter, int descending)
{
  if (!iter) return 0;
  // Clearing sets pos to 0, the dictionary's starting position, so pl_map_next can fetch the first
  // entry too. descending affects the tree alone.
  memset(iter, 0, sizeof *iter);
  if (!m) return 0;
  if (m->type == PL_MAP_AVL) return fill_iter(iter, avl_iter_first(&iter->avl, as_tree(m), descending));
  return pl_map_next(m, iter);
}

int pl_map_next(const pl_map_t *m, pl_map_iter_t *iter)
{
  if (!m || !iter) return 0;
  if (m->type == PL_MAP_AVL) return fill_iter(iter, avl_iter_next(&iter->avl));
  // A negative pos marks the end and stays there, so further calls keep returning 0.
  if (iter->pos < 0) return 0;
  iter->pos = dict_next(as_dict(m), iter->pos, &iter->key, &iter->value);
  return iter->pos >= 0;
}

}  // extern "C"
