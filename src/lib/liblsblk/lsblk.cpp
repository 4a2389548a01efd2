/* The system block device lister. Devices come from the kernel's own files
 * through the platform's device-information layer (sysfs, the mount table,
 * the by-label links); only the memory devices are opened. No command runs
 * and no device path reaches a command line. */
#include "liblsblk/lsblk.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/os/os_file.h"

// Builds the device list as text in two stages: the kernel's disks first, then the memory devices,
// which are opened to learn their size. Each device passes a name check against the text written
// so far, so the first stage to list a path decides its lines. The kernel's disks are read into a
// temporary table, walked once for mounted file systems and once for the rest, then released. All
// output goes through one line writer that numbers lines by the running device count and sets a
// lasting failure flag, which makes the final hand-over return null instead of a partial list.
#define TAG "lsblk"

/* A kernel-known device and its facts ("diskutil info" on the other platform). */
struct lsblk_disk {
  char path[512];
  // With 0 the entry stays in the table, but both passes of macos_lsblk skip it.
  int32_t known; /* 1 when its facts could be read */
  os_devinfo_t info;
};

// The array is sized for every line of the kernel's list; count covers the filled front part,
// which is shorter when an overlong path was skipped.
struct lsblk_disks {
  lsblk_disk *items;
  uint32_t count;
};

namespace {

// The second dimension must hold the longest name with its NUL: "/dev/pmem" is 9 characters and
// fills all 10.
constexpr char kMemoryDevices[][10] = {"/dev/ram", "/dev/pmem"};

const os_devinfo_src_t *dev_src(const lsblk_list_t *list) { return list->src != nullptr ? &list->src->dev : nullptr; }

int statvfs_volume(const char *dir, uint64_t *total, uint64_t *free_bytes)
{
  struct statvfs v;
  if (statvfs(dir, &v) != 0) return -1;
  // POSIX counts f_blocks and f_bfree in units of f_frsize; the block size stands in when that is
  // 0. With a unit of 4096, 1000 blocks give 4096000 bytes.
  uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
  *total = unit * v.f_blocks;
  *free_bytes = unit * v.f_bfree;
  return 0;
}

/* One "dev[N].key=[value]" line. Control characters in the value become
 * blanks: a label, model or mount point that holds a line feed must not
 * forge lines of its own (the NBD export list reads device names from here). */
void put_line(lsblk_list_t *list, const char *key, const char *value)
{
  // A longer value is cut at 4095 bytes.
  char clean[4096];
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p && n + 1 < sizeof clean; ++p)
    clean[n++] = (*p < 0x20 || *p == 0x7f) ? ' ' : static_cast<char>(*p);
  clean[n] = '\0';
  char line[sizeof clean + 64];
  // The index is the current count, so all lines of one device must be written before the count
  // goes up. The 64 spare bytes cover the index, the key and the brackets.
  int len = str_sprintf_s(line, sizeof line, "dev[%d].%s=[%s]\n", list->count, key, clean);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof line ||
      str_buf_add(list->text, line, static_cast<size_t>(len)) != 0)
    list->failed = 1;
}

void put_u64(lsblk_list_t *list, const char *key, uint64_t value)
{
  char text[32];
  str_sprintf_s(text, sizeof text, "%lld", static_cast<long long>(value));
  put_line(list, key, text);
}

// An empty value leaves its line out, so a reader must treat a missing key as unknown.
void put_if(lsblk_list_t *list, const char *key, const char *value)
{
  if (value[0] != '\0') put_line(list, key, value);
}

// The result points into the table and is valid until free_disks runs.
const lsblk_disk *find_disk(const lsblk_disks *disks, const char *path)
{
  for (uint32_t i = 0; i < disks->count; i++)
    if (strcmp(disks->items[i].path, path) == 0) return &disks->items[i];
  return nullptr;
}

/* A kernel-known device the server could open: its node exists. Devices of
 * a container, or ones udev has not made, are known to sysfs only. */
