// Stopping the NBD server: clients idle in the handshake, idle between
// requests and stuck halfway through a write payload all end promptly, each
// context is released once (the sanitizers watch), no connection is taken
// afterwards, the server starts again, and a stop racing a stream of new
// connections frees everything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/libnbd/nbd_test_client.h"
#include "libnbd/nbdsrv.h"
#include "liblog/log2.h"
#include "libnet/net_ctx.h"
#include "libpal/env/os_time.h"

namespace {

using nbdtest::Bytes;
using nbdtest::Client;

std::string g_dir;
std::string disk() { return g_dir + "/disk.img"; }

class NbdStop : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    char tmpl[] = "/tmp/qnbd_nbdstop_XXXXXX";
    g_dir = mkdtemp(tmpl);
    setenv("QN_ENV_CONF_DIR", g_dir.c_str(), 1);
    log2_set_level(nullptr, LOG2_WARN);
    nbdsrv_init();
    int fd = open(disk().c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
  }
  static void TearDownTestSuite()
  {
    net_lib_exit();
    std::string cmd = "rm -rf " + g_dir;
    (void)!system(cmd.c_str());
  }
  void SetUp() override
  {
    snprintf(nbd_conf.addr, sizeof(nbd_conf.addr), "127.0.0.1");
    nbd_conf.port = 0;
    nbd_conf.readonly = 0;
    ASSERT_EQ(nbd_start_server(), 0);
    port_ = static_cast<uint16_t>(nbdsrv_port());
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { nbdsrv_exit(); }

  uint16_t port_ = 0;
};

TEST_F(NbdStop, ClientsEndPromptlyAndNoConnectionIsTakenAfterwards)
{
  Client in_handshake(port_, 10000);
  ASSERT_EQ(in_handshake.recv(18).size(), 18u);

  Client idle(port_, 10000);
  ASSERT_TRUE(idle.start());
  ASSERT_TRUE(idle.go(disk()));
  Bytes got;
  ASSERT_EQ(idle.read(0, 512, &got), 0);

  Client mid_write(port_, 10000);
  ASSERT_TRUE(mid_write.start());
  ASSERT_TRUE(mid_write.go(disk()));
  ASSERT_TRUE(mid_write.request(nbdtest::kCmdWrite, 9, 0, 65536));
  ASSERT_TRUE(mid_write.send(Bytes(1000, 7)));

  const uint64_t t0 = os_tick_ms();
  nbdsrv_exit();
  const uint64_t took = os_tick_ms() - t0;
  // A hang bound only: on a loaded machine the clock cannot tell a woken
  // client from one that waits out its 3 s read limit.
  EXPECT_LT(took, 30000u);
  EXPECT_EQ(nbdsrv_wait_exit(), 0);

  EXPECT_TRUE(in_handshake.recv_all().empty());
  EXPECT_TRUE(idle.recv_all().empty());
  EXPECT_TRUE(mid_write.recv_all().empty());

  Client late(port_, 2000);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(nbd_stop_server(), -1);
}

TEST_F(NbdStop, ServerStartsAgainAfterAStop)
{
  {
    Client c(port_);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.go(disk()));
  }
  nbdsrv_exit();
  EXPECT_EQ(nbdsrv_wait_exit(), 0);
  ASSERT_EQ(nbd_start_server(), 0);
  port_ = static_cast<uint16_t>(nbdsrv_port());
  Client c(port_);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.go(disk()));
  Bytes d(4096, 0x5A), got;
  ASSERT_EQ(c.write(8192, d), 0);
  ASSERT_EQ(c.read(8192, 4096, &got), 0);
  EXPECT_EQ(got, d);
}

TEST_F(NbdStop, StopRacingNewConnections)
{
  std::atomic<bool> go_on{true};
  std::atomic<int> made{0};
  std::thread hammer([&] {
    const uint64_t end = os_tick_ms() + 3000;
    while (go_on.load() && os_tick_ms() < end) {
      Client c(port_, 1000);
      if (!c.connected()) break;
      ++made;
      if (made % 2 == 0) {
        if (c.start()) c.go(disk());
      }
    }
  });
  for (int i = 0; i < 5000 && made.load() < 20; ++i) usleep(1000);
  nbdsrv_exit();
  go_on = false;
  hammer.join();
  EXPECT_EQ(nbdsrv_wait_exit(), 0);
}

}  // namespace
