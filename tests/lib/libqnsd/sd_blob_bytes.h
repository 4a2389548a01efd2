/* Hand-built qnsd payload bytes for tests: big-endian numbers and named
 * attributes laid out as on the wire, so parsers and peers are checked
 * against bytes and not against the library's own builder. */
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace sdtest {

using Bytes = std::vector<uint8_t>;

inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

inline Bytes be64(uint64_t v)
{
  Bytes b = be32(uint32_t(v >> 32)), lo = be32(uint32_t(v));
  b.insert(b.end(), lo.begin(), lo.end());
  return b;
}

/* A named attribute of the given type, padded to four bytes; len_override
 * (when not negative) replaces the header's length field, for hostile input. */
inline Bytes named(uint32_t type, const std::string &name, const Bytes &data, int64_t len_override = -1)
{
  const uint32_t doff = 4 + ((uint32_t(name.size()) + 6) & ~3u);
  const uint32_t len = len_override >= 0 ? uint32_t(len_override) : doff + uint32_t(data.size());
  Bytes a = be32(0x80000000u | (type << 24) | len);
  a.push_back(uint8_t(name.size() >> 8));
  a.push_back(uint8_t(name.size()));
  a.insert(a.end(), name.begin(), name.end());
  a.resize(doff, 0);
  a.insert(a.end(), data.begin(), data.end());
  a.resize((a.size() + 3) & ~size_t(3), 0);
  return a;
}

/* A string value with its terminating NUL. */
inline Bytes text(const std::string &v)
{
  Bytes d(v.begin(), v.end());
  d.push_back(0);
  return d;
}

}  // namespace sdtest
