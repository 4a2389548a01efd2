/* Linux md superblocks (1.2, 1.1, 1.0 and 0.90) found on the members of a
 * "raid_mdadm" set: geometry, roles and data offsets come from them. Members
 * must belong to one set and be current; stale or recovering members are
 * treated as missing so that no out-of-date copy is ever served. */
#include <string.h>

#include "liblog/log2.h"
#include "libpal/memory/mem_le.h"
#include "libraid/raid_int.h"

namespace {

constexpr uint32_t kMdMagic = 0xa92b4efc;

/* md's checksum: 32-bit words summed into 64 bits, folded once. */
uint32_t md_csum(const uint8_t *buf, size_t len, size_t csum_at)
{
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= len; i += 4) sum += i == csum_at ? 0 : mem_get_le32(buf + i);
  if (len - i == 2) sum += mem_get_le16(buf + i);
  return static_cast<uint32_t>((sum & 0xffffffffu) + (sum >> 32));
}

/* Agreement of a later member with the set, in the order the messages go. */
int agree(raid_ctx *set, const mdadm_probe_info &a, const mdadm_probe_info &b)
{
  const char *what = nullptr;
  if (a.version != b.version)
    what = "mdadm metadata version not match";
  else if (a.level != b.level)
    what = "mdadm level not match";
  else if (a.layout != b.layout)
    what = "mdadm layout not match";
  else if (a.raid_disks != b.raid_disks)
    what = "mdadm ndisks not match";
  else if (a.chunk != b.chunk)
    what = "mdadm chunk not match";
  else if (a.comp_size != b.comp_size)
    what = "mdadm sb size not match";
  else if (memcmp(a.uuid, b.uuid, sizeof a.uuid) != 0)
    what = "mdadm set uuid not match";
  if (what == nullptr) return 0;
  ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "%s", what);
  return -1;
}

/* Geometry that the layouts serve correctly; anything else is refused. */
int supported(raid_ctx *set, const mdadm_probe_info &i)
{
  bool ok = true;
  switch (i.level) {
    case -1:
    case 1:
      break;
    case 0:
    case 4:
      ok = i.chunk > 0;
      break;
    case 5:
      ok = i.chunk > 0 && i.layout >= 0 && i.layout <= 3;
      break;
    case 6:
      ok = i.chunk > 0 && ((i.layout >= 0 && i.layout <= 3) || (i.layout >= 16 && i.layout <= 19));
      break;
    case 10:
      ok = i.chunk > 0 && i.layout == 0x102;
      break;
    default:
      ok = false;
  }
  if (ok) return 0;
  ERRP_SET(set->errp, VERR_NOT_SUPPORTED, "mdadm level=%d layout=0x%x chunk=%d not supported", i.level, i.layout,
           i.chunk);
  return -1;
}

/* The member's data area from its superblock, inside the member; the
 * component size that the striped and mirrored levels use must fit in it.
 * Sizes are checked unsigned, before anything is added or divided. */
int check_data_area(raid_ctx *set, int32_t k, const mdadm_probe_info &i)
{
  const uint64_t member = static_cast<uint64_t>(set->dsize[k]);
  const char *path = set->paths[k].c_str();
  if (i.data_offset > member || i.data_size > member - i.data_offset) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "[%s] mdadm data offset %llu + size %llu beyond the member's %llu blocks",
             path, static_cast<unsigned long long>(i.data_offset), static_cast<unsigned long long>(i.data_size),
             static_cast<unsigned long long>(member));
    return -1;
  }
  const uint64_t area = i.data_size != 0 ? i.data_size : member - i.data_offset;
  if (i.level != 0 && i.level != -1 && i.comp_size > area) {
    ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "[%s] mdadm component size %llu beyond the member's data area of %llu",
             path, static_cast<unsigned long long>(i.comp_size), static_cast<unsigned long long>(area));
    return -1;
  }
  set->doff[k] = static_cast<int64_t>(i.data_offset);
  set->dsize[k] = static_cast<int64_t>(area);
  return 0;
}

}  // namespace

