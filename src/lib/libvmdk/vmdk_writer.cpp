/* The streamOptimized VMDK writer. Layout: header (sector 0), descriptor
 * (sectors 1-20), grain directory and grain tables (from sector 21), then the
 * grains in the order they were completed, each {u64 lba, u32 size, deflate
 * data, padding}, and the end-of-stream marker once the image is complete.
 *
 * Invariants: grains are stored only front to back, each once; table
 * updates stay in memory until a flush or the close (or until the tables
 * held pass kTablesHeldMax, when they are stored as a flush stores them),
 * which write the changed tables, the directory and the descriptor (new
 * images, once, at their open), then the header last, so a header never
 * points at tables that are not on disk. The header is the commit point: a
 * later open continues from what the header names, and table entries a
 * killed writer stored past it are dropped. Only the tables under grains stored since then (and
 * the one a resumed image continues in) are held: memory follows the grains
 * written, not the size of the disk; a table never written is a hole of
 * zeros in the file. An unfinished image carries "kdmv" and the resume
 * fields in the header's padding; a complete one "KDMV". */
#include "libvmdk/vmdk_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"
#include "libpal/memory/mem_le.h"
#include "libpal/os/os_file.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"

#define VMDK_TAG "tag"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kVersion = 3;
constexpr uint32_t kFlagNewlineTest = 0x1;
constexpr uint32_t kFlagCompressed = 0x10000;
constexpr uint32_t kFlagMarkers = 0x20000;
constexpr uint32_t kFlags = kFlagNewlineTest | kFlagCompressed | kFlagMarkers;
constexpr uint32_t kFlagsMax = 0x3FFFF;
constexpr uint64_t kGrainSectors = 128;
constexpr uint32_t kGtesPerGt = 512;
constexpr uint32_t kGtesMax = 1u << 16; /* keeps a hostile header's tables small */
constexpr uint64_t kDescOffset = 1;
constexpr uint64_t kDescSectors = 20;
constexpr uint64_t kGdSector = kDescOffset + kDescSectors;
constexpr uint16_t kDeflate = 1;
constexpr uint32_t kMarkerLen = 12; /* u64 lba, u32 size */
constexpr uint8_t kNewlineTest[4] = {0x0A, 0x20, 0x0D, 0x0A};
constexpr int kMaxThreads = 8;
constexpr uint64_t kIoChunk = 256 * 1024; /* directory and tables move in pieces of this */
/* Bytes of grain tables a writer holds before it stores them as a flush
 * does: writes scattered over the disk touch a table each. */
constexpr uint64_t kTablesHeldMax = 4 * 1024 * 1024;

/* Set by tests only; 0 lets the processor set decide. */
std::atomic<int> g_threads_override{0};

/* Deflate threads: one per processor this process may run on (so `taskset`
 * sets it), at most kMaxThreads. */
int deflate_threads()
{
  if (const int n = g_threads_override.load(); n > 0) return std::min(n, kMaxThreads);
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus, 1, kMaxThreads);
}

/* Header field offsets; 73 to 91 are not aligned, so the header is built
 * byte by byte rather than from a struct. */
enum : uint32_t {
  kOffMagic = 0,
  kOffVersion = 4,
  kOffFlags = 8,
  kOffCapacity = 12,
  kOffGrainSize = 20,
  kOffDescOffset = 28,
  kOffDescSize = 36,
  kOffGtes = 44,
  kOffRgdOffset = 48,
  kOffGdOffset = 56,
  kOffOverhead = 64,
  kOffUnclean = 72,
  kOffNewline = 73,
  kOffCompress = 77,
  kOffTaken = 79,
  kOffNextSector = 87,
  kOffLevel = 91,
};

constexpr const char kDescriptor[] =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "encoding=\"UTF-8\"\n"
    "CID=%08x\n"
    "parentCID=ffffffff\n"
    "createType=\"streamOptimized\"\n"
    "\n"
    "# Extent description\n"
    "RW %llu SPARSE \"%s\"\n"
    "\n"
    "# The Disk Data Base\n"
    "#DDB\n"
    "\n"
    "ddb.longContentID = \"%08x%08x%08x%08x\"\n"
    "ddb.virtualHWVersion = \"4\"\n"
    "ddb.geometry.cylinders = \"%u\"\n"
    "ddb.geometry.heads = \"255\"\n"
    "ddb.geometry.sectors = \"63\"\n"
    "ddb.adapterType = \"lsilogic\"\n"
    "ddb.toolsInstallType = \"4\"\n"
    "ddb.toolsVersion = \"%s\"";

constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
constexpr bool pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

/* Word-wise test of a whole grain (grain lengths are multiples of 512). */
bool all_zero(const uint8_t *p, uint64_t n)
{
  uint64_t acc = 0;
  for (uint64_t i = 0; i < n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, sizeof w);
    acc |= w;
  }
  return acc == 0;
}

/* A completed grain on its way to the file: deflated by a worker of the pool
 * (or by the caller when there is none) into its marker, data and padding,
 * then stored by the caller strictly in grain order, so that the file is the
 * same whatever the number of threads. */
struct GrainJob {
  enum State { kFree, kQueued, kDone };
  uint8_t *in = nullptr;  /* the grain's bytes; swapped with the writer's buffer */
  uint8_t *out = nullptr; /* out_cap bytes */
  z_stream zs{};
  bool zs_ready = false;
  uint64_t g = 0;
  uint64_t len = 0;
  uint64_t total = 0; /* bytes to store; 0: deflate failed */
  State state = kFree;
};

/* A ring of jobs, filled and stored by the one caller thread, deflated by the
 * workers; its size bounds the memory of the grains in flight. */
struct GrainPool {
  std::vector<GrainJob> jobs;
  std::vector<std::thread> workers;
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  uint64_t out_cap = 0;
  uint64_t grain_size = 0; /* sectors, for the marker */
  uint64_t head = 0;       /* the next job to store */
  uint64_t tail = 0;       /* the next job to fill */
  uint64_t handed = 0;     /* the next job a worker takes */
  bool stop = false;
};

