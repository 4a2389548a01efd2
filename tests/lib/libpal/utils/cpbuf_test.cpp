// Chained segment copies on a temp file: reply layout, short segments, reply
// room, requests that run past their own end, and unaligned request buffers.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/utils/cpbuf.h"

namespace {

// Packed requests are built byte by byte, passed to file_chain_cpread_buf and
// file_chain_cpwrite_buf, and checked by return value, reply bytes and file content. A request is
// an 8-byte base followed by pairs of 32-bit offset and length, and in a write each pair is
// followed by its data. Req assembles these bytes, and the Chain fixture gives each test a fresh
// 1000-byte file to run them on. This table supplies the read, write and error functions to both
// calls.
const file_chain_iov kIov = {os_file_pread, os_file_pwrit, os_file_last_vperror};

/* A request built field by field, placed at an odd address on demand. */
struct Req {
  std::vector<uint8_t> b;
  /* Sized, then filled: an insert into the empty vector trips a false
   * -Wstringop-overflow of GCC 12 in the optimised build. */
  explicit Req(uint64_t base) : b(8) { memcpy(b.data(), &base, 8); }
  // Appends raw bytes in host byte order and returns the request, so calls chain in the order the
  // fields lie in memory.
  Req &put(const void *p, size_t n)
  {
    b.insert(b.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    return *this;
  }
  Req &seg(uint32_t off, uint32_t len) { return put(&off, 4).put(&len, 4); }
  Req &rec(uint32_t off, const std::string &data)
  {
    // The length field comes from the data itself, so a record built here always agrees with its
    // bytes. Malformed records are made with seg and put instead.
    return seg(off, static_cast<uint32_t>(data.size())).put(data.data(), data.size());
  }
  /* The bytes at buf + 1, so every integer in them is misaligned. */
  const uint8_t *odd(std::vector<uint8_t> &buf) const
  {
    // One spare byte in front shifts the whole request. The result points into buf, so buf must
    // outlive the call that reads it.
    buf.assign(b.size() + 1, 0);
    memcpy(buf.data() + 1, b.data(), b.size());
    return buf.data() + 1;
  }
};

uint32_t u32_at(const std::vector<uint8_t> &v, size_t at)
{
  uint32_t x;
  memcpy(&x, v.data() + at, 4);
  return x;
}

class Chain : public testing::Test {
 protected:
  void SetUp() override
  {
    path_ = testing::TempDir() + "cpbuf_XXXXXX";
    // mkstemp replaces the XXXXXX in path_ itself, so later opens and the unlink use the real
    // name.
    const int fd = mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    std::string content;
    // The byte at offset i is 'A' + i % 26, so data taken from a slightly wrong offset differs:
    // 900 gives 'Q', 998 gives 'K'.
    for (int i = 0; i < 1000; i++) content += static_cast<char>('A' + i % 26);
    ASSERT_EQ(write(fd, content.data(), content.size()), 1000);
    close(fd);
    file_ = os_file_open(path_.c_str(), OS_FILE_RDWR);
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override
  {
    os_file_close(file_);
    unlink(path_.c_str());
  }
  std::string file_bytes(int64_t at, size_t n)
  {
    std::string s(n, '\0');
    // Cut to the count actually read, so a range crossing the end of the file gives a shorter
    // string.
    s.resize(static_cast<size_t>(os_file_pread(file_, s.data(), n, at)));
    return s;
  }
  std::string path_;
  os_file_t *file_ = nullptr;
  errp_t err_{};
};

TEST_F(Chain, ReadServesEachSegmentAndStopsAfterAShortOne)
{
  Req req(900);
  req.seg(0, 4).seg(98, 10).seg(0, 3); /* the second reaches past the end (1000) */
  std::vector<uint8_t> reply(64, 0xEE), tmp;
  // Base 900 puts the segments at 900 and 998. The first returns a count and 4 bytes, the second a
  // count and the 2 bytes left before 1000, and the third is not served: 14 bytes in total.
  ASSERT_EQ(file_chain_cpread_buf(file_, &kIov, req.odd(tmp), req.b.size(), reply.data(), reply.size(), &err_),
            4 + 4 + 4 + 2);
  EXPECT_EQ(u32_at(reply, 0), 4u);
  EXPECT_EQ(std::string(reply.begin() + 4, reply.begin() + 8), file_bytes(900, 4));
  EXPECT_EQ(u32_at(reply, 8), 2u);
  EXPECT_EQ(std::string(reply.begin() + 12, reply.begin() + 14), file_bytes(998, 2));
  EXPECT_EQ(reply[14], 0xEE) << "nothing after the short record";
}

TEST_F(Chain, ReadRefusesWhenTheReplyCannotHoldASegment)
{
  Req req(0);
  req.seg(0, 10).seg(10, 10);
  // Two full records need 28 bytes and this holds 27, so the first fits and the second lacks one
  // byte.
  std::vector<uint8_t> reply(4 + 10 + 4 + 9, 0xEE);
  EXPECT_EQ(file_chain_cpread_buf(file_, &kIov, req.b.data(), req.b.size(), reply.data(), reply.size(), &err_), -1);
  EXPECT_STREQ(err_.msg, "Data may be incorrect");
  EXPECT_EQ(reply[4 + 10 + 4], 0xEE) << "the second segment was not read";
}

TEST_F(Chain, WriteStoresRecordsAndRepliesWithCounts)
{
  Req req(100);
  // The offsets need not ascend, and the empty record still takes a 4-byte count in the reply,
  // hence 3 * 4 = 12.
  req.rec(0, "xyz").rec(50, "").rec(7, "hello");
  std::vector<uint8_t> reply(12, 0xEE), tmp;
  ASSERT_EQ(file_chain_cpwrite_buf(file_, &kIov, req.odd(tmp), req.b.size(), reply.data(), reply.size(), &err_), 12);
  EXPECT_EQ(u32_at(reply, 0), 3u);
  EXPECT_EQ(u32_at(reply, 4), 0u);
  EXPECT_EQ(u32_at(reply, 8), 5u);
  EXPECT_EQ(file_bytes(100, 3), "xyz");
  EXPECT_EQ(file_bytes(107, 5), "hello");
}

TEST_F(Chain, MalformedRequestsAreRefusedBeforeTheFileIsTouched)
{
  struct Row {
    const char *name;
    bool write;
    std::vector<uint8_t> req;
    uint64_t reply_cap;
    const char *msg; /* prefix of the error text */
  };
  // The lbs value in the messages is what remains unparsed, not the request size: 8 + 8 + 5 bytes
  // leave 5 after the base and one pair. In the last row, adding the 8-byte pair header to the
  // length in 32 bits would wrap to 7 and look small enough.
  const Row rows[] = {
      {"read shorter than a base", false, std::vector<uint8_t>(7), 64, "invalid param lbs=7 <8"},
      {"read trailing half pair", false, Req(0).seg(0, 1).put("abcde", 5).b, 64, "invalid param lbs=5 <8"},
      {"read base + offset past 2^63", false, Req(INT64_MAX).seg(1, 1).b, 64, "base="},
      {"write trailing half record", true, Req(0).seg(0, 0).put("abc", 3).b, 64, "invalid param lbs=3 <8"},
      {"write reply cannot hold a count", true, Req(0).rec(0, "a").b, 3, "Data may be incorrect"},
      {"write data runs past the request", true, Req(0).seg(0, 100).put("short", 5).b, 64,
       "record=0 len=100 runs past"},
      {"write length near 2^32", true, Req(0).seg(0, 0xFFFFFFFFu).put("x", 1).b, 64,
       "record=0 len=4294967295 runs past"},
  };
  const std::string before = file_bytes(0, 1000);
  for (const Row &r : rows) {
    std::vector<uint8_t> reply(r.reply_cap);
    errp_t err{};
    auto call = r.write ? file_chain_cpwrite_buf : file_chain_cpread_buf;
    EXPECT_EQ(call(file_, &kIov, r.req.data(), r.req.size(), reply.data(), reply.size(), &err), -1) << r.name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(err.msg).rfind(r.msg, 0), 0u) << r.name << ": " << err.msg;
    EXPECT_EQ(call(file_, &kIov, r.req.data(), r.req.size(), reply.data(), reply.size(), nullptr), -1)
        << r.name << " without an error record";
  }
  // One comparison after the loop covers all rows, since no refused write may have changed a byte.
  EXPECT_EQ(file_bytes(0, 1000), before);
}

TEST_F(Chain, BaseOnlyRequestGivesAnEmptyReply)
{
  // The base lies beyond the 1000-byte file, which does not matter without segments. A null reply
  // with no room is accepted too.
  const Req req(12345);
  EXPECT_EQ(file_chain_cpread_buf(file_, &kIov, req.b.data(), 8, nullptr, 0, &err_), 0);
  EXPECT_EQ(file_chain_cpwrite_buf(file_, &kIov, req.b.data(), 8, nullptr, 0, &err_), 0);
}

TEST_F(Chain, SystemErrorsReachTheErrorRecord)
{
  // The request is well formed and the reply has room for its one count, so the read-only handle
  // is what makes the write fail.
  os_file_t *ro = os_file_open(path_.c_str(), OS_FILE_RDONLY);
  ASSERT_NE(ro, nullptr);
  Req req(0);
  req.rec(0, "abc");
  std::vector<uint8_t> reply(4);
  EXPECT_EQ(file_chain_cpwrite_buf(ro, &kIov, req.b.data(), req.b.size(), reply.data(), reply.size(), &err_), -1);
  EXPECT_NE(err_.code, 0);
  EXPECT_NE(err_.msg[0], '\0');
  os_file_close(ro);
}

}  // namespace
