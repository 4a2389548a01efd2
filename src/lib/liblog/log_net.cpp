/* The syslog client sink: URL, lazy connect, RFC 3164 formatting with the
 * facility and priority tables, and one reconnect-and-resend on failure.
 *
 * Everything runs under the logger's lock, so the sockets are non-blocking
 * and every wait is bounded: a stalled collector costs a line, never the
 * process. Errors go to standard error, as a record logged from here on the
 * same thread would be dropped. */
#include "liblog/log_net.h"

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "liblog/log2.h"
#include "liblog/log_file_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_handle.h"
#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

constexpr size_t kMsgSize = 1536;
constexpr int kConnectWaitMs = 2000;
constexpr int kSendWaitMs = 1000;
constexpr int kFacilityMask = 0x3f8;
constexpr int kPriorityMask = 0x07;

/* Registered ports of the two services, for systems whose services table
 * lacks them (Debian has no "syslog-conn"). */
constexpr const char kUdpService[] = "syslog";
constexpr const char kUdpPort[] = "514";
constexpr const char kTcpService[] = "syslog-conn";
constexpr const char kTcpPort[] = "601";

constexpr const char *kPrioNames[] = {"panic", "alert", "crit", "error", "warn", "notice", "info", "debug", "debug"};

/* The host name, read once per process. */
const char *host_name()
{
  static char name[128];
  static std::once_flag once;
  std::call_once(once, [] {
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    name[sizeof name - 1] = '\0';
    if (name[0] == '\0' || strcmp(name, "(none)") == 0) str_safecopy_trunc(name, sizeof name, "unknown");
  });
  return name;
}

/* PRI from "facility.priority" (a text without "." is a priority of "user"). */
int decode_pri(const char *text)
{
  char buf[128];
  str_safecopy_trunc(buf, sizeof buf, text);
  char *dot = strchr(buf, '.');
  const char *fac_name = "user";
  const char *prio_name = buf;
  if (dot != nullptr) {
    *dot = '\0';
    fac_name = buf;
    prio_name = dot + 1;
  }
  const int fac = syslog_code_lookup(fac_name, syslog_facility_names);
  if (fac < 0) {
    fprintf(stderr, "unknown facility name: %s\n", fac_name);
    return -1;
  }
  const int prio = syslog_code_lookup(prio_name, syslog_priority_names);
  if (prio < 0) {
    fprintf(stderr, "unknown priority name: %s\n", prio_name);
    return -1;
  }
  return (fac & kFacilityMask) | (prio & kPriorityMask);
}

/* Sends all of data within the wait budget: its length, or -1. A TCP frame
 * cut short fails as a whole; the reconnect then starts a clean stream. */
int send_all(uint64_t sock, const char *data, size_t len)
{
  const uint64_t deadline = os_tick_ms() + kSendWaitMs;
  size_t done = 0;
  while (done < len) {
    const int n = os_socket_send(sock, data + done, len - done);
    if (n < 0) return -1;
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const uint64_t now = os_tick_ms();
    if (now >= deadline || os_socket_wait(sock, OS_SOCKET_WAIT_WRITE, static_cast<int>(deadline - now)) <= 0) return -1;
  }
  return static_cast<int>(done);
}

void forget_socket(log_net_ctx *sink)
{
  sink->sock = 0;
  sink->sock_dev = sink->sock_ino = 0;
}

void close_socket(log_net_ctx *sink)
{
  if (sink->sock > 0) os_socket_exit(sink->sock);
  forget_socket(sink);
}

/* Connects the sink's socket; its descriptor, or -1. */
int connect_sink(log_net_ctx *sink)
{
  char port[8];
  if (sink->port != 0) snprintf(port, sizeof port, "%u", static_cast<unsigned>(sink->port));
  const int fd = syslog_open(sink->host, sink->port != 0 ? port : nullptr, sink->transport);
  if (fd >= 0) {
    const logsink::FdIdent id = logsink::fd_ident(fd);
    sink->sock = os_handle_of_fd(fd);
    sink->sock_dev = id.dev;
    sink->sock_ino = id.ino;
  }
  return fd;
}

/* ---- the logger's table ---- */

void *ops_create(log2_ctx *owner)
{
  auto *sink = static_cast<log_net_ctx *>(os_malloc0(sizeof(log_net_ctx)));
  if (sink != nullptr) {
    sink->transport = LOG_NET_UDP;
    sink->owner = owner;
  }
  return sink;
}