/* Deflates one grain into its stored form; false when zlib fails. */
bool deflate_job(GrainJob &j, uint64_t grain_size, uint64_t out_cap)
{
  j.total = 0;
  if (deflateReset(&j.zs) != Z_OK) return false;
  j.zs.next_in = j.in;
  j.zs.avail_in = static_cast<uInt>(j.len);
  j.zs.next_out = j.out + kMarkerLen;
  j.zs.avail_out = static_cast<uInt>(out_cap - kMarkerLen);
  if (deflate(&j.zs, Z_FINISH) != Z_STREAM_END) return false;
  const uint64_t packed = j.zs.total_out;
  mem_put_le64(j.out, grain_size * j.g);
  mem_put_le32(j.out + 8, static_cast<uint32_t>(packed));
  j.total = ceil_div(kMarkerLen + packed, kSector) * kSector;
  memset(j.out + kMarkerLen + packed, 0, j.total - kMarkerLen - packed);
  return true;
}

void pool_work(GrainPool *p)
{
  std::unique_lock<std::mutex> lk(p->mu);
  for (;;) {
    p->work_cv.wait(lk, [p] { return p->stop || p->handed < p->tail; });
    if (p->stop) return;
    GrainJob &j = p->jobs[p->handed++ % p->jobs.size()];
    lk.unlock();
    deflate_job(j, p->grain_size, p->out_cap);
    lk.lock();
    j.state = GrainJob::kDone;
    p->done_cv.notify_all();
  }
}

void pool_free(GrainPool *p)
{
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    p->stop = true;
  }
  p->work_cv.notify_all();
  for (std::thread &t : p->workers) t.join();
  for (GrainJob &j : p->jobs) {
    if (j.zs_ready) deflateEnd(&j.zs);
    os_free(j.in);
    os_free(j.out);
  }
  delete p;
}

/* The grain tables held in memory, by table number, little-endian as on
 * disk. A table that is not held reads as zeros: the writer only asks for
 * tables under grains it may still store. */
struct GrainTables {
  struct Table {
    uint8_t *bytes;
    bool dirty; /* differs from the file */
  };
  std::map<uint64_t, Table> held;
  uint64_t table_bytes = 0;

  GrainTables() = default;
  GrainTables(const GrainTables &) = delete;
  GrainTables &operator=(const GrainTables &) = delete;
  ~GrainTables()
  {
    for (auto &kv : held) os_free(kv.second.bytes);
  }

  Table *find(uint64_t t)
  {
    const auto it = held.find(t);
    return it == held.end() ? nullptr : &it->second;
  }

  /* The table, all zeros when it was not held; null without memory. */
  Table *get(uint64_t t)
  {
    if (Table *tb = find(t)) return tb;
    auto *bytes = static_cast<uint8_t *>(os_malloc0(table_bytes));
    if (bytes == nullptr) return nullptr;
    try {
      return &held.emplace(t, Table{bytes, false}).first->second;
    } catch (const std::bad_alloc &) {
      os_free(bytes);
      return nullptr;
    }
  }

  /* Gives back the tables before table t that are on disk as held. */
  void drop_below(uint64_t t)
  {
    for (auto it = held.begin(); it != held.end() && it->first < t;) {
      if (it->second.dirty) {
        ++it;
        continue;
      }
      os_free(it->second.bytes);
      it = held.erase(it);
    }
  }
};

}  // namespace

struct vmdk_writer {
  /* Header values, as read or chosen. */
  uint32_t version;
  uint32_t flags;
  uint32_t gtes_per_gt;
  uint16_t compress_alg;
  uint8_t unclean;
  uint64_t capacity;   /* sectors */
  uint64_t grain_size; /* sectors */
  uint64_t desc_offset;
  uint64_t desc_size;
  uint64_t rgd_offset;
  uint64_t gd_offset;
  uint64_t overhead; /* first grain sector */
  /* Geometry. */
  uint64_t grains;
  uint64_t gts;
  uint64_t gd_sectors;
  uint64_t gt_sectors;
  uint64_t last_bytes;        /* full length of the last grain when it is short, else 0 */
  struct GrainTables *tables; /* the tables held (see GrainTables) */
  uint64_t tables_len;        /* bytes of the directory and all tables in the file */
  /* Tables [stale_first, stale_end) of a resumed image that may name grains
   * past the bytes taken, none of them committed: cleared in the file by the
   * next save, so that a resume holds no more tables than a writer does. */
  uint64_t stale_first;
  uint64_t stale_end;
  uint64_t gd_sector;
  bool gd_stored;         /* the directory is in the file */
  bool desc_stored;       /* the descriptor is in the file */
  uint64_t next_sector;   /* where the next grain goes */
  struct GrainPool *pool; /* deflates the completed grains */
  bool failed;            /* a grain could not be stored: every later call fails */
  os_file_t *file;
  char *path; /* cleaned; new images only */
  errp_t *errp;
  bool is_new;
  bool complete; /* found complete at open */
  uint8_t *grain;
  int64_t cur; /* grain in the buffer, -1 none */
  uint64_t fill_start;
  uint64_t fill_end;
  uint64_t grain_bytes;
  uint64_t fsize;
  uint64_t w_offset; /* bytes accepted so far */
  int level;
};

