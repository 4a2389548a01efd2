// Where the client ini is found: "QN_ENV_CONF_DIR", then the working
// directory, then the executable's directory, once per process. The search
// keeps process-wide state, so every case runs in a child of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "libpal/os/os_fs.h"
#include "libqncli/qncli.h"
#include "lib/libqncli/qncli_test_util.h"

namespace {

namespace fs = std::filesystem;

using qncli_test::spit;
using qncli_test::TempDir;

/* The directory the search took, as seen through the exported proxy-ini
 * path, computed in a fresh child after setup ran there. */
std::string found_in_child(const std::function<void()> &setup, int searches = 1)
{
  int fds[2];
  if (pipe(fds) != 0) return "<pipe>";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setup();
    for (int i = 0; i < searches; i++) {
      qncli_find_conf_env();
      if (i == 0) setenv("QN_ENV_CONF_DIR", "/nonexistent", 1); /* a later search must not look again */
    }
    const char *proxy = getenv("QN_PROXY_FILE");
    std::string dir = proxy ? fs::path(proxy).parent_path().string() : "<unset>";
    if (write(fds[1], dir.data(), dir.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<child failed>";
}

class FindClientIni : public ::testing::Test {
 protected:
  void SetUp() override
  {
    spit(env_dir / "qn_client.ini", "[conf]\n");
    spit(cwd / "qn_client.ini", "[conf]\n");
    fs::create_directories(cwd / "empty");
    fs::create_directories(cwd / "dir_named/qn_client.ini");
    char exe[4096];
    ASSERT_EQ(os_exe_get_dir(exe, sizeof exe), 0);
    exe_dir = fs::path(exe).parent_path().string();
  }
  std::string with(const char *env, const std::string &work_dir, int searches = 1)
  {
    return found_in_child(
        [&] {
          if (env)
            setenv("QN_ENV_CONF_DIR", env, 1);
          else
            unsetenv("QN_ENV_CONF_DIR");
          if (chdir(work_dir.c_str()) != 0) _exit(3);
        },
        searches);
  }

  TempDir env_dir, cwd, nowhere;
  std::string exe_dir;
};

TEST_F(FindClientIni, SearchOrder)
{
  /* The named directory wins over the working directory. */
  EXPECT_EQ(with(env_dir.path().c_str(), cwd.path()), env_dir.path());
  /* A named directory without the file, empty, or holding a directory of
   * that name is passed over. */
  EXPECT_EQ(with((cwd / "empty").c_str(), cwd.path()), cwd.path());
  EXPECT_EQ(with("", cwd.path()), cwd.path());
  EXPECT_EQ(with((cwd / "dir_named").c_str(), cwd.path()), cwd.path());
  EXPECT_EQ(with(nullptr, cwd.path()), cwd.path());
  /* Found nowhere: the executable's directory all the same. */
  EXPECT_EQ(with(nullptr, nowhere.path()), exe_dir);
}

TEST_F(FindClientIni, SearchesOnce) { EXPECT_EQ(with(env_dir.path().c_str(), cwd.path(), 2), env_dir.path()); }

}  // namespace
