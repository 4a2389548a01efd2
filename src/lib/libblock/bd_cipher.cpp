/* The cipher seam of the block layer: which cipher table is installed, and
 * how a device's "alg" and "key" options attach one to a bd_ctx. */
#include "libblock/bd_cipher.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <array>
#include <atomic>

#include "libblock/bd_int.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/url.h"

namespace {
std::atomic<const bd_cipher_ops *> g_cipher_ops{nullptr};
}

extern "C" void bd_cipher_set_ops(const bd_cipher_ops *ops) { g_cipher_ops.store(ops); }
extern "C" const bd_cipher_ops *bd_cipher_get_ops(void) { return g_cipher_ops.load(); }

namespace {

/* One 256-bit key, written as 64 hex digits: the data key and the tweak key
 * of XTS alike. Any other text would decode to a key with zero bytes the
 * user never gave, and the device would read as garbage. */
constexpr size_t kKeyDigits = 64;

bool key_text_valid(const char *text)
{
  if (strlen(text) != kKeyDigits) return false;
  for (size_t i = 0; i < kKeyDigits; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

/* A key's digest under a salt drawn once per process: equal for devices
 * keyed alike, and nothing a digest kept or compared elsewhere could be
 * matched with. Never 0. */
uint64_t key_view(const char *alg, const uint8_t *key, size_t len)
{
  static const std::array<uint8_t, 16> salt = [] {
    std::array<uint8_t, 16> s{};
    guid_get_buf(s.data(), static_cast<uint32_t>(s.size()));
    return s;
  }();
  sha1_ctx c;
  sha1_init(&c);
  sha1_update(&c, salt.data(), static_cast<uint32_t>(salt.size()));
  sha1_update(&c, alg, static_cast<uint32_t>(strlen(alg) + 1));
  sha1_update(&c, key, static_cast<uint32_t>(len));
  uint8_t digest[20];
  sha1_final(&c, digest);
  uint64_t view = 0;
  memcpy(&view, digest, sizeof view);
  memset(digest, 0, sizeof digest);
  memset(&c, 0, sizeof c);
  return view != 0 ? view : 1;
}

}  // namespace

int bd_cipher_attach(bd_ctx *ctx, const char *url, errp_t *errp)
{
  char alg[STR_URL_BUF_SIZE];
  url_query_get(url, "alg", "", alg, sizeof alg);
  if (alg[0] == '\0') return 0;
  /* Without "key" the key is all zero bytes. The text is never quoted in a
   * message: it is the disk's secret. */
  char text[STR_URL_BUF_SIZE];
  url_query_get(url, "key", "", text, sizeof text);
  const bool has_key = url_query_has(url, "key");
  const bool key_ok = !has_key || key_text_valid(text);
  memset(text, 0, sizeof text);
  if (!key_ok) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key, the key must be %zu hex digits (one 256-bit key)",
             kKeyDigits);
    return -1;
  }
  const bd_cipher_ops *ops = g_cipher_ops.load();
  if (ops == nullptr) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "encryption is not available: no cipher for algorithm %s", alg);
    return -1;
  }
  errno = 0;
  void *cipher = ops->open(alg);
  if (cipher == nullptr) {
    /* An algorithm the cipher does not know says EINVAL; anything else is
     * the cipher failing to start (a thread or memory limit), said as such. */
    const int err = errno;
    if (err != 0 && err != EINVAL) {
      char why[256];
      ERRP_SET(errp, VERR_NO_MEMORY, "encryption could not start: %s (the cipher's worker threads)",
               os_errno_str(err, why, sizeof why));
    } else {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s (alg must be aes)", alg);
    }
    return -1;
  }
  /* Served as asked, but never in silence: an all-zero key is rarely the
   * disk's, and its bytes would read as noise. */
  if (!has_key) LOGW(BD_TAG, "alg=%s without key, so the device is decrypted with the all-zero key\n", alg);
  std::array<uint8_t, 64> key{};
  url_query_get(url, "key", "", text, sizeof text);
  int rc = 0;
  if (text[0] != '\0' && str_hex2bin(text, 0, key.data(), key.size()) < 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key, the key must be %zu hex digits (one 256-bit key)",
             kKeyDigits);
    rc = -1;
  } else if (ops->set_key(cipher, key.data(), static_cast<uint32_t>(key.size())) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "the cipher refused the key");
    rc = -1;
  }
  const uint64_t view = rc == 0 ? key_view(alg, key.data(), key.size()) : 0;
  /* Writes are encrypted into this buffer so that the caller's data stays plain. */
  uint8_t *buf = rc == 0 ? static_cast<uint8_t *>(os_malloc(BD_CRYPT_CHUNK)) : nullptr;
  if (rc == 0 && buf == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    rc = -1;
  }
  memset(key.data(), 0, key.size());
  memset(text, 0, sizeof text);
  if (rc != 0) {
    ops->close(cipher);
    return -1;
  }
  ctx->cipher = cipher;
  ctx->cipher_ops = ops;
  ctx->crypt_buf = buf;
  ctx->cipher_view = view;
  return 0;
}

void bd_cipher_detach(bd_ctx *ctx)
{
  if (ctx->cipher != nullptr && ctx->cipher_ops != nullptr) ctx->cipher_ops->close(ctx->cipher);
  ctx->cipher = nullptr;
  ctx->cipher_ops = nullptr;
  ctx->cipher_view = 0;
  if (ctx->crypt_buf != nullptr) {
    memset(ctx->crypt_buf, 0, BD_CRYPT_CHUNK);
    os_free(ctx->crypt_buf);
  }
  ctx->crypt_buf = nullptr;
}
