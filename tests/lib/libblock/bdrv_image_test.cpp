// The disk-image driver: images made by qemu-img, ewfacquire and split read
// back byte for byte, the open-flag rules, broken images, and EWF images
// created through the driver and checked by ewfverify and ewfinfo.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bdrv_image_ewf.h"
#include "libblock/bdrv_image_fds.h"
#include "libblock/bdrv_image_mem.h"
#include "libnet/net_ctx.h"
#include "lib/libblock/bd_test_util.h"

namespace {

using bdtest::Dev;
using bdtest::kRO;

/* Raw contents of the images: a size that no sector divides (split raw), whole
 * sectors but no whole chunk (ewfacquire takes whole sectors only), and whole
 * MiB (the tools of the other formats round the size up), all random; and
 * 2 MiB of random bytes, zeros and text, which compress in part, so that a
 * compressed image holds clusters of every kind and ends in a compressed
 * one. */
enum Raw { kOdd, kSectors, kMiB, kMixed };
constexpr size_t kMiBSize = 3 << 20;
constexpr size_t kRawSize[] = {3000000 + 123, 5860 * 512, kMiBSize, 2 << 20};
constexpr const char *kRawName[] = {"odd.raw", "sectors.raw", "mib.raw", "mixed.raw"};

std::vector<uint8_t> mixed_contents()
{
  std::vector<uint8_t> v = bdtest::pattern(kRawSize[kMixed] / 4, 11);
  v.resize(kRawSize[kMixed] / 2, 0);
  for (int line = 0; v.size() < kRawSize[kMixed]; line++) {
    const std::string text =
        "line " + std::to_string(line) + " of the text part, " + std::to_string(line * 7919) + "\n";
    v.insert(v.end(), text.begin(), text.end());
  }
  v.resize(kRawSize[kMixed]);
  return v;
}

std::string url_of(const std::string &path) { return "file://" + path; }

class ImageDrv : public testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    bdtest::lib_init();
    for (int i = kOdd; i <= kMixed; i++) {
      raw_[i] = i == kMixed ? mixed_contents() : bdtest::pattern(kRawSize[i], 7 + i);
      bdtest::write_file(bdtest::scratch(kRawName[i]), raw_[i]);
    }
  }
  /* The images are large: nothing is left behind. */
  static void TearDownTestSuite() { bdtest::run("rm -rf " + bdtest::scratch_dir()); }
  static std::string sh(const std::string &cmd) { return bdtest::run("cd " + bdtest::scratch_dir() + " && " + cmd); }

  static std::vector<uint8_t> raw_[4];
};
std::vector<uint8_t> ImageDrv::raw_[4];

std::string info_bd_type(bd_ctx *ctx)
{
  bd_info info{};
  if (bd_get_info(ctx, &info) != 0) return "?";
  return info.bd_type;
}

/* Every format reads back what its tool was given, as qemu-img reads its own
 * images: whole, cluster by cluster (64 KiB pieces), across the end of the
 * media (a short last sector included) and at the end. */
TEST_F(ImageDrv, ImagesOfRealToolsReadBackIdentical)
{
  if (!bdtest::have_tool("qemu-img") || !bdtest::have_tool("ewfacquire") || !bdtest::have_tool("split"))
    GTEST_SKIP() << "qemu-img, ewfacquire or split missing";
  struct Row {
    const char *image; /* opened */
    const char *make;  /* shell command in the scratch directory */
    Raw raw;           /* the contents */
    const char *bd_type;
  };
  const Row rows[] = {
      {"sparse.vmdk", "qemu-img convert -f raw -O vmdk mib.raw sparse.vmdk", kMiB, "vmdk"},
      {"flat.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat mib.raw flat.vmdk", kMiB, "vmdk"},
      {"split.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse mib.raw split.vmdk", kMiB,
       "vmdk"},
      {"dyn.vhd", "qemu-img convert -f raw -O vpc -o force_size=on mib.raw dyn.vhd", kMiB, "vhdi"},
      {"fixed.VHD", "qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on mib.raw fixed.VHD", kMiB, "vhdi"},
      {"img.vhdx", "qemu-img convert -f raw -O vhdx mib.raw img.vhdx", kMiB, "vhdi"},
      {"v2.qcow2", "qemu-img convert -f raw -O qcow2 -o compat=0.10 mib.raw v2.qcow2", kMiB, "qcow"},
      {"v3.qcow2", "qemu-img convert -f raw -O qcow2 -o compat=1.1 mib.raw v3.qcow2", kMiB, "qcow"},
      {"c2.qcow2", "qemu-img convert -c -f raw -O qcow2 -o compat=0.10 sectors.raw c2.qcow2", kSectors, "qcow"},
      {"c3.qcow2", "qemu-img convert -c -f raw -O qcow2 -o compat=1.1,cluster_size=4096 sectors.raw c3.qcow2", kSectors,
       "qcow"},
      /* Compressed clusters, the last of them ending at the end of the file. */
      {"cm.qcow2", "qemu-img convert -c -f raw -O qcow2 mixed.raw cm.qcow2", kMixed, "qcow"},
      {"cm2.qcow2", "qemu-img convert -c -f raw -O qcow2 -o compat=0.10 mixed.raw cm2.qcow2", kMixed, "qcow"},
      {"cm4k.qcow2", "qemu-img convert -c -f raw -O qcow2 -o cluster_size=4096 mixed.raw cm4k.qcow2", kMixed, "qcow"},
      {"cm2m.qcow2", "qemu-img convert -c -f raw -O qcow2 -o cluster_size=2M mixed.raw cm2m.qcow2", kMixed, "qcow"},
      {"cm.qcow", "qemu-img convert -c -f raw -O qcow mixed.raw cm.qcow", kMixed, "qcow"},
      {"mixed.qcow2", "qemu-img convert -f raw -O qcow2 mixed.raw mixed.qcow2", kMixed, "qcow"},
      {"mixed.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized mixed.raw mixed.vmdk", kMixed,
       "vmdk"},
      {"seg.E01", "ewfacquire -u -q -t seg -c deflate:fast -S 1MiB sectors.raw", kSectors, "ewf"},
      {"one.E01", "ewfacquire -u -q -t one -c deflate:best sectors.raw", kSectors, "ewf"},
      {"smart.s01", "ewfacquire -u -q -t smart -f smart -c none -S 1MiB sectors.raw", kSectors, "ewf"},
      {"sp0.000", "split -d -a 3 -b 1000000 odd.raw sp0.", kOdd, "smraw"},
      {"sp1.001", "split --numeric-suffixes=1 -a 3 -b 1048576 odd.raw sp1.", kOdd, "smraw"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.image);
    sh(r.make);
    const std::vector<uint8_t> &want = raw_[r.raw];
    Dev dev(url_of(bdtest::scratch(r.image)), kRO);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_size(dev.get()), static_cast<int64_t>(want.size()));
    EXPECT_EQ(info_bd_type(dev.get()), r.bd_type);

    if (const std::string make = r.make; make.starts_with("qemu-img")) {
      const size_t fmt = make.find(" -O ") + 4;
      sh("qemu-img convert -f " + make.substr(fmt, make.find(' ', fmt) - fmt) + " -O raw " + r.image + " qemu.raw");
      ASSERT_TRUE(bdtest::read_file(bdtest::scratch("qemu.raw")) == want) << "qemu-img reads something else";
    }

    int64_t got = 0;
    std::vector<uint8_t> all = dev.read(0, want.size() + 4096, &got);
    ASSERT_EQ(got, static_cast<int64_t>(want.size())) << bd_strerror(dev.get());
    EXPECT_TRUE(all == want);
    for (uint64_t at = 0; at < want.size(); at += 65536) {
      const std::vector<uint8_t> piece = dev.read(at, 65536, &got);
      ASSERT_EQ(got, static_cast<int64_t>(std::min<uint64_t>(65536, want.size() - at))) << at << bd_strerror(dev.get());
      ASSERT_EQ(memcmp(piece.data(), want.data() + at, static_cast<size_t>(got)), 0) << "at " << at;
    }

    const uint64_t at = want.size() - 700;
    std::vector<uint8_t> tail = dev.read(at, 5000, &got);
    ASSERT_EQ(got, 700) << bd_strerror(dev.get());
    EXPECT_EQ(memcmp(tail.data(), want.data() + at, 700), 0);
    dev.read(want.size(), 512, &got);
    EXPECT_EQ(got, 0);
  }
}

/* Broken, truncated, mislabelled and missing images fail to open with the
 * library's own message, its function name cut off. */
TEST_F(ImageDrv, BrokenImagesFailWithTheLibrarysMessage)
{
  if (!bdtest::have_tool("qemu-img") || !bdtest::have_tool("ewfacquire"))
    GTEST_SKIP() << "qemu-img or ewfacquire missing";
  sh("qemu-img convert -f raw -O vmdk mib.raw good.vmdk && qemu-img convert -f raw -O vhdx mib.raw good.vhdx && "
     "qemu-img convert -f raw -O qcow2 mib.raw good.qcow2");
  struct Row {
    const char *image;
    const char *make;
    const char *message; /* its start */
  };
  const Row rows[] = {
      {"cut.vmdk", "head -c 1000 good.vmdk > cut.vmdk", "unable to read descriptor data."},
      {"text.vmdk", "echo hello > text.vmdk", "unable to read signature."},
      {"missing.vmdk", "rm -f missing.vmdk", "no image file found at "},
      {"zero.vhdx", "head -c 1048576 /dev/zero > zero.vhdx", "unable to read from file IO handle."},
      {"cut.vhdx", "head -c 70000 good.vhdx > cut.vhdx", "unable to read from file IO handle."},
      {"empty.vhd", ": > empty.vhd", "unable to read from file IO handle."},
      {"missing.vhd", "rm -f missing.vhd", "no image file found at "},
      {"noise.qcow2", "head -c 65536 /dev/urandom > noise.qcow2", "unable to read from file IO handle."},
      /* A header whose tables lie past the end is refused before libqcow
       * sizes anything by it. */
      {"cut.qcow2", "head -c 100 good.qcow2 > cut.qcow2", "qcow images of this kind"},
      {"missing.qcow2", "rm -f missing.qcow2", "no image file found at "},
      {"vmdk.E01", "cp good.vmdk vmdk.E01", "unable to open "},
      {"missing.E01", "rm -f missing.E01", "no image file found at "},
      {"cut13.E01", "rm -f cut13.E01 && ewfacquire -u -q -t cut13 sectors.raw && truncate -s 13 cut13.E01",
       "EWF image has media size 0"},
      {"cut512.E01", "rm -f cut512.E01 && ewfacquire -u -q -t cut512 sectors.raw && truncate -s 512 cut512.E01",
       "EWF image has media size 0"},
      {"missing.000", "rm -f missing.000", "no image file found at "},
      /* This libewf finds no segment files by an ".Ex01" name, whatever they
       * hold: an EWF2 image is never read. */
      {"evf2.Ex01", "printf 'EVF2\\r\\n\\201\\0\\2\\1' > evf2.Ex01 && head -c 70000 /dev/urandom >> evf2.Ex01",
       "invalid filename - missing extension."},
      {"e01.Ex01", "rm -f e01.E01 && ewfacquire -u -q -t e01 sectors.raw && mv e01.E01 e01.Ex01",
       "invalid filename - missing extension."},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.image);
    sh(r.make);
    Dev dev(url_of(bdtest::scratch(r.image)), kRO);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().rfind(r.message, 0), 0u) << dev.error();
  }
}

/* Where the deflate stream of the last compressed cluster of a qcow2 image
 * ends in the file (qemu-img pads the file to a whole sector behind it); 0
 * when the image has no compressed cluster. */
uint64_t last_stream_end(const std::vector<uint8_t> &f)
{
  auto be64 = [&](uint64_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | f.at(at + i);
    return v;
  };
  const uint32_t cluster_bits = static_cast<uint32_t>(be64(16) & 0xFFFFFFFF);
  const uint64_t l1_size = be64(32) & 0xFFFFFFFF;
  const uint64_t l1 = be64(40);
  const uint32_t shift = 62 - (cluster_bits - 8);
  uint64_t last = 0;
  for (uint64_t i = 0; i < l1_size; i++) {
    const uint64_t l2 = be64(l1 + 8 * i) & 0x00FFFFFFFFFFFE00ull;
    for (uint64_t j = 0; l2 != 0 && j < (1u << cluster_bits) / 8; j++) {
      const uint64_t e = be64(l2 + 8 * j);
      if ((e >> 62 & 1) != 0) last = std::max<uint64_t>(last, e & ((1ull << shift) - 1));
    }
  }
  if (last == 0) return 0;
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  std::vector<uint8_t> out(1u << cluster_bits);
  zs.next_in = const_cast<uint8_t *>(f.data() + last);
  zs.avail_in = static_cast<uInt>(f.size() - last);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  const uint64_t end = last + zs.total_in;
  inflateEnd(&zs);
  return end;
}

