/* NBD client connections: the client pool (libnet's worker-context pool,
 * with the cli_mgr_* names as the server's thin layer over it), the accept
 * procedure that hands each connection its "clisrv" thread, the stop that
 * ends them, and the transport and export helpers a connection uses.
 *
 * Who releases a context, its thread or the stop, is decided by the pool. A
 * thread still busy with its device a second after the stop is never
 * cancelled: it releases its own context when it ends, and until the last
 * such context is released the server does not start again. */
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libnbd/nbd_int.h"
#include "libnbd/nbdsrv.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_guard.h"

namespace nbd {

namespace {

/* Guards the pool pointer against an accept racing the stop. Static so that
 * it outlives every pool. */
std::mutex g_mgr_mutex;
/* Written under g_mgr_mutex; read without it by a releasing context. */
std::atomic<sock_tcp_pool *> g_pool{nullptr};
/* Contexts not released yet, of this pool or of the last stop. */
std::atomic<uint32_t> g_live{0};
/* The read-only flag each new connection copies. */
std::atomic<const uint32_t *> g_readonly_src{nullptr};

/* What all the connections share and no address may keep from the others:
 * the places (the connections counted against kMaxClients) and the budget of
 * request buffer bytes above kOwnBuf. One lock guards both, and one rule
 * decides who gives way: when a connection of an address that keeps to its
 * share finds a table full, the address holding the most of it, once that is
 * more than its share, gives up one of its connections (most_over_share,
 * pick_victim, give_way). An address alone may still use all of either. */
struct shares {
  std::mutex lock;
  /* Budget bytes given back. */
  std::condition_variable freed;
  /* The connections holding a place, oldest first. */
  std::vector<cli_ctx *> held;
  /* What each address holds, while a connection of it lives. */
  std::unordered_map<std::string, addr_share> per_addr;
  /* Budget bytes held, and those held by connections told to give way,
   * which are on their way back. */
  uint64_t used = 0;
  uint64_t yielding = 0;
  /* Requests waiting for budget bytes: while one waits, the buffers
   * connections keep between requests give back what they hold of the
   * budget. Of them, those of an address within its share: while one waits,
   * an address above its share gets no more bytes. */
  std::atomic<uint32_t> waiting{0};
  uint32_t deserving = 0;
  /* The budget's size and how long a request waits for it (tests shrink both). */
  std::atomic<uint64_t> limit{kPayloadBudget};
  std::atomic<uint64_t> wait_ms{kBudgetWaitMs};
};
shares g_shares;

uint32_t charge_of(uint32_t cap) { return cap > kOwnBuf ? cap - kOwnBuf : 0; }

uint64_t budget_share() { return g_shares.limit.load(std::memory_order_relaxed) / kShareParts; }

/* What a connection holds that another address may make it give up. */
enum class hold { place, budget };

uint64_t held_by(const addr_share &a, hold what) { return what == hold::place ? a.places : a.pinned - a.yielding; }

/* The address holding the most of what, when that is more than share; null
 * when every address keeps to its share. Called with the lock held. */
addr_share *most_over_share(hold what, uint64_t share)
{
  addr_share *most = nullptr;
  for (auto &kv : g_shares.per_addr)
    if (most == nullptr || held_by(kv.second, what) > held_by(*most, what)) most = &kv.second;
  return most != nullptr && held_by(*most, what) > share ? most : nullptr;
}

/* The connection of addr that gives up what; null when it has none that
 * may. A place: its oldest connection still in the handshake, else the one
 * idle the longest between requests if for kIdleYieldMs or more. Budget
 * bytes: the connection whose request, with some in its buffer, has run the
 * longest, kPinYieldMs or more (a request done within that never loses
 * them). Called with the lock held. */
cli_ctx *pick_victim(const addr_share *addr, hold what)
{
  const uint64_t now = os_tick_ms();
  cli_ctx *pick = nullptr;
  uint64_t pick_since = 0;
  for (cli_ctx *c : g_shares.held) {
    if (c->share != addr) continue;
    uint64_t since = 0;
    if (what == hold::place) {
      if (std::atomic_ref<uint32_t>(c->entered).load(std::memory_order_acquire) == 0) return c;
      since = std::atomic_ref<uint64_t>(c->idle_since_ms).load(std::memory_order_acquire);
      /* A stamp taken after now (another thread, since) is a fresh one. */
      if (since == 0 || since > now || now - since < kIdleYieldMs) continue;
    } else {
      if (c->giving_way != 0 || c->buf_charged == 0) continue;
      since = std::atomic_ref<uint64_t>(c->busy_since_ms).load(std::memory_order_acquire);
      if (since == 0 || since > now || now - since < kPinYieldMs) continue;
    }
    if (pick == nullptr || since < pick_since) {
      pick = c;
      pick_since = since;
    }
  }
  return pick;
}

void drop_place_locked(cli_ctx *ctx)
{
  auto &v = g_shares.held;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != ctx) continue;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    --ctx->share->places;
    return;
  }
}

