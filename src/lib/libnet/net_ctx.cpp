/* The net_ctx dispatch and its socket, standard-stream, named-pipe and serial
 * paths, the buffered read of binary protocols and the line readers of the
 * text protocols. Socket waits are sliced (reads 300 ms, writes 500 ms) so
 * that a stop flag set by another thread, an abort hook or the call's time
 * limit ends them within one slice. */
#include "libnet/net_ctx.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "libnet/net_int.h"
#include "libpal/env/os_time.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_handle.h"
#include "libpal/os/posix/os_pipe.h"
#include "libpal/os/posix/os_serial.h"
#include "libpal/pal.h"

namespace {

constexpr const char *kTag = "net";

void set_code(net_ctx *nc, int code) { ERRP_SET(&nc->err, code, "%s", verr2str(code)); }

/* stop and abort are plain integers of a C record, written by other threads. */
bool stop_requested(const net_ctx *nc) { return net_stop_get(nc) != 0; }

bool abort_requested(const net_ctx *nc)
{
  const net_abort_ops *a = nc->abort;
  if (a == nullptr) return false;
  if (std::atomic_ref<uint32_t>(const_cast<uint32_t &>(a->abort)).load(std::memory_order_acquire) != 0) return true;
  return a->callback != nullptr && a->callback(a->user, nc->timeout_ms) != 0;
}

/* One wait slice: never longer than the slice, and a negative ("no limit")
 * time-out still comes back every slice so that stop and abort are seen. */
int slice_ms(int32_t timeout_ms, int slice) { return timeout_ms < 0 || timeout_ms > slice ? slice : timeout_ms; }

/* The call's limit, measured from its start; a negative limit compares as a
 * huge unsigned value and never expires. */
bool expired(uint64_t start, int32_t timeout_ms)
{
  return os_tick_ms() - start >= static_cast<uint64_t>(static_cast<uint32_t>(timeout_ms));
}

bool len_ok(net_ctx *nc, size_t len)
{
  if (len <= static_cast<size_t>(INT_MAX)) return true;
  ERRP_SET(&nc->err, VERR_INVALID_PARAMETER, "length %zu too large", len);
  return false;
}

}  // namespace

void net_errp_set_sys(errp_t *errp, int eno)
{
  char text[256];
  os_errno_str(eno, text, sizeof text);
  ERRP_SET(errp, os_verr_get(eno), "%s", text);
}

