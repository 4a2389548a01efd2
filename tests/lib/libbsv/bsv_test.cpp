/* Typed log records: the encoding and its limits, the decoder's bounds and
 * schema errors, the UDP envelope (length, CRC-8, RC4), the record sinks of
 * one log call, the channels with their ring size, slots and filter, and
 * the read-back text line. */
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libbsv/bsv.h"
#include "libbsv/bsv_type_int.h"
#include "liblog/log2.h"
#include "lib/liblog/log2_capture.h"
#include "libpal/app/app.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_sync.h"
#include "libpal/hash/hash.h"

namespace {

using log2test::text_capture;

/* CRC-8, polynomial 0x07, initial 0, bit by bit: the collector's view. */
uint8_t crc8(const uint8_t *p, size_t n)
{
  uint8_t c = 0;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int b = 0; b < 8; b++) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

uint64_t le(const uint8_t *p, int n)
{
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

struct Decoder {
  bsv_value_ctx *v = bsv_type_open_value(BSV_TYPE_LOG);
  ~Decoder() { bsv_value_exit(v); }
};

std::vector<std::string> texts_of(const uint8_t *rec, int len)
{
  std::vector<std::string> out;
  for (int off = BSV_LOG_FIXED_SIZE; off < len;) {
    const char *s = reinterpret_cast<const char *>(rec + off);
    out.emplace_back(s);
    off += static_cast<int>(strlen(s)) + 1;
  }
  return out;
}

TEST(BsvLog, PackLayoutAndUnpack)
{
  os_thread_name_set("packer");
  char name[256];
  os_thread_name_get(name, sizeof name);
  ASSERT_EQ(std::string(name).rfind("packer_", 0), 0u);
  uint8_t rec[BSV_LOG_REC_MAX];
  const int len = bsv_log_pack(rec, LOG2_INFO, "bdsrv", "src/x.cpp", 42, "fn", "hello\n");
  EXPECT_EQ(texts_of(rec, len), (std::vector<std::string>{"bdsrv", name, "src/x.cpp", "42", "fn", "hello\n"}));
  EXPECT_EQ(le(rec + 12, 4), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(le(rec + 16, 4), os_thread_id());
  EXPECT_EQ(rec[20], LOG2_INFO);
  EXPECT_NEAR(static_cast<double>(le(rec, 8)), static_cast<double>(time(nullptr)), 2.0);
  EXPECT_LT(le(rec + 8, 4), 1000000u);

  Decoder d;
  bsv_log_t v;
  ASSERT_EQ(bsv_log_unpack(rec, len, d.v, &v), 0);
  EXPECT_EQ(v.pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(v.level, 6u);
  EXPECT_STREQ(v.tag, "bdsrv");
  EXPECT_STREQ(v.tid_name, name);
  EXPECT_STREQ(v.line, "42");
  EXPECT_STREQ(v.msg, "hello\n");
}

TEST(BsvLog, LongMessageIsCutAndLaterTextsAreLeftOut)
{
  uint8_t rec[BSV_LOG_REC_MAX + 16];
  memset(rec, 0x7f, sizeof rec);
  const std::string msg(2000, 'm');
  int len = bsv_log_pack(rec, LOG2_DBG, "t", "f", 1, "fn", msg.c_str());
  EXPECT_EQ(len, 1470);
  EXPECT_EQ(rec[1469], 0);
  EXPECT_EQ(rec[1470], 0x7f) << "nothing written past the record";

  /* A text cut in the middle ends the record: the texts after it are gone. */
  const std::string file(1500, 'f');
  len = bsv_log_pack(rec, LOG2_DBG, "t", file.c_str(), 7, "fn", "msg");
  EXPECT_EQ(len, 1470);
  const std::vector<std::string> t = texts_of(rec, len);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2].size(), 1449u - 2 - (t[1].size() + 1) - 1);
  Decoder d;
  bsv_log_t v;
  ASSERT_EQ(bsv_log_unpack(rec, len, d.v, &v), 0);
  EXPECT_STREQ(v.line, "");
  EXPECT_STREQ(v.func, "");
  EXPECT_STREQ(v.msg, "");
}

TEST(BsvValue, ReadsStayInsideTheRecord)
{
  uint8_t rec[BSV_LOG_REC_MAX];
  const int len = bsv_log_pack(rec, LOG2_WARN, "tag", "file", 3, "func", "message");
  Decoder d;
  struct Row {
    int len;
    uint64_t pid;
    const char *tag;
    const char *msg;
  } rows[] = {
      {len, static_cast<uint64_t>(getpid()), "tag", "message"},
      {len - 1, static_cast<uint64_t>(getpid()), "tag", ""}, /* last text without its NUL */
      {BSV_LOG_FIXED_SIZE + 2, static_cast<uint64_t>(getpid()), "", ""},
      {14, 0, "", ""}, /* pid cut in half */
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.len);
    EXPECT_EQ(bsv_value_get(d.v, rec, r.len, BSV_LOG_PID), r.pid);
    EXPECT_STREQ(bsv_value_get_str(d.v, rec, r.len, BSV_LOG_TAG), r.tag);
    EXPECT_STREQ(bsv_value_get_str(d.v, rec, r.len, BSV_LOG_MSG), r.msg);
  }
  qexpr_value out;
  ASSERT_EQ(bsv_value_get_by_name(d.v, rec, len, "level", &out), 0);
  EXPECT_EQ(out.type, static_cast<uint32_t>(BSV_VT_U8));
  EXPECT_EQ(out.u, 4u);
  ASSERT_EQ(bsv_value_get_by_name(d.v, rec, len, "func", &out), 0);
  EXPECT_STREQ(out.str, "func");
  EXPECT_EQ(bsv_value_get_by_name(d.v, rec, len, "nope", &out), -1);

  text_capture cap;
  EXPECT_EQ(bsv_value_get_u32(d.v, rec, len, BSV_LOG_MSG), 0u);
  EXPECT_EQ(bsv_value_get_u8(d.v, rec, len, 11), 0u);
  EXPECT_TRUE(cap.has("expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: chk_assert failed\n"));
  EXPECT_TRUE(cap.has("expr[idx < ctx->count_idx]: chk_assert failed\n"));
}

TEST(BsvValue, BigEndianTypeAndSchemaErrors)
{
  bsv_value_ctx *be = bsv_type_open_value(BSV_TYPE_LOG_BE);
  ASSERT_NE(be, nullptr);
  const uint8_t rec[21] = {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 1, 2, 0, 0, 0x30, 0x39, 0, 0, 0, 1, 5};
  EXPECT_EQ(bsv_value_get(be, rec, 21, BSV_LOG_SEC), 9u);
  EXPECT_EQ(bsv_value_get(be, rec, 21, BSV_LOG_USEC), 258u);
  EXPECT_EQ(bsv_value_get(be, rec, 21, BSV_LOG_PID), 12345u);
  bsv_value_exit(be);
  EXPECT_EQ(bsv_type_get_os_endian(2), 1);
  EXPECT_EQ(bsv_type_get_os_endian(3), 0);

  text_capture cap;
  EXPECT_EQ(bsv_value_init("a-u8,broken,c-u16", 0), nullptr);
  EXPECT_TRUE(cap.has("buf=[broken] info=[a-u8,broken,c-u16] error\n"));
  EXPECT_TRUE(cap.has("value_get_info failed\n"));
  EXPECT_EQ(bsv_value_init("a-u8,b-u24", 0), nullptr);
  EXPECT_TRUE(cap.has("type=[u24] error\n"));
  EXPECT_EQ(bsv_type_open_value(4), nullptr);
  EXPECT_TRUE(cap.has("type=4 error: not found\n"));
}

/* The envelope a collector sees: header fields, length, CRC, and with
 * encipherment the same bytes under RC4 from offset 4. */
TEST(BsvUdp, EnvelopeLayoutCrcAndCipher)
{
  strcpy(g_app.host_name, "host-nine");
  g_app.app_name = "qnbd";
  g_app.ver_id = 0x01020600;
  g_app.host_mac = 0x0000a1b2c3d4e5f6ull;
  g_app.boot_age = 1234;
  g_app.start_time = 1700000000;
  std::vector<uint8_t> rec(100);
  for (size_t i = 0; i < rec.size(); i++) rec[i] = static_cast<uint8_t>(i + 1);

  bsv_set_udps(0);
  uint8_t d[BSV_UDP_MAX];
  ASSERT_EQ(bsv_udp_pack(d, 0, rec.data(), 100), 153);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d), 4), std::string("bsv\x02", 4));
  EXPECT_EQ(le(d + 4, 2), 153u);
  EXPECT_EQ(le(d + 6, 2), 5u);
  EXPECT_EQ(le(d + 8, 8), 0xa1b2c3d4e5f6ull);
  EXPECT_EQ(le(d + 16, 8), 1234u);
  EXPECT_EQ(le(d + 24, 8), 1700000000u);
  EXPECT_EQ(le(d + 32, 4), 0x01020600u);
  EXPECT_EQ(le(d + 36, 2), 2u);
  EXPECT_EQ(d[38], 3);
  EXPECT_EQ(d[39], 1);
  EXPECT_EQ(le(d + 40, 2), 1u);
  EXPECT_STREQ(reinterpret_cast<char *>(d + 42), "host-nine");
  EXPECT_EQ(memcmp(d + 52, rec.data(), 100), 0);
  EXPECT_EQ(d[152], crc8(d + 3, 149));

  bsv_set_udps(1);
  uint8_t e[BSV_UDP_MAX];
  ASSERT_EQ(bsv_udp_pack(e, 0, rec.data(), 100), 153);
  bsv_set_udps(0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(e), 4), std::string("bsv\x06", 4));
  EXPECT_NE(memcmp(e + 4, d + 4, 149), 0);
  const uint8_t key[16] = {0x5c, 0x1e, 0x93, 0xa0, 0x7f, 0x2b, 0x64, 0xd8,
                           0xe0, 0xa1, 0x77, 0x3c, 0x9b, 0x4f, 0x2d, 0x16};
  rc4_state rc4;
  rc4_init(&rc4, key, sizeof key);
  rc4_crypt(&rc4, e + 4, e + 4, 149);
  /* The CRC covers the flags byte as sent. */
  EXPECT_EQ(e[152], crc8(e + 3, 149));
  EXPECT_EQ(memcmp(e + 4, d + 4, 148), 0);

  /* Host name and record of 1430 bytes or more never leave. */
  std::vector<uint8_t> big(1420, 'x');
  EXPECT_EQ(bsv_udp_pack(d, 0, big.data(), 1419), 1472);
  EXPECT_EQ(bsv_udp_pack(d, 0, big.data(), 1420), -1);
  EXPECT_EQ(bsv_app_name_2_id("qnbd"), 2);
  EXPECT_EQ(bsv_app_name_2_id(""), 0);
  EXPECT_EQ(bsv_app_name_2_id("other"), 0);
}

