// Device failures as NBD clients see them: a driver registered only here
// ("fault://") fails reads, writes and syncs on demand at a chosen offset,
// with a chosen error code or a short count, and every request of the table
// must get its NBD error while the connection goes on serving.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/libnbd/nbd_test_client.h"
#include "libblock/bd.h"
#include "libblock/bd_int.h"
#include "libnbd/nbdsrv.h"
#include "liblog/log2.h"
#include "libnet/net_ctx.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_time.h"

namespace {

using nbdtest::Bytes;
using nbdtest::Client;

constexpr uint64_t kDiskSize = 1 << 20;
constexpr uint16_t kREAD = nbdtest::kCmdRead, kWRITE = nbdtest::kCmdWrite, kFLUSH = nbdtest::kCmdFlush,
                   kZEROES = nbdtest::kCmdWriteZeroes;
constexpr uint16_t kFUA = 1;
constexpr uint32_t kEPERM = 1, kEIO = 5, kENOMEM = 12, kEINVAL = 22, kENOSPC = 28;

enum class Op { none, read, write, sync };

// What the driver does wrong next: set by the test, read by the server's
// connection thread.
struct Plan {
  std::atomic<Op> op{Op::none};
  std::atomic<uint64_t> at{0};   // the first failing byte
  std::atomic<int> code{0};      // the error, or 0 for a short count
  std::atomic<int> stall_ms{0};    // each read first takes this long (a slow device),
                                   // or until stall_ms is set to 0
  std::atomic<int> stalling{0};    // reads inside the stall now
};
Plan g_plan;

std::mutex g_data_mutex;
std::vector<uint8_t> g_data(kDiskSize);

bool hits(Op op, int64_t offset, uint64_t len)
{
  if (g_plan.op.load() != op) return false;
  const uint64_t at = g_plan.at.load();
  return static_cast<uint64_t>(offset) <= at && at < static_cast<uint64_t>(offset) + len;
}

// A failure: the code into the device's error record and -1; or, with code
// 0, the count up to the failing byte, as a device that ends early.
int64_t fail(bd_ctx *ctx, int64_t offset)
{
  const int code = g_plan.code.load();
  if (code == 0) return static_cast<int64_t>(g_plan.at.load()) - offset;
  BD_ERR(ctx, code, "injected failure");
  return -1;
}

int fault_probe(const char *url, uint32_t, const comm_plugin_ops *)
{
  return strncmp(url, "fault://", 8) == 0 ? 0 : -1;
}

void *fault_open(const char *, bdrv_open_req *req)
{
  req->ctx->size = kDiskSize;
  req->ctx->type = BD_TYPE_BDEV;
  return &g_plan;
}

int fault_close(void *) { return 0; }

int64_t fault_read(bd_ctx *ctx, void *, int64_t offset, void *buf, uint64_t len)
{
  if (const int ms = g_plan.stall_ms.load(); ms > 0) {
    g_plan.stalling++;
    for (const uint64_t end = os_tick_ms() + static_cast<uint64_t>(ms); g_plan.stall_ms.load() > 0 && os_tick_ms() < end;)
      os_sleep_ms(10);
    g_plan.stalling--;
  }
  if (hits(Op::read, offset, len)) return fail(ctx, offset);
  std::lock_guard<std::mutex> guard(g_data_mutex);
  memcpy(buf, g_data.data() + offset, len);
  return static_cast<int64_t>(len);
}

int64_t fault_write(bd_ctx *ctx, void *, int64_t offset, const void *buf, uint64_t len)
{
  if (hits(Op::write, offset, len)) return fail(ctx, offset);
  std::lock_guard<std::mutex> guard(g_data_mutex);
  memcpy(g_data.data() + offset, buf, len);
  return static_cast<int64_t>(len);
}

int fault_ioctl(bd_ctx *ctx, void *, uint32_t code, void *arg, uint32_t arglen)
{
  if (code == BD_IOCTL_SYNC) {
    if (g_plan.op.load() != Op::sync) return 0;
    BD_ERR(ctx, g_plan.code.load(), "injected sync failure");
    return -1;
  }
  return bdrv_basic_ioctl(ctx, "fault", code, arg, arglen);
}

constexpr bdrv_ops kFaultDrv = {
    .type = BDRV_SMIF,
    .plugin = nullptr,
    .name = "fault",
    .probe = fault_probe,
    .open = fault_open,
    .close = fault_close,
    .read = fault_read,
    .readz = nullptr,
    .write = fault_write,
    .writez = nullptr,
    .size = bdrv_fixed_size,
    .ioctl = fault_ioctl,
};

class NbdFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    log2_set_level(nullptr, LOG2_CRIT);
    nbdsrv_init();
    ASSERT_EQ(bd_drv_register(&kFaultDrv), 0);
    snprintf(nbd_conf.addr, sizeof(nbd_conf.addr), "127.0.0.1");
    nbd_conf.port = 0;
    nbd_conf.readonly = 0;
    ASSERT_EQ(nbd_start_server(), 0);
    port_ = static_cast<uint16_t>(nbdsrv_port());
  }
  static void TearDownTestSuite()
  {
    nbdsrv_exit();
    EXPECT_EQ(nbdsrv_wait_exit(), 0);
    net_lib_exit();
  }
  static uint16_t port_;
};
uint16_t NbdFault::port_ = 0;

