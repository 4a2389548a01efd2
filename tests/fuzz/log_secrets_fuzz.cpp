// The log never shows a secret a message carries: the input plants one (a
// URL password, a secret query value, a token or password text, an FTP PASS,
// an Authorization header, a token as the user of an http:// URL) in a
// message, in any case and spelling (quoted, bracketed, percent-encoded),
// logs it through the log call, and the run
// aborts when the secret's bytes reach a sink (the line callbacks and the log
// file). With bit 6 of the shape byte the secret is instead registered as the
// service registers its secrets (a value, a pinned one, one an open device
// holds, the password or key of a URL a device holds, a key passed on to a web
// server under a name with a letter encoded, a web URL's user given alone,
// in the URL or as the "username" key, the Basic credential the service
// sends for a user and password, padded or not) and
// quoted bare, in a
// spelling the registry knows; a held or pinned value must stay masked after
// a flood of other values, and a released one right after its release.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "liblog/log2.h"
#include "liblog/log2_backend.h"
#include "liblog/log_file.h"
#include "libpal/string/log_guard.h"
#include "libpal/string/url_guard.h"

namespace {

std::string g_seen;
std::string g_file;
long g_file_pos = 0;

void on_line(int, const char *, const char *line, int len) { g_seen.append(line, static_cast<size_t>(len)); }

/* What the log file gained since the last look. */
std::string file_news()
{
  std::string out;
  FILE *f = fopen(g_file.c_str(), "rb");
  if (f == nullptr) return out;
  if (fseek(f, g_file_pos, SEEK_SET) == 0) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  }
  g_file_pos = ftell(f);
  fclose(f);
  return out;
}

/* Bytes a secret may hold: printable, and none that would end it where it
 * stands (blanks, quotes, brackets, separators of URLs and queries). */
bool secret_byte(unsigned char c)
{
  return c > 0x20 && c < 0x7f && strchr("\"'`<>[](){};,\\#&@/?:%=*|", c) == nullptr;
}

/* Text around the secret: printable, blanks included. */
bool text_byte(unsigned char c) { return c >= 0x20 && c < 0x7f; }

