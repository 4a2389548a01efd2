/* The decoded blocks of qnz images, shared by every open of an image in the
 * process (each NBD connection opens its own handle): one cache per image,
 * found by the file's identity and state and the header fields that decide
 * what a block holds, and all of them under one memory budget. A block is
 * charged what it really takes: its buffer as the allocator hands it out
 * plus its bookkeeping. A reader pins a block while it copies from it; the
 * first reader that misses decodes it while the others that want it wait,
 * so a block is decoded once. */
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libqnz/qnz_int.h"

namespace qnz {

struct cache_entry;

namespace {

/* The entry record, its map node and bucket, roughly: charged with every
 * block so that images of tiny blocks cannot hold millions of them for free. */
constexpr uint64_t kEntryCost = 128;
/* Blocks below a page come from the heap (16-byte granules, a word of the
 * allocator's own, two granules at least); a mapping of their own would
 * take a whole page. */
constexpr uint64_t kHeapGranule = 16;
/* An image's blocks take at most this many times its file size (one block
 * at least): a small file that unpacks to much cannot fill the budget. */
constexpr uint64_t kFileShare = 16;

struct link {
  cache_entry *prev = nullptr;
  cache_entry *next = nullptr;
};

}  // namespace

struct cache_entry {
  image_cache *img;
  uint64_t index;
  uint8_t *data; /* block_len bytes, reused for another block of the image */
  uint64_t len;  /* plain length once ready */
  uint32_t pins;
  bool ready; /* decoded; before that its decoder holds the one pin */
  bool dead;  /* forgotten while pinned: the last release frees it */
  bool idle;  /* ready, unpinned and in both lists of idle blocks */
  link all;   /* idle blocks of the process, oldest first */
  link own;   /* idle blocks of its image, oldest first */
};

namespace {

/* A list of idle blocks threaded through one link of each entry. */
template <link cache_entry::*L>
struct idle_list {
  cache_entry *head = nullptr; /* the oldest */
  cache_entry *tail = nullptr;
  void push(cache_entry *e)
  {
    (e->*L).prev = tail;
    (e->*L).next = nullptr;
    (tail != nullptr ? (tail->*L).next : head) = e;
    tail = e;
  }
  void remove(cache_entry *e)
  {
    link &k = e->*L;
    (k.prev != nullptr ? (k.prev->*L).next : head) = k.next;
    (k.next != nullptr ? (k.next->*L).prev : tail) = k.prev;
    k = {};
  }
};

}  // namespace

struct image_cache {
  cache_key key;
  uint32_t refs;
  learned_map learned; /* mapped at the first walk; its pages take memory once an entry in them is learned */
  uint64_t block_cost; /* what one block takes */
  uint64_t cap;  /* bytes this image may hold */
  uint64_t held; /* bytes it holds */
  std::unordered_map<uint64_t, cache_entry *> blocks;
  idle_list<&cache_entry::own> idle;
};

namespace {

/* The process's side: one lock for every image's blocks, so a block of one
 * image can make room for another's under the one budget. It is taken only
 * to look up, pin and release; blocks are decoded and copied outside it. */
struct cache_state {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t waiting = 0;
  uint64_t used = 0;
  idle_list<&cache_entry::all> idle;
  std::vector<image_cache *> images;
};

/* Never destroyed: handles may still close while the process exits. */
cache_state &state()
{
  static cache_state *s = new cache_state;
  return *s;
}

uint64_t page_size()
{
  static const uint64_t n = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? uint64_t(p) : uint64_t(4096);
  }();
  return n;
}

bool on_heap(uint64_t block_len) { return block_len < page_size(); }

uint64_t round_up(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

/* The memory one block of block_len bytes takes: its buffer and its
 * bookkeeping. */
uint64_t block_cost(uint64_t n)
{
  const uint64_t buffer = on_heap(n) ? std::max(2 * kHeapGranule, round_up(n + sizeof(size_t), kHeapGranule))
                                     : round_up(n, page_size());
  return buffer + kEntryCost;
}

uint64_t cost(const image_cache *c) { return c->block_cost; }

uint64_t cap_for(const image_cache *c, uint64_t file_size)
{
  const uint64_t share = file_size > QNZ_CACHE_BYTES / kFileShare ? QNZ_CACHE_BYTES : file_size * kFileShare;
  return std::max(cost(c), share);
}

/* Block buffers of a page or more are mapped with their pages already in
 * place: a page fault for each 4 KiB page of a fresh buffer costs more than
 * the block's decoding on some hosts. */
uint8_t *block_alloc(uint64_t n)
{
  if (on_heap(n)) return static_cast<uint8_t *>(os_malloc(n));
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

void block_free(uint8_t *p, uint64_t n)
{
  if (on_heap(n))
    os_free(p);
  else
    munmap(p, n);
}

void wait(cache_state &s, std::unique_lock<std::mutex> &lk)
{
  s.waiting++;
  s.cv.wait(lk);
  s.waiting--;
}

void wake(cache_state &s)
{
  if (s.waiting > 0) s.cv.notify_all();
}

void make_idle(cache_state &s, cache_entry *e)
{
  s.idle.push(e);
  e->img->idle.push(e);
  e->idle = true;
}

void make_busy(cache_state &s, cache_entry *e)
{
  if (!e->idle) return;
  s.idle.remove(e);
  e->img->idle.remove(e);
  e->idle = false;
}

void free_entry(cache_state &s, cache_entry *e)
{
  make_busy(s, e);
  e->img->held -= cost(e->img);
  s.used -= cost(e->img);
  block_free(e->data, e->img->key.block_len);
  delete e;
  wake(s);
}

/* An idle block out of its image's map and lists, still charged. */
cache_entry *take(cache_state &s, cache_entry *e)
{
  make_busy(s, e);
  e->img->blocks.erase(e->index);
  return e;
}

/* An entry with room for one block of c, charged to c: a new one, or the
 * oldest idle block of c reused (no allocation) or of another image freed
 * for it. Null after a wait for blocks in use (the caller looks again: the
 * block may have arrived meanwhile), and with *oom set when memory runs out. */
cache_entry *make_room(cache_state &s, image_cache *c, std::unique_lock<std::mutex> &lk, bool *oom)
{
  const uint64_t need = cost(c);
  for (;;) {
    const bool image_full = c->held + need > c->cap;
    const bool process_full = s.used + need > QNZ_CACHE_BYTES;
    if (!image_full && !process_full) break;
    if (c->idle.head != nullptr) return take(s, c->idle.head);
    if (image_full || s.idle.head == nullptr) {
      wait(s, lk);
      return nullptr;
    }
    free_entry(s, take(s, s.idle.head));
  }
  auto *e = new (std::nothrow) cache_entry{};
  uint8_t *data = e != nullptr ? block_alloc(c->key.block_len) : nullptr;
  if (data == nullptr) {
    delete e;
    *oom = true;
    return nullptr;
  }
  e->img = c;
  e->data = data;
  c->held += need;
  s.used += need;
  return e;
}

}  // namespace

image_cache *cache_attach(const cache_key &key, uint64_t file_size)
{
  cache_state &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  for (image_cache *c : s.images) {
    if (memcmp(&c->key, &key, sizeof key) == 0) {
      c->refs++;
      c->cap = std::max(c->cap, cap_for(c, file_size));
      return c;
    }
  }
  auto *c = new (std::nothrow) image_cache{};
  if (c == nullptr) return nullptr;
  c->key = key;
  c->refs = 1;
  c->block_cost = block_cost(key.block_len);
  c->cap = cap_for(c, file_size);
  s.images.push_back(c);
  return c;
}

void cache_detach(image_cache *c)
{
  if (c == nullptr) return;
  cache_state &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (--c->refs > 0) return;
  /* No handle is left, so no block is pinned and no entry learned is read. */
  for (auto &b : c->blocks) free_entry(s, b.second);
  if (c->learned.entries != nullptr) munmap(c->learned.entries, c->learned.count * sizeof(uint64_t));
  std::erase(s.images, c);
  delete c;
}

void cache_forget(image_cache *c)
{
  cache_state &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  /* Pages of zeros again; handles may still hold the map, so it stays. */
  if (c->learned.entries != nullptr)
    madvise(c->learned.entries, c->learned.count * sizeof(uint64_t), MADV_DONTNEED);
  for (auto &b : c->blocks) {
    cache_entry *e = b.second;
    if (e->pins == 0) {
      free_entry(s, e);
    } else {
      e->dead = true;
    }
  }
  c->blocks.clear();
}

bool cache_learned(image_cache *c, uint64_t blocks, learned_map *out)
{
  cache_state &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (c->learned.entries == nullptr && blocks > 0) {
    const uint64_t group = (blocks + kLearnedMax - 1) / kLearnedMax;
    const uint64_t count = (blocks + group - 1) / group;
    void *p = mmap(nullptr, count * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) c->learned = {static_cast<uint64_t *>(p), count, group};
  }
  *out = c->learned;
  return out->entries != nullptr;
}

int cache_get(image_cache *c, uint64_t index, uint64_t len, decode_fn decode, void *arg, cached_block *out)
{
  cache_state &s = state();
  std::unique_lock<std::mutex> lk(s.mu);
  cache_entry *e = nullptr;
  for (;;) {
    const auto it = c->blocks.find(index);
    if (it != c->blocks.end()) {
      e = it->second;
      if (!e->ready) { /* another reader decodes it */
        wait(s, lk);
        continue;
      }
      if (e->len != len) return kCacheChanged;
      make_busy(s, e);
      e->pins++;
      *out = {e, e->data, e->len};
      return 0;
    }
    if (decode == nullptr) return kCacheMiss;
    bool oom = false;
    e = make_room(s, c, lk, &oom);
    if (oom) return kCacheNoMemory;
    if (e != nullptr) break;
  }
  e->index = index;
  e->pins = 1;
  e->ready = false;
  e->dead = false;
  c->blocks.emplace(index, e);
  lk.unlock();
  const int64_t got = decode(arg, index, e->data, len);
  lk.lock();
  if (got != int64_t(len)) {
    if (!e->dead) c->blocks.erase(index);
    free_entry(s, e);
    return kCacheDecodeFailed;
  }
  e->len = len;
  e->ready = true;
  wake(s);
  *out = {e, e->data, e->len};
  return 0;
}

void cache_release(cached_block *b)
{
  cache_entry *e = b->entry;
  if (e == nullptr) return;
  cache_state &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (--e->pins == 0) {
    if (e->dead) {
      free_entry(s, e);
    } else {
      make_idle(s, e);
      wake(s);
    }
  }
  *b = {};
}

}  // namespace qnz
