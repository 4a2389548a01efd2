// The NBD server over a raw socket: the server runs in this process on
// 127.0.0.1 with a port the system picks, and each test speaks the protocol
// byte by byte: the greeting, every option with its replies and error texts,
// the request checks (flags, range, size cap, read-only), the commands
// against a scratch file, and what must never reach the log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "lib/libblock/bd_test_util.h"
#include "lib/libnbd/nbd_test_client.h"
#include "lib/liblog/log2_capture.h"
#include "libnbd/nbd_int.h"
#include "libnbd/nbdsrv.h"
#include "liblog/log2.h"
#include "liblsblk/lsblk.h"
#include "libnet/net_ctx.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_list.h"

namespace {

using nbdtest::Bytes;
using nbdtest::Client;
using nbdtest::OptReply;
using namespace std::chrono_literals;

constexpr uint64_t kDiskSize = 1 << 20;
constexpr uint32_t kACK = 1, kSERVER = 2, kINFO = 3;
constexpr uint32_t kERR_UNSUP = 0x80000001u, kERR_INVALID = 0x80000003u, kERR_PLATFORM = 0x80000004u,
                   kERR_UNKNOWN = 0x80000006u;
constexpr uint16_t kREAD = nbdtest::kCmdRead, kWRITE = nbdtest::kCmdWrite, kDISC = nbdtest::kCmdDisc,
                   kFLUSH = nbdtest::kCmdFlush, kTRIM = nbdtest::kCmdTrim, kZEROES = nbdtest::kCmdWriteZeroes;

Bytes pattern(size_t n, uint32_t seed)
{
  Bytes v(n);
  std::mt19937 rng(seed);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::string g_dir;

std::string path(const std::string &name) { return g_dir + "/" + name; }

void write_file(const std::string &p, const Bytes &data)
{
  int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

Bytes read_file(const std::string &p, uint64_t off, size_t n)
{
  Bytes b(n);
  int fd = open(p.c_str(), O_RDONLY);
  ssize_t r = pread(fd, b.data(), n, static_cast<off_t>(off));
  close(fd);
  b.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return b;
}

// Open descriptors of this process that point at file p.
int fds_on(const std::string &p)
{
  char want[PATH_MAX];
  if (realpath(p.c_str(), want) == nullptr) return -1;
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = readdir(d)) {
    char link[PATH_MAX];
    const std::string fdp = std::string("/proc/self/fd/") + e->d_name;
    ssize_t r = readlink(fdp.c_str(), link, sizeof(link) - 1);
    if (r <= 0) continue;
    link[r] = '\0';
    if (strcmp(link, want) == 0) ++n;
  }
  closedir(d);
  return n;
}

class NbdProto : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    char tmpl[] = "/tmp/qnbd_nbd_XXXXXX";
    g_dir = mkdtemp(tmpl);
    setenv("QN_ENV_CONF_DIR", g_dir.c_str(), 1);
    log2_set_level(nullptr, LOG2_WARN);
    nbdsrv_init();
    snprintf(nbd_conf.addr, sizeof(nbd_conf.addr), "127.0.0.1");
    nbd_conf.port = 0;
    ASSERT_EQ(nbd_start_server(), 0);
    port_ = static_cast<uint16_t>(nbdsrv_port());
    ASSERT_NE(port_, 0);
  }
  static void TearDownTestSuite()
  {
    nbdsrv_exit();
    EXPECT_EQ(nbdsrv_wait_exit(), 0);
    net_lib_exit();
    std::string cmd = "rm -rf " + g_dir;
    (void)!system(cmd.c_str());
  }
  void SetUp() override
  {
    nbd_conf.readonly = 0;
    data_ = pattern(kDiskSize, 11);
    write_file(path("disk.img"), data_);
  }

  // A connection that has entered transmission on disk.img.
  std::unique_ptr<Client> open_disk(bool readonly, uint16_t *flags = nullptr)
  {
    nbd_conf.readonly = readonly ? 1 : 0;
    auto c = std::make_unique<Client>(port_);
    EXPECT_TRUE(c->start());
    uint64_t size = 0;
    EXPECT_TRUE(c->go(path("disk.img"), &size, flags));
    EXPECT_EQ(size, kDiskSize);
    return c;
  }

  static uint16_t port_;
  Bytes data_;
};
uint16_t NbdProto::port_ = 0;

TEST_F(NbdProto, GreetingIsNewstyleWithNoZeroes)
{
  Client c(port_);
  ASSERT_TRUE(c.connected());
  Bytes g = c.recv(18);
  const Bytes want = {'N', 'B', 'D', 'M', 'A', 'G', 'I', 'C', 'I', 'H', 'A', 'V', 'E', 'O', 'P', 'T', 0x00, 0x03};
  EXPECT_EQ(g, want);
}

