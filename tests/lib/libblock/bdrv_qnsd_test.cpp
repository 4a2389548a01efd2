// The qnsd driver seen from the block layer: which URLs its probe takes, and
// an open that cannot connect, whose reason reaches the caller while the
// URL's password stays out of every log record.
#include <string>

#include "libblock/bd.h"
#include "lib/libblock/bd_test_util.h"
#include "lib/liblog/log2_capture.h"
#include "lib/libnet/libnet_test_util.h"

TEST(BdrvQnsd, ProbeTakesQnpAndQnpsInAnyCase)
{
  bdtest::lib_init();
  const struct {
    const char *url;
    bool qnsd;
  } cases[] = {
      {"qnp://h/x", true},        {"QNP://h/x", true},         {"qnps://u:p@h:7000/x", true},
      {"QnPs://h/x", true},       {"qnpx://h/x", false},       {"qnpsx://h/x", false},
      {"qnp:/x", false},          {"http://h/qnp://x", false}, {"/tmp/qnp://x", false},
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
