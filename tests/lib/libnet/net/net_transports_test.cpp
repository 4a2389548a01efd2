// The transports beside TCP: the memory buffer (one message at a time), the
// standard streams (in a child process whose streams are pipes), a named-pipe
// pair, and the dispatch of the serial, reserved and unknown types.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/libnet/libnet_test_util.h"
#include "libnet/net_ctx.h"
#include "libpal/os/posix/os_pipe.h"

namespace {

[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new nettest::NetEnv);

std::string mem_read(net_ctx *nc, size_t len)
{
  std::string s(len, '\0');
  const int n = net_read(nc, s.data(), len);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

TEST(NetMem, WriteAfterReadStartsANewMessage)
{
  net_ctx nc = {};
  errp_t e = {};
  ASSERT_EQ(net_open3(&nc, "net://mem/anything?read_timeout=0", nullptr, &e), 0) << e.msg;
  EXPECT_EQ(nc.type, (uint32_t)NET_MEM_TYPE);
  EXPECT_EQ(nc.timeout_ms, 0);  // nothing else of the URL is read

  EXPECT_EQ(mem_read(&nc, 8), "");  // empty buffer
  EXPECT_EQ(net_write(&nc, "abc", 3), 3);
  EXPECT_EQ(net_write(&nc, "def", 3), 3);  // no read in between: appended
  EXPECT_EQ(mem_read(&nc, 2), "ab");
  EXPECT_EQ(net_write(&nc, "xy", 2), 2);  // read since: replaces, read or not
  EXPECT_EQ(mem_read(&nc, 16), "xy");
  EXPECT_EQ(mem_read(&nc, 16), "");
  EXPECT_EQ(net_write(&nc, "", 0), 0);

  // Larger than the initial 4096 bytes.
  std::string big(10000, 'q');
  EXPECT_EQ(net_write(&nc, big.data(), big.size()), (int)big.size());
  EXPECT_EQ(mem_read(&nc, 20000), big);

  EXPECT_EQ(net_close(&nc), 0);
  EXPECT_EQ(nc.handle, 0u);
}

// Runs body in a child whose standard input holds `input` and whose standard
// output is captured; returns the child's output, or a text starting with
// "FAIL" when the body failed.
std::string with_stdio(const std::string &input, bool (*body)())
{
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "FAIL pipe";
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    _exit(body() ? 0 : 1);
  }
  close(in[0]);
  close(out[1]);
  EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
  close(in[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "FAIL child " + std::to_string(status);
  return got;
}

TEST(NetStdio, ReadsStandardInputAndWritesStandardOutput)
{
  const std::string out = with_stdio("ping\nrest", [] {
    net_ctx nc = {};
    nc.type = NET_STDIO_TYPE;
    char line[16];
    if (net_read_line(&nc, line, sizeof line) != 4 || strcmp(line, "ping") != 0) return false;
    char buf[8];
    // One fread: stops at the end of input.
    if (net_read(&nc, buf, sizeof buf) != 4 || memcmp(buf, "rest", 4) != 0) return false;
    // The socket entry points take the standard streams for this type too.
    if (net_sock_write(&nc, "po", 2) != 2) return false;
    if (net_write(&nc, "ng", 2) != 2) return false;
    return net_close(&nc) == 0;
  });
  EXPECT_EQ(out, "pong");
}

TEST(NetPipe, ServerAndClientEndsTalk)
{
  const std::string name = "qnbd_net_test_" + std::to_string(getpid());
  const std::string p0 = std::string(os_name_pipe_dir()) + "/" + name + "_0";
  const std::string p1 = std::string(os_name_pipe_dir()) + "/" + name + "_1";
  ASSERT_EQ(mkfifo(p0.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(p1.c_str(), 0600), 0);

  std::string server_got;
  int server_line = -9;
  std::thread server([&] {
    os_name_pipe_srv srv;
    ASSERT_EQ(os_name_pipe_srv_init(&srv, name.c_str()), 0);
    net_ctx nc = {};
    nc.type = NET_PIPE_SRV_TYPE;
    nc.handle = reinterpret_cast<uint64_t>(&srv);
    char line[64];
    server_line = net_read_line(&nc, line, sizeof line);  // connects first
    server_got = line;
    EXPECT_EQ(net_write(&nc, "ok", 2), 2);
    EXPECT_EQ(net_close(&nc), 0);  // the owner closes the pipe
    os_name_pipe_srv_close(&srv);
  });

  os_name_pipe_cli *cli = os_name_pipe_cli_open(name.c_str());
  ASSERT_NE(cli, nullptr);
  net_ctx nc = {};
  nc.type = NET_PIPE_CLI_TYPE;
  nc.handle = reinterpret_cast<uint64_t>(cli);
  EXPECT_EQ(net_write(&nc, "hi there\r\n", 10), 10);
  char buf[2];
  EXPECT_EQ(net_read(&nc, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
  server.join();
  EXPECT_EQ(server_line, 8);
  EXPECT_EQ(server_got, "hi there");
  EXPECT_EQ(net_close(&nc), 0);
  os_name_pipe_cli_close(cli);
  unlink(p0.c_str());
  unlink(p1.c_str());
}

TEST(NetDispatch, TypesWithoutATransport)
{
  char buf[4];
  for (uint32_t type : {7u, 100u}) {
    net_ctx nc = {};
    nc.type = type;
    EXPECT_EQ(net_read(&nc, buf, sizeof buf), -1);
    EXPECT_EQ(net_write(&nc, "x", 1), -1);
    EXPECT_EQ(net_write(&nc, "x", 0), 0);  // length 0: 0 for every type
    EXPECT_EQ(net_close(&nc), -1);
  }
  // A zero-filled context is TCP and not connected.
  net_ctx none = {};
  EXPECT_EQ(net_read(&none, buf, sizeof buf), -1);
  EXPECT_EQ(none.err.code, VERR_NET_NOT_CONNECTED);
  EXPECT_EQ(net_write(&none, "x", 1), -1);
  EXPECT_EQ(net_close(&none), 0);

  net_ctx serial = {};
  serial.type = NET_SERIAL_TYPE;
  EXPECT_EQ(net_close(&serial), -1);

  // Type 1 is read, written and closed as TCP.
  uint64_t pair[2];
  ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_STREAM, pair), 1);
  net_ctx nc = {};
  nc.type = NET_TCP2_TYPE;
  nc.handle = pair[0];
  nc.timeout_ms = 100;
  EXPECT_EQ(net_write(&nc, "abc", 3), 3);
  EXPECT_EQ(os_socket_recv(pair[1], buf, sizeof buf), 3);
  EXPECT_EQ(net_close(&nc), 0);
  EXPECT_EQ(nc.handle, 0u);
  os_socket_exit(pair[1]);
}

}  // namespace
