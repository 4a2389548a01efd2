/* The disk-image driver "smif": each image format is a row of entry points of
 * its image library (libvmdk, libvhdi, libewf, libsmraw, libqcow), chosen by
 * the file name alone. Every format is read; EWF images can also be created
 * through libewf, which then stores the MD5 and SHA-1 of the written data.
 * A hostile image must not reach the libraries' weak spots. Each file of an
 * image (qcow or VHD file, EWF or split raw segment, VMDK descriptor and
 * extents) is opened once by the driver, without blocking and only when it
 * is a regular file, and the library and the driver's checks read that same
 * open file: qcow, VHD and VMDK files through file handles of the driver's
 * own, segments by the /proc name of the open file. The descriptors they
 * hold come from one budget of the process (bdrv_image_fds.h), as does the
 * memory the open may hold (bdrv_image_mem.h), each with a share per client
 * address. EWF chunk tables are checked at open (bdrv_image_ewf.cpp) before
 * libewf reads a chunk, qcow and VMDK headers are bounded before their
 * library sizes anything by them (the library is handed the header bytes
 * bounded, not the file read again), the
 * compressed units a read needs are decoded by the driver before their
 * library reads them (its decoder is not fit for damaged ones), and every
 * reply of libqcow and libvmdk, and every compressed chunk in one of libewf,
 * is judged against bytes of the file read for that read
 * (bdrv_image_grain.cpp). A file whose identity changes while served fails
 * every read from then on. No reply holds a byte the image did not produce:
 * the caller's buffer is zeroed before a library fills it, and a read the
 * library cannot fill fails. */
#include <endian.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>

/* The libraries declare their calls that take a libbfio handle only for
 * programs that say they have libbfio. */
#define HAVE_LIBBFIO 1
#include <libbfio.h>
#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "libblock/bd_int.h"
#include "libblock/bdrv_image.h"
#include "libblock/bdrv_image_ewf.h"
#include "libblock/bdrv_image_fds.h"
#include "libblock/bdrv_image_grain.h"
#include "libblock/bdrv_image_mem.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_handle.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/string/path.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"
#include "libnet/net_ctx.h"

