/* Client ini: where "qn_client.ini" lives, the values the rest of the process
 * reads back from the environment, session names expanded into device URLs
 * and the network time-outs every opened URL carries. */
#include "libqncli/qncli.h"

#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/os_env.h"
#include "libpal/env/pl_assert.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/posix/os_proc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

#define TAG "qncli"

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kUrlSize = STR_URL_BUF_SIZE;

/* Set once at start-up, read by every device open on any thread. */
std::mutex g_path_lock;
char g_conf_path[kPathSize];
/* Serialises the search so two early callers cannot both run it. */
std::mutex g_find_lock;

std::string conf_path()
{
  std::lock_guard<std::mutex> guard(g_path_lock);
  return g_conf_path;
}

struct conf_closer {
  void operator()(conf_handle *h) const { conf_free(h); }
};
using conf_ptr = std::unique_ptr<conf_handle, conf_closer>;

/* The client ini as it is on disk now; null when it is absent (the common
 * case, asked on every device open: the loader is not bothered) or does not load. */
conf_ptr load_conf(const std::string &path)
{
  if (path.empty() || os_path_type(path.c_str()) != 1) return nullptr;
  return conf_ptr(conf_load(path.c_str()));
}
conf_ptr load_conf() { return load_conf(conf_path()); }

bool dir_holds_conf(const char *dir)
{
  char path[kPathSize];
  return dir[0] != '\0' && path_join(path, sizeof path, dir, QNCLI_CONF_FILE) == 0 && os_path_type(path) == 1;
}

/* A user name or password as URL user information: everything but the
 * unreserved characters is percent-encoded, so "@", ":", "/", "?" or "&" in
 * a password cannot move the host, the port or the query. */
bool append_userinfo(char *url, size_t size, const char *text)
{
  char encoded[kUrlSize];
  return str_escape_url_imp(text, encoded, sizeof encoded, STR_URL_ESC_USERINFO) == 0 &&
         str_safecat(url, size, encoded) == 0;
}

/* The session's URL into out (kUrlSize bytes); a "loc" session gives ""
 * when loc_empty is set, so that the rest of a device URL is a local path. */
