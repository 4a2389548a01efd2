/* The qnsd client's frames and request cycle over a socket pair whose other
 * end the test drives byte by byte: the request header, refused replies and
 * what the session does after them (a reply that comes late is never taken
 * for the next answer), the status table, the version gates, and file reads
 * and writes against a scripted peer thread (chunking, replies that claim
 * more than was asked). */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/libqnsd/sd_blob_bytes.h"
#include "libpal/network/os_socket.h"
#include "libqnsd/qnsd_int.h"

namespace {

using sdtest::be32;
using sdtest::Bytes;
using sdtest::named;
using sdtest::text;

/* Waits that only detect a hang: far beyond any healthy run on a loaded
 * machine. */
constexpr int kHangMs = 60000;

/* The peer end: raw bytes in and out. */
struct PeerEnd {
  uint64_t sock = 0;
  void send(const Bytes &b) const
  {
    size_t off = 0;
    while (off < b.size()) {
      os_socket_wait(sock, OS_SOCKET_WAIT_WRITE, kHangMs);
      const int n = os_socket_send(sock, b.data() + off, b.size() - off);
      ASSERT_GE(n, 0);
      off += size_t(n);
    }
  }
  /* Bytes the client may no longer be there to take. */
  void offer(const Bytes &b) const { os_socket_send(sock, b.data(), b.size()); }
  /* Exactly n bytes, or fewer when the client closed (or hung). */
  Bytes recv(size_t n, int wait_ms = kHangMs) const
  {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      if (os_socket_wait(sock, OS_SOCKET_WAIT_READ, wait_ms) <= 0) break;
      const int r = os_socket_recv(sock, b.data() + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    b.resize(got);
    return b;
  }
  /* A whole request frame: header and payload, or empty. */
  Bytes frame() const
  {
    Bytes h = recv(8);
    if (h.size() != 8) return {};
    const uint32_t len = ((uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7]);
    Bytes rest = recv(((len + 3) & ~3u) - 4);
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  }
};

/* A reply frame built from attributes given as bytes; the server names the
 * command it answers. */
Bytes reply(uint8_t version, const std::vector<Bytes> &rows, uint8_t cmd = QNSD_CMD_FLUSH)
{
  Bytes body;
  for (const auto &r : rows) body.insert(body.end(), r.begin(), r.end());
  Bytes f = {'Q', 'N', version, cmd};
  Bytes top = be32((2u << 24) | uint32_t(4 + body.size()));
  f.insert(f.end(), top.begin(), top.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Bytes u32(const std::string &n, uint32_t v) { return named(SD_BLOB_INT32, n, be32(v)); }
Bytes str(const std::string &n, const std::string &v) { return named(SD_BLOB_STRING, n, text(v)); }

/* A session whose transport is one end of a socket pair. */
struct QnsdFrame : ::testing::Test {
  qnsd_cli_ctx *s = nullptr;
  PeerEnd peer;
  errp_t err{};

  void SetUp() override
  {
    os_socket_init_env();
    uint64_t h[2] = {0, 0};
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, h), 1);
    s = qnsd_session_alloc();
    ASSERT_NE(s, nullptr);
    s->errp = &err;
    s->net.handle = h[0];
    s->net.timeout_ms = kHangMs;
    peer.sock = h[1];
    s->block_size = 2 * 1024 * 1024;
    snprintf(s->codec.name, sizeof s->codec.name, "none");
    ASSERT_EQ(zcomp_open_ex(&s->codec), 0);
  }
  void TearDown() override
  {
    qnsd_cli_free(s);
    os_socket_exit(peer.sock);
  }

  /* One request with an "fd" field: status. */
  int request(uint8_t cmd = QNSD_CMD_FLUSH)
  {
    qnsd_req_begin(s);
    sd_blob_put_u64(&s->req, "fd", 7);
    sd_blob_attr *out[2];
    return qnsd_request(s, cmd, qnsd_pol_base, 2, out);
  }
};

}  // namespace

TEST_F(QnsdFrame, RequestFrameIsHeaderThenPayload)
{
  std::thread t([&] { EXPECT_EQ(request(QNSD_CMD_READ), QNSD_OK); });
  const Bytes f = peer.frame();
  const Bytes want = {'Q', 'N', 1, 12, 0x02, 0x00, 0x00, 0x18, 0x85, 0x00, 0x00, 0x14, 0x00, 0x02,
                      'f', 'd', 0, 0,  0,    0,    0,    0,    0,    0,    0,    0,    0,    7};
  EXPECT_EQ(f, want);
  peer.send(reply(2, {u32("errno", 0), str("errno_str", "")}, QNSD_CMD_READ));
  t.join();
  EXPECT_EQ(s->srv_frame_ver, 2);
}

/* Replies that break the frame: each closes the transport, and the next
 * request fails at once without sending anything. */
TEST_F(QnsdFrame, BrokenRepliesCloseTheTransport)
{
  struct Case {
    const char *what;
    Bytes bytes;
    bool close_after;
    int status;
  };
  const Bytes good = reply(1, {u32("errno", 0), str("errno_str", "")});
  Bytes bad_q = good, bad_n = good, short_top = {'Q', 'N', 1, QNSD_CMD_FLUSH, 0x02, 0, 0, 2};
  bad_q[0] = 'X';
  bad_n[1] = 'X';
  Bytes other_cmd = good;
  other_cmd[3] = QNSD_CMD_READ;
  Bytes announced_64 = {'Q', 'N', 1, QNSD_CMD_FLUSH, 0x02, 0, 0, 64};
  announced_64.resize(8 + 20, 0);
  /* The reply twice: the first is read, the second is a reply to nothing. */
  Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  const Case cases[] = {
      {"first magic byte", bad_q, false, QNSD_DATA_ERROR},
      {"second magic byte", bad_n, false, QNSD_DATA_ERROR},
      {"top length below 4", short_top, false, QNSD_DATA_ERROR},
      {"the reply to another command", other_cmd, false, QNSD_DATA_ERROR},
      {"64 bytes announced, 20 sent, silence", announced_64, false, QNSD_DATA_LEN_ERROR},
      {"half a header, then close", Bytes(good.begin(), good.begin() + 5), true, QNSD_DATA_LEN_ERROR},
      {"silence", {}, false, QNSD_TIMEOUT},
      {"close instead of a reply", {}, true, QNSD_TIMEOUT},
      {"a duplicated reply", twice, false, QNSD_DATA_ERROR},
  };
  TearDown();
  for (const auto &c : cases) {
    SetUp();
    s->net.timeout_ms = 3000; /* the silent cases wait this long */
    int st = -1;
    std::thread t([&] { st = request(); });
    EXPECT_EQ(peer.frame().size(), 28u) << c.what;
    peer.send(c.bytes);
    if (c.close_after) os_socket_kill(peer.sock, 1);
    t.join();
    EXPECT_EQ(st, c.status) << c.what;
    EXPECT_FALSE(qnsd_connected(s)) << c.what;
    /* Whatever arrives now is never read: the next request fails at once. */
    if (!c.close_after) peer.offer(good);
    EXPECT_EQ(request(), QNSD_NET_ERROR) << c.what;
    qnsd_cli_set_last_error(s, QNSD_NET_ERROR);
    EXPECT_EQ(err.code, VERR_NET_IO_ERROR) << c.what;
    EXPECT_STREQ(err.msg, "read data net error") << c.what;
    EXPECT_EQ(peer.recv(1, 0).size(), 0u) << c.what; /* the client sent nothing more */
    TearDown();
  }
  SetUp(); /* TearDown of the fixture runs once more */
}

/* A reply that waits before any request was sent (a late or repeated one):
 * the request is not sent, and the session fails from then on. */
TEST_F(QnsdFrame, AReplyBeforeTheRequestClosesTheTransport)
{
  peer.send(reply(1, {u32("errno", 0), str("errno_str", "")}));
  EXPECT_EQ(request(), QNSD_NET_ERROR);
  EXPECT_FALSE(qnsd_connected(s));
  EXPECT_EQ(peer.recv(1, 0).size(), 0u);
}

TEST_F(QnsdFrame, VersionOfFirstReplyStays_ReplyBufferGrowsToPaddedLength)
{
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request(), QNSD_OK);
  });
  const std::string small(10, 'a'), big(1001, 'b');
  const std::pair<uint8_t, std::string> replies[] = {{2, small}, {1, big}, {1, small}};
  uint32_t cap_after_big = 0;
  for (const auto &r : replies) {
    peer.frame();
    peer.send(reply(r.first, {u32("errno", 0), str("errno_str", r.second)}));
  }
  t.join();
  cap_after_big = s->reply_cap;
  EXPECT_EQ(s->srv_frame_ver, 2);
  /* top: 4 + errno (16) + errno_str (16 + 1002 padded to 1004) */
  EXPECT_EQ(cap_after_big, 4u + 16u + 1020u + 4u);
}