/* The victim's connection ends (within a read slice): what it held goes
 * back when it is released. Called with the lock held. */
void give_way(cli_ctx *victim, hold what, const cli_ctx *to)
{
  net_stop_set(&victim->nc, NET_STOP_REQ);
  if (what == hold::place) {
    /* A flood would log a line per connection: verbose only. */
    LOGV(kTag, "ip=[%s] holds %u places: one gives its place to ip=[%s]\n", victim->peer, victim->share->places,
         to->peer);
    drop_place_locked(victim);
    return;
  }
  victim->giving_way = victim->buf_charged;
  victim->share->yielding += victim->giving_way;
  g_shares.yielding += victim->giving_way;
}

/* Who last gave way to a waiting request, for its log line. */
struct yielded {
  char peer[sizeof(cli_ctx::peer)];
  uint64_t pinned;
  uint32_t count;
};

/* For ctx, which waits for n budget bytes while its address keeps to its
 * share: connections of addresses above theirs give way until enough bytes
 * are on their way back. Called with the lock held. */
void make_room(const cli_ctx *ctx, uint64_t n, yielded *out)
{
  const uint64_t limit = g_shares.limit.load(std::memory_order_relaxed);
  while (g_shares.used - g_shares.yielding + n > limit) {
    const addr_share *most = most_over_share(hold::budget, budget_share());
    cli_ctx *victim = most != nullptr ? pick_victim(most, hold::budget) : nullptr;
    if (victim == nullptr) return;
    memcpy(out->peer, victim->peer, sizeof(out->peer));
    out->pinned = most->pinned;
    ++out->count;
    give_way(victim, hold::budget, ctx);
  }
}

/* n bytes of the budget for ctx: true, or false once wait_until has passed
 * (0: at once) or the connection is stopped. A request of an address that
 * would hold more than its share gets none while one of an address within
 * its share waits: it gives way at once. */
