/* Block codec table: selection by name/id, round trips through "none" and
 * "lz4", the worst-case packed size, and raw LZ4 block compatibility with
 * python3-lz4 in both directions. */
#include "libqnz/zcomp.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Exercises the block codec interface through a small owner that opens a codec by name or id and
// closes it when the test scope ends. Two generators supply the input: seeded noise that does not
// shrink, and text alternating with zeros that does. The tests check the size bound first, then
// selection, round trips and refusals. The last two compare raw blocks with Python's lz4 through
// temporary files and check that nothing is written beyond the stated capacity.
struct Ctx {
  zcomp_ctx c{};
  ~Ctx() { zcomp_close(&c); }
  // May be called again on the same context: it overwrites name and id and returns the open's
  // result unchanged, so tests can check refusals as well as successes.
  int open(const char *name, uint32_t id)
  {
    snprintf(c.name, sizeof c.name, "%s", name);
    c.id = id;
    return zcomp_open_ex(&c);
  }
};

// The fixed seed makes the bytes the same on every run, so a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = uint8_t(rng());
  return v;
}

std::vector<uint8_t> compressible_bytes(size_t n)
{
  std::vector<uint8_t> v(n);
  const char text[] = "block 0000 of the image; zeros follow\n";
  // Even 4096-byte stretches hold the 38-character text without its terminator, odd ones hold
  // zeros. The text index follows the absolute position, so byte 8192 resumes at character 22
  // rather than at the start.
  for (size_t i = 0; i < n; i++) v[i] = (i / 4096) % 2 ? 0 : uint8_t(text[i % (sizeof text - 1)]);
  return v;
}

TEST(Zcomp, Bound)
{
  EXPECT_EQ(zcomp_bound(0), 16);
  // The bound is n + n/255 + 16, so 255 gives 255 + 1 + 16 = 272.
  EXPECT_EQ(zcomp_bound(255), 272);
  EXPECT_EQ(zcomp_bound(0x7E000000), 2122219150);
  // One byte above the largest accepted input gives 0, as a negative size does, so 0 means no
  // valid bound.
  EXPECT_EQ(zcomp_bound(0x7E000001), 0);
  EXPECT_EQ(zcomp_bound(-1), 0);
}

TEST(Zcomp, Selection)
{
  // An empty name leaves the choice to the id, and a non-empty one must match in full, so "lz"
  // fails although id 1 exists. Success stores the chosen codec's id; a refusal leaves the id as
  // it was given.
  const struct {
    const char *name;
    uint32_t id;
    int rc;
    uint32_t id_after;
  } rows[] = {
      {"none", 1, 0, 0}, /* the name wins over the id */
      {"lz4", 0, 0, 1},  {"", 0, 0, 0}, {"", 1, 0, 1}, {"", 2, -1, 2}, {"LZ4", 1, -1, 1}, /* names are case-sensitive */
      {"lz", 1, -1, 1},
  };
  for (const auto &r : rows) {
    Ctx x;
    EXPECT_EQ(x.open(r.name, r.id), r.rc) << r.name << "/" << r.id;
    EXPECT_EQ(x.c.id, r.id_after) << r.name << "/" << r.id;
    EXPECT_EQ(x.c.inst != nullptr, r.rc == 0);
    if (r.rc != 0) {
      char out[32];
      EXPECT_EQ(zcomp_pack(&x.c, "abc", 3, out, sizeof out), -1);
      EXPECT_LT(zcomp_unpack(&x.c, "abc", 3, out, sizeof out), 0);
    }
  }
  /* A failed reopen drops the codec the context had. */
  Ctx x;
  ASSERT_EQ(x.open("lz4", 0), 0);
  EXPECT_EQ(x.open("bogus", 0), -1);
  EXPECT_EQ(x.c.inst, nullptr);
  EXPECT_EQ(zcomp_lib_init(), 0);
}

TEST(Zcomp, RoundTrips)
{
  const size_t sizes[] = {0, 1, 17, 4096, 65536 + 3, 1 << 20};
  for (const char *codec : {"none", "lz4"}) {
    Ctx x;
    ASSERT_EQ(x.open(codec, 0), 0);
    for (size_t n : sizes) {
      for (int kind = 0; kind < 2; kind++) {
        auto src = kind ? compressible_bytes(n) : random_bytes(n, uint32_t(n));
        // The extra byte in back gives it real storage even when n is 0; the unpack call is still
        // told a capacity of n.
        std::vector<uint8_t> packed(static_cast<size_t>(zcomp_bound(static_cast<int32_t>(n)))), back(n + 1);
        int32_t p = zcomp_pack(&x.c, src.data(), int32_t(n), packed.data(), int32_t(packed.size()));
        if (std::string(codec) == "none") {
          ASSERT_EQ(p, int32_t(n));
          EXPECT_TRUE(std::equal(src.begin(), src.end(), packed.begin()));
        } else {
          // Even empty input packs to at least one byte, the LZ4 token, so 0 stays free to mean
          // failure.
          ASSERT_GT(p, 0) << n;
          ASSERT_LE(p, zcomp_bound(int32_t(n)));
          if (kind && n >= 4096) {
            EXPECT_LT(p, int32_t(n / 4)) << n;
          }
        }
        int32_t u = zcomp_unpack(&x.c, packed.data(), p, back.data(), int32_t(n));
        ASSERT_EQ(u, int32_t(n)) << codec << " " << n;
        // Vector equality compares lengths too, so the spare byte has to go first.
        back.resize(n);
        EXPECT_EQ(back, src) << codec << " " << n << " kind " << kind;
      }
    }
  }
}

