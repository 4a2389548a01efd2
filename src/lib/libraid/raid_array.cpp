/* The member array of a RAID set: the project keys, opening and checking the
 * members, member I/O by role (data offset and bridging of member sectors
 * larger than 512 bytes), failing a member that is gone, and the engine's
 * size, info, sync and close. */
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libconf/conf.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_handle.h"
#include "libpal/os/posix/os_proc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_guard.h"
#include "libpal/utils/unit_lock.h"
#include "liblog/log2.h"
#include "libraid/raid_int.h"

namespace {

void *file_open(const char *path, uint32_t oflag, void *, errp_t *errp) { return os_file_open2s(path, oflag, 0, errp); }
int file_close(void *h) { return os_file_close2(static_cast<os_file_t *>(h)); }
int file_info(void *h, os_file_info_t *info) { return os_file_get_info(static_cast<os_file_t *>(h), info); }
int64_t file_pwrite(void *h, const void *b, uint64_t n, int64_t o)
{
  return os_file_pwrit(static_cast<os_file_t *>(h), b, n, o);
}
int64_t file_pread(void *h, void *b, uint64_t n, int64_t o)
{
  return os_file_pread(static_cast<os_file_t *>(h), b, n, o);
}
int file_sync(void *h) { return os_file_fsync2(static_cast<os_file_t *>(h)); }
/* The open file itself, whatever name reached it. */
uint64_t file_key(void *h) { return unit_lock_key_of_fd(os_handle_fd(os_file_handle_of(static_cast<os_file_t *>(h)))); }
int64_t file_size(void *h) { return os_file_size(static_cast<os_file_t *>(h)); }
/* A member's storage identity, 0 for a missing member. */
uint64_t member_key(const raid_ctx *set, int32_t m) { return set->disk[m] != nullptr ? set->key[m] : 0; }

/* The member behind a role, or -1 with the reason recorded. */
int32_t member_of(raid_ctx *set, int32_t role, const char *fn)
{
  int32_t m = role;
  if (set->type == RAID_TYPE_MDADM) {
    m = role >= 0 && role < set->n ? set->map[role] : -1;
    if (m < 0) {
      LOGE(RAID_TAG, "idx=%d missing mdadm member\n", role);
      errp_set(set->errp, __FILE__, __LINE__, fn, VERR_GENERAL_FAILURE, "idx=%d missing mdadm member", role);
      return -1;
    }
  }
  if (m >= 0 && m < set->nmembers && set->disk[m] == nullptr && raid_role_failed(set, role)) {
    /* Failed while served (or missing from the project): its bytes are
     * not there to give. */
    errp_set(set->errp, __FILE__, __LINE__, fn, VERR_DEV_IO_ERROR, "member idx=%d has failed", role);
    return -1;
  }
  if (m < 0 || m >= set->nmembers || set->disk[m] == nullptr) {
    LOGE(RAID_TAG, "idx=%d invalid disk\n", role);
    errp_set(set->errp, __FILE__, __LINE__, fn, VERR_GENERAL_FAILURE, "idx=%d invalid disk", role);
    return -1;
  }
  return m;
}

void log_io_error(raid_ctx *set, const char *fn, const char *stage, int32_t role, int32_t m, int64_t block,
                  int32_t count, int64_t lba, int32_t ratio, int64_t offset)
{
  const int code = set->errp != nullptr ? set->errp->code : 0;
  if (m >= 0 && (code == VERR_FILE_NOT_FOUND || code == VERR_PATH_NOT_FOUND || code == VERR_IO_NO_SUCH_DEVICE)) {
    errp_t keep;
    errp_copy(&keep, set->errp);
    disk_array_fail_disk(set, m);
    errp_copy(set->errp, &keep);
  }
  LOGD(RAID_TAG,
       "%s error stage=%s level=%d type=%d idx=%d didx=%d block=%lld count=%d lba=%lld sector=%d ratio=%d "
       "offset=%lld eno=%d err=[%s]\n",
       fn, stage, set->level, set->type, role, m, static_cast<long long>(block), count, static_cast<long long>(lba),
       m >= 0 ? set->dsector[m] : 0, ratio, static_cast<long long>(offset), code, errp_msg(set->errp));
}

/* One member transfer of exactly len bytes: 0, or -1 with the reason. A
 * transfer that moves fewer bytes (a member cut short, a window that ends)
 * is the member's I/O error: what it did not give is not there. */
int xfer(raid_ctx *set, int32_t m, bool write, void *buf, uint64_t len, int64_t off)
{
  raid_t_not_storage = false;
  const int64_t got =
      write ? set->ops.pwrite(set->disk[m], buf, len, off) : set->ops.pread(set->disk[m], buf, len, off);
  if (got < 0) {
    if (set->ops.error != nullptr) set->ops.error(set->disk[m], set->errp);
    if (set->errp != nullptr && set->errp->code == 0) ERRP_SET(set->errp, VERR_FILE_IO_ERROR, nullptr);
    return -1;
  }
  if (static_cast<uint64_t>(got) != len) {
    ERRP_SET(set->errp, VERR_DEV_IO_ERROR, "partial %s: expected %d bytes, got %d bytes", write ? "write" : "read",
             static_cast<int>(len), static_cast<int>(got));
    return -1;
  }
  return 0;
}

/* Member m's blocks [block, block + count) (after the data offset),
 * bridged to its sectors: 0, or -1 with the reason. */
int member_transfer(raid_ctx *set, int32_t role, int32_t m, int64_t block, uint8_t *buf, int32_t count, bool write)
{
  const char *fn = write ? "disk_array_write" : "disk_array_read";
  const int32_t s = set->dsector[m];
  const int32_t r = s / 512;
  int64_t b = block;
  int32_t left = count;
  uint8_t *p = buf;
  auto part = [&](const char *rstage, const char *wstage, int64_t first, int32_t n) -> int {
    /* A piece inside one member sector, through the bounce buffer. Another
     * connection's set over the same member must not write the sector
     * between this read and write: the member's storage is locked. */
    const int64_t sec = first / r;
    const int64_t off = sec * s;
    const size_t in = static_cast<size_t>(first % r) * 512;
    const unit_lock hold(write ? member_key(set, m) : 0, static_cast<uint64_t>(off) / 4096);
    if (xfer(set, m, false, set->bounce, static_cast<uint64_t>(s), off) != 0) {
      log_io_error(set, fn, rstage, role, m, block, count, sec, r, off);
      return -1;
    }
    if (!write) {
      memcpy(p, set->bounce + in, static_cast<size_t>(n) * 512);
      return 0;
    }
    memcpy(set->bounce + in, p, static_cast<size_t>(n) * 512);
    if (xfer(set, m, true, set->bounce, static_cast<uint64_t>(s), off) != 0) {
      log_io_error(set, fn, wstage, role, m, block, count, sec, r, off);
      return -1;
    }
    return 0;
  };
  if (r > 1 && b % r != 0) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, r - b % r));
    if (part(write ? "head-read" : "head", "head-write", b, n) != 0) return -1;
    b += n;
    left -= n;
    p += static_cast<size_t>(n) * 512;
  }
  const int32_t mid = r > 1 ? left - left % r : left;
  if (mid > 0) {
    const int64_t off = (b / r) * s;
    if (xfer(set, m, write, p, static_cast<uint64_t>(mid) * 512, off) != 0) {
      log_io_error(set, fn, "middle", role, m, block, count, b / r, r, off);
      return -1;
    }
    b += mid;
    left -= mid;
    p += static_cast<size_t>(mid) * 512;
  }
  if (left > 0 && part(write ? "tail-read" : "tail", "tail-write", b, left) != 0) return -1;
  return 0;
}

