// Device names that must not be served as something they are not: each is
// refused before anything is opened, with an error code that says why (the
// NBD server answers by it) and a reason that names what is wrong, never a
// secret of the name. Names that use every query key a driver reads still open.
#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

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
      {"{file}?vol_idx=3", kRO, VERR_INVALID_PARAMETER, "vol_idx=3 valid values: 0-1", nullptr},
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

/* Every file under dir (a tree), by its path below dir: its bytes. */
void snapshot(const std::string &dir, const std::string &below, std::map<std::string, std::vector<uint8_t>> *files)
{
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*files)[below + name + "/"] = {};
      snapshot(path, below + name + "/", files);
    } else {
      (*files)[below + name] = bdtest::read_file(path);
    }
  }
  closedir(d);
}

std::map<std::string, std::vector<uint8_t>> snapshot(const std::string &dir)
{
  std::map<std::string, std::vector<uint8_t>> files;
  snapshot(dir, "", &files);
  return files;
}

/* A read-write open of a name the layer refuses only once it knows the
 * device's size (the window does not fit it) leaves every file as it was
 * and makes none: not a file the open would create, not the writers that
 * create images (VMDK, qnz, EWF), not a writer resumed after a crash, not a
 * write cache and its project. */
TEST_F(Names, RefusedWriteOpensChangeNoFile)
{
  using Setup = std::function<void(const std::string &dir)>;
  const auto empty = [](const char *name) -> Setup {
    return [name](const std::string &dir) { bdtest::write_file(dir + "/" + name, {}); };
  };
  /* One grain written, the image closed unfinished (a later open resumes it). */
  const Setup vmdk_unfinished = [](const std::string &dir) {
    bdtest::write_file(dir + "/a.vmdk", {});
    bdtest::Dev d(dir + "/a.vmdk?fsize=1048576", kRW);
    ASSERT_TRUE(d) << d.error();
    const auto data = bdtest::pattern(65536, 5);
    ASSERT_EQ(bd_pwrite(d.get(), data.data(), data.size(), 0), 65536);
  };
  /* Three blocks and a record cut short by a writer that died: the next
   * append would cut it off. */
  const Setup qnz_crashed = [](const std::string &dir) {
    {
      bdtest::Dev d(dir + "/a.qnz", kRW | OS_FILE_CREAT);
      ASSERT_TRUE(d) << d.error();
      bd_pack_param_t p{0, 1, 512, 65536};
      ASSERT_EQ(bd_ioctl(d.get(), BD_IOCTL_SET_PACK_PARAM, &p, sizeof p), 0) << bd_strerror(d.get());
      const auto data = bdtest::pattern(65536, 6);
      for (int i = 0; i < 3; i++) ASSERT_EQ(bd_pwrite(d.get(), data.data(), data.size(), -1), 65536) << bd_strerror(d.get());
    }
    FILE *f = fopen((dir + "/a.qnz").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fwrite("\x40\0\0\0cut", 1, 7, f);
    fclose(f);
  };
  const Setup source = [](const std::string &dir) {
    bdtest::write_file(dir + "/src.img", bdtest::pattern(1 << 20, 7));
  };
  struct Row {
    const char *name; /* {d}: the row's directory */
    uint32_t oflag;
    Setup setup;
  };
  const Row rows[] = {
      {"{d}/made.img?sector_offset=1", kRW | OS_FILE_CREAT, empty("other")},
      {"{d}/made.qnz?sector_offset=1", kRW | OS_FILE_CREAT, empty("other")},
      {"{d}/new.vmdk?fsize=1048576&sector_offset=4096", kRW, empty("new.vmdk")},
      {"{d}/a.vmdk?fsize=1048576&sector_offset=4096", kRW, vmdk_unfinished},
      {"{d}/new.vmdk?fsize=1048576&vol_idx=1", kRW, empty("new.vmdk")},
      {"{d}/new.qnz?sector_offset=1", kRW | OS_FILE_CREAT, empty("new.qnz")},
      {"{d}/a.qnz?sector_offset=4096", kRW, qnz_crashed},
      {"{d}/a.qnz?vol_idx=2", kRW, qnz_crashed},
      {"{d}/new.E01?sector_offset=8", kRW | OS_FILE_CREAT, empty("new.E01")},
      {"{d}/src.img?wcache={d}/src.cache&sector_offset=4096", kRW, source},
      {"{d}/src.img?wcache={d}/cache/src.cache&sector_offset=2048", kRW, source},
      {"{d}/src.img?wcache={d}/src.cache&vol_idx=2", kRW, source},
  };
  int n = 0;
  for (const Row &r : rows) {
    const std::string dir = bdtest::scratch("refused" + std::to_string(n++));
    mkdir(dir.c_str(), 0755);
    r.setup(dir);
    std::string name = r.name;
    for (size_t at; (at = name.find("{d}")) != std::string::npos;) name.replace(at, 3, dir);
    SCOPED_TRACE(name);
    const auto before = snapshot(dir);
    ASSERT_FALSE(before.empty());
    {
      Opened o(name, r.oflag);
      EXPECT_EQ(o.dev, nullptr);
      EXPECT_NE(o.err.code, 0) << o.msg();
    }
    const auto after = snapshot(dir);
    std::vector<std::string> changed;
    for (const auto &[path, bytes] : after) {
      const auto it = before.find(path);
      if (it == before.end() || it->second != bytes) changed.push_back(path);
    }
    for (const auto &[path, bytes] : before)
      if (after.count(path) == 0) changed.push_back(path + " (gone)");
    EXPECT_TRUE(changed.empty()) << testing::PrintToString(changed);
  }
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
