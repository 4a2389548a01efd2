/* Payload encoding: the exact bytes of built requests, the growth of the
 * request buffer, the field-table parse (first duplicate wins, errno makes
 * the other rows optional) and hostile lengths on exact-size heap buffers,
 * where any read outside the reply is caught by the address sanitizer. */
#include "libqnsd/sd_blob.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/libqnsd/sd_blob_bytes.h"

namespace {

using sdtest::be32;
using sdtest::be64;
using sdtest::Bytes;
using sdtest::text;

struct Buf {
  sd_blob_buf b{};
  Buf() { EXPECT_EQ(sd_blob_buf_init(&b, SD_BLOB_TABLE), 0); }
  ~Buf() { sd_blob_buf_free(&b); }
  Bytes wire() const
  {
    const auto *p = reinterpret_cast<const uint8_t *>(b.head);
    return Bytes(p, p + sd_blob_pad_len(b.head));
  }
};

/* A reply table's children, built by hand so the parse is checked against
 * bytes and not against the builder. */
struct Raw {
  Bytes b;
  /* A named attribute with an explicit header length (hostile when wrong). */
  Raw &attr(uint32_t type, const std::string &name, const Bytes &data, int64_t len_override = -1)
  {
    const Bytes a = sdtest::named(type, name, data, len_override);
    b.insert(b.end(), a.begin(), a.end());
    return *this;
  }
  Raw &u32(const std::string &name, uint32_t v) { return attr(SD_BLOB_INT32, name, be32(v)); }
  Raw &str(const std::string &name, const std::string &v) { return attr(SD_BLOB_STRING, name, text(v)); }
  Raw &u64(const std::string &name, uint64_t v) { return attr(SD_BLOB_INT64, name, be64(v)); }
};

const sd_blob_policy kPol[] = {{"errno", SD_BLOB_INT32}, {"errno_str", SD_BLOB_STRING}, {"fd", SD_BLOB_INT64}};

/* The heap copy of the last parse: out points into it. */
std::unique_ptr<uint8_t[]> g_reply;

/* Parses from a heap copy of exactly the given bytes. */
int parse_exact(const Bytes &bytes, sd_blob_attr **out, size_t len_cut = SIZE_MAX)
{
  const size_t n = std::min(bytes.size(), len_cut);
  g_reply.reset(new uint8_t[n ? n : 1]);
  memcpy(g_reply.get(), bytes.data(), n);
  return cli_blobmsg_parse(kPol, 3, out, g_reply.get(), int64_t(n));
}

}  // namespace

TEST(SdBlob, RequestBytesMatchTheProtocol)
{
  {
    Buf r;
    uint8_t v[8] = {0, 0, 0, 0, 0, 0, 0, 7};
    ASSERT_EQ(sd_blob_put(&r.b, SD_BLOB_INT64, "fd", v, 8), 0);
    const Bytes want = {0x02, 0x00, 0x00, 0x18, 0x85, 0x00, 0x00, 0x14, 0x00, 0x02, 'f', 'd',
                        0x00, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,   7};
    EXPECT_EQ(r.wire(), want);
  }
  {
    Buf r;
    ASSERT_EQ(sd_blob_put_string(&r.b, "path", "x"), 0);
    const Bytes want = {0x02, 0x00, 0x00, 0x14, 0x84, 0x00, 0x00, 0x0e, 0x00, 0x04,
                        'p',  'a',  't',  'h',  0x00, 0x00, 'x',  0x00, 0x00, 0x00};
    EXPECT_EQ(r.wire(), want);
  }
  {
    Buf r; /* a request without values is the table header alone */
    EXPECT_EQ(r.wire(), (Bytes{0x02, 0x00, 0x00, 0x04}));
  }
}

