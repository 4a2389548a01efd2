/* The disk-image driver "smif": each image format is a row of entry points of
 * its image library (libvmdk, libvhdi, libewf, libsmraw, libqcow), chosen by
 * the file name alone. Every format is read; EWF images can also be created
 * through libewf, which then stores the MD5 and SHA-1 of the written data.
 * A hostile image must not reach the libraries' weak spots: qcow files are
 * read through a file handle of the driver's own, EWF chunk tables are
 * checked at open (bdrv_image_ewf.cpp) before libewf reads a chunk, and the
 * compressed clusters of qcow2 and VMDK images are decoded once by the driver
 * before their library serves them (bdrv_image_grain.cpp). No reply holds a
 * byte the image did not produce: the caller's buffer is zeroed before a
 * library fills it, and a read the library cannot fill fails. */
#include <errno.h>
#include <limits.h>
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
#include <mutex>
#include <string_view>
#include <vector>

#include "libblock/bd_int.h"
#include "libblock/bdrv_image.h"
#include "libblock/bdrv_image_ewf.h"
#include "libblock/bdrv_image_grain.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash.h"
#include "libpal/os/os_fs.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/string/path.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "liblog/log2.h"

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
  /* A single file (vmdk, vhdi, qcow) or a globbed segment set (ewf, smraw). */
  int (*open)(lib_handle *, const char *, int, lib_error **);
  /* A single file read through the driver's own file handle (see file_io). */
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
     libvmdk_error_free, libvmdk_handle_initialize, libvmdk_handle_free, libvmdk_handle_open, nullptr, nullptr, nullptr,
     nullptr, libvmdk_handle_open_extent_data_files, libvmdk_handle_close, libvmdk_handle_get_media_size, nullptr,
     libvmdk_handle_read_buffer_at_offset},
    {SMIF_VHDI, "vhdi", "*.vhd;*.vhdx", libvhdi_get_version, libvhdi_error_sprint, libvhdi_error_backtrace_sprint,
     libvhdi_error_free, libvhdi_file_initialize, libvhdi_file_free, libvhdi_file_open, nullptr, nullptr, nullptr,
     nullptr, nullptr, libvhdi_file_close, libvhdi_file_get_media_size, libvhdi_file_get_bytes_per_sector,
     libvhdi_file_read_buffer_at_offset},
    /* This libewf names its read and write at an offset "random". */
    {SMIF_EWF, "ewf", "*.s01;*.e01;*.ex01", libewf_get_version, libewf_error_sprint, libewf_error_backtrace_sprint,
     libewf_error_free, libewf_handle_initialize, libewf_handle_free, nullptr, nullptr, ewf_glob, libewf_glob_free,
     libewf_handle_open, nullptr, libewf_handle_close, libewf_handle_get_media_size, libewf_handle_get_bytes_per_sector,
     libewf_handle_read_random},
    {SMIF_SMRAW, "smraw", "*.000;*.001", libsmraw_get_version, libsmraw_error_sprint, libsmraw_error_backtrace_sprint,
     libsmraw_error_free, libsmraw_handle_initialize, libsmraw_handle_free, nullptr, nullptr, libsmraw_glob,
     libsmraw_glob_free, libsmraw_handle_open, nullptr, libsmraw_handle_close, libsmraw_handle_get_media_size, nullptr,
     libsmraw_handle_read_buffer_at_offset},
    {SMIF_QCOW, "qcow", "*.qcow;*.qcow2;*.qcow3", libqcow_get_version, libqcow_error_sprint,
     libqcow_error_backtrace_sprint, libqcow_error_free, libqcow_file_initialize, libqcow_file_free, nullptr,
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

struct file_io {
  os_file_t *file; /* null while closed */
  char *path;
  uint64_t size; /* at open: the image does not change while it is served */
  uint64_t pos;
  uint64_t short_reads; /* reads that ran past the end of the file */
  uint64_t stream_at;   /* + 1: the read found to be a whole stream at the end */
};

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
  if (f != nullptr) {
    if (f->file != nullptr) os_file_close(f->file);
    os_free(f->path);
    os_free(f);
  }
  *io = nullptr;
  return 1;
}

/* libbfio clones a handle only for pools, which the driver does not use. */
int file_io_clone(intptr_t **, intptr_t *, libbfio_error_t **) { return -1; }

