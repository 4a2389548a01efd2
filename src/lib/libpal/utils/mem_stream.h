/* In-memory streams through which the shell runs a command and reads its
 * output back (a mem_buf to write, a mem_stream over a private block to
 * read), and search of a byte pattern, plain, masked or written in hex with
 * '?' wildcards. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/memory/mem_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Read stream: len bytes at data, pos of them already read. */
typedef struct mem_stream {
  uint8_t *data;
  uint64_t pos;
  uint64_t len;
} mem_stream;

/* Write side: a mem_buf of capacity 4096, or NULL. */
mem_buf *mem_stream_new(void);
/* n, or -1 when the buffer refuses the bytes. */
int64_t mem_stream_write(mem_buf *buf, const void *bytes, uint64_t n);
/* Hands the block (os_free) to the caller and empties the buffer; the
 * length, with *data NULL when the buffer held nothing. */
uint64_t mem_stream_detach(mem_buf *buf, uint8_t **data);
/* The stream drops its old block and takes over the buffer's bytes from the
 * start; the buffer is left empty. */
void mem_stream_move(mem_stream *stream, mem_buf *buf);
void mem_stream_clear(mem_buf *buf);
void mem_stream_free(mem_buf *buf);

/* Read stream over a private copy of n bytes, or NULL. */
mem_stream *mem_stream_new_copy(const void *bytes, uint64_t n);
/* Bytes copied into dst (at most n); 0 at the end. */
uint64_t mem_stream_read(mem_stream *stream, void *dst, uint64_t n);
void mem_stream_free_copy(mem_stream *stream);

/* First match in data, or NULL (also for an empty pattern or one longer
 * than the data). */
const void *mem_find_bytes(const void *data, size_t len, const void *pattern, size_t plen);
/* Pattern bytes whose mask character is '?' match any byte; mask may be
 * NULL, and a mask shorter than the pattern matches nothing. */
const void *mem_find_masked(const void *data, size_t len, const void *bytes, size_t plen, const char *mask);
/* Pattern in hex, "??" or '?' for any byte ("A1??FF"); NULL when it cannot
 * be decoded. */
const void *mem_find_hex_pattern(const void *data, size_t len, const char *hex_text);

#ifdef __cplusplus
}
#endif