TEST(SdBlob, DataOffsetsFollowTheNameLength)
{
  const struct {
    const char *name;
    uint32_t offset;
  } cases[] = {{"", 8}, {"a", 8}, {"fd", 12}, {"abc", 12}, {"errno", 12}, {"abcdef", 16}, {"errno_str", 16}};
  for (const auto &c : cases) {
    Buf r;
    void *data = nullptr;
    sd_blob_attr *a = sd_blob_new_named(&r.b, SD_BLOB_BINARY, c.name, 3, &data);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(data) - reinterpret_cast<uint8_t *>(a), c.offset) << c.name;
    EXPECT_EQ(sd_blob_data(a), data);
    EXPECT_EQ(sd_blob_data_len(a), 3);
    EXPECT_EQ(sd_blob_raw_len(a), c.offset + 3);
  }
}

TEST(SdBlob, ReserveAndShrinkAdjustsAttributeAndHead)
{
  Buf r;
  sd_blob_put_u32(&r.b, "len", 5);
  void *data = nullptr;
  sd_blob_attr *a = sd_blob_reserve_data(&r.b, "data", 1000, &data);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(sd_blob_raw_len(r.b.head), 4u + 16u + 1012u);
  memcpy(data, "hello", 5);
  sd_blob_nest_close(&r.b, a, 5);
  EXPECT_EQ(sd_blob_raw_len(a), 12u + 5u);
  EXPECT_EQ(sd_blob_raw_len(r.b.head), 4u + 16u + 20u);
  EXPECT_EQ(sd_blob_id(a), uint32_t(SD_BLOB_BINARY));
  const Bytes w = r.wire();
  EXPECT_EQ(Bytes(w.end() - 4, w.end()), (Bytes{'o', 0, 0, 0})); /* the padding is zeroed */
}

TEST(SdBlob, BufferGrowsInSteps_KeepsContent_ReusesStorage)
{
  Buf r;
  EXPECT_EQ(r.b.buflen, 256u);
  std::string big(300, 'z');
  ASSERT_EQ(sd_blob_put_string(&r.b, "big", big.c_str()), 0);
  /* 256 + the missing bytes rounded to the next 256 step */
  EXPECT_EQ(r.b.buflen % 256, 0u);
  EXPECT_GE(r.b.buflen, sd_blob_pad_len(r.b.head));
  const uint32_t size = r.b.buflen;
  const uint8_t *storage = r.b.buf;
  ASSERT_EQ(sd_blob_buf_init(&r.b, SD_BLOB_TABLE), 0);
  ASSERT_EQ(sd_blob_put_string(&r.b, "big", big.c_str()), 0);
  EXPECT_EQ(r.b.buflen, size);
  EXPECT_EQ(r.b.buf, storage);

  /* A buffer that cannot grow refuses the attribute and keeps what it had. */
  sd_blob_buf fixed{};
  fixed.grow = [](sd_blob_buf *b, int) { return b->buflen == 0 ? sd_blob_buf_grow_default(b, 4) : 0; };
  ASSERT_EQ(sd_blob_buf_init(&fixed, SD_BLOB_TABLE), 0);
  EXPECT_EQ(sd_blob_put_string(&fixed, "big", big.c_str()), -1);
  EXPECT_EQ(sd_blob_raw_len(fixed.head), 4u);
  sd_blob_buf_free(&fixed);
}

