/* The query keys of device names: the block layer's own and, in one table per
 * driver, those that each driver and the engine behind it read. A name whose
 * query holds a key that nothing reads (a typo such as "vol_ixd") is refused
 * before anything is opened, so it is never served as the whole device.
 * A key read anywhere in a driver or its engine belongs in that driver's
 * table here; the tests open a name with every key of every table. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libblock/bd_int.h"
#include "libblock/bd_plugin.h"
#include "libpal/string/str_list.h"
#include "libpal/string/url.h"

namespace {

using Keys = std::span<const std::string_view>;

constexpr std::string_view kLayerKeys[] = {
    "alg", "key", "flags", "sector_size", "vol_idx", "sector_offset", "connect_timeout", "read_timeout", "write_timeout",
};

/* What happens to the keys of a query that neither the layer nor the driver reads. */
enum class Rest {
  kRefused, /* the query is the service's: refused */
  kServer,  /* the URL's server reads them (HTTP, FTP) */
  kSource,  /* passed on to the source the driver opens, whose open checks them (qni cache) */
};

constexpr std::string_view kRamDiskKeys[] = {"size"};
constexpr std::string_view kQnsdKeys[] = {"pack", "proxy", "proxy_url"};
constexpr std::string_view kCurlKeys[] = {"proxy", "proxy_url", "username", "password", "cookie", "ftpport", "debug"};
constexpr std::string_view kQniKeys[] = {"wcache", "wcache_read", "wcache_max_size"};
/* "pack_level" and the EWF header values are read when an image is created. */
constexpr std::string_view kImageKeys[] = {
    "pack_level", "case_number", "evidence_number", "description", "examiner", "ewf_notes", "acquiry_os_ver",
    "acquiry_soft_ver",
};
constexpr std::string_view kVmdkKeys[] = {"fsize", "pack_level"};

struct DriverKeys {
  uint32_t type;
  Keys keys;
  Rest rest;
};

/* Drivers missing here (file, qnz, vdi, aff4, plug-ins of callers) read no key of their own. */
constexpr DriverKeys kDriverKeys[] = {
    {BDRV_MEM, kRamDiskKeys, Rest::kRefused},  {BDRV_KMEM, kRamDiskKeys, Rest::kRefused},
    {BDRV_QNSD, kQnsdKeys, Rest::kRefused},    {BDRV_CURL, kCurlKeys, Rest::kServer},
    {BDRV_QNI, kQniKeys, Rest::kSource},       {BDRV_SMIF, kImageKeys, Rest::kRefused},
    {BDRV_VMDK2, kVmdkKeys, Rest::kRefused},
};

/* The keys of drv and what happens to the rest. A URL's query goes to its
 * server only over HTTP: the other schemes of the URL driver cut the query
 * off, so there it is the service's alone. */
DriverKeys keys_of(const bdrv_ops *drv, const char *url)
{
  for (const DriverKeys &d : kDriverKeys) {
    if (d.type != drv->type) continue;
    if (d.rest == Rest::kServer && str_url_type(url) != STR_URL_TYPE_HTTP) return {d.type, d.keys, Rest::kRefused};
    return d;
  }
  return {drv->type, {}, Rest::kRefused};
}

bool has(Keys keys, std::string_view key)
{
  for (std::string_view k : keys)
    if (k == key) return true;
  return false;
}

/* The key of keys that key spells in another case, or "". */
std::string_view other_case_of(Keys keys, std::string_view key)
{
  for (std::string_view k : keys)
    if (k.size() == key.size() && k != key && strncasecmp(k.data(), key.data(), k.size()) == 0) return k;
  return {};
}

