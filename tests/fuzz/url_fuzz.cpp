// URLs and their queries as a client sends them in an export name: parse,
// rebuild and parse again, classify, read and rewrite query options, and the
// log forms that mask and escape them, and the secrets an open device holds
// against what the readers read. Input: the URL text, then after a NUL
// a query key, and after another NUL a value for the writers.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/url.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/url_guard.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::init();
  return 0;
}

namespace {

/* The query keys the drivers and the clients read. */
constexpr const char *kKeys[] = {"size",  "key",     "password", "cookie",       "proxy_url", "pack",
                                 "alg",   "offset",  "token",    "read_timeout", "flags",     ""};

std::vector<std::string> split_nul(const uint8_t *data, size_t size, size_t parts)
{
  std::vector<std::string> out(parts);
  size_t at = 0;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\0' && at + 1 < parts) {
      at++;
      continue;
    }
    out[at].push_back(static_cast<char>(data[i]));
  }
  return out;
}

void parse_rebuild(const char *text)
{
  std::vector<char> buf(STR_URL_BUF_SIZE), out(STR_URL_BUF_SIZE), again(STR_URL_BUF_SIZE);
  str_url_info info{};
  if (url_parser(&info, buf.data(), buf.size(), text) != 0) return;
  (void)str_url_port(&info);
  (void)str_url_is_stream(&info);
  (void)str_url_is_secure(&info);
  str_url_build(&info, out.data());
  str_url_info info2{};
  (void)url_parser(&info2, again.data(), again.size(), out.data());
  /* A buffer smaller than the largest field: nothing is written past it. */
  std::vector<char> small(64);
  str_url_info info3{};
  (void)url_parser(&info3, small.data(), small.size(), text);
}

void fields(const char *text)
{
  std::vector<char> big(STR_URL_BUF_SIZE);
  (void)url_get_scheme(text, big.data());
  (void)url_get_host(text, big.data());
  (void)url_get_path(text, big.data(), big.size());
  (void)str_url_type(text);
  (void)str_url_is_plain_path(text);
  (void)str_has_digit_colon_prefix(text);
  size_t b = 0, e = 0;
  if (url_passwd_span(text, &b, &e) && (b > e || e > strlen(text))) __builtin_trap();
  std::vector<char> name(STR_URL_BUF_SIZE), path(STR_URL_BUF_SIZE);
  (void)str_url_split_name(text, name.data(), path.data(), 0);
  (void)str_url_split_name(text, name.data(), path.data(), 1);
  std::string clean(text);
  str_url_clean(clean.data());
}

void queries(const char *text, const std::string &key)
{
  char out[256];
  std::vector<char> big(STR_URL_BUF_SIZE);
  for (const char *k : kKeys) {
    (void)url_query_has(text, k);
    (void)url_query_get_or(text, k, "d", out, sizeof out);
    (void)url_query_get(text, k, nullptr, big.data(), big.size());
    if (char *dup = url_query_dup(text, k, "d")) os_free(dup);
    (void)url_query_get_int(text, k, -1);
    (void)url_query_get_int64(text, k, -1);
    (void)url_query_get_size(text, k, 0);
  }
  (void)url_query_get(text, key.c_str(), "", out, sizeof out);
  (void)url_query_get_size(text, key.c_str(), 0);
  (void)url_query_find(url_query_text(text), key.c_str(), big.data(), big.size());
}

void writers(const std::string &url, const std::string &key, const std::string &val)
{
  if (url.size() >= STR_URL_BUF_SIZE) return;
  std::vector<char> buf(STR_URL_BUF_SIZE);
  auto reset = [&] {
    memset(buf.data(), 0, buf.size());
    memcpy(buf.data(), url.data(), url.size());
  };
  for (int mode = URL_QUERY_SET_ALWAYS; mode <= URL_QUERY_DEL_EXIST; mode++) {
    reset();
    (void)url_set_query(buf.data(), key.c_str(), val.c_str(), mode & 1, mode);
  }
  reset();
  (void)url_set_query_int(buf.data(), key.c_str(), 42, URL_QUERY_SET_ALWAYS);
  reset();
  (void)url_del_query(buf.data(), key.c_str());
  reset();
  (void)url_add_query(buf.data(), val.c_str());
  reset();
  (void)url_add_path(buf.data(), val.c_str());
}

