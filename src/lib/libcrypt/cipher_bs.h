/* The block cipher of encrypted devices: XTS-AES-256 over 512-byte data
 * units, each numbered by its byte offset on the device divided by 512, with
 * one 256-bit key serving as data key and tweak key. Buffers above 64 KiB are
 * cut into pieces run on the one worker pool of the process, which every
 * encrypted device shares (started with the first, kept to the end). */
#pragma once
#include <stdint.h>

#include "libblock/bd_cipher.h"
#include "libcrypt/aes.h"
#include "libcrypt/xts.h"
#include "libpal/utils/thread_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Buffers of up to this many bytes are processed on the calling thread. */
#define CIPHER_BS_INLINE_MAX 65536u
/* A pooled call that does not finish within this time ends the process. */
#define CIPHER_BS_WAIT_MS 120000

struct cipher_bs_ctx;
struct cipher_bs_call;
typedef int (*cipher_bs_job)(void *piece);

/* One task of a pooled call: a run of whole units of the caller's buffer. */
typedef struct cipher_bs_piece {
  int64_t offset;     /* device byte offset of the piece */
  uint8_t *buf;       /* its first byte in the caller's buffer (the output) */
  const uint8_t *src; /* where its input is read; buf for in-place calls */
  uint64_t len;
  struct cipher_bs_ctx *ctx;
  cipher_bs_job job;
} cipher_bs_piece;

typedef struct cipher_bs_ctx {
  uint32_t cipher_id; /* CIPHER_ID_AES */
  aes_key_sched *ks;  /* encryption then decryption schedule of the key */
  int32_t worker_count;    /* pieces of a pooled call */
  cipher_bs_piece *pieces; /* worker_count records, rewritten by each pooled call */
  thread_pool *pool;       /* "cipher_thread_pool", the process's one, shared */
  struct cipher_bs_call *call; /* the pieces of the running pooled call not yet done */
} cipher_bs_ctx;

/* alg must be exactly "aes"; null otherwise (errno EINVAL) or when the
 * process's pool cannot start (errno: why a worker could not start). */
cipher_bs_ctx *cipher_bs_open(const char *alg);
/* As cipher_bs_open with a given number of pieces per pooled call (0: one
 * per processor); the pool itself has one worker per processor. */
cipher_bs_ctx *cipher_bs_open_workers(const char *alg, int32_t worker_count);
/* key points to at least 32 bytes; only the first 32 are used. 0 or -1. */
int cipher_bs_set_key(cipher_bs_ctx *ctx, const uint8_t *key);
int cipher_key_setup(uint32_t cipher_id, const uint8_t *key, aes_key_sched *ks);
/* In place; offset and len are multiples of 512. */
void cipher_bs_encrypt(cipher_bs_ctx *ctx, int64_t offset, void *buf, uint64_t len);
void cipher_bs_decrypt(cipher_bs_ctx *ctx, int64_t offset, void *buf, uint64_t len);
/* Splits buf into worker_count pieces, runs job on each in the pool and
 * waits for all of them (not for other devices' pieces). */
void cipher_bs(cipher_bs_ctx *ctx, int64_t offset, void *buf, uint64_t len, cipher_bs_job job);
int cipher_bs_encrypt_job(void *piece);
int cipher_bs_decrypt_job(void *piece);
int cipher_bs_close(cipher_bs_ctx *ctx);

/* The table the block layer installs with bd_cipher_set_ops. */
const bd_cipher_ops *cipher_bs_bd_ops(void);

#ifdef __cplusplus
}
#endif
