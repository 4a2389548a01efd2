/* Decoding checks of the compressed clusters of qcow images (both versions) and the
 * compressed grains of sparse VMDK extents, made by the disk-image driver
 * before libqcow or libvmdk reads them. Both libraries copy a whole cluster
 * (grain) out of their decode buffer whatever the deflate stream produced:
 * a stream that inflates to fewer bytes would hand out the heap bytes that
 * buffer held before. Here every such unit that a read touches is inflated
 * once into a buffer of the checker's own and must fill it exactly, as the
 * format demands; a unit that does not makes the read fail. The checker reads
 * the very descriptors its library reads (the driver opens each file once). */
#pragma once
#include <stdint.h>

#include <vector>

#include "libpal/os/os_file.h"

namespace smif_grain {

struct checker;

/* Kinds of image the checker knows. */
enum kind : uint32_t { kQcow = 1, kVmdk = 2 };

/* The largest cluster or grain, compressed or not, and the largest
 * second-level table: an extent or image with larger ones is refused at open
 * (qcow2 allows no larger cluster, and no tool writes larger grains). */
constexpr uint64_t kMaxUnit = 2u << 20;

/* An empty checker of one kind; null when out of memory. */
checker *create(kind k);
void close(checker *c);

/* Adds the image file (qcow) or sparse extent (VMDK) held open in file,
 * size bytes long when it was opened, that serves the disk bytes
 * [disk_start, disk_start + disk_len). false when the file has a header,
 * table layout, codec or unit size that this check cannot follow or that is
 * out of bounds (a stream whose footer gives another capacity than its
 * header among them): the open must fail. The file stays the caller's.
 * Nothing is allocated for the units until the first compressed one is met.
 * *vmdk_bytes (when not null) gets a VMDK extent's capacity in bytes, where
 * libvmdk ends the extent whatever the descriptor says. */
bool add(checker *c, os_file_t *file, uint64_t size, uint64_t disk_start, uint64_t disk_len, uint64_t *vmdk_bytes);

/* The geometry of one file added, from its header: what its library sizes
 * its caches by. */
struct layout {
  uint64_t unit;          /* cluster or grain bytes */
  uint64_t table_entries; /* entries of one second-level table */
  uint64_t table_bytes;   /* bytes of one second-level table in the file */
  uint64_t tables;        /* entries of the first-level table */
  uint64_t disk_len;      /* disk bytes it serves (qcow: UINT64_MAX) */
};

/* The layout of each file added, in the order added; empty without memory. */
std::vector<layout> layouts(const checker *c);

/* The bytes the checker's own buffers take once it meets its first
 * compressed unit. */
uint64_t buffer_bytes(const checker *c);

/* What a failed check found. */
struct fault {
  uint64_t unit_offset; /* disk offset of the cluster or grain */
  uint64_t got;         /* bytes it decodes to (the file holds); UINT64_MAX: not decodable */
  uint64_t want;        /* the unit size (bytes the read needs of it) */
  bool io_error;        /* the image file could not be read */
};

/* 0 when every compressed unit in [offset, offset + len) of the disk
 * decodes to exactly one unit (the last grain of a VMDK whose capacity ends
 * inside it: up to the end of the capacity), and the file holds what the read needs of
 * each uncompressed VMDK grain; -1 with *f filled otherwise. A unit found
 * whole once is remembered and not decoded again: the driver fails every
 * read of a file that changed since it was opened, so a memo is never
 * consulted about other bytes than those it judged. */
int check(checker *c, uint64_t offset, uint64_t len, fault *f);

}  // namespace smif_grain