namespace {

/* The handles and error objects of all five libraries are intptr_t, so one
 * row type holds any library's entry points without casts. */
using lib_handle = intptr_t;
using lib_error = intptr_t;

enum : uint32_t { SMIF_VMDK = 1, SMIF_VHDI = 2, SMIF_EWF = 3, SMIF_SMRAW = 4, SMIF_QCOW = 5 };

/* One image format. A null entry is one the format does not have. */
struct smif_ops {
  uint32_t id;
  const char *name;     /* the library is "lib" + name */
  const char *patterns; /* globs separated by ";" */
  const char *(*get_version)(void);
  int (*error_sprint)(lib_error *, char *, size_t);
  int (*error_backtrace_sprint)(lib_error *, char *, size_t);
  void (*error_free)(lib_error **);
  int (*initialize)(lib_handle **, lib_error **);
  int (*free)(lib_handle **, lib_error **);
  /* A single file (qcow, vhdi; vmdk: its descriptor) read through the
   * driver's own file handle (see file_io). */
  int (*open_io)(lib_handle *, libbfio_handle_t *, int, lib_error **);
  int (*glob)(const char *, size_t, char ***, int *, lib_error **);
  int (*glob_free)(char **, int, lib_error **);
  int (*open_set)(lib_handle *, char *const[], int, int, lib_error **);
  int (*open_extent_data_files)(lib_handle *, lib_error **);
  int (*close)(lib_handle *, lib_error **); /* 0 on success */
  int (*get_media_size)(lib_handle *, size64_t *, lib_error **);
  int (*get_bytes_per_sector)(lib_handle *, uint32_t *, lib_error **);
  ssize_t (*read_at)(lib_handle *, void *, size_t, off64_t, lib_error **);
};

constexpr int kLibRead = 1; /* every library's read access flag */

/* libewf finds the format itself from the extension. */
int ewf_glob(const char *name, size_t len, char ***names, int *count, lib_error **err)
{
  return libewf_glob(name, len, LIBEWF_FORMAT_UNKNOWN, names, count, err);
}

/* The rows in the order in which they are added to the table. */
constexpr smif_ops kRows[] = {
    {SMIF_VMDK, "vmdk", "*.vmdk", libvmdk_get_version, libvmdk_error_sprint, libvmdk_error_backtrace_sprint,
     libvmdk_error_free, libvmdk_handle_initialize, libvmdk_handle_free, libvmdk_handle_open_file_io_handle,
     nullptr, nullptr, nullptr, nullptr, libvmdk_handle_close, libvmdk_handle_get_media_size, nullptr,
     libvmdk_handle_read_buffer_at_offset},
    {SMIF_VHDI, "vhdi", "*.vhd;*.vhdx", libvhdi_get_version, libvhdi_error_sprint, libvhdi_error_backtrace_sprint,
     libvhdi_error_free, libvhdi_file_initialize, libvhdi_file_free, libvhdi_file_open_file_io_handle, nullptr,
     nullptr, nullptr, nullptr, libvhdi_file_close, libvhdi_file_get_media_size, libvhdi_file_get_bytes_per_sector,
     libvhdi_file_read_buffer_at_offset},
    /* This libewf names its read and write at an offset "random". */
    {SMIF_EWF, "ewf", "*.s01;*.e01;*.ex01", libewf_get_version, libewf_error_sprint, libewf_error_backtrace_sprint,
     libewf_error_free, libewf_handle_initialize, libewf_handle_free, nullptr, ewf_glob, libewf_glob_free,
     libewf_handle_open, nullptr, libewf_handle_close, libewf_handle_get_media_size, libewf_handle_get_bytes_per_sector,
     libewf_handle_read_random},
    {SMIF_SMRAW, "smraw", "*.000;*.001", libsmraw_get_version, libsmraw_error_sprint, libsmraw_error_backtrace_sprint,
     libsmraw_error_free, libsmraw_handle_initialize, libsmraw_handle_free, nullptr, libsmraw_glob,
     libsmraw_glob_free, libsmraw_handle_open, nullptr, libsmraw_handle_close, libsmraw_handle_get_media_size, nullptr,
     libsmraw_handle_read_buffer_at_offset},
    {SMIF_QCOW, "qcow", "*.qcow;*.qcow2;*.qcow3", libqcow_get_version, libqcow_error_sprint,
     libqcow_error_backtrace_sprint, libqcow_error_free, libqcow_file_initialize, libqcow_file_free,
     libqcow_file_open_file_io_handle, nullptr, nullptr, nullptr, nullptr, libqcow_file_close,
     libqcow_file_get_media_size, nullptr, libqcow_file_read_buffer_at_offset},
};

/* Every extension the driver takes, whatever the open flags. */
constexpr const char *kProbePatterns = "*.000;*.001;*.vmdk;*.vhd;*.vhdx;*.s01;*.e01;*.ex01;*.qcow;*.qcow2;*.qcow3";

/* The image file of a single-file format, read by its library through this
 * handle instead of its own. libqcow cuts the last cluster of a file short at
 * the end of the file and then copies a whole cluster out of it: a file cut
 * inside a cluster would hand out heap bytes or crash the process. So the
 * library is told of a file longer by the largest cluster size, and a read
 * that the real file cannot fill fails: no library ever holds fewer bytes
 * than it asked for, and the read that needed the missing ones fails.
 *
 * One read may run past the end of a whole file: libqcow sizes a compressed
 * cluster in whole sectors counted from its first byte, not from the start
 * of its sector, so the cluster that qemu-img writes last asks for up to two
 * sectors more than the file holds. Such a read is served, its tail as zeros,
 * only when the bytes the file does hold are one complete deflate stream
 * ending in the last two sectors of the read: a file cut inside the stream
 * still fails. */
constexpr uint64_t kSizeSlack = 2u << 20;
constexpr uint64_t kMaxCluster = 2u << 20; /* the largest cluster qcow2 allows */

/* One file of an image, opened once by the driver: the library and the
 * checks read this same descriptor, and its identity at open tells whether
 * it was changed while served. */
struct file_id {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;
};

struct image_file {
  os_file_t *file; /* null: not opened */
  file_id id;
  /* The disk bytes [lo, hi) whose reads may reach the file, when ranged
   * (a segment or an extent); a file that is not is reached by every read. */
  bool ranged;
  uint64_t lo, hi;
};

bool identify(os_file_t *f, file_id *id)
{
  struct stat st;
  if (fstat(os_handle_fd(os_file_handle_of(f)), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return true;
}

/* Opened, at path, and identified; false when it is no regular file. A
 * FIFO, socket or device under an image's name is not opened at all: its
 * open could wait for a writer or a medium, holding the connection's thread
 * past every deadline. The open itself does not wait either (the local file
 * kind opens without blocking), for a name replaced between the look and
 * the open. */
bool image_file_open(const char *path, image_file *out)
{
  struct stat st;
  out->file = nullptr;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->file = os_file_open(path, OS_FILE_RDONLY);
  if (out->file != nullptr && identify(out->file, &out->id)) return true;
  if (out->file != nullptr) os_file_close(out->file);
  out->file = nullptr;
  return false;
}

/* A rewrite in place changes the change time at least (which no caller can
 * set); one of a file that was just looked at gets a time of its own. */
bool unchanged(const image_file &f)
{
  file_id now;
  if (!identify(f.file, &now)) return false;
  const auto same = [](const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return now.dev == f.id.dev && now.ino == f.id.ino && now.size == f.id.size && same(now.mtime, f.id.mtime) &&
         same(now.ctime, f.id.ctime);
}

/* The name under which a library opens the same open file again. */
void fd_name(const image_file &f, char *out, size_t n)
{
  str_sprintf_s(out, n, "/proc/self/fd/%d", os_handle_fd(os_file_handle_of(f.file)));
}

struct file_io {
  os_file_t *file; /* the image_file's: never opened or closed here */
  bool open;       /* as the library sees it */
  uint64_t size;   /* at open: a file that changes fails every read */
  uint64_t slack;  /* told to the library beyond the end (see kSizeSlack) */
  uint64_t pos;
  uint64_t short_reads; /* reads that ran past the end of the file */
  uint64_t stream_at;   /* + 1: the read found to be a whole stream at the end */
  /* The header bytes the driver bounded, served to the library in place of
   * what the file holds there now; null: none. */
  smif_grain::header_bytes *judged;
};

/* The judged header bytes over [pos, pos + len) of what was read into buf. */
void overlay_judged(const file_io *f, uint8_t *buf, uint64_t pos, uint64_t len)
{
  if (f->judged == nullptr) return;
  for (int i = 0; i < f->judged->count; i++) {
    const smif_grain::judged &p = f->judged->piece[i];
    const uint64_t lo = std::max(pos, p.at);
    const uint64_t hi = std::min(pos + len, p.at + p.len);
    if (lo < hi) memcpy(buf + (lo - pos), p.bytes + (lo - p.at), hi - lo);
  }
}

/* Hands the library of f the header bytes in j (a copy) from now on; false
 * when out of memory. */
bool file_io_judge(file_io *f, const smif_grain::header_bytes &j)
{
  if (f->judged == nullptr) f->judged = static_cast<smif_grain::header_bytes *>(os_malloc(sizeof j));
  if (f->judged != nullptr) *f->judged = j;
  return f->judged != nullptr;
}

/* True when [at, size) of the file holds one raw deflate stream that inflates
 * to at most one cluster and that the read [at, at + len) sized in whole
 * sectors from its first byte: the stream ends in the read's last two
 * sectors, and the read less than two sectors past the end of the file. */
bool whole_stream_at_end(file_io *f, uint64_t at, uint64_t len)
{
  if (at >= f->size || at + len - f->size >= 2 * 512 || f->size - at > kMaxCluster) return false;
  if (f->stream_at == at + 1) return true;
  std::vector<uint8_t> in(f->size - at);
  for (size_t done = 0; done < in.size();) {
    const int64_t n = os_file_pread(f->file, in.data() + done, in.size() - done, static_cast<int64_t>(at + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  std::array<uint8_t, 65536> out;
  zs.next_in = in.data();
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK && zs.total_out <= kMaxCluster) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
  }
  const uint64_t used = zs.total_in;
  const bool whole = rc == Z_STREAM_END && zs.total_out <= kMaxCluster && used + 2 * 512 > len;
  inflateEnd(&zs);
  if (whole) f->stream_at = at + 1;
  return whole;
}

int file_io_free(intptr_t **io, libbfio_error_t **)
{
  auto *f = reinterpret_cast<file_io *>(*io);
  os_free(f->judged);
  os_free(f);
  *io = nullptr;
  return 1;
}

/* libbfio clones a handle only for pools, which the driver does not use. */
int file_io_clone(intptr_t **, intptr_t *, libbfio_error_t **) { return -1; }

/* The library opens and closes the handle as it likes; the file stays open. */
int file_io_open(intptr_t *io, int access, libbfio_error_t **)
{
  auto *f = reinterpret_cast<file_io *>(io);
  if ((access & LIBBFIO_ACCESS_FLAG_WRITE) != 0) return -1;
  if (!f->open) {
    f->open = true;
    f->pos = 0;
  }
  return 1;
}

int file_io_close(intptr_t *io, libbfio_error_t **)
{
  reinterpret_cast<file_io *>(io)->open = false;
  return 0;
}

ssize_t file_io_read(intptr_t *io, uint8_t *buf, size_t len, libbfio_error_t **)
{
  auto *f = reinterpret_cast<file_io *>(io);
  if (!f->open || len > SSIZE_MAX) return -1;
  if (len == 0) return 0;
  size_t have = len;
  /* Without slack the file reads as any file: short at its end. */
  if (f->slack == 0 && (f->pos >= f->size || len > f->size - f->pos)) {
    len = have = f->pos < f->size ? static_cast<size_t>(f->size - f->pos) : 0;
  } else if (f->pos >= f->size || len > f->size - f->pos) {
    if (!whole_stream_at_end(f, f->pos, len)) {
      f->short_reads++;
      return -1;
    }
    have = static_cast<size_t>(f->size - f->pos);
    memset(buf + have, 0, len - have);
  }
  size_t done = 0;
  while (done < have) {
    const int64_t n = os_file_pread(f->file, buf + done, have - done, static_cast<int64_t>(f->pos + done));
    if (n <= 0) {
      if (n == 0) f->short_reads++; /* the file shrank since it was opened */
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  overlay_judged(f, buf, f->pos, have);
  f->pos += len;
  return static_cast<ssize_t>(len);
}

ssize_t file_io_write(intptr_t *, const uint8_t *, size_t, libbfio_error_t **) { return -1; }

off64_t file_io_seek(intptr_t *io, off64_t offset, int whence, libbfio_error_t **)
{
  auto *f = reinterpret_cast<file_io *>(io);
  int64_t base = 0;
  if (whence == SEEK_CUR)
    base = static_cast<int64_t>(f->pos);
  else if (whence == SEEK_END)
    base = static_cast<int64_t>(f->size + f->slack);
  else if (whence != SEEK_SET)
    return -1;
  int64_t to = 0;
  if (__builtin_add_overflow(base, offset, &to) || to < 0) return -1;
  f->pos = static_cast<uint64_t>(to);
  return to;
}

int file_io_exists(intptr_t *, libbfio_error_t **) { return 1; }

int file_io_is_open(intptr_t *io, libbfio_error_t **) { return reinterpret_cast<file_io *>(io)->open ? 1 : 0; }

int file_io_get_size(intptr_t *io, size64_t *size, libbfio_error_t **)
{
  auto *f = reinterpret_cast<file_io *>(io);
  if (!f->open) return -1;
  *size = f->size + f->slack;
  return 1;
}

/* A libbfio handle that owns a file_io over the open file; null on failure. */
libbfio_handle_t *file_io_handle(const image_file &img, uint64_t slack, file_io **out)
{
  auto *f = static_cast<file_io *>(os_malloc0(sizeof(file_io)));
  if (f == nullptr) return nullptr;
  f->file = img.file;
  f->size = static_cast<uint64_t>(img.id.size);
  f->slack = slack;
  libbfio_handle_t *bfio = nullptr;
  libbfio_error_t *err = nullptr;
  if (libbfio_handle_initialize(&bfio, reinterpret_cast<intptr_t *>(f), file_io_free, file_io_clone, file_io_open,
                                file_io_close, file_io_read, file_io_write, file_io_seek, file_io_exists,
                                file_io_is_open, file_io_get_size, LIBBFIO_FLAG_IO_HANDLE_MANAGED, &err) != 1) {
    if (err != nullptr) libbfio_error_free(&err);
    auto *io = reinterpret_cast<intptr_t *>(f);
    file_io_free(&io, nullptr);
    return nullptr;
  }
  if (out != nullptr) *out = f;
  return bfio;
}

/* The format table: filled once by the first bdrv_smif_drv(), then only read. */
std::array<const smif_ops *, 8> g_ops{};
bool g_init_ok = false;

/* The driver handle. The digests exist only while an EWF image is created. */
struct smif_handle {
  lib_handle *lib;
  libbfio_handle_t *bfio; /* the image file of an open_io format */
  file_io *io;            /* owned by bfio */
  libbfio_pool_t *pool;   /* a VMDK's extent files, each a file_io */
  image_file *files;      /* every file of the image, opened once */
  uint32_t file_count;
  bool changed;           /* a file changed since it was opened: every read fails */
  smif_grain::checker *grains; /* of a qcow or sparse VMDK image */
  smif_fds::account fds;       /* the descriptors its files hold */
  uint32_t oflag;
  const smif_ops *ops;
  bool opened;               /* the library's open succeeded: close it */
  bool creating;             /* a new EWF image */
  bool digests;              /* md5 and sha1 are running */
  uint64_t written;          /* bytes of a created image so far */
  uint64_t size;             /* media size recorded at open */
  uint32_t bytes_per_sector; /* of an EWF image */
  uint64_t chunk_size;       /* of an EWF image that is read */
  uint64_t *bad_chunks;      /* ascending: chunks whose table entry is out of bounds */
  size_t bad_count;
  uint64_t covered_chunks; /* chunks from here on have no table entry */
  uint64_t *tables;        /* first chunk of each chunk table, ascending, then covered_chunks */
  size_t table_count;
  bool *table_charged;     /* tables libewf may hold, charged to the memory budget */
  uint8_t *chunk_in;       /* a compressed chunk as stored, and decoded: */
  uint8_t *chunk_out;      /* allocated at the first one checked */
  uint64_t kept_chunk;     /* + 1: the chunk in chunk_out, decoded for the read under way */
  uint64_t mem_charged;    /* bytes of the process's image memory budget */
  md5_ctx md5;
  sha1_ctx sha1;
};

/* An error object of one library, freed with the scope. Every call gets a
 * fresh one, so the message read after a failure is that call's own. */
class LibError {
 public:
  explicit LibError(const smif_ops *ops) : ops_(ops) {}
  ~LibError() { reset(); }
  LibError(const LibError &) = delete;
  LibError &operator=(const LibError &) = delete;
  lib_error **out()
  {
    reset();
    return &err_;
  }
  lib_error *get() const { return err_; }

 private:
  void reset()
  {
    if (err_ != nullptr) ops_->error_free(&err_);
    err_ = nullptr;
  }
  const smif_ops *ops_;
  lib_error *err_ = nullptr;
};

constexpr const char *kRule = "--------------------------------------------";

/* True when path matches one of the ";"-separated globs, in any case. */
bool match_patterns(const char *path, std::string_view list)
{
  std::array<char, 128> bars{};
  if (list.size() >= bars.size()) return false;
  std::replace_copy(list.begin(), list.end(), bars.begin(), ';', '|');
  return str_glob_list_nocase(path, bars.data()) == 1;
}

int smif_ops_add(const smif_ops *ops)
{
  for (auto &slot : g_ops) {
    if (slot == nullptr) {
      slot = ops;
      return 0;
    }
  }
  return -1;
}

bool libyal_smif_init()
{
  int added = 0;
  for (const smif_ops &row : kRows) {
    if (smif_ops_add(&row) != 0) {
      LOGW(BD_TAG, "format table full: %s dropped\n", row.name);
      continue;
    }
    added++;
    LOGV(BD_TAG, "lib%s ver=%s\n", row.name, row.get_version());
  }
  return added != 0;
}

/* Newest slot first; the patterns do not overlap, so the order only matters
 * to rows added later. */
const smif_ops *smif_find_ops(const char *path)
{
  for (size_t i = g_ops.size(); i-- > 0;) {
    if (g_ops[i] != nullptr && match_patterns(path, g_ops[i]->patterns)) return g_ops[i];
  }
  return nullptr;
}

/* The library's message without the function name before its first ":";
 * fallback when the library left no message. */
void set_lib_error(bd_ctx *ctx, const smif_ops *ops, const lib_error *err, const char *fallback,
                   int code = VERR_GENERAL_FAILURE)
{
  char text[4096];
  text[0] = '\0';
  if (err == nullptr || ops->error_sprint(const_cast<lib_error *>(err), text, sizeof text) < 0 || text[0] == '\0')
    str_safecopy_trunc(text, sizeof text, fallback);
  const char *colon = strchr(text, ':');
  const char *msg = colon != nullptr ? colon + 1 : text;
  msg += strspn(msg, " ");
  BD_ERR(ctx, code, "%s", msg);
}

void log_backtrace(const smif_ops *ops, const lib_error *err, bool ruled)
{
  if (err == nullptr) return;
  char text[8192];
  if (ops->error_backtrace_sprint(const_cast<lib_error *>(err), text, sizeof text) < 0) return;
  if (ruled) LOGE(BD_TAG, "%s", kRule);
  /* One record per line of the trace: the log escapes line feeds inside a
   * message (they could forge lines), so a trace logged whole would read as
   * one long line. */
  for (std::string_view rest = text; !rest.empty();) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (!line.empty()) LOGE(BD_TAG, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
  if (ruled) LOGE(BD_TAG, "%s", kRule);
}

int bdrv_smif_close(void *hp);

/* Every failure once the library handle is being made: the step and the
 * library's trace go to the log, its message to the last error. */
void *open_failed(bd_ctx *ctx, smif_handle *h, const LibError &err, const char *step)
{
  LOGD(BD_TAG, "%s", step);
  log_backtrace(h->ops, err.get(), true);
  std::string_view fallback(step);
  char text[128];
  str_safecopy_imp(text, sizeof text, fallback.data(), fallback.size() - (fallback.ends_with('\n') ? 1 : 0), 0);
  set_lib_error(ctx, h->ops, err.get(), text);
  h->digests = false; /* no data was written: the image gets no hash values */
  bdrv_smif_close(h);
  return nullptr;
}

void *not_found(bd_ctx *ctx, smif_handle *h, const char *path)
{
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "image file %s is not a regular file", path);
  else
    BD_ERR(ctx, VERR_FILE_NOT_FOUND, "no image file found at %s", path);
  bdrv_smif_close(h);
  return nullptr;
}

/* "pack_level": libewf's compression level 0 (none), 1 (fast) or 2 (best). */
int pack_level(bd_ctx *ctx, const char *url)
{
  char text[256];
  url_query_get(url, "pack_level", "0", text, sizeof text);
  /* An integer, written as any integer may be ("02", "+1", " 2 "). */
  char *end = nullptr;
  errno = 0;
  const long level = strtol(text, &end, 10);
  if (end != text && errno == 0) {
    end += strspn(end, " \t");
    if (*end == '\0' && level >= 0 && level <= 2) return static_cast<int>(level);
  }
  BD_ERR(ctx, VERR_INVALID_PARAMETER, "url param %s=%s invalid", "pack_level", text);
  return -1;
}

struct HeaderKey {
  const char *query;
  std::string_view identifier;
};
constexpr HeaderKey kHeaderKeys[] = {
    {"case_number", "case_number"},
    {"evidence_number", "evidence_number"},
    {"description", "description"},
    {"examiner", "examiner_name"},
    {"ewf_notes", "notes"},
    {"acquiry_os_ver", "acquiry_operating_system"},
    {"acquiry_soft_ver", "acquiry_software_version"},
};

/* libewf writes a new image to the name it makes from path (its first
 * segment: the name without its extension, then ".E01"), opened by that name
 * for writing: a FIFO there would hold the connection's thread in its first
 * write, a symlink would have another file truncated. The name the caller
 * gave is replaced anyway; another name under which something other than a
 * regular file lies is refused before anything is removed. false with the
 * device's last error set. */
bool ewf_segment_name_free(bd_ctx *ctx, const char *path)
{
  char first[STR_URL_BUF_SIZE];
  str_safecopy_trunc(first, sizeof first, path);
  path_strip_ext(first);
  if (str_safecat(first, sizeof first, ".E01") != 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "image path too long");
    return false;
  }
  struct stat st;
  if (strcmp(first, path) == 0 || lstat(first, &st) != 0 || S_ISREG(st.st_mode)) return true;
  BD_ERR(ctx, VERR_NOT_SUPPORTED, "image file %s is not a regular file", first);
  return false;
}

/* A new EWF image at path (without its extension, so that libewf names the
 * segment files). null, or the failed step's text. */
const char *ewf_create(bd_ctx *ctx, smif_handle *h, const char *url, char *path, int level, LibError &err)
{
  lib_handle *lib = h->lib;
  os_remove(path);
  path_strip_ext(path);
  char *names[] = {path};
  if (libewf_handle_open(lib, names, 1, LIBEWF_OPEN_WRITE, err.out()) != 1) return "handle_glob_open failed\n";
  h->opened = true;

  md5_init(&h->md5);
  sha1_init(&h->sha1);
  h->digests = true;

  /* The layer takes an invalid sector size for 512: the image must agree. */
  if (!bd_valid_sector_size(ctx->sector_size)) ctx->sector_size = 512;
  if (libewf_handle_set_bytes_per_sector(lib, ctx->sector_size, err.out()) != 1) return "set_bytes_per_sector failed\n";
  /* This libewf writes EnCase 5 by default, which has no place for SHA-1. */
  if (libewf_handle_set_format(lib, LIBEWF_FORMAT_ENCASE6, err.out()) != 1) return "set_format failed\n";
  /* Deflate is this libewf's only compression method. */
  if (libewf_handle_set_maximum_segment_size(lib, 0, err.out()) != 1) return "ewf_set_maximum_segment_size failed\n";
  if (libewf_handle_set_compression_values(lib, static_cast<int8_t>(level),
                                           LIBEWF_COMPRESS_FLAG_USE_EMPTY_BLOCK_COMPRESSION, err.out()) != 1)
    return "ewf_set_maximum_segment_size failed\n";

  for (const HeaderKey &k : kHeaderKeys) {
    char value[4096];
    url_query_get(url, k.query, "", value, sizeof value);
    if (value[0] == '\0') continue;
    /* A value the library refuses leaves the header without it. */
    libewf_handle_set_utf8_header_value(lib, reinterpret_cast<const uint8_t *>(k.identifier.data()),
                                        k.identifier.size(), reinterpret_cast<const uint8_t *>(value), strlen(value),
                                        err.out());
  }
  return nullptr;
}

/* The largest chunk an acquisition writes: 32768 sectors of 512 bytes. */
constexpr uint64_t kMaxChunkBytes = 16u << 20;
/* The files of one image (EWF or split raw segments, a VMDK descriptor and
 * its extents) are each held open for as long as the open lasts, by every
 * connection that opens the image; a set's file is two descriptors, the
 * driver's and the library's open of the same file. The figure refuses no
 * image a tool writes: EWF segment names run out at 14,971 (E01..E99, then
 * EAA..ZZZ), over 20 TiB at ewfacquire's default 1.4 GiB segments, and a
 * 2 TiB VMDK in 2 GiB extents has 1,024. The descriptors come from the
 * process's budget for image files (bdrv_image_fds.h): an open may take at
 * most one client address's share of it, and only what is left. */
constexpr int kMaxFiles = 16384;

/* The chunks of an opened EWF image whose table entries libewf must not
 * see (see bdrv_image_ewf.h), judged in the same open files. 1; -1 with the
 * library's error; -2 with the device's last error set. */
int ewf_check_tables(bd_ctx *ctx, smif_handle *h, LibError &err)
{
  size32_t chunk = 0;
  uint32_t bps = 0;
  if (libewf_handle_get_chunk_size(h->lib, &chunk, err.out()) != 1 ||
      libewf_handle_get_bytes_per_sector(h->lib, &bps, err.out()) != 1)
    return -1;
  /* A read holds buffers of about twice the chunk size here and more in
   * libewf, so the chunk size an image claims is bounded in bytes before any
   * is allocated, whatever its sector size. */
  if (bps == 0 || chunk == 0 || chunk > kMaxChunkBytes || bps > BD_SECTOR_MAX) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "EWF chunks of %u bytes (%u-byte sectors) are not served",
           static_cast<unsigned>(chunk), static_cast<unsigned>(bps));
    return -2;
  }
  h->chunk_size = chunk;
  std::vector<uint64_t> bad;
  std::vector<os_file_t *> files;
  for (uint32_t i = 0; i < h->file_count; i++) files.push_back(h->files[i].file);
  std::vector<uint64_t> seg_first;
  std::vector<uint64_t> tables;
  const int walked = smif_ewf::bad_chunks(files.data(), static_cast<int>(files.size()), chunk, &bad,
                                          &h->covered_chunks, &seg_first, &tables);
  if (walked == -2) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "EWF2 (Ex01) segment files are not supported");
    return -2;
  }
  if (walked == -3 || walked == -4) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, walked == -3 ? "EWF segment files of this kind are not supported"
                                                 : "EWF segment numbers do not follow the segment files' order");
    return -2;
  }
  if (walked != 0) {
    BD_ERR(ctx, VERR_INVALID_FILE_HEAD, "EWF segment files unreadable (chunk size %u)", static_cast<unsigned>(chunk));
    return -2;
  }
  /* A segment's chunks are read from that segment, but a table copy in the
   * next one may stand for the last table of the one before: a segment is
   * looked at for its neighbours' chunks too. The first one is looked at
   * for every read. */
  for (uint32_t i = 1; i < h->file_count && i + 1 < seg_first.size(); i++) {
    image_file &f = h->files[i];
    f.ranged = true;
    f.lo = seg_first[i - 1] * chunk;
    f.hi = (i + 2 < seg_first.size() ? seg_first[i + 2] : seg_first[i + 1]) * chunk;
  }
  tables.push_back(h->covered_chunks);
  h->tables = static_cast<uint64_t *>(os_malloc(tables.size() * sizeof(uint64_t)));
  h->table_charged = static_cast<bool *>(os_malloc0(tables.size() * sizeof(bool)));
  if (h->tables == nullptr || h->table_charged == nullptr) {
    BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
    return -2;
  }
  std::copy(tables.begin(), tables.end(), h->tables);
  h->table_count = tables.size() - 1;
  if (bad.empty()) return 1;
  LOGW(BD_TAG, "EWF image: %zu chunk table entries out of bounds, first chunk %llu\n", bad.size(),
       static_cast<unsigned long long>(bad.front()));
  h->bad_chunks = static_cast<uint64_t *>(os_malloc(bad.size() * sizeof(uint64_t)));
  if (h->bad_chunks == nullptr) {
    BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
    return -2;
  }
  std::copy(bad.begin(), bad.end(), h->bad_chunks);
  h->bad_count = bad.size();
  return 1;
}