namespace {

void writer_free(vmdk_writer *w)
{
  if (w == nullptr) return;
  /* The file (and its lock) first: a reader of the image waits for it. */
  if (w->file != nullptr) os_file_close(w->file);
  pool_free(w->pool);
  delete w->tables;
  os_free(w->grain);
  os_free(w->path);
  os_free(w);
}

struct WriterFree {
  void operator()(vmdk_writer *w) const { writer_free(w); }
};
using WriterPtr = std::unique_ptr<vmdk_writer, WriterFree>;

/* The system error of the failed call; errno survives the record. */
void sys_error(errp_t *errp, const char *func)
{
  const int e = errno != 0 ? errno : EIO;
  errp_set(errp, __FILE__, __LINE__, func, os_verr_get(e), "%s", os_last_error_str());
  errno = e;
}

void no_memory(errp_t *errp, const char *func)
{
  errp_set(errp, __FILE__, __LINE__, func, VERR_NO_MEMORY, "Memory allocation failed.");
}

/* Reads until len bytes or the end of the file: the count, or -1. */
int64_t pread_full(os_file_t *f, uint8_t *buf, uint64_t len, uint64_t off)
{
  uint64_t done = 0;
  while (done < len) {
    const int64_t n = os_file_pread(f, buf + done, len - done, static_cast<int64_t>(off + done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool safePread(vmdk_writer *w, uint8_t *buf, uint64_t len, uint64_t off)
{
  errno = 0;
  const int64_t n = pread_full(w->file, buf, len, off);
  if (n < 0) {
    sys_error(w->errp, "safePread");
    return false;
  }
  if (static_cast<uint64_t>(n) != len) {
    LOGE(VMDK_TAG, "Short read, %zu instead of %zu\n", static_cast<size_t>(n), static_cast<size_t>(len));
    sys_error(w->errp, "safePread");
    return false;
  }
  return true;
}

bool safeWrite(vmdk_writer *w, const uint8_t *buf, uint64_t len, uint64_t off)
{
  uint64_t done = 0;
  errno = 0;
  while (done < len) {
    const int64_t n = os_file_pwrit(w->file, buf + done, len - done, static_cast<int64_t>(off + done));
    if (n < 0) {
      sys_error(w->errp, "safeWrite");
      return false;
    }
    if (n == 0) {
      LOGE(VMDK_TAG, "Short write. Disk full?\n");
      if (errno == 0) errno = ENOSPC;
      sys_error(w->errp, "safeWrite");
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

/* Geometry from the header values; false refuses the header. */
bool vmdk_init_tables(vmdk_writer *w)
{
  if (!pow2(w->grain_size) || w->grain_size > kGrainSectors) return false;
  if (!pow2(w->gtes_per_gt) || w->gtes_per_gt < 128 || w->gtes_per_gt > kGtesMax) return false;
  w->grain_bytes = w->grain_size * kSector;
  w->gt_sectors = static_cast<uint64_t>(w->gtes_per_gt) * 4 / kSector;
  w->grains = ceil_div(w->capacity, w->grain_size);
  w->gts = ceil_div(w->grains, w->gtes_per_gt);
  w->gd_sectors = ceil_div(w->gts * 4, kSector);
  w->last_bytes = (w->capacity * kSector) % w->grain_bytes;
  w->tables_len = (w->gts * w->gt_sectors + w->gd_sectors) * kSector;
  w->tables = new (std::nothrow) GrainTables;
  if (w->tables == nullptr) {
    no_memory(w->errp, "vmdk_init_tables");
    return false;
  }
  w->tables->table_bytes = w->gt_sectors * kSector;
  return true;
}

/* Grain g's table entry: the sector of its marker, 0 when not stored. */
uint32_t gt_get(vmdk_writer *w, uint64_t g)
{
  const GrainTables::Table *tb = w->tables->find(g / w->gtes_per_gt);
  return tb == nullptr ? 0 : mem_get_le32(tb->bytes + (g % w->gtes_per_gt) * 4);
}

/* The table under grain g, held from now on; null (recorded) without memory. */
GrainTables::Table *gt_hold(vmdk_writer *w, uint64_t g)
{
  GrainTables::Table *tb = w->tables->get(g / w->gtes_per_gt);
  if (tb == nullptr) no_memory(w->errp, "gt_hold");
  return tb;
}

/* File offset of table t. */
uint64_t gt_offset(const vmdk_writer *w, uint64_t t)
{
  return (w->gd_sector + w->gd_sectors + t * w->gt_sectors) * kSector;
}

/* The grain buffer and the pool: threads workers deflate the grains, or the
 * caller itself when threads is 1. Twice as many jobs as workers keep them
 * busy while the caller stores in order. */
bool vmdk_init_zlib(vmdk_writer *w, int level, int threads)
{
  w->grain = static_cast<uint8_t *>(os_malloc(w->grain_bytes));
  w->cur = -1;
  /* A level the header's one byte cannot hold is refused like one zlib refuses. */
  if (w->grain == nullptr || level < 0 || level > 9) {
    no_memory(w->errp, "vmdk_init_zlib");
    return false;
  }
  auto *p = new (std::nothrow) GrainPool;
  w->pool = p;
  if (p == nullptr) {
    no_memory(w->errp, "vmdk_init_zlib");
    return false;
  }
  p->grain_size = w->grain_size;
  p->jobs.resize(threads > 1 ? 2 * static_cast<size_t>(threads) : 1);
  for (GrainJob &j : p->jobs) {
    if (deflateInit(&j.zs, level) != Z_OK) {
      no_memory(w->errp, "vmdk_init_zlib");
      return false;
    }
    j.zs_ready = true;
    if (p->out_cap == 0) p->out_cap = ceil_div(deflateBound(&j.zs, w->grain_bytes) + kMarkerLen, kSector) * kSector;
    j.in = static_cast<uint8_t *>(os_malloc(w->grain_bytes));
    j.out = static_cast<uint8_t *>(os_malloc(p->out_cap));
    if (j.in == nullptr || j.out == nullptr) {
      no_memory(w->errp, "vmdk_init_zlib");
      return false;
    }
  }
  for (int t = 0; threads > 1 && t < threads; t++) p->workers.emplace_back(pool_work, p);
  w->level = level;
  return true;
}

bool vmdk_init_new_head(vmdk_writer *w, const char *path, int level, int threads)
{
  w->path = os_strdup(path);
  if (w->path == nullptr) {
    no_memory(w->errp, "vmdk_init_new_head");
    return false;
  }
  path_clean(w->path);
  w->version = kVersion;
  w->flags = kFlags;
  w->gtes_per_gt = kGtesPerGt;
  w->compress_alg = kDeflate;
  w->capacity = ceil_div(w->fsize, kSector);
  w->grain_size = kGrainSectors;
  w->desc_offset = kDescOffset;
  w->desc_size = kDescSectors;
  w->gd_offset = kGdSector;
  if (!vmdk_init_tables(w)) return false;
  w->gd_sector = kGdSector;
  w->overhead = kGdSector + w->gd_sectors + w->gts * w->gt_sectors;
  /* Directory entries and grain table entries are 32-bit sectors. */
  if (w->overhead >= UINT32_MAX) {
    ERRP_SET(w->errp, VERR_FILE_TOO_BIG, "fsize %llu needs grain tables beyond the 32-bit sector range",
             static_cast<unsigned long long>(w->fsize));
    return false;
  }
  w->next_sector = w->overhead;
  if (!vmdk_init_zlib(w, level, threads)) return false;
  w->is_new = true;
  return true;
}

/* Refuses the image being opened: the reason goes to the error record. */
bool refuse(vmdk_writer *w, const char *why)
{
  LOGE(VMDK_TAG, "cannot continue the image: %s\n", why);
  ERRP_SET(w->errp, VERR_INVALID_FILE_HEAD, "VMDK image cannot be continued: %s", why);
  return false;
}

/* The header fields an existing image is continued with; false refuses it. */
bool read_old_header(vmdk_writer *w, int *stored_level)
{
  uint8_t h[kSector];
  if (!safePread(w, h, sizeof h, 0)) return false;
  if (memcmp(h, "KDMV", 4) == 0) {
    w->complete = true;
  } else if (memcmp(h, "kdmv", 4) != 0) {
    /* A new image stores its header as it is opened, after its directory. */
    return refuse(w, all_zero(h, sizeof h) ? "header all zeros (its writer stopped before it stored a first header)"
                                           : "not a VMDK sparse extent header");
  }
  w->version = mem_get_le32(h + kOffVersion);
  w->flags = mem_get_le32(h + kOffFlags);
  if (w->version > kVersion || w->flags > kFlagsMax) return refuse(w, "unknown version or flags");
  if ((w->flags & kFlagNewlineTest) != 0 && memcmp(h + kOffNewline, kNewlineTest, sizeof kNewlineTest) != 0)
    return refuse(w, "newline test bytes changed");
  if ((w->flags & (kFlagCompressed | kFlagMarkers)) == kFlagMarkers) return refuse(w, "markers without compression");
  w->capacity = mem_get_le64(h + kOffCapacity);
  w->grain_size = mem_get_le64(h + kOffGrainSize);
  w->desc_offset = mem_get_le64(h + kOffDescOffset);
  w->desc_size = mem_get_le64(h + kOffDescSize);
  w->gtes_per_gt = mem_get_le32(h + kOffGtes);
  w->rgd_offset = mem_get_le64(h + kOffRgdOffset);
  w->gd_offset = mem_get_le64(h + kOffGdOffset);
  w->overhead = mem_get_le64(h + kOffOverhead);
  w->unclean = h[kOffUnclean];
  w->compress_alg = mem_get_le16(h + kOffCompress);
  w->w_offset = mem_get_le64(h + kOffTaken);
  w->next_sector = mem_get_le32(h + kOffNextSector);
  *stored_level = h[kOffLevel];
  return true;
}

/* The layout of an unfinished image is the one a new image gets: descriptor,
 * then the directory and right behind it every table in order, then the
 * grains. Anything else would have its tables read and rewritten at the wrong
 * place. */
bool check_old_layout(vmdk_writer *w, int64_t file_size)
{
  const uint64_t gd_end = w->gd_offset + w->tables_len / kSector; /* both bounded by now */
  if ((w->flags & kFlagCompressed) == 0) return refuse(w, "grains not compressed");
  if (w->desc_offset == 0 || w->desc_size > kGdSector || w->desc_offset + w->desc_size > w->gd_offset)
    return refuse(w, "descriptor overlaps the grain directory");
  if (w->gd_offset > w->overhead || gd_end > w->overhead) return refuse(w, "grain tables overlap the grains");
  if (w->next_sector < w->overhead) return refuse(w, "next grain sector inside the tables");
  if (w->w_offset % w->grain_bytes != 0) return refuse(w, "bytes taken not a whole number of grains");
  /* Grains go at the next sector: the file must hold everything before it. */
  if (static_cast<uint64_t>(file_size) / kSector < w->next_sector)
    return refuse(w, "next grain sector past the end of the file");
  return true;
}

/* The first byte at or after off that the file holds data for (not a
 * hole); off itself when the file system cannot tell, UINT64_MAX when there
 * is none. */
uint64_t next_data(vmdk_writer *w, uint64_t off)
{
  const uint64_t h = os_file_handle_of(w->file);
  if (h == 0) return off;
  const off_t d = lseek(static_cast<int>(h - 1), static_cast<off_t>(off), SEEK_DATA);
  if (d < 0) return errno == ENXIO ? UINT64_MAX : off;
  return static_cast<uint64_t>(d);
}

/* The tables of an unfinished image against its header: the directory names
 * the tables where they are; the grains below the bytes taken were stored
 * front to back, each after the one before; and the last one ends before the
 * next grain sector. A header set back would have new grains overwrite
 * stored ones.
 *
 * The header is the commit point: a flush stores the tables before it, so a
 * writer killed between the two leaves entries for grains at or past the
 * bytes taken. Those grains were never committed and are stored again; their
 * entries are dropped, and the tables that held them are kept, cleared of
 * them, to be written at the next flush or close (a table no later grain
 * touches would otherwise keep naming sectors that new grains overwrite).
 * Directory and tables are read piece by piece, and tables the file has
 * never held (holes) are not read at all; the one table new grains go to is
 * kept, and the stretch of later tables that hold entries is only noted, to
 * be cleared in the file by the next save: a hostile image may have every
 * table hold one. */
bool check_old_tables(vmdk_writer *w)
{
  const uint64_t table_bytes = w->gt_sectors * kSector;
  const uint64_t chunk = std::max(kIoChunk, table_bytes); /* both powers of two */
  std::unique_ptr<uint8_t, decltype(&os_free)> buf(static_cast<uint8_t *>(os_malloc(chunk)), &os_free);
  if (!buf) {
    no_memory(w->errp, "check_old_tables");
    return false;
  }
  const uint64_t gd_bytes = w->gts * 4;
  for (uint64_t off = 0; off < gd_bytes; off += chunk) {
    const uint64_t n = std::min(chunk, gd_bytes - off);
    if (!safePread(w, buf.get(), n, w->gd_sector * kSector + off)) return false;
    for (uint64_t i = 0; i < n / 4; ++i) {
      const uint64_t t = off / 4 + i;
      if (mem_get_le32(buf.get() + i * 4) != w->gd_offset + w->gd_sectors + t * w->gt_sectors)
        return refuse(w, "grain directory does not name the tables behind it");
    }
  }
  const uint64_t taken = w->w_offset / w->grain_bytes;
  const uint64_t next_table = taken / w->gtes_per_gt; /* where the next grains go */
  const uint64_t per_read = chunk / table_bytes;
  uint64_t last = 0, last_grain = 0, dropped_entries = 0;
  for (uint64_t t = 0; t < w->gts;) {
    const uint64_t n = std::min(per_read, w->gts - t);
    const uint64_t at = gt_offset(w, t);
    if (const uint64_t data = next_data(w, at); data >= at + n * table_bytes) {
      /* All zeros up to the table that holds data. */
      t = data == UINT64_MAX ? w->gts : std::min(w->gts, (data - gt_offset(w, 0)) / table_bytes);
      continue;
    }
    if (!safePread(w, buf.get(), n * table_bytes, at)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      uint8_t *tb = buf.get() + i * table_bytes;
      bool dropped = false;
      for (uint64_t e = 0; e < w->gtes_per_gt; ++e) {
        const uint64_t g = (t + i) * w->gtes_per_gt + e;
        const uint32_t v = mem_get_le32(tb + e * 4);
        if (v == 0) continue;
        if (g >= taken) { /* past the commit, or past the disk: never a stored grain */
          mem_put_le32(tb + e * 4, 0);
          dropped = true;
          dropped_entries++;
          continue;
        }
        if (v < w->overhead || v <= last || v >= w->next_sector) return refuse(w, "grain table entry out of order");
        last = v;
        last_grain = g;
      }
      if (t + i == next_table) {
        GrainTables::Table *held = gt_hold(w, (t + i) * w->gtes_per_gt);
        if (held == nullptr) return false;
        memcpy(held->bytes, tb, table_bytes);
        held->dirty = dropped;
      } else if (dropped) {
        /* Every entry of a later table is past the bytes taken. */
        if (w->stale_end == 0) w->stale_first = t + i;
        w->stale_end = t + i + 1;
      }
    }
    t += n;
  }
  if (dropped_entries != 0)
    LOGI(VMDK_TAG, "%llu grains past the bytes taken (never committed) dropped from the tables (%llu tables after "
         "the next one cleared at the next flush)\n", static_cast<unsigned long long>(dropped_entries),
         static_cast<unsigned long long>(w->stale_end - w->stale_first));
  if (last == 0) return true;
  uint8_t marker[kMarkerLen];
  if (!safePread(w, marker, sizeof marker, last * kSector)) return false;
  const uint64_t end = last + ceil_div(kMarkerLen + mem_get_le32(marker + 8), kSector);
  if (mem_get_le64(marker) != last_grain * w->grain_size || end > w->next_sector)
    return refuse(w, "last stored grain does not end before the next grain sector");
  return true;
}

/* Continues an image: header checks, then its tables. A complete image takes
 * nothing more, so its tables are neither read nor written. */
bool vmdk_init_old_head(vmdk_writer *w, int level, bool level_given, int64_t file_size, int threads)
{
  int stored_level = 0;
  if (!read_old_header(w, &stored_level)) return false;
  /* The capacity is fsize rounded up to sectors, as a new image records it,
   * so an image of any size can be finished. */
  if (w->capacity != ceil_div(w->fsize, kSector)) {
    LOGE(VMDK_TAG, "n_fize=%ld != o_fize=%ld\n", static_cast<long>(w->fsize), static_cast<long>(w->capacity));
    ERRP_SET(w->errp, VERR_INVALID_PARAMETER, "fsize %llu is not the size the image was made with (%llu sectors)",
             static_cast<unsigned long long>(w->fsize), static_cast<unsigned long long>(w->capacity));
    return false;
  }
  if (w->complete) {
    /* Nothing more is taken: a grain would otherwise land at sector 0. */
    w->w_offset = w->fsize;
    return true;
  }
  if (w->w_offset >= w->fsize) {
    LOGE(VMDK_TAG, "w_offset=%ld > o_fize=%ld\n", static_cast<long>(w->w_offset), static_cast<long>(w->capacity));
    return refuse(w, "bytes taken past the disk");
  }
  if (level_given && level != stored_level) LOGW(VMDK_TAG, "zflag=%d !=old_zflag=%d\n", level, stored_level);
  if (!vmdk_init_tables(w)) {
    if (w->errp != nullptr && w->errp->code == VERR_NO_MEMORY) return false;
    return refuse(w, "grain or table size out of range");
  }
  if (w->gd_offset > UINT32_MAX || w->overhead > UINT32_MAX || !check_old_layout(w, file_size)) return false;
  w->gd_sector = w->gd_offset;
  w->gd_stored = w->desc_stored = true;
  if (!check_old_tables(w)) return false;
  return vmdk_init_zlib(w, stored_level, threads);
}

/* The last grain may be shorter than the others. */
uint64_t grain_len(const vmdk_writer *w, uint64_t g)
{
  return g + 1 == w->grains && w->last_bytes != 0 ? w->last_bytes : w->grain_bytes;
}

int fillGrain(vmdk_writer *w)
{
  const uint64_t full = grain_len(w, static_cast<uint64_t>(w->cur));
  if (gt_get(w, static_cast<uint64_t>(w->cur)) != 0) {
    LOGE(VMDK_TAG, "Unimplemented read-modify-write.\n");
    ERRP_SET(w->errp, VERR_GENERAL_FAILURE, "Unimplemented read-modify-write.");
    return -1;
  }
  memset(w->grain, 0, w->fill_start);
  if (w->fill_end < full) memset(w->grain + w->fill_end, 0, full - w->fill_end);
  w->fill_start = 0;
  w->fill_end = full;
  return 0;
}

/* Stores the jobs up to (not including) job number upto, in order, waiting
 * for their deflate; a failure stays with the writer. */
bool store_jobs(vmdk_writer *w, uint64_t upto)
{
  GrainPool *p = w->pool;
  while (!w->failed && p->head < upto) {
    GrainJob &j = p->jobs[p->head % p->jobs.size()];
    {
      std::unique_lock<std::mutex> lk(p->mu);
      p->done_cv.wait(lk, [&j] { return j.state == GrainJob::kDone; });
    }
    if (j.total == 0) {
      LOGE(VMDK_TAG, "Deflate failed\n");
      ERRP_SET(w->errp, VERR_GENERAL_FAILURE, "Deflate failed");
      w->failed = true;
      break;
    }
    /* Table entries are 32-bit sectors: a grain that would end beyond them
     * fails instead of wrapping onto the start of the file. */
    if (w->next_sector + j.total / kSector > UINT32_MAX) {
      LOGE(VMDK_TAG, "grain sector %llu beyond the 32-bit range\n", static_cast<unsigned long long>(w->next_sector));
      ERRP_SET(w->errp, VERR_FILE_TOO_BIG, "grain sector %llu beyond the 32-bit range",
               static_cast<unsigned long long>(w->next_sector));
      w->failed = true;
      break;
    }
    GrainTables::Table *tb = gt_hold(w, j.g);
    if (tb == nullptr || !safeWrite(w, j.out, j.total, w->next_sector * kSector)) {
      w->failed = true;
      break;
    }
    mem_put_le32(tb->bytes + (j.g % w->gtes_per_gt) * 4, static_cast<uint32_t>(w->next_sector));
    tb->dirty = true;
    w->next_sector += j.total / kSector;
    {
      std::lock_guard<std::mutex> lk(p->mu);
      j.state = GrainJob::kFree;
    }
    p->head++;
  }
  return !w->failed;
}

/* Every grain handed over so far is in the file, or the writer has failed. */
bool store_all(vmdk_writer *w) { return store_jobs(w, w->pool->tail); }

/* Hands the completed grain in the buffer to the pool (a grain of zeros is
 * not stored: it reads as zeros through its 0 entry), then stores what is
 * deflated. */
int flushGrain(vmdk_writer *w)
{
  if (w->failed) return -1;
  if (w->cur < 0 || w->fill_end == w->fill_start) return 0;
  if (fillGrain(w) != 0) return -1;
  const uint64_t g = static_cast<uint64_t>(w->cur);
  if (gt_get(w, g) != 0) {
    LOGE(VMDK_TAG, "Cannot update already written grain\n");
    ERRP_SET(w->errp, VERR_GENERAL_FAILURE, "Cannot update already written grain");
    return -1;
  }
  const uint64_t len = w->fill_end;
  w->fill_start = w->fill_end = 0; /* handed over */
  if (all_zero(w->grain, len)) return 0;
  GrainPool *p = w->pool;
  /* A full ring: the oldest job is stored first. */
  if (p->tail - p->head == p->jobs.size() && !store_jobs(w, p->head + 1)) return -1;
  GrainJob &j = p->jobs[p->tail % p->jobs.size()];
  std::swap(j.in, w->grain);
  j.g = g;
  j.len = len;
  if (p->workers.empty()) {
    deflate_job(j, p->grain_size, p->out_cap);
    j.state = GrainJob::kDone;
    p->tail++;
    return store_all(w) ? 0 : -1;
  }
  {
    std::lock_guard<std::mutex> lk(p->mu);
    j.state = GrainJob::kQueued;
    p->tail++;
  }
  p->work_cv.notify_one();
  /* Whatever is deflated already goes out now. */
  uint64_t ready = p->head;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    while (ready < p->tail && p->jobs[ready % p->jobs.size()].state == GrainJob::kDone) ready++;
  }
  return store_jobs(w, ready) ? 0 : -1;
}

bool write_descriptor(vmdk_writer *w)
{
  uint32_t cid;
  do cid = memory_random_rand32();
  while (cid >= 0xFFFFFFFEu);
  const uint32_t r1 = memory_random_rand32(), r2 = memory_random_rand32(), r3 = memory_random_rand32();
  const uint32_t cylinders =
      w->capacity > 1052819775ull ? 65535u : static_cast<uint32_t>((w->capacity + 16064) / 16065);
  char text[kDescSectors * kSector];
  const int n = str_sprintf_s(text, sizeof text, kDescriptor, cid, static_cast<unsigned long long>(w->capacity),
                              path_basename(w->path), r1, r2, r3, cid, cylinders, "2147483647");
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
    ERRP_SET(w->errp, VERR_INVALID_PARAMETER, "descriptor does not fit %llu sectors",
             static_cast<unsigned long long>(kDescSectors));
    return false;
  }
  return safeWrite(w, reinterpret_cast<const uint8_t *>(text), static_cast<uint64_t>(n), kDescOffset * kSector);
}

bool write_header(vmdk_writer *w, bool done)
{
  uint8_t h[kSector] = {};
  memcpy(h + kOffMagic, done ? "KDMV" : "kdmv", 4);
  mem_put_le32(h + kOffVersion, w->version);
  mem_put_le32(h + kOffFlags, w->flags);
  mem_put_le64(h + kOffCapacity, w->capacity);
  mem_put_le64(h + kOffGrainSize, w->grain_size);
  mem_put_le64(h + kOffDescOffset, w->desc_offset);
  mem_put_le64(h + kOffDescSize, w->desc_size);
  mem_put_le32(h + kOffGtes, w->gtes_per_gt);
  mem_put_le64(h + kOffRgdOffset, w->rgd_offset);
  mem_put_le64(h + kOffGdOffset, w->gd_offset);
  mem_put_le64(h + kOffOverhead, w->overhead);
  h[kOffUnclean] = w->unclean;
  memcpy(h + kOffNewline, kNewlineTest, sizeof kNewlineTest);
  mem_put_le16(h + kOffCompress, w->compress_alg);
  if (!done) {
    mem_put_le64(h + kOffTaken, w->w_offset / w->grain_bytes * w->grain_bytes);
    mem_put_le32(h + kOffNextSector, static_cast<uint32_t>(w->next_sector));
  }
  h[kOffLevel] = static_cast<uint8_t>(w->level);
  return safeWrite(w, h, sizeof h, 0);
}

/* The tables that differ from the file, each where the directory names it. */
bool write_tables(vmdk_writer *w)
{
  for (auto &[t, tb] : w->tables->held) {
    if (!tb.dirty) continue;
    if (!safeWrite(w, tb.bytes, w->tables->table_bytes, gt_offset(w, t))) return false;
    tb.dirty = false;
  }
  return true;
}

/* The tables a resume found naming grains past the bytes taken hold no
 * stored grain: each stretch of them the file holds data for is written
 * with zeros, before the tables held are written over them. */
bool clear_stale_tables(vmdk_writer *w)
{
  if (w->stale_end == 0) return true;
  std::unique_ptr<uint8_t, decltype(&os_free)> zeros(static_cast<uint8_t *>(os_malloc0(kIoChunk)), &os_free);
  if (!zeros) {
    no_memory(w->errp, "clear_stale_tables");
    return false;
  }
  const uint64_t end = gt_offset(w, w->stale_end);
  for (uint64_t at = gt_offset(w, w->stale_first); at < end;) {
    const uint64_t data = next_data(w, at);
    if (data >= end) break;
    if (data > at) {
      at = data;
      continue;
    }
    const uint64_t n = std::min(kIoChunk, end - at);
    if (!safeWrite(w, zeros.get(), n, at)) return false;
    at += n;
  }
  w->stale_first = w->stale_end = 0;
  return true;
}

/* A new image's directory, once: every table at its fixed place behind it,
 * made and written piece by piece. */
bool write_directory(vmdk_writer *w)
{
  if (w->gd_stored) return true;
  std::unique_ptr<uint8_t, decltype(&os_free)> buf(static_cast<uint8_t *>(os_malloc(kIoChunk)), &os_free);
  if (!buf) {
    no_memory(w->errp, "write_directory");
    return false;
  }
  const uint64_t gd_bytes = w->gd_sectors * kSector;
  for (uint64_t off = 0; off < gd_bytes; off += kIoChunk) {
    const uint64_t n = std::min(kIoChunk, gd_bytes - off);
    memset(buf.get(), 0, n);
    for (uint64_t i = 0, t = off / 4; i < n / 4 && t < w->gts; ++i, ++t)
      mem_put_le32(buf.get() + i * 4, static_cast<uint32_t>(gt_offset(w, t) / kSector));
    if (!safeWrite(w, buf.get(), n, w->gd_sector * kSector + off)) return false;
  }
  w->gd_stored = true;
  return true;
}

/* The file reaches the next grain sector, so a later open finds every table
 * (tables never written read as zeros). */
bool cover_tables(vmdk_writer *w)
{
  errno = 0;
  const int64_t size = os_file_size(w->file);
  if (size < 0) {
    sys_error(w->errp, "cover_tables");
    return false;
  }
  const uint64_t need = w->next_sector * kSector;
  if (static_cast<uint64_t>(size) >= need) return true;
  errno = 0;
  if (os_file_ftruncate(w->file, static_cast<int64_t>(need)) == 0) {
    sys_error(w->errp, "cover_tables");
    return false;
  }
  return true;
}

/* A failed sync fails the writer: the system may have dropped the pages it
 * could not write, and a later sync would then report them stored. */
bool sync_file(vmdk_writer *w)
{
  errno = 0;
  if (os_file_fsync2(w->file) == 0) return true;
  sys_error(w->errp, "sync_file");
  w->failed = true;
  return false;
}

/* The end-of-stream marker closes the file: grains a killed writer stored
 * past the state it was continued from go. */
bool write_end(vmdk_writer *w)
{
  const uint8_t eos[kSector] = {};
  const uint64_t end = (w->next_sector + 1) * kSector;
  if (!safeWrite(w, eos, sizeof eos, w->next_sector * kSector)) return false;
  errno = 0;
  const int64_t size = os_file_size(w->file);
  if (size >= 0 && static_cast<uint64_t>(size) <= end) return true;
  if (size >= 0 && os_file_ftruncate(w->file, static_cast<int64_t>(end)) != 0) return true;
  sys_error(w->errp, "write_end");
  return false;
}

/* Stores the state a later open continues from (or, with every byte taken,
 * completes the image): the grains handed over, the current grain when no
 * later write can reach it, the tables, directory and descriptor, then the
 * header that names them. A grain filled only in part stays in the buffer;
 * the header records bytes taken up to the grain before it, so a resumed
 * writer is sent its bytes again. With durable set, everything the header
 * names is on disk before the header is written, and the header after. */
bool save(vmdk_writer *w, bool durable)
{
  const bool done = w->w_offset == w->fsize;
  if ((w->w_offset % w->grain_bytes == 0 || done) && flushGrain(w) != 0) return false;
  if (!store_all(w) || !clear_stale_tables(w) || !write_tables(w) || !write_directory(w)) return false;
  if (w->is_new && !w->desc_stored) {
    if (!write_descriptor(w)) return false;
    w->desc_stored = true;
  }
  if (done) {
    if (!write_end(w)) return false;
  } else if (!cover_tables(w)) {
    return false;
  }
  if (durable && !sync_file(w)) return false;
  if (!write_header(w, done)) return false;
  if (durable && !sync_file(w)) return false;
  /* Tables before the one of the next grain are final and on disk now. */
  w->tables->drop_below(w->w_offset / w->grain_bytes / w->gtes_per_gt);
  return true;
}

/* Holds the tables to kTablesHeldMax: past it they are stored, with a
 * header a later open continues from, as a flush stores them. A failure
 * fails the writer, which could not keep to the bound otherwise. */
bool bound_tables(vmdk_writer *w)
{
  if (w->tables->held.size() * w->tables->table_bytes <= kTablesHeldMax) return true;
  if (save(w, true)) return true;
  w->failed = true;
  return false;
}

/* A second writer of the same image would interleave grains with this one.
 * The lock belongs to the open file description, so two opens inside one
 * process exclude each other too; it goes with the descriptor. */
bool lock_image(vmdk_writer *w)
{
  const uint64_t h = os_file_handle_of(w->file);
  if (h == 0) return true;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(static_cast<int>(h - 1), F_OFD_SETLK, &fl) == 0) return true;
  if (errno != EAGAIN && errno != EACCES) return true; /* not a lockable file */
  ERRP_SET(w->errp, VERR_SHARING_VIOLATION, "image is in use");
  return false;
}

}  // namespace

extern "C" vmdk_writer *vmdk_open(const char *url, uint32_t oflag, errp_t *errp)
{
  char path[4096];
  if (url == nullptr || url_get_path(url, path, sizeof path) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  const int64_t fsize = url_query_get_int64(url, "fsize", 0);
  if (fsize <= 0) {
    /* Without a size the image can only be read (by the disk-image driver);
     * a size that is no size is a bad value. */
    ERRP_SET(errp, url_query_has(url, "fsize") ? VERR_INVALID_PARAMETER : VERR_WRITE_PROTECT,
             "Only supports read-only");
    return nullptr;
  }
  const int sector_size = url_query_get_int(url, "sector_size", 512);
  if (sector_size != 512) LOGW(VMDK_TAG, "sector_size=%d vmdk Only supports 512\n", sector_size);
  const int level = url_query_get_int(url, "pack_level", 0);
  const int threads = deflate_threads();

  WriterPtr w(static_cast<vmdk_writer *>(os_malloc0(sizeof(vmdk_writer))));
  if (!w) {
    no_memory(errp, "vmdk_open");
    return nullptr;
  }
  w->errp = errp;
  w->fsize = static_cast<uint64_t>(fsize);
  w->cur = -1;
  if (OS_FILE_IS_WRITE(oflag)) oflag = (oflag & ~(OS_FILE_APPEND | OS_FILE_WRONLY | OS_FILE_RDWR)) | OS_FILE_RDWR;
  errno = 0;
  w->file = os_file_open(path, oflag);
  if (w->file == nullptr) {
    sys_error(errp, "vmdk_open");
    return nullptr;
  }
  if (OS_FILE_IS_WRITE(oflag) && !lock_image(w.get())) return nullptr;
  errno = 0;
  const int64_t size = os_file_size(w->file);
  if (size < 0) {
    sys_error(errp, "vmdk_open");
    return nullptr;
  }
  if (size > 0 && size < static_cast<int64_t>(kSector)) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data.");
    return nullptr;
  }
  const bool ok = size == 0 ? vmdk_init_new_head(w.get(), path, level, threads)
                            : vmdk_init_old_head(w.get(), level, url_query_has(url, "pack_level"), size, threads);
  if (!ok) return nullptr;
  /* A new image is an unfinished one from the start (nothing taken), so a
   * writer killed before its first flush leaves an image that continues. */
  if (w->is_new && !save(w.get(), false)) {
    (void)os_file_ftruncate(w->file, 0); /* as it was given: empty */
    return nullptr;
  }
  return w.release();
}

extern "C" void vmdk_set_deflate_threads(int n) { g_threads_override.store(std::max(n, 0)); }

extern "C" void *vmdk_plug_open(const char *url, uint32_t oflag, void *, errp_t *errp, const char *)
{
  return vmdk_open(url, oflag, errp);
}

extern "C" int64_t vmdk_pwrite(void *h, const void *buf, uint64_t len, uint64_t pos)
{
  auto *w = static_cast<vmdk_writer *>(h);
  if (w->failed) return -1; /* the failure is in the error record already */
  if (pos < w->w_offset) {
    LOGE(VMDK_TAG, "pos=%ld < w_offset=%ld\n", static_cast<long>(pos), static_cast<long>(w->w_offset));
    ERRP_SET(w->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
    return -1;
  }
  if (pos > w->fsize) {
    LOGE(VMDK_TAG, "pos=%ld > fsize=%ld\n", static_cast<long>(pos), static_cast<long>(w->fsize));
    return 0;
  }
  const uint64_t n = std::min(len, w->fsize - pos);
  if (n == 0) return 0;
  const auto *src = static_cast<const uint8_t *>(buf);
  uint64_t done = 0;
  while (done < n) {
    const uint64_t at = pos + done;
    const int64_t g = static_cast<int64_t>(at / w->grain_bytes);
    const uint64_t i = at % w->grain_bytes;
    if (g != w->cur) {
      if (flushGrain(w) != 0) return -1;
      w->cur = g;
      w->fill_start = w->fill_end = 0;
    }
    const uint64_t piece = std::min(n - done, w->grain_bytes - i);
    const bool filled = w->fill_end != w->fill_start;
    if (filled && (i + piece < w->fill_start || i > w->fill_end) && fillGrain(w) != 0) return -1;
    memcpy(w->grain + i, src + done, piece);
    if (!filled) {
      w->fill_start = i;
      w->fill_end = i + piece;
    } else {
      w->fill_start = std::min(w->fill_start, i);
      w->fill_end = std::max(w->fill_end, i + piece);
    }
    done += piece;
  }
  w->w_offset = pos + done;
  if (!bound_tables(w)) return -1;
  return static_cast<int64_t>(done);
}

extern "C" int64_t vmdk_pread(void *, void *, uint64_t, uint64_t) { return 0; }

/* The last state is made durable before the file is let go of: the header
 * says the image is finished, the release says its writer is done. */
extern "C" int vmdk_close(void *h)
{
  WriterPtr w(static_cast<vmdk_writer *>(h));
  if (!w || w->complete) return 0;
  return save(w.get(), true) ? 0 : -1;
}

extern "C" uint64_t vmdk_get_size(void *h)
{
  /* The whole disk also while unfinished: a client can only write inside
   * the size it is told. */
  return static_cast<vmdk_writer *>(h)->fsize;
}

extern "C" uint32_t vmdk_get_sector_size(void *) { return kSector; }

extern "C" uint32_t vmdk_get_type(void *h) { return static_cast<vmdk_writer *>(h)->complete ? 5u : 2u; }

/* What was taken so far is on disk as a later open continues it (the image
 * complete when every byte was taken), or the flush fails. An image complete
 * at open takes nothing and keeps as it is. */
extern "C" int vmdk_sync(void *h)
{
  auto *w = static_cast<vmdk_writer *>(h);
  if (w->complete) return 0;
  return save(w, true) ? 0 : -1;
}