/* libqcow reads a second-level table from the start of the cluster its
 * first-level entry points into, the checker from the entry's byte: a
 * table off a cluster boundary had libqcow decode units the checker never
 * looked at. Here a qcow (version 1, 4 KiB clusters) whose first-level entry
 * points 512 bytes into a cluster: libqcow finds there a compressed cluster
 * of 0 bytes, which its decoder took for a buffer it never allocated (the
 * whole process fell on a null pointer); the checker finds no cluster. The
 * read fails instead, and reads away from the table still succeed. */
TEST_F(ImageDrv, QcowTableOffAClusterBoundaryFailsItsReads)
{
  sh("rm -f odd.qcow && /usr/bin/python3 -c \"import struct;d=bytearray(0x4000);"
     "struct.pack_into('>IIQIIQBBxxIQ',d,0,0x514649fb,1,0,0,0,4<<20,12,9,0,512);"
     "struct.pack_into('>Q',d,512,0x2200);struct.pack_into('>Q',d,0x2000+8*4,1<<63|0x3100);"
     "open('odd.qcow','wb').write(d)\"");
  Dev dev(url_of(bdtest::scratch("odd.qcow")), kRO);
  ASSERT_TRUE(dev) << dev.error();
  int64_t got = 0;
  dev.read(4 * 4096, 4096, &got);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(bd_errno(dev.get()), VERR_DEV_IO_ERROR) << bd_strerror(dev.get());
  EXPECT_NE(std::string(bd_strerror(dev.get())).find("cluster boundary"), std::string::npos) << bd_strerror(dev.get());
  /* Past the 2 MiB the misplaced table serves: no table, zeros. */
  const std::vector<uint8_t> v = dev.read((2 << 20) + 4096, 4096, &got);
  ASSERT_EQ(got, 4096) << bd_strerror(dev.get());
  EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; }));
}

/* libqcow sizes its buffer for the backing file's name by the header before
 * it reads a byte of the name: a name longer than the format allows (1023
 * bytes), or one that does not lie in the file, is refused at open in both
 * versions (a 64 MiB name far past the end of a 80-byte input had libqcow
 * allocate 64 MiB). A name in bounds still opens (libqcow, given no
 * backing file, then fails the reads). */
TEST_F(ImageDrv, QcowBackingNameIsBoundedByTheFormatAndTheFile)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  sh("qemu-img convert -f raw -O qcow2 mib.raw bn.qcow2 && qemu-img convert -f raw -O qcow mib.raw bn.qcow");
  struct Row {
    const char *from;
    uint64_t at;  /* of the name, from the end of the file as made; UINT64_MAX: far past it */
    uint32_t len; /* of the name the header gives; min(len, 4096) bytes of it are appended */
    bool opens;
  };
  const Row rows[] = {
      {"bn.qcow2", 0, 8, true},           {"bn.qcow", 0, 8, true},           {"bn.qcow2", 0, 1023, true},
      {"bn.qcow2", 0, 1024, false},       {"bn.qcow", 0, 4096, false},       {"bn.qcow2", 4096, 8, false},
      {"bn.qcow2", 4, 8, false},          {"bn.qcow2", UINT64_MAX, 64 << 20, false},
      {"bn.qcow", UINT64_MAX, 64 << 20, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.from) + " name at +" + std::to_string(r.at) + ", " + std::to_string(r.len) + " bytes");
    std::vector<uint8_t> f = bdtest::read_file(bdtest::scratch(r.from));
    const uint64_t at = r.at == UINT64_MAX ? 0xffffff40ffffff18ull : f.size() + r.at;
    for (int i = 0; i < 8; i++) f[8 + i] = static_cast<uint8_t>(at >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) f[16 + i] = static_cast<uint8_t>(r.len >> (24 - 8 * i));
    if (r.at == 0) f.resize(f.size() + std::min<uint32_t>(r.len, 4096), 'b');
    const std::string named = bdtest::scratch(strchr(r.from, '2') != nullptr ? "named.qcow2" : "named.qcow");
    bdtest::write_file(named, f);
    Dev dev(url_of(named), kRO);
    if (!r.opens) {
      EXPECT_FALSE(dev);
      EXPECT_EQ(dev.error().rfind("qcow images of this kind", 0), 0u) << dev.error();
      continue;
    }
    EXPECT_TRUE(dev) << dev.error();
  }
}

/* libvhdi reads each VHDX metadata item into a buffer sized by the item's
 * entry in the metadata table (which has no checksum) before it reads a
 * byte of it: an item over the 1 MiB the format allows, or one reaching
 * past its region, is refused at open (a 48 MiB item had libvhdi allocate
 * 48 MiB for a 700-byte input). */
TEST_F(ImageDrv, VhdxMetadataItemsAreBoundedByTheFormatAndTheirRegion)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  sh("qemu-img convert -f raw -O vhdx mib.raw md.vhdx");
  const std::vector<uint8_t> good = bdtest::read_file(bdtest::scratch("md.vhdx"));
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | good.at(at + i);
    return v;
  };
  /* The metadata region's entry in the first region table. */
  static const uint8_t kMetadata[16] = {0x06, 0xa2, 0x7c, 0x8b, 0x90, 0x47, 0x9a, 0x4b,
                                        0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e};
  size_t region = 0;
  for (uint64_t i = 0; i < le((192 << 10) + 8, 4) && region == 0; i++)
    if (memcmp(good.data() + (192 << 10) + 16 + 32 * i, kMetadata, 16) == 0) region = (192 << 10) + 16 + 32 * i;
  ASSERT_NE(region, 0u);
  const size_t table = le(region + 16, 8);
  const uint32_t region_len = static_cast<uint32_t>(le(region + 24, 4));
  ASSERT_EQ(memcmp(good.data() + table, "metadata", 8), 0);
  struct Row {
    uint32_t item_at, item_len; /* of the first item; 0, 0: as made */
    bool opens;
  };
  const Row rows[] = {{0, 0, true}, {0, 48u << 20, false}, {0, (1u << 20) + 1, false}, {region_len - 4, 8, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE("first item at " + std::to_string(r.item_at) + ", " + std::to_string(r.item_len) + " bytes");
    std::vector<uint8_t> f = good;
    for (int i = 0; r.item_len != 0 && i < 4; i++) {
      if (r.item_at != 0) f[table + 32 + 16 + i] = static_cast<uint8_t>(r.item_at >> (8 * i));
      f[table + 32 + 20 + i] = static_cast<uint8_t>(r.item_len >> (8 * i));
    }
    bdtest::write_file(bdtest::scratch("md2.vhdx"), f);
    Dev dev(url_of(bdtest::scratch("md2.vhdx")), kRO);
    if (!r.opens) {
      EXPECT_FALSE(dev);
      EXPECT_EQ(dev.error().rfind("VHDX metadata items over", 0), 0u) << dev.error();
      continue;
    }
    ASSERT_TRUE(dev) << dev.error();
    int64_t got = 0;
    const std::vector<uint8_t> v = dev.read(kMiBSize - 4096, 4096, &got);
    ASSERT_EQ(got, 4096) << bd_strerror(dev.get());
    EXPECT_TRUE(std::equal(v.begin(), v.end(), raw_[kMiB].end() - 4096));
  }
}

/* A qcow2 image cut inside its last data clusters, plain or compressed: the
 * reads that need the missing bytes fail with an I/O error, every other read
 * is the image's data, and the device goes on serving after the failure. A
 * compressed image cut just behind the stream of its last cluster (its
 * padding gone, so that the stream ends at the end of the file) reads whole;
 * cut a byte into that stream, the last cluster fails. */
TEST_F(ImageDrv, TruncatedQcow2FailsOnlyTheMissingData)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  sh("qemu-img convert -f raw -O qcow2 mib.raw whole.qcow2 && qemu-img convert -c -f raw -O qcow2 mixed.raw "
     "packed.qcow2");
  const std::vector<uint8_t> packed = bdtest::read_file(bdtest::scratch("packed.qcow2"));
  const uint64_t stream_end = last_stream_end(packed);
  ASSERT_GT(stream_end, packed.size() - 512);
  const int64_t pad = static_cast<int64_t>(packed.size() - stream_end);
  struct Row {
    const char *image;
    Raw raw;
    int64_t cut;
    int failing; /* 64 KiB pieces at the end of the disk */
  };
  const Row rows[] = {
      {"whole.qcow2", kMiB, 300, 1},           {"whole.qcow2", kMiB, 30000, 1},
      {"whole.qcow2", kMiB, 65536 + 4000, 2},  {"packed.qcow2", kMixed, pad, 0},
      {"packed.qcow2", kMixed, pad + 1, 1},    {"packed.qcow2", kMixed, pad + 500, 1},
      {"packed.qcow2", kMixed, pad + 3000, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.image) + " cut by " + std::to_string(r.cut));
    const std::vector<uint8_t> &want = raw_[r.raw];
    sh(std::string("cp ") + r.image + " cut.qcow2 && truncate -s -" + std::to_string(r.cut) + " cut.qcow2");
    Dev dev(url_of(bdtest::scratch("cut.qcow2")), kRO);
    ASSERT_TRUE(dev) << dev.error();
    for (int pass = 0; pass < 2; pass++) {
      for (uint64_t at = 0; at < want.size(); at += 65536) {
        int64_t got = 0;
        const std::vector<uint8_t> v = dev.read(at, 65536, &got);
        if (at >= want.size() - 65536u * r.failing) {
          EXPECT_EQ(got, -1) << "at " << at;
          EXPECT_EQ(bd_errno(dev.get()), VERR_DEV_IO_ERROR) << bd_strerror(dev.get());
          continue;
        }
        ASSERT_EQ(got, 65536) << "at " << at << ": " << bd_strerror(dev.get());
        ASSERT_EQ(memcmp(v.data(), want.data() + at, v.size()), 0) << "at " << at;
      }
    }
  }
}

/* libewf reads a chunk that is missing or fails its checksum as zeros and
 * only notes a checksum error: the driver fails the reads that touch such a
 * chunk, also when it is read again, and serves the intact ones. Chunks of a
 * file cut before its chunk tables are refused before libewf reads them (it
 * would leak a chunk buffer on each). */
TEST_F(ImageDrv, DamagedEwfDataFailsItsReads)
{
  if (!bdtest::have_tool("ewfacquire")) GTEST_SKIP() << "ewfacquire missing";
  struct Row {
    const char *damage;
    size_t intact; /* 64 KiB pieces that read back right */
    int code;      /* of the failed reads */
  };
  const Row rows[] = {
      {"truncate -s 5000 dmg.E01", 0, VERR_DEV_IO_ERROR},
      {"truncate -s 300000 dmg.E01", 0, VERR_DEV_IO_ERROR},
      /* libewf stops at the spoilt descriptor of the data section. */
      {"/usr/bin/python3 -c \"d=bytearray(open('dmg.E01','rb').read());d[d.index(b'sectors')+40]^=1;"
       "open('dmg.E01','wb').write(d)\"",
       0, VERR_DEV_IO_ERROR},
      {"printf XXXXXXXX | dd of=dmg.E01 bs=1 seek=1500000 conv=notrunc 2>/dev/null", 45, VERR_IO_CRC},
      /* Cut inside the checksum of the chunk table, its copy gone with it. */
      {"/usr/bin/python3 -c \"import struct;d=open('dmg.E01','rb').read();t=d.index(b'table\\0');"
       "n=struct.unpack_from('<I',d,t+76)[0];open('dmg.E01','wb').write(d[:t+100+4*n+2])\"",
       0, VERR_DEV_IO_ERROR},
      /* An entry of the chunk table spoilt: libewf reads its copy, but sizes
       * the last chunk up to the copy, over the first table. */
      {"/usr/bin/python3 -c \"d=bytearray(open('dmg.E01','rb').read());d[d.index(b'table\\0')+110]^=0x40;"
       "open('dmg.E01','wb').write(d)\"",
       45, VERR_DEV_IO_ERROR},
  };
  const std::vector<uint8_t> &want = raw_[kSectors];
  for (const Row &r : rows) {
    SCOPED_TRACE(r.damage);
    sh(std::string("rm -f dmg.E01 && ewfacquire -u -q -t dmg -c none sectors.raw && ") + r.damage);
    Dev dev(url_of(bdtest::scratch("dmg.E01")), kRO);
    ASSERT_TRUE(dev) << dev.error();
    size_t intact = 0;
    int64_t bad = -1;
    for (uint64_t at = 0; at < want.size(); at += 65536) {
      int64_t got = 0;
      const std::vector<uint8_t> v = dev.read(at, 65536, &got);
      if (got < 0) {
        EXPECT_EQ(bd_errno(dev.get()), r.code) << bd_strerror(dev.get());
        bad = static_cast<int64_t>(at);
        continue;
      }
      ASSERT_EQ(memcmp(v.data(), want.data() + at, v.size()), 0) << "at " << at;
      intact++;
    }
    EXPECT_EQ(intact, r.intact);
    ASSERT_GE(bad, 0);
    int64_t got = 0;
    dev.read(static_cast<uint64_t>(bad), 65536, &got);
    EXPECT_EQ(got, -1);
  }
}