TEST_F(QnsdFrame, ServerErrorKeepsItsCodeAndText_StatusTable)
{
  std::thread t([&] { EXPECT_EQ(request(), QNSD_SRV_ERROR); });
  peer.frame();
  peer.send(reply(1, {u32("errno", 2), str("errno_str", "No such file or directory: img")}));
  t.join();
  EXPECT_TRUE(qnsd_connected(s)); /* a whole frame was read: the session goes on */
  const struct {
    int status;
    int code;
    const char *msg;
    const char *name;
  } rows[] = {
      {QNSD_OK, 0, "", "ok"},
      {QNSD_DATA_ERROR, VERR_NET_PROTOCOL_ERROR, "read data content error", "net data error"},
      {QNSD_DATA_LEN_ERROR, VERR_NET_PROTOCOL_ERROR, "read data content error", "data len error"},
      {QNSD_TIMEOUT, VERR_TIMEOUT, "read data timeout", "timeout error"},
      {QNSD_SRV_ERROR, 2, "No such file or directory: img", "qnsd srv error"},
      {QNSD_MEM_ERROR, VERR_NO_MEMORY, "memory allocation failed", "memory error"},
      {QNSD_UNPACK_ERROR, -1, "unkown error=7", "unpack data error"},
      {QNSD_EMPTY_LIST, -1, "unkown error=9", "unkown error"},
  };
  for (const auto &r : rows) {
    qnsd_cli_set_last_error(s, r.status);
    EXPECT_EQ(err.code, r.code) << r.status;
    EXPECT_STREQ(err.msg, r.msg) << r.status;
    EXPECT_STREQ(qnsd_cli_status_name(r.status), r.name);
  }
  EXPECT_STREQ(qnsd_cli_status_name(6), "user stop error");
}

