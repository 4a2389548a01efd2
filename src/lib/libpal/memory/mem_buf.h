/* mem_buf: a growable byte buffer with an optional size cap. Appends keep a
 * NUL after the data, so text built in it can be used as a C string. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mem_buf {
  uint8_t *data;
  uint64_t length;
  uint64_t capacity;
  uint64_t maximum; /* 0: no cap */
} mem_buf;

/* Allocated and initialised record, or NULL. */
mem_buf *mem_buf_new(uint64_t capacity);
/* Zeroes the record and reserves capacity (0 means 4096). 0 or -1. */
int mem_buf_init(mem_buf *b, uint64_t capacity);
/* Zeroes the record without reserving (drops any block it pointed to). */
void mem_buf_zero(mem_buf *b);
/* Ensures capacity >= size, rounded up to a multiple of 4096, contents kept.
 * A size at or above the maximum (when set) fails. 0 or -1. */
int mem_buf_realloc(mem_buf *b, uint64_t size);
/* Appends n bytes and a NUL after them. 0 or -1. */
int mem_buf_append(mem_buf *b, const void *bytes, uint64_t n);
/* Reserves n bytes and sets the length to n. 0 or -1. */
int mem_buf_set_len(mem_buf *b, uint64_t n);
/* Length 0, NUL at the start. */
void mem_buf_clear(mem_buf *b);
/* Frees the data; length and capacity 0, the maximum stays. */
void mem_buf_release(mem_buf *b);
/* Release and free the record; NULL allowed. */
void mem_buf_free(mem_buf *b);

#ifdef __cplusplus
}
#endif
