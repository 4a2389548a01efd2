// pl_qsort and pl_bsearch against the standard library over many sizes,
// element widths and key distributions, and the comparator tables.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/cmp.h"
#include "libpal/basic/pl_sort.h"

namespace {

// An element wider than a word and of odd size: key first, then a tag that
// shows the bytes travel with their key.
struct Wide {
  // The comparator reads nothing but this field, so elements with equal keys count as equal
  // whatever their tags say.
  int32_t key;
  // Six digits and the terminator. With the key this makes 4 + 7 = 11 bytes, which the alignment
  // of int32_t pads to 12.
  char tag[7];
};
static_assert(sizeof(Wide) == 12);

// Follows the qsort contract: negative, zero or positive for the order of the two elements, by key
// alone.
int wide_cmp(const void *a, const void *b)
{
  const auto *x = static_cast<const Wide *>(a), *y = static_cast<const Wide *>(b);
  // Two comparisons give -1, 0 or 1. Subtracting the keys instead could overflow for keys far
  // apart.
  return (x->key > y->key) - (x->key < y->key);
}

struct Counting {
  // Static because a comparator is a plain function pointer with no room for a context argument.
  // Whoever uses it must reset it first.
  static inline int calls = 0;
  static int cmp(const void *a, const void *b)
  {
    calls++;
    return cmp_val_get_proc(CMP_VAL_PI32, 0)(a, b);
  }
};

TEST(PlQsort, MatchesStdSortForManySizesAndDistributions)
{
  std::mt19937 rng(77);
  const int32_t ranges[] = {2, 10, 1000, INT32_MAX};  // many duplicates .. all distinct
  // The sizes start with the empty array and the single element, where nothing may be moved, and
  // then grow from a handful of elements to thousands.
  for (size_t n : {0, 1, 2, 3, 8, 9, 10, 11, 17, 64, 100, 1000, 5000}) {
    for (int32_t range : ranges) {
      std::vector<Wide> v(n);
      for (size_t i = 0; i < n; i++) {
        // The remainder keeps keys in 0 .. range - 1, so range 2 yields just the keys 0 and 1 and
        // 5000 elements are nearly all duplicates.
        v[i].key = int32_t(rng() % uint32_t(range));
        // The tag is computed from the key, so elements with equal keys are identical. The
        // remainder keeps it at six digits: key 1234567 gives "234567".
        snprintf(v[i].tag, sizeof v[i].tag, "%06u", unsigned(v[i].key) % 1000000u);
      }
      std::vector<Wide> expected = v;
      // Neither sort has to be stable for this test: the order of equal keys cannot be seen, since
      // their tags match too.
      std::sort(expected.begin(), expected.end(), [](const Wide &a, const Wide &b) { return a.key < b.key; });
      pl_qsort(v.data(), n, sizeof(Wide), wide_cmp);
      for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(v[i].key, expected[i].key) << "n=" << n << " range=" << range << " i=" << i;
        char tag[7];
        snprintf(tag, sizeof tag, "%06u", unsigned(v[i].key) % 1000000u);
        // The expected tag is rebuilt from the sorted key, so an exchange that moved only part of
        // the 12 bytes would leave a mismatch here.
        ASSERT_STREQ(v[i].tag, tag);
      }
    }
  }
}

TEST(PlQsort, OrderedReversedAndSingleByteInputs)
{
  std::vector<int32_t> up(3000), down(3000);
  // The second array runs from 3000 down to 1, the exact reverse of sorted order.
  for (int i = 0; i < 3000; i++) up[i] = i, down[i] = 3000 - i;
  pl_qsort(up.data(), up.size(), sizeof(int32_t), cmp_val_get_proc(CMP_VAL_PI32, 0));
  pl_qsort(down.data(), down.size(), sizeof(int32_t), cmp_val_get_proc(CMP_VAL_PI32, 0));
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
  EXPECT_TRUE(std::is_sorted(down.begin(), down.end()));

  std::string bytes = "the quick brown fox jumps over the lazy dog";
  std::string expected = bytes;
  std::sort(expected.begin(), expected.end(), std::greater<char>());
  // Element width 1 is the smallest case. The second argument 1 asks for the descending
  // comparator, which is why the expected string is sorted with std::greater.
  pl_qsort(bytes.data(), bytes.size(), 1, cmp_val_get_proc(CMP_VAL_PCHAR, 1));
  EXPECT_EQ(bytes, expected);
}

