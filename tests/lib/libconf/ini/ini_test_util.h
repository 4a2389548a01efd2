/* Shared bits of the ini backend tests: a scratch directory, whole-file
 * reads and writes, and a view of a dictionary as "section|key=value" lines. */
#pragma once
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "libconf/ini/dictionary.h"
#include "libpal/env/os_malloc.h"

namespace initest {

struct DictFree {
  void operator()(ini_dictionary *d) const { ini_dict_free(d); }
};
using DictPtr = std::unique_ptr<ini_dictionary, DictFree>;

struct TextFree {
  void operator()(char *p) const { os_free(p); }
};
using TextPtr = std::unique_ptr<char, TextFree>;

class ScratchDir {
 public:
  ScratchDir()
  {
    char tmpl[] = "/tmp/qnbd-conf-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline void write_file(const std::string &path, const std::string &bytes)
{
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/* Every entry in slot order: "[section]" or "section|key=value", each
 * preceded by its comment as "#{...}", then the trailing comment. */
inline std::string entries(const ini_dictionary *d)
{
  std::string out;
  for (uint64_t i = 0; i < d->size; i++) {
    if (d->keys[i] == nullptr) continue;
    if (d->comments[i] != nullptr) out += std::string("#{") + d->comments[i] + "}";
    std::string key = d->keys[i];
    size_t tab = key.find('\t');
    if (tab == std::string::npos)
      out += "[" + key + "]\n";
    else
      out += key.substr(0, tab) + "|" + key.substr(tab + 1) + "=" + (d->values[i] ? d->values[i] : "<null>") + "\n";
  }
  if (d->trailing_comment != nullptr) out += std::string("#{") + d->trailing_comment + "}";
  return out;
}

}  // namespace initest
