/* Named-pipe pair ends over two FIFOs in /tmp. The server opens its reading
 * FIFO first and the client its writing FIFO first, so the two blocking opens
 * of each side pair up in the same order and cannot deadlock. */
#include "libpal/os/posix/os_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "libpal/pal.h"

// A server end is prepared by init, connected by wait_connect or connect, used for reads and
// writes, and closed to become ready for another connection. A client end is allocated by open and
// freed by close. Both keep descriptors in slots holding the number plus one, so zeroed memory
// means "not connected", and the slot helpers do the conversion. Errors are returned as -1, 0 or
// null, with errno giving the cause.
#define TAG "pal"

namespace {

constexpr size_t kPathSize = 4096;

/* A pipe name is one file name inside the pipe directory. */
bool valid_name(const char *name) { return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr; }

// For the name "job" and index 0 this builds "/tmp/job_0". A result that does not fit counts as an
// error, since a shortened path would name a different FIFO.
int pair_path(char *out, size_t size, const char *name, int index)
{
  int n = str_sprintf_s(out, size, "%s/%s_%d", os_name_pipe_dir(), name, index);
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Opening a FIFO blocks until the other side opens it, so a signal can interrupt the wait, and the
// open is then started again. O_CLOEXEC keeps the descriptor out of programs started later; an
// inherited write end would delay end of file for the reader.
int open_retry(const char *path, int flags)
{
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Slot 6 closes descriptor 5. Clearing the slot makes a second close do nothing, and errno
// survives for a caller that is reporting an earlier failure.
void close_slot(int *slot)
{
  if (*slot > 0) {
    int e = errno;
    close(*slot - 1);
    errno = e;
  }
  *slot = 0;
}

// A result of 0 means that no writer is left and the buffered bytes are used up; it is not an
// error.
int64_t read_slot(int slot, void *buffer, size_t size)
{
  if (slot <= 0) {
    errno = ENOTCONN;
    return -1;
  }
  ssize_t n;
  do {
    n = read(slot - 1, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The count may be smaller than length. Once the reader is gone, write raises SIGPIPE, or fails
// with EPIPE if that signal is ignored.
int64_t write_slot(int slot, const void *bytes, size_t length)
{
  if (slot <= 0) {
    errno = ENOTCONN;
    return -1;
  }
  ssize_t n;
  do {
    n = write(slot - 1, bytes, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

extern "C" {

const char *os_name_pipe_dir(void) { return "/tmp"; }

int os_name_pipe_srv_init(os_name_pipe_srv *srv, const char *name)
{
  PL_CHK_ASSERT(srv, -1);
  // This forgets stored descriptors without closing them, so a connected end must be closed before
  // it is initialised again.
  memset(srv, 0, sizeof(*srv));
  if (!valid_name(name)) {
    errno = EINVAL;
    return -1;
  }
  if (pair_path(srv->path_in, sizeof(srv->path_in), name, 0) != 0 ||
      pair_path(srv->path_out, sizeof(srv->path_out), name, 1) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// Expects an end that is not connected, because the slots are overwritten without closing what
// they held.
int os_name_pipe_srv_wait_connect(os_name_pipe_srv *srv)
{
  PL_CHK_ASSERT(srv, -1);
  int in = open_retry(srv->path_in, O_RDONLY);
  if (in < 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "open [%s] error: ", srv->path_in);
    return -1;
  }
  int out = open_retry(srv->path_out, O_WRONLY);
  if (out < 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "open [%s] error: ", srv->path_out);
    int e = errno;
    close(in);
    errno = e;
    return -1;
  }
  // The slots are filled after both opens have succeeded, so a failed attempt leaves the end
  // unconnected and it can be tried again.
  srv->fd_in = in + 1;
  srv->fd_out = out + 1;
  return 0;
}

int os_name_pipe_srv_connect(os_name_pipe_srv *srv)
{
  PL_CHK_ASSERT(srv, 0);
  // Testing fd_in is enough because both slots are set together and cleared together.
  if (srv->fd_in == 0 && os_name_pipe_srv_wait_connect(srv) != 0) return 0;
  return 1;
}

void os_name_pipe_srv_close(os_name_pipe_srv *srv)
{
  if (srv == nullptr) return;
  close_slot(&srv->fd_in);
  close_slot(&srv->fd_out);
}

int os_name_pipe_avail(os_name_pipe_srv *) { return 0; }

int64_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buffer, size_t size)
{
  PL_CHK_ASSERT(srv && buffer, -1);
  return read_slot(srv->fd_in, buffer, size);
}

int64_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *bytes, size_t length)
{
  PL_CHK_ASSERT(srv && bytes, -1);
  return write_slot(srv->fd_out, bytes, length);
}

os_name_pipe_cli *os_name_pipe_cli_open(const char *name)
{
  if (!valid_name(name)) {
    errno = EINVAL;
    return nullptr;
  }
  char path_out[kPathSize], path_in[kPathSize];
  // The indexes mirror the server's: the client writes where the server reads, and the other way
  // round.
  if (pair_path(path_out, sizeof(path_out), name, 0) != 0 || pair_path(path_in, sizeof(path_in), name, 1) != 0) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  int out = open_retry(path_out, O_WRONLY);
  if (out < 0) {
    LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "open [%s] error: ", path_out);
    return nullptr;
  }
  int in = open_retry(path_in, O_RDONLY);
  if (in < 0) {
    LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "open [%s] error: ", path_in);
    int e = errno;
    close(out);
    errno = e;
    return nullptr;
  }
  auto *cli = static_cast<os_name_pipe_cli *>(os_malloc0(sizeof(os_name_pipe_cli)));
  // No record exists yet to own the descriptors, so both are closed by hand here.
  if (cli == nullptr) {
    close(in);
    close(out);
    errno = ENOMEM;
    return nullptr;
  }
  cli->fd_out = out + 1;
  cli->fd_in = in + 1;
  return cli;
}

// The record is freed as well, so the pointer must not be used afterwards. The result is 0 in both
// cases.
int os_name_pipe_cli_close(os_name_pipe_cli *cli)
{
  if (cli == nullptr) return 0;
  close_slot(&cli->fd_out);
  close_slot(&cli->fd_in);
  os_free(cli);
  return 0;
}

int64_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buffer, size_t size)
{
  PL_CHK_ASSERT(cli && buffer, -1);
  return read_slot(cli->fd_in, buffer, size);
}

int64_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *bytes, size_t length)
{
  PL_CHK_ASSERT(cli && bytes, -1);
  return write_slot(cli->fd_out, bytes, length);
}

}  // extern "C"
