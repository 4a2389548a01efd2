/* RAID layouts: the md placement of data, P and Q per level and layout as
 * tables, parity and syndrome after writes checked against a reference of
 * md's syndrome written here, reads of missing roles rebuilt, degraded
 * writes refused, and members that fail. Members live in memory. */
#include <string.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libconf/conf.h"
#include "libraid/raid_int.h"

namespace {

/* In-memory members; a member named in g_gone fails every transfer as a
 * device that went away. */
std::map<std::string, std::vector<uint8_t>> g_disks;
std::map<std::string, bool> g_gone;
std::map<std::string, int64_t> g_fake_size; /* size a member claims, beyond what it holds */
std::map<std::string, int64_t> g_bad;       /* a member block whose reads fail: a bad sector */
std::map<std::string, bool> g_no_writes;     /* members that say at open they take no writes */
std::map<std::string, bool> g_write_fails;   /* members that read but fail every write (a full disk) */
std::map<std::string, bool> g_sync_fails;    /* members whose sync fails */
/* Members whose reads are refused for a reason not of their storage, with
 * the code they give: for want of memory (the image driver's read past its
 * client address's share of the memory budget), or stopped by the opener. */
std::map<std::string, int> g_refused;
int g_sector = 512;
std::atomic<int> g_reads{0}; /* member reads */
/* Each new generation of members is new storage (new files): sets of
 * earlier tests, and the failures they recorded, are not these. */
uint64_t g_generation = 0;
std::vector<std::string> g_events; /* "sync /m1", "close /m1", in order */
std::map<std::string, std::string> g_under;  /* a member that reads through another (a cache over it) */
std::map<std::string, raid_ctx *> g_nested;  /* a member that is an open set (a nested project) */
/* A member that is a project of its own: the set is opened with the member
 * and closed with it, as the block layer opens a nested project. */
struct Project {
  std::string option;
  int chunk_blocks;
  std::vector<std::string> names;
};
std::map<std::string, Project> g_projects;

/* Reads of the member named here wait until g_stall_release: a member that
 * hangs while its reader holds a stripe. */
std::string g_stall;
std::mutex g_stall_m;
std::condition_variable g_stall_cv;
bool g_stall_release = false;
std::atomic<int> g_stalled{0};

struct Mem {
  std::string name;
  raid_ctx *set = nullptr; /* the project's set */
  errp_t err{};
};

raid_ctx *open_project(const Project &p, errp_t *errp);

void *m_open(const char *path, uint32_t, void *, errp_t *errp)
{
  const auto project = g_projects.find(path);
  if (project != g_projects.end()) {
    auto *m = new Mem{path};
    m->set = open_project(project->second, &m->err);
    if (m->set == nullptr) {
      errp_copy(errp, &m->err);
      delete m;
      return nullptr;
    }
    return m;
  }
  if (g_disks.count(path) == 0 && g_nested.count(path) == 0) {
    ERRP_SET(errp, VERR_FILE_NOT_FOUND, "no member %s", path);
    return nullptr;
  }
  return new Mem{path};
}
int m_close(void *h)
{
  g_events.push_back("close " + static_cast<Mem *>(h)->name);
  raid_close(static_cast<Mem *>(h)->set);
  delete static_cast<Mem *>(h);
  return 0;
}
/* The open set a member is, or null. */
raid_ctx *set_of(void *h)
{
  if (static_cast<Mem *>(h)->set != nullptr) return static_cast<Mem *>(h)->set;
  const auto nested = g_nested.find(static_cast<Mem *>(h)->name);
  return nested != g_nested.end() ? nested->second : nullptr;
}
int m_error(void *h, errp_t *errp)
{
  const std::string &n = static_cast<Mem *>(h)->name;
  if (raid_ctx *set = set_of(h)) {
    errp_copy(errp, set->errp);
    return 0;
  }
  if (const auto refused = g_refused.find(n); refused != g_refused.end()) {
    ERRP_SET(errp, refused->second, "member %s refused the read", n.c_str());
  } else if (g_write_fails[n] && !g_gone[n]) {
    ERRP_SET(errp, VERR_DISK_FULL, "member %s is full", n.c_str());
  } else if (g_bad.count(n) != 0 && !g_gone[n]) {
    ERRP_SET(errp, VERR_FILE_IO_ERROR, "member %s bad sector", n.c_str());
  } else {
    ERRP_SET(errp, VERR_FILE_NOT_FOUND, "member %s gone", n.c_str());
  }
  return 0;
}
int m_info(void *h, os_file_info_t *info)
{
  if (raid_ctx *set = set_of(h)) {
    info->size = static_cast<int64_t>(raid_get_size(set));
    info->block_size = 512;
    return 0;
  }
  const auto fake = g_fake_size.find(static_cast<Mem *>(h)->name);
  info->size =
      fake != g_fake_size.end() ? fake->second : static_cast<int64_t>(g_disks[static_cast<Mem *>(h)->name].size());
  info->block_size = g_sector;
  return 0;
}
int64_t m_io(void *h, void *buf, uint64_t len, int64_t off, bool write)
{
  const std::string &n = static_cast<Mem *>(h)->name;
  if (raid_ctx *set = set_of(h)) return write ? raid_pwrite(set, buf, len, off) : raid_pread(set, buf, len, off);
  if (!write && n == g_stall) {
    std::unique_lock<std::mutex> hold(g_stall_m);
    g_stalled++;
    g_stall_cv.wait(hold, [] { return g_stall_release; });
  }
  const auto gone = g_gone.find(n);
  if (gone != g_gone.end() && gone->second) return -1;
  if (!write && g_refused.count(n) != 0) return -1;
  /* find, not []: writer threads share these maps, and a lookup must not insert. */
  const auto fails = g_write_fails.find(n);
  if (write && fails != g_write_fails.end() && fails->second) return -1;
  if (!write) g_reads++;
  const auto bad = g_bad.find(n);
  if (!write && bad != g_bad.end() && off <= bad->second * 512 && off + static_cast<int64_t>(len) > bad->second * 512)
    return -1;
  EXPECT_EQ(off % g_sector, 0) << "member I/O must be in whole member sectors";
  EXPECT_EQ(len % static_cast<uint64_t>(g_sector), 0u);
  auto &d = g_disks[n];
  /* As a file: a write past the end makes it longer (the gap zeros), a
   * read past it is short. */
  if (write && static_cast<uint64_t>(off) + len > d.size()) d.resize(static_cast<size_t>(off) + len, 0);
  if (static_cast<uint64_t>(off) >= d.size()) return 0;
  len = std::min<uint64_t>(len, d.size() - static_cast<uint64_t>(off));
  if (write) {
    memcpy(d.data() + off, buf, len);
  } else {
    memcpy(buf, d.data() + off, len);
  }
  return static_cast<int64_t>(len);
}
int64_t m_pread(void *h, void *b, uint64_t n, int64_t o) { return m_io(h, b, n, o, false); }
int64_t m_pwrite(void *h, const void *b, uint64_t n, int64_t o) { return m_io(h, const_cast<void *>(b), n, o, true); }
int m_sync(void *h)
{
  const std::string &n = static_cast<Mem *>(h)->name;
  g_events.push_back("sync " + n);
  if (raid_ctx *set = set_of(h)) return raid_sync(set);
  return g_sync_fails[n] ? -1 : 0;
}
int64_t m_size(void *h)
{
  if (raid_ctx *set = set_of(h)) return static_cast<int64_t>(raid_get_size(set));
  const auto fake = g_fake_size.find(static_cast<Mem *>(h)->name);
  return fake != g_fake_size.end() ? fake->second : static_cast<int64_t>(g_disks[static_cast<Mem *>(h)->name].size());
}
int m_identity(void *h, raid_leaf *id)
{
  const std::string &n = static_cast<Mem *>(h)->name;
  if (raid_ctx *set = set_of(h)) return raid_identity(set, id);
  *id = raid_leaf{(std::hash<std::string>{}(n) ^ (g_generation * 0x9E3779B97F4A7C15ull)) | 1, 0, g_disks[n].size()};
  return 0;
}
/* A member's own storage, and the one it reads through when it has one. */
int m_leaves(void *h, raid_leaf *out, int max)
{
  const std::string &n = static_cast<Mem *>(h)->name;
  if (raid_ctx *set = set_of(h)) return raid_leaves(set, out, max);
  const auto under = g_under.find(n);
  const int total = under != g_under.end() ? 2 : 1;
  if (max >= 1) m_identity(h, &out[0]);
  if (max >= 2 && total == 2) {
    Mem src{under->second};
    m_identity(&src, &out[1]);
  }
  return total;
}
int m_writable(void *h, errp_t *errp)
{
  const std::string &n = static_cast<Mem *>(h)->name;
  if (raid_ctx *set = set_of(h)) return raid_writable(set, errp);
  if (!g_no_writes[n]) return 1;
  ERRP_SET(errp, VERR_GENERAL_FAILURE, "member %s is degraded", n.c_str());
  return 0;
}

struct Set {
  errp_t err{};
  raid_ctx *ctx = nullptr;
  ~Set() { raid_close(ctx); }
};

/* A raw set over the members that exist now, listed as `names`. */
raid_ctx *open_names(errp_t *errp, const char *option, int chunk_blocks, std::vector<std::string> names)
{
  raid_open_req req{};
  req.errp = errp;
  req.oflag = OS_FILE_RDWR;
  if (raid_init_option(option, &req) != 0) return nullptr;
  req.type = RAID_TYPE_RAW;
  req.chunk = chunk_blocks * 512;
  req.ops = raid_disk_ops{m_open, m_close, m_error,    m_info,     m_pwrite, m_pread,
                          m_sync, nullptr, m_writable, m_identity, m_leaves, m_size};
  std::vector<char *> list;
  for (auto &nm : names) list.push_back(nm.data());
  req.disks = list.data();
  req.ndisks = static_cast<uint32_t>(names.size());
  strcpy(req.work_dir, "/");
  return raid_open(&req);
}
void attach_names(Set &s, const char *option, int chunk_blocks, std::vector<std::string> names)
{
  s.ctx = open_names(&s.err, option, chunk_blocks, std::move(names));
}
raid_ctx *open_project(const Project &p, errp_t *errp)
{
  return open_names(errp, p.option.c_str(), p.chunk_blocks, p.names);
}

/* A raw set over the members /m0.. that exist now; list entries named in
 * `missing` become placeholders; `reversed` lists them from the last. */
void attach(Set &s, const char *option, int n, int chunk_blocks, std::vector<int> missing = {}, bool reversed = false)
{
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    names.push_back(std::find(missing.begin(), missing.end(), i) != missing.end() ? RAID_MISSING_SLOT
                                                                                  : "/m" + std::to_string(i));
  }
  if (reversed) std::reverse(names.begin(), names.end());
  attach_names(s, option, chunk_blocks, names);
}

/* A raw set of n new members of `blocks` blocks each (each claiming
 * `claim` bytes when that is not 0); names listed in `missing` become
 * placeholders. */
void open_set(Set &s, const char *option, int n, int chunk_blocks, int64_t blocks, std::vector<int> missing = {},
              int64_t claim = 0)
{
  g_disks.clear();
  g_gone.clear();
  g_fake_size.clear();
  g_bad.clear();
  g_no_writes.clear();
  g_write_fails.clear();
  g_sync_fails.clear();
  g_refused.clear();
  g_events.clear();
  g_under.clear();
  g_nested.clear();
  g_projects.clear();
  g_stall.clear();
  g_generation++;
  for (int i = 0; i < n; i++) {
    if (std::find(missing.begin(), missing.end(), i) != missing.end()) continue;
    const std::string name = "/m" + std::to_string(i);
    g_disks[name].assign(static_cast<size_t>(blocks) * 512, 0);
    if (claim != 0) g_fake_size[name] = claim;
  }
  attach(s, option, n, chunk_blocks, missing);
}

/* n new members /m0.. of `blocks` blocks each, nothing else changed. */
void open_set_members(int n, int64_t blocks)
{
  g_disks.clear();
  g_gone.clear();
  g_fake_size.clear();
  g_bad.clear();
  g_no_writes.clear();
  g_write_fails.clear();
  g_sync_fails.clear();
  g_refused.clear();
  g_events.clear();
  g_under.clear();
  g_nested.clear();
  g_projects.clear();
  g_stall.clear();
  g_generation++;
  for (int i = 0; i < n; i++) g_disks["/m" + std::to_string(i)].assign(static_cast<size_t>(blocks) * 512, 0);
}

