/* File hashes for the directory lister: reads the first bytes of a file (or an
 * attribute value) into the context's buffer, then formats its digest. Files
 * are read with plain POSIX calls, non-blocking so a FIFO cannot stall a listing. */
#include "libpal/hash/file_hash2.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string_view>

#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"

// Turns the start of a file or an attribute value into digest text, or into an error text. A
// context is made for one algorithm and one size limit; the read functions fill its buffer, set
// the length and hand over to the formatter, which digests whatever the buffer holds. Since a new
// read replaces the earlier bytes, a context can serve just one call at a time.
struct mfile_hash_ctx {
  mem_buf buf; /* the bytes last read */
  int algorithm;
  uint64_t largest;
};

namespace {

struct AlgoName {
  std::string_view name;
  int algorithm;
};
constexpr AlgoName kAlgorithms[] = {
    {"crc32c", MFILE_HASH_CRC32C},
    {"crc32c_s", MFILE_HASH_CRC32C_S},
    {"md5", MFILE_HASH_MD5},
    {"xxh3", MFILE_HASH_XXH3},
};

// Returns -1 so that callers can return its result directly. A code that does not fit leaves an
// empty text, as a cut number would read as another code: "E=123" needs 6 bytes with the NUL.
// text_size must be at least 1.
int put_error(char *text, size_t text_size, int code)
{
  const int n = snprintf(text, text_size, "E=%d", code);
  if (n < 0 || static_cast<size_t>(n) >= text_size) text[0] = '\0';
  return -1;
}

struct Fd {
  int fd;
  ~Fd()
  {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

extern "C" {

mfile_hash_ctx *mfile_hash_init(const char *algorithm, uint64_t largest)
{
  const std::string_view name = algorithm ? algorithm : "";
  for (const AlgoName &a : kAlgorithms) {
    if (a.name != name) continue;
    auto *ctx = static_cast<mfile_hash_ctx *>(os_malloc0(sizeof(mfile_hash_ctx)));
    if (!ctx) return nullptr;
    ctx->algorithm = a.algorithm;
    ctx->largest = largest;
    if (mem_buf_init(&ctx->buf, 4096) < 0) {
      os_free(ctx);
      return nullptr;
    }
    return ctx;
  }
  LOGE("pal", "invalid algo=[%s]", algorithm ? algorithm : "");
  return nullptr;
}

void mfile_hash_exit(mfile_hash_ctx *ctx)
{
  if (!ctx) return;
  mem_buf_release(&ctx->buf);
  os_free(ctx);
}

int mfile_hash_fmt(mfile_hash_ctx *ctx, char *text, size_t text_size)
{
  if (!text || text_size == 0) return -1;
  text[0] = '\0';
  if (!ctx) return -1;
  const uint64_t length = ctx->buf.length;
  // An empty buffer may have no storage, so the digest functions get a valid pointer with length
  // 0.
  const uint8_t *data = length ? ctx->buf.data : reinterpret_cast<const uint8_t *>("");
  uint8_t digest[16];
  switch (ctx->algorithm) {
    case MFILE_HASH_CRC32C:
    case MFILE_HASH_CRC32C_S: {
      uint32_t crc =
          ctx->algorithm == MFILE_HASH_CRC32C ? hash_crc32c(data, length, 0) : hash_crc32c_sw(data, length, 0);
      // Eight digits and the NUL; checked first so that a short text stays empty instead of
      // holding a cut digest.
      if (text_size < 9) return -1;
      snprintf(text, text_size, "%08x", crc);
      return 0;
    }
    case MFILE_HASH_MD5:
      md5_buf(data, length, digest);
      break;
    // Handles xxh3, and would also take an algorithm added to the table without a case here.
    default:
      hash_xxh3_128(data, length, digest);
      break;
  }
  return str_hex_encode(digest, sizeof digest, text, text_size) ? 0 : -1;
}

int mfile_hash_file(mfile_hash_ctx *ctx, const char *path, uint64_t size, char *text, size_t text_size)
{
  if (!text || text_size == 0) return -1;
  /* A listing reuses one text per entry: never leave the previous file's digest. */
  text[0] = '\0';
  if (!ctx || !path) return -1;
  mem_buf_clear(&ctx->buf);
  if (size > ctx->largest) return 1;

  Fd f{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return put_error(text, text_size, os_verr_get(errno));
  if (mem_buf_realloc(&ctx->buf, size) < 0) return put_error(text, text_size, VERR_NO_MEMORY);

  uint64_t got = 0;
  // pread may return less than asked: after 1000 of 4096 bytes the next call asks for 3096 at
  // offset 1000. A file that has grown is still read only up to size.
  while (got < size) {
    ssize_t r = pread(f.fd, ctx->buf.data + got, size - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return put_error(text, text_size, os_verr_get(errno));
    }
    if (r == 0) break; /* the file shrank since it was listed */
    got += static_cast<uint64_t>(r);
  }
  ctx->buf.length = got;
  if (got == 0) return 1;
  return mfile_hash_fmt(ctx, text, text_size);
}

int mfile_hash_xattr(mfile_hash_ctx *ctx, const char *path, const char *attribute, uint64_t size, char *text,
                     size_t text_size)
{
  if (!text || text_size == 0) return -1;
  text[0] = '\0';
  if (!ctx || !path || !attribute) return -1;
  mem_buf_clear(&ctx->buf);
  if (size > ctx->largest) return 1;
  /* getxattr with a size of 0 reports the value's length instead of reading it. */
  if (size == 0) return 1;
  if (mem_buf_realloc(&ctx->buf, size) < 0) return put_error(text, text_size, VERR_NO_MEMORY);

  // Reads a symbolic link's own attribute, while the open in mfile_hash_file follows the link. A
  // value that has grown past size fails with ERANGE, so it gives an error text and not the digest
  // of a prefix.
  ssize_t r = lgetxattr(path, attribute, ctx->buf.data, size);
  if (r < 0) return put_error(text, text_size, os_verr_get(errno));
  ctx->buf.length = static_cast<uint64_t>(r);
  if (r == 0) return 1;
  return mfile_hash_fmt(ctx, text, text_size);
}

}  // extern "C"
