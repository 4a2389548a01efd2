// The HTTP and FTP driver against real peers started here on 127.0.0.1 with
// ephemeral ports: lighttpd (HTTP and HTTPS with a throw-away certificate,
// both honour ranges), pyftpdlib, and a small Python web server that ignores
// ranges, sends a chunked reply and records what it was asked.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bd_test_util.h"
#include "libblock/bd.h"
#include "libblock/bd_cipher.h"
#include "liblog/log2.h"
#include "libnet/net_ctx.h"
#include "libpal/app/app.h"
#include "libpal/string/str_conv.h"

namespace {

using bdtest::Dev;
using bdtest::kRO;
using bdtest::kRW;

constexpr const char *kPython = "/usr/bin/python3";
constexpr const char *kLighttpd = "/usr/sbin/lighttpd";
constexpr size_t kImageSize = 1048576 + 1234; /* not a whole number of sectors */
constexpr const char *kFtpUser = "alice";
constexpr const char *kFtpPass = "p@ss:w0rd";

/* A server child process, stopped with the object. A peer that ended as it
 * started leaves its own words (exit status and log) in `died`, so that its
 * tests fail with the peer's reason rather than a connection error. */
struct Peer {
  pid_t pid = -1;
  int port = 0;
  int port2 = 0; /* a second listener, when the peer has one */
  std::string died;
  Peer() = default;
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() { stop(); }
  void stop()
  {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

void to_devnull(int fd)
{
  const int n = open("/dev/null", O_RDWR);
  if (n >= 0) dup2(n, fd);
}

void to_file(int fd, const std::string &path)
{
  const int n = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (n >= 0) dup2(n, fd);
}

/* Reaps a peer that ended and records why, with the text of its logs. */
void peer_died(Peer &p, const char *what, const std::vector<std::string> &logs)
{
  int status = 0;
  waitpid(p.pid, &status, 0);
  p.pid = -1;
  p.port = 0;
  p.died = std::string(what) + " ended at start (" +
           (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status))) +
           "):";
  for (const std::string &log : logs) {
    const auto text = bdtest::read_file(log);
    if (!text.empty()) p.died += "\n" + std::string(text.begin(), text.end());
  }
}

/* Runs a script that binds 127.0.0.1:0, prints its port (or two) and serves; its
 * standard error goes to err_log. */
void start_script(Peer &p, const std::vector<std::string> &args, const std::string &err_log)
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  p.pid = fork();
  if (p.pid == 0) {
    dup2(fds[1], 1);
    to_file(2, err_log);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (sscanf(line.c_str(), "%d %d", &p.port, &p.port2) < 1) p.port = 0;
  if (p.port <= 0) peer_died(p, args.back().c_str(), {err_log}); /* it printed no port: it has ended */
}

int listen_any()
{
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0) return -1;
  return s;
}

int port_of(int s)
{
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
  return ntohs(a.sin_port);
}

/* True once an HTTP server answers a request on the port. */
bool http_answers(int port)
{
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char reply[5] = {};
  const char req[] = "HEAD / HTTP/1.0\r\n\r\n";
  const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  send(s, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1) &&
                  recv(s, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) &&
                  memcmp(reply, "HTTP/", 5) == 0;
  close(s);
  return ok;
}

/* lighttpd on two sockets bound here and handed over by socket activation
 * (no port race); the second speaks TLS when a certificate is given. The
 * sockets accept connections before lighttpd runs, so it counts as started
 * once it answers, and as dead (with its own log) when it ended first, as it
 * does without a module it is told to load. */
