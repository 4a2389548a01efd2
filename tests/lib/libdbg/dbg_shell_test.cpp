/* The debug shell server and its client over loopback TCP: the reply ends of
 * every kind of line, line limits, the end of a session, "exit" from a
 * session (which stops the server from its own thread), the default
 * loopback-only addresses, and the "-e" client's splitting, replies and
 * failures. */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libdbg/dbg_int.h"
#include "libdbg/dbg_shell.h"
#include "libnet/net_ctx.h"
#include "libpal/app/app.h"
#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_file.h"
#include "libpal/string/url_guard.h"
#include "libpal/vfile/vfile.h"

namespace {

using namespace std::string_literals;

std::atomic<int> g_exits{0};
std::string g_exit_thread;

int exit_hook()
{
  char name[64] = "";
  os_thread_name_get(name, sizeof name);
  g_exit_thread = name;
  g_exits++;
  return debug_shell_server_exit(); /* what the service's stop procedure does */
}

class ShellEnv : public testing::Environment {
 public:
  void SetUp() override
  {
    ASSERT_EQ(pl_file_init(), 0);
    ASSERT_EQ(qnile_init(), 0);
    g_app.app_name = "qnbd";
    g_app.app_ver = "1.2.6.0";
    g_app.app_ver_date = "2026-7-14";
    g_app.start_tick = os_tick_ms();
    char prompt[] = "qnbd>";
    char *argv[] = {prompt, nullptr};
    ASSERT_EQ(libsh_init(argv), 0);
    libsh_set_exit_cb(exit_hook);
  }
  void TearDown() override
  {
    debug_shell_server_exit();
    libsh_exit();
    net_lib_exit();
    qnile_exit();
    pl_file_exit();
  }
};
const auto *g_env = testing::AddGlobalTestEnvironment(new ShellEnv);

/* A raw protocol peer. */
class Peer {
 public:
  explicit Peer(int port)
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~Peer() { close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string &bytes)
  {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  /* Everything up to and including text, or up to the end of the stream
   * (closed = true); 10 s at most. */
  std::string read_until(const std::string &text)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t at = buf_.find(text);
      if (!text.empty() && at != std::string::npos) {
        std::string head = buf_.substr(0, at + text.size());
        buf_.erase(0, at + text.size());
        return head;
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      struct pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return take();
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed = true;
        return take();
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string read_to_end() { return read_until(""); }

  /* One byte of a line that never ends every gap_ms, until the shell writes
   * or closes, for max_ms at most: true when it did. */
  bool drip(int gap_ms, int max_ms)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (::send(fd_, "x", 1, MSG_NOSIGNAL) != 1) return true;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, gap_ms) > 0) return true;
    }
    return false;
  }

  /* The bytes a line produced: the line, then a sentinel whose reply shows
   * that everything before it has arrived. */
  std::string reply_of(const std::string &line)
  {
    send(line);
    send("echo sentinel\0"s);
    std::string all = read_until("sentinel\r\n\0"s);
    const std::string tail = "sentinel\r\n\0"s;
    EXPECT_GE(all.size(), tail.size()) << testing::PrintToString(all);
    return all.size() >= tail.size() ? all.substr(0, all.size() - tail.size()) : all;
  }

  bool closed = false;

 private:
  std::string take()
  {
    std::string s;
    s.swap(buf_);
    return s;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

int nuls(const std::string &s) { return static_cast<int>(std::count(s.begin(), s.end(), '\0')); }

std::vector<std::string> thread_names()
{
  std::vector<std::string> names;
  DIR *d = opendir("/proc/self/task");
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.push_back(n);
  }
  if (d != nullptr) closedir(d);
  return names;
}

class DebugShell : public testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_EQ(debug_shell_server_init("127.0.0.1", 0), 0);
    port_ = debug_shell_server_port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override
  {
    debug_shell_server_exit();
    EXPECT_EQ(debug_shell_server_wait_stopped(10000), 0);
  }
  int port_ = 0;
};