/* The peak of the process's address space, in KiB. */
uint64_t vm_peak_kib()
{
  const std::string status = bdtest::run("cat /proc/" + std::to_string(getpid()) + "/status");
  const size_t at = status.find("VmPeak:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7));
}

/* A chunk table entry out of order (entry 5 compressed at offset 0: libewf
 * takes the gap from entry 4 to it, about 2 GiB, as the size of chunk 4 and
 * allocates that much) fails the reads that touch chunks 4 and 5 at once,
 * without the allocation, and the chunks around them still read back. The
 * table's checksum is made right. */
TEST_F(ImageDrv, EwfChunkTableEntryOutOfBoundsFailsItsReads)
{
  if (!bdtest::have_tool("ewfacquire")) GTEST_SKIP() << "ewfacquire missing";
  const std::vector<uint8_t> &want = raw_[kSectors];
  /* Entry 5 of the first table: 0x80000000. */
  sh("rm -f big.E01 && ewfacquire -u -q -t big -c none sectors.raw && /usr/bin/python3 -c \""
     "import struct,zlib;d=bytearray(open('big.E01','rb').read());t=d.index(b'table\\0');"
     "n=struct.unpack_from('<I',d,t+76)[0];e=t+100;struct.pack_into('<I',d,e+20,0x80000000);"
     "struct.pack_into('<I',d,e+4*n,zlib.adler32(bytes(d[e:e+4*n])));open('big.E01','wb').write(d)\"");
  Dev dev(url_of(bdtest::scratch("big.E01")), kRO);
  ASSERT_TRUE(dev) << dev.error();
  const uint64_t chunk = 32768;
  const uint64_t peak = vm_peak_kib();
  for (uint64_t at : {5 * chunk + 1000, 4 * chunk, 3 * chunk + 1024, 5 * chunk}) {
    int64_t got = 0;
    dev.read(at, 512 + (at == 3 * chunk + 1024 ? chunk : 0), &got);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(bd_errno(dev.get()), VERR_DEV_IO_ERROR) << bd_strerror(dev.get());
  }
  EXPECT_LT(vm_peak_kib(), peak + 256 * 1024);
  for (uint64_t c : {0, 3, 6, 40}) {
    SCOPED_TRACE(c);
    int64_t got = 0;
    const std::vector<uint8_t> v = dev.read(c * chunk, chunk, &got);
    ASSERT_EQ(got, static_cast<int64_t>(chunk)) << bd_strerror(dev.get());
    EXPECT_EQ(memcmp(v.data(), want.data() + c * chunk, chunk), 0);
  }
}

/* Once a chunk table has come without its copy, libewf reads a later table
 * by its own entries even when their checksum fails and a valid copy follows
 * it. A set of three segments (found by the fuzzer, kept in its corpus:
 * sparse parts of the harness's input) has such a table in its second
 * segment, whose entry for chunk 31 lies 32 MiB past the chunk: libewf sized
 * the chunk by it and allocated about half a GiB on each read. The walk must
 * not mend that table from its copy: the read fails, without the allocation. */
TEST_F(ImageDrv, EwfTableAfterOneWithoutItsCopyIsNotMendedFromItsCopy)
{
  sh(std::string("rm -f cpy.E0* && /usr/bin/python3 -c \"") +
     "import struct;d=open('" QNBD_SOURCE_DIR "/tests/fuzz/corpus/ewf/6d0998271c959aa6a2603d050b96d1b892ce1ffd','rb')"
     ".read();p=9;i=0\n"
     "while p<len(d):\n"
     " n=struct.unpack_from('<I',d,p)[0];f=d[p+4:p+4+n];p+=4+n;i+=1;o=bytearray();q=0\n"
     " while len(f)-q>=8:\n"
     "  a,m=struct.unpack_from('<II',f,q);b=f[q+8:q+8+m];q+=8+m;o+=bytes(max(0,a+len(b)-len(o)));o[a:a+len(b)]=b\n"
     " open('cpy.E0%d'%i,'wb').write(o)\"");
  Dev dev(url_of(bdtest::scratch("cpy.E01")), kRO);
  ASSERT_TRUE(dev) << dev.error();
  const uint64_t chunk = 32768;
  const uint64_t peak = vm_peak_kib();
  for (const uint64_t at : {31 * chunk, 31 * chunk + 12567, 49 * chunk}) {
    int64_t got = 0;
    dev.read(at, 4096, &got);
    EXPECT_EQ(got, -1) << at;
    EXPECT_EQ(bd_errno(dev.get()), VERR_DEV_IO_ERROR) << bd_strerror(dev.get());
  }
  EXPECT_LT(vm_peak_kib(), peak + 256 * 1024);
}

/* The chunk-table walk knows the EWF segment file only: a segment file of
 * any other kind (EWF2's Ex01 or Lx01, logical evidence, delta) in a set,
 * or one whose header numbers it otherwise than its place in the set, stops
 * the walk with its own result, so that the driver refuses the image
 * whatever libewf can read. */
TEST_F(ImageDrv, EwfTableWalkRefusesSegmentsItCannotFollow)
{
  if (!bdtest::have_tool("ewfacquire")) GTEST_SKIP() << "ewfacquire missing";
  sh("rm -f walk.E01 && ewfacquire -u -q -t walk -c none sectors.raw");
  struct Row {
    const char *signature; /* of the second file, octal escapes of printf */
    const char *number;    /* its segment number (two bytes) */
    int result;
  };
  const Row rows[] = {{"", "\\002\\000", 0},
                      {"EVF2\\r\\n\\201\\000", "\\002\\000", -2},
                      {"LEF2\\r\\n\\201\\000", "\\002\\000", -2},
                      {"LVF\\011\\r\\n\\377\\000", "\\002\\000", -3},
                      {"DVF\\011\\r\\n\\377\\000", "\\002\\000", -3},
                      {"", "\\001\\000", -4},
                      {"", "\\003\\000", -4}};
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.signature) + " " + r.number);
    sh("cp walk.E01 walk2.E01");
    sh(std::string("printf '") + r.number + "' | dd of=walk2.E01 bs=1 seek=9 conv=notrunc status=none");
    if (r.signature[0] != '\0')
      sh(std::string("printf '") + r.signature + "' | dd of=walk2.E01 conv=notrunc status=none");
    os_file_t *files[] = {os_file_open(bdtest::scratch("walk.E01").c_str(), OS_FILE_RDONLY),
                          os_file_open(bdtest::scratch("walk2.E01").c_str(), OS_FILE_RDONLY)};
    ASSERT_NE(files[0], nullptr);
    ASSERT_NE(files[1], nullptr);
    std::vector<uint64_t> bad;
    uint64_t covered = 0;
    EXPECT_EQ(smif_ewf::bad_chunks(files, 2, 32768, &bad, &covered), r.result);
    for (os_file_t *f : files) os_file_close(f);
  }
}

/* The value of the line "label:" in the output of the ewf tools. */
std::string field(const std::string &text, const std::string &label)
{
  const std::string key = label + ":";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    if (at != 0 && text[at - 1] != '\n' && text[at - 1] != '\t') continue;
    const size_t v = text.find_first_not_of(" \t", at + key.size());
    const size_t end = text.find('\n', v);
    return text.substr(v, end == std::string::npos ? std::string::npos : end - v);
  }
  return "<none>";
}

/* An EWF image created through the driver holds the URL's header values and
 * the MD5 and SHA-1 of the bytes written, as md5sum and sha1sum give them for
 * the source; read back it is the data written, its short last sector
 * completed with zeros. */
TEST_F(ImageDrv, CreatedEwfImageVerifies)
{
  if (!bdtest::have_tool("ewfverify") || !bdtest::have_tool("ewfinfo")) GTEST_SKIP() << "ewf-tools missing";
  const std::string path = bdtest::scratch("made.E01");
  bdtest::write_file(path, std::vector<uint8_t>(100, 0x55)); /* replaced by the image */
  const std::vector<uint8_t> &data = raw_[kOdd];
  {
    Dev dev(url_of(path) +
                "?pack_level=1&case_number=C-17&evidence_number=E%209&description=disk%20one"
                "&examiner=Ann&ewf_notes=seized&acquiry_os_ver=Debian&acquiry_soft_ver=qnbd%201",
            OS_FILE_RDWR | OS_FILE_CREAT);
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(bd_size(dev.get()), 0);
    bd_info info{};
    ASSERT_EQ(bd_get_info(dev.get(), &info), 0);
    EXPECT_EQ(info.type, static_cast<uint32_t>(BD_TYPE_FILE));
    EXPECT_STREQ(info.bd_type, "ewf");
    /* Pieces of any size, none ending on a sector or chunk. */
    uint64_t at = 0;
    for (size_t piece : {4096u, 1u, 70000u, 511u, 1000000u, 1925515u}) {
      ASSERT_EQ(bd_pwrite(dev.get(), data.data() + at, piece, static_cast<int64_t>(at)), static_cast<int64_t>(piece))
          << bd_strerror(dev.get());
      at += piece;
    }
    ASSERT_EQ(at, data.size());
    EXPECT_EQ(bd_ioctl(dev.get(), BD_IOCTL_FINISH, nullptr, 0), 0);
  }
  std::vector<uint8_t> media = data;
  media.resize((data.size() + 511) / 512 * 512, 0);

  const std::string verify = sh("ewfverify -q -d sha1 made.E01");
  EXPECT_EQ(field(verify, "MD5 hash stored in file"), sh("md5sum < " + std::string(kRawName[kOdd])).substr(0, 32))
      << verify;
  EXPECT_EQ(field(verify, "SHA1 hash stored in file"), sh("sha1sum < " + std::string(kRawName[kOdd])).substr(0, 40))
      << verify;

  const std::string info = sh("ewfinfo made.E01");
  const std::pair<const char *, const char *> values[] = {
      {"Case number", "C-17"},
      {"Evidence number", "E 9"},
      {"Description", "disk one"},
      {"Examiner name", "Ann"},
      {"Notes", "seized"},
      {"Operating system used", "Debian"},
      {"Software version used", "qnbd 1"},
      {"Compression level", "good (fast) compression"},
      {"Bytes per sector", "512"},
  };
  for (const auto &[label, value] : values) EXPECT_EQ(field(info, label), value) << info;
  EXPECT_NE(field(info, "Media size").find("(3000320 bytes)"), std::string::npos) << info;

  Dev dev(url_of(path), kRO);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(media.size()));
  int64_t got = 0;
  EXPECT_TRUE(dev.read(0, media.size(), &got) == media);
  EXPECT_EQ(got, static_cast<int64_t>(media.size()));
}

/* The URL's "pack_level" and "sector_size" and the access flags of a creating
 * open, each checked on the image by ewfverify and ewfinfo. */
TEST_F(ImageDrv, CreationOptions)
{
  if (!bdtest::have_tool("ewfverify") || !bdtest::have_tool("ewfinfo")) GTEST_SKIP() << "ewf-tools missing";
  struct Row {
    const char *query;
    uint32_t oflag;
    const char *level;
    const char *bps;
  };
  const Row rows[] = {
      {"", OS_FILE_RDWR | OS_FILE_CREAT, "no compression", "512"},
      {"?pack_level=0", OS_FILE_RDWR | OS_FILE_CREAT, "no compression", "512"},
      {"?pack_level=2", OS_FILE_RDWR | OS_FILE_CREAT, "best compression", "512"},
      {"?pack_level=02", OS_FILE_RDWR | OS_FILE_CREAT, "best compression", "512"},
      {"?pack_level=%2B1", OS_FILE_RDWR | OS_FILE_CREAT, "good (fast) compression", "512"},
      {"?sector_size=4096", OS_FILE_RDWR | OS_FILE_CREAT, "no compression", "4096"},
      {"?pack_level=1", OS_FILE_WRONLY | OS_FILE_CREAT, "good (fast) compression", "512"},
  };
  /* Compressible: text lines. */
  std::string text;
  while (text.size() < (1 << 20)) text += "line " + std::to_string(text.size()) + " of the image\n";
  text.resize(1 << 20); /* whole sectors: ewfverify's digests are of the sectors */
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.query) + " oflag " + std::to_string(r.oflag));
    sh("rm -f opt.E01");
    {
      Dev dev(url_of(bdtest::scratch("opt.E01")) + r.query, r.oflag);
      ASSERT_TRUE(dev) << dev.error();
      for (size_t at = 0; at < text.size(); at += 65536) {
        const size_t n = std::min<size_t>(65536, text.size() - at);
        ASSERT_EQ(bd_pwrite(dev.get(), text.data() + at, n, static_cast<int64_t>(at)), static_cast<int64_t>(n))
            << bd_strerror(dev.get());
      }
    }
    const std::string verify = sh("ewfverify -q opt.E01");
    EXPECT_NE(verify.find("ewfverify: SUCCESS"), std::string::npos) << verify;
    const std::string info = sh("ewfinfo opt.E01");
    EXPECT_EQ(field(info, "Compression level"), r.level) << info;
    EXPECT_EQ(field(info, "Bytes per sector"), r.bps) << info;
  }
}