/* ---- the record sinks of one log call ---- */

struct Seen {
  std::vector<std::string> udp, file;
};
Seen g_seen;

int on_udp(uint32_t, const void *b, int n, void *)
{
  g_seen.udp.emplace_back(static_cast<const char *>(b), static_cast<size_t>(n));
  return n;
}
int on_file(uint32_t, const void *b, int n, void *)
{
  g_seen.file.emplace_back(static_cast<const char *>(b), static_cast<size_t>(n));
  return n;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override
  {
    g_seen = {};
    strcpy(g_app.host_name, "host-nine");
    bsv_set_udp_sink(on_udp, this);
    bsv_set_file_sink(on_file, this);
  }
  void TearDown() override
  {
    bsv_set_udp_sink(nullptr, nullptr);
    bsv_set_file_sink(nullptr, nullptr);
  }
};

TEST_F(Dispatch, NetworkOnlyForMarkedRecordsNeverOwnTags)
{
  struct Row {
    uint32_t word;
    const char *tag;
    size_t udp, file;
  } rows[] = {
      {LOG2_DBG, "main", 0, 1},
      {LOG2_DBG | LOG2_F_BSV, "main", 1, 1},
      {LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSV_ONLY, "pal", 1, 1},
      {LOG2_DBG | LOG2_F_BSV, "bsv", 0, 0},
      {LOG2_DBG | LOG2_F_BSV, "net", 0, 0},
  };
  for (const Row &r : rows) {
    g_seen = {};
    bsv_log_dispatch(r.word, r.tag, "src/a.cpp", 1, "f", "text\n");
    EXPECT_EQ(g_seen.udp.size(), r.udp) << r.tag << " " << r.word;
    EXPECT_EQ(g_seen.file.size(), r.file) << r.tag << " " << r.word;
  }
  g_seen = {};
  bsv_log_dispatch(LOG2_DBG | LOG2_F_BSV, "main", "/qnbd/build/src/a.cpp", 1, "f", "x");
  ASSERT_EQ(g_seen.file.size(), 1u);
  EXPECT_EQ(
      texts_of(reinterpret_cast<const uint8_t *>(g_seen.file[0].data()), static_cast<int>(g_seen.file[0].size()))[2],
      "src/a.cpp");
}