bool has_node(const lsblk_list_t *list, const char *path)
{
  const char *dev_dir = list->src != nullptr && list->src->dev_dir != nullptr ? list->src->dev_dir : "/dev";
  constexpr std::string_view kDev = "/dev/";
  const std::string_view p(path);
  if (p.substr(0, kDev.size()) != kDev) return true; /* not a device path: opened when listed */
  // With a dev_dir of "/tmp/d", "/dev/sda1" is looked for as "/tmp/d/sda1".
  const std::string node = std::string(dev_dir) + "/" + std::string(p.substr(kDev.size()));
  struct stat st;
  if (stat(node.c_str(), &st) == 0) return true;
  LOGV(TAG, "open %s no node\n", path);
  return false;
}

void free_disks(lsblk_list_t *list)
{
  if (list->disks == nullptr) return;
  os_free(list->disks->items);
  os_free(list->disks);
  // Clearing the pointer lets the cleanup paths call this again without a double free.
  list->disks = nullptr;
}

}  // namespace

extern "C" {

int lsblk_list_init(lsblk_list_t *list, const lsblk_src_t *src)
{
  PL_CHK_ASSERT(list, -1);
  // Zeroing comes before the buffer is requested, so lsblk_list_free can be called even when this
  // fails. The source record is kept by pointer and must outlive the list.
  memset(list, 0, sizeof *list);
  list->src = src;
  list->text = str_buf_new();
  return list->text != nullptr ? 0 : -1;
}

void lsblk_list_free(lsblk_list_t *list)
{
  if (list == nullptr) return;
  free_disks(list);
  str_buf_free(list->text);
  list->text = nullptr;
}

char *lsblk_list_detach(lsblk_list_t *list)
{
  if (list == nullptr) return nullptr;
  free_disks(list);
  char *text = str_buf_detach(list->text);
  list->text = nullptr;
  if (list->failed) {
    /* A list with a line missing would name the wrong devices. */
    os_free(text);
    return nullptr;
  }
  return text;
}

int lsblk_has_name(const lsblk_list_t *list, const char *path)
{
  PL_CHK_ASSERT(list && path, 0);
  const char *text = list->text != nullptr ? str_buf_data(list->text) : nullptr;
  if (text == nullptr) return 0;
  char needle[4200];
  // The closing bracket and line feed belong to the search text, so "/dev/sda" does not match a
  // listed "/dev/sda1".
  int n = str_sprintf_s(needle, sizeof needle, "].name=[%s]\n", path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof needle) return 0;
  return strstr(text, needle) != nullptr ? 1 : 0;
}

int lsblk_add_dev(lsblk_list_t *list, const char *path, const lsblk_dev_t *record)
{
  PL_CHK_ASSERT(list && list->text && path && record, 0);
  if (lsblk_has_name(list, path)) return 0;
  put_line(list, "name", path);
  put_u64(list, "len", record->size);
  char ssize[16];
  str_sprintf_s(ssize, sizeof ssize, "%d", static_cast<int>(record->sector_size));
  put_line(list, "ssize", ssize);
  if (record->free_bytes != LSBLK_FREE_UNKNOWN) put_u64(list, "free_bytes", record->free_bytes);
  put_if(list, "mnt_type", record->fs_type);
  put_if(list, "mnt_dir", record->mnt_dir);
  put_if(list, "model", record->model);
  // The count rises even after a failed append; the failure flag, not the count, tells whether the
  // text is usable.
  list->count++;
  return list->failed ? 0 : 1;
}

int mac_get_diskutil_info(lsblk_list_t *list)
{
  PL_CHK_ASSERT(list, -1);
  free_disks(list);
  char *text = os_devinfo_list(dev_src(list));
  if (text == nullptr) {
    LOGD(TAG, "os_devinfo_list failed\n");
    return -1;
  }
  // Counting line feeds gives an upper bound for the table, and the loop below consumes exactly
  // one line feed per entry, so it cannot run past the array.
  uint32_t lines = 0;
  for (const char *p = text; *p; ++p)
    if (*p == '\n') lines++;
  auto *disks = static_cast<lsblk_disks *>(os_malloc0(sizeof(lsblk_disks)));
  auto *items = lines ? static_cast<lsblk_disk *>(os_calloc(lines, sizeof(lsblk_disk))) : nullptr;
  // An empty kernel list also ends here, since no array is requested for 0 lines.
  if (disks == nullptr || items == nullptr) {
    os_free(disks);
    os_free(items);
    os_free(text);
    return -1;
  }
  disks->items = items;
  for (char *line = text, *nl; (nl = strchr(line, '\n')) != nullptr; line = nl + 1) {
    *nl = '\0';
    lsblk_disk &d = items[disks->count];
    size_t len = strlen(line);
    // The count stays put, so the next line reuses this slot.
    if (len >= sizeof d.path) continue;
    memcpy(d.path, line, len + 1);
    d.known = os_devinfo_get(dev_src(list), d.path, &d.info) == 0 ? 1 : 0;
    disks->count++;
  }
  os_free(text);
  list->disks = disks;
  return 0;
}

int mac_check_and_add(lsblk_list_t *list, const char *path)
{
  PL_CHK_ASSERT(list && path, 0);
  LOGV(TAG, "open [%s]==>\n", path);
  if (lsblk_has_name(list, path)) return 0;

  const os_devinfo_t *info = nullptr;
  os_devinfo_t *own = nullptr;
  // While the table exists it is the authority: a path missing from it is refused without asking
  // the system again.
  if (list->disks != nullptr) {
    const lsblk_disk *d = find_disk(list->disks, path);
    if (d == nullptr) {
      LOGV(TAG, "open %s not found\n", path);
      return 0;
    }
    if (!d->known) return 0;
    info = &d->info;
  } else {
    /* Without the kernel's list the device's own facts are asked for. */
    own = static_cast<os_devinfo_t *>(os_malloc(sizeof(os_devinfo_t)));
    if (own == nullptr || os_devinfo_get(dev_src(list), path, own) != 0) {
      os_free(own);
      return 0;
    }
    info = own;
  }

  int added = 0;
  /* An empty slot (a loop device with no file, a card reader without a card)
   * has nothing to serve. */
  if (info->size != 0 && has_node(list, path)) {
    // These lines are written directly rather than through lsblk_add_dev, so the entry carries no
    // sector size and no free bytes.
    put_line(list, "name", path);
    put_u64(list, "len", info->size);
    if (info->mounted) {
      put_if(list, "mnt_dir", info->mnt_dir);
      put_if(list, "mnt_type", info->fs_type);
    }
    put_if(list, "model", info->model[0] != '\0' ? info->model : info->label);
    list->count++;
    added = list->failed ? 0 : 1;
    LOGV(TAG, "<==\n");
  }
  // Still null when the facts were borrowed from the table, which the list owns.
  os_free(own);
  return added;
}

void macos_lsblk(lsblk_list_t *list)
{
  PL_CHK_ASSERT(list, );
  const lsblk_src_t *src = list->src;
  const char *mounts = src != nullptr && src->dev.mountinfo != nullptr ? src->dev.mountinfo : "/proc/self/mountinfo";
  // An unreadable mount table is logged but does not stop the listing.
  if (access(mounts, R_OK) != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "getmntinfo");

  // On failure no table is left, so the loops below would dereference null.
  if (mac_get_diskutil_info(list) != 0) return;
  auto volume_stat = src != nullptr && src->volume_stat != nullptr ? src->volume_stat : statvfs_volume;

  /* Mounted file systems first, with the file system's own size and free bytes. */
  lsblk_dev_t *rec = static_cast<lsblk_dev_t *>(os_malloc(sizeof(lsblk_dev_t)));
  // If the record cannot be allocated this pass is skipped, and the next one lists mounted devices
  // with their kernel size.
  for (uint32_t i = 0; rec != nullptr && i < list->disks->count; i++) {
    const lsblk_disk &d = list->disks->items[i];
    if (!d.known || !d.info.mounted || !has_node(list, d.path)) continue;
    uint64_t total = 0, free_bytes = 0;
    // A file system without a usable size is not lost: its device is left for the second pass. One
    // that is listed here gets the file system's total as its length, so a 100 GiB partition
    // holding a 98 GiB file system shows 98 GiB.
    if (volume_stat(d.info.mnt_dir, &total, &free_bytes) != 0 || total == 0) continue;
    // The record is reused, so the previous device's texts must be cleared.
    memset(rec, 0, sizeof *rec);
    rec->size = total;
    rec->free_bytes = free_bytes;
    rec->sector_size = 512;
    str_safecopy_trunc(rec->model, sizeof rec->model, d.info.model);
    str_safecopy_trunc(rec->fs_type, sizeof rec->fs_type, d.info.fs_type);
    str_safecopy_trunc(rec->mnt_dir, sizeof rec->mnt_dir, d.info.mnt_dir);
    lsblk_add_dev(list, d.path, rec);
  }
  os_free(rec);

  // The table must still be present here, as mac_check_and_add takes its facts from it; devices
  // listed by the first pass are turned away by name.
  for (uint32_t i = 0; i < list->disks->count; i++) mac_check_and_add(list, list->disks->items[i].path);
  free_disks(list);
}

int check_and_add(lsblk_list_t *list, const char *path)
{
  PL_CHK_ASSERT(list && path, 0);
  LOGV(TAG, "open [%s]\n", path);
  if (lsblk_has_name(list, path)) return 0;

  os_file_t *f = os_file_open(path, OS_FILE_RDONLY);
  if (f == nullptr) {
    LOGV(TAG, "open %s error: %s\n", path, os_last_error_str());
    return 0;
  }
  os_file_info_t info;
  memset(&info, 0, sizeof info);
  int ok = os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info);
  os_file_close(f);
  if (!ok) {
    LOGV(TAG, "dev get_info failed\n");
    return 0;
  }
  LOGV(TAG, "type=0x%x len=%lld ssize=%d\n", static_cast<unsigned>(info.type), static_cast<long long>(info.size),
       static_cast<int>(info.block_size));
  // The size is signed, so this must precede the cast to unsigned below, where a negative value
  // would become a huge length.
  if (info.size <= 0) {
    LOGV(TAG, "dev len=0 return\n");
    return 0;
  }
  if (info.type == OS_FILE_TYPE_DIR) {
    LOGV(TAG, "dev is dir return\n");
    return 0;
  }

  auto *rec = static_cast<lsblk_dev_t *>(os_malloc0(sizeof(lsblk_dev_t)));
  if (rec == nullptr) return 0;
  rec->size = static_cast<uint64_t>(info.size);
  rec->sector_size = static_cast<uint32_t>(info.block_size);
  str_safecopy_trunc(rec->model, sizeof rec->model, info.media_name);
  os_mnt_info_get_src(dev_src(list), path, "mnt_dir", rec->mnt_dir, sizeof rec->mnt_dir);
  os_mnt_info_get_src(dev_src(list), path, "mnt_type", rec->fs_type, sizeof rec->fs_type);
  // Unknown is the starting value; it is replaced only when a mount point was found and its disk
  // information could be read.
  rec->free_bytes = LSBLK_FREE_UNKNOWN;
  os_disk_info disk;
  if (rec->mnt_dir[0] != '\0' && os_get_disk_info_src(dev_src(list), rec->mnt_dir, &disk) == 0)
    rec->free_bytes = disk.free_bytes;
  int added = lsblk_add_dev(list, path, rec);
  os_free(rec);
  LOGV(TAG, "<==\n");
  return added;
}

