/* The worker-context pool: one zero-filled context and one named thread per
 * accepted connection, and the teardown of the live ones when the server
 * stops. Who closes and frees a context (its worker or the pool's exit) is
 * decided under the pool's lock, by a state only the exit changes: live (the
 * worker), taken (the exit), left (the worker again, after the exit gave up
 * waiting for it; the last one left frees the pool). */
#include <string.h>
#include <sys/resource.h>

#include "libnet/sock_srv.h"
#include "libpal/basic/pl_list.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_thread.h"
#include "libpal/pal.h"

namespace {

constexpr const char *kTag = "net";

enum ctx_state : uint32_t {
  CTX_LIVE = 0,  /* its worker owns it */
  CTX_TAKEN = 1, /* the exit owns it; the worker must not touch it again */
  CTX_LEFT = 2,  /* the exit gave up waiting: the worker releases it */
};

/* Private prefix of each allocation, in front of the caller's context. */
struct alignas(16) ctx_head {
  pl_list_t link;
  uint32_t state;    /* ctx_state, changed under the pool's lock */
  uint32_t finished; /* the worker reached sock_tcp_ctx_close while taken */
};

ctx_head *head_of(sock_tcp_ctx *ctx) { return reinterpret_cast<ctx_head *>(ctx) - 1; }
sock_tcp_ctx *ctx_of(pl_list_t *link)
{
  return reinterpret_cast<sock_tcp_ctx *>(reinterpret_cast<ctx_head *>(link) + 1);
}

class Guard {
 public:
  explicit Guard(mutex_t *m) : m_(m) { mutex_lock(m_); }
  ~Guard() { mutex_unlock(m_); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;

 private:
  mutex_t *m_;
};

}  // namespace

struct sock_tcp_pool {
  char name[256];
  uint32_t ctx_size;
  sock_tcp_ctx_close_fn close_cb;
  sock_tcp_ctx_thread_fn proc;
  uint32_t keep_slow;
  mutex_t *lock;  /* guards the list "sock_ctx", every context's state and the two below */
  pl_list_t head; /* live contexts */
  uint32_t max_ctx;
  uint32_t live;  /* contexts on the list "sock_ctx" */
  uint32_t left;  /* contexts left to their workers by the exit */
  uint32_t closing; /* contexts their workers took off the list and are still releasing */
  bool exited;    /* the exit is done: the last context left frees the pool */
};

namespace {

int worker_main(void *arg)
{
  auto *ctx = static_cast<sock_tcp_ctx *>(arg);
  return ctx->pool->proc(ctx);
}

/* Close work of a context nobody else can reach any more. */
void release(sock_tcp_pool *pool, sock_tcp_ctx *ctx)
{
  if (pool->close_cb != nullptr) pool->close_cb(ctx);
  net_close(&ctx->nc);
  ctx->nc.handle = 0;
  os_free(head_of(ctx));
}

void free_pool(sock_tcp_pool *pool)
{
  mutex_free(pool->lock);
  os_free(pool);
}

}  // namespace

extern "C" {

sock_tcp_pool *sock_tcp_ctx_init(const sock_tcp_pool_conf *conf)
{
  PL_CHK_ASSERT(conf != NULL && conf->proc != NULL, nullptr);
  auto *pool = static_cast<sock_tcp_pool *>(os_malloc0(sizeof(sock_tcp_pool)));
  if (pool == nullptr) {
    LOGC(kTag, "os_list_init error\n");
    return nullptr;
  }
  pool->lock = mutex_malloc();
  if (pool->lock == nullptr) {
    LOGC(kTag, "os_fixed_pool_init error\n");
    os_free(pool);
    return nullptr;
  }
  pl_list_init(&pool->head);
  str_safecopy_trunc(pool->name, sizeof pool->name, conf->name != nullptr ? conf->name : "");
  pool->ctx_size = conf->ctx_size > sizeof(sock_tcp_ctx) ? conf->ctx_size : sizeof(sock_tcp_ctx);
  pool->close_cb = conf->close_cb;
  pool->proc = conf->proc;
  pool->keep_slow = conf->keep_slow;
  pool->max_ctx = conf->max_ctx;
  return pool;
}

sock_tcp_ctx *sock_tcp_ctx_open(sock_tcp_pool *pool, uint64_t sock)
{
  return sock_tcp_ctx_open2(pool, sock, nullptr, nullptr);
}

sock_tcp_ctx *sock_tcp_ctx_open2(sock_tcp_pool *pool, uint64_t sock, sock_tcp_ctx_prep_fn prep, void *arg)
{
  PL_CHK_ASSERT(pool != NULL && sock != 0, nullptr);
  {
    /* Checked again when the context is linked: this one only spares the
     * allocation of a connection that will be refused anyway. */
    Guard g(pool->lock);
    if (pool->max_ctx != 0 && pool->live >= pool->max_ctx) return nullptr;
  }
  auto *h = static_cast<ctx_head *>(os_malloc0(sizeof(ctx_head) + pool->ctx_size));
  if (h == nullptr) return nullptr;
  auto *ctx = reinterpret_cast<sock_tcp_ctx *>(h + 1);
  ctx->nc.type = NET_TCP_TYPE;
  ctx->nc.handle = sock;
  ctx->pool = pool;
  if (prep != nullptr && prep(ctx, arg) != 0) {
    os_free(h);
    return nullptr;
  }
  /* The thread handle is stored before the lock is let go, so a worker that
   * ends at once still finds it when it gives the context back. */
  Guard g(pool->lock);
  if (pool->max_ctx != 0 && pool->live >= pool->max_ctx) {
    if (prep != nullptr && pool->close_cb != nullptr) pool->close_cb(ctx);
    os_free(h);
    return nullptr;
  }
  pl_list_add_tail(&pool->head, &h->link);
  pool->live++;
  ctx->thread = os_thread_init2(pool->name, worker_main, ctx, 0, nullptr);
  if (ctx->thread == nullptr) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_thread_init error: ");
    pl_list_del(&h->link);
    pool->live--;
    if (prep != nullptr && pool->close_cb != nullptr) pool->close_cb(ctx);
    os_free(h);
    return nullptr;
  }
  return ctx;
}

void sock_tcp_ctx_close(sock_tcp_pool *pool, sock_tcp_ctx *ctx)
{
  PL_CHK_ASSERT(pool != NULL && ctx != NULL, );
  ctx_head *h = head_of(ctx);
  bool left = false;
  {
    Guard g(pool->lock);
    /* Taken by the exit: it closes and frees the context after this thread ends. */
    if (h->state == CTX_TAKEN) {
      h->finished = 1;
      return;
    }
    left = h->state == CTX_LEFT;
    if (!left) {
      pl_list_del(&h->link);
      pool->live--;
      ++pool->closing; /* the exit waits for this release before it frees the pool */
    }
  }
  /* A context left by the exit: the exit has given the thread handle up. */
  if (!left) os_thread_exit(ctx->thread);
  ctx->thread = nullptr;
  release(pool, ctx);
  if (!left) {
    Guard g(pool->lock);
    --pool->closing;
    return;
  }
  bool last = false;
  {
    Guard g(pool->lock);
    last = --pool->left == 0 && pool->exited;
  }
  if (last) free_pool(pool);
}

int sock_fd_reserve_ok(uint64_t sock, uint32_t reserve)
{
  struct rlimit rl;
  if (sock == 0 || getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1;
  const uint64_t limit = rl.rlim_cur;
  const uint64_t keep = reserve < limit / 2 ? reserve : limit / 2;
  return sock - 1 + keep < limit ? 1 : 0;
}

void sock_tcp_ctx_exit(sock_tcp_pool *pool)
{
  if (pool == nullptr) return;
  /* Take every live context under the lock; from here on their workers
   * leave them alone. The waits run without the lock, so a worker that is
   * giving its context back is never blocked behind them. */
  pl_list_t taken;
  pl_list_init(&taken);
  {
    Guard g(pool->lock);
    while (pool->head.next != &pool->head) {
      pl_list_t *link = pool->head.next;
      pl_list_del(link);
      pool->live--;
      pl_list_add_tail(&taken, link);
      reinterpret_cast<ctx_head *>(link)->state = CTX_TAKEN;
      net_stop_set(&ctx_of(link)->nc, NET_STOP_POOL);
    }
  }
  bool left = false;
  while (taken.next != &taken) {
    pl_list_t *link = taken.next;
    pl_list_del(link);
    sock_tcp_ctx *ctx = ctx_of(link);
    ctx_head *h = reinterpret_cast<ctx_head *>(link);
    os_thread_t *t = ctx->thread;
    int r = os_thread_wait(t, 1000, nullptr);
    if (r != 0 && pool->keep_slow) {
      LOGD(kTag, "os_thread_wait_kill_exit ret=%d\n", r);
      bool give_up = false;
      {
        Guard g(pool->lock);
        if (!h->finished) {
          /* Still busy (a slow device): from here on the context is its
           * worker's, which may free it at once; nothing here touches it. */
          h->state = CTX_LEFT;
          ++pool->left;
          give_up = true;
        }
      }
      if (give_up) {
        os_thread_exit(t);
        continue;
      }
      r = os_thread_wait(t, -1, nullptr); /* it ended between the wait and the lock */
    } else if (r != 0) {
      LOGD(kTag, "os_thread_wait_kill_exit ret=%d\n", r);
      /* Last resort; a thread blocked in a wait acts on it there. */
      os_thread_kill(t);
      r = os_thread_wait(t, 1000, nullptr);
    }
    os_thread_exit(t);
    ctx->thread = nullptr;
    if (r == 0) {
      release(pool, ctx);
    } else {
      /* Still running: freeing its context under it would be worse than
       * leaving it. */
      LOGE(kTag, "worker of ctx=%p did not end; its context is left to it\n", static_cast<void *>(ctx));
      left = true;
    }
  }
  if (left) return; /* that worker still gives its context back through the pool's lock */
  /* A worker that took its own context off the list before the exit came is
   * still running the close callback on it: the pool, and whatever the
   * callback reaches, must outlive that. It takes no longer than a close. */
  for (int waited_ms = 0;; ++waited_ms) {
    {
      Guard g(pool->lock);
      if (pool->closing == 0) break;
    }
    if (waited_ms == 10000) {
      LOGE(kTag, "a worker is still closing its context; the pool is left to it\n");
      return;
    }
    os_sleep_ms(1);
  }
  {
    Guard g(pool->lock);
    pool->exited = true;
    if (pool->left != 0) return; /* the last worker left frees the pool */
  }
  free_pool(pool);
}

}  // extern "C"
