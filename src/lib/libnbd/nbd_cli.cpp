/* NBD client connections: the locked pool of client contexts, the accept
 * procedure that hands each connection its "clisrv" thread, the stop that
 * ends them, and the socket and export helpers a connection uses.
 *
 * A context is released exactly once. Its owner (cli_ctx.owner) changes only
 * under g_mgr_mutex: the connection thread releases its own context unless the
 * stop procedure has taken it over; the stop wakes the threads it took over
 * (stop flag and socket shutdown), joins them and then releases each. */
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libnbd/nbd_int.h"
#include "libnbd/nbdsrv.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_guard.h"

namespace nbd {

namespace {

/* Guards the pool pointer, the closing mark and every context's owner. Static
 * so that an accept racing the stop never locks freed memory. */
std::mutex g_mgr_mutex;
lbuf *g_ctx_buf = nullptr;
bool g_closing = false;
/* The read-only flag each new connection copies. */
std::atomic<const uint32_t *> g_readonly_src{nullptr};

void ctx_item_init_func(void *data, uint64_t)
{
  auto *ctx = static_cast<cli_ctx *>(data);
  ctx->buf = static_cast<uint8_t *>(os_malloc(kReplyRoom + kInitialBuf));
  ctx->buf_cap = ctx->buf != nullptr ? kInitialBuf : 0;
  ctx->conn.type = NET_TCP_TYPE;
  ctx->conn.timeout_ms = kReadTimeoutMs;
  ctx->in.data = ctx->in_buf;
  ctx->in.cap = kInBuf;
}

void ctx_item_exit_func(void *data, uint64_t)
{
  auto *ctx = static_cast<cli_ctx *>(data);
  cli_close_device(ctx);
  if (ctx->thread != nullptr) {
    os_thread_exit(ctx->thread);
    ctx->thread = nullptr;
  }
  net_close(&ctx->conn);
  os_free(ctx->name);
  ctx->name = nullptr;
  os_free(ctx->log_name);
  ctx->log_name = nullptr;
  os_free(ctx->buf);
  ctx->buf = nullptr;
  ctx->buf_cap = 0;
}

/* Under g_mgr_mutex: the stop has emptied the pool, so it can go. */
void pool_free_if_empty_locked()
{
  if (g_ctx_buf == nullptr || !g_closing) return;
  lbuf_lock(g_ctx_buf);
  const uint64_t count = g_ctx_buf->count;
  lbuf_unlock(g_ctx_buf);
  if (count != 0) return;
  lbuf_exit(g_ctx_buf);
  g_ctx_buf = nullptr;
  nbd_zero_buf_free();
}

/* The connection thread's end: its context goes back to the pool unless the
 * stop has taken it over. */
void cli_mgr_leave(cli_ctx *ctx)
{
  lbuf *pool = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mgr_mutex);
    if (ctx->owner == CLI_OWNER_STOP) {
      ctx->finished = 1;
      return;
    }
    ctx->owner = CLI_OWNER_LEAVING;
    pool = g_ctx_buf;
  }
  lbuf_free(pool, ctx);
  std::lock_guard<std::mutex> guard(g_mgr_mutex);
  pool_free_if_empty_locked();
}

}  // namespace

int cli_mgr_init(void)
{
  std::lock_guard<std::mutex> guard(g_mgr_mutex);
  if (g_ctx_buf != nullptr) {
    if (!g_closing) return 0;
    /* A connection of the last stop is still busy with its device. */
    LOGE(kTag, "clients of the last stop still running\n");
    return -1;
  }
  lbuf_desc_t desc{};
  desc.name = "ctx_buf";
  desc.init = ctx_item_init_func;
  desc.exit = ctx_item_exit_func;
  desc.item_size = sizeof(cli_ctx);
  g_ctx_buf = lbuf_init(&desc);
  if (g_ctx_buf == nullptr) {
    LOGC(kTag, "lbuf_init error\n");
    return -1;
  }
  g_closing = false;
  return 0;
}

int cli_mgr_all_stopped(void)
{
  std::lock_guard<std::mutex> guard(g_mgr_mutex);
  return g_ctx_buf == nullptr ? 1 : 0;
}

void cli_mgr_exit(void)
{
  LOGV(kTag, "==>\n");
  std::vector<cli_ctx *> taken;
  lbuf *pool = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mgr_mutex);
    pool = g_ctx_buf;
    if (pool == nullptr) return;
    g_closing = true;
    lbuf_lock(pool);
    lbuf_iter_t it;
    lbuf_iter_init(pool, &it);
    while (void *item = lbuf_iter_next(&it)) {
      auto *ctx = static_cast<cli_ctx *>(item);
      if (ctx->owner != CLI_OWNER_THREAD) continue;
      ctx->owner = CLI_OWNER_STOP;
      /* The socket stays open until the context is released, which can only
       * happen after this mark, so the shutdown cannot hit a reused number. */
      net_stop_set(&ctx->conn, NET_STOP_POOL);
      if (ctx->conn.handle != 0) os_socket_kill(ctx->conn.handle, 2);
      taken.push_back(ctx);
    }
    lbuf_unlock(pool);
  }

  for (cli_ctx *ctx : taken) {
    int code = 0;
    const int ret = ctx->thread != nullptr ? os_thread_wait(ctx->thread, 1000, &code) : 0;
    bool release = ret == 0;
    if (!release) {
      LOGD(kTag, "os_thread_wait_kill_exit ret=%d\n", ret);
      std::lock_guard<std::mutex> guard(g_mgr_mutex);
      if (ctx->finished) {
        release = true; /* it ended between the wait and the lock */
      } else {
        /* Still busy (a slow device): it releases the context itself when
         * it ends, and the last one out frees the pool. */
        ctx->owner = CLI_OWNER_ORPHAN;
      }
    }
    if (release) {
      if (ctx->thread != nullptr) os_thread_wait(ctx->thread, -1, &code);
      lbuf_free(pool, ctx);
    }
  }

  /* Contexts that were already leaving are released by their threads. */
  std::lock_guard<std::mutex> guard(g_mgr_mutex);
  pool_free_if_empty_locked();
  LOGV(kTag, "<==\n");
}