/* The key as the query readers compare it: blanks around it do not count. */
std::string_view trimmed(const char *p, size_t n)
{
  std::string_view s(p, n);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Fault {
  kNone,
  kUnknown,   /* a key nothing reads, or a token without "=" */
  kOtherCase, /* a key of this service in another case: read by nothing, sent nowhere */
  kTwice,     /* a key given twice with different values: which one counts is a guess */
  kHidden,    /* a key read here after a token without "=", which hides it from the readers */
};

struct Scan {
  Keys driver;
  Rest rest = Rest::kRefused;
  int index = 0; /* of the token, from 1 */
  int bare = 0;  /* the first token without "=", from 1; 0: none */
  std::string_view key;
  std::string_view meant; /* kOtherCase: the key as it is read */
  Fault fault = Fault::kNone;
  bool has_value = false;
  /* The keys read here met so far, with their values. */
  std::vector<std::pair<std::string_view, std::string_view>> seen;
};

/* Tokens are visited as the readers see them (str_kv_scan over "&"). A token
 * without "=" is read by nobody and hides every key after it from the readers. */
int visit(void *arg, const char *key, size_t klen, const char *val, size_t vlen)
{
  auto *s = static_cast<Scan *>(arg);
  s->index++;
  const std::string_view k = trimmed(key, klen);
  const bool known = has(kLayerKeys, k) || has(s->driver, k);
  if (val != nullptr && known && s->bare != 0) {
    s->fault = Fault::kHidden;
    s->key = k;
    return 1;
  }
  if (val != nullptr && known) {
    const std::string_view v = trimmed(val, vlen);
    for (const auto &[seen_key, seen_val] : s->seen) {
      if (seen_key == k && seen_val != v) {
        s->fault = Fault::kTwice;
        s->key = k;
        return 1;
      }
    }
    s->seen.emplace_back(k, v);
    return 0;
  }
  if (val != nullptr && !known) {
    std::string_view meant = other_case_of(kLayerKeys, k);
    if (meant.empty()) meant = other_case_of(s->driver, k);
    if (!meant.empty()) {
      s->fault = Fault::kOtherCase;
      s->key = k;
      s->meant = meant;
      return 1;
    }
  }
  /* The rest of the query is another's: its server's, or the source's open checks it. */
  if (s->rest != Rest::kRefused) {
    if (val == nullptr && s->bare == 0) s->bare = s->index;
    return 0;
  }
  s->fault = Fault::kUnknown;
  s->has_value = val != nullptr;
  /* A token without "=" may be a value that lost its key (a disk key, a
   * password): it is named only when it is a key's name. */
  if (s->has_value || known) s->key = k;
  return 1;
}

/* The keys of the layer and the driver, then the write cache's, which any
 * export name takes. */
std::string key_list(Keys driver)
{
  std::string out;
  const Keys cache(kQniKeys);
  for (Keys keys : {Keys(kLayerKeys), driver, driver.data() == cache.data() ? Keys() : cache}) {
    for (std::string_view k : keys) {
      if (!out.empty()) out += ", ";
      out += k;
    }
  }
  return out;
}

/* The key as written, cut to a length a message can show; never its value. */
struct Shown {
  explicit Shown(std::string_view key) : text(key.substr(0, kMax)), more(key.size() > kMax ? "..." : "") {}
  static constexpr size_t kMax = 64;
  std::string_view text;
  const char *more;
  int len() const { return static_cast<int>(text.size()); }
};

bool check(const char *url, Keys driver, Rest rest, errp_t *errp)
{
  const char *q = strchr(url, '?');
  if (q == nullptr) return true;
  Scan scan{};
  scan.driver = driver;
  scan.rest = rest;
  str_kv_scan(q + 1, "&", '=', visit, &scan);
  const Shown shown(scan.key);
  switch (scan.fault) {
    case Fault::kNone:
      return true;
    case Fault::kTwice:
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key \"%.*s%s\" given twice with different values", shown.len(),
               shown.text.data(), shown.more);
      return false;
    case Fault::kOtherCase:
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "unknown query key \"%.*s%s\" (query keys are lower case: \"%.*s\")",
               shown.len(), shown.text.data(), shown.more, static_cast<int>(scan.meant.size()), scan.meant.data());
      return false;
    case Fault::kHidden:
      ERRP_SET(errp, VERR_INVALID_PARAMETER,
               "query item %d is not key=value: the query key \"%.*s%s\" after it would be read by nothing", scan.bare,
               shown.len(), shown.text.data(), shown.more);
      return false;
    case Fault::kUnknown:
      break;
  }
  const std::string keys = key_list(driver);
  if (scan.key.empty() && !scan.has_value) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query item %d is not key=value (keys read here: %s)", scan.index,
             keys.c_str());
    return false;
  }
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s query key \"%.*s%s\" (keys read here: %s)",
           scan.has_value ? "unknown" : "no value for the", shown.len(), shown.text.data(), shown.more, keys.c_str());
  return false;
}

/* The layer's keys whose values are whole numbers: a value that is not one,
 * or none at all (an unset shell variable), would be read as the default
 * (0: the whole disk, no offset). */
struct NumberKey {
  std::string_view key;
  long long max; /* of the reader's type: a value beyond it reads as 0 */
};
constexpr NumberKey kNumberKeys[] = {
    {"vol_idx", INT32_MAX},         {"sector_offset", INT64_MAX}, {"sector_size", INT32_MAX},
    {"connect_timeout", INT64_MAX}, {"read_timeout", INT64_MAX},  {"write_timeout", INT64_MAX},
};

bool numbers_check(const char *url, errp_t *errp)
{
  char value[STR_URL_BUF_SIZE];
  for (const NumberKey &n : kNumberKeys) {
    const std::string k(n.key);
    if (!url_query_has(url, k.c_str())) continue;
    url_query_get_or(url, k.c_str(), "", value, sizeof value);
    if (value[strspn(value, " \t")] == '\0') {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key \"%s\" has no value: it takes a whole number%s", k.c_str(),
               n.key == "vol_idx" ? " (0: the whole disk)" : "");
      return false;
    }
    const char *p = value + (value[0] == '+' || value[0] == '-' ? 1 : 0);
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(value, &end, 10);
    if (*p >= '0' && *p <= '9' && errno == 0 && end != nullptr && *end == '\0' && v <= n.max && v >= -n.max) continue;
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key \"%s\" takes a whole number", k.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool bd_query_check(const char *url, const bdrv_ops *drv, errp_t *errp)
{
  const DriverKeys d = keys_of(drv, url);
  return check(url, d.keys, d.rest, errp) && numbers_check(url, errp);
}

extern "C" int bd_query_check_keys(const char *url, const char *const *keys, errp_t *errp)
{
  std::vector<std::string_view> own;
  for (size_t i = 0; keys != nullptr && keys[i] != nullptr; i++) own.emplace_back(keys[i]);
  return check(url, own, Rest::kRefused, errp) ? 0 : -1;
}
