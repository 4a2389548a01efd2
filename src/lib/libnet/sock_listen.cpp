/* The process-wide listen thread: one poller serving every listening socket
 * and data event, the dispatcher that accepts connections for the servers,
 * the data-event limits checked after each wait cycle, and the delivery
 * fence used when a server is freed from another thread. */
#include <errno.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "libnet/sock_srv.h"
#include "libnet/sock_srv_int.h"
#include "libpal/env/os_time.h"
#include "libpal/network/os_socket.h"
#include "libpal/pal.h"

namespace {

constexpr const char *kTag = "net";

/* Creation and end of the process-wide record are serialised by g_start_mu;
 * readers load the pointer without it (the listen thread reads it too, while
 * sock_env_exit holds the mutex and waits for that thread). */
std::mutex g_start_mu;
std::atomic<poller_event *> g_pe{nullptr};

/* Wait cycles completed by the listen thread, for the delivery fence. */
std::mutex g_cycle_mu;
std::condition_variable g_cycle_cv;
uint64_t g_cycles = 0;
bool g_running = false;
thread_local bool t_on_listen_thread = false;

void cycle_done(bool running)
{
  {
    std::lock_guard<std::mutex> g(g_cycle_mu);
    ++g_cycles;
    g_running = running;
  }
  g_cycle_cv.notify_all();
}

struct work_start {
  sock_work_fn proc;
  uint64_t sock;
};

int work_main(void *arg)
{
  const work_start ws = *static_cast<work_start *>(arg);
  os_free(arg);
  return ws.proc(ws.sock);
}

void close_socket(uint64_t s)
{
  os_socket_kill(s, 2);
  os_socket_exit(s);
}

/* Out of descriptors (or kernel memory) the pending connection stays
 * pending and the socket stays readable, so the next wait would return at
 * once: pause the listen thread briefly instead of spinning, and log once per
 * episode (until an accept succeeds again), not once per cycle. */
constexpr int kAcceptBackoffMs = 100;
bool g_accept_starved = false; /* listen thread only */

void accept_failed(int eno)
{
  if (eno != EMFILE && eno != ENFILE && eno != ENOBUFS && eno != ENOMEM) return;
  if (!g_accept_starved) {
    g_accept_starved = true;
    errno = eno;
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "accept error, new connections wait: ");
  }
  os_sleep_ms(kAcceptBackoffMs);
}

/* Accepts every pending connection of one listening socket. */
void accept_all(sock_srv *tctx, uint64_t listen_sock)
{
  for (;;) {
    os_ipaddr peer = {};
    const uint64_t s = os_socket_accept(listen_sock, &peer);
    if (s == 0) {
      accept_failed(errno);
      return;
    }
    if (g_accept_starved) {
      g_accept_starved = false;
      LOGI(kTag, "accept works again\n");
    }
    if (tctx->accept_proc != nullptr) {
      tctx->accept_proc(s, &peer, tctx->user);
      continue;
    }
    PL_ASSERT(tctx->work_proc!=NULL);
    char name[128];
    str_sprintf_s(name, sizeof name, "%s_work", tctx->name != nullptr ? tctx->name : "");
    auto *ws = static_cast<work_start *>(os_malloc(sizeof(work_start)));
    os_thread_t *t = nullptr;
    if (ws != nullptr) {
      *ws = work_start{tctx->work_proc, s};
      t = os_thread_init(name, work_main, ws, 0);
    }
    if (t == nullptr) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_thread_init error: ");
      os_free(ws);
      close_socket(s);
      return; /* the rest waits for the next cycle */
    }
    os_thread_exit(t);
  }
}

