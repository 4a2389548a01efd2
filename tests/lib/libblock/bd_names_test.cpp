// Device names that must not be served as something they are not: each is
// refused before anything is opened, with an error code that says why (the
// NBD server answers by it) and a reason that names what is wrong, never a
// secret of the name. Names that use every query key a driver reads still open.
#include <sys/stat.h>

#include <string>

#include "libblock/bd.h"
#include "libblock/bd_cipher.h"
#include "lib/libblock/bd_test_util.h"

namespace {

using bdtest::kRO;
using bdtest::kRW;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

class Names : public testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    bdtest::lib_init();
    file_ = bdtest::scratch("names.img");
    bdtest::write_file(file_, bdtest::pattern(1 << 20, 3));
    dir_ = bdtest::scratch("names_dir");
    mkdir(dir_.c_str(), 0755);
  }
  void SetUp() override { bd_cipher_set_ops(&bdtest::kPlainCipher); }
  void TearDown() override { bd_cipher_set_ops(nullptr); }

  /* {file}, {dir} and {scratch} in a name made real. */
  static std::string expand(std::string name)
  {
    for (const auto &[mark, with] : {std::pair<std::string, std::string>{"{file}", file_},
                                     {"{dir}", dir_},
                                     {"{scratch}", bdtest::scratch_dir()},
                                     {"{key}", kKey}}) {
      for (size_t at; (at = name.find(mark)) != std::string::npos;) name.replace(at, mark.size(), with);
    }
    return name;
  }

  static std::string file_, dir_;
};
std::string Names::file_, Names::dir_;

/* The open's result: the device (closed at the end) or the error record. */
struct Opened {
  Opened(const std::string &name, uint32_t oflag) { dev = bd_open2s(name.c_str(), oflag, nullptr, &err); }
  ~Opened()
  {
    if (dev != nullptr) bd_close(dev);
  }
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
  std::string msg() const { return errp_msg(&err); }
  bd_ctx *dev = nullptr;
  errp_t err{};
};

