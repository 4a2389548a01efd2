/* A qnsd session: the transport from the URL (TCP or TLS, proxies, time
 * limits), the login (the "{SHA}" form or the challenge login), the codec
 * announcement, the server's information and version gates, and the
 * round-trip probe that picks the transfer block size. Failures go into the
 * error record of the block device that opened the session. */
#include <string.h>
#include <strings.h>

#include <atomic>

#include "libnet/sock_srv.h"
#include "libpal/env/os_malloc.h"
#include "libpal/pal.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/value/value2.h"
#include "liblog/log2.h"
#include "libpwd/libpwd.h"
#include "libqnsd/qnsd_int.h"

namespace {

/* Frees a secret text after wiping it. */
void free_secret(char *&p)
{
  // Null is accepted and the pointer is cleared at the end, so a half-built session can be freed
  // and a second call does nothing.
  if (p != nullptr) {
    // The wipe must come before the free and needs the terminator intact to find the length.
    // explicit_bzero is used because a plain memset before a free may be optimised away.
    explicit_bzero(p, strlen(p));
    os_free(p);
    p = nullptr;
  }
}

/* A query time limit in seconds, held to 1..600. */
int query_seconds(const char *url, const char *key, const char *log_name, int def)
{
  int v = url_query_get_int(url, key, def);
  v = var_int_check(v, log_name, 1, 0, 1);
  return var_int_check(v, log_name, 1, 600, 600);
}

/* The URL's user or password, percent-decoded; a copy, or null without memory. */
char *decoded_dup(const char *text)
{
  // Decoding only shortens the text, so the source size is enough: "p%40ss" takes 7 bytes with its
  // NUL and becomes "p@ss" in 5.
  const size_t size = strlen(text) + 1;
  char *out = static_cast<char *>(os_malloc(size));
  if (out == nullptr) return nullptr;
  // Text that does not decode is kept as written, so the login still has a value to try.
  if (str_unescape_url_args(text, out, size) != 0) str_safecopy_trunc(out, size, text);
  return out;
}

// The one-request login: user name and encoded password together. A refusal by the server is
// returned without a log line, since the caller may take it as a cue to try the next login.
int cli_init1(qnsd_cli_ctx *s, const char *user, const char *password)
{
  char sha[LIBPWD_SHA_LEN + 1];
  libpwd_sha_encode(password, sha, sizeof sha);
  qnsd_req_begin(s);
  sd_blob_put_string(&s->req, "user", user);
  sd_blob_put_string(&s->req, "passwd", sha);
  // The request buffer has its own copy by now, so the one on the stack is wiped before the wait
  // for the reply.
  explicit_bzero(sha, sizeof sha);
  sd_blob_attr *out[3];
  const int st = qnsd_request(s, QNSD_CMD_LOGIN, qnsd_pol_login, 3, out);
  if (st == QNSD_DATA_ERROR)
    LOGV(QNSD_TAG, "blobmsg_parse ret=%d\n", st);
  else if (st != QNSD_OK && st != QNSD_SRV_ERROR)
    LOGV(QNSD_TAG, "client_recv_response ret=%d error: %s\n", st, qnsd_cli_status_name(st));
  return st;
}

void log_step_failure(const char *name, int st)
{
  if (st == QNSD_DATA_ERROR)
    LOGV(QNSD_TAG, "blobmsg_parse ret=%d\n", st);
  else if (st != QNSD_OK && st != QNSD_SRV_ERROR)
    LOGV(QNSD_TAG, "%s: client_recv_response ret=%d error: %s\n", name, st, qnsd_cli_status_name(st));
}

// The challenge login. The first request names the user and fetches a text from the server. The
// second sends a key built from user, password and that text, so the password itself is not sent.
int cli_init2(qnsd_cli_ctx *s, const char *user, const char *password)
{
  qnsd_req_begin(s);
  sd_blob_put_string(&s->req, "user", user);
  sd_blob_put_u32(&s->req, "ver", 1);
  sd_blob_attr *out[4];
  int st = qnsd_request(s, QNSD_CMD_LOGIN2, qnsd_pol_login2, 4, out);
  log_step_failure("cli_init2", st);
  if (st != QNSD_OK) return st;
  char cert[257];
  // The text lies in the reply buffer, which the next request overwrites, so it is copied out
  // first, cut to 256 characters if longer.
  str_safecopy_trunc(cert, sizeof cert, sd_blob_get_string(out[3]));
  char key[LIBPWD_KEY_LEN + 1];
  libpwd_build_key(user, password, cert, key, sizeof key);
  qnsd_req_begin(s);
  sd_blob_put_string(&s->req, "lkey", key);
  explicit_bzero(key, sizeof key);
  // The base table fills just two slots, so the four-slot array can be used again. Its old
  // pointers are no longer needed.
  st = qnsd_request(s, QNSD_CMD_LOGIN3, qnsd_pol_base, 2, out);
  log_step_failure("cli_init3", st);
  return st;
}

// Tries a login with user ":" and an empty password first. If that succeeds, the real credentials
// are not sent at all. Only server error 1 leads on to them; other failures are returned as they
// are.
int cli_init(qnsd_cli_ctx *s, const char *user, const char *password)
{
  const int st = cli_init1(s, ":", "");
  if (st != QNSD_SRV_ERROR) return st;
  if (s->srv_errno != 1) return st;
  // The first attempt also brought the first reply, which sets the frame version tested here.
  // Version 1 gets the one-request login and other versions the challenge, so the order of the two
  // attempts matters.
  return s->srv_frame_ver == 1 ? cli_init1(s, user, password) : cli_init2(s, user, password);
}

// Sends without waiting for a reply. As the send always gives 0, the result reports only a failure
// to build the request.
int cli_logout(qnsd_cli_ctx *s)
{
  if (qnsd_req_begin(s) != 0) return QNSD_MEM_ERROR;
  return qnsd_send_request(s, QNSD_CMD_LOGOUT, s->req.head, sd_blob_pad_len(s->req.head));
}

int cli_info(qnsd_cli_ctx *s, char *out, size_t size)
{
  qnsd_req_begin(s);
  sd_blob_put_string(&s->req, "param", "");
  sd_blob_attr *rows[3];
  const int st = qnsd_request(s, QNSD_CMD_INFO, qnsd_pol_info, 3, rows);
  if (st != QNSD_OK) {
    if (st != QNSD_SRV_ERROR && st != QNSD_DATA_ERROR) LOGD(QNSD_TAG, "client_recv_response ret=%d\n", st);
    return st;
  }
  // Copied out because the text lies in the reply buffer. The output is written only on success,
  // so callers must check the status first.
  str_safecopy_trunc(out, size, sd_blob_get_string(rows[2]));
  return QNSD_OK;
}

/* The codec announcement: the server must accept the name, then it is opened here. */
int announce_codec(qnsd_cli_ctx *s)
{
  char name[sizeof s->codec.name];
  str_safecopy_trunc(name, sizeof name, s->codec.name);
  // Fd 0 addresses the session rather than a file. The length counts the terminator, so "lz4" is
  // sent as 4 bytes.
  int st = qnsd_fctl(s, 0, QNSD_FCTL_PACK, name, static_cast<int>(strlen(name) + 1));
  // The local codec is opened only after the server agreed, so both ends change together. A local
  // failure becomes status -1 and is recorded like a server failure.
  if (st == QNSD_OK && zcomp_open_ex(&s->codec) != 0) {
    LOGD(QNSD_TAG, "cli_ioctl_imp ret=%d\n", -1);
    st = -1;
  }
  qnsd_cli_set_last_error(s, st);
  return st;
}

/* A URL-sized scratch text that may hold a password: wiped on the way out. */
struct UrlScratch {
  // The allocation may fail. The constructor cannot report it, so read_connect_params checks the
  // pointer before use.
  char *p = static_cast<char *>(os_malloc(STR_URL_BUF_SIZE));
  UrlScratch() = default;
  // Copying is barred because two owners would wipe and free the same memory.
  UrlScratch(const UrlScratch &) = delete;
  UrlScratch &operator=(const UrlScratch &) = delete;
  ~UrlScratch()
  {
    // The full size is wiped rather than the string length, because the parser leaves separate
    // NUL-terminated slices in here and the password lies beyond the first of them.
    if (p) explicit_bzero(p, STR_URL_BUF_SIZE);
    os_free(p);
  }
};

/* What the connect reads from the URL before any traffic. */
struct connect_params {
  // The scratch text must therefore outlive this struct, which is why qnsd_cli_connect3_imp
  // declares it first.
  str_url_info info; /* slices of the caller's scratch text */
  bool tls;
  uint32_t port;
  int conn_s, read_s, write_s;
  char pack[16];
};

bool read_connect_params(const char *url, UrlScratch &buf, connect_params *cp, errp_t *errp)
{
  if (buf.p == nullptr || url == nullptr || url_parser(&cp->info, buf.p, STR_URL_BUF_SIZE, url) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return false;
  }
  // The scheme alone selects TLS, in upper or lower case.
  cp->tls = strcasecmp(cp->info.scheme, "qnps") == 0;
  // Port 0 means the URL named none, so the default follows the scheme: 6686 for TLS and 6688 for
  // plain TCP. An explicit port wins in both cases.
  cp->port = cp->info.port != 0 ? cp->info.port : static_cast<uint32_t>(cp->tls ? QNSD_TLS_PORT : QNSD_PORT);
  cp->conn_s = query_seconds(url, "connect_timeout", "conn_timeout", URL_CONNECT_TIMEOUT_DEF);
  cp->read_s = query_seconds(url, "read_timeout", "read_timeout", URL_READ_TIMEOUT_DEF);
  cp->write_s = query_seconds(url, "write_timeout", "write_timeout", URL_WRITE_TIMEOUT_DEF);
  url_query_get(url, "pack", "lz4", cp->pack, sizeof cp->pack);
  return true;
}

/* Connects the session's transport; false with the reason in the record. */
bool open_transport(qnsd_cli_ctx *s, const connect_params &cp, net_abort_ops *abort)
{
  /* The transport's URL: scheme, host, port and query; the credentials stay
   * out of it. The scheme in lower case (the transport knows "qnp" and
   * "qnps"), an IPv6 host back in its brackets. */
  char scheme[8];
  str_safecopy(scheme, sizeof scheme, cp.tls ? "qnps" : "qnp");
  char host[STR_URL_BUF_SIZE / 2];
  // An address such as ::1 needs its brackets back, or its colons would be read as the port
  // separator. A host that already has them, or has no colon, passes unchanged.
  const bool v6 = strchr(cp.info.host, ':') != nullptr && cp.info.host[0] != '[';
  str_sprintf_s(host, sizeof host, v6 ? "[%s]" : "%s", cp.info.host);
  // A copy of the parsed parts, so blanking the credentials below leaves cp.info whole for
  // keep_session_facts, which runs later.
  str_url_info tinfo = cp.info;
  tinfo.scheme = scheme;
  tinfo.host = host;
  tinfo.user = const_cast<char *>("");
  tinfo.passwd = const_cast<char *>("");
  tinfo.port = static_cast<uint16_t>(cp.port);
  str_url_build(&tinfo, s->url);

  // Zero-filled, so options not set here stay 0. It is released right after the open on both
  // outcomes.
  auto *opts = static_cast<sock_tcp_opts *>(os_malloc0(sizeof(sock_tcp_opts)));
  if (opts == nullptr) {
    ERRP_SET(s->errp, VERR_NO_MEMORY, nullptr);
    return false;
  }
  // At most 600 seconds, so the product is no more than 600000 and fits easily.
  opts->connect_timeout_ms = static_cast<uint32_t>(cp.conn_s) * 1000u;
  opts->buf_size = 2097152;
  opts->abort = abort;
  const int rc = net_open3(&s->net, s->url, opts, s->errp);
  os_free(opts);
  if (rc != 0) {
    LOGV(QNSD_TAG, "connect ip=%s port=%d failed\n", cp.info.host, static_cast<int>(cp.port));
    return false;
  }
  return true;
}

/* The session's own copies of what the URL said: host, port, limits, codec
 * name and the decoded credentials. */
bool keep_session_facts(qnsd_cli_ctx *s, const connect_params &cp)
{
  // Only the name is stored here. The codec itself is opened by announce_codec once the server has
  // accepted the name.
  str_safecopy_trunc(s->codec.name, sizeof s->codec.name, cp.pack);
  s->host = os_strdup(cp.info.host);
  s->port = cp.port;
  s->read_timeout_ms = static_cast<uint32_t>(cp.read_s) * 1000u;
  s->write_timeout_ms = static_cast<uint32_t>(cp.write_s) * 1000u;
  s->user = decoded_dup(cp.info.user);
  s->password = decoded_dup(cp.info.passwd);
  // Tested together after all three copies. Those that did succeed stay on the session, and the
  // caller's qnsd_cli_free releases them.
  if (s->host == nullptr || s->user == nullptr || s->password == nullptr) {
    ERRP_SET(s->errp, VERR_NO_MEMORY, nullptr);
    return false;
  }
  return true;
}

bool log_in(qnsd_cli_ctx *s, int login)
{
  // Connecting without a login skips only this step; the remaining steps of the connect still run.
  if (!login) return true;
  const int st = cli_init(s, s->user, s->password);
  if (st == QNSD_OK) return true;
  LOGV(QNSD_TAG, "cli_init ret=%d\n", st);
  qnsd_cli_set_last_error(s, st);
  return false;
}

/* The server's information: platform and version gates. */
bool learn_server(qnsd_cli_ctx *s)
{
  char text[4096];
  const int st = cli_info(s, text, sizeof text);
  qnsd_cli_set_last_error(s, st);
  if (st != QNSD_OK) return false;
  char ver[32];
  char plat[64];
  // A missing key is no failure: the text becomes empty and the connect goes on.
  if (str_kv_get_bracket(text, "ver", ver, sizeof ver) != 0) ver[0] = '\0';
  if (str_kv_get_bracket(text, "plat", plat, sizeof plat) != 0) plat[0] = '\0';
  s->srv_windows = strcmp(plat, "windows") == 0;
  qnsd_apply_version(s, ver);
  return true;
}

/* The transfer block size from the measured round trip. */
bool pick_block_size(qnsd_cli_ctx *s)
{
  // The measurement calls qnsd_cli_ping with this session, so the transport and login must be
  // ready. A negative result fails the connect; otherwise it replaces the default of 65536 set at
  // allocation.
  double mean = 0;
  const int bs = net_measure_rtt_bs(qnsd_cli_ping, s, &mean);
  if (bs < 0) return false;
  s->block_size = static_cast<uint32_t>(bs);
  LOGV(QNSD_TAG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, mean);
  return true;
}

}  // namespace

