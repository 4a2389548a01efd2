/* Working state of one partition read and the helpers the table readers
 * share. Every table is untrusted input: readers fetch only ranges inside the
 * device and add entries only through part_add, which drops entries whose
 * byte range cannot be represented. */
#pragma once
#include <stdint.h>

#include <array>
#include <vector>

#include "libpart/libpart.h"

#define PART_TAG "part"

/* Tables with a count of their own (Apple map, GPT array) are walked for at
 * most this many slots; chains (EBR, Amiga) for at most kPartMaxChain blocks. */
constexpr uint32_t kPartMaxSlots = 65536;
constexpr uint32_t kPartMaxChain = 128;

struct part_scan {
  const libpart_dev *dev;
  uint32_t ss;                   /* sector size */
  std::array<uint8_t, 4096> sec; /* one sector */
  std::vector<part_vol> vols;    /* start, length in sectors */
  uint32_t nread = 0;            /* MBR/EBR sectors read */
  uint64_t last_sector = 0;      /* of the last MBR/EBR read */
  bool has_last = false;
  bool chain_capped = false; /* the 128-read limit was reached */
  int64_t got = 0;           /* result of the last device read */
  char err[512] = {};        /* reason of a failed read */
};

/* Outcomes of part_read. */
enum { PART_READ_OK = 0, PART_READ_OUTSIDE = -1, PART_READ_FAILED = -2 };

/* Reads exactly len bytes at a byte offset. PART_READ_OUTSIDE (nothing read)
 * when the range does not lie inside the device; PART_READ_FAILED when the
 * device fails or reads short, with the reason in st->err and the device's
 * result in st->got. */
int part_read(part_scan *st, uint64_t offset, void *buf, uint32_t len);
/* Adds {start, length} in sectors unless its end in bytes overflows 64 bits. */
void part_add(part_scan *st, uint64_t start, uint64_t length);

uint16_t part_be16(const uint8_t *p);
uint32_t part_be32(const uint8_t *p);
uint32_t part_le32(const uint8_t *p);
uint64_t part_le64(const uint8_t *p);

/* The readers: -2 when a read of the device fails, otherwise 0 or -1; what
 * they found is in st->vols. */
int dvh_get_parts(part_scan *st);
int amiga_get_parts(part_scan *st);
int apple_get_parts(part_scan *st);
int dos_get_parts(part_scan *st);
int get_extended_parts(part_scan *st, uint64_t sector, uint64_t base);
int gpt_get_parts(part_scan *st);
