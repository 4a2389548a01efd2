// Helpers of the transport and server tests: a plain listening socket on
// 127.0.0.1 (or ::1) with an ephemeral port whose connections are accepted on
// demand, a stopwatch, and an environment that ends the network layer (the
// listen thread) when the test program ends.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "libnet/net_ctx.h"
#include "libpal/env/os_time.h"
#include "libpal/network/os_socket.h"

namespace nettest {

// Listens without accepting: connects complete in the backlog, so the peer
// stays silent until accept() is called.
class Listener {
 public:
  explicit Listener(const char *ip = "127.0.0.1")
  {
    os_ipaddr a = {};
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, ip, 0), 1);
    sock_ = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&a));
    EXPECT_NE(sock_, 0u);
    EXPECT_EQ(os_socket_bind(sock_, &a), 1);
    EXPECT_EQ(os_socket_listen(sock_, 64), 1);
    EXPECT_EQ(os_socket_local(sock_, &a), 1);
    port_ = os_ipaddr_port(&a);
  }
  ~Listener()
  {
    if (sock_ != 0) os_socket_exit(sock_);
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  uint16_t port() const { return port_; }

  // The next connection (waiting up to 5 s), or 0.
  uint64_t accept()
  {
    if (os_socket_wait(sock_, OS_SOCKET_WAIT_READ, 5000) != OS_SOCKET_WAIT_READ) return 0;
    return os_socket_accept(sock_, nullptr);
  }

 private:
  uint64_t sock_ = 0;
  uint16_t port_ = 0;
};

// A port nobody listens on: bound, then released.
inline uint16_t closed_port()
{
  Listener l;
  return l.port();
}

inline uint64_t now_ms() { return os_tick_ms(); }

// Stops the listen thread and frees the poller once every test has run, so
// the leak checker sees a clean end.
class NetEnv : public ::testing::Environment {
 public:
  void SetUp() override
  {
    unsetenv("http_proxy");
    os_socket_init_env();
  }
  void TearDown() override { net_lib_exit(); }
};

}  // namespace nettest
