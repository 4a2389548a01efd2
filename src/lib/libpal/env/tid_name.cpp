/* Thread-name registry (module env/tid_name): thread id -> readable name.
 * The logger reads it for every line while holding its own lock, so the
 * registry lock is a leaf: nothing here logs or calls out while holding it.
 * The lock itself is static, so the registry can be torn down and created
 * again (os_thread_name_exit, then any call) without a window in which a
 * caller could meet a freed lock. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <unordered_map>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_cancel.h"
#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"
#include "libpal/hash/hash.h"

namespace {

enum : int { kNotCreated = 0, kFailed = 1, kReady = 2 };

/* Linux keeps 15 characters of a thread's name, plus the NUL. */
constexpr size_t kKernelNameMax = 15;

using name_map = std::unordered_map<uint32_t, std::string>;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
int g_state = kNotCreated;
name_map *g_names = nullptr;
uint32_t g_creator = 0;

class RegistryLock {
 public:
  RegistryLock() { pthread_mutex_lock(&g_lock); }
  ~RegistryLock() { pthread_mutex_unlock(&g_lock); }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;

 private:
  pal::NoCancel nocancel_;
};

/* A fork copies the lock as it is: held by a thread that is starting or
 * ending (and registering its name) at that moment, it would stay held for
 * ever in the child, whose first thread start or name lookup then hangs (a
 * daemon start while "bsvnet" connects). The fork waits for it instead. */
void fork_prepare() { pthread_mutex_lock(&g_lock); }
void fork_release() { pthread_mutex_unlock(&g_lock); }
[[maybe_unused]] const int g_atfork = pthread_atfork(fork_prepare, fork_release, fork_release);

/* Called with g_lock held; returns the state after the attempt. */
int create_locked()
{
  if (g_state != kNotCreated) return g_state;
  g_state = kFailed;
  g_names = new (std::nothrow) name_map();
  if (g_names == nullptr) return g_state;
  g_creator = os_thread_id();
  g_state = kReady;
  return g_state;
}

/* Creates the registry on first use; logs a failure outside the lock. */
int ensure_created()
{
  int before, after;
  {
    RegistryLock lock;
    before = g_state;
    after = create_locked();
  }
  if (before == kNotCreated && after == kFailed) LOGE("pal", "pl_map_new filed\n");
  return after;
}

}  // namespace

extern "C" {

int os_thread_name_init(void)
{
  int before;
  {
    RegistryLock lock;
    before = g_state;
  }
  if (before != kNotCreated) return 0;
  return ensure_created() == kReady ? 0 : -1;
}

int os_thread_name_set(const char *name)
{
  PL_CHK_ASSERT(name != NULL, -1);
  uint32_t tid = os_thread_id();
  if (ensure_created() != kReady) return -1;

  /* The suffix tells apart threads of the same name: a CRC of the moment of naming. */
  os_time_t now;
  os_clock_realtime(&now);
  unsigned char stamp[16];
  memcpy(stamp, &now.sec, 8);
  memcpy(stamp + 8, &now.nsec, 8);
  uint16_t crc = hash_crc16(stamp, sizeof(stamp), 0);
  char full[256];
  snprintf(full, sizeof(full), "%s_%04x", name, crc);

  bool is_creator;
  {
    RegistryLock lock;
    is_creator = g_creator == tid;
  }
  /* The creating (main) thread keeps the program's name in process lists. */
  if (!is_creator) {
    char kname[kKernelNameMax + 1];
    size_t n = strnlen(full, kKernelNameMax);
    memcpy(kname, full, n);
    kname[n] = '\0';
    pthread_setname_np(pthread_self(), kname);
  }

  RegistryLock lock;
  if (g_state != kReady) return -1;
  try {
    (*g_names)[tid] = full;
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

char *os_thread_name_get(char *buf, size_t size)
{
  if (buf == nullptr || size == 0) return buf;
  unsigned long long tid = os_thread_id();
  ensure_created();
  RegistryLock lock;
  if (g_state == kReady) {
    auto it = g_names->find(static_cast<uint32_t>(tid));
    if (it != g_names->end()) {
      snprintf(buf, size, "%s_%llu", it->second.c_str(), tid);
      return buf;
    }
  }
  snprintf(buf, size, "%llu", tid);
  return buf;
}

int os_thread_name_del(void)
{
  uint32_t tid = os_thread_id();
  RegistryLock lock;
  if (g_state == kReady) g_names->erase(tid);
  return 0;
}

void os_thread_name_exit(void)
{
  RegistryLock lock;
  delete g_names;
  g_names = nullptr;
  g_creator = 0;
  g_state = kNotCreated;
}

}  // extern "C"
