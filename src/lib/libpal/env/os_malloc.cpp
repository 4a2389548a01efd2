/* Allocation calls of the platform library (module env/malloc).
 * All of them reach the C library through one table of hooks, which logs a
 * failed request with its size; nothing here ends the process. */
#include "libpal/env/os_malloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libpal/env/pal_log.h"
#include "libpal/env/pl_assert.h"

namespace {

// Hands out heap blocks, duplicates and formatted strings. Requests go through g_hooks to wrappers
// that log a failure, dump the stack and pass the null on, so callers must test the result. The
// formatting calls meet in os_vasprintf_imp, which can also use an allocator supplied by the
// caller. Blocks from os_malloc_align keep their real start in a hidden slot and must go back
// through os_free_align, the others through os_free.
constexpr const char *kTag = "pal";

void *_malloc(size_t size)
{
  void *p = malloc(size);
  if (p == nullptr) {
    LOGE(kTag, "size=%lu malloc failed\n", static_cast<unsigned long>(size));
    pl_dump_stack();
  }
  return p;
}

void *_realloc(void *ptr, size_t size)
{
  void *p = realloc(ptr, size);
  // A null result for size 0 need not be a failure, so it is not logged. After a real failure the
  // old block is still valid and still belongs to the caller.
  if (p == nullptr && size != 0) {
    LOGE(kTag, "ptr=%p size=%lu realloc failed\n", ptr, static_cast<unsigned long>(size));
    pl_dump_stack();
  }
  return p;
}

void _free(void *ptr) { free(ptr); }

struct alloc_hooks {
  void *(*allocate)(size_t);
  void *(*reallocate)(void *, size_t);
  void (*release)(void *);
};

constexpr alloc_hooks g_hooks = {_malloc, _realloc, _free};

/* Texts longer than this are most likely garbage (an unterminated buffer). */
constexpr size_t kStrdupSane = 0x1ffffff;

}  // namespace

extern "C" {

void *os_malloc(size_t size) { return g_hooks.allocate(size); }

void *os_malloc0(size_t size)
{
  void *p = g_hooks.allocate(size);
  if (p != nullptr) memset(p, 0, size);
  return p;
}

void *os_calloc(uint32_t count, uint32_t size)
{
  // Multiplied in 64 bits so that the limit can be tested: 65536 * 65536 is 4294967296 and is
  // refused, where 32 bits would wrap to 0.
  uint64_t total = static_cast<uint64_t>(count) * size;
  if (total > UINT32_MAX) {
    LOGE(kTag, "size=%lu malloc failed\n", static_cast<unsigned long>(total));
    return nullptr;
  }
  return os_malloc0(static_cast<size_t>(total));
}

void *os_realloc(void *ptr, size_t size) { return g_hooks.reallocate(ptr, size); }

void *os_realloc0(void *ptr, size_t size)
{
  LOGE(kTag, "_realloc not support extend mem clear 0");
  return g_hooks.reallocate(ptr, size);
}

void os_free(void *ptr)
{
  if (ptr != nullptr) g_hooks.release(ptr);
}

void *os_memdup(const void *src, size_t len)
{
  void *p = g_hooks.allocate(len);
  if (p != nullptr && len != 0) memcpy(p, src, len);
  return p;
}

char *os_strdup(const char *text)
{
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  // Only a warning; the copy is still attempted.
  if (len + 1 > kStrdupSane) {
    LOGE(kTag, "len=%d, str is too long, may invalid", static_cast<int>(len));
    pl_dump_stack();
  }
  return static_cast<char *>(os_memdup(text, len + 1));
}

char *os_strdup_empty(void)
{
  char *p = static_cast<char *>(g_hooks.allocate(1));
  if (p != nullptr) p[0] = '\0';
  return p;
}

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) { return vsnprintf(buf, size, fmt, ap); }

// Works in two passes, one to measure and one to write. Each uses its own copy of ap, because a
// pass consumes the list. On success *result is the caller's to free; on failure it stays null.
int os_vasprintf_imp(char **result, const char *fmt, va_list ap, os_alloc_fn allocator, void *user)
{
  *result = nullptr;
  va_list measure;
  va_copy(measure, ap);
  int len = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (len < 0) {
    LOGE(kTag, "fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    return -1;
  }
  size_t need = static_cast<size_t>(len) + 1;
  char *p;
  // A non-null user selects the two-argument form of the allocator, so the two must be passed as a
  // matching pair.
  if (user != nullptr) {
    /* Cast back to the type the caller's function really has; the generic
     * function pointer step tells the compiler the conversion is meant. */
    auto user_alloc = reinterpret_cast<os_alloc_user_fn>(reinterpret_cast<void (*)(void)>(allocator));
    p = static_cast<char *>(user_alloc(user, need));
  } else {
    p = static_cast<char *>(allocator(need));
  }
  if (p == nullptr) return -1;
  va_list out;
  va_copy(out, ap);
  int len2 = vsnprintf(p, need, fmt, out);
  va_end(out);
  if (len2 != len) {
    /* Only a block of our own allocator can be given back here; a caller's
     * allocator has no release call we know of. */
    LOGE(kTag, "fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    if (user == nullptr && allocator == os_malloc) os_free(p);
    return -1;
  }
  *result = p;
  return len;
}

int os_vasprintf(char **result, const char *fmt, va_list ap)
{
  return os_vasprintf_imp(result, fmt, ap, os_malloc, nullptr);
}

int os_asprintf(char **result, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int ret = os_vasprintf_imp(result, fmt, ap, os_malloc, nullptr);
  va_end(ap);
  return ret;
}

void *os_malloc_align(size_t size, size_t alignment)
{
  PL_CHK_ASSERT(alignment >= 8 && (alignment & (alignment - 1)) == 0, nullptr);
  size_t extra = alignment + 7;
  if (size > SIZE_MAX - extra) {
    LOGE(kTag, "size=%lu malloc failed\n", static_cast<unsigned long>(size));
    return nullptr;
  }
  void *raw = g_hooks.allocate(size + extra);
  if (raw == nullptr) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // Leaves at least 8 bytes before the result for the pointer slot. With alignment 16, extra is
  // 23: a start of 0x1008 gives 0x101f, masked to 0x1010, and the slot sits at 0x1008.
  uintptr_t aligned = (start + extra) & ~static_cast<uintptr_t>(alignment - 1);
  void **slot = reinterpret_cast<void **>(aligned) - 1;
  *slot = raw;
  return reinterpret_cast<void *>(aligned);
}

void *os_malloc_align0(size_t size, size_t alignment)
{
  void *p = os_malloc_align(size, alignment);
  if (p != nullptr) memset(p, 0, size);
  return p;
}

void os_free_align(void *ptr)
{
  if (ptr == nullptr) return;
  // Reads the real start stored just before the block, so ptr must come from os_malloc_align or
  // os_malloc_align0.
  g_hooks.release(reinterpret_cast<void **>(ptr)[-1]);
}

}  // extern "C"