qnsd_cli_ctx *qnsd_session_alloc(void)
{
  // The zero fill carries meaning: a transport handle of 0 counts as not open, and an unset grow
  // function makes sd_blob_buf_init install the default one.
  auto *s = static_cast<qnsd_cli_ctx *>(os_malloc0(sizeof(qnsd_cli_ctx)));
  if (s == nullptr) return nullptr;
  s->kind = QNSD_KIND_SESSION;
  s->net.type = NET_TCP_TYPE;
  s->block_size = 65536;
  if (pl_array_init(&s->files, 4) != 0 || pl_array_init(&s->dirs, 4) != 0) {
    pl_array_exit(&s->files);
    os_free(s);
    return nullptr;
  }
  return s;
}

bool qnsd_ver_at_least(const qnsd_cli_ctx *s, const char *ver) { return str_version_cmp(s->srv_ver, ver) >= 0; }

void qnsd_apply_version(qnsd_cli_ctx *s, const char *ver)
{
  // Stored first, because the comparisons below read it from the session. Version 1.6.4, for
  // example, turns on the first two features and leaves chained copy off.
  str_safecopy_trunc(s->srv_ver, sizeof s->srv_ver, ver);
  s->feat_ns_times = qnsd_ver_at_least(s, "1.5.3");
  s->feat_pos_io = qnsd_ver_at_least(s, "1.6.4");
  s->feat_chain_copy = qnsd_ver_at_least(s, "1.8.2");
}