TEST_F(NbdProto, ExportNameSendsInfoWithPaddingUnlessNoZeroes)
{
  struct Case {
    uint32_t cflags;
    bool readonly;
    size_t len;
    uint16_t flags;
  } cases[] = {
      {0x3, false, 10, 0x006D},
      {0x1, false, 134, 0x006D},
      {0x0, true, 134, 0x0143},
      {0x2, true, 10, 0x0143},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.cflags);
    nbd_conf.readonly = k.readonly;
    Client c(port_);
    ASSERT_TRUE(c.start(k.cflags));
    const std::string name = path("disk.img");
    ASSERT_TRUE(c.option(nbdtest::kOptExportName, Bytes(name.begin(), name.end())));
    Bytes info = c.recv(k.len);
    ASSERT_EQ(info.size(), k.len);
    EXPECT_EQ(nbdtest::rd(info.data(), 8), kDiskSize);
    EXPECT_EQ(nbdtest::rd(info.data() + 8, 2), k.flags);
    for (size_t i = 10; i < info.size(); ++i) ASSERT_EQ(info[i], 0) << i;
    // Nothing more than that: the next bytes answer our own disconnect.
    ASSERT_TRUE(c.request(kDISC, 1, 0, 0));
    EXPECT_TRUE(c.recv_all().empty());
  }
}

TEST_F(NbdProto, RefusedOptionsAnswerTheirErrorAndNegotiationGoesOn)
{
  struct Case {
    const char *what;
    uint32_t opt;
    Bytes data;
    uint32_t type;
    const char *text;
  };
  Bytes name_too_short;
  nbdtest::be(name_too_short, 100, 4);  // a name of 100 bytes in 8 bytes of data
  nbdtest::be(name_too_short, 0, 4);
  const Case cases[] = {
      {"starttls", nbdtest::kOptStartTls, {}, kERR_PLATFORM, "This nbd-server was compiled without TLS support"},
      {"starttls with data", nbdtest::kOptStartTls, Bytes(7, 'x'), kERR_PLATFORM,
       "This nbd-server was compiled without TLS support"},
      {"unknown", 42, Bytes(3000, 0xEE), kERR_UNSUP, "The given option is unknown to this server implementation"},
      {"structured replies", 8, {}, kERR_UNSUP, "The given option is unknown to this server implementation"},
      {"list with data", nbdtest::kOptList, Bytes(5, 1), kERR_INVALID,
       "NBD_OPT_LIST with nonzero data length is not a valid request"},
      {"info shorter than name", nbdtest::kOptInfo, name_too_short, kERR_INVALID,
       "An OPT_INFO request cannot be smaller than the length of the name + 6"},
      {"go without a name length", nbdtest::kOptGo, Bytes(2, 0), kERR_INVALID,
       "An OPT_INFO request cannot be smaller than the length of the name + 6"},
  };
  Client c(port_);
  ASSERT_TRUE(c.start());
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.option(k.opt, k.data));
    OptReply r = c.opt_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.magic, nbdtest::kRepMagic);
    EXPECT_EQ(r.opt, k.opt);
    EXPECT_EQ(r.type, k.type);
    EXPECT_EQ(r.text(), k.text);
  }
  // Still negotiating, and in step: the export opens and serves.
  ASSERT_TRUE(c.go(path("disk.img")));
  Bytes got;
  ASSERT_EQ(c.read(4096, 512, &got), 0);
  EXPECT_EQ(got, Bytes(data_.begin() + 4096, data_.begin() + 4096 + 512));
}

TEST_F(NbdProto, ListNamesEverySystemDeviceInLowerCaseThenAcks)
{
  std::vector<std::string> want;
  if (char *text = vdev_add()) {
    for (int n = 0;; ++n) {
      char key[32], value[1100];
      snprintf(key, sizeof(key), "dev[%d].name", n);
      if (str_kv_get_bracket(text, key, value, sizeof(value)) != 0) break;
      std::string v = value;
      for (char &ch : v) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      want.push_back(v);
    }
    os_free(text);
  }
  Client c(port_);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.option(nbdtest::kOptList, {}));
  std::vector<std::string> got;
  for (;;) {
    OptReply r = c.opt_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.opt, 3u);
    if (r.type == kACK) {
      EXPECT_TRUE(r.data.empty());
      break;
    }
    ASSERT_EQ(r.type, kSERVER);
    ASSERT_GE(r.data.size(), 4u);
    ASSERT_EQ(nbdtest::rd(r.data.data(), 4), r.data.size() - 4);
    got.emplace_back(r.data.begin() + 4, r.data.end());
  }
  EXPECT_EQ(got, want);
  // LIST does not end the negotiation.
  EXPECT_TRUE(c.go(path("disk.img")));
}