TEST_F(Dispatch, TooLongForTheCollectorStillFiledAndRead)
{
  bsv_log_reader *r = bsv_open_log();
  ASSERT_NE(r, nullptr);
  /* A record of 1430 bytes: fixed part, the texts "t", name, "f", "1", "fn". */
  char name[256];
  os_thread_name_get(name, sizeof name);
  const size_t fixed = BSV_LOG_FIXED_SIZE + 2 + strlen(name) + 1 + 2 + 2 + 3;
  const std::string msg(1430 - fixed - 1, 'q');
  bsv_log_dispatch(LOG2_ERR | LOG2_F_BSV, "t", "f", 1, "fn", msg.c_str());
  EXPECT_TRUE(g_seen.udp.empty());
  ASSERT_EQ(g_seen.file.size(), 1u);
  EXPECT_EQ(g_seen.file[0].size(), 1430u);
  const void *raw = nullptr;
  EXPECT_EQ(bsv_read_raw_log(r, &raw), 1430);
  EXPECT_EQ(memcmp(raw, g_seen.file[0].data(), 1430), 0);
  EXPECT_EQ(bsv_read_raw_log(r, &raw), 0);
  bsv_close_log(r);
}

/* Through the logger: every record that passes the level reaches the record
 * sinks, the errno text included, and a removed callback gets nothing. */
