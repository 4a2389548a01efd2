// Named-pipe pairs: a request and its answer across the two FIFOs, the server
// end reused for a second client, and the failures when the FIFOs are missing
// or the name is not a plain file name.
#include "libpal/os/posix/os_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/libpal/os/os_fs_test_util.h"

namespace {

// Runs both ends of a named-pipe pair inside one process, with the server on a second thread.
// Requests travel through the FIFO ending in _0 and answers through the one ending in _1. The
// fixture has to create both, because the calls under test open existing FIFOs and fail with
// ENOENT otherwise. One server struct goes through connect, read, write and close for each client
// in turn.
class Pipe : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The process id keeps test processes running at the same time from sharing FIFOs.
    name = "qnbd_pipe_test_" + std::to_string(getpid());
    in = std::string(os_name_pipe_dir()) + "/" + name + "_0";
    out = std::string(os_name_pipe_dir()) + "/" + name + "_1";
    // A FIFO left behind under the same name would make mkfifo fail with EEXIST.
    unlink(in.c_str());
    unlink(out.c_str());
    ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
  }
  void TearDown() override
  {
    unlink(in.c_str());
    unlink(out.c_str());
  }
  std::string name, in, out;
};

/* Server side of one exchange: read a request, answer it upper-cased. */
void serve_once(os_name_pipe_srv *srv, std::string *got)
{
  // On failure got stays empty and no answer is sent.
  if (os_name_pipe_srv_connect(srv) != 1) return;
  char buf[64];
  int64_t n = os_name_pipe_srv_read(srv, buf, sizeof(buf));
  if (n <= 0) return;
  got->assign(buf, static_cast<size_t>(n));
  std::string reply = *got;
  // toupper is defined only for unsigned char values and EOF, hence the inner cast.
  for (char &c : reply) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  os_name_pipe_srv_write(srv, reply.data(), reply.size());
}

TEST_F(Pipe, RoundTripAndReuse)
{
  EXPECT_STREQ(os_name_pipe_dir(), "/tmp");
  os_name_pipe_srv srv;
  ASSERT_EQ(os_name_pipe_srv_init(&srv, name.c_str()), 0);
  EXPECT_EQ(std::string(srv.path_in), in);
  EXPECT_EQ(std::string(srv.path_out), out);
  // Zero marks an end that is not open; init only prepares the paths.
  EXPECT_EQ(srv.fd_in, 0);
  EXPECT_EQ(os_name_pipe_avail(&srv), 0);

  for (const char *request : {"hello", "second client"}) {
    std::string got;
    // Opening one end of a FIFO normally waits for the other end, so client and server cannot
    // share a thread.
    std::thread server(serve_once, &srv, &got);
    os_name_pipe_cli *cli = os_name_pipe_cli_open(name.c_str());
    if (cli == nullptr) {
      /* Release the waiting server before failing: play both client ends. */
      int w = open(in.c_str(), O_RDWR), r = open(out.c_str(), O_RDWR);
      // Closing the write end first gives the server its end of stream, so serve_once returns and
      // the join can finish.
      close(w);
      server.join();
      close(r);
      FAIL() << "the client could not open the pair";
    }
    ASSERT_EQ(os_name_pipe_cli_write(cli, request, strlen(request)), static_cast<int64_t>(strlen(request)));
    char buf[64];
    int64_t n = os_name_pipe_cli_read(cli, buf, sizeof(buf));
    // got is written by the server thread and may be read only after this join.
    server.join();
    EXPECT_EQ(got, request);
    std::string expect = request;
    for (char &c : expect) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(n, static_cast<int64_t>(expect.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), expect);

    EXPECT_NE(srv.fd_in, 0);
    EXPECT_EQ(os_name_pipe_srv_connect(&srv), 1) << "already connected: no second wait";
    EXPECT_EQ(os_name_pipe_cli_close(cli), 0);
    /* The client is gone: the server reads the end of the stream. */
    EXPECT_EQ(os_name_pipe_srv_read(&srv, buf, sizeof(buf)), 0);
    // Closing resets both descriptors to 0. Without that the next pass would count as already
    // connected and never wait for its client.
    os_name_pipe_srv_close(&srv);
    EXPECT_EQ(srv.fd_in, 0);
    EXPECT_EQ(srv.fd_out, 0);
  }
}

TEST_F(Pipe, NotConnectedEndsRefuseIo)
{
  os_name_pipe_srv srv;
  ASSERT_EQ(os_name_pipe_srv_init(&srv, name.c_str()), 0);
  char buf[4];
  errno = 0;
  // The unopened descriptors are 0, which is also standard input, so the call must refuse with
  // ENOTCONN and not read from it.
  EXPECT_EQ(os_name_pipe_srv_read(&srv, buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(os_name_pipe_srv_write(&srv, "x", 1), -1);
}

TEST(PipeFailures, MissingFifosAndBadNames)
{
  fstest::LogCapture log;
  const std::string name = "qnbd_pipe_missing_" + std::to_string(getpid());
  errno = 0;
  EXPECT_EQ(os_name_pipe_cli_open(name.c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(log.has("open [/tmp/" + name + "_0] error: "));

  os_name_pipe_srv srv;
  ASSERT_EQ(os_name_pipe_srv_init(&srv, name.c_str()), 0);
  // The same missing FIFO gives -1 here but 0 from the connect call, whose success value is 1.
  EXPECT_EQ(os_name_pipe_srv_wait_connect(&srv), -1);
  EXPECT_EQ(os_name_pipe_srv_connect(&srv), 0);
  EXPECT_TRUE(log.has("open [/tmp/" + name + "_0] error: "));

  for (const char *bad : {"", "../etc/passwd", "a/b"}) {
    // EINVAL, as opposed to ENOENT, shows that the name itself was refused.
    errno = 0;
    EXPECT_EQ(os_name_pipe_cli_open(bad), nullptr) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    EXPECT_EQ(os_name_pipe_srv_init(&srv, bad), -1) << bad;
  }
}

}  // namespace
