// The TCP transport of net_ctx against real peers on 127.0.0.1 and [::1]:
// socat echo, silent and closing peers, time limits with partial counts, the
// stop flag and the abort hook set from another thread (also with no time
// limit), end of stream, and the line readers.
#include "libnet/net_ctx.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/libnet/libnet_test_util.h"
#include "lib/libpal/network/net_test_util.h"

namespace {

/* Upper bounds on waits only detect a hang: far beyond any healthy run on a
 * loaded machine (the lower bounds and error codes say what happened). */
constexpr uint64_t kHangMs = 30000;

using nettest::Listener;
using nettest::now_ms;

[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new nettest::NetEnv);

std::string tcp_url(const char *host, uint16_t port, const char *query = "")
{
  return std::string("tcp://") + host + ":" + std::to_string(port) + query;
}

// A context connected to a Listener, and the listener's side of it.
struct Conn {
  net_ctx nc = {};
  uint64_t peer = 0;
  ~Conn()
  {
    net_close(&nc);
    if (peer != 0) os_socket_exit(peer);
  }
};

void connect_to(Listener &l, Conn &c, int timeout_ms)
{
  errp_t e = {};
  ASSERT_EQ(net_open3(&c.nc, tcp_url("127.0.0.1", l.port()).c_str(), nullptr, &e), 0) << e.msg;
  c.nc.timeout_ms = timeout_ms;  // after the open, which would take 0 from the URL
  c.peer = l.accept();
  ASSERT_NE(c.peer, 0u);
}

void send_all(uint64_t s, const std::string &data)
{
  ASSERT_EQ(os_socket_send(s, data.data(), data.size()), (int)data.size());
}

TEST(NetCtxTcp, EchoThroughSocatOverIpv4AndIpv6)
{
  struct {
    const char *listen, *host;
  } rows[] = {{"TCP4-LISTEN:0,bind=127.0.0.1", "127.0.0.1"}, {"TCP6-LISTEN:0,bind=[::1]", "[::1]"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.host);
    nettest::SocatPeer socat;
    ASSERT_TRUE(socat.start(r.listen)) << socat.ready_line;
    net_ctx nc = {};
    errp_t e = {};
    // A limit that only a hang reaches: 4 MiB through socat is slow under sanitizers and load.
    ASSERT_EQ(net_open3(&nc, tcp_url(r.host, socat.port(), "?read_timeout=120").c_str(), nullptr, &e), 0) << e.msg;
    EXPECT_EQ(nc.type, (uint32_t)NET_TCP_TYPE);
    EXPECT_EQ(nc.timeout_ms, 120000);

    // More than the socket buffers hold, so the write waits for socat to
    // echo while nobody reads: send and receive from two threads.
    std::string out(4 << 20, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 131 + (i >> 12));
    std::string in(out.size(), '\0');
    int got = -2;
    std::thread reader([&] { got = net_read(&nc, in.data(), in.size()); });
    EXPECT_EQ(net_write(&nc, out.data(), out.size()), (int)out.size());
    reader.join();
    EXPECT_EQ(got, (int)in.size()) << nc.err.msg;
    EXPECT_TRUE(in == out);

    EXPECT_EQ(net_close(&nc), 0);
    EXPECT_EQ(nc.handle, 0u);
  }
}

TEST(NetCtxTcp, ReadTimeoutFromUrlIsClampedToOneToSixHundredSeconds)
{
  Listener l;
  struct {
    const char *query;
    int32_t preset, want;
  } rows[] = {
      {"", 0, 15000},  // default
      {"?read_timeout=3", 0, 3000},
      {"?read_timeout=600", 0, 600000},
      {"?read_timeout=601", 0, 15000},  // out of range: the default
      {"?read_timeout=0", 0, 15000},
      {"?read_timeout=-4", 0, 15000},
      {"?read_timeout=3", 250, 250},  // a preset limit is kept
      {"?read_timeout=3", -1, -1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.query);
    net_ctx nc = {};
    nc.timeout_ms = r.preset;
    errp_t e = {};
    ASSERT_EQ(net_open3(&nc, tcp_url("127.0.0.1", l.port(), r.query).c_str(), nullptr, &e), 0) << e.msg;
    EXPECT_EQ(nc.timeout_ms, r.want);
    net_close(&nc);
  }
}

TEST(NetCtxTcp, SilentPeerTimesOutWithinItsLimitPlusOneSlice)
{
  Listener l;
  for (int limit : {0, 450, 700}) {
    SCOPED_TRACE(limit);
    Conn c;
    ASSERT_NO_FATAL_FAILURE(connect_to(l, c, limit));
    char buf[16];
    const uint64_t t0 = now_ms();
    EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), 0);
    const uint64_t took = now_ms() - t0;
    EXPECT_EQ(c.nc.err.code, VERR_TIMEOUT);
    EXPECT_STREQ(c.nc.err.msg, "Timeout.");
    EXPECT_GE(took, (uint64_t)limit);
    EXPECT_LT(took, (uint64_t)limit + kHangMs);
    EXPECT_EQ(c.nc.eof, 0);
  }
}