TEST_F(NbdProto, InfoAndGoAnswerExportInfoForEachRequestOrOnce)
{
  struct Case {
    uint32_t opt;
    bool readonly;
    std::vector<uint16_t> reqs;
    int infos;
  } cases[] = {
      {nbdtest::kOptInfo, false, {}, 1},     {nbdtest::kOptInfo, true, {0}, 1},
      {nbdtest::kOptInfo, false, {0, 0}, 2}, {nbdtest::kOptInfo, false, {1, 2, 3}, 1},
      {nbdtest::kOptGo, false, {}, 1},       {nbdtest::kOptGo, true, {3, 0}, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "opt " << k.opt << " reqs " << k.reqs.size());
    nbd_conf.readonly = k.readonly;
    Client c(port_);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.option(k.opt, Client::info_data(path("disk.img"), k.reqs)));
    int infos = 0;
    OptReply r;
    for (;;) {
      r = c.opt_reply();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.opt, k.opt);
      if (r.type != kINFO) break;
      ++infos;
      ASSERT_EQ(r.data.size(), 12u);
      EXPECT_EQ(nbdtest::rd(r.data.data(), 2), 0u);
      EXPECT_EQ(nbdtest::rd(r.data.data() + 2, 8), kDiskSize);
      EXPECT_EQ(nbdtest::rd(r.data.data() + 10, 2), k.readonly ? 0x0143u : 0x006Du);
    }
    EXPECT_EQ(r.type, kACK);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(infos, k.infos);
    if (k.opt == nbdtest::kOptInfo) {
      // INFO leaves the client negotiating.
      ASSERT_TRUE(c.option(nbdtest::kOptStartTls, {}));
      EXPECT_EQ(c.opt_reply().type, kERR_PLATFORM);
    } else {
      Bytes got;
      EXPECT_EQ(c.read(0, 16, &got), 0);
      EXPECT_EQ(got, Bytes(data_.begin(), data_.begin() + 16));
    }
  }
}

// The option's data length bounds every read of it: a request count that
// claims more than the data holds, or bytes after the requests, never take
// bytes of the next option.
TEST_F(NbdProto, InfoReadsNoMoreAndNoLessThanItsDataLength)
{
  struct Case {
    const char *what;
    uint16_t count;
    std::vector<uint16_t> reqs;
    size_t extra;
    int infos;
  } cases[] = {
      {"count beyond the data", 5, {0}, 0, 1},
      {"count beyond the data, odd byte left", 9, {0, 0}, 1, 2},
      {"bytes after the requests", 1, {0}, 7, 1},
      {"no requests, bytes after the count", 0, {}, 3, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = path("disk.img");
    Bytes d;
    nbdtest::be(d, name.size(), 4);
    d.insert(d.end(), name.begin(), name.end());
    nbdtest::be(d, k.count, 2);
    for (uint16_t q : k.reqs) nbdtest::be(d, q, 2);
    d.insert(d.end(), k.extra, 0xAB);
    Client c(port_);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.option(nbdtest::kOptInfo, d));
    int infos = 0;
    OptReply r;
    while ((r = c.opt_reply()).ok && r.type == kINFO) ++infos;
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.type, kACK);
    EXPECT_EQ(infos, k.infos);
    // In step: the next option is read as one.
    ASSERT_TRUE(c.option(nbdtest::kOptStartTls, {}));
    EXPECT_EQ(c.opt_reply().type, kERR_PLATFORM);
  }
}

TEST_F(NbdProto, GoWithBadNameAnswersUnknownAndTheConnectionGoesOn)
{
  Client c(port_);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.option(nbdtest::kOptGo, Client::info_data(path("missing.img"), {0, 0})));
  OptReply r = c.opt_reply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.type, kERR_UNKNOWN);
  EXPECT_FALSE(r.text().empty());
  // A name longer than any device URL is refused the same way.
  ASSERT_TRUE(c.option(nbdtest::kOptGo, Client::info_data(std::string(9000, 'a'), {})));
  r = c.opt_reply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.type, kERR_UNKNOWN);
  ASSERT_TRUE(c.go(path("disk.img")));
  Bytes got;
  ASSERT_EQ(c.read(kDiskSize - 8, 8, &got), 0);
  EXPECT_EQ(got, Bytes(data_.end() - 8, data_.end()));
}

TEST_F(NbdProto, ExportNameWithBadNameClosesWithoutReply)
{
  Client c(port_);
  ASSERT_TRUE(c.start());
  const std::string name = path("missing.img");
  ASSERT_TRUE(c.option(nbdtest::kOptExportName, Bytes(name.begin(), name.end())));
  EXPECT_TRUE(c.recv_all().empty());
}

TEST_F(NbdProto, AbortIsAcknowledgedThenTheConnectionEnds)
{
  for (const Bytes &data : {Bytes{}, Bytes(5, 'x')}) {
    SCOPED_TRACE(data.size());
    Client c(port_);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.option(nbdtest::kOptAbort, data));
    const OptReply r = c.opt_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.magic, nbdtest::kRepMagic);
    EXPECT_EQ(r.opt, nbdtest::kOptAbort);
    EXPECT_EQ(r.type, kACK);
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(c.recv_all().empty());
  }
}

