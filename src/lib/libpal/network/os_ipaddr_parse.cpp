/* Parsers of address texts into os_ipaddr: dotted IPv4, IPv6 with "::" and a
 * "%scope" suffix, unix-socket names. They refuse quietly (result 0) and
 * leave the output untouched, so callers can try one family after another. */
#include <string.h>

#include <string_view>

#include "libpal/network/os_ipaddr.h"
#include "libpal/pal.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Four decimal parts separated by "."; an empty part stands for 0 (the
 * lenient form "1..2.3" is accepted). Every part is at most 255. */
bool parse_ipv4(std::string_view text, uint8_t out[4])
{
  uint8_t bytes[4] = {};
  int parts = 0;
  unsigned value = 0;
  for (size_t i = 0;; ++i) {
    if (i == text.size() || text[i] == '.') {
      if (parts == 4) return false; /* a fifth part */
      bytes[parts++] = static_cast<uint8_t>(value);
      value = 0;
      if (i == text.size()) break;
      continue;
    }
    if (!is_digit(text[i])) return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 255) return false;
  }
  if (parts != 4) return false;
  memcpy(out, bytes, 4);
  return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

/* The text after "%": a decimal number is the scope id; anything else
 * (an interface name) gives 0, since names are not resolved here. */
uint32_t parse_scope(std::string_view text)
{
  uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(v);
}

/* Hex groups separated by ":", with at most one "::" standing for one or
 * more zero groups, and an optional "%scope" once the address is complete. */
bool parse_ipv6_groups(std::string_view text, os_ipv6 *out)
{
  uint16_t head[8] = {}, tail[8] = {};
  int nhead = 0, ntail = 0;
  bool gap = false;
  uint32_t scope = 0;
  size_t i = 0;
  const size_t n = text.size();

  if (n == 0) return false;
  if (text[0] == ':') {
    if (n < 2 || text[1] != ':') return false; /* a lone leading ":" */
    gap = true;
    i = 2;
  }
  while (i < n) {
    if (text[i] == '%') break;
    /* One group of hex digits. */
    uint32_t value = 0;
    size_t start = i;
    while (i < n && hex_value(text[i]) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hex_value(text[i]));
      if (value > 0xffff) return false;
      ++i;
    }
    if (i == start) return false; /* an empty group, ":::" or a stray character */
    if (nhead + ntail == 8) return false;
    (gap ? tail[ntail++] : head[nhead++]) = static_cast<uint16_t>(value);
    if (i == n || text[i] == '%') break;
    if (text[i] != ':') return false;
    ++i;
    if (i < n && text[i] == ':') {
      if (gap) return false; /* a second "::" */
      gap = true;
      ++i;
    } else if (i == n) {
      return false; /* a trailing single ":" */
    }
  }
  if (i < n) { /* at "%" */
    if (i + 1 == n) return false;
    scope = parse_scope(text.substr(i + 1));
  }
  const int groups = nhead + ntail;
  if (gap ? groups > 7 : groups != 8) return false;

  os_ipv6 v6 = {};
  v6.scope_id = scope;
  for (int k = 0; k < nhead; ++k) {
    v6.addr[2 * k] = static_cast<uint8_t>(head[k] >> 8);
    v6.addr[2 * k + 1] = static_cast<uint8_t>(head[k]);
  }
  for (int k = 0; k < ntail; ++k) {
    const int g = 8 - ntail + k;
    v6.addr[2 * g] = static_cast<uint8_t>(tail[k] >> 8);
    v6.addr[2 * g + 1] = static_cast<uint8_t>(tail[k]);
  }
  *out = v6;
  return true;
}

bool parse_ipv6(std::string_view text, os_ipv6 *out)
{
  /* The IPv4-mapped and IPv4-compatible forms with a dotted tail. */
  uint8_t v4[4];
  if (starts_with_nocase(text, "::ffff:") && parse_ipv4(text.substr(7), v4)) {
    os_ipv6 v6 = {};
    v6.addr[10] = v6.addr[11] = 0xff;
    memcpy(v6.addr + 12, v4, 4);
    *out = v6;
    return true;
  }
  if (text.starts_with("::") && parse_ipv4(text.substr(2), v4)) {
    os_ipv6 v6 = {};
    memcpy(v6.addr + 12, v4, 4);
    *out = v6;
    return true;
  }
  return parse_ipv6_groups(text, out);
}

}  // namespace

extern "C" {

int os_ipv4_cstr_set(os_ipv4 *out, const char *text)
{
  PL_CHK_ASSERT(out && text, 0);
  uint8_t b[4];
  if (!parse_ipv4(text, b)) return 0;
  memcpy(&out->addr, b, 4);
  return 1;
}

int os_ipv6_cstr_set(os_ipv6 *out, const char *text)
{
  PL_CHK_ASSERT(out && text, 0);
  return parse_ipv6(text, out) ? 1 : 0;
}

int os_unixaddr_cstr_set(os_unixaddr *out, const char *path, int abstract)
{
  PL_CHK_ASSERT(out && path, 0);
  const size_t len = strnlen(path, sizeof out->path);
  if (len >= sizeof out->path) return 0;
  memset(out->path, 0, sizeof out->path);
  memcpy(out->path, path, len);
  out->abstract = abstract ? 1 : 0;
  return 1;
}

int os_ipaddr_ip_cstr_set(os_ipaddr *a, const char *text, int family)
{
  PL_CHK_ASSERT(a, 0);
  if (text == nullptr) {
    a->flags = static_cast<uint8_t>(family & OS_IPADDR_FAMILY_MASK);
    return 1;
  }
  if (family == OS_IPADDR_FAMILY_IPV4 || family == OS_IPADDR_FAMILY_NONE) {
    os_ipv4 v4;
    if (os_ipv4_cstr_set(&v4, text)) {
      a->ipv4 = v4;
      a->flags = OS_IPADDR_FLAG_SET | OS_IPADDR_FAMILY_IPV4;
      return 1;
    }
    if (family == OS_IPADDR_FAMILY_IPV4) return 0;
  }
  if (family == OS_IPADDR_FAMILY_IPV6 || family == OS_IPADDR_FAMILY_NONE) {
    os_ipv6 v6;
    if (!os_ipv6_cstr_set(&v6, text)) return 0;
    a->ipv6 = v6;
    a->flags = OS_IPADDR_FLAG_SET | OS_IPADDR_FAMILY_IPV6;
    return 1;
  }
  if (family == OS_IPADDR_FAMILY_UNIX) {
    os_unixaddr ua;
    if (!os_unixaddr_cstr_set(&ua, text, 0)) return 0;
    a->unixaddr = ua;
    a->flags = OS_IPADDR_FLAG_SET | OS_IPADDR_FAMILY_UNIX;
    return 1;
  }
  return 0;
}

}  // extern "C"