TEST(NetCtxTcp, TimeoutReturnsPartialCountAndContextStaysUsable)
{
  Listener l;
  Conn c;
  ASSERT_NO_FATAL_FAILURE(connect_to(l, c, 400));
  send_all(c.peer, std::string(40, 'x'));
  char buf[100];
  EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), 40);
  EXPECT_EQ(c.nc.err.code, VERR_TIMEOUT);

  send_all(c.peer, "tail");
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(net_read(&c.nc, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
}

TEST(NetCtxTcp, PeerClosingEndsTheStream)
{
  Listener l;
  Conn c;
  ASSERT_NO_FATAL_FAILURE(connect_to(l, c, 120000));
  send_all(c.peer, std::string(40, 'y'));
  os_socket_exit(c.peer);
  c.peer = 0;

  char buf[100];
  const uint64_t t0 = now_ms();
  EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), 40);
  EXPECT_LT(now_ms() - t0, kHangMs);  // the close is seen, not the 120 s limit
  EXPECT_EQ(c.nc.eof, 1);
  // While eof is set, reads and writes fail at once with -452.
  EXPECT_EQ(net_read(&c.nc, buf, 1), -1);
  EXPECT_EQ(c.nc.err.code, VERR_NET_CONNECTION_RESET);
  EXPECT_STREQ(c.nc.err.msg, "Network dropped connection on reset.");
  EXPECT_EQ(net_write(&c.nc, "z", 1), -1);
  EXPECT_EQ(c.nc.err.code, VERR_NET_CONNECTION_RESET);
  // Closing clears it.
  EXPECT_EQ(net_close(&c.nc), 0);
  EXPECT_EQ(c.nc.eof, 0);
}

