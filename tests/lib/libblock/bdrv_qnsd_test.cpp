// The qnsd driver seen from the block layer: which URLs its probe takes, and
// an open that cannot connect, whose reason reaches the caller while the
// URL's password stays out of every log record.
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "libblock/bd.h"
#include "lib/libblock/bd_test_util.h"
#include "lib/liblog/log2_capture.h"
#include "lib/libnet/libnet_test_util.h"
#include "lib/libqnsd/sd_blob_bytes.h"
#include "libpal/network/os_socket.h"

TEST(BdrvQnsd, ProbeTakesQnpAndQnpsInAnyCase)
{
  bdtest::lib_init();
  const struct {
    const char *url;
    bool qnsd;
  } cases[] = {
      {"qnp://h/x", true},  {"QNP://h/x", true},         {"qnps://u:p@h:7000/x", true},
      {"QnPs://h/x", true}, {"qnpx://h/x", false},       {"qnpsx://h/x", false},
      {"qnp:/x", false},    {"http://h/qnp://x", false}, {"/tmp/qnp://x", false},
  };
  for (const auto &c : cases) EXPECT_EQ(bd_url_drv_type(c.url) == BDRV_QNSD, c.qnsd) << c.url;
}

TEST(BdrvQnsd, FailedConnectReportsWithoutThePassword)
{
  bdtest::lib_init();
  const uint16_t port = nettest::closed_port();
  const std::string url = "qnp://alice:s3cr%40t@127.0.0.1:" + std::to_string(port) + "/img?connect_timeout=1";
  log2test::text_capture cap;
  errp_t err{};
  EXPECT_EQ(bd_open2s(url.c_str(), OS_FILE_RDONLY | OS_FILE_BDEV, nullptr, &err), nullptr);
  EXPECT_NE(err.code, 0);
  EXPECT_TRUE(cap.has("qnsd_cli_connect [")) << cap.all();
  EXPECT_FALSE(cap.has("s3cr")) << cap.all();
}

namespace {

using sdtest::be32;
using sdtest::be64;
using sdtest::Bytes;
using sdtest::named;
using sdtest::text;

/* A qnsd server that answers every request the driver makes, recording
 * (command, file control or extended control code, offset field). */
struct MiniServer {
  nettest::Listener listener;
  std::thread thread;
  std::vector<std::vector<uint64_t>> seen;

  MiniServer()
  {
    thread = std::thread([this] {
      const uint64_t sock = listener.accept();
      if (sock == 0) return;
      auto recv = [&](void *buf, size_t n) {
        size_t got = 0;
        while (got < n) {
          if (os_socket_wait(sock, OS_SOCKET_WAIT_READ, 5000) <= 0) return false;
          const int r = os_socket_recv(sock, static_cast<uint8_t *>(buf) + got, n - got);
          if (r <= 0) return false;
          got += size_t(r);
        }
        return true;
      };
      for (;;) {
        uint8_t head[8];
        if (!recv(head, 8)) break;
        const uint32_t len = (uint32_t(head[5]) << 16) | (uint32_t(head[6]) << 8) | head[7];
        Bytes body(((len + 3) & ~3u) - 4);
        if (!recv(body.data(), body.size())) break;
        /* Fields by a hand walk: u32 "cmd" and u64 "offset" are all this server needs. */
        uint64_t code = 0, offset = 0;
        for (size_t p = 0; p + 4 <= body.size();) {
          const uint32_t w =
              (uint32_t(body[p]) << 24) | (uint32_t(body[p + 1]) << 16) | (uint32_t(body[p + 2]) << 8) | body[p + 3];
          const uint32_t l = w & 0xffffff;
          if (l < 6) break;
          const uint32_t n = (uint32_t(body[p + 4]) << 8) | body[p + 5];
          const std::string name(reinterpret_cast<const char *>(&body[p + 6]), n);
          const size_t d = p + 4 + ((n + 6) & ~3u);
          uint64_t v = 0;
          for (size_t i = d; i < p + l; ++i) v = (v << 8) | body[i];
          if (name == "cmd") code = v;
          if (name == "offset") offset = v;
          p += (l + 3) & ~3u;
        }
        const uint8_t cmd = head[3];
        seen.push_back({cmd, code, offset});
        if (cmd == 2) break;
        std::vector<Bytes> rows = {named(6, "errno", be32(0)), named(4, "errno_str", text(""))};
        switch (cmd) {
          case 1:
            rows.push_back(named(6, "os_type", be32(2)));
            break;
          case 4:
            rows.push_back(named(4, "info", text("ver=[1.8.2]\nplat=[linux]\n")));
            break;
          case 10:
            rows.push_back(named(5, "fd", be64(3)));
            break;
          case 15:
            rows.push_back(named(5, "offset", be64(offset == 0 && code == 0 ? 0 : offset)));
            break;
          case 19:
            rows.push_back(named(6, "type", be32(2)));
            rows.push_back(named(5, "len", be64(1000)));
            rows.push_back(named(5, "offset", be64(77)));
            rows.push_back(named(6, "sector_bytes", be32(4096)));
            rows.push_back(named(4, "info", text("remote")));
            break;
          case 8:
            rows.push_back(named(3, "data", text("1fff")));
            break;
          case 29: /* a packed read: 4096 plain bytes as 5 packed ones */
            rows.push_back(named(6, "len", be32(4096)));
            rows.push_back(named(6, "flags", be32(0)));
            rows.push_back(named(3, "data", Bytes{'z', 'z', 'z', 'z', 'z'}));
            break;
          case 30:
            rows.push_back(named(6, "len", be32(uint32_t(code == 0 ? 4096 : 0))));
            break;
          default:
            break;
        }
        Bytes out = {'Q', 'N', 1, cmd};
        size_t total = 4;
        for (const auto &r : rows) total += r.size();
        Bytes top = be32((2u << 24) | uint32_t(total));
        out.insert(out.end(), top.begin(), top.end());
        for (const auto &r : rows) out.insert(out.end(), r.begin(), r.end());
        os_socket_send(sock, out.data(), out.size());
      }
      os_socket_exit(sock);
    });
  }
  ~MiniServer()
  {
    if (thread.joinable()) thread.join();
  }
  bool saw(uint64_t cmd, uint64_t code = 0) const
  {
    for (const auto &s : seen)
      if (s[0] == cmd && (code == 0 || s[1] == code)) return true;
    return false;
  }
};

}  // namespace