TEST_F(Names, RefusedWithTheCodeAndTheReason)
{
  struct Row {
    const char *name;
    uint32_t oflag;
    int code;
    const char *reason;
    const char *secret; /* never in the reason */
  };
  const Row rows[] = {
      /* The disk key: one 256-bit key, 64 hex digits. */
      {"{file}?alg=aes&key=abcd", kRO, VERR_INVALID_PARAMETER, "key must be 64 hex digits", "abcd"},
      {"{file}?alg=aes&key=0011223344556677zz", kRO, VERR_INVALID_PARAMETER, "key must be 64 hex digits",
       "0011223344556677zz"},
      {"{file}?alg=aes&key={key}{key}", kRW, VERR_INVALID_PARAMETER, "key must be 64 hex digits", "00112233"},
      {"{file}?alg=aes-xts&key={key}", kRO, VERR_INVALID_PARAMETER, "algorithm: aes-xts (alg must be aes)", "00112233"},
      {"{file}?key={key}", kRO, VERR_INVALID_PARAMETER, "without \"alg\"", "00112233"},
      /* Keys nothing reads, and items that hide the keys after them. */
      {"{file}?vol_ixd=1", kRO, VERR_INVALID_PARAMETER, "unknown query key \"vol_ixd\"", nullptr},
      {"{file}?sector_offset=1& Sector_Size=4096", kRO, VERR_INVALID_PARAMETER, "unknown query key \"Sector_Size\"",
       nullptr},
      {"{file}?size=1M", kRO, VERR_INVALID_PARAMETER, "unknown query key \"size\"", nullptr},
      {"{file}?vol_idx&flags=rw", kRW, VERR_INVALID_PARAMETER, "no value for the query key \"vol_idx\"", nullptr},
      {"{file}?alg=aes&{key}", kRO, VERR_INVALID_PARAMETER, "query item 2 is not key=value", "00112233"},
      {"dev://umem_disk?size=1M&sizes=2M", kRW, VERR_INVALID_PARAMETER, "unknown query key \"sizes\"", nullptr},
      /* The same keys spelled another way: twice with different values, in
       * another case, after a token without "=" that hides them, on a URL
       * whose query goes to no server. */
      {"{file}?vol_idx=1&vol_idx=2", kRO, VERR_INVALID_PARAMETER, "\"vol_idx\" given twice with different values",
       nullptr},
      {"{file}?VOL_IDX=1", kRO, VERR_INVALID_PARAMETER, "unknown query key \"VOL_IDX\"", nullptr},
      {"{file}?vol%5Fidx=1", kRO, VERR_INVALID_PARAMETER, "unknown query key \"vol%5Fidx\"", nullptr},
      {"{file}?&=1", kRO, VERR_INVALID_PARAMETER, "unknown query key \"\"", nullptr},
      /* A number the reader would take for 0 (the whole disk). */
      {"{file}?vol_idx=1;vol_ixd=2", kRO, VERR_INVALID_PARAMETER, "query key \"vol_idx\" takes a whole number",
       nullptr},
      {"{file}?vol_idx=1#part", kRO, VERR_INVALID_PARAMETER, "query key \"vol_idx\" takes a whole number", nullptr},
      {"{file}?vol_idx=two", kRO, VERR_INVALID_PARAMETER, "query key \"vol_idx\" takes a whole number", nullptr},
      {"{file}?vol_idx=4294967297", kRO, VERR_INVALID_PARAMETER, "query key \"vol_idx\" takes a whole number", nullptr},
      {"{file}?sector_offset=0x10", kRO, VERR_INVALID_PARAMETER, "query key \"sector_offset\" takes a whole number",
       nullptr},
      {"http://127.0.0.1:1/x.img?VOL_IDX=2", kRO, VERR_INVALID_PARAMETER,
       "unknown query key \"VOL_IDX\" (query keys are lower case: \"vol_idx\")", nullptr},
      {"http://127.0.0.1:1/x.img?Password=pwd1", kRO, VERR_INVALID_PARAMETER, "\"Password\"", "pwd1"},
      {"http://127.0.0.1:1/x.img?page=1&page=2&vol_idx=1&vol_idx=2", kRO, VERR_INVALID_PARAMETER,
       "\"vol_idx\" given twice", nullptr},
      {"http://127.0.0.1:1/x.img?download&vol_idx=2", kRO, VERR_INVALID_PARAMETER,
       "query item 1 is not key=value: the query key \"vol_idx\" after it would be read by nothing", nullptr},
      {"ftp://127.0.0.1:1/x.img?vol_ixd=1", kRO, VERR_INVALID_PARAMETER, "unknown query key \"vol_ixd\"", nullptr},
      {"qnp://user:pwd1@127.0.0.1:1/x.img?vol_ixd=1", kRO, VERR_INVALID_PARAMETER, "unknown query key \"vol_ixd\"",
       "pwd1"},
      {"{file}?wcache={scratch}/names.cache&wcache=memory", kRO, VERR_INVALID_PARAMETER, "\"wcache\" given twice",
       nullptr},
      /* A cache hands its source's keys on to the source's open. */
      {"{file}?wcache={scratch}/names.cache&vol_ixd=1", kRO, VERR_INVALID_PARAMETER, "unknown query key \"vol_ixd\"",
       nullptr},
      {"///local{file}?vol_ixd=1", kRO, VERR_INVALID_PARAMETER, "unknown query key \"vol_ixd\"", nullptr},
      /* What the name names is not a device. */
      {"{dir}", kRO, VERR_IS_A_DIRECTORY, "names_dir is a directory", nullptr},
      {"{dir}", kRW, VERR_IS_A_DIRECTORY, "names_dir is a directory", nullptr},
      {"file://{dir}", kRO, VERR_IS_A_DIRECTORY, "is a directory", nullptr},
      {"dev://umem_dsk?size=1M", kRO, VERR_FILE_NOT_FOUND,
       "no device \"umem_dsk\": dev:// names umem_disk (RAM disk) or kmem_disk", nullptr},
      {"dev://umem_dsk?size=1M", kRW, VERR_FILE_NOT_FOUND, "no device \"umem_dsk\"", nullptr},
      {"smb://host/share{file}", kRO, VERR_NOT_SUPPORTED, "no driver serves the scheme \"smb\"", nullptr},
      /* Nothing named. */
      {"{scratch}/missing.img", kRO, VERR_FILE_NOT_FOUND, "No such file or directory", nullptr},
      {"{scratch}/missing.img?vol_idx=1", kRO, VERR_FILE_NOT_FOUND, "No such file or directory", nullptr},
      {"///nosuch/disk.img", kRO, VERR_FILE_NOT_FOUND, "'nosuch' does not exist", nullptr},
      /* Option values out of range. */
      {"{file}?vol_idx=3", kRO, VERR_INVALID_PARAMETER, "vol_idx=3 valid values: 1-1", nullptr},
      {"{file}?sector_offset=2048", kRO, VERR_INVALID_PARAMETER, "exceeds device size", nullptr},
      {"dev://umem_disk?size=0", kRW, VERR_INVALID_PARAMETER, "failed to get mem disk size", nullptr},
      {"dev://kmem_disk?size=1M&alg=aes&key={key}", kRO, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption",
       nullptr},
  };
  for (const Row &r : rows) {
    const std::string name = expand(r.name);
    SCOPED_TRACE(name + (r.oflag == kRW ? " read-write" : " read-only"));
    Opened o(name, r.oflag);
    EXPECT_EQ(o.dev, nullptr);
    EXPECT_EQ(o.err.code, r.code) << o.msg();
    EXPECT_NE(o.msg().find(r.reason), std::string::npos) << o.msg();
    if (r.secret != nullptr) {
      EXPECT_EQ(o.msg().find(r.secret), std::string::npos) << o.msg();
    }
  }
}

