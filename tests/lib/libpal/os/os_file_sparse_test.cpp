// Sparse writing on real files: the bytes must equal those of plain writes of
// the same data, the zero runs must not take disk blocks, and close must
// leave the file at its high-water size.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "lib/libpal/os/os_file_test_util.h"

extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using filetest::TempDir;

constexpr size_t K64 = 65536;

struct Write {
  int64_t offset;
  std::string data;
};

/* A buffer of 64 KiB chunks, each all zero or random, per the pattern. */
std::string pattern(const char *chunks, size_t tail, std::mt19937 &rng)
{
  std::string out;
  size_t n = strlen(chunks);
  for (size_t i = 0; i < n; i++) {
    size_t len = i + 1 == n ? tail : K64;
    if (chunks[i] == '0') {
      out.append(len, '\0');
    } else {
      for (size_t j = 0; j < len; j++) out.push_back(static_cast<char>(rng() % 255 + 1));
    }
  }
  return out;
}

int64_t blocks_of(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) : -1;
}

void write_all(const std::string &path, uint32_t extra, const std::vector<Write> &writes, const std::string &initial)
{
  filetest::spit(path, initial);
  os_file_t *f = os_file_open(path.c_str(), OS_FILE_RDWR | OS_FILE_CREAT | extra);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_EQ(f->sparse, (extra & OS_FILE_SPARSE) ? 1 : 0);
  for (auto &w : writes)
    EXPECT_EQ(os_file_pwrit(f, w.data.data(), w.data.size(), w.offset), static_cast<int64_t>(w.data.size()));
  EXPECT_EQ(os_file_close(f), 1);
}

TEST(SparseFile, SameBytesAsPlainWritesAndHolesForZeroRuns)
{
  std::mt19937 rng(7);
  struct {
    const char *name;
    std::string initial;
    std::vector<Write> writes;
  } cases[] = {
      {"data zero data", "", {{0, pattern("1011", 8192, rng)}}},
      {"zero runs only, past the end", "", {{4096, pattern("0000", 100, rng)}}},
      {"unaligned offsets", "", {{12345, pattern("10001", 777, rng)}, {3 * 1024 * 1024 + 1, pattern("01", 5, rng)}}},
      {"zeros over existing data", std::string(8 * K64, 'x'), {{K64, pattern("001", K64, rng)}}},
      {"zeros straddling the end", std::string(K64 + 10, 'y'), {{K64, pattern("000", 3, rng)}}},
      {"several writes",
       "",
       {{0, pattern("1", 100, rng)}, {20 * K64, pattern("01", K64, rng)}, {10 * K64, pattern("0", K64, rng)}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string plain = dir / "plain", sparse = dir / "sparse";
    write_all(plain, 0, c.writes, c.initial);
    write_all(sparse, OS_FILE_SPARSE, c.writes, c.initial);
    std::string a = filetest::slurp(plain), b = filetest::slurp(sparse);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "contents differ";
    EXPECT_LE(blocks_of(sparse), blocks_of(plain));
  }
}

TEST(SparseFile, ZeroRunsTakeNoBlocks)
{
  TempDir dir;
  const std::string p = dir / "holes";
  std::mt19937 rng(3);
  /* 1 MiB of data, 31 MiB of zeros, 1 MiB of data. */
  std::string data = pattern(std::string(16, '1').c_str(), K64, rng);
  std::string zeros(31u << 20, '\0');
  write_all(
      p, OS_FILE_SPARSE,
      {{0, data}, {static_cast<int64_t>(data.size()), zeros}, {static_cast<int64_t>(data.size() + zeros.size()), data}},
      "");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(33u << 20));
  /* 2 MiB of data is 4096 blocks of 512 bytes; allow for metadata. */
  EXPECT_LT(st.st_blocks, 4096 + 2048) << "zero runs were written out";

  /* Zeros written over data in sparse mode free the blocks again. */
  int64_t before = blocks_of(p);
  os_file_t *f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_SPARSE);
  ASSERT_NE(f, nullptr);
  std::string z(1u << 20, '\0');
  EXPECT_EQ(os_file_pwrit(f, z.data(), z.size(), 0), static_cast<int64_t>(z.size()));
  os_file_close(f);
  EXPECT_LT(blocks_of(p), before - 1024);
  std::string back = filetest::slurp(p);
  EXPECT_EQ(back.substr(0, z.size()), z);
  EXPECT_EQ(back.substr(back.size() - data.size()), data);
}

TEST(SparseFile, CloseSetsTheHighWaterSize)
{
  TempDir dir;
  const std::string p = dir / "hw";
  filetest::spit(p, "abc");
  os_file_t *f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_SPARSE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sparse_size, 3);
  std::string z(5000, '\0');
  EXPECT_EQ(os_file_pwrit(f, z.data(), z.size(), 1000), 5000);
  EXPECT_EQ(f->sparse_size, 6000);
  /* Bytes past the high-water size through the plain write are cut at close. */
  ASSERT_EQ(os_file_seek(f, 6000, SEEK_SET), 6000);
  {
    filetest::LogCapture cap;
    EXPECT_EQ(os_file_write(f, "tail", 4), 4);
    EXPECT_EQ(filetest::texts(), std::vector<std::string>{"sparse_mode, maybe bug!\n"});
  }
  EXPECT_EQ(os_file_close(f), 1);
  std::string back = filetest::slurp(p);
  EXPECT_EQ(back.size(), 6000u);
  EXPECT_EQ(back.substr(0, 3), "abc");
  EXPECT_EQ(back.find_first_not_of('\0', 3), std::string::npos);

  /* Read-only opens and kinds without sparse support stay plain. */
  f = os_file_open(p.c_str(), OS_FILE_RDONLY | OS_FILE_SPARSE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sparse, 0);
  os_file_close(f);
  f = os_file_open("/dev/null", OS_FILE_RDWR | OS_FILE_SPARSE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sparse, 0);
  os_file_close(f);
}

}  // namespace
