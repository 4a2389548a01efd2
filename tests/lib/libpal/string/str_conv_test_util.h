// Test helpers for the text conversion tests: a capture of the log records
// and a runner for Python, the outside reference for the encodings.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "lib/liblog/log2_capture.h"

namespace str_conv_test {

using log_capture = log2test::text_capture;

inline std::string to_hex(const std::string &s)
{
  static const char d[] = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

inline std::string from_hex(const std::string &h)
{
  std::string r;
  for (size_t i = 0; i + 1 < h.size(); i += 2) r += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return r;
}

// The system interpreter starts fastest; any python3 on the path will do.
inline const char *python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

inline bool have_python()
{
  static const bool ok = system((std::string(python()) + " -c 'import json' >/dev/null 2>&1").c_str()) == 0;
  return ok;
}

// Runs a Python program once per input. The program reads one hex-encoded
// input per line from a file and prints one hex-encoded answer per line.
inline std::vector<std::string> python_each(const char *body, const std::vector<std::string> &inputs)
{
  char path[] = "/tmp/str_conv_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string in;
  for (const std::string &s : inputs) in += to_hex(s) + "\n";
  if (write(fd, in.data(), in.size()) != ssize_t(in.size())) {
    close(fd);
    return {};
  }
  close(fd);
  std::string prog = std::string(
                         "import sys,base64,binascii,json,re,urllib.parse\n"
                         "for line in open(sys.argv[1]):\n"
                         "    b = bytes.fromhex(line.strip())\n"
                         "    r = ") +
                     body + "\n    print(r.hex())\n";
  std::string cmd = std::string(python()) + " -c '" + prog + "' " + path;
  std::vector<std::string> out;
  if (FILE *f = popen(cmd.c_str(), "r")) {
    char line[1 << 16];
    while (fgets(line, sizeof line, f)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      out.push_back(from_hex(l));
    }
    pclose(f);
  }
  unlink(path);
  return out;
}

}  // namespace str_conv_test