struct MapCase {
  const char *option;
  int n, chunk;
  int64_t block;
  int member;
  int64_t mblock;
  int parity, q, slot;
};

TEST(RaidLayout, MapsBlocksAsMdDoes)
{
  const MapCase cases[] = {
      {"raid0", 3, 2, 0, 0, 0, -1, -1, 0},       {"raid0", 3, 2, 2, 1, 0, -1, -1, 0},
      {"raid0", 3, 2, 4, 2, 0, -1, -1, 0},       {"raid0", 3, 2, 7, 0, 3, -1, -1, 0},
      {"raid4", 3, 2, 2, 1, 0, 2, -1, 0},        {"raid4", 3, 2, 5, 0, 3, 2, -1, 0},
      {"raid10", 4, 8, 0, 0, 0, 1, -1, 0},       {"raid10", 4, 8, 8, 2, 0, 3, -1, 0},
      {"raid10", 4, 8, 17, 0, 9, 1, -1, 0},      {"raid5_ls", 3, 128, 0, 0, 0, 2, -1, 0},
      {"raid5_ls", 3, 128, 128, 1, 0, 2, -1, 0}, {"raid5_ls", 3, 128, 256, 2, 128, 1, -1, 0},
      {"raid5_la", 3, 1, 2, 0, 1, 1, -1, 0},     {"raid5_la", 3, 1, 3, 2, 1, 1, -1, 0},
      {"raid5_la", 3, 1, 4, 1, 2, 0, -1, 0},     {"raid5_ra", 3, 1, 0, 1, 0, 0, -1, 0},
      {"raid5_ra", 3, 1, 5, 1, 2, 2, -1, 0},     {"raid5_rs", 3, 1, 2, 2, 1, 1, -1, 0},
      {"raid5_rs", 3, 1, 3, 0, 1, 1, -1, 0},     {"raid6_ls", 4, 1, 0, 1, 0, 3, 0, 0},
      {"raid6_ls", 4, 1, 3, 1, 1, 2, 3, 1},      {"raid6_la", 4, 1, 0, 1, 0, 3, 0, 0},
      {"raid6_la", 4, 1, 3, 1, 1, 2, 3, 1},      {"raid6_la", 4, 1, 4, 0, 2, 1, 2, 1},
      {"raid6_la", 4, 1, 5, 3, 2, 1, 2, 0},      {"raid6_ra", 4, 1, 1, 3, 0, 0, 1, 1},
      {"raid6_rs", 4, 1, 0, 2, 0, 0, 1, 0},
  };
  for (const MapCase &c : cases) {
    Set s;
    open_set(s, c.option, c.n, c.chunk, 4096);
    ASSERT_NE(s.ctx, nullptr) << c.option << ": " << errp_msg(&s.err);
    raid_loc loc;
    ASSERT_GT(raid_map_block(s.ctx, c.block, &loc), 0);
    EXPECT_EQ(loc.member, c.member) << c.option << " block " << c.block;
    EXPECT_EQ(loc.mblock, c.mblock) << c.option << " block " << c.block;
    EXPECT_EQ(loc.parity, c.parity) << c.option << " block " << c.block;
    EXPECT_EQ(loc.q, c.q) << c.option << " block " << c.block;
    if (c.q >= 0) {
      EXPECT_EQ(loc.slot, c.slot) << c.option << " block " << c.block;
    }
  }
}

/* The layouts 16-19 have no option name; md sets reach them. */
TEST(RaidLayout, Raid6QOnLastMember)
{
  struct {
    int layout;
    int64_t block;
    int member, parity;
  } cases[] = {{16, 0, 0, 2}, {16, 3, 2, 1}, {17, 0, 1, 0}, {18, 2, 2, 1}, {18, 3, 0, 1}, {19, 0, 1, 0}, {19, 2, 2, 1}};
  for (const auto &c : cases) {
    Set s;
    open_set(s, "raid6_ls", 4, 1, 64);
    ASSERT_NE(s.ctx, nullptr);
    s.ctx->layout = c.layout;
    raid_loc loc;
    ASSERT_GT(raid_map_block(s.ctx, c.block, &loc), 0);
    EXPECT_EQ(loc.member, c.member) << c.layout << " block " << c.block;
    EXPECT_EQ(loc.parity, c.parity) << c.layout << " block " << c.block;
    EXPECT_EQ(loc.q, 3);
  }
}

TEST(RaidLayout, GfMulIsMdField)
{
  EXPECT_EQ(raid6_gf_mul(0x80, 2), 0x1D);
  EXPECT_EQ(raid6_gf_mul(2, 0x80), 0x1D);
  EXPECT_EQ(raid6_gf_mul(0x53, 1), 0x53);
  /* g = 2 generates all 255 non-zero elements. */
  uint8_t x = 1;
  std::vector<bool> seen(256);
  for (int i = 0; i < 255; i++) {
    EXPECT_FALSE(seen[x]);
    seen[x] = true;
    x = raid6_gf_mul(x, 2);
  }
  EXPECT_EQ(x, 1);
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

/* md's syndrome over one stripe row (block `mb` of every member), written
 * from md's rule: data members numbered from the one after Q. */
void check_stripe(raid_ctx *set, int64_t mb, int p, int q)
{
  const int n = set->n;
  for (size_t i = 0; i < 512; i++) {
    uint8_t px = 0, qx = 0, g = 1;
    for (int k = 1; k <= n; k++) {
      const int r = (q + k + n) % n;
      if (r == p || r == q) continue;
      const uint8_t d = g_disks["/m" + std::to_string(r)][static_cast<size_t>(mb) * 512 + i];
      px ^= d;
      qx ^= raid6_gf_mul(g, d);
      g = raid6_gf_mul(g, 2);
    }
    ASSERT_EQ(g_disks["/m" + std::to_string(p)][static_cast<size_t>(mb) * 512 + i], px) << "P at " << mb;
    if (q >= 0) {
      ASSERT_EQ(g_disks["/m" + std::to_string(q)][static_cast<size_t>(mb) * 512 + i], qx) << "Q at " << mb;
    }
  }
}

/* Written data reads back; every stripe row holds md's P (and Q); any one
 * member gone (two for RAID6) still reads the same bytes. */
TEST(RaidLayout, ParityWritesAndRebuiltReads)
{
  const struct {
    const char *option;
    int n;
    int layout;
  } sets[] = {{"raid4", 4, 0},     {"raid5_la", 5, 0},  {"raid5_ra", 5, 1}, {"raid5_ls", 4, 2}, {"raid5_rs", 3, 3},
              {"raid6_la", 5, 0},  {"raid6_ra", 6, 1},  {"raid6_ls", 5, 2}, {"raid6_rs", 4, 3}, {"raid6_ls", 5, 16},
              {"raid6_ls", 5, 17}, {"raid6_ls", 6, 18}, {"raid6_ls", 5, 19}};
  for (const auto &c : sets) {
    SCOPED_TRACE(std::string(c.option) + " layout " + std::to_string(c.layout));
    Set s;
    open_set(s, c.option, c.n, 4, 64);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    s.ctx->layout = c.layout;
    const uint64_t size = raid_get_size(s.ctx);
    const auto data = random_bytes(size, 7);
    /* Unaligned pieces that cross chunk and stripe borders. */
    for (uint64_t off = 0; off < size;) {
      const uint64_t len = std::min<uint64_t>(size - off, 1000 + off % 3000);
      ASSERT_EQ(raid_pwrite(s.ctx, data.data() + off, len, off), static_cast<int64_t>(len));
      off += len;
    }
    std::vector<uint8_t> back(size);
    ASSERT_EQ(raid_pread(s.ctx, back.data(), size, 0), static_cast<int64_t>(size));
    ASSERT_EQ(back, data);
    for (int64_t mb = 0; mb < 64; mb++) {
      raid_loc loc;
      raid_map_block(s.ctx, (mb / 4) * 4 * (c.n - (c.option[4] == '6' ? 2 : 1)) + mb % 4, &loc);
      check_stripe(s.ctx, mb, loc.parity, s.ctx->level == 6 ? loc.q : -1);
    }
    const int lose = s.ctx->level == 6 ? 2 : 1;
    for (int a = 0; a < c.n; a++) {
      for (int b = a + 1; b < (lose == 2 ? c.n : a + 2); b++) {
        std::fill(s.ctx->fail, s.ctx->fail + c.n, 0);
        s.ctx->fail[a] = -1;
        if (lose == 2 && b < c.n) s.ctx->fail[b] = -1;
        std::fill(back.begin(), back.end(), 0xEE);
        ASSERT_EQ(raid_pread(s.ctx, back.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&s.err);
        ASSERT_EQ(back, data) << "missing " << a << " and " << b;
        /* In pieces: rows the request does not hold are read for the rebuild. */
        std::fill(back.begin(), back.end(), 0xEE);
        for (uint64_t off = 0; off < size;) {
          const uint64_t len = std::min<uint64_t>(size - off, 700 + off % 2500);
          ASSERT_EQ(raid_pread(s.ctx, back.data() + off, len, off), static_cast<int64_t>(len)) << errp_msg(&s.err);
          off += len;
        }
        ASSERT_EQ(back, data) << "missing " << a << " and " << b << ", read in pieces";
      }
    }
    /* Degraded: writes refused with the set unchanged. */
    EXPECT_EQ(raid_pwrite(s.ctx, data.data(), 512, 0), -1);
    EXPECT_STREQ(s.err.msg, (std::string("raid") + std::to_string(s.ctx->level) +
                             " degraded write not supported, missing disks=" + std::to_string(lose == 2 ? 2 : 1))
                                .c_str());
  }
}

TEST(RaidLayout, MirrorsAndStripesRoundTrip)
{
  for (const char *opt : {"jbod", "raid0", "raid1", "raid10"}) {
    SCOPED_TRACE(opt);
    Set s;
    open_set(s, opt, 4, 8, 40);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    const uint64_t size = raid_get_size(s.ctx);
    EXPECT_EQ(size, (std::string(opt) == "raid1"    ? 40u
                     : std::string(opt) == "raid10" ? 80u
                     : std::string(opt) == "jbod"   ? 160u
                                                    : 160u) *
                        512);
    const auto data = random_bytes(size, 3);
    ASSERT_EQ(raid_pwrite(s.ctx, data.data() + 100, size - 300, 100), static_cast<int64_t>(size - 300));
    std::vector<uint8_t> back(size);
    ASSERT_EQ(raid_pread(s.ctx, back.data(), size - 300, 100), static_cast<int64_t>(size - 300));
    EXPECT_EQ(0, memcmp(back.data(), data.data() + 100, size - 300));
  }
}

/* RAID1 reads fall back to the next role; a write that a copy refused is
 * not acknowledged, though the others took it; that copy is failed at once,
 * so it never serves its old bytes again, and the set (now missing a
 * member) takes no more writes. */
TEST(RaidLayout, MirrorMemberThatFails)
{
  Set s;
  open_set(s, "raid1", 3, 0, 16);
  ASSERT_NE(s.ctx, nullptr);
  g_gone["/m1"] = true;
  uint8_t b[512];
  memset(b, 0x22, sizeof b);
  EXPECT_EQ(raid_pwrite(s.ctx, b, 512, 0), -1);
  EXPECT_STREQ(s.err.msg, "member /m1 gone");
  EXPECT_NE(s.ctx->fail[1], 0);
  g_gone["/m1"] = false;
  g_gone["/m0"] = true;
  memset(b, 0, sizeof b);
  ASSERT_EQ(raid_pread(s.ctx, b, 512, 0), 512);
  EXPECT_EQ(b[0], 0x22) << "read from the copy that took the write";
  EXPECT_NE(s.ctx->fail[0], 0) << "a member that is gone is failed";
  EXPECT_EQ(raid_pwrite(s.ctx, b, 512, 0), -1);
  EXPECT_STREQ(s.err.msg, "raid1 degraded write not supported, missing disks=2");
}

/* A mirror acknowledges a write only when every copy took it: at any place
 * of the failing copy, for RAID1 and for RAID10's pairs. */
TEST(RaidLayout, MirrorsNeverAcknowledgeARefusedCopy)
{
  const struct {
    const char *option;
    int n;
    const char *gone;
  } cases[] = {{"raid1", 2, "/m0"}, {"raid1", 2, "/m1"}, {"raid10", 4, "/m0"}, {"raid10", 4, "/m3"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " without " + c.gone);
    Set s;
    open_set(s, c.option, c.n, 8, 32);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    g_gone[c.gone] = true;
    const auto data = random_bytes(raid_get_size(s.ctx), 21);
    EXPECT_EQ(raid_pwrite(s.ctx, data.data(), data.size(), 0), -1);
    EXPECT_EQ(raid_pwrite(s.ctx, data.data(), 512, 0), -1) << "no later write either";
  }
}

/* A member that says at open that it takes no writes (a set missing a
 * member of its own, at any depth) makes the whole set refuse writes before
 * any member changes: striped, mirrored (either copy), with parity; whole,
 * partial and sub-sector writes alike. Reads go on. */
TEST(RaidLayout, MemberThatTakesNoWritesRefusesThemUpFront)
{
  const struct {
    const char *option;
    int n;
    int refusing;
  } cases[] = {{"raid0", 2, 1}, {"raid1", 2, 0}, {"raid1", 2, 1}, {"raid5_ls", 3, 2},
               {"raid6_ls", 4, 3}, {"raid10", 4, 3}, {"jbod", 2, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " refusing member " + std::to_string(c.refusing));
    open_set_members(c.n, 64);
    Set s;
    const std::string name = "/m" + std::to_string(c.refusing);
    g_no_writes[name] = true;
    attach(s, c.option, c.n, 8);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    const auto before = g_disks;
    const uint64_t size = raid_get_size(s.ctx);
    const auto data = random_bytes(size, 23);
    const std::string why = "raid" + std::to_string(s.ctx->level) + " member idx=" + std::to_string(c.refusing) +
                            " takes no writes: member " + name + " is degraded";
    for (const auto &[off, len] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, size}, {100, size - 300}, {512 * 7, 512 * 3}, {513, 200}, {size - 512, 512}}) {
      SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(len));
      EXPECT_EQ(raid_pwrite(s.ctx, data.data(), len, off), -1);
      EXPECT_EQ(errp_msg(&s.err), why);
      EXPECT_EQ(raid_write(s.ctx, static_cast<int64_t>(off / 512), 1, data.data()), -1);
    }
    EXPECT_TRUE(g_disks == before) << "a member changed";
    EXPECT_EQ(raid_writable(s.ctx, &s.err), 0);
    std::vector<uint8_t> back(size, 0xCC);
    EXPECT_EQ(raid_pread(s.ctx, back.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&s.err);
  }
}

