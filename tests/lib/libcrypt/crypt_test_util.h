/* Helpers of the cipher tests: hex texts, random bytes, schedules, and the
 * reference XTS computed by Python's cryptography package (xts_ref.py). */
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libcrypt/aes.h"
#include "libcrypt/xts.h"

namespace crypttest {

inline std::vector<uint8_t> unhex(const std::string &h)
{
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}

inline std::string hex(const uint8_t *p, size_t n)
{
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline aes_key_sched schedules(const uint8_t *key)
{
  aes_key_sched ks{};
  aes_expand_enc_key(key, &ks.enc);
  aes_expand_dec_key(key, &ks.dec);
  return ks;
}

/* Runs the XTS path the test names and restores the module's choice. */
class AesniChoice {
 public:
  explicit AesniChoice(bool on) : saved_(cipher_aesni()) { cipher_set_aesni(on ? 1 : 0); }
  ~AesniChoice() { cipher_set_aesni(saved_); }
  AesniChoice(const AesniChoice &) = delete;
  AesniChoice &operator=(const AesniChoice &) = delete;

 private:
  int saved_;
};

/* The paths this processor can run: the table path always, AES-NI if present. */
inline std::vector<bool> paths()
{
  std::vector<bool> v{false};
  if (cpu_aesni_available()) v.push_back(true);
  return v;
}

/* Debian's python3-cryptography is seen by the system's Python only. */
inline bool have_reference()
{
  return system("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.ciphers' >/dev/null 2>&1") == 0;
}

/* XTS of plain by the reference: mode "xts" (64-byte key: data key, tweak
 * key) or "onekey" (one 32-byte key for both), units numbered from first_unit. */
inline std::vector<uint8_t> reference(const std::string &mode, const std::string &key_hex, uint64_t first_unit,
                                      const std::vector<uint8_t> &plain)
{
  char in_path[] = "/tmp/xts_in_XXXXXX";
  const int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  EXPECT_EQ(write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
  close(fd);
  const std::string cmd = "/usr/bin/python3 " QNBD_SOURCE_DIR "/tests/lib/libcrypt/xts_ref.py " + mode + " " + key_hex +
                          " " + std::to_string(first_unit) + " < " + in_path;
  std::vector<uint8_t> out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  unlink(in_path);
  return out;
}

}  // namespace crypttest