void start_lighttpd(Peer &p, int &https_port, const std::string &dir, const std::string &www, bool tls)
{
  const int s1 = listen_any(), s2 = listen_any();
  if (s1 < 0 || s2 < 0) return;
  const int hp = port_of(s1), sp = port_of(s2);
  const std::string conf = dir + "/lighttpd.conf";
  FILE *f = fopen(conf.c_str(), "w");
  if (f == nullptr) return;
  fprintf(f,
          "server.modules = (\"mod_openssl\")\n"
          "server.document-root = \"%s\"\n"
          "server.bind = \"127.0.0.1\"\nserver.port = %d\n"
          "server.systemd-socket-activation = \"enable\"\n"
          "server.errorlog = \"%s/lighttpd.err\"\n",
          www.c_str(), hp, dir.c_str());
  if (tls)
    fprintf(f, "$SERVER[\"socket\"] == \"127.0.0.1:%d\" { ssl.engine = \"enable\" ssl.pemfile = \"%s/cert.pem\" }\n",
            sp, dir.c_str());
  fclose(f);
  p.pid = fork();
  if (p.pid == 0) {
    const int a = fcntl(s1, F_DUPFD, 10), b = fcntl(s2, F_DUPFD, 10);
    dup2(a, 3);
    dup2(b, 4);
    to_devnull(1);
    to_file(2, dir + "/lighttpd.stderr");
    char fds[] = "LISTEN_FDS=2";
    char pid[64];
    snprintf(pid, sizeof pid, "LISTEN_PID=%d", static_cast<int>(getpid()));
    char *env[] = {fds, pid, nullptr};
    char *argv[] = {const_cast<char *>("lighttpd"), const_cast<char *>("-D"), const_cast<char *>("-f"),
                    const_cast<char *>(conf.c_str()), nullptr};
    execve(kLighttpd, argv, env);
    _exit(127);
  }
  close(s1);
  close(s2);
  p.port = hp;
  https_port = tls ? sp : 0;
  for (int i = 0; i < 1000; ++i) { /* up to 10 s */
    if (http_answers(hp)) return;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid) {
      peer_died(p, "lighttpd", {dir + "/lighttpd.stderr", dir + "/lighttpd.err"});
      https_port = 0;
      return;
    }
    usleep(10000);
  }
}

/* The python web server: two listeners (the second is where /redirect
 * leads) that record each request's port, request line and headers as one
 * JSON line. The first path component picks how a ranged read is answered;
 * a read without a range (the length probe) always gets the whole file. */
const char *kHttpPeer = R"PY(
import gzip, json, os, re, sys, threading, time, http.server, socketserver, urllib.parse
root, reqlog = sys.argv[1], sys.argv[2]
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, status, body, extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        port = self.server.server_address[1]
        with lock, open(reqlog, "a") as f:
            f.write(json.dumps({"port": port, "line": self.requestline, "headers": dict(self.headers)}) + "\n")
        parts = urllib.parse.urlsplit(self.path).path.strip("/").split("/")
        mode, name = (parts[0], parts[-1]) if len(parts) > 1 else ("whole", parts[0])
        try:
            if mode == "stall":
                # The length is given; any ranged read then never gets an answer.
                if self.headers.get("Range"):
                    time.sleep(3600)
                self.reply(200, b"s" * 4096)
                return
            if mode == "chunked":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"3e8\r\n" + b"x" * 1000 + b"\r\n0\r\n\r\n")
                return
            if mode == "slow":
                time.sleep(0.5)
            if mode == "redirect":
                self.send_response(302)
                self.send_header("Location", "http://127.0.0.1:%d/exact/%s?mine=2" % (second.server_address[1], name))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            try:
                data = open(os.path.join(root, name), "rb").read()
            except OSError:
                self.send_error(404)
                return
            m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
            if not m or mode in ("whole", "trickle"):
                if mode == "trickle" and m:
                    # The whole file, its first 64 KiB at once and then nothing.
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data[:65536])
                    self.wfile.flush()
                    time.sleep(3600)
                    return
                # Ranges are ignored: always the whole file.
                self.reply(200, data)
                return
            a, b = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
            total = "/%d" % len(data)
            if mode in ("exact", "slow"):
                self.reply(206, data[a:b + 1], [("Content-Range", "bytes %d-%d%s" % (a, b, total))])
            elif mode == "hostile":
                # Header bytes for the operator's terminal and log, and a link with credentials.
                self.reply(206, data[a:b + 1], [("Content-Range", "bytes %d-%d%s" % (a, b, total)),
                                                ("X-Note", "\x1b[31mred\x1b[0m\rCRIT forged\x7f"),
                                                ("Link", "<http://u:Lk5-secret@h/x?sig=Sg6-secret>")])
            elif mode == "wrong":
                shift = -512 if a >= 512 else 512
                a, b = a + shift, b + shift
                self.reply(206, data[a:b + 1], [("Content-Range", "bytes %d-%d%s" % (a, b, total))])
            elif mode == "superset":
                a, b = max(a - 512, 0), min(b + 512, len(data) - 1)
                self.reply(206, data[a:b + 1], [("Content-Range", "bytes %d-%d%s" % (a, b, total))])
            elif mode == "norange":
                self.reply(206, data[a:b + 1])
            elif mode == "gzip":
                # Coded although identity was asked for, the range and the
                # length those of the plain bytes.
                body = (gzip.compress(data[a:b + 1]) + bytes(b - a + 1))[:b - a + 1]
                self.reply(206, body, [("Content-Range", "bytes %d-%d%s" % (a, b, total)),
                                       ("Content-Encoding", "gzip")])
            elif mode == "tworanges":
                self.reply(206, data[a:b + 1], [("Content-Range", "bytes %d-%d%s" % (a + 512, b + 512, total)),
                                                ("Content-Range", "bytes %d-%d%s" % (a, b, total))])
            elif mode == "negative":
                # A first byte that wraps to the one asked when read unsigned.
                self.reply(206, data[a:b + 1], [("Content-Range", "bytes -%d-%d%s" % ((1 << 64) - a if a else 0, b,
                                                                                       total))])
            elif mode == "long":
                self.reply(206, data[a:b + 1] + b"x" * 512, [("Content-Range", "bytes %d-%d%s" % (a, b, total))])
            elif mode == "short":
                self.reply(206, data[a:b + 1][:-10], [("Content-Range", "bytes %d-%d%s" % (a, b, total))])
            elif mode == "longchunked":
                body = data[a:b + 1] + b"x" * 512
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d%s" % (a, b, total))
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
            elif mode == "othertotal":
                # The range asked, of a file that is no longer as long.
                self.reply(206, data[a:b + 1], [("Content-Range", "bytes %d-%d/%d" % (a, b, len(data) + 4096))])
            elif mode == "page":
                self.reply(200, b"<html><body>Sorry, not today.</body></html>\n")
            else:
                self.send_error(404)
        except OSError:
            pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
