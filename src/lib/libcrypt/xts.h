/* XTS mode (IEEE 1619) over 512-byte data units and the block dispatch that
 * sends each AES block to the AES-NI or the table-driven path. A unit's
 * tweak is AES-Encrypt(tweak key, unit number as 64-bit little-endian and
 * 8 zero bytes); block j of the unit is whitened with tweak * x^j in GF(2^128). */
#pragma once
#include <stdint.h>

#include "libcrypt/aes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CIPHER_ID_AES 1u
#define XTS_UNIT_SIZE 512u
#define XTS_UNIT_BLOCKS (XTS_UNIT_SIZE / AES_BLOCK_SIZE)

/* The module's choice of the AES-NI path, set at every key setup from
 * cpu_aesni_available(). */
void cipher_set_aesni(int on);
int cipher_aesni(void);

/* One block in place; nothing happens unless cipher_id is CIPHER_ID_AES.
 * Decryption uses the second schedule of the pair. */
void cipher_encrypt_block(uint32_t cipher_id, uint8_t *block, const aes_key_sched *ks);
void cipher_decrypt_block(uint32_t cipher_id, uint8_t *block, const aes_key_sched *ks);
/* n consecutive blocks in place: 32 at a time on AES-NI when n is a multiple
 * of 32, else block by block. */
void cipher_encrypt_blocks(uint32_t cipher_id, uint8_t *blocks, const aes_key_sched *ks, uint32_t n);
void cipher_decrypt_blocks(uint32_t cipher_id, uint8_t *blocks, const aes_key_sched *ks, uint32_t n);

/* XTS in place over len / 16 whole blocks; block 0 is block 0 of unit
 * first_unit, and every 32 blocks the unit number goes up by one. */
void xts_encrypt_buffer(uint8_t *buf, uint64_t len, uint64_t first_unit, const aes_key_sched *data_ks,
                        const aes_key_sched *tweak_ks, uint32_t cipher_id);
void xts_decrypt_buffer(uint8_t *buf, uint64_t len, uint64_t first_unit, const aes_key_sched *data_ks,
                        const aes_key_sched *tweak_ks, uint32_t cipher_id);
/* xts_encrypt_buffer from in into out (in == out allowed, no other overlap);
 * bytes past the last whole block are copied unchanged. */
void xts_encrypt_to(const uint8_t *in, uint8_t *out, uint64_t len, uint64_t first_unit, const aes_key_sched *data_ks,
                    const aes_key_sched *tweak_ks, uint32_t cipher_id);

#ifdef __cplusplus
}
#endif
