/* Quicksort with median-of-three pivots and a three-way (Bentley-McIlroy)
 * partition, finished by insertion sort for runs of nine or fewer; and the
 * matching binary search. Elements are opaque bytes of any size. The smaller
 * side is sorted by recursion and the larger one by the loop, so the stack
 * stays logarithmic whatever the input. */
#include "libpal/basic/pl_sort.h"

#include <string.h>

#include <algorithm>

namespace {

constexpr size_t kInsertionMax = 9;

void swap_bytes(char *a, char *b, size_t size)
{
  if (a == b) return;
  for (; size >= 8; size -= 8, a += 8, b += 8) {
    uint64_t t;
    memcpy(&t, a, 8);
    memcpy(a, b, 8);
    memcpy(b, &t, 8);
  }
  for (; size > 0; size--, a++, b++) std::swap(*a, *b);
}

struct Array {
  char *base;
  size_t size;
  pl_cmp_fn cmp;

  char *at(size_t i) const { return base + i * size; }
  int compare(size_t i, size_t j) const { return cmp(at(i), at(j)); }
  void swap(size_t i, size_t j) const { swap_bytes(at(i), at(j), size); }
  // Swaps the n elements at i with the n at j (the two blocks do not overlap).
  void swap_block(size_t i, size_t j, size_t n) const { swap_bytes(at(i), at(j), n * size); }
};

size_t median_of_three(const Array &a, size_t i, size_t j, size_t k)
{
  if (a.compare(i, j) < 0) {
    if (a.compare(j, k) < 0) return j;
    return a.compare(i, k) < 0 ? k : i;
  }
  if (a.compare(j, k) > 0) return j;
  return a.compare(i, k) < 0 ? i : k;
}

void insertion_sort(const Array &a, size_t n)
{
  for (size_t i = 1; i < n; i++)
    for (size_t j = i; j > 0 && a.compare(j - 1, j) > 0; j--) a.swap(j - 1, j);
}

void sort(Array a, size_t n)
{
  while (n > kInsertionMax) {
    a.swap(median_of_three(a, 1, n / 2, n - 2), n - 1);
    const char *pivot = a.at(n - 1);
    // [0,eq_left) equal | [eq_left,lo) less | ... | (hi,eq_right] greater | (eq_right,n-1] equal, pivot.
    ptrdiff_t eq_left = 0, lo = 0, hi = ptrdiff_t(n) - 2, eq_right = ptrdiff_t(n) - 2;
    for (;;) {
      for (; lo <= hi; lo++) {
        const int r = a.cmp(a.at(lo), pivot);
        if (r > 0) break;
        if (r == 0) a.swap(eq_left++, lo);
      }
      for (; hi >= lo; hi--) {
        const int r = a.cmp(a.at(hi), pivot);
        if (r < 0) break;
        if (r == 0) a.swap(hi, eq_right--);
      }
      if (lo > hi) break;
      a.swap(lo++, hi--);
    }
    // Move both blocks of equal elements into the middle.
    const size_t less = lo - eq_left;
    const size_t greater = eq_right - hi;
    size_t s = std::min<size_t>(eq_left, less);
    a.swap_block(0, lo - s, s);
    s = std::min<size_t>(greater, n - 1 - eq_right);
    a.swap_block(lo, n - s, s);

    Array upper = a;
    upper.base = a.at(n - greater);
    if (less < greater) {
      sort(a, less);
      a = upper;
      n = greater;
    } else {
      sort(upper, greater);
      n = less;
    }
  }
  insertion_sort(a, n);
}

}  // namespace

extern "C" {

void pl_qsort(void *base, size_t n, size_t size, pl_cmp_fn cmp)
{
  if (!base || n < 2 || size == 0 || !cmp) return;
  sort(Array{static_cast<char *>(base), size, cmp}, n);
}

int64_t pl_bsearch(const void *key, const void *base, size_t n, size_t size, pl_cmp_fn cmp)
{
  if (!base || !cmp) return -1;
  const char *p = static_cast<const char *>(base);
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int r = cmp(key, p + mid * size);
    if (r == 0) return int64_t(mid);
    if (r < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

}  // extern "C"