int bdrv_smif_probe(const char *url, uint32_t, const comm_plugin_ops *)
{
  if (str_url_type(url) != STR_URL_TYPE_FILE) return -1;
  char path[STR_URL_BUF_SIZE];
  if (url_get_path(url, path, sizeof path) != 0) return -1;
  return match_patterns(path, kProbePatterns) ? 0 : -1;
}

/* What an open may do with the image: a write open creates an EWF image,
 * and anything else is read-only. The pack level of a new image is checked
 * before anything at the path is deleted. false with the device's last
 * error set. */
bool open_mode(bd_ctx *ctx, const char *url, const smif_ops *ops, uint32_t oflag, bool *create, int *level)
{
  if (ops->id != SMIF_EWF) {
    if ((oflag & OS_FILE_ACCESS_MASK) == OS_FILE_RDONLY) return true;
    BD_ERR(ctx, VERR_WRITE_PROTECT, "Only read-only operations are supported");
    return false;
  }
  if ((oflag & OS_FILE_APPEND) != 0) {
    BD_ERR(ctx, VERR_GENERAL_FAILURE, "This format does not support resume");
    return false;
  }
  /* A write open that cannot create, or that the read-only bit makes
   * unwritable, must not replace the image with an empty one. */
  if (OS_FILE_IS_WRITE(oflag) && ((oflag & OS_FILE_CREAT) == 0 || (oflag & OS_FILE_RDONLY) != 0)) {
    BD_ERR(ctx, VERR_WRITE_PROTECT, "Only supports creating and writing files");
    return false;
  }
  *create = OS_FILE_IS_WRITE(oflag);
  return !*create || (*level = pack_level(ctx, url)) >= 0;
}