int file_io_open(intptr_t *io, int access, libbfio_error_t **)
{
  auto *f = reinterpret_cast<file_io *>(io);
  if ((access & LIBBFIO_ACCESS_FLAG_WRITE) != 0) return -1;
  if (f->file != nullptr) return 1;
  f->file = os_file_open(f->path, OS_FILE_RDONLY);
  if (f->file == nullptr) return -1;
  const int64_t size = os_file_size(f->file);
  if (size < 0) {
    os_file_close(f->file);
    f->file = nullptr;
    return -1;
  }
  f->size = static_cast<uint64_t>(size);
  f->pos = 0;
  f->stream_at = 0;
  return 1;
}

int file_io_close(intptr_t *io, libbfio_error_t **)
{
  auto *f = reinterpret_cast<file_io *>(io);
  if (f->file != nullptr) os_file_close(f->file);
  f->file = nullptr;
  return 0;
}

ssize_t file_io_read(intptr_t *io, uint8_t *buf, size_t len, libbfio_error_t **)
{
  auto *f = reinterpret_cast<file_io *>(io);
  if (f->file == nullptr || len > SSIZE_MAX) return -1;
  if (len == 0) return 0;
  size_t have = len;
  if (f->pos >= f->size || len > f->size - f->pos) {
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
    base = static_cast<int64_t>(f->size + kSizeSlack);
  else if (whence != SEEK_SET)
    return -1;
  int64_t to = 0;
  if (__builtin_add_overflow(base, offset, &to) || to < 0) return -1;
  f->pos = static_cast<uint64_t>(to);
  return to;
}

int file_io_exists(intptr_t *io, libbfio_error_t **)
{
  return os_path_type(reinterpret_cast<file_io *>(io)->path) == 1 ? 1 : 0;
}

int file_io_is_open(intptr_t *io, libbfio_error_t **) { return reinterpret_cast<file_io *>(io)->file != nullptr; }

int file_io_get_size(intptr_t *io, size64_t *size, libbfio_error_t **)
{
  auto *f = reinterpret_cast<file_io *>(io);
  if (f->file == nullptr) return -1;
  *size = f->size + kSizeSlack;
  return 1;
}

/* A libbfio handle over path that owns its file_io; null on failure. */
libbfio_handle_t *file_io_handle(const char *path, file_io **out)
{
  auto *f = static_cast<file_io *>(os_malloc0(sizeof(file_io)));
  if (f == nullptr) return nullptr;
  f->path = os_strdup(path);
  libbfio_handle_t *bfio = nullptr;
  libbfio_error_t *err = nullptr;
  if (f->path == nullptr ||
      libbfio_handle_initialize(&bfio, reinterpret_cast<intptr_t *>(f), file_io_free, file_io_clone, file_io_open,
                                file_io_close, file_io_read, file_io_write, file_io_seek, file_io_exists,
                                file_io_is_open, file_io_get_size, LIBBFIO_FLAG_IO_HANDLE_MANAGED, &err) != 1) {
    if (err != nullptr) libbfio_error_free(&err);
    auto *io = reinterpret_cast<intptr_t *>(f);
    file_io_free(&io, nullptr);
    return nullptr;
  }
  *out = f;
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
  smif_grain::checker *grains; /* of a qcow2 or VMDK image with compressed units */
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
  uint8_t *chunk_in;       /* a compressed chunk as stored, and decoded: */
  uint8_t *chunk_out;      /* allocated at the first one checked */
  uint64_t chunk_memo[64]; /* chunk + 1 of chunks found whole */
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
  if (!ruled) {
    LOGE(BD_TAG, "%s\n", text);
    return;
  }
  LOGE(BD_TAG, "%s", kRule);
  LOGE(BD_TAG, "%s", text);
  LOGE(BD_TAG, "%s", kRule);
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

constexpr uint64_t kMaxChunkSectors = 32768;

/* The chunks of an opened EWF image whose table entries libewf must not
 * see (see bdrv_image_ewf.h). 1; -1 with the library's error; -2 with the
 * device's last error set. */
int ewf_check_tables(bd_ctx *ctx, smif_handle *h, char *const *names, int count, LibError &err)
{
  size32_t chunk = 0;
  uint32_t bps = 0;
  if (libewf_handle_get_chunk_size(h->lib, &chunk, err.out()) != 1 ||
      libewf_handle_get_bytes_per_sector(h->lib, &bps, err.out()) != 1)
    return -1;
  /* A read holds buffers of about twice the chunk size here and more in
   * libewf, so the chunk size an image claims is bounded before any is
   * allocated: by the largest chunk an acquisition writes, 32768 sectors. */
  if (bps == 0 || chunk / bps > kMaxChunkSectors || bps > BD_SECTOR_MAX) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "EWF chunks of %u bytes (%u-byte sectors) are not served",
           static_cast<unsigned>(chunk), static_cast<unsigned>(bps));
    return -2;
  }
  h->chunk_size = chunk;
  std::vector<uint64_t> bad;
  const int walked = chunk != 0 ? smif_ewf::bad_chunks(names, count, chunk, &bad, &h->covered_chunks) : -1;
  if (walked == -2) {
    BD_ERR(ctx, VERR_NOT_SUPPORTED, "EWF2 (Ex01) segment files are not supported");
    return -2;
  }
  if (walked != 0) {
    BD_ERR(ctx, VERR_INVALID_FILE_HEAD, "EWF segment files unreadable (chunk size %u)", static_cast<unsigned>(chunk));
    return -2;
  }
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

/* An existing set of segment files, found by the library's glob and opened
 * as one; an EWF set has its tables checked. h, or null once h is closed. */
void *open_set(bd_ctx *ctx, smif_handle *h, const char *path, LibError &err)
{
  const smif_ops *ops = h->ops;
  /* A missing first file: libsmraw's glob leaks on it, and an empty set
   * could not be opened anyway. */
  char **names = nullptr;
  int count = 0;
  if (os_path_type(path) != 1) return not_found(ctx, h, path);
  if (ops->glob(path, strlen(path), &names, &count, err.out()) != 1)
    return open_failed(ctx, h, err, ops->id == SMIF_EWF ? "ewf_glob failed\n" : "smraw_glob failed\n");
  int rc = count > 0 ? ops->open_set(h->lib, names, count, kLibRead, err.out()) : 0;
  if (rc == 1 && ops->id == SMIF_EWF) {
    h->opened = true;
    rc = ewf_check_tables(ctx, h, names, count, err);
  }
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

/* An existing image: a set of files, one file through the driver's own
 * file I/O, or one file by its path. h, or null once h is closed. */
void *open_existing(bd_ctx *ctx, smif_handle *h, const char *path, LibError &err)
{
  const smif_ops *ops = h->ops;
  if (ops->glob != nullptr) return open_set(ctx, h, path, err);
  if (ops->open_io != nullptr) {
    h->bfio = file_io_handle(path, &h->io);
    if (h->bfio == nullptr) {
      BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
      bdrv_smif_close(h);
      return nullptr;
    }
    if (ops->open_io(h->lib, h->bfio, kLibRead, err.out()) != 1)
      return open_failed(ctx, h, err, "handle_open failed\n");
    return h;
  }
  if (ops->open(h->lib, path, kLibRead, err.out()) != 1) return open_failed(ctx, h, err, "handle_open failed\n");
  return h;
}

/* The extent files of a VMDK descriptor are members of the open: the
 * library opens every one at once and keeps it open, so a descriptor that
 * lists thousands would use up the process's descriptors on every open.
 * They are counted before any is opened, against the same number of
 * members one open of a project may reach. */
constexpr int kMaxExtents = 256;

/* true when the descriptor's extents fit; otherwise h is closed. */
bool vmdk_extents_fit(bd_ctx *ctx, smif_handle *h, LibError &err)
{
  int n = 0;
  if (libvmdk_handle_get_number_of_extents(h->lib, &n, err.out()) != 1) {
    open_failed(ctx, h, err, "get_number_of_extents failed\n");
    return false;
  }
  if (n <= kMaxExtents) return true;
  LOGE(BD_TAG, "VMDK descriptor lists %d extents, more than the %d members one open may reach\n", n, kMaxExtents);
  BD_ERR(ctx, VERR_NOT_SUPPORTED, "VMDK descriptor lists %d extents, more than the %d members one open may reach", n,
         kMaxExtents);
  bdrv_smif_close(h);
  return false;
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
  if (ops->id == SMIF_VMDK && !vmdk_extents_fit(ctx, h, err)) return nullptr;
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
  if (!create && (ops->id == SMIF_QCOW || ops->id == SMIF_VMDK)) {
    bool refuse = false;
    h->grains = smif_grain::open(path, ops->id == SMIF_QCOW ? smif_grain::kQcow : smif_grain::kVmdk, &refuse);
    if (refuse) {
      BD_ERR(ctx, VERR_NOT_SUPPORTED, "compressed %s clusters of this kind (codec, table layout or size over %llu "
             "bytes) are not served", ops->name, static_cast<unsigned long long>(smif_grain::kMaxUnit));
      bdrv_smif_close(h);
      return nullptr;
    }
  }
  return take_geometry(ctx, h, err);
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
  os_free(h->chunk_in);
  os_free(h->chunk_out);
  smif_grain::close(h->grains);
  if (h->bfio != nullptr) {
    libbfio_error_t *err = nullptr;
    if (libbfio_handle_free(&h->bfio, &err) != 1 && err != nullptr) libbfio_error_free(&err);
  }
  os_free(h);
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

/* libewf copies a whole chunk out of its buffer whatever the chunk's deflate
 * stream produced. Each compressed chunk in [at, at + n) that was not found
 * whole before is read as stored and inflated here: it must fill the chunk
 * (the last one of the media: up to the end of the media). false with the
 * device's last error set. */
bool ewf_chunks_whole(bd_ctx *ctx, smif_handle *h, uint64_t at, uint64_t n)
{
  const uint64_t cs = h->chunk_size;
  const uint64_t cap = smif_ewf::max_stored_chunk(cs);
  for (uint64_t c = at / cs; c <= (at + n - 1) / cs; c++) {
    uint64_t &memo = h->chunk_memo[c % std::size(h->chunk_memo)];
    if (memo == c + 1) continue;
    if (h->chunk_out == nullptr) {
      h->chunk_in = static_cast<uint8_t *>(os_malloc(cap));
      h->chunk_out = static_cast<uint8_t *>(os_malloc(cs));
      if (h->chunk_in == nullptr || h->chunk_out == nullptr) {
        os_free(h->chunk_in);
        os_free(h->chunk_out);
        h->chunk_in = h->chunk_out = nullptr;
        BD_ERR(ctx, VERR_NO_MEMORY, "Memory allocation failed.");
        return false;
      }
    }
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
      return false;
    }
    if (compressed != 0) {
      const uint64_t want = std::min(cs, h->size - c * cs);
      uLongf got = static_cast<uLongf>(cs);
      const int rc = uncompress(h->chunk_out, &got, h->chunk_in, static_cast<uLong>(stored));
      if (rc != Z_OK || got != want) {
        BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: chunk %llu %s (%llu of %llu bytes)",
               static_cast<unsigned long long>(c), rc == Z_OK ? "decodes short" : "does not decode",
               static_cast<unsigned long long>(rc == Z_OK ? got : 0), static_cast<unsigned long long>(want));
        return false;
      }
    }
    memo = c + 1;
  }
  return true;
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
  if (h->chunk_size != 0 && !ewf_chunks_whole(ctx, h, at, n)) return -1;
  smif_grain::fault bad{};
  if (h->grains != nullptr && smif_grain::check(h->grains, at, n, &bad) != 0) {
    if (bad.io_error)
      BD_ERR(ctx, VERR_DEV_IO_ERROR, "image file unreadable at the compressed data of disk offset %llu",
             static_cast<unsigned long long>(bad.unit_offset));
    else if (bad.got == UINT64_MAX)
      BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: compressed data of disk offset %llu does not decode",
             static_cast<unsigned long long>(bad.unit_offset));
    else
      BD_ERR(ctx, VERR_DEV_IO_ERROR, "damaged image: the cluster at disk offset %llu holds %llu of %llu bytes",
             static_cast<unsigned long long>(bad.unit_offset), static_cast<unsigned long long>(bad.got),
             static_cast<unsigned long long>(bad.want));
    return -1;
  }
  /* Whatever the library leaves unwritten is zeros, never the bytes of an
   * earlier request. */
  memset(buf, 0, n);
  LibError err(h->ops);
  const uint64_t short_reads = h->io != nullptr ? h->io->short_reads : 0;
  const ssize_t got = h->ops->read_at(h->lib, buf, n, offset, err.out());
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
