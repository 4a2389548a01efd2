// Shared fixture of the virtual-file tests: the layer started over the
// standard handles once per executable, a scratch directory per test, and
// whole-file helpers that go through the C library, never through VFILE.
#pragma once
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/vfile/vfile.h"

class VfileEnv : public ::testing::Environment {
 public:
  void SetUp() override
  {
    ASSERT_EQ(pl_file_init(), 0);
    ASSERT_EQ(qnile_init(), 0);
  }
  void TearDown() override
  {
    qnile_exit();
    pl_file_exit();
  }
};

class VfileTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    strcpy(dir_, "/tmp/vfile_test_XXXXXX");
    ASSERT_NE(mkdtemp(dir_), nullptr);
  }
  void TearDown() override
  {
    std::string cmd = std::string("rm -rf ") + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const std::string &name) const { return std::string(dir_) + "/" + name; }
  std::string make_file(const std::string &name, const std::string &content) const
  {
    std::string p = path(name);
    FILE *f = fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return p;
    EXPECT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    fclose(f);
    return p;
  }
  static std::string slurp(const std::string &p)
  {
    std::string out;
    FILE *f = fopen(p.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
    fclose(f);
    return out;
  }
  char dir_[64];
};

/* Deterministic bytes, so a failure can be reproduced. */
inline uint32_t test_rand(uint32_t *state)
{
  *state = *state * 1103515245u + 12345u;
  return *state >> 8;
}