// The buffered read: pipelined pieces come out of one receive, large pieces
// bypass the read-ahead, the limit is per byte (a steady slow peer is never
// cut off) and the end of the stream is told once by a short count.
TEST(NetCtxTcp, BufferedReadServesPiecesAndWaitsPerByte)
{
  Listener l;
  Conn c;
  ASSERT_NO_FATAL_FAILURE(connect_to(l, c, 400));
  uint8_t store[64];
  net_rbuf rb = {store, sizeof store, 0, 0};

  send_all(c.peer, "abcdefghij");
  char buf[256] = {};
  ASSERT_EQ(net_read_buffered(&c.nc, &rb, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(rb.len, 10u);  // the rest arrived with the same receive
  ASSERT_EQ(net_read_buffered(&c.nc, &rb, buf, 7), 7);
  EXPECT_EQ(std::string(buf, 7), "defghij");

  // 200 bytes in pieces 150 ms apart: 600 ms in all, more than the 400 ms
  // limit, yet no wait is longer than it.
  std::thread slow([&] {
    for (int i = 0; i < 4; ++i) {
      os_sleep_ms(150);
      send_all(c.peer, std::string(50, static_cast<char>('A' + i)));
    }
  });
  const int got = net_read_buffered(&c.nc, &rb, buf, 200);
  slow.join();
  ASSERT_EQ(got, 200) << c.nc.err.msg;
  EXPECT_EQ(std::string(buf + 150, 50), std::string(50, 'D'));

  // Silence for a whole limit: a short count with -40, the context usable.
  EXPECT_EQ(net_read_buffered(&c.nc, &rb, buf, 4), 0);
  EXPECT_EQ(c.nc.err.code, VERR_TIMEOUT);

  send_all(c.peer, "xy");
  os_socket_exit(c.peer);
  c.peer = 0;
  EXPECT_EQ(net_read_buffered(&c.nc, &rb, buf, 4), 2);
  EXPECT_EQ(c.nc.eof, 1);
  EXPECT_EQ(net_read_buffered(&c.nc, &rb, buf, 1), -1);
  EXPECT_EQ(c.nc.err.code, VERR_NET_CONNECTION_RESET);
}

// Sets a flag from another thread after a pause; the I/O must end within one
// slice of that moment, whatever its own limit (none included).
struct Interrupt {
  const char *what;
  int32_t timeout_ms;
};

class NetCtxInterrupt : public ::testing::TestWithParam<Interrupt> {};

TEST_P(NetCtxInterrupt, StopFlagEndsABlockedRead)
{
  Listener l;
  Conn c;
  ASSERT_NO_FATAL_FAILURE(connect_to(l, c, GetParam().timeout_ms));
  std::atomic<uint64_t> set_at{0};
  std::thread stopper([&] {
    os_sleep_ms(250);
    set_at = now_ms();
    net_stop_set(&c.nc, NET_STOP_REQ);
  });
  char buf[8];
  const int r = net_read(&c.nc, buf, sizeof buf);
  const uint64_t end = now_ms();
  stopper.join();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(c.nc.err.code, VERR_STOPPED);
  EXPECT_LT(end - set_at, kHangMs);
}

TEST_P(NetCtxInterrupt, AbortFlagAndCallbackEndABlockedRead)
{
  Listener l;
  for (bool by_callback : {false, true}) {
    SCOPED_TRACE(by_callback ? "callback" : "flag");
    Conn c;
    ASSERT_NO_FATAL_FAILURE(connect_to(l, c, GetParam().timeout_ms));
    std::atomic<bool> abort_now{false};
    net_abort_ops ops = {};
    ops.user = &abort_now;
    if (by_callback)
      ops.callback = [](void *user, int) -> int { return static_cast<std::atomic<bool> *>(user)->load() ? 1 : 0; };
    c.nc.abort = &ops;
    std::atomic<uint64_t> set_at{0};
    std::thread aborter([&] {
      os_sleep_ms(250);
      set_at = now_ms();
      if (by_callback)
        abort_now = true;
      else
        __atomic_store_n(&ops.abort, 1u, __ATOMIC_RELEASE);
    });
    char buf[8];
    const int r = net_read(&c.nc, buf, sizeof buf);
    const uint64_t end = now_ms();
    aborter.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(c.nc.err.code, VERR_STOPPED);
    EXPECT_LT(end - set_at, kHangMs);
  }
}

TEST_P(NetCtxInterrupt, StopFlagEndsABlockedWrite)
{
  Listener l;
  Conn c;
  ASSERT_NO_FATAL_FAILURE(connect_to(l, c, GetParam().timeout_ms));
  // The peer never reads: the socket buffers fill and the write waits.
  std::vector<char> big(64 << 20, 'w');
  std::atomic<uint64_t> set_at{0};
  std::thread stopper([&] {
    os_sleep_ms(400);
    set_at = now_ms();
    net_stop_set(&c.nc, NET_STOP_REQ);
  });
  const int r = net_write(&c.nc, big.data(), big.size());
  const uint64_t end = now_ms();
  stopper.join();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(c.nc.err.code, VERR_STOPPED);
  EXPECT_LT(end - set_at, kHangMs);
}

INSTANTIATE_TEST_SUITE_P(Limits, NetCtxInterrupt,
                         ::testing::Values(Interrupt{"NoLimit", -1}, Interrupt{"TwoMinutes", 120000}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(NetCtxTcp, WriteToAPeerThatDoesNotReadTimesOutWithPartialCount)
{
  Listener l;
  Conn c;
  ASSERT_NO_FATAL_FAILURE(connect_to(l, c, 600));
  std::vector<char> big(64 << 20, 'w');
  const uint64_t t0 = now_ms();
  const int r = net_write(&c.nc, big.data(), big.size());
  const uint64_t took = now_ms() - t0;
  EXPECT_GT(r, 0);
  EXPECT_LT(r, (int)big.size());
  EXPECT_EQ(c.nc.err.code, VERR_TIMEOUT);
  EXPECT_GE(took, 600u);
  EXPECT_LT(took, 600u + kHangMs);
}

TEST(NetCtxTcp, ResetByPeerIsAnError)
{
  Listener l;
  Conn c;
  ASSERT_NO_FATAL_FAILURE(connect_to(l, c, 2000));
  // An abortive close: the peer's socket goes with RST.
  struct linger lg = {1, 0};
  ASSERT_EQ(setsockopt((int)c.peer - 1, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  os_socket_exit(c.peer);
  c.peer = 0;
  os_sleep_ms(50);
  char buf[4];
  const int r = net_read(&c.nc, buf, sizeof buf);
  EXPECT_LE(r, 0);
  EXPECT_EQ(c.nc.err.code, VERR_NET_CONNECTION_RESET_BY_PEER) << c.nc.err.msg;
}

// Readers over a connected pair: each row feeds bytes and expects the
// results of consecutive calls.
struct ReadRow {
  const char *name;
  std::string input;
  bool cstr;
  size_t size;
  std::vector<std::pair<int, std::string>> calls;
};

TEST(NetCtxReaders, LineAndTextReaders)
{
  const ReadRow rows[] = {
      {"crlf and lf lines", "ab\r\ncd\n", false, 64, {{2, "ab"}, {2, "cd"}, {0, ""}}},
      {"empty lines", std::string("\n\0\r\n", 4), false, 64, {{1, ""}, {1, ""}, {0, ""}}},
      {"nul ends a line", std::string("ab\0cd\n", 6), false, 64, {{2, "ab"}, {2, "cd"}}},
      {"line as long as the buffer is consumed", "abcd\nxy\n", false, 4, {{-1, ""}, {2, "xy"}}},
      {"line one shorter fits", "abc\n", false, 4, {{3, "abc"}}},
      {"unterminated line ends when nothing more comes", "tail", false, 64, {{4, "tail"}, {0, ""}}},
      {"cstr keeps LF", std::string("a\nb\0c\0", 6), true, 64, {{3, "a\nb"}, {1, "c"}}},
      {"cstr empty text", std::string("\0", 1), true, 64, {{1, ""}}},
      {"cstr drops CR", std::string("x\r\ny\0", 5), true, 64, {{3, "x\ny"}}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, pair), 1);
    net_ctx nc = {};
    nc.handle = pair[0];
    nc.timeout_ms = 100;
    ASSERT_EQ(os_socket_send(pair[1], r.input.data(), r.input.size()), (int)r.input.size());
    for (const auto &[want, text] : r.calls) {
      std::vector<char> buf(r.size, '#');
      const int got = r.cstr ? net_read_cstr(&nc, buf.data(), buf.size()) : net_read_line(&nc, buf.data(), buf.size());
      EXPECT_EQ(got, want);
      if (want >= 0) {
        EXPECT_EQ(std::string(buf.data()), text);
      }
    }
    net_close(&nc);
    os_socket_exit(pair[1]);
  }
}

TEST(NetCtxReaders, ByteAndFirstReaders)
{
  uint64_t pair[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, pair), 1);
  net_ctx nc = {};
  nc.handle = pair[0];
  nc.timeout_ms = 100;

  int got = 7;
  EXPECT_EQ(net_read_byte(&nc, &got), 0);  // nothing came
  EXPECT_EQ(got, 0);
  ASSERT_EQ(os_socket_send(pair[1], "\xffhello", 6), 6);
  EXPECT_EQ(net_read_byte(&nc, &got), 255);
  EXPECT_EQ(got, 1);

  // The first byte with the context's limit, the rest with rest_ms, which
  // is restored afterwards.
  char buf[8] = {};
  EXPECT_EQ(net_read_first(&nc, buf, 8, 50), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(nc.err.code, VERR_TIMEOUT);
  EXPECT_EQ(nc.timeout_ms, 100);
  EXPECT_EQ(net_read_first(&nc, buf, 0, 50), 0);
  EXPECT_EQ(net_read_first(&nc, buf, 4, 50), 0);  // nothing came

  os_socket_exit(pair[1]);
  EXPECT_EQ(net_read_first(&nc, buf, 4, 50), 0);  // end of stream found
  EXPECT_EQ(net_read_first(&nc, buf, 4, 50), -1);
  net_close(&nc);
}

}  // namespace
