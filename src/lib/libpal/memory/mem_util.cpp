/* Byte-run tests, endian-aware unaligned loads and stores, random fill,
 * NUL-separated packing of texts and the page size of the host. */
#include "libpal/memory/mem_util.h"

#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"
#include "libpal/hash/hash.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/env/pal_log.h"

namespace {

// Provides stateless helpers on caller-supplied memory, plus three host values held in these
// globals. Loads and stores pass through two templates that copy with memcpy and swap bytes on
// request; the packing functions append pieces while tracking the room used. mem_init replaces the
// defaults with plain, unsynchronised assignments, so it belongs before other threads use the
// getters.
uint32_t g_page_size = 4096;
int g_page_shift = 12;
uint64_t g_phys_size = 0;

// memcpy makes an unaligned address valid, where a cast pointer would not be. The constant size
// tests pick the swap matching T, leaving the last return to 8-byte values.
template <typename T>
T load(int swap, const void *buf, size_t offset)
{
  T v;
  memcpy(&v, static_cast<const uint8_t *>(buf) + offset, sizeof v);
  if (!swap) return v;
  if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
  if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  return __builtin_bswap64(v);
}

template <typename T>
void store(int order, void *buf, size_t offset, T v)
{
  // Only the value 1 swaps here, whereas load swaps for any nonzero flag. With order 1, 0x01020304
  // is stored as 0x04030201.
  if (order == 1) {
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  memcpy(static_cast<uint8_t *>(buf) + offset, &v, sizeof v);
}

}  // namespace

extern "C" {

int mem_is_all_byte(const void *buf, uint8_t byte, size_t n)
{
  // An empty run counts as no match. With n = 1 the comparison below covers zero bytes, so the
  // first byte decides alone.
  if (!buf || n == 0) return 0;
  const auto *p = static_cast<const uint8_t *>(buf);
  // After the first byte matches, each byte equals the one before it.
  return p[0] == byte && memcmp(p, p + 1, n - 1) == 0;
}

uint16_t mem_get_u16(int swap, const void *buf, size_t offset) { return load<uint16_t>(swap, buf, offset); }
uint32_t mem_get_u32(int swap, const void *buf, size_t offset) { return load<uint32_t>(swap, buf, offset); }
uint64_t mem_get_u64(int swap, const void *buf, size_t offset) { return load<uint64_t>(swap, buf, offset); }
void mem_set_u32(int order, void *buf, size_t offset, uint32_t value) { store(order, buf, offset, value); }
void mem_set_u64(int order, void *buf, size_t offset, uint64_t value) { store(order, buf, offset, value); }

int64_t memory_random_imp(void *buf, size_t n, int source)
{
  PL_CHK_ASSERT(buf, -1);
  auto *p = static_cast<uint8_t *>(buf);
  auto next = [source] { return source ? memory_random_rand64() : memory_random_next(); };
  size_t i = 0;
  // Whole words first, then one more word for the tail: 11 bytes take 8 from the first word and 3
  // from the second.
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = next();
    memcpy(p + i, &v, 8);
  }
  if (i < n) {
    uint64_t v = next();
    for (; i < n; i++, v >>= 8) p[i] = uint8_t(v);  // the low end of the word first
  }
  return int64_t(n);
}

int64_t memory_random(void *buf, size_t n) { return memory_random_imp(buf, n, 0); }

int64_t mem_add_str(void *dst, size_t room, const void *src, size_t n)
{
  const size_t slen = n, blen = room;
  PL_CHK_ASSERT(slen <= blen, -1);
  // The guard lets an empty piece come with null pointers, which memcpy does not allow even for
  // zero bytes.
  if (n) memcpy(dst, src, n);
  return int64_t(n);
}

int64_t mem_add_strs(void *dst, size_t room, const char *text, ...)
{
  va_list ap;
  va_start(ap, text);
  auto *out = static_cast<char *>(dst);
  size_t used = 0;
  int64_t result = 0;
  // Arguments are read as const char pointers until a null one, so the list must end with a null
  // pointer of that kind. "ab" and "c" use 3 + 2 = 5 bytes; with room for 4 the second fails and
  // the result is -1.
  for (const char *s = text; s; s = va_arg(ap, const char *)) {
    const int64_t n = mem_add_str(out + used, room - used, s, strlen(s) + 1);
    if (n < 0) {
      result = -1;
      break;
    }
    used += size_t(n);
    result = int64_t(used);
  }
  va_end(ap);
  return result;
}

size_t str_join_s(char *dst, size_t room, const char *text, ...)
{
  if (!dst || room == 0) return 0;
  va_list ap;
  va_start(ap, text);
  size_t used = 0;
  for (const char *s = text; s && used < room; s = va_arg(ap, const char *)) {
    const size_t n = strlen(s) + 1;
    // An exact fit also comes here and loses nothing, so a result equal to room does not prove a
    // cut. With room 5, "ab" takes 3 bytes and "cd" is cut to "c" and a NUL.
    if (n >= room - used) {  // reaches the end: cut, the last byte of the room is the NUL
      memcpy(dst + used, s, room - used - 1);
      dst[room - 1] = 0;
      used = room;
      break;
    }
    memcpy(dst + used, s, n);
    used += n;
  }
  va_end(ap);
  return used;
}

size_t str_join_iov_s(char *dst, size_t room, const struct iovec *pieces, size_t count)
{
  if (!dst || room == 0 || !pieces) return 0;
  size_t used = 0;
  for (size_t i = 0; i < count; i++) {
    const size_t n = pieces[i].iov_len;
    // Unlike str_join_s, an exact fit is copied whole and no NUL is added; pieces carry their own
    // terminators if wanted. With room 4, "ab" and "cde" as bare bytes give "abc" and a NUL. If
    // the room is already full, a further nonempty piece turns the last byte written into a NUL.
    if (n > room - used) {
      memcpy(dst + used, pieces[i].iov_base, room - used);
      dst[room - 1] = 0;
      return room;
    }
    if (n) memcpy(dst + used, pieces[i].iov_base, n);
    used += n;
  }
  return used;
}

int mem_init(void)
{
  long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) {
    LOGW("pal", "mem_pagesize get failed fix=4096");
    size = 4096;
  }
  // Size and shift are set together to stay consistent: 4096 gives shift 12.
  g_page_size = uint32_t(size);
  g_page_shift = pl_log2(g_page_size);
  LOGV("pal", "pagesize=%d\n", int(g_page_size));
  g_phys_size = os_mem_total();
  return 0;
}

uint32_t mem_page_size(void) { return g_page_size; }
int mem_page_shift(void) { return g_page_shift; }
uint64_t mem_phys_size(void) { return g_phys_size; }

}  // extern "C"