/* Closed gates refuse before anything is sent (the session has no
 * transport, so a request would fail with a network error instead). */
TEST_F(QnsdFrame, VersionGates)
{
  net_close(&s->net);
  struct {
    const char *ver;
    bool ns, pos, chain;
  } flags[] = {{"1.5.2", false, false, false}, {"1.5.3", true, false, false}, {"1.6.3", true, false, false},
               {"1.6.4", true, true, false},   {"1.8.1", true, true, false},  {"1.8.2", true, true, true},
               {"1.10.0", true, true, true}};
  for (const auto &f : flags) {
    qnsd_apply_version(s, f.ver);
    EXPECT_EQ(s->feat_ns_times, f.ns) << f.ver;
    EXPECT_EQ(s->feat_pos_io, f.pos) << f.ver;
    EXPECT_EQ(s->feat_chain_copy, f.chain) << f.ver;
    EXPECT_EQ(qnsd_cli_srv_feature_v182(s), f.chain ? 1 : 0) << f.ver;
  }
  qnsd_file_ctx file{};
  file.kind = QNSD_KIND_FILE;
  file.session = s;
  auto upgrade = [&](const char *func) {
    EXPECT_EQ(err.code, VERR_NOT_IMPLEMENTED) << func;
    EXPECT_STREQ(err.msg, "not supported, please upgrade qnsd to the latest version");
    EXPECT_STREQ(err.func, func);
  };
  qnsd_apply_version(s, "1.6.1");
  EXPECT_EQ(qnsd_cli_bcount_init(&file, 1, 2, 3, "x"), -1);
  upgrade("qnsd_cli_bcount_init");
  EXPECT_EQ(qnsd_cli_pwritex_init(&file, 0, 4096), 0);
  qnsd_apply_version(s, "1.5.8");
  EXPECT_EQ(qnsd_cli_hash_init(&file, 1, 2, 3, "x"), -1);
  upgrade("qnsd_cli_hash_init");
  qnsd_apply_version(s, "1.6.2");
  EXPECT_EQ(qnsd_cli_hash_init(&file, 1024, 2, 3, "x"), -1);
  upgrade("qnsd_cli_hash_init");
  uint64_t limit = 0;
  EXPECT_EQ(qnsd_cli_pwritex_max(&file, &limit), 0);
  EXPECT_EQ(limit, 1023u);
  EXPECT_EQ(qnsd_cli_hash_get2(&file, nullptr, 0), 0);
  EXPECT_EQ(qnsd_cli_hash_get2(&file, &limit, sizeof limit), -1);
  upgrade("qnsd_cli_hash_get2");
  qnsd_apply_version(s, "1.5.1");
  EXPECT_EQ(qnsd_cli_pwritex(&file, 0, 100, 0), -1);
  upgrade("qnsd_cli_pwritex");
  qnsd_apply_version(s, "1.6.6");
  EXPECT_EQ(qnsd_cli_open(s, "/x", OS_FILE_RDONLY | QNSD_OFLAG_VSS), nullptr);
  upgrade("qnsd_cli_open");
  qnsd_apply_version(s, "1.8.1");
  EXPECT_EQ(qnsd_cli_open(s, "/x", OS_FILE_RDONLY | QNSD_OFLAG_CHAIN), nullptr);
  upgrade("qnsd_cli_open");
}

