/* The syslog client sink: URL, RFC 3164 formatting with the facility and
 * priority tables, and the link to the collector: socket, queue, drop count
 * and the "syslognet" connect thread.
 *
 * Everything but the connect runs under the logger's lock, so nothing there
 * waits: sends are non-blocking and a record that finds no room waits in a
 * bounded queue or is dropped and counted. The sink and its thread share the
 * link under the link's own lock, which the thread never holds while it
 * connects; nobody waits for the thread (closing marks the link abandoned).
 * Errors go to standard error, as a record logged from here on the same
 * thread would be dropped. */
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

#include <arpa/inet.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "liblog/log_file_int.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_handle.h"
#include "libpal/env/os_sync.h"
#include "libpal/env/os_time.h"
#include "libpal/env/pl_assert.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

constexpr size_t kMsgSize = 1536;
constexpr int kConnectWaitMs = 2000;
/* Bytes of messages that may wait for a connect or a full socket. */
constexpr size_t kQueueMax = 64 * 1024;
/* The pause after a failed connect, doubled after each further one. */
constexpr uint32_t kPauseFirstMs = 1000;
constexpr uint32_t kPauseMaxMs = 60000;
constexpr int kNoticePri = (1 << 3) | 4; /* user.warn */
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

/* One message sent whole without waiting: 1, 0 when the socket has no
 * room for it now, -1 on an error. A TCP frame that goes out in part keeps
 * its rest in *rest (the stream must go on with it). */
int send_now(uint64_t sock, const std::string &msg, size_t *rest_off)
{
  size_t done = *rest_off;
  while (done < msg.size()) {
    const int n = os_socket_send(sock, msg.data() + done, msg.size() - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *rest_off = done;
  if (done == msg.size()) {
    *rest_off = 0;
    return 1;
  }
  return 0;
}

/* Formats one message: "<PRI>Mmm dd hh:mm:ss host tag[pid]: text" and its NUL. */
std::string format_msg(int pri, const char *tag, const char *text)
{
  char stamp[32];
  const time_t now = time(nullptr);
  if (ctime_r(&now, stamp) == nullptr || strlen(stamp) < 19) str_safecopy_trunc(stamp, sizeof stamp, "    ");
  char pid[24];
  snprintf(pid, sizeof pid, "[%d]", os_getpid());
  char msg[kMsgSize];
  int n = snprintf(msg, sizeof msg, "<%d>%.15s %.32s %.64s%s: %.800s", pri, stamp + 4, host_name(),
                   tag != nullptr && tag[0] != '\0' ? tag : "<someone>", pid, text);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= sizeof msg) n = static_cast<int>(sizeof msg) - 1;
  return std::string(msg, static_cast<size_t>(n) + 1); /* with its NUL */
}

/* The logger's line without its time prefix: the message has its own. */
const char *message_text(const log_net_ctx *sink, const char *line)
{
  const uint32_t flags = log2_ctx_flags(sink->owner);
  size_t skip = (flags & LOG2_PF_TIME) ? 9 : (flags & LOG2_PF_TIME_MS) ? 13 : 0;
  if (line == nullptr) return "";
  const size_t len = strlen(line);
  return line + (skip > len ? len : skip);
}

bool numeric_host(const char *host)
{
  uint8_t a[16];
  return inet_pton(AF_INET, host, a) == 1 || inet_pton(AF_INET6, host, a) == 1;
}

}  // namespace

struct log_net_link {
  std::atomic<int> refs{1};
  std::mutex lock; /* guards everything below */
  std::string host;
  std::string port; /* empty: the transport's syslog service */
  int32_t transport = LOG_NET_UDP;
  uint64_t sock = 0;
  logsink::FdIdent ident;
  bool connecting = false; /* the thread runs */
  bool abandoned = false;  /* the sink let go while the thread ran */
  uint64_t next_try = 0;   /* no connect before this tick */
  uint32_t pause_ms = 0;   /* the pause after the next failed connect */
  /* Messages waiting for the socket, the first one sent up to front_off. */
  std::deque<std::string> queue;
  size_t queued = 0;
  size_t front_off = 0;
  uint64_t dropped = 0;      /* records dropped since the last count was sent */
  uint64_t front_count = 0;  /* the count carried by the notice at the front, if one is */
};