/* A parity set whose member refuses a write at run time (a full disk, a
 * bad sector) after another member of the stripe took its part reports the
 * write as failed, and this open never rebuilds from the stripe it left
 * inconsistent: with any other member lost later (one or two for RAID6), every
 * byte outside the failed write reads as it was or fails, never as other
 * data. Partial-stripe and whole-stripe writes, each member refusing. */
TEST(RaidLayout, MemberThatRefusesAWriteNeverServesAStaleStripe)
{
  const struct {
    const char *option;
    int n;
  } sets[] = {{"raid5_ls", 3}, {"raid4", 4}, {"raid6_ls", 4}};
  constexpr int kChunk = 4;
  for (const auto &c : sets) {
    const int data_roles = c.n - (c.option[4] == '6' ? 2 : 1);
    for (const uint64_t len : {uint64_t{kChunk} * 512, uint64_t{kChunk} * 512 * data_roles}) {
      for (int refusing = 0; refusing < c.n; refusing++) {
        SCOPED_TRACE(std::string(c.option) + " write of " + std::to_string(len) + ", member " +
                     std::to_string(refusing) + " refuses");
        Set s;
        open_set(s, c.option, c.n, kChunk, 16);
        ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
        const uint64_t size = raid_get_size(s.ctx);
        const auto model = random_bytes(size, 31);
        ASSERT_EQ(raid_pwrite(s.ctx, model.data(), size, 0), static_cast<int64_t>(size));
        const auto next = random_bytes(len, 32);
        raid_loc loc;
        raid_map_block(s.ctx, 0, &loc);
        const bool touched = len > kChunk * 512 || refusing == loc.member || refusing == loc.parity || refusing == loc.q;
        g_write_fails["/m" + std::to_string(refusing)] = true;
        EXPECT_EQ(raid_pwrite(s.ctx, next.data(), len, 0), touched ? -1 : static_cast<int64_t>(len))
            << "a write that a member refused is never acknowledged";
        g_write_fails.clear();
        /* One member lost (and for RAID6 two). */
        for (int a = 0; a < c.n; a++) {
          for (int b = a; b < (s.ctx->level == 6 ? c.n : a + 1); b++) {
            if (a == refusing || b == refusing) continue;
            int32_t kept[RAID_MAX_DISKS];
            std::copy(s.ctx->fail, s.ctx->fail + c.n, kept);
            s.ctx->fail[a] = s.ctx->fail[b] = -1;
            for (uint64_t off = len; off < size; off += 512) {
              uint8_t blk[512];
              if (raid_pread(s.ctx, blk, 512, off) != 512) continue;
              ASSERT_EQ(memcmp(blk, model.data() + off, 512), 0)
                  << "block " << off / 512 << " outside the failed write, members " << a << " and " << b << " lost";
            }
            std::copy(kept, kept + c.n, s.ctx->fail);
          }
        }
      }
    }
  }
}

/* One storage listed twice in a set holds two roles' data in one place: a
 * write to one role would overwrite the other's. Such a set reads what its
 * members hold and refuses every write before any member changes, at every
 * level. */