int mdadm_parse_sb(const uint8_t *buf, int32_t version, uint64_t byte_offset, mdadm_probe_info *info)
{
  if (mem_get_le32(buf) != kMdMagic || mem_get_le32(buf + 4) != 1) return -1;
  const uint32_t max_dev = mem_get_le32(buf + 220);
  const int32_t raid_disks = static_cast<int32_t>(mem_get_le32(buf + 92));
  const uint32_t dev = mem_get_le32(buf + 160);
  if (max_dev < 1 || max_dev > 1920 || raid_disks < 1 || raid_disks > RAID_MAX_DISKS || dev >= max_dev || dev > 1919)
    return -1;
  if (md_csum(buf, 256 + 2 * max_dev, 216) != mem_get_le32(buf + 216)) return -1;
  /* The superblock must say it is where it was found. */
  if (mem_get_le64(buf + 144) != byte_offset / 512) return -1;
  const uint32_t features = mem_get_le32(buf + 8);
  if (features & 4) return -1; /* reshape in progress */
  const uint16_t role = mem_get_le16(buf + 256 + 2 * dev);
  if (role >= 0xfffe || role >= raid_disks) return -1;
  info->version = version;
  info->level = static_cast<int32_t>(mem_get_le32(buf + 72));
  info->layout = static_cast<int32_t>(mem_get_le32(buf + 76));
  info->comp_size = mem_get_le64(buf + 80);
  info->chunk = static_cast<int32_t>(mem_get_le32(buf + 88));
  info->raid_disks = raid_disks;
  info->data_offset = mem_get_le64(buf + 128);
  info->data_size = mem_get_le64(buf + 136);
  info->dev_number = static_cast<int32_t>(dev);
  info->role = role;
  info->sb_offset = byte_offset;
  memcpy(info->uuid, buf + 16, 16);
  info->events = mem_get_le64(buf + 200);
  info->recovering = (features & 2) != 0 && mem_get_le64(buf + 152) < info->data_size;
  return 0;
}

int mdadm_parse_sb090(const uint8_t *buf, uint64_t byte_offset, mdadm_probe_info *info)
{
  if (mem_get_le32(buf) != kMdMagic || mem_get_le32(buf + 8) != 90) return -1;
  const int32_t raid_disks = static_cast<int32_t>(mem_get_le32(buf + 40));
  const int32_t role = static_cast<int32_t>(mem_get_le32(buf + 3980));
  if (raid_disks < 1 || raid_disks > RAID_MAX_DISKS || role < 0 || role >= raid_disks) return -1;
  if (md_csum(buf, 4096, 152) != mem_get_le32(buf + 152)) return -1;
  const uint32_t state = mem_get_le32(buf + 3984);
  if (state & 1) return -1; /* faulty */
  info->version = 90;
  info->level = static_cast<int32_t>(mem_get_le32(buf + 28));
  info->comp_size = static_cast<uint64_t>(mem_get_le32(buf + 32)) * 2;
  /* Data runs from the member's start up to the superblock. RAID0 and
   * linear sets usually leave the size 0 and use all of it; a size given
   * there limits each member as it does for the other levels. */
  info->data_size = byte_offset / 512;
  if ((info->level == 0 || info->level == -1) && info->comp_size != 0) info->data_size = info->comp_size;
  info->data_offset = 0;
  info->raid_disks = raid_disks;
  info->layout = static_cast<int32_t>(mem_get_le32(buf + 256));
  info->chunk = static_cast<int32_t>(mem_get_le32(buf + 260) / 512);
  info->dev_number = static_cast<int32_t>(mem_get_le32(buf + 3968));
  info->role = role;
  info->sb_offset = byte_offset;
  memcpy(info->uuid, buf + 20, 4);
  memcpy(info->uuid + 4, buf + 52, 12);
  info->events = mem_get_le32(buf + 156) | static_cast<uint64_t>(mem_get_le32(buf + 160)) << 32;
  info->recovering = (state & 4) == 0; /* not yet in sync */
  return 0;
}