/* Member m failed a transfer for every open of the set, the transfer's
 * error kept (an I/O error to the client): -1. */
int member_fault(raid_ctx *set, int32_t m)
{
  errp_t keep;
  errp_copy(&keep, set->errp);
  if (set->disk[m] != nullptr) disk_array_fail_disk(set, m);
  errp_copy(set->errp, &keep);
  if (set->errp != nullptr) set->errp->code = VERR_DEV_IO_ERROR;
  return -1;
}

/* Whether member m still holds the set's whole data area on it; else it is
 * failed (a write past the end of a file cut short would leave a hole that
 * reads back as zeros, and its lost bytes would never be missed). */
bool member_whole(raid_ctx *set, int32_t m)
{
  if (set->ops.size == nullptr) return true;
  const int64_t now = set->ops.size(set->disk[m]);
  if (now >= set->dend[m]) return true;
  if (now < 0 && set->ops.error != nullptr) set->ops.error(set->disk[m], set->errp);
  if (now >= 0 || set->errp == nullptr || set->errp->code == 0)
    ERRP_SET(set->errp, VERR_DEV_IO_ERROR, "member idx=%d holds %lld bytes, short of the set's data area on it (%lld)",
             m, static_cast<long long>(now), static_cast<long long>(set->dend[m]));
  LOGE(RAID_TAG, "raid%d member idx=%d [%s]: %s\n", set->level, m, set->paths[m].c_str(), errp_msg(set->errp));
  member_fault(set, m);
  return false;
}

