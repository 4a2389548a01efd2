/* XTS over data units, with two strategies that give the same bytes: on
 * AES-NI a unit's 32 whitening values are made in a row and the unit goes
 * through one 32-block call; otherwise each block is whitened, transformed
 * and whitened again in turn. Nothing here allocates. */
#include "libcrypt/xts.h"

#include <string.h>

#include <algorithm>
#include <atomic>

namespace {

// Starts at 0, so blocks take the table-driven path until a key setup stores the probe's answer.
// Relaxed order is enough because both paths read the same schedules and give the same bytes: a
// stale value changes the speed, not the result.
std::atomic<int> g_aesni{0};

inline void xor16(uint8_t *dst, const uint8_t *a, const uint8_t *b)
{
  // Both inputs are loaded before the store, so dst may be a or b. The memcpy calls also allow
  // unaligned buffers.
  uint64_t x[2], y[2];
  memcpy(x, a, 16);
  memcpy(y, b, 16);
  x[0] ^= y[0];
  x[1] ^= y[1];
  memcpy(dst, x, 16);
}

/* Multiplies by x in GF(2^128), the block read as a little-endian number. */
inline void gf_mul_x(uint8_t *t)
{
  uint64_t lo, hi;
  memcpy(&lo, t, 8);
  memcpy(&hi, t + 8, 8);
  // The top bit has to be saved before the shift drops it; it is then folded back into the low
  // byte as 0x87. With lo = 0 and only bit 63 of hi set, carry is 1 and the result is hi = 0, lo =
  // 0x87.
  const uint64_t carry = hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (carry * 0x87u);
  memcpy(t, &lo, 8);
  memcpy(t + 8, &hi, 8);
}

inline void unit_tweak(uint64_t unit, const aes_key_sched *tweak_ks, uint32_t id, uint8_t *t)
{
  memcpy(t, &unit, 8); /* x86-64: already little-endian */
  memset(t + 8, 0, 8);
  // The encryption schedule serves here for decryption as well, since both directions must whiten
  // with the same values.
  cipher_encrypt_block(id, t, tweak_ks);
}

template <bool kEncrypt>
void xts_run(const uint8_t *in, uint8_t *out, uint64_t len, uint64_t unit, const aes_key_sched *data_ks,
             const aes_key_sched *tweak_ks, uint32_t id)
{
  // A tail shorter than a block is left alone: len 100 gives 6 blocks, and bytes 96 to 99 of out
  // are not written.
  uint64_t blocks = len / AES_BLOCK_SIZE;
  // Read once per call, so that the choice of loop and the wiping of table at the end agree even
  // if the flag changes meanwhile.
  const bool batch = id == CIPHER_ID_AES && g_aesni.load(std::memory_order_relaxed) != 0;
  alignas(16) uint8_t t[AES_BLOCK_SIZE];
  alignas(16) uint8_t table[XTS_UNIT_BLOCKS][AES_BLOCK_SIZE];
  while (blocks > 0) {
    // The last unit may be short: 1040 bytes are 65 blocks, taken as 32, 32 and 1.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(blocks, XTS_UNIT_BLOCKS));
    unit_tweak(unit, tweak_ks, id, t);
    if (batch) {
      for (uint32_t j = 0; j < n; j++) {
        // The value is needed again after the cipher pass, but t moves on to the next block before
        // that, so each one is kept in table.
        memcpy(table[j], t, AES_BLOCK_SIZE);
        xor16(out + 16 * j, in + 16 * j, t);
        gf_mul_x(t);
      }
      if (kEncrypt)
        cipher_encrypt_blocks(id, out, data_ks, n);
      else
        cipher_decrypt_blocks(id, out, data_ks, n);
      for (uint32_t j = 0; j < n; j++) xor16(out + 16 * j, out + 16 * j, table[j]);
    } else {
      // Each block is finished before t advances, so one whitening value at a time is enough and
      // table stays unused.
      for (uint32_t j = 0; j < n; j++) {
        uint8_t *b = out + 16 * j;
        xor16(b, in + 16 * j, t);
        if (kEncrypt)
          cipher_encrypt_block(id, b, data_ks);
        else
          cipher_decrypt_block(id, b, data_ks);
        xor16(b, b, t);
        gf_mul_x(t);
      }
    }
    in += 16 * n;
    out += 16 * n;
    blocks -= n;
    // The tweak is not carried over from the previous unit: the next pass encrypts the new unit
    // number afresh, which lets a caller start at any unit.
    unit++;
  }
  // These values derive from the key. explicit_bzero is used because a plain memset of dying
  // locals may be optimised away.
  explicit_bzero(t, sizeof t);
  if (batch) explicit_bzero(table, sizeof table);
}

}  // namespace

