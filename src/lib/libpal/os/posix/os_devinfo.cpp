/* System, volume and device facts from the kernel's own files. A device name
 * only ever selects a directory under the sysfs root, after a check that it
 * is one plain name; no command line is built from it. Operator path only. */
#include "libpal/os/posix/os_devinfo.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/os/os_sysinfo_linux.h"
#include "libpal/pal.h"
#include "libpal/string/path.h"

// Answers questions about mounts, disks and volumes by reading text files below the three roots
// held in a Src. The locate functions turn a device path or number into a kernel name in the sysfs
// block directory, and the mount functions scan the mount table for a path or a device.
// devinfo_fill joins the two, and the C entry points at the end check arguments, build a Src and
// copy results into the caller's buffers. Nothing is cached, so two calls can differ when a mount
// or disk changes between them.
#define TAG "pal"

namespace {

// Equals the size of the path fields of os_mount_t and the room os_statfs_mount_src expects behind
// out, so a change here must be matched in the header.
constexpr size_t kPathSize = 4096;

// Owns copies of the root paths, so the caller's record need not outlive the constructor. Null
// fields fall back one by one: mountinfo can be replaced while sysfs stays live.
struct Src {
  std::string sysfs;
  std::string mountinfo;
  std::string by_label;
  explicit Src(const os_devinfo_src_t *s)
      : sysfs(s && s->sysfs ? s->sysfs : "/sys"),
        mountinfo(s && s->mountinfo ? s->mountinfo : "/proc/self/mountinfo"),
        by_label(s && s->by_label ? s->by_label : "/dev/disk/by-label")
  {
  }
  std::string block() const { return sysfs + "/block"; }
};

// The result is a view into the same bytes and lives no longer than they do.
std::string_view trim(std::string_view s)
{
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

/* Whole contents of a kernel text file (sizes of /proc files read as 0, so
 * read until the end); false when it cannot be opened or read. */
bool read_file(const std::string &path, std::string *out, size_t limit = 1u << 24)
{
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  bool ok = true;
  // The limit is tested before a read, so the text can pass it by up to 4095 bytes. A longer file
  // is cut there and the call still succeeds.
  while (out->size() < limit) {
    ssize_t n = read(fd, buf, sizeof(buf));
    // An interrupted read is repeated; another error ends the loop with false and leaves in out
    // what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

/* One short attribute file of sysfs, trimmed. */
bool read_attr(const std::string &path, std::string *out)
{
  std::string text;
  // The text goes to a local first, so out keeps its old value on failure.
  if (!read_file(path, &text, 4096)) return false;
  *out = std::string(trim(text));
  return true;
}

bool parse_u64(std::string_view s, uint64_t *out)
{
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 a digit 5 still
    // fits (UINT64_MAX), while 6 lowers the bound to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

/* "8:1" into its two numbers. */
bool parse_devno(std::string_view s, uint32_t *major_out, uint32_t *minor_out)
{
  // Both halves are checked before either output is written, so a text such as "8:x" leaves the
  // outputs unchanged.
  size_t colon = s.find(':');
  uint64_t ma, mi;
  if (colon == std::string_view::npos || !parse_u64(s.substr(0, colon), &ma) || !parse_u64(s.substr(colon + 1), &mi) ||
      ma > UINT32_MAX || mi > UINT32_MAX)
    return false;
  *major_out = static_cast<uint32_t>(ma);
  *minor_out = static_cast<uint32_t>(mi);
  return true;
}

// size must be at least 1, since size - 1 would wrap for 0. A longer text is cut at a byte:
// "abcdef" into 4 bytes gives "abc".
void copy_out(char *dst, size_t size, std::string_view s)
{
  size_t n = std::min(s.size(), size - 1);
  memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

/* Mount table fields escape blank, tab, line feed and backslash as "\ooo". */
void copy_unescaped(char *dst, size_t size, std::string_view s)
{
  size_t w = 0;
  for (size_t i = 0; i < s.size() && w + 1 < size; i++) {
    // The first digit stops at 3 so that the value fits one byte: "\040" gives 0 * 64 + 4 * 8 + 0
    // = 32, a blank. A backslash without three such digits behind it is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      dst[w++] = static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      dst[w++] = s[i];
    }
  }
  dst[w] = '\0';
}

/* Labels under /dev/disk/by-label escape unsafe bytes as "\xHH". */
std::string unescape_hex(std::string_view s)
{
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      // The two digits get a string of their own so that strtoul stops after them: "\x20b" gives a
      // blank and then "b", not the number 0x20b.
      out += static_cast<char>(strtoul(std::string(s.substr(i + 2, 2)).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

/* "id parent major:minor root mount-point options [optional...] - type source super-options" */
bool parse_mount_line(std::string_view line, os_mount_t *m)
{
  std::vector<std::string_view> f;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string_view::npos) sp = line.size();
    f.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // Six fixed fields, the dash and the three fields after it make ten, the count of a line without
  // optional fields.
  if (f.size() < 10) return false;
  // Optional fields vary in number, so the dash has to be searched for. In "40 25 8:1 / /data rw
  // shared:7 - ext4 /dev/sda1 rw" index 6 is "shared:7" and dash ends at 7, which makes field 8
  // the type and field 9 the source.
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") dash++;
  if (dash + 2 >= f.size()) return false;
  if (!parse_devno(f[2], &m->major, &m->minor)) return false;
  copy_unescaped(m->root, sizeof(m->root), f[3]);
  copy_unescaped(m->dir, sizeof(m->dir), f[4]);
  copy_unescaped(m->fs_type, sizeof(m->fs_type), f[dash + 1]);
  copy_unescaped(m->source, sizeof(m->source), f[dash + 2]);
  return true;
}

/* Calls fn(mount) for each line of the mount table until it returns true;
 * false when the table cannot be read. */
template <typename Fn>
bool for_each_mount(const Src &src, Fn fn)
{
  std::string text;
  if (!read_file(src.mountinfo, &text)) return false;
  std::string_view all(text);
  // One record serves the whole scan, so fn must copy what it wants to keep.
  os_mount_t m;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    memset(&m, 0, sizeof(m));
    // A line that does not parse is skipped without ending the scan.
    if (parse_mount_line(line, &m) && fn(m)) break;
  }
  return true;
}

// Compares whole components: "/mnt/data" holds "/mnt/data/x" but not "/mnt/database". The root
// needs its own case, because the character behind it in "/etc" is "e" and not a slash.
bool is_under(std::string_view dir, std::string_view path)
{
  if (dir == "/") return !path.empty() && path[0] == '/';
  if (path.substr(0, dir.size()) != dir) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// Follows symbolic links, which the entries of /sys/block are; a dangling link counts as missing.
bool exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

/* One kernel block device name: a plain name, never a path. */
bool valid_kernel_name(std::string_view name)
{
  // These tests keep a name inside the directory it is appended to. The length limit matches the
  // name field of os_devinfo_t, so copy_out does not shorten an accepted name.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.size() < sizeof(os_devinfo_t{}.name);
}

/* Directory names of dir, sorted; empty when it cannot be listed. */
std::vector<std::string> list_dir(const std::string &dir)
{
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  for (struct dirent *de; (de = readdir(d)) != nullptr;) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  closedir(d);
  // readdir promises no order; sorting makes the first match and the device listing repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Result of the locate functions. For a whole disk name and disk are equal; a partition's
// directory lies below that of its disk, as devinfo_fill builds it.
struct Located {
  std::string name; /* kernel name */
  std::string disk;
  bool partition = false;
};

/* A kernel name in /sys/block: a disk, or a partition below one. */
bool locate_name(const Src &src, const std::string &name, Located *out)
{
  if (!valid_kernel_name(name)) return false;
  const std::string block = src.block();
  // Partitions do not appear at this level, so "sda1" fails here and is found below as
  // "sda/sda1/partition".
  if (exists(block + "/" + name + "/size")) {
    *out = {name, name, false};
    return true;
  }
  for (const std::string &disk : list_dir(block)) {
    if (exists(block + "/" + disk + "/" + name + "/partition")) {
      *out = {name, disk, true};
      return true;
    }
  }
  return false;
}

/* A device number in /sys/block (nodes under other names, such as
 * /dev/mapper links or /dev/root). */
bool locate_devno(const Src &src, uint32_t ma, uint32_t mi, Located *out)
{
  const std::string block = src.block();
  std::string text;
  uint32_t a, b;
  for (const std::string &disk : list_dir(block)) {
    // a and b are compared after the read and the parse have succeeded, since they hold nothing
    // useful before that.
    if (read_attr(block + "/" + disk + "/dev", &text) && parse_devno(text, &a, &b) && a == ma && b == mi) {
      *out = {disk, disk, false};
      return true;
    }
    for (const std::string &part : list_dir(block + "/" + disk)) {
      const std::string dir = block + "/" + disk + "/" + part;
      if (exists(dir + "/partition") && read_attr(dir + "/dev", &text) && parse_devno(text, &a, &b) && a == ma &&
          b == mi) {
        *out = {part, disk, true};
        return true;
      }
    }
  }
  return false;
}

/* The kernel name behind a device path: "/dev/sda1" is "sda1" and
 * "/dev/cciss/c0d0" is "cciss!c0d0", as sysfs writes it. */
bool locate_path(const Src &src, const char *dev_path, Located *out)
{
  std::string path = dev_path;
  struct stat st;
  bool have_stat = stat(dev_path, &st) == 0;
  char real[kPathSize];
  // Resolving links turns a by-label or by-uuid link into the node whose name sysfs knows. Without
  // a node path stays as given, so a name that sysfs lists is still found.
  if (have_stat && realpath(dev_path, real) != nullptr) path = real;
  constexpr std::string_view dev = "/dev/";
  if (path.compare(0, dev.size(), dev) == 0) {
    std::string name = path.substr(dev.size());
    std::replace(name.begin(), name.end(), '/', '!');
    if (locate_name(src, name, out)) return true;
  }
  // When sysfs does not know the name, the number of the node decides. A regular file or character
  // device ends as not found.
  if (have_stat && S_ISBLK(st.st_mode)) return locate_devno(src, major(st.st_rdev), minor(st.st_rdev), out);
  return false;
}

/* The label whose by-label link points at the kernel name; "" when none. */
std::string label_of(const Src &src, const std::string &name)
{
  char target[kPathSize];
  for (const std::string &entry : list_dir(src.by_label)) {
    // readlink adds no terminator, so one byte is held back for it. Entries that are not links
    // fail here and are skipped.
    ssize_t n = readlink((src.by_label + "/" + entry).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string_view t(target, static_cast<size_t>(n));
    size_t slash = t.rfind('/');
    std::string_view base = slash == std::string_view::npos ? t : t.substr(slash + 1);
    std::string kernel(base);
    std::replace(kernel.begin(), kernel.end(), '/', '!');
    // A link to "../../sda1" has the base name "sda1". When several labels point at one device,
    // the first in sorted order is returned.
    if (kernel == name) return unescape_hex(entry);
  }
  return {};
}

/* The mount of a device: by number (its root mount first), else by source. */
bool mount_of_device(const Src &src, uint32_t ma, uint32_t mi, const std::string &node, os_mount_t *out)
{
  bool found = false, found_root = false;
  for_each_mount(src, [&](const os_mount_t &m) {
    if (m.major == ma && m.minor == mi) {
      // The first match is kept as a fallback, and a later line replaces it when it mounts the
      // root of the file system. With "/sub" mounted first and "/" second the result is the
      // second, and the scan stops there.
      if (!found || (!found_root && strcmp(m.root, "/") == 0)) {
        *out = m;
        found = true;
        found_root = strcmp(m.root, "/") == 0;
      }
      return found_root;
    }
    return false;
  });
  // Some file systems, btrfs among them, show an anonymous device number that matches no block
  // device, but their source still names the node. os_mount_find_dev passes an empty node and so
  // skips this pass.
  if (found || node.empty()) return found;
  for_each_mount(src, [&](const os_mount_t &m) {
    if (node != m.source) return false;
    *out = m;
    found = true;
    return true;
  });
  return found;
}

// Reads attributes one by one. A missing one leaves its field zero or empty (512 for the sector
// size), so a result of 0 does not mean that every field is known.
int devinfo_fill(const Src &src, const Located &loc, os_devinfo_t *out)
{
  memset(out, 0, sizeof(*out));
  const std::string disk_dir = src.block() + "/" + loc.disk;
  const std::string dir = loc.partition ? disk_dir + "/" + loc.name : disk_dir;
  copy_out(out->name, sizeof(out->name), loc.name);
  copy_out(out->disk, sizeof(out->disk), loc.disk);
  out->is_partition = loc.partition ? 1 : 0;

  std::string text;
  uint64_t sectors = 0;
  // A count whose product would wrap is dropped and size stays 0; 2048 units give 1048576 bytes.
  if (read_attr(dir + "/size", &text) && parse_u64(text, &sectors) && sectors <= UINT64_MAX / 512)
    out->size = sectors * 512; /* sysfs counts 512-byte units whatever the sector size */
  if (read_attr(dir + "/dev", &text)) parse_devno(text, &out->major, &out->minor);
  uint64_t ss = 0;
  // The queue and device directories belong to the whole disk, so a partition takes these values
  // from disk_dir.
  out->sector_size =
      read_attr(disk_dir + "/queue/logical_block_size", &text) && parse_u64(text, &ss) && ss > 0 && ss <= UINT32_MAX
          ? static_cast<uint32_t>(ss)
          : 512;
  if (read_attr(disk_dir + "/device/model", &text)) copy_out(out->model, sizeof(out->model), text);
  copy_out(out->label, sizeof(out->label), label_of(src, loc.name));

  std::string node = "/dev/" + loc.name;
  // Offset 5 skips "/dev/"; the rest leaves the sysfs form, so "cciss!c0d0" becomes
  // "/dev/cciss/c0d0", ready to compare with a mount's source.
  std::replace(node.begin() + 5, node.end(), '!', '/');
  auto *m = static_cast<os_mount_t *>(os_malloc(sizeof(os_mount_t)));
  if (m != nullptr) {
    // 0:0 is what remains when the dev file gave no number; the search is then skipped and mounted
    // stays 0.
    if (out->major + out->minor != 0 && mount_of_device(src, out->major, out->minor, node, m)) {
      out->mounted = 1;
      copy_out(out->mnt_dir, sizeof(out->mnt_dir), m->dir);
      copy_out(out->fs_type, sizeof(out->fs_type), m->fs_type);
    }
    os_free(m);
  }
  return 0;
}

int find_path(const Src &src, const char *path, os_mount_t *out)
{
  char parent[kPathSize], canon[kPathSize];
  // A path that does not exist yet is judged by its nearest existing ancestor, so callers can ask
  // where a new file would land.
  os_path_existing_parent(path, parent, sizeof(parent));
  if (realpath(parent, canon) == nullptr) str_safecopy_trunc(canon, sizeof(canon), parent);
  size_t best = 0;
  bool found = false;
  if (!for_each_mount(src, [&](const os_mount_t &m) {
        size_t len = strlen(m.dir);
        // For "/home/u/f" with mounts at "/" and "/home" the lengths are 1 and 5, so "/home" wins.
        // The callback returns false throughout, as a longer or later match may still follow.
        if (is_under(m.dir, canon) && (!found || len >= best)) {
          *out = m;
          best = len;
          found = true;
        }
        return false;
      }))
    return -1;
  if (!found) errno = ENOENT;
  return found ? 0 : -1;
}

// Compares whole paths: "/dev/ram" matches, while "/dev/ram0" is looked up in sysfs.
bool is_memory_device(const char *path)
{
  return strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 || strcmp(path, "/dev/ram") == 0;
}

/* os_mount_t is large; the calls below keep one on the heap. */
struct MountBox {
  // Null when the allocation fails, so users test m before find_path writes through it.
  os_mount_t *m = static_cast<os_mount_t *>(os_malloc0(sizeof(os_mount_t)));
  ~MountBox() { os_free(m); }
};

}  // namespace

extern "C" {

int os_get_info(char *buffer, size_t size)
{
  PL_CHK_ASSERT(buffer && size > 0, -1);
  struct utsname u;
  if (uname(&u) != 0) {
    LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "uname error: ");
    buffer[0] = '\0';
    return -1;
  }
  char version[256];
  os_product_version(nullptr, version, sizeof(version));
  snprintf(buffer, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine, version);
  return 0;
}

int os_path_existing_parent(const char *path, char *out, size_t size)
{
  PL_CHK_ASSERT(path && out && size > 0, 0);
  char work[kPathSize];
  str_safecopy_trunc(work, sizeof(work), path);
  path_strip_tail_sep(work);
  // Cuts one component per round: "/a/b/c" with "/a" alone present becomes "/a/b", then "/a".
  // Errors other than ENOENT end the loop with the path as it stands. A missing "/x" or a missing
  // relative name without a separator runs empty and becomes "/".
  while (work[0] != '\0' && access(work, F_OK) != 0 && errno == ENOENT) {
    char *last = strrchr(work, '/');
    char *back = strrchr(work, '\\');
    if (back != nullptr && (last == nullptr || back > last)) last = back;
    if (last == nullptr)
      work[0] = '\0';
    else
      *last = '\0';
  }
  str_safecopy_trunc(out, size, work[0] != '\0' ? work : "/");
  return 0;
}

int os_mount_find_path(const os_devinfo_src_t *src, const char *path, os_mount_t *out)
{
  PL_CHK_ASSERT(path && out, -1);
  return find_path(Src(src), path, out);
}

int os_mount_find_dev(const os_devinfo_src_t *src, uint32_t major_no, uint32_t minor_no, os_mount_t *out)
{
  PL_CHK_ASSERT(out, -1);
  return mount_of_device(Src(src), major_no, minor_no, std::string(), out) ? 0 : -1;
}

int os_devinfo_get(const os_devinfo_src_t *src, const char *dev_path, os_devinfo_t *out)
{
  PL_CHK_ASSERT(dev_path && out, -1);
  Src s(src);
  Located loc;
  if (!locate_path(s, dev_path, &loc)) {
    memset(out, 0, sizeof(*out));
    errno = ENODEV;
    return -1;
  }
  return devinfo_fill(s, loc, out);
}

char *os_devinfo_list(const os_devinfo_src_t *src)
{
  Src s(src);
  const std::string block = s.block();
  std::string text;
  // Takes the name by value because it rewrites it from the sysfs form to the /dev form.
  auto add = [&text](std::string name) {
    std::replace(name.begin(), name.end(), '!', '/');
    text += "/dev/" + name + "\n";
  };
  for (const std::string &disk : list_dir(block)) {
    if (!valid_kernel_name(disk)) continue;
    add(disk);
    for (const std::string &part : list_dir(block + "/" + disk))
      if (valid_kernel_name(part) && exists(block + "/" + disk + "/" + part + "/partition")) add(part);
  }
  return text.empty() ? nullptr : os_strdup(text.c_str());
}

int os_statfs_mount_src(const os_devinfo_src_t *src, const char *path, char *out)
{
  PL_CHK_ASSERT(path && out, -1);
  MountBox box;
  if (box.m == nullptr || find_path(Src(src), path, box.m) != 0) return -1;
  str_safecopy_trunc(out, kPathSize, box.m->dir);
  return 0;
}

int os_statfs_mount(const char *path, char *out) { return os_statfs_mount_src(nullptr, path, out); }

int os_get_disk_info_src(const os_devinfo_src_t *src, const char *path, os_disk_info *info)
{
  PL_CHK_ASSERT(path && info, -1);
  memset(info, 0, sizeof(*info));
  Src s(src);
  MountBox box;
  if (box.m == nullptr || find_path(s, path, box.m) != 0) return -1;
  struct statvfs v;
  // Asks the mount point rather than path, which need not exist.
  if (statvfs(box.m->dir, &v) != 0) return -1;
  // The counts are in units of f_frsize, with f_bsize standing in when that is 0. f_bavail leaves
  // out blocks reserved for privileged users, so avail_bytes can be below free_bytes.
  uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
  info->state = 0;
  info->name_max = 255;
  info->avail_bytes = unit * v.f_bavail;
  info->free_bytes = unit * v.f_bfree;
  info->total_bytes = unit * v.f_blocks;
  copy_out(info->fs_type, sizeof(info->fs_type), box.m->fs_type);
  Located loc;
  // A volume without a block device, such as tmpfs, normally matches neither way and keeps an
  // empty name.
  if (locate_path(s, box.m->source, &loc) || locate_devno(s, box.m->major, box.m->minor, &loc))
    copy_out(info->volume_name, sizeof(info->volume_name), label_of(s, loc.name));
  return 0;
}

int os_get_disk_info(const char *path, os_disk_info *info) { return os_get_disk_info_src(nullptr, path, info); }

int os_mnt_info_get_src(const os_devinfo_src_t *src, const char *path, const char *key, char *out, size_t size)
{
  PL_CHK_ASSERT(path && key && out && size > 0, 0);
  bool want_dir = strcmp(key, "mnt_dir") == 0;
  if (!want_dir && strcmp(key, "mnt_type") != 0) return 0;
  out[0] = '\0';
  Src s(src);
  auto *info = static_cast<os_devinfo_t *>(os_malloc(sizeof(os_devinfo_t)));
  if (info == nullptr) return 0;
  Located loc;
  // A known device settles the answer: when it is not mounted, out stays empty and the mount point
  // branch is not tried.
  if (locate_path(s, path, &loc) && devinfo_fill(s, loc, info) == 0) {
    if (info->mounted) str_safecopy_trunc(out, size, want_dir ? info->mnt_dir : info->fs_type);
  } else {
    /* A mount point names its volume too. */
    char canon[kPathSize];
    MountBox box;
    // The match is exact: with a mount at "/data", "/data" gets an answer and "/data/x" leaves out
    // empty.
    if (realpath(path, canon) != nullptr && box.m != nullptr && find_path(s, canon, box.m) == 0 &&
        strcmp(box.m->dir, canon) == 0)
      str_safecopy_trunc(out, size, want_dir ? box.m->dir : box.m->fs_type);
  }
  os_free(info);
  return 0;
}

int os_mnt_info_get(const char *path, const char *key, char *out, size_t size)
{
  return os_mnt_info_get_src(nullptr, path, key, out, size);
}

int os_dev_name_get_src(const os_devinfo_src_t *src, char *out, size_t size, const char *dev_path)
{
  PL_CHK_ASSERT(out && size > 0 && dev_path, 0);
  out[0] = '\0';
  if (is_memory_device(dev_path)) {
    str_safecopy_trunc(out, size, "PhysicalMemory");
    return 0;
  }
  Src s(src);
  Located loc;
  // An unknown device also returns 0, so callers must look for an empty text rather than an error.
  if (!locate_path(s, dev_path, &loc)) return 0;
  std::string model;
  if (read_attr(s.block() + "/" + loc.disk + "/device/model", &model)) copy_out(out, size, model);
  return 0;
}

int os_dev_name_get(char *out, size_t size, const char *dev_path)
{
  return os_dev_name_get_src(nullptr, out, size, dev_path);
}

}  // extern "C"