TEST(RaidLayout, MemberListedTwiceTakesNoWrites)
{
  const struct {
    const char *option;
    std::vector<std::string> names;
    const char *why;
  } cases[] = {
      {"raid0", {"/m0", "/m0"}, "raid0 members idx=0 [/m0] and idx=1 [/m0] are one storage"},
      {"raid1", {"/m0", "/m1", "/m0"}, "raid1 members idx=0 [/m0] and idx=2 [/m0] are one storage"},
      {"raid5_ls", {"/m0", "/m1", "/m1"}, "raid5 members idx=1 [/m1] and idx=2 [/m1] are one storage"},
      {"raid10", {"/m0", "/m1", "/m2", "/m1"}, "raid10 members idx=1 [/m1] and idx=3 [/m1] are one storage"},
      {"jbod", {"/m0", "/m0"}, "raid100 members idx=0 [/m0] and idx=1 [/m0] are one storage"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    open_set_members(3, 64);
    g_disks["/m0"] = random_bytes(64 * 512, 41);
    Set s;
    attach_names(s, c.option, 8, c.names);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    const auto before = g_disks;
    const uint64_t size = raid_get_size(s.ctx);
    const auto data = random_bytes(size, 42);
    for (const auto &[off, len] : std::vector<std::pair<uint64_t, uint64_t>>{{0, size}, {4096, 8192}, {700, 100}}) {
      EXPECT_EQ(raid_pwrite(s.ctx, data.data(), len, off), -1);
      EXPECT_STREQ(s.err.msg, c.why);
    }
    EXPECT_TRUE(g_disks == before) << "a member changed";
    EXPECT_EQ(raid_writable(s.ctx, &s.err), 0);
    std::vector<uint8_t> back(size);
    EXPECT_EQ(raid_pread(s.ctx, back.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&s.err);
  }
}

/* A set's storage identity is its members', however the list orders them;
 * other members make another identity. */
TEST(RaidLayout, ShareKeyDoesNotDependOnListOrder)
{
  open_set_members(3, 16);
  Set a, b, c;
  attach(a, "raid1", 3, 8);
  attach(b, "raid1", 3, 8, {}, true);
  ASSERT_NE(a.ctx, nullptr);
  ASSERT_NE(b.ctx, nullptr);
  EXPECT_NE(raid_share_key(a.ctx), 0u);
  EXPECT_EQ(raid_share_key(a.ctx), raid_share_key(b.ctx));
  g_disks.erase("/m2");
  attach(c, "raid1", 2, 8);
  ASSERT_NE(c.ctx, nullptr);
  EXPECT_NE(raid_share_key(a.ctx), raid_share_key(c.ctx));
}

/* A member that fails a write in one open of a set is failed in every open
 * of it in the process, also those opened later, after every earlier open
 * closed: a P that one open left stale is never rebuilt from by another,
 * which loses one more member and then reads errors, never other bytes; and
 * every open refuses writes. */
TEST(RaidLayout, MemberFailedInOneOpenIsFailedInEvery)
{
  for (const char *opt : {"raid5_ls", "raid6_ls"}) {
    SCOPED_TRACE(opt);
    const bool six = opt[4] == '6';
    const int n = six ? 5 : 4, c = 4;
    Set writer, other;
    open_set(writer, opt, n, c, 8 * c);
    attach(other, opt, n, c);
    ASSERT_NE(writer.ctx, nullptr) << errp_msg(&writer.err);
    ASSERT_NE(other.ctx, nullptr) << errp_msg(&other.err);
    const uint64_t size = raid_get_size(writer.ctx);
    const auto model = random_bytes(size, 51);
    ASSERT_EQ(raid_pwrite(writer.ctx, model.data(), size, 0), static_cast<int64_t>(size));
    /* The first chunk's P refuses its update: its data member took it. */
    raid_loc loc;
    raid_map_block(writer.ctx, 0, &loc);
    const std::string p = "/m" + std::to_string(loc.parity);
    g_write_fails[p] = true;
    const auto next = random_bytes(size_t{512} * c, 52);
    EXPECT_EQ(raid_pwrite(writer.ctx, next.data(), next.size(), 0), -1);
    g_write_fails.clear();
    for (Set *s : {&writer, &other}) {
      EXPECT_EQ(raid_pwrite(s->ctx, model.data(), 512, size - 512), -1);
      EXPECT_NE(std::string(s->err.msg).find("degraded write not supported"), std::string::npos) << s->err.msg;
    }
    raid_close(writer.ctx);
    raid_close(other.ctx);
    writer.ctx = other.ctx = nullptr;
    Set later;
    attach(later, opt, n, c);
    ASSERT_NE(later.ctx, nullptr) << errp_msg(&later.err);
    EXPECT_NE(later.ctx->fail[loc.parity], 0) << "a member failed once comes back only with a new process";
    /* Every other data member of that stripe (and for RAID6 Q) goes away,
     * one at a time. */
    std::vector<int> lose;
    raid_loc l2;
    for (int j = 1; j < n - (six ? 2 : 1); j++) {
      raid_map_block(later.ctx, int64_t{j} * c, &l2);
      lose.push_back(l2.member);
    }
    if (six) lose.push_back(loc.q);
    for (int gone : lose) {
      g_gone["/m" + std::to_string(gone)] = true;
      for (uint64_t off = next.size(); off < size; off += 512) {
        uint8_t blk[512];
        if (raid_pread(later.ctx, blk, 512, off) != 512) continue;
        ASSERT_EQ(memcmp(blk, model.data() + off, 512), 0) << "block " << off / 512 << ", member " << gone << " gone";
      }
    }
    g_gone.clear();
    EXPECT_EQ(raid_writable(later.ctx, &later.err), 0);
  }
}

/* A member that fails after taking writes is synced before it is closed,
 * in the open that failed it and in every other open that wrote to it; a
 * sync that fails there fails the next flush (once), and a flush covers the
 * members still open. */
TEST(RaidLayout, FailedMemberIsSyncedBeforeItCloses)
{
  for (const bool sync_fails : {false, true}) {
    SCOPED_TRACE(sync_fails ? "its sync fails" : "its sync works");
    Set a, b;
    open_set(a, "raid5_ls", 3, 4, 32);
    attach(b, "raid5_ls", 3, 4);
    ASSERT_NE(a.ctx, nullptr) << errp_msg(&a.err);
    ASSERT_NE(b.ctx, nullptr) << errp_msg(&b.err);
    raid_loc loc;
    raid_map_block(a.ctx, 0, &loc);
    const std::string m = "/m" + std::to_string(loc.member);
    const auto w1 = random_bytes(4096, 61);
    ASSERT_EQ(raid_pwrite(a.ctx, w1.data(), 512, 0), 512) << "W1 on " << m;
    ASSERT_EQ(raid_pwrite(b.ctx, w1.data(), 512, 1024), 512) << "on " << m << " through the other open";
    g_events.clear();
    g_write_fails[m] = true;
    g_sync_fails[m] = sync_fails;
    EXPECT_EQ(raid_pwrite(a.ctx, w1.data(), 512, 512), -1) << "W2 refused";
    EXPECT_EQ(raid_sync(a.ctx), sync_fails ? -1 : 0) << errp_msg(&a.err);
    if (sync_fails) {
      EXPECT_NE(std::string(a.err.msg).find("not synced"), std::string::npos) << a.err.msg;
    }
    EXPECT_EQ(raid_sync(b.ctx), sync_fails ? -1 : 0) << errp_msg(&b.err);
    EXPECT_EQ(raid_sync(a.ctx), 0) << "reported once";
    const std::vector<std::string> twice = {"sync " + m, "close " + m, "sync " + m, "close " + m};
    std::vector<std::string> seen;
    for (const auto &e : g_events) {
      if (e == "sync " + m || e == "close " + m) seen.push_back(e);
    }
    EXPECT_EQ(seen, twice) << "each open syncs the member before it closes it, and never again";
  }
}

/* A member that failed in one open is failed in another that reads it
 * through a cache over it: the cache is its own storage, but what it has
 * not cached comes from the failed member's stale bytes. */
TEST(RaidLayout, FailedMemberIsFailedThroughACacheOverIt)
{
  for (const char *opt : {"raid1", "raid10", "raid5_ls", "raid6_ls"}) {
    SCOPED_TRACE(opt);
    const int n = 4, c = 4;
    Set a, b;
    open_set(a, opt, n, c, 8 * c);
    ASSERT_NE(a.ctx, nullptr) << errp_msg(&a.err);
    /* /c1 caches /m1 and holds nothing of its own yet: it reads as /m1. */
    g_disks["/c1"] = g_disks["/m1"];
    g_under["/c1"] = "/m1";
    attach_names(b, opt, c, {"/m0", "/c1", "/m2", "/m3"});
    ASSERT_NE(b.ctx, nullptr) << errp_msg(&b.err);
    const uint64_t size = raid_get_size(a.ctx);
    const auto model = random_bytes(size, 71);
    g_write_fails["/m1"] = true;
    EXPECT_EQ(raid_pwrite(a.ctx, model.data(), size, 0), -1);
    g_write_fails.clear();
    ASSERT_NE(a.ctx->fail[1], 0);
    uint8_t blk[512];
    EXPECT_EQ(raid_pread(b.ctx, blk, sizeof blk, 0), 512);
    EXPECT_NE(b.ctx->fail[1], 0) << "the cache over the failed member is failed too";
    EXPECT_EQ(raid_writable(b.ctx, &b.err), 0);
    raid_close(b.ctx);
    b.ctx = nullptr;
    Set later;
    attach_names(later, opt, c, {"/m0", "/c1", "/m2", "/m3"});
    ASSERT_NE(later.ctx, nullptr) << errp_msg(&later.err);
    EXPECT_NE(later.ctx->fail[1], 0) << "and in a later open";
  }
}

/* A project of the set's own geometry that names one of its members and,
 * as another member, the set itself is another set over the same storage:
 * it takes no writes, and the set's identity is not its own. Reading a
 * stripe through it reads the nested set's stripe in turn: no thread may
 * wait there for ever, nor leave the set's stripe held. */
TEST(RaidLayout, SetNestedInItselfNeverWaitsOnItsOwnStripe)
{
  for (const char *opt : {"raid5_ls", "raid6_ls"}) {
    SCOPED_TRACE(opt);
    const bool six = opt[4] == '6';
    const int n = six ? 5 : 4, c = 4;
    open_set_members(n, 8 * c);
    /* The first chunk's role d and the first stripe's P: the set lists d
     * missing, and so does the project, which names the set as its P. */
    raid_loc loc{};
    {
      Set probe;
      attach(probe, opt, n, c);
      ASSERT_NE(probe.ctx, nullptr) << errp_msg(&probe.err);
      raid_map_block(probe.ctx, 0, &loc);
    }
    Set inner, outer;
    attach(inner, opt, n, c, {loc.member});
    ASSERT_NE(inner.ctx, nullptr) << errp_msg(&inner.err);
    g_nested["/set"] = inner.ctx;
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
      names.push_back(i == loc.member ? RAID_MISSING_SLOT : i == loc.parity ? "/set" : "/m" + std::to_string(i));
    }
    attach_names(outer, opt, c, names);
    ASSERT_NE(outer.ctx, nullptr) << errp_msg(&outer.err);
    EXPECT_NE(raid_share_key(outer.ctx), raid_share_key(inner.ctx)) << "P's role lies elsewhere: another set";
    errp_t why{};
    EXPECT_EQ(raid_writable(outer.ctx, &why), 0);
    /* The first chunk is rebuilt from P's first rows: the nested set's
     * first chunk, which it rebuilds in turn under its own stripe. */
    auto done = std::async(std::launch::async, [&] {
      uint8_t blk[512];
      return raid_pread(outer.ctx, blk, sizeof blk, 0);
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "a read through the set nested in itself hangs on its own stripe";
      fflush(stdout);
      _exit(1);
    }
    done.get();
    uint8_t blk[512];
    EXPECT_EQ(raid_pread(inner.ctx, blk, sizeof blk, 0), 512) << "the set's stripe was let go: " << inner.err.msg;
  }
}

/* Closing a set syncs each member that took writes since its last sync
 * before closing it: members that were never written, or synced since,
 * are only closed. */
TEST(RaidLayout, WrittenMembersAreSyncedBeforeTheSetCloses)
{
  for (const char *opt : {"raid1", "raid5_ls"}) {
    SCOPED_TRACE(opt);
    Set s;
    open_set(s, opt, 3, 4, 32);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    const auto blk = random_bytes(512, 81);
    ASSERT_EQ(raid_pwrite(s.ctx, blk.data(), 512, 0), 512);
    ASSERT_EQ(raid_sync(s.ctx), 0);
    ASSERT_EQ(raid_pwrite(s.ctx, blk.data(), 512, 0), 512);
    raid_loc loc{};
    raid_map_block(s.ctx, 0, &loc);
    const bool mirror = std::string(opt) == "raid1";
    g_events.clear();
    raid_close(s.ctx);
    s.ctx = nullptr;
    std::vector<std::string> want;
    for (int m = 0; m < 3; m++) {
      if (mirror || m == loc.member || m == loc.parity) want.push_back("sync /m" + std::to_string(m));
      want.push_back("close /m" + std::to_string(m));
    }
    std::vector<std::string> seen = g_events;
    EXPECT_EQ(seen, want);
  }
}

/* Whether the members /m0.. hold consistent stripes: every row of a RAID5
 * adds up to zero, and the copies of a RAID1 are alike. */
bool rows_consistent(const char *opt, int n)
{
  const auto &first = g_disks["/m0"];
  for (size_t b = 0; b < first.size(); b++) {
    uint8_t x = 0;
    for (int i = 0; i < n; i++) {
      const uint8_t v = g_disks["/m" + std::to_string(i)][b];
      if (opt[4] == '1' && v != first[b]) return false;
      x ^= v;
    }
    if (opt[4] == '5' && x != 0) return false;
  }
  return true;
}

/* Two opens at once are one set only when every role both name lies in the
 * same storage: a project that swaps a member for another file or a cache
 * over it, or lists members in other roles, is another set over the same
 * storage, and only the one opened first takes writes, whichever it is.
 * Writers on both: each set that took writes reads back what it
 * acknowledged, and its stripes add up. */
TEST(RaidLayout, TwoOpensAreOneSetOnlyOverTheSameStorage)
{
  const std::string m0 = "/m0", m1 = "/m1", m2 = "/m2", none = RAID_MISSING_SLOT;
  const struct {
    const char *what;
    std::vector<std::string> names;
    bool same5, same1; /* one set with {/m0, /m1, /m2} as RAID5 / RAID1 */
  } cases[] = {
      {"the same project twice", {m0, m1, m2}, true, true},
      {"another file in a role", {"/o", m1, m2}, false, false},
      {"a cache over a role's member", {"/c0", m1, m2}, false, false},
      {"two roles swapped", {m1, m0, m2}, false, true},
      {"a role listed missing", {m0, none, m2}, true, true},
      {"a role's member inside a jbod project", {"/J", m1, m2}, true, true},
      {"a role's member inside a jbod of a jbod of a jbod", {"/JJJ", m1, m2}, true, true},
      {"a role's member inside a raid1 of a raid0", {"/R1", m1, m2}, true, true},
  };
  for (const char *opt : {"raid5_ls", "raid1"}) {
    for (const auto &c : cases) {
      for (const bool listed_first : {false, true}) {
        SCOPED_TRACE(std::string(opt) + ", " + c.what + (listed_first ? ", opened first" : ", opened second"));
        const int chunk = 4;
        open_set_members(3, 16 * chunk);
        g_disks["/o"] = g_disks["/m0"];
        g_disks["/c0"] = g_disks["/m0"];
        g_under["/c0"] = "/m0";
        g_projects["/J"] = Project{"jbod", chunk, {m0}};
        g_projects["/JJ"] = Project{"jbod", chunk, {"/J"}};
        g_projects["/JJJ"] = Project{"jbod", chunk, {"/JJ"}};
        g_projects["/R0"] = Project{"raid0", chunk, {m0}};
        g_projects["/R1"] = Project{"raid1", chunk, {"/R0"}};
        const bool same = opt[4] == '5' ? c.same5 : c.same1;
        const bool degraded = std::find(c.names.begin(), c.names.end(), none) != c.names.end();
        Set x, y;
        Set &first = listed_first ? y : x, &second = listed_first ? x : y;
        for (Set *s : {&first, &second}) {
          if (s == &x) {
            attach(x, opt, 3, chunk);
          } else {
            attach_names(y, opt, chunk, c.names);
          }
          ASSERT_NE(s->ctx, nullptr) << errp_msg(&s->err);
        }
        errp_t why{};
        EXPECT_EQ(raid_share_key(x.ctx) == raid_share_key(y.ctx), same);
        EXPECT_EQ(raid_writable(first.ctx, &why), first.ctx == y.ctx && degraded ? 0 : 1) << why.msg;
        const bool second_writes = same && !(second.ctx == y.ctx && degraded);
        EXPECT_EQ(raid_writable(second.ctx, &why), second_writes ? 1 : 0) << why.msg;
        {
          /* One more open of the set that writes writes too; of the other, not. */
          Set more;
          attach(more, opt, 3, chunk);
          ASSERT_NE(more.ctx, nullptr) << errp_msg(&more.err);
          const bool x_writes = first.ctx == x.ctx || same || degraded;
          EXPECT_EQ(raid_writable(more.ctx, &why), x_writes ? 1 : 0) << why.msg;
        }
        /* Writers on both names, each set with its model. */
        const uint64_t size = std::min(raid_get_size(x.ctx), raid_get_size(y.ctx));
        std::map<raid_ctx *, std::vector<uint8_t>> model;
        for (Set *s : {&x, &y}) model[s->ctx].assign(raid_get_size(s->ctx), 0);
        std::mt19937 rng(17);
        for (int w = 0; w < 64; w++) {
          Set &s = w % 2 == 0 ? x : y;
          const uint64_t off = rng() % (size / 512) * 512;
          const auto blk = random_bytes(512, static_cast<unsigned>(w));
          if (raid_pwrite(s.ctx, blk.data(), 512, off) != 512) continue;
          for (Set *o : {&x, &y}) {
            if (o == &s || same) std::copy(blk.begin(), blk.end(), model[o->ctx].begin() + static_cast<ptrdiff_t>(off));
          }
        }
        for (Set *s : {&x, &y}) {
          if (raid_writable(s->ctx, &why) == 0) continue;
          std::vector<uint8_t> got(model[s->ctx].size());
          ASSERT_EQ(raid_pread(s->ctx, got.data(), got.size(), 0), static_cast<int64_t>(got.size()));
          size_t wrong = 0;
          for (size_t b = 0; b < got.size(); b++) wrong += got[b] != model[s->ctx][b];
          EXPECT_EQ(wrong, 0u) << "bytes of another set's writes, or lost writes";
        }
        if (raid_writable(x.ctx, &why) == 1) {
          EXPECT_TRUE(rows_consistent(opt, 3)) << "another set's writes broke the stripes";
        }
      }
    }
  }
}

/* An open that outlives others of its set keeps meeting the later ones on
 * the same stripe locks: a window that no open names any more is forgotten,
 * so a nested member made anew (its record, so its window, new) joins the
 * set it is in. */
TEST(RaidLayout, WindowsNoOpenNamesAreForgotten)
{
  const int c = 4;
  const std::string gap = RAID_MISSING_SLOT;
  const struct {
    const char *option;
    std::vector<std::string> kept, reopened;
  } cases[] = {
      {"raid5_ls", {"/m0", "/m1", gap}, {"/m0", "/m1", "/N"}},
      {"raid1", {"/m0", gap}, {"/m0", "/N"}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.option);
    open_set_members(4, 16 * c);
    g_projects["/N"] = Project{"raid0", c, {"/m2", "/m3"}};
    Set kept;
    attach_names(kept, k.option, c, k.kept);
    ASSERT_NE(kept.ctx, nullptr) << errp_msg(&kept.err);
    for (int round = 0; round < 3; round++) {
      Set again;
      attach_names(again, k.option, c, k.reopened);
      ASSERT_NE(again.ctx, nullptr) << errp_msg(&again.err);
      EXPECT_EQ(raid_share_key(again.ctx), raid_share_key(kept.ctx)) << "round " << round;
    }
  }
}

/* A set over the same storage that takes no writes (a member listed twice,
 * a member that takes none) keeps no other set from writing. */
TEST(RaidLayout, SetThatTakesNoWritesLeavesTheStorageToAnother)
{
  open_set_members(3, 64);
  g_disks["/o"] = g_disks["/m0"];
  g_no_writes["/o"] = true;
  Set twice, none, writer;
  attach_names(twice, "raid5_ls", 4, {"/m0", "/m0", "/m2"});
  attach_names(none, "raid5_ls", 4, {"/o", "/m1", "/m2"});
  attach(writer, "raid5_ls", 3, 4);
  for (Set *s : {&twice, &none, &writer}) ASSERT_NE(s->ctx, nullptr) << errp_msg(&s->err);
  errp_t why{};
  EXPECT_EQ(raid_writable(twice.ctx, &why), 0);
  EXPECT_EQ(raid_writable(none.ctx, &why), 0);
  EXPECT_EQ(raid_writable(writer.ctx, &why), 1) << why.msg;
}

/* A member that is a set of its own (a RAID0 project over two halves, a
 * RAID1 project of two copies) fails when a write to it fails; that failure
 * is kept by the storage the member reaches, so after every open closed (the
 * member's set with them) the set opens degraded again, also when its
 * member is now a project over part of that storage: it takes no writes and
 * rebuilds what it acknowledged, never from parity the failure left stale.
 * The member's own set, opened again, is whole. */
TEST(RaidLayout, NestedMemberThatFailedStaysFailed)
{
  const int chunk = 4;
  const int64_t blocks = 16 * chunk;
  const struct {
    const char *what;
    Project inner;
    int64_t leaf_blocks;
    std::vector<std::string> leaves_failing;
    Project later; /* the member as a later open names it */
  } cases[] = {
      {"raid0 over two halves", {"raid0", chunk, {"/n0", "/n1"}}, blocks / 2, {"/n0"}, {"raid0", chunk, {"/n0", "/n1"}}},
      {"raid1 of two copies", {"raid1", chunk, {"/n0", "/n1"}}, blocks, {"/n0", "/n1"}, {"raid1", chunk, {"/n0", "/n1"}}},
      {"raid1 of two copies, later one", {"raid1", chunk, {"/n0", "/n1"}}, blocks, {"/n0", "/n1"},
       {"raid1", chunk, {"/n0", RAID_MISSING_SLOT}}},
  };
  for (const char *opt : {"raid5_ls", "raid1"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(opt) + " over " + c.what);
      open_set_members(3, blocks);
      for (const char *leaf : {"/n0", "/n1"}) g_disks[leaf].assign(static_cast<size_t>(c.leaf_blocks) * 512, 0);
      g_projects["/N"] = c.inner;
      const std::vector<std::string> names = {"/N", "/m1", "/m2"};
      std::vector<uint8_t> model, next; /* acknowledged bytes; a write that failed */
      uint64_t size = 0, failed_at = 0;
      {
        Set o;
        attach_names(o, opt, chunk, names);
        ASSERT_NE(o.ctx, nullptr) << errp_msg(&o.err);
        size = raid_get_size(o.ctx);
        model = random_bytes(size, 91);
        ASSERT_EQ(raid_pwrite(o.ctx, model.data(), size, 0), static_cast<int64_t>(size));
        /* A block of /N's first chunk: on /n0, which is full now. */
        int64_t b = 0;
        raid_loc loc{};
        while (raid_map_block(o.ctx, b, &loc) > 0 && loc.member != 0 && loc.parity != 0) b++;
        for (const auto &leaf : c.leaves_failing) g_write_fails[leaf] = true;
        next = random_bytes(512, 92);
        failed_at = static_cast<uint64_t>(b) * 512;
        EXPECT_EQ(raid_pwrite(o.ctx, next.data(), 512, failed_at), -1);
        g_write_fails.clear();
        ASSERT_NE(o.ctx->fail[0], 0) << "the nested member failed";
      }
      {
        Set alone;
        alone.ctx = open_project(c.inner, &alone.err);
        ASSERT_NE(alone.ctx, nullptr) << errp_msg(&alone.err);
        EXPECT_EQ(raid_writable(alone.ctx, &alone.err), 1) << "the member's own set is not what failed";
      }
      g_projects["/N"] = c.later;
      for (const bool another_missing : {false, true}) {
        SCOPED_TRACE(another_missing ? "with another role missing" : "every other role present");
        std::vector<std::string> later_names = names;
        if (another_missing) later_names[2] = RAID_MISSING_SLOT;
        Set later;
        attach_names(later, opt, chunk, later_names);
        if (later.ctx == nullptr) {
          EXPECT_TRUE(another_missing && opt[4] == '5') << errp_msg(&later.err);
          continue;
        }
        EXPECT_NE(later.ctx->fail[0], 0) << "a member failed once comes back only with a new process";
        EXPECT_EQ(raid_writable(later.ctx, &later.err), 0);
        for (uint64_t off = 0; off < size; off += 512) {
          uint8_t blk[512];
          if (raid_pread(later.ctx, blk, 512, off) != 512) continue;
          /* The failed write may have reached the other copies. */
          if (off == failed_at && memcmp(blk, next.data(), 512) == 0) continue;
          ASSERT_EQ(memcmp(blk, model.data() + off, 512), 0) << "block " << off / 512;
        }
      }
    }
  }
}

/* A member failed in a set of plain files stays failed for that file: as
 * another name of it, and rewritten in place. A new file under the member's
 * name is not that file, also when it gets the old file's inode number. */
TEST(RaidLayout, FailedFileIsToldApartFromANewFileInItsPlace)
{
  char dir[] = "/tmp/raid_failed_file_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::vector<uint8_t> zeros(64 * 1024, 0);
  auto make = [&](const std::string &name) {
    FILE *f = fopen((d + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
    fclose(f);
  };
  auto open_files = [&](Set &s, const std::vector<std::string> &names) {
    raid_open_req req{};
    req.errp = &s.err;
    req.oflag = OS_FILE_RDWR;
    ASSERT_EQ(raid_init_option("raid1", &req), 0);
    req.type = RAID_TYPE_RAW;
    std::vector<std::string> keep = names;
    std::vector<char *> list;
    for (auto &nm : keep) list.push_back(nm.data());
    req.disks = list.data();
    req.ndisks = static_cast<uint32_t>(list.size());
    strcpy(req.work_dir, dir);
    s.ctx = raid_open(&req);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
  };
  make("a");
  make("b");
  struct stat old {};
  ASSERT_EQ(stat((d + "/a").c_str(), &old), 0);
  {
    Set s;
    ASSERT_NO_FATAL_FAILURE(open_files(s, {"a", "b"}));
    ASSERT_EQ(disk_array_fail_disk(s.ctx, 0), 0);
  }
  ASSERT_EQ(link((d + "/a").c_str(), (d + "/a-link").c_str()), 0);
  {
    Set s;
    ASSERT_NO_FATAL_FAILURE(open_files(s, {"a-link", "b"}));
    EXPECT_NE(s.ctx->fail[0], 0) << "another name of the failed file";
  }
  make("a"); /* rewritten in place: the same file */
  {
    Set s;
    ASSERT_NO_FATAL_FAILURE(open_files(s, {"a", "b"}));
    EXPECT_NE(s.ctx->fail[0], 0) << "the failed file rewritten in place";
  }
  unlink((d + "/a").c_str());
  unlink((d + "/a-link").c_str());
  bool reused = false;
  for (int i = 0; i < 64 && !reused; i++) {
    make("a");
    struct stat st {};
    ASSERT_EQ(stat((d + "/a").c_str(), &st), 0);
    reused = st.st_ino == old.st_ino && st.st_dev == old.st_dev;
    if (!reused) {
      make("spare" + std::to_string(i)); /* holds the new number, so the next file may get the old one */
      unlink((d + "/a").c_str());
    }
  }
  if (!reused) make("a"); /* the old number never came back: a new file all the same */
  {
    Set s;
    ASSERT_NO_FATAL_FAILURE(open_files(s, {"a", "b"}));
    EXPECT_EQ(s.ctx->fail[0], 0) << (reused ? "a new file in the failed file's inode" : "a new file");
    EXPECT_EQ(raid_writable(s.ctx, &s.err), 1) << s.err.msg;
  }
  std::string rm = "rm -rf " + d;
  EXPECT_EQ(system(rm.c_str()), 0);
}

/* A set open on its own and as a member of another set at once is two sets
 * over the same storage: only the one opened first takes writes. Two opens
 * of the outer set, each with the member's set inside, are one set. */
TEST(RaidLayout, SetOpenAloneAndAsAMemberIsWrittenByOneOnly)
{
  const int chunk = 4;
  const int64_t blocks = 16 * chunk;
  open_set_members(3, blocks);
  for (const char *leaf : {"/n0", "/n1"}) g_disks[leaf].assign(static_cast<size_t>(blocks / 2) * 512, 0);
  g_projects["/N"] = Project{"raid0", chunk, {"/n0", "/n1"}};
  const std::vector<std::string> outer = {"/N", "/m1", "/m2"}, inner = {"/n0", "/n1"};
  errp_t why{};
  for (const bool inner_first : {false, true}) {
    SCOPED_TRACE(inner_first ? "the member's set opened first" : "the outer set opened first");
    Set o, n;
    if (inner_first) attach_names(n, "raid0", chunk, inner);
    attach_names(o, "raid5_ls", chunk, outer);
    if (!inner_first) attach_names(n, "raid0", chunk, inner);
    ASSERT_NE(o.ctx, nullptr) << errp_msg(&o.err);
    ASSERT_NE(n.ctx, nullptr) << errp_msg(&n.err);
    EXPECT_EQ(raid_writable(o.ctx, &why), inner_first ? 0 : 1) << why.msg;
    EXPECT_EQ(raid_writable(n.ctx, &why), inner_first ? 1 : 0) << why.msg;
  }
  Set a, b;
  attach_names(a, "raid5_ls", chunk, outer);
  attach_names(b, "raid5_ls", chunk, outer);
  ASSERT_NE(a.ctx, nullptr) << errp_msg(&a.err);
  ASSERT_NE(b.ctx, nullptr) << errp_msg(&b.err);
  EXPECT_EQ(raid_share_key(a.ctx), raid_share_key(b.ctx));
  EXPECT_EQ(raid_writable(a.ctx, &why), 1) << why.msg;
  EXPECT_EQ(raid_writable(b.ctx, &why), 1) << why.msg;
}

/* What a set's record keeps of the sets over it lasts while they are open:
 * a member's set kept open while sets over it come and go (each open of
 * them a new record) holds no more than those open now. */
TEST(RaidLayout, RecordOfANestedSetKeepsOnlyTheSetsOpenOverIt)
{
  const int chunk = 4;
  open_set_members(3, 16 * chunk);
  for (const char *leaf : {"/n0", "/n1"}) g_disks[leaf].assign(size_t{8} * chunk * 512, 0);
  g_projects["/N"] = Project{"raid0", chunk, {"/n0", "/n1"}};
  Set alone;
  attach_names(alone, "raid0", chunk, {"/n0", "/n1"});
  ASSERT_NE(alone.ctx, nullptr) << errp_msg(&alone.err);
  for (int i = 0; i < 200; i++) {
    Set over;
    attach_names(over, "raid5_ls", chunk, {"/N", "/m1", "/m2"});
    ASSERT_NE(over.ctx, nullptr) << errp_msg(&over.err);
    EXPECT_EQ(raid_writable(over.ctx, &over.err), 0) << "its member set is open on its own";
  }
  EXPECT_LE(alone.ctx->shared->holders.size(), 1u) << "the record grows with every open that came and went";
  errp_t why{};
  EXPECT_EQ(raid_writable(alone.ctx, &why), 1) << why.msg;
}

/* Two opens of one RAID4/5/6 set, one listing members missing, lock each
 * stripe alike: a reader rebuilding through the second never sees a stripe
 * half written through the first. Each written block is one of a few known
 * patterns; a torn rebuild reads as none of them. The open without the
 * smallest member cannot tell how much of the others the set uses: it is
 * the same set over the stripes both map. */
TEST(RaidLayout, StripeLocksDoNotDependOnTheMembersListed)
{
  const int c = 4, stripes = 8;
  const struct {
    const char *what;
    const char *option;
    int n;
    std::vector<int> missing;
    int64_t smaller; /* the missing members' blocks fewer than the others' */
    bool part_first; /* the open with members missing comes first */
  } cases[] = {
      {"raid6, members alike", "raid6_ls", 5, {0, 1}, 0, false},
      {"raid6, the missing members the smallest", "raid6_ls", 5, {0, 1}, 2 * c, false},
      {"raid5, the missing member the smallest, opened first", "raid5_ls", 4, {2}, c + 1, true},
      {"raid4, the missing member a little smaller", "raid4", 3, {0}, 1, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    const int n = k.n;
    Set full, part;
    open_set_members(n, int64_t{c} * stripes);
    for (int m : k.missing)
      g_disks["/m" + std::to_string(m)].resize(static_cast<size_t>(c * stripes - k.smaller) * 512);
    if (k.part_first) attach(part, k.option, n, c, k.missing);
    attach(full, k.option, n, c);
    if (!k.part_first) attach(part, k.option, n, c, k.missing);
    ASSERT_NE(full.ctx, nullptr) << errp_msg(&full.err);
    ASSERT_NE(part.ctx, nullptr) << errp_msg(&part.err);
    EXPECT_EQ(raid_share_key(full.ctx), raid_share_key(part.ctx));
    EXPECT_EQ(full.ctx->stripe_key, part.ctx->stripe_key);
    std::vector<std::vector<uint8_t>> patterns;
    std::map<std::vector<uint8_t>, int> known;
    for (int v = 0; v < 16; v++) {
      patterns.push_back(random_bytes(512, 100 + static_cast<unsigned>(v)));
      known[patterns.back()] = v;
    }
    const uint64_t size = raid_get_size(full.ctx);
    std::vector<uint8_t> fill(size);
    for (uint64_t off = 0; off < size; off += 512) memcpy(fill.data() + off, patterns[0].data(), 512);
    ASSERT_EQ(raid_pwrite(full.ctx, fill.data(), size, 0), static_cast<int64_t>(size));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
      std::mt19937 rng(7);
      std::vector<uint8_t> blk(size_t{512} * c);
      while (!stop) {
        const uint64_t chunk = rng() % (size / blk.size());
        if (raid_pread(part.ctx, blk.data(), blk.size(), chunk * blk.size()) != static_cast<int64_t>(blk.size())) {
          torn++;
          continue;
        }
        reads++;
        for (size_t o = 0; o < blk.size(); o += 512) {
          if (known.count(std::vector<uint8_t>(blk.begin() + static_cast<long>(o),
                                               blk.begin() + static_cast<long>(o) + 512)) == 0)
            torn++;
        }
      }
    });
    std::mt19937 rng(8);
    std::vector<uint8_t> buf(size_t{512} * c);
    /* Writes go on until the reader has read while they ran: a loaded
     * machine may not schedule it before 3000 of them are done. */
    for (int i = 0; i < 3000 || (reads.load() < 20 && i < 3000000); i++) {
      const uint64_t chunk = rng() % (size / buf.size());
      for (size_t o = 0; o < buf.size(); o += 512) memcpy(buf.data() + o, patterns[1 + rng() % 15].data(), 512);
      ASSERT_EQ(raid_pwrite(full.ctx, buf.data(), buf.size(), chunk * buf.size()), static_cast<int64_t>(buf.size()));
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "reads of the degraded open returned bytes nobody wrote";
    /* A set over other members is another set. */
    open_set_members(n, int64_t{c} * stripes);
    Set other;
    attach(other, k.option, n, c);
    ASSERT_NE(other.ctx, nullptr);
    EXPECT_NE(raid_share_key(other.ctx), raid_share_key(full.ctx));
  }
}

struct OpenCase {
  const char *option;
  int n;
  std::vector<int> missing;
  const char *error; /* null: opens */
  int64_t claim = 0; /* bytes each member claims */
};

/* Sets that cannot be served are refused at open with their reason; a set
 * that opens with a member missing reads, and refuses every write. */
TEST(RaidLayout, OpenLimitsAndDegradedSets)
{
  const OpenCase cases[] = {
      {"raid1", 3, {0, 2}, nullptr},
      {"raid5_ls", 3, {0, 2}, "missing disks=2 exceeds limit=1 for raid5"},
      {"raid4", 3, {1}, nullptr},
      {"raid6_ls", 5, {1, 3}, nullptr},
      {"raid6_ls", 5, {0, 1, 3}, "missing disks=3 exceeds limit=2 for raid6"},
      {"raid10", 4, {0, 1}, "raid10 degraded invalid, mirror pair 0 lost 2 disks"},
      {"raid10", 4, {0, 2}, nullptr},
      {"raid10", 4, {3}, nullptr},
      {"raid10", 3, {}, "RAID10 requires even disks"},
      {"raid0", 2, {1}, "missing disks=1 exceeds limit=0 for raid0"},
      {"raid5_ls", 1, {}, "raid5 needs at least 2 disks, has 1"},
      {"raid4", 1, {}, "raid4 needs at least 2 disks, has 1"},
      {"raid6_ls", 2, {}, "raid6 needs at least 3 disks, has 2"},
      {"raid0", 4, {}, "raid0 capacity too large", int64_t{1} << 62},
      {"raid5_ls", 3, {}, "raid5 capacity too large", int64_t{1} << 62},
      {"jbod", 3, {}, "raid100 capacity too large", INT64_MAX},
  };
  for (const OpenCase &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " of " + std::to_string(c.n));
    Set s;
    open_set(s, c.option, c.n, 8, 64, c.missing, c.claim);
    if (c.error != nullptr) {
      EXPECT_EQ(s.ctx, nullptr);
      EXPECT_STREQ(s.err.msg, c.error);
      continue;
    }
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    std::vector<uint8_t> b(4096, 0xCC);
    EXPECT_EQ(raid_pread(s.ctx, b.data(), b.size(), 512), 4096) << errp_msg(&s.err);
    EXPECT_EQ(b, std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(raid_pwrite(s.ctx, b.data(), 512, 0), -1);
    EXPECT_EQ(s.err.msg, std::string("raid") + std::to_string(s.ctx->level) +
                             " degraded write not supported, missing disks=" + std::to_string(c.missing.size()));
  }
}

TEST(RaidLayout, OptionNames)
{
  raid_open_req req{};
  errp_t err{};
  req.errp = &err;
  ASSERT_EQ(raid_init_option("RAID5_LS", &req), 0);
  EXPECT_EQ(req.level, 5);
  EXPECT_EQ(req.layout, 2);
  EXPECT_STREQ(req.desc, "raid5_left-symmetric (default)");
  EXPECT_EQ(raid_init_option("raid7", &req), -1);
  EXPECT_STREQ(err.msg, "invalid raid option: [raid7]");
  EXPECT_EQ(req.level, -1);
}

/* Members with 4096-byte sectors: a 512-byte write changes one block and
 * keeps the other seven of its member sector. */
TEST(RaidLayout, LargeMemberSectorsBridged)
{
  g_sector = 4096;
  Set s;
  open_set(s, "raid0", 2, 16, 64);
  ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
  g_disks["/m0"].assign(64 * 512, 0x5A);
  uint8_t b[512];
  memset(b, 0xA5, sizeof b);
  ASSERT_EQ(raid_pwrite(s.ctx, b, 512, 3 * 512), 512);
  for (int blk = 0; blk < 8; blk++) EXPECT_EQ(g_disks["/m0"][blk * 512 + 7], blk == 3 ? 0xA5 : 0x5A) << blk;
  std::vector<uint8_t> back(20 * 512);
  ASSERT_EQ(raid_pread(s.ctx, back.data(), back.size(), 512), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back[2 * 512], 0xA5);
  EXPECT_EQ(back[0], 0x5A);
  g_sector = 512;
}

/* One member sector must fit the 4096-byte bounce buffer in whole blocks. */
TEST(RaidLayout, MemberSectorsThatCannotBeBridged)
{
  for (int sector : {8192, 768}) {
    g_sector = sector;
    Set s;
    open_set(s, "raid1", 2, 0, 64);
    EXPECT_EQ(s.ctx, nullptr) << sector;
    EXPECT_NE(std::string(s.err.msg).find("sector_size=" + std::to_string(sector) + " not supported"),
              std::string::npos)
        << s.err.msg;
  }
  g_sector = 512;
}

/* Two-or-more connections, each with its own set over the same members,
 * writing different chunks of the same stripes: parity and syndrome still
 * match the data afterwards. */
TEST(RaidLayout, ConcurrentWritersOfOneStripeKeepParity)
{
  for (const char *opt : {"raid5_ls", "raid6_ls"}) {
    SCOPED_TRACE(opt);
    const bool six = opt[4] == '6';
    const int n = six ? 5 : 4, d = six ? 3 : 3, c = 4, stripes = 16;
    Set first;
    open_set(first, opt, n, c, int64_t{c} * stripes);
    ASSERT_NE(first.ctx, nullptr) << errp_msg(&first.err);
    std::vector<Set> sets(d);
    for (Set &s : sets) {
      attach(s, opt, n, c);
      ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    }
    const size_t cb = size_t{512} * c;
    std::vector<uint8_t> model(raid_get_size(first.ctx), 0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int j = 0; j < d; j++) {
      threads.emplace_back([&, j] {
        std::mt19937 rng(j + 1);
        std::vector<uint8_t> buf(cb);
        for (int i = 0; i < 400; i++) {
          const size_t s = rng() % stripes, off = rng() % cb, len = 1 + rng() % (cb - off);
          for (size_t k = 0; k < len; k++) buf[k] = static_cast<uint8_t>(rng());
          const size_t at = (s * d + static_cast<size_t>(j)) * cb + off;
          if (raid_pwrite(sets[static_cast<size_t>(j)].ctx, buf.data(), len, at) != static_cast<int64_t>(len))
            failures++;
          memcpy(model.data() + at, buf.data(), len);
        }
      });
    }
    for (auto &t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    std::vector<uint8_t> back(model.size());
    ASSERT_EQ(raid_pread(first.ctx, back.data(), back.size(), 0), static_cast<int64_t>(back.size()));
    ASSERT_EQ(back, model);
    for (int64_t mb = 0; mb < int64_t{c} * stripes; mb++) {
      raid_loc loc;
      raid_map_block(first.ctx, (mb / c) * c * d, &loc);
      check_stripe(first.ctx, mb, loc.parity, six ? loc.q : -1);
    }
  }
}

/* A write of whole stripes computes P and Q from its own data: no member is
 * read. A part of a stripe still reads what its parity needs. */
TEST(RaidLayout, FullStripeWritesReadNothing)
{
  for (const char *opt : {"raid4", "raid5_la", "raid6_ls"}) {
    SCOPED_TRACE(opt);
    const bool six = opt[4] == '6';
    const int n = 5, d = six ? 3 : 4, c = 8;
    Set s;
    open_set(s, opt, n, c, 64);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    const size_t stripe = size_t{512} * c * d;
    const auto data = random_bytes(2 * stripe, 11);
    g_reads = 0;
    ASSERT_EQ(raid_pwrite(s.ctx, data.data(), data.size(), stripe), static_cast<int64_t>(data.size()));
    EXPECT_EQ(g_reads.load(), 0);
    for (int64_t mb = c; mb < 3 * c; mb++) {
      raid_loc loc;
      raid_map_block(s.ctx, (mb / c) * c * d, &loc);
      check_stripe(s.ctx, mb, loc.parity, six ? loc.q : -1);
    }
    ASSERT_EQ(raid_pwrite(s.ctx, data.data(), stripe, stripe + 512), static_cast<int64_t>(stripe));
    EXPECT_GT(g_reads.load(), 0);
    std::vector<uint8_t> back(stripe);
    ASSERT_EQ(raid_pread(s.ctx, back.data(), stripe, stripe + 512), static_cast<int64_t>(stripe));
    EXPECT_EQ(0, memcmp(back.data(), data.data(), stripe));
  }
}

/* A reply is whole or an error: requests past the capacity are refused, and
 * a member that gives fewer bytes than asked fails the read, whatever the
 * buffer held before. */
TEST(RaidLayout, ReadsAreWholeOrErrors)
{
  Set s;
  open_set(s, "raid5_ls", 3, 4, 32);
  ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
  const uint64_t size = raid_get_size(s.ctx);
  ASSERT_EQ(size, 2u * 32 * 512);
  std::vector<uint8_t> b(size + 1024, 0xCC);
  EXPECT_EQ(raid_pread(s.ctx, b.data(), 1024, size - 512), -1);
  EXPECT_EQ(raid_pread(s.ctx, b.data(), 1, UINT64_MAX - 1), -1);
  EXPECT_EQ(raid_pwrite(s.ctx, b.data(), 1024, size - 512), -1);
  ASSERT_EQ(raid_pread(s.ctx, b.data(), size, 0), static_cast<int64_t>(size));
  EXPECT_EQ(std::count(b.begin(), b.begin() + static_cast<int64_t>(size), 0xCC), 0);
  /* A member cut short after the open gives fewer bytes: it is failed, and
   * the read is rebuilt without it. */
  const auto data = random_bytes(size, 5);
  ASSERT_EQ(raid_pwrite(s.ctx, data.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&s.err);
  g_disks["/m1"].resize(20 * 512);
  std::fill(b.begin(), b.end(), 0xCC);
  ASSERT_EQ(raid_pread(s.ctx, b.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&s.err);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin()));
  EXPECT_NE(s.ctx->fail[1], 0);
}

/* Every entry of the member list is a member, also two under one key. */
TEST(RaidLayout, MemberListKeepsEveryEntry)
{
  char dir[] = "/tmp/raid_dlist_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/set.qni";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(
      "[base]\ntype=raid_mdadm\n[raid_dlist]\nd=a.img\nd=b.img\n; note\nx = raid://slot/missing\n"
      "x = raid://slot/missing\n[other]\nd=c.img\n",
      f);
  fclose(f);
  conf_handle *conf = conf_load(path.c_str());
  ASSERT_NE(conf, nullptr);
  errp_t err{};
  raid_open_req req{};
  req.errp = &err;
  ASSERT_EQ(raid_init_type_conf(conf, path.c_str(), "raid_mdadm", &req), 0);
  std::vector<std::string> got(req.disks, req.disks + req.ndisks);
  EXPECT_EQ(got, (std::vector<std::string>{"a.img", "b.img", RAID_MISSING_SLOT, RAID_MISSING_SLOT}));
  raid_req_free(&req);
  conf_free(conf);
  unlink(path.c_str());
  rmdir(dir);
}

/* The member list is read from the project's text up to the cap of a
 * project file: one past it (grown since it was parsed) is not read whole,
 * its members come from the parsed project. A sparse file takes no disk. */
TEST(RaidLayout, MemberListOfAProjectPastTheCapIsNotRead)
{
  char dir[] = "/tmp/raid_dlist_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/set.qni";
  conf_handle *conf = conf_load_str("[raid_dlist]\nd=parsed.img\n", CONF_TYPE_INI);
  ASSERT_NE(conf, nullptr);
  const struct {
    uint64_t size;
    const char *member;
  } cases[] = {{CONF_FILE_MAX, "text.img"}, {CONF_FILE_MAX + 1, "parsed.img"}, {64ull << 30, "parsed.img"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[raid_dlist]\nd=text.img\n", f);
    fclose(f);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    errp_t err{};
    raid_open_req req{};
    req.errp = &err;
    ASSERT_EQ(raid_init_type_conf(conf, path.c_str(), "raid_mdadm", &req), 0);
    std::vector<std::string> got(req.disks, req.disks + req.ndisks);
    EXPECT_EQ(got, std::vector<std::string>{c.member});
    raid_req_free(&req);
  }
  conf_free(conf);
  unlink(path.c_str());
  rmdir(dir);
}

/* A degraded read of whole stripes reads each present member once per
 * stripe: the missing chunk is rebuilt from the chunks the request read
 * anyway and the parity. */
TEST(RaidLayout, DegradedReadOfWholeStripesReadsEachMemberOnce)
{
  for (const char *opt : {"raid4", "raid5_ls", "raid6_ls"}) {
    SCOPED_TRACE(opt);
    const bool six = opt[4] == '6';
    const int n = 5, d = six ? 3 : 4, c = 8;
    Set s;
    open_set(s, opt, n, c, 64);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    const size_t stripe = size_t{512} * c * d;
    const auto data = random_bytes(3 * stripe, 13);
    ASSERT_EQ(raid_pwrite(s.ctx, data.data(), data.size(), 0), static_cast<int64_t>(data.size()));
    s.ctx->fail[1] = -1;
    std::vector<uint8_t> back(data.size(), 0xCC);
    g_reads = 0;
    ASSERT_EQ(raid_pread(s.ctx, back.data(), back.size(), 0), static_cast<int64_t>(back.size())) << errp_msg(&s.err);
    EXPECT_EQ(back, data);
    /* Per stripe: every present member but Q once. */
    EXPECT_EQ(g_reads.load(), 3 * (six ? n - 2 : n - 1));
  }
}

/* A read over many stripes of small chunks reads each member's span in one
 * transfer (parity chunks between its data included), at most 1 MiB of a
 * member at once; the bytes are the written ones, up to the members' ends.
 * A bad sector in a parity chunk inside a span fails nothing the read
 * needs: it is served, from the others when that member failed. */
TEST(RaidLayout, ReadsOfManyStripesReadEachMemberSpanOnce)
{
  const struct {
    const char *option;
    int n, parities, chunk;
    int64_t blocks;
    int reads; /* member reads of the whole set in one request */
  } cases[] = {
      {"raid5_ls", 4, 1, 8, 64, 4},   /* every member holds data */
      {"raid5_ra", 5, 1, 3, 63, 5},   /* odd chunk and stripe sizes */
      {"raid4", 4, 1, 8, 64, 3},      /* P member never read */
      {"raid6_rs", 5, 2, 8, 64, 5},   /* P and Q rotate */
      {"raid5_la", 3, 1, 8, 4096, 6}, /* 4096-block spans read 2048 at a time */
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    Set s;
    open_set(s, c.option, c.n, c.chunk, c.blocks);
    ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
    const uint64_t size = raid_get_size(s.ctx);
    const auto data = random_bytes(size, 17);
    ASSERT_EQ(raid_pwrite(s.ctx, data.data(), size, 0), static_cast<int64_t>(size));
    std::vector<uint8_t> back(size, 0xCC);
    g_reads = 0;
    ASSERT_EQ(raid_pread(s.ctx, back.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&s.err);
    EXPECT_EQ(back, data);
    EXPECT_EQ(g_reads.load(), c.reads);
    /* Starting and ending inside chunks, the last stripe included. */
    const uint64_t off = size / 3 + 700, len = size - off - 300;
    std::fill(back.begin(), back.end(), 0xCC);
    ASSERT_EQ(raid_pread(s.ctx, back.data(), len, off), static_cast<int64_t>(len)) << errp_msg(&s.err);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + static_cast<ptrdiff_t>(len),
                           data.begin() + static_cast<ptrdiff_t>(off)));
    raid_loc loc;
    raid_map_block(s.ctx, int64_t{c.chunk} * (c.n - c.parities), &loc);
    g_bad["/m" + std::to_string(loc.parity)] = c.chunk; /* P of the second stripe */
    std::fill(back.begin(), back.end(), 0xCC);
    ASSERT_EQ(raid_pread(s.ctx, back.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&s.err);
    EXPECT_EQ(back, data);
  }
}

/* A member cut short while the set is served (to nothing, to half), the
 * first request after it a write or a read: the member is failed for the
 * set, no write reaches past its end again (a hole there would read back as
 * zeros), and every acknowledged byte reads back as written: rebuilt or
 * from a mirror, or, without redundancy, an I/O error, never zeros. */
TEST(RaidLayout, MemberCutShortWhileServedIsFailed)
{
  const struct {
    const char *option;
    int n;
    bool redundant;
  } levels[] = {{"raid1", 2, true},    {"raid10", 4, true}, {"raid5_ls", 4, true},
                {"raid6_ls", 5, true}, {"raid0", 3, false}, {"jbod", 3, false}};
  for (const auto &l : levels) {
    for (const int64_t keep : {int64_t{0}, int64_t{16}}) { /* blocks left: nothing, half */
      for (const bool write_first : {true, false}) {
        SCOPED_TRACE(std::string(l.option) + " cut to " + std::to_string(keep) + " blocks, then a " +
                     (write_first ? "write" : "read"));
        Set s;
        open_set(s, l.option, l.n, 4, 32);
        ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
        const uint64_t size = raid_get_size(s.ctx);
        auto model = random_bytes(size, 77);
        ASSERT_EQ(raid_pwrite(s.ctx, model.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&s.err);
        /* Per block, the bytes of writes that failed since its last
         * acknowledged one: a copy may have taken them. */
        std::map<uint64_t, std::vector<std::vector<uint8_t>>> maybe;
        auto acked = [&](const uint8_t *got, uint64_t off, uint64_t len) {
          for (uint64_t b = off; b < off + len; b += 512) {
            const uint8_t *g = got + (b - off);
            if (std::equal(g, g + 512, model.begin() + static_cast<ptrdiff_t>(b))) continue;
            const auto &m = maybe[b];
            if (std::none_of(m.begin(), m.end(), [&](const auto &v) { return std::equal(g, g + 512, v.begin()); }))
              return false;
          }
          return true;
        };
        g_disks["/m1"].resize(static_cast<size_t>(keep) * 512);
        std::mt19937 rng(static_cast<unsigned>(keep) + (write_first ? 1 : 0));
        for (int i = 0; i < 24; i++) {
          const uint64_t off = rng() % (size / 512) * 512;
          std::vector<uint8_t> blk(512);
          if ((i % 2 == 0) == write_first) {
            for (auto &c : blk) c = static_cast<uint8_t>(rng());
            if (raid_pwrite(s.ctx, blk.data(), blk.size(), off) == 512) {
              std::copy(blk.begin(), blk.end(), model.begin() + static_cast<ptrdiff_t>(off));
              maybe.erase(off);
            } else {
              maybe[off].push_back(blk);
            }
            continue;
          }
          if (raid_pread(s.ctx, blk.data(), blk.size(), off) == 512) {
            EXPECT_TRUE(acked(blk.data(), off, 512)) << "block " << off / 512 << " reads bytes nobody wrote there";
          } else {
            EXPECT_FALSE(l.redundant) << errp_msg(&s.err);
            EXPECT_EQ(s.err.code, VERR_DEV_IO_ERROR) << errp_msg(&s.err);
          }
        }
        EXPECT_LE(g_disks["/m1"].size(), static_cast<size_t>(keep) * 512) << "written past the end it was cut to";
        std::vector<uint8_t> all(size, 0xCC);
        int served = 0, refused = 0;
        for (uint64_t off = 0; off < size; off += 2048) {
          if (raid_pread(s.ctx, all.data() + off, 2048, off) != 2048) {
            refused++;
            EXPECT_EQ(s.err.code, VERR_DEV_IO_ERROR) << errp_msg(&s.err);
            continue;
          }
          served++;
          EXPECT_TRUE(acked(all.data() + off, off, 2048)) << "bytes at " << off << " nobody wrote there";
        }
        EXPECT_EQ(refused > 0, !l.redundant) << "served " << served << " refused " << refused;
        EXPECT_GT(served, 0);
        if (l.redundant || keep == 0) {
          EXPECT_NE(s.ctx->fail[1], 0) << "the member cut short is failed";
          uint8_t b[512] = {};
          EXPECT_EQ(raid_pwrite(s.ctx, b, sizeof b, 0), -1) << "a set missing a member takes no writes";
        }
      }
    }
  }
}

/* A member cut to nothing and failed holds no byte any more, yet it is the
 * same file: an open of the set after it (the first still open, or closed)
 * finds it failed and serves every acknowledged byte from the others, or
 * refuses; it never takes the empty member back in (a set of no bytes, or
 * writes that leave holes reading back as zeros). */
TEST(RaidLayout, MemberCutToNothingStaysFailedInLaterOpens)
{
  const struct {
    const char *option;
    int n;
  } levels[] = {{"raid1", 2}, {"raid10", 4}, {"raid5_ls", 4}, {"raid6_ls", 5}};
  for (const auto &l : levels) {
    for (const bool first_open : {true, false}) {
      SCOPED_TRACE(std::string(l.option) + (first_open ? ", first open kept" : ", first open closed"));
      auto first = std::make_unique<Set>();
      open_set(*first, l.option, l.n, 4, 32);
      ASSERT_NE(first->ctx, nullptr) << errp_msg(&first->err);
      const uint64_t size = raid_get_size(first->ctx);
      const auto model = random_bytes(size, 91);
      ASSERT_EQ(raid_pwrite(first->ctx, model.data(), size, 0), static_cast<int64_t>(size));
      g_disks["/m1"].clear();
      /* A write of bytes already there fails it (a mirror reads one copy). */
      raid_pwrite(first->ctx, model.data(), 512, 0);
      std::vector<uint8_t> back(size);
      ASSERT_EQ(raid_pread(first->ctx, back.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&first->err);
      ASSERT_NE(first->ctx->fail[1], 0) << "the member cut to nothing is failed";
      if (!first_open) first.reset();
      Set later;
      attach(later, l.option, l.n, 4);
      ASSERT_NE(later.ctx, nullptr) << errp_msg(&later.err);
      EXPECT_NE(later.ctx->fail[1], 0) << "the member cut to nothing is failed in the later open";
      ASSERT_EQ(raid_get_size(later.ctx), size);
      std::fill(back.begin(), back.end(), 0xCC);
      ASSERT_EQ(raid_pread(later.ctx, back.data(), size, 0), static_cast<int64_t>(size)) << errp_msg(&later.err);
      EXPECT_EQ(back, model);
      uint8_t b[512] = {};
      EXPECT_EQ(raid_pwrite(later.ctx, b, sizeof b, 0), -1) << "a set missing a member takes no writes";
      EXPECT_TRUE(g_disks["/m1"].empty()) << "written to the member cut to nothing";
    }
  }
}

/* Stripe locks are taken outer set first. A set never joins a record it
 * holds at any depth, so within one open the records form a chain; across
 * opens, a set under a set that lies under it elsewhere (its stripes reach
 * its own) would have two readers wait on each other's stripes for good:
 * it is refused at open. Two opens are one record when every role both
 * name lies in the same window: raid6 sets missing two members name few
 * roles. */
TEST(RaidLayout, SetsThatReachEachOthersStripesAreRefused)
{
  const int c = 4;
  open_set_members(6, 8 * c);
  std::mt19937 rng(7);
  for (auto &byte : g_disks["/m0"]) byte = static_cast<uint8_t>(rng());
  const char *gap = RAID_MISSING_SLOT;
  const size_t stripe = 2 * c * 512; /* the data of stripe 0 */
  {
    /* A holds B, B holds P, and P names A's members in A's roles: A is a
     * record of its own, locked before B's, B's before P's, in every open
     * of them. Readers of A and of B on one stripe all finish. */
    g_projects["/P"] = Project{"raid6_ls", c, {"/m0", "/m1", gap, gap}};
    g_projects["/B"] = Project{"raid6_ls", c, {"/m3", "/m4", gap, "/P"}};
    Set a, b, p;
    attach_names(a, "raid6_ls", c, {"/m0", "/m1", gap, "/B"});
    ASSERT_NE(a.ctx, nullptr) << errp_msg(&a.err);
    attach_names(b, "raid6_ls", c, {"/m3", "/m4", gap, "/P"});
    ASSERT_NE(b.ctx, nullptr) << errp_msg(&b.err);
    attach_names(p, "raid6_ls", c, {"/m0", "/m1", gap, gap});
    ASSERT_NE(p.ctx, nullptr) << errp_msg(&p.err);
    EXPECT_NE(raid_share_key(a.ctx), raid_share_key(p.ctx)) << "A joined the record it holds";
    std::vector<uint8_t> want_a(stripe), want_b(stripe);
    ASSERT_EQ(raid_pread(a.ctx, want_a.data(), stripe, 0), static_cast<int64_t>(stripe)) << errp_msg(&a.err);
    ASSERT_EQ(raid_pread(b.ctx, want_b.data(), stripe, 0), static_cast<int64_t>(stripe)) << errp_msg(&b.err);
    const auto read_same = [&](raid_ctx *set, const std::vector<uint8_t> *want) {
      std::vector<uint8_t> got(stripe);
      return raid_pread(set, got.data(), stripe, 0) == static_cast<int64_t>(stripe) && got == *want;
    };
    for (int round = 0; round < 50; round++) {
      auto ra = std::async(std::launch::async, read_same, a.ctx, &want_a);
      auto rb = std::async(std::launch::async, read_same, b.ctx, &want_b);
      ASSERT_EQ(ra.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "round " << round << ": A hangs";
      ASSERT_EQ(rb.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "round " << round << ": B hangs";
      EXPECT_TRUE(ra.get()) << "round " << round << ": A read other bytes";
      EXPECT_TRUE(rb.get()) << "round " << round << ": B read other bytes";
    }
  }
  /* The cycle made by two opens: A over Q (Q's record by /m3, /m4), then C
   * (Q's record again) over R (A's record by /m0, /m1); a mirror between
   * the parity sets hides neither. */
  g_projects["/Q"] = Project{"raid6_ls", c, {"/m3", "/m4", gap, gap}};
  g_projects["/R"] = Project{"raid6_ls", c, {"/m0", "/m1", gap, gap}};
  g_projects["/MQ"] = Project{"raid1", c, {"/Q", gap}};
  g_projects["/MR"] = Project{"raid1", c, {"/R", gap}};
  const struct {
    const char *under_a, *under_c;
  } cycles[] = {{"/Q", "/R"}, {"/MQ", "/MR"}};
  for (const auto &k : cycles) {
    SCOPED_TRACE(k.under_a);
    {
      Set a;
      attach_names(a, "raid6_ls", c, {"/m0", "/m1", "/m2", k.under_a});
      ASSERT_NE(a.ctx, nullptr) << errp_msg(&a.err);
      Set cyc;
      attach_names(cyc, "raid6_ls", c, {"/m3", "/m4", gap, k.under_c});
      EXPECT_EQ(cyc.ctx, nullptr);
      EXPECT_STREQ(cyc.err.msg, "raid6 set reaches a set under it whose stripes reach its own");
      std::vector<uint8_t> b(8 * 512);
      EXPECT_EQ(raid_pread(a.ctx, b.data(), b.size(), 0), static_cast<int64_t>(b.size())) << errp_msg(&a.err);
    }
    /* A gone, C opens: the order is what the open sets make it. */
    Set cyc;
    attach_names(cyc, "raid6_ls", c, {"/m3", "/m4", gap, k.under_c});
    ASSERT_NE(cyc.ctx, nullptr) << errp_msg(&cyc.err);
    std::vector<uint8_t> b(8 * 512);
    EXPECT_EQ(raid_pread(cyc.ctx, b.data(), b.size(), 0), static_cast<int64_t>(b.size())) << errp_msg(&cyc.err);
  }
}

/* A member that hangs holds its reader's stripe: a second reader of that
 * stripe (another open of the set) gives up after the wait with an I/O
 * error instead of keeping its thread, and fails no member; a set over the
 * busy one keeps it as a member too. Once the member answers, both read. */
TEST(RaidLayout, StripeWaitsEnd)
{
  const uint32_t saved = raid_stripe_wait_ms.exchange(200);
  const int c = 4;
  open_set_members(4, 8 * c);
  g_projects["/S"] = Project{"raid5_ls", c, {"/m0", RAID_MISSING_SLOT, "/m2"}};
  Set first, second, mirror;
  attach_names(first, "raid5_ls", c, {"/m0", RAID_MISSING_SLOT, "/m2"});
  ASSERT_NE(first.ctx, nullptr) << errp_msg(&first.err);
  attach_names(second, "raid5_ls", c, {"/m0", RAID_MISSING_SLOT, "/m2"});
  ASSERT_NE(second.ctx, nullptr) << errp_msg(&second.err);
  attach_names(mirror, "raid1", 0, {"/S", "/m3"});
  ASSERT_NE(mirror.ctx, nullptr) << errp_msg(&mirror.err);
  {
    std::lock_guard<std::mutex> hold(g_stall_m);
    g_stall = "/m2";
    g_stall_release = false;
    g_stalled = 0;
  }
  auto stuck = std::async(std::launch::async, [&] {
    std::vector<uint8_t> b(c * 512);
    return raid_pread(first.ctx, b.data(), b.size(), c * 512); /* chunk 1: rebuilt, /m2 read under the stripe */
  });
  while (g_stalled.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<uint8_t> b(c * 512);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(raid_pread(second.ctx, b.data(), b.size(), c * 512), -1);
  EXPECT_EQ(second.err.code, VERR_TIMEOUT) << errp_msg(&second.err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "waited on past its deadline";
  EXPECT_EQ(raid_pread(mirror.ctx, b.data(), b.size(), c * 512), static_cast<int64_t>(b.size()))
      << "read from the other copy: " << errp_msg(&mirror.err);
  EXPECT_EQ(mirror.ctx->fail[0], 0) << "the busy set is no failed member";
  for (int r = 0; r < 3; r++) EXPECT_EQ(r == 1, second.ctx->fail[r] != 0) << "role " << r;
  {
    std::lock_guard<std::mutex> hold(g_stall_m);
    g_stall_release = true;
  }
  g_stall_cv.notify_all();
  EXPECT_EQ(stuck.get(), static_cast<int64_t>(c * 512)) << errp_msg(&first.err);
  EXPECT_EQ(raid_pread(second.ctx, b.data(), b.size(), c * 512), static_cast<int64_t>(b.size()))
      << errp_msg(&second.err);
  g_stall.clear();
  raid_stripe_wait_ms = saved;
}

/* A member whose read is refused for want of memory (its client address's
 * share of the image memory budget held, an allocation that failed), or
 * stopped by its opener (a connection told to end mid-read), has not
 * failed: its storage is whole. The read fails with that reason, and the
 * member stays in the set, in the set over it and in every later open of
 * any client, so one client cannot degrade a set for the others; once the
 * refusal is over, every block reads as written. */
TEST(RaidLayout, MemberRefusedAReadNotForItsStorageIsKept)
{
  const int chunk = 4;
  const int64_t blocks = 16 * chunk;
  for (const int code : {VERR_NO_MEMORY, VERR_STOPPED}) {
    for (const char *opt : {"raid0", "raid1", "raid5_ls"}) {
      for (const bool nested : {false, true}) {
        SCOPED_TRACE(std::string(opt) + (nested ? " over a raid1 project" : "") + ", code " + std::to_string(code));
        open_set_members(3, blocks);
        std::vector<std::string> names = {"/m0", "/m1", "/m2"};
        std::vector<std::string> refused = {"/m0"};
        if (nested) {
          for (const char *leaf : {"/n0", "/n1"}) g_disks[leaf].assign(static_cast<size_t>(blocks) * 512, 0);
          g_projects["/N"] = Project{"raid1", chunk, {"/n0", "/n1"}};
          names[0] = "/N";
          refused = {"/n0", "/n1"};
        }
        /* A mirror reads from another copy: every copy is refused. */
        if (opt[4] == '1') refused.insert(refused.end(), {"/m1", "/m2"});
        Set s;
        attach_names(s, opt, chunk, names);
        ASSERT_NE(s.ctx, nullptr) << errp_msg(&s.err);
        const uint64_t size = raid_get_size(s.ctx);
        const auto model = random_bytes(size, 97);
        ASSERT_EQ(raid_pwrite(s.ctx, model.data(), size, 0), static_cast<int64_t>(size));
        for (const auto &m : refused) g_refused[m] = code;
        int failed_reads = 0;
        for (uint64_t off = 0; off < size; off += 512) {
          uint8_t blk[512];
          if (raid_pread(s.ctx, blk, 512, off) == 512) {
            ASSERT_EQ(memcmp(blk, model.data() + off, 512), 0) << "block " << off / 512;
            continue;
          }
          failed_reads++;
          EXPECT_EQ(s.err.code, code) << "block " << off / 512 << ": " << s.err.msg;
        }
        EXPECT_GT(failed_reads, 0);
        g_refused.clear();
        for (int r = 0; r < 3; r++) EXPECT_EQ(s.ctx->fail[r], 0) << "member " << r;
        std::vector<uint8_t> all(size);
        EXPECT_EQ(raid_pread(s.ctx, all.data(), size, 0), static_cast<int64_t>(size)) << s.err.msg;
        EXPECT_EQ(all, model);
        Set later;
        attach_names(later, opt, chunk, names);
        ASSERT_NE(later.ctx, nullptr) << errp_msg(&later.err);
        for (int r = 0; r < 3; r++) EXPECT_EQ(later.ctx->fail[r], 0) << "member " << r;
        EXPECT_EQ(raid_writable(later.ctx, &later.err), 1) << later.err.msg;
      }
    }
  }
}

}  // namespace
