/* A sparse memory disk: a byte-addressed disk of fixed size held in memory and
 * allocated page by page as it is written, so a large RAM disk costs memory
 * only for what was written. The RAM disk driver keeps its data in one. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Page pointers per piece of the page table. */
#define MEM_DISK_PIECE_PAGES 4096u

/* The page table is kept in pieces of MEM_DISK_PIECE_PAGES pointers, each made
 * when a page of it is first written, so a disk of any size costs little at
 * open and close: the largest table (2^30 pages) has 2^18 pieces. */
typedef struct mem_disk {
  uint8_t ***pieces; /* null: no page of the piece was written */
  uint64_t piece_count;
  uint64_t page_count;
  uint64_t size;      /* bytes */
  uint32_t page_size; /* bytes, a power of two */
} mem_disk;

/* Page size 64 KiB below 1 GiB, 256 KiB below 1 TiB, 1 MiB below 1 PiB, else
 * 16 MiB; doubled while more than 2^30 pages would be needed. Null when the
 * page size would pass 2 GiB or memory runs out. */
mem_disk *mem_disk_alloc(uint64_t size);
void mem_disk_free(mem_disk *disk);
/* Bytes transferred: the length, or fewer when the range reaches the end of
 * the disk. -1 for an offset outside the disk or an offset + length that
 * overflows; a write also gives -1 when a page cannot be allocated (pages
 * written before keep their data). */
int64_t mem_disk_read(mem_disk *disk, void *buf, uint64_t len, int64_t offset);
int64_t mem_disk_write(mem_disk *disk, const void *buf, uint64_t len, int64_t offset);

#ifdef __cplusplus
}
#endif