bool budget_take(cli_ctx *ctx, uint64_t n, uint64_t wait_until)
{
  std::unique_lock<std::mutex> g(g_shares.lock);
  addr_share *mine = ctx->share;
  bool counted = false;
  bool deserving = false;
  uint64_t next_look = 0;
  bool ok = false;
  ctx->state &= ~CLI_STATE_GAVE_WAY;
  for (;;) {
    const bool within = mine->pinned + n <= budget_share();
    if (!within && g_shares.deserving > (deserving ? 1u : 0u)) {
      ctx->state |= CLI_STATE_GAVE_WAY;
      break;
    }
    if (g_shares.used + n <= g_shares.limit.load(std::memory_order_relaxed)) {
      g_shares.used += n;
      mine->pinned += n;
      ctx->buf_charged += static_cast<uint32_t>(n);
      ok = true;
      break;
    }
    const uint64_t now = os_tick_ms();
    if (now >= wait_until || net_stop_get(&ctx->nc) != 0) break;
    if (!counted) g_shares.waiting.fetch_add(1, std::memory_order_relaxed);
    counted = true;
    if (within != deserving) {
      if (within)
        ++g_shares.deserving;
      else
        --g_shares.deserving;
      deserving = within;
    }
    /* Who is to give way is looked for at once, then a slice after each
     * look, however often releases wake the waiter: a connection not old
     * enough to give way now may be at the next look, and releases that
     * give too little must not put that look off. Each look costs a walk
     * over the addresses and connections. */
    if (within && now >= next_look) {
      next_look = now + NET_READ_SLICE_MS;
      yielded y{};
      make_room(ctx, n, &y);
      if (y.count != 0) {
        /* Not under the lock that every connection needs. */
        g.unlock();
        LOGD(kTag,
             "ip=[%s] holds %llu bytes of the payload budget, more than its share, while ip=[%s] waits: "
             "%u of its connections closed\n",
             y.peer, static_cast<unsigned long long>(y.pinned), ctx->peer, y.count);
        g.lock();
        continue;
      }
    }
    /* Woken by every release; the slice bounds how late a stop is seen. */
    const uint64_t slice = NET_READ_SLICE_MS;
    const uint64_t left = wait_until - now;
    g_shares.freed.wait_for(g, std::chrono::milliseconds(left < slice ? left : slice));
  }
  if (deserving) --g_shares.deserving;
  if (counted) g_shares.waiting.fetch_sub(1, std::memory_order_relaxed);
  return ok;
}

void budget_give_locked(cli_ctx *ctx, uint64_t n)
{
  g_shares.used -= n;
  ctx->share->pinned -= n;
  ctx->buf_charged -= static_cast<uint32_t>(n);
  /* A connection told to give way may shrink its buffer on its way out. */
  const uint32_t back = ctx->giving_way < n ? ctx->giving_way : static_cast<uint32_t>(n);
  ctx->giving_way -= back;
  ctx->share->yielding -= back;
  g_shares.yielding -= back;
}

void budget_give(cli_ctx *ctx, uint64_t n)
{
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> g(g_shares.lock);
    budget_give_locked(ctx, n);
  }
  g_shares.freed.notify_all();
}

/* A place for a new connection (its peer set): true when it has one, and
 * the connection then counts for its address until it is released. */
bool take_place(cli_ctx *ctx)
{
  std::lock_guard<std::mutex> g(g_shares.lock);
  auto own = g_shares.per_addr.find(ctx->peer);
  if (g_shares.held.size() >= kMaxClients) {
    if (own != g_shares.per_addr.end() && own->second.places >= kAddrShare) return false;
    const addr_share *most = most_over_share(hold::place, kAddrShare);
    cli_ctx *victim = most != nullptr ? pick_victim(most, hold::place) : nullptr;
    if (victim == nullptr) return false;
    give_way(victim, hold::place, ctx);
  }
  if (own == g_shares.per_addr.end()) own = g_shares.per_addr.emplace(ctx->peer, addr_share{}).first;
  ctx->share = &own->second;
  ++ctx->share->places;
  ++ctx->share->conns;
  g_shares.held.push_back(ctx);
  return true;
}

/* The connection no longer counts for its address: its place (when it still
 * holds one) and its budget bytes go back. */
void leave_shares(cli_ctx *ctx)
{
  if (ctx->share == nullptr) return;
  {
    std::lock_guard<std::mutex> g(g_shares.lock);
    drop_place_locked(ctx);
    budget_give_locked(ctx, ctx->buf_charged);
    if (--ctx->share->conns == 0) g_shares.per_addr.erase(ctx->peer);
    ctx->share = nullptr;
  }
  g_shares.freed.notify_all();
}

/* What the connections of a server share, freed once the last is gone. */
void nbd_shared_free()
{
  nbd_zero_buf_free();
  nbd_list_cache_free();
}

cli_ctx *cli_of(sock_tcp_ctx *tcp) { return static_cast<cli_ctx *>(tcp); }