void log_forms(const std::string &url)
{
  const char *text = url.c_str();
  char out[512];
  url_mask_secrets(text, out, sizeof out);
  url_log_form(text, out, sizeof out);
  url_log_form(text, out, 8);
  std::vector<char> big(STR_URL_BUF_SIZE);
  url_mask_secrets(text, big.data(), big.size());
  char msg[256];
  (void)url_check_ctl(text, msg, sizeof msg);
  /* A message that quotes the URL, scrubbed of its secrets. */
  std::string quoted = "open [" + url + "] failed: " + url;
  quoted.resize(std::min<size_t>(quoted.size(), 2047));
  std::vector<char> m(2048);
  memcpy(m.data(), quoted.data(), quoted.size());
  url_scrub_secrets(text, m.data(), m.size());
  std::string line(url);
  (void)str_mask_log_secrets(line.data(), line.size());
  str_log_escape(url.data(), url.size(), out, sizeof out);
}

/* The log never shows a secret as the readers read it: the values of the
 * secret query keys as url_query_get gives them to the drivers, the password
 * as the parser slices it, and the password of a proxy URL riding in
 * "proxy_url" (base64), once the URL's secrets are held as an open device
 * holds them; and none once the hold is released (they stay registered). */
void held_secrets(const std::string &url)
{
  if (url.size() >= STR_URL_BUF_SIZE) return;
  const char *text = url.c_str();
  std::vector<std::string> read;
  std::vector<char> big(STR_URL_BUF_SIZE);
  for (const char *k : kKeys) {
    if (!url_secret_key(k, strlen(k))) continue;
    url_query_get(text, k, "", big.data(), big.size());
    read.emplace_back(big.data());
    if (strcmp(k, "proxy_url") != 0 || big[0] == '\0') continue;
    std::vector<char> dec(strlen(big.data()) + 4);
    const int64_t n = str_base64_decode(big.data(), dec.data(), dec.size() - 1);
    if (n <= 0) continue;
    std::vector<char> buf(STR_URL_BUF_SIZE);
    str_url_info info{};
    if (url_parser(&info, buf.data(), buf.size(), std::string(dec.data(), static_cast<size_t>(n)).c_str()) == 0)
      read.emplace_back(info.passwd);
  }
  std::vector<char> buf(STR_URL_BUF_SIZE);
  str_url_info info{};
  if (url_parser(&info, buf.data(), buf.size(), text) == 0) read.emplace_back(info.passwd);

  log_secret_clear();
  log_secret_hold *hold = nullptr;
  if (url_hold_secrets(text, &hold) != 0) __builtin_trap();
  for (int pass = 0; pass < 2; pass++) {
    for (const std::string &v : read) {
      /* Values are held trimmed; shorter ones are left to the keywords. */
      const size_t b = v.find_first_not_of(" \t\n\v\f\r");
      const size_t e = v.find_last_not_of(" \t\n\v\f\r");
      const size_t trimmed = b == std::string::npos ? 0 : e + 1 - b;
      if (trimmed < LOG_SECRET_MIN_LEN || v.size() > LOG_SECRET_MAX_LEN) continue;
      /* Judged after the message's own text: a secret may spell it and the
       * mask ("open failed:  ***" holds " failed:  ***"). */
      const std::string prefix = "open failed: ";
      const std::string line = log_text_cleaned(prefix + v + "\n");
      const size_t from = line.compare(0, prefix.size(), prefix) == 0 ? prefix.size() : 0;
      if (line.find(v, from) != std::string::npos) {
        fprintf(stderr, "url: secret [%s] of [%s] %s in the log line [%s]\n", v.c_str(), text,
                pass == 0 ? "held" : "released", line.c_str());
        abort();
      }
    }
    if (pass == 0) log_secret_release(hold);
  }
  log_secret_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::vector<std::string> p = split_nul(data, size, 3);
  const std::string &url = p[0];
  parse_rebuild(url.c_str());
  fields(url.c_str());
  queries(url.c_str(), p[1]);
  writers(url, p[1], p[2]);
  log_forms(url);
  held_secrets(url);
  return 0;
}