int accept_proc(uint64_t sock, const os_ipaddr *peer, void *)
{
  std::lock_guard<std::mutex> guard(g_mgr_mutex);
  if (g_ctx_buf == nullptr || g_closing) {
    os_socket_exit(sock);
    return 0;
  }
  auto *ctx = static_cast<cli_ctx *>(lbuf_calloc(g_ctx_buf, sizeof(cli_ctx)));
  if (ctx == nullptr || ctx->buf == nullptr) {
    LOGE(kTag, "malloc ctx error\n");
    lbuf_free(g_ctx_buf, ctx);
    os_socket_exit(sock);
    return 0;
  }
  /* Filled before the thread starts; the thread cannot release the context
   * before this procedure has dropped the lock. */
  ctx->conn.handle = sock;
  ctx->peer[0] = '\0';
  if (peer != nullptr) os_ipaddr_ip_cstr(peer, ctx->peer, sizeof(ctx->peer));
  LOGD(kTag, "ip=[%s]\n", ctx->peer);
  ctx->thread = os_thread_init("clisrv", client_thread, ctx, 0);
  if (ctx->thread == nullptr) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_thread_init error: ");
    lbuf_free(g_ctx_buf, ctx); /* closes the socket */
  }
  return 0;
}

void nbd_readonly_src_set(const uint32_t *flag) { g_readonly_src.store(flag, std::memory_order_release); }

int client_thread(void *arg)
{
  auto *ctx = static_cast<cli_ctx *>(arg);
  const uint32_t *flag = g_readonly_src.load(std::memory_order_acquire);
  if (flag == nullptr) flag = &nbd_conf.readonly;
  /* The application's flag is a plain integer that its shell may change. */
  ctx->readonly = std::atomic_ref<uint32_t>(const_cast<uint32_t &>(*flag)).load(std::memory_order_relaxed) != 0 ? 1 : 0;
  if (negotiate(ctx) == 1) mainloop_threaded(ctx);
  cli_mgr_leave(ctx);
  LOGD(kTag, "<==\n");
  return 0;
}

int nbd_recv(cli_ctx *ctx, void *buf, size_t len) { return net_read_buffered(&ctx->conn, &ctx->in, buf, len); }

int nbd_send(cli_ctx *ctx, const void *data, size_t len) { return net_write_all(&ctx->conn, data, len); }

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

int cli_buf_reserve(cli_ctx *ctx, uint32_t len)
{
  if (len <= ctx->buf_cap && ctx->buf != nullptr) return 0;
  /* Replaced, not resized: the old contents are never needed. */
  auto *buf = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(kReplyRoom) + len));
  if (buf == nullptr) return -1;
  os_free(ctx->buf);
  ctx->buf = buf;
  ctx->buf_cap = len;
  return 0;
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
}  // namespace

void cli_close_device(cli_ctx *ctx)
{
  if (ctx->dev == nullptr) return;
  LOGI(kTag, "close [%s]\n", log_name(ctx));
  bd_close(ctx->dev);
  ctx->dev = nullptr;
  ctx->size = 0;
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
  const uint32_t access = ctx->readonly ? OS_FILE_RDONLY : OS_FILE_RDWR;
  /* 0x8000 sends every name through the drivers' probes; 0x80 is read by no driver. */
  const uint32_t oflag = access | OS_FILE_BDEV | 0x80u;
  ctx->abort.abort = 0;
  ctx->abort.user = ctx;
  ctx->abort.callback = [](void *user, int) -> int {
    return __atomic_load_n(&static_cast<cli_ctx *>(user)->conn.stop, __ATOMIC_ACQUIRE) != 0;
  };
  ctx->dev = bd_open2s(ctx->name, oflag, &ctx->abort, errp);
  if (ctx->dev == nullptr) {
    char msg[sizeof(errp->msg)];
    str_safecopy_trunc(msg, sizeof(msg), errp_msg(errp));
    scrub_for_log(ctx, msg, sizeof(msg));
    LOGE(kTag, "bd_open [%s] err:%s\n", log_name(ctx), msg);
    return -1;
  }
  const int64_t size = bd_size(ctx->dev);
  if (size < 0) {
    errp_copy(errp, &ctx->dev->errp);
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