char *vdev_add_src(const lsblk_src_t *src)
{
  lsblk_list_t list;
  if (lsblk_list_init(&list, src) != 0) {
    lsblk_list_free(&list);
    return nullptr;
  }
  macos_lsblk(&list);
  // Runs even when the kernel's list could not be read, so memory devices can still be listed
  // alone.
  for (const char *dev : kMemoryDevices) check_and_add(&list, dev);
  return lsblk_list_detach(&list);
}

char *vdev_add(void)
{
  const char *root = os_getenv(LSBLK_ROOT_ENV);
  // A variable that is set but empty counts as unset and selects the live system.
  if (root == nullptr || root[0] == '\0') return vdev_add_src(nullptr);
  // The source record below holds bare pointers into these strings, so they must live until
  // vdev_add_src returns. A root of "/tmp/x" gives "/tmp/x/sys", "/tmp/x/mountinfo" and
  // "/tmp/x/by-label".
  const std::string sysfs = std::string(root) + "/sys", mounts = std::string(root) + "/mountinfo",
                    by_label = std::string(root) + "/by-label";
  // Value initialisation leaves volume_stat and dev_dir null, so sizes still come from statvfs and
  // nodes from /dev.
  lsblk_src_t src = {};
  src.dev = {sysfs.c_str(), mounts.c_str(), by_label.c_str()};
  return vdev_add_src(&src);
}

}  // extern "C"