TEST_F(NbdProto, UnknownClientFlagsEndTheConnectionBeforeAnyOption)
{
  for (uint32_t cflags : {0x4u, 0x7u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(cflags);
    Client c(port_);
    ASSERT_TRUE(c.start(cflags));
    c.option(nbdtest::kOptList, {});
    EXPECT_TRUE(c.recv_all().empty());
  }
}

TEST_F(NbdProto, EndlessOptionsEndTheConnection)
{
  // 100,000 unknown options in one stream, their replies drained meanwhile:
  // the server stops answering long before the end and closes.
  Client c(port_, 30000);
  ASSERT_TRUE(c.start());
  size_t replies = 0;
  bool eof = false;
  std::thread reader([&] {
    Bytes all = c.recv_all();
    eof = true;
    for (size_t at = 0; at + 20 <= all.size();) {
      at += 20 + nbdtest::rd(all.data() + at + 16, 4);
      replies++;
    }
  });
  Bytes one;
  nbdtest::be(one, nbdtest::kOptMagic, 8);
  nbdtest::be(one, 42, 4);
  nbdtest::be(one, 0, 4);
  Bytes many;
  for (int i = 0; i < 100000; i++) many.insert(many.end(), one.begin(), one.end());
  c.send(many);  // fails once the server has closed
  ::shutdown(c.fd(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(eof);
  // Without a cap every option would be answered before the end of input.
  EXPECT_LT(replies, 100000u);
}

TEST_F(NbdProto, BadOptionMagicEndsTheConnection)
{
  Client c(port_);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.send(Bytes(16, 0x55)));
  EXPECT_TRUE(c.recv_all().empty());
}

TEST_F(NbdProto, InfoThenExportNameClosesTheFirstDevice)
{
  write_file(path("other.img"), pattern(8192, 3));
  const int before = fds_on(path("disk.img"));
  Client c(port_);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.option(nbdtest::kOptInfo, Client::info_data(path("disk.img"), {})));
  while (c.opt_reply().type == kINFO) {
  }
  EXPECT_EQ(fds_on(path("disk.img")), before + 1);
  const std::string name = path("other.img");
  ASSERT_TRUE(c.option(nbdtest::kOptExportName, Bytes(name.begin(), name.end())));
  Bytes info = c.recv(10);
  ASSERT_EQ(info.size(), 10u);
  EXPECT_EQ(nbdtest::rd(info.data(), 8), 8192u);
  EXPECT_EQ(fds_on(path("disk.img")), before);
}

// After a request with a bad magic nothing in the stream can be placed: a
// write's payload holding well-formed requests must not be served as such.
TEST_F(NbdProto, BadRequestMagicClosesTheConnection)
{
  auto c = open_disk(false);
  log2test::capture_on();
  Bytes bad;
  nbdtest::be(bad, 0x25609514u, 4);  // one bit off
  nbdtest::be(bad, 0, 2);
  nbdtest::be(bad, kWRITE, 2);
  nbdtest::be(bad, 0x77, 8);
  nbdtest::be(bad, 0, 8);
  nbdtest::be(bad, 2 * 28, 4);
  for (int i = 0; i < 2; ++i) {  // the "payload": two well-formed reads
    nbdtest::be(bad, nbdtest::kReqMagic, 4);
    nbdtest::be(bad, 0, 2);
    nbdtest::be(bad, kREAD, 2);
    nbdtest::be(bad, 0x100 + i, 8);
    nbdtest::be(bad, 0, 8);
    nbdtest::be(bad, 512, 4);
  }
  ASSERT_TRUE(c->send(bad));  // in one piece: the server may close at once
  EXPECT_TRUE(c->recv_all().empty()) << "no reply to anything after the bad magic";
  std::string log;
  for (int i = 0; i < 1000 && log.find("not enough magic") == std::string::npos; ++i) {
    usleep(20000);
    for (const auto &l : log2test::take()) log += l.text;
  }
  log2test::capture_off();
  log2_set_level(nullptr, LOG2_WARN);
  EXPECT_NE(log.find("req.magic=0x25609514 NBD_REQUEST_MAGIC=0x25609513\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Protocol error: not enough magic.\n"), std::string::npos) << log;
}

// An export name is a text: one holding a NUL byte is refused, not cut at
// the NUL to open the device its first part names.
TEST_F(NbdProto, ExportNameHoldingANulIsRefused)
{
  const std::string name = path("disk.img") + std::string(1, '\0') + "?vol_idx=1";
  Client c(port_);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.option(nbdtest::kOptGo, Client::info_data(name, {})));
  OptReply r = c.opt_reply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.type, kERR_INVALID);
  EXPECT_EQ(r.text(), "export name holds a NUL byte");
  ASSERT_TRUE(c.go(path("disk.img")));  // the connection goes on

  Client e(port_);
  ASSERT_TRUE(e.start());
  ASSERT_TRUE(e.option(nbdtest::kOptExportName, Bytes(name.begin(), name.end())));
  EXPECT_TRUE(e.recv_all().empty());
}

