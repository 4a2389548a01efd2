/* The query keys of device names: the block layer's own and, in one table per
 * driver, those that each driver and the engine behind it read. A name whose
 * query holds a key that nothing reads (a typo such as "vol_ixd") is refused
 * before anything is opened, so it is never served as the whole device.
 * A key read anywhere in a driver or its engine belongs in that driver's
 * table here; the tests open a name with every key of every table. */
#include <string.h>

#include <span>
#include <string>
#include <string_view>

#include "libblock/bd_int.h"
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

DriverKeys keys_of(const bdrv_ops *drv)
{
  for (const DriverKeys &d : kDriverKeys)
    if (d.type == drv->type) return d;
  return {drv->type, {}, Rest::kRefused};
}

bool has(Keys keys, std::string_view key)
{
  for (std::string_view k : keys)
    if (k == key) return true;
  return false;
}

/* The key as the query readers compare it: blanks around it do not count. */
std::string_view trimmed(const char *p, size_t n)
{
  std::string_view s(p, n);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Scan {
  Keys driver;
  int index = 0; /* of the token, from 1 */
  std::string_view key;
  bool found = false;
  bool has_value = false;
};

/* Tokens are visited as the readers see them (str_kv_scan over "&"). A token
 * without "=" is read by nobody and hides every key after it from the readers. */
int visit(void *arg, const char *key, size_t klen, const char *val, size_t)
{
  auto *s = static_cast<Scan *>(arg);
  s->index++;
  const std::string_view k = trimmed(key, klen);
  const bool known = has(kLayerKeys, k) || has(s->driver, k);
  if (val != nullptr && known) return 0;
  s->found = true;
  s->has_value = val != nullptr;
  /* A token without "=" may be a value that lost its key (a disk key, a
   * password): it is named only when it is a key's name. */
  if (s->has_value || known) s->key = k;
  return 1;
}

std::string key_list(Keys driver)
{
  std::string out;
  for (Keys keys : {Keys(kLayerKeys), driver}) {
    for (std::string_view k : keys) {
      if (!out.empty()) out += ", ";
      out += k;
    }
  }
  return out;
}

}  // namespace

bool bd_query_check(const char *url, const bdrv_ops *drv, errp_t *errp)
{
  const char *q = strchr(url, '?');
  if (q == nullptr) return true;
  const DriverKeys d = keys_of(drv);
  if (d.rest != Rest::kRefused) return true;
  Scan scan{};
  scan.driver = d.keys;
  str_kv_scan(q + 1, "&", '=', visit, &scan);
  if (!scan.found) return true;
  const std::string keys = key_list(d.keys);
  if (scan.key.empty() && !scan.has_value) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query item %d is not key=value (keys read here: %s)", scan.index,
             keys.c_str());
    return false;
  }
  /* The key as written, cut to a length a message can show; never its value. */
  constexpr size_t kShown = 64;
  const std::string_view shown = scan.key.substr(0, kShown);
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s query key \"%.*s%s\" (keys read here: %s)",
           scan.has_value ? "unknown" : "no value for the", static_cast<int>(shown.size()), shown.data(),
           scan.key.size() > kShown ? "..." : "", keys.c_str());
  return false;
}
