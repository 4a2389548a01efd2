/* Shared bits of the qnbd application tests: the records back in the state
 * main leaves them before start-up, and ini files in a scratch directory. */
#pragma once
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "opt/qnbd/qnbd_app.h"

namespace qnbdtest {

/* Frees whatever the last test left in the records, then fills them as main does. */
inline void reset_records()
{
  os_opt_kv_free(qnbd_opt_kv_table());
  char **texts[] = {&g_app_opt.conf_path, &g_app_opt.log_file,      &g_app_opt.syslog,    &g_app_opt.log_level,
                    &g_app_opt.cmd,       &g_app_opt.shell_addr,    &g_app_opt.http_addr, &g_app_opt.http_user,
                    &g_app_opt.http_pwd,  &g_app_opt.panic_dump_dir};
  for (char **t : texts) {
    os_free(*t);
    *t = nullptr;
  }
  memset(&g_app_opt, 0, sizeof g_app_opt);
  g_qnbd_nbd_conf = {nullptr, QNBD_NBD_PORT_DEFAULT, 1};
  qnbd_app_setup();
}

/* argv for the option parser: writable copies that live as long as the object. */
class Argv {
 public:
  Argv(std::initializer_list<const char *> args)
  {
    store_.emplace_back("qnbd");
    for (const char *a : args) store_.emplace_back(a);
    for (std::string &s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store_.size()); }
  char **argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char *> ptrs_;
};

class ScratchDir {
 public:
  ScratchDir()
  {
    char tmpl[] = "/tmp/qnbd-app-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string write(const std::string &name, const std::string &text) const
  {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qnbdtest
