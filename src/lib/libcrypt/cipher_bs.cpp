/* The cipher of one encrypted device: its key schedules and the piece table
 * of pooled calls, made at open, so a call allocates nothing of its own. The
 * worker pool is the process's one: a pool per device would start a thread
 * per processor for every connection. Every piece starts on a unit boundary
 * and is numbered from its own device offset, so a pooled call gives exactly
 * the bytes of one inline call, whatever the number of pieces. */
#include "libcrypt/cipher_bs.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_sysinfo.h"

/* The pieces of a device's running pooled call that are not done yet: each
 * device waits for its own pieces only, while others share the workers. */
struct cipher_bs_call {
  std::mutex lock;
  std::condition_variable done;
  uint32_t pending = 0;
};

namespace {

constexpr const char *kTag = "tag";
constexpr const char *kPoolName = "cipher_thread_pool";

/* The process's pool: started by the first cipher that opens, kept until the
 * process ends (its workers idle in between). Submissions are serialised, as
 * the pool takes one submitter at a time. */
struct SharedPool {
  std::mutex lock;
  thread_pool *pool = nullptr;
};
SharedPool g_shared;

/* The pool, started when there is none yet; null with errno set to why a
 * worker could not start. */
thread_pool *shared_pool()
{
  std::lock_guard<std::mutex> guard(g_shared.lock);
  if (g_shared.pool != nullptr) return g_shared.pool;
  thread_pool_param param{0, kPoolName, nullptr};
  errno = 0;
  g_shared.pool = thread_pool_init(&param);
  if (g_shared.pool == nullptr) {
    const int err = errno != 0 && errno != EINVAL ? errno : EAGAIN;
    LOGE(kTag, "thread_pool_init failed\n");
    errno = err;
  }
  return g_shared.pool;
}

void run_inline(cipher_bs_ctx *ctx, int64_t offset, const uint8_t *src, uint8_t *dst, uint64_t len, bool encrypt)
{
  const uint64_t unit = static_cast<uint64_t>(offset) / XTS_UNIT_SIZE;
  if (encrypt)
    xts_encrypt_to(src, dst, len, unit, ctx->ks, ctx->ks, ctx->cipher_id);
  else
    xts_decrypt_buffer(dst, len, unit, ctx->ks, ctx->ks, ctx->cipher_id);
}

void piece_done(cipher_bs_call *call)
{
  /* Signalled under the lock: the caller cannot see the count reach 0, and
   * free its device, before this is done with it. */
  std::lock_guard<std::mutex> guard(call->lock);
  if (--call->pending == 0) call->done.notify_one();
}

/* The pool's task: one piece, then its call is told. */
int run_piece(void *arg)
{
  auto *p = static_cast<cipher_bs_piece *>(arg);
  cipher_bs_call *call = p->ctx->call;
  p->job(p);
  piece_done(call);
  return 0;
}

void run_pooled(cipher_bs_ctx *ctx, int64_t offset, const uint8_t *src, uint8_t *dst, uint64_t len, cipher_bs_job job)
{
  const uint64_t w = static_cast<uint64_t>(ctx->worker_count);
  const uint64_t units = len / XTS_UNIT_SIZE;
  const uint64_t step = units / w * XTS_UNIT_SIZE;
  cipher_bs_call *call = ctx->call;
  for (uint64_t i = 0; i < w; i++) {
    cipher_bs_piece *p = &ctx->pieces[i];
    const uint64_t at = i * step;
    p->offset = offset + static_cast<int64_t>(at);
    p->buf = dst + at;
    p->src = src + at;
    p->len = i + 1 < w ? step : len - at;
    p->ctx = ctx;
    p->job = job;
  }
  /* The last piece runs on the calling thread, which would only wait: the
   * workers are shared by every device, so the caller's own share counts. */
  call->pending = static_cast<uint32_t>(w - 1);
  {
    std::lock_guard<std::mutex> submit(g_shared.lock);
    for (uint64_t i = 0; i + 1 < w; i++) {
      /* No piece may stay untransformed: one the pool cannot take runs here. */
      if (thead_ctx_create(ctx->pool, run_piece, &ctx->pieces[i]) != 0) run_piece(&ctx->pieces[i]);
    }
  }
  job(&ctx->pieces[w - 1]);
  std::unique_lock<std::mutex> wait(call->lock);
  if (!call->done.wait_for(wait, std::chrono::milliseconds(CIPHER_BS_WAIT_MS), [call] { return call->pending == 0; }))
    LOGC(kTag, "thread_pool_wait_idle ret=%d", -2);
}

void crypt(cipher_bs_ctx *ctx, int64_t offset, const void *in, void *out, uint64_t len, bool encrypt)
{
  const auto *src = static_cast<const uint8_t *>(in);
  auto *dst = static_cast<uint8_t *>(out);
  if (len <= CIPHER_BS_INLINE_MAX)
    run_inline(ctx, offset, src, dst, len, encrypt);
  else
    run_pooled(ctx, offset, src, dst, len, encrypt ? cipher_bs_encrypt_job : cipher_bs_decrypt_job);
}

/* The block layer's seam. */
void *bd_open(const char *alg) { return cipher_bs_open(alg); }

int bd_set_key(void *cipher, const uint8_t *key, uint32_t len)
{
  if (len < AES_256_KEY_SIZE) return -1;
  return cipher_bs_set_key(static_cast<cipher_bs_ctx *>(cipher), key);
}

/* A cipher whose key was never set must not pass data through as plain. */
bool keyed(const void *cipher) { return static_cast<const cipher_bs_ctx *>(cipher)->ks->enc.info != 0; }

int bd_encrypt(void *cipher, uint64_t offset, const void *in, void *out, uint64_t len)
{
  if (!keyed(cipher)) return -1;
  crypt(static_cast<cipher_bs_ctx *>(cipher), static_cast<int64_t>(offset), in, out, len, true);
  return 0;
}

int bd_decrypt(void *cipher, uint64_t offset, void *buf, uint64_t len)
{
  if (!keyed(cipher)) return -1;
  crypt(static_cast<cipher_bs_ctx *>(cipher), static_cast<int64_t>(offset), buf, buf, len, false);
  return 0;
}

void bd_close(void *cipher) { cipher_bs_close(static_cast<cipher_bs_ctx *>(cipher)); }

const bd_cipher_ops kBdOps = {bd_open, bd_set_key, bd_encrypt, bd_decrypt, bd_close};

}  // namespace