namespace {

/* A scripted peer thread: parses each request with the field table given and
 * answers with the rows the script returns (empty: stop). */
struct Script {
  std::vector<std::vector<uint32_t>> seen; /* per request: cmd, len, offset low word */
};

sd_blob_policy kReq[] = {
    {"fd", SD_BLOB_INT64}, {"len", SD_BLOB_INT32}, {"offset", SD_BLOB_INT64}, {"data", SD_BLOB_BINARY}};

void serve(PeerEnd peer, Script *sc, std::function<std::vector<Bytes>(uint32_t cmd, uint32_t len, size_t i)> fn)
{
  for (size_t i = 0;; ++i) {
    Bytes f = peer.frame();
    if (f.empty()) return;
    sd_blob_attr *out[4];
    sd_blob_parse(kReq, 4, out, f.data() + 8, int64_t(f.size()) - 8);
    const uint32_t len = out[1] ? sd_blob_get_u32(out[1]) : 0;
    const uint32_t off = out[2] ? uint32_t(sd_blob_get_u64(out[2])) : 0xffffffffu;
    sc->seen.push_back({f[3], len, off});
    std::vector<Bytes> rows = fn(f[3], len, i);
    if (rows.empty()) return;
    rows.insert(rows.begin(), {u32("errno", 0), str("errno_str", "")});
    peer.send(reply(1, rows, f[3]));
  }
}

std::vector<Bytes> read_rows(uint32_t n)
{
  return {u32("len", n), u32("flags", 0), named(SD_BLOB_BINARY, "data", Bytes(n, 0x5a))};
}

}  // namespace

TEST_F(QnsdFrame, ReadsGoInBlockSizeChunks_AShortChunkEndsTheRead)
{
  qnsd_apply_version(s, "1.6.4");
  qnsd_file_ctx file{QNSD_KIND_FILE, s, nullptr, 0, 3, 0, 0, 0, 0, 0};
  const uint32_t MiB = 1 << 20;
  std::vector<uint8_t> buf(5 * MiB + 64, 0);
  {
    Script sc;
    std::thread t(serve, peer, &sc, [](uint32_t, uint32_t len, size_t) { return read_rows(len); });
    EXPECT_EQ(qnsd_cli_pread(&file, buf.data(), 5 * MiB, 0), int64_t(5 * MiB));
    os_socket_kill(s->net.handle, 1);
    t.join();
    ASSERT_EQ(sc.seen.size(), 3u);
    const uint32_t want[3][3] = {{29, 2 * MiB, 0}, {29, 2 * MiB, 2 * MiB}, {29, MiB, 4 * MiB}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sc.seen[size_t(i)], std::vector<uint32_t>(want[i], want[i] + 3)) << i;
    EXPECT_EQ(file.pos, 5u * MiB);
  }
}

