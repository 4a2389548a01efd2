/* The fill-pattern writer: writes a long range of a device or file with one
 * byte value, or with fresh random bytes, in pieces of a chosen size, without
 * the caller supplying the data. The block layer embeds one per device. */
#pragma once
#include <stdint.h>

#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fill value that asks for random bytes; 0 to 255 is that byte. */
enum { PWRITEX_FILL_RANDOM = 256 };

/* (target, buffer, length, offset) -> bytes written or negative. The buffer is
 * the writer's own chunk; a write function must leave its bytes unchanged. */
typedef int64_t (*pwritex_write_fn)(void *target, void *buf, uint64_t len, int64_t offset);
/* (target, error record): fills the record with the reason of the failed write. */
typedef int (*pwritex_error_fn)(void *target, errp_t *errp);

typedef struct pwritex {
  uint32_t fill; /* 0..255 a byte value, 256 random */
  void *target;  /* handed to write; an os_file_t when write is null */
  uint8_t *buf;  /* chunk buffer, owned */
  uint64_t chunk_size;
  pwritex_write_fn write; /* null: os_file_pwrit on target */
  pwritex_error_fn vperror;
  errp_t *errp; /* receives failures; may be null */
} pwritex;

/* Prepares the chunk buffer (the previous one is freed). 0, or -1 with the
 * reason in ctx->errp (-2 for a chunk size of 0 or a fill above 256, -8 when
 * the buffer cannot be allocated). write, vperror and errp are set by the
 * caller before and are left as they are. */
int pwritex_init(pwritex *ctx, void *target, uint32_t fill, uint64_t chunk_size);
/* Writes length bytes from offset in chunk-sized pieces: bytes written (fewer
 * when a piece came back short), or -1 with the reason in ctx->errp. */
int64_t pwritex_exec(pwritex *ctx, uint64_t length, uint64_t offset);
/* Frees the chunk buffer; the context can be prepared again. */
void pwritex_exit(pwritex *ctx);

#ifdef __cplusplus
}
#endif