/* The unknown key is refused before any byte changes: a name that would
 * create a file creates nothing. */
TEST_F(Names, RefusalCreatesNothing)
{
  const std::string path = bdtest::scratch("never/made.img");
  Opened o(path + "?vol_ixd=1", OS_FILE_RDWR | OS_FILE_CREAT);
  EXPECT_EQ(o.dev, nullptr);
  EXPECT_EQ(o.err.code, VERR_INVALID_PARAMETER);
  struct stat st {};
  EXPECT_NE(stat(bdtest::scratch("never").c_str(), &st), 0);
}

/* Every key of the layer and of each driver is taken. Names of remote
 * drivers fail here for want of a server, but not for their keys; a URL's
 * own query keys are its server's. */
TEST_F(Names, EveryKeyADriverReadsIsTaken)
{
  struct Row {
    const char *name;
    uint32_t oflag;
    bool opens;
  };
  const Row rows[] = {
      {"{file}?alg=aes&key={key}&flags=sync&sector_size=512&sector_offset=1&vol_idx=0&connect_timeout=5"
       "&read_timeout=5&write_timeout=5",
       kRW, true},
      {"{file}?vol_idx=1", kRO, true},
      {"{file}? sector_offset =1&&flags=", kRO, true},
      {"{file}?vol_idx=1&vol_idx=1", kRO, true},
      {"{file}?vol_idx=%31&sector_offset=+0", kRO, true},
      {"file://{file}?sector_size=4096", kRO, true},
      {"///local{file}?sector_offset=1", kRO, true},
      {"dev://umem_disk?size=1M&sector_size=4096&alg=aes&key={key}", kRW, true},
      {"dev://kmem_disk?size=1M&read_timeout=3", kRO, true},
      {"qnp://127.0.0.1:1/x.img?pack=lz4&proxy=&proxy_url=&connect_timeout=1", kRO, false},
      {"http://127.0.0.1:1/"
       "x.img?page=2&page=3&proxy=&username=u&password=p&cookie=c&ftpport=-&debug=0&connect_timeout=1&Page",
       kRO, false},
  };
  for (const Row &r : rows) {
    const std::string name = expand(r.name);
    SCOPED_TRACE(name);
    Opened o(name, r.oflag);
    EXPECT_EQ(o.dev != nullptr, r.opens) << o.msg();
    EXPECT_EQ(o.msg().find("query key"), std::string::npos) << o.msg();
    EXPECT_EQ(o.msg().find("query item"), std::string::npos) << o.msg();
  }
}

}  // namespace