first, second = S(("127.0.0.1", 0), H), S(("127.0.0.1", 0), H)
threading.Thread(target=second.serve_forever, daemon=True).start()
print(first.server_address[1], second.server_address[1], flush=True)
first.serve_forever()
)PY";

const char *kFtpPeer = R"PY(
import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.CRITICAL)
root, user, pw = sys.argv[1], sys.argv[2], sys.argv[3]
auth = DummyAuthorizer()
auth.add_user(user, pw, root, perm="elr")
auth.add_anonymous(root)
FTPHandler.authorizer = auth
FTPHandler.auth_failed_timeout = 0
s = FTPServer(("127.0.0.1", 0), FTPHandler)
print(s.address[1], flush=True)
s.serve_forever()
)PY";

void write_text(const std::string &path, const char *text)
{
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text, f);
  fclose(f);
}

std::string b64(const std::string &s)
{
  char out[1024];
  const int64_t n = str_base64_encode(s.data(), s.size(), out, sizeof out);
  return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
}

/* Log records of the process-wide logger while the object lives. */
struct LogCapture {
  static std::string &text()
  {
    static std::string t;
    return t;
  }
  static void on_line(int, const char *, const char *line, int len) { text().append(line, static_cast<size_t>(len)); }
  int level;
  LogCapture()
  {
    text().clear();
    log2_ioctl(nullptr, LOG2_IOC_GET_LEVEL, &level, sizeof level);
    log2_set_level(nullptr, LOG2_VERB);
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, reinterpret_cast<void *>(&on_line), 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, reinterpret_cast<void *>(&on_line), 0);
  }
  ~LogCapture()
  {
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, nullptr, 0);
    log2_set_level(nullptr, level);
  }
};

/* A peer that is not installed skips its test; one that ended as it started
 * fails it with the peer's own words. */
#define NEED_PEER(peer, what)                                    \
  do {                                                           \
    if (!(peer).died.empty()) FAIL() << (peer).died;             \
    if ((peer).port <= 0) GTEST_SKIP() << what << " is missing"; \
  } while (0)