TEST(SdBlob, ReplyParse)
{
  sd_blob_attr *out[3];
  { /* the first of two duplicates wins */
    Raw r;
    r.u32("errno", 0).str("errno_str", "").u64("fd", 3).u64("fd", 9);
    ASSERT_EQ(parse_exact(r.b, out), 0);
    EXPECT_EQ(sd_blob_get_u64(out[2]), 3u);
  }
  { /* a server error: the other rows are optional */
    Raw r;
    r.u32("errno", 2).str("errno_str", "No such file");
    ASSERT_EQ(parse_exact(r.b, out), 0);
    EXPECT_EQ(sd_blob_get_u32(out[0]), 2u);
    EXPECT_STREQ(sd_blob_get_string(out[1]), "No such file");
    EXPECT_EQ(out[2], nullptr);
  }
  { /* success without a required row */
    Raw r;
    r.u32("errno", 0).str("errno_str", "");
    EXPECT_EQ(parse_exact(r.b, out), -1);
  }
  { /* errno_str missing */
    Raw r;
    r.u32("errno", 5);
    EXPECT_EQ(parse_exact(r.b, out), -1);
  }
  { /* a u32 row matched by a u32 attribute with 8 data bytes */
    Raw r;
    r.attr(SD_BLOB_INT32, "errno", Bytes(8, 0)).str("errno_str", "").u64("fd", 1);
    EXPECT_EQ(parse_exact(r.b, out), -1);
  }
  { /* a row of another type is not matched */
    Raw r;
    r.u32("errno", 0).str("errno_str", "").u32("fd", 1);
    EXPECT_EQ(parse_exact(r.b, out), -1);
  }
}

/* Lengths that run past their attribute or the reply: the parse fails or
 * skips, and reads nothing outside the exact-size buffer. */
TEST(SdBlob, HostileLengthsStayInsideTheReply)
{
  const Raw head = [] {
    Raw r;
    r.u32("errno", 0).str("errno_str", "");
    return r;
  }();
  struct Case {
    const char *what;
    Bytes bytes;
    size_t cut;
  };
  std::vector<Case> cases;
  auto with = [&](auto fn, size_t cut = SIZE_MAX) {
    Raw r = head;
    fn(r);
    return std::make_pair(r.b, cut);
  };
  auto add = [&](const char *what, std::pair<Bytes, size_t> p) { cases.push_back({what, p.first, p.second}); };
  /* "fd" needs 12 bytes before its data: a length of 10 puts the data start past the end */
  add("data offset past length", with([](Raw &r) { r.attr(SD_BLOB_INT64, "fd", {}, 10); }));
  add("negative data length", with([](Raw &r) { r.attr(SD_BLOB_BINARY, "fd", {}, 8); }));
  add("name past length", with([](Raw &r) {
        r.attr(SD_BLOB_INT64, "fd", Bytes(8, 0));
        r.b[r.b.size() - 16 + 4] = 0x00;
        r.b[r.b.size() - 16 + 5] = 0x02;
        const size_t at = r.b.size() - 20;
        r.b[at + 3] = 7; /* header length 7: the name "fd" and its NUL do not fit */
      }));
  add("no NUL after the name", with([](Raw &r) {
        r.attr(SD_BLOB_INT64, "fd", Bytes(8, 0));
        r.b[r.b.size() - 20 + 8] = 'x';
      }));
  add("child past table", with([](Raw &r) { r.attr(SD_BLOB_INT64, "fd", Bytes(8, 0), 200); }));
  add("three bytes left in the walk", with([](Raw &r) { r.b.insert(r.b.end(), {0x86, 0, 0}); }));
  add("length word below 6", with([](Raw &r) { r.b.insert(r.b.end(), {0x86, 0, 0, 5, 0, 2, 'f', 'd'}); }));
  add("cut in the middle of an attribute", with([](Raw &r) { r.u64("fd", 1); }, head.b.size() + 10));
  for (const auto &c : cases) {
    sd_blob_attr *out[3];
    EXPECT_EQ(parse_exact(c.bytes, out, c.cut), -1) << c.what;
  }
  /* The named-attribute check alone, on attributes cut to their own length. */
  for (uint32_t len = 4; len < 24; ++len) {
    Raw r;
    r.attr(SD_BLOB_INT64, "fd", Bytes(8, 0), len);
    std::unique_ptr<uint8_t[]> heap(new uint8_t[len]());
    memcpy(heap.get(), r.b.data(), std::min<size_t>(len, r.b.size()));
    const auto *a = reinterpret_cast<const sd_blob_attr *>(heap.get());
    EXPECT_EQ(sd_blob_check_attr(a, 1), len == 20 ? 1 : 0) << len;
  }
}