TEST_F(QnsdFrame, ShortSecondChunkEndsTheRead_SequentialReadUsesCommand12)
{
  qnsd_apply_version(s, "1.6.4");
  qnsd_file_ctx file{QNSD_KIND_FILE, s, nullptr, 0, 3, 0, 0, 0, 0, 0};
  const uint32_t MiB = 1 << 20;
  std::vector<uint8_t> buf(5 * MiB, 0);
  Script sc;
  std::thread t(serve, peer, &sc, [](uint32_t, uint32_t len, size_t i) { return read_rows(i == 1 ? MiB : len); });
  EXPECT_EQ(qnsd_cli_pread(&file, buf.data(), 5 * MiB, -1), int64_t(3 * MiB));
  os_socket_kill(s->net.handle, 1);
  t.join();
  ASSERT_EQ(sc.seen.size(), 2u);
  EXPECT_EQ(sc.seen[0][0], 12u); /* offset -1: the server's position, not 29 */
  EXPECT_EQ(sc.seen[0][2], 0xffffffffu);
}

/* A reply that carries or claims more than was asked fails instead of
 * overrunning the caller's buffer or reporting more than was sent, and ends
 * the session: it answers no question this client asked. */
TEST_F(QnsdFrame, RepliesLargerThanAskedAreRefused)
{
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    qnsd_apply_version(s, "1.6.4");
    qnsd_file_ctx file{QNSD_KIND_FILE, s, nullptr, 0, 3, 0, 0, 0, 0, 0};
    Script sc;
    std::thread t(serve, peer, &sc, [](uint32_t cmd, uint32_t len, size_t) -> std::vector<Bytes> {
      if (cmd == QNSD_CMD_PREAD) return read_rows(len + 100);
      return {u32("len", len + 1)};
    });
    std::vector<uint8_t> heap(4096, 0);
    if (read) {
      EXPECT_EQ(qnsd_cli_pread(&file, heap.data(), 1000, 0), -1);
      EXPECT_EQ(err.code, -1);
      EXPECT_STREQ(err.msg, "unkown error=7");
      EXPECT_EQ(heap[1000], 0);
    } else {
      EXPECT_EQ(qnsd_cli_pwrite(&file, heap.data(), 1000, 0), -1);
      EXPECT_EQ(err.code, VERR_NET_PROTOCOL_ERROR);
    }
    EXPECT_FALSE(qnsd_connected(s));
    if (qnsd_connected(s)) os_socket_kill(s->net.handle, 1);
    t.join();
    TearDown();
    SetUp();
  }
}

/* A packed chunk is handed over as it came, and only when it fits the
 * caller's buffer; its plain length may not exceed what was asked. A reply
 * refused ends the transport. */
TEST_F(QnsdFrame, PackedReadsCopyOnlyWhatFits)
{
  const struct {
    uint32_t plain, packed;
    int64_t result;
  } rows[] = {{100, 60, 100}, {100, 100, 100}, {100, 101, -1}, {100, 250, -1}, {101, 60, -1}};
  TearDown();
  for (const auto &r : rows) {
    SetUp();
    qnsd_apply_version(s, "1.6.4");
    qnsd_file_ctx file{QNSD_KIND_FILE, s, nullptr, 0, 3, 0, 0, 0, 0, 0};
    Script sc;
    std::thread t(serve, peer, &sc, [&](uint32_t, uint32_t, size_t) -> std::vector<Bytes> {
      return {u32("len", r.plain), u32("flags", 0), named(SD_BLOB_BINARY, "data", Bytes(r.packed, 0x33))};
    });
    std::vector<uint8_t> heap(100, 0);
    uint32_t plain = 0, packed = 0;
    EXPECT_EQ(qnsd_cli_preadz(&file, heap.data(), heap.size(), &plain, 4096, &packed), r.result) << r.packed;
    EXPECT_EQ(qnsd_connected(s), r.result > 0) << r.packed;
    if (r.result > 0) {
      EXPECT_EQ(packed, r.packed);
      EXPECT_EQ(heap[r.packed - 1], 0x33);
    }
    if (qnsd_connected(s)) os_socket_kill(s->net.handle, 1);
    t.join();
    EXPECT_EQ(file.pos, 4096u); /* placed at the offset, not moved past the data */
    TearDown();
  }
  SetUp();
}

