/* Private to the log sinks: the size-cap arithmetic the log file and the
 * stand-alone text log share, and the descriptor identity by which a sink
 * tells, after a fork, whether a descriptor it holds is still its own. */
#pragma once
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

namespace logsink {

/* Where the kept part of a file's tail starts: just after the first line
 * feed among the n bytes read, so the file starts with a whole line; without
 * one, all but the first byte. The search never leaves the bytes read. */
inline size_t tail_keep_start(const char *buf, size_t n)
{
  if (n == 0) return 0;
  const void *lf = memchr(buf, '\n', n);
  return lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - buf) + 1 : 1;
}

/* Identity of an open descriptor: device and inode (sockets have both too). */
struct FdIdent {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool set = false;
};

inline FdIdent fd_ident(int fd)
{
  FdIdent id;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.set = true;
  }
  return id;
}

enum class FdState {
  kOurs,   /* still the object the sink opened: keep using it */
  kClosed, /* closed (a daemon start closes every descriptor): nothing to close */
  kOther,  /* the number now names something else: forget it, never close it */
};

inline FdState fd_check(int fd, const FdIdent &was)
{
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return errno == EBADF || fd < 0 ? FdState::kClosed : FdState::kOther;
  if (was.set && static_cast<uint64_t>(st.st_dev) == was.dev && static_cast<uint64_t>(st.st_ino) == was.ino)
    return FdState::kOurs;
  return FdState::kOther;
}

}  // namespace logsink