TEST_F(NbdFault, EachDeviceFailureGetsItsErrorAndTheConnectionGoesOn)
{
  struct Case {
    const char *name;
    Op op;
    uint64_t at;
    int code;       // 0: a short count
    uint16_t type;  // the request
    uint64_t from;
    uint32_t len;
    uint16_t flags;
    uint32_t want;  // the NBD error of the reply
  };
  const Case cases[] = {
      {"read i/o error", Op::read, 4096, VERR_DEV_IO_ERROR, kREAD, 0, 8192, 0, kEIO},
      {"read crc error", Op::read, 4096, VERR_IO_CRC, kREAD, 4096, 512, 0, kEIO},
      {"read denied", Op::read, 0, VERR_ACCESS_DENIED, kREAD, 0, 512, 0, kEPERM},
      {"read out of memory", Op::read, 0, VERR_NO_MEMORY, kREAD, 0, 512, 0, kENOMEM},
      {"read other error", Op::read, 0, VERR_INVALID_PARAMETER, kREAD, 0, 512, 0, kEINVAL},
      // A device that ends early inside its size has lost bytes: the layer's
      // whole-sector read ("middle read failed") is an I/O error.
      {"read ends early", Op::read, 6144, 0, kREAD, 4096, 8192, 0, kEIO},
      {"read beside the fault", Op::read, 65536, VERR_DEV_IO_ERROR, kREAD, 0, 4096, 0, 0},
      {"write disk full", Op::write, 8192, VERR_DISK_FULL, kWRITE, 8192, 4096, 0, kENOSPC},
      {"write denied", Op::write, 0, VERR_ACCESS_DENIED, kWRITE, 0, 512, 0, kEPERM},
      {"write ends early", Op::write, 9216, 0, kWRITE, 8192, 4096, 0, kEINVAL},
      {"write zeroes disk full", Op::write, 12288, VERR_DISK_FULL, kZEROES, 0, 65536, 0, kENOSPC},
      {"write with FUA, sync fails", Op::sync, 0, VERR_DEV_IO_ERROR, kWRITE, 0, 4096, kFUA, kEIO},
      {"flush fails", Op::sync, 0, VERR_DEV_IO_ERROR, kFLUSH, 0, 0, 0, kEIO},
      {"flush fails, disk full", Op::sync, 0, VERR_DISK_FULL, kFLUSH, 0, 0, 0, kENOSPC},
  };
  Client c(port_);
  ASSERT_TRUE(c.start());
  uint64_t size = 0;
  ASSERT_TRUE(c.go("fault://disk", &size));
  ASSERT_EQ(size, kDiskSize);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    g_plan.at = k.at;
    g_plan.code = k.code;
    g_plan.op = k.op;
    int64_t err = -1;
    Bytes out;
    if (k.type == kREAD) {
      err = c.read(k.from, k.len, &out);
    } else if (k.type == kWRITE) {
      err = c.write(k.from, Bytes(k.len, 0xA5), k.flags);
    } else {
      err = c.simple(k.type, k.from, k.len, k.flags);
    }
    EXPECT_EQ(err, static_cast<int64_t>(k.want));
    // The same connection serves the next request once the device recovers.
    g_plan.op = Op::none;
    Bytes good;
    ASSERT_EQ(c.read(0, 4096, &good), 0);
    ASSERT_EQ(good.size(), 4096u);
  }
}

TEST_F(NbdFault, AFailedWriteLeavesTheBytesBeforeIt)
{
  {
    std::lock_guard<std::mutex> guard(g_data_mutex);
    std::fill(g_data.begin(), g_data.end(), 0);
  }
  Client c(port_);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.go("fault://disk"));
  g_plan.at = 20000;
  g_plan.code = VERR_DEV_IO_ERROR;
  g_plan.op = Op::write;
  EXPECT_EQ(c.write(16384, Bytes(8192, 0x5A)), static_cast<int64_t>(kEIO));
  g_plan.op = Op::none;
  // Nothing past the request was touched; what was written reads back as written.
  Bytes after;
  ASSERT_EQ(c.read(24576, 4096, &after), 0);
  EXPECT_EQ(after, Bytes(4096, 0));
  Bytes whole;
  ASSERT_EQ(c.write(16384, Bytes(8192, 0x5A)), 0);
  ASSERT_EQ(c.read(16384, 8192, &whole), 0);
  EXPECT_EQ(whole, Bytes(8192, 0x5A));
}

// A connection busy with a slow device when the server stops is neither
// cancelled nor freed under it: the stop gives up waiting after a second,
// the server does not start again until that client has ended, and its
// context is released once, by its own thread (the sanitizers watch). The
// device stalls a minute, so a stop that waited for it shows even on a
// loaded machine.
TEST_F(NbdFault, AStopLeavesARequestInASlowDeviceToFinish)
{
  Client c(port_, 10000);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.go("fault://disk"));
  g_plan.stall_ms = 60000;
  ASSERT_TRUE(c.request(kREAD, 7, 0, 512));
  for (int i = 0; i < 6000 && g_plan.stalling.load() == 0; i++) os_sleep_ms(10);
  ASSERT_EQ(g_plan.stalling.load(), 1) << "the read is inside the device";
  const uint64_t t0 = os_tick_ms();
  nbdsrv_exit();
  const uint64_t took = os_tick_ms() - t0;
  EXPECT_GE(took, 900u);
  EXPECT_LT(took, 30000u);
  EXPECT_EQ(nbd_start_server(), -1);  // its client is still running
  g_plan.stall_ms = 0;
  int waits = 0;
  while (nbdsrv_wait_exit() != 0 && ++waits < 30) {
  }
  EXPECT_LT(waits, 30);
  // Back in service for whatever runs after.
  ASSERT_EQ(nbd_start_server(), 0);
  port_ = static_cast<uint16_t>(nbdsrv_port());
  Client d(port_);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.go("fault://disk"));
  Bytes got;
  EXPECT_EQ(d.read(0, 512, &got), 0);
}

}  // namespace
