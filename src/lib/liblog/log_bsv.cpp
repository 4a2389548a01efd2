/* The network record sink: URL, the "bsvnet" connect thread and the hand-over
 * of the socket and the one pending record between that thread and the
 * record callback.
 *
 * The sink and its thread share a reference-counted link under the link's
 * own mutex. Nobody ever waits for the thread: closing marks the link
 * abandoned and the thread, when its lookup ends, closes the socket it got
 * and drops the last reference. The thread never holds the link's mutex
 * while it may log, so the logger's lock (held by callers of the sink) and
 * the link's mutex are never taken in the opposite order. */
#include "liblog/log_bsv.h"

#include <pthread.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "liblog/log2.h"
#include "liblog/log_file_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

struct log_bsv_link {
  std::atomic<int> refs{1};
  mutex_t *lock = nullptr;
  char host[LOG_BSV_URL_SIZE] = {};
  uint16_t port = 0;
  uint64_t sock = 0;
  logsink::FdIdent ident;
  bool connecting = false; /* the thread runs */
  bool abandoned = false;  /* the sink let go while the thread ran */
  int32_t pending_len = 0;
  uint32_t pending_word = 0;
  uint8_t pending[LOG_BSV_PENDING_SIZE] = {};
};

namespace {

class LinkLock {
 public:
  explicit LinkLock(log_bsv_link *l) : l_(l) { mutex_lock(l_->lock); }
  ~LinkLock() { mutex_unlock(l_->lock); }
  LinkLock(const LinkLock &) = delete;
  LinkLock &operator=(const LinkLock &) = delete;

 private:
  log_bsv_link *l_;
};

log_bsv_link *link_new(const log_bsv_ctx *sink)
{
  void *mem = os_malloc0(sizeof(log_bsv_link));
  if (mem == nullptr) return nullptr;
  auto *link = new (mem) log_bsv_link();
  link->lock = mutex_malloc();
  if (link->lock == nullptr) {
    link->~log_bsv_link();
    os_free(mem);
    return nullptr;
  }
  str_safecopy_trunc(link->host, sizeof link->host, sink->host);
  link->port = sink->port;
  return link;
}

void link_release(log_bsv_link *link)
{
  if (link->refs.fetch_sub(1) != 1) return;
  if (link->sock != 0) os_udp_close(link->sock);
  mutex_free(link->lock);
  link->~log_bsv_link();
  os_free(link);
}

/* Connect threads still running. A fork waits (a little) for them, so that
 * the record one of them keeps goes out exactly once, from the parent,
 * instead of staying with a thread the child does not have. */
std::atomic<int> g_connecting{0};
constexpr uint64_t kForkWaitMs = 2000;

void fork_prepare()
{
  const uint64_t deadline = os_tick_ms() + kForkWaitMs;
  while (g_connecting.load() > 0 && os_tick_ms() < deadline) os_usleep(1000);
}

/* No thread crosses a fork: the child counts none. */
void fork_child() { g_connecting.store(0); }

/* Registered on first use, so it runs before the handlers registered at
 * start (those run in reverse order), while the threads can still finish. */
void watch_forks()
{
  static const int once = pthread_atfork(fork_prepare, nullptr, fork_child);
  (void)once;
}

int connect_thread(void *arg)
{
  auto *link = static_cast<log_bsv_link *>(arg);
  const uint64_t sock = os_udp_open(link->host, link->port);
  {
    LinkLock guard(link);
    if (link->abandoned) {
      if (sock != 0) os_udp_close(sock);
    } else {
      link->sock = sock;
      link->ident = logsink::fd_ident(sock != 0 ? static_cast<int>(sock - 1) : -1);
      /* The length is cleared before the send: a fork that copies this
       * state sees a record as pending only while it has not gone out. */
      const auto n = static_cast<size_t>(link->pending_len);
      link->pending_len = 0;
      if (sock != 0 && n > 0) os_udp_send(sock, link->pending, n);
    }
    link->pending_len = 0;
    link->connecting = false;
  }
  link_release(link);
  /* Last: a fork waiting for this thread must not copy the allocator while
   * the release above frees the link (a sanitizer allocator has no fork
   * handler of its own). */
  g_connecting.fetch_sub(1);
  return 0;
}

/* Starts the connect thread for link; false when it cannot run. */
bool start_thread(log_bsv_link *link)
{
  watch_forks();
  link->refs.fetch_add(1);
  {
    LinkLock guard(link);
    link->connecting = true;
  }
  g_connecting.fetch_add(1);
  os_thread_t *t = os_thread_init("bsvnet", connect_thread, link, 0);
  if (t == nullptr) {
    g_connecting.fetch_sub(1);
    {
      LinkLock guard(link);
      link->connecting = false;
    }
    link_release(link);
    return false;
  }
  /* Nobody joins it: the thread ends on its own and frees its handle. */
  os_thread_exit(t);
  return true;
}

/* The sink lets go of its link; a thread still connecting closes its socket. */
void link_drop(log_bsv_ctx *sink)
{
  log_bsv_link *link = sink->link;
  if (link == nullptr) return;
  sink->link = nullptr;
  {
    LinkLock guard(link);
    if (link->connecting) {
      link->abandoned = true;
    } else if (link->sock != 0) {
      os_udp_close(link->sock);
      link->sock = 0;
    }
  }
  link_release(link);
}

/* ---- the logger's table ---- */

void *ops_create(log2_ctx *) { return os_malloc0(sizeof(log_bsv_ctx)); }

void ops_destroy(void *p)
{
  auto *sink = static_cast<log_bsv_ctx *>(p);
  log_bsv_udp_close(sink);
  os_free(sink);
}

int ops_open(void *p, const char *target) { return log_bsv_udp_open(static_cast<log_bsv_ctx *>(p), target); }

int ops_control(void *p, int code, void *)
{
  return code == LOG2_SINK_REOPEN ? log_bsv_udp_reopen(static_cast<log_bsv_ctx *>(p)) : -1;
}

void ops_describe(const void *p, char *target, size_t size, int32_t *)
{
  if (target != nullptr && size > 0) str_safecopy_trunc(target, size, static_cast<const log_bsv_ctx *>(p)->url);
}

}  // namespace

