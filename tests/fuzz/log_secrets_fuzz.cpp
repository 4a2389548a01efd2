// The log never shows a secret a message carries: the input plants one (a
// URL password, a secret query value, a token or password text, an FTP PASS,
// an Authorization header) in a message, in any case and spelling (quoted,
// bracketed, percent-encoded), logs it through the log call, and the run
// aborts when the secret's bytes reach a sink (the line callbacks and the log
// file).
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

namespace {

std::string g_seen;
/* What the log writes in front of a message of this harness. */
constexpr std::string_view kMessageMark = "LLVMFuzzerTestOneInput(): ";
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
  switch (shape % 7) {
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
    default: { /* JSON */
      return "{\"" + spelled(kTextKeys[kase % 8], enc) + "\":\"" + secret + "\"}";
    }
  }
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
  bool alnum = false;
  for (unsigned char c : secret) {
    if (!secret_byte(c)) return 0;
    alnum |= isalnum(c) != 0;
  }
  if (!alnum) return 0;
  for (unsigned char c : prefix + suffix)
    if (!text_byte(c)) return 0;

  std::string written;
  const std::string body = plant(shape, style, secret, written);
  const std::string msg = prefix + body + " " + suffix;
  const bool error = (shape & 0x80) != 0;
  const std::string logged = error ? "open [" + msg + "] failed" : msg;
  /* The secret must be in the message only where it was planted: the
   * message with the planted value masked holds neither form. */
  std::string masked = logged;
  const size_t at = (error ? 6 : 0) + prefix.size() + body.find(written);
  masked.replace(at, written.size(), "***");
  if (masked.find(secret) != std::string::npos || masked.find(written) != std::string::npos) return 0;

  g_seen.clear();
  (void)file_news();
  if (error)
    LOGE("fuzz", "%s", logged.c_str());
  else
    LOGI("fuzz", "%s", logged.c_str());
  /* Only the messages count: the time, the thread and the function name in
   * front of each may hold the secret's bytes by chance. */
  std::string out;
  for (const std::string &text : {g_seen, file_news()}) {
    size_t line = 0;
    while (line < text.size()) {
      size_t end = text.find('\n', line);
      if (end == std::string::npos) end = text.size();
      const std::string_view l(text.data() + line, end - line);
      const size_t mark = l.find(kMessageMark);
      out.append(mark == std::string_view::npos ? l : l.substr(mark + kMessageMark.size()));
      out.push_back('\n');
      line = end + 1;
    }
  }
  for (const std::string *s : {&secret, static_cast<const std::string *>(&written)}) {
    if (out.find(*s) != std::string::npos) {
      fprintf(stderr, "log_secrets: secret [%s] written as [%s] appears in the log output:\n%s\n", secret.c_str(),
              written.c_str(), out.c_str());
      abort();
    }
  }
  return 0;
}