namespace {

/* A read reply: "len" (when given), flags, and data_len bytes of 0x5a. */
Bytes read_reply(uint8_t cmd, int64_t len, uint32_t data_len)
{
  std::vector<Bytes> rows = {u32("errno", 0), str("errno_str", "")};
  if (len >= 0) rows.push_back(u32("len", uint32_t(len)));
  rows.push_back(u32("flags", 0));
  rows.push_back(named(SD_BLOB_BINARY, "data", Bytes(data_len, 0x5a)));
  return reply(1, rows, cmd);
}

}  // namespace

/* The answer to a read of 4096 bytes at 8192 of a file of 10000 bytes is
 * taken only as a read reply whose "len" names exactly the bytes it carries,
 * no more than asked, fewer only where the file ends. Anything else may be a
 * late answer to an earlier request with the real one still on its way (here
 * it follows 100 ms later, as a peer's delayed segment would): the read
 * fails, the transport ends, and no later request is sent to read it. */
TEST_F(QnsdFrame, AReadReplyMustAnswerItsQuestion)
{
  constexpr uint32_t kAsk = 4096;
  constexpr uint64_t kAt = 8192, kEnd = 10000;
  const uint32_t tail = uint32_t(kEnd - kAt);
  struct Case {
    const char *what;
    Bytes bytes;
    int64_t result;
  };
  const Case cases[] = {
      {"the reply to another command", read_reply(QNSD_CMD_READ, kAsk, kAsk), -1},
      {"no len", read_reply(QNSD_CMD_PREAD, -1, kAsk), -1},
      {"no len and no data", read_reply(QNSD_CMD_PREAD, -1, 0), -1},
      {"more than asked", read_reply(QNSD_CMD_PREAD, kAsk + 512, kAsk + 512), -1},
      {"len above the data", read_reply(QNSD_CMD_PREAD, kAsk, 512), -1},
      {"len below the data", read_reply(QNSD_CMD_PREAD, 512, kAsk), -1},
      {"short before the end", read_reply(QNSD_CMD_PREAD, 512, 512), -1},
      {"nothing before the end", read_reply(QNSD_CMD_PREAD, 0, 0), -1},
      {"short at the end", read_reply(QNSD_CMD_PREAD, tail, tail), int64_t(tail)},
      {"all of it", read_reply(QNSD_CMD_PREAD, kAsk, kAsk), int64_t(kAsk)},
  };
  const Bytes real = read_reply(QNSD_CMD_PREAD, tail, tail);
  TearDown();
  for (const auto &c : cases) {
    SetUp();
    qnsd_apply_version(s, "1.6.4");
    qnsd_file_ctx file{QNSD_KIND_FILE, s, nullptr, 0, 3, 0, 0, 0, 0, 0};
    file.end_known = 1;
    file.end = kEnd;
    std::vector<uint8_t> buf(kAsk, 0);
    std::thread t([&] {
      EXPECT_EQ(peer.frame().size(), 68u) << c.what;
      peer.send(c.bytes);
      if (c.result < 0) {
        usleep(100 * 1000);
        peer.offer(real);
      }
    });
    EXPECT_EQ(qnsd_cli_pread(&file, buf.data(), kAsk, int64_t(kAt)), c.result) << c.what;
    t.join();
    EXPECT_EQ(qnsd_connected(s), c.result >= 0) << c.what;
    if (c.result < 0) {
      EXPECT_NE(err.code, 0) << c.what;
      EXPECT_EQ(qnsd_cli_pread(&file, buf.data(), kAsk, int64_t(kAt)), -1) << c.what;
      EXPECT_EQ(peer.recv(1, 0).size(), 0u) << c.what; /* nothing more was sent */
    } else {
      EXPECT_EQ(buf[size_t(c.result) - 1], 0x5a) << c.what;
    }
    TearDown();
  }
  SetUp();
}

