/* File hashes for directory listings: the digest text of the first bytes of a
 * file or of an extended attribute's value, by a named algorithm
 * ("crc32c", "crc32c_s", "md5" or "xxh3"). */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  MFILE_HASH_CRC32C = 0,   /* CRC-32C, processor instruction when present */
  MFILE_HASH_CRC32C_S = 1, /* CRC-32C through the table */
  MFILE_HASH_MD5 = 2,
  MFILE_HASH_XXH3 = 3,
};

typedef struct mfile_hash_ctx mfile_hash_ctx;

/* null (and the log "invalid algo=[%s]") for an unknown algorithm; largest is
 * the most bytes a file or value may have to be hashed. */
mfile_hash_ctx *mfile_hash_init(const char *algorithm, uint64_t largest);
void mfile_hash_exit(mfile_hash_ctx *ctx);

/* The text is always rewritten: the digest (0 returned); "E=%d" with the verr
 * code when the file or value cannot be read (-1); empty when there is nothing
 * to hash: size above largest, or no bytes read (1). */
int mfile_hash_file(mfile_hash_ctx *ctx, const char *path, uint64_t size, char *text, size_t text_size);
int mfile_hash_xattr(mfile_hash_ctx *ctx, const char *path, const char *attribute, uint64_t size, char *text,
                     size_t text_size);
/* Digest text of the bytes last read: "%08x" for the CRCs, 32 lower-case hex
 * digits for md5 and xxh3. 0, or -1 with an empty text when it does not fit. */
int mfile_hash_fmt(mfile_hash_ctx *ctx, char *text, size_t text_size);

#ifdef __cplusplus
}
#endif
