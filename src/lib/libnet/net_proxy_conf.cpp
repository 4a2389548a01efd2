/* The proxy of a connection: from a proxy URL, from a named entry of the proxy
 * ini (whose path QN_PROXY_FILE names), or from the environment's http_proxy.
 * Passwords are never written to the log: URLs are logged with "***" in
 * place of the password. */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "libconf/conf.h"
#include "libnet/net_proxy.h"
#include "libnet/net_proxy_int.h"
#include "libpal/env/os_env.h"
#include "libpal/pal.h"
#include "libpal/string/log_guard.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/url.h"

namespace {

constexpr const char *kTag = NET_TCP_CLIENT_TAG;
constexpr size_t kMaxIniPwd = 255;

struct ConfFree {
  void operator()(conf_handle *h) const { conf_free(h); }
};
using ConfPtr = std::unique_ptr<conf_handle, ConfFree>;

/* A proxy record too large for small thread stacks, wiped when dropped since
 * it holds a password. */
struct ProxyFree {
  void operator()(proxy_conf *p) const
  {
    explicit_bzero(p, sizeof *p);
    os_free(p);
  }
};
using ProxyPtr = std::unique_ptr<proxy_conf, ProxyFree>;

ProxyPtr new_proxy() { return ProxyPtr(static_cast<proxy_conf *>(os_malloc0(sizeof(proxy_conf)))); }

/* The URL text with "***" in place of the password of its user part. */
void url_for_log(const char *url, char *out, size_t size)
{
  const std::string_view text(url);
  const size_t scheme_end = text.find("://");
  const size_t auth = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t auth_end = std::min(text.find('/', auth), text.size());
  const size_t at = text.substr(0, auth_end).rfind('@');
  const size_t colon = at == std::string_view::npos || at < auth ? std::string_view::npos : text.find(':', auth);
  if (colon == std::string_view::npos || colon > at) {
    str_safecopy_trunc(out, size, url);
    return;
  }
  snprintf(out, size, "%.*s***%s", static_cast<int>(colon + 1), url, url + at);
}

/* Strict copy into a record field: false when the text does not fit. */
template <size_t N>
bool set_field(char (&field)[N], const char *text)
{
  if (strlen(text) >= N) return false;
  memcpy(field, text, strlen(text) + 1);
  return true;
}

}  // namespace

extern "C" {

int conf_proxy_2_id(const char *word, errp_t *errp)
{
  static constexpr struct {
    const char *word;
    int id;
  } kWords[] = {{"http", PROXY_TYPE_HTTP}, {"socks4", PROXY_TYPE_SOCKS4}, {"socks5", PROXY_TYPE_SOCKS5}};
  if (word != nullptr)
    for (const auto &w : kWords)
      if (strcmp(word, w.word) == 0) return w.id;
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n", word != nullptr ? word : "");
  return -1;
}

int conf_proxy_load(const char *path, const char *name, proxy_conf *out, char *url, errp_t *errp)
{
  PL_CHK_ASSERT(path != NULL && name != NULL && out != NULL, -1);
  ConfPtr conf(conf_load(path));
  if (!conf) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "conf_load [%s] failed", path);
    return -1;
  }
  if (!conf_has_section(conf.get(), name)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist", name);
    return -1;
  }
  const char *proto = conf_get(conf.get(), name, "proto", "");
  const int type = conf_proxy_2_id(proto, errp);
  if (type < 0) return -1;
  const char *ip = conf_get(conf.get(), name, "ip", "");
  const char *user = conf_get(conf.get(), name, "user", "");
  const char *pwd_hex = conf_get(conf.get(), name, "pwd", "");
  const int32_t port = conf_get_sec_int(conf.get(), name, "port", 0);
  if (port < 0 || port > 65535) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port [%d] invalid", port);
    return -1;
  }
  if (!set_field(out->ip, ip) || !set_field(out->user, user)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy name [%s]: ip or user too long", name);
    return -1;
  }
  set_field(out->proto, proto); /* a known protocol word always fits */
  out->type = static_cast<uint32_t>(type);
  out->port = static_cast<uint32_t>(port);
  /* The message shows no part of the password, not even its hex form. */
  if (strlen(pwd_hex) > kMaxIniPwd || str_hex2bin(pwd_hex, 1, out->pwd, sizeof out->pwd) < 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy pwd [%s] invalid", "***");
    return -1;
  }
  /* The ini holds it in hex (registered as read); the log must not show it decoded either. */
  log_secret_add(out->pwd, strlen(out->pwd), LOG_SECRET_PINNED);
  if (url != nullptr) {
    /* Credentials too long for the text leave it without them. */
    const bool creds = out->user[0] != '\0' && out->pwd[0] != '\0';
    if (!creds || snprintf(url, PROXY_URL_TEXT_SIZE, "%s://%s:%s@%s:%d", out->proto, out->user, out->pwd, out->ip,
                           port) >= PROXY_URL_TEXT_SIZE)
      snprintf(url, PROXY_URL_TEXT_SIZE, "%s://%s:%d", out->proto, out->ip, port);
  }
  return 0;
}