extern "C" {

void cipher_set_aesni(int on) { g_aesni.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }
int cipher_aesni(void) { return g_aesni.load(std::memory_order_relaxed); }

void cipher_encrypt_block(uint32_t cipher_id, uint8_t *block, const aes_key_sched *ks)
{
  if (cipher_id != CIPHER_ID_AES) return;
  if (g_aesni.load(std::memory_order_relaxed))
    aes_hw_cpu_encrypt(&ks->enc, block);
  else
    aes_encrypt(block, block, &ks->enc);
}

void cipher_decrypt_block(uint32_t cipher_id, uint8_t *block, const aes_key_sched *ks)
{
  if (cipher_id != CIPHER_ID_AES) return;
  if (g_aesni.load(std::memory_order_relaxed))
    aes_hw_cpu_decrypt(&ks->dec, block);
  else
    aes_decrypt(block, block, &ks->dec);
}

void cipher_encrypt_blocks(uint32_t cipher_id, uint8_t *blocks, const aes_key_sched *ks, uint32_t n)
{
  // A short last unit, say n = 5, fails the multiple-of-32 test and goes block by block, as the
  // 32-block call would run past its end.
  if (cipher_id == CIPHER_ID_AES && n % 32 == 0 && g_aesni.load(std::memory_order_relaxed)) {
    for (uint32_t i = 0; i < n; i += 32) aes_hw_cpu_encrypt_32_blocks(&ks->enc, blocks + 16 * i);
    return;
  }
  for (uint32_t i = 0; i < n; i++) cipher_encrypt_block(cipher_id, blocks + 16 * i, ks);
}

void cipher_decrypt_blocks(uint32_t cipher_id, uint8_t *blocks, const aes_key_sched *ks, uint32_t n)
{
  if (cipher_id == CIPHER_ID_AES && n % 32 == 0 && g_aesni.load(std::memory_order_relaxed)) {
    for (uint32_t i = 0; i < n; i += 32) aes_hw_cpu_decrypt_32_blocks(&ks->dec, blocks + 16 * i);
    return;
  }
  for (uint32_t i = 0; i < n; i++) cipher_decrypt_block(cipher_id, blocks + 16 * i, ks);
}

void xts_encrypt_buffer(uint8_t *buf, uint64_t len, uint64_t first_unit, const aes_key_sched *data_ks,
                        const aes_key_sched *tweak_ks, uint32_t cipher_id)
{
  xts_run<true>(buf, buf, len, first_unit, data_ks, tweak_ks, cipher_id);
}

void xts_decrypt_buffer(uint8_t *buf, uint64_t len, uint64_t first_unit, const aes_key_sched *data_ks,
                        const aes_key_sched *tweak_ks, uint32_t cipher_id)
{
  xts_run<false>(buf, buf, len, first_unit, data_ks, tweak_ks, cipher_id);
}

void xts_encrypt_to(const uint8_t *in, uint8_t *out, uint64_t len, uint64_t first_unit, const aes_key_sched *data_ks,
                    const aes_key_sched *tweak_ks, uint32_t cipher_id)
{
  xts_run<true>(in, out, len, first_unit, data_ks, tweak_ks, cipher_id);
  // xts_run writes whole blocks only, so the tail is copied here: len 530 gives whole = 528 and 2
  // copied bytes. In place, the tail is already where it belongs.
  const uint64_t whole = len - len % AES_BLOCK_SIZE;
  if (in != out && whole < len) memcpy(out + whole, in + whole, len - whole);
}

}  // extern "C"
