// The "aff4" block driver without its library: which URLs its probe takes
// (and that the layer gives them to it before any other driver), and that a
// writable open is refused before the library is looked for. The reads go
// through the stand-in library in tests/e2e/aff4_test.py, one qnbd per case,
// since the library is loaded once per process.
#include "libblock/bdrv_aff4.h"

#include <string>

#include "libblock/bd.h"
#include "lib/libblock/bd_test_util.h"
#include "lib/liblog/log2_capture.h"

namespace {

class Aff4Drv : public testing::Test {
 protected:
  static void SetUpTestSuite() { bdtest::lib_init(); }
};

TEST_F(Aff4Drv, ProbeTakesFilePathsEndingInAff4InAnyCase)
{
  struct Case {
    const char *url;
    bool taken;
  } const cases[] = {
      {"x.aff4", true},
      {"/images/Y.AFF4", true},
      {"dir/z.Aff4", true},
      {"file:///images/x.aff4", true},
      {"/images/x.aff4?vol_idx=2", true}, /* the query is not part of the path */
      {"/images/x.aff4?sector_offset=8&alg=aes", true},
      {"x.aff", false},
      {"x.aff4.raw", false},
      {"x.aff4/", false},
      {"aff4", false},
      {"/images/raw.img?name=x.aff4", false}, /* the extension must end the path */
      {"http://host/x.aff4", false},
      {"ftp://host/x.aff4", false},
      {"qnp://host/x.aff4", false},
      {"dev://umem_disk/x.aff4?size=1M", false},
  };
  const bdrv_ops *drv = bdrv_aff4_drv();
  ASSERT_EQ(drv->type, static_cast<uint32_t>(BDRV_AFF4));
  ASSERT_STREQ(drv->name, "aff4");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(drv->probe(c.url, bdtest::kRO, nullptr), c.taken ? 0 : -1);
    /* Registered last, so probed first: no other driver comes before it. */
    if (c.taken) {
      EXPECT_EQ(bd_url_drv_type(c.url), BDRV_AFF4);
    }
  }
}

TEST_F(Aff4Drv, WritableOpensAreRefusedBeforeTheLibraryIsLoaded)
{
  const std::string path = bdtest::scratch("w.aff4");
  bdtest::write_file(path, bdtest::pattern(4096, 1));
  const uint32_t writable[] = {OS_FILE_RDWR, OS_FILE_WRONLY, OS_FILE_RDWR | OS_FILE_CREAT};
  for (uint32_t access : writable) {
    SCOPED_TRACE(access);
    log2test::text_capture log;
    bdtest::Dev dev(path, access | OS_FILE_BDEV);
    EXPECT_FALSE(dev);
    EXPECT_EQ(dev.error(), "Only read-only operations are supported");
    EXPECT_FALSE(log.has("os_dlopen2")) << log.all();
    EXPECT_FALSE(log.has("libaff4")) << log.all();
  }
}

}  // namespace
