// The http driver against a web server whose replies are the input: the
// driver opens a URL through the block layer (the length probe), then reads
// ranges of it, each read one ranged transfer. Every connection libcurl
// makes reaches the harness through a SOCKS5 proxy on a local socket in the
// memory folder (libcurl takes ALL_PROXY from the environment where the URL
// names no proxy), which answers one request per connection with the next
// reply and then closes, so a reply shorter than it claims ends at once.
//
// Input: a flags byte (the URL's form), a count of reads and their offset
// and length bytes, then the replies: a u32 length and that many bytes each.
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_peer.h"
#include "libblock/bd.h"

namespace {

int g_listen = -1;

/* A whole read from a blocking socket: false when the other end closed. */
bool read_n(int fd, void *buf, size_t n)
{
  auto *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void *buf, size_t n)
{
  const auto *p = static_cast<const uint8_t *>(buf);
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

/* The SOCKS5 greeting and connect request, answered "granted": the port
 * the client asked for, or -1. */
int socks_accept(int fd)
{
  uint8_t b[262];
  if (!read_n(fd, b, 2) || b[0] != 5 || !read_n(fd, b + 2, b[1])) return -1;
  const uint8_t hello[] = {5, 0};
  if (!write_all(fd, hello, sizeof hello)) return -1;
  if (!read_n(fd, b, 4) || b[0] != 5 || b[1] != 1) return -1;
  size_t addr = 0;
  if (b[3] == 1) {
    addr = 4;
  } else if (b[3] == 4) {
    addr = 16;
  } else if (b[3] == 3) {
    if (!read_n(fd, b, 1)) return -1;
    addr = b[0];
  } else {
    return -1;
  }
  if (!read_n(fd, b, addr + 2)) return -1;
  const int port = (b[addr] << 8) | b[addr + 1];
  const uint8_t granted[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return write_all(fd, granted, sizeof granted) ? port : -1;
}

/* A web request's head, up to its empty line: false when it never ends. */
bool read_head(int fd)
{
  std::string head;
  char c;
  while (head.size() < 65536) {
    if (recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

/* One reply per connection until the replies run out or stop is readable. */
void serve(const std::vector<std::string> &replies, int stop)
{
  for (size_t next = 0;;) {
    pollfd p[2] = {{g_listen, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int port = socks_accept(fd);
    /* Web clients speak first; FTP, SSH and TLS clients wait for the server. */
    const bool web = port == 80 || port == 8080;
    if (port >= 0 && (!web || read_head(fd)) && next < replies.size())
      write_all(fd, replies[next].data(), replies[next].size());
    if (port >= 0) next++;
    close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
  fuzz::block_init();
  const std::string sock = fuzz::mem_path("socks");
  g_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (g_listen < 0 || sock.size() >= sizeof a.sun_path) abort();
  memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
  unlink(sock.c_str());
  if (bind(g_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(g_listen, 64) != 0) abort();
  for (const char *v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "no_proxy", "NO_PROXY"}) unsetenv(v);
  setenv("ALL_PROXY", ("socks5h://localhost" + sock).c_str(), 1);
  fuzz::sandbox(*argc, *argv, fuzz::mem_dir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz::Input in(data, size);
  const uint8_t flags = in.u8();
  const uint8_t nreads = in.u8() % 8;
  std::vector<std::pair<int64_t, uint64_t>> reads;
  for (uint8_t i = 0; i < nreads; i++) {
    const uint32_t off = in.u32();
    reads.emplace_back(off, 1u + (in.u32() % 65536));
  }
  std::vector<std::string> replies;
  while (in.left() > 0 && replies.size() < 32) {
    auto [p, n] = in.part();
    replies.emplace_back(reinterpret_cast<const char *>(p), n);
  }
  /* Waits of libcurl that no reply ends are cut short by the URL's own
   * limits: a second to connect and a second for each transfer. */
  std::string url = (flags & 1) ? "http://fuzz.example:8080/d/disk.img?read_timeout=1&connect_timeout=1"
                                : "http://user:pw@fuzz.example/disk.img?x=1&read_timeout=1&connect_timeout=1";
  if (flags & 2) url += "&cookie=c1";
  if (flags & 4) url += "&debug=1";
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return 0;
  std::thread server([&] { serve(replies, pipefd[0]); });
  errp_t err{};
  bd_ctx *dev = bd_open2s(url.c_str(), OS_FILE_RDONLY | OS_FILE_BDEV, nullptr, &err);
  if (dev != nullptr) {
    std::vector<uint8_t> buf(65536);
    (void)bd_size(dev);
    for (const auto &r : reads) (void)bd_pread(dev, buf.data(), r.second, r.first);
    bd_close(dev);
  }
  const char stop = 1;
  if (write(pipefd[1], &stop, 1) != 1) abort();
  server.join();
  close(pipefd[0]);
  close(pipefd[1]);
  return 0;
}