/* libewf fills one chunk after the other: a write anywhere but at the end of
 * the data is refused, and the image stays sound. */
TEST_F(ImageDrv, CreatedImagesAreWrittenSequentially)
{
  if (!bdtest::have_tool("ewfverify")) GTEST_SKIP() << "ewfverify missing";
  const std::vector<uint8_t> &data = raw_[kMiB];
  sh("rm -f seq.E01");
  {
    Dev dev(url_of(bdtest::scratch("seq.E01")), OS_FILE_RDWR | OS_FILE_CREAT);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_pwrite(dev.get(), data.data(), 40000, 0), 40000);
    for (int64_t at : {0, 39999, 40001, 65536, 1 << 20}) {
      SCOPED_TRACE(at);
      EXPECT_EQ(bd_pwrite(dev.get(), data.data() + at, 4096, at), -1);
      EXPECT_EQ(bd_errno(dev.get()), VERR_NOT_SUPPORTED);
    }
    ASSERT_EQ(bd_pwrite(dev.get(), data.data() + 40000, 25536, 40000), 25536);
    uint8_t buf[512];
    EXPECT_EQ(bd_pread(dev.get(), buf, sizeof buf, 0), 0); /* nothing to read while it is made */
  }
  const std::string verify = sh("ewfverify -q seq.E01");
  EXPECT_NE(verify.find("ewfverify: SUCCESS"), std::string::npos) << verify;
  Dev dev(url_of(bdtest::scratch("seq.E01")), kRO);
  ASSERT_TRUE(dev) << dev.error();
  int64_t got = 0;
  EXPECT_TRUE(dev.read(0, 65536, &got) == std::vector<uint8_t>(data.begin(), data.begin() + 65536));
}

/* Which opens each format takes; a refused open leaves the file alone. */
TEST_F(ImageDrv, OpenFlagRules)
{
  struct Row {
    const char *image;
    uint32_t oflag;
    const char *query;
    const char *message;
    int code = 0; /* the open's error code, where a client is told a kind of its own */
  };
  const Row rows[] = {
      {"rw.vhd", OS_FILE_RDWR, "", "Only read-only operations are supported"},
      {"rw.qcow2", OS_FILE_RDWR | OS_FILE_CREAT, "", "Only read-only operations are supported"},
      {"wo.000", OS_FILE_WRONLY, "", "Only read-only operations are supported"},
      {"rw.vhdx", OS_FILE_RDONLY | OS_FILE_RDWR, "", "Only read-only operations are supported"},
      {"rw.E01", OS_FILE_RDWR, "", "Only supports creating and writing files"},
      {"wo.Ex01", OS_FILE_WRONLY, "", "Only supports creating and writing files"},
      {"ro_rw.E01", OS_FILE_RDONLY | OS_FILE_RDWR | OS_FILE_CREAT, "", "Only supports creating and writing files"},
      {"app.E01", OS_FILE_RDONLY | OS_FILE_APPEND, "", "This format does not support resume"},
      {"app.s01", OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_APPEND, "", "This format does not support resume"},
      {"lvl3.E01", OS_FILE_RDWR | OS_FILE_CREAT, "?pack_level=3", "url param pack_level=3 invalid",
       VERR_INVALID_PARAMETER},
      {"lvlx.E01", OS_FILE_RDWR | OS_FILE_CREAT, "?pack_level=fast", "url param pack_level=fast invalid",
       VERR_INVALID_PARAMETER},
      {"lvlneg.E01", OS_FILE_RDWR | OS_FILE_CREAT, "?pack_level=-1", "url param pack_level=-1 invalid",
       VERR_INVALID_PARAMETER},
      {"lvlfrac.E01", OS_FILE_RDWR | OS_FILE_CREAT, "?pack_level=1.5", "url param pack_level=1.5 invalid",
       VERR_INVALID_PARAMETER},
      {"lvlnone.E01", OS_FILE_RDWR | OS_FILE_CREAT, "?pack_level=", "url param pack_level= invalid",
       VERR_INVALID_PARAMETER},
  };
  const std::vector<uint8_t> keep(1000, 0x5a);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.image);
    const std::string path = bdtest::scratch(r.image);
    bdtest::write_file(path, keep);
    errp_t err{};
    bd_ctx *dev = bd_open2s((url_of(path) + r.query).c_str(), r.oflag, nullptr, &err);
    ASSERT_EQ(dev, nullptr);
    EXPECT_EQ(std::string(errp_msg(&err)), r.message);
    if (r.code != 0) {
      EXPECT_EQ(err.code, r.code);
    }
    EXPECT_TRUE(bdtest::read_file(path) == keep);
  }
}

/* The descriptors open now, counted in this process: a count by a child
 * (popen) would also see, at times, the write end of its own pipe, which
 * the parent closes only after the child has started. */
int open_fds()
{
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1; /* the directory's own */
}

/* A VMDK descriptor of extents flat extents of 8 sectors, all "part.raw". */
std::string many_extents(int extents)
{
  std::string d =
      "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
      "createType=\"twoGbMaxExtentFlat\"\n\n# Extent description\n";
  for (int i = 0; i < extents; i++) d += "RW 8 FLAT \"part.raw\" 0\n";
  d += "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\nddb.adapterType = \"ide\"\n";
  const std::string path = bdtest::scratch("extents" + std::to_string(extents) + ".vmdk");
  bdtest::write_file(path, std::vector<uint8_t>(d.begin(), d.end()));
  bdtest::write_file(bdtest::scratch("part.raw"), bdtest::pattern(4096, 23));
  return path;
}

/* The process's open-file limit set for a scope, and put back. */
class FileLimit {
 public:
  explicit FileLimit(rlim_t limit)
  {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &was_), 0);
    const struct rlimit lim = {std::min<rlim_t>(limit, was_.rlim_max), was_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &was_); }
  FileLimit(const FileLimit &) = delete;
  FileLimit &operator=(const FileLimit &) = delete;

 private:
  struct rlimit was_ {};
};

/* Every file of an image is held open for as long as the open lasts: a
 * VMDK descriptor's extents one descriptor each, a split set's segments two
 * (the driver's and the library's). The files are counted before any is
 * opened, against what one client address may hold of the budget for image
 * files (an eighth of the process's descriptor limit): a 2 TiB VMDK in
 * 2 GiB extents (1,024) opens at a limit of 16,384. A refused open leaves
 * no descriptor behind. */
TEST_F(ImageDrv, FilesOfAnImageAreBoundedByTheDescriptorsOneOpenMayTake)
{
  if (!bdtest::have_tool("split")) GTEST_SKIP() << "split missing";
  const std::vector<uint8_t> part = bdtest::pattern(4096, 23);
  sh("rm -f fdsp.* && split -d -a 3 -b 100000 odd.raw fdsp.");  // 31 segments
  struct Case {
    rlim_t limit;
    std::string image;
    int64_t size;  // -1: refused with `refused`
    int files;
    std::string refused;
  };
  const Case cases[] = {
      {16384, many_extents(1024), 1024 * 4096, 1025, ""},
      {4096, many_extents(511), 511 * 4096, 512, ""},
      {4096, many_extents(512), -1, 0, "513 files in one image: more than 512 are not served"},
      {4096, many_extents(25000), -1, 0, "25001 files in one image: more than 512 are not served"},
      {512, bdtest::scratch("fdsp.000"), int64_t(kRawSize[kOdd]), 31, ""},
      {256, bdtest::scratch("fdsp.000"), -1, 0, "31 files in one image: more than 16 are not served"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + c.image);
    FileLimit limit(c.limit);
    const int fds_before = open_fds();
    {
      Dev dev(url_of(c.image), kRO);
      if (c.size < 0) {
        ASSERT_FALSE(dev);
        EXPECT_EQ(dev.error(), c.refused);
      } else {
        ASSERT_TRUE(dev) << dev.error();
        EXPECT_EQ(bd_size(dev.get()), c.size);
        const uint64_t at = uint64_t(c.size) - 4096;
        if (c.files > 100) {
          EXPECT_TRUE(dev.read(at, 4096) == part);
        } else {
          EXPECT_TRUE(dev.read(at, 4096) == std::vector<uint8_t>(raw_[kOdd].begin() + long(at), raw_[kOdd].end()));
        }
        const int per_file = c.files > 100 ? 1 : 2;
        EXPECT_LE(open_fds() - fds_before, per_file * c.files);
      }
    }
    EXPECT_EQ(open_fds(), fds_before);
  }
}

/* The descriptors of all image opens come from one budget (half of the
 * limit), of which the opens of one client address may hold a quarter:
 * opens past either are refused with the budget named, the others of the
 * address and of every other address are still served, and each close gives
 * back what its open took. Opens for no address share one share. */
TEST_F(ImageDrv, ImageDescriptorsComeFromOneBudgetSharedByAddress)
{
  FileLimit limit(2048);  // 1,024 for images, 256 per address
  const std::string image = many_extents(100);  // 101 descriptors an open
  const uint64_t base = smif_fds::in_use();
  struct Opener {
    net_abort_ops hook{};
    std::vector<bd_ctx *> devs;
    std::string refused;
    /* Opens until one is refused or n are open. */
    void open(const std::string &url, size_t n)
    {
      while (devs.size() < n) {
        errp_t err{};
        bd_ctx *d = bd_open2s(url.c_str(), OS_FILE_RDONLY, &hook, &err);
        if (d == nullptr) {
          refused = errp_msg(&err);
          return;
        }
        devs.push_back(d);
      }
    }
    void close()
    {
      for (bd_ctx *d : devs) EXPECT_EQ(bd_close(d), 0);
      devs.clear();
    }
  };
  std::vector<Opener> peers(12);
  for (size_t i = 0; i < peers.size(); i++) {
    static std::string names[12];
    names[i] = "127.0.0." + std::to_string(i + 1);
    peers[i].hook.peer = names[i].c_str();
  }
  /* One address: two opens, the third is past its share. */
  peers[0].open(url_of(image), 10);
  EXPECT_EQ(peers[0].devs.size(), 2u);
  EXPECT_EQ(peers[0].refused,
            "image file descriptor budget spent: 100 more would exceed the share of one client address (203 of 256 "
            "in use)");
  /* Others fill the rest of the whole budget: ten opens in all. */
  for (size_t i = 1; i < peers.size(); i++) peers[i].open(url_of(image), 2);
  size_t open = 0;
  for (const Opener &p : peers) open += p.devs.size();
  EXPECT_EQ(open, 10u);
  EXPECT_EQ(peers.back().refused,
            "image file descriptor budget spent: 100 more would exceed the budget of all images (1011 of 1024 in "
            "use)");
  /* A small image still fits for an address that holds little, and none
   * for one at its share. */
  sh("rm -f small.000 && head -c 4096 mib.raw > small.000");
  peers.back().refused.clear();
  peers.back().open(url_of(bdtest::scratch("small.000")), 1);
  EXPECT_EQ(peers.back().devs.size(), 1u) << peers.back().refused;
  peers.back().close();
  /* Closes give back everything. */
  for (Opener &p : peers) p.close();
  EXPECT_EQ(smif_fds::in_use(), base);
  peers[5].open(url_of(image), 2);
  EXPECT_EQ(peers[5].devs.size(), 2u) << peers[5].refused;
  peers[5].close();
  /* The partition table lookup of an open is charged to its address as
   * well, not to the opens made for no address. */
  Opener local;
  local.open(url_of(image), 2);
  EXPECT_EQ(local.devs.size(), 2u) << local.refused;
  peers[8].open(url_of(image) + "?vol_idx=1", 1);
  EXPECT_EQ(peers[8].devs.size(), 1u) << peers[8].refused;
  peers[8].close();
  local.close();
  EXPECT_EQ(smif_fds::in_use(), base);
}