extern "C" {

int net_sock_read(net_ctx *nc, void *buf, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  PL_CHK_ASSERT(buf != NULL || len == 0, -1);
  if (!len_ok(nc, len)) return -1;
  if (nc->type == NET_STDIO_TYPE) return net_stdio_read(nc, buf, len);
  if (nc->handle == 0) {
    set_code(nc, VERR_NET_NOT_CONNECTED);
    return -1;
  }
  if (nc->eof) {
    set_code(nc, VERR_NET_CONNECTION_RESET);
    return -1;
  }
  auto *p = static_cast<uint8_t *>(buf);
  const uint64_t start = os_tick_ms();
  size_t got = 0;
  bool readable = false; /* what the previous wait reported */
  while (got < len) {
    errno = 0;
    const int n = os_socket_recv(nc->handle, p + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) {
      const int eno = errno;
      net_errp_set_sys(&nc->err, eno);
      LOGV(kTag, "socket_recv error [%d] [%s]\n", eno, nc->err.msg);
      return -1;
    }
    /* Readable yet nothing to read and no error: the peer has closed. */
    if (readable && errno == 0) {
      nc->eof = 1;
      return static_cast<int>(got);
    }
    for (;;) {
      if (stop_requested(nc) || abort_requested(nc)) {
        set_code(nc, VERR_STOPPED);
        return -1;
      }
      const int w = os_socket_wait(nc->handle, OS_SOCKET_WAIT_READ, slice_ms(nc->timeout_ms, NET_READ_SLICE_MS));
      if (w < 0) {
        const int eno = errno;
        net_errp_set_sys(&nc->err, eno);
        LOGV(kTag, "socket_wait error [%d] [%s]\n", eno, nc->err.msg);
        return static_cast<int>(got);
      }
      if (expired(start, nc->timeout_ms)) {
        set_code(nc, VERR_TIMEOUT);
        return static_cast<int>(got);
      }
      readable = (w & OS_SOCKET_WAIT_READ) != 0;
      if (readable) break;
    }
  }
  return static_cast<int>(got);
}

int net_sock_write(net_ctx *nc, const void *data, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  PL_CHK_ASSERT(data != NULL || len == 0, -1);
  if (!len_ok(nc, len)) return -1;
  if (nc->type == NET_STDIO_TYPE) return net_stdio_write(nc, data, len);
  if (nc->handle == 0) {
    set_code(nc, VERR_NET_NOT_CONNECTED);
    return -1;
  }
  if (nc->eof) {
    set_code(nc, VERR_NET_CONNECTION_RESET);
    return -1;
  }
  const auto *p = static_cast<const uint8_t *>(data);
  const uint64_t start = os_tick_ms();
  size_t sent = 0;
  bool writable = false;
  while (sent < len) {
    errno = 0;
    const int n = os_socket_send(nc->handle, p + sent, len - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) {
      const int eno = errno;
      net_errp_set_sys(&nc->err, eno);
      LOGV(kTag, "socket_send error [%d] [%s]\n", eno, nc->err.msg);
      return -1;
    }
    if (writable && errno == 0) {
      nc->eof = 1;
      return static_cast<int>(sent);
    }
    for (;;) {
      if (stop_requested(nc)) {
        set_code(nc, VERR_STOPPED);
        return -1;
      }
      const int w = os_socket_wait(nc->handle, OS_SOCKET_WAIT_WRITE, slice_ms(nc->timeout_ms, NET_WRITE_SLICE_MS));
      if (w < 0) {
        const int eno = errno;
        net_errp_set_sys(&nc->err, eno);
        LOGV(kTag, "socket_wait error [%d] [%s]\n", eno, nc->err.msg);
        return -1;
      }
      if (expired(start, nc->timeout_ms)) {
        set_code(nc, VERR_TIMEOUT);
        return static_cast<int>(sent);
      }
      writable = (w & OS_SOCKET_WAIT_WRITE) != 0;
      if (writable) break;
    }
  }
  return static_cast<int>(sent);
}

int net_stdio_read(net_ctx *nc, void *buf, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  if (!len_ok(nc, len)) return -1;
  return static_cast<int>(fread(buf, 1, len, stdin));
}

int net_stdio_write(net_ctx *nc, const void *data, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  if (!len_ok(nc, len)) return -1;
  fwrite(data, 1, len, stdout);
  fflush(stdout);
  return static_cast<int>(len);
}

int npipe_read(net_ctx *nc, void *buf, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  if (!len_ok(nc, len)) return -1;
  if (nc->type == NET_PIPE_SRV_TYPE) {
    const int64_t n = os_name_pipe_srv_read(reinterpret_cast<os_name_pipe_srv *>(nc->handle), buf, len);
    if (n < 0) {
      LOG2(LOG2_VERB | LOG2_F_ERRNO, kTag, "os_name_pipe_srv_read error: ");
      return 0;
    }
    return static_cast<int>(n);
  }
  PL_ASSERT(nc->type == NET_PIPE_CLI_TYPE);
  return static_cast<int>(os_name_pipe_cli_read(reinterpret_cast<os_name_pipe_cli *>(nc->handle), buf, len));
}

int npipe_write(net_ctx *nc, const void *data, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  if (!len_ok(nc, len)) return -1;
  if (nc->type == NET_PIPE_SRV_TYPE)
    return static_cast<int>(os_name_pipe_srv_write(reinterpret_cast<os_name_pipe_srv *>(nc->handle), data, len));
  PL_ASSERT(nc->type == NET_PIPE_CLI_TYPE);
  return static_cast<int>(os_name_pipe_cli_write(reinterpret_cast<os_name_pipe_cli *>(nc->handle), data, len));
}

int net_ssl_read_proc(net_ctx *nc, void *buf, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  return nc->ssl_read != nullptr ? nc->ssl_read(nc, buf, len) : -1;
}

int net_ssl_write_proc(net_ctx *nc, const void *data, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  return nc->ssl_write != nullptr ? nc->ssl_write(nc, data, len) : -1;
}

void net_sock_set_ssl_procs(net_ctx *nc, net_read_fn read, net_write_fn write)
{
  PL_CHK_ASSERT(nc != NULL, );
  nc->ssl_read = read;
  nc->ssl_write = write;
}

int net_read(net_ctx *nc, void *buf, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  switch (nc->type) {
    case NET_TCP_TYPE:
    case NET_TCP2_TYPE:
      return nc->ssl != nullptr ? net_ssl_read_proc(nc, buf, len) : net_sock_read(nc, buf, len);
    case NET_STDIO_TYPE:
      return net_stdio_read(nc, buf, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return npipe_read(nc, buf, len);
    case NET_SERIAL_TYPE:
      if (!len_ok(nc, len)) return -1;
      return static_cast<int>(os_serial_read(os_handle_fd(nc->handle), buf, len, nc->timeout_ms));
    case NET_MEM_TYPE:
      return net_mem_read(reinterpret_cast<net_mem *>(nc->handle), buf, len);
    default:
      return -1;
  }
}

int net_write(net_ctx *nc, const void *data, size_t len)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  if (len == 0) return 0;
  switch (nc->type) {
    case NET_TCP_TYPE:
    case NET_TCP2_TYPE:
      return nc->ssl != nullptr ? net_ssl_write_proc(nc, data, len) : net_sock_write(nc, data, len);
    case NET_STDIO_TYPE:
      return net_stdio_write(nc, data, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return npipe_write(nc, data, len);
    case NET_SERIAL_TYPE:
      if (!len_ok(nc, len)) return -1;
      return static_cast<int>(os_serial_write(os_handle_fd(nc->handle), data, len));
    case NET_MEM_TYPE:
      return net_mem_write(reinterpret_cast<net_mem *>(nc->handle), data, len);
    default:
      return -1;
  }
}

int net_close(net_ctx *nc)
{
  PL_CHK_ASSERT(nc != NULL, -1);
  net_stop_set(nc, NET_STOP_NONE);
  nc->eof = 0;
  switch (nc->type) {
    case NET_TCP_TYPE:
    case NET_TCP2_TYPE:
      if (nc->ssl != nullptr) {
        net_tls_session_close(nc->ssl);
        nc->ssl = nullptr;
        nc->ssl_read = nullptr;
        nc->ssl_write = nullptr;
      }
      if (nc->handle != 0) {
        os_socket_kill(nc->handle, 2);
        os_socket_exit(nc->handle);
        nc->handle = 0;
      }
      return 0;
    case NET_STDIO_TYPE:
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return 0; /* the owner closes the pipe */
    case NET_MEM_TYPE:
      net_mem_free(reinterpret_cast<net_mem *>(nc->handle));
      nc->handle = 0;
      return 0;
    default:
      return -1;
  }
}

int net_read_byte(net_ctx *nc, int *got)
{
  PL_CHK_ASSERT(got != NULL, -1);
  *got = 0;
  uint8_t c = 0;
  const int r = net_read(nc, &c, 1);
  if (r < 0) return -1;
  if (r == 0) return 0;
  *got = 1;
  return c;
}

int net_read_first(net_ctx *nc, void *buf, size_t len, int rest_ms)
{
  PL_CHK_ASSERT(nc != NULL && (buf != NULL || len == 0), -1);
  if (len == 0) return 0;
  int got = 0;
  const int b = net_read_byte(nc, &got);
  if (b < 0) return b;
  if (!got) return 0;
  auto *p = static_cast<uint8_t *>(buf);
  p[0] = static_cast<uint8_t>(b);
  if (len == 1) return 1;
  const int32_t saved = nc->timeout_ms;
  nc->timeout_ms = rest_ms;
  const int r = net_read(nc, p + 1, len - 1);
  nc->timeout_ms = saved;
  return r < 0 ? r : 1 + r;
}

}  // extern "C"

namespace {

/* Waits until the socket has something to read (data, an end, an error):
 * 1, 0 when nothing came for a whole timeout_ms, -1 on a stop or abort. One
 * poll per slice: on a request path every system call counts. */
int wait_readable(net_ctx *nc)
{
  const uint64_t start = os_tick_ms();
  pollfd p{os_handle_fd(nc->handle), POLLIN, 0};
  for (;;) {
    if (stop_requested(nc) || abort_requested(nc)) {
      set_code(nc, VERR_STOPPED);
      return -1;
    }
    const int r = poll(&p, 1, slice_ms(nc->timeout_ms, NET_READ_SLICE_MS));
    if (r > 0 || (r < 0 && errno != EINTR)) return 1; /* the receive tells what it was */
    if (expired(start, nc->timeout_ms)) {
      set_code(nc, VERR_TIMEOUT);
      return 0;
    }
  }
}

/* One receive of what has arrived, at most cap bytes: the count, 0 after a
 * whole timeout_ms without data or when the peer has just closed, -1 on
 * error, stop, or a read after the close. wait_first polls before the
 * receive (the read-ahead was drained, so data is rarely there yet);
 * otherwise the receive is tried first. */
int recv_some(net_ctx *nc, uint8_t *dst, size_t cap, bool wait_first)
{
  if (nc->eof) {
    /* Told once by a short count; reading on is an error. */
    set_code(nc, VERR_NET_CONNECTION_RESET);
    return -1;
  }
  for (;;) {
    if (wait_first) {
      const int w = wait_readable(nc);
      if (w <= 0) return w;
    }
    errno = 0;
    const int n = os_socket_recv(nc->handle, dst, cap);
    if (n > 0) return n;
    if (n < 0) {
      net_errp_set_sys(&nc->err, errno);
      return -1;
    }
    if (wait_first && errno == 0) {
      nc->eof = 1; /* readable, yet nothing to read: the peer has closed */
      return 0;
    }
    wait_first = true;
  }
}

}  // namespace

extern "C" {

int net_read_buffered(net_ctx *nc, net_rbuf *rb, void *buf, size_t len)
{
  PL_CHK_ASSERT(nc != NULL && rb != NULL && (buf != NULL || len == 0), -1);
  if (!len_ok(nc, len)) return -1;
  if (nc->ssl != nullptr || (nc->type != NET_TCP_TYPE && nc->type != NET_TCP2_TYPE)) return net_read(nc, buf, len);
  if (nc->handle == 0) {
    set_code(nc, VERR_NET_NOT_CONNECTED);
    return -1;
  }
  auto *p = static_cast<uint8_t *>(buf);
  size_t got = 0;
  if (rb->pos < rb->len) {
    const size_t take = std::min<size_t>(len, rb->len - rb->pos);
    memcpy(p, rb->data + rb->pos, take);
    rb->pos += static_cast<uint32_t>(take);
    got = take;
  }
  while (got < len) {
    const size_t need = len - got;
    int n;
    if (need >= rb->cap) {
      /* Large payloads go straight to the caller's buffer. */
      n = recv_some(nc, p + got, need, false);
    } else {
      n = recv_some(nc, rb->data, rb->cap, true);
      if (n > 0) {
        rb->len = static_cast<uint32_t>(n);
        const size_t take = std::min<size_t>(need, static_cast<size_t>(n));
        memcpy(p + got, rb->data, take);
        rb->pos = static_cast<uint32_t>(take);
        n = static_cast<int>(take);
      }
    }
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int>(got);
}

int net_write_all(net_ctx *nc, const void *data, size_t len)
{
  PL_CHK_ASSERT(nc != NULL && (data != NULL || len == 0), -1);
  if (!len_ok(nc, len)) return -1;
  const auto *p = static_cast<const uint8_t *>(data);
  size_t sent = 0;
  while (sent < len) {
    const int r = net_write(nc, p + sent, len - sent);
    if (r < 0) return -1;
    if (r == 0) break;
    sent += static_cast<size_t>(r);
    if (nc->eof) break;
  }
  return static_cast<int>(sent);
}

void net_stop_set(net_ctx *nc, int32_t value)
{
  PL_CHK_ASSERT(nc != NULL, );
  std::atomic_ref<int32_t>(nc->stop).store(value, std::memory_order_release);
}

int32_t net_stop_get(const net_ctx *nc)
{
  PL_CHK_ASSERT(nc != NULL, 0);
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(nc->stop)).load(std::memory_order_acquire);
}

}  // extern "C"

namespace {

/* The line readers: bytes one at a time up to NUL (and LF when lf_ends),
 * stored while room remains; every CR is dropped from the result. */
int read_text(net_ctx *nc, char *buf, size_t size, bool lf_ends)
{
  PL_CHK_ASSERT(nc != NULL && buf != NULL && size > 0 && size <= static_cast<size_t>(INT_MAX), -1);
  buf[0] = '\0';
  if (nc->type == NET_PIPE_SRV_TYPE && os_name_pipe_srv_connect(reinterpret_cast<os_name_pipe_srv *>(nc->handle)) != 1)
    return 0;
  auto ends = [lf_ends](int c) { return c == 0 || (lf_ends && c == '\n'); };
  int got = 0;
  int c = net_read_byte(nc, &got);
  if (c < 0) return -1;
  if (!got) return 0;
  if (ends(c)) return 1;
  size_t n = 0;
  for (;;) {
    if (n < size) buf[n++] = static_cast<char>(c);
    c = net_read_byte(nc, &got);
    if (c < 0) return -1;
    if (!got || ends(c)) break;
  }
  if (n == size) {
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  /* Drop every CR in place. */
  size_t w = 0;
  for (size_t r = 0; r < n; ++r)
    if (buf[r] != '\r') buf[w++] = buf[r];
  buf[w] = '\0';
  return static_cast<int>(w);
}

}  // namespace

extern "C" {

int net_read_line(net_ctx *nc, char *buf, size_t size) { return read_text(nc, buf, size, true); }

int net_read_cstr(net_ctx *nc, char *buf, size_t size) { return read_text(nc, buf, size, false); }

}  // extern "C"