/* The connection's abort hook while the handshake runs: its reads end once
 * the deadline has passed, however slowly the bytes keep coming. */
int handshake_over(void *user, int)
{
  const auto *ctx = static_cast<const cli_ctx *>(user);
  return cli_handshake_expired(ctx);
}

/* The connection's abort hook while a request is read. */
int request_over(void *user, int)
{
  const auto *ctx = static_cast<const cli_ctx *>(user);
  return cli_request_expired(ctx);
}

/* Before the thread starts, on the listen thread: the buffers, the read
 * limit and the peer's address text. */
int ctx_item_init_func(sock_tcp_ctx *tcp, void *arg)
{
  cli_ctx *ctx = cli_of(tcp);
  str_safecopy_trunc(ctx->peer, sizeof(ctx->peer), static_cast<const char *>(arg));
  if (!take_place(ctx)) return -1;
  ctx->buf = static_cast<uint8_t *>(os_malloc(kReplyRoom + kInitialBuf));
  if (ctx->buf == nullptr) {
    LOGE(kTag, "malloc ctx error\n");
    leave_shares(ctx);
    return -1;
  }
  ctx->buf_cap = kInitialBuf;
  ctx->nc.timeout_ms = kReadTimeoutMs;
  /* The handshake's time counts from the accept, not from the thread's start. */
  ctx->hs_deadline = os_tick_ms() + kHandshakeMs;
  ctx->hs_abort.user = ctx;
  ctx->hs_abort.callback = handshake_over;
  ctx->nc.abort = &ctx->hs_abort;
  ctx->req_abort.user = ctx;
  ctx->req_abort.callback = request_over;
  ctx->in.data = ctx->in_buf;
  ctx->in.cap = kInBuf;
  g_live.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

/* The pool's close callback; the pool then closes the socket and frees the
 * context. */
void ctx_item_exit_func(sock_tcp_ctx *tcp)
{
  cli_ctx *ctx = cli_of(tcp);
  /* The buffer and the place first: a connection that gave way is waited
   * for, its device is not. */
  os_free(ctx->buf);
  ctx->buf = nullptr;
  ctx->buf_cap = 0;
  leave_shares(ctx);
  cli_close_device(ctx);
  os_free(ctx->name);
  ctx->name = nullptr;
  os_free(ctx->log_name);
  ctx->log_name = nullptr;
  /* The last context of a stopped server takes the shared buffers along. */
  if (g_live.fetch_sub(1, std::memory_order_acq_rel) == 1 && g_pool.load(std::memory_order_acquire) == nullptr) {
    std::lock_guard<std::mutex> guard(g_mgr_mutex);
    if (g_pool.load() == nullptr && g_live.load() == 0) nbd_shared_free();
  }
}

}  // namespace

int cli_mgr_init(void)
{
  std::lock_guard<std::mutex> guard(g_mgr_mutex);
  if (g_pool.load() != nullptr) return 0;
  if (g_live.load() != 0) {
    /* A connection of the last stop is still busy with its device. */
    LOGE(kTag, "clients of the last stop still running\n");
    return -1;
  }
  sock_tcp_pool_conf conf{};
  conf.name = "clisrv";
  conf.ctx_size = sizeof(cli_ctx);
  conf.close_cb = ctx_item_exit_func;
  conf.proc = client_thread;
  conf.keep_slow = 1;
  /* The places are counted here (take_place); the pool has room beyond
   * them for connections that gave theirs away and are ending. */
  conf.max_ctx = kMaxClients + kEndingRoom;
  sock_tcp_pool *pool = sock_tcp_ctx_init(&conf);
  if (pool == nullptr) {
    LOGC(kTag, "lbuf_init error\n");
    return -1;
  }
  g_pool.store(pool);
  return 0;
}

int cli_mgr_all_stopped(void)
{
  std::lock_guard<std::mutex> guard(g_mgr_mutex);
  return g_pool.load() == nullptr && g_live.load() == 0 ? 1 : 0;
}