int member_io(raid_ctx *set, int32_t role, int64_t block, uint8_t *buf, int32_t count, bool write)
{
  const int32_t m = member_of(set, role, write ? "disk_array_write" : "disk_array_read");
  if (m < 0) return -1;
  if (write) {
    /* Checked before the write (past the end of a member cut short it would
     * leave a hole that reads back as zeros, in this open and in others
     * before they learn of the failure) and after (cut while it wrote). */
    if (!member_whole(set, m)) return -1;
    set->dirty[m] = true;
    if (member_transfer(set, role, m, block + set->doff[m], buf, count, true) != 0) return -1;
    return member_whole(set, m) ? 0 : -1;
  }
  if (member_transfer(set, role, m, block + set->doff[m], buf, count, false) == 0) return 0;
  /* A member that fails a read (an error, fewer bytes) is failed for the
   * whole set, as one that fails a write: the set reads from the others.
   * A nested set that refused for its nesting or a busy stripe is kept, as
   * is a member refused memory (an image's read past its client address's
   * share of the memory budget) or whose read its opener stopped (a
   * connection told to end): its storage is whole, and failing it would
   * fail it for every client for the life of the process. */
  if (set->errp != nullptr && (set->errp->code == VERR_NO_MEMORY || set->errp->code == VERR_STOPPED))
    raid_t_not_storage = true;
  if (raid_t_not_storage) return -1;
  LOGE(RAID_TAG, "raid%d member idx=%d [%s] failed a read: %s\n", set->level, m, set->paths[m].c_str(),
       errp_msg(set->errp));
  return member_fault(set, m);
}

const char *level_text(const raid_ctx *set, char *buf, size_t size)
{
  uint32_t count = 0;
  const raid_option *opts = raid_options(&count);
  for (uint32_t i = 0; i < count; i++) {
    if (opts[i].level == set->level && opts[i].layout == set->layout) return opts[i].name;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (opts[i].level == set->level) return opts[i].name;
  }
  str_sprintf_s(buf, size, "raidX");
  return buf;
}

const char *type_text(const raid_ctx *set)
{
  if (set->type == RAID_TYPE_RAW) return "raw";
  switch (set->md_version) {
    case 10:
      return "mdadm_1.0";
    case 11:
      return "mdadm_1.1";
    case 12:
      return "mdadm_1.2";
    case 90:
      return "mdadm_0.90";
    default:
      return "mdadm_X";
  }
}

/* The values of the "raid_dlist" section as the project's text lists them,
 * each line read by the project reader itself: 0, or -1 when the text cannot
 * be read (also when it is larger than a project file may be). */
int dlist_from_text(const char *project_path, std::vector<std::string> &out)
{
  uint64_t len = 0;
  std::unique_ptr<char, void (*)(void *)> text(static_cast<char *>(conf_file_read(project_path, &len)), os_free);
  if (!text) return -1;
  std::string_view all(text.get(), len);
  auto trim = [](std::string_view v) {
    while (!v.empty() && strchr(" \t\r", v.front()) != nullptr) v.remove_prefix(1);
    while (!v.empty() && strchr(" \t\r", v.back()) != nullptr) v.remove_suffix(1);
    return v;
  };
  bool inside = false;
  while (!all.empty()) {
    const size_t eol = all.find('\n');
    const std::string_view line = trim(all.substr(0, eol));
    all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      inside = trim(line.substr(1, line.find(']') - 1)) == "raid_dlist";
      continue;
    }
    if (!inside) continue;
    std::string one = "[raid_dlist]\n";
    one.append(line);
    conf_handle *c = conf_load_str(one.c_str(), CONF_TYPE_INI);
    if (c == nullptr) return -1;
    str_vector *keys = c->ops->keys(c->handle, "raid_dlist");
    if (keys != nullptr && keys->count == 1) out.emplace_back(conf_get(c, "raid_dlist", keys->items[0], ""));
    if (keys != nullptr) str_vector_free(keys);
    conf_free(c);
  }
  return 0;
}

}  // namespace

extern "C" void raid_disk_ops_default(raid_disk_ops *ops)
{
  *ops = raid_disk_ops{
      file_open, file_close, os_file_last_vperror, file_info, file_pwrite, file_pread, file_sync, file_key, nullptr,
      nullptr,   nullptr,    file_size};
}

bool raid_role_failed(const raid_ctx *set, int32_t role) { return role < 0 || role >= set->n || set->fail[role] != 0; }

extern "C" int raid_init_type_conf(conf_handle *conf, const char *project_path, const char *type, raid_open_req *req)
{
  if (project_path != nullptr && path_is_absolute(project_path)) {
    str_safecopy(req->work_dir, sizeof req->work_dir, project_path);
    path_cut_last(req->work_dir);
  }
  if (strcmp(type, "raid_raw") == 0) {
    req->type = RAID_TYPE_RAW;
    req->chunk = conf_get_size(conf, "raid_conf:chunk", 0x80000);
    if (raid_init_option(conf_get_str(conf, "raid_conf:type", nullptr), req) != 0) return -1;
  } else if (strcmp(type, "raid_mdadm") == 0) {
    req->type = RAID_TYPE_MDADM;
  } else {
    ERRP_SET(req->errp, VERR_GENERAL_FAILURE, "unknown raid type [%s]", type);
    return -1;
  }
  /* Every entry of the section in file order, repeats kept: two missing
   * slots are two members, and two entries under one key name (which the
   * parsed project keeps once) are two members too. */
  std::vector<std::string> entries;
  if (project_path == nullptr || dlist_from_text(project_path, entries) != 0) {
    entries.clear();
    str_vector *keys = conf->ops->keys(conf->handle, "raid_dlist");
    for (uint64_t i = 0; keys != nullptr && i < keys->count; i++)
      entries.emplace_back(conf_get(conf, "raid_dlist", keys->items[i], ""));
    if (keys != nullptr) str_vector_free(keys);
  }
  req->disks = static_cast<char **>(os_malloc0((entries.size() + 1) * sizeof(char *)));
  req->ndisks = 0;
  for (size_t i = 0; req->disks != nullptr && i < entries.size(); i++) {
    if (!entries[i].empty()) req->disks[req->ndisks++] = os_strdup(entries[i].c_str());
  }
  return 0;
}