class CurlDrv : public testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    for (const char *v :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "all_proxy", "ALL_PROXY", "no_proxy"})
      unsetenv(v);
    bdtest::lib_init();
    dir_ = bdtest::scratch("curl");
    www_ = dir_ + "/www";
    mkdir(dir_.c_str(), 0755);
    mkdir(www_.c_str(), 0755);
    image_ = bdtest::pattern(kImageSize, 121);
    bdtest::write_file(www_ + "/img.bin", image_);
    bdtest::write_file(www_ + "/empty.bin", {});
    reqlog_ = dir_ + "/requests.log";

    const bool tls = bdtest::run(
                         "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                         "-subj /CN=127.0.0.1 -keyout " +
                         dir_ + "/cert.pem -out " + dir_ + "/cert.pem && echo ok")
                         .find("ok") != std::string::npos;
    if (access(kLighttpd, X_OK) == 0) start_lighttpd(lighttpd_, https_port_, dir_, www_, tls);
    write_text(dir_ + "/http_peer.py", kHttpPeer);
    write_text(dir_ + "/ftp_peer.py", kFtpPeer);
    start_script(pyhttp_, {kPython, dir_ + "/http_peer.py", www_, reqlog_}, dir_ + "/http_peer.err");
    start_script(ftp_, {kPython, dir_ + "/ftp_peer.py", www_, kFtpUser, kFtpPass}, dir_ + "/ftp_peer.err");
  }
  static void TearDownTestSuite()
  {
    lighttpd_.stop();
    pyhttp_.stop();
    ftp_.stop();
  }

  static std::string http(const std::string &path) { return url("http", lighttpd_.port, path); }
  static std::string url(const char *scheme, int port, const std::string &path)
  {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }

  /* Random reads, some across the end, compared with the image. */
  static void expect_same_bytes(Dev &d, int reads)
  {
    /* The start, across the end, at the end (no transfer), then at random. */
    const std::pair<uint64_t, size_t> fixed[] = {{0, 4096}, {kImageSize - 100, 1000}, {kImageSize, 10}};
    std::mt19937_64 rng(7);
    for (int i = 0; i < reads; ++i) {
      const bool f = i < static_cast<int>(std::size(fixed));
      const uint64_t off = f ? fixed[i].first : rng() % (kImageSize + 16);
      const size_t len = f ? fixed[i].second : 1 + rng() % 70000;
      int64_t got = 0;
      const auto data = d.read(off, len, &got);
      const size_t want = off >= kImageSize ? 0 : std::min<size_t>(len, kImageSize - off);
      ASSERT_EQ(got, static_cast<int64_t>(want))
          << "offset " << off << " length " << len << ": " << bd_strerror(d.get());
      ASSERT_TRUE(std::equal(data.begin(), data.end(), image_.begin() + static_cast<std::ptrdiff_t>(off)))
          << "offset " << off << " length " << len;
    }
  }

  static std::string requests()
  {
    const auto v = bdtest::read_file(reqlog_);
    return std::string(v.begin(), v.end());
  }

  static inline std::string dir_, www_, reqlog_;
  static inline std::vector<uint8_t> image_;
  static inline Peer lighttpd_, pyhttp_, ftp_;
  static inline int https_port_ = 0;
};

TEST_F(CurlDrv, ServedImagesReadByteIdentical)
{
  /* An FTP read with a range ends its connection (libcurl logs in again),
   * so the FTP cases read less. */
  struct Case {
    const char *what;
    std::string url;
    int reads;
  };
  for (const Peer *p : {&lighttpd_, &ftp_})
    if (!p->died.empty()) FAIL() << p->died;
  std::vector<Case> cases;
  if (lighttpd_.port > 0) cases.push_back({"http", http("/img.bin"), 40});
  if (https_port_ > 0) cases.push_back({"https, self-signed", url("https", https_port_, "/img.bin"), 40});
  if (ftp_.port > 0) {
    cases.push_back({"ftp anonymous", url("ftp", ftp_.port, "/img.bin"), 10});
    cases.push_back(
        {"ftp user in URL", "ftp://alice:p%40ss%3Aw0rd@127.0.0.1:" + std::to_string(ftp_.port) + "/img.bin", 3});
    cases.push_back({"ftp user in keys", url("ftp", ftp_.port, "/img.bin?username=alice&password=p%40ss%3Aw0rd"), 3});
    /* A user name alone is not sent to an FTP server: the login stays anonymous. */
    cases.push_back({"ftp user without password", url("ftp", ftp_.port, "/img.bin?username=alice"), 3});
  }
  if (cases.size() < 6) GTEST_SKIP() << "a peer (lighttpd, openssl or pyftpdlib) is missing";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Dev d(c.url, kRO);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(kImageSize));
    os_file_info_t info{};
    ASSERT_EQ(bd_get_drv_info(d.get(), &info), 0);
    EXPECT_STREQ(info.media_name, "bd_type=curl");
    uint32_t pack = 99;
    EXPECT_EQ(bd_ioctl(d.get(), BD_IOCTL_GET_PACK_TYPE, &pack, sizeof pack), 0);
    EXPECT_EQ(pack, 0u);
    expect_same_bytes(d, c.reads);
  }
}