void cli_mgr_exit(void)
{
  LOGV(kTag, "==>\n");
  sock_tcp_pool *pool = nullptr;
  {
    /* From here on no accept reaches the pool. */
    std::lock_guard<std::mutex> guard(g_mgr_mutex);
    pool = g_pool.exchange(nullptr);
  }
  if (pool == nullptr) return;
  sock_tcp_ctx_exit(pool);
  std::lock_guard<std::mutex> guard(g_mgr_mutex);
  if (g_pool.load() == nullptr && g_live.load() == 0) nbd_shared_free();
  LOGV(kTag, "<==\n");
}

int accept_proc(uint64_t sock, const os_ipaddr *peer, void *)
{
  char ip[sizeof(cli_ctx::peer)] = "";
  if (peer != nullptr) os_ipaddr_ip_cstr(peer, ip, sizeof(ip));
  std::lock_guard<std::mutex> guard(g_mgr_mutex);
  sock_tcp_pool *pool = g_pool.load();
  /* A connection the pool cannot take (at its cap, say), or that would take
   * the last descriptors, is dropped. */
  if (pool == nullptr || !sock_fd_reserve_ok(sock, kFdReserve) ||
      sock_tcp_ctx_open2(pool, sock, ctx_item_init_func, ip) == nullptr) {
    LOGV(kTag, "ip=[%s] refused\n", ip);
    os_socket_exit(sock);
    return 0;
  }
  LOGD(kTag, "ip=[%s]\n", ip);
  return 0;
}

void nbd_readonly_src_set(const uint32_t *flag) { g_readonly_src.store(flag, std::memory_order_release); }

int client_thread(sock_tcp_ctx *tcp)
{
  cli_ctx *ctx = cli_of(tcp);
  const uint32_t *flag = g_readonly_src.load(std::memory_order_acquire);
  if (flag == nullptr) flag = &nbd_conf.readonly;
  /* The application's flag is a plain integer that its shell may change. */
  ctx->readonly = std::atomic_ref<uint32_t>(const_cast<uint32_t &>(*flag)).load(std::memory_order_relaxed) != 0 ? 1 : 0;
  if (negotiate(ctx) == 1) {
    cli_handshake_done(ctx);
    mainloop_threaded(ctx);
  } else if (cli_handshake_expired(ctx)) {
    LOGD(kTag, "ip=[%s] handshake not done within %llu ms: connection closed\n", ctx->peer,
         static_cast<unsigned long long>(kHandshakeMs));
  }
  sock_tcp_ctx_close(ctx->pool, ctx);
  LOGD(kTag, "<==\n");
  return 0;
}

int nbd_recv(cli_ctx *ctx, void *buf, size_t len) { return net_read_buffered(&ctx->nc, &ctx->in, buf, len); }

int nbd_send(cli_ctx *ctx, const void *data, size_t len)
{
  if (ctx->hs_deadline == 0) return net_write_all(&ctx->nc, data, len);
  /* Writes watch no abort hook: during the handshake each piece is given
   * only the time left, so a client that reads a byte now and then cannot
   * stretch a reply past the deadline. */
  const auto *p = static_cast<const uint8_t *>(data);
  const int32_t saved = ctx->nc.timeout_ms;
  size_t sent = 0;
  int ret = 0;
  while (sent < len) {
    const uint64_t now = os_tick_ms();
    if (now >= ctx->hs_deadline) {
      ret = -1;
      break;
    }
    const uint64_t left = ctx->hs_deadline - now;
    ctx->nc.timeout_ms = left < static_cast<uint64_t>(kReadTimeoutMs) ? static_cast<int32_t>(left) : kReadTimeoutMs;
    const int r = net_write(&ctx->nc, p + sent, len - sent);
    if (r < 0) {
      ret = -1;
      break;
    }
    if (r == 0) break;
    sent += static_cast<size_t>(r);
    if (ctx->nc.eof) break;
  }
  ctx->nc.timeout_ms = saved;
  return ret < 0 ? -1 : static_cast<int>(sent);
}