void ops_destroy(void *p)
{
  auto *sink = static_cast<log_net_ctx *>(p);
  log_net_close(sink);
  os_free(sink);
}

int ops_open(void *p, const char *target) { return log_net_open(static_cast<log_net_ctx *>(p), target); }

int ops_write(void *p, uint32_t word, const char *tag, const char *text, int len)
{
  return log_net_write(static_cast<log_net_ctx *>(p), word, tag, text, len);
}

int ops_control(void *p, int code, void *)
{
  return code == LOG2_SINK_REOPEN ? log_net_reopen(static_cast<log_net_ctx *>(p)) : -1;
}

void ops_describe(const void *p, char *target, size_t size, int32_t *)
{
  if (target != nullptr && size > 0) str_safecopy_trunc(target, size, static_cast<const log_net_ctx *>(p)->url);
}

}  // namespace

extern "C" {

const log2_sink_ops log_net_sink_ops = {ops_create, ops_destroy, ops_open, ops_write, ops_control, ops_describe};

const syslog_code_t syslog_facility_names[] = {
    {"auth", 4 << 3},     {"authpriv", 10 << 3}, {"cron", 9 << 3},    {"daemon", 3 << 3},  {"ftp", 11 << 3},
    {"kern", 0 << 3},     {"lpr", 6 << 3},       {"mail", 2 << 3},    {"mark", 24 << 3},   {"news", 7 << 3},
    {"security", 4 << 3}, {"syslog", 5 << 3},    {"user", 1 << 3},    {"uucp", 8 << 3},    {"local0", 16 << 3},
    {"local1", 17 << 3},  {"local2", 18 << 3},   {"local3", 19 << 3}, {"local4", 20 << 3}, {"local5", 21 << 3},
    {"local6", 22 << 3},  {"local7", 23 << 3},   {nullptr, -1},
};

const syslog_code_t syslog_priority_names[] = {
    {"alert", 1}, {"crit", 2},   {"debug", 7}, {"emerg", 0}, {"err", 3},     {"error", 3},  {"info", 6},
    {"none", 16}, {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4}, {nullptr, -1},
};

int syslog_code_lookup(const char *text, const syslog_code_t *table)
{
  if (text == nullptr || text[0] == '\0' || table == nullptr) return -1;
  if (text[0] >= '0' && text[0] <= '9') {
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') return -1;
    for (const syslog_code_t *row = table; row->name != nullptr; ++row)
      if (row->code == v) return row->code;
    return -1;
  }
  for (const syslog_code_t *row = table; row->name != nullptr; ++row)
    if (strcasecmp(row->name, text) == 0) return row->code;
  return -1;
}

const char *syslog_prio_name(int level)
{
  if (level < 0 || level >= static_cast<int>(sizeof kPrioNames / sizeof *kPrioNames)) return nullptr;
  return kPrioNames[level];
}

int syslog_open(const char *host, const char *port, int transport)
{
  const bool tcp = transport == LOG_NET_TCP;
  const char *service = port != nullptr ? port : tcp ? kTcpService : kUdpService;
  log_dbg_printf("syslog_open [%s:%s]==>\n", host != nullptr ? host : "", service);

  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  struct addrinfo *res = nullptr;
  int r = getaddrinfo(host, service, &hints, &res);
  if (r == EAI_SERVICE && port == nullptr) r = getaddrinfo(host, tcp ? kTcpPort : kUdpPort, &hints, &res);
  if (r != 0 || res == nullptr) {
    fprintf(stderr, "getaddrinfo: %s\n", r == EAI_SYSTEM ? strerror(errno) : gai_strerror(r));
    fprintf(stderr, "failed to resolve name %s port %s\n", host != nullptr ? host : "", service);
    return -1;
  }
  os_ipaddr addr;
  const bool saved = os_sockaddr_save(&addr, res->ai_addr) > 0;
  freeaddrinfo(res);

  uint64_t sock = saved ? os_socket_init(tcp ? OS_SOCKET_TCP : OS_SOCKET_UDP, os_ipaddr_family(&addr)) : 0;
  int c = sock != 0 ? os_socket_connect(sock, &addr) : -1;
  if (c == 0) c = os_socket_wait(sock, OS_SOCKET_WAIT_WRITE, kConnectWaitMs) > 0 ? 1 : -1;
  if (c != 1) {
    if (sock != 0) os_socket_exit(sock);
    fprintf(stderr, "failed to connect to %s port %s\n", host != nullptr ? host : "", service);
    return -1;
  }
  return os_handle_fd(sock);
}

int syslog_write(log_net_ctx *sink, int sock, const char *prio, const char *tag, const char *line)
{
  PL_ASSERT(sink != NULL);
  const int pri = decode_pri(prio != nullptr ? prio : "");

  char stamp[32];
  const time_t now = time(nullptr);
  if (ctime_r(&now, stamp) == nullptr || strlen(stamp) < 19) str_safecopy_trunc(stamp, sizeof stamp, "    ");

  /* The logger's line without its time prefix: the message has its own. */
  const uint32_t flags = log2_ctx_flags(sink->owner);
  size_t skip = (flags & LOG2_PF_TIME) ? 9 : (flags & LOG2_PF_TIME_MS) ? 13 : 0;
  if (line == nullptr) line = "";
  const size_t line_len = strlen(line);
  if (skip > line_len) skip = line_len;

  char pid[24];
  snprintf(pid, sizeof pid, "[%d]", os_getpid());
  char msg[kMsgSize];
  int n = snprintf(msg, sizeof msg, "<%d>%.15s %.32s %.64s%s: %.800s", pri, stamp + 4, host_name(),
                   tag != nullptr && tag[0] != '\0' ? tag : "<someone>", pid, line + skip);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) >= sizeof msg) n = static_cast<int>(sizeof msg) - 1;
  const size_t len = static_cast<size_t>(n) + 1; /* with its NUL */

  int r = sock >= 0 ? send_all(os_handle_of_fd(sock), msg, len) : -1;
  if (r >= 0) return r;
  close_socket(sink);
  const int fd = connect_sink(sink);
  if (fd < 0) return -1;
  r = send_all(sink->sock, msg, len);
  if (r < 0) fprintf(stderr, "syslog_write %s err\n", sink->url);
  return r;
}