/* A name that is no regular file (a FIFO, a symlink to one, a directory), as
 * any format's image or as a file an image names (a segment, an extent), is
 * refused at once: its open never waits for a writer. */
TEST_F(ImageDrv, FilesThatAreNoRegularFilesAreRefusedWithoutWaiting)
{
  if (!bdtest::have_tool("split") || !bdtest::have_tool("ewfacquire")) GTEST_SKIP() << "split or ewfacquire missing";
  sh("rm -rf nreg && mkdir nreg && cd nreg && ln -s ../part.raw part.raw && "
     "split -d -a 3 -b 1000000 ../odd.raw sp. && rm sp.002 && mkfifo sp.002 && "
     "ewfacquire -u -q -t ew -S 1048576 -c none ../odd.raw && mv ew.E02 ew.E02.was && mkfifo ew.E02 && "
     "mkfifo pipe.raw && mkdir dir.vhd");
  many_extents(1);
  sh("sed 's/part.raw/pipe.raw/' extents1.vmdk > nreg/ext.vmdk");
  struct Row {
    std::string name;
    std::string refused; /* its start */
  };
  std::vector<Row> rows = {
      {"sp.000", "segment file "},
      {"ew.E01", "segment file "},
      {"ext.vmdk", "VMDK extent file pipe.raw cannot be opened"},
      {"dir.vhd", "image file "},
  };
  for (const char *ext : {".vhd", ".vhdx", ".qcow2", ".vmdk", ".E01", ".000"}) {
    const std::string fifo = std::string("fifo") + ext, link = std::string("link") + ext;
    sh("cd nreg && mkfifo " + fifo + " && ln -s pipe.raw " + link);
    rows.push_back({fifo, "image file " + bdtest::scratch("nreg/" + fifo) + " is not a regular file"});
    rows.push_back({link, "image file " + bdtest::scratch("nreg/" + link) + " is not a regular file"});
  }
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    auto opened = std::async(std::launch::async, [&] {
      Dev dev(url_of(bdtest::scratch("nreg/" + r.name)), kRO);
      return dev ? std::string("opened") : dev.error();
    });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits";
      /* A writer on every FIFO lets a waiting open go on. */
      sh("cd nreg && for f in *; do [ -p \"$f\" ] && (exec 3<>\"$f\") ; done; true");
    }
    const std::string got = opened.get();
    EXPECT_EQ(got.rfind(r.refused, 0), 0u) << got;
  }
  /* A new EWF image is written to the name libewf makes, which may differ
   * from the one given in case: whatever lies there is not written through
   * (nor waited on), and the name given is left alone. */
  const std::vector<uint8_t> keep(1000, 0x5a);
  for (const char *made : {"mkfifo cfifo.E01", "ln -s ../part.raw cfifo.E01"}) {
    SCOPED_TRACE(made);
    sh(std::string("cd nreg && rm -f cfifo.* && ") + made);
    bdtest::write_file(bdtest::scratch("nreg/cfifo.e01"), keep);
    errp_t err{};
    bd_ctx *dev = bd_open2s(url_of(bdtest::scratch("nreg/cfifo.e01")).c_str(), OS_FILE_RDWR | OS_FILE_CREAT, nullptr,
                            &err);
    ASSERT_EQ(dev, nullptr);
    EXPECT_EQ(std::string(errp_msg(&err)),
              "image file " + bdtest::scratch("nreg/cfifo.E01") + " is not a regular file");
    EXPECT_TRUE(bdtest::read_file(bdtest::scratch("nreg/cfifo.e01")) == keep);
  }
  EXPECT_TRUE(bdtest::read_file(bdtest::scratch("part.raw")) == bdtest::pattern(4096, 23));
}

/* The process's image memory budget set for a scope, the default after it. */
struct Budget {
  explicit Budget(uint64_t n) { smif_mem::set_budget(n); }
  /* The least budget in which one address's share is share bytes. */
  static uint64_t for_share(uint64_t share)
  {
    uint64_t b = share + share / 3;
    while (smif_mem::share_of(b) < share) b++;
    while (b > 0 && smif_mem::share_of(b - 1) >= share) b--;
    return b;
  }
  ~Budget() { smif_mem::set_budget(0); }
  Budget(const Budget &) = delete;
  Budget &operator=(const Budget &) = delete;
};

/* An image opened read-only for a client address, closed with the object. */
class PeerDev {
 public:
  PeerDev(const std::string &url, std::string peer) : peer_(std::move(peer))
  {
    hook_.peer = peer_.c_str();
    errp_t err{};
    ctx_ = bd_open2s(url.c_str(), kRO, &hook_, &err);
    if (ctx_ == nullptr) error_ = errp_msg(&err);
  }
  ~PeerDev()
  {
    if (ctx_ != nullptr) {
      EXPECT_EQ(bd_close(ctx_), 0);
    }
  }
  PeerDev(const PeerDev &) = delete;
  PeerDev &operator=(const PeerDev &) = delete;
  explicit operator bool() const { return ctx_ != nullptr; }
  bd_ctx *get() const { return ctx_; }
  const std::string &error() const { return error_; }
  /* Reads 512 bytes at at: what bd_pread returns. */
  int64_t read(uint64_t at) const
  {
    uint8_t buf[512];
    return bd_pread(ctx_, buf, sizeof buf, static_cast<int64_t>(at));
  }

 private:
  std::string peer_;
  net_abort_ops hook_{};
  bd_ctx *ctx_ = nullptr;
  std::string error_;
};

/* A figure of the memory budget as its refusals give it: MiB, rounded up. */
std::string mib(uint64_t n) { return std::to_string((n + (1u << 20) - 1) >> 20); }

/* A monolithic sparse VMDK written here: tables of per entries over 64 KiB
 * plain grains, `tables` of them, every entry naming the one grain stored. */
void sparse_vmdk(const std::string &name, uint32_t per, uint64_t tables)
{
  const uint64_t grain = 128, sectors = tables * per * grain, gd = 21;
  const uint64_t gt = gd + (tables * 4 + 511) / 512;
  const uint64_t first = (gt + tables * per * 4 / 512 + grain - 1) / grain * grain;
  std::vector<uint8_t> f((first + grain) * 512, 0);
  auto put = [&](uint64_t at, uint64_t v, int n) {
    for (int i = 0; i < n; i++) f[at + uint64_t(i)] = uint8_t(v >> (8 * i));
  };
  memcpy(f.data(), "KDMV", 4);
  put(4, 1, 4);  // version
  put(8, 1, 4);  // flags: the newline test
  put(12, sectors, 8);
  put(20, grain, 8);
  put(28, 1, 8);  // descriptor at sector 1, 20 sectors
  put(36, 20, 8);
  put(44, per, 4);
  put(48, gd, 8);
  put(56, gd, 8);
  put(64, first, 8);
  memcpy(f.data() + 73, "\n \r\n", 4);
  const std::string desc = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                           "createType=\"monolithicSparse\"\n\n# Extent description\nRW " +
                           std::to_string(sectors) + " SPARSE \"" + name +
                           "\"\n\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n";
  memcpy(f.data() + 512, desc.data(), desc.size());
  for (uint64_t t = 0; t < tables; t++) {
    put(gd * 512 + t * 4, gt + t * per * 4 / 512, 4);
    for (uint64_t e = 0; e < per; e++) put((gt + t * per * 4 / 512) * 512 + e * 4, first, 4);
  }
  std::fill(f.begin() + long(first * 512), f.end(), 0x5a);
  bdtest::write_file(bdtest::scratch(name), f);
}

/* Images of the largest units a tool writes: what an open is charged (found
 * by the largest budget that refuses it) covers what reading every unit
 * makes its library and the driver hold, and is not far above it. Opens
 * that do not fit beside those held are refused with the figures, and fit
 * again once one of those closes. */
TEST_F(ImageDrv, OpensAreChargedWhatTheyHoldToOneBudget)
{
  if (!bdtest::have_tool("qemu-img") || !bdtest::have_tool("qemu-io") || !bdtest::have_tool("ewfacquire"))
    GTEST_SKIP() << "qemu-img, qemu-io or ewfacquire missing";
  /* Text that deflate shrinks: compressed units that inflate whole. */
  sh("yes 'a line of text that compresses, in a disk of 2 MiB clusters and 16 MiB chunks' 2>/dev/null | "
     "head -c 167772160 > text.raw");
  /* Compressed clusters past both of libqcow's caches' counts, then plain ones. */
  sh("rm -f big.qcow2 && qemu-img convert -f raw -O qcow2 -c -o cluster_size=2M text.raw big.qcow2 && "
     "qemu-img resize -f qcow2 big.qcow2 432M >/dev/null && "
     "qemu-io -f qcow2 -c 'write -P 0x5a 160M 272M' big.qcow2 >/dev/null");
  sh("rm -f big16m.E01 && ewfacquire -u -q -t big16m -b 32768 -c best text.raw && rm -f text.raw");
  /* Tables of 16384 entries (libvmdk holds each entry in a structure of its
   * own), more of them than it keeps. */
  sparse_vmdk("tables.vmdk", 16384, 36);
  struct Row {
    const char *image;
    const char *lib;
    uint64_t unit; /* read at each */
  };
  const Row rows[] = {
      {"big.qcow2", "qcow", 2u << 20}, {"big16m.E01", "ewf", 16u << 20}, {"tables.vmdk", "vmdk", 16384ull << 16}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.image);
    const std::string u = url_of(bdtest::scratch(r.image));
    uint64_t lo = 0, hi = 4ull << 30;  // charge in (lo, hi]
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const Budget b(mid);
      Dev dev(u, kRO);
      if (dev) {
        hi = mid;
      } else {
        ASSERT_EQ(dev.error().rfind("image memory budget: ", 0), 0u) << dev.error();
        lo = mid;
      }
    }
    /* Opens for no client address are one address's: its share of the
     * least budget that the open fits in. */
    const uint64_t charge = smif_mem::share_of(hi);
    uint64_t grown = 0;
    {
      const uint64_t before = bdtest::heap_bytes();
      const uint64_t held = smif_mem::held("");
      Dev dev(u, kRO);
      ASSERT_TRUE(dev) << dev.error();
      EXPECT_EQ(smif_mem::held("") - held, charge);
      const int64_t size = bd_size(dev.get());
      for (int64_t at = 0; at < size; at += int64_t(r.unit)) {
        int64_t got = 0;
        dev.read(uint64_t(at), 4096, &got);
        ASSERT_EQ(got, 4096) << at;
        grown = std::max(grown, bdtest::heap_bytes() - before);
      }
    }
    EXPECT_LE(grown, charge) << "the open holds more than it is charged";
    EXPECT_LE(charge, 2 * grown) << "the open is charged far more than it holds";

    /* Two fit, a third does not until one of them closes (each for an
     * address of its own: one address holds at most its share). */
    const Budget b(2 * charge + charge / 2);
    auto first = std::make_unique<PeerDev>(u, "127.0.0.1");
    PeerDev second(u, "127.0.0.2");
    ASSERT_TRUE(*first && second);
    {
      PeerDev third(u, "127.0.0.3");
      ASSERT_FALSE(third);
      const uint64_t mib = (charge + (1u << 20) - 1) >> 20;
      EXPECT_EQ(third.error(), "image memory budget: this " + std::string(r.lib) + " image may hold " + std::to_string(mib) + " MiB, open images hold " +
                                   std::to_string((2 * charge + (1u << 20) - 1) >> 20) + " MiB of the " +
                                   std::to_string((2 * charge + charge / 2 + (1u << 20) - 1) >> 20) +
                                   " MiB all may hold");
    }
    first.reset();
    PeerDev third(u, "127.0.0.3");
    EXPECT_TRUE(third) << third.error();
  }
}

/* A read looks at the files it may reach only (an image may have thousands
 * of segments, and each look is a system call): a segment rewritten in
 * place fails the reads that reach it, and from then on every read of the
 * open, while reads before that of other segments are served. A VMDK
 * extent reaches the disk where the extents before it end, whatever offset
 * in its own file the descriptor gives it. */