void cli_handshake_done(cli_ctx *ctx)
{
  std::atomic_ref<uint32_t>(ctx->entered).store(1, std::memory_order_release);
  ctx->hs_deadline = 0;
  ctx->nc.abort = nullptr;
}

int cli_handshake_expired(const cli_ctx *ctx)
{
  return ctx->hs_deadline != 0 && os_tick_ms() >= ctx->hs_deadline ? 1 : 0;
}

void cli_request_deadline(cli_ctx *ctx, uint64_t start, uint64_t ms)
{
  ctx->req_deadline = start + ms;
  ctx->nc.abort = &ctx->req_abort;
}

void cli_request_done(cli_ctx *ctx)
{
  ctx->req_deadline = 0;
  ctx->nc.abort = nullptr;
}

void cli_request_busy(cli_ctx *ctx, int busy)
{
  std::atomic_ref<uint64_t>(ctx->busy_since_ms).store(busy != 0 ? os_tick_ms() : 0, std::memory_order_release);
}

int cli_request_expired(const cli_ctx *ctx)
{
  return ctx->req_deadline != 0 && os_tick_ms() >= ctx->req_deadline ? 1 : 0;
}

int nbd_sock_skip(cli_ctx *ctx, uint64_t len)
{
  uint8_t piece[1024];
  while (len > 0) {
    const size_t n = len < sizeof(piece) ? static_cast<size_t>(len) : sizeof(piece);
    if (nbd_recv(ctx, piece, n) != static_cast<int>(n)) return -1;
    len -= n;
  }
  return 0;
}

namespace {

/* The request buffer made len bytes (and the reply room): its contents
 * kept (keep) or not needed. 0, or -1 with the old one kept. */
int cli_buf_resize(cli_ctx *ctx, uint32_t len, bool keep, uint64_t wait_until)
{
  const uint32_t before = ctx->buf_charged;
  const uint32_t charge = charge_of(len);
  if (charge > before && !budget_take(ctx, charge - before, wait_until)) {
    LOGV(kTag, "ip=[%s] no budget for a buffer of %u bytes\n", ctx->peer, len);
    return -1;
  }
  const size_t size = static_cast<size_t>(kReplyRoom) + len;
  uint8_t *buf = nullptr;
  if (keep) {
    buf = static_cast<uint8_t *>(os_realloc(ctx->buf, size));
  } else {
    buf = static_cast<uint8_t *>(os_malloc(size));
    if (buf != nullptr) os_free(ctx->buf);
  }
  if (buf == nullptr) {
    if (charge > before) budget_give(ctx, charge - before);
    return -1;
  }
  ctx->buf = buf;
  ctx->buf_cap = len;
  if (charge < before) budget_give(ctx, before - charge);
  return 0;
}

}  // namespace

void cli_budget_set(uint64_t limit, uint64_t wait_ms)
{
  g_shares.limit.store(limit, std::memory_order_relaxed);
  g_shares.wait_ms.store(wait_ms, std::memory_order_relaxed);
}

uint64_t cli_budget_wait_ms(void) { return g_shares.wait_ms.load(std::memory_order_relaxed); }

uint64_t cli_budget_used(void)
{
  std::lock_guard<std::mutex> g(g_shares.lock);
  return g_shares.used;
}

int cli_buf_reserve(cli_ctx *ctx, uint32_t len, uint64_t wait_until)
{
  if (len <= ctx->buf_cap && ctx->buf != nullptr) return 0;
  return cli_buf_resize(ctx, len, false, wait_until);
}

int cli_buf_grow(cli_ctx *ctx, uint32_t len, uint64_t wait_until)
{
  if (len <= ctx->buf_cap && ctx->buf != nullptr) return 0;
  return cli_buf_resize(ctx, len, true, wait_until);
}