TEST_F(Dispatch, ThroughTheLogCall)
{
  log2_set_record_ops(bsv_log_record_ops());
  log2test::capture_on();
  errno = ENOENT;
  LOG2(LOG2_WARN | LOG2_F_ERRNO, "main", "open failed: ");
  LOG2(LOG2_VERB, "main", "dropped by level\n");
  ASSERT_EQ(g_seen.file.size(), 1u);
  Decoder d;
  bsv_log_t v;
  const std::string &rec = g_seen.file[0];
  ASSERT_EQ(bsv_log_unpack(rec.data(), static_cast<int>(rec.size()), d.v, &v), 0);
  EXPECT_EQ(v.level, 4u);
  EXPECT_EQ(std::string(v.msg).rfind("open failed: ", 0), 0u);
  EXPECT_GT(strlen(v.msg), strlen("open failed: \n"));
  EXPECT_STREQ(v.func, "TestBody");

  bsv_set_file_sink(nullptr, this);
  LOGE("main", "after\n");
  EXPECT_EQ(g_seen.file.size(), 1u);
  log2test::capture_off();
  log2_set_record_ops(nullptr);
}

/* ---- channels ---- */

TEST(BsvChan, OpenRingSizeNamesAndSlots)
{
  bsv_reg_log();
  char err[BSV_ERR_SIZE] = "";
  bsv_chan *c = bsv_open("log?bsv_rbuf_size=64k", err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_EQ(bsv_chan_ring_size(c), 65536u);
  bsv_close(c);
  c = bsv_open("log", err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(bsv_chan_ring_size(c), 1048576u);
  bsv_close(c);
  c = bsv_open("log?bsv_rbuf_size=0", err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(bsv_chan_ring_size(c), 1048576u);
  bsv_close(c);

  EXPECT_EQ(bsv_open("nolog", err), nullptr);
  EXPECT_STREQ(err, "name does not exist");

  /* Eight readers each get every record; a ninth is refused. */
  std::vector<bsv_log_reader *> readers;
  for (int i = 0; i < 8; i++) {
    readers.push_back(bsv_open_log());
    ASSERT_NE(readers.back(), nullptr);
  }
  {
    text_capture cap;
    EXPECT_EQ(bsv_open_log(), nullptr);
    EXPECT_TRUE(cap.has("bsv_open(log), error: no free reader slot\n"));
  }
  bsv_log_dispatch(LOG2_INFO, "main", "f", 1, "fn", "to all\n");
  for (bsv_log_reader *r : readers) {
    const void *raw;
    EXPECT_GT(bsv_read_raw_log(r, &raw), 0);
    bsv_close_log(r);
  }
  bsv_log_reader *again = bsv_open_log();
  EXPECT_NE(again, nullptr) << "a closed reader's slot is free again";
  bsv_close_log(again);
}

TEST(BsvChan, ReadBackLine)
{
  bsv_log_reader *r = bsv_open_log();
  ASSERT_NE(r, nullptr);
  int level = -1;
  char line[1472];
  EXPECT_EQ(bsv_read_log(r, &level, line, sizeof line), 0);

  os_thread_name_set("reader");
  char name[256];
  os_thread_name_get(name, sizeof name);
  bsv_log_dispatch(LOG2_INFO, "bdsrv", "f", 1, "serve", "open [x] size=1\n");
  const int n = bsv_read_log(r, &level, line, sizeof line);
  ASSERT_GT(n, 0);
  EXPECT_EQ(n, static_cast<int>(strlen(line)));
  EXPECT_EQ(level, 6);
  const std::string want = "INFO  " + std::to_string(getpid()) + " --- [" + name + "] bdsrv serve(): open [x] size=1\n";
  ASSERT_GE(strlen(line), 24u);
  EXPECT_EQ(std::string(line + 24), want);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[19], '.');

  /* A line longer than the buffer is cut to it. */
  const std::string msg(500, 'z');
  bsv_log_dispatch(LOG2_ERR, "bdsrv", "f", 1, "serve", msg.c_str());
  char small[100];
  EXPECT_EQ(bsv_read_log(r, &level, small, sizeof small), 99);
  EXPECT_EQ(strlen(small), 99u);

  text_capture cap;
  EXPECT_LT(bsv_read_log(nullptr, &level, line, sizeof line), 0);
  EXPECT_LT(bsv_read_log(r, nullptr, line, sizeof line), 0);
  EXPECT_TRUE(cap.has("expr[h != NULL]: chk_assert failed\n"));
  EXPECT_TRUE(cap.has("expr[log_level != NULL]: chk_assert failed\n"));
  bsv_close_log(r);
}

/* A channel with a filter holds only what its filter keeps. */
TEST(BsvChan, FilterSkipsDroppedRecords)
{
  bsv_log_reader *all = bsv_open_log();
  char err[BSV_ERR_SIZE];
  bsv_chan *errs = bsv_open("log", err);
  ASSERT_NE(errs, nullptr);
  auto *f = static_cast<qexpr_filter *>(os_malloc0(sizeof(qexpr_filter)));
  auto *c = static_cast<qexpr_cond *>(os_malloc0(sizeof(qexpr_cond)));
  c->enabled = 1;
  c->name = os_strdup("level");
  c->op = QEXPR_LE;
  c->pattern = os_strdup("3");
  f->list[0] = c;
  f->lock = mutex_malloc();
  bsv_chan_set_filter(errs, f);

  for (int level : {LOG2_INFO, LOG2_ERR, LOG2_DBG, LOG2_CRIT})
    bsv_log_dispatch(static_cast<uint32_t>(level) | LOG2_F_NOEXIT, "main", "f", 1, "fn", "x");
  uint8_t buf[4096];
  const int64_t n = rbuf_read(errs->ring, buf, sizeof buf);
  /* Two records kept: each a 2-byte length and the record. */
  int kept = 0;
  for (int64_t off = 0; off < n; kept++) {
    uint16_t len;
    memcpy(&len, buf + off, 2);
    EXPECT_LE(buf[off + 2 + 20], 3);
    off += 2 + len;
  }
  EXPECT_EQ(kept, 2);
  int count = 0;
  const void *raw;
  while (bsv_read_raw_log(all, &raw) > 0) count++;
  EXPECT_EQ(count, 4);
  bsv_close(errs);
  bsv_close_log(all);
}

/* Writers log while one reader drains its small ring and others come and go:
 * every record read is whole, and each writer's records arrive in order. */
TEST(BsvChan, ReadersWhileLoggingGoesOn)
{
  bsv_reg_log();
  char err[BSV_ERR_SIZE];
  bsv_log_reader *r = bsv_open_log();
  ASSERT_NE(r, nullptr);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  constexpr int kPerWriter = 3000;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([w] {
      for (int i = 0; i < kPerWriter; i++) {
        const std::string msg = "w" + std::to_string(w) + " " + std::to_string(i) + std::string(i % 300, '.');
        bsv_log_dispatch(LOG2_INFO, "main", "f", i, "fn", msg.c_str());
      }
    });
  }
  std::thread churn([&] {
    while (!done.load()) {
      bsv_chan *c = bsv_open("log?bsv_rbuf_size=8k", err);
      if (c != nullptr) bsv_close(c);
    }
  });
  std::thread joiner([&] {
    for (std::thread &t : writers) t.join();
    done.store(true);
  });
  Decoder d;
  int last[4] = {-1, -1, -1, -1};
  int read = 0;
  const void *raw;
  for (;;) {
    const bool finished = done.load();
    int n;
    while ((n = bsv_read_raw_log(r, &raw)) > 0) {
      bsv_log_t v;
      ASSERT_EQ(bsv_log_unpack(raw, n, d.v, &v), 0);
      int w = -1, i = -1;
      ASSERT_EQ(sscanf(v.msg, "w%d %d", &w, &i), 2) << v.msg;
      ASSERT_TRUE(w >= 0 && w < 4);
      ASSERT_GT(i, last[w]);
      ASSERT_EQ(strlen(v.msg), std::to_string(w).size() + std::to_string(i).size() + 2 + i % 300);
      last[w] = i;
      read++;
    }
    ASSERT_EQ(n, 0);
    if (finished) break;
  }
  joiner.join();
  churn.join();
  EXPECT_GT(read, 0);
  bsv_close_log(r);
}

}  // namespace