TEST_F(DebugShell, EveryLineGetsItsReplyEnds)
{
  struct Case {
    std::string line;
    std::string reply; /* the bytes before the sentinel's reply */
  } cases[] = {
      {"\0"s, "\0"s},                     /* nothing to repeat yet */
      {"echo a b\0"s, "ab\r\n\0"s},       /* the separating blank is a piece of its own */
      {"echo x\n"s, "x\r\n\0"s},          /* a line feed also ends a line */
      {"ec\rho y\0"s, "y\r\n\0"s},        /* carriage returns are dropped */
      {"echo z\0\0"s, "z\r\n\0z\r\n\0"s}, /* an empty line repeats the previous one */
      {"echo z\0\n"s, "z\r\n\0z\r\n\0"s},
      {"\r\n"s, ""s},       /* empty only without its CR: ignored */
      {"# note\0"s, "\0"s}, /* no command: still one end */
      {"X=1\0"s, "\0"s},
      {"echo \"a\0"s, "\0"s}, /* unbalanced quotes */
      {"echo 1;echo 2\0"s,
       "1\r\n\0"
       "2\r\n\0"s}, /* one end per command */
      {"nosuch\0"s, "command not found: [nosuch]\r\nType `help` to learn how to use prompt\r\n\0"s},
  };
  Peer p(port_);
  ASSERT_TRUE(p.connected());
  for (const Case &c : cases) EXPECT_EQ(p.reply_of(c.line), c.reply) << testing::PrintToString(c.line);
}

TEST_F(DebugShell, ShowInfoHasCrLfLinesAndOneNul)
{
  Peer p(port_);
  p.send("show info\0"s);
  const std::string r = p.read_until("\0"s);
  EXPECT_EQ(r.rfind("ver=1.2.6.0\r\nver_date=2026-7-14\r\n", 0), 0u) << r;
  EXPECT_EQ(nuls(r), 1);
  for (size_t i = r.find('\n'); i != std::string::npos; i = r.find('\n', i + 1)) ASSERT_EQ(r[i - 1], '\r') << r;
  EXPECT_EQ(p.reply_of(""), ""); /* nothing more followed */
}

TEST_F(DebugShell, LineLimits)
{
  Peer p(port_);
  const std::string longest = "echo " + std::string(8185, 'a'); /* 8190 bytes: taken (the shell refuses it) */
  const std::string r = p.reply_of(longest + "\0"s);
  EXPECT_NE(r.find("line too long"), std::string::npos) << r.substr(0, 200);
  EXPECT_EQ(nuls(r), 1);

  const std::string too_long = "echo " + std::string(8186, 'a'); /* 8191 bytes: the connection ends */
  p.send(too_long + "\0"s);
  EXPECT_EQ(p.read_to_end(), "");
  EXPECT_TRUE(p.closed);
}

TEST_F(DebugShell, QuitEndsTheSessionWithOneEndPerCommand)
{
  {
    Peer p(port_);
    p.send("quit\0"s);
    EXPECT_EQ(p.read_to_end(), "\0"s);
    EXPECT_TRUE(p.closed);
  }
  {
    Peer p(port_);
    p.send("echo a;quit\0"s);
    EXPECT_EQ(p.read_to_end(), "a\r\n\0\0"s);
    EXPECT_TRUE(p.closed);
  }
  Peer p(port_); /* the server goes on */
  EXPECT_EQ(p.reply_of("echo b\0"s), "b\r\n\0"s);
}

TEST_F(DebugShell, ExitFromASessionStopsTheServerWithoutCancellingItself)
{
  Peer idle(port_);
  Peer busy(port_);
  ASSERT_EQ(busy.reply_of("echo up\0"s), "up\r\n\0"s);
  const int before = g_exits;
  busy.send("exit\0"s);
  EXPECT_EQ(busy.read_to_end(), "\0"s); /* one end, then the session is over */
  EXPECT_TRUE(busy.closed);
  EXPECT_EQ(idle.read_to_end(), ""); /* the other session was stopped too */
  EXPECT_TRUE(idle.closed);
  ASSERT_EQ(debug_shell_server_wait_stopped(10000), 0);
  EXPECT_EQ(g_exits, before + 1);
  EXPECT_EQ(g_exit_thread.rfind("netsh_srv_", 0), 0u) << g_exit_thread;
  EXPECT_EQ(debug_shell_server_port(), 0);
  for (const std::string &n : thread_names()) EXPECT_EQ(n.rfind("netsh", 0), std::string::npos) << n; /* all joined */
  Peer late(port_);
  EXPECT_FALSE(late.connected());
  /* And it can be started again. */
  ASSERT_EQ(debug_shell_server_init("127.0.0.1", 0), 0);
  Peer again(debug_shell_server_port());
  EXPECT_EQ(again.reply_of("echo again\0"s), "again\r\n\0"s);
}

