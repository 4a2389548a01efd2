/* RC4 key schedule and stream. Each rc4_crypt restarts its indices at 0 over
 * the permutation the previous call left, which stored data depends on. */
#include "libpal/hash/hash.h"

#include <utility>

extern "C" {

int rc4_init(rc4_state *state, const void *key, uint32_t key_length)
{
  for (int n = 0; n < 256; n++) state->perm[n] = static_cast<uint8_t>(n);
  state->i = state->j = 0;
  /* An empty key would divide by zero in the schedule. */
  if (!key || key_length == 0) return -1;
  const uint8_t *k = static_cast<const uint8_t *>(key);
  uint8_t j = 0;
  for (uint32_t n = 0; n < 256; n++) {
    j = static_cast<uint8_t>(j + state->perm[n] + k[n % key_length]);
    std::swap(state->perm[n], state->perm[j]);
  }
  return 0;
}

void rc4_crypt(rc4_state *state, const void *input, void *output, size_t length)
{
  const uint8_t *in = static_cast<const uint8_t *>(input);
  uint8_t *out = static_cast<uint8_t *>(output);
  uint8_t *s = state->perm;
  uint8_t i = 0, j = 0;
  for (size_t n = 0; n < length; n++) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    out[n] = in[n] ^ s[static_cast<uint8_t>(s[i] + s[j])];
  }
  state->i = i;
  state->j = j;
}

}  // extern "C"