TEST_F(CurlDrv, FailedOpensSayWhy)
{
  NEED_PEER(lighttpd_, "lighttpd");
  NEED_PEER(pyhttp_, "the python http peer");
  NEED_PEER(ftp_, "pyftpdlib");
  const int closed = [] {
    const int s = listen_any();
    const int p = port_of(s);
    close(s);
    return p;
  }();
  const std::string unknown = "Unknown file size or zero-length file";
  const std::string said = curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR);
  /* The code says what kind of failure it is (a client is told whether the
   * name names nothing or may not be served); the text says why. */
  struct Case {
    const char *what;
    std::string url;
    uint32_t oflag;
    std::string msg;
    int code;
  } cases[] = {
      /* Refused before any traffic: nothing listens there. */
      {"read-write", url("http", closed, "/img.bin"), kRW, "Only read-only operations are supported",
       VERR_WRITE_PROTECT},
      {"missing file", http("/nothere.bin"), kRO, said + " (HTTP 404)", VERR_FILE_NOT_FOUND},
      {"missing file, other server", url("http", pyhttp_.port, "/exact/nothere.bin"), kRO, said + " (HTTP 404)",
       VERR_FILE_NOT_FOUND},
      {"ftp missing file", url("ftp", ftp_.port, "/nothere.bin"), kRO, curl_easy_strerror(CURLE_REMOTE_FILE_NOT_FOUND),
       VERR_FILE_NOT_FOUND},
      {"empty file", http("/empty.bin"), kRO, unknown, VERR_GENERAL_FAILURE},
      {"no length in the reply", url("http", pyhttp_.port, "/chunked/x"), kRO, unknown, VERR_GENERAL_FAILURE},
      {"nobody listens", url("http", closed, "/img.bin"), kRO, curl_easy_strerror(CURLE_COULDNT_CONNECT),
       VERR_GENERAL_FAILURE},
      {"ftp wrong password", url("ftp", ftp_.port, "/img.bin?username=alice&password=nope"), kRO,
       curl_easy_strerror(CURLE_LOGIN_DENIED), VERR_ACCESS_DENIED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    errp_t err{};
    bd_ctx *d = bd_open2s(c.url.c_str(), c.oflag, nullptr, &err);
    EXPECT_EQ(d, nullptr);
    if (d != nullptr) bd_close(d);
    EXPECT_EQ(std::string(errp_msg(&err)), c.msg);
    EXPECT_EQ(err.code, c.code);
  }
}

TEST_F(CurlDrv, WritesAndUnsupportedControlsRefused)
{
  NEED_PEER(lighttpd_, "lighttpd");
  Dev d(http("/img.bin"), kRO);
  ASSERT_TRUE(d) << d.error();
  const std::vector<uint8_t> junk(512, 0xAB);
  EXPECT_EQ(bd_pwrite(d.get(), junk.data(), junk.size(), 0), -1);
  EXPECT_EQ(bd_sync(d.get()), -1);
  EXPECT_EQ(bd_truncate(d.get(), 4096), -1);
  /* Nothing reached the server's file. */
  EXPECT_EQ(bdtest::read_file(www_ + "/img.bin"), image_);
  EXPECT_EQ(d.read(0, 512), std::vector<uint8_t>(image_.begin(), image_.begin() + 512));
}

/* A server that ignores the range sends the whole file from byte 0: the
 * asked part is cut out of it, at any offset, and a large body is not
 * downloaded to its end (the "trickle" server never sends past 64 KiB: a
 * read that waited for the rest would hang there). */
TEST_F(CurlDrv, WholeFileRepliesGiveTheRangeAsked)
{
  NEED_PEER(pyhttp_, "the python http peer");
  for (const char *path : {"/img.bin", "/trickle/img.bin"}) {
    SCOPED_TRACE(path);
    Dev d(url("http", pyhttp_.port, std::string(path) + "?read_timeout=120"), kRO);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(kImageSize));
    for (const auto &[off, len] : {std::pair<size_t, size_t>{0, 4096}, {8192, 4096}, {60000, 5000}, {100, 1}}) {
      EXPECT_EQ(d.read(off, len), std::vector<uint8_t>(image_.begin() + off, image_.begin() + off + len))
          << "offset " << off << ": " << bd_strerror(d.get());
    }
  }
}

/* Replies that carry other bytes than those asked: another range, a
 * superset, a 206 naming no range, an error page with status 200, a body
 * coded although identity was asked for, two ranges, a range that parses
 * only when a sign is ignored, a body longer or shorter than its range (with
 * a length, or chunked without one). Every read fails; none returns bytes. A
 * server that answers right, slowly (half a second before each reply's
 * headers), opens and reads. */