/* Room for the image's files (count in all), counted and their descriptors
 * charged to the budget before any is opened; false with the device's last
 * error set. */
bool files_alloc(bd_ctx *ctx, smif_handle *h, int count)
{
  const uint64_t per_file = h->ops->glob != nullptr ? 2 : 1;
  const int most = static_cast<int>(std::min<uint64_t>(kMaxFiles, smif_fds::now().per_peer / per_file));
  if (count > most) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "%d files in one image: more than %d are not served", count, most);
    return false;
  }
  const uint64_t want = per_file * static_cast<uint64_t>(count);
  char why[256];
  if (want > h->fds.held && !smif_fds::take(&h->fds, want - h->fds.held, why, sizeof why)) {
    BD_ERR(ctx, VERR_TOO_MANY_OPEN_FILES, "%s", why);
    return false;
  }
  h->files = static_cast<image_file *>(os_malloc0(sizeof(image_file) * static_cast<size_t>(std::max(count, 1))));
  if (h->files == nullptr) BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
  return h->files != nullptr;
}

/* false (with the device's last error set) once a file of the image is
 * found changed since it was opened: its reads fail from then on. A read of
 * the disk bytes [lo, hi) looks at the files it may reach only: a look costs
 * a system call, and an image may have thousands of segments. */
bool files_unchanged(bd_ctx *ctx, smif_handle *h, uint64_t lo = 0, uint64_t hi = UINT64_MAX)
{
  for (uint32_t i = 0; !h->changed && i < h->file_count; i++) {
    const image_file &f = h->files[i];
    if (!f.ranged || (f.lo < hi && lo < f.hi)) h->changed = !unchanged(f);
  }
  if (h->changed) BD_ERR(ctx, VERR_DEV_IO_ERROR, "image file changed while served");
  return !h->changed;
}

/* An existing set of segment files, found by the library's glob. Each file
 * is opened here once and handed to the library by the name of that open
 * file, so that a file renamed over a segment's name is not read; an EWF set
 * has its tables checked in the same files. h, or null once h is closed. */
void *open_set(bd_ctx *ctx, smif_handle *h, const char *path, LibError &err)
{
  const smif_ops *ops = h->ops;
  /* A missing first file: libsmraw's glob leaks on it, and an empty set
   * could not be opened anyway. */
  char **names = nullptr;
  int count = 0;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return not_found(ctx, h, path);
  if (ops->glob(path, strlen(path), &names, &count, err.out()) != 1)
    return open_failed(ctx, h, err, ops->id == SMIF_EWF ? "ewf_glob failed\n" : "smraw_glob failed\n");
  int rc = count > 0 && files_alloc(ctx, h, count) ? 1 : -2;
  std::vector<std::array<char, 40>> fd_names;
  std::vector<char *> opened;
  for (int i = 0; rc == 1 && i < count; i++) {
    if (!image_file_open(names[i], &h->files[i])) {
      BD_ERR(ctx, VERR_FILE_NOT_FOUND, "segment file %s cannot be opened", names[i]);
      rc = -2;
      break;
    }
    h->file_count++;
  }
  if (rc == 1) {
    fd_names.resize(h->file_count);
    for (uint32_t i = 0; i < h->file_count; i++) {
      fd_name(h->files[i], fd_names[i].data(), fd_names[i].size());
      opened.push_back(fd_names[i].data());
    }
    rc = ops->open_set(h->lib, opened.data(), count, kLibRead, err.out());
  }
  if (rc == 1 && ops->id == SMIF_EWF) {
    h->opened = true;
    rc = ewf_check_tables(ctx, h, err);
  } else if (rc == 1) {
    /* Split raw: each segment holds the disk bytes after those before it. */
    uint64_t lo = static_cast<uint64_t>(h->files[0].id.size);
    for (uint32_t i = 1; i < h->file_count; i++) {
      image_file &f = h->files[i];
      const uint64_t size = static_cast<uint64_t>(f.id.size);
      f.ranged = true;
      f.lo = lo;
      f.hi = lo + size;
      lo += size;
    }
  }
  /* What the library and the walk read must be what was identified. */
  if (rc == 1 && !files_unchanged(ctx, h)) rc = -2;
  LibError free_err(ops);
  ops->glob_free(names, count, free_err.out());
  if (rc == 0) return not_found(ctx, h, path);
  if (rc == -2) {
    bdrv_smif_close(h);
    return nullptr;
  }
  if (rc != 1) return open_failed(ctx, h, err, "handle_glob_open failed\n");
  return h;
}

/* The file the extent descriptor names, found where libvmdk looks for it:
 * in the directory of the descriptor. A name with a directory in it is
 * refused. The extent serves the disk from *disk_at on, for as many bytes
 * as the descriptor gives it (its own offset is one in its file); *disk_at
 * is moved past them. false with the device's last error set. */
bool vmdk_extent_file(bd_ctx *ctx, smif_handle *h, const char *path, int index, uint64_t *disk_at, image_file *out,
                      smif_grain::header_bytes *judged)
{
  LibError err(h->ops);
  libvmdk_extent_descriptor_t *d = nullptr;
  if (libvmdk_handle_get_extent_descriptor(h->lib, index, &d, err.out()) != 1) {
    set_lib_error(ctx, h->ops, err.get(), "extent descriptor unreadable");
    return false;
  }
  char name[STR_URL_BUF_SIZE];
  int type = 0;
  off64_t start = 0;
  size64_t len = 0;
  const bool got = libvmdk_extent_descriptor_get_type(d, &type, err.out()) == 1 &&
                   libvmdk_extent_descriptor_get_range(d, &start, &len, err.out()) == 1 && start >= 0 &&
                   libvmdk_extent_descriptor_get_utf8_filename(d, reinterpret_cast<uint8_t *>(name), sizeof name,
                                                               err.out()) == 1;
  libvmdk_extent_descriptor_free(&d, err.out());
  const bool known = type == LIBVMDK_EXTENT_TYPE_FLAT || type == LIBVMDK_EXTENT_TYPE_SPARSE ||
                     type == LIBVMDK_EXTENT_TYPE_VMFS_FLAT || type == LIBVMDK_EXTENT_TYPE_VMFS_SPARSE;
  if (!got || !known || name[0] == '\0' || strpbrk(name, "/\\") != nullptr || strcmp(name, "..") == 0) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "VMDK extent %d (type %d) is not served", index, type);
    return false;
  }
  char dir[STR_URL_BUF_SIZE];
  char file[STR_URL_BUF_SIZE];
  str_safecopy_trunc(dir, sizeof dir, path);
  path_dirname(dir);
  if (path_join(file, sizeof file, dir[0] != '\0' ? dir : ".", name) != 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "VMDK extent %d: path too long", index);
    return false;
  }
  path_clean(file);
  /* The descriptor's own file is not opened by its name again. */
  char self[40];
  if (strcmp(file, path) == 0) fd_name(h->files[0], self, sizeof self);
  if (!image_file_open(strcmp(file, path) == 0 ? self : file, out)) {
    BD_ERR(ctx, VERR_FILE_NOT_FOUND, "VMDK extent file %s cannot be opened", name);
    return false;
  }
  /* A sparse extent's header is bounded before libvmdk sizes its tables by
   * it; the file stays in the list, to be closed with the handle. */
  const bool sparse = type == LIBVMDK_EXTENT_TYPE_SPARSE || type == LIBVMDK_EXTENT_TYPE_VMFS_SPARSE;
  if (len > UINT64_MAX - *disk_at) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "VMDK extent %s ends beyond the largest disk", name);
    return false;
  }
  out->ranged = true;
  out->lo = *disk_at;
  out->hi = out->lo + len;
  *disk_at = out->hi;
  uint64_t own = len;
  if (sparse &&
      !smif_grain::add(h->grains, out->file, static_cast<uint64_t>(out->id.size), out->lo, len, &own, judged)) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "VMDK extent %s: a header, table or grain size (over %llu bytes) that is not "
           "served", name, static_cast<unsigned long long>(smif_grain::kMaxUnit));
    return false;
  }
  /* The descriptor's own file (under any name), read as its extent, was
   * read twice: once for the descriptor, once here. libvmdk must see one
   * header. */
  const file_io *self_io = h->io;
  const bool same_file = out->id.dev == h->files[0].id.dev && out->id.ino == h->files[0].id.ino;
  if (sparse && same_file && self_io->judged != nullptr &&
      (self_io->judged->piece[0].len != judged->piece[0].len ||
       memcmp(self_io->judged->piece[0].bytes, judged->piece[0].bytes, judged->piece[0].len) != 0)) {
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "image file changed while opened");
    return false;
  }
  /* libvmdk ends a sparse extent, and begins the next, where its header's
   * capacity says: a descriptor line of another size would have every
   * later extent read elsewhere than it is checked. */
  if (own != len) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "VMDK extent %s: its header gives it %llu bytes, the descriptor %llu: not served",
           name, static_cast<unsigned long long>(own), static_cast<unsigned long long>(len));
    return false;
  }
  return true;
}