void qnsd_set_upgrade_error(qnsd_cli_ctx *s, const char *func)
{
  // Without an error record the call does nothing, and the caller's own -1 is the only sign.
  if (s->errp == nullptr) return;
  errp_set(s->errp, __FILE__, __LINE__, func, VERR_NOT_IMPLEMENTED,
           "not supported, please upgrade qnsd to the latest version");
}

extern "C" {

uint32_t qnsd_cli_block_size(const qnsd_cli_ctx *s) { return s->block_size; }
uint8_t qnsd_cli_frame_version(const qnsd_cli_ctx *s) { return s->srv_frame_ver; }
const char *qnsd_cli_srv_ver(const qnsd_cli_ctx *s) { return s->srv_ver; }

void qnsd_cli_init(void)
{
  static std::atomic<bool> done{false};
  // The exchange is atomic, so of several threads calling at once just one goes on to initialise
  // the codec library.
  if (done.exchange(true)) return;
  LOGV(QNSD_TAG, "==>\n");
  zcomp_lib_init();
}

// Resolves either handle kind to its session. An unknown kind is logged and gives null, and fd is
// then left unwritten.
qnsd_cli_ctx *cli_get_ctx(void *handle, uint64_t *fd)
{
  if (handle == nullptr) return nullptr;
  // Both records begin with their kind, which makes it possible to read it before the type is
  // known. That field must stay first in both.
  const uint32_t kind = *static_cast<const uint32_t *>(handle);
  if (kind == QNSD_KIND_SESSION) {
    if (fd) *fd = 0;
    return static_cast<qnsd_cli_ctx *>(handle);
  }
  if (kind == QNSD_KIND_FILE) {
    auto *f = static_cast<qnsd_file_ctx *>(handle);
    if (fd) *fd = f->fd;
    return f->session;
  }
  LOGE(QNSD_TAG, "invalid handle=%p\n", handle);
  return nullptr;
}

const char *qnsd_cli_last_error_str(void *handle)
{
  qnsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
  if (s == nullptr || s->errp == nullptr) return "invalid handle";
  return errp_msg(s->errp);
}

// Takes a void pointer because it serves as the callback of the round-trip measurement. Gives 0 or
// -1 and leaves the outcome in the error record.
int qnsd_cli_ping(void *arg)
{
  auto *s = static_cast<qnsd_cli_ctx *>(arg);
  const int st = qnsd_fctl(s, 0, QNSD_FCTL_PING, nullptr, 0);
  qnsd_cli_set_last_error(s, st);
  if (st == QNSD_OK) return 0;
  /* Servers without the probe still serve files. */
  if (s->errp != nullptr && strstr(errp_msg(s->errp), "unsupported") != nullptr) {
    // The refusal was just recorded as an error, so the record is set back to OK before success is
    // reported.
    qnsd_cli_set_last_error(s, QNSD_OK);
    return 0;
  }
  return -1;
}

qnsd_cli_ctx *qnsd_cli_connect(const char *url, net_abort_ops *abort, errp_t *errp)
{
  return qnsd_cli_connect3_imp(url, abort, 1, errp);
}

// Runs the whole connect and gives a ready session, or null with the reason in errp. The session
// keeps the errp pointer for later failures, so the record must outlive it.
qnsd_cli_ctx *qnsd_cli_connect3_imp(const char *url, net_abort_ops *abort, int login, errp_t *errp)
{
  PL_ASSERT(errp!=NULL);
  UrlScratch buf;
  connect_params cp{};
  // Done before anything is allocated for the session, so an unusable URL leaves nothing to undo.
  if (!read_connect_params(url, buf, &cp, errp)) return nullptr;
  qnsd_cli_ctx *s = qnsd_session_alloc();
  if (s == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  // Set before the first step, since the steps below report through the session's record.
  s->errp = errp;
  s->net.timeout_ms = cp.read_s * 1000;
  s->net.abort = abort;
  // The order matters and the chain stops at the first failure: login needs the transport and the
  // stored credentials, the codec and information requests follow the login, and the probe comes
  // last.
  const bool ok = open_transport(s, cp, abort) && keep_session_facts(s, cp) && log_in(s, login) &&
                  announce_codec(s) == QNSD_OK && learn_server(s) && pick_block_size(s);
  if (!ok) {
    // The plain free is enough here: no file is open yet, and no logout is sent.
    qnsd_cli_free(s);
    return nullptr;
  }
  LOGV(QNSD_TAG, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", s->host,
       static_cast<int>(s->port), static_cast<int>(s->read_timeout_ms), static_cast<int>(s->write_timeout_ms),
       static_cast<int>(s->block_size), s->codec.name);
  return s;
}

int qnsd_cli_exit(qnsd_cli_ctx *s) { return qnsd_cli_exit_imp(s, 1); }

// Ends a session. With remote set and the transport open, files are closed on the server and a
// logout is sent; otherwise only local memory is released. The session is freed in both cases, and
// null gives 0.
int qnsd_cli_exit_imp(qnsd_cli_ctx *s, int remote)
{
  if (s == nullptr) return 0;
  LOGV(QNSD_TAG, "==>\n");
  // Each pass must shorten the list, or the loop would not end: qnsd_cli_close removes the handle
  // in one branch and pl_array_del in the other.
  while (s->files.count > 0) {
    auto *f = static_cast<qnsd_file_ctx *>(s->files.items[s->files.count - 1]);
    // Tested on every pass because a failed close can end the transport midway. The remaining
    // handles are then released locally.
    if (remote && qnsd_connected(s)) {
      qnsd_cli_close(f); /* leaves the list and frees the handle */
    } else {
      pl_array_del(&s->files, f);
      os_free(f->path);
      os_free(f);
    }
  }
  int st = 0;
  // Comes after the closes, which still need the session on the server.
  if (remote && qnsd_connected(s)) st = cli_logout(s);
  qnsd_cli_free(s);
  LOGV(QNSD_TAG, "<==\n");
  return st;
}

// Releases everything the session owns without sending a request. It also serves a connect that
// failed midway, so members may still be zero.
void qnsd_cli_free(qnsd_cli_ctx *s)
{
  if (s == nullptr) return;
  if (s->net.handle != 0) net_close(&s->net);
  zcomp_close(&s->codec);
  sd_blob_buf_free(&s->req);
  os_free(s->reply);
  // File handles still listed are freed with the session, so callers must not use them afterwards.
  for (uint64_t i = 0; i < s->files.count; ++i) {
    auto *f = static_cast<qnsd_file_ctx *>(s->files.items[i]);
    os_free(f->path);
    os_free(f);
  }
  pl_array_exit(&s->files);
  pl_array_exit(&s->dirs);
  free_secret(s->user);
  free_secret(s->password);
  os_free(s->host);
  os_free(s);
}

}  // extern "C"