/* After each cycle: removals asked for, and first-receive and idle limits. */
void check_events(poller_event *pe)
{
  lbuf_lock(pe->events);
  lbuf_iter_t it;
  lbuf_iter_init(pe->events, &it);
  const uint64_t now = os_tick_ms();
  while (auto *e = static_cast<sock_ectx *>(lbuf_iter_next(&it))) {
    if (std::atomic_ref<uint8_t>(e->del_req).load(std::memory_order_acquire)) {
      LOGV(kTag, "ectx=%p req_del", static_cast<void *>(e));
      sock_del_event(pe, e);
      continue;
    }
    const int32_t limit = std::atomic_ref<int32_t>(e->first_recv ? pe->first_recv_timeout : pe->idle_timeout)
                              .load(std::memory_order_acquire);
    if (limit <= 0 || now - e->last_ms < static_cast<uint64_t>(limit)) continue;
    if (e->first_recv)
      LOGV(kTag, "ectx=%p first_recv_timeout=%d kill", static_cast<void *>(e), limit);
    else
      LOGV(kTag, "ectx=%p, idle_timeout=%d kill", static_cast<void *>(e), limit);
    sock_del_event(pe, e);
  }
  lbuf_unlock(pe->events);
}

}  // namespace

int sock_events_callback(os_poller_t *, const os_poller_object_t *object, uint64_t events, void *ctx)
{
  PL_ASSERT(ctx!=NULL);
  switch (*static_cast<uint32_t *>(ctx)) {
    case SOCKET_TYPE_SERVER:
      accept_all(static_cast<sock_srv *>(ctx), object->handle);
      break;
    case SOCKET_TYPE_EVENT: {
      auto *e = static_cast<sock_ectx *>(ctx);
      e->first_recv = 0;
      e->last_ms = os_tick_ms();
      if (e->callback(e->sock, events, e->user) < 0) sock_del_event_proc(e);
      break;
    }
    default:
      LOGC(kTag, "invalid ctx=%p\n", ctx);
      break;
  }
  return 0;
}