/* libvmdk reads a descriptor whole into memory at open: a text descriptor
 * file, or the one a sparse file's header places inside the file. No tool
 * writes one near this size: a descriptor naming kMaxFiles extents takes
 * about 1 MiB. */
constexpr uint64_t kMaxVmdkDescriptor = 4u << 20;

/* false when the first file of a VMDK is a descriptor over
 * kMaxVmdkDescriptor bytes (text, or placed by a sparse header). A sparse
 * header is read once: libvmdk, reading the file through io, is handed the
 * header bounded here (see vmdk_extent_file for the same file read as its
 * own extent). */
bool vmdk_descriptor_bounded(const image_file &f, file_io *io)
{
  smif_grain::header_bytes judged{};
  smif_grain::judged &head = judged.piece[0];
  const int64_t got = os_file_pread(f.file, head.bytes, sizeof head.bytes, 0);
  const uint8_t *h = head.bytes;
  if (got >= 48 && memcmp(h, "KDMV", 4) == 0) {
    head.len = static_cast<uint32_t>(got);
    judged.count = 1;
    if (!file_io_judge(io, judged)) return false;
    uint64_t offset = 0, sectors = 0;
    memcpy(&offset, h + 28, 8); /* descriptorOffset, descriptorSize: sectors, little-endian */
    memcpy(&sectors, h + 36, 8);
    return le64toh(offset) == 0 || le64toh(sectors) <= kMaxVmdkDescriptor / 512;
  }
  if (got >= 4 && (memcmp(h, "KDMV", 4) == 0 || memcmp(h, "COWD", 4) == 0)) return true;
  return static_cast<uint64_t>(f.id.size) <= kMaxVmdkDescriptor;
}

/* libvhdi reads each item of a VHDX's metadata table into a buffer sized by
 * the item's entry before it reads a byte of the item. The format allows
 * items of at most 1 MiB, in the metadata region, and tables (region and
 * metadata) of 64 KiB, at most 2047 entries each, one metadata region. */
constexpr uint64_t kMaxVhdxMetadataItem = 1u << 20;
constexpr size_t kVhdxTable = 64u << 10;
constexpr uint32_t kMaxVhdxEntries = 2047;

/* false when a VHDX file's region table (either copy: libvhdi may take the
 * second) names more than one metadata region, or a region whose table
 * gives an item over kMaxVhdxMetadataItem bytes or outside the region, or a
 * region outside the file. Files without the VHDX identifier are left to
 * libvhdi. */
bool vhdx_metadata_bounded(const image_file &f)
{
  static constexpr uint8_t kMetadataRegion[16] = {0x06, 0xa2, 0x7c, 0x8b, 0x90, 0x47, 0x9a, 0x4b,
                                                  0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e};
  uint8_t ident[8] = {};
  if (os_file_pread(f.file, ident, sizeof ident, 0) != sizeof ident || memcmp(ident, "vhdxfile", 8) != 0) return true;
  const uint64_t size = static_cast<uint64_t>(f.id.size);
  std::unique_ptr<uint8_t[]> regions(new (std::nothrow) uint8_t[kVhdxTable]);
  std::unique_ptr<uint8_t[]> items(new (std::nothrow) uint8_t[kVhdxTable]);
  if (regions == nullptr || items == nullptr) return false;
  auto le32 = [](const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return le32toh(v);
  };
  for (const uint64_t table_at : {uint64_t{192} << 10, uint64_t{256} << 10}) {
    if (os_file_pread(f.file, regions.get(), kVhdxTable, static_cast<int64_t>(table_at)) !=
            static_cast<int64_t>(kVhdxTable) ||
        memcmp(regions.get(), "regi", 4) != 0)
      continue; /* a copy libvhdi cannot take */
    const uint32_t count = le32(regions.get() + 8);
    if (count > kMaxVhdxEntries) return false;
    int metadata = 0;
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t *e = regions.get() + 16 + 32 * i;
      if (memcmp(e, kMetadataRegion, 16) != 0) continue;
      uint64_t at = 0;
      memcpy(&at, e + 16, 8);
      at = le64toh(at);
      const uint64_t len = le32(e + 24);
      if (++metadata > 1 || len < 32 || at >= size || len > size - at) return false;
      const int64_t want = static_cast<int64_t>(std::min<uint64_t>(len, kVhdxTable));
      if (os_file_pread(f.file, items.get(), static_cast<size_t>(want), static_cast<int64_t>(at)) != want) return false;
      if (memcmp(items.get(), "metadata", 8) != 0) continue; /* libvhdi refuses it */
      const uint32_t entries = static_cast<uint32_t>(items[10]) | static_cast<uint32_t>(items[11]) << 8;
      if (entries > kMaxVhdxEntries || 32 + 32 * uint64_t{entries} > static_cast<uint64_t>(want)) return false;
      for (uint32_t k = 0; k < entries; k++) {
        const uint8_t *item = items.get() + 32 + 32 * k;
        const uint64_t item_at = le32(item + 16), item_len = le32(item + 20);
        if (item_len > kMaxVhdxMetadataItem || item_at > len || item_len > len - item_at) return false;
      }
    }
  }
  return true;
}

/* The VMDK descriptor has been read through h->bfio: each extent file is
 * opened once, read by libvmdk through a pool of the driver's file handles,
 * and the sparse ones checked in the same files. false with the device's
 * last error set. */
bool vmdk_open_extents(bd_ctx *ctx, smif_handle *h, const char *path)
{
  LibError err(h->ops);
  int count = 0;
  if (libvmdk_handle_get_number_of_extents(h->lib, &count, err.out()) != 1 || count <= 0) {
    set_lib_error(ctx, h->ops, err.get(), "VMDK image without extents");
    return false;
  }
  /* Room for the extents after the descriptor's file. */
  image_file *self = h->files;
  if (!files_alloc(ctx, h, count + 1)) {
    h->files = self;
    return false;
  }
  h->files[0] = *self;
  os_free(self);
  libbfio_error_t *berr = nullptr;
  if (libbfio_pool_initialize(&h->pool, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES, &berr) != 1) {
    if (berr != nullptr) libbfio_error_free(&berr);
    BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
    return false;
  }
  uint64_t disk_at = 0;
  for (int i = 0; i < count; i++) {
    image_file &f = h->files[h->file_count];
    smif_grain::header_bytes judged{};
    const bool opened = vmdk_extent_file(ctx, h, path, i, &disk_at, &f, &judged);
    if (f.file != nullptr) h->file_count++;
    if (!opened) return false;
    file_io *io = nullptr;
    libbfio_handle_t *bfio = file_io_handle(f, 0, &io);
    int entry = 0;
    if (bfio == nullptr || (judged.count > 0 && !file_io_judge(io, judged)) ||
        libbfio_pool_append_handle(h->pool, &entry, bfio, LIBBFIO_OPEN_READ, &berr) != 1) {
      if (berr != nullptr) libbfio_error_free(&berr);
      if (bfio != nullptr) libbfio_handle_free(&bfio, &berr);
      if (berr != nullptr) libbfio_error_free(&berr);
      BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
      return false;
    }
  }
  if (libvmdk_handle_open_extent_data_files_file_io_pool(h->lib, h->pool, err.out()) != 1) {
    set_lib_error(ctx, h->ops, err.get(), "handle_openex failed");
    return false;
  }
  return true;
}

/* An existing image: a set of files, one file through the driver's own
 * file I/O (a VMDK: its descriptor, then its extents), or one file by its
 * path. h, or null once h is closed. */