extern "C" void raid_req_free(raid_open_req *req)
{
  if (req->disks == nullptr) return;
  for (uint32_t i = 0; i < req->ndisks; i++) os_free(req->disks[i]);
  os_free(req->disks);
  req->disks = nullptr;
  req->ndisks = 0;
}

int disk_array_read(raid_ctx *set, int32_t role, int64_t block, void *buf, int32_t count)
{
  return member_io(set, role, block, static_cast<uint8_t *>(buf), count, false);
}

int disk_array_write(raid_ctx *set, int32_t role, int64_t block, const void *buf, int32_t count)
{
  return member_io(set, role, block, const_cast<uint8_t *>(static_cast<const uint8_t *>(buf)), count, true);
}

int disk_array_fail_disk(raid_ctx *set, int32_t m)
{
  if (m < 0 || m >= set->nmembers || set->disk[m] == nullptr) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "idx=%d invalid disk", m);
    return -1;
  }
  raid_mark_failed(set, m);
  LOGW(RAID_TAG, "idx=%d path=[%s] failed\n", m, set->paths[m].c_str());
  raid_shared_fail(set, m);
  raid_debug_dump_ctx(set, "fail_disk");
  return 0;
}

void raid_retire_member(raid_ctx *set, int32_t m)
{
  if (set->disk[m] == nullptr) return;
  /* Writes it acknowledged before it failed are durable only once synced:
   * a sync that fails is the next flush's failure. */
  if (set->dirty[m] && set->ops.sync != nullptr && set->ops.sync(set->disk[m]) < 0) {
    errp_t why{};
    if (set->ops.error != nullptr) set->ops.error(set->disk[m], &why);
    LOGE(RAID_TAG, "idx=%d path=[%s] failed with writes not synced: %s\n", m, set->paths[m].c_str(), errp_msg(&why));
    if (set->unsynced.empty())
      set->unsynced = "member idx=" + std::to_string(m) + " [" + set->paths[m] +
                      "] failed with writes not synced: " + errp_msg(&why);
  }
  set->dirty[m] = false;
  set->ops.close(set->disk[m]);
  set->disk[m] = nullptr;
}

void raid_mark_failed(raid_ctx *set, int32_t m)
{
  raid_retire_member(set, m);
  if (set->type == RAID_TYPE_MDADM) {
    for (int32_t r = 0; r < set->n; r++) {
      if (set->map[r] == m) set->fail[r] = -1;
    }
  } else if (m < set->n) {
    set->fail[m] = -1;
  }
}

/* Each member that took writes since its last sync is synced before it is
 * closed (a sync that fails is logged: no flush is left to report it). */
void raid_close_disks(raid_ctx *set)
{
  for (int32_t m = 0; m < set->nmembers; m++) raid_retire_member(set, m);
}

void raid_debug_dump_ctx(const raid_ctx *set, const char *name)
{
  if (set == nullptr) return;
  int missing = 0;
  for (int32_t r = 0; r < set->n; r++) missing += set->fail[r] != 0;
  LOGD(RAID_TAG,
       "raid dump[%s] type=%d level=%d layout=%d chunk=%d ndisks=%d raid_blocks=%lld sector=%d missing=%d "
       "mdadm_sb=%lld meta=%d\n",
       name, set->type, set->level, set->layout, set->chunk, set->n, static_cast<long long>(set->blocks), set->sector,
       missing, static_cast<long long>(set->md_size), set->md_version);
  for (int32_t m = 0; m < set->nmembers; m++) {
    int32_t role = -1;
    for (int32_t r = 0; r < set->n; r++) {
      if (set->map[r] == m) role = r;
    }
    LOGD(RAID_TAG, "raid dump[%s] idx=%d path=[%s] map=%d _fail=%d sector=%d blocks=%lld off=%lld disk=%p\n", name, m,
         m < static_cast<int32_t>(set->paths.size()) ? set->paths[m].c_str() : "", role,
         role >= 0 ? set->fail[role] : -1, set->dsector[m], static_cast<long long>(set->dsize[m]),
         static_cast<long long>(set->doff[m]), set->disk[m]);
  }
}

