/* DOS master boot record and the chain of extended boot records. The chain is
 * untrusted: it stops quietly after 128 table reads in all, or when a table
 * links back to the sector read just before it. A protective MBR (type 0xEE)
 * hands over to the GPT reader. */
#include "libpart/libpart_int.h"

#include <string.h>

#include "liblog/log2.h"

namespace {

constexpr uint32_t kTable = 446; /* four 16-byte entries */
constexpr uint8_t kGptProtective = 0xEE;

struct Entry {
  uint8_t boot;
  uint8_t type;
  uint32_t first;
  uint32_t count;
};

/* The four entries, copied out of the sector buffer that deeper reads reuse. */
void entries_of(const uint8_t *b, Entry out[4])
{
  for (int i = 0; i < 4; i++) {
    const uint8_t *e = b + kTable + 16 * i;
    out[i] = {e[0], e[4], part_le32(e + 8), part_le32(e + 12)};
  }
}

bool has_signature(const uint8_t *b) { return b[510] == 0x55 && b[511] == 0xAA; }

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

}  // namespace

int dos_get_parts(part_scan *st)
{
  uint8_t *b = st->sec.data();
  const int r = part_read(st, 0, b, st->ss);
  if (r != PART_READ_OK) {
    if (st->got >= 0) LOGE(PART_TAG, "read_len %d!=%d error\n", static_cast<int>(st->got), static_cast<int>(st->ss));
    return -2; /* the device holds at least one sector */
  }
  if (!has_signature(b)) {
    LOGD(PART_TAG, "invalid magaic\n");
    return -1;
  }
  Entry e[4];
  entries_of(b, e);
  for (const Entry &x : e)
    if (x.type == kGptProtective) return gpt_get_parts(st);
  for (const Entry &x : e)
    if ((x.boot & ~0x80) != 0) return -1;
  if (e[0].first == 0 && e[1].first == 0 && e[2].first == 0 && e[3].first == 0) return -1;
  return get_extended_parts(st, 0, 0);
}

int get_extended_parts(part_scan *st, uint64_t sector, uint64_t base)
{
  LOGD(PART_TAG, "start=%llu relative=%llu ==>\n", static_cast<unsigned long long>(sector),
       static_cast<unsigned long long>(base));
  if (st->nread >= kPartMaxChain) {
    /* Tables that fan out reach here once per pending link: say it once. */
    if (!st->chain_capped) LOGW(PART_TAG, "too much nesting exit\n");
    st->chain_capped = true;
    return 0;
  }
  if (st->has_last && sector == st->last_sector) {
    LOGW(PART_TAG, "enter circular read exit\n");
    return 0;
  }
  st->nread++;
  st->last_sector = sector;
  st->has_last = true;

  uint8_t *b = st->sec.data();
  /* sector is at most 2^33: base and first are 32-bit sector numbers. */
  const int r = part_read(st, sector * st->ss, b, st->ss);
  if (r == PART_READ_OUTSIDE) return -1; /* a link past the end: the chain ends here */
  if (r == PART_READ_FAILED) {
    if (st->got >= 0) LOGE(PART_TAG, "read len %d!=%d error\n", static_cast<int>(st->got), static_cast<int>(st->ss));
    return -2;
  }
  if (!has_signature(b)) {
    LOGD(PART_TAG, "sector=%lld sec_size=%d size=%lld invalid magaic\n", static_cast<long long>(sector),
         static_cast<int>(st->ss), static_cast<long long>(st->dev->size));
    return -1;
  }
  Entry e[4];
  entries_of(b, e);
  for (const Entry &x : e) {
    if (x.type == 0x00 || is_extended(x.type)) continue;
    LOGV(PART_TAG, "sys_ind=%02x\n", x.type);
    LOGV(PART_TAG, "find vol_start=%llu\n", static_cast<unsigned long long>(sector + x.first));
    part_add(st, sector + x.first, x.count);
  }
  for (const Entry &x : e) {
    if (!is_extended(x.type)) continue;
    LOGV(PART_TAG, "extended sys_ind=%02x call\n", x.type);
    /* Links inside the extended partition are relative to its first sector. */
    const uint64_t next = base + x.first;
    const int rc = get_extended_parts(st, next, base == 0 ? next : base);
    if (rc != 0) return rc;
  }
  LOGV(PART_TAG, "<==\n");
  return 0;
}