TEST_F(CurlDrv, RepliesOtherThanTheRangeAskedFailTheRead)
{
  NEED_PEER(pyhttp_, "the python http peer");
  struct Case {
    const char *mode;
    const char *msg; /* empty: the reads succeed */
  } cases[] = {
      {"wrong", "reply holds another byte range"},
      {"superset", "reply holds another byte range"},
      {"norange", "reply names no byte range"},
      {"page", "reply is neither the byte range nor the whole file"},
      {"gzip", "reply is content-coded"},
      {"tworanges", "reply names more than one byte range"},
      {"negative", "reply names no byte range"},
      {"long", "reply body is not the byte range's length"},
      {"short", "reply body is not the byte range's length"},
      {"longchunked", "reply body is longer than the byte range"},
      {"othertotal", "reply is a byte range of a file of another length"},
      {"exact", ""},
      {"slow", ""},
  };
  const std::pair<uint64_t, size_t> reads[] = {{0, 4096}, {8192, 4096}, {kImageSize - 100, 100}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    Dev d(url("http", pyhttp_.port, std::string("/") + c.mode + "/img.bin"), kRO);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(kImageSize));
    for (const auto &[off, len] : reads) {
      int64_t got = 0;
      const auto data = d.read(off, len, &got);
      if (c.msg[0] != '\0') {
        EXPECT_EQ(got, -1) << "offset " << off;
        EXPECT_EQ(bd_errno(d.get()), VERR_DEV_IO_ERROR);
        EXPECT_STREQ(bd_strerror(d.get()), c.msg);
      } else {
        EXPECT_EQ(data, std::vector<uint8_t>(image_.begin() + static_cast<std::ptrdiff_t>(off),
                                             image_.begin() + static_cast<std::ptrdiff_t>(off + len)))
            << "offset " << off << ": " << bd_strerror(d.get());
      }
    }
  }
  /* Every request, the length probe's too, asked for the plain bytes. */
  const std::string log = requests();
  size_t lines = 0, pos = 0;
  for (size_t nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = log.substr(pos, nl - pos);
    if (line.find("/gzip/img.bin") == std::string::npos) continue;
    lines++;
    EXPECT_NE(line.find("\"Accept-Encoding\": \"identity\""), std::string::npos) << line;
  }
  EXPECT_GE(lines, 4u);
}

/* The disk's key, the passwords, the cookie, the proxy and the time-outs are
 * this service's options: none reaches a web server's request line, and a
 * redirect to another host (here another port) repeats nothing of them, not
 * even as a Referer. The server's own query keys still reach it. */
TEST_F(CurlDrv, OptionsAndSecretsNeverReachTheServer)
{
  NEED_PEER(pyhttp_, "the python http peer");
  ASSERT_GT(pyhttp_.port2, 0);
  bd_cipher_set_ops(&bdtest::kPlainCipher);
  const std::string key(64, 'c');
  unlink(reqlog_.c_str());
  {
    LogCapture log;
    Dev d(
        url("http", pyhttp_.port,
            "/redirect/img.bin?mine=1&alg=aes&key=" + key +
                "&username=bob&password=Zq9-secret&cookie=sid%3DCk7-secret&read_timeout=30&connect_timeout=9&debug=0"),
        kRO);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d.read(8192, 4096), std::vector<uint8_t>(image_.begin() + 8192, image_.begin() + 8192 + 4096));
    for (const char *secret : {key.c_str(), "Zq9-secret", "Ck7-secret"})
      EXPECT_EQ(LogCapture::text().find(secret), std::string::npos) << secret << " in\n" << LogCapture::text();
  }
  bd_cipher_set_ops(nullptr);
  const std::string req = requests();
  const std::string to_first = "{\"port\": " + std::to_string(pyhttp_.port) + ", ";
  const std::string to_second = "{\"port\": " + std::to_string(pyhttp_.port2) + ", ";
  EXPECT_NE(req.find(to_first + "\"line\": \"GET /redirect/img.bin?mine=1 HTTP/1.1\""), std::string::npos) << req;
  EXPECT_NE(req.find(to_second + "\"line\": \"GET /exact/img.bin?mine=2 HTTP/1.1\""), std::string::npos) << req;
  for (const char *never : {"alg", "key=", "cccccccc", "password", "Zq9-secret", "timeout", "debug", "Referer"})
    EXPECT_EQ(req.find(never), std::string::npos) << never << " in\n" << req;
  /* The password is for the server named in the URL, as HTTP authentication. */
  std::istringstream lines(req);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(to_second, 0) == 0) {
      EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
      EXPECT_EQ(line.find("Ck7-secret"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find("\"Authorization\": \"Basic " + b64("bob:Zq9-secret") + "\""), std::string::npos) << line;
    }
  }
}

