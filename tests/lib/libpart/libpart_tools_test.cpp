// Partition tables made by real tools (parted, sfdisk, fdisk), read back and
// compared with the tools' own listing of the same image.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "lib/libpart/part_image.h"

namespace {

using parttest::FileDev;
using parttest::Vols;

// Holds one partition as a tool reports it, the common form into which the output of parted,
// sfdisk and fdisk is parsed. Each test builds an image with a tool, parses that tool's listing
// into rows, turns them into start and length pairs with vols_of, and compares these with what the
// reader lists. Row order matters, because the comparison is by position. The number is filled in
// only from parted and the type only from sfdisk and fdisk; elsewhere they stay 0 or empty.
struct Row {
  int number;
  uint64_t start, length;
  std::string type;
};

/* "N:Ss:Es:Ls:..." lines of "parted -m unit s print", by partition number. */
std::vector<Row> parted_rows(const std::string &img)
{
  std::vector<Row> rows;
  // -s stops parted from asking questions and -m gives colon-separated lines. run drops error
  // output, so a failed command shows up only as missing rows.
  std::istringstream in(parttest::run("parted -s -m " + img + " unit s print"));
  // The groups are number, start, end and length. The end is matched but not used:
  // "1:2048s:10239s:8192s:" gives start 2048 and length 8192.
  const std::regex re(R"(^(\d+):(\d+)s:(\d+)s:(\d+)s:)");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, re)) rows.push_back({std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[4]), ""});
  // Puts the rows in number order whatever order parted prints, since the tests compare position
  // by position.
  std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.number < b.number; });
  return rows;
}

/* Partition lines of "sfdisk -d", in its order (primaries, then logicals). */
std::vector<Row> sfdisk_rows(const std::string &img)
{
  std::vector<Row> rows;
  std::istringstream in(parttest::run("sfdisk -d " + img));
  // Lines without all three fields, such as the label and unit headers, do not match and are
  // skipped.
  const std::regex re(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+))");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, re)) rows.push_back({0, std::stoull(m[1]), std::stoull(m[2]), m[3]});
  return rows;
}

/* Rows of "fdisk -b <ss> -l -o Device,Start,Sectors[,Id]" (GPT has no Id). */
std::vector<Row> fdisk_rows(const std::string &img, uint32_t ss, bool with_id)
{
  std::vector<Row> rows;
  std::istringstream in(
      parttest::run("fdisk -b " + std::to_string(ss) + " -l -o Device,Start,Sectors" + (with_id ? ",Id " : " ") + img));
  // The last column is optional, so GPT rows, listed without Id, match with an empty type. The
  // device name is taken as one word, so the image path must hold no spaces.
  const std::regex re(R"(^\S+\s+(\d+)\s+(\d+)\s*(\w*)\s*$)");
  std::smatch m;
  // Lines before the "Device" heading are ignored, so the disk summary above the table cannot be
  // taken for a partition.
  bool body = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Device", 0) == 0)
      body = true;
    else if (body && std::regex_search(line, m, re))
      rows.push_back({0, std::stoull(m[1]), std::stoull(m[2]), m[3]});
  }
  return rows;
}

// scale converts sector units: a start of 256 in 4096-byte sectors becomes 2048 in 512-byte ones
// with scale 8.
Vols vols_of(const std::vector<Row> &rows, uint64_t scale = 1)
{
  Vols v;
  for (const Row &r : rows) v.emplace_back(r.start * scale, r.length * scale);
  return v;
}

// The types are compared as text, in the hex form the tools print, without 0x or leading zeros.
// These containers hold logical partitions and are not listed by the reader.
bool is_extended(const std::string &type) { return type == "5" || type == "f" || type == "85"; }

class Tools : public testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is then not run, so a machine without the
  // tools skips these tests instead of failing them.
  void SetUp() override
  {
    for (const char *t : {"parted", "sfdisk", "fdisk"})
      if (!parttest::have_tool(t)) GTEST_SKIP() << t << " is not installed";
  }
};

