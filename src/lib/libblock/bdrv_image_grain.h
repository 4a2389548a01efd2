/* Checks of what libqcow and libvmdk serve from qcow images (both versions)
 * and sparse VMDK extents, made by the disk-image driver before each read
 * (no damaged unit reaches a library's decoder) and on its reply. Both
 * libraries copy a whole cluster (grain) out of their decode buffer whatever
 * the deflate stream produced, and keep tables and decoded units from
 * earlier reads: a stream that inflates to fewer bytes, or one that changed
 * since the library looked at its tables, would hand out heap bytes. A file
 * can change without a trace in its times (stores through a shared mapping),
 * so nothing judged once is trusted later: the checker derives each unit of
 * the reply from the bytes it reads for that reply (a compressed unit
 * inflated into a buffer of its own, which it must fill exactly, as the
 * format demands) and the reply must be exactly that. The checker reads the
 * very descriptors its library reads (the driver opens each file once). */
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

/* Bytes of a file as the checker read them at open; its bounds come from
 * them, and the library is handed these same bytes (see add). */
struct judged {
  uint64_t at;
  uint32_t len;
  uint8_t bytes[512];
};
struct header_bytes {
  judged piece[2]; /* the header, and a stream's footer */
  int count;
};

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
 * libvmdk ends the extent whatever the descriptor says. *judged (when not
 * null) gets the header bytes the bounds were taken from: the library must
 * read these, not the file again, which may have changed since. */
bool add(checker *c, os_file_t *file, uint64_t size, uint64_t disk_start, uint64_t disk_len, uint64_t *vmdk_bytes,
         header_bytes *judged);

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
  bool differs;         /* the reply is not what the file holds now */
  bool misplaced;       /* its second-level table is not at a cluster boundary */
};

/* The look before the library reads [offset, offset + len) of the disk:
 * 0 when every compressed unit there decodes to exactly one unit (the last
 * grain of a VMDK whose capacity ends inside it: up to the end of the
 * capacity) and the file holds what the read needs of each uncompressed
 * VMDK grain; -1 with *f filled otherwise, and the library must not read:
 * its decoders are not fit for damaged units. The decodes are kept (up to a
 * few hundred KiB) for check() of the same read. */
int look(checker *c, uint64_t offset, uint64_t len, fault *f);

/* Judges reply, the library's bytes for [offset, offset + len) of the disk,
 * unit by unit against the tables and data read now: a compressed unit must
 * decode to exactly one unit (the last grain of a VMDK whose capacity ends
 * inside it: up to the end of the capacity) and the reply hold that decode;
 * a plain one, the file's bytes at its place (which the file must hold); a
 * unit not allocated, zeros. 0 when every unit is so; -1 with *f filled
 * otherwise. A compressed unit decoded whole by this read's look at the
 * same place is not decoded again; nothing is remembered from one read to
 * the next but the place of the last second-level table looked at. */
int check(checker *c, uint64_t offset, uint64_t len, const uint8_t *reply, fault *f);

}  // namespace smif_grain
