/* The partition reader's driver: runs the table readers in order over one
 * device, falls back to the whole device, and turns the list into the byte
 * window of one partition. Also the bounded reads the readers share. */
#include "libpart/libpart.h"

#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"
#include "libpart/libpart_int.h"

namespace {

void set_msg(char *msg, const char *text)
{
  if (msg != nullptr) str_safecopy_trunc(msg, 4096, text);
}

// The upper bound matters: readers load a whole sector into part_scan::sec, which holds 4096
// bytes.
bool valid_sector_size(uint32_t ss) { return ss == 512 || ss == 1024 || ss == 2048 || ss == 4096; }

struct Reader {
  int (*fn)(part_scan *);
  const char *failed;
};
// Order decides the result, since the scan ends at the first reader that adds a partition.
constexpr Reader kReaders[] = {
    {dvh_get_parts, "dvh_get_parts failed"},
    {amiga_get_parts, "amiga_get_parts failed"},
    {apple_get_parts, "apple_get_parts failed"},
    {dos_get_parts, "dos_get_parts failed"},
};

}  // namespace

uint16_t part_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t part_be32(const uint8_t *p)
{
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
uint32_t part_le32(const uint8_t *p)
{
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
         p[0];
}
uint64_t part_le64(const uint8_t *p) { return static_cast<uint64_t>(part_le32(p + 4)) << 32 | part_le32(p); }

int part_read(part_scan *st, uint64_t offset, void *buf, uint32_t len)
{
  const uint64_t size = st->dev->size;
  // Subtracting from size avoids the overflow that offset + len could have. With size 1000, offset
  // 600 and len 512, only 400 bytes remain, so the range is outside.
  if (offset > size || len > size - offset) {
    LOGD(PART_TAG, "offset=%llu len=%u past the device end %llu\n", static_cast<unsigned long long>(offset), len,
         static_cast<unsigned long long>(size));
    return PART_READ_OUTSIDE;
  }
  st->got = st->dev->read(st->dev->user, buf, len, offset);
  if (st->got < 0) {
    const char *text = st->dev->strerror != nullptr ? st->dev->strerror(st->dev->user) : nullptr;
    // err gets a text even when the device offers none, since libpart_get_dev passes it on as the
    // reason.
    str_safecopy_trunc(st->err, sizeof st->err, text != nullptr && *text != '\0' ? text : "read error");
    return PART_READ_FAILED;
  }
  if (st->got != len) {
    str_sprintf_s(st->err, sizeof st->err, "read len %d!=%d error", static_cast<int>(st->got), static_cast<int>(len));
    return PART_READ_FAILED;
  }
  return PART_READ_OK;
}

void part_add(part_scan *st, uint64_t start, uint64_t length)
{
  // Both start and start + length must stay within this many sectors, so neither overflows when
  // multiplied by the sector size. For 512-byte sectors the limit is 2^55 - 1.
  const uint64_t limit = UINT64_MAX / st->ss;
  if (start > limit || length > limit - start) {
    LOGD(PART_TAG, "start=%llu len=%llu out of range, skipped\n", static_cast<unsigned long long>(start),
         static_cast<unsigned long long>(length));
    return;
  }
  st->vols.push_back({start, length});
}

int libpart_get_dev(const libpart_dev *dev, part_vols *list, char *msg)
{
  // Clearing the list first leaves it empty on every error return, so a caller never sees a stale
  // pointer.
  if (list != nullptr) *list = {};
  if (dev == nullptr || dev->read == nullptr || list == nullptr || !valid_sector_size(dev->sector_size)) {
    set_msg(msg, "invalid param");
    return -1;
  }
  if (dev->size < dev->sector_size) {
    LOGD(PART_TAG, "size=%llu sector_bytes=%u\n", static_cast<unsigned long long>(dev->size), dev->sector_size);
    set_msg(msg, "invalid image file size");
    return -1;
  }
  part_scan st;
  st.dev = dev;
  st.ss = dev->sector_size;
  if (dev->no_tables == 0) {
    for (const Reader &r : kReaders) {
      // Only -2 ends the scan with an error. 0 and -1 are treated alike and st.vols decides,
      // because apple_get_parts returns -1 even after adding entries.
      if (r.fn(&st) == -2) {
        LOGD(PART_TAG, "%s", r.failed);
        set_msg(msg, st.err);
        return -2;
      }
      if (!st.vols.empty()) break;
    }
  }
  const bool no_table = st.vols.empty();
  // The division drops a trailing partial sector: 1300 bytes at 512 per sector give a length of 2.
  if (no_table) st.vols.push_back({0, dev->size / dev->sector_size});

  // The vector dies with this call, so the caller gets its own copy. The size is not zero, as at
  // least one entry exists by now.
  list->vols = static_cast<part_vol *>(os_malloc(st.vols.size() * sizeof(part_vol)));
  if (list->vols == nullptr) {
    set_msg(msg, "no memory");
    return -1;
  }
  memcpy(list->vols, st.vols.data(), st.vols.size() * sizeof(part_vol));
  list->count = static_cast<uint32_t>(st.vols.size());
  list->dev_size = dev->size;
  list->sector_size = dev->sector_size;
  list->no_table = no_table ? 1 : 0;
  return 0;
}

int libpart_get_vol_dev(const libpart_dev *dev, int index, part_vol *out, char *msg)
{
  part_vols list;
  // A read failure (-2) also becomes -1 here. The list is empty then, so there is nothing to
  // release.
  if (libpart_get_dev(dev, &list, msg) != 0) return -1;
  int rc = -1;
  // Testing for 1 first keeps a negative index from turning into a large unsigned number.
  if (index >= 1 && static_cast<uint32_t>(index) <= list.count) {
    /* part_add keeps every end in bytes inside 64 bits. */
    out->start = list.vols[index - 1].start * list.sector_size;
    out->length = list.vols[index - 1].length * list.sector_size;
    rc = 0;
  } else if (msg != nullptr) {
    str_sprintf_s(msg, 4096, "vol_idx=%d valid values: 1-%d", index, static_cast<int>(list.count));
  }
  libpart_free(&list);
  return rc;
}

void libpart_free(part_vols *list)
{
  if (list == nullptr) return;
  os_free(list->vols);
  *list = {};
}
