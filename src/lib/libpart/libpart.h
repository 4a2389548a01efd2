/* The partition reader: finds the partitions of a device (SGI volume header,
 * Amiga rigid disk block, Apple partition map, DOS MBR with its EBR chain or
 * the GPT behind a protective MBR, tried in that order) so that one of them
 * can be opened as a window. A device with none is one whole partition.
 * The device is reached through libpart_dev, a read callback with the
 * device's size and sector size; the block layer supplies one per open. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The device as the reader sees it. */
typedef struct libpart_dev {
  void *user;
  /* Reads len bytes at a byte offset: bytes read (short only at the end of
   * the device) or -1. The reader asks only for ranges inside size. */
  int64_t (*read)(void *user, void *buf, uint64_t len, uint64_t offset);
  /* Text of the last read failure, or null. */
  const char *(*strerror)(void *user);
  uint64_t size;        /* bytes */
  uint32_t sector_size; /* 512, 1024, 2048 or 4096 */
  uint32_t no_tables;   /* nonzero: a device that holds no data (kmem), taken whole */
} libpart_dev;

/* One partition: start and length, in device sectors by the list, in bytes
 * from libpart_get_vol_dev. */
typedef struct part_vol {
  uint64_t start;
  uint64_t length;
} part_vol;

typedef struct part_vols {
  part_vol *vols; /* in the order the table lists them */
  uint32_t count;
  uint64_t dev_size; /* bytes */
  uint32_t sector_size;
  uint32_t no_table; /* nonzero: the device holds no table; its one entry is the whole device */
} part_vols;

/* 0; -1 when the device is smaller than one sector (or not usable); -2 when
 * a reader could not read the device. msg (4096 bytes, may be null) gets the
 * reason. The list is released with libpart_free. */
int libpart_get_dev(const libpart_dev *dev, part_vols *list, char *msg);
/* 0 with the byte start and size of partition index (1-based), or -1 with
 * the reason in msg ("vol_idx=%d valid values: 1-%d" for a bad index). */
int libpart_get_vol_dev(const libpart_dev *dev, int index, part_vol *out, char *msg);
void libpart_free(part_vols *list);

#ifdef __cplusplus
}
#endif