void *open_existing(bd_ctx *ctx, smif_handle *h, const char *path, LibError &err)
{
  const smif_ops *ops = h->ops;
  if (ops->glob != nullptr) return open_set(ctx, h, path, err);
  if (ops->open_io != nullptr) {
    if (struct stat st; stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return not_found(ctx, h, path);
    if (!files_alloc(ctx, h, 1)) {
      bdrv_smif_close(h);
      return nullptr;
    }
    if (!image_file_open(path, &h->files[0])) return not_found(ctx, h, path);
    h->file_count = 1;
    h->bfio = file_io_handle(h->files[0], ops->id == SMIF_QCOW ? kSizeSlack : 0, &h->io);
    if (h->bfio == nullptr) {
      BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
      bdrv_smif_close(h);
      return nullptr;
    }
    /* A qcow header is bounded before libqcow sizes its tables by it; a
     * file without the qcow magic is left to libqcow to refuse. */
    bool ok = true;
    if (ops->id == SMIF_QCOW) {
      h->grains = smif_grain::create(smif_grain::kQcow);
      smif_grain::header_bytes judged{};
      ok = h->grains != nullptr &&
           smif_grain::add(h->grains, h->files[0].file, static_cast<uint64_t>(h->files[0].id.size), 0, UINT64_MAX,
                           nullptr, &judged);
      /* libqcow sizes its tables and clusters by the header just bounded,
       * not by one read again (which may have changed meanwhile). */
      if (ok && !file_io_judge(h->io, judged)) {
        BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
        bdrv_smif_close(h);
        return nullptr;
      }
      uint8_t magic[4] = {};
      if (!ok && os_file_pread(h->files[0].file, magic, sizeof magic, 0) == sizeof magic &&
          memcmp(magic, "QFI\xfb", sizeof magic) == 0) {
        BD_ERR(ctx, VERR_NOT_SUPPORTED, "qcow images of this kind (header, table layout, codec or cluster size over "
               "%llu bytes) are not served", static_cast<unsigned long long>(smif_grain::kMaxUnit));
        bdrv_smif_close(h);
        return nullptr;
      }
    }
    if (ops->id == SMIF_VHDI && !vhdx_metadata_bounded(h->files[0])) {
      BD_ERR(ctx, VERR_NOT_SUPPORTED, "VHDX metadata items over %llu bytes or outside their region are not served",
             static_cast<unsigned long long>(kMaxVhdxMetadataItem));
      bdrv_smif_close(h);
      return nullptr;
    }
    if (ops->id == SMIF_VMDK && !vmdk_descriptor_bounded(h->files[0], h->io)) {
      BD_ERR(ctx, VERR_NOT_SUPPORTED, "VMDK descriptors over %llu bytes are not served",
             static_cast<unsigned long long>(kMaxVmdkDescriptor));
      bdrv_smif_close(h);
      return nullptr;
    }
    if (ops->open_io(h->lib, h->bfio, kLibRead, err.out()) != 1)
      return open_failed(ctx, h, err, "handle_open failed\n");
    h->opened = true;
    if (!ok) {
      BD_ERR(ctx, VERR_NOT_SUPPORTED, "a qcow image that its header does not show is not served");
    } else if (ops->id == SMIF_VMDK) {
      h->grains = smif_grain::create(smif_grain::kVmdk);
      ok = h->grains != nullptr && vmdk_open_extents(ctx, h, path);
      if (h->grains == nullptr) BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
    }
    if (ok && !files_unchanged(ctx, h)) ok = false;
    if (!ok) {
      bdrv_smif_close(h);
      return nullptr;
    }
    return h;
  }
  BD_ERR(ctx, VERR_NOT_SUPPORTED, "image format %s has no open", ops->name);
  bdrv_smif_close(h);
  return nullptr;
}

/* The device's size, sector size and type from the opened image. h, or
 * null once h is closed. */
void *take_geometry(bd_ctx *ctx, smif_handle *h, LibError &err)
{
  const smif_ops *ops = h->ops;
  if (!h->creating) {
    size64_t size = 0;
    if (ops->get_media_size(h->lib, &size, err.out()) != 1) return open_failed(ctx, h, err, "get_msize failed\n");
    /* A cut EWF segment file opens as an empty disk: no image has size 0. */
    if (size == 0 && ops->id == SMIF_EWF) {
      BD_ERR(ctx, VERR_INVALID_FILE_HEAD, "EWF image has media size 0 (truncated or damaged)");
      bdrv_smif_close(h);
      return nullptr;
    }
    h->size = size;
    ctx->size = size;
  }
  if (ops->id == SMIF_EWF) LOGD(BD_TAG, "fsize=%lld ###", static_cast<long long>(ctx->size));
  if (ops->open_extent_data_files != nullptr && ops->open_extent_data_files(h->lib, err.out()) != 1)
    return open_failed(ctx, h, err, "handle_openex failed\n");
  if (ops->get_bytes_per_sector != nullptr) {
    uint32_t bps = 0;
    if (ops->get_bytes_per_sector(h->lib, &bps, err.out()) != 1)
      return open_failed(ctx, h, err, "get_sector_size failed\n");
    ctx->sector_size = bps;
    h->bytes_per_sector = bps;
  }
  /* A created image grows with its writes: as a fixed-size device of size 0
   * the layer would refuse every write. */
  ctx->type = h->creating ? BD_TYPE_FILE : BD_TYPE_BDEV;
  return h;
}

/* The unit caches of the image libraries as built here. None can be sized
 * by its caller; each holds at most this many units, found by reading
 * distinct units until the library's memory stopped growing. */
constexpr uint64_t kQcowClusters = 128;      /* clusters as stored */
constexpr uint64_t kQcowPackedClusters = 64; /* compressed clusters, decoded */
constexpr uint64_t kQcowTables = 64;         /* second-level tables */
constexpr uint64_t kVmdkGrains = 8;          /* of the whole image */
constexpr uint64_t kVmdkTables = 32;         /* of each sparse extent */
constexpr uint64_t kVmdkEntryBytes = 168;    /* held per grain table and directory entry */
constexpr uint64_t kEwfChunks = 8;           /* each held as stored and decoded */
/* libewf holds about 8 bytes per chunk from its open on, and about 128 more
 * for each entry of every chunk table it has read a chunk of, until it is
 * closed: a table is charged when a read first reaches it (see
 * ewf_tables_charged). The driver keeps 8 bytes per chunk found bad. */
constexpr uint64_t kEwfChunkBytes = 9;
constexpr uint64_t kEwfTableEntryBytes = 136;

/* What an open image may come to hold at once, at its unit sizes: its
 * library's caches full, and the driver's check buffers. */
uint64_t open_cost(const smif_handle *h)
{
  uint64_t cost = 0;
  if (h->chunk_size != 0) {
    const uint64_t cs = h->chunk_size;
    cost += kEwfChunks * (cs + smif_ewf::max_stored_chunk(cs)) + smif_ewf::max_stored_chunk(cs) + cs;
    cost += h->covered_chunks * kEwfChunkBytes + (h->bad_count + 2 * (h->table_count + 1)) * sizeof(uint64_t);
  }
  if (h->grains == nullptr) return cost;
  uint64_t grain = 0;
  for (const smif_grain::layout &l : smif_grain::layouts(h->grains)) {
    if (h->ops->id == SMIF_QCOW) {
      /* No cache holds more units than the disk has. */
      const uint64_t units = h->size / l.unit + 1;
      cost += (std::min(kQcowClusters, units) + std::min(kQcowPackedClusters, units)) * l.unit +
              std::min(kQcowTables, l.tables) * l.table_bytes + l.tables * 8;
    } else {
      grain = std::max(grain, l.unit);
      cost += (std::min(kVmdkTables, l.tables) * l.table_entries + l.tables) * kVmdkEntryBytes;
    }
  }
  return cost + kVmdkGrains * grain + smif_grain::buffer_bytes(h->grains);
}

/* A figure of the memory budget in its refusals: MiB, rounded up. */
unsigned long long mib(uint64_t n) { return static_cast<unsigned long long>((n + (1u << 20) - 1) >> 20); }

/* Who holds the part of the memory budget a refusal names, and who may hold
 * it: all open images, or the opens of the client address refused. */
const char *budget_holders(const smif_mem::figures &f)
{
  return f.per_peer ? "the opens of this client address" : "open images";
}
const char *budget_part(const smif_mem::figures &f) { return f.per_peer ? "one address" : "all"; }

/* Charges the open to the process's budget, as an open of its client
 * address, or refuses it with the figures. h, or null once h is closed. */
void *charge_memory(bd_ctx *ctx, smif_handle *h)
{
  if (h->creating) return h;
  const uint64_t cost = open_cost(h);
  smif_mem::figures why{};
  if (!smif_mem::take(h->fds.peer, cost, &why)) {
    BD_ERR(ctx, VERR_NO_MEMORY,
           "image memory budget: this %s image may hold %llu MiB, %s hold %llu MiB of the %llu MiB %s may hold",
           h->ops->name, mib(cost), budget_holders(why), mib(why.held), mib(why.limit), budget_part(why));
    bdrv_smif_close(h);
    return nullptr;
  }
  h->mem_charged = cost;
  return h;
}

void *bdrv_smif_open(const char *url, bdrv_open_req *req)
{
  bd_ctx *ctx = req->ctx;
  const uint32_t oflag = req->oflag;
  if (!g_init_ok) {
    BD_ERR(ctx, VERR_GENERAL_FAILURE, "libyal init failed\n");
    return nullptr;
  }
  char path[STR_URL_BUF_SIZE];
  if (url_get_path(url, path, sizeof path) != 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "url path invalid");
    return nullptr;
  }
  path_clean(path);
  const smif_ops *ops = smif_find_ops(path);
  if (ops == nullptr) {
    BD_ERR(ctx, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
    return nullptr;
  }
  bool create = false;
  int level = 0;
  if (!open_mode(ctx, url, ops, oflag, &create, &level)) return nullptr;
  /* A created image is empty: the window the name asks for is refused
   * before anything at the path is deleted. */
  if (create && bd_window_check(url, 0, ctx->sector_size, &ctx->errp) != 0) return nullptr;
  if (create && !ewf_segment_name_free(ctx, path)) return nullptr;
  if (create && req->vol_idx != 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "vol_idx=%u: a new image has no partitions", req->vol_idx);
    return nullptr;
  }

  auto *h = static_cast<smif_handle *>(os_malloc0(sizeof(smif_handle)));
  if (h == nullptr) {
    BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
    return nullptr;
  }
  h->ops = ops;
  h->oflag = oflag;
  h->creating = create;
  /* The connection that opens names its peer's address in the abort hook it
   * hands down: the image's descriptors and memory are charged to that
   * address. */
  if (const auto *hook = static_cast<const net_abort_ops *>(req->user); hook != nullptr && hook->peer != nullptr)
    str_safecopy_trunc(h->fds.peer, sizeof h->fds.peer, hook->peer);
  LibError err(ops);
  if (ops->initialize(&h->lib, err.out()) != 1) {
    h->lib = nullptr;
    return open_failed(ctx, h, err, "handle_init failed\n");
  }
  if (create) {
    if (const char *step = ewf_create(ctx, h, url, path, level, err); step != nullptr)
      return open_failed(ctx, h, err, step);
  } else if (open_existing(ctx, h, path, err) == nullptr) {
    return nullptr;
  }
  h->opened = true;
  if (take_geometry(ctx, h, err) == nullptr) return nullptr;
  return charge_memory(ctx, h);
}

