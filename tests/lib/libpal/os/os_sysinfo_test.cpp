// Host facts from the Linux sources (fed fixtures where the file is a
// parameter), the capturing command runner and the crash of a fatal check.
#include "libpal/os/os_sysinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_assert.h"
#include "libpal/os/os_sysinfo_linux.h"

namespace {

// Checks the host-information helpers, the command runner and the assertion macros. Parsers that
// take a path read small files which this fixture writes into a fresh directory for each test and
// removes afterwards; live figures are compared with sysconf, uname, the clock or each other.
// Command tests go through run, which copies both streams into a captured record and frees the
// originals. The crash tests install a SIGSEGV handler in a child process and recognise the fault
// by exit code 254.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/qnbd_sysinfo_XXXXXX";
    // mkdtemp fills in the X characters in place, so the array must be writable and dir_ is copied
    // only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string &name, const std::string &text)
  {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a reader.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(Fixture, BootTimeBehindAVeryLongLine)
{
  /* The "intr" line of a large host is far longer than any read buffer. */
  std::string intr = "intr";
  // This makes a line of about 109,000 characters. A reader with a fixed buffer gets it in pieces
  // and must still recognise "btime" at the start of a later line.
  for (int i = 0; i < 20000; i++) intr += " " + std::to_string(i);
  std::string stat = "cpu  1 2 3 4\ncpu0 1 2 3 4\n" + intr + "\nctxt 99\nbtime 1760000000\nprocesses 5\n";
  EXPECT_EQ(os_boot_time(write("stat", stat).c_str()), 1760000000);
  // "btimex" only shares a prefix with the key and must not match. No match, a value that is not a
  // number and a missing file all give 0.
  EXPECT_EQ(os_boot_time(write("nostat", "cpu 1\nbtimex 5\n").c_str()), 0);
  EXPECT_EQ(os_boot_time(write("garbage", "btime abc\n").c_str()), 0);
  EXPECT_EQ(os_boot_time((dir_ + "/missing").c_str()), 0);
}

TEST_F(Fixture, ProductVersionQuotedOrBare)
{
  // len is the version's length without its terminator, or -1 when there is none. The rows also
  // cover a last line without a newline, single quotes, and a carriage return that must not end up
  // in the value.
  struct {
    const char *text;
    int len;
    const char *version;
  } const cases[] = {
      {"NAME=\"Debian\"\nVERSION_ID=\"12\"\nID=debian\n", 2, "12"},
      {"VERSION_ID=22.04", 5, "22.04"},
      {"ID=x\nVERSION_ID='3.19.1'\r\n", 6, "3.19.1"},
      {"NAME=rolling\n", -1, ""},
  };
  int i = 0;
  for (const auto &c : cases) {
    // Filled beforehand so that the row without a version proves the buffer is emptied on failure.
    char buf[32] = "junk";
    std::string path = write("os-release" + std::to_string(i++), c.text);
    EXPECT_EQ(os_product_version(path.c_str(), buf, sizeof(buf)), c.len) << c.text;
    EXPECT_STREQ(buf, c.version) << c.text;
  }
  char tiny[2];
  EXPECT_EQ(os_product_version(write("long", "VERSION_ID=12345\n").c_str(), tiny, sizeof(tiny)), -1);
  EXPECT_STREQ(tiny, "");
}

TEST_F(Fixture, MeminfoNeedsBothFigures)
{
  uint64_t total = 0, avail = 0;
  std::string full = "MemTotal:       16318412 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n";
  ASSERT_EQ(os_meminfo_read(write("meminfo", full).c_str(), &total, &avail), 0);
  // The file counts in kB and the result is in bytes: 16318412 * 1024 is 16710053888, which no
  // longer fits in 32 bits.
  EXPECT_EQ(total, 16318412ull * 1024);
  EXPECT_EQ(avail, 8000000ull * 1024);
  // Without MemAvailable the call fails; MemFree is not used in its place.
  EXPECT_EQ(os_meminfo_read(write("old", "MemTotal: 10 kB\nMemFree: 5 kB\n").c_str(), &total, &avail), -1);
  EXPECT_EQ(os_meminfo_read((dir_ + "/missing").c_str(), &total, &avail), -1);
}

TEST(SysInfo, LiveFigures)
{
  int64_t boot = os_boot_time(nullptr);
  EXPECT_GT(boot, 0);
  EXPECT_LE(boot, static_cast<int64_t>(time(nullptr)));

  EXPECT_GE(os_cpu_count(), 1);
  EXPECT_EQ(os_cpu_count(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));

  uint64_t total = os_mem_total();
  EXPECT_GT(total, 0u);
  EXPECT_GT(os_mem_free(), 0u);
  EXPECT_LE(os_mem_free(), total);

  char exe[4096];
  int n = os_exe_path(exe, sizeof(exe));
  ASSERT_GT(n, 0);
  // Ties the test to the name its binary is built under, so renaming the build target breaks this
  // check.
  EXPECT_NE(std::string(exe).find("lib_libpal_os_os_sysinfo_test"), std::string::npos) << exe;
  char small[4];
  EXPECT_EQ(os_exe_path(small, sizeof(small)), -1); /* a cut path is refused */
}

TEST(SysInfo, DescriptionLine)
{
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  std::string info = os_info_cstr();
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(info.rfind(std::string(u.sysname) + " " + u.nodename + " " + u.release + " ", 0), 0u) << info;
  EXPECT_NE(info.back(), ' ');
  EXPECT_EQ(os_info_cstr(), os_info_cstr()); /* made once */
}

TEST(SysInfo, HardwareIdIsTheFirstVendorAddress)
{
  os_mac_list_t *list = os_mac_get_all();
  uint64_t first = 0;
  if (list != nullptr) {
    for (uint32_t i = 0; i < list->count; i++) {
      // An address is held as a 48-bit number. Being above 0xffffff means that its upper three
      // bytes, the vendor part, are not all zero.
      EXPECT_GT(list->mac[i], 0xffffffu);
      EXPECT_LE(list->mac[i], 0xffffffffffffULL);
    }
    if (list->count > 0) first = list->mac[0];
  }
  // The first address was copied out before this release. With no list or an empty one, the
  // expected id stays 0 and its text is "0".
  os_mac_list_free(list);
  EXPECT_EQ(os_hwid(), first);
  char expect[32];
  snprintf(expect, sizeof(expect), "%llx", static_cast<unsigned long long>(first));
  EXPECT_STREQ(os_hwid_cstr(), expect);
}

struct captured {
  int code;
  std::string out, err;
  // Kept apart from the strings because an empty string cannot show whether the runner returned
  // null or an empty buffer.
  bool out_null, err_null;
};

captured run(const char *cmdline)
{
  // The pointers start as a non-null dummy, so a null afterwards proves that the call itself
  // stored it.
  char *out = reinterpret_cast<char *>(1), *err = reinterpret_cast<char *>(1);
  captured c{};
  c.code = os_system_capture(cmdline, 0, &out, &err);
  c.out_null = out == nullptr;
  c.err_null = err == nullptr;
  if (out != nullptr) c.out = out;
  if (err != nullptr) c.err = err;
  os_free(out);
  os_free(err);
  return c;
}

TEST(SystemCapture, StatusAndBothStreams)
{
  captured c = run("echo hi");
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out, "hi\n");
  // A stream that received no output comes back as null, not as an empty string.
  EXPECT_TRUE(c.err_null);

  c = run("sh -c 'echo oops >&2; exit 3'");
  EXPECT_EQ(c.code, 3);
  EXPECT_TRUE(c.out_null);
  EXPECT_EQ(c.err, "oops\n");

  /* No shell: the bar is an ordinary argument. */
  c = run("echo a | b");
  EXPECT_EQ(c.out, "a | b\n");

  c = run("qnbd_no_such_command_here");
  EXPECT_EQ(c.code, 2); /* the exec's ENOENT */
  EXPECT_TRUE(c.out_null);
  EXPECT_TRUE(c.err_null);
}

TEST(SystemCapture, LargeOutputOnBothStreamsDoesNotStall)
{
  // Each stream gets far more than a pipe normally holds, and standard error is filled first. A
  // runner that drained standard output to its end before reading the other would block together
  // with the child. The zero bytes are turned into letters because the results are copied as C
  // strings.
  captured c = run("sh -c 'head -c 300000 /dev/zero | tr \"\\\\0\" e >&2; head -c 300000 /dev/zero | tr \"\\\\0\" o'");
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out.size(), 300000u);
  EXPECT_EQ(c.err.size(), 300000u);
  EXPECT_EQ(c.err.find_first_not_of('e'), std::string::npos);
}

TEST(PlAssertDeathTest, CrashIsAMemoryFaultForTheFaultHandler)
{
  // The threadsafe style starts the test binary afresh for the child instead of continuing in a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction sa = {};
        sa.sa_handler = [](int) { _exit(254); };
        sigaction(SIGSEGV, &sa, nullptr);
        pl_assert_crash();
      },
      ::testing::ExitedWithCode(254), "");
  EXPECT_EXIT(
      {
        struct sigaction sa = {};
        sa.sa_handler = [](int) { _exit(254); };
        sigaction(SIGSEGV, &sa, nullptr);
        int one = 1;
        PL_ASSERT(one == 2);
      },
      ::testing::ExitedWithCode(254), "expr\\[one == 2\\]: assert failed");
}

int chk(const void *p)
{
  // On failure the macro returns its second argument from the enclosing function, so it needs a
  // function of its own that returns int.
  PL_CHK_ASSERT(p != nullptr, -22);
  return 0;
}

TEST(PlAssert, RecoverableCheckReturnsTheErrorValue)
{
  int x = 0;
  EXPECT_EQ(chk(&x), 0);
  EXPECT_EQ(chk(nullptr), -22);
}

}  // namespace