TEST_F(ImageDrv, SegmentRewrittenInPlaceFailsTheReadsThatReachIt)
{
  if (!bdtest::have_tool("ewfacquire") || !bdtest::have_tool("split"))
    GTEST_SKIP() << "ewfacquire or split missing";
  struct Row {
    const char *image, *make, *rewritten;
    Raw raw;
    uint64_t far, near;
  };
  const Row rows[] = {
      {"rw.000", "rm -f rw.0* && split -d -a 3 -b 100000 odd.raw rw.", "rw.020", kOdd, 0, 2000000},
      {"rw.E01", "rm -f rw.E* && ewfacquire -u -q -t rw -c none -S 1MiB sectors.raw", "rw.E03", kSectors, 0,
       kRawSize[kSectors] - 4096},
      {"rw.vmdk",
       "rm -f rwx.* && split -b 1500160 sectors.raw rwx. && printf '# Disk DescriptorFile\\nversion=1\\n"
       "CID=12345678\\nparentCID=ffffffff\\ncreateType=\"twoGbMaxExtentFlat\"\\n\\n# Extent description\\n"
       "RW 2930 FLAT \"rwx.aa\" 0\\nRW 2930 FLAT \"rwx.ab\" 0\\n\\n# The Disk Data Base\\n#DDB\\n\\n"
       "ddb.adapterType = \"ide\"\\n' > rw.vmdk",
       "rwx.ab", kSectors, 0, kRawSize[kSectors] - 4096},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.image);
    sh(r.make);
    const std::vector<uint8_t> &want = raw_[r.raw];
    auto piece = [&](uint64_t at) { return std::vector<uint8_t>(want.begin() + long(at), want.begin() + long(at) + 4096); };
    Dev dev(url_of(bdtest::scratch(r.image)), kRO);
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_TRUE(dev.read(r.near, 4096) == piece(r.near));
    /* The same bytes written again: a rewrite all the same. */
    sh(std::string("cp ") + r.rewritten + " rw.copy && sleep 0.01 && cat rw.copy > " + r.rewritten);
    EXPECT_TRUE(dev.read(r.far, 4096) == piece(r.far)) << dev.error();
    for (const uint64_t at : {r.near, r.far}) {
      int64_t got = 0;
      EXPECT_TRUE(dev.read(at, 4096, &got).empty());
      EXPECT_EQ(got, -1) << at;
    }
  }
}

/* libvmdk places a sparse extent's successor where the extent's own header
 * (its capacity) ends it, not where its descriptor line does: an extent
 * whose two sizes differ is refused, or the file-change checks and the
 * compressed-grain checker would judge other bytes than libvmdk reads. A
 * flat extent has its size from the descriptor alone. */
TEST_F(ImageDrv, SparseExtentOfAnotherSizeThanItsHeaderIsRefused)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  /* Two sparse extents of 3 MiB (6144 sectors) each, both of the mib.raw data. */
  sh("qemu-img convert -f raw -O vmdk mib.raw ext-a.vmdk && cp ext-a.vmdk ext-b.vmdk");
  auto descriptor = [&](const std::string &name, const std::string &extents) {
    const std::string type = extents.find("FLAT") != std::string::npos ? "Flat" : "Sparse";
    const std::string d = "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                          "createType=\"twoGbMaxExtent" + type + "\"\n\n# Extent description\n" +
                          extents + "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n";
    bdtest::write_file(bdtest::scratch(name), std::vector<uint8_t>(d.begin(), d.end()));
    return bdtest::scratch(name);
  };
  struct Case {
    const char *name, *extents;
    int64_t size; /* -1: refused */
  } cases[] = {
      {"sizes-same.vmdk", "RW 6144 SPARSE \"ext-a.vmdk\"\nRW 6144 SPARSE \"ext-b.vmdk\"\n", 2 * int64_t(kMiBSize)},
      {"first-short.vmdk", "RW 2048 SPARSE \"ext-a.vmdk\"\nRW 6144 SPARSE \"ext-b.vmdk\"\n", -1},
      {"first-long.vmdk", "RW 8192 SPARSE \"ext-a.vmdk\"\nRW 6144 SPARSE \"ext-b.vmdk\"\n", -1},
      {"last-short.vmdk", "RW 6144 SPARSE \"ext-a.vmdk\"\nRW 2048 SPARSE \"ext-b.vmdk\"\n", -1},
      {"flat-short.vmdk", "RW 2048 FLAT \"mib.raw\" 0\nRW 6144 FLAT \"mib.raw\" 0\n",
       2048 * 512 + int64_t(kMiBSize)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Dev dev(url_of(descriptor(c.name, c.extents)), kRO);
    if (c.size < 0) {
      ASSERT_FALSE(dev);
      EXPECT_NE(dev.error().find("its header gives it"), std::string::npos) << dev.error();
      continue;
    }
    ASSERT_TRUE(dev) << dev.error();
    ASSERT_EQ(bd_size(dev.get()), c.size);
    /* The second extent begins where the first ends: its first bytes are
     * those of mib.raw. */
    const uint64_t second = uint64_t(c.size) - kMiBSize;
    EXPECT_TRUE(dev.read(second, 4096) == std::vector<uint8_t>(raw_[kMiB].begin(), raw_[kMiB].begin() + 4096));
    EXPECT_TRUE(dev.read(second - 4096, 4096) ==
                std::vector<uint8_t>(raw_[kMiB].begin() + long(second - 4096), raw_[kMiB].begin() + long(second)));
  }
}

/* A file mapped shared and writable: stores through it change neither time
 * stamp of the file while the page they dirtied is not yet written back. */
class SharedMapping {
 public:
  explicit SharedMapping(const std::string &path)
  {
    fd_ = open(path.c_str(), O_RDWR);
    size_ = static_cast<size_t>(bdtest::file_size(path));
    void *p = fd_ < 0 ? MAP_FAILED : mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
  }
  ~SharedMapping()
  {
    if (data_ != nullptr) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  SharedMapping(const SharedMapping &) = delete;
  SharedMapping &operator=(const SharedMapping &) = delete;
  uint8_t *data() const { return data_; }

 private:
  int fd_ = -1;
  size_t size_ = 0;
  uint8_t *data_ = nullptr;
};

/* Stores the bytes `now` and those found at `at` there in turn, as fast as
 * it can, until destroyed; the bytes found are put back then. The first
 * store is made at once, so that the file's times change before the image
 * is opened and not while it is served. */
class Flipper {
 public:
  Flipper(uint8_t *at, std::vector<uint8_t> now) : at_(at), was_(at, at + now.size()), now_(std::move(now))
  {
    memcpy(at_, now_.data(), now_.size());
    memcpy(at_, was_.data(), was_.size());
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        memcpy(at_, now_.data(), now_.size());
        memcpy(at_, was_.data(), was_.size());
      }
    });
  }
  ~Flipper()
  {
    stop_ = true;
    thread_.join();
    memcpy(at_, was_.data(), was_.size());
  }
  Flipper(const Flipper &) = delete;
  Flipper &operator=(const Flipper &) = delete;

 private:
  uint8_t *at_;
  std::vector<uint8_t> was_, now_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint64_t be64_at(const std::vector<uint8_t> &f, uint64_t at)
{
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | f.at(at + i);
  return v;
}

void put_be64(std::vector<uint8_t> *f, uint64_t at, uint64_t v)
{
  for (int i = 7; i >= 0; i--, v >>= 8) f->at(at + static_cast<uint64_t>(i)) = static_cast<uint8_t>(v);
}

/* File offset of the deflate stream of the (compressed) qcow2 cluster at
 * disk offset unit. */
uint64_t qcow2_stream_of(const std::vector<uint8_t> &f, uint64_t unit)
{
  const uint32_t bits = static_cast<uint32_t>(be64_at(f, 16) & 0xFFFFFFFF);
  const uint64_t per = (1ull << bits) / 8;
  const uint64_t c = unit >> bits;
  const uint64_t l2 = be64_at(f, be64_at(f, 40) + 8 * (c / per)) & 0x00FFFFFFFFFFFE00ull;
  const uint64_t e = be64_at(f, l2 + 8 * (c % per));
  EXPECT_NE(e >> 62 & 1, 0u) << "cluster not compressed";
  return e & ((1ull << (62 - (bits - 8))) - 1);
}

/* A whole deflate stream (zlib-wrapped or raw) of n zeros: a unit's stream
 * that inflates short. */
std::vector<uint8_t> zeros_stream(size_t n, bool zlib_wrapped)
{
  const std::vector<uint8_t> in(n);
  std::vector<uint8_t> out(n + 64);
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, zlib_wrapped ? 15 : -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = const_cast<uint8_t *>(in.data());
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

/* Where the EWF image's first chunk table keeps the entry of chunk c, and
 * the file offset of that chunk's data. */
uint64_t ewf_entry_of(const std::vector<uint8_t> &f, uint64_t c)
{
  const std::string_view all(reinterpret_cast<const char *>(f.data()), f.size());
  return all.find(std::string_view("table\0", 6)) + 100 + 4 * c;
}
uint64_t ewf_chunk_at(const std::vector<uint8_t> &f, uint64_t c)
{
  const uint64_t t = ewf_entry_of(f, 0) - 100;
  uint64_t base = 0;
  uint32_t e = 0;
  memcpy(&base, f.data() + t + 76 + 8, 8);
  memcpy(&e, f.data() + ewf_entry_of(f, c), 4);
  EXPECT_NE(e >> 31, 0u) << "chunk not compressed";
  return base + (e & 0x7FFFFFFF);
}

/* Stores through a shared mapping of an image, which leave its times alone,
 * turn a compressed unit (a qcow2 cluster, an EWF chunk) into a stream that
 * inflates to 400 bytes and back, or point an EWF chunk's table entry at the
 * next chunk's data and back, as fast as they can while one open reads the
 * unit again and again: every reply is an I/O error or the unit's bytes
 * decoded whole (for the table, the old chunk's or the next one's), never
 * the 400 bytes with whatever a library's buffer held after them. */
TEST_F(ImageDrv, StoresThroughASharedMappingGetWholeUnitsOrErrors)
{
  if (!bdtest::have_tool("qemu-img") || !bdtest::have_tool("ewfacquire"))
    GTEST_SKIP() << "qemu-img or ewfacquire missing";
  sh("qemu-img convert -c -f raw -O qcow2 mixed.raw shm.qcow2 && rm -f shm.E01 && "
     "ewfacquire -u -q -t shm -c best mixed.raw");
  const std::vector<uint8_t> &want = raw_[kMixed];
  const uint64_t text = 3 << 19; /* 1.5 MiB: in the text part, which compresses */
  const uint64_t chunk = 32768, c = text / chunk;
  const std::vector<uint8_t> qcow = bdtest::read_file(bdtest::scratch("shm.qcow2"));
  const std::vector<uint8_t> ewf = bdtest::read_file(bdtest::scratch("shm.E01"));
  std::vector<uint8_t> next_entry(4);
  memcpy(next_entry.data(), ewf.data() + ewf_entry_of(ewf, c + 1), 4);
  struct Row {
    const char *image;
    uint64_t file_at;
    std::vector<uint8_t> stored;
    uint64_t unit, also; /* disk bytes the reply may be; also: those of the new table */
  };
  const Row rows[] = {
      {"shm.qcow2", qcow2_stream_of(qcow, text), zeros_stream(400, false), 65536, text},
      {"shm.E01", ewf_chunk_at(ewf, c), zeros_stream(400, true), chunk, text},
      {"shm.E01", ewf_entry_of(ewf, c), next_entry, chunk, text + chunk},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.image) + " at " + std::to_string(r.file_at));
    SharedMapping map(bdtest::scratch(r.image));
    ASSERT_NE(map.data(), nullptr);
    Flipper flip(map.data() + r.file_at, r.stored);
    Dev dev(url_of(bdtest::scratch(r.image)), kRO);
    ASSERT_TRUE(dev) << dev.error();
    int served = 0;
    for (int round = 0; round < 400; round++) {
      /* A read elsewhere between the reads of the unit: a library that
       * keeps one decoded unit decodes it again. */
      for (const auto &[at, n] :
           {std::pair<uint64_t, size_t>{text, r.unit}, {text - 8 * r.unit, r.unit}, {text + 1000, 3000}}) {
        int64_t got = 0;
        const std::vector<uint8_t> v = dev.read(at, n, &got);
        if (got < 0) continue;
        served++;
        ASSERT_EQ(got, static_cast<int64_t>(n));
        const bool old_bytes = memcmp(v.data(), want.data() + at, n) == 0;
        const bool new_bytes = at >= text && memcmp(v.data(), want.data() + (r.also - text) + at, n) == 0;
        ASSERT_TRUE(old_bytes || new_bytes) << "round " << round << ": bytes of no whole unit at " << at;
      }
    }
    RecordProperty(std::string("served_") + std::to_string(&r - rows), served);
  }
}

/* The header bounded at open is the one its library reads: a qcow2 whose
 * first-level table place is flipped, through a shared mapping, between its
 * own and a copy whose second-level table gives a cluster a stream that
 * inflates to 400 bytes, and a sparse VMDK whose grain size is flipped
 * between 64 KiB and 64 MiB (its descriptor naming it by its own name or
 * by another link), are opened again and again while the flips go on.
 * Every open is refused, or each of its reads is an I/O error or the disk's
 * bytes; and no open holds a 64 MiB grain. */
