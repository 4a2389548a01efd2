// Hand-made partition tables: looping and oversized chains, GPT headers with
// bad sizes and counts, entries whose numbers overflow, tables that point past
// the device, read failures and the cases where the device is taken whole.
// Every read must stay inside the image (FileDev checks it).
#include <gtest/gtest.h>

#include "lib/libpart/part_image.h"

namespace {

using parttest::FileDev;
using parttest::TempImage;
using parttest::Vols;

/* One sector-sized table image built in memory, then written to a file. */
struct Bytes {
  std::vector<uint8_t> b;
  // Every byte starts at 0, so a field that a test does not set reads as zero or unused. The
  // writers below do no bounds check of their own: at plus the field's width must stay within n.
  explicit Bytes(size_t n) : b(n, 0) {}
  // Lowest byte first, as MBR and GPT fields are stored: 0x01020304 at 8 puts 04 03 02 01 in bytes
  // 8 to 11.
  void le32(size_t at, uint32_t v)
  {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // The low word goes first, so the eight bytes together are little-endian too.
  void le64(size_t at, uint64_t v)
  {
    le32(at, static_cast<uint32_t>(v));
    le32(at + 4, static_cast<uint32_t>(v >> 32));
  }
  void be32(size_t at, uint32_t v)
  {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  }
  void be16(size_t at, uint16_t v)
  {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  }
  // The top byte is widened to uint32_t before its shift, because a byte of 0x80 or more shifted
  // by 24 would not fit a signed int. The other three shifts fit.
  uint32_t get_be32(size_t at) const
  {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
  }
  // Copies the letters without their NUL, since on-disk magics such as "RDSK" have no terminator.
  void text(size_t at, const char *s) { memcpy(&b[at], s, strlen(s)); }
  /* MBR/EBR: entry i of the four, and the signature. */
  void dos(int i, uint8_t type, uint32_t first, uint32_t count, uint8_t boot = 0)
  {
    // Slots are 16 bytes from 446, so slot 3 covers 494 to 509 and ends right before the signature
    // at 510. i must be 0 to 3.
    const size_t e = 446 + 16 * static_cast<size_t>(i);
    b[e] = boot;
    b[e + 4] = type;
    le32(e + 8, first);
    le32(e + 12, count);
    b[510] = 0x55;
    b[511] = 0xAA;
  }
  /* Big-endian words 0..n-1 sum to 0 once the word at `at` is adjusted. */
  void be_checksum(size_t at, uint32_t words)
  {
    // The old checksum must be cleared first, or it would be counted in the sum that it is meant
    // to cancel.
    be32(at, 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < words; i++) sum += get_be32(4 * i);
    // Unsigned wraparound gives the negative: if the other words sum to 5, 0xFFFFFFFB is stored
    // and the total becomes 0. Call this after all other fields are set, as a later write would
    // break the sum.
    be32(at, 0u - sum);
  }
  // Overwrites bytes of an image that already exists, because put_bytes opens without creating.
  // The offset is in bytes, so callers multiply sector numbers by 512.
  void write_to(const std::string &path, uint64_t offset) const
  {
    parttest::put_bytes(path, offset, b.data(), b.size());
  }
};

// Slot 0 is the data partition and slot 1 the link to the next table. first counts from this
// table's own sector, while link counts from the first extended partition: at sector 200, first 10
// means 210, but link 0 means 100. A link_type of 0 leaves slot 1 empty.
Bytes ebr(uint8_t type, uint32_t first, uint32_t count, uint32_t link, uint32_t link_type = 0x05)
{
  Bytes s(512);
  s.dos(0, type, first, count);
  if (link_type != 0) s.dos(1, static_cast<uint8_t>(link_type), link, 1000);
  return s;
}

TEST(HostileDos, LoopingChainsEndQuietlyWithWhatWasFound)
{
  struct Row {
    const char *name;
    uint32_t link_a, link_b; /* links of the EBRs at 100 and 200, relative to 100 */
    size_t entries;
  };
  // A table that links to itself ends the walk after one entry. A cycle through a second table
  // runs until 128 tables are read, and since the MBR is one of them and holds no data partition,
  // 127 entries come out.
  const Row rows[] = {
      {"self-linked", 0, 0, 1},              /* 100 -> 100 */
      {"two-cycle", 100, 0, 127},            /* 100 -> 200 -> 100 ...: 128 reads with the MBR */
      {"link past the end", 1u << 30, 0, 1}, /* 100 -> far beyond the device */
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TempImage img("ebr_loop", 1 << 20);
    Bytes mbr(512);
    // The extended partition starts at sector 100, which is the base for both link columns.
    mbr.dos(0, 0x05, 100, 1000);
    mbr.write_to(img, 0);
    ebr(0x83, 10, 20, r.link_a).write_to(img, 100 * 512);
    ebr(0x83, 10, 30, r.link_b).write_to(img, 200 * 512);
    FileDev d(img, 512);
    int rc = -9;
    const Vols got = parttest::list_of(d.dev(), &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(got.size(), r.entries);
    EXPECT_EQ(got[0], (std::pair<uint64_t, uint64_t>{110, 20}));
    // In the cycle the second entry comes from the table at 200, so its start is 200 + 10.
    if (r.entries > 1) {
      EXPECT_EQ(got[1], (std::pair<uint64_t, uint64_t>{210, 30}));
    }
    // Leaves room for the probes of other formats before the walk: 17 of them, one MBR check and
    // 128 chain reads make 146.
    EXPECT_LT(d.reads, 160);
  }
}

TEST(HostileDos, FanOutOfExtendedLinksIsBoundedByTheReadCount)
{
  TempImage img("ebr_fan", 1 << 20);
  Bytes mbr(512);
  mbr.dos(0, 0x05, 100, 1000);
  mbr.write_to(img, 0);
  /* Two tables that each link four times to each other. */
  for (uint32_t at : {100u, 200u}) {
    Bytes s(512);
    s.dos(0, 0x83, 1, 1);
    // Slots 1 to 3 all link to the other table: 100 + 100 is 200, and 100 + 0 is 100. Followed
    // without a common limit, the walk would triple at each level.
    for (int i = 1; i < 4; i++) s.dos(i, 0x0F, at == 100 ? 100 : 0, 1);
    s.write_to(img, at * 512);
  }
  FileDev d(img, 512);
  const Vols got = parttest::list_of(d.dev());
  // The same 127 as for a plain cycle, so the limit of 128 tables holds for the whole walk and not
  // for each branch.
  EXPECT_EQ(got.size(), 127u);
  EXPECT_LT(d.reads, 160);
}

TEST(HostileDos, NotAnMbrTablesAndSmallDevicesAreTakenWhole)
{
  struct Row {
    const char *name;
    uint64_t size;
    void (*build)(const std::string &);
  };
  const Row rows[] = {
      {"boot indicator 0x01", 1 << 20,
       [](const std::string &p) {
         Bytes m(512);
         m.dos(0, 0x83, 2048, 100);
         // Slot 0 is a good entry, so the boot byte of slot 3 alone must disqualify the table. An
         // MBR uses 0x00 or 0x80 there.
         m.dos(3, 0x83, 4096, 100, 0x01);
         m.write_to(p, 0);
       }},
      {"all first sectors 0", 1 << 20,
       [](const std::string &p) {
         Bytes m(512);
         // The signature and type are valid, but no slot starts past sector 0, where the table
         // itself lies.
         m.dos(0, 0x83, 0, 100);
         m.write_to(p, 0);
       }},
      {"dvh with a bad checksum", 1 << 20,
       [](const std::string &p) {
         Bytes v(512);
         // The magic and the two fields are set without be_checksum, so the words do not sum to 0
         // and the header must be refused.
         v.be32(0, 0x0BE5A941);
         v.be32(312, 100);
         v.be32(316, 8);
         v.write_to(p, 0);
       }},
      {"apple block size 0", 1 << 20,
       [](const std::string &p) {
         Bytes v(512);
         // Only the signature is written. Bytes 2 and 3, the block size, stay 0, which must not be
         // used as a divisor or a step.
         v.be16(0, 0x4552);
         v.write_to(p, 0);
       }},
      {"one sector and a half", 768, [](const std::string &) {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TempImage img("whole", r.size);
    r.build(img);
    FileDev d(img, 512);
    // The whole device is one entry from sector 0. The division rounds down: 768 bytes give 1
    // sector, and the half sector is dropped.
    EXPECT_EQ(parttest::list_of(d.dev()), (Vols{{0, r.size / 512}}));
  }
}

TEST(HostileDos, DeviceWithoutTablesIsTakenWholeEvenWithAnMbr)
{
  TempImage img("kmem", 1 << 20);
  Bytes m(512);
  m.dos(0, 0x83, 2048, 100);
  m.write_to(img, 0);
  FileDev d(img, 512);
  // Shows first that the table is readable, so the change in the second listing can come only from
  // no_tables.
  EXPECT_EQ(parttest::list_of(d.dev()), (Vols{{2048, 100}}));
  d.dev()->no_tables = 1;
  EXPECT_EQ(parttest::list_of(d.dev()), (Vols{{0, 2048}}));
}

/* Protective MBR, then a header at LBA 1 with the given array fields. */
void gpt_image(const std::string &path, uint64_t array_lba, uint32_t count, uint32_t entry_size)
{
  Bytes m(512);
  // Type 0xEE marks the MBR as protective, which sends the reader on to the GPT header.
  m.dos(0, 0xEE, 1, 0xFFFFFFFF);
  m.write_to(path, 0);
  Bytes h(512);
  // Just the magic and three array fields are filled in. The header's checksums stay 0, and the
  // "valid" row still expects its entries to be listed.
  h.text(0, "EFI PART");
  h.le64(72, array_lba);
  h.le32(80, count);
  h.le32(84, entry_size);
  h.write_to(path, 512);
}

// at is a byte offset in the image, and first and last are both inclusive sectors, so 40 to 49 is
// 10 sectors.
void gpt_entry(const std::string &path, uint64_t at, uint64_t first, uint64_t last)
{
  // 48 bytes reach exactly to the end of last, at 40 to 47. That is why an entry size of 47 is
  // refused in the header test.
  Bytes e(48);
  // One nonzero byte in the type is enough to make the slot count as used. An all-zero type means
  // an empty slot.
  e.b[0] = 0xAF;
  e.le64(32, first);
  e.le64(40, last);
  e.write_to(path, at);
}

TEST(HostileGpt, HeaderFieldsAreCheckedAgainstTheDevice)
{
  struct Row {
    const char *name;
    uint64_t array_lba;
    uint32_t count, entry_size;
    size_t entries;
  };
  // The image has 128 sectors. With count 0xFFFFFFFF only the slots that fit may be read: (65536 -
  // 1024) / 128 is 504. The lba near 2^64 does not fit in 64 bits once multiplied by 512.
  const Row rows[] = {
      {"valid", 2, 4, 128, 2},
      {"count past the device end", 2, 0xFFFFFFFF, 128, 2},
      {"entry size 0", 2, 4, 0, 0},
      {"entry size 47", 2, 4, 47, 0},
      {"entry size 4 GiB", 2, 4, 0xFFFFFFFF, 1}, /* only slot 0 lies inside */
      {"array past the end", 1u << 20, 4, 128, 0},
      {"array lba near 2^64", UINT64_MAX - 1, 4, 128, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TempImage img("gpt_hdr", 64 << 10);
    gpt_image(img, r.array_lba, r.count, r.entry_size);
    // 1024 is LBA 2 in bytes, the start of the array in the "valid" row.
    gpt_entry(img, 1024, 40, 49);
    // Slot 3 is the last that a count of 4 covers. Slots 1 and 2 stay zero and are passed over, so
    // it is listed second.
    gpt_entry(img, 1024 + 3 * 128, 60, 99);
    FileDev d(img, 512);
    const Vols got = parttest::list_of(d.dev());
    // A header that yields no entry falls back to one entry for the whole image, not to an empty
    // list or to the 0xEE partition.
    if (r.entries == 0) {
      EXPECT_EQ(got, (Vols{{0, 128}})) << "taken whole";
    } else {
      ASSERT_EQ(got.size(), r.entries);
      EXPECT_EQ(got[0], (std::pair<uint64_t, uint64_t>{40, 10}));
      if (r.entries > 1) {
        EXPECT_EQ(got[1], (std::pair<uint64_t, uint64_t>{60, 40}));
      }
    }
  }
}

TEST(HostileGpt, EntriesMayStraddleSectorsAndBadRangesAreSkipped)
{
  TempImage img("gpt_ent", 64 << 10);
  gpt_image(img, 2, 6, 200); /* 200 does not divide 512: slot 2 spans bytes 400..599 */
  const uint64_t at = 1024;
  gpt_entry(img, at + 0 * 200, 34, 35);
  // Taken as last - first + 1 in unsigned arithmetic, this would wrap to a huge length.
  gpt_entry(img, at + 1 * 200, 50, 40);                         /* last < first */
  gpt_entry(img, at + 2 * 200, 70, 79);                         /* straddles */
  // The length here would be 2^64, which wraps to 0.
  gpt_entry(img, at + 3 * 200, 0, UINT64_MAX);                  /* length wraps */
  // The length is 1 sector, but the start is near 2^61, so its byte offset overflows when
  // multiplied by 512.
  gpt_entry(img, at + 4 * 200, UINT64_MAX / 8, UINT64_MAX / 8); /* bytes overflow */
  // Starts at array byte 1000, so its type lies before the sector edge at 1024, and first and
  // last, at 1032 and 1040, after it. Being listed also shows that the bad slots before it do not
  // end the scan.
  gpt_entry(img, at + 5 * 200, 100, 100);
  FileDev d(img, 512);
  EXPECT_EQ(parttest::list_of(d.dev()), (Vols{{34, 2}, {70, 10}, {100, 1}}));
}

/* RDSK at block 0 naming the first PART block; each PART links to next. */
void amiga_rdsk(const std::string &path, uint32_t first_part)
{
  Bytes r(512);
  r.text(0, "RDSK");
  // The block gives its own length as 64 words, the same range that be_checksum sums below, so
  // every field set here is covered.
  r.be32(4, 64);
  r.be32(28, first_part);
  r.be_checksum(8, 64);
  r.write_to(path, 0);
}

// Start and length follow from the geometry: 2 surfaces of 8 blocks make 16 blocks per cylinder,
// so cylinders 2 to 5 start at 32 and hold 4 * 16 = 64. Both low and high are inclusive.
void amiga_part(const std::string &path, uint32_t block, uint32_t next, uint32_t low, uint32_t high,
                uint32_t surfaces = 2, uint32_t per_track = 8)
{
  Bytes p(512);
  p.text(0, "PART");
  p.be32(4, 64);
  p.be32(16, next);
  p.be32(140, surfaces);
  p.be32(148, per_track);
  p.be32(164, low);
  p.be32(168, high);
  p.be_checksum(8, 64);
  p.write_to(path, uint64_t{block} * 512);
}

TEST(HostileAmiga, ChainsAreBoundedAndBadEntriesSkipped)
{
  struct Row {
    const char *name;
    void (*build)(const std::string &);
    Vols want;
    size_t count; /* when want is empty: only the count is checked */
  };
  // 0xFFFFFFFF as next ends a chain. The cycle gives 128 entries, one more than the DOS chain,
  // because each block counted towards the limit is itself a partition.
  const Row rows[] = {
      {"two partitions",
       [](const std::string &p) {
         amiga_rdsk(p, 2);
         amiga_part(p, 2, 3, 2, 5);
         amiga_part(p, 3, 0xFFFFFFFF, 6, 6);
       },
       {{32, 64}, {96, 16}},
       0},
      {"self-linked",
       [](const std::string &p) {
         amiga_rdsk(p, 2);
         amiga_part(p, 2, 2, 2, 5);
       },
       {{32, 64}},
       0},
      {"two-cycle",
       [](const std::string &p) {
         amiga_rdsk(p, 2);
         amiga_part(p, 2, 3, 2, 5);
         amiga_part(p, 3, 2, 6, 6);
       },
       {},
       128},
      {"link past the end",
       [](const std::string &p) {
         amiga_rdsk(p, 2);
         amiga_part(p, 2, 0x7FFFFFFF, 2, 5);
       },
       {{32, 64}},
       0},
      {"high below low, cylinder overflow",
       [](const std::string &p) {
         amiga_rdsk(p, 2);
         // The entry is dropped but its link is still followed, as the good block 4 can be reached
         // only through blocks 2 and 3.
         amiga_part(p, 2, 3, 9, 5);
         // With all geometry fields at their maximum, cylinder times surfaces times blocks exceeds
         // 64 bits.
         amiga_part(p, 3, 4, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
         amiga_part(p, 4, 0xFFFFFFFF, 1, 1);
       },
       {{16, 16}},
       0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TempImage img("amiga", 1 << 20);
    r.build(img);
    FileDev d(img, 512);
    const Vols got = parttest::list_of(d.dev());
    if (r.want.empty()) {
      EXPECT_EQ(got.size(), r.count);
    } else {
      EXPECT_EQ(got, r.want);
    }
    EXPECT_LT(d.reads, 160);
  }
}

TEST(HostileApple, MapCountIsBoundedByTheDevice)
{
  // 16 blocks of 512 bytes: the driver block and 15 map blocks.
  TempImage img("apple", 8 << 10);
  Bytes dd(512);
  dd.be16(0, 0x4552);
  dd.be16(2, 512);
  dd.write_to(img, 0);
  for (uint32_t i = 1; i < 16; i++) {
    Bytes pm(512);
    pm.be16(0, 0x504D);
    // Each map block claims 0xFFFFFFFF entries, so only the end of the device can stop the scan
    // after block 15.
    pm.be32(4, 0xFFFFFFFF);
    pm.be32(8, i);
    pm.be32(12, 1);
    pm.write_to(img, uint64_t{i} * 512);
  }
  FileDev d(img, 512);
  EXPECT_EQ(parttest::list_of(d.dev()).size(), 15u);
}

TEST(Failures, ReadErrorsAndTinyDevicesAreReported)
{
  TempImage img("fail", 1 << 20);
  Bytes m(512);
  m.dos(0, 0x05, 100, 1000);
  m.write_to(img, 0);
  /* Reads in order: dvh 1, amiga 15, apple 1, then the MBR twice (the table
   * check, then the chain walk) and the EBR at sector 100. */
  for (int fail_from : {0, 5, 16, 17, 18, 19}) {
    SCOPED_TRACE(fail_from);
    FileDev d(img, 512);
    d.fail_from = fail_from;
    int rc = 0;
    std::string msg;
    parttest::list_of(d.dev(), &rc, &msg);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(msg, "test device: input/output error");
  }
  // A short read returns 256 of 512 bytes without an error code, so the reader has to compare the
  // length itself and words its own message.
  for (int short_from : {0, 17, 19}) {
    SCOPED_TRACE(short_from);
    FileDev d(img, 512);
    d.short_from = short_from;
    int rc = 0;
    std::string msg;
    parttest::list_of(d.dev(), &rc, &msg);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(msg, "read len 256!=512 error");
  }
  // One byte less than a sector, so not even a whole-device entry can be made.
  TempImage tiny("tiny", 511);
  FileDev t(tiny, 512);
  int rc = 0;
  std::string msg;
  EXPECT_TRUE(parttest::list_of(t.dev(), &rc, &msg).empty());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(msg, "invalid image file size");
  part_vol v{};
  char text[4096] = "";
  // The lookup by index gives the same code and text as the listing.
  EXPECT_EQ(libpart_get_vol_dev(t.dev(), 1, &v, text), -1);
  EXPECT_STREQ(text, "invalid image file size");
}

}  // namespace