void cli_buf_trim(cli_ctx *ctx, uint32_t keep)
{
  /* A kept buffer must not starve a request that waits for the budget: a
   * client that sends a cheap request now and then would otherwise hold
   * its share for good. */
  if (keep > kOwnBuf && g_shares.waiting.load(std::memory_order_relaxed) != 0) keep = kOwnBuf;
  if (ctx->buf_cap > keep) cli_buf_resize(ctx, kInitialBuf, false, 0);
}

int cli_set_name(cli_ctx *ctx, const char *name, size_t len)
{
  os_free(ctx->name);
  os_free(ctx->log_name);
  ctx->log_name = nullptr;
  ctx->name = static_cast<char *>(os_malloc(len + 1));
  if (ctx->name == nullptr) return -1;
  memcpy(ctx->name, name, len);
  ctx->name[len] = '\0';
  ctx->name_len = static_cast<uint32_t>(len);
  /* The name is the client's text: the log gets it masked, escaped and cut,
   * so it can neither forge a line nor flood the capped log. */
  ctx->log_name = static_cast<char *>(os_malloc(kLogNameMax));
  if (ctx->log_name != nullptr) url_log_form(ctx->name, ctx->log_name, kLogNameMax);
  return 0;
}

namespace {
const char *log_name(const cli_ctx *ctx) { return ctx->log_name != nullptr ? ctx->log_name : "***"; }

/* An error text about the export: its secrets masked, and the client's bytes
 * in it escaped like the name. */
void scrub_for_log(const cli_ctx *ctx, char *msg, size_t size)
{
  url_scrub_secrets(ctx->name, msg, size);
  std::string copy(msg);
  str_log_escape(copy.data(), copy.size(), msg, size);
}

/* An error text for the client: the secrets of its own name masked, and
 * every secret the service holds, as the log masks them: the text may
 * quote a layer the client did not name (a project's member with its
 * cipher key or password). */
void scrub_for_client(const cli_ctx *ctx, errp_t *errp)
{
  url_scrub_secrets(ctx->name, errp->msg, sizeof(errp->msg));
  log_text_clean(errp->msg, strlen(errp->msg), sizeof(errp->msg));
}

/* A read-write open refused for the writing alone: the source cannot be
 * written (a read-only driver, a read-only file system) or the service may
 * not write it. Such a source is still served, read-only. */
bool refuses_writing(int verr)
{
  switch (verr) {
    case VERR_WRITE_PROTECT:
    case VERR_FILE_READ_ONLY:
    case VERR_ACCESS_DENIED:
    case VERR_PERMISSION_DENIED:
    case VERR_NOT_SUPPORTED:
      return true;
    default:
      return false;
  }
}
}  // namespace

void cli_close_device(cli_ctx *ctx)
{
  if (ctx->dev == nullptr) return;
  LOGI(kTag, "close [%s]\n", log_name(ctx));
  bd_close(ctx->dev);
  ctx->dev = nullptr;
  ctx->size = 0;
  ctx->export_ro = 0;
}

