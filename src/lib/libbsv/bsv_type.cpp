/* The registry of record kinds and their reader channels, and the two record
 * callbacks. A channel is a ring of whole records that one reader drains
 * while logging goes on; every kind has eight reader slots.
 *
 * Locks: the registry mutex guards kinds, slots and the ring writes; the
 * callback mutex guards the two callbacks and is held while one runs, so a
 * sink that removes its callback knows no call into it is still under way.
 * Neither is taken while the other is held. */
#include <string.h>

#include <atomic>
#include <mutex>

#include "libbsv/bsv.h"
#include "libbsv/bsv_int.h"
#include "libbsv/bsv_type_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/rbuf.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

constexpr const char *kTag = "bsv";
constexpr const char *kDefaultRing = "1m";
constexpr uint64_t kMiB = 1024 * 1024;

std::mutex g_reg_mu;
bsv_reg *g_kinds[BSV_KIND_MAX] = {};
std::atomic<bool> g_log_registered{false};

bsv_chan *g_log_slots[BSV_READER_MAX] = {};
bsv_reg g_log_kind = {"log", BSV_LOG_SCHEMA, BSV_TYPE_LOG, 0, BSV_LOG_KIND_MAX, BSV_READER_MAX, 0, g_log_slots};

std::mutex g_cb_mu;
struct Callback {
  bsv_sink_cb cb = nullptr;
  void *sink = nullptr;
};
Callback g_udp_cb;
Callback g_file_cb;
std::atomic<int> g_udps{0};

void set_callback(Callback &slot, bsv_sink_cb cb, void *sink)
{
  std::lock_guard<std::mutex> lock(g_cb_mu);
  if (cb != nullptr) {
    slot.cb = cb;
    slot.sink = sink;
  } else if (sink == nullptr || slot.sink == sink) {
    slot.cb = nullptr;
    slot.sink = nullptr;
  }
}

bsv_reg *find_kind(const char *name, size_t len)
{
  for (bsv_reg *k : g_kinds)
    if (k != nullptr && strlen(k->name) == len && memcmp(k->name, name, len) == 0) return k;
  return nullptr;
}

void free_chan(bsv_chan *c)
{
  if (c->ring != nullptr) rbuf_exit(c->ring);
  if (c->value != nullptr) bsv_value_exit(c->value);
  qexpr_filter_free(c->filter);
  os_free(c);
}

struct FilterArg {
  bsv_value_ctx *value;
  const void *rec;
  int len;
};

int filter_get(const char *name, qexpr_value *out, void *p)
{
  auto *a = static_cast<FilterArg *>(p);
  return bsv_value_get_by_name(a->value, a->rec, a->len, name, out);
}

}  // namespace

namespace bsvi {

bool log_has_readers()
{
  return g_log_registered.load() && std::atomic_ref(g_log_kind.readers).load(std::memory_order_acquire) != 0;
}

void write_channels(bsv_reg *kind, const void *rec, int len)
{
  std::lock_guard<std::mutex> lock(g_reg_mu);
  for (uint32_t i = 0; i < kind->slots; i++) {
    bsv_chan *c = kind->chan[i];
    if (c == nullptr || c->state != 1) continue;
    if (c->filter != nullptr) {
      if (c->value == nullptr) c->value = bsv_value_init(kind->schema, kind->order);
      FilterArg arg{c->value, rec, len};
      if (c->value == nullptr || qexpr_filter_drop(c->filter, filter_get, &arg, 0) != 0) continue;
    }
    rbuf_write(c->ring, rec, static_cast<uint64_t>(len));
  }
}

bsv_reg *log_kind() { return &g_log_kind; }

int call_udp(uint32_t word, const void *bytes, int len)
{
  std::lock_guard<std::mutex> lock(g_cb_mu);
  return g_udp_cb.cb != nullptr ? g_udp_cb.cb(word, bytes, len, g_udp_cb.sink) : 0;
}

bool have_udp()
{
  std::lock_guard<std::mutex> lock(g_cb_mu);
  return g_udp_cb.cb != nullptr;
}

int call_file(uint32_t word, const void *bytes, int len)
{
  std::lock_guard<std::mutex> lock(g_cb_mu);
  return g_file_cb.cb != nullptr ? g_file_cb.cb(word, bytes, len, g_file_cb.sink) : 0;
}

}  // namespace bsvi