TEST(HttpLine, WhatABrowserSendsIsKnownAndShellLinesAreNot)
{
  struct Case {
    const char *line;
    bool http;
  } cases[] = {
      {"POST / HTTP/1.1", true},
      {"GET /cmd?x=1 HTTP/1.0", true},
      {"OPTIONS * HTTP/1.1", true},
      {"PRI * HTTP/2.0", true},
      {"M-SEARCH * HTTP/1.1 ", true},
      {"Host: 127.0.0.1:6781", true},
      {"host:x", true},
      {"Origin: http://evil.example", true},
      {"Content-Type: text/plain;charset=UTF-8", true},
      {"Content-Length: 22", true},
      {"User-Agent: Mozilla/5.0", true},
      {"Accept: */*", true},
      {"Accept-Language: en", true},
      {"Sec-Fetch-Mode: no-cors", true},
      {"Referer: http://evil.example/", true},
      {"Cookie: a=b", true},
      {"show info", false},
      {"system2 \"touch /tmp/M\"", false},
      {"echo GET / HTTP/1.1", false}, /* a command that only mentions it */
      {"GET /", false},
      {"GET / HTTP/x.1", false},
      {"GET / HTTP/1.1 more", false},
      {"echo Host: x", false},
      {"X-Mine: 1", false}, /* no header a browser adds on its own */
      {"hostname:", false},
      {"set log.level=dbg", false},
      {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(dbgsh::http_line(c.line), c.http) << c.line;
}

TEST(HttpLine, BinaryBytesAreForeignTypedLinesAreNot)
{
  struct Case {
    std::string line;
    bool foreign;
  } cases[] = {
      {"\x16\x03\x01\x02", true}, /* a TLS hello up to its first NUL */
      {"\x16\x03\x01", true},
      {"abc\x01" "def", true},
      {"echo \x7f\x08x", true},
      {"PRI * HTTP/2.0", true},
      {"show\tinfo", false},
      {"echo \x1b[A", false},       /* an arrow key typed into a raw client */
      {"echo gr\xc3\xbc\xc3\x9f", false}, /* UTF-8 */
      {"system2 \"ls -l\"", false},
      {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(dbgsh::foreign_line(c.line), c.foreign) << str_log_escaped(c.line);
}

TEST(DebugShellIdle, IdleSessionsEndAndGiveTheirPlacesAway)
{
  /* Short limits for this server; the defaults come back at the end. */
  debug_shell_server_set_idle(1500, 4000);
  ASSERT_EQ(debug_shell_server_init("127.0.0.1", 0), 0);
  const int port = debug_shell_server_port();
  {
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < DBG_SHELL_SESSIONS_MAX; i++) {
      held.push_back(std::make_unique<Peer>(port));
      ASSERT_EQ(held.back()->reply_of("echo " + std::to_string(i) + "\0"s), std::to_string(i) + "\r\n\0"s);
    }
    Peer early(port); /* every place held by a session idle for less than the yield time */
    EXPECT_EQ(early.read_to_end(), "");
    EXPECT_TRUE(early.closed);
    /* The busy ones keep their places: only the longest idle gives way. */
    os_sleep_ms(1700);
    for (int i = 1; i < DBG_SHELL_SESSIONS_MAX; i++) ASSERT_EQ(held[i]->reply_of(""), "") << i;
    Peer late(port);
    EXPECT_EQ(late.reply_of("echo late\0"s), "late\r\n\0"s);
    EXPECT_EQ(held[0]->read_to_end(), "session closed: idle, and its place was taken by a new session\r\n");
    EXPECT_TRUE(held[0]->closed);
  }
  os_sleep_ms(1500); /* the closed sessions have noticed their peers are gone */
  {
    /* Every session that sends nothing ends after the end time. */
    const auto t0 = std::chrono::steady_clock::now();
    Peer quiet(port);
    EXPECT_EQ(quiet.read_to_end(), "session closed: idle for too long\r\n");
    EXPECT_TRUE(quiet.closed);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
  }
  debug_shell_server_exit();
  EXPECT_EQ(debug_shell_server_wait_stopped(10000), 0);
  debug_shell_server_set_idle(DBG_SHELL_IDLE_YIELD_MS, DBG_SHELL_IDLE_END_MS);
}

TEST(DebugShellIdle, ADrippedLineThatNeverEndsIsIdle)
{
  debug_shell_server_set_idle(1500, 4000);
  ASSERT_EQ(debug_shell_server_init("127.0.0.1", 0), 0);
  const int port = debug_shell_server_port();
  {
    /* A byte every 300 ms keeps the read going, but no line ever runs: the
     * session ends at the end time as a silent one does. */
    Peer dripper(port);
    EXPECT_TRUE(dripper.drip(300, 20000)) << "the dripping session never ends";
    EXPECT_EQ(dripper.read_to_end(), "session closed: idle for too long\r\n");
  }
  {
    /* Every place held, the longest idle one dripping: a new session takes
     * its place, and the dripper is told and closed (it held a pool slot for
     * as long as it dripped). */
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < DBG_SHELL_SESSIONS_MAX; i++) {
      held.push_back(std::make_unique<Peer>(port));
      ASSERT_EQ(held.back()->reply_of("echo " + std::to_string(i) + "\0"s), std::to_string(i) + "\r\n\0"s);
    }
    EXPECT_FALSE(held[0]->drip(300, 1700));
    Peer late(port);
    EXPECT_EQ(late.reply_of("echo late\0"s), "late\r\n\0"s);
    EXPECT_TRUE(held[0]->drip(300, 3000)) << "the evicted dripper is still open";
    EXPECT_EQ(held[0]->read_to_end(), "session closed: idle, and its place was taken by a new session\r\n");
  }
  debug_shell_server_exit();
  EXPECT_EQ(debug_shell_server_wait_stopped(10000), 0);
  debug_shell_server_set_idle(DBG_SHELL_IDLE_YIELD_MS, DBG_SHELL_IDLE_END_MS);
}

/* /proc/net/tcp{,6} rows of listening sockets on port: their local addresses. */
std::vector<std::string> listeners(const char *table, int port)
{
  std::vector<std::string> out;
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    char local[64] = "", remote[64] = "";
    unsigned st = 0;
    if (sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &st) != 3 || st != 0x0A) continue;
    std::string l(local);
    const size_t colon = l.rfind(':');
    if (std::stoi(l.substr(colon + 1), nullptr, 16) == port) out.push_back(l.substr(0, colon));
  }
  return out;
}