int mdadm_init(raid_ctx *set)
{
  mdadm_probe_info infos[RAID_MAX_DISKS];
  bool have[RAID_MAX_DISKS] = {};
  int present = 0;
  for (int32_t k = 0; k < set->nmembers; k++) present += set->disk[k] != nullptr;
  LOGD(RAID_TAG, "present_disks=%d\n", present);
  int first = -1;
  for (int32_t k = 0; k < set->nmembers; k++) {
    if (set->disk[k] == nullptr) {
      LOGD(RAID_TAG, "mdadm_init skip idx=%d map=%d disk=%p\n", k, set->map[k], set->disk[k]);
      continue;
    }
    const int64_t bytes = set->dsize[k] * 512;
    const int64_t off10 = ((bytes - 8192) / 4096) * 4096;
    const int64_t off90 = ((bytes - 65536) / 65536) * 65536;
    LOGD(RAID_TAG, "mdadm probe idx=%d dev_bytes=%lld sb90_off=%lld sb10_off=%lld\n", k, static_cast<long long>(bytes),
         static_cast<long long>(off90), static_cast<long long>(off10));
    const struct {
      int32_t version;
      int64_t off;
    } tries[] = {{12, 4096}, {11, 0}, {10, off10}, {90, off90}};
    mdadm_probe_info info;
    bool found = false;
    for (const auto &t : tries) {
      if (t.off < 0 || t.off + 4096 > bytes) continue;
      /* Whole member sectors: read through the member I/O of role-free k. */
      uint8_t sb[4096];
      const int64_t got = set->ops.pread(set->disk[k], sb, sizeof sb, t.off);
      if (got != static_cast<int64_t>(sizeof sb)) continue;
      const int rc = t.version == 90 ? mdadm_parse_sb090(sb, static_cast<uint64_t>(t.off), &info)
                                     : mdadm_parse_sb(sb, t.version, static_cast<uint64_t>(t.off), &info);
      if (rc == 0) {
        found = true;
        break;
      }
    }
    if (!found) {
      LOGD(RAID_TAG, "mdadm probe idx=%d invalid superblock\n", k);
      ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)");
      return -1;
    }
    if (first < 0) {
      first = k;
      if (supported(set, info) != 0) return -1;
      set->level = info.level;
      set->layout = info.layout;
      set->n = info.raid_disks;
      set->chunk = info.chunk;
      set->md_size = info.comp_size;
      set->md_version = info.version;
      memcpy(set->md_uuid, info.uuid, sizeof set->md_uuid);
      set->has_uuid = true;
      LOGD(RAID_TAG, "level=%d layout=%d chunk=%d size=%lld ndisks=%d metadata=%d.%d\n", info.level, info.layout,
           info.chunk, static_cast<long long>(info.comp_size), info.raid_disks, info.version / 10, info.version % 10);
    } else if (agree(set, infos[first], info) != 0) {
      return -1;
    }
    if (check_data_area(set, k, info) != 0) return -1;
    infos[k] = info;
    have[k] = true;
    LOGD(RAID_TAG, "idx=%d meta=%d.%d sb_off=%lld off=%lld size=%lld dev=%u -> role=%d\n", k, info.version / 10,
         info.version % 10, static_cast<long long>(info.sb_offset), static_cast<long long>(info.data_offset),
         static_cast<long long>(info.data_size), info.dev_number, info.role);
  }
  /* Members behind the newest event count, or still recovering, hold old
   * data: they count as missing. */
  uint64_t newest = 0;
  for (int32_t k = 0; k < set->nmembers; k++) {
    if (have[k] && infos[k].events > newest) newest = infos[k].events;
  }
  for (int32_t r = 0; r < set->n; r++) set->map[r] = -1;
  for (int32_t k = 0; k < set->nmembers; k++) {
    if (!have[k]) continue;
    const mdadm_probe_info &i = infos[k];
    if (i.events < newest || i.recovering) {
      LOGW(RAID_TAG, "idx=%d role=%d events=%llu newest=%llu recovering=%d: taken as missing\n", k, i.role,
           static_cast<unsigned long long>(i.events), static_cast<unsigned long long>(newest), i.recovering ? 1 : 0);
      set->ops.close(set->disk[k]);
      set->disk[k] = nullptr;
      continue;
    }
    if (set->map[i.role] >= 0) {
      ERRP_SET(set->errp, VERR_GENERAL_FAILURE, "mdadm role %d held by two members", i.role);
      return -1;
    }
    set->map[i.role] = k;
  }
  if (set->level == -1) set->level = RAID_LEVEL_JBOD;
  LOGD(RAID_TAG, "done level=%d layout=%d chunk=%d ndisks=%d meta=%d\n", set->level, set->layout, set->chunk, set->n,
       set->md_version);
  return 0;
}