namespace {

int check_member_count(raid_ctx *set, int32_t n)
{
  if (n < 1) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "at least one disk is required");
    return -1;
  }
  if (n > RAID_MAX_DISKS) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "max number of disks %d", RAID_MAX_DISKS);
    return -1;
  }
  return 0;
}

/* A member that cannot be opened refuses the set: the reason names the
 * member (its secrets masked), and a member that is not there is a set
 * that cannot be put together, not a name that names nothing. Other
 * reasons keep their code (a member that cannot be written makes a set
 * that cannot be written). */
void member_open_failed(raid_ctx *set, const char *path)
{
  if (set->errp == nullptr) return;
  const int code = set->errp->code;
  const bool absent = code == VERR_FILE_NOT_FOUND || code == VERR_PATH_NOT_FOUND || code == VERR_NOT_FOUND ||
                      code == VERR_IO_NO_SUCH_DEVICE;
  char shown[512];
  url_log_form(path, shown, sizeof shown);
  const std::string reason = errp_msg(set->errp);
  ERRP_SET(set->errp, absent ? VERR_OPEN_FAILED : code, "member [%s]: %s", shown, reason.c_str());
}

/* List entry k: a placeholder, or a member opened relative to the project's
 * directory with its size and sector size taken. */
int open_member(raid_ctx *set, int32_t k, const char *entry)
{
  set->map[k] = -1;
  set->fail[k] = 0;
  set->paths.emplace_back(entry);
  if (strcasecmp(entry, RAID_MISSING_SLOT) == 0) {
    LOGD(RAID_TAG, "disk[%d] placeholder=[%s]\n", k, entry);
    return 0;
  }
  char path[4096];
  if (path_is_absolute(entry) || set->work_dir.empty()) {
    str_safecopy(path, sizeof path, entry);
  } else if (path_join(path, sizeof path, set->work_dir.c_str(), entry) != 0) {
    ERRP_SET(set->errp, VERR_FILENAME_TOO_LONG, "[%s] path too long", entry);
    return -1;
  }
  set->paths[k] = path;
  set->disk[k] = set->ops.open(path, set->oflag, set->user, set->errp);
  if (set->disk[k] == nullptr) {
    LOGD(RAID_TAG, "open [%s] error: %s\n", path, errp_msg(set->errp));
    member_open_failed(set, path);
    return -1;
  }
  os_file_info_t info{};
  if (set->ops.info(set->disk[k], &info) != 0) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "[%s] get_finfo failed", path);
    return -1;
  }
  const int32_t s = info.block_size > 0 ? info.block_size : 512;
  /* The bounce buffer holds one member sector. */
  if (s > 4096 || s % 512 != 0) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "[%s] sector_size=%d not supported", path, s);
    return -1;
  }
  set->dsector[k] = s;
  set->dsize[k] = info.size / 512;
  /* Without an identity from the member, its path names the storage. */
  set->key[k] = set->ops.key != nullptr ? set->ops.key(set->disk[k]) : 0;
  if (set->key[k] == 0) set->key[k] = std::hash<std::string_view>{}(path) | 1;
  if (set->ops.identity == nullptr || set->ops.identity(set->disk[k], &set->ident[k]) != 0 || set->ident[k].key == 0)
    set->ident[k] = raid_leaf{set->key[k], 0, static_cast<uint64_t>(info.size)};
  LOGD(RAID_TAG, "disk[%d] open ok path=[%s] size=%lld sector=%d\n", k, path, static_cast<long long>(set->dsize[k]), s);
  if (set->type == RAID_TYPE_RAW) set->map[k] = k;
  return 0;
}

/* Levels with parity need members beyond it: fewer would open as an empty
 * set or divide by zero. */
int check_geometry(raid_ctx *set)
{
  int32_t need = 1;
  if (set->level == 4 || set->level == 5) need = 2;
  if (set->level == 6) need = 3;
  if (set->level == 10) need = 2;
  if (set->n < need) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "raid%d needs at least %d disks, has %d", set->level, need, set->n);
    return -1;
  }
  return 0;
}

int check_chunk(raid_ctx *set)
{
  if (set->level != 1 && set->level != RAID_LEVEL_JBOD && set->chunk <= 0) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "raid%d chunk of 0 blocks not supported", set->level);
    return -1;
  }
  return 0;
}

/* Roles without a member are failed; more than the level can rebuild (or
 * both halves of a RAID10 pair) refuse the set. */
