// A raw NBD client for the server's tests: blocking loopback sockets with a
// receive limit, so a server that stays silent fails the test instead of
// hanging it, and the handshake pieces as plain byte builders.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nbdtest {

constexpr uint64_t kInitMagic = 0x4e42444d41474943ULL;
constexpr uint64_t kOptMagic = 0x49484156454F5054ULL;
constexpr uint64_t kRepMagic = 0x0003e889045565a9ULL;
constexpr uint32_t kReqMagic = 0x25609513u;
constexpr uint32_t kReplyMagic = 0x67446698u;

// Option and command numbers as the protocol fixes them, written out here
// rather than taken from the server's headers.
enum : uint32_t {
  kOptExportName = 1,
  kOptAbort = 2,
  kOptList = 3,
  kOptStartTls = 5,
  kOptInfo = 6,
  kOptGo = 7,
};
enum : uint16_t {
  kCmdRead = 0,
  kCmdWrite = 1,
  kCmdDisc = 2,
  kCmdFlush = 3,
  kCmdTrim = 4,
  kCmdWriteZeroes = 6,
};

using Bytes = std::vector<uint8_t>;

inline void be(Bytes &b, uint64_t v, int n)
{
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint64_t rd(const uint8_t *p, int n)
{
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

struct OptReply {
  uint64_t magic = 0;
  uint32_t opt = 0;
  uint32_t type = 0;
  Bytes data;
  bool ok = false;
  std::string text() const { return std::string(data.begin(), data.end()); }
};

struct Reply {
  uint32_t magic = 0;
  uint32_t error = 0;
  uint64_t handle = 0;
  bool ok = false;
};

class Client {
 public:
  // The receive limit is a hang bound: a loaded machine under the sanitizers
  // may take seconds for a reply (the first zero write makes its buffer).
  // source: the loopback address to connect from (any of 127/8), or null.
  explicit Client(uint16_t port, int recv_ms = 30000, const char *source = nullptr)
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{recv_ms / 1000, (recv_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0) return;
    }
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  }
  ~Client() { close(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close()
  {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const Bytes &b) { return send(b.data(), b.size()); }
  bool send(const void *p, size_t n)
  {
    const auto *c = static_cast<const uint8_t *>(p);
    while (n > 0) {
      ssize_t r = ::send(fd_, c, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Exactly n bytes, or fewer when the peer closed or stayed silent.
  Bytes recv(size_t n)
  {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // True when the server closed the connection (EOF) within the receive limit.
  bool closed_by_peer()
  {
    uint8_t c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0;
  }
  // Everything until the peer closes.
  Bytes recv_all()
  {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  // Greeting, then the client flags.
  bool start(uint32_t cflags = 0x3)
  {
    greeting = recv(18);
    if (greeting.size() != 18) return false;
    Bytes f;
    be(f, cflags, 4);
    return send(f);
  }

  bool option(uint32_t opt, const Bytes &data)
  {
    Bytes b;
    be(b, kOptMagic, 8);
    be(b, opt, 4);
    be(b, data.size(), 4);
    b.insert(b.end(), data.begin(), data.end());
    return send(b);
  }
  OptReply opt_reply()
  {
    OptReply r;
    Bytes h = recv(20);
    if (h.size() != 20) return r;
    r.magic = rd(h.data(), 8);
    r.opt = static_cast<uint32_t>(rd(h.data() + 8, 4));
    r.type = static_cast<uint32_t>(rd(h.data() + 12, 4));
    const uint32_t len = static_cast<uint32_t>(rd(h.data() + 16, 4));
    r.data = recv(len);
    r.ok = r.data.size() == len;
    return r;
  }
  // INFO/GO data: name, then the information requests.
  static Bytes info_data(const std::string &name, const std::vector<uint16_t> &reqs)
  {
    Bytes d;
    be(d, name.size(), 4);
    d.insert(d.end(), name.begin(), name.end());
    be(d, reqs.size(), 2);
    for (uint16_t q : reqs) be(d, q, 2);
    return d;
  }
  // NBD_OPT_GO with no information requests; true on INFO... ACK (the
  // server may add information it was not asked for).
  bool go(const std::string &name, uint64_t *size = nullptr, uint16_t *flags = nullptr)
  {
    if (!option(kOptGo, info_data(name, {}))) return false;
    for (;;) {
      OptReply r = opt_reply();
      if (!r.ok) return false;
      if (r.type == 3) {  // NBD_REP_INFO: the export's size and flags, or another kind (block sizes)
        if (r.data.size() == 12 && rd(r.data.data(), 2) == 0) {
          if (size) *size = rd(r.data.data() + 2, 8);
          if (flags) *flags = static_cast<uint16_t>(rd(r.data.data() + 10, 2));
        }
        continue;
      }
      return r.type == 1;
    }
  }

  bool request(uint16_t type, uint64_t handle, uint64_t from, uint32_t len, uint16_t flags = 0,
               const Bytes *payload = nullptr)
  {
    Bytes b;
    be(b, kReqMagic, 4);
    be(b, flags, 2);
    be(b, type, 2);
    be(b, handle, 8);
    be(b, from, 8);
    be(b, len, 4);
    if (payload != nullptr) b.insert(b.end(), payload->begin(), payload->end());
    return send(b);
  }
  Reply reply()
  {
    Reply r;
    Bytes h = recv(16);
    if (h.size() != 16) return r;
    r.magic = static_cast<uint32_t>(rd(h.data(), 4));
    r.error = static_cast<uint32_t>(rd(h.data() + 4, 4));
    r.handle = rd(h.data() + 8, 8);
    r.ok = r.magic == kReplyMagic;
    return r;
  }
  // Simple helpers for one command round: the reply's error, or -1.
  int64_t write(uint64_t from, const Bytes &data, uint16_t flags = 0)
  {
    if (!request(kCmdWrite, ++handle_, from, static_cast<uint32_t>(data.size()), flags, &data)) return -1;
    Reply r = reply();
    return r.ok && r.handle == handle_ ? r.error : -1;
  }
  int64_t read(uint64_t from, uint32_t len, Bytes *out)
  {
    if (!request(kCmdRead, ++handle_, from, len)) return -1;
    Reply r = reply();
    if (!r.ok || r.handle != handle_) return -1;
    if (r.error == 0) *out = recv(len);
    return r.error;
  }
  int64_t simple(uint16_t type, uint64_t from, uint32_t len, uint16_t flags = 0)
  {
    if (!request(type, ++handle_, from, len, flags)) return -1;
    Reply r = reply();
    return r.ok && r.handle == handle_ ? r.error : -1;
  }

  Bytes greeting;

 private:
  int fd_ = -1;
  bool connected_ = false;
  uint64_t handle_ = 0x1000;
};

}  // namespace nbdtest
