// The socket layer against real peers: socat echo servers over TCP (IPv4 and
// IPv6), UDP and abstract unix sockets; accept, refusal, reset, the
// single-socket wait (also on a descriptor above 1024) and socket options.
#include "libpal/network/os_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "net_test_util.h"

namespace {

using nettest::SocatPeer;

// The address is parsed with port 0 and gets its port afterwards. A parse failure is recorded but
// does not stop the test, so the returned address is then only as good as what the parser left in
// it.
os_ipaddr addr(const char *ip, uint16_t port)
{
  os_ipaddr a = {};
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, ip, 0), 1);
  os_ipaddr_port_set(&a, port);
  return a;
}

// Connects a non-blocking socket, waiting for the handshake as the
// transports do: in progress, writable, connect again.
bool connect_wait(uint64_t s, const os_ipaddr &a)
{
  // A result of 1 means connected at once and skips the wait, 0 means the handshake is still
  // running. The second connect collects the outcome, and anything but 1 from it counts as
  // failure.
  int r = os_socket_connect(s, &a);
  if (r == 0) {
    // Compared with the exact flag because a timeout gives 0 and a refused connection gives -1,
    // and both must end here.
    if (os_socket_wait(s, OS_SOCKET_WAIT_WRITE, 5000) != OS_SOCKET_WAIT_WRITE) return false;
    r = os_socket_connect(s, &a);
  }
  return r == 1;
}

// Sends text and reads the same number of bytes back.
std::string echo(uint64_t s, const std::string &text)
{
  EXPECT_EQ(os_socket_send(s, text.data(), text.size()), (int)text.size());
  std::string got;
  char buf[256];
  // A stream may hand the text back in pieces, for instance 14 bytes as 5 and then 9, so reading
  // goes on until the length is reached. A timeout, an error or an empty receive leaves the loop
  // early, and the short string then fails the caller's comparison.
  while (got.size() < text.size()) {
    if (os_socket_wait(s, OS_SOCKET_WAIT_READ, 5000) != OS_SOCKET_WAIT_READ) break;
    const int n = os_socket_recv(s, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class SocketTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since the environment has to be ready before a
  // socket is made.
  static void SetUpTestSuite() { os_socket_init_env(); }
};

TEST_F(SocketTest, TcpEchoOverIpv4AndIpv6)
{
  // Listening on port 0 lets the system pick a free port, which the test then asks the peer for.
  struct {
    const char *listen, *ip;
    int family;
  } rows[] = {{"TCP4-LISTEN:0,bind=127.0.0.1,fork", "127.0.0.1", OS_SOCKET_FAMILY_IPV4},
              {"TCP6-LISTEN:0,bind=[::1],fork", "::1", OS_SOCKET_FAMILY_IPV6}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.ip);
    SocatPeer peer;
    ASSERT_TRUE(peer.start(r.listen)) << peer.ready_line;
    const uint64_t s = os_socket_init(OS_SOCKET_TCP, r.family);
    ASSERT_NE(s, 0u);
    // 9 is neither of the expected values, so a call that reports success without writing its
    // output is caught.
    uint8_t blocking = 9;
    EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &blocking), 1);
    EXPECT_EQ(blocking, 0);  // non-blocking from creation
    ASSERT_TRUE(connect_wait(s, addr(r.ip, peer.port())));
    EXPECT_EQ(echo(s, "hello over tcp"), "hello over tcp");

    os_ipaddr local;
    ASSERT_EQ(os_socket_local(s, &local), 1);
    char buf[OS_IPADDR_CSTR_MAXN];
    os_ipaddr_ip_cstr(&local, buf, sizeof buf);
    // The expected address goes through the same formatter, so the check does not depend on how an
    // address is spelled. Only the IP text is compared; the local port is picked by the system and
    // just has to be nonzero.
    const os_ipaddr want = addr(r.ip, 0);
    char wbuf[OS_IPADDR_CSTR_MAXN];
    EXPECT_STREQ(buf, os_ipaddr_ip_cstr(&want, wbuf, sizeof wbuf));
    EXPECT_NE(os_ipaddr_port(&local), 0);

    // Nothing pending: a receive gives 0, as does a zero-size one.
    char c;
    EXPECT_EQ(os_socket_recv(s, &c, 1), 0);
    EXPECT_EQ(os_socket_send(s, &c, 0), 0);
    EXPECT_EQ(os_socket_kill(s, 2), 1);
    EXPECT_EQ(os_socket_exit(s), 1);
  }
}

