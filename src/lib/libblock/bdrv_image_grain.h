/* Decoding checks of the compressed clusters of qcow images (both versions) and the
 * compressed grains of sparse VMDK extents, made by the disk-image driver
 * before libqcow or libvmdk reads them. Both libraries copy a whole cluster
 * (grain) out of their decode buffer whatever the deflate stream produced:
 * a stream that inflates to fewer bytes would hand out the heap bytes that
 * buffer held before. Here every such unit that a read touches is inflated
 * once into a buffer of the checker's own and must fill it exactly, as the
 * format demands; a unit that does not makes the read fail. */
#pragma once
#include <stdint.h>

namespace smif_grain {

struct checker;

/* Kinds of image the checker knows. */
enum kind : uint32_t { kQcow = 1, kVmdk = 2 };

/* The largest cluster or grain checked; a compressed VMDK extent with larger
 * grains is refused at open (qcow2 allows no larger cluster). */
constexpr uint64_t kMaxUnit = 2u << 20;

/* The checker of the image at path: null when the image has nothing to check
 * (no qcow file, or a VMDK that is no single-file sparse extent, or whose
 * header its library will refuse anyway). The grains of an uncompressed
 * VMDK extent are only checked to lie inside the file. *refuse is set when
 * the image has compressed units, or a qcow header, that this check cannot
 * follow: the open must fail. Nothing is allocated for the units until the
 * first compressed one is met. */
checker *open(const char *path, kind k, bool *refuse);
void close(checker *c);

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
 * whole once is remembered and not decoded again. */
int check(checker *c, uint64_t offset, uint64_t len, fault *f);

}  // namespace smif_grain