extern "C" {

cipher_bs_ctx *cipher_bs_open_workers(const char *alg, int32_t worker_count)
{
  if (alg == nullptr || strcmp(alg, "aes") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  thread_pool *pool = shared_pool();
  if (pool == nullptr) return nullptr;
  auto *ctx = static_cast<cipher_bs_ctx *>(os_malloc0(sizeof(cipher_bs_ctx)));
  if (ctx == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  ctx->cipher_id = CIPHER_ID_AES;
  ctx->pool = pool;
  ctx->worker_count = worker_count > 0 ? worker_count : os_cpu_count();
  if (ctx->worker_count <= 0) ctx->worker_count = 1;
  ctx->ks = static_cast<aes_key_sched *>(os_malloc0(sizeof(aes_key_sched)));
  ctx->pieces =
      static_cast<cipher_bs_piece *>(os_calloc(static_cast<size_t>(ctx->worker_count), sizeof(cipher_bs_piece)));
  ctx->call = new (std::nothrow) cipher_bs_call;
  if (ctx->ks == nullptr || ctx->pieces == nullptr || ctx->call == nullptr) {
    cipher_bs_close(ctx);
    errno = ENOMEM;
    return nullptr;
  }
  return ctx;
}

cipher_bs_ctx *cipher_bs_open(const char *alg) { return cipher_bs_open_workers(alg, 0); }

int cipher_key_setup(uint32_t cipher_id, const uint8_t *key, aes_key_sched *ks)
{
  cipher_set_aesni(cpu_aesni_available());
  if (cipher_id != CIPHER_ID_AES) return -1;
  if (aes_expand_enc_key(key, &ks->enc) != 0) return -1;
  if (aes_expand_dec_key(key, &ks->dec) != 0) return -1;
  return 0;
}

int cipher_bs_set_key(cipher_bs_ctx *ctx, const uint8_t *key)
{
  if (ctx == nullptr || key == nullptr) return -1;
  return cipher_key_setup(ctx->cipher_id, key, ctx->ks);
}

void cipher_bs_encrypt(cipher_bs_ctx *ctx, int64_t offset, void *buf, uint64_t len)
{
  crypt(ctx, offset, buf, buf, len, true);
}

void cipher_bs_decrypt(cipher_bs_ctx *ctx, int64_t offset, void *buf, uint64_t len)
{
  crypt(ctx, offset, buf, buf, len, false);
}

void cipher_bs(cipher_bs_ctx *ctx, int64_t offset, void *buf, uint64_t len, cipher_bs_job job)
{
  run_pooled(ctx, offset, static_cast<const uint8_t *>(buf), static_cast<uint8_t *>(buf), len, job);
}

int cipher_bs_encrypt_job(void *piece)
{
  auto *p = static_cast<cipher_bs_piece *>(piece);
  const cipher_bs_ctx *ctx = p->ctx;
  xts_encrypt_to(p->src, p->buf, p->len, static_cast<uint64_t>(p->offset) / XTS_UNIT_SIZE, ctx->ks, ctx->ks,
                 ctx->cipher_id);
  return 0;
}

int cipher_bs_decrypt_job(void *piece)
{
  auto *p = static_cast<cipher_bs_piece *>(piece);
  const cipher_bs_ctx *ctx = p->ctx;
  xts_decrypt_buffer(p->buf, p->len, static_cast<uint64_t>(p->offset) / XTS_UNIT_SIZE, ctx->ks, ctx->ks,
                     ctx->cipher_id);
  return 0;
}

int cipher_bs_close(cipher_bs_ctx *ctx)
{
  if (ctx == nullptr) return 0;
  /* The pool is the process's: it stays for the next device. */
  delete ctx->call;
  os_free(ctx->pieces);
  if (ctx->ks != nullptr) {
    explicit_bzero(ctx->ks, sizeof(aes_key_sched));
    os_free(ctx->ks);
  }
  os_free(ctx);
  return 0;
}

const bd_cipher_ops *cipher_bs_bd_ops(void) { return &kBdOps; }

}  // extern "C"