TEST_F(SocketTest, UdpEcho)
{
  // Hold a port with SO_REUSEPORT until socat has bound it too, so that no
  // other process can take it in between.
  const uint64_t hold = os_socket_init(OS_SOCKET_UDP, OS_SOCKET_FAMILY_IPV4);
  ASSERT_NE(hold, 0u);
  const int one = 1;
  // A handle is the descriptor plus one, which leaves 0 free to mean no socket: handle 8 is
  // descriptor 7. The option must be set before the bind, and on both sockets, for the port to be
  // shared.
  ASSERT_EQ(setsockopt((int)hold - 1, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  os_ipaddr a = addr("127.0.0.1", 0);
  ASSERT_EQ(os_socket_bind(hold, &a), 1);
  // Overwrites the port 0 that was asked for with the one the system chose.
  ASSERT_EQ(os_socket_local(hold, &a), 1);
  const uint16_t port = os_ipaddr_port(&a);
  SocatPeer peer;
  ASSERT_TRUE(peer.start("UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,reuseport,fork", "receiving on"));
  // Must happen before the first datagram is sent. While both sockets share the port, the kernel
  // may deliver the datagram to this one, and no echo would come back.
  os_socket_exit(hold);

  const uint64_t u = os_udp_open("127.0.0.1", port);
  ASSERT_NE(u, 0u);
  EXPECT_EQ(os_udp_send(u, "datagram", 8), 8);
  ASSERT_EQ(os_socket_wait(u, OS_SOCKET_WAIT_READ, 5000), OS_SOCKET_WAIT_READ);
  char buf[64];
  // One receive is enough here, unlike on a stream: a datagram arrives whole or not at all.
  ASSERT_EQ(os_socket_recv(u, buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "datagram");
  EXPECT_EQ(os_udp_close(u), 1);

  // The .invalid domain is reserved and never resolves, so the open fails at the name lookup
  // whatever the port.
  EXPECT_EQ(os_udp_open("nonexistent.invalid", 9), 0u);
}

TEST_F(SocketTest, AbstractUnixEcho)
{
  // Abstract names are shared by all processes in a network namespace, so the process id keeps
  // parallel runs apart.
  const std::string name = "qnbd-test-" + std::to_string(getpid());
  SocatPeer peer;
  ASSERT_TRUE(peer.start("ABSTRACT-LISTEN:" + name + ",fork"));
  const uint64_t s = os_socket_init(OS_SOCKET_TYPE_STREAM, OS_SOCKET_FAMILY_UNIX);
  ASSERT_NE(s, 0u);
  os_unixaddr u;
  ASSERT_EQ(os_unixaddr_cstr_set(&u, name.c_str(), 1), 1);
  os_ipaddr a = {};
  os_ipaddr_unix_set(&a, &u);
  // Reaches socat's name only when passed with its exact length.
  ASSERT_TRUE(connect_wait(s, a));
  EXPECT_EQ(echo(s, "abstract"), "abstract");
  os_socket_exit(s);

  // Our own abstract listener reports its exact name back.
  const uint64_t l = os_socket_init(OS_SOCKET_TYPE_STREAM, OS_SOCKET_FAMILY_UNIX);
  // The suffix is needed because socat still holds the plain name, and a second bind to it would
  // fail.
  ASSERT_EQ(os_unixaddr_cstr_set(&u, (name + "-own").c_str(), 1), 1);
  os_ipaddr_unix_set(&a, &u);
  ASSERT_EQ(os_socket_bind(l, &a), 1);
  os_ipaddr local;
  ASSERT_EQ(os_socket_local(l, &local), 1);
  EXPECT_EQ(local.unixaddr.abstract, 1);
  EXPECT_EQ(std::string(local.unixaddr.path), name + "-own");
  os_socket_exit(l);
}

TEST_F(SocketTest, AcceptGivesNonBlockingNoDelaySocketAndFullIpv6Peer)
{
  const uint64_t l = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_FAMILY_IPV6);
  os_ipaddr a = addr("::1", 0);
  ASSERT_EQ(os_socket_bind(l, &a), 1);
  // Starts at 0, so the 1 expected below has to come from the socket.
  int v6only = 0;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(getsockopt((int)l - 1, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 1);
  ASSERT_EQ(os_socket_listen(l, 4), 1);
  ASSERT_EQ(os_socket_local(l, &a), 1);

  EXPECT_EQ(os_socket_accept(l, nullptr), 0u);  // nothing pending
  const uint64_t c = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_FAMILY_IPV6);
  // One thread can do both sides: the kernel completes the handshake for a listening socket with
  // room in its backlog, before accept is called.
  ASSERT_TRUE(connect_wait(c, a));
  ASSERT_EQ(os_socket_wait(l, OS_SOCKET_WAIT_READ, 5000), OS_SOCKET_WAIT_READ);
  os_ipaddr peer = {}, client_local;
  const uint64_t s = os_socket_accept(l, &peer);
  ASSERT_NE(s, 0u);
  ASSERT_EQ(os_socket_local(c, &client_local), 1);
  char p1[OS_IPADDR_CSTR_MAXN], p2[OS_IPADDR_CSTR_MAXN];
  // The peer seen by the accepting side has to be the client's own local address.
  EXPECT_STREQ(os_ipaddr_cstr(&peer, p1, sizeof p1), os_ipaddr_cstr(&client_local, p2, sizeof p2));

  uint8_t blocking = 9, nodelay = 9;
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &blocking), 1);
  EXPECT_EQ(blocking, 0);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &nodelay), 1);
  EXPECT_EQ(nodelay, 1);

  // A reset connection: the receive is an error, not an orderly close.
  struct linger lg = {1, 0};
  // Lingering switched on with a time of zero makes the close send a reset instead of the normal
  // end of stream.
  ASSERT_EQ(setsockopt((int)s - 1, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  os_socket_exit(s);
  // Plain poll() is used because os_socket_wait reports a pending socket error itself, and the
  // error has to be left for the receive below.
  struct pollfd pfd = {(int)c - 1, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);  // poll() leaves the pending error in place
  char b;
  EXPECT_EQ(os_socket_recv(c, &b, 1), -1);
  EXPECT_EQ(errno, ECONNRESET);
  os_socket_exit(c);
  os_socket_exit(l);
}

TEST_F(SocketTest, ConnectToClosedPortIsRefusedByTheWait)
{
  // A bound socket that does not listen keeps the port closed for the test.
  const uint64_t closed = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_FAMILY_IPV4);
  os_ipaddr a = addr("127.0.0.1", 0);
  ASSERT_EQ(os_socket_bind(closed, &a), 1);
  ASSERT_EQ(os_socket_local(closed, &a), 1);

  const uint64_t s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_FAMILY_IPV4);
  const int r = os_socket_connect(s, &a);
  ASSERT_GE(r, -1);
  // Loopback may refuse within the connect call or leave it in progress, and either way the error
  // must be ECONNREFUSED. errno is cleared first so that an older value cannot satisfy the check.
  // An unexpected success, 1, lands in the else branch and fails there.
  if (r == 0) {
    errno = 0;
    EXPECT_EQ(os_socket_wait(s, OS_SOCKET_WAIT_WRITE, 5000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  os_socket_exit(s);
  os_socket_exit(closed);
}

TEST_F(SocketTest, WaitServesDescriptorAbove1024)
{
  ASSERT_TRUE(nettest::allow_fd(1600));
  uint64_t pair[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, pair), 1);
  const uint64_t high = nettest::move_handle(pair[1], 1500);
  // Handle 1025 is descriptor 1024, so a larger handle lies well past the 0 to 1023 that an fd_set
  // can hold.
  ASSERT_GT(high, 1025u);
  EXPECT_EQ(os_socket_wait(high, OS_SOCKET_WAIT_READ, 0), 0);
  // A fresh pair has buffer room but no data, so only the write bit of the two requested comes
  // back.
  EXPECT_EQ(os_socket_wait(high, OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE, 0), OS_SOCKET_WAIT_WRITE);
  ASSERT_EQ(os_socket_send(pair[0], "x", 1), 1);
  EXPECT_EQ(os_socket_wait(high, OS_SOCKET_WAIT_READ, 5000), OS_SOCKET_WAIT_READ);
  char c = 0;
  EXPECT_EQ(os_socket_recv(high, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  os_socket_exit(pair[0]);
  os_socket_exit(high);
  // Handle 0 is no socket and gives -1, distinct from the 0 of a timeout.
  EXPECT_EQ(os_socket_wait(0, OS_SOCKET_WAIT_READ, 0), -1);
}

TEST_F(SocketTest, SendToClosedPeerFailsWithoutSignal)
{
  // Runs in a child process with the default SIGPIPE action, so a raised signal would kill the
  // child instead of letting it exit with 0. Exit code 2 means the pair could not be made, 3 that
  // the send did not fail with EPIPE.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        uint64_t pair[2];
        if (!os_socket_pair(OS_SOCKET_TYPE_STREAM, pair)) _exit(2);
        os_socket_exit(pair[1]);
        _exit(os_socket_send(pair[0], "x", 1) == -1 && errno == EPIPE ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketTest, Controls)
{
  const uint64_t s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_FAMILY_IPV4);
  ASSERT_NE(s, 0u);
  uint8_t flag = 0;
  // The setters take the value itself in the pointer argument, so nullptr means 0, or off. The
  // getters take the address of a variable to fill.
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, reinterpret_cast<void *>(1)), 1);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, nullptr), 1);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &flag), 1);
  EXPECT_EQ(flag, 0);

  // The system caps and doubles buffer sizes: only the direction is checked.
  int64_t size = 0;
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, reinterpret_cast<void *>(65536)), 1);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &size), 1);
  EXPECT_GE(size, 65536);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, reinterpret_cast<void *>(65536)), 1);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &size), 1);
  EXPECT_GE(size, 65536);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, reinterpret_cast<void *>(1)), 1);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPALIVE, reinterpret_cast<void *>(1)), 1);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_KEEPINTVL, reinterpret_cast<void *>(5)), 1);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_KEEPCNT, reinterpret_cast<void *>(3)), 1);

  // Unknown codes, missing outputs and unreadable groups give 0.
  EXPECT_EQ(os_socket_ctrl(s, 11, nullptr), 0);
  EXPECT_EQ(os_socket_ctrl(s, 14, nullptr), 0);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, nullptr), 0);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, nullptr), 0);
  EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, const_cast<char *>("not.a.group")), 0);
  os_socket_exit(s);

  // Invalid type codes are refused before any socket is made.
  EXPECT_EQ(os_socket_init(0x400 | OS_SOCKET_PROTO_TCP, OS_SOCKET_FAMILY_IPV4), 0u);
  EXPECT_EQ(os_socket_init(OS_SOCKET_TYPE_STREAM | 9, OS_SOCKET_FAMILY_IPV4), 0u);
}

}  // namespace