TEST_F(ImageDrv, HeaderFlippedDuringOpensIsTheOneBounded)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  sh("qemu-img convert -c -f raw -O qcow2 mixed.raw l1.qcow2 && qemu-img convert -f raw -O vmdk mixed.raw gs.vmdk");
  /* The same sparse file as its own extent under another name. */
  sh("rm -f gx.vmdk gy.vmdk && /usr/bin/python3 -c \"d=open('gs.vmdk','rb').read();"
     "open('gx.vmdk','wb').write(d.replace(b'\\\"gs.vmdk\\\"',b'\\\"gy.vmdk\\\"'))\" && ln gx.vmdk gy.vmdk");
  const std::vector<uint8_t> &want = raw_[kMixed];
  const uint64_t text = 3 << 19;
  /* The hostile tables after the end of the file, cluster-aligned: a copy of
   * the first-level table whose first entry points at a copy of its
   * second-level table, in which the cluster at `text` is a 400-byte stream. */
  std::vector<uint8_t> q = bdtest::read_file(bdtest::scratch("l1.qcow2"));
  const uint64_t cluster = 65536, l1 = be64_at(q, 40), l1_bytes = 8 * (be64_at(q, 32) & 0xFFFFFFFF);
  const uint64_t l2 = be64_at(q, l1) & 0x00FFFFFFFFFFFE00ull;
  const uint64_t new_l1 = (q.size() + cluster - 1) / cluster * cluster, new_l2 = new_l1 + cluster,
                 stream = new_l2 + cluster;
  q.resize(stream + cluster);
  std::copy_n(q.begin() + long(l1), l1_bytes, q.begin() + long(new_l1));
  std::copy_n(q.begin() + long(l2), cluster, q.begin() + long(new_l2));
  put_be64(&q, new_l1, new_l2 | 1ull << 63);
  put_be64(&q, new_l2 + 8 * (text / cluster), 1ull << 62 | stream);
  const std::vector<uint8_t> short_stream = zeros_stream(400, false);
  std::copy(short_stream.begin(), short_stream.end(), q.begin() + long(stream));
  bdtest::write_file(bdtest::scratch("l1.qcow2"), q);
  std::vector<uint8_t> hostile_l1(8), grain_64m(8);
  for (int i = 0; i < 8; i++) hostile_l1[size_t(i)] = uint8_t(new_l1 >> (56 - 8 * i));
  const uint64_t sectors = 131072;
  memcpy(grain_64m.data(), &sectors, 8); /* little-endian */
  struct Row {
    const char *image;
    uint64_t field;
    std::vector<uint8_t> stored;
    bool grains; /* the address space must not grow by one hostile grain */
  };
  const Row rows[] = {
      {"l1.qcow2", 40, hostile_l1, false}, {"gs.vmdk", 20, grain_64m, true}, {"gx.vmdk", 20, grain_64m, true}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.image);
    SharedMapping map(bdtest::scratch(r.image));
    ASSERT_NE(map.data(), nullptr);
    Flipper flip(map.data() + r.field, r.stored);
    const uint64_t peak = vm_peak_kib();
    int opened = 0;
    for (int round = 0; round < 300; round++) {
      Dev dev(url_of(bdtest::scratch(r.image)), kRO);
      if (!dev) continue;
      opened++;
      for (const uint64_t at : {text, uint64_t{0}}) {
        int64_t got = 0;
        const std::vector<uint8_t> v = dev.read(at, 65536, &got);
        if (got < 0) continue;
        ASSERT_EQ(got, 65536);
        ASSERT_EQ(memcmp(v.data(), want.data() + at, 65536), 0) << "round " << round << " at " << at;
      }
    }
    if (r.grains) {
      EXPECT_LT(vm_peak_kib(), peak + 64 * 1024) << opened << " opens";
    }
    RecordProperty(std::string("opened_") + std::to_string(&r - rows), opened);
  }
}

/* The driver is chosen by the file name of a "file" URL, whatever the case,
 * never by the content. */
