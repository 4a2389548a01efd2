// Allocation calls: size limits, zeroing, formatted allocation and aligned blocks.
#include "libpal/env/os_malloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace {

TEST(OsMalloc, CallocRefusesProductsBeyond32Bits)
{
  // The product is exactly 2^32, which would wrap to 0 in 32 bits and yield a block far too small.
  // The next one, 0x1fffffffe, would wrap to 0xfffffffe.
  EXPECT_EQ(os_calloc(0x10000, 0x10000), nullptr);
  EXPECT_EQ(os_calloc(0xffffffffu, 2), nullptr);

  auto *p = static_cast<unsigned char *>(os_calloc(16, 16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 256; i++) ASSERT_EQ(p[i], 0) << i;
  os_free(p);
}

TEST(OsMalloc, ZeroedAndCopiedBlocks)
{
  auto *z = static_cast<unsigned char *>(os_malloc0(100));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 100; i++) ASSERT_EQ(z[i], 0);

  // The zero byte in the middle shows that the copy goes by the given size and does not stop at a
  // terminator.
  const char src[] = {'a', '\0', 'b'};
  auto *d = static_cast<char *>(os_memdup(src, sizeof(src)));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(memcmp(d, src, sizeof(src)), 0);

  /* realloc keeps the old contents; realloc0 does too (it cannot zero the extension). */
  z[99] = 7;
  z = static_cast<unsigned char *>(os_realloc(z, 4096));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[99], 7);
  z = static_cast<unsigned char *>(os_realloc0(z, 8192));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[99], 7);
  os_free(z);
  os_free(d);
  os_free(nullptr);
}

TEST(OsMalloc, Strdup)
{
  // A null string gives null, while an empty string gives a real one-character block that has to
  // be freed.
  EXPECT_EQ(os_strdup(nullptr), nullptr);
  char *e = os_strdup("");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
  char *s = os_strdup("hello");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "hello");
  char *empty = os_strdup_empty();
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  os_free(e);
  os_free(s);
  os_free(empty);
}

TEST(OsMalloc, AsprintfAllocatesExactLength)
{
  char *out = nullptr;
  // The result is the length without the terminator: 2 for "42". The block belongs to the caller.
  EXPECT_EQ(os_asprintf(&out, "%d", 42), 2);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "42");
  os_free(out);

  /* Longer than any internal buffer a formatter might start with. */
  std::string big(5000, 'x');
  EXPECT_EQ(os_asprintf(&out, "<%s>", big.c_str()), 5002);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), "<" + big + ">");
  os_free(out);
}

// A fixed buffer posing as an allocator, so a test can see where the result was placed and how
// many bytes were requested.
struct arena {
  char buf[64];
  size_t asked;
};

void *arena_alloc(void *user, size_t size)
{
  auto *a = static_cast<arena *>(user);
  a->asked = size;
  // Requests above 64 bytes fail with null, which gives the test a way to provoke an allocation
  // failure.
  return size <= sizeof(a->buf) ? a->buf : nullptr;
}

// The format attribute is put on a separate declaration because GCC does not accept it in this
// place on a definition. It lets the compiler check the variadic arguments from the fifth on
// against fmt.
int via_imp(char **result, os_alloc_fn alloc, void *user, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
int via_imp(char **result, os_alloc_fn alloc, void *user, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  // The va_list is used up by this call, so it is ended right after and not read again.
  int r = os_vasprintf_imp(result, fmt, ap, alloc, user);
  va_end(ap);
  return r;
}

TEST(OsMalloc, VasprintfImpUsesTheGivenAllocator)
{
  arena a{};
  char *out = nullptr;
  // os_alloc_fn is the type that os_malloc fits, taking a size alone, while arena_alloc takes the
  // user pointer first. The cast bridges the two signatures, and passing a non-null user selects
  // the two-argument call.
  auto alloc = reinterpret_cast<os_alloc_fn>(reinterpret_cast<void (*)(void)>(arena_alloc));
  EXPECT_EQ(via_imp(&out, alloc, &a, "%s-%d", "ab", 7), 4);
  // "ab-7" has 4 characters, so 5 bytes are requested, terminator included.
  EXPECT_EQ(a.asked, 5u);
  EXPECT_EQ(out, a.buf);
  EXPECT_STREQ(out, "ab-7");

  /* An allocator that fails gives -1 and a null result. */
  std::string big(100, 'y');
  // A non-null start value makes it visible that the failing call itself sets the result to null.
  out = a.buf;
  EXPECT_EQ(via_imp(&out, alloc, &a, "%s", big.c_str()), -1);
  EXPECT_EQ(out, nullptr);

  /* Without a user the allocator takes the size alone. */
  EXPECT_EQ(via_imp(&out, os_malloc, nullptr, "%05d", 3), 5);
  EXPECT_STREQ(out, "00003");
  os_free(out);
}

TEST(OsMalloc, AlignedBlocks)
{
  for (size_t align : {8u, 16u, 64u, 512u, 4096u}) {
    // Size 0 is included: it also yields a non-null, aligned block that must be released.
    for (size_t size : {0u, 1u, 7u, 100u, 4096u}) {
      auto *p = static_cast<unsigned char *>(os_malloc_align(size, align));
      ASSERT_NE(p, nullptr) << align << "/" << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align << "/" << size;
      memset(p, 0xa5, size); /* the whole block is ours: the sanitizer checks the bounds */
      // Aligned blocks go back through os_free_align and not os_free, since the two kinds of block
      // are kept apart throughout.
      os_free_align(p);
    }
    auto *z = static_cast<unsigned char *>(os_malloc_align0(300, align));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 300; i++) ASSERT_EQ(z[i], 0);
    os_free_align(z);
  }
  os_free_align(nullptr);
}

TEST(OsMalloc, AlignedBlockRefusesBadAlignment)
{
  // 0, 1 and 4 are below 8, the smallest alignment used above; 12 and 100 are large enough but not
  // powers of two.
  for (size_t align : {0u, 1u, 4u, 12u, 100u}) EXPECT_EQ(os_malloc_align(16, align), nullptr) << align;
  // Only 4 more bytes fit before size_t wraps, fewer than the alignment of 8, so the request is
  // refused instead of shrinking to a tiny block.
  EXPECT_EQ(os_malloc_align(SIZE_MAX - 4, 8), nullptr);
}

}  // namespace