int check_missing(raid_ctx *set)
{
  int missing = 0;
  for (int32_t r = 0; r < set->n; r++) {
    if (set->map[r] < 0 || set->disk[set->map[r]] == nullptr) {
      set->fail[r] = -1;
      missing++;
    }
  }
  int max_missing = 0;
  if (set->level == 4 || set->level == 5) max_missing = 1;
  if (set->level == 6) max_missing = 2;
  if (set->level == 10) max_missing = set->n / 2;
  if (set->level == 1) max_missing = set->n - 1;
  LOGD(RAID_TAG, "raid[%d] missing disks=%d, max_missing=%d\n", set->level, missing, max_missing);
  if (missing > max_missing) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "missing disks=%d exceeds limit=%d for raid%d", missing, max_missing,
             set->level);
    return -1;
  }
  if (set->level == 10) {
    for (int32_t p = 0; p + 1 < set->n; p += 2) {
      const int lost = (set->fail[p] != 0) + (set->fail[p + 1] != 0);
      if (lost == 2) {
        ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "raid10 degraded invalid, mirror pair %d lost %d disks", p / 2, lost);
        return -1;
      }
    }
  }
  return 0;
}

/* Striped and mirrored members must share one sector size. */
int check_sector_sizes(raid_ctx *set)
{
  if (set->level == RAID_LEVEL_JBOD) return 0;
  int32_t base = -1;
  for (int32_t k = 0; k < set->nmembers; k++) {
    if (set->disk[k] == nullptr) continue;
    if (base < 0) {
      base = k;
    } else if (set->dsector[k] != set->dsector[base]) {
      ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "[%s] idx=%d sector_size mismatch: %d != %d", set->paths[k].c_str(), k,
               set->dsector[k], set->dsector[base]);
      return -1;
    }
  }
  LOGD(RAID_TAG, "raid[%d] sector_size=%d baseline_idx=%d\n", set->level, base >= 0 ? set->dsector[base] : 0, base);
  return 0;
}

}  // namespace

void raid_take_leaves(raid_ctx *set)
{
  constexpr int kMax = 1024;
  set->leaves.assign(static_cast<size_t>(set->nmembers), {});
  set->leaves_whole.assign(static_cast<size_t>(set->nmembers), 1);
  for (int32_t m = 0; m < set->nmembers; m++) {
    if (set->disk[m] == nullptr) continue;
    std::vector<raid_leaf> &out = set->leaves[static_cast<size_t>(m)];
    out.assign(kMax, raid_leaf{});
    int got = set->ops.leaves != nullptr ? set->ops.leaves(set->disk[m], out.data(), kMax) : -1;
    if (got < 0) {
      out[0] = set->ident[m];
      got = 1;
    }
    out.resize(static_cast<size_t>(std::min(got, kMax)));
    out.shrink_to_fit(); /* kept while the set is open: only what it holds */
    set->leaves_whole[static_cast<size_t>(m)] = got <= kMax;
  }
}

/* The leaf storages of member m, at every depth, as taken at open: false
 * when there are more than fit (such a member is too deep to tell apart). */
bool raid_member_leaves(const raid_ctx *set, int32_t m, std::vector<raid_leaf> &out)
{
  if (m < 0 || static_cast<size_t>(m) >= set->leaves.size()) {
    out.clear();
    return true;
  }
  out = set->leaves[static_cast<size_t>(m)];
  return set->leaves_whole[static_cast<size_t>(m)] != 0;
}

bool raid_leaf_overlap(const raid_leaf &a, const raid_leaf &b)
{
  return a.key != 0 && a.key == b.key && a.start < b.start + b.size && b.start < a.start + a.size;
}

