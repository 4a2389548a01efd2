/* Digests, checksums and pseudo-random sources of the platform library:
 * SHA-1, MD5, CRC-8/16/32/32C, MurmurHash2, RC4, xorshift and rand() values,
 * GUID bytes and the XXH3 128-bit digest. All work over caller buffers. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SHA-1: five chaining words, the message length in bits (count[0] low word,
 * count[1] high word) and the pending block. sha1_final wipes the context. */
typedef struct sha1_ctx {
  uint32_t state[5];
  uint32_t count[2];
  uint8_t buffer[64];
} sha1_ctx;

enum { SHA1_DIGEST_SIZE = 20, MD5_DIGEST_SIZE = 16, XXH3_128_DIGEST_SIZE = 16 };

void sha1_init(sha1_ctx *ctx);
void sha1_update(sha1_ctx *ctx, const void *bytes, uint32_t length);
void sha1_final(sha1_ctx *ctx, uint8_t digest[20]);
/* One-shot SHA-1; buffers above 4 GiB are fed in 32-bit pieces. */
void sha1_buf(const void *bytes, size_t length, uint8_t digest[20]);

/* MD5, same shape as SHA-1; md5_final wipes the context. */
typedef struct md5_ctx {
  uint32_t state[4];
  uint32_t count[2];
  uint8_t buffer[64];
} md5_ctx;

void md5_init(md5_ctx *ctx);
void md5_update(md5_ctx *ctx, const void *bytes, uint32_t length);
void md5_final(md5_ctx *ctx, uint8_t digest[16]);
void md5_buf(const void *bytes, size_t length, uint8_t digest[16]);

/* CRC-8, polynomial 0x07, MSB first, no final xor; the low 8 bits of initial
 * seed the register. Null bytes fail the check "data" and give 0. */
uint8_t hash_crc8(const void *bytes, size_t length, uint32_t initial);
/* CRC-16, polynomial 0x8005, MSB first, no final xor, with the register kept
 * byte-swapped: the result is the usual value with its two bytes exchanged,
 * and initial is taken the same way, so a result can seed the next call. */
uint16_t hash_crc16(const void *bytes, size_t length, uint16_t initial);
/* CRC-32 and CRC-32C with the register inverted on entry and exit: start
 * from 0 and pass a result back as previous to continue. */
uint32_t hash_crc32(const void *bytes, size_t length, uint32_t previous);
uint32_t hash_crc32c(const void *bytes, size_t length, uint32_t previous);
/* CRC-32C always through the table, whatever the processor offers. */
uint32_t hash_crc32c_sw(const void *bytes, size_t length, uint32_t previous);
/* 1 when the processor has the SSE4.2 CRC-32C instruction (asked once). */
int cpu_has_sse42(void);

/* MurmurHash2 (32-bit) with the seed 0xbadcafe; null or empty input gives 0. */
uint32_t hash_murmur2(const void *bytes, size_t length);

/* RC4. Every rc4_crypt starts the stream indices at 0 over the current
 * permutation, so only a call right after rc4_init yields the textbook stream. */
typedef struct rc4_state {
  uint8_t perm[256];
  uint8_t i;
  uint8_t j;
} rc4_state;

/* 0, or -1 for a null or empty key (the state is then the identity permutation). */
int rc4_init(rc4_state *state, const void *key, uint32_t key_length);
void rc4_crypt(rc4_state *state, const void *input, void *output, size_t length);

/* Process-wide xorshift64 generator; seeded from the system's random source
 * on first use when nobody seeded it. */
void memory_random_seed(uint64_t now);
uint64_t memory_random_next(void);
/* Values from the C library's rand(): 16 bits from each of two calls. */
uint32_t memory_random_rand32(void);
uint64_t memory_random_rand64(void);
/* size - 1 random characters and a NUL; memory_random_str draws from the
 * 62 digits and ASCII letters. */
void memory_random_str(char *buffer, size_t size);
void memory_random_str_from(const char *alphabet, char *buffer, size_t size);

/* 16 unpredictable bytes; length must be 16 (fatal check). 0 on success. */
int guid_get_buf(void *buffer, uint32_t length);

/* XXH3 128-bit digest in canonical form: high 64 bits first, big-endian. */
void hash_xxh3_128(const void *bytes, size_t length, uint8_t digest[16]);

#ifdef __cplusplus
}
#endif