TEST(DebugShellAddrs, WithoutAnAddressListOnlyLoopbackListens)
{
  debug_shell_server_exit();
  ASSERT_EQ(debug_shell_server_init(nullptr, 0), 0);
  const int port = debug_shell_server_port();
  EXPECT_EQ(listeners("/proc/net/tcp", port), std::vector<std::string>{"0100007F"});
  const auto v6 = listeners("/proc/net/tcp6", port);
  for (const std::string &a : v6) EXPECT_EQ(a, "00000000000000000000000001000000");
  debug_shell_server_exit();
  EXPECT_EQ(debug_shell_server_wait_stopped(10000), 0);
}

/* ---- the client ---- */

std::vector<std::string> g_printed;
int capture(const char *text)
{
  g_printed.emplace_back(text);
  return 0;
}

std::vector<std::string> g_typed;
int typed_line(char *buf, int size)
{
  if (g_typed.empty()) return -1;
  snprintf(buf, static_cast<size_t>(size), "%s", g_typed.front().c_str());
  g_typed.erase(g_typed.begin());
  return static_cast<int>(strlen(buf));
}

class Client : public DebugShell {
 protected:
  int run(const char *cmd, int timeout_ms = 0)
  {
    g_printed.clear();
    dbgcli_opt o = {};
    o.prompt = "qnbd>";
    o.cmd = cmd;
    o.timeout_ms = timeout_ms;
    o.print = capture;
    o.read_line = typed_line;
    return debug_shell_connet_exec_cmd("127.0.0.1", static_cast<uint16_t>(port_), &o);
  }
};

TEST_F(Client, EachCommandGetsItsOwnReply)
{
  struct Case {
    const char *cmd;
    std::vector<std::string> replies;
    int result;
  } cases[] = {
      {"echo one;echo two", {"one", "two"}, 3},
      {"echo one;# note;X=2;echo \"a;b\";echo 'c;d' e;echo two", {"one", "", "", "a;b", "c;de", "two"}, 3},
      {"echo \"open;echo x", {""}, 0}, /* unbalanced: sent whole, refused with one end */
      {"echo a;q;echo b", {"a"}, 1},
      {"echo a;;echo b", {"a"}, 1}, /* an empty field ends the commands */
      {"", {}, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run(c.cmd), c.result) << c.cmd;
    EXPECT_EQ(g_printed, c.replies) << c.cmd;
  }
}