namespace {

void link_release(log_net_link *link)
{
  if (link->refs.fetch_sub(1) != 1) return;
  if (link->sock != 0) os_socket_exit(link->sock);
  delete link;
}

void drop_record(log_net_link *link) { link->dropped++; }

/* Room in the queue for a message of n bytes. */
bool queue_room(const log_net_link *link, size_t n) { return link->queued + n <= kQueueMax; }

void enqueue(log_net_link *link, std::string msg)
{
  link->queued += msg.size();
  link->queue.push_back(std::move(msg));
}

/* The collector is gone: the socket closed, what waited for it dropped. */
void lose_socket(log_net_link *link)
{
  if (link->sock != 0) os_socket_exit(link->sock);
  link->sock = 0;
  link->ident = logsink::FdIdent();
  /* A count notice that waited is not a record: its count is kept. */
  link->dropped += link->queue.size() - (link->front_count > 0 ? 1 : 0) + link->front_count;
  link->front_count = 0;
  link->queue.clear();
  link->queued = 0;
  link->front_off = 0;
}

/* Sends what waits, in order, while the socket takes it. The drop count
 * goes out first, as a notice of its own, as soon as no frame is half sent;
 * a notice the socket takes nothing of is taken back (its count grows on),
 * so a collector that stops reading never gets a notice per record queued
 * for it. False when the socket failed (it is then lost). Link lock held. */
bool flush_locked(log_net_link *link)
{
  if (link->sock == 0) return true;
  for (;;) {
    if (link->dropped > 0 && link->front_off == 0 && link->front_count == 0) {
      char text[128];
      snprintf(text, sizeof text, "%llu log records dropped while the collector was away or full\n",
               static_cast<unsigned long long>(link->dropped));
      std::string notice = format_msg(kNoticePri, "log", text);
      link->front_count = link->dropped;
      link->dropped = 0;
      link->queued += notice.size();
      link->queue.push_front(std::move(notice));
    }
    if (link->queue.empty()) return true;
    const int r = send_now(link->sock, link->queue.front(), &link->front_off);
    if (r < 0) {
      lose_socket(link);
      return false;
    }
    if (r == 0) {
      if (link->front_count > 0 && link->front_off == 0) {
        link->dropped += link->front_count;
        link->front_count = 0;
        link->queued -= link->queue.front().size();
        link->queue.pop_front();
      }
      return true;
    }
    link->front_count = 0;
    link->queued -= link->queue.front().size();
    link->queue.pop_front();
  }
}

/* A socket connected to the collector for the link: its handle, or 0. */
uint64_t connect_link(const std::string &host, const std::string &port, int32_t transport)
{
  const int fd = syslog_open(host.c_str(), port.empty() ? nullptr : port.c_str(), transport);
  return fd >= 0 ? os_handle_of_fd(fd) : 0;
}

/* The outcome of a connect, the link lock held: the socket taken and what
 * waited sent, or the pause before the next try. */
void connected_locked(log_net_link *link, uint64_t sock)
{
  if (sock == 0) {
    link->next_try = os_tick_ms() + link->pause_ms;
    link->pause_ms = link->pause_ms * 2 < kPauseMaxMs ? link->pause_ms * 2 : kPauseMaxMs;
    link->dropped += link->queue.size();
    link->queue.clear();
    link->queued = 0;
    link->front_off = 0;
    return;
  }
  link->sock = sock;
  link->ident = logsink::fd_ident(os_handle_fd(sock));
  link->pause_ms = kPauseFirstMs;
  flush_locked(link);
}

int connect_thread(void *arg)
{
  auto *link = static_cast<log_net_link *>(arg);
  std::string host, port;
  int32_t transport;
  {
    std::lock_guard<std::mutex> g(link->lock);
    host = link->host;
    port = link->port;
    transport = link->transport;
  }
  const uint64_t sock = connect_link(host, port, transport);
  {
    std::lock_guard<std::mutex> g(link->lock);
    if (link->abandoned) {
      if (sock != 0) os_socket_exit(sock);
    } else {
      connected_locked(link, sock);
    }
    link->connecting = false;
  }
  link_release(link);
  return 0;
}

/* Starts a connect, the link lock held: at once for a UDP collector given by
 * address, else on the thread. */
void start_connect_locked(log_net_link *link)
{
  if (link->transport == LOG_NET_UDP && numeric_host(link->host.c_str())) {
    connected_locked(link, connect_link(link->host, link->port, link->transport));
    return;
  }
  link->connecting = true;
  link->refs.fetch_add(1);
  os_thread_t *t = os_thread_init("syslognet", connect_thread, link, 0);
  if (t == nullptr) {
    link->refs.fetch_sub(1);
    link->connecting = false;
    connected_locked(link, 0);
    return;
  }
  /* Nobody joins it: the thread ends on its own. */
  os_thread_exit(t);
}

log_net_link *link_new(const log_net_ctx *sink)
{
  auto *link = new (std::nothrow) log_net_link();
  if (link == nullptr) return nullptr;
  link->host = sink->host;
  if (sink->port != 0) link->port = std::to_string(sink->port);
  link->transport = sink->transport;
  link->pause_ms = kPauseFirstMs;
  return link;
}

/* The sink lets go of its link; a thread still connecting closes its socket. */
void link_drop(log_net_ctx *sink)
{
  log_net_link *link = sink->link;
  if (link == nullptr) return;
  sink->link = nullptr;
  {
    std::lock_guard<std::mutex> g(link->lock);
    link->abandoned = true;
  }
  link_release(link);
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
  if (sock < 0) return -1;
  const std::string msg = format_msg(decode_pri(prio != nullptr ? prio : ""), tag, message_text(sink, line));
  size_t off = 0;
  const int r = send_now(os_handle_of_fd(sock), msg, &off);
  return r > 0 ? static_cast<int>(msg.size()) : -1;
}

int log_net_target_ok(const char *url)
{
  if (url == nullptr) return 0;
  str_url_info info;
  char buf[STR_URL_BUF_SIZE];
  if (url_parser(&info, buf, sizeof buf, url) < 0) return 0;
  const bool known = strcasecmp(info.scheme, "udp") == 0 || strcasecmp(info.scheme, "tcp") == 0;
  return known && info.host[0] != '\0' ? 1 : 0;
}

int log_net_open(log_net_ctx *sink, const char *url)
{
  PL_ASSERT(sink != NULL && url != NULL);
  log_dbg_printf("log_net_open [%s]\n", url);
  str_safecopy(sink->url, sizeof sink->url, url);
  str_url_info info;
  char buf[STR_URL_BUF_SIZE];
  const int r = url_parser(&info, buf, sizeof buf, url);
  if (r < 0 || !log_net_target_ok(url)) {
    LOG2(LOG2_DBG, "tag", "url_parser %s failed\n", url);
    return -1;
  }
  sink->transport = strcasecmp(info.scheme, "tcp") == 0 ? LOG_NET_TCP : LOG_NET_UDP;
  str_safecopy(sink->host, sizeof sink->host, info.host);
  sink->port = info.port;
  link_drop(sink);
  sink->state = LOG_NET_CONFIGURED;
  return r;
}

void log_net_close(log_net_ctx *sink)
{
  PL_ASSERT(sink != NULL);
  link_drop(sink);
  if (sink->sock != 0) os_socket_exit(sink->sock);
  sink->sock = 0;
  sink->state = LOG_NET_CLOSED;
}

int log_net_write(log_net_ctx *sink, uint32_t word, const char *tag, const char *line, int)
{
  PL_ASSERT(sink != NULL);
  if (sink->state == LOG_NET_CLOSED) return 0;
  if (sink->link == nullptr) {
    sink->link = link_new(sink);
    if (sink->link == nullptr) return -1;
  }
  sink->state = LOG_NET_CONNECTED;
  const char *name = syslog_prio_name(static_cast<int>(word & 0xff));
  char prio[32];
  snprintf(prio, sizeof prio, "user.%s", name != nullptr ? name : "");
  std::string msg = format_msg(decode_pri(prio), tag, message_text(sink, line));

  log_net_link *link = sink->link;
  std::lock_guard<std::mutex> g(link->lock);
  if (link->sock == 0 && !link->connecting) {
    if (os_tick_ms() < link->next_try) {
      drop_record(link); /* the collector is away: no caller waits for it */
      return 0;
    }
    start_connect_locked(link);
  }
  if (link->connecting) {
    if (!queue_room(link, msg.size())) {
      drop_record(link);
      return 0;
    }
    enqueue(link, std::move(msg));
    return 0;
  }
  if (link->sock == 0 || !flush_locked(link)) {
    drop_record(link);
    return -1;
  }
  if (!link->queue.empty()) {
    /* The socket is full: the record waits behind the others, or is dropped. */
    if (!queue_room(link, msg.size())) {
      drop_record(link);
      return 0;
    }
    enqueue(link, std::move(msg));
    return 0;
  }
  size_t off = 0;
  const int r = send_now(link->sock, msg, &off);
  if (r > 0) return static_cast<int>(msg.size());
  if (r < 0) {
    lose_socket(link);
    drop_record(link);
    return -1;
  }
  /* Part of it (a TCP frame) or none went out: the rest waits. */
  link->front_off = off;
  enqueue(link, std::move(msg));
  return 0;
}

int log_net_reopen(log_net_ctx *sink)
{
  PL_ASSERT(sink != NULL);
  log_net_link *link = sink->link;
  if (link != nullptr) {
    /* Only the forking thread survives a fork, so no lock is taken: a
     * connect thread that ran in the parent is gone, and its link (whose
     * lock it may have held) is left as it is; the parent sends what it
     * kept. */
    if (link->connecting) {
      sink->link = nullptr;
    } else if (link->sock != 0) {
      if (logsink::fd_check(os_handle_fd(link->sock), link->ident) != logsink::FdState::kOurs) {
        /* Closed by the daemon start, or its number reused: not ours to close. */
        link->sock = 0;
        link->ident = logsink::FdIdent();
      }
    }
    if (link->sock == 0 && sink->link != nullptr) link->next_try = 0;
  }
  if (sink->state != LOG_NET_CLOSED) sink->state = LOG_NET_CONFIGURED;
  return 0;
}

uint64_t log_net_dropped(const log_net_ctx *sink)
{
  if (sink == nullptr || sink->link == nullptr) return 0;
  std::lock_guard<std::mutex> g(sink->link->lock);
  return sink->link->dropped;
}

}  // extern "C"