/* The written bytes, in order, are the image's media data. */
void digest_add(smif_handle *h, const void *buf, uint64_t n)
{
  const auto *p = static_cast<const uint8_t *>(buf);
  for (uint64_t done = 0; done < n;) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(n - done, UINT32_MAX));
    md5_update(&h->md5, p + done, piece);
    sha1_update(&h->sha1, p + done, piece);
    done += piece;
  }
}

/* libewf keeps whole sectors only: a short last sector is completed with
 * zeros, so that its bytes are not lost. The digests stay those of the bytes
 * written, as the source's own digests are. */
void ewf_pad_last_sector(smif_handle *h)
{
  static constexpr uint8_t kZeros[BD_SECTOR_MAX] = {};
  const uint64_t bps = h->bytes_per_sector;
  if (bps == 0 || bps > sizeof kZeros || h->written % bps == 0) return;
  const uint64_t n = bps - h->written % bps;
  LibError err(h->ops);
  const ssize_t got = libewf_handle_write_buffer(h->lib, kZeros, n, err.out());
  if (got != static_cast<ssize_t>(n)) {
    LOGE(BD_TAG, "padding the last sector failed\n");
    log_backtrace(h->ops, err.get(), true);
    if (got <= 0) return;
  }
  h->written += static_cast<uint64_t>(got);
}

/* Stores one digest as a hash value of the image; failures are only logged. */
void store_hash(smif_handle *h, const char *id, const uint8_t *digest, size_t n)
{
  char hex[2 * SHA1_DIGEST_SIZE + 1];
  str_bin2hex(digest, static_cast<int64_t>(n), hex, sizeof hex);
  LibError err(h->ops);
  if (libewf_handle_set_utf8_hash_value(h->lib, reinterpret_cast<const uint8_t *>(id), strlen(id),
                                        reinterpret_cast<const uint8_t *>(hex), 2 * n, err.out()) != 1) {
    LOGE(BD_TAG, "set hash value %s failed\n", id);
    log_backtrace(h->ops, err.get(), true);
  }
}

int bdrv_smif_close(void *hp)
{
  auto *h = static_cast<smif_handle *>(hp);
  if (h == nullptr) return 0;
  if (h->lib != nullptr) {
    if (h->digests) {
      ewf_pad_last_sector(h);
      uint8_t md5[MD5_DIGEST_SIZE];
      uint8_t sha1[SHA1_DIGEST_SIZE];
      md5_final(&h->md5, md5);
      sha1_final(&h->sha1, sha1);
      store_hash(h, "MD5", md5, sizeof md5);
      store_hash(h, "SHA1", sha1, sizeof sha1);
    }
    LibError err(h->ops);
    /* Closing what never opened fails in the library and, in libewf, leaks. */
    if (h->opened && h->ops->close(h->lib, err.out()) != 0) log_backtrace(h->ops, err.get(), true);
    h->ops->free(&h->lib, err.out());
  }
  os_free(h->bad_chunks);
  os_free(h->tables);
  os_free(h->table_charged);
  os_free(h->chunk_in);
  os_free(h->chunk_out);
  smif_grain::close(h->grains);
  libbfio_error_t *err = nullptr;
  if (h->pool != nullptr && libbfio_pool_free(&h->pool, &err) != 1 && err != nullptr) libbfio_error_free(&err);
  if (h->bfio != nullptr && libbfio_handle_free(&h->bfio, &err) != 1 && err != nullptr) libbfio_error_free(&err);
  for (uint32_t i = 0; i < h->file_count; i++) os_file_close(h->files[i].file);
  smif_fds::give_back(&h->fds);
  os_free(h->files);
  const uint64_t charged = h->mem_charged;
  char peer[sizeof h->fds.peer];
  memcpy(peer, h->fds.peer, sizeof peer);
  os_free(h);
  /* Given back, to the address it was charged to, once everything it paid
   * for is freed. */
  smif_mem::give(peer, charged);
  return 0;
}

/* libewf hands out zeros for a chunk that it cannot read or whose checksum
 * fails, and only adds the chunk's sectors to its checksum errors: a read
 * that touches such a range must fail, not deliver the zeros. */
bool ewf_damaged(const smif_handle *h, uint64_t offset, uint64_t n)
{
  LibError err(h->ops);
  uint32_t count = 0;
  if (libewf_handle_get_number_of_checksum_errors(h->lib, &count, err.out()) != 1 || count == 0) return false;
  const uint64_t bps = h->bytes_per_sector != 0 ? h->bytes_per_sector : 512;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t first = 0;
    uint64_t sectors = 0;
    if (libewf_handle_get_checksum_error(h->lib, i, &first, &sectors, err.out()) != 1) return true;
    if (first < (offset + n + bps - 1) / bps && offset / bps < first + sectors) return true;
  }
  return false;
}

/* The chunk tables that a read of chunks [first, last] makes libewf read
 * and keep, charged to the memory budget before it reads them. false, with
 * the device's last error set, when they do not fit: the read fails. */
bool ewf_tables_charged(bd_ctx *ctx, smif_handle *h, uint64_t first, uint64_t last)
{
  const uint64_t *end = h->tables + h->table_count;
  const uint64_t *it = std::upper_bound(static_cast<const uint64_t *>(h->tables), end, first);
  for (size_t t = it == h->tables ? 0 : static_cast<size_t>(it - h->tables) - 1;
       t < h->table_count && h->tables[t] <= last; t++) {
    if (h->table_charged[t]) continue;
    const uint64_t cost = (h->tables[t + 1] - h->tables[t]) * kEwfTableEntryBytes;
    smif_mem::figures why{};
    if (!smif_mem::take(h->fds.peer, cost, &why)) {
      BD_ERR(ctx, VERR_NO_MEMORY,
             "image memory budget: the chunk table of chunk %llu of this ewf image holds %llu MiB, %s hold %llu MiB "
             "of the %llu MiB %s may hold",
             static_cast<unsigned long long>(h->tables[t]), mib(cost), budget_holders(why), mib(why.held),
             mib(why.limit), budget_part(why));
      return false;
    }
    h->table_charged[t] = true;
    h->mem_charged += cost;
  }
  return true;
}

/* libewf copies a whole chunk out of its buffer whatever the chunk's deflate
 * stream produced, and keeps the chunks it decoded: a stream that inflates
 * short, or one changed since (a store through a shared mapping leaves the
 * file's times alone), would hand out heap bytes. Chunk c is read as stored
 * and, when compressed, inflated into chunk_out: it must fill the chunk (the
 * last one of the media: up to the end of the media). 1 for a compressed
 * chunk so decoded, 0 for one not compressed, -1 with the device's last
 * error set. */
int ewf_chunk_decode(bd_ctx *ctx, smif_handle *h, uint64_t c)
{
  const uint64_t cs = h->chunk_size;
  const uint64_t cap = smif_ewf::max_stored_chunk(cs);
  if (h->chunk_out == nullptr) {
    h->chunk_in = static_cast<uint8_t *>(os_malloc(cap));
    h->chunk_out = static_cast<uint8_t *>(os_malloc(cs));
    if (h->chunk_in == nullptr || h->chunk_out == nullptr) {
      os_free(h->chunk_in);
      os_free(h->chunk_out);
      h->chunk_in = h->chunk_out = nullptr;
      BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
      return -1;
    }
  }
  h->kept_chunk = 0;
  LibError err(h->ops);
  int8_t compressed = 0;
  uint8_t sum[4];
  uint32_t checksum = 0;
  int8_t has_sum = 0;
  const ssize_t stored =
      libewf_handle_seek_offset(h->lib, static_cast<off64_t>(c * cs), SEEK_SET, err.out()) < 0
          ? -1
          : libewf_handle_read_chunk(h->lib, h->chunk_in, cap, &compressed, sum, &checksum, &has_sum, err.out());
  if (stored < 0) {
    set_lib_error(ctx, h->ops, err.get(), "chunk read failed", VERR_DEV_IO_ERROR);
    return -1;
  }
  const uint64_t want = std::min(cs, h->size - c * cs);
  /* A stored chunk is the chunk and its checksum. libewf reads a shorter
   * one (the last entry of a table may make it so) as damaged, and keeps
   * a chunk buffer of it past its close, one for every open. */
  if (compressed == 0 && static_cast<uint64_t>(stored) != want + 4) {
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: chunk %llu holds %llu of %llu bytes",
           static_cast<unsigned long long>(c), static_cast<unsigned long long>(stored >= 4 ? stored - 4 : 0),
           static_cast<unsigned long long>(want));
    return -1;
  }
  if (compressed == 0) return 0;
  uLongf got = static_cast<uLongf>(cs);
  const int rc = uncompress(h->chunk_out, &got, h->chunk_in, static_cast<uLong>(stored));
  if (rc != Z_OK || got != want) {
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: chunk %llu %s (%llu of %llu bytes)",
           static_cast<unsigned long long>(c), rc == Z_OK ? "decodes short" : "does not decode",
           static_cast<unsigned long long>(rc == Z_OK ? got : 0), static_cast<unsigned long long>(want));
    return -1;
  }
  h->kept_chunk = c + 1;
  return 1;
}

/* Before libewf reads [at, at + n): every compressed chunk there decodes
 * whole, or libewf does not see it (its decoder is not fit for damaged
 * chunks). The last one decoded stays for ewf_chunks_served. false with the
 * device's last error set. */
