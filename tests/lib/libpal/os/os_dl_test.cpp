// Dynamic libraries: open, resolve and call into a system library; a bare
// library name found beside the executable; the logged failures.
#include "libpal/os/os_dl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/libpal/os/os_fs_test_util.h"
#include "libpal/os/os_fs.h"

namespace {

using cos_fn = double (*)(double);

// Loads the system math library, directly and as a renamed copy, and calls cos through the
// resolved pointer. An argument of 0 gives exactly 1.0, so the result can be compared without a
// tolerance. The other tests provoke failures and compare the captured log text.
TEST(OsDl, OpensResolvesAndCalls)
{
  void *h = os_dlopen("libm.so.6");
  ASSERT_NE(h, nullptr) << dlerror();
  auto fn = reinterpret_cast<cos_fn>(os_dlsym(h, "cos"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(0.0), 1.0);
  EXPECT_EQ(os_dlsym(h, "no_such_symbol_here"), nullptr);
  dlclose(h);
}

TEST(OsDl, NullArgumentsAreRefused)
{
  fstest::LogCapture log;
  EXPECT_EQ(os_dlopen(nullptr), nullptr);
  EXPECT_TRUE(log.has("expr[name]: chk_assert failed\n"));
  EXPECT_EQ(os_dlsym(nullptr, "cos"), nullptr);
  EXPECT_TRUE(log.has("expr[h && name]: chk_assert failed\n"));
}

TEST(OsDl, BareNameIsAlsoLookedForBesideTheExecutable)
{
  /* A copy of a real library under a name no search path knows. */
  Dl_info info;
  void *m = dlopen("libm.so.6", RTLD_LAZY);
  ASSERT_NE(m, nullptr);
  // Gives the path of the file that cos was loaded from, which is the one to copy.
  ASSERT_NE(dladdr(dlsym(m, "cos"), &info), 0);
  char dir[4096];
  ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
  // The process id keeps parallel runs from sharing a copy.
  const std::string name = "libqnbd_dl_test_" + std::to_string(getpid()) + ".so";
  // Joined without a separator, so the directory has to end in a slash.
  const std::string copy = std::string(dir) + name;
  std::filesystem::copy_file(info.dli_fname, copy, std::filesystem::copy_options::overwrite_existing);

  EXPECT_EQ(dlopen(name.c_str(), RTLD_LAZY), nullptr) << "the loader alone does not find it";
  void *h = os_dlopen2(name.c_str());
  // Removed before the checks so that a failed load leaves nothing behind; a loaded library stays
  // mapped without its name.
  std::filesystem::remove(copy);
  ASSERT_NE(h, nullptr);
  auto fn = reinterpret_cast<cos_fn>(os_dlsym(h, "cos"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(0.0), 1.0);
  dlclose(h);
  dlclose(m);
}

TEST(OsDl, FailureIsLoggedWithTheLoaderText)
{
  fstest::LogCapture log;
  log2_set_level(nullptr, LOG2_VERB);
  EXPECT_EQ(os_dlopen2("libqnbd_missing_test.dll"), nullptr);
  auto texts = log.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "dll=libqnbd_missing_test.dll\n");
  // rfind from position 0 is a prefix test.
  EXPECT_EQ(texts[1].rfind("os_dlopen libqnbd_missing_test.dll error: ", 0), 0u) << texts[1];
  EXPECT_NE(texts[1].find("libqnbd_missing_test.dll: cannot open"), std::string::npos) << texts[1];
}

}  // namespace