int conf_proxy_get(const char *proxy_url, const char *proxy_name, proxy_conf *out, errp_t *errp)
{
  PL_CHK_ASSERT(out != NULL, -1);
  ProxyPtr res = new_proxy();
  if (!res) {
    ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return -1;
  }
  /* The parse buffer holds the password of a proxy URL: wiped on every way out. */
  struct WipedBuf {
    char b[STR_URL_BUF_SIZE];
    ~WipedBuf() { explicit_bzero(b, sizeof b); }
  } parsed;
  char *const buf = parsed.b;
  char shown[STR_URL_BUF_SIZE];
  str_url_info info;
  if (proxy_url != nullptr && proxy_url[0] != '\0') {
    if (url_parser(&info, buf, sizeof parsed.b, proxy_url) != 0) {
      url_for_log(proxy_url, shown, sizeof shown);
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy url [%s] invalid", shown);
      return -1;
    }
  } else if (proxy_name != nullptr && proxy_name[0] != '\0') {
    const char *path = os_getenv("QN_PROXY_FILE");
    if (path == nullptr || path[0] == '\0') {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "%%QN_ENV_PROXY_FILE%% Is NULL");
      return -1;
    }
    char url[PROXY_URL_TEXT_SIZE];
    const int r = conf_proxy_load(path, proxy_name, res.get(), url, errp);
    if (r == 0) url_for_log(url, shown, sizeof shown);
    explicit_bzero(url, sizeof url);
    if (r != 0) return -1;
    LOGD(kTag, "use proxy=%s [%s]\n", proxy_name, shown);
    if (res->ip[0] == '\0') {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip is empty");
      return -1;
    }
    if (res->port == 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port is empty");
      return -1;
    }
    *out = *res;
    return 0;
  } else {
    /* An empty value is the usual way to switch the proxy off. */
    const char *env = os_getenv("http_proxy");
    if (env == nullptr || env[0] == '\0') return 1;
    url_for_log(env, shown, sizeof shown);
    if (url_parser(&info, buf, sizeof parsed.b, env) != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "env url [%s] invalid", shown);
      return -1;
    }
    LOGD(kTag, "use http_proxy=%s\n", shown);
  }

  const int type = conf_proxy_2_id(info.scheme, errp);
  if (type < 0) return -1;
  res->type = static_cast<uint32_t>(type);
  if (info.host[0] == '\0') {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip is empty");
    return -1;
  }
  if (info.port == 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port is empty");
    return -1;
  }
  res->port = info.port;
  if (!set_field(res->ip, info.host) || !set_field(res->user, info.user) || !set_field(res->pwd, info.passwd)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip, user or pwd too long");
    return -1;
  }
  *out = *res;
  return 0;
}

}  // extern "C"