bool ewf_chunks_whole(bd_ctx *ctx, smif_handle *h, uint64_t at, uint64_t n)
{
  h->kept_chunk = 0;
  for (uint64_t c = at / h->chunk_size; c <= (at + n - 1) / h->chunk_size; c++) {
    uint64_t kept = h->kept_chunk;
    if (ewf_chunk_decode(ctx, h, c) < 0) return false;
    if (h->kept_chunk == 0) h->kept_chunk = kept; /* c was not compressed: chunk_out still holds kept */
  }
  return true;
}

/* After libewf served reply for [at, at + n): each compressed chunk there is
 * decoded whole from bytes read for this read (the look's decode, or read
 * as stored again), and the reply holds that decode. false with the
 * device's last error set. */
bool ewf_chunks_served(bd_ctx *ctx, smif_handle *h, uint64_t at, uint64_t n, const uint8_t *reply)
{
  const uint64_t cs = h->chunk_size;
  bool ok = true;
  for (uint64_t c = at / cs; ok && c <= (at + n - 1) / cs; c++) {
    if (h->kept_chunk != c + 1) {
      const int rc = ewf_chunk_decode(ctx, h, c);
      if (rc <= 0) {
        ok = rc == 0;
        continue;
      }
    }
    const uint64_t want = std::min(cs, h->size - c * cs);
    const uint64_t lo = std::max(at, c * cs);
    const uint64_t hi = std::min(at + n, c * cs + want);
    if (memcmp(reply + (lo - at), h->chunk_out + (lo - c * cs), hi - lo) != 0) {
      BD_ERR(ctx, VERR_DEV_IO_ERROR, "image file changed while served: chunk %llu", static_cast<unsigned long long>(c));
      ok = false;
    }
  }
  h->kept_chunk = 0; /* nothing decoded for one read serves another */
  return ok;
}

/* The device's last error for what the grain checker found. */
void grain_fault(bd_ctx *ctx, const smif_grain::fault &bad)
{
  const auto unit = static_cast<unsigned long long>(bad.unit_offset);
  if (bad.io_error)
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "image file unreadable at the data of disk offset %llu", unit);
  else if (bad.misplaced)
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: the table of disk offset %llu is not at a cluster boundary", unit);
  else if (bad.differs)
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "image file changed while served: the cluster at disk offset %llu", unit);
  else if (bad.got == UINT64_MAX)
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: compressed data of disk offset %llu does not decode", unit);
  else
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: the cluster at disk offset %llu holds %llu of %llu bytes", unit,
           static_cast<unsigned long long>(bad.got), static_cast<unsigned long long>(bad.want));
}

/* The grain checker's look before a qcow or sparse VMDK read, and its
 * judgement of the reply (see bdrv_image_grain.h); false with the device's
 * last error set. */
bool grains_whole(bd_ctx *ctx, smif_handle *h, uint64_t at, uint64_t n)
{
  smif_grain::fault bad{};
  if (smif_grain::look(h->grains, at, n, &bad) == 0) return true;
  grain_fault(ctx, bad);
  return false;
}

bool grains_served(bd_ctx *ctx, smif_handle *h, uint64_t at, uint64_t n, const uint8_t *reply)
{
  smif_grain::fault bad{};
  if (smif_grain::check(h->grains, at, n, reply, &bad) == 0) return true;
  grain_fault(ctx, bad);
  return false;
}

int64_t bdrv_smif_read(bd_ctx *ctx, void *hp, int64_t offset, void *buf, uint64_t len)
{
  auto *h = static_cast<smif_handle *>(hp);
  if (offset < 0) {
    BD_ERR(ctx, VERR_INVALID_PARAMETER, "offset=%lld invalid", static_cast<long long>(offset));
    return -1;
  }
  const uint64_t at = static_cast<uint64_t>(offset);
  uint64_t n = at < h->size ? h->size - at : 0;
  n = std::min<uint64_t>({n, len, SSIZE_MAX});
  if (n == 0) return 0;
  /* Nothing checked or remembered of a file that changed is used again. */
  if (!files_unchanged(ctx, h, at, at + n)) return -1;
  if (h->chunk_size != 0) {
    const uint64_t first = at / h->chunk_size;
    const uint64_t last = (at + n - 1) / h->chunk_size;
    if (last >= h->covered_chunks) {
      BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: no chunk table entry for chunk %llu",
             static_cast<unsigned long long>(std::max(first, h->covered_chunks)));
      return -1;
    }
    const uint64_t *end = h->bad_chunks + h->bad_count;
    const uint64_t *it = std::lower_bound(static_cast<const uint64_t *>(h->bad_chunks), end, first);
    if (it != end && *it <= last) {
      BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: table entry of chunk %llu out of bounds",
             static_cast<unsigned long long>(*it));
      return -1;
    }
  }
  /* Damaged units are kept from the libraries' decoders; the chunk tables
   * libewf takes in for this read are charged first. */
  if (h->chunk_size != 0 &&
      (!ewf_tables_charged(ctx, h, at / h->chunk_size, (at + n - 1) / h->chunk_size) || !ewf_chunks_whole(ctx, h, at, n)))
    return -1;
  if (h->grains != nullptr && !grains_whole(ctx, h, at, n)) return -1;
  /* Whatever the library leaves unwritten is zeros, never the bytes of an
   * earlier request. */
  memset(buf, 0, n);
  LibError err(h->ops);
  const uint64_t short_reads = h->io != nullptr ? h->io->short_reads : 0;
  const ssize_t got = h->ops->read_at(h->lib, buf, n, offset, err.out());
  /* A change while the library read may have given it other bytes than
   * those checked: the reply is dropped. */
  if (!files_unchanged(ctx, h, at, at + n)) return -1;
  if (h->io != nullptr && h->io->short_reads != short_reads) {
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: data past the end of the file in offset=%lld len=%llu",
           static_cast<long long>(offset), static_cast<unsigned long long>(n));
    return -1;
  }
  if (got < 0) {
    set_lib_error(ctx, h->ops, err.get(), "read failed", VERR_DEV_IO_ERROR);
    return -1;
  }
  /* Inside the media every byte asked for is the image's: a library that
   * delivers fewer has lost some. */
  if (static_cast<uint64_t>(got) != n) {
    BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: %lld of %llu bytes at offset=%lld", static_cast<long long>(got),
           static_cast<unsigned long long>(n), static_cast<long long>(offset));
    return -1;
  }
  /* What a library served is judged by the bytes the file holds now, read
   * for this reply: never by what was found of the file before. */
  const auto *reply = static_cast<const uint8_t *>(buf);
  if (h->chunk_size != 0 && !ewf_chunks_served(ctx, h, at, n, reply)) return -1;
  if (h->grains != nullptr && !grains_served(ctx, h, at, n, reply)) return -1;
  if (h->ops->id == SMIF_EWF && got > 0 && ewf_damaged(h, at, static_cast<uint64_t>(got))) {
    BD_ERR(ctx, VERR_IO_CRC, "damaged image data (checksum error) in offset=%lld len=%lld",
           static_cast<long long>(offset), static_cast<long long>(got));
    return -1;
  }
  return got;
}

/* libewf cannot seek inside the chunk it is filling, and a chunk written out
 * of order spoils the image at close: only the next byte can be written. */
int64_t bdrv_smif_write(bd_ctx *ctx, void *hp, int64_t offset, const void *buf, uint64_t len)
{
  auto *h = static_cast<smif_handle *>(hp);
  if (!h->creating) {
    BD_ERR(ctx, VERR_ACCESS_DENIED, "Only read-only operations are supported");
    return -1;
  }
  if (offset < 0 || static_cast<uint64_t>(offset) != h->written) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "EWF images are written sequentially: offset=%lld, next=%llu",
           static_cast<long long>(offset), static_cast<unsigned long long>(h->written));
    return -1;
  }
  LibError err(h->ops);
  const ssize_t got = libewf_handle_write_buffer(h->lib, buf, std::min<uint64_t>(len, SSIZE_MAX), err.out());
  if (got < 0) {
    log_backtrace(h->ops, err.get(), false);
    set_lib_error(ctx, h->ops, err.get(), "write failed");
    return -1;
  }
  digest_add(h, buf, static_cast<uint64_t>(got));
  h->written += static_cast<uint64_t>(got);
  return got;
}

int64_t bdrv_smif_size(bd_ctx *, void *hp) { return static_cast<int64_t>(static_cast<smif_handle *>(hp)->size); }

int bdrv_smif_ioctl(bd_ctx *ctx, void *hp, uint32_t code, void *arg, uint32_t arglen)
{
  auto *h = static_cast<smif_handle *>(hp);
  switch (code) {
    case BD_IOCTL_FINISH:
      return 0;
    case BD_IOCTL_GET_PACK_TYPE:
      if (arg == nullptr || arglen < sizeof(uint32_t)) break;
      *static_cast<uint32_t *>(arg) = 0;
      return 0;
    case BD_IOCTL_GET_DRV_INFO: {
      if (arg == nullptr || arglen < sizeof(os_file_info_t)) break;
      auto *info = static_cast<os_file_info_t *>(arg);
      info->type = h->creating ? BD_TYPE_FILE : BD_TYPE_BDEV;
      info->size = static_cast<int64_t>(h->size);
      info->offset = 0;
      info->block_size = static_cast<int32_t>(ctx->sector_size);
      str_sprintf_s(info->media_name, sizeof info->media_name, "bd_type=%s", h->ops->name);
      return 0;
    }
    default:
      break;
  }
  BD_ERR(ctx, VERR_NOT_SUPPORTED, "Not supported.");
  return -1;
}

constexpr bdrv_ops kSmifDrv = {
    .type = BDRV_SMIF,
    .plugin = nullptr,
    .name = "smif",
    .probe = bdrv_smif_probe,
    .open = bdrv_smif_open,
    .close = bdrv_smif_close,
    .read = bdrv_smif_read,
    .readz = nullptr,
    .write = bdrv_smif_write,
    .writez = nullptr,
    .size = bdrv_smif_size,
    .ioctl = bdrv_smif_ioctl,
};

}  // namespace

extern "C" const bdrv_ops *bdrv_smif_drv(void)
{
  static std::once_flag once;
  std::call_once(once, [] { g_init_ok = libyal_smif_init(); });
  return &kSmifDrv;
}