namespace {

/* One storage listed twice (by one name or two, directly or inside a nested
 * project) holds two roles' data in one place, each write to one overwriting
 * the other's: such a set reads what its members hold and takes no writes.
 * Disjoint windows of one storage (its partitions) are apart. */
void check_distinct(raid_ctx *set)
{
  std::vector<std::vector<raid_leaf>> leaves(static_cast<size_t>(set->nmembers));
  for (int32_t m = 0; m < set->nmembers; m++) {
    if (set->disk[m] != nullptr && !raid_member_leaves(set, m, leaves[static_cast<size_t>(m)])) {
      set->no_writes = "raid" + std::to_string(set->level) + " member idx=" + std::to_string(m) + " [" + set->paths[m] +
                       "] has too many storages to tell apart";
      return;
    }
  }
  for (int32_t a = 0; a < set->nmembers; a++) {
    for (int32_t b = a + 1; b < set->nmembers; b++) {
      bool same = false;
      for (const raid_leaf &x : leaves[static_cast<size_t>(a)]) {
        for (const raid_leaf &y : leaves[static_cast<size_t>(b)]) same = same || raid_leaf_overlap(x, y);
      }
      if (!same) continue;
      set->no_writes = "raid" + std::to_string(set->level) + " members idx=" + std::to_string(a) + " [" +
                       set->paths[a] + "] and idx=" + std::to_string(b) + " [" + set->paths[b] +
                       "] are one storage";
      LOGD(RAID_TAG, "%s\n", set->no_writes.c_str());
      return;
    }
  }
}

/* Where the set's data area ends on each member, in bytes: the rows each
 * role holds (the capacity over the roles that share it; a jbod member is
 * used whole) past its data offset. */
void data_area_ends(raid_ctx *set)
{
  const int64_t blocks = static_cast<int64_t>(set->blocks);
  int64_t rows = blocks;
  switch (set->level) {
    case 0:
      rows = blocks / set->n;
      break;
    case 4:
    case 5:
      rows = blocks / (set->n - 1);
      break;
    case 6:
      rows = blocks / (set->n - 2);
      break;
    case 10:
      rows = blocks / (set->n / 2);
      break;
    default:
      break;
  }
  for (int32_t r = 0; r < set->n; r++) {
    const int32_t m = set->map[r];
    if (m < 0 || set->disk[m] == nullptr) continue;
    const int64_t held = set->level == RAID_LEVEL_JBOD ? set->dsize[m] : rows;
    set->dend[m] = std::max(set->dend[m], (set->doff[m] + held) * 512);
  }
}

/* Asks each member, once, whether it takes writes: the first that does not
 * names why the set takes none. */
void decide_writes(raid_ctx *set)
{
  if (set->ops.writable == nullptr || !set->no_writes.empty()) return;
  for (int32_t m = 0; m < set->nmembers; m++) {
    if (set->disk[m] == nullptr) continue;
    errp_t why{};
    if (set->ops.writable(set->disk[m], &why) != 0) continue;
    set->no_writes = "raid" + std::to_string(set->level) + " member idx=" + std::to_string(m) +
                     " takes no writes: " + errp_msg(&why);
    LOGD(RAID_TAG, "%s\n", set->no_writes.c_str());
    return;
  }
}

}  // namespace

int raid_check_writable(raid_ctx *set, errp_t *errp)
{
  raid_shared_poll(set);
  /* A member left out would come back with old data that reads as current
   * (no superblock records the write): a set with any member missing takes
   * no writes at all. */
  int missing = 0;
  for (int32_t r = 0; r < set->n; r++) missing += set->fail[r] != 0;
  if (missing > 0) {
    LOGD(RAID_TAG, "raid%d degraded write rejected, missing disks=%d\n", set->level, missing);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "raid%d degraded write not supported, missing disks=%d", set->level,
             missing);
    return -1;
  }
  if (!set->no_writes.empty()) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", set->no_writes.c_str());
    return -1;
  }
  return 0;
}

int disk_array_create(raid_ctx *set, raid_open_req *req)
{
  const int32_t n = static_cast<int32_t>(req->ndisks);
  if (check_member_count(set, n) != 0) return -1;
  set->n = set->nmembers = n;
  LOGD(RAID_TAG, "type=%d disks=%d work_dir=[%s]\n", set->type, n, set->work_dir.c_str());
  {
    const raid_nest_scope members(set);
    for (int32_t k = 0; k < n; k++) {
      if (open_member(set, k, req->disks[k]) != 0) return -1;
    }
  }
  if (set->type == RAID_TYPE_MDADM) {
    LOGD(RAID_TAG, "mdadm_init begin\n");
    if (mdadm_init(set) != 0) return -1;
  }
  raid_take_leaves(set);
  if (check_geometry(set) != 0 || check_chunk(set) != 0 || raid_shared_join(set) != 0 || check_missing(set) != 0 ||
      check_sector_sizes(set) != 0)
    return -1;
  if (raid_calc_capacity(set) != 0) return -1;
  data_area_ends(set);
  check_distinct(set);
  decide_writes(set);
  raid_shared_settle(set);
  if (raid_order_join(set) != 0) return -1;
  LOGD(RAID_TAG, "done level=%d raid_blocks=%lld sector=%d\n", set->level, static_cast<long long>(set->blocks),
       set->sector);
  return 0;
}