/* The "debug" key traces the transfer into the log: the headers are there,
 * their credentials are not (HTTP authentication, the cookie, FTP's PASS, a
 * URL's user and password), nor the web server's own query, and what the
 * server sent arrives escaped; nothing of it goes to the standard error (the
 * service's output, which a log file may take). */
TEST_F(CurlDrv, DebugTraceHidesCredentialsAndEscapesTheServer)
{
  NEED_PEER(pyhttp_, "the python http peer");
  struct Case {
    const char *name;
    std::string url;
    std::vector<std::string> shown;  /* in the log */
    std::vector<std::string> secret; /* nowhere */
    std::vector<std::string> raw;    /* not in the log (standard error has its colours) */
  };
  const std::string ftp_pw = "p@ss:w0rd";
  std::vector<Case> cases = {
      {"http credentials",
       url("http", pyhttp_.port, "/exact/img.bin?username=bob&password=Zq9-secret&cookie=sid%3DCk7-secret&debug=1"),
       {"curl > GET /exact/img.bin HTTP/1.1", "curl > Authorization: ***", "curl > Cookie: ***"},
       {"Zq9-secret", "Ck7-secret", b64("bob:Zq9-secret")},
       {}},
      {"server's signed query",
       url("http", pyhttp_.port, "/exact/img.bin?api_key=Ak1-secret&X-Amz-Signature=Sg2%2Fsecret&debug=1"),
       {"curl > GET /exact/img.bin?*** HTTP/1.1"},
       {"Ak1-secret", "Sg2%2Fsecret", "Sg2/secret", "api_key", "Signature"},
       {}},
      {"server's header bytes", url("http", pyhttp_.port, "/hostile/img.bin?debug=1"),
       {"curl < X-Note: \\x1b[31mred\\x1b[0m\\rCRIT forged\\x7f\n", "curl < Link: <http://***@h/x?***>"},
       {"Lk5-secret", "Sg6-secret"},
       {"\x1b", "\r", "\x7f", "\nCRIT"}},
  };
  if (ftp_.port > 0) {
    const std::string port = std::to_string(ftp_.port);
    cases.push_back({"ftp user in URL", "ftp://alice:p%40ss%3Aw0rd@127.0.0.1:" + port + "/img.bin?debug=1",
                     {"curl > USER alice", "curl > PASS ***"},
                     {ftp_pw, "p%40ss%3Aw0rd"},
                     {}});
    cases.push_back({"ftp password key", url("ftp", ftp_.port, "/img.bin?username=alice&password=p%40ss%3Aw0rd&debug=1"),
                     {"curl > USER alice", "curl > PASS ***"},
                     {ftp_pw, "p%40ss%3Aw0rd"},
                     {}});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err_path = dir_ + "/debug_stderr.txt";
    fflush(stderr);
    const int saved = dup(2);
    const int to = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(to, 0);
    dup2(to, 2);
    close(to);
    std::string log;
    {
      LogCapture capture;
      Dev d(c.url, kRO);
      EXPECT_TRUE(d) << d.error();
      if (d) {
        EXPECT_EQ(d.read(0, 512), std::vector<uint8_t>(image_.begin(), image_.begin() + 512));
      }
      log = LogCapture::text();
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const auto err = bdtest::read_file(err_path);
    const std::string said(err.begin(), err.end());
    for (const std::string &want : c.shown) EXPECT_NE(log.find(want), std::string::npos) << want << " not in\n" << log;
    for (const std::string &secret : c.secret) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
      EXPECT_EQ(said.find(secret), std::string::npos) << secret << " in\n" << said;
    }
    for (const std::string &bytes : c.raw) EXPECT_EQ(log.find(bytes), std::string::npos) << log;
  }
}

