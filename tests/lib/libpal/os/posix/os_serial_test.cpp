// Serial line reads and writes over a pipe standing in for the line: the
// time-out, partial and complete reads, the end of the line, descriptors
// above 1023, and complete writes through a full non-blocking line.
#include "libpal/os/posix/os_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

struct Line {
  int rd = -1, wr = -1;
  Line()
  {
    int fds[2];
    if (pipe(fds) == 0) {
      rd = fds[0];
      wr = fds[1];
    }
  }
  ~Line()
  {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
};

TEST(Serial, ReadResults)
{
  struct Case {
    const char *name;
    std::string sent;
    bool close_writer;
    size_t ask;
    int64_t result;
  } cases[] = {
      {"nothing arrives: time-out", "", false, 8, 0},
      {"fewer bytes than asked", "abc", false, 8, 3},
      {"exactly the bytes asked", "abcdefgh", false, 8, 8},
      {"more than asked stays on the line", "abcdefghij", false, 8, 8},
      {"end of the line, nothing read", "", true, 8, 0},
      {"end of the line after some bytes", "xy", true, 8, 2},
  };
  for (const Case &c : cases) {
    Line line;
    ASSERT_GE(line.rd, 0);
    ASSERT_EQ(write(line.wr, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.close_writer) {
      close(line.wr);
      line.wr = -1;
    }
    char buf[16] = {};
    EXPECT_EQ(os_serial_read(line.rd, buf, c.ask, 30), c.result) << c.name;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<int64_t>(c.result, 0))),
              c.sent.substr(0, static_cast<size_t>(std::max<int64_t>(c.result, 0))))
        << c.name;
  }
}

TEST(Serial, ReadCollectsBytesArrivingInPieces)
{
  Line line;
  std::thread writer([&] {
    for (const char *piece : {"ab", "cd", "ef"}) {
      ssize_t n = write(line.wr, piece, 2);
      (void)n;
      usleep(5000);
    }
  });
  char buf[6];
  /* A generous limit: the pieces arrive well within it, and the read ends
   * as soon as all six bytes are in. */
  EXPECT_EQ(os_serial_read(line.rd, buf, sizeof(buf), 10000), 6);
  writer.join();
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST(Serial, BadDescriptorFails)
{
  Line line;
  int fd = line.rd;
  close(fd);
  line.rd = -1;
  char buf[4];
  EXPECT_EQ(os_serial_read(fd, buf, sizeof(buf), 10), -1);
  EXPECT_EQ(os_serial_write(fd, "x", 1), -1);
}

TEST(Serial, DescriptorsAbove1023)
{
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2100) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  Line line;
  int high = fcntl(line.rd, F_DUPFD, 2000);
  if (high < 0) GTEST_SKIP() << "cannot open descriptors above 2000 here";
  ASSERT_EQ(write(line.wr, "hi", 2), 2);
  char buf[4];
  EXPECT_EQ(os_serial_read(high, buf, sizeof(buf), 20), 2);
  EXPECT_EQ(os_serial_read(high, buf, sizeof(buf), 20), 0);
  close(high);
}

TEST(Serial, WriteCompletesThroughAFullLine)
{
  Line line;
  ASSERT_EQ(fcntl(line.wr, F_SETFL, fcntl(line.wr, F_GETFL) | O_NONBLOCK), 0);
  /* Several times what a pipe holds, so the writer meets EAGAIN. */
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(line.rd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(os_serial_write(line.wr, data.data(), data.size()), static_cast<int64_t>(data.size()));
  close(line.wr);
  line.wr = -1;
  reader.join();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(os_serial_write(line.rd, "", 0), 0);
}

}  // namespace
