/* Small memory operations: byte-run tests, unaligned endian-aware loads and
 * stores, the random fill, NUL-separated string packing, and the page size
 * read at library start. */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when all n bytes (n >= 1) equal byte, else 0. */
int mem_is_all_byte(const void *buf, uint8_t byte, size_t n);

/* Unaligned loads at buf + offset, byte-swapped when swap is nonzero. */
uint16_t mem_get_u16(int swap, const void *buf, size_t offset);
uint32_t mem_get_u32(int swap, const void *buf, size_t offset);
uint64_t mem_get_u64(int swap, const void *buf, size_t offset);
/* Unaligned stores at buf + offset, byte-swapped when order is 1. */
void mem_set_u32(int order, void *buf, size_t offset, uint32_t value);
void mem_set_u64(int order, void *buf, size_t offset, uint64_t value);

/* Fills n bytes from the xorshift generator (source 0) or rand()-based
 * 64-bit values (source nonzero). n, or -1 for a NULL buffer. */
int64_t memory_random_imp(void *buf, size_t n, int source);
int64_t memory_random(void *buf, size_t n);

/* Copies n bytes: n, or -1 when n exceeds the room. */
int64_t mem_add_str(void *dst, size_t room, const void *src, size_t n);
/* Each text with its NUL, one after another, up to a NULL argument: total
 * bytes, or -1 when one does not fit (what was written stays). */
int64_t mem_add_strs(void *dst, size_t room, const char *text, ...);
/* Each text with its NUL up to a NULL argument; the text that reaches the end
 * of the room is cut so the room's last byte is a NUL. Bytes written. */
size_t str_join_s(char *dst, size_t room, const char *text, ...);
/* The pieces one after another; the piece that would pass the end of the
 * room is cut and its last byte becomes a NUL. Bytes written. */
size_t str_join_iov_s(char *dst, size_t room, const struct iovec *pieces, size_t count);

/* Reads the page size (and the physical memory size). 0. */
int mem_init(void);
/* Values read by mem_init (4096, 12 and 0 before it). */
uint32_t mem_page_size(void);
int mem_page_shift(void);
uint64_t mem_phys_size(void);

#ifdef __cplusplus
}
#endif