extern "C" {

const log2_sink_ops log_bsv_sink_ops = {ops_create, ops_destroy, ops_open, nullptr, ops_control, ops_describe};

int log_bsv_udp_open(log_bsv_ctx *sink, const char *url)
{
  PL_ASSERT(sink != NULL && url != NULL);
  str_url_info info;
  char buf[STR_URL_BUF_SIZE];
  if (url_parser(&info, buf, sizeof buf, url) < 0) {
    LOG2(LOG2_DBG, "bsv", "url_parser%s failed\n", url);
    return -1;
  }
  log_bsv_udp_close(sink);
  sink->port = info.port != 0 ? info.port : LOG_BSV_DEFAULT_PORT;
  str_safecopy(sink->host, sizeof sink->host, info.host);
  /* "udps" turns encipherment on; "udp" leaves it as it was. */
  if (strcasecmp(info.scheme, "udps") == 0) log2_record_set_udps(1);
  str_safecopy(sink->url, sizeof sink->url, url);
  sink->link = link_new(sink);
  if (sink->link != nullptr) start_thread(sink->link);
  log2_record_set_udp_sink(log_bsv_udp_send, sink);
  return 0;
}

int log_bsv_udp_send(uint32_t word, const void *datagram, int length, void *p)
{
  auto *sink = static_cast<log_bsv_ctx *>(p);
  if (sink == nullptr || datagram == nullptr || length <= 0) return 0;
  log_bsv_link *link = sink->link;
  if (link == nullptr) return 0;
  LinkLock guard(link);
  if (link->connecting && link->pending_len == 0) {
    const size_t n = std::min(static_cast<size_t>(length), sizeof link->pending);
    memcpy(link->pending, datagram, n);
    link->pending_len = static_cast<int32_t>(n);
    link->pending_word = word;
    return 0;
  }
  if (link->sock == 0) return 0;
  const int r = os_udp_send(link->sock, datagram, static_cast<size_t>(length));
  return r < 0 ? 0 : r;
}

int log_bsv_udp_write(const void *datagram, int length, log_bsv_ctx *sink)
{
  if (sink == nullptr || sink->link == nullptr || datagram == nullptr || length <= 0) return length;
  log_bsv_link *link = sink->link;
  LinkLock guard(link);
  if (link->sock == 0) return length;
  return os_udp_send(link->sock, datagram, static_cast<size_t>(length));
}

void log_bsv_udp_close(log_bsv_ctx *sink)
{
  PL_ASSERT(sink != NULL);
  /* Always, whether the socket opened, is still being opened or failed: no
   * callback may be left pointing at a sink that is going away. */
  log2_record_set_udp_sink(nullptr, sink);
  link_drop(sink);
  sink->url[0] = '\0';
}

int log_bsv_udp_reopen(log_bsv_ctx *sink)
{
  PL_ASSERT(sink != NULL);
  log_bsv_link *link = sink->link;
  if (link == nullptr || sink->url[0] == '\0') return 0;
  /* Only the forking thread survives a fork, so no lock is taken here: a
   * connect thread that ran in the parent is gone, and its link (whose
   * mutex it may have held) is left as it is. */
  log_bsv_link *was = nullptr;
  if (link->connecting) {
    /* Its thread stayed in the parent: the record it still kept for the
     * collector (the banner of a daemon start, say) goes to the new link. */
    was = link;
    sink->link = nullptr;
  } else if (link->sock != 0) {
    if (logsink::fd_check(static_cast<int>(link->sock - 1), link->ident) == logsink::FdState::kOurs) return 0;
    link->sock = 0;
    link->ident = logsink::FdIdent();
  }
  if (sink->link == nullptr) sink->link = link_new(sink);
  if (sink->link == nullptr) return -1;
  if (was != nullptr && was->pending_len > 0) {
    memcpy(sink->link->pending, was->pending, static_cast<size_t>(was->pending_len));
    sink->link->pending_len = was->pending_len;
    sink->link->pending_word = was->pending_word;
  }
  return start_thread(sink->link) ? 0 : -1;
}

}  // extern "C"
