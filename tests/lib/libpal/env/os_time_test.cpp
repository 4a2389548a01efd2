// Time texts, deadlines, clocks and pl_log2.
#include "libpal/env/os_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

// Formats one fixed instant through the time-text calls, then checks deadlines, tick clocks,
// sleeps and pl_log2 without a fixture. SetUp rebuilds the instant before each TimeText test, so a
// test may change its nanoseconds freely. Clock results are checked by bracketing a call between
// two readings, since no exact value can be expected.
class TimeText : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The expected texts are in UTC, so the process zone is pinned; tzset makes the C library pick
    // up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm tm = {};
    tm.tm_year = 2026 - 1900;
    // Months count from 0, so 6 is July.
    tm.tm_mon = 6;
    tm.tm_mday = 14;
    tm.tm_hour = 8;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    instant_.sec = timegm(&tm);
    instant_.nsec = 123456789;
  }
  os_time_t instant_{};
};

TEST_F(TimeText, NineTypesOfAFixedInstant)
{
  struct {
    uint32_t type;
    const char *text;
  } const cases[] = {
      {0, "2026-07-14 08:05:09"},
      {1, "2026-07-14 08:05:09.123"},
      {2, "2026-07-14 08:05:09.123456"},
      {3, "2026-07-14 08:05:09.123456789"},
      {4, "08:05:09"},
      {5, "08:05:09.123"},
      {6, "20260714080509"},
      {7, "20260714080509123"},
      {8, "20260714080509123456"},
  };
  for (const auto &c : cases) {
    char buf[64];
    EXPECT_STREQ(os_time_to_str(&instant_, c.type, buf, sizeof(buf)), c.text) << "type " << c.type;
  }
}

TEST_F(TimeText, FractionIsCutNotRounded)
{
  // Rounding to three digits would carry into the next second, 08:05:10.000.
  instant_.nsec = 999999999;
  char buf[64];
  EXPECT_STREQ(os_time_to_str(&instant_, 1, buf, sizeof(buf)), "2026-07-14 08:05:09.999");
  instant_.nsec = 0;
  EXPECT_STREQ(os_time_to_str(&instant_, 8, buf, sizeof(buf)), "20260714080509000000");
}

TEST_F(TimeText, UnknownTypeLeavesTheFormatterBufferUntouched)
{
  char buf[32];
  strcpy(buf, "keep");
  struct tm lt;
  time_t sec = static_cast<time_t>(instant_.sec);
  gmtime_r(&sec, &lt);
  EXPECT_EQ(os_get_time_type2(&lt, &instant_, 9, buf, sizeof(buf)), -1);
  EXPECT_STREQ(buf, "keep");
  /* The outer call empties the buffer first. */
  EXPECT_STREQ(os_time_to_str(&instant_, 9, buf, sizeof(buf)), "");
}

TEST_F(TimeText, SmallBufferIsCutAndTerminated)
{
  char buf[8];
  memset(buf, 'z', sizeof(buf));
  // Seven characters fit before the terminator, "2026-07" for this instant; the 'z' fill means a
  // missing terminator cannot pass unnoticed.
  os_time_to_str(&instant_, 0, buf, sizeof(buf));
  EXPECT_EQ(strlen(buf), sizeof(buf) - 1);
}

TEST_F(TimeText, NowUsesTheWallClock)
{
  char buf[32];
  os_time_now_str(6, buf, sizeof(buf));
  time_t now = time(nullptr);
  struct tm lt;
  gmtime_r(&now, &lt);
  char year[16];
  snprintf(year, sizeof(year), "%04d", lt.tm_year + 1900);
  EXPECT_EQ(strlen(buf), 14u);
  EXPECT_EQ(std::string(buf).substr(0, 4), year);
}

TEST(Deadline, AddsMillisecondsWithCarry)
{
  os_time_t before, d, after;
  os_clock_realtime(&before);
  os_time_deadline(&d, 1500);
  os_clock_realtime(&after);
  auto ns = [](const os_time_t &t) { return static_cast<__int128>(t.sec) * 1000000000 + t.nsec; };
  // 1500 ms is 1 s plus 500000000 ns, so a start at or above half a second must carry into sec.
  EXPECT_GE(ns(d), ns(before) + 1500000000);
  EXPECT_LE(ns(d), ns(after) + 1500000000);
  EXPECT_GE(d.nsec, 0);
  EXPECT_LT(d.nsec, 1000000000);

  // A negative timeout gives the largest second instead of a moment in the past.
  os_time_deadline(&d, -1);
  EXPECT_EQ(d.sec, INT64_MAX);
  EXPECT_EQ(d.nsec, 0);
}

TEST(Clocks, TicksAreMonotonicAndConsistent)
{
  uint64_t ns1 = os_tick_ns();
  uint64_t ms = os_tick_ms();
  uint64_t ns2 = os_tick_ns();
  EXPECT_LE(ns1, ns2);
  // The millisecond reading lies between the two nanosecond readings, and truncating division
  // keeps that order.
  EXPECT_GE(ms, ns1 / 1000000);
  EXPECT_LE(ms, ns2 / 1000000);

  os_time_t t;
  EXPECT_EQ(os_clock_gettime(CLOCK_MONOTONIC, &t), 0);
  EXPECT_LT(t.nsec, 1000000000);
  EXPECT_EQ(os_clock_gettime(-12345, &t), -1);
}

TEST(Clocks, SleepsReturn)
{
  uint64_t t0 = os_tick_ms();
  os_sleep_ms(0);
  os_sleep_ms(20);
  os_usleep(1000);
  // 20 ms plus 1000 us makes the 21.
  EXPECT_GE(os_tick_ms() - t0, 21u);
}

TEST(PlLog2, FloorOfLog2)
{
  struct {
    uint32_t n;
    // Zero has no logarithm and is defined here as 0; 4097 still gives 12.
    int log;
  } const cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4096, 12}, {4097, 12}, {0x80000000u, 31}, {0xffffffffu, 31}};
  for (const auto &c : cases) EXPECT_EQ(pl_log2(c.n), c.log) << c.n;
}

}  // namespace