TEST_F(ImageDrv, ProbeTakesImagesByName)
{
  struct Row {
    const char *url;
    bool image;
  };
  const Row rows[] = {
      {"file:///d/a.E01", true},          {"file:///d/a.ex01", true},  {"file:///d/a.S01", true},
      {"file:///d/a.000", true},          {"file:///d/a.001", true},   {"file:///d/a.vmdk", true},
      {"file:///d/a.VHD", true},          {"file:///d/a.vhdx", true},  {"file:///d/a.qcow", true},
      {"file:///d/a.qcow2", true},        {"file:///d/a.QCOW3", true}, {"/d/a.vhdx", true},
      {"file:///d/a.E02", false},         {"file:///d/a.002", false},  {"file:///d/a.img", false},
      {"file:///d/a.vmdk.bak", false},    {"file:///d/e01", false},    {"http://h/d/a.E01", false},
      {"dev://umem_disk?size=1M", false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(bd_url_drv_type(r.url) == BDRV_SMIF, r.image);
  }
}

/* Control codes of an opened image. */
TEST_F(ImageDrv, ControlCodes)
{
  if (!bdtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  sh("qemu-img convert -f raw -O vhdx mib.raw ctl.vhdx");
  Dev dev(url_of(bdtest::scratch("ctl.vhdx")), kRO);
  ASSERT_TRUE(dev) << dev.error();
  os_file_info_t info{};
  ASSERT_EQ(bd_get_drv_info(dev.get(), &info), 0);
  EXPECT_EQ(info.type, BD_TYPE_BDEV);
  EXPECT_STREQ(info.media_name, "bd_type=vhdi");
  EXPECT_EQ(info.size, static_cast<int64_t>(kMiBSize));
  EXPECT_EQ(bd_get_sector_size(dev.get()), 512);
  uint32_t pack = 7;
  EXPECT_EQ(bd_ioctl(dev.get(), BD_IOCTL_GET_PACK_TYPE, &pack, sizeof pack), 0);
  EXPECT_EQ(pack, 0u);
  for (uint32_t code : {uint32_t{BD_IOCTL_SYNC}, uint32_t{BD_IOCTL_HASH_INIT}, uint32_t{200}}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(bd_ioctl(dev.get(), code, nullptr, 0), -1);
    EXPECT_EQ(bd_errno(dev.get()), VERR_NOT_SUPPORTED);
    EXPECT_STREQ(bd_strerror(dev.get()), "Not supported.");
  }
}

}  // namespace

/* What the image memory budget holds now. */
uint64_t budget_held() { return smif_mem::held(); }

/* libewf keeps every chunk table it has read a chunk of, about 128 bytes an
 * entry, until it is closed, and the driver keeps the chunks it found bad:
 * an EWF of small chunks (a 1 GiB disk of 8 KiB chunks, 131,072 of them in
 * three tables) makes one connection hold tens of MiB that reading a few
 * chunks brings in. What the open and its reads hold stays within what the
 * budget holds for it; a read that would make libewf read a table beyond
 * the budget fails with the reason, the tables already held still read, and
 * the close gives all of it back. */
TEST_F(ImageDrv, EwfChunkTablesAreChargedAsLibewfReadsThem)
{
  if (!bdtest::have_tool("ewfacquire")) GTEST_SKIP() << "ewfacquire missing";
  sh("rm -f z.E01 bad.E01 && truncate -s 1G zero.raw && ewfacquire -u -q -t z -b 16 -c best zero.raw >/dev/null && "
     "rm -f zero.raw");
  /* Every table entry past the end of the file: every chunk bad. */
  sh("/usr/bin/python3 -c \"import struct,zlib\n"
     "f=bytearray(open('z.E01','rb').read());at=13\n"
     "while at+76<=len(f):\n"
     "  t=bytes(f[at:at+16]).rstrip(b'\\0');nx=struct.unpack_from('<Q',f,at+16)[0]\n"
     "  if t in (b'table',b'table2'):\n"
     "    n=struct.unpack_from('<I',f,at+76)[0];d=at+100\n"
     "    f[d:d+4*n]=struct.pack('<I',0x7ffffff0)*n\n"
     "    struct.pack_into('<I',f,d+4*n,zlib.adler32(bytes(f[d:d+4*n])))\n"
     "  if t in (b'done',b'next') or nx<=at: break\n"
     "  at=nx\n"
     "open('bad.E01','wb').write(f)\"");
  const uint64_t chunk = 8192;
  const uint64_t start = budget_held();
  for (const char *name : {"z.E01", "bad.E01"}) {
    SCOPED_TRACE(name);
    const uint64_t before = bdtest::heap_bytes();
    {
      Dev dev(url_of(bdtest::scratch(name)), kRO);
      ASSERT_TRUE(dev) << dev.error();
      EXPECT_LE(bdtest::heap_bytes() - before, budget_held() - start) << "the open holds more than it is charged";
      for (uint64_t c : {0, 65534, 131071}) {
        int64_t got = 0;
        dev.read(c * chunk, 512, &got);
        EXPECT_EQ(got, name[0] == 'z' ? 512 : -1) << bd_strerror(dev.get());
      }
      EXPECT_LE(bdtest::heap_bytes() - before, budget_held() - start) << "its reads hold more than it is charged";
    }
    EXPECT_EQ(budget_held(), start);
  }
  /* A budget whose share of one address has room for the open and one
   * table. */
  const std::string u = url_of(bdtest::scratch("z.E01"));
  uint64_t open_charge = 0;
  {
    Dev dev(u, kRO);
    ASSERT_TRUE(dev) << dev.error();
    open_charge = budget_held() - start;
  }
  const Budget b(Budget::for_share(start + open_charge + 65534 * 200));
  Dev dev(u, kRO);
  ASSERT_TRUE(dev) << dev.error();
  int64_t got = 0;
  dev.read(0, 512, &got);
  EXPECT_EQ(got, 512) << bd_strerror(dev.get());
  dev.read(70000 * chunk, 512, &got);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(std::string(bd_strerror(dev.get())).rfind("image memory budget: the chunk table of chunk 65534 of this ewf image holds ", 0), 0u)
      << bd_strerror(dev.get());
  dev.read(chunk, 512, &got);
  EXPECT_EQ(got, 512) << bd_strerror(dev.get());
}

/* The opens of one client address hold at most three quarters of the image
 * memory budget, their EWF chunk tables read since included: an open or a read
 * past that share is refused naming the share, while other addresses, and
 * the opens for no address, still open and read until the whole budget is
 * held. Each close gives back to its address all its open and reads took. */
TEST_F(ImageDrv, OneClientAddressHoldsAtMostItsShareOfTheImageMemoryBudget)
{
  if (!bdtest::have_tool("qemu-img") || !bdtest::have_tool("ewfacquire")) GTEST_SKIP() << "qemu-img or ewfacquire missing";
  sh("rm -f share.qcow2 share.E01 && qemu-img convert -f raw -O qcow2 -o cluster_size=2M mib.raw share.qcow2 && "
     "ewfacquire -u -q -t share -b 16 -c none mib.raw >/dev/null");
  const std::string qcow = url_of(bdtest::scratch("share.qcow2")), ewf = url_of(bdtest::scratch("share.E01"));
  const char *const peers[] = {"127.0.0.1", "127.0.0.2", "::1", ""};
  ASSERT_EQ(smif_mem::held(), 0u) << "images left open";
  /* What each open, and the first read of the EWF's one chunk table, are
   * charged. */
  uint64_t q = 0, o = 0, t = 0;
  {
    PeerDev dq(qcow, ""), de(ewf, "::1");
    ASSERT_TRUE(dq && de) << dq.error() << de.error();
    q = smif_mem::held("");
    o = smif_mem::held("::1");
    ASSERT_EQ(de.read(0), 512) << bd_strerror(de.get());
    t = smif_mem::held("::1") - o;
    ASSERT_GT(t, 0u);
    EXPECT_EQ(de.read(4096), 512);
    EXPECT_EQ(smif_mem::held("::1"), o + t) << "a table is charged once";
    EXPECT_EQ(smif_mem::held(), q + o + t);
  }
  for (const char *p : peers) ASSERT_EQ(smif_mem::held(p), 0u) << p;
  const std::string own = "the opens of this client address hold ", all = "open images hold ";
  {
    /* Room for four qcow opens, three of them of one address. */
    const Budget b(4 * q);
    ASSERT_EQ(smif_mem::share_of(4 * q), 3 * q);
    std::vector<std::unique_ptr<PeerDev>> open;
    for (const char *p : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", ""})
      open.push_back(std::make_unique<PeerDev>(qcow, p));
    for (size_t i : {0, 1, 2, 4}) EXPECT_TRUE(*open[i]) << i << ": " << open[i]->error();
    EXPECT_EQ(open[3]->error(), "image memory budget: this qcow image may hold " + mib(q) + " MiB, " + own +
                                    mib(3 * q) + " MiB of the " + mib(3 * q) +
                                    " MiB one address may hold");
    EXPECT_EQ(open[5]->error(), "image memory budget: this qcow image may hold " + mib(q) + " MiB, " + all +
                                    mib(4 * q) + " MiB of the " + mib(4 * q) + " MiB all may hold");
    EXPECT_EQ(smif_mem::held("127.0.0.1"), 3 * q);
    EXPECT_EQ(smif_mem::held("127.0.0.2"), q);
    EXPECT_EQ(smif_mem::held(""), 0u);
    EXPECT_EQ(smif_mem::held("::1"), 0u);
  }
  for (const char *p : peers) EXPECT_EQ(smif_mem::held(p), 0u) << p;
  {
    /* The EWF's chunk table counts against the share of the address that
     * opened it: 127.0.0.1 holds six opens, and the table does not fit
     * beside them in its share (three quarters of 8o + t is 6o and less
     * than t more); 127.0.0.2 holds one, and it does. Then "" holds the
     * rest of the whole budget, and its table does not fit in that. */
    const uint64_t total = 8 * o + t, share = smif_mem::share_of(total);
    ASSERT_GE(share, 6 * o);
    ASSERT_LT(share, 6 * o + t);
    const Budget b(total);
    std::vector<std::unique_ptr<PeerDev>> a;
    for (int i = 0; i < 6; i++) {
      a.push_back(std::make_unique<PeerDev>(ewf, "127.0.0.1"));
      ASSERT_TRUE(*a.back()) << a.back()->error();
    }
    PeerDev b1(ewf, "127.0.0.2");
    ASSERT_TRUE(b1) << b1.error();
    EXPECT_EQ(a[0]->read(0), -1);
    EXPECT_EQ(std::string(bd_strerror(a[0]->get())),
              "image memory budget: the chunk table of chunk 0 of this ewf image holds " + mib(t) + " MiB, " + own +
                  mib(6 * o) + " MiB of the " + mib(share) + " MiB one address may hold");
    EXPECT_EQ(b1.read(0), 512) << bd_strerror(b1.get());
    PeerDev c1(ewf, "");
    ASSERT_TRUE(c1) << c1.error();
    ASSERT_EQ(smif_mem::held(), total);
    EXPECT_EQ(c1.read(0), -1);
    EXPECT_EQ(std::string(bd_strerror(c1.get())),
              "image memory budget: the chunk table of chunk 0 of this ewf image holds " + mib(t) + " MiB, " + all +
                  mib(total) + " MiB of the " + mib(total) + " MiB all may hold");
    EXPECT_EQ(smif_mem::held("127.0.0.1"), 6 * o);
    EXPECT_EQ(smif_mem::held("127.0.0.2"), o + t);
    EXPECT_EQ(smif_mem::held(""), o);
  }
  for (const char *p : peers) EXPECT_EQ(smif_mem::held(p), 0u) << p;
  EXPECT_EQ(smif_mem::held(), 0u);
}

/* Threads of several client addresses open, read and close an EWF image of
 * three chunk tables at once, in a budget that refuses some opens and some
 * reads: no address ever holds more than its share nor all more than the
 * budget, and once every open is closed nothing is held, for any address.
 * A partition lookup's open is the client's too: it fits while the opens
 * for no address hold their whole share. */
TEST_F(ImageDrv, ManyAddressesOpeningAndReadingAtOnceLeaveNothingHeld)
{
  if (!bdtest::have_tool("ewfacquire") || !bdtest::have_tool("qemu-img"))
    GTEST_SKIP() << "ewfacquire or qemu-img missing";
  sh("rm -f st.E01 st.qcow2 && truncate -s 1G st.raw && ewfacquire -u -q -t st -b 16 -c best st.raw >/dev/null && "
     "rm -f st.raw && qemu-img convert -f raw -O qcow2 -o cluster_size=2M mib.raw st.qcow2");
  const std::string u = url_of(bdtest::scratch("st.E01"));
  const uint64_t chunks = (1u << 30) / 8192;
  ASSERT_EQ(smif_mem::held(), 0u) << "images left open";
  uint64_t whole = 0; /* an open with every table read */
  {
    PeerDev d(u, "");
    ASSERT_TRUE(d) << d.error();
    for (uint64_t c : {uint64_t{0}, chunks / 2, chunks - 1}) ASSERT_EQ(d.read(c * 8192), 512) << bd_strerror(d.get());
    whole = smif_mem::held();
  }
  const char *const peers[] = {"127.0.0.1", "127.0.0.2", "0000:0000:0000:0000:0000:0000:0000:0001", ""};
  {
    /* Room for four such opens, of twelve threads. */
    const uint64_t total = 4 * whole, share = smif_mem::share_of(total);
    const Budget b(total);
    const uint64_t chunks = (256u << 20) / 8192;
    std::atomic<int> over{0}, refused{0}, served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; t++) {
      threads.emplace_back([&, t] {
        const char *peer = peers[t % 4];
        uint32_t r = 2166136261u * static_cast<uint32_t>(t + 1);
        for (int i = 0; i < 25; i++) {
          PeerDev d(u, peer);
          if (!d) {
            refused++;
            continue;
          }
          for (int k = 0; k < 3; k++) {
            r = r * 1103515245u + 12345u;
            const int64_t got = d.read(uint64_t(r >> 8) % chunks * 8192);
            (got == 512 ? served : refused)++;
            if (smif_mem::held(peer) > share || smif_mem::held() > total) over++;
          }
        }
      });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(over.load(), 0);
    EXPECT_GT(served.load(), 0);
    EXPECT_GT(refused.load(), 0) << "the budget refused nothing: the test proves little";
  }
  for (const char *p : peers) EXPECT_EQ(smif_mem::held(p), 0u) << p;
  EXPECT_EQ(smif_mem::held(), 0u);

  /* The opens for no address hold their share; a client's open with a
   * partition lookup still fits beside them, lookup and all. */
  const std::string qcow = url_of(bdtest::scratch("st.qcow2"));
  uint64_t q = 0;
  {
    PeerDev d(qcow, "");
    ASSERT_TRUE(d) << d.error();
    q = smif_mem::held();
  }
  const Budget b2(4 * q);
  {
    std::vector<std::unique_ptr<PeerDev>> own;
    for (int i = 0; i < 3; i++) {
      own.push_back(std::make_unique<PeerDev>(qcow, ""));
      ASSERT_TRUE(*own.back()) << own.back()->error();
    }
    PeerDev part(qcow + "?vol_idx=1", "127.0.0.9");
    EXPECT_TRUE(part) << part.error();
    EXPECT_EQ(smif_mem::held("127.0.0.9"), q);
  }
  EXPECT_EQ(smif_mem::held(), 0u);
}

/* Figures near 2^64: a take that would pass the budget or the share by
 * wrapping is refused with what is held, takes that fill both exactly are
 * taken, and gives put every figure back to 0. */
TEST(ImageMemoryBudget, FiguresNearTheirLimitsNeverWrap)
{
  ASSERT_EQ(smif_mem::held(), 0u) << "images left open";
  const uint64_t max = UINT64_MAX, share = smif_mem::share_of(max);
  ASSERT_EQ(share, max - max / 4);
  const Budget b(max);
  const struct {
    const char *peer;
    uint64_t n;
    bool taken;
    bool per_peer;
  } steps[] = {
      {"a", max, false, true},              /* more than a share */
      {"a", share, true, false},            /* the whole share */
      {"a", 1, false, true},                /* one byte past it */
      {"b", max - share + 1, false, false}, /* past the budget by one */
      {"b", max - share, true, false},      /* the rest of the budget */
      {"c", 1, false, false},               /* nothing left */
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(std::string(s.peer) + " takes " + std::to_string(s.n));
    smif_mem::figures why{};
    EXPECT_EQ(smif_mem::take(s.peer, s.n, &why), s.taken);
    if (!s.taken) {
      EXPECT_EQ(why.per_peer, s.per_peer);
      EXPECT_EQ(why.limit, s.per_peer ? share : max);
      EXPECT_EQ(why.held, s.per_peer ? smif_mem::held(s.peer) : smif_mem::held());
    }
  }
  EXPECT_EQ(smif_mem::held(), max);
  EXPECT_EQ(smif_mem::held("a"), share);
  smif_mem::give("a", share);
  smif_mem::give("b", max - share);
  for (const char *p : {"a", "b", "c"}) EXPECT_EQ(smif_mem::held(p), 0u) << p;
  EXPECT_EQ(smif_mem::held(), 0u);
}

/* Names that the layer refuses once the image is open (a window past its
 * end, a partition it does not have, a partition of a device opened for
 * its table first) give back all the open took from the memory budget, as
 * do the opens those refusals are made after. */
TEST_F(ImageDrv, RefusalsAfterTheOpenGiveItsMemoryBack)
{
  if (!bdtest::have_tool("qemu-img") || !bdtest::have_tool("ewfacquire")) GTEST_SKIP() << "qemu-img or ewfacquire missing";
  sh("rm -f r.qcow2 r.E01 && qemu-img convert -f raw -O qcow2 -o cluster_size=2M mib.raw r.qcow2 && "
     "ewfacquire -u -q -t r -b 64 -c none mib.raw >/dev/null");
  const uint64_t start = budget_held();
  for (const char *image : {"r.qcow2", "r.E01"}) {
    for (const char *query : {"?sector_offset=6144", "?sector_offset=99999999", "?vol_idx=2", "?vol_idx=1&sector_offset=6144"}) {
      SCOPED_TRACE(std::string(image) + query);
      Dev dev(url_of(bdtest::scratch(image)) + query, kRO);
      EXPECT_FALSE(dev);
      EXPECT_EQ(budget_held(), start) << dev.error();
    }
  }
}

/* A chunk table's last entry ends its chunk at the next section: with a
 * media grown by one chunk in the volume section (its checksum made right),
 * the last chunk stored is short inside the media. libewf serves it padded,
 * and, when its checksum fails too, keeps a chunk buffer of it past the
 * close of every open that read it. Its reads fail before libewf reads it;
 * the chunks before it read back. */
TEST_F(ImageDrv, EwfChunkShorterThanTheMediaNeedsFailsItsReads)
{
  if (!bdtest::have_tool("ewfacquire")) GTEST_SKIP() << "ewfacquire missing";
  const std::vector<uint8_t> &want = raw_[kSectors];
  sh("rm -f grown*.E01 && ewfacquire -u -q -t grown -b 64 -c none sectors.raw >/dev/null && /usr/bin/python3 -c \""
     "import struct,zlib\n"
     "f=bytearray(open('grown.E01','rb').read());at=13;last=None\n"
     "while True:\n"
     "  t=bytes(f[at:at+16]).rstrip(b'\\0');nx=struct.unpack_from('<Q',f,at+16)[0]\n"
     "  if t in (b'volume',b'disk',b'data'):\n"
     "    d=at+76;c,s,b,n=struct.unpack_from('<IIIQ',f,d+4)\n"
     "    struct.pack_into('<IIIQ',f,d+4,c+1,s,b,n+s);struct.pack_into('<I',f,d+1048,zlib.adler32(bytes(f[d:d+1048])))\n"
     "  if t==b'table':\n"
     "    n=struct.unpack_from('<I',f,at+76)[0];base=struct.unpack_from('<Q',f,at+84)[0]\n"
     "    last=base+(struct.unpack_from('<I',f,at+100+4*(n-1))[0]&0x7fffffff)\n"
     "  if t in (b'done',b'next') or nx<=at: break\n"
     "  at=nx\n"
     "open('grown.E01','wb').write(f);f[last+100]^=0xff;open('grownflip.E01','wb').write(f)\"");
  const uint64_t chunk = 32768, last = want.size() / chunk;
  for (const char *name : {"grown.E01", "grownflip.E01"}) {
    SCOPED_TRACE(name);
    Dev dev(url_of(bdtest::scratch(name)), kRO);
    ASSERT_TRUE(dev) << dev.error();
    int64_t got = 0;
    dev.read(last * chunk, 512, &got);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(bd_errno(dev.get()), VERR_DEV_IO_ERROR) << bd_strerror(dev.get());
    const std::vector<uint8_t> v = dev.read((last - 1) * chunk, chunk, &got);
    ASSERT_EQ(got, int64_t(chunk)) << bd_strerror(dev.get());
    EXPECT_EQ(memcmp(v.data(), want.data() + (last - 1) * chunk, chunk), 0);
  }
}