// A burst of clients larger than a small listen backlog: every one is
// greeted promptly, none is left waiting on a dropped handshake.
TEST_F(NbdProto, BurstOfTwoHundredClientsIsGreeted)
{
  constexpr int kClients = 200;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> fds(kClients);
  std::vector<size_t> got(kClients, 0);
  for (pollfd &p : fds) {
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(p.fd, 0);
    p.events = POLLIN;
    const int r = connect(p.fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
  }
  // A hang bound: a client left waiting is never greeted at all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int greeted = 0;
  while (greeted < kClients && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (int i = 0; i < kClients; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t buf[18];
      const ssize_t n = recv(fds[i].fd, buf, sizeof buf - got[i], 0);
      if (n > 0) got[i] += static_cast<size_t>(n);
      if (n <= 0 || got[i] == sizeof buf) {
        if (got[i] == sizeof buf) ++greeted;
        close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it from now on
      }
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  EXPECT_EQ(greeted, kClients);
}

TEST_F(NbdProto, RequestChecksRefuseBeforeTheDeviceIsTouched)
{
  struct Case {
    const char *what;
    bool readonly;
    uint16_t type;
    uint16_t flags;
    uint64_t from;
    uint32_t len;
    bool payload;
    uint32_t error;
  };
  const uint32_t big = 32u * 1024 * 1024 + 1;
  const Case cases[] = {
      {"unknown flag on write", false, kWRITE, 0x4, 0, 512, true, 22},
      {"unknown flag on read", false, kREAD, 0x4, 0, 512, false, 22},
      {"fua and no-hole are fine", false, kWRITE, 0x3, 512, 512, true, 0},
      {"read past the end", false, kREAD, 0x1, kDiskSize - 10, 20, false, 22},
      {"read from past the end", false, kREAD, 0, kDiskSize + 1, 1, false, 22},
      {"offset that wraps", false, kREAD, 0, UINT64_MAX - 10, 512, false, 22},
      {"write past the end", false, kWRITE, 0, kDiskSize - 100, 200, true, 22},
      {"trim past the end", false, kTRIM, 0, kDiskSize, 1, false, 22},
      {"zeroes past the end", false, kZEROES, 0, kDiskSize - 1, 2, false, 22},
      {"read above the size cap", false, kREAD, 0, 0, big, false, 22},
      {"write above the size cap", false, kWRITE, 0, 0, big, true, 22},
      {"unknown command", false, 9, 0, 0, 512, false, 22},
      {"trim in range", false, kTRIM, 0, 0, 4096, false, 0},
      {"read at the very end", false, kREAD, 0, kDiskSize, 0, false, 0},
      {"read-only write", true, kWRITE, 0, 0, 512, true, 1},
      {"read-only write with fua", true, kWRITE, 0x1, 0, 512, true, 1},
      {"read-only trim", true, kTRIM, 0, 0, 512, false, 1},
      {"read-only zeroes", true, kZEROES, 0, 0, 512, false, 1},
      {"read-only flush", true, kFLUSH, 0, 0, 0, false, 0},
      {"read-only read", true, kREAD, 0, 0, 512, false, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    auto c = open_disk(k.readonly);
    Bytes payload;
    if (k.payload) payload.assign(k.len, 0xC3);
    ASSERT_TRUE(c->request(k.type, 77, k.from, k.len, k.flags, k.payload ? &payload : nullptr));
    nbdtest::Reply r = c->reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.handle, 77u);
    EXPECT_EQ(r.error, k.error);
    if (r.error == 0 && k.type == kREAD) c->recv(k.len);
    // In step afterwards, and the device holds what it held unless the
    // request was a valid write.
    Bytes got;
    ASSERT_EQ(c->read(0, 4096, &got), 0);
    Bytes want(data_.begin(), data_.begin() + 4096);
    if (k.error == 0 && k.type == kWRITE) std::fill(want.begin() + 512, want.begin() + 1024, 0xC3);
    EXPECT_EQ(got, want);
    EXPECT_EQ(read_file(path("disk.img"), 0, kDiskSize).size(), kDiskSize);
  }
}

TEST_F(NbdProto, WritesReachTheFileAndReadBack)
{
  auto c = open_disk(false);
  struct Piece {
    uint64_t from;
    uint32_t len;
    uint16_t flags;
  } pieces[] = {{0, 4096, 0}, {5000, 777, 0x1}, {kDiskSize - 3, 3, 0}, {65536, 256 * 1024, 0x1},
                // The buffer grows while the payload comes in: by doubling, then to the odd length.
                {400000, 600001, 0}};
  Bytes model = data_;
  uint32_t seed = 100;
  for (const Piece &p : pieces) {
    Bytes d = pattern(p.len, seed++);
    ASSERT_EQ(c->write(p.from, d, p.flags), 0);
    std::copy(d.begin(), d.end(), model.begin() + static_cast<long>(p.from));
    // A FUA write is on the file when its reply comes.
    if (p.flags & 0x1) {
      EXPECT_EQ(read_file(path("disk.img"), p.from, p.len), d);
    }
  }
  ASSERT_EQ(c->simple(kFLUSH, 0, 0), 0);
  Bytes got;
  ASSERT_EQ(c->read(0, kDiskSize, &got), 0);
  EXPECT_EQ(got, model);
  EXPECT_EQ(read_file(path("disk.img"), 0, kDiskSize), model);
}

TEST_F(NbdProto, PipelinedRequestsAreServedInOrder)
{
  // Many requests in one send: headers and payloads straddle every read-ahead
  // boundary, and each reply must match its own request.
  auto c = open_disk(false);
  std::mt19937 rng(42);
  Bytes model = data_, blob;
  struct Sent {
    uint16_t type;
    uint64_t handle, from;
    uint32_t len;
  };
  std::vector<Sent> sent;
  for (uint64_t h = 1; h <= 300; ++h) {
    const uint16_t type = h % 3 == 0 ? kREAD : kWRITE;
    const uint32_t len = 1 + rng() % 6000;
    const uint64_t from = rng() % (kDiskSize - len);
    Bytes one;
    nbdtest::be(one, nbdtest::kReqMagic, 4);
    nbdtest::be(one, 0, 2);
    nbdtest::be(one, type, 2);
    nbdtest::be(one, h, 8);
    nbdtest::be(one, from, 8);
    nbdtest::be(one, len, 4);
    if (type == kWRITE) {
      Bytes d = pattern(len, static_cast<uint32_t>(h));
      one.insert(one.end(), d.begin(), d.end());
    }
    blob.insert(blob.end(), one.begin(), one.end());
    sent.push_back({type, h, from, len});
  }
  std::thread writer([&] { c->send(blob); });
  for (const Sent &s : sent) {
    nbdtest::Reply r = c->reply();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.handle, s.handle);
    ASSERT_EQ(r.error, 0u);
    if (s.type == kWRITE) {
      Bytes d = pattern(s.len, static_cast<uint32_t>(s.handle));
      std::copy(d.begin(), d.end(), model.begin() + static_cast<long>(s.from));
    } else {
      ASSERT_EQ(c->recv(s.len),
                Bytes(model.begin() + static_cast<long>(s.from), model.begin() + static_cast<long>(s.from + s.len)));
    }
  }
  writer.join();
  EXPECT_EQ(read_file(path("disk.img"), 0, kDiskSize), model);
}

TEST_F(NbdProto, AnAddressAboveItsBudgetShareGivesWayToOneWithin)
{
  // A payload budget of 1 MiB (a share of 256 KiB per address) and waits of
  // 3 s. 127.0.0.1 sends two WRITEs in part: the first pins 896 KiB of the
  // budget (a byte every half second keeps it within the read limit), the
  // second takes the rest and waits for more. A WRITE from
  // 127.0.0.2 then finds the budget spent: the waiting one, its address
  // above its share, gets none of it (ENOMEM once its rest is sent) and
  // gives back what it holds, the pinning one is closed for the rest, and
  // the WRITE from 127.0.0.2 is acknowledged.
  nbd::cli_budget_set(1u << 20, 3000);
  struct Held {
    uint32_t len, sent;
    uint64_t used;  // the budget held once its part is taken in
  } held[] = {{1u << 20, 600u << 10, 896u << 10}, {384u << 10, 300u << 10, 1u << 20}};
  std::vector<std::unique_ptr<Client>> pins;
  for (const Held &h : held) {
    pins.push_back(open_disk(false));
    Bytes part(h.sent, 0x5A);
    ASSERT_TRUE(pins.back()->request(kWRITE, 7, 0, h.len, 0, &part));
    // A hang bound: the server takes the part in.
    for (int i = 0; i < 3000 && nbd::cli_budget_used() != h.used; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(nbd::cli_budget_used(), h.used);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> dripped{0};
  std::thread drip([&] {
    while (!stop) {
      std::this_thread::sleep_for(500ms);
      if (!stop && pins[0]->send("Z", 1)) ++dripped;
    }
  });
  Client other(port_, 30000, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.start());
  ASSERT_TRUE(other.go(path("disk.img")));
  const Bytes d = pattern(384u << 10, 5);  // 256 KiB of budget: all of its share
  EXPECT_EQ(other.write(0, d), 0);
  stop = true;
  drip.join();
  held[0].sent += dripped;
  EXPECT_TRUE(read_file(path("disk.img"), 0, d.size()) == d) << "the acknowledged write is not on the file";
  std::vector<int64_t> answers;  // the pins' replies once their rests are sent: -1 closed
  for (size_t i = 0; i < pins.size(); ++i) {
    pins[i]->send(Bytes(held[i].len - held[i].sent, 0x5A));
    const nbdtest::Reply r = pins[i]->reply();
    answers.push_back(r.ok ? static_cast<int64_t>(r.error) : -1);
  }
  EXPECT_EQ(answers, (std::vector<int64_t>{-1, 12}));
  nbd::cli_budget_set(nbd::kPayloadBudget, nbd::kBudgetWaitMs);
}

TEST_F(NbdProto, AWriterWithinItsShareGetsThePinnedBudgetWhateverElseHappens)
{
  // A payload budget of 896 KiB (a share of 224 KiB per address).
  // 127.0.0.1 pins all of it with one 1 MiB WRITE sent in part, then a byte
  // every half second. A 256 KiB WRITE from 127.0.0.2 (128 KiB of budget,
  // within its share) must be acknowledged, the pin closed for it, even when:
  // - the pin is fresh (under a second) when the writer starts waiting, and
  //   connections elsewhere open and close all the while, each release
  //   waking the waiter long before the pin is old enough to give way;
  // - the writer's payload comes slowly, so its buffer grows only after a
  //   whole budget wait has passed since the request began.
  struct Case {
    const char *what;
    uint64_t wait_ms;
    bool churn;            // 127.0.0.3 connects and leaves every 50 ms
    uint32_t drip_before;  // the writer drips this many bytes (every 400 ms) before its 128th KiB
  } cases[] = {
      {"a fresh pin while others come and go", 8000, true, 0},
      {"a payload that comes slowly", 3000, false, 10},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    nbd::cli_budget_set(896u << 10, k.wait_ms);
    Client writer(port_, 30000, "127.0.0.2");
    ASSERT_TRUE(writer.connected());
    ASSERT_TRUE(writer.start());
    ASSERT_TRUE(writer.go(path("disk.img")));
    auto pin = open_disk(false);
    const Bytes part(1000u << 10, 0x5A);  // its buffer grows to the whole 1 MiB
    ASSERT_TRUE(pin->request(kWRITE, 7, 0, 1u << 20, 0, &part));
    // A hang bound: the server takes the part in.
    for (int i = 0; i < 3000 && nbd::cli_budget_used() != (896u << 10); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(nbd::cli_budget_used(), 896u << 10);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
      while (!stop) {
        std::this_thread::sleep_for(500ms);
        if (!stop) pin->send("Z", 1);
      }
    });
    std::thread churn([&] {
      while (k.churn && !stop) {
        Client c(port_, 30000, "127.0.0.3");
        std::this_thread::sleep_for(50ms);
      }
    });
    const Bytes d = pattern(256u << 10, 9);
    constexpr size_t kHead = 100u << 10;
    bool sent = writer.request(kWRITE, 21, 0, static_cast<uint32_t>(d.size()), 0, nullptr) &&
                writer.send(d.data(), kHead);
    for (uint32_t i = 0; sent && i < k.drip_before; ++i) {
      std::this_thread::sleep_for(400ms);
      sent = writer.send(d.data() + kHead + i, 1);
    }
    sent = sent && writer.send(d.data() + kHead + k.drip_before, d.size() - kHead - k.drip_before);
    const nbdtest::Reply r = writer.reply();
    stop = true;
    drip.join();
    churn.join();
    EXPECT_TRUE(sent) << "the writer's connection was closed";
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(read_file(path("disk.img"), 0, d.size()) == d) << "the acknowledged write is not on the file";
    pin.reset();
    writer.close();
    // A hang bound: every connection is released, the budget all back.
    for (int i = 0; i < 3000 && nbd::cli_budget_used() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(nbd::cli_budget_used(), 0u);
  }
  nbd::cli_budget_set(nbd::kPayloadBudget, nbd::kBudgetWaitMs);
}

TEST_F(NbdProto, WriteZeroesCoversTheRangeAcrossBufferPieces)
{
  // 100 MiB of zeroes needs two pieces of the 64 MiB zero buffer.
  const uint64_t size = 128ull << 20, from = 1000, len = 100ull << 20;
  {
    int fd = open(path("big.img").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    for (uint64_t off : std::initializer_list<uint64_t>{from - 1, from, (64ull << 20) + from - 1, (64ull << 20) + from,
                                                        from + len - 1, from + len})
      ASSERT_EQ(pwrite(fd, "\xff", 1, static_cast<off_t>(off)), 1);
    close(fd);
  }
  nbd_conf.readonly = 0;
  Client c(port_, 60000);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.go(path("big.img")));
  ASSERT_EQ(c.simple(kZEROES, from, static_cast<uint32_t>(len), 0x1), 0);
  const uint8_t ff = 0xff, zero = 0;
  EXPECT_EQ(read_file(path("big.img"), from - 1, 1), Bytes{ff});
  EXPECT_EQ(read_file(path("big.img"), from, 1), Bytes{zero});
  EXPECT_EQ(read_file(path("big.img"), (64ull << 20) + from - 1, 1), Bytes{zero});
  EXPECT_EQ(read_file(path("big.img"), (64ull << 20) + from, 1), Bytes{zero});
  EXPECT_EQ(read_file(path("big.img"), from + len - 1, 1), Bytes{zero});
  EXPECT_EQ(read_file(path("big.img"), from + len, 1), Bytes{ff});
  unlink(path("big.img").c_str());
}

TEST_F(NbdProto, ServesARamDisk)
{
  Client c(port_);
  ASSERT_TRUE(c.start());
  uint64_t size = 0;
  ASSERT_TRUE(c.go("dev://umem_disk?size=4M", &size));
  EXPECT_EQ(size, 4u << 20);
  Bytes d = pattern(8192, 5), got;
  ASSERT_EQ(c.write(4096, d), 0);
  ASSERT_EQ(c.read(4096, 8192, &got), 0);
  EXPECT_EQ(got, d);
}

TEST_F(NbdProto, ClientsThatLeaveAtOnceAreReleased)
{
  for (int i = 0; i < 40; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    if (i % 3 == 1) c.recv(18);
    if (i % 3 == 2) {
      ASSERT_TRUE(c.start());
      ASSERT_TRUE(c.option(nbdtest::kOptGo, Client::info_data(path("disk.img"), {})));
    }
  }
  auto c = open_disk(true);
  Bytes got;
  ASSERT_EQ(c->read(0, 64, &got), 0);
  EXPECT_EQ(got, Bytes(data_.begin(), data_.begin() + 64));
}

// Every way of writing a key or password that the block layer reads, at the
// most verbose level: no record holds one, in any form.
TEST_F(NbdProto, SecretsOfAnExportNameNeverReachTheLog)
{
  log2test::capture_on();
  log2_set_level(nullptr, LOG2_VERB);
  const std::string names[] = {
      path("missing.img") + "?key=SECRETKEY1&password=SECRETPW1",
      path("disk.img") + "?alg=aes-xts&key=SECRETKEY2",
      "http://u:SECRETPW3@127.0.0.1:1/x.img?password=SECRETPW4",
      path("disk.img") + "?alg=aes&x=1& key=SECRETKEY6",
      path("disk.img") + "?alg=aes&key =SECRETKEY7",
      path("disk.img") + "?alg=aes&x=1#&key=SECRETKEY8",
      "http://user:SECRETPW9#@127.0.0.1:1/x.img",
      path("missing.img") + "? password=SECRETPW10",
      /* "SECRETKEY11", percent-encoded: the decoded key is quoted in the error. */
      path("disk.img") + "?alg=aes&key=%53%45%43%52%45%54%4B%45%59%31%31",
      "http://127.0.0.1:1/x.img?cookie=SECRETCOOKIE12",
      path("disk.img") + "?key=SECRETKEY13&pad=" + std::string(7800, 'p'),
      /* A partition of an encrypted image: the partition reader opens it too. */
      path("disk.img") + "?alg=aes&key=0011223344556677SECRET&vol_idx=1",
      path("disk.img") + "?alg=aes&key=00112233445566778899aabbccddeeff&vol_idx=1",
  };
  for (const std::string &n : names) {
    Client c(port_);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.option(nbdtest::kOptGo, Client::info_data(n, {})));
    ASSERT_TRUE(c.opt_reply().ok);
    ASSERT_TRUE(c.option(nbdtest::kOptExportName, Bytes(n.begin(), n.end())));
    c.recv_all();
  }
  // A name that opens, with a disk key (a query key the file driver does not
  // read, such as a password, is refused).
  const std::string key5 = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";
  bd_cipher_set_ops(&bdtest::kPlainCipher);
  Client c(port_);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.go(path("disk.img") + "?alg=aes&key=" + key5));
  c.close();
  // The connection's thread logs its end after the close record.
  for (int i = 0; i < 1000; ++i) {
    usleep(20000);
    bool closed = false;
    std::lock_guard<std::mutex> lock(log2test::g_mu);
    for (const auto &l : log2test::g_lines)
      if (l.text.find("close [") != std::string::npos && l.text.find(key5) == std::string::npos) closed = true;
    if (closed) break;
  }
  bd_cipher_set_ops(nullptr);
  const auto lines = log2test::take();
  log2test::capture_off();
  log2_set_level(nullptr, LOG2_WARN);
  bool saw_name = false;
  for (const auto &l : lines) {
    EXPECT_EQ(l.text.find("SECRET"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("%53%45"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("0011223344556677"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("5ec7e75e"), std::string::npos) << l.text;
    if (l.text.find("missing.img") != std::string::npos) saw_name = true;
  }
  EXPECT_TRUE(saw_name);
}

// A client's name cannot forge a log line, and one over-long name costs one
// record, not a screenful of errors with stack dumps.
TEST_F(NbdProto, ExportNamesAreLoggedEscapedAndOnce)
{
  log2test::capture_on();
  const std::string forged = path("nothing.img") + "\n12:00:00 CRIT forged line\r\x01";
  const std::string too_long = path("long_") + std::string(8100, 'n') + ".img";
  for (const std::string &n : {forged, too_long}) {
    Client c(port_);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.option(nbdtest::kOptGo, Client::info_data(n, {})));
    const OptReply r = c.opt_reply();
    EXPECT_TRUE(r.ok);
    EXPECT_GE(r.type, 0x80000000u) << "refused";
    c.close();
  }
  // Both names reach the log, then a moment for any second record of one.
  auto logged = [](const char *what) {
    std::lock_guard<std::mutex> lock(log2test::g_mu);
    for (const auto &l : log2test::g_lines)
      if (l.text.find(what) != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !(logged("nothing.img") && logged("long_nnnn")); ++i) usleep(20000);
  usleep(100000);
  const auto lines = log2test::take();
  log2test::capture_off();
  log2_set_level(nullptr, LOG2_WARN);
  int forged_records = 0, long_records = 0;
  for (const auto &l : lines) {
    const std::string body = l.text.substr(0, l.text.size() - 1); /* each record ends with one line feed */
    EXPECT_EQ(body.find('\n'), std::string::npos) << l.text;
    EXPECT_EQ(body.find('\r'), std::string::npos) << l.text;
    if (l.text.find("nothing.img\\n12:00:00 CRIT forged line\\r\\x01") != std::string::npos) forged_records++;
    if (l.text.find("long_nnnn") != std::string::npos) {
      long_records++;
      EXPECT_LT(l.text.size(), 1024u) << "the name is cut in the log";
    }
    EXPECT_EQ(l.text.find("need_size"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("need_len"), std::string::npos) << l.text;
  }
  EXPECT_GE(forged_records, 1);
  EXPECT_EQ(long_records, 1);
}

}  // namespace
