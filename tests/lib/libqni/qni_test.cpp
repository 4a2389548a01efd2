/* The qni container through the block layer: which URLs the driver takes,
 * the cache name control code, cache files the engine refuses, one writer
 * per cache, keys that belong to the outer device, and projects named by
 * relative paths. */
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/libblock/bd_test_util.h"
#include "libblock/bdrv_image_mem.h"
#include "libblock/bdrv_qni.h"
#include "libpal/hash/hash.h"
#include "libblock/bd_cipher.h"
#include "libcrypt/cipher_bs.h"
#include "libqncli/qncli.h"
#include "libnet/net_ctx.h"
#include "libqni/qni.h"

namespace {

using bdtest::Dev;
using bdtest::kRO;
using bdtest::kRW;
using bdtest::scratch;

class Qni : public testing::Test {
 protected:
  static void SetUpTestSuite() { bdtest::lib_init(); }
  void SetUp() override
  {
    base_ = scratch("base.img");
    data_ = bdtest::pattern(2 * QNI_BLOCK_SIZE + 4096, 9);
    bdtest::write_file(base_, data_);
  }
  std::string base_;
  std::vector<uint8_t> data_;
};

TEST_F(Qni, ProbeTakesCacheUrlsAndProjects)
{
  const struct {
    const char *url;
    int rc;
  } cases[] = {
      {"/a/set.qni", 0},
      {"/a/SET.QnI", 0},
      {"file:///a/set.qni", 0},
      {"/a/b.img?wcache=", 0},
      {"/a/b.img?wcache=memory", 0},
      {"http://h/b.img?wcache=/c/x", 0},
      {"http://h/set.qni", -1},
      {"/a/b.img", -1},
      {"/a/set.qni.bak", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(bdrv_qni_probe(c.url, kRO, nullptr), c.rc) << c.url;
  /* Probed before every registered driver. */
  EXPECT_EQ(bd_url_drv_type("/a/x.qnz?wcache="), BDRV_QNI);
}

TEST_F(Qni, CacheNameControlCodeNeedsNoDevice)
{
  char out[64];
  bd_qni_cache_name_t arg{"/data/disk.img", out, sizeof out};
  ASSERT_EQ(bd_ioctl(nullptr, BD_IOCTL_QNI_CACHE_NAME, &arg, sizeof arg), 0);
  char expect[64];
  snprintf(expect, sizeof expect, "%x.cache", hash_crc32("/data/disk.img", 14, 0));
  EXPECT_STREQ(out, expect);
}

/* Cache files the engine must not trust. */
TEST_F(Qni, BrokenCacheFilesRefused)
{
  const std::string cache = scratch("broken.cache");
  const uint64_t size = data_.size();
  auto head = [&](const char *magic, uint32_t sector, uint32_t block, uint64_t sz) {
    std::vector<uint8_t> h(24 + 8 * 3, 0);
    memcpy(h.data(), magic, 4);
    h[4] = 1;
    memcpy(&h[8], &sector, 4);
    memcpy(&h[12], &block, 4);
    memcpy(&h[16], &sz, 8);
    return h;
  };
  struct Case {
    std::vector<uint8_t> file;
    int code;
    const char *text;
  };
  auto entry_past_end = head("QNI0", 512, QNI_BLOCK_SIZE, size);
  const uint64_t far = 1 << 30;
  memcpy(&entry_past_end[24], &far, 8);
  auto entry_in_head = head("QNI0", 512, QNI_BLOCK_SIZE, size);
  const uint64_t near = 8;
  memcpy(&entry_in_head[32], &near, 8);
  entry_in_head.resize(entry_in_head.size() + QNI_BLOCK_SIZE);
  const Case cases[] = {
      {{'Q', 'N', 'I'}, VERR_INVALID_FILE_HEAD, "invalid head"},
      {head("QNIX", 512, QNI_BLOCK_SIZE, size), VERR_INVALID_MAGIC, "invalid magic"},
      {head("QNI0", 512, QNI_BLOCK_SIZE, size + 512), VERR_VERSION_MISMATCH, "mismatch file_size"},
      {head("QNI0", 0, QNI_BLOCK_SIZE, size), VERR_INVALID_FILE_HEAD, "invalid head sizes"},
      {head("QNI0", 512, 0, size), VERR_INVALID_FILE_HEAD, "invalid head sizes"},
      {head("QNI0", 512, 2 * QNI_BLOCK_SIZE, size), VERR_INVALID_FILE_HEAD, "invalid head sizes"},
      {head("QNI0", 512, QNI_BLOCK_SIZE, size), VERR_INVALID_FILE_HEAD, "invalid head_2"},
      {entry_past_end, VERR_INVALID_FILE_HEAD, "invalid table entry 0"},
      {entry_in_head, VERR_INVALID_FILE_HEAD, "invalid table entry 1"},
  };
  int i = 0;
  for (const Case &c : cases) {
    std::vector<uint8_t> f = c.file;
    /* The short-table case keeps only the header. */
    if (strcmp(c.text, "invalid head_2") == 0) f.resize(24);
    bdtest::write_file(cache, f);
    Dev d(base_ + "?wcache=" + cache, kRO);
    EXPECT_FALSE(d) << i;
    EXPECT_NE(d.error().find(c.text), std::string::npos) << i << ": " << d.error();
    Dev d2(base_ + "?wcache=" + cache, kRW);
    EXPECT_FALSE(d2) << i;
    i++;
  }
}

/* The connections of this process share one open cache file: each sees the
 * others' writes. Another process holding the file is refused as busy, and
 * so is another source, without touching the project beside the cache. */
TEST_F(Qni, ConnectionsShareTheCacheOthersAreRefused)
{
  const std::string cache = scratch("shared/s.cache");
  const std::string proj = scratch("shared/s.qni");
  Dev w1(base_ + "?wcache=" + cache, kRW);
  ASSERT_TRUE(w1) << w1.error();
  Dev w2(base_ + "?wcache=" + cache, kRW);
  ASSERT_TRUE(w2) << w2.error();
  const std::vector<uint8_t> mark(4096, 0x5A);
  ASSERT_EQ(bd_pwrite(w1.get(), mark.data(), mark.size(), 8192), 4096);
  EXPECT_EQ(w2.read(8192, 4096), mark);
  Dev r(base_ + "?wcache=" + cache, kRO);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.read(8192, 4096), mark);
  const auto project = bdtest::read_file(proj);
  ASSERT_FALSE(project.empty());

  const std::string other = scratch("other.img");
  bdtest::write_file(other, data_);
  Dev o(other + "?wcache=" + cache, kRW);
  EXPECT_FALSE(o);
  EXPECT_NE(o.error().find("busy"), std::string::npos) << o.error();
  EXPECT_EQ(bdtest::read_file(proj), project);

  /* A lock held by another open file description stands for another process. */
  const std::string locked = scratch("shared/l.cache");
  const int fd = open(locked.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Dev busy(base_ + "?wcache=" + locked, kRW);
  EXPECT_FALSE(busy);
  EXPECT_NE(busy.error().find("in use by another process"), std::string::npos) << busy.error();
  EXPECT_EQ(bdtest::file_size(scratch("shared/l.qni")), -1);
  close(fd);
}

/* Two connections writing their own halves of the same sectors of one cache,
 * while its blocks are first copied: nothing is lost. */
TEST_F(Qni, WritersOnOneCacheLoseNothing)
{
  const std::string cache = scratch("race/r.cache");
  bdtest::race_two_writers(base_ + "?wcache=" + cache, 64, 512, 256, 4);
  bdtest::race_two_writers(base_ + "?wcache=" + scratch("race/r2.cache"), 2 * QNI_BLOCK_SIZE / 65536, 65536, 32768, 4);
}

/* "wcache_read" (low byte) copies blocks that are read into the cache until
 * "wcache_max_size" bytes were copied so; reads stay the source's bytes. */
TEST_F(Qni, ReadCachingUpToTheLimit)
{
  const struct {
    const char *opts;
    int64_t blocks; /* copies in the cache file afterwards; -1: file empty */
  } cases[] = {{"wcache_read=1", 3}, {"wcache_read=1&wcache_max_size=1M", 1}, {"wcache_read=256", -1}, {"", -1}};
  int i = 0;
  for (const auto &c : cases) {
    const std::string cache = scratch("rc" + std::to_string(i++) + ".cache");
    unlink(cache.c_str());
    {
      Dev d(base_ + "?wcache=" + cache + "&" + c.opts, kRW);
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d.read(0, data_.size()), data_) << c.opts;
    }
    /* Header, table and source record take the first page. */
    const int64_t expect = c.blocks < 0 ? 0 : 4096 + c.blocks * static_cast<int64_t>(QNI_BLOCK_SIZE);
    EXPECT_EQ(bdtest::file_size(cache), expect) << c.opts;
  }
}

/* Unaligned offsets reach the engine only through its own calls. */
TEST_F(Qni, EngineWantsWholeSectors)
{
  errp_t err{};
  fcache_open_req req{};
  req.source = base_.c_str();
  req.caller_url = base_.c_str();
  req.cache_file = "memory";
  req.oflag = kRW;
  req.errp = &err;
  fcache_ctx *c = libfcache_open(&req);
  ASSERT_NE(c, nullptr) << errp_msg(&err);
  uint8_t b[1024] = {};
  EXPECT_LT(libfcache_pread(c, b, 100, 0), 0);
  EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
  EXPECT_LT(libfcache_pwrite(c, b, 512, 100), 0);
  EXPECT_LT(libfcache_pread(c, b, 512, 3 * QNI_BLOCK_SIZE), 0);
  ASSERT_EQ(libfcache_pwrite(c, b, 512, QNI_BLOCK_SIZE + 512), 512);
  std::vector<uint8_t> back(QNI_BLOCK_SIZE);
  ASSERT_EQ(libfcache_pread(c, back.data(), back.size(), QNI_BLOCK_SIZE), static_cast<int64_t>(back.size()));
  EXPECT_EQ(0, memcmp(back.data(), data_.data() + QNI_BLOCK_SIZE, 512));
  EXPECT_EQ(back[512], 0);
  EXPECT_EQ(0, memcmp(back.data() + 1024, data_.data() + QNI_BLOCK_SIZE + 1024, back.size() - 1024));
  libfcache_close(c);
}

/* "alg" and "key" decrypt once, on the outer device, and never reach the
 * written project. */
TEST_F(Qni, CipherKeysStayOnTheOuterDevice)
{
  const std::string key(64, 'a');
  const std::string opts = "alg=aes&key=" + key;
  {
    /* The engine alone: its source opens without the cipher keys. */
    errp_t err{};
    const std::string url = base_ + "?" + opts + "&wcache=" + scratch("enc0/k.cache");
    void *h = qni_open(url.c_str(), kRW, nullptr, &err, url.c_str());
    ASSERT_NE(h, nullptr) << errp_msg(&err);
    std::vector<uint8_t> got(4096);
    ASSERT_EQ(qni_pread(h, got.data(), got.size(), 0), 4096);
    EXPECT_EQ(0, memcmp(got.data(), data_.data(), got.size()));
    qni_close(h);
    const auto proj = bdtest::read_file(scratch("enc0/k.qni"));
    const std::string text(proj.begin(), proj.end());
    EXPECT_NE(text.find("raw_file=" + base_ + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find("alg"), std::string::npos) << text;
  }
  /* The service installs the XTS-AES cipher at start; so does this test. */
  bd_cipher_set_ops(cipher_bs_bd_ops());
  Dev plain(base_ + "?" + opts, kRO);
  ASSERT_TRUE(plain) << plain.error();
  const auto expect = plain.read(0, 8192);
  const std::string cache = scratch("enc/k.cache");
  Dev cached(base_ + "?" + opts + "&wcache=" + cache, kRW);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached.read(0, 8192), expect);
  const auto proj = bdtest::read_file(scratch("enc/k.qni"));
  const std::string text(proj.begin(), proj.end());
  EXPECT_NE(text.find("raw_file=" + base_ + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << text;
}

/* The outer device applies its window and cipher once, however the key is
 * spelled among the readers' spellings (blanks around it): the source under
 * the cache is the whole device, as stored. */
TEST_F(Qni, OuterKeysApplyOnceInAnySpelling)
{
  bd_cipher_set_ops(cipher_bs_bd_ops());
  const std::string key = "key=" + std::string(64, 'b');
  const struct {
    std::string spelled, plain;
  } cases[] = {
      {"sector_size=512& sector_offset=8", "sector_offset=8"},
      {"sector_size=512&sector_offset =8", "sector_offset=8"},
      {"alg=aes& " + key, "alg=aes&" + key},
      {"sector_size=512& alg=aes&" + key, "alg=aes&" + key},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spelled);
    Dev plain(base_ + "?" + c.plain, kRO);
    ASSERT_TRUE(plain) << plain.error();
    const auto expect = plain.read(0, 8192);
    Dev cached(base_ + "?" + c.spelled + "&wcache=" + scratch("outer/" + std::to_string(n++) + ".cache"), kRW);
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(cached.read(0, 8192), expect);
  }
}

/* A project's source is the device its raw_file names: a cipher or a write
 * cache named there is the source's own (the project's URL applies none). */
TEST_F(Qni, ProjectSourceIsTheDeviceItsRawFileNames)
{
  bd_cipher_set_ops(cipher_bs_bd_ops());
  const std::string inner = scratch("psrc/inner.cache");
  {
    Dev w(base_ + "?wcache=" + inner, kRW);
    ASSERT_TRUE(w) << w.error();
    const std::vector<uint8_t> mark(4096, 0x6B);
    ASSERT_EQ(bd_pwrite(w.get(), mark.data(), mark.size(), 0), 4096);
  }
  int n = 0;
  for (const std::string &named : {base_ + "?alg=aes&key=" + std::string(64, 'c'), base_ + "?wcache=" + inner}) {
    SCOPED_TRACE(named);
    Dev direct(named, kRO);
    ASSERT_TRUE(direct) << direct.error();
    const std::string proj = scratch("psrc/p" + std::to_string(n++) + ".qni");
    FILE *f = fopen(proj.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s.cache\n", named.c_str(),
            proj.c_str());
    fclose(f);
    Dev p(proj, kRW);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p.read(0, 8192), direct.read(0, 8192));
  }
}

/* A project named by a relative path finds its members beside it, not in
 * the working directory. */
TEST_F(Qni, RelativeProjectPathFindsMembers)
{
  mkdir(scratch("rel").c_str(), 0755);
  mkdir(scratch("rel/set").c_str(), 0755);
  const auto a = bdtest::pattern(65536, 1), b = bdtest::pattern(65536, 2);
  bdtest::write_file(scratch("rel/set/a.raw"), a);
  bdtest::write_file(scratch("rel/set/b.raw"), b);
  FILE *f = fopen(scratch("rel/set/j.qni").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n1=a.raw\n2=b.raw\n", f);
  fclose(f);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(scratch("rel").c_str()), 0);
  Dev d("set/j.qni", kRO);
  EXPECT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(d) << d.error();
  auto got = d.read(0, 2 * 65536);
  std::vector<uint8_t> expect = a;
  expect.insert(expect.end(), b.begin(), b.end());
  EXPECT_EQ(got, expect);
  bd_info info{};
  ASSERT_EQ(bd_get_info(d.get(), &info), 0);
  EXPECT_STREQ(info.bd_type, "qni");
  EXPECT_STREQ(info.info, "raw jbod chunk=512K disks=2");
}

/* A set hands no query on to its members: a key the layer does not read is
 * refused with its name, before any member opens; the layer's keys still
 * work on the set, and a cache project hands its query to its source, whose
 * open checks it. */
TEST_F(Qni, ProjectQueryKeysNothingReadsRefused)
{
  mkdir(scratch("pq").c_str(), 0755);
  const auto a = bdtest::pattern(65536, 1);
  bdtest::write_file(scratch("pq/a.raw"), a);
  bdtest::write_file(scratch("pq/b.raw"), bdtest::pattern(65536, 2));
  const std::string set = scratch("pq/set.qni");
  FILE *f = fopen(set.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n1=a.raw\n2=b.raw\n", f);
  fclose(f);
  const std::string cache_proj = scratch("pq/cache.qni");
  f = fopen(cache_proj.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=%s\ncache_file=memory\n", base_.c_str());
  fclose(f);
  for (const std::string &name : {set + "?unknown=1", set + "?vol_ixd=1", set + "?sector_offset=1&wcache_read=1",
                                  set + "?VOL_IDX=1", cache_proj + "?vol_ixd=1"}) {
    SCOPED_TRACE(name);
    errp_t err{};
    bd_ctx *dev = bd_open2s(name.c_str(), kRO, nullptr, &err);
    EXPECT_EQ(dev, nullptr);
    if (dev != nullptr) bd_close(dev);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER) << errp_msg(&err);
    EXPECT_NE(std::string(errp_msg(&err)).find("query key"), std::string::npos) << errp_msg(&err);
  }
  Dev d(set + "?sector_offset=1", kRO);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d.read(0, 512), std::vector<uint8_t>(a.begin() + 512, a.begin() + 1024));
}

/* Two connections writing their own parts of the same sectors of a RAID set
 * whose members have 4096-byte sectors: the set's partial-sector writes and
 * the member-sector bridging below them both lock by storage, so neither a
 * half-sector nor a whole 512-byte write of the other is lost. */
TEST_F(Qni, WritersOnOneSetLoseNothing)
{
  mkdir(scratch("two").c_str(), 0755);
  for (const char *level : {"raid0", "raid1"}) {
    const std::string dir = scratch("two/") + level;
    mkdir(dir.c_str(), 0755);
    bdtest::write_file(dir + "/a.raw", std::vector<uint8_t>(256 * 1024, 0));
    bdtest::write_file(dir + "/b.raw", std::vector<uint8_t>(256 * 1024, 0));
    FILE *f = fopen((dir + "/set.qni").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[base]\ntype=raid_raw\n[raid_conf]\ntype=%s\nchunk=64k\n[raid_dlist]\n1=a.raw?sector_size=4096\n"
            "2=b.raw?sector_size=4096\n", level);
    fclose(f);
    const struct {
      uint32_t unit, split;
    } cases[] = {{512, 256}, {1024, 512}};
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(level) + " unit=" + std::to_string(c.unit));
      bdtest::race_two_writers(dir + "/set.qni", 64, c.unit, c.split, 10);
    }
  }
}