TEST(PlQsort, AllEqualKeysNeedOnlyLinearWork)
{
  // Equal keys gather around the pivot in one partition: no quadratic blow-up.
  std::vector<int32_t> v(20000, 5);
  // The counter outlives a single sort, so it has to start from zero for the bound to mean
  // anything.
  Counting::calls = 0;
  pl_qsort(v.data(), v.size(), sizeof(int32_t), Counting::cmp);
  // The bound is 60000 calls for 20000 elements. Comparing each pair once would take about 200
  // million.
  EXPECT_LT(Counting::calls, 3 * 20000);
}

TEST(PlBsearch, FindsEveryElementAndRejectsTheGaps)
{
  const std::array<uint64_t, 7> a{2, 4, 6, 8, 10, 12, 14};
  // The searched key comes first and the array element second. The lambda captures nothing, so it
  // converts to a plain function pointer.
  auto cmp = [](const void *key, const void *elem) {
    const uint64_t k = *static_cast<const uint64_t *>(key), e = *static_cast<const uint64_t *>(elem);
    return (k > e) - (k < e);
  };
  for (uint64_t k = 0; k <= 16; k++) {
    const int64_t i = pl_bsearch(&k, a.data(), a.size(), sizeof(uint64_t), cmp);
    // Even keys from 2 to 14 are present: key 6 sits at index 6 / 2 - 1 = 2. Odd keys fall between
    // elements, and 0 and 16 lie beyond the two ends.
    if (k % 2 == 0 && k >= 2 && k <= 14)
      EXPECT_EQ(i, int64_t(k / 2 - 1));
    else
      EXPECT_EQ(i, -1) << k;
  }
  const uint64_t k = 2;
  // With a count of zero the answer is -1, although the array behind the pointer does hold 2 at
  // index 0.
  EXPECT_EQ(pl_bsearch(&k, a.data(), 0, sizeof(uint64_t), cmp), -1);
}

TEST(PlBsearch, StringKeyComparators)
{
  const char *names[] = {"ant", "bee", "cat"};
  // The key is the string itself, while each element is a slot holding a string pointer, so the
  // comparator treats its two arguments differently.
  EXPECT_EQ(pl_bsearch("bee", names, 3, sizeof(char *), cmp_str_key), 1);
  EXPECT_EQ(pl_bsearch("cow", names, 3, sizeof(char *), cmp_str_key), -1);
  // Entries whose first field points to the key.
  struct Entry {
    const char *key;
    int value;
  } e0{"ant", 0}, e1{"bee", 1}, e2{"cat", 2};
  // The slots hold pointers to entries, so there is one more step than above: slot, entry, then
  // the key in its first field.
  Entry *entries[] = {&e0, &e1, &e2};
  EXPECT_EQ(pl_bsearch("cat", entries, 3, sizeof(Entry *), cmp_str_pkey), 2);
  EXPECT_EQ(pl_bsearch("aardvark", entries, 3, sizeof(Entry *), cmp_str_pkey), -1);
}