TEST_F(CurlDrv, HttpGetsCookieAndCredentials)
{
  NEED_PEER(pyhttp_, "the python http peer");
  struct Case {
    const char *query;
    const char *cookie;
    std::string auth;
  } cases[] = {
      {"?cookie=sid%3D42", "sid=42", ""},
      /* A user name alone is sent to a web server. */
      {"?username=bob", "", "Basic " + b64("bob:")},
      {"?username=bob&password=Zq9-secret", "", "Basic " + b64("bob:Zq9-secret")},
  };
  auto header = [](const char *name, const std::string &value) {
    return std::string("\"") + name + "\": \"" + value + "\"";
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    unlink(reqlog_.c_str());
    LogCapture log;
    {
      Dev d(url("http", pyhttp_.port, std::string("/img.bin") + c.query), kRO);
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d.read(4096, 10).size(), 10u);
    }
    const std::string req = requests();
    EXPECT_NE(req.find("\"GET /img.bin HTTP/1.1\""), std::string::npos) << req;
    if (c.cookie[0] != '\0') {
      EXPECT_NE(req.find(header("Cookie", c.cookie)), std::string::npos) << req;
    }
    if (!c.auth.empty()) {
      EXPECT_NE(req.find(header("Authorization", c.auth)), std::string::npos) << req;
    }
    EXPECT_EQ(LogCapture::text().find("Zq9-secret"), std::string::npos) << LogCapture::text();
  }
}

TEST_F(CurlDrv, ProxyUrlCarriesTheTransfer)
{
  NEED_PEER(pyhttp_, "the python http peer");
  unlink(reqlog_.c_str());
  /* The target port has no listener: only the proxy can answer. */
  const std::string proxy = b64("http://puser:Px5-secret@127.0.0.1:" + std::to_string(pyhttp_.port));
  Dev d("http://127.0.0.1:1/img.bin?proxy_url=" + proxy, kRO);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(kImageSize));
  const std::string req = requests();
  EXPECT_NE(req.find("\"line\": \"GET http://127.0.0.1:1/img.bin HTTP/1.1\""), std::string::npos) << req;
  /* The proxy's credentials go to the proxy, in its own header only. */
  EXPECT_NE(req.find("\"Proxy-Authorization\": \"Basic " + b64("puser:Px5-secret") + "\""), std::string::npos) << req;
  EXPECT_EQ(req.find(proxy), std::string::npos) << req;
}

/* A transfer to a stalled server, with a client's time-out of more than a
 * day: the process's stop ends it at once instead of the time-out (held to
 * 600 s anyway). */
TEST_F(CurlDrv, StopEndsAPendingTransfer)
{
  ASSERT_GT(pyhttp_.port, 0);
  /* The process's stop, or the opener's abort hook (a connection told to
   * end): either ends the transfer as stopped, not as the remote file's
   * I/O error (a set over the file would fail it for every client). */
  for (const bool by_hook : {false, true}) {
    SCOPED_TRACE(by_hook ? "the opener's hook" : "the process's stop");
    net_abort_ops hook{};
    hook.peer = "127.0.0.1";
    errp_t err{};
    bd_ctx *d = bd_open2s(url("http", pyhttp_.port, "/stall/x?read_timeout=100000").c_str(), kRO, &hook, &err);
    ASSERT_NE(d, nullptr) << errp_msg(&err);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (by_hook)
        std::atomic_ref<uint32_t>(hook.abort).store(1);
      else
        std::atomic_ref<uint32_t>(g_app.stop_flag).store(1);
    });
    const auto t0 = std::chrono::steady_clock::now();
    uint8_t buf[512];
    const int64_t got = bd_pread(d, buf, sizeof buf, 512);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    stopper.join();
    std::atomic_ref<uint32_t>(g_app.stop_flag).store(0);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(bd_errno(d), VERR_STOPPED) << bd_strerror(d);
    /* Far below the time-out (held to 600 s): only a stop that did not end the transfer takes that long. */
    EXPECT_LT(waited.count(), 120000);
    EXPECT_EQ(bd_close(d), 0);
  }
}

TEST(CurlDrvProbe, TakesTheSixSchemesInAnyCase)
{
  bdtest::lib_init();
  struct Case {
    const char *url;
    bool curl;
  } cases[] = {
      {"http://h/a.img", true}, {"HTTPS://h/a.img", true},  {"ftp://h/a.img", true},  {"FtPs://h/a.img", true},
      {"scp://h/a.img", true},  {"sftp://h/a.img", true},   {"file:///a.img", false}, {"tcp://h:1/a", false},
      {"/tmp/a.img", false},    {"httpx://h/a.img", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bd_url_drv_type(c.url) == BDRV_CURL, c.curl) << c.url;
  }
}

}  // namespace