/* One mirror named by two projects that list its members in opposite
 * order is one storage: half-sector writers through the two names lose
 * nothing. */
TEST_F(Qni, OneSetThroughTwoNamesLosesNothing)
{
  const std::string dir = scratch("names");
  mkdir(dir.c_str(), 0755);
  bdtest::write_file(dir + "/a.raw", std::vector<uint8_t>(64 * 1024, 0));
  bdtest::write_file(dir + "/b.raw", std::vector<uint8_t>(64 * 1024, 0));
  for (const char *name : {"ab", "ba"}) {
    FILE *f = fopen((dir + "/" + name + ".qni").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid1\n[raid_dlist]\n1=%c.raw\n2=%c.raw\n", name[0],
            name[1]);
    fclose(f);
  }
  bdtest::race_two_writers(dir + "/ab.qni", 64, 512, 256, 10, dir + "/ba.qni");
}

/* A member's storage is the file, however a project spells it: a mirror
 * named once by plain names and once by a symlink under an absolute path
 * with ".." and a hard link is one storage (half-sector writers through the
 * two names lose nothing), and a set listing one file twice by two names
 * takes no writes. */
TEST_F(Qni, OneFileByAnyNameIsOneMember)
{
  const std::string dir = scratch("spell");
  mkdir(dir.c_str(), 0755);
  bdtest::write_file(dir + "/a.raw", std::vector<uint8_t>(64 * 1024, 0));
  bdtest::write_file(dir + "/b.raw", std::vector<uint8_t>(64 * 1024, 0));
  unlink((dir + "/la.raw").c_str());
  unlink((dir + "/hb.raw").c_str());
  ASSERT_EQ(symlink("a.raw", (dir + "/la.raw").c_str()), 0);
  ASSERT_EQ(link((dir + "/b.raw").c_str(), (dir + "/hb.raw").c_str()), 0);
  const struct {
    const char *name, *type, *first, *second;
  } projects[] = {{"plain", "raid1", "a.raw", "b.raw"},
                  {"spelled", "raid1", "@/../spell/la.raw", "./hb.raw"},
                  {"twice_link", "raid0", "a.raw", "la.raw"},
                  {"twice_hard", "raid1", "b.raw", "@/hb.raw"}};
  for (const auto &p : projects) {
    FILE *f = fopen((dir + "/" + p.name + ".qni").c_str(), "w");
    ASSERT_NE(f, nullptr);
    auto spell = [&](const char *m) { return m[0] == '@' ? dir + (m + 1) : std::string(m); };
    fprintf(f, "[base]\ntype=raid_raw\n[raid_conf]\ntype=%s\nchunk=16k\n[raid_dlist]\n1=%s\n2=%s\n", p.type,
            spell(p.first).c_str(), spell(p.second).c_str());
    fclose(f);
  }
  bdtest::race_two_writers(dir + "/plain.qni", 64, 512, 256, 10, dir + "/spelled.qni");
  for (const char *twice : {"twice_link", "twice_hard"}) {
    SCOPED_TRACE(twice);
    Dev d(dir + "/" + twice + ".qni", kRW);
    ASSERT_TRUE(d) << d.error();
    const std::vector<uint8_t> bytes(4096, 0x5A);
    EXPECT_EQ(bd_pwrite(d.get(), bytes.data(), bytes.size(), 0), -1);
    errp_t e{};
    bd_get_errp(d.get(), &e);
    EXPECT_NE(std::string(errp_msg(&e)).find("are one storage"), std::string::npos) << errp_msg(&e);
  }
}

