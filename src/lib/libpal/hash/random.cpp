/* Pseudo-random sources: the process-wide xorshift64 generator, values from
 * the C library's rand(), random texts, and GUID bytes drawn from the kernel. */
#include "libpal/hash/hash.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "libpal/env/pl_assert.h"

namespace {

/* 0 means "not seeded yet": xorshift never leaves 0, so 0 is never a state. */
std::atomic<uint64_t> g_xorshift{0};
std::atomic<uint64_t> g_fallback_counter{0};
constexpr uint64_t kNonzeroSeed = 0x9E3779B97F4A7C15ull;

uint64_t splitmix64(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

/* The kernel's random bytes; /dev/urandom where getrandom(2) is missing. */
bool system_random(void *buffer, size_t n)
{
  const int saved_errno = errno;
  uint8_t *p = static_cast<uint8_t *>(buffer);
  while (n) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  if (n) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        p += r;
        n -= static_cast<size_t>(r);
      }
      close(fd);
    }
  }
  errno = saved_errno;
  return n == 0;
}

/* Last resort when the kernel gives nothing: distinct within the process,
 * hard to guess across processes. */
uint64_t fallback_random()
{
  timespec rt{}, mono{};
  clock_gettime(CLOCK_REALTIME, &rt);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  uint64_t x = static_cast<uint64_t>(rt.tv_sec) * 1000000000ull + static_cast<uint64_t>(rt.tv_nsec);
  x ^= (static_cast<uint64_t>(mono.tv_nsec) << 20) ^ (static_cast<uint64_t>(getpid()) << 40);
  return splitmix64(x + g_fallback_counter.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ull);
}

uint64_t fresh_seed()
{
  uint64_t s = 0;
  if (!system_random(&s, sizeof s)) s = fallback_random();
  return s ? s : kNonzeroSeed;
}

inline uint64_t xorshift_step(uint64_t x)
{
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

constexpr char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

extern "C" {

void memory_random_seed(uint64_t now)
{
  uint64_t s = now - 1;
  g_xorshift.store(s ? s : kNonzeroSeed, std::memory_order_relaxed);
}

uint64_t memory_random_next(void)
{
  uint64_t cur = g_xorshift.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = xorshift_step(cur ? cur : fresh_seed());
    /* Concurrent callers each get their own step, never the same value twice. */
    if (g_xorshift.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return next;
  }
}

uint32_t memory_random_rand32(void)
{
  /* rand() reaches 2^31 - 1: shifting it as an int would overflow. */
  uint32_t high = static_cast<uint32_t>(rand());
  uint32_t low = static_cast<uint32_t>(rand());
  return (high << 16) | (low & 0xFFFFu);
}

uint64_t memory_random_rand64(void)
{
  uint64_t high = memory_random_rand32();
  uint64_t low = memory_random_rand32();
  return (high << 32) | low;
}

void memory_random_str_from(const char *alphabet, char *buffer, size_t size)
{
  if (!buffer || size == 0) return;
  size_t n = alphabet ? strlen(alphabet) : 0;
  if (n == 0 || size == 1) {
    buffer[0] = '\0';
    return;
  }
  for (size_t i = 0; i + 1 < size; i++) buffer[i] = alphabet[static_cast<uint32_t>(memory_random_next()) % n];
  buffer[size - 1] = '\0';
}

void memory_random_str(char *buffer, size_t size) { memory_random_str_from(kAlnum, buffer, size); }

int guid_get_buf(void *buffer, uint32_t len)
{
  PL_ASSERT(len==16);
  /* Reseeding rand() by the second gave equal GUIDs within a second; the
   * kernel's source gives independent bytes at every call. */
  if (system_random(buffer, 16)) return 0;
  uint64_t words[2] = {fallback_random(), fallback_random()};
  memcpy(buffer, words, sizeof words);
  return 0;
}

}  // extern "C"