extern "C" raid_ctx *raid_open(raid_open_req *req)
{
  auto *set = new (std::nothrow) raid_ctx;
  if (set == nullptr) {
    ERRP_SET(req->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  set->type = req->type;
  set->oflag = req->oflag & ~static_cast<uint32_t>(OS_FILE_TRUNC);
  set->errp = req->errp;
  set->user = req->user;
  set->desc = req->desc;
  if (req->type == RAID_TYPE_RAW) {
    set->level = req->level;
    set->layout = req->layout;
    set->chunk = req->chunk > 0 ? static_cast<int32_t>(std::min<int64_t>(req->chunk / 512, INT32_MAX)) : 64;
  }
  if (req->ndisks == 0) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "no disk list");
    delete set;
    return nullptr;
  }
  LOGD(RAID_TAG, "type=%d level=%d layout=%d chunk=%d disks=%d flag=0x%x work_dir=[%s]\n", set->type, set->level,
       set->layout, set->chunk, req->ndisks, set->oflag, req->work_dir);
  if (req->ops.open == nullptr) raid_disk_ops_default(&req->ops);
  set->ops = req->ops;
  char cwd[4096];
  set->work_dir = req->work_dir[0] != '\0' ? req->work_dir : (os_getcwd(cwd, sizeof cwd) ? cwd : "");
  if (disk_array_create(set, req) != 0) {
    LOGD(RAID_TAG, "failed type=%d level=%d err=[%s]\n", set->type, set->level, errp_msg(set->errp));
    raid_close(set);
    return nullptr;
  }
  char human[64];
  LOGD(RAID_TAG, "type=%d level=%d sector=%d disks=%d blocks=%lld size=%lld (%s)\n", set->type, set->level, set->sector,
       set->n, static_cast<long long>(set->blocks), static_cast<long long>(set->blocks * 512),
       str_size_human_r(set->blocks * 512, 0, human, sizeof human));
  char lv[16], chunk[32];
  str_size_human_r(static_cast<uint64_t>(set->chunk) * 512, 0, chunk, sizeof chunk);
  LOGD(RAID_TAG, "type2=[%s] level2=[%s] chunk2=[%s]\n", type_text(set), level_text(set, lv, sizeof lv), chunk);
  raid_debug_dump_ctx(set, "raid_open_ok");
  return set;
}

extern "C" int raid_close(raid_ctx *set)
{
  if (set == nullptr) return 0;
  LOGD(RAID_TAG, "type=%d level=%d disks=%d raid_blocks=%lld\n", set->type, set->level, set->n,
       static_cast<long long>(set->blocks));
  raid_close_disks(set);
  raid_order_leave(set);
  raid_shared_leave(set);
  delete set;
  return 0;
}

extern "C" int raid_close_engine(void *set) { return raid_close(static_cast<raid_ctx *>(set)); }
extern "C" uint64_t raid_get_size(void *set) { return static_cast<raid_ctx *>(set)->blocks * 512; }
extern "C" uint32_t raid_get_sector_size(void *) { return 512; }

extern "C" uint64_t raid_share_key(void *h)
{
  const auto *set = static_cast<const raid_ctx *>(h);
  return set->shared != nullptr ? set->shared->key : 0;
}

extern "C" int raid_identity(void *h, raid_leaf *id)
{
  const auto *set = static_cast<const raid_ctx *>(h);
  /* A set of one member maps every byte to the same byte of it: it is that
   * member, named another way. */
  const bool through = set->n == 1 && set->nmembers == 1 && set->disk[0] != nullptr && set->doff[0] == 0 &&
                       (set->level == RAID_LEVEL_JBOD || set->level == 0 || set->level == 1);
  if (through) {
    *id = set->ident[0];
  } else {
    *id = raid_leaf{raid_share_key(h), 0, set->blocks * 512};
  }
  return 0;
}

extern "C" int raid_leaves(void *h, raid_leaf *out, int max)
{
  const auto *set = static_cast<const raid_ctx *>(h);
  std::vector<raid_leaf> one;
  int total = 0;
  /* A member failed since still holds the set's bytes: its leaves stay. */
  for (int32_t m = 0; m < set->nmembers; m++) {
    raid_member_leaves(set, m, one);
    for (const raid_leaf &l : one) {
      if (total < max) out[total] = l;
      total++;
    }
  }
  return total;
}

extern "C" int raid_writable(void *h, errp_t *errp)
{
  return raid_check_writable(static_cast<raid_ctx *>(h), errp) == 0 ? 1 : 0;
}

extern "C" int raid_get_info(void *h, char *text, uint32_t size)
{
  auto *set = static_cast<raid_ctx *>(h);
  char lv[16], chunk[32];
  str_size_human_r(static_cast<uint64_t>(set->chunk) * 512, 0, chunk, sizeof chunk);
  str_sprintf_s(text, size, "%s %s chunk=%s disks=%d", type_text(set), level_text(set, lv, sizeof lv), chunk, set->n);
  return 0;
}

extern "C" int raid_sync(void *h)
{
  auto *set = static_cast<raid_ctx *>(h);
  raid_shared_poll(set);
  int rc = 0;
  for (int32_t m = 0; m < set->nmembers; m++) {
    if (set->disk[m] == nullptr || set->ops.sync == nullptr) continue;
    if (set->ops.sync(set->disk[m]) < 0) {
      if (rc == 0 && set->ops.error != nullptr) set->ops.error(set->disk[m], set->errp);
      rc = -1;
    } else {
      set->dirty[m] = false;
    }
  }
  /* A member failed after taking writes that it could not sync: this flush
   * covers them, and they are not durable. Reported once, as a file's
   * failed write-back is. */
  if (!set->unsynced.empty()) {
    if (rc == 0) ERRP_SET(set->errp, VERR_FILE_IO_ERROR, "%s", set->unsynced.c_str());
    set->unsynced.clear();
    rc = -1;
  }
  return rc;
}