/* A member inside a nested project is the storage at the bottom of it: a
 * set of a file and a jbod project of that file (or of a window of it
 * overlapping another member's) takes no writes, while disjoint windows of
 * one file are two members; and two projects of one RAID5, one naming a
 * member through a jbod project, are one set: half-sector writers through
 * the two lose nothing. */
TEST_F(Qni, NestedMembersAreTheirLeafStorage)
{
  const std::string dir = scratch("nest");
  mkdir(dir.c_str(), 0755);
  for (const char *m : {"a.raw", "b.raw", "c.raw"})
    bdtest::write_file(dir + "/" + m, std::vector<uint8_t>(128 * 1024, 0));
  auto project = [&](const std::string &name, const char *type, std::vector<std::string> members) {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[base]\ntype=raid_raw\n[raid_conf]\ntype=%s\nchunk=16k\n[raid_dlist]\n", type);
    for (size_t i = 0; i < members.size(); i++) fprintf(f, "%zu=%s\n", i + 1, members[i].c_str());
    fclose(f);
  };
  project("ja.qni", "jbod", {"a.raw"});
  project("jja.qni", "jbod", {"ja.qni"});
  project("jb.qni", "jbod", {"b.raw"});
  project("ja_head.qni", "jbod", {"a.raw?sector_offset=0"});
  const struct {
    const char *name, *type;
    std::vector<std::string> members;
    bool writes;
  } sets[] = {
      {"r0_nest.qni", "raid0", {"a.raw", "ja.qni"}, false},
      {"r0_deep.qni", "raid0", {"jja.qni", "a.raw"}, false},
      {"r1_nest.qni", "raid1", {"ja.qni", "b.raw", "a.raw"}, false},
      {"r0_window.qni", "raid0", {"a.raw?sector_offset=64", "ja_head.qni"}, false},
      {"r0_halves.qni", "raid0", {"c.raw?sector_offset=128", "c.raw"}, false},
      {"r0_apart.qni", "raid0", {"ja.qni", "jb.qni"}, true},
  };
  const std::vector<uint8_t> bytes(4096, 0x5A);
  for (const auto &c : sets) {
    SCOPED_TRACE(c.name);
    project(c.name, c.type, c.members);
    Dev d(dir + "/" + c.name, kRW);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(bd_pwrite(d.get(), bytes.data(), bytes.size(), 0), c.writes ? 4096 : -1);
    if (c.writes) continue;
    errp_t e{};
    bd_get_errp(d.get(), &e);
    EXPECT_NE(std::string(errp_msg(&e)).find("are one storage"), std::string::npos) << errp_msg(&e);
  }
  project("r5.qni", "raid5_ls", {"a.raw", "b.raw", "c.raw"});
  project("r5_nest.qni", "raid5_ls", {"a.raw", "jb.qni", "c.raw"});
  bdtest::race_two_writers(dir + "/r5.qni", 64, 512, 256, 10, dir + "/r5_nest.qni");
}

