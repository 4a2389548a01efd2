/* AES (FIPS-197) block functions for 256-bit keys: a table-driven path for
 * any x86-64 processor and one on the AES instructions, chosen once per
 * process by a processor probe. Both read the same key schedules, whose bytes
 * are the round keys in FIPS-197 order, so one schedule pair serves either. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES_BLOCK_SIZE 16
#define AES_256_KEY_SIZE 32
#define AES_MAX_ROUNDS 14

/* One direction's key schedule. Each word holds four round-key bytes read as
 * little-endian, so the words' bytes are the round keys' bytes. */
typedef struct aes_sched {
  uint32_t ks[4 * (AES_MAX_ROUNDS + 1)];
  uint32_t info; /* 16 x rounds: 224 for AES-256 (160 and 192 are accepted too) */
} aes_sched;

/* The encryption schedule followed by the decryption schedule of one key.
 * The second one is not 16-byte aligned: the AES-NI path loads unaligned. */
typedef struct aes_key_sched {
  aes_sched enc;
  aes_sched dec;
} aes_key_sched;

/* Schedules from 32 key bytes; 0. The decryption schedule holds the round
 * keys of the equivalent inverse cipher in the order decryption uses them. */
int aes_expand_enc_key(const uint8_t *key, aes_sched *enc);
int aes_expand_dec_key(const uint8_t *key, aes_sched *dec);

/* One block, table-driven; in and out may be the same. -1 (out untouched)
 * when the schedule's info word is not 160, 192 or 224; else 0. */
int aes_encrypt(const uint8_t in[16], uint8_t out[16], const aes_sched *enc);
int aes_decrypt(const uint8_t in[16], uint8_t out[16], const aes_sched *dec);

/* In place with the AES instructions, 14 rounds; only where
 * cpu_aesni_available() says so. The 32-block forms equal 32 single calls. */
void aes_hw_cpu_encrypt(const aes_sched *enc, uint8_t *block);
void aes_hw_cpu_decrypt(const aes_sched *dec, uint8_t *block);
void aes_hw_cpu_encrypt_32_blocks(const aes_sched *enc, uint8_t *blocks);
void aes_hw_cpu_decrypt_32_blocks(const aes_sched *dec, uint8_t *blocks);

/* 1 when the processor has the AES instructions (probing first if needed). */
int cpu_aesni_available(void);
/* Reads the processor's features; a faulting CPUID leaves the AES-NI flag 0
 * and the probe is tried again on the next query. */
void cpu_probe_features(void);
/* CPUID leaf (sub-leaf 0) into out[] = EAX, EBX, ECX, EDX under a SIGILL
 * guard: 1, or 0 when the instruction faulted or the guard could not be set. */
int cpu_cpuid_guarded(uint32_t leaf, uint32_t out[4]);
/* The guard itself: runs fn(arg) and gives 1, or 0 when it raised SIGILL.
 * The previous SIGILL action is restored whole either way. */
int cpu_call_guarded(void (*fn)(void *arg), void *arg);

#ifdef __cplusplus
}
#endif