/* The driver's control codes over one open remote file. */
TEST(BdrvQnsd, ControlCodesGoToTheClient)
{
  bdtest::lib_init();
  os_socket_init_env();
  MiniServer srv;
  const std::string url = "qnp://127.0.0.1:" + std::to_string(srv.listener.port()) + "/f";
  errp_t err{};
  bd_ctx *bd = bd_open2s(url.c_str(), OS_FILE_RDWR | OS_FILE_BDEV, nullptr, &err);
  ASSERT_NE(bd, nullptr) << err.msg;
  EXPECT_EQ(bd_size(bd), 1000);
  EXPECT_EQ(bd->type, uint32_t(BD_TYPE_FILE));
  EXPECT_EQ(bd_get_sector_size(bd), 4096); /* the server's, when the URL names none */

  uint32_t u = 99;
  EXPECT_EQ(bd_ioctl(bd, BD_IOCTL_GET_PACK_TYPE, &u, sizeof u), 0);
  EXPECT_EQ(u, 1u); /* lz4, the default codec */
  EXPECT_EQ(bd_ioctl(bd, BD_IOCTL_CHAIN_SUPPORT, &u, sizeof u), 0);
  EXPECT_EQ(u, 1u); /* a 1.8.2 server */
  bd_seek_whence_t sw{0, 500, SEEK_SET};
  EXPECT_EQ(bd_ioctl(bd, BD_IOCTL_SEEK_WHENCE, &sw, sizeof sw), 0);
  EXPECT_EQ(sw.result, 500u);
  uint64_t limit = 0;
  EXPECT_EQ(bd_ioctl(bd, BD_IOCTL_PWRITEX_MAX, &limit, sizeof limit), 0);
  EXPECT_EQ(limit, 0x1fffu);
  EXPECT_TRUE(srv.saw(8, 10110));
  /* Packed transfers go straight through the driver's readz and writez. */
  uint8_t packed[4096] = {};
  uint64_t zlen = 0;
  EXPECT_EQ(bd->drv->readz(bd, bd->handle, 0, packed, sizeof packed, &zlen), 4096);
  EXPECT_EQ(zlen, 5u);
  EXPECT_EQ(memcmp(packed, "zzzzz", 5), 0);
  EXPECT_TRUE(srv.saw(29));
  EXPECT_EQ(bd->drv->writez(bd, bd->handle, 0, packed, 4096, 5), 4096);
  EXPECT_TRUE(srv.saw(30));
  EXPECT_EQ(bd->drv->writez(bd, bd->handle, 0, packed, uint64_t(1) << 32, 5), -1);
  EXPECT_EQ(bd_sync(bd), 0);
  EXPECT_TRUE(srv.saw(14));
  os_file_info_t info{};
  EXPECT_EQ(bd_get_drv_info(bd, &info), 0);
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.offset, 77);
  EXPECT_STREQ(info.media_name, "remote");
  {
    log2test::text_capture cap;
    EXPECT_EQ(bd_ioctl(bd, 99, nullptr, 0), -1);
    EXPECT_EQ(bd_errno(bd), VERR_NOT_SUPPORTED);
    EXPECT_TRUE(cap.has("invliad cmd_code=99")) << cap.all();
  }
  EXPECT_EQ(bd_close(bd), 0);
  srv.thread.join();
  EXPECT_TRUE(srv.saw(11));
  EXPECT_EQ(srv.seen.back()[0], 2u); /* logout last, no reply awaited */
  EXPECT_TRUE(srv.saw(20, 10001));
  EXPECT_TRUE(srv.saw(20, 10002));
}