/* A source whose size is no multiple of 512 reads and writes to its last
 * byte through the cache, as it does without one. */
TEST_F(Qni, OddSizedSourceEndsWhereItEnds)
{
  const std::string odd = scratch("odd.img");
  const std::vector<uint8_t> source = bdtest::pattern(QNI_BLOCK_SIZE + 1000, 3);
  bdtest::write_file(odd, source);
  for (const std::string &cache : {std::string("memory"), scratch("odd/o.cache")}) {
    SCOPED_TRACE(cache);
    std::vector<uint8_t> data = source;
    Dev d(odd + "?wcache=" + cache, kRW);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(d.read(0, data.size()), data);
    const std::vector<uint8_t> tail(700, 0xC3);
    const uint64_t at = data.size() - 700;
    ASSERT_EQ(bd_pwrite(d.get(), tail.data(), tail.size(), static_cast<int64_t>(at)), 700) << bd_strerror(d.get());
    std::copy(tail.begin(), tail.end(), data.begin() + static_cast<long>(at));
    EXPECT_EQ(d.read(0, data.size()), data);
  }
  EXPECT_EQ(bdtest::read_file(odd), source);
}

/* A cache file records what it caches: another source of the same size is
 * refused (two names whose default cache names collide); a cache file
 * written without the record still opens. */