std::string pct(std::string_view s, unsigned pick)
{
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((pick >> (i % 8)) & 1) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

/* A key in the case the style bits ask for. */
std::string spelled(std::string key, unsigned style)
{
  for (size_t i = 0; i < key.size(); i++)
    if ((style >> (i % 8)) & 1) key[i] = static_cast<char>(toupper(static_cast<unsigned char>(key[i])));
  return key;
}

constexpr const char *kTextKeys[] = {"password", "token", "pwd", "passwd", "key", "secret", "cookie", "pass"};
constexpr const char *kQueryKeys[] = {"key", "password", "cookie", "token", "pwd", "passwd"};
constexpr const char *kWrap[][2] = {{"", ""},   {"\"", "\""}, {"'", "'"}, {"(", ")"}, {"[", "]"},
                                    {"<", ">"}, {"{", "}"},   {"`", "`"}};
constexpr const char *kSchemes[] = {"http", "https", "ftp", "ftps", "qnp", "qnps", "sftp", "socks5"};
constexpr const char *kHeaders[] = {"Authorization: Basic ", "Proxy-Authorization: Basic ", "Authorization: Bearer ",
                                    "authorization:", "Cookie: session="};

/* The message with the secret in it as written (written may be a spelling
 * of secret, such as its percent-encoded form). */
std::string plant(unsigned shape, unsigned style, const std::string &secret, std::string &written)
{
  const unsigned enc = style & 0xff;
  const unsigned kase = (style >> 8) & 0xff;
  written = secret;
  switch (shape % 8) {
    case 0: { /* a URL's user:password@ */
      if (style & 0x10000) written = pct(secret, enc);
      return std::string(kSchemes[kase % 8]) + "://user:" + written + "@host.example:8080/disk.img";
    }
    case 1: { /* a secret query value of a device URL */
      if (style & 0x10000) written = pct(secret, enc);
      const std::string key = spelled(kQueryKeys[kase % 6], enc);
      return "dev://umem_disk/?size=1m&" + key + "=" + written + ((style & 0x20000) ? "&alg=aes" : "");
    }
    case 2: { /* key=value in free text, the value quoted or bracketed */
      const auto *w = kWrap[enc % 8];
      return spelled(kTextKeys[kase % 8], enc >> 3) + "=" + w[0] + secret + w[1];
    }
    case 3: { /* key: value and key = value */
      const auto *w = kWrap[enc % 8];
      const char *sep = (style & 0x10000) ? " = " : ": ";
      return spelled(kTextKeys[kase % 8], enc >> 3) + sep + w[0] + secret + w[1];
    }
    case 4: /* an FTP login as a transfer trace shows it */
      return std::string((style & 0x10000) ? "> " : "") + spelled("PASS", kase) + " " + secret + "\r\n";
    case 5: /* a request header */
      return std::string(kHeaders[kase % 5]) + secret;
    case 6: { /* JSON */
      return "{\"" + spelled(kTextKeys[kase % 8], enc) + "\":\"" + secret + "\"}";
    }
    default: { /* a token as the user of a web server's URL, no password */
      if (style & 0x10000) written = pct(secret, enc);
      return spelled((kase & 1) ? "https" : "http", enc) + "://" + written + "@host.example/disk.img";
    }
  }
}

/* The registry's encodings of a value: unreserved bytes stay, blanks
 * become '+' when plus is set, every other byte %XX. */
std::string pct_all(std::string_view s, bool upper, bool plus)
{
  const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isalnum(c) || strchr("-._~", c) != nullptr) {
      out.push_back(ch);
    } else if (plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string backslashed(std::string_view s)
{
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

/* Logs msg and aborts when any of the forms reaches a sink. */
void log_and_check(unsigned shape, const std::string &msg, std::initializer_list<const std::string *> forms,
                   const char *when)
{
  g_seen.clear();
  (void)file_news();
  if (shape & 0x80)
    LOGE("fuzz", "open [%s] failed", msg.c_str());
  else
    LOGI("fuzz", "%s", msg.c_str());
  /* Only the message part of each line: the logger's own decoration (time,
   * thread, tag, function) may hold any short text. */
  const std::string all = g_seen + "\n" + file_news();
  static constexpr std::string_view kFunc = "log_and_check(): ";
  /* Nor the wrapper's own text ("aile" is in "failed"), on the lines that
   * begin or end the message. */
  constexpr std::string_view kOpen = "open [", kFailed = "] failed";
  std::string out;
  for (size_t at = all.find(kFunc); at != std::string::npos; at = all.find(kFunc, at)) {
    at += kFunc.size();
    const size_t end = all.find('\n', at);
    std::string_view line = std::string_view(all).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (shape & 0x80) {
      if (line.starts_with(kOpen)) line.remove_prefix(kOpen.size());
      if (line.ends_with(kFailed)) line.remove_suffix(kFailed.size());
    }
    out.append(line).push_back('\n');
  }
  for (const std::string *s : forms) {
    if (out.find(*s) != std::string::npos) {
      fprintf(stderr, "log_secrets: secret [%s] (%s) appears in the log output:\n%s\n", s->c_str(), when,
              all.c_str());
      abort();
    }
  }
}

/* Registry mode: the secret is printable, blanks included, but holds no
 * '*' (the mask) and no '%' (a registered value is also taken decoded). */
/* Standard base64, as a Basic credential is written. */
std::string base64(std::string_view s)
{
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(i + 1 < s.size() ? kB64[v >> 6 & 63] : '=');
    out.push_back(i + 2 < s.size() ? kB64[v & 63] : '=');
  }
  return out;
}

bool basic_mode(unsigned style) { return ((style >> 4) & 3) == 3 && (style & 0x280) == 0x280; }

void registry_case(unsigned shape, unsigned style, const std::string &given, const std::string &prefix,
                   const std::string &suffix)
{
  for (unsigned char c : given)
    if (c < 0x20 || c >= 0x7f || c == '*' || c == '%') return;
  /* What the message quotes: the value, or the Basic credential of it. */
  std::string secret = basic_mode(style) ? base64("user:" + given) : given;
  /* A server may echo the credential without its padding. */
  if (basic_mode(style) && (style & 0x800) != 0)
    while (!secret.empty() && secret.back() == '=') secret.pop_back();
  if (secret.find_first_not_of(' ') == std::string::npos) return;
  /* The spelling the message quotes. */
  std::string written;
  switch (style & 7) {
    case 0: written = secret; break;
    case 1: written = pct_all(secret, true, false); break;
    case 2: written = pct_all(secret, false, false); break;
    case 3: written = pct_all(pct_all(secret, true, false), true, false); break;
    case 4: written = pct_all(secret, style & 8, true); break;
    default: written = secret.find_first_of("\"'\\") != std::string::npos ? backslashed(secret) : secret; break;
  }
  const std::string msg = prefix + written + " " + suffix;
  std::string masked = msg;
  masked.replace(prefix.size(), written.size(), "***");
  if (masked.find(secret) != std::string::npos || masked.find(written) != std::string::npos) return;

  log_secret_clear();
  log_secret_hold *hold = nullptr;
  const unsigned how = (style >> 4) & 3;
  bool kept = true; /* stays registered through a flood */
  switch (how) {
    case 0:
      log_secret_add(secret.data(), secret.size(), 0);
      kept = false;
      break;
    case 1:
      log_secret_add(secret.data(), secret.size(), LOG_SECRET_PINNED);
      break;
    case 2:
      if (log_secret_hold_add(&hold, secret.data(), secret.size()) != 0) __builtin_trap();
      break;
    default: {
      /* An export name that carries it, as a device holds it while open. */
      const std::string enc = pct_all(given, (style & 0x40) != 0, false);
      /* The password, a web server's key whose name has a letter encoded, a
       * token as a web URL's user; or the Basic credential the service
       * sends for a user and the value, which a web server may echo. */
      static const std::string kUrls[][2] = {{"qnp://user:", "@host.example/d/disk.img"},
                                             {"http://host.example/d?pass%77ord=", "&x=1"},
                                             {"https://", "@host.example/disk.img"},
                                             {"http://host.example/d?username=", "&x=1"}};
      if (basic_mode(style)) {
        if (url_hold_basic_credential("user", given.c_str(), &hold) != 0) __builtin_trap();
        break;
      }
      const size_t web = 1 + ((style >> 10) & 3) % 3;
      const std::string url = (style & 0x80)    ? kUrls[0][0] + enc + kUrls[0][1]
                              : (style & 0x200) ? kUrls[web][0] + enc + kUrls[web][1]
                                                : "dev://umem_disk/?size=1m&password=" + enc + "&alg=aes";
      if (url_hold_secrets(url.c_str(), &hold) != 0) __builtin_trap();
      break;
    }
  }
  if (style & 0x100) {
    /* More values than the registry keeps: the oldest without a hold go. */
    for (unsigned i = 0; i < LOG_SECRET_MAX_ENTRIES + 8; i++) {
      const std::string other = "filler-" + std::to_string(i) + "-value";
      log_secret_add(other.data(), other.size(), 0);
    }
  }
  if (kept || !(style & 0x100)) log_and_check(shape, msg, {&secret, &written}, "registered");
  if (hold != nullptr) {
    log_secret_release(hold);
    /* A value let go is the newest of those without a hold. */
    log_and_check(shape, msg, {&secret, &written}, "released");
  }
  log_secret_clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::init();
  g_file = fuzz::mem_path("secrets.log");
  log2_set_sink_ops(LOG2_SINK_FILE, &log_file_sink_ops);
  if (log2_ioctl(nullptr, LOG2_IOC_FILE_OPEN, const_cast<char *>(g_file.c_str()), 0) != 0) abort();
  log2_ioctl(nullptr, LOG2_IOC_FILE_OUT, reinterpret_cast<void *>(intptr_t{1}), 0);
  log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, reinterpret_cast<void *>(on_line), 0);
  log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, reinterpret_cast<void *>(on_line), 0);
  log2_set_level(nullptr, LOG2_VERB);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz::Input in(data, size);
  const unsigned shape = in.u8();
  const unsigned style = in.u32();
  auto [sp, sn] = in.part();
  auto [pp, pn] = in.part();
  auto [xp, xn] = in.rest();
  const std::string secret(reinterpret_cast<const char *>(sp), sn);
  const std::string prefix(reinterpret_cast<const char *>(pp), pn);
  const std::string suffix(reinterpret_cast<const char *>(xp), xn);
  if (secret.size() < 4 || secret.size() > 64) return 0;
  for (unsigned char c : prefix + suffix)
    if (!text_byte(c)) return 0;
  if (shape & 0x40) {
    registry_case(shape, style, secret, prefix, suffix);
    return 0;
  }
  bool alnum = false;
  for (unsigned char c : secret) {
    if (!secret_byte(c)) return 0;
    alnum |= isalnum(c) != 0;
  }
  if (!alnum) return 0;

  std::string written;
  const std::string body = plant(shape, style, secret, written);
  const std::string msg = prefix + body + " " + suffix;
  /* The secret must be in the message only where it was planted: the
   * message with the planted value masked holds neither form. */
  std::string masked = msg;
  const size_t at = prefix.size() + body.find(written);
  masked.replace(at, written.size(), "***");
  if (masked.find(secret) != std::string::npos || masked.find(written) != std::string::npos) return 0;

  log_and_check(shape, msg, {&secret, &written}, "planted");
  return 0;
}