TEST(Zcomp, Lz4FailuresAreReported)
{
  Ctx x;
  ASSERT_EQ(x.open("lz4", 0), 0);
  auto src = random_bytes(4096, 7);
  std::vector<uint8_t> packed(size_t(zcomp_bound(4096)));
  /* Incompressible data does not fit in its own size: 0, not a truncated block. */
  EXPECT_EQ(zcomp_pack(&x.c, src.data(), 4096, packed.data(), 4096), 0);
  int32_t p = zcomp_pack(&x.c, src.data(), 4096, packed.data(), int32_t(packed.size()));
  // Without matches the block is one literal run: 1 token byte, 17 length bytes and 4096 literals
  // make 4114, within the bound of 4128.
  ASSERT_GT(p, 4096);
  std::vector<uint8_t> back(4096);
  /* A destination one byte short and a truncated block are both refused. */
  EXPECT_LT(zcomp_unpack(&x.c, packed.data(), p, back.data(), 4095), 0);
  EXPECT_LT(zcomp_unpack(&x.c, packed.data(), p - 1, back.data(), 4096), 0);
  /* Garbage: a literal run claiming more bytes than there are. */
  const uint8_t junk[] = {0xF0, 0xFF, 0xFF, 0xFF, 'a'};
  // The token's high nibble gives 15, and the bytes 255, 255, 255 and 97 extend it to 877
  // literals, with no input left to supply them.
  EXPECT_LT(zcomp_unpack(&x.c, junk, sizeof junk, back.data(), 4096), 0);
}

/* The first interpreter that has the lz4 module (Debian's python3-lz4 lives
 * under the system python, which a version manager may shadow on PATH). */
std::string python_with_lz4()
{
  for (const char *py : {"python3", "/usr/bin/python3"}) {
    std::string cmd = std::string(py) + " -c 'import lz4.block' >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) return py;
  }
  return "";
}

// mkstemp creates the file and fills in the name; only the descriptor is closed, so the file keeps
// the name reserved until the caller unlinks it.
std::string temp_path()
{
  char p[] = "/tmp/zcomp_XXXXXX";
  int fd = mkstemp(p);
  if (fd >= 0) close(fd);
  return p;
}

// Returns void because the ASSERT macros need it; a failed one leaves this helper, not the calling
// test.
void write_file(const std::string &path, const void *data, size_t n)
{
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(data, 1, n, f), n);
  fclose(f);
}

std::vector<uint8_t> read_file(const std::string &path)
{
  std::vector<uint8_t> v;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return v;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

TEST(Zcomp, Lz4BlocksMatchPythonLz4)
{
  const std::string py = python_with_lz4();
  if (py.empty()) GTEST_SKIP() << "python3-lz4 not installed";
  Ctx x;
  ASSERT_EQ(x.open("lz4", 0), 0);
  for (int kind = 0; kind < 2; kind++) {
    const size_t n = 200000;
    auto src = kind ? compressible_bytes(n) : random_bytes(n, 99);
    std::vector<uint8_t> packed(static_cast<size_t>(zcomp_bound(static_cast<int32_t>(n))));
    int32_t p = zcomp_pack(&x.c, src.data(), int32_t(n), packed.data(), int32_t(packed.size()));
    ASSERT_GT(p, 0);
    std::string in = temp_path(), out = temp_path(), py_in = temp_path(), py_out = temp_path();
    write_file(in, packed.data(), size_t(p));
    write_file(py_in, src.data(), n);
    // Arguments 1 to 3 are our block, Python's output and the unpacked size; 4 and 5 are the plain
    // input and Python's block. A raw block carries no length, so the size is passed in for
    // decompression, and store_size=False keeps Python from prepending one.
    std::string cmd = py +
                      " -c 'import sys, lz4.block as b\n"
                      "open(sys.argv[2], \"wb\").write(b.decompress(open(sys.argv[1], \"rb\").read(), "
                      "uncompressed_size=int(sys.argv[3])))\n"
                      "open(sys.argv[5], \"wb\").write(b.compress(open(sys.argv[4], \"rb\").read(), "
                      "store_size=False))' " +
                      in + " " + out + " " + std::to_string(n) + " " + py_in + " " + py_out;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(read_file(out), src) << "python could not read our block, kind " << kind;
    auto theirs = read_file(py_out);
    std::vector<uint8_t> back(n);
    EXPECT_EQ(zcomp_unpack(&x.c, theirs.data(), int32_t(theirs.size()), back.data(), int32_t(n)), int32_t(n));
    EXPECT_EQ(back, src) << "we could not read python's block, kind " << kind;
    for (const auto &f : {in, out, py_in, py_out}) unlink(f.c_str());
  }
}

}  // namespace

/* Every codec keeps to the destination's capacity: data longer than the
 * destination neither packs nor unpacks, and nothing past it is written. */
TEST(Zcomp, DestinationCapacityIsHonoured)
{
  for (const char *codec : {"none", "lz4"}) {
    Ctx x;
    ASSERT_EQ(x.open(codec, 0), 0);
    auto src = random_bytes(1000, 3);
    std::vector<uint8_t> packed(size_t(zcomp_bound(1000)));
    const int32_t p = zcomp_pack(&x.c, src.data(), 1000, packed.data(), int32_t(packed.size()));
    ASSERT_GT(p, 0) << codec;
    // The calls are told 500 bytes of a 600-byte buffer, so the last 100 act as a guard area whose
    // fill must survive both the pack and the unpack.
    std::vector<uint8_t> small(600, 0xAA);
    EXPECT_EQ(zcomp_pack(&x.c, src.data(), 1000, small.data(), 500), 0) << codec;
    EXPECT_LT(zcomp_unpack(&x.c, packed.data(), p, small.data(), 500), 0) << codec;
    for (size_t i = 500; i < small.size(); ++i) ASSERT_EQ(small[i], 0xAA) << codec << " byte " << i;
  }
}