TEST_F(Qni, CacheServesOnlyItsOwnSource)
{
  const std::string cache = scratch("rec/a.cache");
  {
    Dev d(base_ + "?wcache=" + cache, kRW);
    ASSERT_TRUE(d) << d.error();
    const std::vector<uint8_t> mark(512, 0x77);
    ASSERT_EQ(bd_pwrite(d.get(), mark.data(), 512, 0), 512);
  }
  const std::string other = scratch("rec_other.img");
  bdtest::write_file(other, data_);
  Dev o(other + "?wcache=" + cache, kRW);
  EXPECT_FALSE(o);
  EXPECT_NE(o.error().find("caches another source"), std::string::npos) << o.error();
  Dev again(base_ + "?wcache=" + cache, kRO);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again.read(0, 512), std::vector<uint8_t>(512, 0x77));

  /* The layout of a file without the record: header, table, copies. */
  std::vector<uint8_t> old(24 + 8 * 3 + QNI_BLOCK_SIZE, 0);
  memcpy(old.data(), "QNI0", 4);
  old[4] = 1;
  const uint32_t sector = 512, block = QNI_BLOCK_SIZE;
  const uint64_t size = data_.size(), entry = 48;
  memcpy(&old[8], &sector, 4);
  memcpy(&old[12], &block, 4);
  memcpy(&old[16], &size, 8);
  memcpy(&old[24 + 8], &entry, 8);
  std::fill(old.begin() + 48, old.end(), 0x42);
  const std::string legacy = scratch("rec/legacy.cache");
  bdtest::write_file(legacy, old);
  for (const std::string &src : {base_, other}) {
    Dev d(src + "?wcache=" + legacy, kRW);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d.read(QNI_BLOCK_SIZE, 512), std::vector<uint8_t>(512, 0x42));
    EXPECT_EQ(d.read(0, 512), std::vector<uint8_t>(data_.begin(), data_.begin() + 512));
  }
}

/* A source is known by what it is: every spelling of one source gives one
 * identity, and sources that differ in anything a server or the block layer
 * reads (a token, a password, the case of a path or key, the order of one
 * key's values, a reserved character written plainly or escaped) never do. */
TEST_F(Qni, SourceIdentitiesTellSourcesApart)
{
  const std::string dir = scratch("ident");
  mkdir(dir.c_str(), 0755);
  const std::string other = dir + "/other.img";
  bdtest::write_file(other, data_);
  const std::string link = dir + "/link.img";
  unlink(link.c_str());
  ASSERT_EQ(symlink(base_.c_str(), link.c_str()), 0);
  const std::string h = "http://host/img";
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {h + "?token=A", h + "?token=B", false},
      {h + "?token=A", h + "?token=%41", true},
      {h + "?token=A&v=1", h + "?v=1&token=A", true},
      {h + "?token=A", h + "?token=A&&", true},
      {"HTTP://HoSt/img?token=A", h + "?token=A", true},
      {"http://host:80/img", h, true},
      {"https://host:443/img", "https://host/img", true},
      {"http://%68ost/img", h, true},
      {"http://host", "http://host/", true},
      {h + "?token=A&connect_timeout=3&read_timeout=9", h + "?token=A", true},
      {h + "?token=A&wcache=/c/x.cache&wcache_read=1&flags=1", h + "?token=A", true},
      {"http://u:pw1@host/img", "http://u:pw2@host/img", false},
      {"http://u:pw1@host/img", h, false},
      {"http://host:8080/img", h, false},
      {"https://host/img", h, false},
      {"http://host/Img", h, false},
      {h + "?Token=A", h + "?token=A", false},
      {h + "?token=a", h + "?token=A", false},
      {h + "?a=1&a=2", h + "?a=2&a=1", false},
      {h + "?t=a%2Bb", h + "?t=a+b", false},
      {h + "?t=a%26b=c", h + "?t=a&b=c", false},
      {"http://host/a%2Fb", "http://host/a/b", false},
      {h + "?k", h + "?k=", false},
      {h + "?token=A", h, false},
      /* As the readers take them: a blank around a value is trimmed, an
       * escaped one is not; a key with an escape goes to the server, the
       * plain key is the driver's (HTTP password); a '%' that starts no
       * escape is dropped with what follows it, a "%41" after it read. */
      {h + "?password= A", h + "?password=%20A", false},
      {h + "?%70assword=A", h + "?password=A", false},
      {h + "?password=%%41", h + "?password=%A", false},
      {"http://u:%%41@host/img", "http://u:%A@host/img", false},
      {h + "?t=A&%74=B", h + "?%74=B&t=A", false}, /* one key to a server: the first counts */
      {"http://host/img?token=A#x", h + "?token=A#y", false},
      {link, base_, true},
      {dir + "/../base.img", base_, true},
      {"file://" + base_, base_, true},
      {other, base_, false},
      {base_ + "?sector_size=4096", base_, false},
  };
  char a[8192], b[8192];
  for (const auto &c : cases) {
    ASSERT_EQ(qni_source_ident(c.a.c_str(), a, sizeof a), 0) << c.a;
    ASSERT_EQ(qni_source_ident(c.b.c_str(), b, sizeof b), 0) << c.b;
    EXPECT_EQ(strcmp(a, b) == 0, c.same) << c.a << " | " << c.b << " -> " << a << " | " << b;
  }
}

/* Records of an earlier writer name the source by its log form (secrets
 * masked). Such a file opens for the source it names when that form masked
 * nothing, and for no other; a form with a masked secret names no source
 * for sure and is never served. New files record a keyed digest only: no
 * text of the source. Cache and project are for this service's user. */