int sock_events_thread(void *arg)
{
  auto *pe = static_cast<poller_event *>(arg);
  t_on_listen_thread = true;
  LOGV(kTag, "==>\n");
  pcond_signal(pe->ready);
  for (;;) {
    const int r = os_poller_wait(pe->poller, sock_events_callback, pe->wait_ms);
    const bool stop = std::atomic_ref<uint32_t>(pe->stop).load(std::memory_order_acquire) != 0;
    cycle_done(!stop);
    if (stop) break;
    if (r < 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_poller_wait error: ");
    check_events(pe);
    if (pe->periodic != nullptr) pe->periodic(pe->periodic_user);
  }
  LOGV(kTag, "<==\n");
  return 0;
}

poller_event *poller_event_open(void)
{
  auto *pe = static_cast<poller_event *>(os_malloc0(sizeof(poller_event)));
  if (pe == nullptr) return nullptr;
  pe->wait_ms = 1000;
  pe->poller = os_poller_init(pe);
  if (pe->poller == nullptr) LOGC(kTag, "os_poller_init failed\n");
  os_poller_attach(pe->poller);
  /* The list before the thread, which walks it from its first cycle. */
  const lbuf_desc_t desc = {"events", nullptr, nullptr, 0, sizeof(sock_ectx)};
  pe->events = lbuf_init(&desc);
  if (pe->events == nullptr) LOGC(kTag, "lbuf_init failed");
  pe->ready = pcond_new();
  if (pe->ready == nullptr) LOGC(kTag, "pcond_new failed");
  {
    std::lock_guard<std::mutex> g(g_cycle_mu);
    g_running = true;
  }
  pe->thread = os_thread_init("listen", sock_events_thread, pe, 0);
  if (pe->thread == nullptr) LOGC(kTag, "os_thread_init failed");
  return pe;
}

void poller_event_stop(poller_event *pe)
{
  if (pe == nullptr || pe->thread == nullptr) return;
  std::atomic_ref<uint32_t>(pe->stop).exchange(1u, std::memory_order_acq_rel);
  os_poller_kill(pe->poller);
  int code = 0;
  const int r = os_thread_wait_kill_exit(pe->thread, 1000, &code);
  if (r != 0) LOGE(kTag, "os_thread_wait_kill_exit ret=%d error=%d\n", r, code);
  pe->thread = nullptr;
  std::lock_guard<std::mutex> g(g_cycle_mu);
  g_running = false;
  g_cycle_cv.notify_all();
}

void poller_event_release(poller_event *pe)
{
  if (pe == nullptr) return;
  /* Data events still open own their sockets. */
  lbuf_iter_t it;
  lbuf_iter_init(pe->events, &it);
  while (auto *e = static_cast<sock_ectx *>(lbuf_iter_next(&it))) close_socket(e->sock);
  os_poller_exit(pe->poller);
  lbuf_exit(pe->events);
  pcond_free(pe->ready);
  os_free(pe);
}

poller_event *sock_poller_get(void) { return g_pe.load(std::memory_order_acquire); }

void sock_events_fence(void)
{
  if (t_on_listen_thread) return; /* each delivery looks its registration up again */
  poller_event *pe = sock_poller_get();
  if (pe == nullptr) return;
  std::unique_lock<std::mutex> lk(g_cycle_mu);
  if (!g_running) return;
  const uint64_t seen = g_cycles;
  lk.unlock();
  os_poller_spak(pe->poller); /* end the cycle in progress now rather than in a second */
  lk.lock();
  g_cycle_cv.wait(lk, [seen] { return g_cycles != seen || !g_running; });
}

void sock_del_event(poller_event *pe, sock_ectx *ectx)
{
  PL_ASSERT(ectx->type == SOCKET_TYPE_EVENT);
  const os_poller_object_t obj = {OS_POLLER_OBJECT_SOCK, ectx->sock};
  os_poller_remove(pe->poller, &obj);
  close_socket(ectx->sock);
  lbuf_free(pe->events, ectx);
}

extern "C" {

int sock_poller_start(void)
{
  std::lock_guard<std::mutex> g(g_start_mu);
  if (g_pe.load(std::memory_order_acquire) != nullptr) return 0;
  poller_event *pe = poller_event_open();
  if (pe == nullptr) return 0;
  g_pe.store(pe, std::memory_order_release);
  /* Let the listen thread reach its first wait before sockets are registered:
   * it says so at once, so the first port accepts within milliseconds. The
   * bound only matters when the thread could not run at all. */
  if (pcond_wait(pe->ready, 1000) != 0) LOGW(kTag, "listen thread not ready after 1000 ms\n");
  return 1;
}

void sock_env_exit(void)
{
  LOGV(kTag, "==>\n");
  std::lock_guard<std::mutex> g(g_start_mu);
  if (poller_event *pe = g_pe.load(std::memory_order_acquire); pe != nullptr) {
    poller_event_stop(pe);
    g_pe.store(nullptr, std::memory_order_release);
    poller_event_release(pe);
  }
  LOGV(kTag, "<==\n");
}

int sock_poller_insert(os_poller_t *poller, uint64_t sock, uint64_t flags, void *ectx)
{
  const os_poller_object_t obj = {OS_POLLER_OBJECT_SOCK, sock};
  return os_poller_insert(poller, &obj, flags, ectx) == 1 ? 1 : 0;
}

sock_ectx *sock_add_event(uint64_t sock, sock_event_fn callback, void *user)
{
  PL_CHK_ASSERT(sock != 0 && callback != NULL, nullptr);
  sock_poller_start();
  poller_event *pe = sock_poller_get();
  if (pe == nullptr) return nullptr;
  /* Filled and registered under the list lock: the listen thread's check
   * never sees a half-made entry, nor removes one before it is registered. */
  lbuf_lock(pe->events);
  auto *e = static_cast<sock_ectx *>(lbuf_calloc(pe->events, sizeof(sock_ectx)));
  if (e != nullptr) {
    e->type = SOCKET_TYPE_EVENT;
    e->callback = callback;
    e->user = user;
    e->sock = sock;
    e->last_ms = os_tick_ms();
    e->first_recv = 1;
    if (!sock_poller_insert(pe->poller, sock, OS_POLLER_EVENT_READ, e)) {
      LOGE(kTag, "os_poller_insert_sock failed\n");
      lbuf_free(pe->events, e);
      e = nullptr;
    }
  }
  lbuf_unlock(pe->events);
  if (e != nullptr) os_poller_spak(pe->poller);
  return e;
}

void sock_del_event_proc(sock_ectx *ectx)
{
  PL_ASSERT(ectx->type == SOCKET_TYPE_EVENT);
  std::atomic_ref<uint8_t>(ectx->del_req).store(1, std::memory_order_release);
  if (poller_event *pe = sock_poller_get(); pe != nullptr) os_poller_spak(pe->poller);
}

}  // extern "C"