extern "C" {

int bsv_reg_add(bsv_reg *kind)
{
  if (kind == nullptr || kind->name == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_reg_mu);
  int free_slot = -1;
  for (int i = 0; i < BSV_KIND_MAX; i++) {
    if (g_kinds[i] == kind) return 0;
    if (g_kinds[i] == nullptr && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0 || kind->chan == nullptr) return -1;
  kind->readers = 0;
  g_kinds[free_slot] = kind;
  return 0;
}

int bsv_reg_log(void)
{
  if (g_log_registered.load()) return 0;
  const int r = bsv_reg_add(&g_log_kind);
  if (r == 0) g_log_registered.store(true);
  return r;
}

int bsv_log_type(void)
{
  bsv_reg_log();
  return g_log_kind.type;
}

void bsv_set_udp_sink(bsv_sink_cb cb, void *sink) { set_callback(g_udp_cb, cb, sink); }

void bsv_set_file_sink(bsv_sink_cb cb, void *sink) { set_callback(g_file_cb, cb, sink); }

void bsv_set_udps(int on) { g_udps.store(on != 0 ? 1 : 0); }

int bsv_get_udps(void) { return g_udps.load(); }

bsv_chan *bsv_open(const char *name, char *err)
{
  auto fail = [err](const char *why) -> bsv_chan * {
    if (err != nullptr) str_safecopy_trunc(err, BSV_ERR_SIZE, why);
    return nullptr;
  };
  if (name == nullptr) return fail("name does not exist");
  const char *q = strchr(name, '?');
  const size_t nlen = q != nullptr ? static_cast<size_t>(q - name) : strlen(name);

  char size_text[64] = "";
  if (q == nullptr || url_query_find(q + 1, "bsv_rbuf_size", size_text, sizeof size_text) != 0)
    str_safecopy(size_text, sizeof size_text, kDefaultRing);
  uint64_t ring_size = str_to_size(size_text);
  if (ring_size == 0) ring_size = kMiB;

  std::lock_guard<std::mutex> lock(g_reg_mu);
  bsv_reg *kind = find_kind(name, nlen);
  if (kind == nullptr) return fail("name does not exist");
  uint32_t slot = kind->slots;
  for (uint32_t i = 0; i < kind->slots; i++) {
    if (kind->chan[i] == nullptr) {
      slot = i;
      break;
    }
  }
  /* A reader without a slot would never see a record: refuse it. */
  if (slot == kind->slots) return fail("no free reader slot");
  auto *c = static_cast<bsv_chan *>(os_malloc0(sizeof(bsv_chan)));
  if (c == nullptr) return fail("memory allocation failed");
  c->ring = rbuf_init(ring_size, kind->max_size);
  if (c->ring == nullptr) {
    free_chan(c);
    return fail("memory allocation failed");
  }
  c->kind = kind;
  c->slot = slot;
  c->state = 1;
  kind->chan[slot] = c;
  std::atomic_ref(kind->readers).fetch_add(1, std::memory_order_acq_rel);
  return c;
}

void bsv_close(bsv_chan *chan)
{
  if (chan == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_reg_mu);
    bsv_reg *kind = chan->kind;
    if (kind != nullptr && chan->slot < kind->slots && kind->chan[chan->slot] == chan) {
      kind->chan[chan->slot] = nullptr;
      std::atomic_ref(kind->readers).fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  free_chan(chan);
}

void bsv_chan_set_filter(bsv_chan *chan, qexpr_filter *filter)
{
  if (chan == nullptr) return;
  qexpr_filter *old = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_reg_mu);
    old = chan->filter;
    chan->filter = filter;
  }
  qexpr_filter_free(old);
}

uint64_t bsv_chan_ring_size(const bsv_chan *chan)
{
  return chan != nullptr && chan->ring != nullptr ? chan->ring->all_size : 0;
}

void bsv_exit(void)
{
  set_callback(g_udp_cb, nullptr, nullptr);
  set_callback(g_file_cb, nullptr, nullptr);
  std::lock_guard<std::mutex> lock(g_reg_mu);
  for (bsv_reg *&k : g_kinds) {
    if (k == nullptr) continue;
    /* The readers still hold their channels: each is detached here and
     * freed when its owner closes it, so no owner is left with a dangling
     * handle. A detached channel receives nothing more. */
    for (uint32_t i = 0; i < k->slots; i++) {
      if (bsv_chan *c = k->chan[i]; c != nullptr) {
        c->state = 0;
        c->kind = nullptr;
      }
      k->chan[i] = nullptr;
    }
    k->readers = 0;
    k = nullptr;
  }
  g_log_registered.store(false);
}

}  // extern "C"