TEST_F(Qni, RecordsOfEarlierWritersAndWhatFilesHold)
{
  const std::string dir = scratch("named");
  mkdir(dir.c_str(), 0755);
  const std::string other = dir + "/other.img";
  bdtest::write_file(other, data_);
  auto named = [&](const std::string &name) {
    const uint64_t size = data_.size(), at = 24 + 8 * 3, copy = 4096;
    std::vector<uint8_t> f(copy + QNI_BLOCK_SIZE, 0);
    memcpy(f.data(), "QNI0", 4);
    f[4] = 1;
    const uint32_t sector = 512, block = QNI_BLOCK_SIZE;
    memcpy(&f[8], &sector, 4);
    memcpy(&f[12], &block, 4);
    memcpy(&f[16], &size, 8);
    memcpy(&f[24 + 8], &copy, 8); /* block 1 */
    const uint32_t rlen = static_cast<uint32_t>(copy - at), n = static_cast<uint32_t>(name.size());
    memcpy(&f[at], "QNIS", 4);
    memcpy(&f[at + 4], &rlen, 4);
    memcpy(&f[at + 8], &size, 8);
    memcpy(&f[at + 16], &n, 4);
    memcpy(&f[at + 24], name.data(), n);
    const uint32_t crc = hash_crc32(name.data(), n, hash_crc32(&f[at], 24, 0));
    memcpy(&f[at + 20], &crc, 4);
    std::fill(f.begin() + copy, f.end(), 0x42);
    return f;
  };
  const std::string cache = dir + "/n.cache";
  const struct {
    const char *what;
    std::string name, source;
    const char *refusal; /* null: served */
  } cases[] = {
      {"its own source", base_, base_, nullptr},
      {"another source", base_, other, "caches another source"},
      {"a masked form", "http://host/img?token=***", base_, "caches another source"},
      /* Its URL (and password) live in the client ini, which may have
       * changed since the record was written. */
      {"a client-ini session", "///here" + base_, "///here" + base_, "records its source without its secrets"},
  };
  const std::string conf = scratch("named_conf");
  mkdir(conf.c_str(), 0755);
  {
    FILE *f = fopen((conf + "/" QNCLI_CONF_FILE).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[session/here]\nprot=loc\n", f);
    fclose(f);
  }
  ASSERT_EQ(qn_set_conf_env(conf.c_str()), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> f = named(c.name);
    for (const uint32_t flags : {kRO, kRW}) {
      bdtest::write_file(cache, f);
      Dev d(c.source + "?wcache=" + cache, flags);
      if (c.refusal == nullptr) {
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d.read(QNI_BLOCK_SIZE, 512), std::vector<uint8_t>(512, 0x42));
      } else {
        EXPECT_FALSE(d);
        EXPECT_NE(d.error().find(c.refusal), std::string::npos) << d.error();
        EXPECT_EQ(bdtest::read_file(cache), f);
      }
    }
  }

  const std::string made = dir + "/made.cache", proj = dir + "/made.qni";
  unlink(made.c_str());
  unlink(proj.c_str());
  {
    Dev d(base_ + "?wcache=" + made, kRW);
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(bd_pwrite(d.get(), data_.data(), 512, 0), 512);
  }
  const std::vector<uint8_t> file = bdtest::read_file(made);
  const std::string name = base_.substr(base_.rfind('/') + 1);
  EXPECT_EQ(std::search(file.begin(), file.end(), name.begin(), name.end()), file.end());
  struct stat st {};
  for (const std::string &p : {made, proj}) {
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  /* A cache and project an earlier writer left readable to others are made
   * private by the next writer. */
  for (const std::string &p : {made, proj}) ASSERT_EQ(chmod(p.c_str(), 0644), 0);
  {
    Dev d(base_ + "?wcache=" + made, kRW);
    ASSERT_TRUE(d) << d.error();
  }
  for (const std::string &p : {made, proj}) {
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  /* A project name that links to a readable file of the same text gets a
   * private file of its own; the file it linked to is left as it was. */
  const std::string shared = dir + "/shared.qni";
  const std::vector<uint8_t> text = bdtest::read_file(proj);
  bdtest::write_file(shared, text);
  ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
  ASSERT_EQ(unlink(proj.c_str()), 0);
  ASSERT_EQ(symlink(shared.c_str(), proj.c_str()), 0);
  {
    Dev d(base_ + "?wcache=" + made, kRW);
    ASSERT_TRUE(d) << d.error();
  }
  ASSERT_EQ(lstat(proj.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bdtest::read_file(proj), text);
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

/* A cache file whose source record is damaged, in any field, is refused
 * with what is wrong with it: it is never taken for a file written before
 * records existed and served under another source. Only an empty record
 * area (the file ends at the table, or zeros follow it) is such a file. */
TEST_F(Qni, DamagedSourceRecordsRefused)
{
  const std::string made = scratch("rec2/made.cache");
  {
    Dev d(base_ + "?wcache=" + made, kRW);
    ASSERT_TRUE(d) << d.error();
    const std::vector<uint8_t> mark(512, 0x77);
    ASSERT_EQ(bd_pwrite(d.get(), mark.data(), 512, 0), 512);
  }
  const std::vector<uint8_t> good = bdtest::read_file(made);
  const size_t at = 24 + 8 * 3; /* header, three entries: the record follows */
  ASSERT_GT(good.size(), at + 24);
  ASSERT_EQ(memcmp(&good[at], "QNIH", 4), 0);
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *reason;
  };
  /* The cut cases lose the block copy too: their table is emptied first. */
  auto cut = [&](size_t keep) {
    return [=](std::vector<uint8_t> &f) {
      std::fill(f.begin() + 24, f.begin() + static_cast<long>(at), 0);
      f.resize(keep);
    };
  };
  const Case cases[] = {
      {"one CRC bit", [&](std::vector<uint8_t> &f) { f[at + 20] ^= 0x01; }, "CRC mismatch"},
      {"one bit of the name", [&](std::vector<uint8_t> &f) { f[at + 24] ^= 0x20; }, "CRC mismatch"},
      {"one bit of the source size", [&](std::vector<uint8_t> &f) { f[at + 8] ^= 0x01; }, "CRC mismatch"},
      {"magic", [&](std::vector<uint8_t> &f) { f[at + 3] = 'X'; }, "bad magic"},
      {"magic erased, rest kept", [&](std::vector<uint8_t> &f) { std::fill_n(f.begin() + at, 4, 0); }, "bad magic"},
      {"record length", [&](std::vector<uint8_t> &f) { f[at + 5] ^= 0x10; }, "record length"},
      {"name length", [&](std::vector<uint8_t> &f) { f[at + 19] = 0x7f; }, "name length out of range"},
      {"cut inside the record's head", cut(at + 10), "cut short"},
      {"cut inside the record", cut(at + 100), "cut short"},
  };
  const std::string cache = scratch("rec2/damaged.cache");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = good;
    c.damage(f);
    for (const uint32_t flags : {kRO, kRW}) {
      bdtest::write_file(cache, f);
      Dev d(base_ + "?wcache=" + cache, flags);
      EXPECT_FALSE(d);
      EXPECT_NE(d.error().find(std::string("damaged source record: ") + c.reason), std::string::npos) << d.error();
      EXPECT_EQ(bdtest::read_file(cache), f); /* refused before anything changed */
    }
  }
  /* Empty record areas: the file ends at its table, or zeros follow it. */
  std::vector<uint8_t> bare(good.begin(), good.begin() + static_cast<long>(at));
  std::fill(bare.begin() + 24, bare.end(), 0);
  std::vector<uint8_t> zeros = bare;
  zeros.resize(at + 4096, 0);
  for (const auto &older : {bare, zeros}) {
    for (const uint32_t flags : {kRO, kRW}) {
      bdtest::write_file(cache, older);
      Dev d(base_ + "?wcache=" + cache, flags);
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d.read(0, 4096), std::vector<uint8_t>(data_.begin(), data_.begin() + 4096));
    }
  }
}

/* A writer killed while it made a new cache's head (the file sized for the
 * table and record, the head and table still zeros; the record written or
 * not) wrote no block: the file is taken for a new cache, by any source. A
 * file of zeros of any other size may be another's and stays refused. */
TEST_F(Qni, CacheKilledWhileMadeOpensAsNew)
{
  const std::string made = scratch("half/made.cache");
  {
    Dev d(base_ + "?wcache=" + made, kRW);
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(bd_pwrite(d.get(), data_.data(), 512, 0), 512);
  }
  const std::vector<uint8_t> good = bdtest::read_file(made);
  const size_t sized = 4096; /* header, three entries and the record, to a page */
  std::vector<uint8_t> bare(sized, 0), recorded(sized, 0);
  std::copy(good.begin() + 48, good.begin() + static_cast<long>(sized), recorded.begin() + 48);
  const std::string other = scratch("half_other.img");
  bdtest::write_file(other, data_);
  const std::string cache = scratch("half/c.cache");
  for (const auto &half : {bare, recorded}) {
    for (const std::string &src : {base_, other}) {
      bdtest::write_file(cache, half);
      {
        Dev ro(src + "?wcache=" + cache, kRO);
        ASSERT_TRUE(ro) << ro.error();
        EXPECT_EQ(ro.read(0, 4096), std::vector<uint8_t>(data_.begin(), data_.begin() + 4096));
      }
      const std::vector<uint8_t> mark(512, 0x3C);
      {
        Dev d(src + "?wcache=" + cache, kRW);
        ASSERT_TRUE(d) << d.error();
        ASSERT_EQ(bd_pwrite(d.get(), mark.data(), 512, 4096), 512);
      }
      Dev again(src + "?wcache=" + cache, kRO);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again.read(4096, 512), mark);
    }
  }
  std::vector<uint8_t> longer(2 * sized, 0);
  bdtest::write_file(cache, longer);
  Dev d(base_ + "?wcache=" + cache, kRW);
  EXPECT_FALSE(d);
  EXPECT_NE(d.error().find("invalid magic"), std::string::npos) << d.error();
  EXPECT_EQ(bdtest::read_file(cache), longer);
}

