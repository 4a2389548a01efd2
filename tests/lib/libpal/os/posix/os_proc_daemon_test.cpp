/* The daemon start, checked from outside: a forked helper turns itself into a
 * daemon and writes what it sees of itself into a report file. */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "libpal/os/posix/os_proc.h"

namespace {

constexpr int kCanaryFd = 200;

/* Runs in the daemon: what its parent, session, descriptors and mask are. */
[[noreturn]] void report_and_exit(const std::string &path)
{
  /* The middle process leads the session; wait until it is gone and the
   * daemon has been handed to its new parent. */
  const pid_t leader = getsid(0);
  for (int i = 0; i < 10000 && getppid() == leader; i++) usleep(1000);

  std::ostringstream rep;
  rep << "pid=" << getpid() << "\nppid=" << getppid() << "\nsid=" << getsid(0) << "\n";
  for (int fd = 0; fd <= 2; fd++) {
    char link[64], target[256] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof target - 1) < 0) snprintf(target, sizeof target, "<closed>");
    rep << "fd" << fd << "=" << target << "\n";
  }
  rep << "fds=";
  if (DIR *d = opendir("/proc/self/fd")) {
    std::set<int> fds;
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
    fds.erase(dirfd(d));
    closedir(d);
    for (int fd : fds) rep << fd << ",";
  }
  const mode_t mask = umask(0);
  rep << "\numask=" << std::oct << mask << "\n";

  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    const std::string text = rep.str();
    if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) rename(tmp.c_str(), path.c_str());
    close(fd);
  }
  _exit(0);
}

std::map<std::string, std::string> read_report(const std::string &path)
{
  std::map<std::string, std::string> kv;
  /* The daemon runs on after its parents have gone; give it ample time. */
  for (int i = 0; i < 20000 && access(path.c_str(), F_OK) != 0; i++) usleep(1000);
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

/* The daemon's parent after the reparenting: init, or a child subreaper
 * among this process's ancestors. */
bool is_init_or_ancestor(pid_t ppid)
{
  if (ppid == 1) return true;
  for (pid_t p = getppid(); p > 1;) {
    if (p == ppid) return true;
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string s;
    std::getline(stat, s);
    auto close_paren = s.rfind(')');
    if (close_paren == std::string::npos) return false;
    std::istringstream rest(s.substr(close_paren + 2));
    char state;
    rest >> state >> p;
  }
  return false;
}

class OsDaemonize : public ::testing::TestWithParam<bool> {};

TEST_P(OsDaemonize, DetachesWithNullStdStreamsAndKeepsTheMask)
{
  const bool close_all = GetParam();
  char dir[] = "/tmp/os_proc_daemon_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/report";

  /* A descriptor without close-on-exec that only the close-all setting ends. */
  int canary = open("/dev/null", O_RDONLY);
  ASSERT_GE(canary, 0);
  ASSERT_EQ(dup2(canary, kCanaryFd), kCanaryFd);
  close(canary);

  fflush(nullptr);
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    umask(022);
    os_daemonize_set_close_all_fd(close_all ? 1 : 0);
    if (os_daemonize() != 0) _exit(3);
    report_and_exit(path);
  }
  close(kCanaryFd);
  int st = 0;
  ASSERT_EQ(waitpid(helper, &st, 0), helper);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the first parent ends with status 0, got " << st;

  auto rep = read_report(path);
  ASSERT_FALSE(rep.empty()) << "no report from the daemon";
  const pid_t pid = atoi(rep["pid"].c_str());
  const pid_t ppid = atoi(rep["ppid"].c_str());
  EXPECT_NE(pid, helper);
  EXPECT_NE(ppid, helper);
  EXPECT_NE(ppid, atoi(rep["sid"].c_str())) << "still a child of the session leader";
  EXPECT_NE(atoi(rep["sid"].c_str()), getsid(0)) << "no new session";
  EXPECT_TRUE(is_init_or_ancestor(ppid)) << "ppid " << ppid;
  for (const char *fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(rep[fd], "/dev/null") << fd;
  EXPECT_EQ(rep["umask"], "22");
  const std::string fds = rep["fds"];
  if (close_all)
    EXPECT_EQ(fds, "0,1,2,");
  else
    EXPECT_NE(fds.find("," + std::to_string(kCanaryFd) + ","), std::string::npos) << fds;

  unlink(path.c_str());
  rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(CloseAll, OsDaemonize, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "all" : "std_only"; });

}  // namespace