TEST_F(Tools, EveryPartedLabelMatchesPartedsListing)
{
  struct Label {
    const char *name;
    std::vector<const char *> parts; /* "start end" in sectors */
  };
  const Label labels[] = {
      {"msdos", {"2048s 10239s", "10240s 20479s", "20480s 30000s"}},
      {"gpt", {"2048s 10239s", "10240s 20479s", "20480s 30000s"}},
      {"mac", {"4096s 10239s", "10240s 20000s"}},
      {"amiga", {"4096s 10239s", "10240s 20479s", "20480s 29951s"}},
      {"dvh", {"4096s 10239s", "10240s 20000s"}},
  };
  for (const Label &l : labels) {
    SCOPED_TRACE(l.name);
    // A fresh 20 MiB image, 40960 sectors, for each label, so no signature of an earlier label is
    // left to be found first.
    const parttest::TempImage img(l.name, 20 << 20);
    parttest::run("parted -s " + img.path() + " mklabel " + l.name);
    for (const char *p : l.parts) parttest::run("parted -s " + img.path() + " mkpart primary " + p);
    const std::vector<Row> rows = parted_rows(img);
    // At least, not exactly: a label can list entries that mkpart did not make, such as the mac
    // map's own. The check also catches a parted command that failed silently.
    ASSERT_GE(rows.size(), l.parts.size()) << "parted made the table";
    FileDev d(img, 512);
    int rc = 0;
    const Vols got = parttest::list_of(d.dev(), &rc);
    EXPECT_EQ(rc, 0);
    const Vols want = vols_of(rows);
    if (std::string(l.name) == "mac") {
      /* Every map entry is listed, so the free-space entries that parted
       * hides follow its partitions. */
      ASSERT_GT(got.size(), want.size());
      // Only the leading entries are compared, which is in bounds because the assertion before has
      // shown that got is longer.
      EXPECT_EQ(Vols(got.begin(), got.begin() + static_cast<long>(want.size())), want);
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(Tools, DosListsPrimariesThenLogicalsInChainOrder)
{
  const parttest::TempImage img("ebr", 64 << 20);
  // The last two logicals are out of disk order, 40960 before 22528, so a reader that sorted by
  // start would fail here.
  parttest::run(
      "printf 'label: dos\\n"
      "start=2048, size=4096, type=83\\n"
      "start=6144, size=2048, type=7\\n"
      "start=10240, size=81920, type=5\\n"
      "start=12288, size=8192, type=83\\n"
      "start=40960, size=4096, type=82\\n"
      "start=22528, size=2048, type=83\\n' | sfdisk " +
      img.path());
  std::vector<Row> rows = sfdisk_rows(img);
  ASSERT_EQ(rows.size(), 6u);
  // Six lines minus the extended container leave two primaries and three logicals.
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Row &r) { return is_extended(r.type); }), rows.end());
  FileDev d(img, 512);
  const Vols got = parttest::list_of(d.dev());
  EXPECT_EQ(got, vols_of(rows));
  EXPECT_EQ(got.size(), 5u);

  part_vol v{};
  char msg[4096] = "";
  // The index counts from 1, so 3 is rows[2], the first logical.
  ASSERT_EQ(libpart_get_vol_dev(d.dev(), 3, &v, msg), 0);
  // This call answers in bytes, while the listing is in sectors: 12288 * 512 is 6291456.
  EXPECT_EQ(v.start, rows[2].start * 512);
  EXPECT_EQ(v.length, rows[2].length * 512);
  // 6 and 0 lie just outside the valid range on either side.
  EXPECT_EQ(libpart_get_vol_dev(d.dev(), 6, &v, msg), -1);
  EXPECT_STREQ(msg, "vol_idx=6 valid values: 1-5");
  EXPECT_EQ(libpart_get_vol_dev(d.dev(), 0, &v, msg), -1);
  EXPECT_STREQ(msg, "vol_idx=0 valid values: 1-5");
}

TEST_F(Tools, TablesWrittenFor4096ByteSectors)
{
  /* GPT: read in 4096-byte sectors as written, and through 512-byte sectors,
   * where the header is found at the fourth probe and everything scales by 8. */
  const parttest::TempImage gpt("gpt4k", 64 << 20);
  // The lines are fdisk's interactive answers: new GPT, two partitions, write. What is expected
  // comes from fdisk's own listing afterwards, not from these numbers.
  parttest::run("printf 'g\\nn\\n1\\n256\\n+1023\\nn\\n2\\n2048\\n+4095\\nw\\n' | fdisk -b 4096 " + gpt.path());
  const std::vector<Row> grows = fdisk_rows(gpt, 4096, false);
  ASSERT_EQ(grows.size(), 2u);
  FileDev g4k(gpt, 4096), g512(gpt, 512);
  EXPECT_EQ(parttest::list_of(g4k.dev()), vols_of(grows));
  EXPECT_EQ(parttest::list_of(g512.dev()), vols_of(grows, 8));

  /* DOS with an extended partition, in 4096-byte sectors. */
  const parttest::TempImage dos("dos4k", 64 << 20);
  // Two primary slots, the second extended, and two logicals within it. The links between their
  // tables also count in 4096-byte sectors, so a reader that assumed 512 would look in the wrong
  // place.
  parttest::run(
      "printf 'o\\nn\\np\\n1\\n256\\n+1023\\nn\\ne\\n2\\n2048\\n+8191\\nn\\nl\\n3000\\n+999\\n"
      "n\\nl\\n5000\\n+99\\nw\\n' | fdisk -b 4096 " +
      dos.path());
  // The Id column is needed here to find the extended row, which is removed below and leaves
  // three.
  std::vector<Row> drows = fdisk_rows(dos, 4096, true);
  ASSERT_EQ(drows.size(), 4u);
  drows.erase(std::remove_if(drows.begin(), drows.end(), [](const Row &r) { return is_extended(r.type); }),
              drows.end());
  FileDev d4k(dos, 4096);
  EXPECT_EQ(parttest::list_of(d4k.dev()), vols_of(drows));
}

TEST_F(Tools, BlankImageIsOneWholePartition)
{
  const parttest::TempImage img("blank", 10 << 20);
  FileDev d(img, 512);
  // 10 MiB / 512 is 20480 sectors.
  EXPECT_EQ(parttest::list_of(d.dev()), (Vols{{0, 20480}}));
  part_vol v{};
  char msg[4096] = "";
  // The whole-device entry can be looked up like a real partition, as index 1.
  ASSERT_EQ(libpart_get_vol_dev(d.dev(), 1, &v, msg), 0);
  EXPECT_EQ(v.start, 0u);
  EXPECT_EQ(v.length, 10u << 20);
}

}  // namespace