/* Projects nest, and each level may list many: 12 projects on each of 5
 * levels, each listing all 12 of the next, would open 12^5 members. One open
 * reaches at most 256 members in all and is refused by that limit long before
 * 1,000 descriptors are open (the open-file limit is set to 1,000 here, so a
 * fan-out that ran on would fail with "Too many open files" instead). An
 * ordinary nested set (4 on each of 3 levels: 84 members) opens. */
TEST_F(Qni, MembersOfOneOpenAreBounded)
{
  const std::string dir = scratch("fan");
  mkdir(dir.c_str(), 0755);
  auto project = [&](const std::string &name, const std::vector<std::string> &members) {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n", f);
    for (size_t i = 0; i < members.size(); i++) fprintf(f, "%zu=%s\n", i + 1, members[i].c_str());
    fclose(f);
  };
  auto level = [&](const std::string &prefix, int n, const std::vector<std::string> &next) {
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
      names.push_back(prefix + std::to_string(i) + ".qni");
      project(names.back(), next);
    }
    return names;
  };
  std::vector<std::string> raws;
  std::vector<uint8_t> raw_bytes;
  for (int i = 0; i < 12; i++) {
    raws.push_back("r" + std::to_string(i) + ".raw");
    const auto data = bdtest::pattern(65536, 40 + static_cast<uint32_t>(i));
    bdtest::write_file(dir + "/" + raws.back(), data);
    if (i < 4) raw_bytes.insert(raw_bytes.end(), data.begin(), data.end());
  }
  std::vector<std::string> next = raws;
  for (int l = 5; l >= 1; l--) next = level("w" + std::to_string(l) + "_", 12, next);
  next = {raws.begin(), raws.begin() + 4};
  for (int l = 3; l >= 1; l--) next = level("o" + std::to_string(l) + "_", 4, next);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    Dev wide(dir + "/w1_0.qni", kRO);
    EXPECT_FALSE(wide);
    EXPECT_NE(wide.error().find("reaches more than 256 members in one open"), std::string::npos) << wide.error();
    Dev ordinary(dir + "/o1_0.qni", kRO);
    ASSERT_TRUE(ordinary) << ordinary.error();
    EXPECT_EQ(bd_size(ordinary.get()), static_cast<int64_t>(64 * 65536));
    EXPECT_EQ(ordinary.read(0, raw_bytes.size()), raw_bytes);
    EXPECT_EQ(ordinary.read(63 * 65536, 65536), std::vector<uint8_t>(raw_bytes.end() - 65536, raw_bytes.end()));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

/* An entry reaches the file only at a flush, after the copy it points at
 * was synced; the copy itself is written at once. */
TEST_F(Qni, EntriesWaitForTheFlush)
{
  const std::string cache = scratch("dur/d.cache");
  Dev d(base_ + "?wcache=" + cache, kRW);
  ASSERT_TRUE(d) << d.error();
  const std::vector<uint8_t> mark(QNI_BLOCK_SIZE, 0x31);
  ASSERT_EQ(bd_pwrite(d.get(), mark.data(), mark.size(), QNI_BLOCK_SIZE), static_cast<int64_t>(mark.size()));
  auto entry = [&](uint64_t i) {
    const auto f = bdtest::read_file(cache);
    uint64_t e = 0;
    if (f.size() >= 24 + 8 * (i + 1)) memcpy(&e, &f[24 + 8 * i], 8);
    return e;
  };
  EXPECT_EQ(entry(1), 0u);
  EXPECT_EQ(bdtest::file_size(cache), static_cast<int64_t>(4096 + QNI_BLOCK_SIZE));
  ASSERT_EQ(bd_sync(d.get()), 0);
  EXPECT_EQ(entry(1), 4096u);
  EXPECT_EQ(entry(0), 0u);
}

/* Tables hold what was written, whatever the source's size: a cache over a
 * 256 PiB RAM disk opens in memory mode, and a file cache over 1 PiB keeps
 * its table sparse on disk. */
