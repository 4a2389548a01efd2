/* The block layer's seam to its data cipher (XTS over 512-byte data units,
 * each numbered by its byte offset on the device divided by 512). The cipher
 * engine installs its table here; until one is installed, opening a device
 * with the "alg" option fails. */
#pragma once
#include <stdint.h>

#include "libpal/comm/verr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes are encrypted in pieces of this many bytes into a buffer of the device. */
#define BD_CRYPT_CHUNK (256u * 1024u)

typedef struct bd_cipher_ops {
  /* A cipher for the algorithm name, or null for an unknown one. */
  void *(*open)(const char *alg);
  /* key holds 64 bytes; 0 or -1. */
  int (*set_key)(void *cipher, const uint8_t *key, uint32_t len);
  /* len is a multiple of 512 and offset (on the device) too. in and out may
   * be the same buffer. 0 or -1. */
  int (*encrypt)(void *cipher, uint64_t offset, const void *in, void *out, uint64_t len);
  int (*decrypt)(void *cipher, uint64_t offset, void *buf, uint64_t len);
  void (*close)(void *cipher);
} bd_cipher_ops;

/* Installs the cipher used by later opens; null removes it. */
void bd_cipher_set_ops(const bd_cipher_ops *ops);
const bd_cipher_ops *bd_cipher_get_ops(void);

#ifdef __cplusplus
}
#endif