// Comparators promise only the sign of their result, so it is reduced to -1, 0 or 1 before an
// exact comparison.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(CmpVal, TypesCompareValuesOrTheValuesBehindPointers)
{
  struct Row {
    int type;
    const void *less, *greater;  // as passed to the comparator
  };
  static const uint64_t u_lo = 1, u_hi = UINT64_MAX;
  static const int8_t c_lo = -5, c_hi = 100;
  static const int32_t i_lo = -7, i_hi = 3;
  static const uintptr_t p_lo = 1, p_hi = UINTPTR_MAX;
  static const char *s_lo = "abc", *s_hi = "abd";
  // By-value types carry the number in the pointer bits. For CMP_VAL_CHAR, -5 is stored as 0xfb,
  // or 251, so the comparator must narrow it back to a signed byte; otherwise it would sort above
  // 100.
  const Row rows[] = {
      {CMP_VAL_U64, reinterpret_cast<const void *>(uintptr_t(1)), reinterpret_cast<const void *>(UINTPTR_MAX)},
      {CMP_VAL_PU64, &u_lo, &u_hi},
      {CMP_VAL_CHAR, reinterpret_cast<const void *>(uintptr_t(uint8_t(-5))),
       reinterpret_cast<const void *>(uintptr_t(100))},
      {CMP_VAL_PCHAR, &c_lo, &c_hi},
      {CMP_VAL_I32, reinterpret_cast<const void *>(uintptr_t(uint32_t(-7))),
       reinterpret_cast<const void *>(uintptr_t(3))},
      {CMP_VAL_PI32, &i_lo, &i_hi},
      {CMP_VAL_UPTR, reinterpret_cast<const void *>(uintptr_t(1)), reinterpret_cast<const void *>(UINTPTR_MAX)},
      {CMP_VAL_PUPTR, &p_lo, &p_hi},
      {CMP_VAL_STR, s_lo, s_hi},
      {CMP_VAL_PSTR, &s_lo, &s_hi},
  };
  for (const Row &r : rows) {
    // The second argument picks the direction: 0 ascending, 1 descending.
    pl_cmp_fn asc = cmp_val_get_proc(r.type, 0), desc = cmp_val_get_proc(r.type, 1);
    ASSERT_NE(asc, nullptr) << r.type;
    ASSERT_NE(desc, nullptr) << r.type;
    EXPECT_EQ(sign(asc(r.less, r.greater)), -1) << r.type;
    EXPECT_EQ(sign(asc(r.greater, r.less)), 1) << r.type;
    EXPECT_EQ(asc(r.less, r.less), 0) << r.type;
    EXPECT_EQ(sign(desc(r.less, r.greater)), 1) << r.type;
  }
  // An unsupported type reports itself on stderr as well as returning null, so the stream is
  // captured around the first such call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cmp_val_get_proc(30, 0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("val_type=30 not support"), std::string::npos);
  EXPECT_EQ(cmp_val_get_proc(13, 1), nullptr);
}

TEST(CmpFlag, ChoosesByAddressEntryKeyAndCase)
{
  const char *lower = "apple", *upper = "BANANA";
  struct Entry {
    const char *key;
  } ea{lower}, eb{upper};
  const Entry *pa = &ea, *pb = &eb;
  // Default strcmp: "BANANA" < "apple"; without case: "apple" < "BANANA".
  EXPECT_GT(cmp_flag_get_proc(0, nullptr, 0)(&lower, &upper), 0);
  // 0x80 ignores case, and a third argument of 1 reverses the result, as the next line shows.
  EXPECT_LT(cmp_flag_get_proc(0x80, nullptr, 0)(&lower, &upper), 0);
  EXPECT_GT(cmp_flag_get_proc(0x80, nullptr, 1)(&lower, &upper), 0);
  // 0x40 expects slots that hold entry pointers and compares the strings their first fields point
  // to. It combines with 0x80.
  EXPECT_GT(cmp_flag_get_proc(0x40, nullptr, 0)(&pa, &pb), 0);
  EXPECT_LT(cmp_flag_get_proc(0x40 | 0x80, nullptr, 0)(&pa, &pb), 0);
  const char *same1 = lower, *same2 = lower;
  // 0x20 compares the pointers stored in the slots. The two slots are different variables, so zero
  // shows that their contents count and not their own addresses.
  EXPECT_EQ(cmp_flag_get_proc(0x20, nullptr, 0)(&same1, &same2), 0);
  const char *arr[2] = {lower, lower + 1};
  EXPECT_LT(cmp_flag_get_proc(0x20, nullptr, 0)(&arr[0], &arr[1]), 0);
  pl_cmp_fn custom = cmp_val_get_proc(CMP_VAL_PI32, 0);
  // A comparator supplied by the caller comes back unchanged; neither the case flag nor the
  // reverse argument alters it.
  EXPECT_EQ(cmp_flag_get_proc(0x80, custom, 1), custom);
  // These comparators take the strings directly, without a slot in between. With case counted, 'a'
  // (97) is above 'A' (65), so the next result turns positive.
  EXPECT_LT(cmp_str_get_proc(0x80)("abc", "ABD"), 0);
  EXPECT_GT(cmp_str_get_proc(0)("abc", "ABD"), 0);
}

}  // namespace