/* Other requests are held against their question too: a seek from the start
 * lands where it was sent, a write or pattern write reports no more than it
 * carried (a newer server's pattern write as a decimal count), every reply
 * names the command it answers and has its rows. Each failure ends the
 * transport. */
TEST_F(QnsdFrame, EveryReplyIsHeldAgainstItsQuestion)
{
  struct Case {
    const char *what;
    std::function<int64_t(qnsd_file_ctx *)> call;
    Bytes bytes;
  };
  auto ok_rows = [](std::vector<Bytes> rows, uint8_t cmd) {
    rows.insert(rows.begin(), {u32("errno", 0), str("errno_str", "")});
    return reply(1, rows, cmd);
  };
  std::vector<uint8_t> data(1000, 1);
  const Case cases[] = {
      {"seek lands elsewhere", [](qnsd_file_ctx *f) { return qnsd_cli_lseek(f, 4096, SEEK_SET); },
       ok_rows({named(SD_BLOB_INT64, "offset", Bytes{0, 0, 0, 0, 0, 0, 0x20, 0})}, QNSD_CMD_SEEK)},
      {"seek answered as a read", [](qnsd_file_ctx *f) { return qnsd_cli_lseek(f, 4096, SEEK_SET); },
       ok_rows({named(SD_BLOB_INT64, "offset", Bytes{0, 0, 0, 0, 0, 0, 0x10, 0})}, QNSD_CMD_READ)},
      {"write reports more than sent",
       [&](qnsd_file_ctx *f) { return qnsd_cli_pwrite(f, data.data(), data.size(), 0); },
       ok_rows({u32("len", 1001)}, QNSD_CMD_PWRITE)},
      {"packed write reports more than sent",
       [&](qnsd_file_ctx *f) { return qnsd_cli_pwritez(f, data.data(), 1000, 1000, 0); },
       ok_rows({u32("len", 1001)}, QNSD_CMD_PWRITE)},
      {"flush answered as a close", [](qnsd_file_ctx *f) { return int64_t(qnsd_cli_fsync(f)); },
       ok_rows({}, QNSD_CMD_CLOSE)},
      {"file information without its rows", [](qnsd_file_ctx *f) { return qnsd_cli_get_size(f); },
       ok_rows({u32("type", 2)}, QNSD_CMD_FINFO)},
      {"pattern write counts more than asked", [](qnsd_file_ctx *f) { return qnsd_cli_pwritex(f, 0, 1000, 0); },
       ok_rows({named(SD_BLOB_BINARY, "data", text("2000"))}, QNSD_CMD_IOCTL2)},
      {"pattern write count not a number", [](qnsd_file_ctx *f) { return qnsd_cli_pwritex(f, 0, 1000, 0); },
       ok_rows({named(SD_BLOB_BINARY, "data", text("12 of 1000"))}, QNSD_CMD_IOCTL2)},
  };
  TearDown();
  for (const auto &c : cases) {
    SetUp();
    qnsd_apply_version(s, "1.6.4");
    qnsd_file_ctx file{QNSD_KIND_FILE, s, nullptr, 0, 3, 0, 0, 0, 0, 0};
    std::thread t([&] {
      EXPECT_GT(peer.frame().size(), 8u) << c.what;
      peer.send(c.bytes);
    });
    EXPECT_EQ(c.call(&file), -1) << c.what;
    t.join();
    EXPECT_EQ(err.code, VERR_NET_PROTOCOL_ERROR) << c.what;
    EXPECT_FALSE(qnsd_connected(s)) << c.what;
    TearDown();
  }
  SetUp();
}
