/* AES block functions on the processor's AES instructions. Only these
 * functions are compiled for AES-NI (a target attribute, not a global flag),
 * and they run only after the probe has found the instructions. Round keys
 * are loaded unaligned: the decryption schedule follows the encryption one. */
#include <emmintrin.h>
#include <wmmintrin.h>

#include "libcrypt/aes.h"

#define AESNI_TARGET __attribute__((target("aes,sse2")))

namespace {

constexpr int kRounds = 14;

AESNI_TARGET inline void load_keys(const aes_sched *s, __m128i k[kRounds + 1])
{
  const auto *p = reinterpret_cast<const __m128i *>(s->ks);
  for (int i = 0; i <= kRounds; i++) k[i] = _mm_loadu_si128(p + i);
}

/* N blocks in flight: each round key goes through all N before the next, so
 * the AES unit's latency is hidden behind independent blocks. */
template <int N>
AESNI_TARGET inline void encrypt_n(const __m128i k[kRounds + 1], uint8_t *blocks)
{
  __m128i b[N];
  auto *p = reinterpret_cast<__m128i *>(blocks);
  for (int i = 0; i < N; i++) b[i] = _mm_xor_si128(_mm_loadu_si128(p + i), k[0]);
  for (int r = 1; r < kRounds; r++)
    for (int i = 0; i < N; i++) b[i] = _mm_aesenc_si128(b[i], k[r]);
  for (int i = 0; i < N; i++) _mm_storeu_si128(p + i, _mm_aesenclast_si128(b[i], k[kRounds]));
}

template <int N>
AESNI_TARGET inline void decrypt_n(const __m128i k[kRounds + 1], uint8_t *blocks)
{
  __m128i b[N];
  auto *p = reinterpret_cast<__m128i *>(blocks);
  for (int i = 0; i < N; i++) b[i] = _mm_xor_si128(_mm_loadu_si128(p + i), k[0]);
  for (int r = 1; r < kRounds; r++)
    for (int i = 0; i < N; i++) b[i] = _mm_aesdec_si128(b[i], k[r]);
  for (int i = 0; i < N; i++) _mm_storeu_si128(p + i, _mm_aesdeclast_si128(b[i], k[kRounds]));
}

}  // namespace

extern "C" {

AESNI_TARGET void aes_hw_cpu_encrypt(const aes_sched *enc, uint8_t *block)
{
  __m128i k[kRounds + 1];
  load_keys(enc, k);
  encrypt_n<1>(k, block);
}

AESNI_TARGET void aes_hw_cpu_decrypt(const aes_sched *dec, uint8_t *block)
{
  __m128i k[kRounds + 1];
  load_keys(dec, k);
  decrypt_n<1>(k, block);
}

AESNI_TARGET void aes_hw_cpu_encrypt_32_blocks(const aes_sched *enc, uint8_t *blocks)
{
  __m128i k[kRounds + 1];
  load_keys(enc, k);
  encrypt_n<15>(k, blocks);
  encrypt_n<15>(k, blocks + 15 * 16);
  encrypt_n<2>(k, blocks + 30 * 16);
}

AESNI_TARGET void aes_hw_cpu_decrypt_32_blocks(const aes_sched *dec, uint8_t *blocks)
{
  __m128i k[kRounds + 1];
  load_keys(dec, k);
  decrypt_n<15>(k, blocks);
  decrypt_n<15>(k, blocks + 15 * 16);
  decrypt_n<2>(k, blocks + 30 * 16);
}

}  // extern "C"