TEST_F(Client, InteractiveLinesAreSplitAndEndOfInputEnds)
{
  g_typed = {"echo a; echo b", "", "  ", "echo c", "quit", "echo never"};
  EXPECT_EQ(run(nullptr), 1);
  EXPECT_EQ(g_printed, (std::vector<std::string>{"a", "b", "b", "b", "c"})); /* empty lines repeat */
  g_typed = {"echo d"};
  EXPECT_EQ(run("sh"), 1);
  EXPECT_EQ(g_printed, std::vector<std::string>{"d"});
}

TEST_F(Client, ReplyBufferTakesTheFirstReply)
{
  char reply[64];
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(dbgcli_exec_cmd(url.c_str(), "echo hi;echo more", reply, sizeof reply), 2);
  EXPECT_STREQ(reply, "hi");
}

TEST_F(Client, ExitIsAnsweredAndEndsWithSuccess)
{
  EXPECT_EQ(run("echo x;exit"), 0);
  EXPECT_EQ(g_printed, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(debug_shell_server_wait_stopped(10000), 0);
  ASSERT_EQ(debug_shell_server_init("127.0.0.1", 0), 0);
  port_ = debug_shell_server_port();
  EXPECT_LT(run("exit;echo late"), 0); /* the line after exit cannot be answered */
  EXPECT_EQ(debug_shell_server_wait_stopped(10000), 0);
}

int closed_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(ClientFailures, UnreachableOrUnknownIsNegative)
{
  const std::string url = "tcp://127.0.0.1:" + std::to_string(closed_port());
  EXPECT_LT(dbgcli_exec_cmd(url.c_str(), "show info", nullptr, 0), 0);
  EXPECT_LT(dbgcli_connect_cmd(nullptr, static_cast<uint32_t>(closed_port()), "show info"), 0);
  EXPECT_EQ(dbgcli_connect_cmd("", 0, "show info"), -1);
  EXPECT_EQ(dbgcli_exec_cmd("http://127.0.0.1:1/", "show info", nullptr, 0), -1);
}

/* A peer that takes lines and answers nothing, or hangs up. */
void silent_peer(int lfd, bool hang_up)
{
  const int c = accept(lfd, nullptr, nullptr);
  char buf[256];
  if (!hang_up) {
    struct pollfd p = {c, POLLIN, 0};
    while (poll(&p, 1, 30000) > 0 && recv(c, buf, sizeof buf, 0) > 0) {
    }
  } else {
    recv(c, buf, sizeof buf, 0);
  }
  close(c);
}

TEST(ClientFailures, MissingReplyEndsTheExchangeWithAnError)
{
  for (bool hang_up : {false, true}) {
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    listen(lfd, 1);
    std::thread peer(silent_peer, lfd, hang_up);
    g_printed.clear();
    dbgcli_opt o = {};
    o.cmd = "show info;show dvar";
    o.timeout_ms = 300;
    o.print = capture;
    const int r = debug_shell_connet_exec_cmd("127.0.0.1", ntohs(a.sin_port), &o);
    EXPECT_EQ(r, hang_up ? -1 : VERR_TIMEOUT);
    EXPECT_TRUE(g_printed.empty());
    peer.join();
    close(lfd);
  }
}

TEST(ClientSplit, SemicolonsOutsideQuotes)
{
  struct Case {
    const char *text;
    std::vector<std::string> fields;
  } cases[] = {
      {"a;b", {"a", "b"}},
      {"a; b ;", {"a", " b ", ""}},
      {"echo \"x;y\";z", {"echo \"x;y\"", "z"}},
      {"x 'a\";b';c\"", {"x 'a\"", "b';c\""}}, /* any quote closes a section, as the shell splits */
      {"echo \"x;y", {"echo \"x;y"}},
      {"", {""}},
  };
  for (const auto &c : cases) EXPECT_EQ(dbgsh::split_commands(c.text), c.fields) << c.text;
}

TEST(LoopBinding, ModesWithoutALoopAreRefused)
{
  libsh_loop_ctx loop = {};
  net_ctx io = {};
  EXPECT_EQ(libsh_loop_ctx_init(&loop, &io, WEB_MODE, 0), -1);
  EXPECT_EQ(libsh_loop_ctx_init(&loop, &io, 7, 0), -1);
  EXPECT_EQ(libsh_loop_run(WEB_MODE, 0), -1);
}

}  // namespace
