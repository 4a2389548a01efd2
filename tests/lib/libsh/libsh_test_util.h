// Shared fixture of the shell tests: the shell started once per executable
// over the standard files, and sessions that keep every byte a command
// writes, in the terminal form (as the terminal and the debug shell send it)
// or in the buffer form (as the web console receives it).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpal/app/app.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_file.h"
#include "libpal/vfile/vfile.h"
#include "libsh/libsh.h"

class ShellEnv : public ::testing::Environment {
 public:
  void SetUp() override
  {
    ASSERT_EQ(pl_file_init(), 0);
    ASSERT_EQ(qnile_init(), 0);
    g_app.app_ver = "1.2.6.0";
    g_app.app_ver_date = "2026-7-14";
    g_app.start_tick = os_tick_ms();
    char prompt[] = "qnbd>";
    char *argv[] = {prompt, nullptr};
    ASSERT_EQ(libsh_init(argv), 0);
    libsh_alias_set("sb", "show block");
  }
  void TearDown() override
  {
    libsh_exit();
    qnile_exit();
    pl_file_exit();
  }
};

/* A terminal-style session: out holds the bytes as a transport would send
 * them, NUL end marks included. */
struct TermSession {
  libsh_ctx ctx{};
  libsh_term_io io{};
  std::string out;

  TermSession()
  {
    io.dst = this;
    io.raw_write = [](void *dst, const void *data, size_t len) {
      static_cast<TermSession *>(dst)->out.append(static_cast<const char *>(data), len);
      return int(len);
    };
    libsh_ctx_bind_term(&ctx, NET_MODE, &io);
  }
  /* Runs one line; out holds only what this line produced. */
  int run(const std::string &line)
  {
    out.clear();
    return libsh_exec_line(&ctx, line.c_str());
  }
  int nuls() const { return int(std::count(out.begin(), out.end(), '\0')); }
  /* The output without its end marks. */
  std::string text() const
  {
    std::string t;
    for (char c : out)
      if (c != '\0') t += c;
    return t;
  }
};

/* A web-console-style session over a growable text. */
struct BufSession {
  libsh_ctx ctx{};
  str_buf *sb = str_buf_new();

  BufSession() { libsh_ctx_bind_buf(&ctx, sb); }
  ~BufSession() { str_buf_free(sb); }
  std::string run(const std::string &line)
  {
    str_buf_reset(sb);
    libsh_exec_line(&ctx, line.c_str());
    return std::string(sb->data, sb->len);
  }
};