int session_url(const char *name, char *out, errp_t *errp, bool loc_empty)
{
  out[0] = '\0';
  if (name[0] == '\0') return 0;
  qncli_session_info entry;
  if (qn_conf_client_get_info(name, &entry, errp) != 0) return -1;
  if (loc_empty && entry.kind == QNCLI_KIND_LOC) return 0;
  if (qncli_session_to_url(&entry, out, kUrlSize) != 0) {
    ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "session [%s] url too long", name);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int qn_set_conf_env(const char *directory)
{
  PL_CHK_ASSERT(directory, -1);
  char conf[kPathSize], proxy[kPathSize];
  if (path_join(conf, sizeof conf, directory, QNCLI_CONF_FILE) != 0 ||
      path_join(proxy, sizeof proxy, directory, QNCLI_PROXY_FILE) != 0)
    return -1;
  {
    std::lock_guard<std::mutex> guard(g_path_lock);
    memcpy(g_conf_path, conf, sizeof g_conf_path);
  }
  os_setenv("QN_PROXY_FILE", proxy, 1);
  char cache[kPathSize];
  qncli_conf_get("cache_dir", cache, sizeof cache);
  if (cache[0] != '\0') os_setenv("QN_CACHE", cache, 1);
  LOGV(TAG, "conf_session_file=[%s]", conf);
  LOGV(TAG, "conf_proxy_file=[%s]", proxy);
  LOGV(TAG, "conf_wcache_dir=[%s]", cache);
  return 0;
}

void qncli_find_conf_env(void)
{
  std::lock_guard<std::mutex> guard(g_find_lock);
  if (!conf_path().empty()) return;

  char dir[kPathSize];
  const char *env = os_getenv("QN_ENV_CONF_DIR");
  if (env != nullptr && env[0] != '\0' && dir_holds_conf(env)) {
    qn_set_conf_env(env);
    return;
  }
  if (os_getcwd(dir, sizeof dir) != nullptr && dir_holds_conf(dir)) {
    qn_set_conf_env(dir);
    return;
  }
  /* The executable's directory is the home of both files even without them. */
  if (os_exe_get_dir(dir, sizeof dir) != 0) dir[0] = '\0';
  qn_set_conf_env(dir);
}

int qncli_conf_get(const char *key, char *buffer, size_t size)
{
  PL_CHK_ASSERT(key && buffer && size > 0, -1);
  buffer[0] = '\0';
  if (strcmp(key, "cache_dir") == 0) {
    const char *env = os_getenv("QN_CACHE");
    if (env != nullptr && env[0] != '\0') return str_safecopy(buffer, size, env) == 0 ? 0 : -1;
  }
  conf_ptr conf = load_conf();
  const char *value = conf ? conf_get(conf.get(), "conf", key, "") : "";
  char work[kPathSize];
  if (str_safecopy(work, sizeof work, value != nullptr ? value : "") != 0) return -1;
  path_clean(work);
  return str_safecopy(buffer, size, work) == 0 ? 0 : -1;
}

int qncli_cache_dir(char *buffer, size_t size)
{
  PL_CHK_ASSERT(buffer && size > 0, -1);
  buffer[0] = '\0';
  const char *env = os_getenv("QN_CACHE");
  if (env != nullptr && env[0] != '\0') return str_safecopy(buffer, size, env) == 0 ? 0 : -1;
  char dir[kPathSize];
  if (os_exe_get_dir(dir, sizeof dir) != 0) return -1;
  return str_sprintf_s(buffer, size, "%svar/cache/", dir) < static_cast<int>(size) && buffer[0] != '\0' ? 0 : -1;
}

int qncli_url_add_timeouts(char *url)
{
  PL_CHK_ASSERT(url, -1);
  static constexpr struct {
    const char *key;
    int32_t def;
  } kTimeouts[] = {{"connect_timeout", URL_CONNECT_TIMEOUT_DEF},
                   {"read_timeout", URL_READ_TIMEOUT_DEF},
                   {"write_timeout", URL_WRITE_TIMEOUT_DEF}};
  conf_ptr conf = load_conf();
  int result = 0;
  for (const auto &t : kTimeouts) {
    int32_t seconds = conf ? conf_get_sec_int(conf.get(), "conf", t.key, t.def) : t.def;
    if (url_set_query_int(url, t.key, seconds, URL_QUERY_SET_NOT_EXIST) != 0) result = -1;
  }
  return result;
}

int qn_conf_client_get_info(const char *name, qncli_session_info *entry, errp_t *errp)
{
  PL_CHK_ASSERT(name && entry, -1);
  memset(entry, 0, sizeof *entry);
  std::string path = conf_path();
  conf_ptr conf = load_conf(path);
  if (!conf) {
    /* No client ini: the session names nothing. */
    ERRP_SET(errp, VERR_FILE_NOT_FOUND, "conf_load [%s] failed", path.c_str());
    return -1;
  }
  str_safecopy(entry->name, sizeof entry->name, name);
  const std::string section = std::string("session/") + name;
  const char *sec = section.c_str();
  conf_handle *h = conf.get();

  const char *prot = conf_get(h, sec, "prot", nullptr);
  if (prot == nullptr) {
    ERRP_SET(errp, VERR_FILE_NOT_FOUND, "'%s' does not exist", name);
    return -1;
  }
  if (strcmp(prot, "net") == 0) {
    entry->kind = QNCLI_KIND_NET;
    return 0;
  }
  if (strcmp(prot, "loc") == 0) {
    entry->kind = QNCLI_KIND_LOC;
    return 0;
  }
  if (strcmp(prot, "qnp") != 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported protocol [%s]", prot);
    return -1;
  }
  entry->kind = QNCLI_KIND_QNP;
  const char *ip = conf_get(h, sec, "ip", nullptr);
  if (ip == nullptr) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Failed to get ip");
    return -1;
  }
  str_safecopy(entry->ip, sizeof entry->ip, ip);
  entry->use_ssl = conf_get_sec_int(h, sec, "use_ssl", 0) != 0 ? 1 : 0;
  str_safecopy(entry->port, sizeof entry->port, conf_get(h, sec, "port", ""));
  str_safecopy(entry->user, sizeof entry->user, conf_get(h, sec, "user", ""));
  str_safecopy(entry->pwd, sizeof entry->pwd, conf_get(h, sec, "pwd", ""));
  str_safecopy(entry->proxy, sizeof entry->proxy, conf_get(h, sec, "proxy", ""));
  return 0;
}