int block_open_file(cli_ctx *ctx, errp_t *errp)
{
  cli_close_device(ctx);
  /* Opened as a text, a name holding a NUL would name another device. */
  if (strlen(ctx->name) != ctx->name_len) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "export name holds a NUL byte");
    LOGE(kTag, "bd_open [%s] err:%s\n", log_name(ctx), errp_msg(errp));
    return -1;
  }
  /* 0x8000 sends every name through the drivers' probes; 0x80 is read by no driver. */
  constexpr uint32_t kOpenBits = OS_FILE_BDEV | 0x80u;
  ctx->abort.abort = 0;
  ctx->abort.user = ctx;
  ctx->abort.peer = ctx->peer;
  /* The open itself ends at the handshake's deadline: a source that keeps
   * it waiting (a web server that never answers) cannot hold the
   * connection past it. */
  ctx->abort.callback = [](void *user, int) -> int {
    const auto *c = static_cast<const cli_ctx *>(user);
    return net_stop_get(&c->nc) != 0 || cli_handshake_expired(c) != 0;
  };
  ctx->export_ro = ctx->readonly;
  /* The secrets the open holds are charged to the client's address: one
   * address cannot take the room every other client's secrets need. */
  struct OwnerScope {
    const char *prev;
    explicit OwnerScope(const char *peer) : prev(log_secret_owner_set(peer)) {}
    ~OwnerScope() { log_secret_owner_set(prev); }
  } owner(ctx->peer);
  ctx->dev = bd_open2s(ctx->name, (ctx->readonly ? OS_FILE_RDONLY : OS_FILE_RDWR) | kOpenBits, &ctx->abort, errp);
  if (ctx->dev == nullptr && !ctx->readonly && refuses_writing(errp->code)) {
    /* An image, a remote file or a file the service may only read: served
     * read-only, as a read-only server serves it; the export's flags say so
     * and writes get EPERM. */
    const std::string rw_reason = errp_msg(errp);
    char msg[sizeof(errp->msg)];
    str_safecopy_trunc(msg, sizeof(msg), rw_reason.c_str());
    scrub_for_log(ctx, msg, sizeof(msg));
    LOGI(kTag, "open [%s] read-only: %s\n", log_name(ctx), msg);
    ctx->export_ro = 1;
    ctx->dev = bd_open2s(ctx->name, OS_FILE_RDONLY | kOpenBits, &ctx->abort, errp);
    /* Refused read-only too: both reasons, as the read-only open's alone
     * may not say what writing would have needed. */
    if (ctx->dev == nullptr && rw_reason != errp_msg(errp)) {
      const std::string ro_reason = errp_msg(errp);
      ERRP_SET(errp, errp->code, "%s; read-only: %s", rw_reason.c_str(), ro_reason.c_str());
    }
  }
  if (ctx->dev != nullptr && !ctx->export_ro && bd_takes_writes(ctx->dev, errp) == 0) {
    /* Opened for writing, but no write inside it could succeed (a qnz
     * image, a RAID set missing a member): advertised read-only, so writes
     * get EPERM rather than EINVAL each. */
    char msg[sizeof(errp->msg)];
    str_safecopy_trunc(msg, sizeof(msg), errp_msg(errp));
    scrub_for_log(ctx, msg, sizeof(msg));
    LOGI(kTag, "open [%s] read-only: %s\n", log_name(ctx), msg);
    bd_close(ctx->dev);
    ctx->export_ro = 1;
    ctx->dev = bd_open2s(ctx->name, OS_FILE_RDONLY | kOpenBits, &ctx->abort, errp);
  }
  if (ctx->dev == nullptr) {
    /* The reason goes to the client as well: no secret of the name in it,
     * whatever layer wrote it. */
    scrub_for_client(ctx, errp);
    char msg[sizeof(errp->msg)];
    str_safecopy_trunc(msg, sizeof(msg), errp_msg(errp));
    scrub_for_log(ctx, msg, sizeof(msg));
    LOGE(kTag, "bd_open [%s] err:%s\n", log_name(ctx), msg);
    return -1;
  }
  const int64_t size = bd_size(ctx->dev);
  if (size < 0) {
    errp_copy(errp, &ctx->dev->errp);
    scrub_for_client(ctx, errp);
    char msg[sizeof(errp->msg)];
    str_safecopy_trunc(msg, sizeof(msg), errp_msg(errp));
    scrub_for_log(ctx, msg, sizeof(msg));
    LOGE(kTag, "bd_size [%s] error: %s\n", log_name(ctx), msg);
    bd_close(ctx->dev);
    ctx->dev = nullptr;
    return -1;
  }
  ctx->size = static_cast<uint64_t>(size);
  LOGI(kTag, "open [%s] size=%lli\n", log_name(ctx), static_cast<long long>(size));
  return 0;
}

}  // namespace nbd
