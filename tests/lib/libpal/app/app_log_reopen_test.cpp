/* The logger seam the daemon start uses after its fork: LOG2_IOC_REOPEN hands
 * every open sink the reopen control, reports the first failure, and is a
 * no-op without sinks. */
#include <gtest/gtest.h>

#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_backend.h"

namespace {

// Puts fake sink tables into the logger, opens three sinks and sends the reopen request through
// log2_ioctl. fake_create hands the logger a slot of g_sink as its sink pointer, and fake_control
// casts that pointer back to record the code and return the result scripted in the slot. The test
// then reads g_sink to see what reached the fakes. The tables have to be set before the open
// calls, and recorded controls add up across requests.
struct FakeSink {
  std::vector<int> controls;
  int reopen_result = 0;
};
FakeSink g_sink[LOG2_SINK_COUNT];

template <int kKind>
void *fake_create(log2_ctx *)
{
  return &g_sink[kKind];
}
void fake_destroy(void *) {}
int fake_open(void *, const char *) { return 0; }
int fake_write(void *, uint32_t, const char *, const char *, int) { return 0; }
int fake_control(void *sink, int code, void *)
{
  auto *s = static_cast<FakeSink *>(sink);
  s->controls.push_back(code);
  return code == LOG2_SINK_REOPEN ? s->reopen_result : 0;
}

constexpr log2_sink_ops kFile = {
    fake_create<LOG2_SINK_FILE>, fake_destroy, fake_open, fake_write, fake_control, nullptr};
constexpr log2_sink_ops kSyslog = {
    fake_create<LOG2_SINK_SYSLOG>, fake_destroy, fake_open, fake_write, fake_control, nullptr};
/* A sink without controls has nothing to reopen. */
constexpr log2_sink_ops kBsv = {fake_create<LOG2_SINK_BSV>, fake_destroy, fake_open, nullptr, nullptr, nullptr};

TEST(LogReopen, EveryOpenSinkIsReopenedAndTheFirstFailureReported)
{
  EXPECT_EQ(log2_ioctl(nullptr, LOG2_IOC_REOPEN, nullptr, 0), 0) << "no sinks: nothing to do";

  log2_set_sink_ops(LOG2_SINK_FILE, &kFile);
  log2_set_sink_ops(LOG2_SINK_SYSLOG, &kSyslog);
  log2_set_sink_ops(LOG2_SINK_BSV, &kBsv);
  char file[] = "/tmp/x.log", url[] = "udp://127.0.0.1:514", bsv[] = "udp://127.0.0.1:9";
  ASSERT_EQ(log2_ioctl(nullptr, LOG2_IOC_FILE_OPEN, file, 0), 0);
  ASSERT_EQ(log2_ioctl(nullptr, LOG2_IOC_SYSLOG_OPEN, url, 0), 0);
  ASSERT_EQ(log2_ioctl(nullptr, LOG2_IOC_BSV_OPEN, bsv, 0), 0);

  g_sink[LOG2_SINK_FILE].reopen_result = -5;
  EXPECT_EQ(log2_ioctl(nullptr, LOG2_IOC_REOPEN, nullptr, 0), -5);
  // The exact one-element match also shows that opening the sink sent no control of its own.
  EXPECT_EQ(g_sink[LOG2_SINK_FILE].controls, std::vector<int>{LOG2_SINK_REOPEN});
  EXPECT_EQ(g_sink[LOG2_SINK_SYSLOG].controls, std::vector<int>{LOG2_SINK_REOPEN})
      << "one sink's failure does not skip the others";

  g_sink[LOG2_SINK_FILE].reopen_result = 0;
  EXPECT_EQ(log2_ioctl(nullptr, LOG2_IOC_REOPEN, nullptr, 0), 0);
  // The list is not cleared after the failed request, so the second one makes 1 + 1 = 2.
  EXPECT_EQ(g_sink[LOG2_SINK_FILE].controls.size(), 2u);

  // The tables were set without a logger context, so they are taken out again to keep the fakes
  // away from later tests in the process.
  log2_set_sink_ops(LOG2_SINK_FILE, nullptr);
  log2_set_sink_ops(LOG2_SINK_SYSLOG, nullptr);
  log2_set_sink_ops(LOG2_SINK_BSV, nullptr);
}

}  // namespace