TEST_F(Qni, HugeSourcesCostWhatIsWritten)
{
  const uint64_t pib = uint64_t{1} << 50;
  const std::vector<uint8_t> mark(4096, 0x6D);
  {
    Dev m("dev://umem_disk?size=256P&wcache=memory", kRW);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(bd_pwrite(m.get(), mark.data(), 4096, static_cast<int64_t>(200 * pib)), 4096);
    EXPECT_EQ(m.read(200 * pib, 4096), mark);
  }
  const std::string cache = scratch("huge/h.cache");
  {
    Dev f("dev://umem_disk?size=1P&wcache=" + cache, kRW);
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(bd_pwrite(f.get(), mark.data(), 4096, static_cast<int64_t>(pib - 4096)), 4096);
    ASSERT_EQ(bd_sync(f.get()), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_GT(static_cast<uint64_t>(st.st_size), 8 * (pib / QNI_BLOCK_SIZE));
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16u * QNI_BLOCK_SIZE);
  /* The RAM disk is new (zeros) at every open; the cache keeps the write. */
  Dev again("dev://umem_disk?size=1P&wcache=" + cache, kRO);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again.read(pib - 4096, 4096), mark);
  EXPECT_EQ(again.read(pib - 8192, 4096), std::vector<uint8_t>(4096, 0));
}

/* The images a device opened for a client reaches through a set, a cache
 * or a cache project are charged to that client's address in the image
 * memory budget, as an image it opens directly: none falls to the share of
 * the service's own opens, where one client could hold a second share. The
 * close gives all of it back. */
TEST_F(Qni, ImagesInsideADeviceAreChargedToItsClientAddress)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  const std::string dir = scratch("charged");
  mkdir(dir.c_str(), 0755);
  bdtest::write_file(dir + "/m.raw", bdtest::pattern(1 << 20, 3));
  bdtest::run("cd " + dir +
              " && qemu-img convert -f raw -O qcow2 -o cluster_size=2M m.raw a.qcow2 && cp a.qcow2 b.qcow2");
  auto write = [&](const std::string &name, const std::string &text) {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  };
  write("r1.qni", "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid1\n[raid_dlist]\n1=a.qcow2\n2=b.qcow2\n");
  write("j.qni", "[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n1=r1.qni\n");
  write("c.qni", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=" + dir + "/a.qcow2\ncache_file=memory\n");
  uint64_t one = 0;
  {
    Dev direct(dir + "/a.qcow2", kRO);
    ASSERT_TRUE(direct) << direct.error();
    one = smif_mem::held("");
    ASSERT_GT(one, 0u);
  }
  const struct {
    std::string name;
    uint64_t images;
  } cases[] = {
      {dir + "/r1.qni", 2},
      {dir + "/j.qni", 2},
      {dir + "/a.qcow2?wcache=memory", 1},
      {dir + "/c.qni", 1},
  };
  const char *peer = "192.0.2.7";
  net_abort_ops hook{};
  hook.peer = peer;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(smif_mem::held(), 0u);
    errp_t err{};
    bd_ctx *d = bd_open2s(c.name.c_str(), kRO, &hook, &err);
    ASSERT_NE(d, nullptr) << errp_msg(&err);
    uint8_t buf[512];
    EXPECT_EQ(bd_pread(d, buf, sizeof buf, 0), 512) << bd_strerror(d);
    EXPECT_EQ(smif_mem::held(peer), c.images * one);
    EXPECT_EQ(smif_mem::held(""), 0u);
    EXPECT_EQ(bd_close(d), 0);
    EXPECT_EQ(smif_mem::held(peer), 0u);
  }
  EXPECT_EQ(smif_mem::held(), 0u);
}

/* A client whose reads of a set of EWF images are refused for its address's
 * share of the image memory budget leaves the set whole: no image is failed,
 * another client opens the set and reads it, as the first one does once
 * there is memory again. */
TEST_F(Qni, SetOfImagesRefusedMemoryStaysWholeForOtherClients)
{
  if (!bdtest::have_tool("ewfacquire")) GTEST_SKIP() << "ewfacquire missing";
  const std::string dir = scratch("refused");
  mkdir(dir.c_str(), 0755);
  const std::vector<uint8_t> data = bdtest::pattern(1 << 20, 5);
  bdtest::write_file(dir + "/m.raw", data);
  bdtest::run("cd " + dir + " && ewfacquire -u -q -t a -b 16 -c none m.raw >/dev/null && cp a.E01 b.E01");
  ASSERT_EQ(smif_mem::held(), 0u);
  uint64_t open = 0;
  {
    Dev one(dir + "/a.E01", kRO);
    ASSERT_TRUE(one) << one.error();
    open = smif_mem::held();
  }
  /* The least budget whose share of one address holds a set's two opens:
   * no chunk table fits beside them. */
  uint64_t budget = 2 * open + 2 * open / 3;
  while (smif_mem::share_of(budget) < 2 * open) budget++;
  while (smif_mem::share_of(budget - 1) >= 2 * open) budget--;
  struct Client {
    net_abort_ops hook{};
    bd_ctx *dev = nullptr;
    Client(const char *peer, const std::string &url)
    {
      hook.peer = peer;
      errp_t err{};
      dev = bd_open2s(url.c_str(), kRO, &hook, &err);
      EXPECT_NE(dev, nullptr) << errp_msg(&err);
    }
    ~Client() { bd_close(dev); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    int64_t read(std::vector<uint8_t> &out) { return bd_pread(dev, out.data(), out.size(), 0); }
  };
  for (const char *type : {"jbod", "raid0", "raid1"}) {
    SCOPED_TRACE(type);
    const std::string project = dir + "/" + type + ".qni";
    FILE *f = fopen(project.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[base]\ntype=raid_raw\n[raid_conf]\ntype=%s\n[raid_dlist]\n1=a.E01\n2=b.E01\n", type);
    fclose(f);
    std::vector<uint8_t> got(4096);
    smif_mem::set_budget(budget);
    {
      Client a("192.0.2.1", project);
      ASSERT_NE(a.dev, nullptr);
      EXPECT_EQ(a.read(got), -1);
      EXPECT_NE(std::string(bd_strerror(a.dev)).find("image memory budget: "), std::string::npos) << bd_strerror(a.dev);
      smif_mem::set_budget(0);
      Client b("192.0.2.2", project);
      ASSERT_NE(b.dev, nullptr);
      EXPECT_EQ(b.read(got), 4096) << bd_strerror(b.dev);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      EXPECT_EQ(a.read(got), 4096) << bd_strerror(a.dev);
    }
    smif_mem::set_budget(0);
    EXPECT_EQ(smif_mem::held(), 0u);
  }
}

}  // namespace