int qncli_session_to_url(const qncli_session_info *entry, char *buffer, size_t size)
{
  PL_CHK_ASSERT(entry && buffer && size > 0, -1);
  char url[kUrlSize];
  url[0] = '\0';
  bool ok = true;
  auto add = [&](const char *text) { ok = ok && str_safecat(url, sizeof url, text) == 0; };

  switch (entry->kind) {
    case QNCLI_KIND_LOC:
      add("loc://");
      break;
    case QNCLI_KIND_NET:
      add("net://");
      add(entry->name);
      break;
    case QNCLI_KIND_QNP: {
      add(entry->use_ssl ? "qnps://" : "qnp://");
      if (entry->user[0] != '\0') {
        ok = ok && append_userinfo(url, sizeof url, entry->user);
        if (entry->pwd[0] != '\0') {
          add(":");
          ok = ok && append_userinfo(url, sizeof url, entry->pwd);
        }
        add("@");
      }
      char host[sizeof entry->ip];
      memcpy(host, entry->ip, sizeof host);
      host[sizeof host - 1] = '\0';
      for (char *p = host; *p; ++p)
        if (*p == '_') *p = ':';
      /* An IPv6 address goes in brackets, unless the ini already wrote them. */
      bool bracket = strchr(host, ':') != nullptr && host[0] != '[';
      if (bracket) add("[");
      add(host);
      if (bracket) add("]");
      std::string_view port(entry->port);
      bool default_port =
          port.empty() || (entry->use_ssl && port == "QNPS_DEF_PORT") || (!entry->use_ssl && port == "QNP_DEF_PORT");
      if (!default_port) {
        add(":");
        add(entry->port);
      }
      if (ok && entry->proxy[0] != '\0') ok = url_set_query_always(url, "proxy", entry->proxy) == 0;
      break;
    }
    default:
      return -1;
  }
  if (!ok || str_safecopy(buffer, size, url) != 0) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}

int qncli_session_url(const char *name, char *buffer, errp_t *errp)
{
  PL_CHK_ASSERT(name && buffer, -1);
  return session_url(name, buffer, errp, false);
}

int qncli_url_resolve(const char *url, char *buffer, errp_t *errp)
{
  PL_CHK_ASSERT(url && buffer, -1);
  buffer[0] = '\0';
  char work[kUrlSize];
  if (str_safecopy(work, sizeof work, url) != 0) {
    ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "url too long");
    return -1;
  }
  str_url_clean(work);
  if (strncmp(work, "///", 3) != 0) {
    memcpy(buffer, work, strlen(work) + 1);
    str_url_clean(buffer);
    return 0;
  }

  char name[kUrlSize], rest[kUrlSize];
  if (str_url_split_name(work, name, rest, 1) != 0) {
    ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "url too long");
    return -1;
  }
  char resolved[kUrlSize];
  if (session_url(name, resolved, errp, true) != 0) return -1;
  /* The rest's query joins the session's own options (such as "proxy"); its
   * path goes in before that query. */
  if (char *q = strchr(rest, '?'); q != nullptr) {
    *q = '\0';
    if (q[1] != '\0' && url_add_query(resolved, q + 1) != 0) {
      ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "url too long");
      return -1;
    }
  }
  if (url_add_path(resolved, rest) != 0) {
    ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "url too long");
    return -1;
  }
  memcpy(buffer, resolved, strlen(resolved) + 1);
  str_url_clean(buffer);
  return 0;
}

}  // extern "C"