int log_net_open(log_net_ctx *sink, const char *url)
{
  PL_ASSERT(sink != NULL && url != NULL);
  log_dbg_printf("log_net_open [%s]\n", url);
  str_safecopy(sink->url, sizeof sink->url, url);
  str_url_info info;
  char buf[STR_URL_BUF_SIZE];
  const int r = url_parser(&info, buf, sizeof buf, url);
  if (r < 0) {
    LOG2(LOG2_DBG, "tag", "url_parser %s failed\n", url);
    return -1;
  }
  sink->transport = strcmp(info.scheme, "tcp") == 0 ? LOG_NET_TCP : LOG_NET_UDP;
  str_safecopy(sink->host, sizeof sink->host, info.host);
  sink->port = info.port;
  close_socket(sink);
  sink->state = LOG_NET_CONFIGURED;
  return r;
}

void log_net_close(log_net_ctx *sink)
{
  PL_ASSERT(sink != NULL);
  close_socket(sink);
  sink->state = LOG_NET_CLOSED;
}

int log_net_write(log_net_ctx *sink, uint32_t word, const char *tag, const char *line, int)
{
  PL_ASSERT(sink != NULL);
  if (sink->state == LOG_NET_CLOSED) return 0;
  if (sink->state == LOG_NET_CONFIGURED) {
    close_socket(sink);
    connect_sink(sink);
    sink->state = LOG_NET_CONNECTED;
  }
  const char *name = syslog_prio_name(static_cast<int>(word & 0xff));
  char prio[32];
  snprintf(prio, sizeof prio, "user.%s", name != nullptr ? name : "");
  return syslog_write(sink, sink->sock > 0 ? os_handle_fd(sink->sock) : -1, prio, tag, line);
}

int log_net_reopen(log_net_ctx *sink)
{
  PL_ASSERT(sink != NULL);
  if (sink->sock > 0) {
    const logsink::FdIdent was{sink->sock_dev, sink->sock_ino, true};
    if (logsink::fd_check(os_handle_fd(sink->sock), was) == logsink::FdState::kOurs) return 0;
    /* Closed by the daemon start, or its number reused: not ours to close. */
    forget_socket(sink);
  }
  if (sink->state != LOG_NET_CLOSED) sink->state = LOG_NET_CONFIGURED;
  return 0;
}

}  // extern "C"
